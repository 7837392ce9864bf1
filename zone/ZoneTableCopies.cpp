// The zone table's on-disk copies: header writes and reads, whole-table reads and writes, and the
// entry update that writes one record through into every copy.

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>

#include "services/IOTracker.h"
#include "util/CRC.h"
#include "util/DrivePackInfo.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTableStore.h"

using Entry = ZoneTable::ZoneTableEntry;
using Header = ZoneTable::ZoneInfoStructureHeader;

namespace {

// Moves the zone table between memory and its on-disk copies, each a header block and a run of
// fixed-size records in one region. A load goes from readHeader, which validates the block, to
// readTable, which converts and adds the records, and on to rewriteConverted when the layout is
// old. An entry update changes memory first, then the record in each copy, and the headers last
// through WriteZIS, so that a new generation follows the data it vouches for. The mStale flags
// join these paths: a copy that missed a record is left out of later header writes.
char const* const kCopyName[3] = {"Primary", "Secondary", "Tertiary"};
// Indexed by copy number, as are the tables beside it; a caller learns from the code returned
// which copy failed.
StatusCode const kBadCopy[3] = {StatusCode::ZM_BadPrimaryZIS, StatusCode::ZM_BadSecondaryZIS,
                                StatusCode::ZM_BadTertiaryZIS};
unsigned long const kWriteFailPoint[3] = {ZoneTable::kWriteFail0, ZoneTable::kWriteFail1,
                                          ZoneTable::kWriteFail2};

// Rounds down to a multiple of 512: byte 1000 gives 1000 / 512 = 1 and so 512, while 1024 stays
// 1024. A record is therefore found at most 511 bytes into a buffer that starts at its boundary.
uint64_t sectorBoundary(uint64_t byte) {
    return byte / 512 * 512;
}

}  // namespace

// Tests the signatures, then the checksum over the first Length bytes. The header must be the
// start of a full, writable block: the checksum can run past the structure, and the CRC field is
// changed for a moment.
bool ZoneTable::ValidateZIS(ZoneInfoStructureHeader* header) {
    if (header->Signature0 != Header::kSignature0 || header->Signature1 != Header::kSignature1) {
        ZONE_ERROR_TRACE("Bad signature\n");
        return false;
    }
    uint32_t const stored = header->CRC;
    // A stored CRC of zero counts as no checksum: the header passes on its signatures alone and
    // Length is not looked at.
    if (stored == 0) {
        return true;
    }
    uint32_t const length = header->Length;
    if (length > zis::kBlockBytes) {
        // The header lies at the start of its 4096-byte block: a longer CRC would read past it.
        ZONE_ERROR_TRACE("ZIS: length %u beyond its block\n", length);
        return false;
    }
    // The sum is taken with its own field at zero, as a checksum cannot cover itself. The stored
    // value goes back before the comparison, so the caller's block is unchanged on either outcome.
    header->CRC = 0;
    uint32_t const actual = GetCRC(header, length);
    header->CRC = stored;
    if (actual != stored) {
        ZONE_ERROR_TRACE("ZIS: Bad Checksum, actual 0x%08x stored 0x%08x\n", actual, stored);
        return false;
    }
    return true;
}

// Takes the next generation and writes one identical header block to each copy that is not stale.
// The first failure ends the loop: if the secondary fails, the primary already holds the new
// generation and the tertiary still has its earlier header. The generation in memory is not taken
// back. The unnamed bool has no effect.
StatusCode ZoneTable::WriteZIS(bool, IOTracker& iot) {
    beginChange(iot);
    mGeneration = zis::NextGeneration(mGeneration);
    mVersion = Header::kVersion;
    zis::Fields fields;
    fields.generation = mGeneration;
    fields.selfMirroring = mSelfMirroring;
    // Each header names all three locations, those of stale copies too, so one readable header is
    // enough to find the others.
    for (unsigned copy = 0; copy < 3; ++copy) {
        fields.disk[copy] = mZISDisk[copy];
        fields.region[copy] = mZISRegion[copy];
    }
    fields.tableOffset = mTableOffset;
    fields.entryCount = mEntriesCreated;
    fields.zoneSize = SystemDrivePackInfo.mZoneSize;
    uint8_t block[zis::kBlockBytes];
    zis::BuildHeader(fields, block);

    for (unsigned copy = 0; copy < 3; ++copy) {
        // A stale copy missed an entry: a new generation would make it look whole. It stays old
        // until it is placed anew.
        if (mStale[copy]) {
            continue;
        }
        ZoneTableStore::CacheStep failedAt = ZoneTableStore::CacheStep::Lookup;
        // The lambda overlays the full length asked for, so nothing of the previous header block
        // is left in these bytes. failedAt only picks the wording of the trace.
        StatusCode const written = mStore->UpdateCached(
            mZISDisk[copy], mZISRegion[copy], 0, zis::kBlockBytes,
            [&](uint8_t* bytes) { std::memcpy(bytes, block, sizeof block); }, iot, failedAt);
        if (written != StatusCode::Success) {
            if (failedAt == ZoneTableStore::CacheStep::Lookup) {
                ZONE_ERROR_TRACE("Error during cache lookup of %s ZIS\n", kCopyName[copy]);
            } else {
                ZONE_ERROR_TRACE("Error during cache WriteRange of %s ZIS\n", kCopyName[copy]);
            }
            return kBadCopy[copy];
        }
        zoneTraceVRBHFlow << "Write back " << kCopyName[copy] << " ZIS to cache " << std::endl;
        // A failed recovery block is traced and does not change the result, because the header
        // itself has been written by then.
        if (mStore->HasRecoveryBlocks() &&
            mStore->WriteZISRecoveryBlock(mZISDisk[copy], mZISRegion[copy], iot) != StatusCode::Success) {
            ZONE_ERROR_TRACE("ZIS WriteRecoveryBlock failed\n");
        }
        unsigned short savedDisk = 0;
        unsigned long savedRegion = 0;
        StatusCode const saved =
            mStore->GetMetaData(static_cast<unsigned short>(copy), savedDisk, savedRegion, iot);
        // The saved location is written again only if it could not be read or differs. An entry
        // update that moves no copy thus normally costs a lookup here and no write.
        if (saved != StatusCode::Success || savedDisk != mZISDisk[copy] || savedRegion != mZISRegion[copy]) {
            if (mStore->SetMetaData(static_cast<unsigned short>(copy), mZISDisk[copy], mZISRegion[copy],
                                    iot) != StatusCode::Success) {
                return kBadCopy[copy];
            }
        }
    }
    return StatusCode::Success;
}

// Succeeds only if the block passes signatures, checksum, version and bounds, in that order. The
// fields are assigned before the bounds test, so a caller must not use them after a failure.
StatusCode ZoneTable::readHeader(unsigned short disk, unsigned long region, unsigned long offset,
                                 zis::Fields& fields, IOTracker& iot) {
    uint8_t block[zis::kBlockBytes];
    StatusCode const read = mStore->ReadCached(disk, region, offset, block, sizeof block, iot);
    if (read != StatusCode::Success) {
        ZONE_ERROR_TRACE("Error during cache lookup of ZIS\n");
        return read;
    }
    Header header;
    std::memcpy(&header, block, sizeof header);
    // The CRC covers the stored length: validate the whole block's view of it.
    if (!ValidateZIS(reinterpret_cast<Header*>(block))) {
        ZONE_ERROR_TRACE("ZIS invalid\n");
        return StatusCode::BadMetadata;
    }
    // The version decides how the block is laid out, so it has to be accepted before ParseHeader
    // picks the fields apart.
    if (!zis::SupportedVersion(header.Version)) {
        ZONE_ERROR_TRACE("Unsupported ZIS version number = %u\n", unsigned(header.Version));
        return StatusCode::BadMetadata;
    }
    fields = zis::ParseHeader(block);
    // A null result means that the fields fit a region of this size; otherwise the text says what
    // does not fit and goes to the trace.
    if (char const* misfit = zis::HeaderMisfit(fields, regionSize())) {
        ZONE_ERROR_TRACE("ZIS invalid (%s)\n", misfit);
        return StatusCode::BadMetadata;
    }
    return StatusCode::Success;
}

// Reads the header alone, which lets readNewest compare the copies before it loads a table. On
// failure the caller's generation is left as it was.
StatusCode ZoneTable::ReadZISGeneration(unsigned short disk, unsigned long region, unsigned long offset,
                                        unsigned long& generation, IOTracker& iot) {
    zis::Fields fields;
    StatusCode const read = readHeader(disk, region, offset, fields, iot);
    if (read == StatusCode::Success) {
        generation = fields.generation;
    }
    return read;
}

// Replaces the table in memory and its header state by what one location holds. The members are
// set before the records are read, so a failure in readTable leaves this header's locations and
// generation beside a partly filled table. The unload at the start clears such leftovers before
// another copy is tried.
StatusCode ZoneTable::ReadZISAndTable(unsigned short disk, unsigned long region, unsigned long offset,
                                      IOTracker& iot) {
    (void)UnloadZoneTable();  // Success: it only clears the table in memory
    zis::Fields fields;
    StatusCode status = readHeader(disk, region, offset, fields, iot);
    if (status != StatusCode::Success) {
        return status;
    }
    coutTrace << "Found ZIS layout version " << fields.version << std::endl;
    // A header without a tertiary says nothing about slot 2, so the location already held there
    // stands.
    unsigned const copies = fields.hasTertiary ? 3 : 2;
    for (unsigned copy = 0; copy < copies; ++copy) {
        mZISDisk[copy] = fields.disk[copy];
        mZISRegion[copy] = fields.region[copy];
    }
    mTableOffset = fields.tableOffset;
    mVersion = fields.version;
    mGeneration = fields.generation;
    mSelfMirroring = fields.selfMirroring;
    SystemDrivePackInfo.SetZoneSize(fields.zoneSize);

    bool converted = false;
    status = readTable(disk, region, fields, converted, iot);
    if (status != StatusCode::Success) {
        return status;
    }
    // In read-only mode the converted entries stay in memory and the disk keeps the old layout.
    // Otherwise the outcome of the rewrite becomes the outcome of the load.
    if (converted && !mReadOnly) {
        return rewriteConverted();
    }
    return status;
}

// Walks the records through one 4096-byte buffer, using the stride of the version on disk. The
// first bad record ends the load, with the entries before it already added; converted is set only
// after the last record.
StatusCode ZoneTable::readTable(unsigned short disk, unsigned long region, zis::Fields const& fields,
                                bool& converted, IOTracker& iot) {
    coutTrace << "Loading ZoneTable from disk" << std::endl;
    uint32_t const stride = zis::EntryStride(fields.version);
    uint8_t buffer[zis::kBlockBytes];
    bool loaded = false;
    uint64_t bufferStart = 0;
    for (uint32_t i = 0; i < fields.entryCount; ++i) {
        uint64_t const at = uint64_t(fields.tableOffset) + uint64_t(i) * stride;
        // Refills when the record would run past the buffer's end. If a record at byte 5000 does
        // not fit, the next buffer starts at 4608 and the whole record is found at index 392.
        if (!loaded || at + stride > bufferStart + sizeof buffer) {
            bufferStart = sectorBoundary(at);
            StatusCode const read = mStore->ReadCached(disk, region, bufferStart, buffer, sizeof buffer, iot);
            if (read != StatusCode::Success) {
                ZONE_ERROR_TRACE("Error during cache lookup of ZoneTable segment\n");
                return read;
            }
            loaded = true;
        }
        // From here on the entry has the current form whatever its version on disk, so the checks
        // and AddEntry deal with one layout.
        Entry entry = zis::ConvertEntry(buffer + (at - bufferStart), fields.version);
        if (char const* misfit = zis::EntryMisfit(entry)) {
            ZONE_ERROR_TRACE("ZIS invalid (entry %u: %s)\n", i, misfit);
            return StatusCode::BadMetadata;
        }
        StatusCode const added = AddEntry(entry);
        if (added != StatusCode::Success) {
            ZONE_ERROR_TRACE("Error during adding ZoneTableEntry\n");
            return added;
        }
        noteMirrorOnly(entry);
    }
    coutTrace << "ZoneTable load from disk complete" << std::endl;
    // An empty table has no records in an old stride, so an old version number alone asks for no
    // rewrite.
    converted = fields.entryCount != 0 && fields.version < Header::kVersion;
    return StatusCode::Success;
}

// All three flags start false, so RepairZoneTable places every copy anew and the converted records
// go to newly allocated regions. The commit is an argument of firstFailure and so runs even after
// a failed repair.
StatusCode ZoneTable::rewriteConverted() {
    coutTrace << "ZoneTable format changed - writing out updated format" << std::endl;
    IOTracker rewrite(IOTracker::ReadWrite);
    bool ok[3] = {false, false, false};
    StatusCode repaired = RepairZoneTable(ok[0], ok[1], ok[2], rewrite);
    repaired = firstFailure(repaired, rewrite.commitIfDirty());
    if (repaired != StatusCode::Success) {
        ZONE_ERROR_TRACE("Error during update/relocation of ZoneTable: %s\n", repaired.Dump().c_str());
    }
    return repaired;
}

// Writes all records in memory to one copy by reading, patching and writing back a window at a
// time. The destination comes from mZISDisk and mZISRegion, which must name the new region before
// the call. The header is left to the caller. With no entries, only the flush happens.
StatusCode ZoneTable::WriteZoneTable(unsigned int dataCopy, IOTracker& iot) {
    if (dataCopy > 2) {
        ZONE_ERROR_TRACE("WriteZoneTable - unknown dataCopy %u\n", dataCopy);
        return StatusCode::InternalError;
    }
    unsigned short const disk = mZISDisk[dataCopy];
    unsigned long const region = mZISRegion[dataCopy];
    uint64_t const regionEnd = regionSize();
    std::unique_ptr<uint8_t[]> const window(new uint8_t[kWindowBytes]);
    uint64_t windowStart = 0;
    uint64_t windowLength = 0;
    // Writes the filled window back; its cached copy (from the region's earlier life, or an earlier
    // copy here) is dropped, so no later entry update writes older bytes back over it.
    auto writeBack = [&](bool last) {
        StatusCode result = StatusCode::Success;
        // The fail point is consulted only when another window follows, so a table that fits in
        // one window does not reach it.
        if (!last &&
            mErrorInjection.injectReturn(kWriteFailPoint[dataCopy], StatusCode::WriteError, result)) {
            return result;
        }
        result = mStore->WriteData(disk, region, windowStart, window.get(), windowLength, iot);
        mStore->InvalidateCached(disk, region, windowStart, windowLength, iot);
        if (result != StatusCode::Success) {
            ZONE_ERROR_TRACE("ZoneTable write failed\n");
        }
        return result;
    };
    for (uint32_t i = 0; i < mEntriesCreated; ++i) {
        uint64_t const at = uint64_t(mTableOffset) + uint64_t(i) * zis::kEntryBytes;
        if (windowLength == 0 || at + zis::kEntryBytes > windowStart + windowLength) {
            if (windowLength != 0) {
                // The filled window must go out before the next is read, because they can overlap.
                // If the next record starts at byte 5000, the new window starts at 4608, and bytes
                // 4608 to 4999 have to come back with the records just put there.
                StatusCode const written = writeBack(false);
                if (written != StatusCode::Success) {
                    return written;
                }
            }
            windowStart = sectorBoundary(at);
            // The window is cut at the region's end: one that starts 2048 bytes before it is at
            // most 2048 bytes long.
            windowLength = std::min<uint64_t>(kWindowBytes, regionEnd - windowStart);
            // Whole sectors are written back, so the bytes around the records must be read first
            // or they would be replaced by whatever the buffer held.
            StatusCode const read =
                mStore->ReadData(disk, region, windowStart, window.get(), windowLength, iot);
            if (read != StatusCode::Success) {
                ZONE_ERROR_TRACE("ZoneTable read failed\n");
                return read;
            }
        }
        Entry const entry = entryAt(i);
        std::memcpy(window.get() + (at - windowStart), &entry, sizeof entry);
    }
    if (windowLength != 0) {
        StatusCode const written = writeBack(true);
        if (written != StatusCode::Success) {
            return written;
        }
    }
    // The flush comes before placeCopy writes the header, so the new generation does not run ahead
    // of the records.
    return mStore->Flush(disk, iot);
}

// Succeeds if at least one copy takes the record and the headers are then written; a copy that
// fails is only marked stale. The refusals for read-only mode, an unknown zone and lack of room
// come before the first change and leave the table untouched. A later failure leaves the new entry
// in memory.
StatusCode ZoneTable::UpdateZoneTableEntry(unsigned long& zone, Entry& entry, IOTracker& iot) {
    if (mReadOnly) {
        ZONE_ERROR_TRACE("UpdateZoneTableEntry: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    zoneTraceVRBHFlow << entry << std::endl;
    if (zone >= mEntriesCreated) {
        ZONE_ERROR_TRACE("Zone Number out of bounds\n");
        return StatusCode::InvalidZoneNumber;
    }
    uint64_t const at = uint64_t(mTableOffset) + uint64_t(zone) * zis::kEntryBytes;
    uint64_t const boundary = sectorBoundary(at);
    if (!zis::EntryFits(mTableOffset, zone, regionSize())) {
        // InsertEntry refuses such numbers; a record here would be written past the copy's region.
        ZONE_ERROR_TRACE("Zone %lu lies beyond the ZIS region\n", zone);
        return StatusCode::OutOfSpace;
    }
    beginChange(iot);
    // The counts need the old entry as well as the new one, so this has to run before storeEntry
    // replaces it.
    countChange(entryAt(zone), entry);
    storeEntry(zone, entry);

    // Taken back from the table, so that the copies and recovery blocks get what memory now holds.
    Entry const stored = entryAt(zone);
    bool anyTook = false;
    for (unsigned copy = 0; copy < 3; ++copy) {
        if (mStale[copy]) {
            continue;
        }
        StatusCode failure = StatusCode::Success;
        ZoneTableStore::CacheStep failedAt = ZoneTableStore::CacheStep::Lookup;
        if (copy == 0 && mErrorInjection.injectReturn(kBad0, StatusCode::ReadError, failure)) {
            failedAt = ZoneTableStore::CacheStep::Lookup;
        } else {
            // Only the record's own bytes change: for a record at byte 5000 the boundary is 4608
            // and the copy goes to index 392, which leaves the neighbouring records alone.
            failure = mStore->UpdateCached(
                mZISDisk[copy], mZISRegion[copy], boundary, zis::kUpdateBytes,
                [&](uint8_t* bytes) { std::memcpy(bytes + (at - boundary), &stored, sizeof stored); }, iot,
                failedAt);
        }
        if (failure == StatusCode::Success) {
            StatusCode injected = StatusCode::Success;
            mErrorInjection.injectInline(copy == 0 ? kWriteRangeFail0 : kWriteRangeFail1,
                                         StatusCode::WriteError, injected);
            anyTook = true;
            continue;
        }
        // The copy keeps its old record: it must not get the new generation, which would make a
        // later load take it for whole and "repair" the others from it.
        ZONE_ERROR_TRACE("%s ZoneTable entry update failed (%s), copy marked stale\n", kCopyName[copy],
                         failedAt == ZoneTableStore::CacheStep::Lookup ? "lookup" : "write");
        mStale[copy] = true;
    }

    if (mStore->HasRecoveryBlocks()) {
        unsigned long const slots = stored.GetRegionCount();
        for (unsigned long slot = 0; slot < slots; ++slot) {
            // Region 0 marks a slot without a region, so there is nowhere to put a recovery block.
            if (stored.Region[slot] == 0) {
                continue;
            }
            StatusCode const written = mStore->WriteZoneRecoveryBlock(
                stored.LogicalDisk[slot], stored.Region[slot], stored.ZoneNumber, static_cast<uint16_t>(slot),
                stored.StateFlags, stored.Redundancy, iot);
            // An absent disk passes without a trace. Other failures are traced, and none of them
            // changes the result of the update.
            if (written != StatusCode::Success && written != StatusCode::DiskNotPresent) {
                ZONE_ERROR_TRACE("ZIS WriteRecoveryBlock failed for Region %u:%lu\n",
                                 unsigned(stored.LogicalDisk[slot]),
                                 static_cast<unsigned long>(stored.Region[slot]));
            }
        }
        (void)mStore->IncrementRecoveryGeneration(iot);  // a disk whose header fails is traced there
    }

    // Holds only when every copy is stale, from this update or an earlier one. The scan then stops
    // at copy 0 and returns ZM_BadPrimaryZIS, with no header written.
    if (!anyTook) {
        ZONE_ERROR_TRACE("ZISWrite failed\n");
        for (unsigned copy = 0; copy < 3; ++copy) {
            if (mStale[copy]) {
                return kBadCopy[copy];
            }
        }
    }
    // If all copies held generation 7 and the secondary missed the record, the other two now move
    // on while the secondary stays at 7, which is how the next load tells them apart.
    StatusCode const headers = WriteZIS(false, iot);
    if (headers != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZISWrite failed\n");
    }
    return headers;
}
