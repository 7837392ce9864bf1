// The memory pool "/readbuffer": 590 blocks of 32 KiB in a shared-data region, where the driver
// can read what the process describes to it. The host-data cache keeps its data in these blocks,
// and the transport copies a read's data into them when its pieces cannot be described to the
// driver as they lie. One pool per process, made on the first call; any task may use it.
#pragma once

class MemoryPool;

MemoryPool* ReadBufferPool();
