/*
 * Wraps one Mutex as a named recursive lock and keeps each lock in a registry, through which Dump
 * reaches them. Lock and LockRelease both test the shared bypass flag and leave the semaphore
 * alone while it is set, so the flag must not change between a take and its release.
 */
#include "util/ReentrantLockObject.h"

#include <ostream>

#include "platform/LockOrder.h"
#include "util/LockSupport.h"
#include "util/Mutex.h"
#include "util/OsWrappers.h"

namespace {

using Registry = lockfamily::LockRegistry<ReentrantLockObject>;

}  // namespace

ReentrantLockObject::ReentrantLockObject(char const* name, unsigned long /*id*/)
    : mMutex(new Mutex(name)), mName(name != nullptr ? name : "") {
    // Registered last, when the mutex and name that a dump reads are in place. The position is
    // kept for the destructor's erase.
    mRegistryPosition = Registry::insert(this);
}

// The entry leaves the registry before the mutex goes, so a dump never meets a deleted one.
ReentrantLockObject::~ReentrantLockObject() {
    lockfamily::DeleteSafe safe;  // a destructor must not end the task
    Registry::erase(mRegistryPosition);
    delete mMutex;
}

void ReentrantLockObject::Lock() {
    if (!LockObjectBase::bypass) {
        lockfamily::waitOn(lockfamily::handleOf(mMutex));
    }
}

void ReentrantLockObject::LockRelease() {
    if (!LockObjectBase::bypass) {
        lockfamily::DeleteSafe safe;  // a pending deletion must not end the task before the give
        vxworks_unlock(&mMutex->mSem);
    }
}

void ReentrantLockObject::SetName(char const* name) {
    mName = name != nullptr ? name : "";
    // A null name arrives here as an empty string, whereas the constructor passes the null itself
    // on to Mutex.
    semLockOrderName(mMutex->mSem, mName.c_str());
}

int ReentrantLockObject::GetNumBlockedTasks() const {
    return vxworks_getnumblockedtasks(&mMutex->mSem);
}

int ReentrantLockObject::owner() const {
    return vxworks_mutex_getowner(&mMutex->mSem);
}

std::ostream& operator<<(std::ostream& os, ReentrantLockObject& lock) {
    lockfamily::printHead(os, "ReentrantLockObject ", &lock, lock.mName);
    // Read once, so the test and the printed task agree; the waiter count below is a later
    // reading.
    int const owner = lock.owner();
    if (owner == 0) {
        return os << "UNLOCKED\n";
    }
    os << "LOCKED by ";
    lockfamily::printTask(os, owner);
    return os << "\n There are " << lock.GetNumBlockedTasks() << " other tasks blocked on this LockObject\n";
}

void ReentrantLockObject::printIfShown(std::ostream& os, bool all) {
    if (owner() != 0 && (all || GetNumBlockedTasks() > 0)) {
        os << *this;
    }
}

std::ostream& ReentrantLockObject::Dump(std::ostream& os, bool all) {
    return lockfamily::dumpRegistered<ReentrantLockObject>(os, all, "ReentrantLockObjects");
}
