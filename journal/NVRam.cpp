#include "journal/NVRam.h"

#include "platform/SharedData.h"
#include "platform/Types.h"

namespace {

// The regions: shared-data region names and the bytes requested and recorded. Region 0's
// partitions reach 0x980440, beyond the 5 MiB the region was once given, so it is requested whole.
struct NvramRegion {
    char const* name;
    uint32_t size;
};
constexpr NvramRegion kRegions[kNvramRegions] = {
    {"/nvramDRAMSim", 0x980440},
    {"/nvramPSRAM", 0x200000},
    {nullptr, 0},
    {nullptr, 0},
};

constexpr uint32_t kHeaderBytes = 0x40;  // the region's information header
constexpr int kSdOption = 1;
constexpr MMU_ATTR kSdAttributes = 0x1DB;

uint32_t roundUp4(uint32_t n) {
    return (n + 3) & ~uint32_t(3);
}

}  // namespace

const NvramPartition npi[kNvramRegions][kNvramPartitionsPerRegion] = {
    {{0x10012001, 0x900200}, {0x10013001, 0x80200}, {0, 0}, {0, 0}},
    {{0x10011001, 0x1A9200}, {0x10012002, 0x40000}, {0x10013002, 0x1A00}, {0, 0}},
    {},
    {},
};

nvram* nvram::GetInstance() {
    static nvram instance;
    return &instance;
}

StatusCode nvram::Initialize(bool) {
    return StatusCode::Success;
}

void* nvram::GetBuffer(unsigned long id) {
    for (int region = 0; region < kNvramRegions; ++region) {
        uint32_t offset = kHeaderBytes;
        for (NvramPartition const& p : npi[region]) {
            if (p.id == 0) {
                break;
            }
            if (p.id == id) {
                void* start = nullptr;
                size_t mapped = 0;
                SD_ID sd = sdOpen(kRegions[region].name, kSdOption, OM_CREATE, kRegions[region].size, 0,
                                  kSdAttributes, &start);
                if (sd == nullptr || sdInfoGet(sd, nullptr, &mapped) != OK || offset + p.size > mapped) {
                    return nullptr;
                }
                return static_cast<uint8_t*>(start) + offset;
            }
            offset += roundUp4(p.size);
        }
    }
    return nullptr;
}
