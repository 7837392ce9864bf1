/*
 * Moves sectors between callers' flat buffers and physical disks by way of the range cache, with
 * the slot number serving as the cache's set. A transfer looks up and locks a view, copies between
 * the buffer and the view's window, then unlocks the view. A write also goes through WriteRange
 * between copy and unlock, which comes back to WriteBackRange here to hand the window to the disk
 * manager. The view must not be touched after the unlock, because UnlockRange may delete it. A
 * console command dumps sectors under a read-only transaction of its own.
 */
#include "journal/DiskLBAMetaDataTracker.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "disk/DiskManager.h"
#include "journal/CacheContexts.h"
#include "journal/MemoryPoolLRU.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

// Callers test this before building a message, so the operands are not formatted while tracing is
// off.
bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// Copies between a flat buffer of `bytes` and the view's window, piece by piece: out of the
// window (toBuffer) or into it.
void copyPieces(DataWindow& window, unsigned char* buffer, uint64_t bytes, bool toBuffer, Trace& trace) {
    uint64_t remaining = bytes;
    unsigned char* piece = nullptr;
    unsigned long length = 0;
    // Stops at whichever ends first, the window or the byte count. For 1536 bytes over pieces of
    // 1024 and 4096, the first pass copies 1024 to offset 0 and the second only 512 to offset
    // 1024, leaving the rest of that piece alone.
    for (DataWindow::iterator it = window.begin(piece, length); !it.AtEnd() && remaining != 0;
         it.GetNext(piece, length)) {
        uint64_t const n = std::min<uint64_t>(remaining, length);
        if (tracing(trace)) {
            trace << "Copying data chunk from cache: remaining " << remaining << ", toCopy " << n
                  << ", blockLen " << length << std::endl;
        }
        // What has been copied so far is the offset into the flat buffer, so no second counter has
        // to be kept in step.
        unsigned char* const at = buffer + (bytes - remaining);
        if (toBuffer) {
            std::memcpy(at, piece, n);
        } else {
            std::memcpy(piece, at, n);
        }
        remaining -= n;
    }
}

// Looks the tracker up on each call, because the command object below is constructed during static
// initialisation and cannot hold a pointer to it.
int dumpDmSectCommandHandler(int argc, char** argv, std::ostream& out) {
    DiskLBAMetaDataTracker* const cache = SystemContext::GetInstance()->diskLBAMetaDataTracker();
    return cache != nullptr ? cache->DumpDmSectCommandHandler(argc, argv, out) : -1;
}

ConsoleCommand dmdumpCommand("dmdump", "read designated Disk, LBA, and numSectors", dumpDmSectCommandHandler);

}  // namespace

DiskLBAMetaDataTracker::DiskLBAMetaDataTracker() : CacheRangeTracker("lDLBATLock", kPoolBlocks, kSectorSize) {
    dlbamdtTraceVRBHEntry << "<<DiskLBAMetaDataTracker\n";
}

DiskLBAMetaDataTracker::~DiskLBAMetaDataTracker() {
    dlbamdtTraceVRBHEntry << "<<~DiskLBAMetaDataTracker\n";
}

StatusCode DiskLBAMetaDataTracker::IsSetAndRangeValid(uint32_t slot, uint64_t lba, uint32_t count) {
    if (slot >= DiskManager::kSlots) {
        return StatusCode::CACHE_InvalidSet;
    }
    DiskManager* const disks = DiskManager::GetInstance();
    // The capacity is consulted only for a ready drive; for others the base class check alone
    // decides.
    if (disks->DriveIsReady(static_cast<unsigned short>(slot))) {
        uint64_t const capacity = disks->GetDriveCapacity(static_cast<unsigned short>(slot));
        // Written as a subtraction because lba + count could wrap. The first test keeps capacity -
        // lba from going below zero. With a capacity of 1000, lba 990 passes with count 10 and
        // fails with 11.
        if (lba > capacity || count > capacity - lba) {
            return StatusCode::CACHE_InvalidRange;
        }
    }
    return CacheRangeTracker::IsSetAndRangeValid(slot, lba, count);
}

// Fills a range from disk. It reads the stored extent, not mRangeBase and mRangeLen, which
// ModifyRange trims without touching the stored fields.
StatusCode DiskLBAMetaDataTracker::ReadRangeNotPresent(uint32_t slot, CacheRangeObject& cro, IOTracker& iot,
                                                       bool) {
    dlbamdtTraceVRBHEntry << "DiskLBAMetaDataTracker::ReadRangeNotPresent" << std::endl;
    if (tracing(dlbamdtTraceVRBLRead)) {
        dlbamdtTraceVRBLRead << "ReadRangeNotPresent: range [" << cro.mStoredBase << ", "
                             << cro.mStoredBase + cro.mStoredLen << ") not present\n";
    }
    DiagnosticContextOf<CROContext> context("ReadRangeNotPresent(DiskLBAMetaData)", &cro);
    // This function must dispose of the store on both paths: AttachData hands it to the range on
    // success, DecRef gives it up on failure.
    DataStore* const store = FreshBlocks(cro);
    StatusCode status;
    {
        // The inner scope ends the window before the store is attached or released. The length is
        // widened to 64 bits before multiplying, so the product does not wrap at 32.
        DataWindow window(*store, 0, static_cast<unsigned long>(uint64_t{cro.mStoredLen} * kSectorSize));
        if (tracing(dlbamdtTraceVRBLRead)) {
            dlbamdtTraceVRBLRead << "ReadRangeNotPresent: PhysicalDisk=" << slot
                                 << ", PhysicalSectorAddress=" << cro.mStoredBase << std::endl;
        }
        status = DiskManager::GetInstance()->ReadData(static_cast<unsigned short>(slot), window,
                                                      cro.mStoredBase, iot);
    }
    if (status == StatusCode::Success) {
        AttachData(cro, store);
    } else {
        store->DecRef();  // the blocks go back to the pool
    }
    dlbamdtTraceVRBHExit << "DiskLBAMetaDataTracker::ReadRangeNotPresent" << std::endl;
    return status;
}

// Reached from WriteRange, which acts on the status: success marks the covered ranges valid,
// failure runs ClearCTO. What goes to disk is the view's window, so it must be filled beforehand.
StatusCode DiskLBAMetaDataTracker::WriteBackRange(uint32_t slot, uint64_t lba, uint32_t count,
                                                  CacheTrackerObject& cto, IOTracker& iot) {
    dlbamdtTraceVRBHEntry << "DiskLBAMetaDataTracker::WriteBackRange" << std::endl;
    if (tracing(dlbamdtTraceVRBLWrite)) {
        dlbamdtTraceVRBLWrite << "Write back range [" << lba << "," << lba + count - 1 << ")\n";
    }
    DiagnosticContextOf<CTOContext> context("WriteBackRange(DiskLBAMetaData)", &cto);
    if (tracing(dlbamdtTraceVRBLWrite)) {
        dlbamdtTraceVRBLWrite << "WriteBackRange: PhysicalDisk=" << slot << ", PhysicalSectorAdress=" << lba
                              << std::endl
                              << "Forking metaIOT for transaction id 0x" << std::hex << iot.getID()
                              << std::dec << std::endl;
    }
    // The write lands in the caller's transaction: the handle is the caller's, marked metadata.
    IOTracker metaIOT(iot);
    metaIOT.setMetaData();
    metaIOT.setCTO(&cto);
    StatusCode const status = DiskManager::GetInstance()->WriteData(static_cast<unsigned short>(slot),
                                                                    cto.mWindow, lba, metaIOT, 0);
    dlbamdtTraceVRBHExit << "DiskLBAMetaDataTracker::WriteBackRange" << std::endl;
    return status;
}

// The buffer must have room for count * kSectorSize bytes. When the lookup fails it is left
// untouched and there is no view to unlock.
StatusCode DiskLBAMetaDataTracker::ReadThroughCache(void* buffer, unsigned long count, unsigned short slot,
                                                    unsigned long long lba, IOTracker& iot) {
    if (tracing(dlbamdtTraceVRBLRead)) {
        dlbamdtTraceVRBLRead << "Reading data through cache from PhysicalDisk " << slot << " startSector "
                             << lba << " sectorCount " << count << std::endl;
    }
    CacheTrackerObject* cto = nullptr;
    StatusCode const status = lockAndLookUp(slot, lba, count, false, cto, iot);
    if (status != StatusCode::Success) {
        return status;
    }
    copyPieces(cto->mWindow, static_cast<unsigned char*>(buffer), uint64_t{count} * kSectorSize, true,
               dlbamdtTraceVRBLRead);
    dlbamdtTraceVRBLRead << "Unlocking data chunk in cache" << std::endl;
    UnlockRange(*cto);
    return status;
}

StatusCode DiskLBAMetaDataTracker::WriteThroughCache(void* buffer, unsigned long count, unsigned short slot,
                                                     unsigned long long lba, bool noRead, IOTracker& iot) {
    if (tracing(dlbamdtTraceVRBLWrite)) {
        dlbamdtTraceVRBLWrite << "Writing data through cache to PhysicalDisk " << slot << " startSector "
                              << lba << " sectorCount " << count << std::endl;
    }
    CacheTrackerObject* cto = nullptr;
    StatusCode status = lockAndLookUp(slot, lba, count, noRead, cto, iot);
    if (status != StatusCode::Success) {
        return status;
    }
    // The new bytes enter the cache before the disk write. If that write fails, ClearCTO clears
    // the window and drops the data of evictable ranges on the LRU.
    copyPieces(cto->mWindow, static_cast<unsigned char*>(buffer), uint64_t{count} * kSectorSize, false,
               dlbamdtTraceVRBLWrite);
    status = WriteRange(*cto, iot);
    dlbamdtTraceVRBLWrite << "Unlocking data chunk in cache" << std::endl;
    // Runs after a failed write too, otherwise the view's locks would stay held. The write's
    // status is still what the caller gets.
    UnlockRange(*cto);
    return status;
}

// A count the cache's 32-bit lengths cannot hold is refused whole, never cut short.
StatusCode DiskLBAMetaDataTracker::lockAndLookUp(unsigned short slot, unsigned long long lba,
                                                 unsigned long count, bool noRead, CacheTrackerObject*& cto,
                                                 IOTracker& iot) {
    // This status stands when the count is too large, and no lookup is made. Narrowed to 32 bits,
    // 0x100000008 sectors would have become 8.
    StatusCode status = StatusCode::CACHE_InvalidLength;
    if (count <= UINT32_MAX) {
        uint32_t const sectors = static_cast<uint32_t>(count);
        status = noRead ? LockAndLookupRangeNoRead(slot, lba, sectors, cto, iot, 0)
                        : LockAndLookupRange(slot, lba, sectors, cto, iot, 0);
    }
    if (status != StatusCode::Success) {
        dlbamdtTraceErrorFlow << "Error during cache lookup" << std::endl;
    }
    return status;
}

// Returns -1 when the request is refused, and 0 once the dump was attempted, even if the read
// failed.
int DiskLBAMetaDataTracker::DumpDmSectCommandHandler(int argc, char** argv, std::ostream& out) {
    if (!SystemContext::GetInstance()->diskPackLoaded()) {
        out << "No disk pack loaded.\n";
        return -1;
    }
    if (argc < 3 || argc > 5) {
        out << "You must specify the physical disk, LBA & number of sectors.\n"
            << "Specify 'fromdisk' to skip the cache.\n"
            << "dmdump <PD> LBA [<numSectors>=1] [fromdisk]\n";
        return -1;
    }
    // Only the last argument is examined, and only its first eight characters.
    bool const fromDisk = argc > 3 && std::strncmp(argv[argc - 1], "fromdisk", 8) == 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 010 means 8. Text that is
    // not a number gives 0.
    unsigned long const slot = std::strtoul(argv[1], nullptr, 0);
    unsigned long long const lba = std::strtoull(argv[2], nullptr, 0);
    // The keyword is discounted before looking for a count. "dmdump 1 0x100 fromdisk" has argc 4,
    // less 1 is 3, so the count is 1; "dmdump 1 0x100 8" stays at 4 and reads 8.
    unsigned long const count = argc - (fromDisk ? 1 : 0) > 3 ? std::strtoul(argv[3], nullptr, 0) : 1;
    // The dump's sectors must fit in the cache's pool beside what it holds.
    if (count > kMaxDumpSectors) {
        out << "numSectors must be at most " << kMaxDumpSectors << ".\n";
        return -1;
    }
    char line[160];
    // The printed end is the last sector itself: LBA 0x100 with 8 sectors shows 0x100-0x107.
    std::snprintf(line, sizeof line, "Reading Physical Disk %lu LBA 0x%llx-0x%llx (%lu sectors) %s\n", slot,
                  lba, lba + count - 1, count, fromDisk ? "via cache (and invalidate) " : "via cache ");
    out << line;
    IOTracker iot(IOTracker::ReadOnly);
    // a console dump: the failed read is printed on out
    (void)dumpSectors(slot, lba, count, iot, fromDisk, out);
    (void)iot.commit();  // a read-only dump: the commit only releases its locks
    return 0;
}
