// The owning pool of the stores that wrap host write buffers where the driver put them, in the
// write partition. It has no blocks of its own: it exists so that the last release of such a store
// gives the buffer back to the driver (system call 0x6905), exactly once. The write journal builds
// one per pack load. Any task may release a store.
#pragma once

#include "util/MemoryPool.h"

class DataBlock;
class DataStore;

class WJMemoryPool : public MemoryPool {
  public:
    // A pool over the write partition at `partition` (`size` bytes), recorded for the driver with
    // SetWPartitionStart(partition, size, driverBase).
    WJMemoryPool(unsigned char* partition, unsigned long size, unsigned long driverBase);
    ~WJMemoryPool() override = default;
    WJMemoryPool(WJMemoryPool const&) = delete;
    WJMemoryPool& operator=(WJMemoryPool const&) = delete;

    // A new store of one block over `bytes` (a multiple of 512) at `buffer`, without copying; the
    // caller holds its reference.
    DataStore* CreateStore(unsigned char* buffer, unsigned long bytes);

    // Called when a store of this pool is destroyed: only traces (each block comes back through
    // ReturnBlock).
    void ReturnBlocks(DataStore& store) override;
    // Called when the last handle of a buffer's block goes: gives the buffer back to the driver,
    // then the block value goes too.
    void ReturnBlock(DataBlock& block) override;
};
