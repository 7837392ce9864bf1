/*
 * Hands the write partition's place and size to writePartitionRecord once the shared region has
 * opened; without a region nothing is recorded.
 */
#include "host/WriteBuffer.h"

#include <cstdio>

#include "util/Assert.h"

void SetWPartitionStart(void* partition, unsigned long size, unsigned long driverBase) {
    AllocatorRegion* region = allocatorRegionOpen();
    if (region == nullptr) {
        std::puts("Failed to open shared data region for '/allocator'");
        reportUnaryAssertion("WriteBuffer", __LINE__, "SetWPartitionStart", "0");
        return;
    }
    writePartitionRecord(region, partition, size, driverBase);
}
