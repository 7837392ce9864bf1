/*
 * Wraps the mutex that protects the lock registries and creates its single instance on demand.
 */
#include "util/LockObjectBase.h"

#include "util/LockSupport.h"
#include "util/Mutex.h"

LockProtection::LockProtection() : mMutex(new Mutex("lLockProtection")) {}

LockProtection::~LockProtection() {
    delete mMutex;
}

void LockProtection::Lock() {
    lockfamily::waitOn(lockfamily::handleOf(mMutex));
}

void LockProtection::Unlock() {
    semGive(lockfamily::handleOf(mMutex));
}

LockProtection* GetProtectionLock() {
    // Initialised once even if tasks race here; never deleted, so locks destroyed at exit can
    // still leave their registry.
    static LockProtection* protection = new LockProtection;
    return protection;
}
