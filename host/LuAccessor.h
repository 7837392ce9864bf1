// Whole-block reads and writes of one LUN as the host sees it, for the array's own code that parses
// or writes host data (the host-write monitor, the scavenger, the ext2 bitmap locator). A small
// value made on the caller's stack; it holds only the LUN.
//
// This is its least form until the host data path through the CAT exists: the blocks written
// through it are kept in memory by LUN and internal LBA (at most kMaxBlocks over all LUNs, until
// DropBlocks at the pack's unload); a block never written reads as zeros on a LUN the CAT shows as
// used, and on any other LUN answers DiskPackNotLoaded with the buffer untouched. "lLuAccessorBlocks" guards
// the blocks for each call; any task.
#pragma once

#include <cstdint>

#include "util/DataWindow.h"
#include "util/StatusCode.h"

class LuAccessor {
  public:
    // The blocks the least form keeps: 8 MiB.
    static constexpr unsigned long kMaxBlocks = 16384;

    explicit LuAccessor(unsigned long lun) : mLun(static_cast<uint32_t>(lun)) {}

    // Reads buffer.length bytes from the LUN's host LBA, translated to the internal (aligned) LBA.
    StatusCode Read(DataBuffer const& buffer, unsigned long long hostLba);
    // Reads at an internal LBA. Requires a length that is a multiple of 512 (a fatal assertion);
    // CATM_LBAOutOfRange for blocks past the LUN's highest LBA (once a pack has set it).
    StatusCode ReadRaw(DataBuffer const& buffer, unsigned long long lba);
    // Writes the buffer block by block at the internal LBA of each host LBA; done when it answers.
    // A length that is not a multiple of 512 is a fatal assertion; InternalError, with nothing
    // written, when the blocks would pass kMaxBlocks.
    StatusCode Write(DataBuffer const& buffer, unsigned long long hostLba);

    unsigned long GetLun() const { return mLun; }

    // Every kept block forgotten (the pack's unload).
    static void DropBlocks();

  private:
    uint32_t mLun;
};
