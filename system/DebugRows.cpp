// The managers' rows of the debug console's state report and debug requests, and the compactor's
// hold on the consistency checks. The managers are created and started here, so their rows are
// registered beside the range caches' check rows.
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/DataCompactor.h"
#include "disk/DiskManager.h"
#include "diskpack/DiskPackManager.h"
#include "host/HRManager.h"
#include "host/USBTransport.h"
#include "layout/DataScrubber.h"
#include "region/RegionManager.h"
#include "services/ConsistencyCheck.h"
#include "services/DebugRecords.h"
#include "services/DebugRows.h"
#include "services/IOTracker.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"

namespace {

StateReportRow const diskManagerState(kStateDiskManager, "DISK MANAGER INFORMATION",
                                      [](std::ostream& out) { out << *DiskManager::GetInstance(); });
StateReportRow const diskPackManagerState(kStateDiskPackManager, "DISK PACK MANAGER INFORMATION",
                                          [](std::ostream& out) { out << *DiskPackManager::GetInstance(); });
StateReportRow const regionManagerState(kStateRegionManager, "REGION MANAGER INFORMATION",
                                        [](std::ostream& out) { out << *RegionManager::GetInstance(); });
StateReportRow const zoneManagerState(kStateZoneManager, "ZONE MANAGER INFORMATION",
                                      [](std::ostream& out) { out << *ZoneManager::GetInstance(); });
StateReportRow const zone0InfoTableState(kStateZone0InfoTable, "ZONE 0 INFORMATION TABLE",
                                         [](std::ostream& out) { out << *Zone0InfoTable::GetInstance(); });
StateReportRow const clusterManagerState(kStateClusterManager, "CLUSTER MANAGER INFORMATION",
                                         [](std::ostream& out) { out << *ClusterManager::GetInstance(); });
StateReportRow const catManagerState(kStateCATManager, "CAT MANAGER INFORMATION", nullptr);
StateReportRow const dataScrubberState(kStateDataScrubber, "DATA SCRUBBER INFORMATION",
                                       [](std::ostream& out) { out << *DataScrubber::GetInstance(); });
StateReportRow const catManagerTablesState(kStateCATManagerTables, nullptr,
                                           [](std::ostream& out) { out << *CATManager::GetInstance(); });

DebugRequestRow const catmStatsShowRequest(kDebugCatmStatsShow, [](std::ostream& out) {
    CATManager::GetInstance()->StatsShow(out, true);
    Zone0InfoTable::GetInstance()->StatsShow(out, true);
});
DebugRequestRow const usbProfileShowRequest(kDebugUsbProfileShow, [](std::ostream& out) {
    USBTransport::GetInstance()->profileShow(out);
});
DebugRequestRow const catmStatsClearRequest(kDebugCatmStatsClear, [](std::ostream&) {
    CATManager::GetInstance()->ClearStats();
    Zone0InfoTable::GetInstance()->ClearStats();
});
DebugRequestRow const hrmStateShowRequest(kDebugHrmStateShow, [](std::ostream& out) {
    HRManager::GetInstance()->stateShow(out);
});
DebugRequestRow const hrmStatsShowRequest(kDebugHrmStatsShow, [](std::ostream& out) {
    HRManager::GetInstance()->statsShow(out);
});
DebugRequestRow const hrmStatsClearRequest(kDebugHrmStatsClear, [](std::ostream& out) {
    HRManager::GetInstance()->statsClear(out);
});
// The zone redundancy check in a read-only transaction; its verdict on the output, progress on the
// console trace.
DebugRequestRow const verifyRedundancyRequest(kDebugVerifyRedundancy, [](std::ostream& out) {
    IOTracker transaction(IOTracker::ReadOnly);
    StatusCode const result = ZoneManager::GetInstance()->VerifyRedundancy(transaction);
    out << (result == StatusCode::Success ? "Zone redundancy check passed" : "Zone redundancy check failed")
        << "\n";
    (void)transaction.commit();  // a read-only check: the commit only releases its locks
});

// The compactor moves clusters and rewrites CAT entries: the checks would compare a moving target.
ConsistencyCheckHold const compactorHold([] { DataCompactor::GetInstance()->PauseCompactor(); },
                                         [] { DataCompactor::GetInstance()->ResumeCompactor(); });

}  // namespace
