// Whole-block reads and writes of one LUN as the host sees it, for the array's own code that parses
// or writes host data (the host-write monitor, the scavenger, the ext2 bitmap locator). A small
// value made on the caller's stack; it holds only the LUN. Each call is one request through the CAT
// manager's cache-locked paths, so it sees staged host writes and stays consistent with host
// traffic; a write is on the disks when it answers (it does not go through the J1 journal). Any
// task.
//
// Layers tested without the host-data cache (no system start-up made one) keep the blocks written
// through it in memory instead, by LUN and internal LBA (at most kMaxBlocks over all LUNs, until
// DropBlocks); there a block never written reads as zeros on a LUN the CAT shows as used, and on any
// other LUN answers DiskPackNotLoaded with the buffer untouched. "lLuAccessorBlocks" guards them.
#pragma once

#include <cstdint>

#include "util/DataWindow.h"
#include "util/StatusCode.h"

class LuAccessor {
  public:
    // The blocks kept without a host-data cache: 8 MiB.
    static constexpr unsigned long kMaxBlocks = 16384;
    // A read is extended to end on a multiple of this many sectors: the rest is read into the
    // cache for the reads that follow.
    static constexpr uint32_t kReadGranule = 64;

    explicit LuAccessor(unsigned long lun) : mLun(static_cast<uint32_t>(lun)) {}

    // Reads buffer.length bytes from the LUN's host LBA, translated to the internal (aligned) LBA.
    StatusCode Read(DataBuffer const& buffer, unsigned long long hostLba);
    // Reads at an internal LBA. Requires a length that is a multiple of 512 (a fatal assertion).
    // The lock's or the read's status (CACHE_InvalidRange past the LUN's end, say).
    StatusCode ReadRaw(DataBuffer const& buffer, unsigned long long lba);
    // Writes the buffer at the internal LBA of the host LBA (CATManager::LockAndWriteData); done
    // when it answers. A length that is not a multiple of 512 is a fatal assertion.
    StatusCode Write(DataBuffer const& buffer, unsigned long long hostLba);

    unsigned long GetLun() const { return mLun; }

    // Every block kept without a host-data cache forgotten (the pack's unload).
    static void DropBlocks();

  private:
    StatusCode readKept(DataBuffer const& buffer, unsigned long long lba);
    StatusCode writeKept(DataBuffer const& buffer, unsigned long long hostLba);

    uint32_t mLun;
};
