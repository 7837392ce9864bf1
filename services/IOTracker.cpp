#include "services/IOTracker.h"

#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/ExtendingLockObject.h"

std::atomic<uint32_t> IOTracker::iotGlobalId{0};

namespace {

// Set before main by the journal's registration, read only after.
IOTrackerJournal::Call journalCommit = nullptr;
IOTrackerJournal::Call journalFlush = nullptr;

IOTrackerJournal::Call journal(IOTrackerJournal::Call call, char const* which) {
    if (call == nullptr) {
        reportUnaryAssertion("ioTracker", __LINE__, which, "journal registered");
    }
    return call;
}

}  // namespace

IOTrackerJournal::IOTrackerJournal(Call commit, Call flush) {
    journalCommit = commit;
    journalFlush = flush;
}

// The wrap goes from 0xFFFFFFFF straight to 1, so no task ever reads 0 there.
uint32_t IOTracker::nextId() {
    uint32_t last = iotGlobalId.load(std::memory_order_relaxed);
    uint32_t id;
    do {
        id = last + 1 != 0 ? last + 1 : 1;
    } while (!iotGlobalId.compare_exchange_weak(last, id, std::memory_order_relaxed));
    return id;
}

IOTracker::IOTracker(iotType type)
    : mHolder(new Holder),
      mId(nextId()),
      mTaskId(taskIdSelf()),
      mCTO(nullptr),
      mFlags(type == ReadWrite ? kReadWrite : 0),
      mLockObjectList(&mHolder->mLocks) {}

IOTracker::IOTracker(IOTracker& other)
    : mHolder(other.mHolder),
      mId(other.mId),
      mTaskId(other.mTaskId),
      mCTO(nullptr),
      mFlags(other.mFlags),
      mLockObjectList(other.mLockObjectList) {
    ++mHolder->mRefCount;
    // The error follows the handle that is passed down to the write.
    other.mFlags &= uint8_t(~kIoError);
}

void IOTracker::renewID() {
    mId = nextId();
    recordCallingTask();
}

void IOTracker::recordCallingTask() {
    mTaskId = taskIdSelf();
}

IOTracker::~IOTracker() {
    if (--mHolder->mRefCount != 0) {
        return;
    }
    if (!isReadWrite()) {
        lockRelease();
    }
    if (!mLockObjectList->empty()) {
        reportUnaryAssertion("ioTracker", __LINE__, "IOTracker", "mLockObjectList->empty()");
    }
    delete mHolder;
}

void IOTracker::lockRelease() {
    while (!mLockObjectList->empty()) {
        // After a fatal assertion the locks do nothing, so committing them would never empty the list.
        if (LockObjectBase::bypass) {
            mLockObjectList->clear();
            return;
        }
        mLockObjectList->back()->CommitExtendedLock(*this);
    }
}

StatusCode IOTracker::commit() {
    return journal(journalCommit, "commit")(*this);
}

StatusCode IOTracker::commitIfDirty() {
    if (mHolder->mJournalledWrites == 0) {
        lockRelease();
        return StatusCode::Success;
    }
    return commit();
}

StatusCode IOTracker::setFlushFlag() {
    return journal(journalFlush, "setFlushFlag")(*this);
}
