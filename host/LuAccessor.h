// Whole-block reads and writes of one LUN as the host sees it, for the array's own code that parses
// or writes host data (the host-write monitor, the scavenger, the ext2 bitmap locator). A small
// value made on the caller's stack; it holds only the LUN and no lock of its own.
// This is its least form: the host data path through the CAT is not built yet, so no LUN can be
// reached and every call answers DiskPackNotLoaded with the buffer untouched (a read's host LBA is
// translated first all the same).
#pragma once

#include <cstdint>

#include "util/DataWindow.h"
#include "util/StatusCode.h"

class LuAccessor {
  public:
    explicit LuAccessor(unsigned long lun) : mLun(static_cast<uint32_t>(lun)) {}

    // Reads buffer.length bytes from the LUN's host LBA, translated to the internal (aligned) LBA.
    StatusCode Read(DataBuffer const& buffer, unsigned long long hostLba);
    // Reads at an internal LBA. Requires a length that is a multiple of 512 (a fatal assertion).
    StatusCode ReadRaw(DataBuffer const& buffer, unsigned long long lba);
    // Writes the buffer at the internal LBA of a host LBA, through the CAT; done when it answers.
    StatusCode Write(DataBuffer const& buffer, unsigned long long hostLba);

    unsigned long GetLun() const { return mLun; }

  private:
    uint32_t mLun;
};
