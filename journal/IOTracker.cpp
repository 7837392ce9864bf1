#include "journal/IOTracker.h"

#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/ExtendingLockObject.h"

uint32_t IOTracker::iotGlobalId = 0;

uint32_t IOTracker::nextId() {
    taskRtpLock();
    if (++iotGlobalId == 0) {
        ++iotGlobalId;
    }
    uint32_t const id = iotGlobalId;
    taskRtpUnlock();
    return id;
}

IOTracker::IOTracker(iotType type) : mShared(new Transaction{1, nextId(), type, {}}), mFlags(0) {}

IOTracker::IOTracker(IOTracker& other) : mShared(other.mShared), mFlags(other.mFlags) {
    ++mShared->mHandles;
}

IOTracker::~IOTracker() {
    if (--mShared->mHandles != 0) {
        return;
    }
    if (mShared->mType == ReadOnly) {
        lockRelease();
    }
    if (!mShared->mLockObjectList.empty()) {
        reportUnaryAssertion(__FILE__, __LINE__, "IOTracker", "mLockObjectList->empty()");
    }
    delete mShared;
}

void IOTracker::lockRelease() {
    std::list<ExtendingLockObject*>& locks = mShared->mLockObjectList;
    while (!locks.empty()) {
        // After a fatal assertion the locks do nothing, so a commit would never empty the list.
        if (LockObjectBase::bypass) {
            locks.clear();
            return;
        }
        locks.front()->CommitExtendedLock(*this);
    }
}

StatusCode IOTracker::commit() {
    lockRelease();
    return StatusCode::Success;
}

StatusCode IOTracker::commitIfDirty() {
    return commit();
}
