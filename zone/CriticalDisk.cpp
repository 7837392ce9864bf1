/*
 * Answers whether a logical disk is critical by asking the zone manager singleton.
 */
#include "diskpack/CriticalDisk.h"

#include "zone/ZoneManager.h"

bool IsCriticalLogicalDisk(unsigned short logicalDisk, bool verbose, IOTracker& tracker) {
    return ZoneManager::GetInstance()->IsCriticalDisk(logicalDisk, verbose, tracker);
}
