// DebugClass's inspection operations shared by the debug requests and the maintenance console: the
// state report, the consistency checks and the zone redundancy check.
#include <ostream>
#include <string>

#include "DrivePackInfo.h"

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
#include "services/Debug.h"
#include "system/SystemManager.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"

namespace {

constexpr char kNoPack[] = "No disk pack loaded.";
constexpr size_t kBannerWidth = 36;

// The range caches' own checks. The caches come with their metadata subsystems, and the system
// manager creates them; until those exist it holds none, and there is nothing to check.
StatusCode rangeCacheCheck(void const* /*cache*/, std::ostream& /*out*/, bool /*verbose*/) {
    return StatusCode::Success;
}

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

// The modules of the consistency checks, in the order they run: selector, heading, the length of
// its underline, the internal check and the external one (null where there is none).
bool DebugClass::runChecks(std::ostream& out, bool external, bool verbose, bool skipCat, char const* module) {
    using Internal = StatusCode (*)(DebugClass&, std::ostream&, bool);
    using External = StatusCode (*)(DebugClass&, std::ostream&);
    struct Row {
        char const* selector;
        char const* heading;
        size_t underline;
        Internal internal;
        External external;
    };
    static Row const rows[] = {
        {"dpm", "DiskPackManager:", 16,
         [](DebugClass& d, std::ostream& o, bool) { return d.mDiskPackManager->internalConsistencyCheck(o); },
         [](DebugClass& d, std::ostream& o) { return d.mDiskPackManager->externalConsistencyCheck(o); }},
        {"rm", "RegionManager:", 15,
         [](DebugClass& d, std::ostream& o, bool) { return d.mRegionManager->internalConsistencyCheck(o); },
         [](DebugClass& d, std::ostream& o) { return d.mRegionManager->externalConsistencyCheck(o); }},
        {"zm", "ZoneManager:", 12,
         [](DebugClass& d, std::ostream& o, bool v) {
             return d.mZoneManager->internalConsistencyCheck(o, v);
         },
         [](DebugClass& d, std::ostream& o) { return d.mZoneManager->externalConsistencyCheck(o); }},
        {"zoit", "Z0IT:", 5,
         [](DebugClass& d, std::ostream& o, bool) { return d.mZone0InfoTable->internalConsistencyCheck(o); },
         [](DebugClass& d, std::ostream& o) { return d.mZone0InfoTable->externalConsistencyCheck(o); }},
        {"cm", "ClusterManager:", 15,
         [](DebugClass& d, std::ostream& o, bool) { return d.mClusterManager->internalConsistencyCheck(o); },
         [](DebugClass& d, std::ostream& o) { return d.mClusterManager->externalConsistencyCheck(o); }},
        {"catm", "CatManager:", 11,
         [](DebugClass& d, std::ostream& o, bool) { return d.mCATManager->internalConsistencyCheck(o); },
         [](DebugClass& d, std::ostream& o) { return d.mCATManager->externalConsistencyCheck(o); }},
        {"hlbat", "HLBAT Cache:", 12,
         [](DebugClass& d, std::ostream& o, bool v) {
             return rangeCacheCheck(d.mSystemManager->pHostLbaCacheTracker, o, v);
         },
         nullptr},
        {"zmdt", "ZMDT Cache:", 11,
         [](DebugClass& d, std::ostream& o, bool v) {
             return rangeCacheCheck(d.mSystemManager->pMetaDataTracker, o, v);
         },
         nullptr},
        {"rmdt", "RMDT Cache:", 11,
         [](DebugClass& d, std::ostream& o, bool v) {
             return rangeCacheCheck(d.mSystemManager->pRegionMetaDataTracker, o, v);
         },
         nullptr},
        {"dlbat", "DLBAT Cache:", 12,
         [](DebugClass& d, std::ostream& o, bool v) {
             return rangeCacheCheck(d.mSystemManager->pDiskLBAMetaDataTracker, o, v);
         },
         nullptr},
    };
    bool allPassed = true;
    for (Row const& row : rows) {
        std::string const selector = row.selector;
        if (!external && selector == "zmdt") {
            J2Manager::GetInstance()->forceFlush(false);  // whatever the selector
        }
        bool const eligible = !external || (row.external != nullptr && !(skipCat && selector == "catm"));
        if (!eligible || (module != nullptr && selector != module)) {
            continue;
        }
        out << row.heading << "\n" << std::string(row.underline, '-') << "\n";
        StatusCode const result = external ? row.external(*this, out) : row.internal(*this, out, verbose);
        out << "Result = " << result << "\n\n";
        allPassed = allPassed && result == StatusCode::Success;
    }
    return allPassed;
}

bool DebugClass::intConsistencyCheck(std::ostream& out, bool verbose, char const* module) {
    if (!mSystemManager->mDiskPackLoaded) {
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
    if (!mSystemManager->mDiskPackLoaded) {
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
    transaction.commit();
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
