// The stripe writes of one piece: a VStripe block and its parity by read-modify-write through the
// piece's RMDT views, and whole HStripe and DRStripe lines (head and tail filled in from the zone)
// with P (and Q) written before the data columns. Each records into the piece's outcome.
#include <ostream>

#include "journal/CacheRangeTracker.h"
#include "journal/J2Manager.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "util/Traces.h"
#include "zone/LayoutHooks.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneStripeLocks.h"

namespace zonepath {

namespace {

char const kOriginalError[] = "WriteRegionData original error on Zone %lu, offset %lu\n";
char const kRedundantError[] = "WriteRegionData error on Zone %lu, offset %lu\n";
char const kColumnError[] = "WriteRegionOriginalData error on Zone %lu, offset %lu\n";

// Makes member i of the VStripe handle present: looked up, or (after a repair request for `copy`
// unless the disk is missing) rebuilt from the other members into its view. False for a double
// failure, traced. `lookupMessage`, when given, is traced for a failed lookup first.
bool makePresent(ZoneManager const& manager, CacheTrackerObject** stripe, unsigned i, unsigned w,
                 unsigned copy, char const* lookupMessage, unsigned long zone, unsigned long o,
                 unsigned long length, IOTracker& tracker) {
    StatusCode const found = rmdt()->LookupRange(*stripe[i], tracker);
    if (found == StatusCode::Success) {
        return true;
    }
    if (lookupMessage != nullptr && found != StatusCode::DiskNotPresent) {
        ZONE_ERROR_TRACE(lookupMessage, zone, o);
    }
    requestRepair(found, zone, o, copy, tracker);
    // A failed read leaves its blocks attached to the view, the buffer the rebuild fills.
    if (stripe[i]->mWindow.GetLength() != length ||
        manager.stripeLocks().RecoverVStripeBlock(stripe, i, stripe[i]->mWindow, w, tracker) !=
            StatusCode::Success) {
        ZONE_ERROR_TRACE("*** Data recovery failed - double failure ***\n");
        return false;
    }
    return true;
}

// The new parity written back: through the journal for metadata, else to the disk at once and
// evicted.
void writeBackParity(CacheTrackerObject& parity, unsigned p, unsigned long zone, unsigned long o,
                     IOTracker& tracker, WriteOutcome& outcome) {
    if (tracker.isMetaData()) {
        zoneTraceVRBHFlow << "Write back new parity to J2 (metadata)" << std::endl;
        StatusCode const status = rmdt()->WriteRange(parity, tracker);
        if (status != StatusCode::Success) {
            outcome.copyFailed();
            ZONE_ERROR_TRACE(kRedundantError, zone, o);
            LayoutHooks::GetInstance()->InitiateBackgroundPatch(zone, o, 1, tracker);
        }
        return;
    }
    zoneTraceVRBHFlow << "Write back new parity to disk (userdata)" << std::endl;
    StatusCode const status = rmdt()->WriteRangeUserData(parity, tracker);
    if (status != StatusCode::Success) {
        writeFailed(status, kRedundantError, zone, o, 1, tracker, outcome);
    }
    zoneTraceVRBHFlow << "Evict the new parity from the RMDT (userdata) index=" << p << std::endl;
    rmdt()->ClearCTO(parity);
}

// The new data written: into its view and through the journal for metadata (the view joins the
// transaction's set), else to its region at once, the old block evicted.
void writeNewData(Entry const& entry, CacheTrackerObject& view, unsigned d, unsigned long zone,
                  unsigned long o, DataWindow& data, IOTracker& tracker, WriteOutcome& outcome) {
    if (tracker.isMetaData()) {
        zoneTraceVRBHFlow << "Copy new data into RMDT (metadata)" << std::endl;
        view.mWindow.Write(data);
        zoneTraceVRBHFlow << "Write back new data to J2 (metadata)" << std::endl;
        StatusCode const status = rmdt()->WriteRange(view, tracker);
        if (status != StatusCode::Success) {
            outcome.copyFailed();
            ZONE_ERROR_TRACE(kOriginalError, zone, o);
            LayoutHooks::GetInstance()->InitiateBackgroundPatch(zone, o, 0, tracker);
        }
        StatusCode const added = J2Manager::GetInstance()->addClid(tracker, nullptr);
        if (added != StatusCode::Success) {
            ZONE_ERROR_TRACE("Error during additional CLID registration, error = %s\n", added.Dump().c_str());
            outcome.copyFailed();
        }
        return;
    }
    unsigned s = 0;
    if (entry.CalculateDataRegion(o, s) != StatusCode::Success) {
        outcome.copyFailed();
        return;
    }
    StatusCode const status = writeSlot(entry, s, uint32_t(o % regionBytes()), data, tracker);
    if (status != StatusCode::Success) {
        writeFailed(status, kOriginalError, zone, o, 0, tracker, outcome);
    }
    zoneTraceVRBHFlow << "Evict the old data from the RMDT (userdata) index=" << d << std::endl;
    rmdt()->ClearCTO(view);
}

}  // namespace

void writeVStripeBlock(ZoneManager const& manager, Entry& entry, unsigned long zone, unsigned long o,
                       DataWindow& data, CacheTrackerObject** stripe, IOTracker& tracker,
                       WriteOutcome& outcome) {
    unsigned const w = entry.GetStripeWidth();
    unsigned const d = unsigned(o / (zoneBytes() / (w - 1)));
    unsigned const p = w - 1;
    unsigned long const n = data.GetLength();
    zoneTraceVRBHFlow << "dataCtoArrayIndex = " << d << std::endl;
    if (!makePresent(manager, stripe, d, w, 0, nullptr, zone, o, n, tracker) ||
        !makePresent(manager, stripe, p, w, 1, nullptr, zone, o, n, tracker)) {
        outcome.columnLost();
        return;
    }
    // parity ^= old data ^ new data
    (void)stripe[p]->mWindow.XOR(stripe[d]->mWindow, data, true);  // a two-window XOR cannot fail
    writeBackParity(*stripe[p], p, zone, o, tracker, outcome);
    zoneTraceVRBHFlow << "dataCtoArrayIndex = " << d << std::endl;
    if (stripe[d]->mWindow.GetLength() == 0 &&
        !makePresent(manager, stripe, d, w, 0, kColumnError, zone, o, n, tracker)) {
        outcome.columnLost();
        return;
    }
    writeNewData(entry, *stripe[d], d, zone, o, data, tracker, outcome);
}

void writeLines(ZoneManager const& manager, Entry& entry, unsigned long zone, unsigned long o,
                DataWindow& data, std::vector<DataWindow>& columns, IOTracker& tracker,
                WriteOutcome& outcome) {
    assertNotMetadata(tracker, "WriteRegionData");
    unsigned long const boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZONE_ERROR_TRACE("Zone %lu: regionBoundary = 0\n", zone);
        outcome.pieceFailed();
        return;
    }
    bool const dr = isDRStripe(entry);
    unsigned const w = entry.GetStripeWidth();
    unsigned const k = dataColumns(entry);
    unsigned long const line = k * kChunk;
    unsigned long const end = o + data.GetLength();
    unsigned long const lineStart = o / line * line;
    unsigned long const lineEnd = (end + line - 1) / line * line;
    tracef(zoneTraceVRBHFlow,
           "WriteRegionData: zoneOffset from %lu to %lu, startComplete=%lu, endComplete=%lu\n", o, end,
           (o + line - 1) / line * line, end / line * line);

    // The whole lines: head fill-in, the caller's data and tail fill-in, chained without a copy.
    auto fillIn = [&](unsigned long from, unsigned long to, DataWindow& into) {
        DataWindow gap(to - from, 0, to - from);
        StatusCode const status =
            dr ? manager.ReadPartialLineDR(gap, from, from, to, entry, w, boundary, tracker)
               : manager.ReadPartialLine(gap, from, from, to, entry, w, boundary, tracker);
        if (status == StatusCode::Success) {
            into.add(gap);
        }
        return status == StatusCode::Success;
    };
    DataWindow full;
    if (o != lineStart && !fillIn(lineStart, o, full)) {
        ZONE_ERROR_TRACE("WriteRegionData start fill-in failed\n");
        outcome.pieceFailed();
        return;
    }
    full.add(data);
    if (end != lineEnd) {
        DataWindow tail;
        if (!fillIn(end, lineEnd, tail)) {
            tracef(zoneTraceVRBLFlow, "WriteRegionData end fill-in failed\n");
            outcome.pieceFailed();
            return;
        }
        full.add(tail);
    }
    columns.assign(k, DataWindow());
    full.buildStripeWindows(0, kChunk, (lineEnd - lineStart) / kChunk, columns, k, 0);
    std::vector<DataWindow*> sources(k);
    for (unsigned j = 0; j < k; ++j) {
        sources[j] = &columns[j];
    }
    unsigned long const columnLength = columns[0].GetLength();
    uint32_t const regionOffset = uint32_t(lineOffset(lineStart, boundary, line));

    // One block of the lines to the slot slotOf names: a slot that cannot be had is a failed copy of
    // `counted`, silently, and answers Success; else the write's answer.
    using SlotOf = StatusCode (Entry::*)(unsigned long, unsigned int&) const;
    auto writeBlock = [&](SlotOf slotOf, unsigned long at, DataWindow& block, WriteOutcome& counted) {
        unsigned s = 0;
        if ((entry.*slotOf)(at, s) != StatusCode::Success) {
            counted.copyFailed();
            return StatusCode(StatusCode::Success);
        }
        return writeSlot(entry, s, regionOffset, block, tracker);
    };
    DataWindow parity(columnLength, 0, columnLength);
    StatusCode status = StatusCode::Success;
    if (!dr) {
        status = parity.XOR(sources.data(), k);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("WriteRegionData XOR failed, error = %s\n", status.Dump().c_str());
            outcome.pieceFailed();
            return;
        }
        status = writeBlock(&Entry::CalculatePrimaryRedundancyRegion, lineStart, parity, outcome);
        if (status != StatusCode::Success) {
            outcome.copyFailed();
            if (!failedForMissingDisk(status, zone, o, 1, tracker)) {
                ZONE_ERROR_TRACE(kRedundantError, zone, lineStart);
                LayoutHooks::GetInstance()->InitiateBackgroundPatch(zone, o, 1, tracker);
            }
        }
    } else {
        // Nothing reads Q back (a line is rebuilt from P), so a Q that is not written is repaired in
        // the background but does not count against the piece: only its P does.
        DataWindow q(columnLength, 0, columnLength);
        status = parity.XOR2D(q, sources.data(), k, kChunk);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("WriteRegionData P+Q operation failed, error = %s\n", status.Dump().c_str());
            outcome.copyFailed();
            LayoutHooks::GetInstance()->InitiateBackgroundPatch(zone, lineStart, 1, tracker);
            LayoutHooks::GetInstance()->InitiateBackgroundPatch(zone, lineStart, 2, tracker);
        } else {
            status = writeBlock(&Entry::CalculatePrimaryRedundancyRegion, lineStart, parity, outcome);
            if (status != StatusCode::Success) {
                writeFailed(status, kRedundantError, zone, lineStart, 1, tracker, outcome);
            }
            WriteOutcome uncounted;
            status = writeBlock(&Entry::CalculateSecondaryRedundancyRegion, lineStart, q, uncounted);
            if (status != StatusCode::Success) {
                writeFailed(status, kRedundantError, zone, lineStart, 2, tracker, uncounted);
            }
        }
    }
    for (unsigned j = 0; j < k; ++j) {
        unsigned long const x = lineStart + j * kChunk;
        status = writeBlock(&Entry::CalculateDataRegion, x, columns[j], outcome);
        if (status != StatusCode::Success) {
            writeFailed(status, kColumnError, zone, x, 0, tracker, outcome);
        }
    }
}

}  // namespace zonepath
