// The zone write path: pieces, their stripe locks, every copy of a piece (the stripe kinds through
// zone/ParityStripeWrite.cpp), the piece's outcome against the kind's tolerance, and the layout
// manager's two hooks around each piece.
#include <ostream>
#include <string>

#include "platform/Fatal.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "util/ExtendingLockObject.h"
#include "util/TimeBase.h"
#include "util/Traces.h"
#include "zone/LayoutHooks.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneStripeLocks.h"

using namespace zonepath;

namespace {

std::string const kEnterLine(62, '>');
std::string const kLeaveLine(62, '<');

using SlotOf = StatusCode (Entry::*)(unsigned long, unsigned int&) const;

// One mirror copy of the piece: a slot that cannot be had is a failed copy, silently; so is a failed
// write, and (not for a missing disk) is traced and requested for repair as `copy`.
void writeCopy(Entry const& entry, SlotOf slotOf, unsigned copy, char const* message, unsigned long zone,
               unsigned long o, DataWindow& data, IOTracker& tracker, WriteOutcome& outcome) {
    // The member pointer picks the copy, so one function serves the data place and both redundancy
    // places.
    unsigned s = 0;
    if ((entry.*slotOf)(o, s) != StatusCode::Success) {
        // Only this copy is marked as failed. The function returns nothing, so the caller goes on
        // to the next copy in any case.
        outcome.copyFailed();
        return;
    }
    // The slot already names the region, so the write needs just the offset within it.
    StatusCode const status = writeSlot(entry, s, uint32_t(o % regionBytes()), data, tracker);
    if (status != StatusCode::Success) {
        writeFailed(status, message, zone, o, copy, tracker, outcome);
    }
}

// The only copy of a zone without redundancy: any failure abandons the piece.
void writeUnprotected(Entry const& entry, unsigned long zone, unsigned long o, DataWindow& data,
                      IOTracker& tracker, WriteOutcome& outcome) {
    unsigned s = 0;
    if (entry.CalculateDataRegion(o, s) != StatusCode::Success) {
        // With no second copy to fall back on, the whole piece is marked as failed, where
        // writeCopy would mark a single copy.
        outcome.pieceFailed();
        return;
    }
    StatusCode const status = writeSlot(entry, s, uint32_t(o % regionBytes()), data, tracker);
    if (status != StatusCode::Success) {
        // A missing disk is left out of the trace, but the piece fails all the same.
        if (status != StatusCode::DiskNotPresent) {
            ZONE_ERROR_TRACE("WriteRegionData error on Zone %lu, offset %lu\n", zone, o);
        }
        outcome.pieceFailed();
    }
}

}  // namespace

StatusCode ZoneManager::WriteData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                  IOTracker& tracker) {
    // Held until all pieces are written. The null passed below makes WriteDataNoLock take and
    // release each piece's stripe lock by itself.
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
    return WriteDataNoLock(zone, zoneOffset, data, tracker, nullptr);
}

StatusCode ZoneManager::WriteDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                        IOTracker& tracker, CacheTrackerObject*** lockedStripes) {
    // Two kinds of failure are kept apart below. Trouble with a stripe lock returns from the piece
    // at once, while a failed write or layout hook is noted in result and the remaining pieces are
    // still tried.
    unsigned long const n = data.GetLength();
    zoneTraceVRBLFlow << kEnterLine << std::endl;
    tracef(zoneTraceVRBLFlow, "Write: Zone=%u, offset=%u, length=%u (%s), transID=%u\n", unsigned(zone),
           unsigned(zoneOffset), unsigned(n), tracker.isMetaData() ? "metadata" : "userdata",
           unsigned(tracker.getID()));
    // The context needs a name so that it lives until the method returns; an unnamed temporary
    // would be gone at the end of this statement.
    DiagnosticContextOf<ZMWriteDataContext> context(zone, zoneOffset, n);
    wvEvent(6, nullptr, 0);
    // Tested ahead of everything that changes the table or the disks, so a refused write does not
    // even move the zone's timestamp.
    if (mZoneTable.IsReadOnly()) {
        ZONE_ERROR_TRACE("WriteDataNoLock: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    Entry entry;
    StatusCode const found = lookup(mZoneTable, zone, entry);
    if (found != StatusCode::Success) {
        ZONE_ERROR_TRACE("Zone lookup failure\n");
        return found;
    }
    // A write may end exactly at the zone's size. One byte more refuses the whole write before any
    // piece goes out.
    if (zoneOffset + n > zoneBytes()) {
        ZONE_ERROR_TRACE("ZoneOverflow: write end=%u, zone size=%u\n", unsigned(zoneOffset + n),
                         unsigned(zoneBytes()));
        return StatusCode::ZoneOverflow;
    }
    // Stored before the first piece is written, so a write that fails later has still moved the
    // timestamp.
    mZoneTable.StoreLastWrittenTimestamp(zone, uint32_t(getTimeSecond()));
    unsigned long const boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZONE_ERROR_TRACE("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    // The copies a piece may lose and still be read back: two of a Mirrored3 zone, else one. A
    // DRStripe line is rebuilt from its other members and P alone, so it stands one lost member of
    // those (its Q is not counted).
    unsigned const tolerance = entry.DualRedundancy() && !isDRStripe(entry) ? 2 : 1;
    LayoutHooks* const layout = LayoutHooks::GetInstance();
    StatusCode result = StatusCode::Success;
    StatusCode const stopped = forEachPiece(
        zoneOffset, n, boundary, [&](unsigned long cur, unsigned long len, unsigned index) -> StatusCode {
            // A view into the caller's data, placed relative to the write: for a write at 3000,
            // the piece at 4096 begins at byte 1096 of data.
            DataWindow sub(data, cur - zoneOffset, len);
            // Called before this method takes the piece's stripe lock, whereas UpdateRepairData
            // below comes after the release.
            layout->AvoidRepairOverlap(zone, cur, sub);
            // A caller's array is indexed by piece number, so it must hold one entry for each
            // piece this write is split into, in the same order.
            CacheTrackerObject** stripe = lockedStripes != nullptr ? lockedStripes[index] : nullptr;
            if (lockedStripes == nullptr) {
                StatusCode const locked = stripeLocks().LockStripe(zone, cur, len, stripe, tracker);
                if (locked != StatusCode::Success) {
                    ZONE_ERROR_TRACE("LockStripe failed error = %s\n", locked.Dump().c_str());
                    return locked;
                }
            }
            traceBufferStart("Source Write", sub);
            // Made anew for each piece, so failures do not add up across pieces: two Mirrored
            // pieces that each lose one copy stay within a tolerance of 1.
            WriteOutcome outcome;
            std::vector<DataWindow> columns;
            WriteRegionData(zone, cur, sub, stripe, columns, tracker, outcome);
            if (outcome.exceeds(tolerance)) {
                ZONE_ERROR_TRACE("Too many write failures (%u): Unrecoverable WriteError\n",
                                 outcome.failureCount());
                zoneTraceErrorFlow << entry << std::endl;
                // Noted and not returned, so the stripe is still released, the hook still runs and
                // later pieces are still written.
                result = StatusCode::WriteError;
            }
            if (lockedStripes == nullptr) {
                StatusCode const unlocked = stripeLocks().UnlockStripe(zone, stripe, tracker);
                if (unlocked != StatusCode::Success) {
                    ZONE_ERROR_TRACE("UnlockStripe failed error = %s\n", unlocked.Dump().c_str());
                    return unlocked;
                }
            }
            // Runs for a piece whose write failed too. An error from here replaces a WriteError
            // already noted in result.
            StatusCode const mirrored = layout->UpdateRepairData(zone, cur, sub, tracker);
            if (mirrored != StatusCode::Success) {
                ZONE_ERROR_TRACE("UpdateRepairData failed with error code %s\n", mirrored.Dump().c_str());
                result = mirrored;
            }
            return StatusCode::Success;
        });
    // A lock failure outranks whatever result holds from earlier pieces.
    if (stopped != StatusCode::Success) {
        return stopped;
    }
    zoneTraceVRBLFlow << kLeaveLine << std::endl;
    return result;
}

void ZoneManager::WriteRegionData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                  CacheTrackerObject** stripe, std::vector<DataWindow>& columns,
                                  IOTracker& tracker, WriteOutcome& outcome) const {
    unsigned long const o = zoneOffset;
    // Checked here as well as in WriteDataNoLock, because this method takes its zone and offset as
    // given. It returns nothing, so each failure has to reach the caller through outcome.
    if (o + data.GetLength() > zoneBytes()) {
        ZONE_ERROR_TRACE("ZoneOverflow: redundant data write start=%u, end=%u\n", unsigned(o),
                         unsigned(o + data.GetLength()));
        outcome.pieceFailed();
        return;
    }
    Entry entry;
    if (lookup(mZoneTable, zone, entry) != StatusCode::Success) {
        ZONE_ERROR_TRACE("WriteRegionData: lookup failed\n");
        outcome.pieceFailed();
        return;
    }
    traceBufferStart("Data Write", data);
    switch (entry.GetRedundancy()) {
        case Entry::None:
            writeUnprotected(entry, zone, o, data, tracker, outcome);
            break;
        case Entry::SelfMirrored:
        case Entry::Mirrored:
            // Both copies are attempted even if the first fails, so one bad disk does not keep the
            // other copy from getting the new data.
            writeCopy(entry, &Entry::CalculateDataRegion, 0,
                      "WriteRegionData original error on Zone %lu, offset %lu\n", zone, o, data, tracker,
                      outcome);
            writeCopy(entry, &Entry::CalculatePrimaryRedundancyRegion, 1,
                      "WriteRegionData redundant error on Zone %lu, offset %lu\n", zone, o, data, tracker,
                      outcome);
            break;
        case Entry::Mirrored3:
            // The same scheme with a third place; the numbers 0, 1 and 2 tell writeFailed which
            // copy was lost.
            writeCopy(entry, &Entry::CalculateDataRegion, 0,
                      "WriteRegionData original error on Zone %lu, offset %lu\n", zone, o, data, tracker,
                      outcome);
            writeCopy(entry, &Entry::CalculatePrimaryRedundancyRegion, 1,
                      "WriteRegionData error on Zone %lu, offset %lu\n", zone, o, data, tracker, outcome);
            writeCopy(entry, &Entry::CalculateSecondaryRedundancyRegion, 2,
                      "WriteRegionData error on Zone %lu, offset %lu\n", zone, o, data, tracker, outcome);
            break;
        default:
            // The remaining kinds are told apart by their layout. Only the VStripe writer is
            // handed the stripe lock, and only the line writer the columns.
            switch (layoutOf(entry)) {
                case Layout::VStripe:
                    writeVStripeBlock(*this, entry, zone, o, data, stripe, tracker, outcome);
                    break;
                case Layout::Lines:
                    writeLines(*this, entry, zone, o, data, columns, tracker, outcome);
                    break;
                default:
                    ZONE_ERROR_TRACE("Unsupported redundancy type (%u)\n",
                                     unsigned(uint32_t(entry.Redundancy)));
                    // A kind with no writer fails the piece, so the data is not taken for written.
                    outcome.pieceFailed();
                    break;
            }
            break;
    }
}
