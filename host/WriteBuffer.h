// The process's side of the host write partition (format and driver side:
// platform/WritePartition.h). At each pack load the write journal records the partition for the
// driver (SetWPartitionStart) and lays it out empty (SetupBuffer); the transport opens the fast
// path's semaphores when it starts (CreateDataFastPathSemaphores). Both run on the task that
// loads the pack or starts the transport, while no host command is in flight.
#pragma once

#include "platform/WritePartition.h"

// Opens "/allocator" and writes {partition, size, driverBase} into it for the driver, and records
// the partition here (SharedPartitionInfo, SharedOtherPartitionPtr, word 8 of its information
// block). A missing region prints "Failed to open shared data region for '/allocator'" and is a
// fatal assertion. The partition must lie in the 32-bit arena.
void SetWPartitionStart(void* partition, unsigned long size, unsigned long driverBase);
