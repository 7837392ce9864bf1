// The CAT's entries: lookup, write-back and the scan over zeroed chunks.
#include "cat/catlookuptable/CATLookupTable.h"

#include <algorithm>
#include <ostream>

#include "cat/catlookuptable/CLTContext.h"
#include "services/IOTracker.h"
#include "util/DataAssert.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr uint32_t kLookupGranularity = 8;
constexpr uint32_t kPadPosition = CATLookupTable::kEntriesPerSector * sizeof(CATEntry);  // 511

// A byte cursor over a window's pieces.
class WindowCursor {
  public:
    // mIt is declared after mPiece and mLength, and members are initialised in declaration order.
    // The default initialisers therefore run first and window.begin then fills in the first piece.
    // With mIt declared before them, they would reset that piece to null and 0.
    explicit WindowCursor(DataWindow& window) : mIt(window.begin(mPiece, mLength)) {}
    uint8_t& next() {
        // A loop rather than a single test, so that a piece of length 0 is passed over. The
        // reference returned is to the window's own byte, which is what lets the same walk both
        // read and store.
        while (mLength == 0) {
            DATA_ASSERT(!mIt.AtEnd());
            mIt.GetNext(mPiece, mLength);
        }
        --mLength;
        return *mPiece++;
    }
    void skip(uint32_t bytes) {
        while (bytes-- > 0) {
            (void)next();  // a byte skipped, not a status
        }
    }

  private:
    unsigned char* mPiece = nullptr;
    unsigned long mLength = 0;
    DataWindow::iterator mIt;
};

// Visits `count` entry images of the window from byte startByte of its first sector on, 7 bytes
// each, skipping the pad byte at the end of every sector: copy(image, windowBytes).
template <class Copy>
void walkEntries(DataWindow& window, uint32_t startByte, CATEntry* images, uint32_t count, Copy copy) {
    // Entries are taken byte by byte because a piece of the window may end inside one. The
    // position counts within the sector: from slot 72 the walk starts at byte 504, one entry
    // brings it to 511, the pad is stepped over and the next entry begins at byte 0 of the
    // following sector.
    WindowCursor cursor(window);
    cursor.skip(startByte);
    uint32_t position = startByte;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint8_t& byte : images[i].bytes) {
            copy(byte, cursor.next());
        }
        position += sizeof(CATEntry);
        if (position == kPadPosition) {
            if (i + 1 < count) {
                (void)cursor.next();  // the pad byte, skipped
            }
            position = 0;
        }
    }
}

}  // namespace

void CATEntry::SetZoneNumber(uint32_t zoneNumber) {
    // A larger number would spill into bits 6 and 7 of bytes[1], which hold the two lowest bits of
    // the cluster number. Zone 0x1234 on an entry with cluster 3 gives bytes 0x34 and 0xD2, the
    // cluster left as it was.
    DATA_ASSERT_BINARY(zoneNumber, <, (1 << 14));
    bytes[0] = uint8_t(zoneNumber);
    bytes[1] = uint8_t((bytes[1] & 0xC0) | (zoneNumber >> 8));
}

// The value printed as HashKey is the state in the low byte and the change tick in the high one:
// state 1 with tick 5 prints the value 0x501.
void CATEntry::Dump(std::ostream& out) const {
    out << "Zone: " << GetZoneNumber() << " Cluster: " << HexPrint(GetClusterNumber())
        << " HashKey: " << HexPrint(uint32_t(bytes[4] | bytes[5] << 8))
        << " Timestamp: " << HexPrint(uint32_t(bytes[6])) << "\n";
}

std::ostream& operator<<(std::ostream& out, CATEntry const& entry) {
    entry.Dump(out);
    return out;
}

// Chunks are numbered through the whole LUN, chunksPerZone for each CAT zone. Sectors left over
// after the zone's last full chunk count as part of that chunk, hence the minimum. Needs a loaded
// table, as the divisor is 0 without one.
uint32_t CATLookupTable::chunkOf(unsigned long catZoneIndex, unsigned long sector) const {
    uint32_t const perZone = chunksPerZone;
    uint32_t const inZone = std::min<uint32_t>(uint32_t(sector / numberOfSectorsPerChunk), perZone - 1);
    return uint32_t(catZoneIndex * perZone + inZone);
}

// sectorCount must be at least 1, or the second test would look at the sector before the range.
bool CATLookupTable::GetCatEntryInitStatus(unsigned long lun, unsigned long firstSector,
                                           unsigned long sectorCount, unsigned long catZoneIndex) const {
    return IsChunkZeroed(lun, chunkOf(catZoneIndex, firstSector)) &&
           IsChunkZeroed(lun, chunkOf(catZoneIndex, firstSector + sectorCount - 1));
}

StatusCode CATLookupTable::lockSectors(uint32_t zone, uint32_t first, uint32_t count,
                                       CacheTrackerObject*& cto, IOTracker& tracker) {
    cto = nullptr;
    return mCache->LockAndLookupRange(zone, first, count, cto, tracker, kLookupGranularity);
}

void CATLookupTable::release(CATEntries& entries) {
    // The window goes first, since it describes sectors that are no longer held once unlocked.
    // Each hold is nulled as it ends, so a second release, as when Complete follows a lookup that
    // already let go, does nothing.
    entries.window.clear();
    for (CacheTrackerObject** cto : {&entries.pCto, &entries.pCto2}) {
        if (*cto != nullptr) {
            mCache->UnlockRange(**cto);
            *cto = nullptr;
        }
    }
}

StatusCode CATLookupTable::GetCATEntry(CATEntries& entries, unsigned long lun, unsigned long long lba,
                                       unsigned long n, IOTracker& tracker) {
    DATA_ASSERT(diskPackLoaded);
    DATA_ASSERT_BINARY(lun, <, maxLuns);
    DATA_ASSERT_BINARY(n, <=, CATEntries::kMaxEntries);
    DiagnosticContextOf<CLTContext> const context(lun, lba, n, tracker, entries);
    // With 8 LBAs per entry, LBA 800 is entry 100: sector 1, slot 27 of its zone. A request for
    // 258 entries from there needs (27 + 258 + 72) / 73 = 4 sectors.
    uint64_t const entry = lba / lbasPerEntry;
    uint64_t const zoneIndex = entry / entriesPerCATZone;
    uint32_t const inZone = uint32_t(entry % entriesPerCATZone);
    uint32_t const first = inZone / entriesPerSector;
    uint32_t const offset = inZone % entriesPerSector;
    Placement at{};
    at.sectors = (offset + uint32_t(n) + entriesPerSector - 1) / entriesPerSector;
    entries.catEntryOffset = offset;
    entries.numCATEntries = uint32_t(n);
    // Overwritten without unlocking: the previous request in this object must have been ended by
    // Complete, or its ranges would stay locked. Set before the range check so that a refused
    // lookup leaves no stale pointers for a later release.
    entries.pCto = nullptr;
    entries.pCto2 = nullptr;
    entries.window.clear();
    if (zoneIndex >= maxCATZonesPerLun) {
        return StatusCode::CLT_ZoneIndexOutOfRange;
    }
    placeEntries(entries, lun, uint32_t(zoneIndex), first, at);
    CopyPlan const plan = planCopy(at, first, offset, n);
    if (at.headZeroed && !at.tailZeroed) {
        // A zeroed head with a tail still to copy never runs into the next zone (checked here so
        // that a report names the lookup).
        bool const catEntriesCrossZones = at.cross;
        DATA_ASSERT_BINARY(catEntriesCrossZones, !=, true);
    }
    return lockAndCopy(entries, at, plan, n, tracker);
}

void CATLookupTable::placeEntries(CATEntries& entries, unsigned long lun, uint32_t z, uint32_t first,
                                  Placement& at) {
    // Everything the lookup needs from the record is read in one hold. It stays true after the
    // lock is let go because the caller's lCATMLock keeps the record from changing.
    rCLTLock.Lock();
    if (first + at.sectors > sectorsPerCATZone) {
        at.cross = true;
        // A run of 3 sectors starting at the zone's last sector has an excess of 2: one sector
        // stays in this zone and secondZoneBytes becomes 1024.
        uint32_t const excess = first + at.sectors - sectorsPerCATZone;
        // Past the LUN's last CAT zone nextMissing keeps its default of true, so the entries there
        // read as zero; only a writing Update refuses them, with CLT_ZoneIndexOutOfRange.
        if (z + 1 < maxCATZonesPerLun) {
            at.nextZone = GetCATZone(lun, z + 1);
            at.nextMissing = at.nextZone == 0 || !GetCatEntryInitStatus(lun, 0, excess, z + 1);
        }
        entries.secondZoneBytes = excess * kSectorBytes;
        at.sectors -= excess;
    } else {
        entries.secondZoneBytes = 0;
    }
    at.firstZone = GetCATZone(lun, z);
    uint32_t const headChunk = chunkOf(z, first);
    uint32_t const tailChunk = chunkOf(z, first + at.sectors - 1);
    // A zone not created yet counts as unzeroed at both ends, so nothing of it is locked and its
    // entries read as zero.
    at.headZeroed = at.firstZone != 0 && IsChunkZeroed(lun, headChunk);
    at.tailZeroed = at.firstZone != 0 && IsChunkZeroed(lun, tailChunk);
    if (tailChunk == headChunk) {
        at.tailZeroed = at.headZeroed;
    }
    // Back to a sector within the zone: the chunks of the zones before it are taken off first.
    at.tailChunkSector = (tailChunk - z * chunksPerZone) * numberOfSectorsPerChunk;
    entries.catEntriesCrossZones = at.cross;
    entries.lun = uint32_t(lun);
    entries.firstSector = first;
    entries.firstZoneSectors = at.sectors;
    entries.catZoneIndex = z;
    rCLTLock.LockRelease();
}

// The split between entries taken as zero and entries copied from locked sectors.
CATLookupTable::CopyPlan CATLookupTable::planCopy(Placement const& at, uint32_t first, uint32_t offset,
                                                  unsigned long n) const {
    CopyPlan plan{};
    // When the run crosses, the sectors kept in the first zone set the limit: one sector from slot
    // 27 gives 46 entries, and of 100 asked for, 54 come from the next zone.
    plan.firstZoneEntries = std::min<uint32_t>(at.sectors * entriesPerSector - offset, uint32_t(n));
    plan.lockFirst = first;
    plan.lockCount = at.sectors;
    plan.startByte = offset * sizeof(CATEntry);
    if (!at.headZeroed) {
        if (!at.tailZeroed) {
            plan.lockCount = 0;
            // Nothing to copy from the first zone, but from still points past its entries, so that
            // those of a readable next zone land in their right places.
            plan.from = plan.firstZoneEntries;
        } else {
            // Only the tail chunk can be read, from its first sector on. With first 62, tail chunk
            // at 64, slot 10 and 258 entries over 4 sectors, sectors 64 and 65 are locked, from is
            // 73 * 2 - 10 = 136 and 122 entries are copied.
            plan.lockFirst = at.tailChunkSector;
            plan.lockCount = first + at.sectors - plan.lockFirst;
            plan.from = std::min<uint32_t>(entriesPerSector * (plan.lockFirst - first) - offset, uint32_t(n));
            plan.copied = plan.firstZoneEntries - plan.from;
            plan.startByte = 0;
        }
    } else if (!at.tailZeroed) {
        // The reverse case: only sectors before the tail chunk are locked. With the same numbers
        // these are 62 and 63, giving the first 136 entries.
        plan.lockCount = at.tailChunkSector - first;
        plan.copied = std::min<uint32_t>(plan.lockCount * entriesPerSector - offset, uint32_t(n));
    } else {
        plan.copied = plan.firstZoneEntries;
    }
    // The window then holds at most the next zone's sectors, whose entries begin at slot 0.
    if (plan.lockCount == 0) {
        plan.startByte = 0;
    }
    plan.lockSecond = at.cross && !at.nextMissing;
    if (plan.lockSecond) {
        // One from and one count describe the whole copy, so the next zone's entries must directly
        // follow the copied ones of the first zone. GetCATEntry's assertion excludes the case with
        // a gap between them.
        plan.copied += uint32_t(n) - plan.firstZoneEntries;
    }
    return plan;
}

StatusCode CATLookupTable::lockAndCopy(CATEntries& entries, Placement const& at, CopyPlan const& plan,
                                       unsigned long n, IOTracker& tracker) {
    // Zeroes go in first, and the copy then overwrites only its own part.
    if (plan.copied < n) {
        std::fill(std::begin(entries.entries), std::begin(entries.entries) + n, CATEntry{});
    }
    if (plan.lockCount > 0) {
        if (StatusCode const status =
                lockSectors(at.firstZone, plan.lockFirst, plan.lockCount, entries.pCto, tracker);
            status != StatusCode::Success) {
            entries.pCto = nullptr;
            return status;
        }
        entries.window.add(entries.pCto->mWindow);
    }
    if (plan.lockSecond) {
        uint32_t const count = entries.secondZoneBytes / kSectorBytes;
        if (StatusCode const status = lockSectors(at.nextZone, 0, count, entries.pCto2, tracker);
            status != StatusCode::Success) {
            entries.pCto2 = nullptr;
            // The first zone's range may be locked by now; letting it go keeps the rule that a
            // failed lookup holds nothing.
            release(entries);
            return status;
        }
        entries.window.add(entries.pCto2->mWindow);
    }
    if (plan.copied > 0) {
        walkEntries(entries.window, plan.startByte, entries.entries + plan.from, plan.copied,
                    [](uint8_t& image, uint8_t& stored) { image = stored; });
    }
    entries.filled = true;
    if (plan.copied < n) {
        // Update locks them again once the zones exist and the chunks are zeroed.
        release(entries);
    }
    return StatusCode::Success;
}

// Works from the place GetCATEntry saved in entries, so it must follow a successful lookup under
// the same hold of lCATMLock, an exclusive one when writing.
StatusCode CATLookupTable::Update(CATEntries& entries, bool write, IOTracker& tracker) {
    if (!write) {
        return StatusCode::Success;
    }
    DiagnosticContextOf<CLTContext2> const context(entries, tracker);
    unsigned long const lun = entries.lun;
    uint32_t const z = entries.catZoneIndex;
    {
        // Tested before anything is created, so a run past the last zone changes nothing.
        if (entries.catEntriesCrossZones && z + 1 >= maxCATZonesPerLun) {
            return StatusCode::CLT_ZoneIndexOutOfRange;
        }
        // Without rCLTLock: a zone's making and a chunk's zeroing take the zone table's and the
        // disks' region locks, which the transaction may hold already and which come first.
        // lCATMLock, held exclusively, keeps any other task from doing the same meanwhile (the
        // compactor, which holds it not, rewrites only entries of zeroed chunks).
        StatusCode status = StatusCode::Success;
        if (entries.catEntriesCrossZones) {
            uint32_t const sectors = entries.secondZoneBytes / kSectorBytes;
            if (zoneMissing(lun, z + 1)) {
                status = CreateCATZone(lun, z + 1, tracker);
            }
            // Zeroing must come before the store: a chunk marked zeroed is read from disk as it
            // stands, neighbours of the written entries included.
            if (status == StatusCode::Success && !chunksZeroed(lun, 0, sectors, z + 1)) {
                status = CleanCATZone(lun, z + 1, 0, sectors, tracker);
            }
        }
        if (status == StatusCode::Success && zoneMissing(lun, z)) {
            status = CreateCATZone(lun, z, tracker);
        }
        if (status == StatusCode::Success &&
            !chunksZeroed(lun, entries.firstSector, entries.firstZoneSectors, z)) {
            status = CleanCATZone(lun, z, entries.firstSector, entries.firstZoneSectors, tracker);
        }
        if (status != StatusCode::Success) {
            return status;
        }
    }
    if (entries.pCto == nullptr) {
        if (StatusCode const status = lockSectors(GetCATZone(lun, z), entries.firstSector,
                                                  entries.firstZoneSectors, entries.pCto, tracker);
            status != StatusCode::Success) {
            entries.pCto = nullptr;
            return status;
        }
        // The window is rebuilt rather than added to, since the first zone's sectors must come
        // before the next zone's for the walk to match images to slots.
        entries.window.clear();
        entries.window.add(entries.pCto->mWindow);
        if (entries.pCto2 != nullptr) {
            entries.window.add(entries.pCto2->mWindow);
        }
    }
    if (entries.catEntriesCrossZones && entries.pCto2 == nullptr) {
        if (StatusCode const status = lockSectors(
                GetCATZone(lun, z + 1), 0, entries.secondZoneBytes / kSectorBytes, entries.pCto2, tracker);
            status != StatusCode::Success) {
            entries.pCto2 = nullptr;
            release(entries);
            return status;
        }
        entries.window.add(entries.pCto2->mWindow);
    }
    // Both ranges are whole sectors and the next zone's start at its sector 0, so the walk passes
    // from one zone to the other as from any sector to the next.
    walkEntries(entries.window, entries.catEntryOffset * sizeof(CATEntry), entries.entries,
                entries.numCATEntries, [](uint8_t& image, uint8_t& stored) { stored = image; });
    StatusCode status = mCache->WriteRange(*entries.pCto, tracker);
    if (status == StatusCode::Success && entries.catEntriesCrossZones) {
        status = mCache->WriteRange(*entries.pCto2, tracker);
    }
    if (status != StatusCode::Success) {
        dbgPrintf(".CATLookupTable", "Error: writing CAT entries failed\n");
    }
    return status;
}

StatusCode CATLookupTable::Complete(CATEntries& entries, IOTracker& tracker, bool write) {
    StatusCode const status = Update(entries, write, tracker);
    // Runs after a failed Update too, which may return with ranges still locked.
    release(entries);
    entries.filled = false;
    return status;
}

bool CATLookupTable::FindCATEntryRuns(ActiveCATEntries& run, unsigned long long endLba, IOTracker&) {
    DATA_ASSERT(diskPackLoaded);
    // LBAs covered by one chunk: with 64 sectors per chunk, 8 * 73 * 64 = 37376. maxLba is the
    // highest LBA itself, so limit counts its chunk too: 99999 gives 2 + 1 = 3 chunks.
    uint64_t const width = uint64_t(lbasPerEntry) * entriesPerSector * numberOfSectorsPerChunk;
    uint64_t const highest = maxLba;
    uint64_t const limit = highest / width + 1;
    rCLTLock.Lock();
    unsigned long lun = run.lun;
    uint64_t p = run.lba + run.count;
    if (p >= highest) {
        ++lun;
        p = 0;
    }
    if (lun >= maxLuns) {
        rCLTLock.LockRelease();
        return false;
    }
    uint64_t const entry = p / lbasPerEntry;
    uint64_t chunk = chunkOf(entry / entriesPerCATZone, (entry % entriesPerCATZone) / entriesPerSector);
    for (;;) {
        // endLba is compared with the position inside whichever LUN the scan has reached, and
        // bounds only where a run may start; its length is not cut there. When false is returned,
        // run is left unchanged.
        if (p >= endLba) {
            rCLTLock.LockRelease();
            return false;
        }
        if (IsChunkZeroed(lun, chunk)) {
            break;
        }
        if (++chunk == limit) {
            chunk = 0;
            p = 0;
            if (++lun >= maxLuns) {
                rCLTLock.LockRelease();
                return false;
            }
        } else {
            p = chunk * width;
        }
    }
    uint64_t length = 0;
    bool atClearBit = true;
    // The first chunk is known to be zeroed, so the length is at least one chunk before
    // corrections.
    for (uint64_t c = chunk; IsChunkZeroed(lun, c); ++c) {
        length += width;
        if (c + 1 == limit) {
            // The LUN may end inside its last chunk, so the sum of whole chunks is replaced by the
            // exact distance from p, highest LBA included.
            length = highest - p + 1;
            atClearBit = false;
            break;
        }
    }
    if (atClearBit) {
        // The sum counted the first chunk whole though p may lie inside it. At a width of 37376, p
        // = 40000 with only chunk 1 zeroed gives 37376 - 2624 = 34752, ending at 74752, where
        // chunk 2 starts. The other exit already measures from p.
        length -= p % width;
    }
    rCLTLock.LockRelease();
    run.lun = uint32_t(lun);
    run.lba = p;
    // A longer run is cut to what count can hold; the next call goes on from lba + count, in
    // mid-chunk if need be, and returns the rest.
    run.count = uint32_t(std::min<uint64_t>(length, 0xFFFFFFFF));
    return true;
}
