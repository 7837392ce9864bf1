// What the zone table needs of the layers below it to keep its three on-disk copies: region reads and
// writes through the region metadata cache ("RMDT") and around it, the region manager's saved
// slots, free counts, allocation and recovery blocks, the disk pack's member lists and raw reads,
// the journal's spill and the event log. The zone table reaches all of it through one store, so its
// placement, load, repair and checks are the same code whatever holds the bytes; the pack's store
// (RegionStore) binds it to the region manager. A store is called with the table's lock held as
// its callers hold it and adds no lock of its own beyond those of the layers it calls.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "util/StatusCode.h"

class IOTracker;
struct RecoveryBlock;

class ZoneTableStore {
  public:
    // Which step of a cached write failed.
    enum class CacheStep { Lookup, WriteBack };

    virtual ~ZoneTableStore() = default;

    // ---- Through the region metadata cache (set = the disk, sector = (region × R + offset) / 512) ----

    // Copies `length` bytes at the byte offset of (disk, region) out of the cache, reading what is
    // not cached.
    virtual StatusCode ReadCached(unsigned short disk, unsigned long region, unsigned long offset, void* data,
                                  unsigned long length, IOTracker& iot) = 0;
    // Locks and looks up the range, lets `edit` change its bytes in place, writes the range through
    // inside the transaction and unlocks it. On failure `failedAt` names the step.
    virtual StatusCode UpdateCached(unsigned short disk, unsigned long region, unsigned long offset,
                                    unsigned long length, std::function<void(uint8_t*)> const& edit,
                                    IOTracker& iot, CacheStep& failedAt) = 0;
    // Drops what the cache holds of the range.
    virtual void InvalidateCached(unsigned short disk, unsigned long region, unsigned long offset,
                                  unsigned long length, IOTracker& iot) = 0;

    // ---- Around the cache ----

    virtual StatusCode ReadData(unsigned short disk, unsigned long region, unsigned long offset, void* data,
                                unsigned long length, IOTracker& iot) = 0;
    virtual StatusCode WriteData(unsigned short disk, unsigned long region, unsigned long offset,
                                 void const* data, unsigned long length, IOTracker& iot) = 0;
    virtual StatusCode Flush(unsigned short disk, IOTracker& iot) = 0;

    // ---- Region manager ----

    // Saved slot 0, 1 or 2: where the primary, secondary or tertiary copy lies.
    virtual StatusCode GetMetaData(unsigned short slot, unsigned short& disk, unsigned long& region,
                                   IOTracker& iot) = 0;
    virtual StatusCode SetMetaData(unsigned short slot, unsigned short disk, unsigned long region,
                                   IOTracker& iot) = 0;
    // Every distinct non-empty location the pack's disks hold in the slot: more than one when a disk
    // missed a rewrite of the slots before a restart.
    virtual StatusCode GetMetaDataChoices(unsigned short slot,
                                          std::vector<std::pair<unsigned short, unsigned long>>& choices,
                                          IOTracker& iot) = 0;
    virtual StatusCode GetFreeRegionCount(unsigned short disk, unsigned long& count, IOTracker& iot) = 0;
    virtual StatusCode AllocateRegions(unsigned short disk, unsigned short count, unsigned long* regions,
                                       bool metadata, IOTracker& iot) = 0;
    virtual StatusCode FreeRegions(unsigned short disk, unsigned short count, unsigned long* regions,
                                   IOTracker& iot) = 0;
    virtual StatusCode IsAllocated(unsigned short disk, unsigned long region, bool& allocated,
                                   IOTracker& iot) = 0;
    // Marks a free region allocated.
    virtual StatusCode SetAsAllocated(unsigned short disk, unsigned long region, IOTracker& iot) = 0;
    // Whether the pack's regions carry recovery blocks.
    virtual bool HasRecoveryBlocks() = 0;
    // The recovery block of a ZIS region (no zone part).
    virtual StatusCode WriteZISRecoveryBlock(unsigned short disk, unsigned long region, IOTracker& iot) = 0;
    // The recovery block of one slot of a zone: owner none, the zone, the slot, its state word and kind.
    virtual StatusCode WriteZoneRecoveryBlock(unsigned short disk, unsigned long region, uint32_t zone,
                                              uint16_t slot, uint32_t state, uint32_t redundancy,
                                              IOTracker& iot) = 0;
    virtual StatusCode IncrementRecoveryGeneration(IOTracker& iot) = 0;
    // The region's recovery block as stored, unchecked.
    virtual StatusCode ReadRecoveryBlock(unsigned short disk, unsigned long region, RecoveryBlock& block,
                                         IOTracker& iot) = 0;

    // ---- Disk pack ----

    virtual StatusCode GetAvailableDisks(std::vector<unsigned short>& disks) = 0;
    virtual StatusCode GetMissingDisks(std::vector<unsigned short>& disks) = 0;
    virtual int NumberOfAvailableDisks() = 0;
    // The pack's identifier, high word first.
    virtual void GetPackId(uint32_t& high, uint32_t& low) = 0;
    virtual StatusCode GetCapacity(unsigned short disk, unsigned long& sectors) = 0;
    // `sectors` sectors from the LBA of the logical disk, straight from the disk.
    virtual StatusCode ReadDisk(unsigned short disk, unsigned long lba, void* data, unsigned long sectors,
                                IOTracker& iot) = 0;

    // ---- Journal, event log, layout ----

    // Writes every committed journal set to the disks (before a region a copy leaves is freed, so
    // no later spill writes the old copy's blocks over the region's next owner).
    virtual void SpillJournal() = 0;
    virtual void PostEvent(char const* text) = 0;
    virtual bool RelayoutInProgress() = 0;
};

// The pack's store: the region manager, its metadata cache, the disk pack and the journal.
ZoneTableStore& RegionStore();
