/*
 * Caches sectors of zones in ranges that are locked while in use, and moves data between flat
 * buffers, that cache and the zone manager. A read or write locks its range, copies through the
 * range's window and unlocks it; absent data is filled by a zone read, and write-back joins the
 * caller's transaction. Clearing a section goes round the cache: cached ranges are invalidated,
 * zeros are written straight to the zone and the drives are flushed. The console command "zmdump"
 * reaches the same cache through the system context.
 */
#include "zone/ZoneMetaDataTracker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "journal/CacheContexts.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DataWindowCursor.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

namespace {

// Callers test this before building a message, so the formatting is skipped unless both the global
// switch and this trace are on.
bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

int dumpZmSectCommandHandler(int argc, char** argv, std::ostream& out) {
    // Looked up on each call rather than kept, because the command outlives any one tracker; null
    // is answered as no pack loaded.
    ZoneMetaDataTracker* const cache = SystemContext::GetInstance()->metaDataTracker();
    if (cache == nullptr) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    return cache->DumpZmSectCommandHandler(argc, argv, out);
}

ConsoleCommand zmdumpCommand("zmdump", "read designated Zone, Sector number and numSectors",
                             dumpZmSectCommandHandler);

// Copies between the flat buffer and the view's window piece by piece, tracing each piece.
void copyPieces(CacheTrackerObject& cto, uint8_t* buffer, unsigned long bytes, bool intoWindow,
                Trace& trace) {
    // The window may consist of several separate pieces, so each memcpy stops at the end of the
    // current piece or of the request, whichever comes first. With pieces of 512 bytes, a request
    // for 1280 is copied as 512, 512 and 256. If the window ends first, the loop stops and the
    // caller is not told.
    DataWindowCursor cursor(cto.mWindow);
    for (unsigned long remaining = bytes; remaining != 0 && !cursor.AtEnd();) {
        unsigned long const pieceLength = cursor.Available();
        unsigned long const toCopy = std::min(pieceLength, remaining);
        if (tracing(trace)) {
            trace << "Copying data chunk " << (intoWindow ? "to" : "from") << " cache: remaining "
                  << remaining << ", toCopy " << toCopy << ", blockLen " << pieceLength << std::endl;
        }
        if (intoWindow) {
            std::memcpy(cursor.Data(), buffer, toCopy);
        } else {
            std::memcpy(buffer, cursor.Data(), toCopy);
        }
        buffer += toCopy;
        remaining -= toCopy;
        cursor.Advance(toCopy);
    }
}

}  // namespace

ZoneMetaDataTracker::ZoneMetaDataTracker() : CacheRangeTracker("lZMDTLock", kPoolBlocks, kBlockSize) {}

ZoneMetaDataTracker::~ZoneMetaDataTracker() = default;

// Offsets here and in writeZone are in bytes and 32 bits wide, so callers must convert from
// sectors and stay below 4 GiB in the zone.
StatusCode ZoneMetaDataTracker::readZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data,
                                         IOTracker& iot) {
    return ZoneManager::GetInstance()->ReadData(zone, zoneOffset, data, iot);
}

StatusCode ZoneMetaDataTracker::writeZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data,
                                          IOTracker& iot) {
    return ZoneManager::GetInstance()->WriteData(zone, zoneOffset, data, iot);
}

StatusCode ZoneMetaDataTracker::flushZone(uint32_t zone, IOTracker& iot) {
    return ZoneManager::GetInstance()->FlushZone(zone, iot);
}

// Fills a range that has no data yet: fresh blocks are read from the zone and become the range's
// data only if the whole read succeeds.
StatusCode ZoneMetaDataTracker::ReadRangeNotPresent(uint32_t zone, CacheRangeObject& cro, IOTracker& iot,
                                                    bool) {
    DiagnosticContextOf<CROContext> context("ReadRangeNotPresent(zoneMetaData)", &cro);
    DataStore* const store = FreshBlocks(cro);
    StatusCode status;
    {
        // The inner scope ends this view of the store before the store is handed over or released
        // below.
        DataWindow window(*store, 0, static_cast<unsigned long>(uint64_t{cro.mStoredLen} * kSectorSize));
        status = readZone(zone, uint32_t(cro.mStoredBase * kSectorSize), window, iot);
    }
    if (status == StatusCode::Success) {
        AttachData(cro, store);
    } else {
        // After a failed read nothing else takes the store, so its reference is dropped here;
        // without this the blocks would leak.
        store->DecRef();
    }
    return status;
}

// The unnamed length is not used: the window of cto decides how many bytes are written, starting
// at lba.
StatusCode ZoneMetaDataTracker::WriteBackRange(uint32_t zone, uint64_t lba, uint32_t, CacheTrackerObject& cto,
                                               IOTracker& iot) {
    DiagnosticContextOf<CTOContext> context("WriteBackRange(zoneMetaData)", &cto);
    // The sectors join the caller's transaction: the handle is the caller's, marked metadata.
    IOTracker metaIOT(iot);
    metaIOT.setMetaData();
    metaIOT.setCTO(&cto);
    return writeZone(zone, uint32_t(lba * kSectorSize), cto.mWindow, metaIOT);
}

// The buffer must hold sectors * kSectorSize bytes. byteOffset is divided down to a sector number,
// so it must be a multiple of the sector size: with 512-byte sectors, 1300 would start at sector
// 2, byte 1024. When the lookup fails, the buffer is left untouched and there is no range to
// unlock.
StatusCode ZoneMetaDataTracker::ReadThroughCache(void* buffer, unsigned long sectors, unsigned long zone,
                                                 unsigned long byteOffset, IOTracker& iot) {
    if (tracing(zmdtTraceVRBLRead)) {
        zmdtTraceVRBLRead << "Reading data through cache from Zone " << zone << " offset " << byteOffset
                          << " sectorCount " << sectors << std::endl;
    }
    CacheTrackerObject* cto = nullptr;
    StatusCode const status =
        LockAndLookupRange(uint32_t(zone), byteOffset / kSectorSize, uint32_t(sectors), cto, iot, 0);
    if (status != StatusCode::Success) {
        zmdtTraceErrorFlow << "Error during cache lookup" << std::endl;
        return status;
    }
    copyPieces(*cto, static_cast<uint8_t*>(buffer), sectors * kSectorSize, false, zmdtTraceVRBLRead);
    if (tracing(zmdtTraceVRBLRead)) {
        zmdtTraceVRBLRead << "Unlocking data chunk in cache" << std::endl;
    }
    // Unlocked only after the copy, since the lock is what keeps the window's contents steady
    // while they are read.
    UnlockRange(*cto);
    return StatusCode::Success;
}

StatusCode ZoneMetaDataTracker::WriteThroughCache(void* buffer, unsigned long sectors, unsigned long zone,
                                                  unsigned long byteOffset, IOTracker& iot) {
    if (tracing(zmdtTraceVRBLWrite)) {
        zmdtTraceVRBLWrite << "Writing data through cache from Zone " << zone << " offset " << byteOffset
                           << " sectorCount " << sectors << std::endl;
    }
    CacheTrackerObject* cto = nullptr;
    StatusCode status =
        LockAndLookupRange(uint32_t(zone), byteOffset / kSectorSize, uint32_t(sectors), cto, iot, 0);
    if (status != StatusCode::Success) {
        zmdtTraceErrorFlow << "Error during cache lookup" << std::endl;
        return status;
    }
    copyPieces(*cto, static_cast<uint8_t*>(buffer), sectors * kSectorSize, true, zmdtTraceVRBLWrite);
    // Runs while the range is still locked, so no other user of the range comes between the copy
    // and the write. The unlock below follows on failure too, and the caller gets this status.
    status = WriteRange(*cto, iot);
    if (tracing(zmdtTraceVRBLWrite)) {
        zmdtTraceVRBLWrite << "Unlocking data chunk in cache" << std::endl;
    }
    UnlockRange(*cto);
    return status;
}

// Invalidation comes before the writes because the zeros bypass the cache; a range left cached
// would go on serving the old contents.
StatusCode ZoneMetaDataTracker::ClearZoneSection(unsigned long zone, unsigned long long firstSector,
                                                 unsigned long sectors, IOTracker& iot) {
    // Refused only for an empty range (nothing cached, nothing written below) or one past 2^64 sectors
    // (whose writes below fail); busy ranges are waited for.
    (void)InvalidateRange(uint32_t(zone), firstSector, uint32_t(sectors), iot);
    // One zeroed buffer serves every piece, so memory use does not grow with the section. The last
    // piece is a shorter view of it: if kClearPieceSectors were 64, then 150 sectors would go out
    // as 64, 64 and 22.
    DataWindow zeros(1, kClearPieceSectors * kSectorSize, 0, kClearPieceSectors * kSectorSize);
    zeros.ZeroInit();
    for (unsigned long done = 0; done < sectors;) {
        unsigned long const piece = std::min(sectors - done, kClearPieceSectors);
        DataWindow chunk(zeros, 0, piece * kSectorSize);
        StatusCode const status =
            writeZone(uint32_t(zone), uint32_t((firstSector + done) * kSectorSize), chunk, iot);
        // The first failure ends the clearing without a flush; pieces already written are not
        // restored.
        if (status != StatusCode::Success) {
            zmdtTraceErrorFlow << "Clearing zone - write failed" << std::endl;
            return status;
        }
        done += piece;
    }
    // A single flush after the last piece covers them all, so Success also means that the write
    // caches of the zone's disks were flushed. It runs even when sectors is 0.
    StatusCode const status = flushZone(uint32_t(zone), iot);
    if (status != StatusCode::Success) {
        zmdtTraceErrorFlow << "Clearing zone - flush failed" << std::endl;
    }
    return status;
}

int ZoneMetaDataTracker::DumpZmSectCommandHandler(int argc, char** argv, std::ostream& out) {
    if (!SystemContext::GetInstance()->diskPackLoaded()) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    // argc includes the command's own name, so two to four operands are accepted.
    if (argc < 3 || argc > 5) {
        out << "You must specify the zone, sector & number of sectors.\n"
            << "Specify 'fromdisk' to skip the cache.\n"
            << "zmdump <Zone> <Sector> [<numSectors>=1] [fromdisk]" << std::endl;
        return -1;
    }
    // The keyword counts only as the last argument, after zone and sector, and is then left out
    // when looking for a count. "zmdump 5 16 fromdisk" has argc 4, less 1 is 3, so count is 1;
    // "zmdump 5 16 8 fromdisk" leaves 4, so count is 8.
    bool const fromDisk = argc > 3 && std::strncmp(argv[argc - 1], "fromdisk", 8) == 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal. Text that is no number becomes
    // 0, which selects zone 0 or sector 0 but is refused as a count.
    auto const zone = uint32_t(std::strtoul(argv[1], nullptr, 0));
    unsigned long long const sector = std::strtoull(argv[2], nullptr, 0);
    uint32_t const count = argc - (fromDisk ? 1 : 0) > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 0)) : 1;
    // The sectors must fit in the pool beside what it holds, and their byte offsets in 32 bits.
    constexpr unsigned long long kZoneSectors = (1ull << 32) / kSectorSize;
    // sector is tested before the subtraction so that the difference cannot wrap below zero, and
    // count is compared with the room left so that no sum can overflow. With 512-byte sectors a
    // zone has 8388608 of them, so sector 8388606 allows a count of at most 2.
    if (count == 0 || count > kMaxDumpSectors || sector >= kZoneSectors || count > kZoneSectors - sector) {
        out << "numSectors must be 1 to " << kMaxDumpSectors << ", inside the zone." << std::endl;
        return -1;
    }
    out << "Reading Zone " << zone << " Sector " << HexPrint(sector, false) << "-"
        << HexPrint(sector + count - 1, false) << " (" << count << " sectors) "
        << (fromDisk ? "via cache (and invalidate) " : "via cache ") << std::endl;
    IOTracker iot(IOTracker::ReadOnly);
    (void)dumpSectors(zone, sector, count, iot, fromDisk, out);  // a failed read is printed on out
    (void)iot.commit();  // a read-only dump: the commit only releases its locks
    // The result tells only that the arguments were accepted; a failed read also returns 0.
    return 0;
}
