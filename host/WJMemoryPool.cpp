/*
 * Wraps driver-owned write buffers in stores without copying and hands each buffer back when its
 * block is returned. CreateStore names this pool as the store's owner, which leads the release
 * back to ReturnBlock, and that goes through USBTransport to the driver.
 */
#include "host/WJMemoryPool.h"

#include <ostream>

#include "host/USBTransport.h"
#include "host/WriteBuffer.h"
#include "util/DataBlock.h"
#include "util/DataStore.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {
bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}
}  // namespace

WJMemoryPool::WJMemoryPool(unsigned char* partition, unsigned long size, unsigned long driverBase)
    : MemoryPool(nullptr) {
    SetWPartitionStart(partition, size, driverBase);
}

DataStore* WJMemoryPool::CreateStore(unsigned char* buffer, unsigned long bytes) {
    return new DataStore(buffer, bytes, this);
}

void WJMemoryPool::ReturnBlocks(DataStore&) {
    if (tracing(j1TraceVRBHJournal)) {
        j1TraceVRBHJournal << "WJMemoryPool::ReturnBlocks" << std::endl;
    }
}

void WJMemoryPool::ReturnBlock(DataBlock& block) {
    if (tracing(j1TraceVRBHJournal)) {
        j1TraceVRBHJournal << "WJMemoryPool::ReturnBlock "
                           << "Buffer: " << HexPrint(reinterpret_cast<uintptr_t>(block.GetData()), true)
                           << " Length: " << block.GetLength() << std::endl;
    }
    // Must come before the delete, because it still needs the block's address and length; the
    // block's value must not be used afterwards.
    USBTransport::GetInstance()->freeWriteBuffer(block.GetData(), block.GetLength());
    --block.pValue->mRefCount;
    delete block.pValue;
}
