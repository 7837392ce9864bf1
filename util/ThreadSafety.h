// The lock annotations are the platform's, the lowest layer, so that its own mutexes carry them too.
#pragma once

#include "platform/ThreadSafety.h"
