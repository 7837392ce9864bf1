// The deadlock watchdog's look at the CAT manager's lock (services/WatchedLocks.h).
#include "cat/CATManager.h"
#include "services/WatchedLocks.h"

void WaitForCATLock() {
    LockObject& lock = CATManager::GetInstance()->mCATMLock;
    lock.LockExclusive();
    lock.LockRelease();
}

void HoldCATLockWhile(void (*hold)()) {
    LockObject::ExclusiveLockInstance held(&CATManager::GetInstance()->mCATMLock);
    hold();
}
