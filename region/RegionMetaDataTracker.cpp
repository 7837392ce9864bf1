/*
 * Moves cached sector ranges between pool blocks and the region manager by turning a flat element
 * number into a region and a byte offset. Absent ranges arrive in ReadRangeNotPresent, which fills
 * a fresh store and hands it to the range. Both kinds of write meet in WriteBackRangeInternal,
 * where a flag picks the handle passed on, and WriteRangeUserData then settles whether the view's
 * data stays cached. The console dump goes the opposite way, from region and sector to an element.
 * The region size is taken from the pack information at each call, so nothing here works until
 * that is set.
 */
#include "region/RegionMetaDataTracker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "journal/CacheContexts.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

// Callers test this before building a message, so the formatting is skipped unless tracing as a
// whole and the given trace are both on.
bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// The instance is looked up at each call, not when the command is set up, because the command
// object below has static lifetime and may be built before any cache exists.
int dumpRmSectCommandHandler(int argc, char** argv, std::ostream& out) {
    RegionMetaDataTracker* const cache = SystemContext::GetInstance()->regionMetaDataTracker();
    if (cache == nullptr) {
        out << "No disk pack loaded.\n";
        return -1;
    }
    return cache->DumpRmSectCommandHandler(argc, argv, out);
}

ConsoleCommand rmdumpCommand("rmdump", "read designated Disk, Region, Sector number and numSectors",
                             dumpRmSectCommandHandler);

}  // namespace

// The pool comes to 2400 blocks of nine sectors, 21,600 sectors in all, which is what limits a
// single dump to half of that, 10,800.
RegionMetaDataTracker::RegionMetaDataTracker() : CacheRangeTracker("lRMDTLock", kPoolBlocks, kBlockSize) {
    rmdtTraceVRBHEntry << "<<RegionMetaDataTracker\n";
}

RegionMetaDataTracker::~RegionMetaDataTracker() {
    rmdtTraceVRBHEntry << "<<~RegionMetaDataTracker\n";
}

void RegionMetaDataTracker::Dump(std::ostream& os, bool full) {
    CacheRangeTracker::Dump(os, full);
}

// The product is formed in 64 bits and then split by division and remainder. With regions of
// 1,048,576 bytes, element 6149 is byte 3,148,288, which gives region 3 and offset 2560. On false,
// which also keeps the division from a zero divisor, region and offset are left as they were.
bool RegionMetaDataTracker::regionOf(uint64_t element, uint32_t& region, uint32_t& offset) {
    uint64_t const regionBytes = SystemDrivePackInfo.GetRegionSize();
    if (regionBytes == 0) {
        return false;
    }
    uint64_t const byte = element * kSectorSize;
    region = uint32_t(byte / regionBytes);
    offset = uint32_t(byte % regionBytes);
    return true;
}

ExtendingLockObject* RegionMetaDataTracker::LockBeforeRanges() {
    return &RegionManager::GetInstance()->MapLock();
}

StatusCode RegionMetaDataTracker::ReadRangeNotPresent(uint32_t ld, CacheRangeObject& cro, IOTracker& iot,
                                                      bool) {
    rmdtTraceVRBHEntry << "RegionMetaDataTracker::ReadRangeNotPresent" << std::endl;
    if (tracing(rmdtTraceVRBLRead)) {
        rmdtTraceVRBLRead << "ReadRangeNotPresent: range [" << cro.mStoredBase << ", "
                          << cro.mStoredBase + cro.mStoredLen << ") not present\n";
    }
    DiagnosticContextOf<CROContext> context("ReadRangeNotPresent(RegionMetaData)", &cro);
    uint32_t region = 0;
    uint32_t offset = 0;
    // Only the first stored sector is mapped, and the whole range then goes to one ReadData call.
    // This relies on a range staying within one region. The test comes before FreshBlocks, so a
    // refusal leaves no blocks to hand back.
    if (!regionOf(cro.mStoredBase, region, offset)) {
        rmdtTraceErrorFlow << "ReadRangeNotPresent: the pack has no region size" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    DataStore* const store = FreshBlocks(cro);
    StatusCode status;
    {
        // The inner scope ends the window's life before the store is attached to the range; status
        // is declared outside so that it outlives the window.
        DataWindow window(*store, 0, static_cast<unsigned long>(uint64_t{cro.mStoredLen} * kSectorSize));
        if (tracing(rmdtTraceVRBLRead)) {
            rmdtTraceVRBLRead << "ReadRangeNotPresent: LogicalDisk=" << ld << ", RegionNumber=" << region
                              << ", RegionOffset" << offset << std::endl;
        }
        status = RegionManager::GetInstance()->ReadData(static_cast<unsigned short>(ld), region, offset,
                                                        window, iot);
    }
    // Past FreshBlocks, both outcomes hand the store to the range. An early return added between
    // the two would leave it unattached.
    if (status == StatusCode::Success) {
        AttachData(cro, store);
    } else {
        AttachFailedData(cro, store);
    }
    rmdtTraceVRBHExit << "RegionMetaDataTracker::ReadRangeNotPresent" << std::endl;
    return status;
}

StatusCode RegionMetaDataTracker::WriteBackRange(uint32_t ld, uint64_t lba, uint32_t count,
                                                 CacheTrackerObject& cto, IOTracker& iot) {
    rmdtTraceVRBHEntry << "RegionMetaDataTracker::WriteBackRange" << std::endl;
    return WriteBackRangeInternal(ld, lba, count, cto, iot, false);
}

// The target comes from lba alone and the data from the view's window, so the window has to start
// at lba and stay within that one region. The count reaches only the trace.
StatusCode RegionMetaDataTracker::WriteBackRangeInternal(uint32_t ld, uint64_t lba, uint32_t count,
                                                         CacheTrackerObject& cto, IOTracker& iot,
                                                         bool userData) {
    rmdtTraceVRBHEntry << "RegionMetaDataTracker::WriteBackRangeInternal" << std::endl;
    if (tracing(rmdtTraceVRBLWrite)) {
        rmdtTraceVRBLWrite << "Write back range [" << lba << "," << lba + count - 1 << ") ("
                           << (userData ? "userdata" : "metadata") << ")\n";
    }
    DiagnosticContextOf<CTOContext> context("WriteBackRange(zoneMetaData)", &cto);
    uint32_t region = 0;
    uint32_t offset = 0;
    if (!regionOf(lba, region, offset)) {
        rmdtTraceErrorFlow << "WriteBackRange: the pack has no region size" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    if (tracing(rmdtTraceVRBLWrite)) {
        rmdtTraceVRBLWrite << "WriteBackRange: LogicalDisk=" << ld << ", RegionNumber=" << region
                           << ", RegionOffset" << offset << std::endl;
    }
    RegionManager* const regions = RegionManager::GetInstance();
    StatusCode status;
    if (!userData) {
        if (tracing(rmdtTraceVRBLWrite)) {
            rmdtTraceVRBLWrite << "Forking metaIOT for transaction id 0x" << std::hex << iot.getID()
                               << std::dec << std::endl;
        }
        // The write lands in the caller's transaction: the handle is the caller's, marked metadata.
        IOTracker metaIOT(iot);
        // WriteData is given the window and a handle but not the view, so the mark and the view
        // must be set on the handle before the call.
        metaIOT.setMetaData();
        metaIOT.setCTO(&cto);
        status = regions->WriteData(static_cast<unsigned short>(ld), region, offset, cto.mWindow, metaIOT);
    } else {
        if (tracing(rmdtTraceVRBLWrite)) {
            rmdtTraceVRBLWrite << "Using original IOT for transaction id 0x" << std::hex << iot.getID()
                               << std::dec << std::endl;
        }
        status = regions->WriteData(static_cast<unsigned short>(ld), region, offset, cto.mWindow, iot);
    }
    rmdtTraceVRBHExit << "RegionMetaDataTracker::WriteBackRange" << std::endl;
    return status;
}

StatusCode RegionMetaDataTracker::WriteRangeUserData(CacheTrackerObject& cto, IOTracker& iot) {
    rmdtTraceVRBHEntry << "RegionMetaDataTracker::WriteRangeUserdata" << std::endl;
    DiagnosticContextOf<CTOContext> context("WriteRangeUserData", &cto);
    // The view's own set, base and length are passed, so the whole view is written, not a changed
    // part of it.
    StatusCode const status = WriteBackRangeInternal(cto.mSet, cto.mRangeBase, cto.mLen, cto, iot, true);
    if (status != StatusCode::Success) {
        ClearCTO(cto);  // nothing unwritten stays cached
    } else {
        markWritten(cto);
    }
    rmdtTraceVRBHExit << "RegionMetaDataTracker::WriteRangeUserData" << std::endl;
    return status;
}

int RegionMetaDataTracker::DumpRmSectCommandHandler(int argc, char** argv, std::ostream& out) {
    if (!SystemContext::GetInstance()->diskPackLoaded()) {
        out << "No disk pack loaded.\n";
        return -1;
    }
    if (argc < 4 || argc > 6) {
        out << "You must specify the logical disk, region number, sector & number of sectors.\n"
            << "Specify 'fromdisk' to skip the cache.\n"
            << "rmdump <LD> <RegionNumber> <Sector> [<numSectors>=1] [fromdisk]\n";
        return -1;
    }
    // The keyword is looked for only in the last argument and only past the three required ones,
    // so a sector argument is never taken for it.
    bool const fromDisk = argc > 4 && std::strncmp(argv[argc - 1], "fromdisk", 8) == 0;
    unsigned long const ld = std::strtoul(argv[1], nullptr, 0);
    unsigned long const region = std::strtoul(argv[2], nullptr, 0);
    unsigned long const sector = std::strtoul(argv[3], nullptr, 0);
    // The keyword is taken off before counting: "rmdump 3 7 16 fromdisk" leaves four arguments and
    // reads one sector, while "rmdump 3 7 16 8 fromdisk" leaves five and reads eight.
    unsigned long const count = argc - (fromDisk ? 1 : 0) > 4 ? std::strtoul(argv[4], nullptr, 0) : 1;
    uint64_t const regionSectors = SystemDrivePackInfo.GetRegionSize() / kSectorSize;
    uint64_t diskLba = 0;
    // The range tests must precede GetLBA, since the casts in its arguments would otherwise cut a
    // large number down to a different, valid-looking disk or region. A region size of zero also
    // stops here, as every sector is then out of range. The subtraction in the count check below
    // relies on sector being less than regionSectors.
    if (ld > UINT16_MAX || region > UINT32_MAX || sector >= regionSectors ||
        RegionManager::GetInstance()->GetLBA(diskLba, static_cast<unsigned short>(ld), uint32_t(region),
                                             uint32_t(sector * kSectorSize)) != StatusCode::Success) {
        out << "Can't calculate valid RM LBA\n";
        return 0;
    }
    // The dump must fit in the pool and stay inside the region (the cache's ranges never cross one).
    if (count == 0 || count > kMaxDumpSectors || count > regionSectors - sector) {
        // The smaller limit is shown: from sector 2000 of a 2048-sector region it is 48.
        out << "numSectors must be 1 to " << std::min<uint64_t>(kMaxDumpSectors, regionSectors - sector)
            << " here.\n";
        return -1;
    }
    // The inverse of regionOf: region 3, sector 5 with 1,048,576-byte regions gives 6144 + 5 =
    // 6149.
    uint64_t const element = SystemDrivePackInfo.GetRegionSize() * uint64_t(region) / kSectorSize + sector;
    char line[200];
    std::snprintf(line, sizeof line,
                  "Reading Logical Disk %lu Region %lu Sector 0x%lx-0x%lx (%lu sectors)  DLBA = 0x%llx %s\n",
                  ld, region, sector, sector + count - 1, count, static_cast<unsigned long long>(diskLba),
                  fromDisk ? "via cache (and invalidate) " : "via cache ");
    // Printed before the read, so the disk address is on the console even when the read fails.
    out << line;
    IOTracker iot(IOTracker::ReadOnly);
    // a console dump: the failed read is printed on out
    (void)dumpSectors(ld, element, count, iot, fromDisk, out);
    (void)iot.commit();  // a read-only dump: the commit only releases its locks
    return 0;
}
