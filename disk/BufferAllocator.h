// Fixed-size buffers handed out from one 32-byte aligned area allocated once, so the SATA driver
// can transfer into them directly; taking and returning a buffer never touches the heap. Any
// task may take and return buffers: a mutex makes each operation atomic.
#pragma once

#include <cstdint>

#include "platform/Types.h"

class BufferAllocator {
  public:
    // `count` buffers (at least 1) of `size` bytes (a multiple of 32 keeps every buffer aligned);
    // all free.
    BufferAllocator(int count, unsigned short size);
    // Buffers still handed out become invalid.
    ~BufferAllocator();
    BufferAllocator(const BufferAllocator&) = delete;
    BufferAllocator& operator=(const BufferAllocator&) = delete;

    // A free buffer, the one given back last first; null when all are in use.
    void* GetBlock();
    // Gives back the buffer holding `buffer` (any address inside it); addresses that are not in
    // a handed-out buffer of this allocator are ignored.
    void FreeBlock(void* buffer);

  private:
    struct Descriptor {
        Descriptor* next;
        Descriptor* previous;
        uint32_t index;
        unsigned char* address;
        bool inUse;
    };

    void PushFree(Descriptor* d);
    Descriptor* PopFree();

    SEM_ID mLock;
    int32_t mCount;
    uint16_t mSize;
    Descriptor* mFreeHead;
    unsigned char* mArea;
    Descriptor** mTable;
};
