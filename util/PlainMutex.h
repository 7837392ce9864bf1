// PlainMutex is the platform's, so that the platform's own short locks are one too.
#pragma once

#include "platform/PlainMutex.h"
