// The disk-sector metadata cache "DLBAT": raw 512-byte sectors of the disks in the slots, for the
// metadata that lives outside zones (the disk pack's DIS records, and through the pack the region
// metadata and recovery blocks). Its sets are the slots 0 to 3, its elements sectors. Absent
// sectors are read straight from the disk; a changed range is written back under a metadata handle
// on the caller's transaction, so the disk layer files it in the transaction's journal set instead
// of writing it: the disk gets the data when the journal spills. The system manager creates the one
// instance at start-up and holds it (pDiskLBAMetaDataTracker); any task may call it, the locks are
// the range cache's (the caller's transaction holds the ranges it wrote until it commits).
#pragma once

#include <cstdint>
#include <iosfwd>

#include "journal/CacheRangeTracker.h"

class DiskLBAMetaDataTracker : public CacheRangeTracker {
  public:
    static constexpr uint32_t kSectorSize = 512;
    // Blocks of the cache's private pool, one sector each.
    static constexpr unsigned long kPoolBlocks = 1600;

    DiskLBAMetaDataTracker();
    DiskLBAMetaDataTracker(DiskLBAMetaDataTracker const&) = delete;
    DiskLBAMetaDataTracker& operator=(DiskLBAMetaDataTracker const&) = delete;
    ~DiskLBAMetaDataTracker() override;

    // Reads the range's stored sectors from the slot's disk into fresh pool blocks, which become its
    // data (and go on the LRU list); on failure the blocks go back and the range stays without data.
    // The disk layer's status. `queued` is not used.
    StatusCode ReadRangeNotPresent(uint32_t slot, CacheRangeObject& cro, IOTracker& iot,
                                   bool queued) override;
    // Journals the view's window for the slot at lba in iot's transaction (through a metadata handle
    // on it and the disk layer): Success, DiskNotPresent when the slot's journalette is bound to no
    // disk, or the disk layer's refusal. Nothing reaches the disk before the journal spills.
    StatusCode WriteBackRange(uint32_t slot, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                              IOTracker& iot) override;
    uint32_t GetElementSize() override { return kSectorSize; }
    uint32_t GetBlockSize() override { return kSectorSize; }
    // CACHE_InvalidSet for a slot outside 0-3; CACHE_InvalidRange for a range passing the end of
    // the disk in a ready slot; otherwise the base's answer. An empty slot's ranges are let through:
    // their reads answer DiskNotPresent, on which the reboot check and the DIS rollback act.
    StatusCode IsSetAndRangeValid(uint32_t slot, uint64_t lba, uint32_t count) override;
    char const* CacheName() override { return "DLBAT"; }
    uint32_t CacheLockLevel() override { return 32; }

    // Copies `count` sectors of the slot from lba on out of the cache into buffer, reading absent
    // ones from the disk: Success, or the lookup's failure (nothing copied). The range is locked for
    // iot meanwhile (waiting for other transactions that hold it).
    StatusCode ReadThroughCache(void* buffer, unsigned long count, unsigned short slot,
                                unsigned long long lba, IOTracker& iot);
    // Copies `count` sectors from buffer into the cache and writes them back in iot's transaction
    // (see WriteBackRange); with noRead the caller rewrites every sector, so absent ones are not
    // read first. The lookup's failure or the write-back's status. The range stays iot's until it
    // commits.
    StatusCode WriteThroughCache(void* buffer, unsigned long count, unsigned short slot,
                                 unsigned long long lba, bool noRead, IOTracker& iot);

    // The console command "dmdump <slot> <LBA> [<count>=1] [fromdisk]": prints the sectors as
    // cached (with fromdisk, as read afresh), or why it cannot; a slot outside 0-3 or a range past a
    // present disk's end is refused by the range check. 0 once the dump ran, else -1. Counts above
    // kMaxDumpSectors are refused.
    int DumpDmSectCommandHandler(int argc, char** argv, std::ostream& out);
    static constexpr unsigned long kMaxDumpSectors = 128;

  private:
    // Locks the sectors for iot and makes them present (without reading, noRead): the lookup's
    // answer, a failure traced.
    StatusCode lockAndLookUp(unsigned short slot, unsigned long long lba, unsigned long count, bool noRead,
                             CacheTrackerObject*& cto, IOTracker& iot);
};
