// The in-memory records of the journal's open atomic sets: one J2set per transaction between its
// first journalled write and its commit, one J2subTran per journalled write, and the clidTracker
// list of further cache objects whose state follows a set. J2Manager keeps the open sets in its
// setsInProgress list and changes them only under its buildListLock; a set's flags are also set
// under a shared hold, so they change atomically. Records come from their pools under the process
// preemption lock, or from the heap when a pool is empty. In memory the records keep pointers; the
// journal image stores 32-bit handles in their place.
#pragma once

#include <atomic>
#include <cstdint>

#include "journal/J2Image.h"
#include "util/DataWindow.h"
#include "util/ObjectPool.h"

class CacheTrackerObject;

// A singly linked list of cache objects, newest first. Not locked: its owner serialises it.
class clidTracker {
  public:
    class elem : public ObjectPool<elem> {
      public:
        elem(elem* next, CacheTrackerObject* clid) : mNext(next), mClid(clid) {}

        elem* mNext;
        CacheTrackerObject* mClid;
    };

    clidTracker() = default;
    clidTracker(clidTracker const&) = delete;
    clidTracker& operator=(clidTracker const&) = delete;
    // Returns every element to its pool; the objects are not touched.
    ~clidTracker();

    // Pushes the object at the front.
    void add(CacheTrackerObject* clid);
    // Pushes each of other's objects at the front, in other's order, so this list then holds them in
    // reverse order before what it held already.
    void copyTracker(clidTracker const& other);
    bool empty() const { return mFirst == nullptr; }

    elem* mFirst = nullptr;
};

// One journalled write: where it goes and the sectors it writes (shared with the writer's window).
class J2subTran : public ObjectPool<J2subTran> {
  public:
    J2subTran(CacheTrackerObject* range, uint32_t diskLba, uint16_t slot, DataWindow& data);
    J2subTran(J2subTran const&) = delete;
    J2subTran& operator=(J2subTran const&) = delete;
    // Gives the window's store references back.
    virtual ~J2subTran() = default;

    J2subTran* mNext = nullptr;
    CacheTrackerObject* clid;    // the range whose write-back made the write; may be null
    uint32_t lba;                // the low 32 bits of the disk LBA
    uint16_t drive;              // slot 0 to 3
    DataWindow mData;            // a multiple of 512 bytes
    uint8_t mInjectedError = 0;  // 1: the transaction had an injected I/O error pending
};

// One transaction's open atomic set.
class J2set : public ObjectPool<J2set> {
  public:
    // Flag bits.
    static constexpr uint8_t FLUSH = 1;  // spill once committed
    static constexpr uint8_t SYNC = 2;   // a sync waits for this set

    // Journal room one set takes in one journalette: its head and records, and its data bytes.
    struct Need {
        uint32_t ctrl;
        uint32_t payload;
    };

    // An empty set of the transaction: no writes, no extra objects, flags 0, and each slot's need
    // that of the head alone.
    explicit J2set(uint32_t setID);
    J2set(J2set const&) = delete;
    J2set& operator=(J2set const&) = delete;
    // Releases the extra objects' list. The writes must be gone already (the commit deletes them).
    virtual ~J2set() = default;

    // Appends a write at the end of the set's list.
    void append(J2subTran* write);

    bool hasFlag(uint8_t flag) const { return (mFlags.load() & flag) != 0; }
    void setFlag(uint8_t flag) { mFlags.fetch_or(flag); }

    J2set* mNext = nullptr;  // the next open set in setsInProgress
    uint32_t mSetID;         // the transaction id
    J2subTran* mFirst = nullptr;
    J2subTran* mLast = nullptr;
    clidTracker extraClids;
    std::atomic<uint8_t> mFlags{0};
    Need need[MAX_NUMBER_OF_DRIVES];
};
