// The zone-table consistency checks with their repair, the deliberate corruption that tests it
// ("corruptZIS") and the dump (ZoneChecks, with ZoneManager's forwarding members); the manager's
// zone flags' readers, protection mode and timing report, and the console's "setStripeThreshold".
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "journal/CacheRangeTracker.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/DataAssert.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/Traces.h"
#include "zone/ZoneChecks.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneManager.h"

using namespace zonepath;

namespace {

using SharedHold = ExtendingLockObject::SharedLockInstance;
using ExclusiveHold = ExtendingLockObject::ExtendingExclusiveLockInstance;

constexpr unsigned long kCorruptBytes = 1024;
constexpr uint8_t kCorruptByte = 0xA5;

}  // namespace

// ---- Flags and protection mode ----

bool ZoneManager::flag(unsigned long& zone, IOTracker& tracker, uint32_t bit) {
    SharedHold hold(&mZoneTable.eZoneTableLock, tracker);
    Entry entry;
    if (mZoneTable.LookupZone(zone, entry) != StatusCode::Success) {
        ZONE_ERROR_TRACE("Error during Zone lookup for Zone %u\n", unsigned(zone));
        return false;
    }
    return entry.HasState(bit);
}

bool ZoneManager::IsMirrorOnly(unsigned long& zone, IOTracker& tracker) {
    return flag(zone, tracker, Entry::MirrorOnly);
}

bool ZoneManager::IsMetadata(unsigned long& zone, IOTracker& tracker) {
    return flag(zone, tracker, Entry::Metadata);
}

bool ZoneManager::GetProtectionMode() const {
    if (mPackLoaded.load()) {
        return mZoneTable.SelfMirroring() == ZoneTable::ZoneInfoStructureHeader::kSelfMirroringOn ||
               mProtectionMode.load(std::memory_order_relaxed);
    }
    return mProtectionMode.load(std::memory_order_relaxed);
}

void ZoneManager::SetProtectionMode(bool enabled) {
    mProtectionMode.store(enabled, std::memory_order_relaxed);
    if (enabled && mPackLoaded.load() && !mZoneTable.IsReadOnly()) {
        mZoneTable.SetProtectionMode(true);
    }
}

StatusCode ZoneManager::enableZoneTableAPIInjectionPoint(char* request, int argc, char** argv,
                                                         std::ostream& out) {
    return mZoneTable.errorInjection().enableAPIInjectionPoint(request, argc, argv, out);
}

// ---- Consistency checks ----

StatusCode ZoneManager::externalConsistencyCheck(std::ostream& out) {
    return mZoneChecks->internalConsistencyCheck(out, false);
}

StatusCode ZoneManager::internalConsistencyCheck(std::ostream& out, bool verbose) {
    return mZoneChecks->internalConsistencyCheck(out, verbose);
}

bool ZoneChecks::onMissingDisk(unsigned short disk) {
    std::vector<unsigned short> available;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(available);  // the list is all the answer
    return std::find(available.begin(), available.end(), disk) == available.end();
}

// The copies are compared under the shared hold; a bad one is re-placed under the exclusive hold
// extended to the repair's transaction, and only while it is still where it was checked (another
// check or an update may have moved it meanwhile).
StatusCode ZoneChecks::internalConsistencyCheck(std::ostream& out, bool verbose) {
    if (!mPackLoaded.load()) {
        return StatusCode::Success;  // no table to check
    }
    bool good[3] = {true, true, true};
    unsigned short disks[3] = {};
    unsigned long regions[3] = {};
    StatusCode result = StatusCode::Success;
    {
        SharedHold hold(&mZoneTable.eZoneTableLock);
        for (unsigned copy = 0; copy < 3; ++copy) {
            disks[copy] = mZoneTable.CopyDisk(copy);
            regions[copy] = mZoneTable.CopyRegion(copy);
            StatusCode const status = mZoneTable.ConsistencyCheck(copy, out, !verbose);
            good[copy] = status == StatusCode::Success || status == StatusCode::DiskNotPresent;
            // A copy on a missing disk is re-placed, but a pulled disk is no fault of the table.
            if (!good[copy] && result == StatusCode::Success && !onMissingDisk(disks[copy])) {
                result = status;
            }
        }
    }
    if (good[0] && good[1] && good[2]) {
        return result;
    }
    ZONE_ERROR_TRACE("One or more copies of the ZIS are bad, repairing\n");
    IOTracker tracker(IOTracker::ReadWrite);
    StatusCode repaired = StatusCode::Success;
    {
        ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
        for (unsigned copy = 0; copy < 3; ++copy) {
            if (mZoneTable.CopyDisk(copy) != disks[copy] || mZoneTable.CopyRegion(copy) != regions[copy]) {
                good[copy] = true;  // moved since the check: not the copy found bad
            }
        }
        repaired = mZoneTable.RepairZoneTable(good[0], good[1], good[2], tracker);
    }
    repaired = firstFailure(repaired, tracker.commitIfDirty());
    if (repaired != StatusCode::Success) {
        ZONE_ERROR_TRACE("Repair of the ZIS failed, status=%s\n", repaired.Dump().c_str());
        return repaired;
    }
    return result;
}

// ---- Deliberate corruption ----

void ZoneChecks::CorruptPrimaryZIS() {
    IOTracker tracker(IOTracker::ReadWrite);
    {
        ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
        unsigned long const roundedOffset = mZoneTable.TableOffset() / 512 * 512;
        DATA_ASSERT_BINARY(roundedOffset + kCorruptBytes, <, (SystemDrivePackInfo.mRegionSize));
        RegionMetaDataTracker* const cache = SystemContext::GetInstance()->regionMetaDataTracker();
        uint64_t const sector =
            (uint64_t(mZoneTable.CopyRegion(0)) * SystemDrivePackInfo.mRegionSize + roundedOffset) / 512;
        CacheTrackerObject* cto = nullptr;
        if (cache->LockAndLookupRange(mZoneTable.CopyDisk(0), sector, uint32_t(kCorruptBytes / 512), cto,
                                      tracker, 0) != StatusCode::Success) {
            ZONE_ERROR_TRACE("Primary ZoneTable segment cache load failed\n");
        } else {
            std::vector<uint8_t> block(kCorruptBytes, kCorruptByte);
            DataBuffer buffer{uint32_t(block.size()), block.data()};
            (void)cto->mWindow.Write(buffer);  // the range is the buffer's size
            if (cache->WriteRange(*cto, tracker) != StatusCode::Success) {
                ZONE_ERROR_TRACE("Primary ZoneTable segment cache WriteRange failed\n");
            }
            cache->UnlockRange(*cto);
        }
    }
    (void)tracker.commit();  // a deliberate corruption for tests: its traces tell what happened
    coutTrace << "Corruption of Primary ZoneTable complete" << std::endl;
}

// ---- Reports ----

void ZoneManager::PerfInfo(std::ostream& out, bool brief, bool clear) {
    ReportTimings(out,
                  {{"Zone allocation timings:", mAllocationTimings},
                   {"Zone deallocation timings:", mDeallocationTimings},
                   {"Zone ReadData (userdata) timings:", mReadUserDataTimings},
                   {"Zone WriteData (userdata) timings:", mWriteUserDataTimings},
                   {"Zone ReadData (metadata) timings:", mReadMetadataTimings},
                   {"Zone WriteData (metadata) timings:", mWriteMetadataTimings},
                   {"Zone IsCriticalDisk timings:", mIsCriticalDiskTimings}},
                  brief, clear);
}

void ZoneManager::Dump(std::ostream& out, bool all) {
    mZoneChecks->Dump(out, all);
}

void ZoneChecks::Dump(std::ostream& out, bool all) {
    out << "ZoneLowThreshold  = " << ZoneManager::LowThreshold() << std::endl;
    out << "StripingThreshold = " << unsigned(mStripingThreshold) << "%" << std::endl;
    if (!mPackLoaded.load()) {
        out << "ZM: No DiskPack loaded, so can't dump diags" << std::endl;
        return;
    }
    unsigned long potential = 0;
    unsigned long allocated = 0;
    if (mCounts.GetZoneCounts(potential, allocated) != StatusCode::Success) {
        out << "Cannot get potential/allocated Zone counts";
    } else {
        IOTracker tracker(IOTracker::ReadOnly);
        unsigned long physicalFree = 0;
        if (mCounts.GetPhysicalFreeZoneCount(physicalFree, tracker) != StatusCode::Success) {
            out << "Cannot get physical free Zone counts";
        } else {
            out << "Allocated Zones = " << allocated << ", Potential Zones = " << potential
                << ", PhysicalFree Zones = " << physicalFree;
        }
    }
    out << std::endl;
    IOTracker tracker(IOTracker::ReadOnly);
    unsigned long degraded = 0;
    unsigned long selfMirrored = 0;
    if (mCounts.GetDegradedZoneCount(degraded, tracker) != StatusCode::Success) {
        out << "Cannot get degraded Zone count";
    } else {
        out << "Degraded Zone count = " << degraded;
    }
    if (mCounts.GetSelfMirroredZoneCount(selfMirrored, tracker) != StatusCode::Success) {
        out << ", Cannot get SelfMirrored Zone count";
    } else {
        out << ", SelfMirrored Zone count = " << selfMirrored;
    }
    out << std::endl;
    mZoneTable.Dump(out, all);
    out << std::endl;
}

std::ostream& operator<<(std::ostream& out, ZoneManager& manager) {
    manager.Dump(out, true);
    return out;
}

// ---- Console commands ----

namespace {

int corruptZISCommandHandler(int, char**, std::ostream& out) {
    ZoneManager::GetInstance()->zoneChecks().CorruptPrimaryZIS();
    out << "Primary ZoneTable corruption complete" << std::endl;
    return 0;
}

int setStripeThresholdCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 2) {
        out << "setStripeThresholdCommand called with invalid parameters ..." << std::endl
            << "valid syntax: kov setStripeThreshold threshold -- in percent" << std::endl;
        return -1;
    }
    unsigned long const threshold = std::strtoul(argv[1], nullptr, 10);
    if (threshold > 100) {
        out << "Invalid threshold value ignored: " << argv[1] << std::endl;
    } else {
        ZoneManager::GetInstance()->setStripingThreshold(uint8_t(threshold));
    }
    return 0;
}

ConsoleCommand const corruptZISCommand("corruptZIS", "Deliberately corrupts the Primary ZoneTable.",
                                       corruptZISCommandHandler);
ConsoleCommand const setStripeThresholdCommand("setStripeThreshold", "Command to set the striping threshold",
                                               setStripeThresholdCommandHandler);

}  // namespace
