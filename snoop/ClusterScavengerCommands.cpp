// The scavenger's observable side: its status display, the console commands "scavenger" and "cs",
// the diagnostics and the "perf" figures.
#include <cstring>
#include <iomanip>
#include <ostream>
#include <string>

#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "snoop/AbubContainer.h"
#include "snoop/AlignmentManager.h"
#include "snoop/AllocatedSpaceTable.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/ScavengerTicker.h"
#include "util/StreamFormatGuard.h"

namespace {

template <class Value>
void labelled(std::ostream& out, int labelWidth, int valueWidth, char const* label, Value const& value) {
    out << std::left << std::setw(labelWidth) << label << std::right << std::setw(valueWidth) << value
        << "\n";
}

// 100 * numerator / denominator without the product's overflow.
uint64_t percent(uint64_t numerator, uint64_t denominator) {
    return denominator == 0 ? 0 : numerator / denominator * 100 + numerator % denominator * 100 / denominator;
}

void showPriority(std::ostream& out) {
    out << "scavenger priority is "
        << JobControlBlock::stringFromPri(ClusterScavenger::GetInstance()->GetPriority()) << "\n";
}

}  // namespace

int DisplayScavengerStats(std::ostream& out) {
    ClusterScavenger* const scavenger = ClusterScavenger::GetInstance();
    ScavengerTicker* const ticker = ScavengerTicker::GetInstance();
    StreamFormatGuard const saved(out);
    out << std::dec << std::setfill(' ');
    out << "showing current scavenger status:\n";
    out << "scavenger has " << (scavenger->HasStarted() ? "started" : "not started") << "\n";
    out << "scavenger is " << (scavenger->IsStopped() ? "suspended" : "active") << "\n";
    labelled(out, 80, 12, "current tick32 is ", uint32_t(ticker->tick32));
    labelled(out, 80, 12, "current tick8 is ", unsigned(ticker->tick8));
    labelled(out, 73, 19, "write path is ", ticker->GetWritePathRecordedStatusStr());
    labelled(out, 80, 12, "cluster allocation blocks checked since boot ",
             scavenger->GetNumAllocBlocksCheckedSinceBoot());
    labelled(out, 80, 12, "cluster allocation units (bits or FAT entries) checked since boot ",
             scavenger->GetNumAUsCheckedSinceBoot());
    labelled(out, 80, 12, "cluster allocation units found free since boot ",
             scavenger->GetNumFreeAUsFoundSinceBoot());
    labelled(out, 80, 12, "cluster allocation units found free in FS but allocated in CAT, since boot ",
             scavenger->GetNumFreeAUsWithAllocationInCATSinceBoot());
    labelled(out, 80, 12, "DST clusters checked against CAT ",
             scavenger->GetNumDstClustersCheckedSinceBoot());
    labelled(out, 80, 12, "DST clusters allocated in CAT ",
             scavenger->GetNumDstClustersWithAllocationInCATSinceBoot());
    labelled(out, 80, 12, "reclaimable clusters found since boot ",
             scavenger->GetNumReclaimableClustersFoundSinceBoot());
    labelled(out, 80, 12, "clusters reclaimed since boot ", scavenger->GetNumClusterReclamationsSinceBoot());
    labelled(out, 80, 12, "clusters not reclaimed due to timestamp, since boot ",
             scavenger->GetNumClusterReclamationsAbortedDueToTimestampSinceBoot());
    return 0;
}

int ShowScavengerStatusCommandHandler(int argc, char** argv, std::ostream& out) {
    ClusterScavenger* const scavenger = ClusterScavenger::GetInstance();
    if (argc < 2) {
        DisplayScavengerStats(out);
        return 0;
    }
    std::string const verb = argv[1];
    if (verb == "resume") {
        scavenger->Resume();
        out << "scavenger is resumed\n";
    } else if (verb == "stop") {
        scavenger->Stop();
        out << "scavenger is stopped\n";
    } else if (verb.compare(0, 3, "pri") == 0) {
        if (argc > 2) {
            JobControlBlock::Priority const priority = JobControlBlock::priFromString(argv[2]);
            if (priority < JobControlBlock::MINIMAL || priority > JobControlBlock::CRITICAL) {
                out << "specified priority is unrecognised\n";
                return 0;
            }
            scavenger->SetPriority(priority);
        }
        showPriority(out);
    } else {
        out << "error in syntax:\n"
            << "scavenger [ resume | stop | pri [ min | red | rel | nor | ele | cri ] ]\n";
    }
    return 0;
}

int CsCommandHandler(int, char**, std::ostream& out) {
    ClusterScavengerDiags(out);
    return 0;
}

void ClusterScavengerDiags(std::ostream& out) {
    std::string const separator(44, '-');
    out << "These are the diags for the ClusterScavenger\n";
    auto section = [&](auto show) {
        out << separator << "\n";
        show();
    };
    section([&] { DisplayPartitions(out); });
    section([&] { FilesystemManager::GetInstance().DisplayFilesystems(out); });
    section([&] { DisplayFltDiagnostics(out); });
    section([&] { DisplayAbubDiagnostics(out); });
    section([&] { DisplayDstDiagnostics(out); });
    section([&] { DisplayAstDiagnostics(out); });
    section([&] { DisplayScavengerStats(out); });
    section([&] { DisplayAlignmentTable(out); });
}

void ClusterScavenger::PerfInfo(std::ostream& out, bool brief, bool reset) {
    BitmapBlockUpdatesMonitor::GetInstance()->DumpPerfStats(out, brief, reset);
    DumpPerfStats(out, brief, reset);
}

void ClusterScavenger::DumpPerfStats(std::ostream& out, bool brief, bool reset) {
    struct Titled {
        char const* title;
        PerfAccumulator& accumulator;
    };
    Titled const histograms[] = {
        {"time to scan and scavenge one block of FAT or bitmap\n", mBlockScanTime},
        {"time to find and scavenge one cluster run\n", mRunScanTime},
        {"time to find a free bit / FAT entry\n", mFindFreeUnitTime},
        {"time to map a found bit / FAT entry to a cluster / LBA\n", mMapUnitTime},
        {"time to check if the CAT is initialised\n", mCatInitCheckTime},
        {"time to do a cluster range reclaim\n", mReclaimTime},
    };
    if (reset) {
        out << "resetting cs perf stats\n";
        for (Titled const& each : histograms) {
            each.accumulator.Clear();
        }
        mSinceReset.Clear();
        return;
    }
    out << "scavenger perf stats:\n";
    for (Titled const& each : histograms) {
        out << each.title;
        each.accumulator.Dump(out, !brief, 1);
    }
    out << "scavengings since last reset\n";
    Counters const& c = mSinceReset;
    uint64_t const a = c.ausChecked;
    uint64_t const f = c.freeAusFound;
    uint64_t const l = c.freeAusWithAllocationInCat;
    uint64_t const r = c.reclaimableClustersFound;
    uint64_t const m = c.clusterReclamations;
    StreamFormatGuard const saved(out);
    out << std::dec << std::setfill(' ');
    auto line = [&](char const* label, uint64_t value) { labelled(out, 70, 8, label, value); };
    line("num ABUB segments checked", c.abubSegmentsChecked);
    line("num alloc blocks checked", c.allocBlocksChecked);
    line("num bits / FAT entries checked", a);
    line("num free bits / FAT entries found", f);
    line("    as % of bits / FAT entries checked", percent(f, a));
    line("num free bits / FAT entries with allocation in CAT", l);
    line("    as % of total free bits", percent(l, f));
    line("    as % of bits / FAT entries checked", percent(l, a));
    line("num reclaimable clusters", r);
    line("    as % of free bits / FAT entries with alloc", percent(r, l));
    line("    as % of free bits / FAT entries found", percent(r, f));
    line("    as % of bits / FAT entries checked", percent(r, a));
    line("num reclamations", m);
    line("    as % of reclaimable clusters", percent(m, r));
    line("    as % of free bits / FAT entries with alloc", percent(m, l));
    line("    as % of free bits / FAT entries found", percent(m, f));
    line("    as % of bits / FAT entries checked", percent(m, a));
    line("num reclamations not done due to timestamp", c.reclamationsAbortedDueToTimestamp);
    line("num ABUB changes committed to J2", c.abubChangesCommitted);
}
