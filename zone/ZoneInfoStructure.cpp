/*
 * Turns header blocks and table records of versions 2 to 7 into one form, writes headers back as
 * version 7, and judges whether what was read can be used. A header goes through ParseHeader into
 * Fields, which HeaderMisfit then checks against the region size; a record goes through
 * ConvertEntry and then EntryMisfit. NewestCopies picks among the copies by generation, and
 * NextGeneration supplies the number for the following write. The functions share no state, so
 * their results depend on the arguments alone. The version has to pass SupportedVersion before
 * parsing, because the parsers choose a layout by range and reject nothing.
 */
#include "zone/ZoneInfoStructure.h"

#include <cstring>

#include "util/CRC.h"

namespace zis {

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using Header = ZoneTable::ZoneInfoStructureHeader;

// A template because both old headers use the same field names at different offsets. It leaves the
// generation to the caller, and the tertiary location at its zero default with hasTertiary false.
template <class Old>
void parseOld(Old const& old, Fields& out) {
    out.selfMirroring = old.SelfMirroring;
    for (unsigned copy = 0; copy < 2; ++copy) {
        out.disk[copy] = old.Disk[copy];
        out.region[copy] = old.Region[copy];
    }
    out.tableOffset = old.TableOffset;
    out.entryCount = old.EntryCount;
    out.zoneSize = old.ZoneSize;
}

// Fills the first 48 slots; those beyond keep what Entry's default construction gave them.
template <class Old>
void copyOldSlots(Old const& old, Entry& entry) {
    for (unsigned slot = 0; slot < kOldSlots; ++slot) {
        entry.LogicalDisk[slot] = old.LogicalDisk[slot];
        entry.Region[slot] = old.Region[slot];
    }
}

}  // namespace

bool SupportedVersion(uint32_t version) {
    return version >= 2 && version <= Header::kVersion;
}

uint32_t EntryStride(uint32_t version) {
    return version < Header::kVersion ? kOldEntryBytes : kEntryBytes;
}

Fields ParseHeader(uint8_t const (&block)[kBlockBytes]) {
    Fields out;
    Header header;
    std::memcpy(&header, block, sizeof header);
    // Length and Version lie at offsets 12 and 16 in all three layouts, so they can be read
    // through the version-7 struct before the layout is known.
    out.length = header.Length;
    out.version = header.Version;
    if (out.version <= 4) {
        HeaderV2 old;
        std::memcpy(&old, block, sizeof old);
        parseOld(old, out);
        // NewestCopies reads 0 as an unavailable copy, so a header without a generation must count
        // as 1 to be loadable.
        out.generation = 1;
    } else if (out.version <= 6) {
        HeaderV5 old;
        std::memcpy(&old, block, sizeof old);
        parseOld(old, out);
        out.generation = old.Generation;
    } else {
        out.generation = header.Generation;
        out.selfMirroring = header.SelfMirroring;
        for (unsigned copy = 0; copy < 3; ++copy) {
            out.disk[copy] = header.Disk[copy];
            out.region[copy] = header.Region[copy];
        }
        out.hasTertiary = true;
        out.tableOffset = header.TableOffset;
        out.entryCount = header.EntryCount;
        out.zoneSize = header.ZoneSize;
    }
    return out;
}

// The length and version in `fields` are ignored, so fields parsed from an old header come out as
// version 7. hasTertiary is not consulted either: the third location is written as it stands.
void BuildHeader(Fields const& fields, uint8_t (&block)[kBlockBytes]) {
    Header header;
    header.Signature0 = Header::kSignature0;
    header.Signature1 = Header::kSignature1;
    header.CRC = 0;
    header.Length = sizeof(Header);
    header.Version = Header::kVersion;
    header.Generation = fields.generation;
    header.SelfMirroring = fields.selfMirroring;
    for (unsigned copy = 0; copy < 3; ++copy) {
        header.Disk[copy] = fields.disk[copy];
        header.Region[copy] = fields.region[copy];
    }
    header.TableOffset = fields.tableOffset;
    header.EntryCount = fields.entryCount;
    header.ZoneSize = fields.zoneSize;
    // Computed last, over the finished header with its CRC field still 0, which is how the field
    // is defined; a field set after this line would not match the sum.
    header.CRC = GetCRC(&header, sizeof header);
    std::memset(block, 0, kBlockBytes);
    std::memcpy(block, &header, sizeof header);
}

uint32_t NextGeneration(uint32_t generation) {
    // 0xFFFFFFFF is followed by 1, since 0 stands for an unavailable copy.
    uint32_t const next = generation + 1;
    return next == 0 ? 1 : next;
}

bool EntryFits(uint32_t tableOffset, uint64_t zone, uint64_t regionSize) {
    // Entry 2 at table offset 4096 starts at byte 4992, so its update begins at 4608 and ends at
    // 5632. A record starts at most 511 bytes past the boundary and is 448 long, so 1024 bytes
    // hold it. An update ending exactly at the region's end is refused.
    uint64_t const boundary = (tableOffset + kEntryBytes * zone) / 512 * 512;
    return boundary + kUpdateBytes < regionSize;
}

char const* HeaderMisfit(Fields const& fields, uint64_t regionSize) {
    if (fields.length > kBlockBytes) {
        return "header length beyond its block";
    }
    if (fields.tableOffset < kBlockBytes) {
        return "table offset inside the header block";
    }
    if (fields.zoneSize != Entry::kRegionsPerZone * regionSize) {
        return "zone size other than 24 regions";
    }
    // The test for 0 comes first because entryCount - 1 would wrap. Old tables are measured with
    // the 448-byte stride too, so they must fit in their converted size.
    if (fields.entryCount != 0 && !EntryFits(fields.tableOffset, fields.entryCount - 1, regionSize)) {
        return "more entries than the region holds";
    }
    return nullptr;
}

char const* EntryMisfit(Entry const& entry) {
    uint32_t const kind = entry.Redundancy;
    bool const inUse = entry.HasState(Entry::InUse);
    if (kind > Entry::DRStripe10 && (inUse || kind > Entry::NotChosen)) {
        return "unknown redundancy type";
    }
    // Kinds above DRStripe10 have no slots to check. Kind 18 (NotChosen) thus passes when not in
    // use, while the same kind in use was refused above.
    unsigned long const slots = kind <= Entry::DRStripe10 ? entry.GetRegionCount() : 0;
    for (unsigned long slot = 0; slot < slots; ++slot) {
        if (entry.LogicalDisk[slot] >= Entry::kLogicalDisks) {
            return "slot on a logical disk above 15";
        }
    }
    return nullptr;
}

// `raw` must point to a whole record, 448 bytes for version 7 and 308 for older ones; memcpy lets
// it lie at any alignment.
Entry ConvertEntry(uint8_t const* raw, uint32_t version) {
    Entry entry;
    if (version >= Header::kVersion) {
        std::memcpy(&entry, raw, sizeof entry);
    } else if (version == 6) {
        EntryV6 old;
        std::memcpy(&old, raw, sizeof old);
        entry.ZoneNumber = old.ZoneNumber;
        entry.Redundancy = old.Redundancy;
        copyOldSlots(old, entry);
        entry.StateFlags = old.StateFlags;
    } else {
        EntryV2 old;
        std::memcpy(&old, raw, sizeof old);
        uint32_t const number = old.ZoneNumber;
        // Up to version 5, bit 31 is a flag and not part of the number: 0x80000005 becomes zone 5
        // with MirrorOnly and Metadata set.
        entry.ZoneNumber = number & 0x7FFFFFFFu;
        entry.Redundancy = old.Redundancy;
        copyOldSlots(old, entry);
        uint32_t state = 0;
        if ((number & 0x80000000u) != 0) {
            state |= Entry::MirrorOnly | Entry::Metadata;
        }
        state |= (old.InUse & 1u) != 0 ? uint32_t(Entry::InUse) : 0u;
        state |= (old.Preinitialized & 1u) != 0 ? uint32_t(Entry::Preinitialized) : 0u;
        state |= (old.InitializationComplete & 1u) != 0 ? uint32_t(Entry::InitializationComplete) : 0u;
        entry.StateFlags = state;
    }
    entry.StateFlags = uint32_t(entry.StateFlags) & ~uint32_t(Entry::Initializing);
    entry.LastWrittenTimestamp = 0;
    return entry;
}

Newest NewestCopies(uint32_t const (&generations)[3]) {
    Newest out;
    if (generations[0] == generations[1] && generations[1] == generations[2]) {
        out.allEqual = true;
        for (unsigned copy = 0; copy < 3; ++copy) {
            // Three zeros also count as equal, so allEqual can be true with nothing loadable.
            out.loadable[copy] = generations[copy] != 0;
        }
        return out;
    }
    // The smallest is taken among the generations read: an unreadable copy (0) beside copies past
    // 2^31 must not make the counter look wrapped.
    uint32_t largest = 0;
    uint32_t smallest = 0;
    for (uint32_t generation : generations) {
        largest = generation > largest ? generation : largest;
        if (generation != 0 && (smallest == 0 || generation < smallest)) {
            smallest = generation;
        }
    }
    // A spread of 2^31 or more means the counter wrapped. For 0xFFFFFFFF, 1 and 0xFFFFFFFF the
    // difference is negative as a signed number, so the largest is sought again below 2^31 and the
    // copy with 1 wins. Such a spread needs a smallest below 2^31, so the second search finds one.
    if (static_cast<int32_t>(largest - smallest) < 0) {
        largest = 0;
        for (uint32_t generation : generations) {
            if (generation < 0x80000000u && generation > largest) {
                largest = generation;
            }
        }
    }
    for (unsigned copy = 0; copy < 3; ++copy) {
        out.loadable[copy] = generations[copy] != 0 && generations[copy] == largest;
    }
    return out;
}

}  // namespace zis
