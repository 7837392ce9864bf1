// IOTracker: a handle on one metadata transaction. Every metadata read or change runs inside one;
// it carries the transaction's id, whether it may change metadata, the cache range being written
// back under it, and, shared by all handles (copies) of the transaction, a record of its journalled
// writes and the ordered list of locks held extended for it. Metadata writes under a handle marked
// metadata go into the transaction's atomic set in the journal; commit hands that set to the
// journal and only then releases the locks. The handles of one transaction belong to the task
// running it; a request's handles pass from task to task, so their count is atomic. Ids are drawn
// from one atomic counter, which every task's transactions share. The handle lives here, below the journal,
// so that the layers under it can hold one; commit and flush go to the journal, which registers itself from a
// static constructor (IOTrackerJournal).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "util/IOTrackerBase.h"
#include "util/StatusCode.h"

class CacheTrackerObject;
class ExtendingLockObject;

class IOTracker : public IOTrackerBase {
  public:
    enum iotType : uint32_t {
        ReadOnly = 0,   // its locks are released when its last handle goes
        ReadWrite = 1,  // its locks are released at commit
    };

    // Flag bits.
    static constexpr uint8_t kMetaData = 4;   // writes under this handle go to the journal
    static constexpr uint8_t kReadWrite = 8;  // the transaction may change metadata
    static constexpr uint8_t kIoError = 64;   // an injected I/O error is pending

    // Opens a transaction with a new id owned by the calling task: read-write (flag 8) for ReadWrite,
    // no current range.
    explicit IOTracker(iotType type);
    // A further handle on `other`'s transaction, with other's flags and task and no current range. A pending
    // injected error moves to the copy: `other` loses it.
    IOTracker(IOTracker& other);
    IOTracker& operator=(IOTracker const&) = delete;
    // Drops this handle. The last handle of a transaction that is not read-write releases its
    // locks first; the last handle of any transaction must find none left ("mLockObjectList->empty()"
    // is a fatal assertion otherwise).
    ~IOTracker() override;

    // Never 0; the same for every handle of the transaction unless one renews it (renewID).
    uint32_t getID() const override { return mId; }
    // Gives this handle a new id, drawn as a new transaction's is, so that it is younger than every
    // range made before (the range cache renumbers a transaction that enters fresh data). Other
    // handles keep the old id; the lock list is not touched, so it must hold no lock extended. The
    // calling task becomes the handle's task.
    void renewID();
    // The task serving the transaction through this handle: its maker's, or the last to record
    // itself (a request's handle moves from the receiver to the handler to a dispatcher).
    int getTaskId() const { return mTaskId; }
    void recordCallingTask();
    // The locks extended to the transaction, in the order they were first taken.
    std::list<ExtendingLockObject*>* getLockObjects() override { return mLockObjectList; }

    // Commits every lock of the list, last taken first, until the list is empty: a task waiting for
    // a lock the transaction took early never wakes to find the later ones, taken under it, held.
    void lockRelease();
    // Hands the transaction's open atomic set to the journal, then releases its locks; the
    // journal's answer (J2Manager::commit, through IOTrackerJournal). DiskPackNotLoaded leaves the
    // locks held.
    [[nodiscard]] StatusCode commit();
    // Only releases the locks (Success) while nothing has been journalled under the transaction;
    // commit() otherwise. The count is never reset, so after a commit this commits again.
    [[nodiscard]] StatusCode commitIfDirty();
    // Asks for the open atomic set to be spilled once committed: Success, or UnknownTransaction
    // when the transaction has no open set.
    StatusCode setFlushFlag();

    uint8_t getFlags() const { return mFlags; }
    bool isMetaData() const { return (mFlags & kMetaData) != 0; }
    void setMetaData() { mFlags |= kMetaData; }
    bool isReadWrite() const { return (mFlags & kReadWrite) != 0; }
    // Turns a read-only handle read-write; nothing turns it back.
    void setReadWrite() { mFlags |= kReadWrite; }
    bool hasIoError() const { return (mFlags & kIoError) != 0; }
    void setIoError() override { mFlags |= kIoError; }

    // The cache range being written back under this handle; null unless set on a write-back copy.
    void setCTO(CacheTrackerObject* cto) { mCTO = cto; }
    CacheTrackerObject* getCTO() const { return mCTO; }

    // Metadata writes the journal has filed for the transaction; counted by J2Manager::writeData.
    uint32_t getJournalledWrites() const { return mHolder->mJournalledWrites; }
    void countJournalledWrite() { ++mHolder->mJournalledWrites; }

    // The class-wide id counter: the last id drawn. Atomic, so that drawing an id takes no lock that
    // every task's transactions would contend for; it never holds 0 once an id has been drawn.
    static std::atomic<uint32_t> iotGlobalId;

  private:
    // What every handle of one transaction shares, in one allocation.
    struct Holder {
        std::atomic<uint32_t> mRefCount{1};  // handles alive; a request's handles pass between tasks
        uint32_t mJournalledWrites = 0;      // never reset
        std::list<ExtendingLockObject*> mLocks;
    };

    static uint32_t nextId();

    Holder* mHolder;
    uint32_t mId;
    int mTaskId;
    CacheTrackerObject* mCTO;
    uint8_t mFlags;
    std::list<ExtendingLockObject*>* mLockObjectList;
};

// The journal's side of a transaction: what commit() and setFlushFlag() hand it. Made once, before
// main, by the journal; a commit with none registered is a fatal assertion.
class IOTrackerJournal {
  public:
    using Call = StatusCode (*)(IOTracker& iot);

    IOTrackerJournal(Call commit, Call flush);
    IOTrackerJournal(IOTrackerJournal const&) = delete;
    IOTrackerJournal& operator=(IOTrackerJournal const&) = delete;
};
