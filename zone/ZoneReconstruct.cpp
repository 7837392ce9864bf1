// Reconstructing reads: one piece from its redundancy instead of its data copy. Writes no region.
#include <ostream>

#include "journal/CacheRangeTracker.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "util/Traces.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneStripeLocks.h"

using namespace zonepath;

namespace {

using SlotOf = StatusCode (Entry::*)(unsigned long, unsigned int&) const;

// A read of the copy that `slotOf` names at o: the slot's status when it is unusable, else the
// read's; a failed read (not for a missing disk) is traced and its copy requested for repair.
StatusCode readCopy(Entry const& entry, SlotOf slotOf, unsigned copy, char const* message, unsigned long zone,
                    unsigned long o, DataWindow& data, IOTracker& tracker) {
    unsigned s = 0;
    StatusCode status = (entry.*slotOf)(o, s);
    if (status != StatusCode::Success) {
        return status;
    }
    status = readSlot(entry, s, uint32_t(o % regionBytes()), data, tracker);
    if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
        ZONE_ERROR_TRACE(message, zone, o);
    }
    if (status != StatusCode::Success) {
        requestRepair(status, zone, o, copy, tracker);
    }
    return status;
}

// The other mirror copy at o (Mirrored3: the second, then the third).
StatusCode reconstructMirror(Entry const& entry, unsigned long zone, unsigned long o, DataWindow& data,
                             IOTracker& tracker) {
    if (entry.GetRedundancy() != Entry::Mirrored3) {
        return readCopy(entry, &Entry::CalculatePrimaryRedundancyRegion, 1,
                        "ReadReconstructedData: Error reading from Zone %lu, offset %lu\n", zone, o, data,
                        tracker);
    }
    StatusCode const status =
        readCopy(entry, &Entry::CalculatePrimaryRedundancyRegion, 1,
                 "ReadReconstructedData: Error reading PrimaryRedundant data from Zone %lu, offset %lu\n",
                 zone, o, data, tracker);
    if (status == StatusCode::Success) {
        return status;
    }
    return readCopy(entry, &Entry::CalculateSecondaryRedundancyRegion, 2,
                    "ReadReconstructedData: Error reading SecondaryRedundant data from Zone "
                    "%lu, offset %lu\n",
                    zone, o, data, tracker);
}

// The VStripe block at o rebuilt from the others of its row; a metadata read takes the block the
// piece's RMDT view holds when it holds it.
StatusCode reconstructVStripe(ZoneStripeLocks const& locks, Entry const& entry, unsigned long o,
                              DataWindow& data, CacheTrackerObject** stripe, IOTracker& tracker) {
    unsigned long const n = data.GetLength();
    unsigned const w = entry.GetStripeWidth();
    unsigned const index = unsigned(o / (zoneBytes() / (w - 1)));
    StatusCode status = StatusCode::Success;
    if (!tracker.isMetaData()) {
        status = locks.RecoverVStripeBlock(stripe, index, data, w, tracker);
    } else {
        zoneTraceVRBHFlow << "dataCtoArrayIndex = " << index << std::endl;
        CacheTrackerObject& view = *stripe[index];
        if (viewHolds(view)) {
            data.Write(view.mWindow);
        } else {
            // A view left empty, or not valid by a failed read, is rebuilt into a store of
            // its own: the view has no buffer to rebuild into.
            DataWindow rebuilt(n, 0, n);
            status = locks.RecoverVStripeBlock(stripe, index, rebuilt, w, tracker);
            if (status == StatusCode::Success) {
                data.Write(rebuilt);
            }
        }
    }
    if (status != StatusCode::Success) {
        zoneTraceVRBLFlow << "ReadReconstructedData: Data recovery failed" << std::endl;
    }
    return status;
}

// Every data column of the line piece at o rebuilt from the line's other columns and P.
StatusCode reconstructLines(ZoneStripeLocks const& locks, Entry& entry, unsigned long zone, unsigned long o,
                            DataWindow& data, IOTracker& tracker) {
    assertNotMetadata(tracker, "ReadReconstructedData");
    unsigned long const boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZONE_ERROR_TRACE("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    unsigned const w = entry.GetStripeWidth();
    ColumnWindows columns;
    buildColumnWindows(data, o, dataColumns(entry), boundary, columns);
    for (unsigned c = 0; c < columns.windows.size(); ++c) {
        DataWindow& column = columns.windows[c];
        if (column.GetLength() == 0) {
            continue;
        }
        StatusCode const status =
            isDRStripe(entry) ? locks.RecoverDRStripeBlock(column, w, entry, columns.start[c], tracker)
                              : locks.RecoverHStripeBlock(column, w, entry, columns.start[c], tracker);
        if (status != StatusCode::Success) {
            return status;
        }
    }
    return StatusCode::Success;
}

}  // namespace

StatusCode ZoneManager::ReadReconstructedData(unsigned long& zone, unsigned long& zoneOffset,
                                              DataWindow& data, CacheTrackerObject** stripe,
                                              IOTracker& tracker) const {
    unsigned long const o = zoneOffset;
    unsigned long const n = data.GetLength();
    if (o + n > zoneBytes()) {
        ZONE_ERROR_TRACE("ZoneOverflow: reconstructed data read start=%u, end=%u\n", unsigned(o),
                         unsigned(o + n));
        return StatusCode::ZoneOverflow;
    }
    Entry entry;
    StatusCode status = lookup(mZoneTable, zone, entry);
    if (status != StatusCode::Success) {
        return status;
    }
    switch (layoutOf(entry)) {
        case Layout::Mirror:
            status = reconstructMirror(entry, zone, o, data, tracker);
            break;
        case Layout::VStripe:
            status = reconstructVStripe(stripeLocks(), entry, o, data, stripe, tracker);
            if (status != StatusCode::Success) {
                return status;
            }
            break;
        case Layout::Lines:
            status = reconstructLines(stripeLocks(), entry, zone, o, data, tracker);
            if (status != StatusCode::Success) {
                return status;
            }
            break;
        case Layout::Unsupported:
            status = StatusCode::UnsupportedZoneType;
            break;
    }
    if (status == StatusCode::Success || status == StatusCode::UnsupportedZoneType) {
        traceBufferStart("ReadReconstructedData Read", data);
    }
    return status;
}
