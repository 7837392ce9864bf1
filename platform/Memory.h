// The heap as the system sees it: every allocation it makes (operator new and delete, replaced
// here, and the os:: forms below) is counted, and memInfoGet reports the counts. Thread-safe and
// lock-free; works before main and under AddressSanitizer. Shared-data regions are not heap.
#pragma once

#include <cstddef>

#include "platform/Types.h"

struct MEM_PART_STATS {
    unsigned long numBytesFree;      // the nominal heap (the machine's memory) less what is allocated
    unsigned long numBlocksFree;     // 1: the free part is counted as one block
    unsigned long maxBlockSizeFree;  // = numBytesFree
    unsigned long numBytesAlloc;     // bytes allocated now (usable sizes)
    unsigned long numBlocksAlloc;    // blocks allocated now
    unsigned long maxBytesAlloc;     // the most bytes allocated at once
};

// Fills `stats`; ERROR for a null pointer.
STATUS memInfoGet(MEM_PART_STATS* stats);

namespace os {

// Counted heap blocks. Release every one of them with os::free (not the C library's free).
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* block, size_t size);
// A block aligned to `alignment` (a power of two); null on failure.
void* memalign(size_t alignment, size_t size);
void free(void* block);

// Blocks in the 32-bit arena's heap part (platform/SharedData.h), for records whose address a
// 32-bit field keeps: below 2 GiB, never unmapped (not even when the platform unbinds its box),
// not counted with the heap above. Null when the arena's heap is exhausted or `alignment` is above
// 4096. Release them with os::free32.
void* memalign32(size_t alignment, size_t size);
void free32(void* block);

}  // namespace os
