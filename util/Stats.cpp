/*
 * Records the wall-clock second at which counting last started over.
 */
#include "util/Stats.h"

#include "platform/Clock.h"

Stats::Stats() {
    clear();
}

void Stats::clear() {
    mLastClearTime = os::time(nullptr);
}
