// DebugClass's inspection operations shared by the debug requests and the maintenance console: the
// state report, the consistency checks and the zone redundancy check.
#include <ostream>
#include <string>

#include "util/DrivePackInfo.h"

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/DataCompactor.h"
#include "disk/DiskManager.h"
#include "diskpack/DiskPackManager.h"
#include "journal/IOTracker.h"
#include "journal/J2Manager.h"
#include "layout/DataScrubber.h"
#include "region/RegionManager.h"
#include "services/CalServ.h"
#include "services/ConsistencyCheck.h"
#include "services/Debug.h"
#include "services/SystemContext.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"

namespace {

constexpr char kNoPack[] = "No disk pack loaded.";
constexpr size_t kBannerWidth = 36;

void dumpDiskManager(std::ostream& out, DiskManager& manager) {
    out << manager;
}

void writeBanner(std::ostream& out) {
    out << std::string(kBannerWidth, '*') << "\n";
}

void writeSection(std::ostream& out, char const* heading) {
    out << heading << "\n" << std::string(std::char_traits<char>::length(heading), '-') << "\n";
}

}  // namespace

// The registered rows in their order. The journal is flushed before the cache rows of the
// metadata (from the zone metadata cache's place on), whatever the rows selected.
bool DebugClass::runChecks(std::ostream& out, bool external, bool verbose, bool skipCat, char const* module) {
    bool allPassed = true;
    bool flushed = external;
    for (ConsistencyCheck const* row : ConsistencyCheck::Rows()) {
        if (!flushed && row->place() >= kCheckZoneMetaDataCache) {
            J2Manager::GetInstance()->forceFlush(false);
            flushed = true;
        }
        std::string const selector = row->selector();
        bool const eligible = !external || (row->hasExternal() && !(skipCat && selector == "catm"));
        if (!eligible || (module != nullptr && selector != module)) {
            continue;
        }
        allPassed = row->Run(out, external, verbose) && allPassed;
    }
    if (!flushed) {
        J2Manager::GetInstance()->forceFlush(false);
    }
    return allPassed;
}

bool DebugClass::intConsistencyCheck(std::ostream& out, bool verbose, char const* module) {
    if (!SystemContext::GetInstance()->mDiskPackLoaded) {
        out << kNoPack << "\n";
        return true;
    }
    DataCompactor* compactor = DataCompactor::GetInstance();
    compactor->PauseCompactor();
    writeBanner(out);
    out << "Running internal consistency checks:\n";
    bool const passed = runChecks(out, false, verbose, false, module);
    compactor->mPauseRequested = false;
    out << "Internal consistency checks complete\n";
    writeBanner(out);
    return passed;
}

bool DebugClass::extConsistencyCheck(std::ostream& out, bool skipCat, char const* module) {
    if (!SystemContext::GetInstance()->mDiskPackLoaded) {
        out << kNoPack << "\n";
        return true;
    }
    writeBanner(out);
    out << "Running external consistency checks:\n";
    DataCompactor* compactor = DataCompactor::GetInstance();
    compactor->PauseCompactor();
    bool const passed = runChecks(out, true, false, skipCat, module);
    compactor->mPauseRequested = false;
    out << "External consistency checks complete\n";
    writeBanner(out);
    return passed;
}

void DebugClass::verifyRedundancy(std::ostream& out) {
    IOTracker transaction(IOTracker::ReadOnly);
    StatusCode const result = mZoneManager->VerifyRedundancy(transaction);
    out << (result == StatusCode::Success ? "Zone redundancy check passed" : "Zone redundancy check failed")
        << "\n";
    (void)transaction.commit();  // a read-only check: the commit only releases its locks
}

void DebugClass::kovStateShow(std::ostream& out) {
    if (!mSystemManager->mDiskPackLoaded) {
        out << kNoPack << "\n";
        return;
    }
    writeSection(out, "SYSTEM DRIVE PACK INFORMATION");
    SystemDrivePackInfo.Dump(out);
    writeSection(out, "DISK MANAGER INFORMATION");
    dumpDiskManager(out, *mDiskManager);
    writeSection(out, "DISK PACK MANAGER INFORMATION");
    out << *mDiskPackManager;
    writeSection(out, "REGION MANAGER INFORMATION");
    out << *mRegionManager;
    writeSection(out, "ZONE MANAGER INFORMATION");
    out << *mZoneManager;
    writeSection(out, "ZONE 0 INFORMATION TABLE");
    out << *mZone0InfoTable;
    writeSection(out, "CLUSTER MANAGER INFORMATION");
    out << *mClusterManager;
    writeSection(out, "CAT MANAGER INFORMATION");
    writeSection(out, "CALENDAR SERVER INFORMATION");
    out << *CalServ::GetInstance();
    writeSection(out, "DATA SCRUBBER INFORMATION");
    out << *DataScrubber::GetInstance();
    out << *mCATManager << "\n"
        << "State output complete\n";
}
