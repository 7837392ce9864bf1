// Reconstructing reads: one piece from its redundancy instead of its data copy. Writes no region.
#include <ostream>

#include "journal/CacheRangeTracker.h"
#include "journal/IOTracker.h"
#include "region/RegionManager.h"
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
            if (entry.GetRedundancy() != Entry::Mirrored3) {
                status = readCopy(entry, &Entry::CalculatePrimaryRedundancyRegion, 1,
                                  "ReadReconstructedData: Error reading from Zone %lu, offset %lu\n", zone, o,
                                  data, tracker);
                break;
            }
            status = readCopy(
                entry, &Entry::CalculatePrimaryRedundancyRegion, 1,
                "ReadReconstructedData: Error reading PrimaryRedundant data from Zone %lu, offset %lu\n",
                zone, o, data, tracker);
            if (status != StatusCode::Success) {
                status = readCopy(entry, &Entry::CalculateSecondaryRedundancyRegion, 2,
                                  "ReadReconstructedData: Error reading SecondaryRedundant data from Zone "
                                  "%lu, offset %lu\n",
                                  zone, o, data, tracker);
            }
            break;
        case Layout::VStripe: {
            unsigned const w = entry.GetStripeWidth();
            unsigned const index = unsigned(o / (zoneBytes() / (w - 1)));
            if (!tracker.isMetaData()) {
                status = stripeLocks().RecoverVStripeBlock(stripe, index, data, w, tracker);
            } else {
                zoneTraceVRBHFlow << "dataCtoArrayIndex = " << index << std::endl;
                CacheTrackerObject& view = *stripe[index];
                if (viewHolds(view)) {
                    data.Write(view.mWindow);
                } else {
                    // A view left empty, or not valid by a failed read, is rebuilt into a store of
                    // its own: the view has no buffer to rebuild into.
                    DataWindow rebuilt(n, 0, n);
                    status = stripeLocks().RecoverVStripeBlock(stripe, index, rebuilt, w, tracker);
                    if (status == StatusCode::Success) {
                        data.Write(rebuilt);
                    }
                }
            }
            if (status != StatusCode::Success) {
                zoneTraceVRBLFlow << "ReadReconstructedData: Data recovery failed" << std::endl;
                return status;
            }
            break;
        }
        case Layout::Lines: {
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
                status = isDRStripe(entry)
                             ? stripeLocks().RecoverDRStripeBlock(column, w, entry, columns.start[c], tracker)
                             : stripeLocks().RecoverHStripeBlock(column, w, entry, columns.start[c], tracker);
                if (status != StatusCode::Success) {
                    return status;
                }
            }
            break;
        }
        case Layout::Unsupported:
            status = StatusCode::UnsupportedZoneType;
            break;
    }
    if (status == StatusCode::Success || status == StatusCode::UnsupportedZoneType) {
        traceBufferStart("ReadReconstructedData Read", data);
    }
    return status;
}
