// The bottom of the zero-copy buffer model: a DataBlock is a handle to one contiguous,
// reference-counted buffer whose length is a multiple of 512 bytes. A buffer is owned (32 KiB
// records from the MemoryBlock pool, other sizes from aligned heap memory), lent by the caller, or
// lent by a MemoryPool, to which it goes back when its last handle goes. Block counts are not
// locked: a block is shared only among the stores of one owner at a time, and a pool's free store
// changes only under that pool's lock.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/ObjectPool.h"

class MemoryPool;

// One 32 KiB buffer record, taken from its object pool. The data area starts at the first 32-byte
// boundary after the pool's link word (so 32 spare bytes follow the link word), whatever the
// record's own alignment. The link word is pointer-wide here, so the record is 32,768 + 32 bytes
// plus one pointer.
class MemoryBlock : public ObjectPool<MemoryBlock> {
  public:
    static constexpr uint32_t kDataSize = 32768;

    MemoryBlock() {}
    MemoryBlock(MemoryBlock const&) = delete;
    MemoryBlock& operator=(MemoryBlock const&) = delete;

    unsigned char* GetData() {
        return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(mSpace) & ~uintptr_t(31)) + 32);
    }

  private:
    unsigned char mSpace[kDataSize + 32];
};

class DataBlock {
  public:
    // One buffer and the count of handles sharing it.
    class DataBlockValue {
      public:
        // An owned buffer of blockSize bytes (a multiple of 512): a MemoryBlock record for 32,768,
        // 32-byte aligned heap memory otherwise.
        explicit DataBlockValue(unsigned long blockSize);
        // The caller's (or pool's) memory: never freed here. length must be a multiple of 512.
        DataBlockValue(unsigned char* buffer, unsigned long length, MemoryPool* pool);
        // Requires that no handle is left.
        ~DataBlockValue();
        DataBlockValue(DataBlockValue const&) = delete;
        DataBlockValue& operator=(DataBlockValue const&) = delete;

        int32_t mRefCount;
        uint8_t* pBlock;
        uint32_t mBlockSize;
        bool mOwned;
        MemoryPool* pMemoryPool;
        MemoryBlock* pMemoryBlock;
    };

    // A handle to a new owned buffer of blockSize bytes.
    explicit DataBlock(unsigned long blockSize);
    // A handle to a new value over lent memory; `pool` names the pool it goes back to, or null.
    DataBlock(unsigned char* buffer, unsigned long length, MemoryPool* pool);
    // Shares other's value.
    DataBlock(DataBlock const& other);
    DataBlock& operator=(DataBlock const&) = delete;
    // The last handle of a pooled value hands it to its pool; the last of any other frees it.
    virtual ~DataBlock();

    unsigned char* GetData() const { return pValue->pBlock; }
    uint32_t GetLength() const { return pValue->mBlockSize; }
    MemoryPool* GetMemoryPool() const { return pValue->pMemoryPool; }

    DataBlockValue* pValue;
};

std::ostream& operator<<(std::ostream& os, DataBlock const& block);
