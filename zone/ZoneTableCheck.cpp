// The zone table's checks of its on-disk copies: the consistency check of one copy against memory,
// and the raw search of every disk for headers ("findZIS").

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>

#include "region/RecoveryBlock.h"
#include "services/IOTracker.h"
#include "util/StreamFormatGuard.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTableStore.h"

using Entry = ZoneTable::ZoneTableEntry;
using Header = ZoneTable::ZoneInfoStructureHeader;

namespace {

// Reports one header mismatch and supplies the status for it, so a failed comparison in
// checkHeader ends the check in one statement. The text in parentheses is what tells the reader of
// os which field differed.
StatusCode differs(std::ostream& os, char const* what) {
    os << "ZIS read from disk different to memory copy (" << what << ")" << std::endl;
    return StatusCode::BadMetadata;
}

// Counterpart of differs for a zone record: prints both records in full, since the label names the
// kind of field but not the slot in which it differed.
StatusCode entryDiffers(std::ostream& os, unsigned long zone, char const* what, Entry const& memory,
                        Entry const& disk) {
    os << "ZoneTableEntry read from disk different to memory copy for Zone " << zone << " (" << what << ")"
       << std::endl
       << "Memory copy:" << std::endl
       << memory << "  Disk copy:" << std::endl
       << disk;
    return StatusCode::BadMetadata;
}

}  // namespace

// Judges the header block of one copy in stages, each relying on the one before: validation,
// supported version, parsing, fit to the pack's region size, then comparison with the table's
// members. The first failure is reported and answers BadMetadata; later fields are then not looked
// at. Only a Success here lets ConsistencyCheck go on to the records.
StatusCode ZoneTable::checkHeader(uint8_t const (&block)[4096], std::ostream& os) {
    // ValidateZIS takes a non-const header, so it gets a scratch copy; everything below reads the
    // bytes as they came from the disk.
    uint8_t copyOfBlock[zis::kBlockBytes];
    std::memcpy(copyOfBlock, block, sizeof copyOfBlock);
    if (!ValidateZIS(reinterpret_cast<Header*>(copyOfBlock))) {
        ZONE_ERROR_TRACE("ZIS invalid\n");
        os << "ZIS read from disk invalid" << std::endl;
        return StatusCode::BadMetadata;
    }
    // Copied rather than cast, because a byte array need not have the alignment of Header.
    Header header;
    std::memcpy(&header, block, sizeof header);
    uint32_t const version = header.Version;
    // Must come before ParseHeader: the fields are interpreted by layout version, and an
    // unsupported one gives nothing to compare.
    if (!zis::SupportedVersion(version)) {
        ZONE_ERROR_TRACE("Unsupported ZIS version number = %u\n", version);
        os << "ZIS read from disk is a version unsupported by the ConsistencyCheck code" << std::endl;
        return StatusCode::BadMetadata;
    }
    zis::Fields const fields = zis::ParseHeader(block);
    // A header that would not load is as bad as one that differs: the copy gets repaired.
    if (char const* misfit = zis::HeaderMisfit(fields, regionSize())) {
        ZONE_ERROR_TRACE("ZIS invalid (%s)\n", misfit);
        os << "ZIS read from disk invalid" << std::endl;
        return StatusCode::BadMetadata;
    }
    if (fields.disk[0] != mZISDisk[0]) {
        return differs(os, "primary disk");
    }
    if (fields.disk[1] != mZISDisk[1]) {
        return differs(os, "secondary disk");
    }
    // A header without a tertiary copy has no place to compare, so both tertiary tests depend on
    // hasTertiary; otherwise such a header would be judged on fields it does not carry.
    if (fields.hasTertiary && fields.disk[2] != mZISDisk[2]) {
        return differs(os, "tertiary disk");
    }
    if (fields.region[0] != mZISRegion[0]) {
        return differs(os, "primary Region");
    }
    if (fields.region[1] != mZISRegion[1]) {
        return differs(os, "secondary Region");
    }
    if (fields.hasTertiary && fields.region[2] != mZISRegion[2]) {
        return differs(os, "tertiary Region");
    }
    // ConsistencyCheck locates the records with mTableOffset and counts them with mEntriesCreated,
    // not with the header's values. This test and the next make sure that both describe the copy
    // on the disk before any record is read.
    if (fields.tableOffset != mTableOffset) {
        return differs(os, "table offset");
    }
    if (fields.entryCount != mEntriesCreated) {
        return differs(os, "number of Zones");
    }
    // The generation is compared from version 5 on; for an older header a differing value is no
    // finding.
    if (version >= 5 && fields.generation != mGeneration) {
        return differs(os, "generation number");
    }
    return StatusCode::Success;
}

// Checks one in-use record from the disk: its place in the table, its equality with memory, and
// that each usable region it names is allocated. It compares the kind, the zone number and the
// used slots; StateFlags and LastWrittenTimestamp are left out, the latter being kept in memory
// only. Stops at the first difference, whereas recovery block findings are reported without
// changing the result.
StatusCode ZoneTable::checkEntry(unsigned long zone, Entry const& disk, bool recovery, std::ostream& os,
                                 IOTracker& iot) {
    // Tested before the lookup, as a record that carries another number would be compared with the
    // wrong zone.
    if (disk.ZoneNumber != zone) {
        os << "ZoneTableEntry read from disk not at correct offset for Zone " << zone << " (Zone number)"
           << std::endl
           << "Offset in table indicates zone number: " << zone << std::endl
           << " Disk copy:" << std::endl
           << disk;
        return StatusCode::BadMetadata;
    }
    Entry memory;
    // LookupZone takes the number by non-const reference, so it gets a variable of its own and
    // zone stays as the caller gave it.
    unsigned long z = zone;
    StatusCode const looked = LookupZone(z, memory);
    if (looked != StatusCode::Success) {
        os << "Lookup of Zone " << zone << " failed" << std::endl;
        return looked;
    }
    if (memory.Redundancy != disk.Redundancy) {
        return entryDiffers(os, zone, "redundancy", memory, disk);
    }
    // The disk's number already equals zone here, so a difference means that the memory record
    // does not carry its own index.
    if (memory.ZoneNumber != disk.ZoneNumber) {
        return entryDiffers(os, zone, "Zone number", memory, disk);
    }
    // The kinds are equal by now, so this count holds for both records. Slots beyond it do not
    // belong to the zone and may differ freely. For a kind without a layout, such as NotChosen
    // (18), the count is 0 and no slot is compared.
    unsigned long const slots = memory.GetRegionCount();
    for (unsigned long slot = 0; slot < slots; ++slot) {
        if (memory.LogicalDisk[slot] != disk.LogicalDisk[slot]) {
            return entryDiffers(os, zone, "logicaldisk", memory, disk);
        }
        if (memory.Region[slot] != disk.Region[slot]) {
            return entryDiffers(os, zone, "Region", memory, disk);
        }
        // Region 0 marks an unusable slot: there is nothing to look up as allocated and no
        // recovery block to read. Its logical disk has still been compared above, because such a
        // slot keeps it.
        if (memory.Region[slot] == 0) {
            continue;
        }
        // A region counts as unallocated only on a successful answer that says so. When the query
        // itself fails, the slot is passed over, since a failed query proves nothing about the
        // record.
        bool allocated = true;
        if (mStore->IsAllocated(memory.LogicalDisk[slot], memory.Region[slot], allocated, iot) ==
                StatusCode::Success &&
            !allocated) {
            os << "ZoneTableEntry using Region LD:" << memory.LogicalDisk[slot]
               << " RN:" << memory.Region[slot] << " which RM reports as unallocated" << std::endl;
            return StatusCode::BadMetadata;
        }
        if (recovery) {
            checkRecoveryBlock(zone, slot, memory, os, iot);
        }
    }
    return StatusCode::Success;
}

// Compares the recovery block of one used region with the zone record and the pack. It returns no
// status: each difference becomes a line on os, and the consistency check carries on with its own
// result. After the signature test nothing ends it early, so one block can give several lines.
void ZoneTable::checkRecoveryBlock(unsigned long zone, unsigned long slot, Entry const& entry,
                                   std::ostream& os, IOTracker& iot) {
    unsigned short const disk = entry.LogicalDisk[slot];
    uint32_t const region = entry.Region[slot];
    RecoveryBlock block;
    StatusCode const read = mStore->ReadRecoveryBlock(disk, region, block, iot);
    // A region on an absent disk is left without a line; other read failures are reported below.
    if (read == StatusCode::DiskNotPresent) {
        return;
    }
    if (read != StatusCode::Success) {
        os << "Unable to read RecoveryBlock for LD:" << disk << " RN:" << region << std::endl;
        return;
    }
    // Without the signature the sector holds no recovery block, so its other fields would be
    // meaningless to compare.
    if (block.signature != RecoveryBlock::kSignature) {
        return;
    }
    StreamFormatGuard guard(os);
    // Some findings switch the stream to hex, and that setting persists. Starting each line with
    // std::dec keeps the disk and region numbers decimal whatever was printed before.
    auto finding = [&]() -> std::ostream& {
        return os << std::dec << "RecoveryBlock for LD:" << disk << " RN:" << region;
    };
    uint32_t const computed = block.computeCrc();
    // A bad checksum does not end the comparison; the lines that follow can show which fields are
    // off.
    if (computed != block.crc) {
        finding() << " Checksum validation FAILED (expected = " << std::hex << block.crc
                  << ", actual = " << computed << ")" << std::endl;
    }
    uint32_t packHigh = 0;
    uint32_t packLow = 0;
    mStore->GetPackId(packHigh, packLow);
    if (block.packId[0] != packHigh || block.packId[1] != packLow) {
        finding() << " reports DiskPackID 0x" << std::hex << block.packId[0] << block.packId[1]
                  << " rather than 0x" << packHigh << packLow << std::endl;
    }
    if (block.logicalDisk != disk) {
        finding() << " reports LogicalDisk " << block.logicalDisk << " rather than " << disk << std::endl;
    }
    if (block.regionSize != regionSize()) {
        finding() << " reports RegionSize " << block.regionSize << " rather than " << regionSize()
                  << std::endl;
    }
    if (block.regionType != RecoveryBlock::ZONE) {
        finding() << " reports region type " << block.regionType << " rather than " << 1 << std::endl;
    }
    if (block.zis.zoneNumber != zone) {
        finding() << " reports Zone " << block.zis.zoneNumber << " rather than " << zone << std::endl;
    }
    if (block.zis.arrayIndex != slot) {
        finding() << " reports index " << block.zis.arrayIndex << " rather than " << slot << std::endl;
    }
    // Kept as LE32 so that its bytes stand in on-disk order, as memcmp needs; a host integer would
    // compare wrongly on a big-endian machine. The length compared is that of the recovery block's
    // field.
    LE32 const flags = entry.StateFlags;
    if (std::memcmp(block.zis.zoneFlags, &flags, sizeof block.zis.zoneFlags) != 0) {
        finding() << " reports mismatched flags" << std::endl;
    }
    if (block.zis.redundancyType != entry.Redundancy) {
        finding() << " reports redundancy " << block.zis.redundancyType << " rather than " << entry.Redundancy
                  << std::endl;
    }
}

// Checks copy 0, 1 or 2: that its disk is present, then its header, then every record marked in
// use on the disk. The first failure ends the check, with BadMetadata for a difference or a
// missing disk and the read's own status when a read fails. Being ReadOnly in its tracker, it
// repairs nothing; os receives the findings.
StatusCode ZoneTable::ConsistencyCheck(unsigned int copy, std::ostream& os, bool quick) {
    if (copy > 2) {
        ZONE_ERROR_TRACE("ConsistencyCheck - unknown copy %u\n", copy);
        return StatusCode::InternalError;
    }
    unsigned short const disk = mZISDisk[copy];
    unsigned long const region = mZISRegion[copy];
    std::vector<unsigned short> available;
    (void)mStore->GetAvailableDisks(available);  // the list is all the answer
    // Looked up before any read, so that a missing disk is reported as a bad copy and not as a
    // failed read.
    if (std::find(available.begin(), available.end(), disk) == available.end()) {
        ZONE_ERROR_TRACE("Copy of the ZIS is on missing disk %u\n", unsigned(disk));
        os << "Copy of the ZIS is on missing disk " << disk << std::endl;
        return StatusCode::BadMetadata;
    }
    os << "Checking copy #" << copy << " ZIS @ location: Disk=" << disk << ", Region=" << region
       << ", Offset=" << 0 << std::endl;
    IOTracker iot(IOTracker::ReadOnly);
    uint8_t block[zis::kBlockBytes];
    StatusCode status = mStore->ReadCached(disk, region, 0, block, sizeof block, iot);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Error during cache lookup of ZIS\n");
        return status;
    }
    status = checkHeader(block, os);
    if (status != StatusCode::Success) {
        return status;
    }
    os << "Checking ZoneTable copy #" << copy << std::endl;
    // Only the primary's check reads the regions' recovery blocks.
    bool const recovery = !quick && copy == 0 && mStore->HasRecoveryBlocks();
    // From here block is reused as a sliding window over the table; the header in it is no longer
    // needed. The loaded flag forces a read for the first record.
    uint64_t windowStart = 0;
    bool loaded = false;
    for (unsigned long zone = 0; zone < mEntriesCreated; ++zone) {
        uint64_t const at = uint64_t(mTableOffset) + uint64_t(zone) * zis::kEntryBytes;
        // A new window is read when the record would run past the current one. With a table offset
        // of 4096, zones 0 to 8 lie in the window at 4096; zone 9 starts at 8128 and ends at 8576,
        // beyond 8192, so the window moves to 8128 / 512 * 512 = 7680 and the record is found at
        // byte 448 of it.
        if (!loaded || at + zis::kEntryBytes > windowStart + sizeof block) {
            // Rounding down to a sector puts the record at most 511 bytes into the window, so its
            // 448 bytes always fit in the 4096 read.
            windowStart = at / 512 * 512;
            status = mStore->ReadCached(disk, region, windowStart, block, sizeof block, iot);
            if (status != StatusCode::Success) {
                ZONE_ERROR_TRACE("Error during cache lookup of ZoneTable segment\n");
                return status;
            }
            loaded = true;
        }
        Entry entry;
        std::memcpy(&entry, block + (at - windowStart), sizeof entry);
        if (!entry.HasState(Entry::InUse)) {
            continue;
        }
        status = checkEntry(zone, entry, recovery, os, iot);
        if (status != StatusCode::Success) {
            return status;
        }
    }
    os << "All checks passed OK for copy #" << copy << " ZIS/ZoneTable" << std::endl;
    return StatusCode::Success;
}

// Searches by signature alone, without using the places the table knows, so it can find headers
// that no location points to. It reads every sector of each available disk and traces what it
// finds; the table is not changed. A failed capacity query or read ends the whole search with that
// status, and with no disks the answer is Success.
StatusCode ZoneTable::FindZIS() {
    constexpr unsigned long kChunkSectors = 128;  // 64 KiB
    std::vector<unsigned short> disks;
    (void)mStore->GetAvailableDisks(disks);  // the list is all the answer
    std::unique_ptr<uint8_t[]> const chunk(new uint8_t[kChunkSectors * 512]);
    StatusCode status = StatusCode::Success;
    for (unsigned short disk : disks) {
        coutTrace << "FindZIS: Searching for ZIS on LD#" << disk << std::endl;
        unsigned long capacity = 0;
        status = mStore->GetCapacity(disk, capacity);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("FindZIS: Error getting disk capacity\n");
            return status;
        }
        for (unsigned long lba = 0; lba < capacity; lba += kChunkSectors) {
            // Shortens the last read to the end of the disk: a capacity of 300 sectors is read as
            // 128, 128 and 44.
            unsigned long const sectors = std::min(kChunkSectors, capacity - lba);
            IOTracker iot(IOTracker::ReadOnly);
            status = mStore->ReadDisk(disk, lba, chunk.get(), sectors, iot);
            if (status != StatusCode::Success) {
                ZONE_ERROR_TRACE("FindZIS: Error reading from disk\n");
                return status;
            }
            for (unsigned long s = 0; s < sectors; ++s) {
                unsigned long const at = lba + s;
                // A sign of progress on a long scan; it also appears for sector 0 of each disk.
                if (at % 1000000 == 0) {
                    coutTrace << "FindZIS: checking lba " << at << std::endl;
                }
                LE32 signature[2];
                std::memcpy(signature, chunk.get() + s * 512, sizeof signature);
                if (signature[0] != Header::kSignature0 || signature[1] != Header::kSignature1) {
                    continue;
                }
                status = printFoundZIS(disk, at);
                if (status != StatusCode::Success) {
                    return status;
                }
            }
        }
    }
    return status;
}

// Traces one candidate header. A failed validation is printed but does not stop the output, since
// a damaged header may still be informative.
StatusCode ZoneTable::printFoundZIS(unsigned short disk, unsigned long lba) {
    coutTrace << "FindZIS: Found possible ZIS on LD#" << disk << " at LBA " << lba << std::endl;
    uint8_t block[zis::kBlockBytes];
    IOTracker iot(IOTracker::ReadOnly);
    // The block is read afresh because it spans 8 sectors and may run past the caller's chunk: a
    // signature in sector 127 leaves just one of them there.
    StatusCode const read = mStore->ReadDisk(disk, lba, block, sizeof block / 512, iot);
    if (read != StatusCode::Success) {
        ZONE_ERROR_TRACE("FindZIS: Error reading whole ZIS from disk\n");
        return read;
    }
    uint8_t checked[zis::kBlockBytes];
    std::memcpy(checked, block, sizeof block);
    bool const valid = ValidateZIS(reinterpret_cast<Header*>(checked));
    coutTrace << (valid ? "ZIS validation PASSED" : "ZIS validation FAILED") << std::endl;
    Header header;
    std::memcpy(&header, block, sizeof header);
    uint32_t const version = header.Version;
    coutTrace << "Found ZIS layout version " << version << std::endl;
    if (!zis::SupportedVersion(version)) {
        ZONE_ERROR_TRACE("Unsupported ZIS version number = %u\n", version);
        // Success, although the header cannot be parsed, so that FindZIS goes on to the next
        // sector.
        return StatusCode::Success;
    }
    zis::Fields const f = zis::ParseHeader(block);
    coutTrace << "ZoneTable : " << std::endl
              << " Primary ZIS disk          : " << f.disk[0] << std::endl
              << " Primary ZIS region        : " << f.region[0] << std::endl
              << " Secondary ZIS disk        : " << f.disk[1] << std::endl
              << " Secondary ZIS region      : " << f.region[1] << std::endl;
    if (f.hasTertiary) {
        coutTrace << " Tertiary ZIS disk         : " << f.disk[2] << std::endl
                  << " Tertiary ZIS region       : " << f.region[2] << std::endl;
    }
    coutTrace << " Table offset into region  : " << f.tableOffset << std::endl
              << " Use of self-mirroring     : "
              << (f.selfMirroring == Header::kSelfMirroringOn ? "On" : "Off") << std::endl
              << " Zone Table version        : " << version << std::endl;
    if (version >= 5) {
        coutTrace << " Zone Table generation     : " << f.generation << std::endl;
    }
    coutTrace << " ZoneTableEntry Count      : " << f.entryCount << std::endl
              << " Zone Size                 : " << f.zoneSize << std::endl;
    // The region of the sector for both region layouts (without and with the recovery sector).
    unsigned long const regionSectors = f.zoneSize / 12288;
    // The size comes from a header that may have failed validation; one below 12288 gives 0 here
    // and would divide by zero.
    if (regionSectors != 0) {
        coutTrace << " RegionNumber (Pad = 0)    : " << lba / regionSectors << std::endl
                  << " RegionNumber (Pad = 1)    : " << lba / (regionSectors + 1) << std::endl;
    }
    return StatusCode::Success;
}
