// os::memalign32 and os::free32: a slab heap over the arena's heap part. The part is reserved
// once, on first use, and never given back; it is cut into 64 KiB chunks, each serving blocks of
// one power-of-two size (32 bytes to 32 KiB), and larger blocks take whole chunks. A block's size
// is found from its chunk, so blocks carry no header and keep their alignment.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Memory.h"
#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"
#include "platform/SharedData.h"

#if defined(KOV_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr uintptr_t kBase = kArenaHeapBase;
constexpr size_t kBytes = kArenaEnd - kArenaHeapBase;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kChunks = kBytes / kChunk;
constexpr size_t kMinBlock = 32;
constexpr int kClasses = 11;             // 32 B … 32 KiB
constexpr uint32_t kLarge = 0x80000000;  // a chunk's entry for the first of a large block's chunks

struct ArenaHeap {
    PlainMutex lock;
    bool mapped GUARDED_BY(lock) = false;
    size_t nextChunk GUARDED_BY(lock) = 0;                     // chunks below are in use or on a free list
    std::vector<uint32_t> chunkClass GUARDED_BY(lock);         // class + 1, kLarge | chunk count, or 0
    void* freeBlocks[kClasses] GUARDED_BY(lock) = {};          // each free block's first word links the next
    std::multimap<size_t, size_t> freeLarge GUARDED_BY(lock);  // chunk count -> first chunk
};

ArenaHeap& heap() {
    static auto* h = new ArenaHeap;
    return *h;
}

void mapOnce(ArenaHeap& h) REQUIRES(h.lock) {
    if (h.mapped) {
        return;
    }
    void* want = reinterpret_cast<void*>(kBase);
    void* got = ::mmap(want, kBytes, PROT_READ | PROT_WRITE,
                       MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got != want) {
        platform::platformFatal("the arena's heap cannot be mapped at %p: %s", want, std::strerror(errno));
    }
    h.chunkClass.assign(kChunks, 0);
    h.mapped = true;
    platform::arenaLeakRoots();
}

int classOf(size_t size) {
    int c = 0;
    for (size_t block = kMinBlock; block < size; block <<= 1) {
        ++c;
    }
    return c;
}

uint8_t* chunkAddress(size_t chunk) {
    return reinterpret_cast<uint8_t*>(kBase + chunk * kChunk);
}

// Carves a fresh chunk into blocks of class c onto its free list; false when the arena is full.
bool refill(ArenaHeap& h, int c) REQUIRES(h.lock) {
    if (h.nextChunk == kChunks) {
        return false;
    }
    size_t const chunk = h.nextChunk++;
    h.chunkClass[chunk] = uint32_t(c + 1);
    size_t const block = kMinBlock << c;
    uint8_t* const start = chunkAddress(chunk);
    for (size_t offset = kChunk; offset >= block; offset -= block) {
        uint8_t* b = start + offset - block;
        *reinterpret_cast<void**>(b) = h.freeBlocks[c];
        h.freeBlocks[c] = b;
    }
    return true;
}

void* allocateLarge(ArenaHeap& h, size_t size) REQUIRES(h.lock) {
    size_t const chunks = (size + kChunk - 1) / kChunk;
    size_t first;
    auto reuse = h.freeLarge.find(chunks);
    if (reuse != h.freeLarge.end()) {
        first = reuse->second;
        h.freeLarge.erase(reuse);
    } else if (kChunks - h.nextChunk >= chunks) {
        first = h.nextChunk;
        h.nextChunk += chunks;
    } else {
        return nullptr;
    }
    h.chunkClass[first] = kLarge | uint32_t(chunks);
    return chunkAddress(first);
}

}  // namespace

namespace platform {

void arenaLeakRoots() {
#if defined(KOV_SANITIZE)
    // The check scans only the parts that are mapped when it runs.
    static std::once_flag once;
    std::call_once(once, [] {
        __lsan_register_root_region(reinterpret_cast<void*>(kArenaBase), kArenaEnd - kArenaBase);
    });
#endif
}

}  // namespace platform

namespace os {

void* memalign32(size_t alignment, size_t size) {
    if (alignment > 4096 || (alignment & (alignment - 1)) != 0 || platform::heapRefuses(size)) {
        return nullptr;
    }
    size = std::max({size, alignment, kMinBlock});
    ArenaHeap& h = heap();
    PlainMutexHold g(h.lock);
    mapOnce(h);
    if (size > (kMinBlock << (kClasses - 1))) {
        return allocateLarge(h, size);
    }
    int const c = classOf(size);
    if (h.freeBlocks[c] == nullptr && !refill(h, c)) {
        return nullptr;
    }
    void* block = h.freeBlocks[c];
    h.freeBlocks[c] = *static_cast<void**>(block);
    return block;
}

void free32(void* block) {
    if (block == nullptr) {
        return;
    }
    auto const at = reinterpret_cast<uintptr_t>(block);
    ArenaHeap& h = heap();
    PlainMutexHold g(h.lock);
    if (!h.mapped || at < kBase || at >= kBase + kBytes) {
        platform::platformFatal("os::free32 of %p, which the arena's heap did not hand out", block);
    }
    size_t const chunk = (at - kBase) / kChunk;
    uint32_t const entry = h.chunkClass[chunk];
    if ((entry & kLarge) != 0) {
        h.freeLarge.emplace(entry & ~kLarge, chunk);
        return;
    }
    if (entry == 0) {
        platform::platformFatal("os::free32 of %p, which the arena's heap did not hand out", block);
    }
    int const c = int(entry) - 1;
    *static_cast<void**>(block) = h.freeBlocks[c];
    h.freeBlocks[c] = block;
}

}  // namespace os
