/*
 * Keeps heap totals for memInfoGet by passing the blocks of the global new and delete operators
 * and of the os allocation calls through shared atomic counters. Operator new ends the process
 * when memory runs out, while the os calls return null. heapFaultsRead loads a size limit from the
 * box's state, above which os::malloc, os::calloc and os::memalign refuse a request.
 */
#include "platform/Memory.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/Kernel.h"
#include "platform/PlatformInternal.h"

namespace {

std::atomic<unsigned long> gBytes{0}, gBlocks{0}, gMaxBytes{0};
std::atomic<size_t> gRefuseAbove{0};  // the box's fault: 0 for none

void counted(void* p) {
    if (p == nullptr) {
        return;
    }
    // The usable size, which may exceed the request, can be asked for again at release, so the
    // same amount comes off without being stored.
    unsigned long size = ::malloc_usable_size(p);
    unsigned long now = gBytes.fetch_add(size, std::memory_order_relaxed) + size;
    gBlocks.fetch_add(1, std::memory_order_relaxed);
    unsigned long max = gMaxBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads max: with now at 150 and max at 100, another thread storing 170
    // ends the loop and the higher peak stays.
    while (now > max && !gMaxBytes.compare_exchange_weak(max, now, std::memory_order_relaxed)) {
    }
}

void uncounted(void* p) {
    if (p == nullptr) {
        return;
    }
    // Has to run before the block is freed, since the size is read from the live block.
    gBytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
    gBlocks.fetch_sub(1, std::memory_order_relaxed);
}

[[noreturn]] void outOfMemory(size_t size) {
    std::fprintf(stderr, "out of memory allocating %zu bytes\n", size);
    std::abort();
}

// Returns a block or ends the process, so the operators built on it never give null. Size 0 asks
// for 1 byte, as operator new must return a real address.
void* allocate(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) {
        outOfMemory(size);
    }
    counted(p);
    return p;
}

void* allocateAligned(size_t size, std::align_val_t alignment) {
    // posix_memalign needs at least the size of a pointer: an alignment of 4 becomes 8 on a 64-bit
    // host.
    size_t align = std::max(size_t(alignment), sizeof(void*));
    void* p = nullptr;
    if (::posix_memalign(&p, align, size ? size : 1) != 0) {
        outOfMemory(size);
    }
    counted(p);
    return p;
}

void release(void* p) {
    uncounted(p);
    std::free(p);
}

unsigned long nominalHeap() {
    static const unsigned long heap =
        (unsigned long)::sysconf(_SC_PHYS_PAGES) * (unsigned long)::getpagesize();
    return heap;
}

}  // namespace

STATUS memInfoGet(MEM_PART_STATS* stats) {
    if (stats == nullptr) {
        return ERROR;
    }
    unsigned long bytes = gBytes.load();
    stats->numBytesAlloc = bytes;
    stats->numBlocksAlloc = gBlocks.load();
    stats->maxBytesAlloc = gMaxBytes.load();
    // Stays at 0 once the counted bytes exceed physical memory, where the unsigned subtraction
    // would wrap.
    stats->numBytesFree = nominalHeap() > bytes ? nominalHeap() - bytes : 0;
    stats->numBlocksFree = 1;
    stats->maxBlockSizeFree = stats->numBytesFree;
    return OK;
}

namespace platform {

bool heapRefuses(size_t size) {
    size_t limit = gRefuseAbove.load(std::memory_order_relaxed);
    // A limit of 4096 lets 4096 bytes through and refuses 4097.
    return limit != 0 && size > limit;
}

void heapFaultsRead() {
    std::string text = kernelStateGet("memory.fail-above", "0");
    char* end = nullptr;
    unsigned long long limit = std::strtoull(text.c_str(), &end, 10);
    // Trailing text turns the limit off: "64k" stops at the k and stores 0.
    gRefuseAbove.store(*end == '\0' ? size_t(limit) : 0, std::memory_order_relaxed);
}

}  // namespace platform

namespace os {

void* malloc(size_t size) {
    if (platform::heapRefuses(size)) {
        return nullptr;
    }
    void* p = std::malloc(size);
    counted(p);
    return p;
}

void* calloc(size_t count, size_t size) {
    if (platform::heapRefuses(count * size)) {
        return nullptr;
    }
    void* p = std::calloc(count, size);
    counted(p);
    return p;
}

void* realloc(void* block, size_t size) {
    // Read first, because realloc may free the old block.
    unsigned long before = block ? ::malloc_usable_size(block) : 0;
    void* p = std::realloc(block, size);
    if (p == nullptr && size != 0) {
        return nullptr;  // the block is untouched
    }
    // The old size comes off before the new one is counted, so growing a block from 1000 to 3000
    // bytes does not show as a peak of 4000.
    if (block != nullptr) {
        gBytes.fetch_sub(before, std::memory_order_relaxed);
        gBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
    counted(p);
    return p;
}

void* memalign(size_t alignment, size_t size) {
    void* p = nullptr;
    if (platform::heapRefuses(size)) {
        return nullptr;
    }
    if (::posix_memalign(&p, std::max(alignment, sizeof(void*)), size ? size : 1) != 0) {
        return nullptr;
    }
    counted(p);
    return p;
}

void free(void* block) {
    release(block);
}

}  // namespace os

// The replaced global allocation functions.
void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(size_t size, std::align_val_t a) {
    return allocateAligned(size, a);
}
void* operator new[](size_t size, std::align_val_t a) {
    return allocateAligned(size, a);
}
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(size, a);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(size, a);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
// The size argument is not needed: release asks the allocator for it.
void operator delete(void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
// Called when a constructor throws inside a nothrow new expression, not by an ordinary delete.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
