/*
 * Opens or creates a named shared-data region of numBlocks times blockSize bytes and sets up a
 * MemoryPool over its mapping. The destructor checks that the available entries match the total.
 */
#include "util/SharedMemoryPool.h"

#include "platform/SharedData.h"
#include "util/Assert.h"

namespace {
constexpr MMU_ATTR kPoolMemoryAttributes = 0x1DB;
}

SharedMemoryPool::SharedMemoryPool(char const* regionName, char const* poolName, unsigned long numBlocks,
                                   unsigned long blockSize)
    : MemoryPool(poolName), mRegionId(nullptr), pVirtAddress(nullptr) {
    unsigned long const poolBytes = numBlocks * blockSize;
    // Starts null, so an open that stores no address is caught by the check below.
    void* address = nullptr;
    mRegionId = sdOpen(regionName, 0, OM_CREATE, poolBytes, 0, kPoolMemoryAttributes, &address);
    pVirtAddress = static_cast<uint8_t*>(address);
    if (pVirtAddress == nullptr) {
        reportPtrAssertion("MemoryPool", 393, "SharedMemoryPool", "pVirtAddress", pVirtAddress,
                           "asserted to be ", "!=", "0", nullptr);
    }
    // The base was constructed with only a name; it gets its memory here, once mapped.
    MemoryPoolInit(poolName, pVirtAddress, numBlocks, blockSize);
}

SharedMemoryPool::~SharedMemoryPool() {
    if (mNumEntries != mAvailableEntries) {
        reportBinaryAssertion("MemoryPool", 431, "SharedMemoryPool", "mNumEntries", mNumEntries,
                              "asserted to be ", "==", "mAvailableEntries", mAvailableEntries);
    }
}
