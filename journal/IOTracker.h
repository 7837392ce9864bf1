// IOTracker: a metadata transaction handle. Several handles (copies) may refer to one transaction;
// they share its id and its list of transaction-extended locks, which the locks themselves keep
// (ExtendingLockObject) and the commit releases in extension order. The handles of one transaction
// belong to the task running it: they are copied and destroyed by that task, never concurrently.
//
// This is the form the lower layers need; the journal grows it into the full transaction.
#pragma once

#include <cstdint>
#include <list>

#include "util/IOTrackerBase.h"
#include "util/StatusCode.h"

class ExtendingLockObject;

class IOTracker : public IOTrackerBase {
  public:
    enum iotType : uint32_t {
        ReadOnly = 0,   // its locks are released when its last handle goes
        ReadWrite = 1,  // its locks are released at commit
    };

    // Flag bits.
    static constexpr uint32_t kMetaData = 4;  // a metadata write: the journal takes it
    static constexpr uint32_t kIoError = 64;  // an injected I/O error is pending

    // Opens a transaction with a new id.
    explicit IOTracker(iotType type);
    // A further handle of `other`'s transaction.
    IOTracker(IOTracker& other);
    IOTracker& operator=(IOTracker const&) = delete;
    // Drops this handle. The last handle of a read-only transaction releases its locks first; the
    // last handle of any transaction must find no lock left (a fatal assertion otherwise).
    ~IOTracker() override;

    // Never 0; the same for every handle of the transaction.
    uint32_t getID() const override { return mShared->mId; }
    // The locks extended to the transaction, in extension order.
    std::list<ExtendingLockObject*>* getLockObjects() override { return &mShared->mLockObjectList; }

    // Commits every lock of the list, first extended first, until the list is empty.
    void lockRelease();
    // Commits the transaction's journalled writes (none yet in this form), then releases its locks.
    StatusCode commit();
    StatusCode commitIfDirty();

    uint32_t getFlags() const { return mFlags; }
    bool isMetaData() const { return (mFlags & kMetaData) != 0; }
    void setMetaData() { mFlags |= kMetaData; }
    bool hasIoError() const { return (mFlags & kIoError) != 0; }
    void setIoError() override { mFlags |= kIoError; }

    // The class-wide id counter; changed and read under the preemption lock.
    static uint32_t iotGlobalId;

  private:
    // What all handles of one transaction share.
    struct Transaction {
        uint32_t mHandles;
        uint32_t mId;
        iotType mType;
        std::list<ExtendingLockObject*> mLockObjectList;
    };

    static uint32_t nextId();

    Transaction* mShared;
    uint32_t mFlags;
};
