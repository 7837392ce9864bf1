// The daemon's console commands "capacity" and "setWatermarks", its dump and diagnostics, and the
// text helpers its lines share. The commands run on the console task and take no lock.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "services/EventLog.h"
#include "services/SystemContext.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "snoop/DudFormat.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"
#include "util/DrivePackInfo.h"
#include "util/StreamFormatGuard.h"
#include "util/TimeBase.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

// Shares are counted in hundredths of a percent, the same unit as the watermarks, so 10000 stands
// for 100.00%.
constexpr uint64_t kFullShare = 10000;
// An exclusive bound for both watermarks: 9999 is the highest value the command accepts.
constexpr unsigned kWatermarkBound = 10000;
constexpr unsigned kDiagsSafety = 50;

ConsoleCommand capacityCommand(
    "capacity", "Displays the capacity of the entire KOV (add 'now' to calculate the current capacity)",
    capacityDisplayCommandHandler);
ConsoleCommand setWatermarksCommand("setWatermarks", "Set the watermarks: setWatermarks <low> <high>",
                                    setWatermarksCommandHandler);
DiagnosticHandler DuDDiagnosticsHandler(DuDDiags, kDiagsSafety);

}  // namespace

// The prefix and the message go out in two trace calls, and no newline is added, so the format has
// to bring its own, as the calls in the task do. The arguments must match the format as for
// printf.
void dudf(unsigned line, char const* format, ...) {
    tracef(debugTraceErrorFlow, "%s:%u ", "DiskUtilizationDaemon", line);
    va_list arguments;
    va_start(arguments, format);
    vtracef(debugTraceErrorFlow, format, arguments);
    va_end(arguments);
}

// Without an event log manager the text is dropped silently, so callers need no check of their
// own.
void dudPostEvent(std::string const& text) {
    EventLogManager* const log = SystemContext::GetInstance()->eventLogManager();
    if (log != nullptr) {
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

// The used part of the whole, rounded down: 3 bytes free and 1 used give 1 * 10000 / 4 = 2500, or
// 25.00%. An empty total answers 0 instead of dividing by zero. The multiplication comes first to
// keep the precision; at the largest capacity, 2^44 bytes, the product still fits well within 64
// bits.
uint64_t usedShare(uint64_t freeBytes, uint64_t usedBytes) {
    uint64_t const total = freeBytes + usedBytes;
    return total == 0 ? 0 : usedBytes * kFullShare / total;
}

std::ostream& operator<<(std::ostream& out, SizeText size) {
    SizeDumper(size.bytes).dump(out, 2);
    return out;
}

// The remainder is padded to two digits, so 505 prints as 5.05 and not 5.5. The fill character and
// the number base stay set on a stream once changed, hence the guard before the first write.
std::ostream& operator<<(std::ostream& out, ShareText share) {
    StreamFormatGuard guard(out);
    out << std::dec << share.hundredths / 100 << "." << std::setw(2) << std::setfill('0')
        << share.hundredths % 100;
    return out;
}

// The free share is taken as the complement of the used one, so that the two add up to 100.00%
// despite rounding: 2 bytes free and 1 used print 66.67% and 33.33%. The text starts with the bare
// free size; the caller writes the "Free=" label before it.
std::ostream& operator<<(std::ostream& out, CapacityFigure figure) {
    uint64_t const used = usedShare(figure.freeBytes, figure.usedBytes);
    return out << SizeText{figure.freeBytes} << "(" << ShareText{kFullShare - used} << "%), "
               << "Used=" << SizeText{figure.usedBytes} << "(" << ShareText{used} << "%)";
}

int capacityDisplayCommandHandler(int argc, char** argv, std::ostream& out) {
    DiskUtilizationDaemon* const daemon = DiskUtilizationDaemon::GetInstance();
    // Only the first three characters are compared, so a longer word beginning with "now" counts
    // too. With any other argument, or more than one, the figures printed are those of the last
    // calculation.
    if (argc == 2 && std::strncmp(argv[1], "now", 3) == 0) {
        out << "Calculating capacity now" << std::endl;
        // This is the whole update, run on the calling task: besides refreshing the figures it can
        // change the host write delay or create a LUN. Being unforced, it leaves the meter alone
        // while the host holds it.
        daemon->DUDUpdate(false);
    }
    uint64_t free = 0;
    uint64_t used = 0;
    uint64_t unprotected = 0;
    (void)daemon->GetArrayCapacityInfo(free, used, unprotected);  // without a pack the figures stay 0
    // With both figures at 0 the share is 0 as well, so the free line then reads 100.00% of
    // nothing.
    uint64_t const share = usedShare(free, used);
    out << "User Capacity Free         = " << SizeText{free} << " (" << ShareText{kFullShare - share} << "%)"
        << std::endl;
    out << "User Capacity Used         = " << SizeText{used} << " (" << ShareText{share} << "%)" << std::endl;
    // The shift drops the fraction of a GiB, which is why the figure is marked as approximate: 1.9
    // GiB prints as 1.
    out << "User Capacity Total        = " << SizeText{free + used} << " (~" << ((free + used) >> 30)
        << "GiB)" << std::endl;
    out << "Unprotected Capacity Total = " << SizeText{unprotected} << std::endl;
    return 0;
}

// Both values are parsed and checked before either is stored, so a refused pair leaves the
// watermarks in force unchanged. Each refusal prints its reason and returns -1.
int setWatermarksCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 3) {
        out << "Error: Invalid argc " << std::endl;
        return -1;
    }
    // The value is in hundredths of a percent: 8500 means 85%. Parsing stops at the first
    // character that is no digit, so "85.00" is read as 85, which is 0.85%, and text without
    // digits gives 0. "-1" wraps to the largest unsigned long and fails the bound below.
    unsigned long const low = std::strtoul(argv[1], nullptr, 10);
    out << "Setting Low Watermark = " << low << std::endl;
    if (low >= kWatermarkBound) {
        out << "Error: Low " << low << " greater than " << kWatermarkBound << std::endl;
        return -1;
    }
    unsigned long const high = std::strtoul(argv[2], nullptr, 10);
    out << "Setting High Watermark = " << high << std::endl;
    if (high >= kWatermarkBound) {
        out << "Error: High " << high << " greater than " << kWatermarkBound << std::endl;
        return -1;
    }
    // Equal values are refused too, which keeps a yellow band between the two marks: 8500 with
    // 9500 passes, 9000 with 9000 does not.
    if (low >= high) {
        out << "Error: Low = " << low << " is not less than High = " << high << std::endl;
        return -1;
    }
    out << "setWatermarksCommandHandler: Low = " << argv[1] << ", High = " << argv[2] << std::endl;
    // Taken by the next update; the next pack load restores the defaults.
    DiskUtilizationDaemon* const daemon = DiskUtilizationDaemon::GetInstance();
    // Both values are below 10000 by now, so the narrowing casts lose nothing.
    daemon->SetLowWatermark(uint32_t(low));
    daemon->SetHighWatermark(uint32_t(high));
    out << "setWatermarks successful" << std::endl;
    return 0;
}

// The verbosity argument is ignored: the console and the diagnostics get the same text.
std::ostream& DiskUtilizationDaemon::Dump(std::ostream& out, bool) {
    StreamFormatGuard guard(out);
    out << std::dec << std::endl
        << "DiskUtilizationDaemon : " << std::endl
        << "======================" << std::endl
        << std::endl;
    if (mbDemoMode) {
        out << std::endl << "***** DEMO MODE *****" << std::endl << std::endl;
    }
    out << "mDiskPackLoaded         : " << mDiskPackLoaded << std::endl;
    out << "mSleepTime              : " << mSleepTime << std::endl;
    out << "mScaleFactor            : " << mScaleFactor << std::endl;
    out << "redModeFactor           : " << redModeFactor << std::endl;
    out << "purpleModeFactor        : " << purpleModeFactor << std::endl;
    out << "mHighWatermark          : " << mHighWatermark << std::endl;
    out << "mLowWatermark           : " << mLowWatermark << std::endl;
    // Printed in hex because it is a set of bits: 0x3 means that both watermarks are reached, 0x5
    // the low one together with a degraded or self-mirrored zone.
    out << "mWatermarkStatus        : 0x" << std::hex << mWatermarkStatus << std::dec << std::endl;
    out << "mUsedClusters           : " << mUsedClusters << std::endl;
    out << "mUsedClustersHost       : " << mUsedClustersHost << std::endl;
    out << "mTotalClusters          : " << mTotalClusters << std::endl;
    out << "mTotalClustersProtected : " << mTotalClustersProtected << std::endl;
    out << "mTotalClustersPossible  : " << mTotalClustersPossible << std::endl;
    out << "mFreeClusters           : " << mFreeClusters << std::endl;
    out << "CM_TotalFreeClusters    : " << CM_TotalFreeClusters << std::endl;
    out << "mCMUserDataZones        : " << mCMUserDataZones << std::endl;
    out << "mCMMetaDataZones        : " << mCMMetaDataZones << std::endl;
    out << "ZM_PotentialZones       : " << ZM_PotentialZones << std::endl;
    out << "ZM_AllocatedZones       : " << ZM_AllocatedZones << std::endl;
    out << "ZM_FreeZones            : " << ZM_FreeZones << std::endl;
    out << "ZM_UnprotectedZones     : " << ZM_UnprotectedZones << std::endl;
    out << "mbProtectionMode        : " << mbProtectionMode << std::endl;
    out << "mManageCapacityLEDs     : " << mManageCapacityLEDs << std::endl;
    out << "mbShowCapacityHostView  : " << mbShowCapacityHostView << std::endl;
    // The time is held by reference because an atomic cannot be copied into the list.
    struct TimeLine {
        char const* label;
        std::atomic<uint32_t> const& time;
    };
    for (TimeLine const& line : {TimeLine{"mLastUICallTime         : ", mLastUICallTime},
                                 TimeLine{"mLastDUDRunTime         : ", mLastDUDRunTime},
                                 TimeLine{"mLastTempRunTime        : ", mLastTempRunTime},
                                 TimeLine{"mLastCPURunTime         : ", mLastCPURunTime},
                                 TimeLine{"mLastThroughputRunTime  : ", mLastThroughputRunTime},
                                 TimeLine{"mLastFlushTime          : ", mLastFlushTime}}) {
        // Loaded once, so that the stamp printed and the age worked out from it agree even if the
        // task stores a new one meanwhile.
        uint32_t const stored = line.time;
        // The subtraction is signed, so a stamp newer than the clock reading shows as a small
        // negative age and not as a huge number. A stamp still at 0 shows the whole uptime as its
        // age.
        out << line.label << stored << " (" << long(getTimeSecond()) - long(stored) << " seconds ago)"
            << std::endl;
    }
    return out;
}

void DuDDiags(std::ostream& out) {
    out << "These are the diags for the DiskUtilizationDaemon" << std::endl << std::endl;
    DiskUtilizationDaemon::GetInstance()->Dump(out, true);
    out << std::endl;
}
