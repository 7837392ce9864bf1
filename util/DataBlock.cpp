/*
 * Makes, shares and gives up the reference-counted buffers behind block handles. A new handle
 * starts its value at a count of 1, a copy adds one, and a dying handle takes one off or, as the
 * last of a pooled value, passes the value to its pool. The value records how its memory was
 * obtained, and its destructor frees it accordingly.
 */
#include "util/DataBlock.h"

#include <cstddef>
#include <iomanip>
#include <ostream>

#include "platform/Memory.h"
#include "util/DataAssert.h"
#include "util/MemoryPool.h"
#include "util/StreamFormatGuard.h"

DataBlock::DataBlockValue::DataBlockValue(unsigned long blockSize)
    : mRefCount(1),
      pBlock(nullptr),
      mBlockSize(static_cast<uint32_t>(blockSize)),
      mOwned(true),
      pMemoryPool(nullptr),
      pMemoryBlock(nullptr) {
    DATA_ASSERT_BINARY(blockSize % (1 << (9)), ==, 0);
    if (blockSize == MemoryBlock::kDataSize) {
        pMemoryBlock = new MemoryBlock;
        pBlock = pMemoryBlock->GetData();
    } else {
        pBlock = static_cast<uint8_t*>(os::memalign(32, blockSize));
    }
    DATA_ASSERT(pBlock != NULL);
}

DataBlock::DataBlockValue::DataBlockValue(unsigned char* buffer, unsigned long length, MemoryPool* pool)
    : mRefCount(1),
      pBlock(buffer),
      mBlockSize(static_cast<uint32_t>(length)),
      mOwned(false),
      pMemoryPool(pool),
      pMemoryBlock(nullptr) {
    unsigned long const blockSize = length;
    DATA_ASSERT_BINARY(blockSize % (1 << (9)), ==, 0);
    DATA_ASSERT(pBlock != NULL);
}

DataBlock::DataBlockValue::~DataBlockValue() {
    DATA_ASSERT_BINARY(mRefCount, ==, 0);
    if (!mOwned) {
        return;
    }
    // Memory must go back the way it came: a 32,768-byte buffer lies at an offset inside its
    // record, so pBlock was not allocated by itself there and must not reach os::free.
    if (pMemoryBlock != nullptr) {
        delete pMemoryBlock;
    } else {
        os::free(pBlock);
    }
}

DataBlock::DataBlock(unsigned long blockSize) : pValue(new DataBlockValue(blockSize)) {}

DataBlock::DataBlock(unsigned char* buffer, unsigned long length, MemoryPool* pool)
    : pValue(new DataBlockValue(buffer, length, pool)) {}

DataBlock::DataBlock(DataBlock const& other) : pValue(other.pValue) {
    ++pValue->mRefCount;
}

DataBlock::~DataBlock() {
    // The count is still 1 when the pool gets the handle. Falling through to the decrement would
    // delete a value that the pool goes on using.
    if (pValue->mRefCount == 1 && pValue->pMemoryPool != nullptr) {
        // The pool keeps the value alive in its free store.
        pValue->pMemoryPool->ReturnBlock(*this);
        return;
    }
    if (--pValue->mRefCount == 0) {
        delete pValue;
    }
}

std::ostream& operator<<(std::ostream& os, DataBlock const& block) {
    StreamFormatGuard guard(os);
    os << "DB: block 0x" << std::hex << std::setfill('0') << std::setw(8)
       << reinterpret_cast<uintptr_t>(&block) << " len = " << std::dec << block.GetLength() << " pData = 0x"
       << std::hex << std::setw(8) << reinterpret_cast<uintptr_t>(block.GetData()) << " owned = " << std::dec
       << (block.pValue->mOwned ? 1 : 0) << " refCount = " << block.pValue->mRefCount << std::endl;
    return os;
}
