// A memory pool whose blocks live in a named shared-data region, where the kernel side's drivers
// can reach them too. The region is the process's own (regions are private to the process) and is
// never freed or closed by the pool. Concurrency as MemoryPool.
#pragma once

#include "platform/Types.h"
#include "util/MemoryPool.h"

class SharedMemoryPool : public MemoryPool {
  public:
    // A pool of numBlocks blocks of blockSize bytes in the region `regionName`, created when it
    // does not exist. A region that cannot be mapped, or is smaller than the pool, is fatal.
    SharedMemoryPool(char const* regionName, char const* poolName, unsigned long numBlocks,
                     unsigned long blockSize);
    // Requires every block back (fatal otherwise).
    ~SharedMemoryPool() override;

    SD_ID mRegionId;
    uint8_t* pVirtAddress;
};
