/*
 * Maps the NVRAM regions into NVRamRegions and keeps a header of partitions at the start of each
 * mapped one. nvram::Initialize drives the path: it maps, clears a region when asked to, then
 * checks its header and rebuilds it from the compiled tables when the signature is not the valid
 * one. Lookups read the stored headers, not the tables, so GetPIS and GetBuffer need Initialize to
 * have run first. A region that failed to map keeps a null start in the table, which the loops
 * take as the sign to pass over it.
 */
#include "journal/NVRam.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/NvramWriter.h"
#include "platform/SharedData.h"
#include "services/SystemContext.h"
#include "util/Trace.h"
#include "util/Traces.h"

NVRamRegion NVRamRegions[kNvramRegions];

namespace {

constexpr int kSdOption = 1;
constexpr MMU_ATTR kSdAttributes = 0x1DB;

// What each region is opened with and records. Region 0's partitions reach 0x980440, past the
// 5 MiB it was once given: it is requested, recorded, cleared and wiped whole at 10 MiB.
struct RegionPlan {
    char const* name;
    unsigned long size;
};
// The index here is the region number, so the order must match npi below; regions past the end of
// this list are never opened.
constexpr RegionPlan kRegionPlans[] = {
    {"/nvramDRAMSim", 0xA00000},
    {"/nvramPSRAM", 0x200000},
};

// The partitions of each region, in order; an id of 0 ends a region's list.
struct PartitionPlan {
    uint32_t id;
    uint32_t size;
};
// Offsets follow from order and size, starting behind the 64-byte header. Region 1 gives 0x40,
// then 0x40 + 0x1A9200 = 0x1A9240, then 0x1E9240, and ends at 0x1EAC40, below its 0x200000 bytes.
// Changing an entry moves those after it, while valid headers already stored keep their old
// offsets.
constexpr PartitionPlan npi[kNvramRegions][_nvraminfostruct::kEntries] = {
    {{kNvramWritePartition, 0x900200}, {kNvramJ1TagTable, 0x80200}},
    {{kNvramJ2Partition, 0x1A9200}, {kNvramSpare, 0x40000}, {kNvramJ1Signature, 0x1A00}},
    {},
    {},
};

// The default error trace, each message behind its file and line.
void error(unsigned line, char const* format, ...) __attribute__((format(printf, 2, 3)));
void error(unsigned line, char const* format, ...) {
    if (!Trace::IsEnabled() || !debugTraceErrorFlow.IsTracing()) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 255 characters and still end in a null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    debugTraceErrorFlow << "NVRam.cpp:" << line << " " << text << std::flush;
}

uint32_t roundUp4(uint32_t size) {
    // Adding 3 and clearing the two low bits rounds up: 5 becomes 8, and 8 stays 8.
    return (size + 3) & ~uint32_t{3};
}

_nvraminfostruct* headerOf(unsigned long region) {
    return static_cast<_nvraminfostruct*>(NVRamRegions[region].start);
}

uint32_t firstWord(unsigned long region) {
    return headerOf(region)->signature;
}

}  // namespace

void NVRAMInitialize() {
    // Emptied first, so a region that does not open this time cannot show an earlier start's
    // address.
    for (NVRamRegion& region : NVRamRegions) {
        region = NVRamRegion{};
    }
    for (unsigned long r = 0; r < std::size(kRegionPlans); ++r) {
        void* start = nullptr;
        SD_ID id = sdOpen(kRegionPlans[r].name, kSdOption, OM_CREATE, kRegionPlans[r].size, 0, kSdAttributes,
                          &start);
        if (id != nullptr && start != nullptr) {
            NVRamRegions[r] = NVRamRegion{id, start, kRegionPlans[r].size};
        }
    }
}

void NVRAMShutdown() {
    for (NVRamRegion& region : NVRamRegions) {
        if (region.start != nullptr) {
            sdDelete(region.id, 0);
        }
        // With the entry emptied, a second shutdown finds a null start and deletes nothing.
        region = NVRamRegion{};
    }
}

unsigned long GetNVRAMRegionSize(unsigned long region) {
    return region < kNvramRegions ? NVRamRegions[region].size : 0;
}

void* GetNVRAMRegionStart(unsigned long region) {
    return region < kNvramRegions ? NVRamRegions[region].start : nullptr;
}

nvram* nvram::GetInstance() {
    static nvram instance;
    return &instance;
}

nvram::~nvram() {
    NVRAMShutdown();
}

StatusCode nvram::Initialize(bool clearDisk) {
    NVRAMInitialize();
    mRegions = 0;
    for (unsigned long region = 0; region < kNvramRegions; ++region) {
        if (NVRamRegions[region].start == nullptr) {
            continue;
        }
        ++mRegions;
        if (clearDisk) {
            error(__LINE__, "Cleardisk invoked - NVRAM being cleared for region %lu\n", region);
            clearRegion(region, "Clearing NVRAM FAILED");
            RebuildNIS(headerOf(region), region);
        }
        // Also reads back a header rebuilt just above: a lost store shows here as a bad signature
        // and leads to one more rebuild.
        checkHeader(region);
    }
    return StatusCode::Success;
}

void nvram::clearRegion(unsigned long region, char const* reason) {
    (void)nvramFill(NVRamRegions[region].start, 0, NVRamRegions[region].size);  // read back below
    if (firstWord(region) != 0) {
        error(__LINE__, "NVRAM Initialize: ERROR: Clearing NVRAM FAILED - rebooting\n");
        SystemContext::GetInstance()->Reboot(reason);
    }
}

void nvram::checkHeader(unsigned long region) {
    uint32_t const signature = firstWord(region);
    if (signature == _nvraminfostruct::kSignature) {
        return;
    }
    // A region zeroed by WipeNvram holds 0 here, not kWiped, so it takes the path below.
    if (signature == _nvraminfostruct::kWiped) {
        error(__LINE__, "NVRAM was wiped, initializing region %lu\n", region);
        RebuildNIS(headerOf(region), region);
        return;
    }
    error(__LINE__, "NVRAM not initialized or wiped for region %lu, got sig = 0x%X, expected = 0x%X\n",
          region, signature, _nvraminfostruct::kSignature);
    RebuildNIS(headerOf(region), region);
    // RebuildNIS ignores the results of its stores, so this read is what tells whether the rebuild
    // took.
    if (uint32_t const now = firstWord(region); now != _nvraminfostruct::kSignature) {
        error(__LINE__, "NVRAM re-initialization failed, got sig = 0x%X, expected = 0x%X\n", now,
              _nvraminfostruct::kSignature);
        SystemContext::GetInstance()->Reboot("NVRAM corrupt");
    }
}

// Built aside, then stored whole behind a zeroed signature, the signature last: a header cut short
// by a crash never reads as valid.
void nvram::RebuildNIS(_nvraminfostruct* header, unsigned long region) {
    _nvraminfostruct fresh;  // every field 0
    fresh.version = _nvraminfostruct::kVersion;
    fresh.size = uint32_t(NVRamRegions[region].size);
    uint32_t offset = sizeof(_nvraminfostruct);
    // Entries past the last planned one stay zero, which is why GetPIS refuses to look up id 0.
    for (unsigned i = 0; i < _nvraminfostruct::kEntries && npi[region][i].id != 0; ++i) {
        uint32_t const size = roundUp4(npi[region][i].size);
        fresh.entries[i] = {npi[region][i].id, offset, size};
        offset += size;
    }
    auto* const bytes = reinterpret_cast<unsigned char*>(header);
    auto const* const built = reinterpret_cast<unsigned char const*>(&fresh);
    constexpr size_t kSignatureBytes = sizeof fresh.signature;
    // A lost store leaves the signature invalid or the header unchanged: the caller reads it back.
    (void)nvramFill(bytes, 0, kSignatureBytes);
    // Likewise.
    (void)nvramStore(bytes + kSignatureBytes, built + kSignatureBytes, sizeof fresh - kSignatureBytes);
    // An LE32, so the bytes stored are little-endian on any host.
    LE32 const signature = _nvraminfostruct::kSignature;
    (void)nvramStore(bytes, &signature, kSignatureBytes);  // likewise
}

_nvraminfostruct::Entry* nvram::GetPIS(unsigned long id, _nvraminfostruct** header) {
    if (id == 0) {
        return nullptr;  // 0 marks an unused entry, never a partition
    }
    for (unsigned long region = 0; region < mRegions && region < kNvramRegions; ++region) {
        _nvraminfostruct* const stored = headerOf(region);
        if (stored == nullptr) {
            continue;
        }
        for (_nvraminfostruct::Entry& entry : stored->entries) {
            if (entry.id == id) {
                *header = stored;
                // The entry lies in the region itself, so a change through the returned pointer
                // would alter the stored header.
                return &entry;
            }
        }
    }
    return nullptr;
}

void* nvram::GetBuffer(unsigned long id) {
    _nvraminfostruct* header = nullptr;
    _nvraminfostruct::Entry const* const entry = GetPIS(id, &header);
    if (entry == nullptr) {
        return nullptr;
    }
    // Offsets count from the region's start, where the header lies: the first partition, at 64,
    // begins right behind it.
    return reinterpret_cast<unsigned char*>(header) + entry->offset;
}

void nvram::WipeNvram() {
    for (unsigned long region = 0; region < kNvramRegions; ++region) {
        if (NVRamRegions[region].start == nullptr) {
            continue;
        }
        error(__LINE__, "NVRAM being cleared for region %lu\n", region);
        clearRegion(region, "Wiping NVRAM FAILED");
    }
}
