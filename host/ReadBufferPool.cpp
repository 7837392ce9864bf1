#include "host/ReadBufferPool.h"

#include "cat/HostLbaTracker.h"
#include "services/SystemContext.h"
#include "util/SharedMemoryPool.h"

MemoryPool* ReadBufferPool() {
    if (HostLbaTracker* const cache = SystemContext::GetInstance()->hostLbaCacheTracker(); cache != nullptr) {
        return cache->mMemPool;
    }
    // Never destroyed: blocks may be in use until the process ends.
    static MemoryPool* const pool = new SharedMemoryPool(
        "/readbuffer", "lHLBATLockMemPool", HostLbaTracker::kPoolBlocks, HostLbaTracker::kBlockSize);
    return pool;
}
