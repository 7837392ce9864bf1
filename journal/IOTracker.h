// The metadata transaction handle, declared below the journal (services/IOTracker.h) so that the
// layers under the journal can hold one; the journal takes its commits (journal/IOTracker.cpp).
#pragma once

#include "services/IOTracker.h"
