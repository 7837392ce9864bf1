// The metadata journal manager. Every metadata write made inside a transaction (IOTracker) comes
// here from the disk manager instead of reaching the disk: writeData files it in the transaction's
// open atomic set, and the transaction's commit hands the set to the journal whole. The open sets
// live in setsInProgress, in the order they were opened, guarded by buildListLock ("lJ2BuildList",
// taken exclusively by writeData, addClid and commit, shared by flush). One instance
// (GetInstance); any task may call it.
//
// This form keeps the sets in memory and stops there: until the journal image in NVRAM exists, a
// commit marks each range of the set clean and unpinned again as a spill would and drops the
// writes, every slot's journalette counts as bound, and the newest drive and start-up calls are
// recorded in order (and printed on the console trace) so that the disk layer can be followed end to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "util/CallRecord.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"

class DataWindow;
class IOTracker;
class J2set;

class J2Manager : public ManagerBase {
  public:
    enum hotOperation : uint32_t {
        ADD = 0,     // a drive came into service
        REMOVE = 1,  // it left
    };

    static J2Manager* GetInstance();

    J2Manager(J2Manager const&) = delete;
    J2Manager& operator=(J2Manager const&) = delete;

    StatusCode Initialize() override;
    // Makes the journal writable for a pack (loaded): Success.
    StatusCode LoadDiskPack() override;
    // The journal is read-only again: Success.
    StatusCode UnloadDiskPack() override;

    // Files a metadata write (the window shared, not copied) in the transaction's open atomic set,
    // opening one when it has none, and marks the tracker's current range dirty: Success, or
    // DiskNotPresent when the slot's journalette is bound to no disk. A set that would outgrow one
    // journalette is a fatal assertion. Called by DiskManager::WriteData for trackers marked
    // metadata.
    StatusCode writeData(unsigned short slot, DataWindow& data, unsigned long long lba, IOTracker& iot);
    // Attaches a cache object (a CacheTrackerObject; the tracker's current range when null) to the
    // transaction's open set and marks it dirty: Success, or UnknownTransaction without an open set.
    StatusCode addClid(IOTracker& iot, void* cto);
    // Commits the transaction: its open set goes into the journal, then its locks are released.
    // DiskPackNotLoaded, locks kept, before a pack is loaded; UnknownTransaction for a read-write
    // transaction without an open set (locks released all the same); Success otherwise. In the
    // system's read-only mode it only releases the locks.
    StatusCode commit(IOTracker& iot);
    // Marks the transaction's open set to be spilled once committed: Success, or UnknownTransaction
    // without an open set.
    StatusCode flush(IOTracker& iot);
    // Whether the transaction `id` has an open atomic set.
    bool hasOpenSet(uint32_t id);

    // A drive came into service (ADD: the journal replays what it holds for it) or left. Success.
    StatusCode hotPlug(unsigned short slot, hotOperation operation);
    // Starts the journal's disk-independent part, at the end of each disk bring-up. Success.
    StatusCode startSoft();

    // Spills the journal when it is loaded; otherwise traces that it does not.
    void forceFlush(bool wait);

    // The drive and start-up calls, one line each, oldest first: "hotPlug SLOT OPERATION",
    // "startSoft".
    std::vector<std::string> Calls() const;
    void ClearCalls();

    // The open atomic sets, oldest first, linked by their next pointers.
    J2set* setsInProgress = nullptr;
    LockObject buildListLock{"lJ2BuildList", 0};
    // A pack is loaded and the journal writable; read without a lock.
    std::atomic<bool> loaded{false};

  private:
    J2Manager() = default;

    // The open set of the transaction, and the set before it (null at the head); null when it has
    // none. Requires buildListLock.
    J2set* findSet(uint32_t id, J2set** previous = nullptr);
    // writeData's steps, under buildListLock.
    J2set* openSet(uint32_t id);
    void addNeed(J2set& set, unsigned short slot, uint32_t bytes);
    // Journals the set found by commit(IOTracker&), which holds buildListLock and hands it over:
    // the set leaves setsInProgress, the lock is released and the set deleted. Success.
    StatusCode commit(J2set* set, J2set* prev);
    // What the journal image will answer: its signature, and whether a slot's journalette is bound
    // to a disk present.
    uint32_t softMagic() const;
    bool journaletteValid(unsigned short slot) const;

    void record(std::string call);

    CallRecord mCalls{"J2Manager"};
};
