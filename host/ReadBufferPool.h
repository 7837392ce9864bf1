// The memory pool "/readbuffer": 590 blocks of 32 KiB in a shared-data region, where the driver
// can read what the process describes to it. The host-data cache keeps its data in these blocks
// (the pool is the cache's own, made with it), and the transport copies a read's data into them
// when its pieces cannot be described to the driver as they lie. Without a host-data cache (layers
// tested alone) it is a pool of the same shape made on the first call. Any task may use it.
#pragma once

class MemoryPool;

MemoryPool* ReadBufferPool();
