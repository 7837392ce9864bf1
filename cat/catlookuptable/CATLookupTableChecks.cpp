// The CAT's consistency checks. The internal one compares the clean CAT ranges the zone metadata
// cache holds with the sectors on disk and tests their entries; the external one reads every zeroed
// CAT sector of every LUN through the cache, tests every entry against the zone and cluster managers,
// and compares the allocated entries with the cluster manager's count. Both change nothing and use
// read-only transactions only.
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <vector>

#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "journal/J2Manager.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/StreamFormatGuard.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

// The test is errors > 100, so the 101st error ends the check. The internal check looks after each
// entry, the external one after each sector, so the external count can pass the limit by most of a
// sector's 73 entries before it stops.
constexpr uint32_t kErrorLimit = 100;
// Sectors read between two pauses of the external check. The count starts again with each chunk,
// so the first sector read of a chunk pauses too.
constexpr uint32_t kYieldSectors = 20;
// The external check starts no further CAT zone once the zone's first LBA comes within this many
// LBAs of the LUN's end.
constexpr uint64_t kLunTail = 0x80;

}  // namespace

// What one check keeps: the first error, the damaged entries, the allocated ones.
struct CATLookupTable::CheckTally {
    // Becomes the check's return value, so Success here at the end means that nothing was
    // recorded.
    StatusCode first = StatusCode::Success;
    // Counted by the callers, apart from record(): some failures, such as a disk copy that differs
    // from the cache, are recorded without moving the count towards the limit.
    uint32_t errors = 0;
    // Raised by the external check alone, for comparison with the cluster manager's count.
    uint32_t allocated = 0;

    // Later errors are still printed by the callers but never replace the first, which is the one
    // returned.
    void record(StatusCode status) {
        if (first == StatusCode::Success) {
            first = status;
        }
    }
    bool overLimit() const { return errors > kErrorLimit; }
    // The line, VerifyFailure when nothing was recorded, and the first error.
    StatusCode abort(std::ostream& out, char const* lead) {
        out << lead << "Aborted - error count exceeds 100\n";
        // Takes effect only if first is still Success, so an aborted check cannot return Success.
        record(StatusCode::VerifyFailure);
        return first;
    }
};

namespace {

using Tally = CATLookupTable::CheckTally;

// Asked only about entries that have a zone. Any other state in such an entry is reported as a bad
// hash value.
bool soundAllocatedState(uint8_t state) {
    return state == CATEntry::Allocated || state == CATEntry::Moved;
}

// Used for the printed messages only. The two bytes are read low byte first: 0x34, 0x12 gives
// 0x1234, shown as 4660.
uint16_t hashOf(CATEntry const& entry) {
    return uint16_t(entry.bytes[4] | entry.bytes[5] << 8);
}

// Zone 0 stands for "no zone" in entries and in the zone lists, so it passes without asking the
// zone manager. Callers that need a real zone must test for 0 themselves.
StatusCode checkZone(uint32_t zone, IOTracker& iot) {
    if (zone == 0) {
        return StatusCode::Success;
    }
    unsigned long checked = zone;
    return ZoneManager::GetInstance()->CheckZoneValid(checked, iot);
}

CATEntry entryAt(uint8_t const* sector, uint32_t k) {
    CATEntry entry;
    // Copied bytewise because entries are packed without padding: with 7-byte entries, entry 1
    // starts at byte 7, which suits no aligned access.
    std::memcpy(entry.bytes, sector + k * sizeof(CATEntry), sizeof entry.bytes);
    return entry;
}

// The external check's tests of one sector's entries, entry k standing for firstLba + k × lbasPerEntry;
// each entry counts at most one error.
void testSectorByLba(uint8_t const* sector, uint32_t entries, uint64_t firstLba, uint32_t lbasPerEntry,
                     std::ostream& out, Tally& tally) {
    ClusterManager* const clusters = ClusterManager::GetInstance();
    StreamFormatGuard guard(out);
    for (uint32_t k = 0; k < entries; ++k) {
        CATEntry const entry = entryAt(sector, k);
        // Widened before the multiplication so that the product is formed in 64 bits. With 2048
        // LBAs to an entry, entry 2 stands for firstLba + 4096.
        uint64_t const lba = firstLba + uint64_t(k) * lbasPerEntry;
        uint32_t const zone = entry.GetZoneNumber();
        uint32_t const cluster = entry.GetClusterNumber();
        // Prints the part the messages share and leaves the bracket open, so that a caller can add
        // a hash or a status before closing it.
        auto const where = [&](bool withCluster) -> std::ostream& {
            out << "(CLT entry for LBA = " << std::hex << lba << std::dec << " zoneNumber = " << zone;
            if (withCluster) {
                out << " clusterNumber = " << std::hex << cluster << std::dec;
            }
            return out;
        };
        // An entry may fail several tests and print several lines, yet it adds one to the count.
        // The internal check counts every failed test instead.
        bool bad = false;
        IOTracker iot(IOTracker::ReadOnly);
        // A bad zone does not end the tests: the cluster and state tests below still run on the
        // entry and may report more.
        if (StatusCode const status = checkZone(zone, iot); status != StatusCode::Success) {
            out << " CLT entry bad zone value ";
            where(false) << ")\n";
            tally.record(status);
            bad = true;
        }
        // An unallocated entry must be zero in both numbers. Its state is not tested.
        if (zone == 0) {
            if (cluster != 0) {
                out << " Unallocated CLT entry with invalid cluster number ";
                where(true) << ")\n";
                tally.record(StatusCode::CLT_InvalidRecord);
                bad = true;
            }
        } else {
            bool allocated = false;
            StatusCode const status = clusters->GetClusterState(zone, cluster, allocated, iot);
            if (status != StatusCode::Success) {
                out << " CLT entry using cluster unrecognized by CM ";
                where(true) << ") error: " << status << "\n";
                tally.record(status);
                bad = true;
            } else if (!allocated) {
                out << " CLT entry using cluster not allocated by CM ";
                where(true) << ")\n";
                tally.record(StatusCode::CLT_InvalidRecord);
                bad = true;
            } else {
                // Counted on the cluster manager's word alone: an entry whose state then fails the
                // test below is both allocated and errored.
                ++tally.allocated;
            }
            if (!soundAllocatedState(entry.GetState())) {
                out << " CLT entry bad hash value ";
                where(true) << " hash = " << hashOf(entry) << ")\n";
                tally.record(StatusCode::CLT_BadHash);
                bad = true;
            }
        }
        tally.errors += bad ? 1 : 0;
    }
}

// A zero-filled 8-digit hexadecimal field.
struct Hex8 {
    uint64_t value;
};
std::ostream& operator<<(std::ostream& out, Hex8 hex) {
    // The hexadecimal base and the '0' fill would otherwise stay on the stream and change the
    // numbers printed after this one. 0x1A prints as 0000001a, and a value longer than eight
    // digits prints in full.
    StreamFormatGuard guard(out);
    return out << std::hex << std::setw(8) << std::setfill('0') << hex.value;
}

// One clean cached range of a CAT zone: where it lies and which LUN's chunk bitmap covers it.
struct CachedRange {
    uint32_t lun;
    uint32_t catZoneIndex;
    uint32_t zone;
    uint64_t firstSector;
    uint32_t sectors;
};

// The internal check's tests of one entry of a copy read from disk, i its byte offset within the
// range; each failed test counts one error.
void testEntryAtOffset(CATEntry const& entry, uint64_t i, std::ostream& out, Tally& tally) {
    uint32_t const zone = entry.GetZoneNumber();
    uint32_t const cluster = entry.GetClusterNumber();
    // Recording and counting go together here, so one entry can add up to three errors: a bad
    // zone, a bad state and a cluster that is not in use.
    auto const fail = [&](StatusCode status) {
        tally.record(status);
        ++tally.errors;
    };
    IOTracker iot(IOTracker::ReadOnly);
    if (StatusCode const status = checkZone(zone, iot); status != StatusCode::Success) {
        out << " CLT entry bad zone value (index = " << i << " zoneNumber = " << zone << ")\n";
        fail(status);
    }
    // Zone 0 never holds host data: an entry without a zone has no cluster.
    bool const allocated = zone != 0;
    if (allocated && !soundAllocatedState(entry.GetState())) {
        out << " CLT entry bad hash value (index = " << i << " hash = " << hashOf(entry) << ")\n";
        fail(StatusCode::CLT_BadHash);
    }
    if (!allocated) {
        if (cluster != 0) {
            out << " Unallocated CLT entry with invalid cluster number (index = " << i
                << " zoneNumber = " << zone << " clusterNumber = 0x" << Hex8{cluster} << ")\n";
            fail(StatusCode::CLT_InvalidRecord);
        }
        // Without a zone there is no cluster to look up, so the cluster manager is not asked.
        return;
    }
    bool inUse = false;
    if (StatusCode const status = ClusterManager::GetInstance()->GetClusterState(zone, cluster, inUse, iot);
        status != StatusCode::Success) {
        // This failure prints no line of its own. It shows in the count and, if it is the first,
        // in the returned status.
        fail(status);
    } else if (!inUse) {
        out << " CLT entry with unallocated cluster (index = " << i << " zoneNumber = " << zone
            << " clusterNumber = 0x" << Hex8{cluster} << ")\n";
        fail(StatusCode::CLT_InvalidRecord);
    }
}

// The byte offset of a range's n-th entry: 73 to a sector, the pad byte skipped.
uint64_t entryOffset(uint64_t n) {
    // With 512-byte sectors and 7-byte entries, entry 72 lies at 504. Entry 73 lies at 512, not
    // 511, because it opens the next sector.
    uint32_t const perSector = CATLookupTable::kEntriesPerSector;
    return (n / perSector) * CATLookupTable::kSectorBytes + (n % perSector) * sizeof(CATEntry);
}

// Tests the entries of the disk copy of a range until one lies in a chunk never zeroed. False once
// the error count passes the limit.
bool testRangeEntries(CATLookupTable const& table, CachedRange const& range, std::vector<uint8_t> const& disk,
                      std::ostream& out, Tally& tally) {
    // The floor of 1 keeps the division below from dividing by zero: numberOfSectorsPerChunk is
    // set to 0 when the table is unloaded, which can happen while a check is still running.
    uint64_t const chunkBytes = uint64_t{std::max<uint32_t>(CATLookupTable::numberOfSectorsPerChunk, 1)} *
                                CATLookupTable::kSectorBytes;
    uint64_t const entries = uint64_t{range.sectors} * CATLookupTable::kEntriesPerSector;
    for (uint64_t n = 0; n < entries; ++n) {
        CATEntry entry;
        std::memcpy(entry.bytes, disk.data() + entryOffset(n), sizeof entry.bytes);
        testEntryAtOffset(entry, entryOffset(n), out, tally);
        if (tally.overLimit()) {
            return false;
        }
        if (n + 1 == entries) {
            break;  // the next entry is not this range's
        }
        // The byte offset of the next entry counted from the start of the CAT zone, since chunks
        // are numbered from there and a range may begin anywhere in the zone.
        uint64_t const offset = range.firstSector * CATLookupTable::kSectorBytes + entryOffset(n + 1);
        uint64_t const chunkInZone = offset / chunkBytes;
        // The LUN's bitmap runs on through its CAT zones. With 0x600 chunks to a zone, chunk 5 of
        // CAT zone 2 is bit 2 × 1536 + 5 = 3077.
        if (!table.IsChunkZeroed(range.lun,
                                 range.catZoneIndex * CATLookupTable::chunksPerZone + chunkInZone)) {
            out << " Reached uninitialized section of CLT (catZone,currentOffset,rgnOffset)=("
                << range.catZoneIndex << ",0x" << Hex8{offset} << "," << chunkInZone << ")\n";
            // Ends this range only. It is no error, so the function still returns true and the
            // walk goes on to the next range.
            break;
        }
    }
    return true;
}

// Reads the range afresh from its zone, reports a difference from the cached copy and tests the
// entries read. False once the error count passes the limit.
bool checkCachedRange(CATLookupTable const& table, CachedRange const& range,
                      std::vector<unsigned char> const& cached, std::ostream& out, Tally& tally) {
    uint32_t const bytes = range.sectors * CATLookupTable::kSectorBytes;
    std::vector<uint8_t> disk(bytes);
    {
        // The inner block ends the window and its transaction before the entries are tested, as
        // those tests open transactions of their own.
        DataWindow window(bytes, 0, bytes);
        IOTracker iot(IOTracker::ReadOnly);
        // Read through the zone manager and not through mCache, which would hand back the very
        // copy that is to be compared.
        StatusCode status = ZoneManager::GetInstance()->ReadData(
            range.zone, static_cast<unsigned long>(range.firstSector * CATLookupTable::kSectorBytes), window,
            iot);
        DataBuffer flat{bytes, disk.data()};
        if (status == StatusCode::Success) {
            status = window.Read(flat);
        }
        if (status != StatusCode::Success) {
            out << " ERROR: reading CAT entries failed\n";
            tally.record(status);
            // The failure is recorded but not counted, and true lets the walk go on with the next
            // range.
            return true;
        }
    }
    // The form with both ends also reports a difference when the two lengths differ, without
    // reading past the shorter copy.
    if (!std::equal(disk.begin(), disk.end(), cached.begin(), cached.end())) {
        out << " ERROR CAT entries on disk != cache (zone,rangestart,offset,size)=(" << range.zone << ",0x"
            << Hex8{range.firstSector * CATLookupTable::kSectorBytes} << "," << range.firstSector << ","
            << bytes << ") ERROR: cache != disk\nDISK COPY\nCACHE COPY\n";
        tally.record(StatusCode::CLT_CachedDataNotConsistent);
    }
    // The entries are tested even after a difference, and it is the disk copy that is tested, not
    // the cached one.
    return testRangeEntries(table, range, disk, out, tally);
}

}  // namespace

StatusCode CATLookupTable::internalConsistencyCheck(std::ostream& out) {
    if (!diskPackLoaded) {
        return StatusCode::DiskPackNotLoaded;
    }
    // Committed changes still in the journal leave their ranges dirty: flushed, more can be compared.
    J2Manager::GetInstance()->forceFlush(false);
    // One tally serves all LUNs, so the limit holds for the whole check and not for a single zone.
    Tally tally;
    // The count comes from the record, while the record has areas for maxLuns LUNs only. The
    // smaller of the two keeps GetCATZone inside the buffer.
    uint32_t const luns = std::min<uint32_t>(GetNumLuns(), maxLuns);
    for (uint32_t lun = 0; lun < luns; ++lun) {
        for (uint32_t z = 0; z < maxCATZonesPerLun; ++z) {
            uint32_t const zone = GetCATZone(lun, z);
            if (zone == 0) {
                continue;
            }
            IOTracker iot(IOTracker::ReadOnly);
            if (StatusCode const status = checkZone(zone, iot); status != StatusCode::Success) {
                out << "Error: LUN " << lun << " CLT zone entry " << z << " set to invalid zone " << zone
                    << "\n";
                tally.record(status);
                // Gives up the rest of this LUN's zone list. The next LUN is still checked.
                break;
            }
            if (!mCache->SetHoldsRanges(zone)) {
                continue;
            }
            out << "LUN#" << lun << " CLT#" << z << " checking zone " << zone;
            bool aborted = false;
            mCache->WalkCleanRanges(
                zone, iot, [&](uint64_t first, uint32_t count, std::vector<unsigned char> const& cached) {
                    // Returning false stops the walk, and aborted carries the reason out of the
                    // callback. The braces fill CachedRange by position, so their order must
                    // follow its fields.
                    aborted = !checkCachedRange(*this, {lun, z, zone, first, count}, cached, out, tally);
                    return !aborted;
                });
            if (aborted) {
                return tally.abort(out, "\n");
            }
            out << " COMPLETE\n";
        }
    }
    return tally.first;
}

StatusCode CATLookupTable::externalConsistencyCheck(std::ostream& out) {
    if (!diskPackLoaded) {
        return StatusCode::DiskPackNotLoaded;
    }
    Tally tally;
    uint64_t const lbasPerZone = uint64_t(entriesPerCATZone) * lbasPerEntry;
    uint64_t const lbasPerSector = uint64_t(entriesPerSector) * lbasPerEntry;
    uint32_t const luns = std::min<uint32_t>(GetNumLuns(), maxLuns);
    for (uint32_t lun = 0; lun < luns; ++lun) {
        uint64_t const last = GetMaxLbaSupported(lun);
        uint64_t lba = 0;
        // Both z and lba advance on every pass, also past an empty slot, so lba stays the first
        // LBA of CAT zone z. The test against kLunTail comes first because last - kLunTail would
        // wrap round for a smaller LUN.
        for (uint32_t z = 0; z < maxCATZonesPerLun && last > kLunTail && lba < last - kLunTail;
             ++z, lba += lbasPerZone) {
            uint32_t const zone = GetCATZone(lun, z);
            if (zone == 0) {
                continue;
            }
            {
                IOTracker iot(IOTracker::ReadOnly);
                if (StatusCode const status = checkZone(zone, iot); status != StatusCode::Success) {
                    StreamFormatGuard guard(out);
                    out << "Error: CLT zone entry " << z << " set to invalid zone " << zone
                        << " LBA = " << std::hex << lba << std::dec << "\n";
                    tally.record(status);
                    break;
                }
            }
            {
                StreamFormatGuard guard(out);
                out << "LUN#" << lun << " CLT#" << z << " checking zone " << zone << " LBA = " << std::hex
                    << lba << std::dec << " ";
            }
            // A value no chunk number reaches, so the first zeroed chunk counts as a new one.
            uint32_t previousChunk = ~0u;
            uint32_t inChunk = 0;
            for (uint32_t sector = 0; sector < sectorsPerCATZone; ++sector) {
                uint32_t const chunk = chunkOf(z, sector);
                if (!IsChunkZeroed(lun, chunk)) {
                    continue;  // never written: nothing to read
                }
                if (chunk != previousChunk) {
                    out << ":";
                    previousChunk = chunk;
                    inChunk = 0;
                }
                // The count is compared before it is raised, so the pause comes at the 1st, 21st
                // and 41st sector read of a chunk. It gives other tasks a turn during a long
                // check.
                if (inChunk++ % kYieldSectors == 0) {
                    out << ".";
                    taskDelay(1);
                }
                IOTracker iot(IOTracker::ReadOnly);
                CacheTrackerObject* cto = nullptr;
                StatusCode const status = mCache->LockAndLookupRange(zone, sector, 1, cto, iot, 0);
                if (status != StatusCode::Success) {
                    out << ".CATLookupTable: extConstCheck: failed to read zone " << zone << " offset "
                        << sector << " (status = " << status << ")\n";
                    tally.record(status);
                    // An unreadable sector counts as one error, however many entries it holds.
                    ++tally.errors;
                } else {
                    uint8_t bytes[kSectorBytes];
                    DataBuffer flat{kSectorBytes, bytes};
                    (void)cto->mWindow.Read(flat);  // a flat copy: always Success
                    // Unlocked as soon as the copy is made, so the tests below, which call the
                    // zone and cluster managers for each entry, do not hold the cached range.
                    mCache->UnlockRange(*cto);
                    // The sector's first LBA is the zone's first plus the LBAs of the sectors
                    // before it, so skipped sectors leave no shift in the reported addresses.
                    testSectorByLba(bytes, entriesPerSector, lba + sector * lbasPerSector, lbasPerEntry, out,
                                    tally);
                }
                if (tally.overLimit()) {
                    return tally.abort(out, " ");
                }
            }
            out << " COMPLETE\n";
        }
    }
    uint64_t const cmAllocated = ClusterManager::GetInstance()->AllocatedClusters();
    StreamFormatGuard guard(out);
    out << "Allocated entries in CLT: " << std::hex << tally.allocated << std::dec
        << " errored CLT entries: " << tally.errors << "\n";
    out << "Allocated clusters in CM: " << std::hex << cmAllocated << std::dec << "\n";
    // A mismatch is a printed warning only. It is neither recorded nor counted, and the returned
    // status stays as the entries left it.
    if (tally.allocated != cmAllocated) {
        out << "**** WARNING: Allocated cluster count mismatch between CATM and CM ****\n";
    }
    return tally.first;
}
