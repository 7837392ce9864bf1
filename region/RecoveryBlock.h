// The recovery block: the first 136 bytes of a region's padding sector (regions carry one only when
// every disk of the pack has region padding 1). It tells which pack and logical disk the region
// belongs to and what it holds: a zone-table copy (ZIS), a region of a zone with the zone's identity
// and owner (ZONE), or a region-chain record (RIS, defined but written by no caller). All fields
// little-endian; the CRC (GetCRC over the 136 bytes with it 0) is 0 in an invalidated block. A plain
// record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ByteOrder.h"

struct RecoveryBlock {
    static constexpr uint32_t kSignature = 0x5245434F;
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kBytes = 136;
    static constexpr uint32_t kNoRedundancy = 18;  // a block without a zone part

    enum _RegionType : uint32_t { ZIS = 0, ZONE = 1, RIS = 2 };

    struct _RISRecovery {
        LE32 nextMetadataRegion;
        LE32 nextUserDataRegion;
    };

    struct _ZISRecovery {
        struct _ZoneOwnership {
            enum Kind : uint32_t { None = 0, Z0IT = 1, CATM = 2, CM = 3 };
            LE32 kind;
            LE32 index;  // Z0IT and CATM
            LE32 lun;    // CATM
            uint8_t rest[56];
        };
        _ZoneOwnership owner;
        LE32 zoneNumber;
        LE16 arrayIndex;
        uint8_t zoneFlags[4];  // the zone entry's flags as they stand
        uint8_t reserved[2];
        LE32 redundancyType;  // a ZoneTable::ZoneTableEntry::RedundancyType
        LE64 recoveryGeneration;
    };

    LE32 signature;
    LE32 crc;
    LE32 version;
    uint8_t reserved0[4];
    LE32 packId[2];  // the pack's DiskPackId, high word first
    LE16 logicalDisk;
    uint8_t reserved1[2];
    LE32 regionSize;  // bytes
    LE32 regionType;  // _RegionType
    _RISRecovery ris;
    _ZISRecovery zis;

    // The CRC the block should carry (its CRC field taken as 0).
    uint32_t computeCrc() const;
};
// Layout, bytes:
//   offset  size  field                   meaning
//        0     4  signature               kSignature
//        4     4  crc                     GetCRC over the 136 bytes with this field 0; 0: invalidated
//        8     4  version                 kVersion
//       12     4  reserved0
//       16     8  packId[2]               the pack's DiskPackId, high word first
//       24     2  logicalDisk             logical disk of the region
//       26     2  reserved1
//       28     4  regionSize              bytes
//       32     4  regionType              _RegionType
//       36     8  ris                     _RISRecovery: next metadata region, next user-data region
//       44    92  zis                     _ZISRecovery, for ZIS and ZONE:
//       44    68    owner                 _ZoneOwnership: kind at 44, index at 48, lun at 52, rest
//      112     4    zoneNumber            the zone the region belongs to
//      116     2    arrayIndex            the region's slot in the zone's entry
//      118     4    zoneFlags             the zone entry's StateFlags as they stand
//      122     2    reserved
//      124     4    redundancyType        the zone's RedundancyType; kNoRedundancy without a zone part
//      128     8    recoveryGeneration    the pack's recovery-block generation when written
static_assert(sizeof(RecoveryBlock::_ZISRecovery::_ZoneOwnership) == 68);
static_assert(sizeof(RecoveryBlock::_ZISRecovery) == 92);
static_assert(sizeof(RecoveryBlock) == RecoveryBlock::kBytes);
static_assert(offsetof(RecoveryBlock, zis) == 44);
static_assert(offsetof(RecoveryBlock, zis.zoneNumber) == 112);
static_assert(offsetof(RecoveryBlock, zis.redundancyType) == 124);
static_assert(offsetof(RecoveryBlock, zis.recoveryGeneration) == 128);
