/*
 * Keeps named memory regions at exact addresses, with one locked table holding both the live
 * regions and the free ranges of the arena's spare part. Opening looks for the name among the live
 * regions, then picks a fixed slot or the first free spare range, maps it there and only then
 * records it under a new id. Deletion works backwards under the same lock: unmap first, then hand
 * a spare range back. Failing to map or to find room ends the process, so no half-made region is
 * ever undone.
 */
#include "platform/SharedData.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"
#include "platform/TaskInternal.h"

namespace platform {
namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;
constexpr size_t kSpareAlign = 64 * KiB;

// Slots follow each other without gaps: 0x20000000 plus 16 MiB is 0x21000000, where the next one
// starts. Raising a capacity therefore means moving the slots after it, and a moved slot breaks
// addresses kept inside the backing files.
struct FixedRegion {
    const char* name;
    uintptr_t address;
    size_t capacity;   // room before the next region
    const char* file;  // backing file in the box, or null
    size_t fileSize;   // size of a backing file made here
};

// The arena's table. NVRAM region 0 is recorded as 5 MiB but its partitions reach 0x980440, so
// its file is 10 MiB.
constexpr FixedRegion kFixed[] = {
    {"/nvramDRAMSim", 0x20000000, 16 * MiB, "nvram/dram.bin", 10 * MiB},
    {"/nvramPSRAM", 0x21000000, 4 * MiB, "nvram/psram.bin", 2 * MiB},
    {"/J2DRAM", 0x21400000, 4 * MiB, nullptr, 0},
    {"/readbuffer", 0x21800000, 24 * MiB, nullptr, 0},
    {"/mgmtpool", 0x23000000, 64 * KiB, nullptr, 0},
    {"/usbCmdResp", 0x23010000, 64 * KiB, nullptr, 0},
    {"/usbSgList", 0x23020000, 64 * KiB, nullptr, 0},
    {"/allocator", 0x23030000, 64 * KiB, nullptr, 0},
};
constexpr uintptr_t kSpareBase = 0x24000000;
// The last fixed slot ends at 0x23030000 + 64 KiB = 0x23040000, so the spare part must start there
// or later. A slot added to the table needs this bound raised by hand.
static_assert(kSpareBase >= 0x23040000 && kSpareBase < kArenaHeapBase);

// `size` is the mapped length, rounded up, not what the caller asked for. `spare` marks an address
// that came from spareFree and must go back there after the unmap.
struct Region {
    std::string name;
    void* address;
    size_t size;
    bool spare;
};

// The ranges in spareFree never overlap a live spare region, and no two of them touch, because
// spareGive merges neighbours. At first there is one range of 0x14000000 bytes (320 MiB).
struct RegionTable {
    PlainMutex lock;
    std::map<uint64_t, Region> regions GUARDED_BY(lock);
    // address -> length
    std::map<uintptr_t, size_t> spareFree GUARDED_BY(lock){{kSpareBase, kArenaHeapBase - kSpareBase}};
    uint64_t nextId GUARDED_BY(lock) = 1;
};

RegionTable& regions() {
    // Allocated once and never freed, so the table can still be used while static objects are
    // being destroyed at exit.
    static auto* t = new RegionTable;
    return *t;
}

// Sits in the top byte of each id, above the counter: the first region gets 0x5D00000000000001.
// Ids are not reused after a delete, so a stale one is simply not found.
constexpr uint64_t kSdTag = uint64_t(0x5D) << 56;

uint64_t keyOf(SD_ID id) {
    return uint64_t(reinterpret_cast<uintptr_t>(id));
}

// The region `id` names, or null with errno S_objLib_OBJ_ID_ERROR.
Region* regionOf(RegionTable& t, SD_ID id) REQUIRES(t.lock) {
    auto it = t.regions.find(keyOf(id));
    if (it == t.regions.end()) {
        errno = S_objLib_OBJ_ID_ERROR;
        return nullptr;
    }
    return &it->second;
}

const FixedRegion* fixedFor(const std::string& name) {
    for (const FixedRegion& f : kFixed) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

size_t roundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// First fit from the lowest address; 0 means no range is large enough. Taking 64 KiB from the
// fresh arena answers 0x24000000 and leaves a range that starts at 0x24010000.
uintptr_t spareTake(RegionTable& t, size_t size) REQUIRES(t.lock) {
    for (auto it = t.spareFree.begin(); it != t.spareFree.end(); ++it) {
        if (it->second >= size) {
            uintptr_t at = it->first;
            size_t left = it->second - size;
            t.spareFree.erase(it);
            if (left) {
                t.spareFree[at + size] = left;
            }
            return at;
        }
    }
    return 0;
}

void spareGive(RegionTable& t, uintptr_t at, size_t size) REQUIRES(t.lock) {
    // Merges with the following range first, then with the preceding one, so a range that fills a
    // gap joins both. With 0x24000000 (64 KiB) and 0x24020000 free, giving back 0x24010000 (64
    // KiB) leaves one entry. Without merging, the arena would splinter and large requests would
    // fail.
    auto it = t.spareFree.emplace(at, size).first;
    auto next = std::next(it);
    if (next != t.spareFree.end() && it->first + it->second == next->first) {
        it->second += next->second;
        t.spareFree.erase(next);
    }
    if (it != t.spareFree.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == it->first) {
            prev->second += it->second;
            t.spareFree.erase(it);
        }
    }
}

// Maps `size` bytes at exactly `at`, from `fd` (shared) or anonymous; fatal when it cannot.
void* mapAt(const std::string& name, uintptr_t at, size_t size, int fd) {
    // MAP_FIXED_NOREPLACE refuses an address that is already in use, where plain MAP_FIXED would
    // silently replace the mapping there. A kernel that does not know the flag takes the address
    // as a hint and may map elsewhere, hence the comparison with `want`.
    int flags = MAP_FIXED_NOREPLACE | (fd >= 0 ? MAP_SHARED : (MAP_PRIVATE | MAP_ANONYMOUS));
    void* want = reinterpret_cast<void*>(at);
    void* got = ::mmap(want, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (got != want) {
        int err = errno;
        if (got != MAP_FAILED) {
            ::munmap(got, size);
        }
        platformFatal("shared-data region %s cannot be mapped at %p (%zu bytes): %s", name.c_str(), want,
                      size, std::strerror(err));
    }
    return got;
}

// Opens the backing file and sizes it; answers the fd and the size to map.
int openBacking(const FixedRegion& f, size_t requested, size_t* mapSize) {
    std::string path = boxPath(f.file);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        platformFatal("cannot open %s: %s", path.c_str(), std::strerror(errno));
    }
    struct stat st;
    ::fstat(fd, &st);
    // The file only grows, never shrinks. A missing nvram/dram.bin opened with 5 MiB becomes 10
    // MiB, the table's size; one that is already 12 MiB stays so and is mapped whole.
    size_t want = std::max({size_t(st.st_size), size_t(f.fileSize), requested});
    if (size_t(st.st_size) < want && ::ftruncate(fd, off_t(want)) != 0) {
        platformFatal("cannot size %s: %s", path.c_str(), std::strerror(errno));
    }
    *mapSize = roundUp(want, size_t(::getpagesize()));
    return fd;
}

// The mapped region that holds [address, address + length), or null.
const Region* regionHolding(RegionTable& t, uintptr_t address, size_t length) REQUIRES(t.lock) {
    for (auto& [id, r] : t.regions) {
        auto const start = reinterpret_cast<uintptr_t>(r.address);
        // Compares by subtraction, so a huge `length` cannot wrap round and pass. In a region of
        // 0x1000 bytes, offset 0xFF0 with length 0x10 fits and length 0x11 does not. A range that
        // runs across two neighbouring regions is not held.
        if (address >= start && address - start <= r.size && length <= r.size - (address - start)) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

bool sharedDataContains(uintptr_t address, size_t length) {
    RegionTable& t = regions();
    PlainMutexHold g(t.lock);
    return regionHolding(t, address, length) != nullptr;
}

void sharedDataUnmapAll() {
    RegionTable& t = regions();
    PlainMutexHold g(t.lock);
    // The id counter is left as it is, so handles from before the call stay unknown afterwards.
    for (auto& [id, r] : t.regions) {
        ::munmap(r.address, r.size);
        if (r.spare) {
            spareGive(t, reinterpret_cast<uintptr_t>(r.address), r.size);
        }
    }
    t.regions.clear();
}

bool sharedDataFind(const void* address, std::string* name, size_t* offset) {
    auto const at = reinterpret_cast<uintptr_t>(address);
    RegionTable& t = regions();
    PlainMutexHold g(t.lock);
    // A length of 1 asks for an address really inside a region; the one just past its end is not
    // found. The outputs are written only on success.
    const Region* const r = regionHolding(t, at, 1);
    if (r == nullptr) {
        return false;
    }
    *name = r->name;
    *offset = at - reinterpret_cast<uintptr_t>(r->address);
    return true;
}

}  // namespace platform

using namespace platform;

SD_ID sdOpen(const char* name, int /*options*/, int mode, size_t size, off_t /*physAddress*/,
             MMU_ATTR /*attr*/, void** pVirtAddress) {
    taskCheckpoint();
    if (name == nullptr || *name == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    RegionTable& t = regions();
    PlainMutexHold g(t.lock);
    for (auto& [id, r] : t.regions) {
        if (r.name == name) {
            if (mode & OM_EXCL) {
                errno = EEXIST;
                return nullptr;
            }
            // Compared with the mapped size, so a spare region created with 100 bytes can be
            // reopened with up to 64 KiB.
            if (size > r.size) {
                errno = EINVAL;  // more than it maps: the caller would run past its end
                return nullptr;
            }
            if (pVirtAddress) {
                *pVirtAddress = r.address;
            }
            return reinterpret_cast<SD_ID>(uintptr_t(id));
        }
    }
    if (!(mode & OM_CREATE)) {
        errno = ENOENT;
        return nullptr;
    }
    size_t page = size_t(::getpagesize());
    // A size of 0 still maps one page, since mmap rejects an empty length.
    Region r{name, nullptr, roundUp(std::max<size_t>(size, 1), page), false};
    if (const FixedRegion* f = fixedFor(name)) {
        int fd = -1;
        // Before the box is bound, a region with a backing file gets private memory instead, and
        // its contents are not kept.
        if (f->file != nullptr && boxBound()) {
            fd = openBacking(*f, size, &r.size);
        }
        if (r.size > f->capacity) {
            platformFatal("shared-data region %s of %zu bytes does not fit its %zu-byte slot", name, r.size,
                          f->capacity);
        }
        r.address = mapAt(name, f->address, r.size, fd);
        // The mapping outlives the descriptor, so nothing has to be held open for the region's
        // life.
        if (fd >= 0) {
            ::close(fd);
        }
    } else {
        // Whole 64 KiB units keep the spare ranges' lengths and addresses multiples of 64 KiB.
        r.size = roundUp(r.size, kSpareAlign);
        uintptr_t at = spareTake(t, r.size);
        if (at == 0) {
            platformFatal("no room in the shared-data arena for %s (%zu bytes)", name, r.size);
        }
        r.address = mapAt(name, at, r.size, -1);
        r.spare = true;
    }
    uint64_t id = kSdTag | t.nextId++;
    t.regions[id] = r;
    if (pVirtAddress) {
        *pVirtAddress = r.address;
    }
    return reinterpret_cast<SD_ID>(uintptr_t(id));
}

STATUS sdDelete(SD_ID id, int /*options*/) {
    taskCheckpoint();
    RegionTable& t = regions();
    PlainMutexHold g(t.lock);
    Region* r = regionOf(t, id);
    if (r == nullptr) {
        return ERROR;
    }
    ::munmap(r->address, r->size);
    // The range is offered again only after the unmap: a later open that took it while still
    // mapped would fail in mapAt and end the process.
    if (r->spare) {
        spareGive(t, reinterpret_cast<uintptr_t>(r->address), r->size);
    }
    t.regions.erase(keyOf(id));
    return OK;
}

STATUS sdInfoGet(SD_ID id, void** address, size_t* size) {
    RegionTable& t = regions();
    PlainMutexHold g(t.lock);
    Region const* r = regionOf(t, id);
    if (r == nullptr) {
        return ERROR;
    }
    if (address) {
        *address = r->address;
    }
    if (size) {
        *size = r->size;
    }
    return OK;
}
