// The saved system state: how the array last stopped and whether the NVRAM battery was left on,
// kept in zone-0 entry 11 so that each pack load can tell a clean stop from a crash and judge the
// journal kept in NVRAM. Little-endian on the disks.
#pragma once

#include <cstdint>

#include "util/ByteOrder.h"

namespace savedstate {

constexpr unsigned long kZone0Entry = 11;
constexpr uint32_t kTag = 11;
constexpr uint32_t kVersion = 1;
constexpr unsigned long kBytes = 4096;
constexpr unsigned long kSectors = kBytes / 512;
constexpr unsigned char kSignature[8] = {'S', 'M', '-', 'Z', '0', 'I', 'T', '\0'};

struct Record {
    LE32 tag;
    LE32 version;
    LE32 mountState;    // SystemManager::MountState
    LE32 batteryState;  // SystemManager::BatState
    uint8_t reserved[kBytes - 16];
};
// Layout, bytes:
//   offset  size  field         meaning
//        0     4  tag           kTag
//        4     4  version       kVersion
//        8     4  mountState    SystemManager::MountState at the last stop
//       12     4  batteryState  SystemManager::BatState at the last stop
//       16  4080  reserved      zero
static_assert(sizeof(Record) == kBytes);

}  // namespace savedstate
