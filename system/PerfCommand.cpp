// The console command "perf": each manager's performance figures, selected by a key, printed, reset
// or summarised. The table's order is the order of "perf all". Reaching the deadlock watchdog's
// figures creates it, and so starts its tasks, when nothing did earlier.
#include <cstring>
#include <ostream>
#include <string>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/DataCompactor.h"
#include "disk/DiskManager.h"
#include "diskpack/DiskPackManager.h"
#include "host/HRManager.h"
#include "journal/CacheRangeTracker.h"
#include "journal/J2Manager.h"
#include "layout/DataScrubber.h"
#include "region/RegionManager.h"
#include "services/DeadlockWatchdog.h"
#include "services/Watchdog.h"
#include "services/scheduler/sched.h"
#include "snoop/ClusterScavenger.h"
#include "system/DebugCommands.h"
#include "system/HAManager.h"
#include "zone/XORWindow.h"
#include "zone/ZoneManager.h"

namespace {

using debugcmd::begins;

// The way a typed word has to fit an entry's key; selects holds the comparison for each value.
enum class Match { Begins, Equals, FirstSeven };

// One selectable report. selects reads key and match, the handler's lambda calls report, and the
// table as a whole goes to walkTable.
struct PerfEntry {
    char const* key;
    Match match;
    char const* title;
    // Given by hand, not counted from the title: the first row has 22 for a title of 26
    // characters, the "watchdog" row 18 for one of 18.
    unsigned dashes;
    char const* listLine;
    // A plain function pointer, so a row's lambda cannot capture anything. The manager is looked
    // up inside it, when the report runs, not while the table is built.
    void (*report)(std::ostream& out, bool summary, bool reset);
};

// None of these keys is the beginning of another. A new key should keep to that, as rows marked
// Begins are told apart by how the word starts: "d" would clash with "dc", "dpm" and "dm".
PerfEntry const kPerfTable[] = {
    {"deadlockWatchdog", Match::Equals, "DeadlockWatchdog Perf info", 22,
     "deadlockWatchdog = Deadlock Watchdog Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         DeadlockWatchdog::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"watchdog", Match::FirstSeven, "Watchdog Perf info", 18, "watchdog = Watchdog Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         Watchdog::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"ham", Match::Begins, "HAManager Perf info", 19, "ham = HAManager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         HAManager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"hrm", Match::Begins, "HostRequestManager Perf info", 28, "hrm = HostRequestManager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         HRManager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"catm", Match::Begins, "CATManager Perf info", 20, "catm = CATManager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         CATManager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"cm", Match::Begins, "ClusterManager Perf info", 24, "cm = ClusterManager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         ClusterManager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"dc", Match::Begins, "DataCompactor Perf info", 24, "dc = DataCompactor Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         DataCompactor::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"zm", Match::Begins, "ZoneManager Perf info", 21, "zm = ZoneManager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         ZoneManager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"xor", Match::Begins, "XOR Perf info", 13, "xor = XOR Perf info", XORPerfInfo},
    {"rm", Match::Begins, "RegionManager Perf info", 23, "rm = RegionManager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         RegionManager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"dpm", Match::Begins, "DiskPackManager Perf info", 25, "dpm = DiskPackManager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         DiskPackManager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"j2", Match::Begins, "J2Manager Perf info", 19, "j2 = J2Manager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         J2Manager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"dm", Match::Begins, "DiskManager Perf info", 21, "dm = DiskManager Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         DiskManager::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"cache", Match::Begins, "CacheManager Perf info", 22, "cache = CacheManager Perf info",
     CacheRangeTracker::PerfInfo},
    {"cs", Match::Begins, "ClusterScavenger Perf info", 26, "cs = ClusterScavenger Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         ClusterScavenger::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"sched", Match::Begins, "Background Task Scheduler Perf info", 35,
     "sched = Background Task Scheduler Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         Sched::GetInstance()->PerfInfo(out, summary, reset);
     }},
    {"scrub", Match::Begins, "Data Scrubber Perf info", 23, "scrub = Data Scrubber Perf info",
     [](std::ostream& out, bool summary, bool reset) {
         DataScrubber::GetInstance()->PerfInfo(out, summary, reset);
     }},
};

bool selects(PerfEntry const& entry, char const* arg) {
    switch (entry.match) {
        case Match::Equals:
            // The whole word has to match, capitals included: "deadlockwatchdog" does not select
            // the row.
            return std::strcmp(arg, entry.key) == 0;
        case Match::FirstSeven:
            // Seven of the eight characters in "watchdog" count: "watchdo" and "watchdogs" both
            // fit, "watch" does not, because its end is compared with the 'd'.
            return std::strncmp(arg, entry.key, 7) == 0;
        case Match::Begins:
            break;
    }
    return begins(arg, entry.key);
}

}  // namespace

int PerfCommandHandler(int argc, char** argv, std::ostream& out) {
    // Comes before the argument check, so without a pack even a bare "perf" ends here and not in
    // the usage text.
    if (debugcmd::noPackLoaded(out)) {
        return -1;
    }
    if (argc < 2 || argc > 3) {
        out << "You must specify the manager to dump performance info, or \"all\" for all managers\n"
            << "\t or use \"list\" for a list of available managers.\n"
            << "\tOptionally append \"-r\" to reset the performance info"
            << " or \"-s\" for summary info" << std::endl;
        return -1;
    }
    // With no third word both flags are false. A third word that fits neither option is not
    // refused: "perf rm -x" runs as "perf rm" does.
    bool const reset = argc == 3 && begins(argv[2], "-r");
    bool const summary = argc == 3 && begins(argv[2], "-s");
    // argv[1] goes on unexamined, so "all" and "list" are left to walkTable, which gets selects to
    // match a row and the lambda to run it. The lambda holds summary and reset by reference, so it
    // must not be kept beyond this call.
    return debugcmd::walkTable(
        kPerfTable, argv[1], out, selects, [&](PerfEntry const& entry) { entry.report(out, summary, reset); },
        "Listing of available Performance info complete", "Performance info output complete");
}

void PerfStatsDiags(std::ostream& out) {
    out << "These are the diags for the Performance Stats" << std::endl;
    // The handler takes char**, and a string literal does not convert to char*, so the words are
    // copied into writable arrays.
    char perf[] = "perf";
    char all[] = "all";
    // The null closes the list as in main's argv and is not part of the count passed below.
    char* argv[] = {perf, all, nullptr};
    // With a count of 2 both reset and summary are false, so this asks for the figures without
    // resetting them. The status is dropped.
    PerfCommandHandler(2, argv, out);
}
