// The pack's run-time membership: a disk arriving in a slot, leaving it, power-cycled or expunged
// (hotPlug), the gate an inserted disk passes first (isDiskUsable with its write-and-read-back test),
// and the check on resume that the disks present are still the loaded pack (diskPackChanged). It
// owns the fast-resync record: which disk left last, under which LD, its last flush time, and the
// LD it came back as. The record is guarded by the pack's DIS lock (the master's globalDISLock),
// read shared and changed exclusive; a membership change holds the pack's hotPlugLock
// ("lDPMhotPlug") first.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "disk/DiskIdentifier.h"
#include "diskpack/DiskPackAccess.h"
#include "diskpack/DiskPackManager.h"

class DiskPackColdStart;

class DiskPackHotPlug {
  public:
    using hotOperation = DiskPackManager::hotOperation;
    using Container = DIS::LogicalDiskContainer;

    // The fast-resync record, written by a removal and by the arrival that follows it.
    struct ResyncRecord {
        bool resyncAvailable = false;
        DiskIdentifier lastRemovedWWN;
        uint16_t lastRemovedLD = DiskPackManager::kNoLogicalDisk;
        uint16_t resyncLD = DiskPackManager::kNoLogicalDisk;
        uint32_t lastFlushTime = 0;
    };

    // The pack's master DIS, its hotPlugLock and load state, the services it calls, the cold start
    // it hands an arrival to when no pack is loaded, and the timings it adds each hot plug to.
    DiskPackHotPlug(DIS& master, LockObject& hotPlugLock, DiskPackLoadState load, DiskPackServices& pack,
                    DiskPackColdStart& coldStart, PerfAccumulator& timings);
    DiskPackHotPlug(DiskPackHotPlug const&) = delete;
    DiskPackHotPlug& operator=(DiskPackHotPlug const&) = delete;

    // DiskPackManager's forms of the same names.
    bool isDiskUsable(unsigned short slot);
    bool diskPackChanged();
    void hotPlug(unsigned short slot, hotOperation operation);
    StatusCode getResyncDisk(unsigned short& oldLD, unsigned short& newLD, unsigned long& flushTime);

    // Writes, flushes and reads back a pattern over the 128 sectors from `lba`: Success,
    // DiskNotPresent, ReadError, WriteError, MediaError for a wrong pattern, or OutOfSpace without a
    // buffer.
    StatusCode qualifyDisk(unsigned short slot, unsigned long lba);
    // Where qualifyDisk tests the disk of `container` next to DIS range `range` (0 or 1): 128 sectors
    // inside the region reserved for that DIS area and clear of the region metadata copy there.
    uint32_t qualificationArea(Container const& container, unsigned range) const;
    // The record as it stands; the caller holds the DIS lock.
    ResyncRecord const& resyncRecord() const { return mResync; }

  private:
    void hotAdd(unsigned short slot);
    void hotRemove(unsigned short slot, hotOperation operation);
    bool refuseArrival(unsigned short slot, DIS* found, Container* container);
    void recordArrival(Container* container, DiskPackId const& foundId, unsigned short slot);
    void absorbArrival(Container* container, unsigned short slot);
    bool departureIsCritical(unsigned short slot, unsigned short ld, bool cached, IOTracker& trans);
    void waitForLoad(bool commitPointEnough) const;
    static bool isRefusedRanges(Container const& container);
    // diskPackChanged's comparison of one member.
    bool memberChanged(unsigned short ld, DIS const& found);

    DIS& mMaster;
    LockObject& mHotPlugLock;
    DiskPackLoadState const mLoad;
    DiskPackServices& mPack;
    DiskPackColdStart& mColdStart;
    PerfAccumulator& mTimings;
    ResyncRecord mResync;
};
