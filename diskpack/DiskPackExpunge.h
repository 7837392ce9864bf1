// The pack's expunge: queues a request as "eLogExpung" or "ePhyExpung" and, on the event's task,
// throws the member out of the pack for good (DIS_EXPUNGED and the reason on its own disk) before
// handing its slot to hot plug. It owns the slots marked for a delayed expunge: an atomic bitmap set
// and cleared without a lock (the error policy marks a slot under "lEPMLock"), handed to the member
// in the slot under the exclusive DIS lock (the master's globalDISLock). The master DIS it marks is
// the pack's, under that lock; the journal flush between its two holds runs with the lock let go.
#pragma once

#include <atomic>
#include <cstdint>

#include "diskpack/DiskPackManager.h"

class DiskPackHotPlug;

class DiskPackExpunge {
  public:
    using ExpungeParams = DiskPackManager::ExpungeParams;

    // The pack's master DIS, the injection points the expunge's DIS write answers to, and the hot
    // plug that takes the expunged disk's slot.
    DiskPackExpunge(DIS& master, ErrorInjection& injection, DiskPackHotPlug& hotPlug)
        : mMaster(master), mInjection(injection), mHotPlug(hotPlug) {}
    DiskPackExpunge(DiskPackExpunge const&) = delete;
    DiskPackExpunge& operator=(DiskPackExpunge const&) = delete;

    // The queueing forms (DiskPackManager's of the same names).
    StatusCode expungeLogicalDisk(unsigned short ld, char const* reason);
    StatusCode expungePhysicalDisk(unsigned short slot, char const* reason);
    StatusCode expungePhysicalDiskWithDelay(unsigned short slot, char const* reason) const;
    // The workers, on the events' tasks: throw the member out of the pack for good, then hand the
    // slot to hotPlug(EXPUNGE). ExpungeDeclined for a critical LD; DiskNotPresent when no member is
    // there. The slot's worker first moves the slot's delayed-expunge mark onto the member there.
    StatusCode expungePhysicalDisk(ExpungeParams* params);
    StatusCode expungeLogicalDisk(ExpungeParams* params);
    // Whether the slot is marked for a delayed expunge, or holds a member so marked.
    bool IsDelayedExpunge(unsigned short slot);

  private:
    StatusCode postExpunge(EVENT_TYPE type, unsigned short ld, unsigned short slot, char const* reason) const;
    // The member in the slot takes the slot's delayed-expunge mark.
    void adoptDelayedExpunge(unsigned short slot);
    // The LD whose container is in the slot (16 when none) and its delayed-expunge mark, under the
    // shared DIS lock.
    unsigned short memberInSlot(unsigned short slot, bool& delayed);
    StatusCode followDelayedDisk(ExpungeParams* params);

    DIS& mMaster;
    ErrorInjection& mInjection;
    DiskPackHotPlug& mHotPlug;
    // Slots marked by expungePhysicalDiskWithDelay whose member has not taken the mark yet.
    mutable std::atomic<uint32_t> mDelayedExpungeSlots{0};
};
