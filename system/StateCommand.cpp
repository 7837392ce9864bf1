// The console command "state": each manager's state dump, selected by a key, and the memory report
// of its "mem" entry (SystemDump). The table's order is the order of "state all".
#include <ostream>
#include <string>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/DataCompactor.h"
#include "cat/HostLbaTracker.h"
#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/USBHostRequest.h"
#include "journal/CacheRangeTracker.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "journal/J2io.h"
#include "journal/J2set.h"
#include "layout/DataScrubber.h"
#include "layout/LayoutManager.h"
#include "platform/Memory.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/CalServ.h"
#include "services/scheduler/sched.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "system/DebugCommands.h"
#include "system/HAManager.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/DataBlock.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/Mutex.h"
#include "util/ObjectPool.h"
#include "util/ReentrantLockObject.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

using debugcmd::begins;
using debugcmd::equals;

// The dump of one range cache, when the system manager has built it.
void dumpCache(CacheRangeTracker* cache, std::ostream& out, bool verbose) {
    // Nothing is printed for a null cache. The four entries "hlbat", "zmdt", "rmdt" and "dlbat"
    // come through here, because their objects belong to the system manager and can be absent:
    // before the start has created them, and again after Shutdown has deleted them.
    if (cache != nullptr) {
        cache->Dump(out, verbose);
    }
}

// Has the signature of StateEntry::dump, so the "locks" entry names it directly instead of
// wrapping it in a lambda. The line ends stand between the three reports only, none after the
// last.
void dumpLocks(std::ostream& out, bool verbose) {
    LockObject::Dump(out, verbose);
    out << std::endl;
    ExtendingLockObject::Dump(out, verbose);
    out << std::endl;
    ReentrantLockObject::Dump(out, verbose);
}

// One row of the table. A new manager needs only a new row, provided that its key does not begin
// with the key of a row that matches by beginning, since an argument meant for the new row would
// select that one too.
struct StateEntry {
    char const* key;
    char const* alias;  // a second key, or null
    // Set for "rm" and "zm", because "rmdt" and "zmdt" begin with them: without it, "state rmdt"
    // would match the region manager's row as well as the tracker's. No other key in the table
    // begins another.
    bool exact;         // the key must equal the argument, not only begin it
    char const* title;
    // Set by hand for each row and not derived from the title: 24 for the 24 characters of "DISK
    // MANAGER INFORMATION", but 28 for the 36 of "DISK UTILIZATION MANAGER INFORMATION".
    unsigned dashes;
    // Kept apart from the title because the two can differ: "sched" is listed as "Background
    // scheduler INFORMATION" but titled "Scheduler INFORMATION". An alias has to be written in
    // here to be seen; the row of "dpm" does not mention "dsm".
    char const* listLine;
    // A plain function pointer, so a row's lambda cannot capture anything. Each looks its manager
    // up when it runs, which keeps the building of the table from touching any manager. "pack",
    // "lm" and "cs" ignore the verbose flag.
    void (*dump)(std::ostream& out, bool verbose);
};

SystemManager* sm() {
    return SystemManager::GetInstance();
}

// In the order "state all" runs them.
StateEntry const kStateTable[] = {
    {"pack", nullptr, false, "SYSTEM DRIVE PACK INFORMATION", 29, "pack = SYSTEM DRIVE PACK INFORMATION",
     [](std::ostream& out, bool) { SystemDrivePackInfo.Dump(out); }},
    {"dm", nullptr, false, "DISK MANAGER INFORMATION", 24, "dm = DISK MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { DiskManager::GetInstance()->Dump(out, verbose); }},
    {"dpm", "dsm", false, "DISK PACK MANAGER INFORMATION", 28, "dpm = DISK PACK MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { DiskPackManager::GetInstance()->Dump(out, verbose); }},
    {"dud", nullptr, false, "DISK UTILIZATION MANAGER INFORMATION", 28,
     "dud = DISK UTILIZATION MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { DiskUtilizationDaemon::GetInstance()->Dump(out, verbose); }},
    {"rm", nullptr, true, "REGION MANAGER INFORMATION", 27, "rm = REGION MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { RegionManager::GetInstance()->Dump(out, verbose); }},
    {"zm", nullptr, true, "ZONE MANAGER INFORMATION", 24, "zm = ZONE MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { ZoneManager::GetInstance()->Dump(out, verbose); }},
    {"z0it", nullptr, false, "ZONE 0 INFORMATION TABLE", 24, "z0it = ZONE 0 INFORMATION TABLE",
     [](std::ostream& out, bool verbose) { Zone0InfoTable::GetInstance()->Dump(out, verbose); }},
    {"cm", nullptr, false, "CLUSTER MANAGER INFORMATION", 27, "cm = CLUSTER MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { ClusterManager::GetInstance()->Dump(out, verbose); }},
    {"catm", nullptr, false, "CAT MANAGER INFORMATION", 23, "catm = CAT MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { CATManager::GetInstance()->Dump(out, verbose); }},
    {"datacompactor", nullptr, false, "DATA COMPACTOR INFORMATION", 26,
     "datacompactor = DATA COMPACTOR INFORMATION",
     [](std::ostream& out, bool verbose) { DataCompactor::GetInstance()->Dump(out, verbose); }},
    {"j1", nullptr, false, "J1 MANAGER INFORMATION", 22, "j1 = J1 MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { J1Tag::GetInstance()->Dump(out, verbose); }},
    {"hlbat", nullptr, false, "HOST LBA CACHE TRACKER INFORMATION", 34,
     "hlbat = HOST LBA CACHE TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) { dumpCache(sm()->hostLbaCacheTracker(), out, verbose); }},
    {"zmdt", nullptr, false, "ZONE METADATA TRACKER INFORMATION", 33,
     "zmdt = ZONE METADATA TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) { dumpCache(sm()->metaDataTracker(), out, verbose); }},
    {"rmdt", nullptr, false, "REGION METADATA TRACKER INFORMATION", 35,
     "rmdt = REGION METADATA TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) { dumpCache(sm()->regionMetaDataTracker(), out, verbose); }},
    {"dlbat", nullptr, false, "DISK LBA CACHE TRACKER INFORMATION", 34,
     "dlbat = DISK LBA CACHE TRACKER INFORMATION",
     [](std::ostream& out, bool verbose) { dumpCache(sm()->diskLBAMetaDataTracker(), out, verbose); }},
    {"j2", nullptr, false, "J2 MANAGER INFORMATION", 22, "j2 = J2 MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { J2Manager::GetInstance()->Dump(out, verbose); }},
    {"error", nullptr, false, "ERROR POLICY MANAGER INFORMATION", 32,
     "error = ERROR POLICY MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { ErrorPolicy::GetInstance()->Dump(out, verbose, false); }},
    {"hrm", nullptr, false, "HOST REQUEST MANAGER INFORMATION", 32, "hrm = HOST REQUEST MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { HRManager::GetInstance()->Dump(out, verbose); }},
    {"locks", nullptr, false, "LockObject INFORMATION", 22, "locks = LockObject INFORMATION", dumpLocks},
    {"sched", nullptr, false, "Scheduler INFORMATION", 22, "sched = Background scheduler INFORMATION",
     [](std::ostream& out, bool verbose) { Sched::GetInstance()->Dump(out, verbose, false); }},
    {"mem", nullptr, false, "Memory Usage INFORMATION", 24, "mem = General memory usage INFORMATION",
     SystemDump},
    {"lm", nullptr, false, "LAYOUT MANAGER INFORMATION", 26, "lm = LAYOUT MANAGER INFORMATION",
     [](std::ostream& out, bool) { out << *LayoutManager::GetInstance(); }},
    {"ham", nullptr, false, "HOST ACCESS MANAGER INFORMATION", 31, "ham = HOST ACCESS MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { HAManager::GetInstance()->Dump(out, verbose); }},
    {"spmm", nullptr, false, "SYSTEM POLICY MANAGER INFORMATION", 32,
     "spmm = SYSTEM POLICY MANAGER INFORMATION",
     [](std::ostream& out, bool verbose) { SystemPolicy::GetInstance()->Dump(out, verbose); }},
    {"cal", nullptr, false, "CALENDAR SERVER INFORMATION", 28, "cal = CALENDAR SERVER INFORMATION",
     [](std::ostream& out, bool verbose) { CalServ::GetInstance()->Dump(out, verbose); }},
    {"scrub", nullptr, false, "DATA SCRUBBER INFORMATION", 25, "scrub = DATA SCRUBBER INFORMATION",
     [](std::ostream& out, bool verbose) { DataScrubber::GetInstance()->Dump(out, verbose); }},
    {"cs", nullptr, false, "CLUSTER SCAVENGER INFORMATION", 29, "cs = CLUSTER SCAVENGER INFORMATION",
     [](std::ostream& out, bool) { ClusterScavengerDiags(out); }},
};

// The typed argument is the longer side of the comparison: "dmx" selects "dm", while "d" selects
// nothing. The alias follows the same exact flag as the key, and its null test must come first so
// that no null key reaches the comparison.
bool selects(StateEntry const& entry, char const* arg) {
    auto const matches = [&](char const* key) { return entry.exact ? equals(arg, key) : begins(arg, key); };
    return matches(entry.key) || (entry.alias != nullptr && matches(entry.alias));
}

// The type has to be named at each call, as it cannot be deduced from the arguments. The
// statistics belong to the pool class of that type, so no pool object is passed.
template <class T>
void dumpPool(std::ostream& out, char const* heading) {
    out << heading << std::endl;
    ObjectPool<T>::DumpPoolInfo(out);
}

}  // namespace

// The count includes the command word: "state dm" arrives as 2 and "state dm verbose" as 3. Any
// other count prints the usage and dumps nothing; otherwise the answer is whatever walkTable
// returns.
int StateCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 2 || argc > 3) {
        out << "You must specify the manager to dump, or \"all\" for all managers\n"
            << "\t or use \"list\" for a list of available managers.\n"
            << "\tOptionally append \"verbose\" to show extended state info" << std::endl;
        return -1;
    }
    // A third word that does not begin with "verbose" is not refused: "state dm verb" gives the
    // ordinary dump.
    bool const verbose = argc == 3 && begins(argv[2], "verbose");
    // "all" and "list" get no special treatment here; argv[1] is handed on as typed. The lambda
    // holds out and verbose by reference, so it may be called only until this call returns.
    return debugcmd::walkTable(
        kStateTable, argv[1], out, selects, [&](StateEntry const& entry) { entry.dump(out, verbose); },
        "Available state listing complete", "State output complete");
}

// The flag is unnamed and unused; it is there so that the function fits StateEntry::dump. The
// report is therefore the same with and without "verbose".
void SystemDump(std::ostream& out, bool) {
    // Zeroed first, so that a field memInfoGet leaves alone prints as 0 and not as whatever was on
    // the stack.
    MEM_PART_STATS stats{};
    memInfoGet(&stats);
    // The heap figures are all from the one memInfoGet call above, so heap use caused by the
    // printing itself does not show in them. The pools below are read later, one after the other,
    // and need not match that moment.
    out << "Object usage available in DEBUG builds only" << std::endl
        << std::endl
        << "RTP HEAP STATS" << std::endl
        << std::endl
        << "Number free bytes =  " << stats.numBytesFree
        << " Number of free blocks =  " << stats.numBlocksFree << std::endl
        << "Number alloc bytes = " << stats.numBytesAlloc
        << " Number of alloc blocks = " << stats.numBlocksAlloc << std::endl
        << "Max block size that is free = " << stats.maxBlockSizeFree
        << " Max allocated bytes = " << stats.maxBytesAlloc << std::endl
        << std::endl;
    // The list is kept by hand: the eleven pools of SystemManager::AllocateObjectPools, in a
    // different order, plus Mutex and Binary. A pool added there appears in this report only when
    // it also gets a line here.
    dumpPool<CacheRangeTracker::CacheRangeObject>(out, "CRO ObjectPool");
    dumpPool<CacheTrackerObject>(out, "CTO ObjectPool");
    // AllocateObjectPools does not set this pool up, so what is reported depends on whether a
    // Mutex has been made yet.
    dumpPool<Mutex>(out, "Mutex ObjectPool");
    dumpPool<Binary>(out, "Binary ObjectPool");
    dumpPool<USBHostRequest>(out, "USBHostRequest ObjectPool");
    dumpPool<DataStore>(out, "DataStore ObjectPool");
    dumpPool<DataWindow::DataPane>(out, "DataPane ObjectPool");
    // The objects are of type DiskSGL, although the heading reads "DataSGL"; look for that word in
    // the output.
    dumpPool<DiskSGL>(out, "DataSGL ObjectPool");
    dumpPool<clidTracker::elem>(out, "J2 clidtracker ObjectPool");
    dumpPool<J2subTran>(out, "J2subTran ObjectPool");
    dumpPool<J2set>(out, "J2set ObjectPool");
    dumpPool<J2io::elem>(out, "J2io ObjectPool");
    dumpPool<MemoryBlock>(out, "MemoryBlock ObjectPool");
}

// Gives the same report as "state mem" under a heading of its own. The true passed on has no
// effect, since SystemDump ignores its flag.
void SystemStateDiags(std::ostream& out) {
    out << "These are the diags for the System Memory Usage State" << std::endl;
    SystemDump(out, true);
}
