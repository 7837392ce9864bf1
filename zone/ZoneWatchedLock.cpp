// The deadlock watchdog's look at the zone table's lock (services/WatchedLocks.h).
#include "services/WatchedLocks.h"
#include "zone/ZoneManager.h"

void WaitForZoneTableLock() {
    ExtendingLockObject& lock = ZoneManager::GetInstance()->TableLock();
    (void)lock.LockExclusive();  // only waits for the lock to come free
    lock.LockRelease();
}

void HoldZoneTableLockWhile(void (*hold)()) {
    ExtendingLockObject::ExclusiveLockInstance held(&ZoneManager::GetInstance()->TableLock());
    hold();
}
