#include "host/ReadBufferPool.h"

#include "util/SharedMemoryPool.h"

MemoryPool* ReadBufferPool() {
    // Never destroyed: blocks may be in use until the process ends.
    static MemoryPool* const pool = new SharedMemoryPool("/readbuffer", "lHLBATLockMemPool", 590, 32768);
    return pool;
}
