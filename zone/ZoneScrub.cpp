// The zone scrub: every region of a zone read copy by copy so that unreadable sectors come to light
// (the disk layer's error report leads to their repair), giving way to the host; the console's
// "scrubZone".
#include <cstdlib>
#include <ostream>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "services/scheduler/sched.h"
#include "util/ConsoleCommand.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/Traces.h"
#include "zone/HostActivity.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"

using namespace zonepath;

namespace {

// Reads go in steps of 32768 bytes, and with kReadsPerHold at 10 one hold of the table lock covers
// at most 327680 bytes of a region.
constexpr unsigned long kScrubBytes = 32768;
constexpr unsigned kReadsPerHold = 10;
constexpr int kBackOffSeconds = 5;

using SharedHold = ExtendingLockObject::SharedLockInstance;

uint32_t hostRequests() {
    return HostIoCount();
}

// Waits until the host has sent no request for a whole back-off step.
void waitForIdleHost(uint32_t& noted, JobControlBlock* job) {
    // The caller keeps `noted` between calls, so requests that came in during the last burst of
    // reads count too. With noted = 100 and a count of 107, it notes 107, sleeps 5 seconds and
    // counts again; 107 ends the wait, any other number starts another step. An unchanged count
    // returns at once without sleeping.
    for (uint32_t now = hostRequests(); now != noted; now = hostRequests()) {
        noted = now;
        if (job != nullptr) {
            job->pause();
        }
        taskDelay(kBackOffSeconds * sysClkRateGet());
        if (job != nullptr) {
            job->resume();
        }
    }
}

}  // namespace

// Walks the slots in bursts of up to ten reads, dropping the table lock between bursts. A null
// `job` means no scheduling or pausing. `errors` is not written when the zone number is refused,
// and otherwise counts at most one per slot, because the first failed read ends its slot.
void ZoneManager::ScrubZone(unsigned long& zone, JobControlBlock* job, unsigned long& errors) {
    {
        SharedHold hold(&mZoneTable.eZoneTableLock);
        // The check gets a copy, so the caller's zone number stays as it was passed.
        unsigned long checked = zone;
        if (mZoneTable.CheckZoneValid(checked) != StatusCode::Success) {
            return;
        }
    }
    errors = 0;
    IOTracker tracker(IOTracker::ReadOnly);
    Entry entry;
    StatusCode status;
    {
        SharedHold hold(&mZoneTable.eZoneTableLock);
        status = mZoneTable.LookupZone(zone, entry);
    }
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("ScrubZone: Error performing lookup of Zone %u\n", unsigned(zone));
        return;
    }
    unsigned long const regions = entry.GetRegionCount();
    bool const metadata = entry.HasState(Entry::Metadata);
    uint32_t noted = hostRequests();
    DataWindow buffer(kScrubBytes, 0, kScrubBytes);
    for (unsigned slot = 0; slot < regions; ++slot) {
        // No step here: the inner loop advances `offset`, so the next burst carries on where the
        // last one stopped.
        for (unsigned long offset = 0; offset < regionBytes();) {
            if (job != nullptr) {
                job->schedule();
            }
            if (!metadata) {
                // This wait has no upper bound, so it must come before the hold below; sleeping
                // with the table lock held would block whoever needs it exclusively. Zones flagged
                // Metadata skip the wait.
                waitForIdleHost(noted, job);
            }
            SharedHold hold(&mZoneTable.eZoneTableLock);
            // The lock was free since the last burst, so the slot's disk and region may have
            // changed; each burst reads the record afresh.
            if (mZoneTable.LookupZone(zone, entry) != StatusCode::Success) {
                ZONE_ERROR_TRACE("ScrubZone: Error performing lookup of Zone %u\n", unsigned(zone));
                return;
            }
            // A slot at region 0 is unusable: nothing of the zone is there to read.
            if (uint32_t(entry.Region[slot]) == 0) {
                break;
            }
            bool failed = false;
            for (unsigned n = 0; n < kReadsPerHold && offset < regionBytes(); ++n, offset += kScrubBytes) {
                status = RegionManager::GetInstance()->ReadData(entry.LogicalDisk[slot], entry.Region[slot],
                                                                uint32_t(offset), buffer, tracker);
                // A missing disk is not counted as an error, and the walk simply goes on to the
                // next offset.
                if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
                    ZONE_ERROR_TRACE(
                        "ScrubZone: Error reading data, Zone=%u Index=%u RegionOffset=%u, "
                        "initiating repair\n",
                        unsigned(zone), slot, unsigned(offset));
                    coutTrace << entry << std::endl;
                    ++errors;
                    failed = true;
                    break;
                }
            }
            // Leaves the offset loop as well, so the scrub continues with the next slot.
            if (failed) {
                break;
            }
        }
    }
}

namespace {

int scrubZoneCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 2) {
        out << "Missing parameter Usage: scrubZone <ZoneNumber>" << std::endl;
        return -1;
    }
    if (argc > 2) {
        out << "Unknown parameter " << argv[2] << " Usage: scrubZone <ZoneNumber>" << std::endl;
        return -1;
    }
    unsigned long zone = std::strtoul(argv[1], nullptr, 10);
    // Set here because ScrubZone returns without touching it for an invalid zone.
    unsigned long errors = 0;
    coutTrace << "Zone Scrub starting for Zone " << zone << std::endl;
    ZoneManager::GetInstance()->ScrubZone(zone, nullptr, errors);
    coutTrace << "Zone Scrub complete for Zone " << zone << " with " << errors << " errors" << std::endl;
    return 0;
}

ConsoleCommand const scrubZoneCommand("scrubZone", "Performs a data scrub on the specified Zone.",
                                      scrubZoneCommandHandler);

}  // namespace
