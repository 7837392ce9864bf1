// The rebuild passes run by the repair task: ZIS protection, degraded-zone repair, self-mirrored
// relayout, the efficiency scan, the full-disk relayout and rebalancing, repeated while a pass
// changes something; and the disk-event wrappers around them.
#include <cstdint>
#include <ostream>
#include <sstream>

#include "diskpack/DiskPackManager.h"
#include "layout/LayoutErrorTrace.h"
#include "layout/LayoutManager.h"
#include "layout/UtilizationHooks.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "services/scheduler/sched.h"
#include "util/TimeBase.h"
#include "util/TimeDumper.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

// "Zone N <what>" on the console in one write, so that another task's output cannot cut the line.
void zoneLine(unsigned long zone, char const* what) {
    tracef(coutTrace, "Zone %lu %s\n", zone, what);
    coutTrace.flush();
}

constexpr unsigned kMaxRebuildPasses = 10;
// The limit also decides when data is given up: the pass that reaches it is the only one to
// zero-fill unreadable sectors, so changing the number moves that point as well.
constexpr unsigned kMaxDegradedPasses = 9;
constexpr unsigned kMaxSelfMirroredPasses = 3;
constexpr unsigned long kRebuildStart = 0x8000;
constexpr unsigned long kRebuildStop = 0x7FFF;

void ledEvent(unsigned long argument) {
    EventManager::GetInstance()->NewEvent(eRebuild, true, argument);
}

// A copy of the zone's record when it is valid and in use, read under a shared table hold.
bool copyRecord(unsigned long zone, Entry& entry) {
    return ZoneManager::GetInstance()->LookupValidZone(zone, entry) == StatusCode::Success;
}

unsigned long zoneEntries() {
    return ZoneManager::GetInstance()->Table().EntriesCreated();
}

// The red capacity test on the daemon's cached counts.
bool redReading() {
    UtilizationHooks* const dud = UtilizationHooks::GetInstance();
    uint32_t potential = 0, allocated = 0, free = 0;
    dud->GetCachedZoneCounts(potential, allocated, free);
    return LayoutManager::RedCapacity(potential, allocated, dud->HighWatermark());
}

// Red only when a second reading after a recalculation is red too.
bool redCapacity() {
    // The first reading uses cached counts and usually settles the matter. Only a red one is worth
    // the recalculation, so that stale counts alone do not hold back a repair.
    if (!redReading()) {
        return false;
    }
    UtilizationHooks::GetInstance()->Update();
    return redReading();
}

// The slot LEDs flash from the first repair of a call on, announced once.
struct LedRun {
    bool started = false;
    // The event line of the first repair is the one posted; later calls return at once, so a run
    // of many zones gives a single start event.
    void start(std::string const& eventLine) {
        if (started) {
            return;
        }
        SystemContext::postEvent(eventLine);
        coutTrace << "LayoutManager starting LEDS flashing" << std::endl;
        ledEvent(kRebuildStart);
        started = true;
    }
    // The stop event goes out even when nothing was started. The log line, the console line and
    // the refresh of the critical disk map follow only a run that did start.
    void finish(char const* eventLine) const {
        ledEvent(kRebuildStop);
        if (started) {
            SystemContext::postEvent(eventLine);
            coutTrace << "LayoutManager stopping LEDS from flashing" << std::endl;
            DiskPackManager::GetInstance()->updateCriticalDiskMap();
        }
    }
};

template <typename... Parts>
std::string text(Parts const&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    return line.str();
}

}  // namespace

bool LayoutManager::RedCapacity(unsigned long potential, unsigned long allocated, unsigned long watermark) {
    // Nothing can be placed without potential zones: as full as it gets.
    if (potential == 0) {
        return true;
    }
    // The watermark is in hundredths of a percent. With 200 of 200 zones allocated and a watermark
    // of 9500, 100 is compared with 95 and the result is red. With 199 of 200 the first condition
    // already fails, whatever the watermark.
    return allocated >= potential && allocated * 100 / potential >= watermark / 100;
}

unsigned int LayoutManager::CopyPriority(unsigned long physicalFree, unsigned long allocated,
                                         unsigned long potential, unsigned int pctLimit, unsigned int slope) {
    // A result of 4 puts no limit on the copies in flight, as CopySectionSet lets all its copy
    // tasks work from 4 up; 1 is the gentlest setting.
    if (physicalFree <= 20) {
        return 4;
    }
    // Capped before any division, so a potential of 0 needs no rule of its own.
    if (physicalFree + allocated > potential) {
        return 1;
    }
    // The cap above keeps this unsigned subtraction from wrapping. With 50 free, 900 allocated and
    // 1000 potential, the unused share is 50 * 100 / 1000 = 5 percent.
    unsigned long const pct = (potential - physicalFree - allocated) * 100 / potential;
    if (pct > pctLimit) {
        return 4;
    }
    // Slope 5 moves up one step per 5 percent: 0 to 4 gives 1, 5 to 9 gives 2, 10 to 14 gives 3
    // and 15 to 19 gives 4. The other slope climbs faster: 2 percent gives 2, 3 gives 3 and 4
    // gives 4.
    return slope == 5 ? unsigned(pct / 5 + 1) : unsigned(pct * 4 / 5 + 1);
}

unsigned int LayoutManager::automaticPriority(char const* who) {
    ZoneManager* const zm = ZoneManager::GetInstance();
    IOTracker tracker(IOTracker::ReadOnly);
    unsigned long physicalFree = 0, potential = 0, allocated = 0;
    // If either count cannot be had, the copy runs at full priority rather than not at all.
    if (zm->zoneCounts().GetPhysicalFreeZoneCount(physicalFree, tracker) != StatusCode::Success ||
        zm->zoneCounts().GetZoneCounts(potential, allocated) != StatusCode::Success) {
        return 4;
    }
    tracef(lmTraceVRBHFlow, "%s: physicalFreeZones=%lu, allocatedZones=%lu, potentialZones=%lu\n", who,
           physicalFree, allocated, potential);
    unsigned int const priority = CopyPriority(physicalFree, allocated, potential, 19, 5);
    // Beyond this point the code only traces which rule set the priority. The early return also
    // keeps the division below from meeting a potential of 0, since more than 20 free zones then
    // always take the capped branch.
    if (physicalFree <= 20) {
        return priority;
    }
    // These conditions repeat those of CopyPriority, and the 19 is the limit passed to it above;
    // change them together or the trace will name the wrong rule.
    if (physicalFree + allocated > potential) {
        tracef(lmTraceVRBHFlow, "%s: capped priority at 1\n", who);
    } else if ((potential - physicalFree - allocated) * 100 / potential <= 19) {
        tracef(lmTraceVRBHFlow, "%s: calculated priority = %u\n", who, priority);
    }
    return priority;
}

void LayoutManager::HoldRebuild() {
    mRebuildHeld = true;
    mRestartRequested = true;
    // The repair task cannot wait for itself.
    if (taskIdSelf() == mRepairTask) {
        return;
    }
    // Without a bound: the caller goes on to check, read or unload the pack, under which no relayout
    // may still allocate or free regions. A stop waits only for the chunks in hand and the clean-up.
    while (mRebuildRunning || mRelayoutInProgress || mRequestRunning) {
        taskDelay(1);
    }
}

void LayoutManager::Rebuild(bool quiet) {
    // Running is announced before the hold is read: HoldRebuild then either sees this pass and
    // waits for it, or this pass sees the hold.
    mRebuildRunning = true;
    if (mRebuildHeld) {
        mRebuildRunning = false;
        return;
    }
    mRebuildZonesRelaid = 0;
    mRebuildStartSecond = getTimeSecond();
    // Puts the start second back to -1 on each way out from here, the early return included.
    // mRebuildRunning is not covered: a new return must clear it by hand, or HoldRebuild would
    // wait forever.
    struct EndOfRebuild {
        std::atomic<int>& start;
        ~EndOfRebuild() { start = -1; }
    } const ended{mRebuildStartSecond};
    std::ostringstream discarded;
    // Quiet silences only what is written to this stream. Lines about single zones, a cancelled
    // restart and the closing summary after more than one pass still reach the console.
    std::ostream& progress = quiet ? static_cast<std::ostream&>(discarded) : coutTrace;
    mEfficiencyRelayout = false;
    unsigned passes = 0;
    bool changed = false;
    progress << "Starting efficiency scan" << std::endl;
    do {
        if (mRebuildHeld) {
            break;
        }
        ++passes;
        progress << "Performing pass number " << passes << std::endl;
        // This pass takes over whatever was requested so far. A request raised after this line
        // sets the flag again and makes the loops below break off.
        ClearRestartRequest();
        changed = false;
        // A failure here is only traced; the pass still goes on to repair the zones.
        StatusCode const zis = ZoneManager::GetInstance()->ProtectZoneTable(nullptr);
        if (zis != StatusCode::Success) {
            tracef(lmTraceErrorFlow, "ZoneTableProtected failed - one or both copies bad, status=%s\n",
                   zis.Dump().c_str());
        }
        // Neither of these two calls feeds `changed`: each repeats its own passes until it has
        // nothing more to do or meets its limit. Lost redundancy is thus dealt with before any
        // work for efficiency.
        RebuildDegraded();
        RelayoutSelfMirrored();
        if (!efficiencyScan(passes, changed)) {
            mRebuildRunning = false;
            return;
        }
        // The call stands on the left of the || on purpose: with `changed` first, a change made by
        // the efficiency scan would skip the full-disk relayout.
        changed = RelayoutDiskFull(progress) || changed;
        if (mRestartRequested) {
            tracef(lmTraceErrorFlow, "DiskFull Relayout loop aborting since restart requested\n");
            // Setting the count to 0 gives the restarted rebuild its full ten passes, and
            // `changed` forces the loop round even if nothing was moved. The flag itself is
            // cleared at the top of the next pass.
            passes = 0;
            changed = true;
        } else {
            RebalanceDisks();
            // A restart seen only now costs one more pass but, unlike the one above, does not
            // reset the count, so the limit on passes still holds.
            if (mRestartRequested) {
                coutTrace << "Rebuild(): Cancelling restart since restart initiated" << std::endl;
                ClearRestartRequest();
                changed = true;
            }
        }
    } while (changed && passes <= kMaxRebuildPasses - 1);
    mEfficiencyRelayout = false;
    if (!changed && passes == 1) {
        progress << "No changes required to reach optimum efficiency" << std::endl;
    } else if (!changed) {
        // The final pass found nothing to change and is not counted: three passes run are reported
        // as 2.
        coutTrace << "Optimum efficiency reached in " << passes - 1 << " scanning passes" << std::endl;
    } else {
        coutTrace << "Max passes (" << passes << ") performed without reaching optimum efficiency"
                  << std::endl;
    }
    mRebuildRunning = false;
}

bool LayoutManager::efficiencyScan(unsigned& passes, bool& changed) {
    // Runs from the highest zone down to 0. The count is read once, so zones created during the
    // scan wait for the next pass.
    for (unsigned long zone = zoneEntries(); zone-- > 0;) {
        mRepairJob->schedule();
        if (mRestartRequested) {
            tracef(lmTraceErrorFlow, "Efficiency Relayout loop aborting since restart requested\n");
            passes = 0;
            return true;
        }
        if (mRelayoutInProgress) {
            continue;
        }
        bool need = false;
        StatusCode const status = CheckZoneForRelayout(zone, need);
        // Lack of space for one zone does not stop the scan, as another zone may still fit. Any
        // other failure below ends the whole rebuild through the false result.
        if (status == StatusCode::OutOfSpace || (status == StatusCode::Success && !need)) {
            continue;
        }
        if (status != StatusCode::Success) {
            tracef(lmTraceErrorFlow, "Skipping Relayout of Zone %u as return status was: %s\n",
                   unsigned(zone), status.Dump().c_str());
            return false;
        }
        // Set before the relayout and whatever its outcome, because RelayoutZone returns no
        // status. A zone that could not be moved is therefore checked again in the next pass, up
        // to the pass limit.
        changed = true;
        coutTrace << "Zone " << zone << " is inefficient - rebuilding" << std::endl;
        mEfficiencyRelayout = true;
        // RelayoutZone takes its zone by non-const reference, so it gets a copy and the loop
        // counter stays out of its reach.
        unsigned long z = zone;
        RelayoutZone(z, false, automaticPriority("Rebuild"), false);
    }
    return true;
}

void LayoutManager::RebuildDegraded() {
    UtilizationHooks::GetInstance()->Update();
    if (redCapacity()) {
        ledEvent(kRebuildStop);
        return;
    }
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    DegradedPhase phase = DegradedPhase::Resync;
    LedRun leds;
    unsigned fastResyncs = 0;
    for (unsigned pass = 1;;) {
        bool const lastPass = pass >= kMaxDegradedPasses;
        bool repaired = degradedPass(phase, lastPass, leds.started, fastResyncs, dpm);
        // The resync and metadata phases each run once and report a repair regardless, so that the
        // next phase follows even when they found nothing. Pass 1 is resync, pass 2 metadata, and
        // passes 3 to 9 cover all zones until one of them repairs nothing.
        if (phase == DegradedPhase::Metadata) {
            if (repaired) {
                coutTrace << "Metadata pass complete - commencing userdata pass" << std::endl;
            }
            phase = DegradedPhase::AllZones;
            repaired = true;
        } else if (phase == DegradedPhase::Resync) {
            if (repaired) {
                coutTrace << "Resync pass complete - commencing relayout pass" << std::endl;
            }
            repaired = true;
            phase = DegradedPhase::Metadata;
        }
        if (!repaired) {
            break;
        }
        if (++pass > kMaxDegradedPasses) {
            tracef(lmTraceErrorFlow, "Max passes reached in RebuildDegraded, aborting\n");
            break;
        }
    }
    if (fastResyncs != 0) {
        SystemContext::postEvent(text("LM: ", fastResyncs, " Zones were repaired using fast resync"));
    }
    ZoneManager::GetInstance()->DeleteUnusedDisks();
    leds.finish("LM: Degraded relayout finished");
}

bool LayoutManager::degradedPass(DegradedPhase phase, bool lastPass, bool& ledsStarted, unsigned& fastResyncs,
                                 DiskPackManager* dpm) {
    // The started state is carried in here and handed back at the end, so the start is announced
    // once per RebuildDegraded call and not once per pass.
    LedRun leds{ledsStarted};
    bool repaired = false;
    for (unsigned long zone = zoneEntries(); zone-- > 0;) {
        mRepairJob->schedule();
        // Zone 1 is the scratch zone that relayouts copy through, so it is never itself a zone to
        // repair.
        if (zone == 1) {
            continue;
        }
        if (mRestartRequested) {
            tracef(lmTraceErrorFlow, "RebuildDegraded loop aborting since restart requested\n");
            break;
        }
        // Checked again before each zone, because every relayout may use up regions. This reads
        // the cached counts without the recalculation that redCapacity does.
        if (redReading()) {
            tracef(lmTraceErrorFlow, "RebuildDegraded loop aborting since red capacity threshold exceeded\n");
            SystemContext::postEvent("LM: Degraded Relayout aborting since red capacity threshold exceeded");
            break;
        }
        Entry entry;
        if (!copyRecord(zone, entry)) {
            continue;
        }
        if (phase == DegradedPhase::Metadata && !entry.HasState(Entry::Metadata)) {
            continue;
        }
        unsigned short oldDisk = 0, newDisk = 0;
        unsigned long flushTime = 0;
        bool const candidate = dpm->getResyncDisk(oldDisk, newDisk, flushTime) == StatusCode::Success;
        // A zone last written at 1000 with a flush time of 1200 qualifies: nothing changed since,
        // so its slots need only point at the new disk number. One written at 1200 or later does
        // not and needs a full copy.
        bool const resyncable =
            candidate && entry.UsesDisk(oldDisk) && uint32_t(entry.LastWrittenTimestamp) < flushTime;
        if (phase == DegradedPhase::Resync && !resyncable) {
            continue;
        }
        unsigned long z = zone;
        // Tested before the missing disk, since new disk numbers would not mend an unusable
        // region; such a zone is relaid out even when it could be resynced.
        if (entry.HasUnusableRegions()) {
            zoneLine(zone, "has unusable Regions - rebuilding");
            leds.start(text("LM: Relayout initiated as Zone ", zone, " has one or more unusable Region"));
            RelayoutZone(z, lastPass, 4, false);
        } else if (entry.UsesMissingDisk()) {
            leds.start(text("LM: Relayout initiated as Zone ", zone, " uses a missing disk"));
            if (candidate) {
                coutTrace << "Resync check: oldLD=" << oldDisk << " newLD=" << newDisk
                          << " flushTime=" << flushTime
                          << " writeTime=" << uint32_t(entry.LastWrittenTimestamp) << std::endl;
            }
            if (resyncable) {
                zoneLine(zone, "is degraded - doing fast resync");
                ResyncZone(zone, oldDisk, newDisk, flushTime);
                ++fastResyncs;
            } else {
                zoneLine(zone, "is degraded - doing relayout");
                RelayoutZone(z, lastPass, 4, false);
            }
        } else {
            continue;
        }
        // Means tried, not succeeded. The next pass reads the record afresh and takes the zone up
        // again if it is still degraded.
        repaired = true;
        IOTracker tracker(IOTracker::ReadOnly);
        Entry::RedundancyType type = Entry::NotChosen;
        // Asks after each repair whether a layout can still be found for another zone. If not, the
        // pass ends here but still counts as having repaired something.
        if (ZoneManager::GetInstance()->CalcBestRedundancy(type, tracker, true, false) !=
            StatusCode::Success) {
            tracef(lmTraceErrorFlow,
                   "RebuildDegraded loop aborting, insufficient free Regions to create repair Zone\n");
            break;
        }
    }
    ledsStarted = leds.started;
    return repaired;
}

void LayoutManager::RelayoutSelfMirrored() {
    if (DiskPackManager::GetInstance()->getNumberOfAvailableDisks() == 1) {
        return;
    }
    LedRun leds;
    for (unsigned pass = 1;;) {
        if (!selfMirroredPass(leds.started)) {
            break;
        }
        if (++pass > kMaxSelfMirroredPasses) {
            tracef(lmTraceErrorFlow, "Max passes reached in RelayoutSelfMirrored, aborting\n");
            break;
        }
    }
    leds.finish("LM: SelfMirrored relayout finished");
}

bool LayoutManager::selfMirroredPass(bool& ledsStarted) {
    LedRun leds{ledsStarted};
    bool changed = false;
    // The count is read again at each step, so zones created while the pass runs are visited too.
    for (unsigned long zone = 0; zone < zoneEntries(); ++zone) {
        mRepairJob->schedule();
        if (zone == 1) {
            continue;
        }
        if (mRestartRequested) {
            tracef(lmTraceErrorFlow, "RelayoutSelfMirrored loop aborting since restart requested\n");
            break;
        }
        IOTracker tracker(IOTracker::ReadOnly);
        Entry::RedundancyType best = Entry::NotChosen;
        // Asked anew for each zone, as every relayout takes regions: once SelfMirrored is the best
        // on offer, moving further zones would gain nothing.
        if (ZoneManager::GetInstance()->CalcBestRedundancy(best, tracker, true, false) !=
                StatusCode::Success ||
            best == Entry::SelfMirrored) {
            break;
        }
        Entry entry;
        if (!copyRecord(zone, entry) || uint32_t(entry.Redundancy) != Entry::SelfMirrored) {
            continue;
        }
        coutTrace << "Zone " << zone << " is self-mirrored - rebuilding" << std::endl;
        leds.start(text("LM: Relayout initiated as Zone ", zone, " is SelfMirrored"));
        unsigned long z = zone;
        RelayoutZone(z, false, 4, false);
        // The record is read again because the call returns no result. A zone still self-mirrored,
        // or no longer readable, ends this pass and, through the false result, the later ones too,
        // even if earlier zones were moved.
        if (!copyRecord(zone, entry) || uint32_t(entry.Redundancy) == Entry::SelfMirrored) {
            changed = false;
            break;
        }
        changed = true;
    }
    ledsStarted = leds.started;
    return changed;
}

void LayoutManager::diskEvent(unsigned short logicalDisk, char const* what) {
    int const start = getTimeSecond();
    // Without a loaded pack the event ends here: nothing is rebuilt, and neither the event log nor
    // the capacity check hears of it.
    if (!SystemContext::GetInstance()->diskPackLoaded()) {
        coutTrace << "LogicalDisk " << logicalDisk << " has been " << what
                  << " but Diskpack not yet loaded - not rebuilding" << std::endl;
        return;
    }
    coutTrace << "LogicalDisk " << logicalDisk << " has been " << what << ", rebuilding initiated"
              << std::endl;
    SystemContext::postEvent(text("LM: rebuild initiated as logical disk ", logicalDisk, " ", what));
    Rebuild(false);
    std::ostringstream elapsed;
    // TimeDumper is given microseconds. The cast comes before the multiplication because a 32-bit
    // product would wrap after 4294 seconds, little more than an hour.
    TimeDumper(uint64_t(getTimeSecond() - start) * 1000000u).dump(elapsed, 1);
    coutTrace << "Rebuilding completed in " << elapsed.str() << std::endl;
    SystemContext::postEvent("LM: rebuild completed in " + elapsed.str());
    UtilizationHooks::GetInstance()->PostEventCapacity();
}

void LayoutManager::LogicalDiskAdded(unsigned short& logicalDisk) {
    diskEvent(logicalDisk, "added");
}

void LayoutManager::LogicalDiskRemoved(unsigned short& logicalDisk) {
    diskEvent(logicalDisk, "removed");
}
