// The zone table's on-disk form. Each of the three copies fills one region: a 4096-byte header block
// whose first 56 bytes are the zone information structure (ZIS, version 7, little-endian), then the
// table of 448-byte records from the table offset on. Versions 2 to 6 (shorter headers, 308-byte
// records of 48 slots) are read and converted, never written. Everything here is arithmetic on
// bytes: no lock, no I/O; the zone table's load, update, repair and check use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ByteOrder.h"
#include "zone/ZoneTable.h"

struct ZoneTable::ZoneInfoStructureHeader {
    static constexpr uint32_t kSignature0 = 0x5461626C;  // with kSignature1 the bytes read "lbaTenoZ"
    static constexpr uint32_t kSignature1 = 0x5A6F6E65;
    static constexpr uint32_t kVersion = 7;
    static constexpr uint16_t kSelfMirroringOn = 0x8000;

    LE32 Signature0;
    LE32 Signature1;
    LE32 CRC;  // over the first Length bytes with this field 0; a stored 0 carries no CRC
    LE32 Length;
    LE32 Version;
    LE32 Generation;
    LE16 SelfMirroring;
    LE16 Disk[3];    // primary, secondary, tertiary
    LE32 Region[3];  // primary, secondary, tertiary
    LE32 TableOffset;
    LE32 EntryCount;
    LE32 ZoneSize;
};

// Layout, bytes:
//   offset  size  field          meaning
//        0     4  Signature0     kSignature0
//        4     4  Signature1     kSignature1
//        8     4  CRC            over the first Length bytes with this field 0; 0: none
//       12     4  Length         bytes of this header: 56
//       16     4  Version        kVersion
//       20     4  Generation     one on at each header write, never 0; the later one is newest
//       24     2  SelfMirroring  kSelfMirroringOn once self-mirrored zones are in use, else 0
//       26     6  Disk[3]        logical disk of the primary, secondary, tertiary copy
//       32    12  Region[3]      region of each copy on its disk
//       44     4  TableOffset    bytes from the copy's start to record 0 (kTableOffset)
//       48     4  EntryCount     records in the table
//       52     4  ZoneSize       bytes of a zone, 24 regions
static_assert(sizeof(ZoneTable::ZoneInfoStructureHeader) == 56);
static_assert(offsetof(ZoneTable::ZoneInfoStructureHeader, SelfMirroring) == 24);
static_assert(offsetof(ZoneTable::ZoneInfoStructureHeader, Region) == 32);
static_assert(offsetof(ZoneTable::ZoneInfoStructureHeader, ZoneSize) == 52);

namespace zis {

constexpr uint32_t kBlockBytes = 4096;    // the header block, written whole
constexpr uint32_t kTableOffset = 4096;   // entry 0 of every copy this system writes
constexpr uint32_t kEntryBytes = 448;     // version 7
constexpr uint32_t kOldEntryBytes = 308;  // versions 2 to 6
constexpr uint32_t kOldSlots = 48;
constexpr uint32_t kUpdateBytes = 1024;  // what an entry update rewrites per copy

// Versions 2 to 4: no generation (it counts as 1), no tertiary copy.
struct HeaderV2 {
    LE32 Signature0;
    LE32 Signature1;
    LE32 CRC;
    LE32 Length;
    LE32 Version;
    LE16 SelfMirroring;
    LE16 Disk[2];
    uint8_t Unused[2];
    LE32 Region[2];
    LE32 TableOffset;
    LE32 EntryCount;
    LE32 ZoneSize;
};
// Layout, bytes (fields as in the version-7 header):
//   offset  size  field          meaning
//        0     4  Signature0     kSignature0
//        4     4  Signature1     kSignature1
//        8     4  CRC            as in version 7
//       12     4  Length         bytes of the header
//       16     4  Version        2 to 4
//       20     2  SelfMirroring
//       22     4  Disk[2]        primary, secondary copy
//       26     2  Unused
//       28     8  Region[2]      primary, secondary copy
//       36     4  TableOffset
//       40     4  EntryCount
//       44     4  ZoneSize
static_assert(sizeof(HeaderV2) == 48);
static_assert(offsetof(HeaderV2, Region) == 28);

// Versions 5 and 6: a generation, no tertiary copy.
struct HeaderV5 {
    LE32 Signature0;
    LE32 Signature1;
    LE32 CRC;
    LE32 Length;
    LE32 Version;
    LE32 Generation;
    LE16 SelfMirroring;
    LE16 Disk[2];
    uint8_t Unused[2];
    LE32 Region[2];
    LE32 TableOffset;
    LE32 EntryCount;
    LE32 ZoneSize;
};
// Layout, bytes (fields as in the version-7 header):
//   offset  size  field          meaning
//        0     4  Signature0     kSignature0
//        4     4  Signature1     kSignature1
//        8     4  CRC            as in version 7
//       12     4  Length         bytes of the header
//       16     4  Version        5 or 6
//       20     4  Generation
//       24     2  SelfMirroring
//       26     4  Disk[2]        primary, secondary copy
//       30     2  Unused
//       32     8  Region[2]      primary, secondary copy
//       40     4  TableOffset
//       44     4  EntryCount
//       48     4  ZoneSize
static_assert(sizeof(HeaderV5) == 52);
static_assert(offsetof(HeaderV5, Region) == 32);

// The 308-byte records of versions 2 to 5 and of version 6.
struct EntryV2 {
    uint8_t Unused0[4];
    LE32 ZoneNumber;  // bit 31 marks a metadata zone
    uint8_t InUse;    // bit 0
    uint8_t Unused9[3];
    LE32 Redundancy;
    LE16 LogicalDisk[kOldSlots];
    LE32 Region[kOldSlots];
    uint8_t Preinitialized;          // bit 0
    uint8_t InitializationComplete;  // bit 0
    uint8_t Initializing;            // bit 0
    uint8_t Unused307;
};
// Layout, bytes:
//   offset  size  field                   meaning
//        0     4  Unused0
//        4     4  ZoneNumber              bit 31 marks a metadata zone
//        8     1  InUse                   bit 0
//        9     3  Unused9
//       12     4  Redundancy              a RedundancyType
//       16    96  LogicalDisk[48]         2 bytes a slot
//      112   192  Region[48]              4 bytes a slot
//      304     1  Preinitialized          bit 0
//      305     1  InitializationComplete  bit 0
//      306     1  Initializing            bit 0
//      307     1  Unused307
static_assert(sizeof(EntryV2) == kOldEntryBytes);
static_assert(offsetof(EntryV2, Region) == 112);
static_assert(offsetof(EntryV2, Preinitialized) == 304);

struct EntryV6 {
    uint8_t Unused0[4];
    LE32 ZoneNumber;
    LE32 Redundancy;
    LE16 LogicalDisk[kOldSlots];
    LE32 Region[kOldSlots];
    LE32 StateFlags;
    uint8_t Unused304[4];
};
// Layout, bytes:
//   offset  size  field            meaning
//        0     4  Unused0
//        4     4  ZoneNumber
//        8     4  Redundancy       a RedundancyType
//       12    96  LogicalDisk[48]  2 bytes a slot
//      108   192  Region[48]       4 bytes a slot
//      300     4  StateFlags       StateBits
//      304     4  Unused304
static_assert(sizeof(EntryV6) == kOldEntryBytes);
static_assert(offsetof(EntryV6, Region) == 108);
static_assert(offsetof(EntryV6, StateFlags) == 300);

// A header of any version, read into one form. Locations an old version lacks are not set
// (hasTertiary false for versions 2 to 6).
struct Fields {
    uint32_t length = 0;
    uint32_t version = 0;
    uint32_t generation = 0;
    uint16_t selfMirroring = 0;
    uint16_t disk[3] = {};
    uint32_t region[3] = {};
    bool hasTertiary = false;
    uint32_t tableOffset = 0;
    uint32_t entryCount = 0;
    uint32_t zoneSize = 0;
};

// Whether the version is one this system reads (2 to 7).
bool SupportedVersion(uint32_t version);
// The record stride of the version's table: 308 up to version 6, 448 for version 7.
uint32_t EntryStride(uint32_t version);
// The header's fields by its version (which must be supported).
Fields ParseHeader(uint8_t const (&block)[kBlockBytes]);
// The version-7 block of the fields (the rest of the 4096 bytes zero), CRC computed.
void BuildHeader(Fields const& fields, uint8_t (&block)[kBlockBytes]);

// The generation after `generation`: never 0.
uint32_t NextGeneration(uint32_t generation);

// Whether an entry update of `zone` stays inside a region of `regionSize` bytes: the 1024 bytes
// from the 512-byte boundary at or below the entry end below the region's end.
bool EntryFits(uint32_t tableOffset, uint64_t zone, uint64_t regionSize);

// Why a header that validated may still not be loaded; null when its fields fit the pack: a length
// above 4096, a table offset inside the header block, a zone size other than 24 R, or more entries
// than a region of R holds.
char const* HeaderMisfit(Fields const& fields, uint64_t regionSize);
// Why a loaded record may not be kept; null when it fits: a kind above 17 in use (above 18 when
// not), or a used slot naming a logical disk above 15.
char const* EntryMisfit(ZoneTable::ZoneTableEntry const& entry);

// Entry `raw` of a table of `version` as a 448-byte record, `Initializing` and the timestamp
// cleared (the load's rule for every version).
ZoneTable::ZoneTableEntry ConvertEntry(uint8_t const* raw, uint32_t version);

// Which copies a load may read, from the three generations (0: unavailable). All equal: every copy
// with a generation; otherwise the newest, taking generations at 2^31 and above as 0 when the
// counter has wrapped. `allEqual` tells which case held.
struct Newest {
    bool loadable[3] = {};
    bool allEqual = false;
};
Newest NewestCopies(uint32_t const (&generations)[3]);

}  // namespace zis
