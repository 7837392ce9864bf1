// The region manager's console commands ("dumpld", "listRegionStatus", "findRecoveryBlocks"), its
// diagnostic handler, its timings, and the raw read of a copy from a slot for the state dump.
#include <cstdlib>
#include <memory>
#include <ostream>
#include <vector>

#include "disk/DiskManager.h"
#include "region/RegionManager.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/Diagnostics.h"
#include "util/HexPrint.h"
#include "util/Traces.h"

// ---- Timings ----

void RegionManager::PerfInfo(std::ostream& out, bool brief, bool clear) {
    // Each heading is paired with the counter it describes; ReportTimings receives the whole list
    // along with `brief` and `clear`, so both flags apply to all the timings in one call.
    ReportTimings(out,
                  {{"Region allocation timings:", mAllocationPerf},
                   {"Region deallocation timings:", mDeallocationPerf},
                   {"Region ReadData (userdata) timings:", mReadUserPerf},
                   {"Region WriteData (userdata) timings:", mWriteUserPerf},
                   {"Region ReadData (metadata) timings:", mReadMetaPerf},
                   {"Region WriteData (metadata) timings:", mWriteMetaPerf},
                   {"RegionManager CreateDisk timings:", mCreateDiskPerf}},
                  brief, clear);
}

// ---- Diagnostics ----

namespace {

// Asks for the manager when the diagnostics run, not when the handler object below is constructed,
// so static construction does not depend on the manager existing.
void RegionManagerDiags(std::ostream& out) {
    out << "These are the diags for the RegionManager\n\n";
    RegionManager::GetInstance()->Dump(out, true);
    out << "\n";
}

DiagnosticHandler RegionManagerDiagnosticsHandler(RegionManagerDiags, 50);

// ---- Console ----

// A number in decimal, octal (leading 0) or hexadecimal (leading 0x).
unsigned long number(char const* text) {
    // Base 0 lets strtoul choose by prefix: "10" gives 10, "010" gives 8 and "0x10" gives 16. Text
    // that does not start with a number gives 0, with no error reported.
    return std::strtoul(text, nullptr, 0);
}

int listRegionStatusCommand(int argc, char** argv, std::ostream& out) {
    // argv[0] is the command name, so three arguments mean a disk and a region. These are read as
    // decimal only, unlike those of dumpld: "0x10" is 0 here.
    if (argc < 3) {
        out << "listRegionStatusCommand called with invalid parameters ...\n"
            << "valid syntax: kov listRegionStatus <logicalDisk> <region> [<to-region>]\n";
        return -1;
    }
    unsigned long const ld = std::strtoul(argv[1], nullptr, 10);
    unsigned long const first = std::strtoul(argv[2], nullptr, 10);
    unsigned long last = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : first;
    // A to-region below the first is raised to it, so "5 3" lists region 5 alone.
    last = std::max(last, first);
    for (unsigned long region = first; region <= last; ++region) {
        // Every query gets its own read-only tracker, so the lines are separate answers and not
        // one snapshot of the disk.
        IOTracker tracker(IOTracker::ReadOnly);
        bool allocated = false;
        StatusCode const status = RegionManager::GetInstance()->IsAllocated(static_cast<unsigned short>(ld),
                                                                            region, allocated, tracker);
        // The first error ends the listing. This also stops a to-region beyond the disk's end:
        // IsAllocated refuses the first number past the bitmap, after the valid regions have been
        // printed.
        if (status != StatusCode::Success) {
            out << "Error returned from RM::IsAllocated ... " << status << "\n";
            return 0;
        }
        out << "Region " << ld << ":" << region << " is " << (allocated ? "" : "not ") << "allocated.\n";
    }
    return 0;
}

// "dumpld" reads at most this many sectors (a region's worth at most is meaningful).
constexpr unsigned long kMaxDumpLBAs = 128;

// Returns -1 when the request is refused up front, for want of a disk pack or for bad arguments,
// and 1 when the region cannot be queried, is free or cannot be read.
int dumpLdCommand(int argc, char** argv, std::ostream& out) {
    if (!SystemContext::GetInstance()->diskPackLoaded()) {
        out << "No disk pack loaded.\n";
        return -1;
    }
    if (argc < 4 || argc > 5) {
        out << "You must specify the LogicalDisk, the RegionNumber, the start LBA & number of LBAs.\n"
            << "dumpld <LogicalDisk> <regionNumber> <LBA> [<numLBAs>=1]\n";
        return -1;
    }
    unsigned long const ld = number(argv[1]);
    unsigned long const region = number(argv[2]);
    unsigned long const lba = number(argv[3]);
    unsigned long const count = argc > 4 ? number(argv[4]) : 1;
    // Must precede the size calculation below: the limit keeps the product small enough for 32
    // bits and bounds both the window and the copy.
    if (count == 0 || count > kMaxDumpLBAs) {
        out << "numLBAs must be 1 to " << kMaxDumpLBAs << ".\n";
        return -1;
    }
    RegionManager* const regions = RegionManager::GetInstance();
    IOTracker tracker(IOTracker::ReadOnly);
    bool allocated = false;
    StatusCode status = regions->IsAllocated(static_cast<unsigned short>(ld), region, allocated, tracker);
    if (status != StatusCode::Success) {
        out << "Unable to get allocation status of region " << region << " on ld " << ld << ": " << status
            << "\n";
        return 1;
    }
    // A free region is refused instead of dumped, as its sectors hold no data that belongs to
    // anything.
    if (!allocated) {
        out << "Region " << region << " on logical disk " << ld << " not allocated!\n";
        return 1;
    }
    uint32_t const bytes = uint32_t(count * rmmd::kSectorBytes);
    DataWindow window(1, bytes, 0, bytes);
    // An LBA whose byte offset passes 32 bits lies past any region: ReadData refuses the offset.
    uint32_t const offset = lba >= (1ul << 23) ? UINT32_MAX : uint32_t(lba * rmmd::kSectorBytes);
    // Narrowing `region` loses nothing here, because IsAllocated has already refused numbers at or
    // above the bitmap's region count.
    status = regions->ReadData(static_cast<unsigned short>(ld), uint32_t(region), offset, window, tracker);
    if (status != StatusCode::Success) {
        out << "Error reading from logical disk " << ld << " at region " << region << " LBA " << lba << ": "
            << status << "\n";
        return 1;
    }
    // hexDump wants one contiguous block, so the window's contents are copied into a vector of the
    // same size first.
    std::vector<unsigned char> data(bytes);
    DataBuffer buffer{bytes, data.data()};
    (void)window.Read(buffer);  // the buffer is the window's size
    hexDump(data.data(), bytes, rmTraceErrorFlow);
    return 0;
}

// Size 0 stands for no limit and is what the search gets without an argument. With more than one
// argument none is used, and the search is again unlimited.
int findRecoveryBlocksCommand(int argc, char** argv, std::ostream& out) {
    uint32_t size = 0;
    if (argc == 2) {
        size = uint32_t(number(argv[1]));
        out << "Limiting search to the end of Regions of size " << size << "\n";
    }
    // Any status other than Success becomes -1 for the console; the status value itself is not
    // printed here.
    return RegionManager::GetInstance()->recoveryBlocks().FindRecoveryBlocks(size, out) == StatusCode::Success
               ? 0
               : -1;
}

// These objects tie each command name and help text to its function when they are constructed at
// start-up. The functions are local to this namespace, so the objects are the way in from the
// console.
ConsoleCommand dumpldCommand("dumpld", "dump LBAs from specified logical disk", dumpLdCommand);
ConsoleCommand listRegionStatus("listRegionStatus", "Command to list the status of on or more regions",
                                listRegionStatusCommand);
ConsoleCommand findRecoveryBlocks(
    "findRecoveryBlocks",
    "Scans all available disks looking for RecoveryBlocks, optionally specify a "
    "RegionSize",
    findRecoveryBlocksCommand);

}  // namespace
