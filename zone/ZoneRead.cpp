// The zone read path: pieces, the data copy or data columns (lost columns rebuilt inside the read),
// the redundancy when that fails, and the partial-line reads of the line writes.
#include <ostream>
#include <string>

#include "journal/CacheRangeTracker.h"
#include "platform/Fatal.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "util/ExtendingLockObject.h"
#include "util/Traces.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneStripeLocks.h"

using namespace zonepath;

namespace {

// Answers zone reads by cutting the range into pieces and reading each from its data copy, then
// from its redundancy if that fails, or the other way round when a mirror read asks for the other
// copy. ReadData and ReadDataFromCopy hold the zone table lock shared around the whole loop, while
// ReadDataNoLock leaves that lock to its caller. Without a caller's list of stripe views, a piece
// is read between LockStripe and UnlockStripe. In line zones a lost column is already rebuilt
// inside the data read. The partial-line reads bypass the piece loop and walk the chunks with a
// width and boundary passed in.
std::string const kEnterLine(62, '>');
std::string const kLeaveLine(62, '<');

// One region read of every touched column of a line-zone piece; a column whose slot is unusable or
// whose read fails is rebuilt from the line's other members.
StatusCode readLineColumns(ZoneManager const& manager, Entry& entry, unsigned long zone, unsigned long o,
                           DataWindow& data, IOTracker& tracker) {
    unsigned long const boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZONE_ERROR_TRACE("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    unsigned const dw = dataColumns(entry);
    unsigned const w = entry.GetStripeWidth();
    ColumnWindows columns;
    // Nothing is copied back after the loop, so the column windows have to lie over data's own
    // buffer: a slot read or a rebuild fills the caller's bytes directly.
    buildColumnWindows(data, o, dw, boundary, columns);
    for (unsigned c = 0; c < dw; ++c) {
        DataWindow& column = columns.windows[c];
        // A short piece need not touch every column; an untouched one has an empty window and must
        // cause neither a read nor a rebuild.
        if (column.GetLength() == 0) {
            continue;
        }
        unsigned s = 0;
        // An unusable slot goes straight to the rebuild with no repair request from here; only a
        // read that was tried and failed asks for one.
        if (entry.CalculateDataRegion(columns.chunk[c], s) == StatusCode::Success) {
            StatusCode const read = readSlot(entry, s, columns.offsets[c], column, tracker);
            if (read == StatusCode::Success) {
                continue;
            }
            // A missing disk is left out of the error trace, but the repair request below is still
            // made for it.
            if (read != StatusCode::DiskNotPresent) {
                ZONE_ERROR_TRACE("ReadOriginalData: Error reading from Zone %lu, offset %lu\n", zone,
                                 columns.chunk[c]);
            }
            requestRepair(read, zone, columns.chunk[c], 0, tracker);
        }
        // The rebuild writes into the same window, replacing whatever the failed read may have
        // left there. The kind of line decides which recovery routine knows its redundancy.
        StatusCode const rebuilt =
            isDRStripe(entry)
                ? manager.stripeLocks().RecoverDRStripeBlock(column, w, entry, columns.start[c], tracker)
                : manager.stripeLocks().RecoverHStripeBlock(column, w, entry, columns.start[c], tracker);
        // One column that can't be rebuilt fails the whole piece, although earlier columns may
        // already be filled, so data counts only on Success.
        if (rebuilt != StatusCode::Success) {
            ZONE_ERROR_TRACE("Error during recovery of Original read data, error = %s\n",
                             rebuilt.Dump().c_str());
            return rebuilt;
        }
    }
    return StatusCode::Success;
}

// The chunk-by-chunk read of [start, end) of a line zone, a lost chunk rebuilt; `dr` picks the
// DRStripe rebuilder and its message.
StatusCode readPartialLine(ZoneManager const& manager, DataWindow& buffer, unsigned long bufferBase,
                           unsigned long start, unsigned long end, Entry& entry, unsigned w,
                           unsigned long boundary, bool dr, IOTracker& tracker) {
    // The width counts the redundancy columns too: a width of 6 gives 4 data columns with dr and 5
    // without. The line length in bytes covers the data columns only.
    unsigned const dw = w - (dr ? 2 : 1);
    unsigned long const line = dw * kChunk;
    for (unsigned long pos = start; pos < end;) {
        // Stops at the next chunk border or at end, whichever is nearer. From half-way through
        // chunk 1 to the end of chunk 2, the loop makes two passes: half a chunk, then a whole
        // one.
        unsigned long const len = std::min(kChunk - pos % kChunk, end - pos);
        // The buffer's first byte stands for zone offset bufferBase, so start must not lie below
        // bufferBase and the buffer must reach end - bufferBase.
        DataWindow sub(buffer, pos - bufferBase, len);
        unsigned s = 0;
        StatusCode status = entry.CalculateDataRegion(pos, s);
        if (status == StatusCode::Success) {
            status =
                readSlot(entry, s, uint32_t(pos % kChunk + lineOffset(pos, boundary, line)), sub, tracker);
            if (status != StatusCode::Success) {
                requestRepair(status, uint32_t(entry.ZoneNumber), pos, 0, tracker);
            }
        }
        // Both an unusable slot and a failed read arrive here, and only this chunk is rebuilt; its
        // neighbours are still read from their own slots.
        if (status != StatusCode::Success) {
            status = dr ? manager.stripeLocks().RecoverDRStripeBlock(sub, w, entry, pos, tracker)
                        : manager.stripeLocks().RecoverHStripeBlock(sub, w, entry, pos, tracker);
            if (status != StatusCode::Success) {
                ZONE_ERROR_TRACE(dr ? "Error during DR recovery of partial line, error = %s\n"
                                    : "Error during recovery of partial line, error = %s\n",
                                 status.Dump().c_str());
                return status;
            }
        }
        pos += len;
    }
    return StatusCode::Success;
}

}  // namespace

// The null list makes each piece take and release its own stripe lock, under the table lock held
// for the whole call.
StatusCode ZoneManager::ReadData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                 IOTracker& tracker) {
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
    return ReadDataNoLock(zone, zoneOffset, data, tracker, nullptr);
}

// Only copy 1 of a read not marked as metadata starts with the redundancy; any other value, 2
// included, reads in the usual order. It is a preference: if the chosen copy fails, the other one
// still answers.
StatusCode ZoneManager::ReadDataFromCopy(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                         unsigned copy, IOTracker& tracker) {
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
    return readPieces(zone, zoneOffset, data, tracker, nullptr, copy == 1 && !tracker.isMetaData());
}

// Takes no table lock. With a list, it takes no stripe locks either: list[i] must then hold the
// stripe views for piece i of this same range, and their locking and release stay with the caller.
StatusCode ZoneManager::ReadDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                       IOTracker& tracker, CacheTrackerObject*** list) {
    return readPieces(zone, zoneOffset, data, tracker, list, false);
}

StatusCode ZoneManager::readPieces(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                   IOTracker& tracker, CacheTrackerObject*** list, bool redundancyFirst) {
    unsigned long const n = data.GetLength();
    DiagnosticContextOf<ZMReadDataContext> context(zone, zoneOffset, n);
    zoneTraceVRBLFlow << kEnterLine << std::endl;
    wvEvent(4, nullptr, 0);
    tracef(zoneTraceVRBLFlow, "Read: Zone=%u, offset=%u, length=%u\n", unsigned(zone), unsigned(zoneOffset),
           unsigned(n));
    Entry entry;
    StatusCode status = lookup(mZoneTable, zone, entry);
    if (status != StatusCode::Success) {
        return status;
    }
    // Checked before the range is cut, so a read running past the zone's end fails whole and no
    // piece of it is read. A read ending exactly at the zone's end passes.
    if (zoneOffset + n > zoneBytes()) {
        ZONE_ERROR_TRACE("ZoneOverflow: read end=%u\n", unsigned(zoneOffset + n));
        return StatusCode::ZoneOverflow;
    }
    unsigned long const boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZONE_ERROR_TRACE("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    // The redundancy of these kinds is a whole copy on another disk.
    bool const otherCopy = redundancyFirst && (entry.GetRedundancy() == Entry::Mirrored ||
                                               entry.GetRedundancy() == Entry::Mirrored3);
    // The index is the piece's number within this read, not within the zone, and it is what ties a
    // piece to its entry in the list.
    status = forEachPiece(
        zoneOffset, n, boundary, [&](unsigned long cur, unsigned long len, unsigned index) -> StatusCode {
            // Piece offsets are zone offsets, the window's are relative to data: for a read from
            // 4096, a piece at 12288 lands 8192 bytes into data.
            DataWindow sub(data, cur - zoneOffset, len);
            CacheTrackerObject** stripe = list != nullptr ? list[index] : nullptr;
            if (list == nullptr) {
                StatusCode const locked = stripeLocks().LockStripe(zone, cur, len, stripe, tracker);
                if (locked != StatusCode::Success) {
                    ZONE_ERROR_TRACE("LockStripe failed error = %s\n", locked.Dump().c_str());
                    return locked;
                }
            }
            // Both readers take zone and offset by non-const reference, so they work on copies and
            // cur still names the piece in the traces.
            unsigned long pieceZone = zone;
            unsigned long pieceOffset = cur;
            StatusCode read = otherCopy ? ReadReconstructedData(pieceZone, pieceOffset, sub, stripe, tracker)
                                        : ReadOriginalData(pieceZone, pieceOffset, sub, stripe, tracker);
            // The second attempt's status replaces the first's, so the caller learns why the last
            // source failed; the first failure shows only in the traces.
            if (read != StatusCode::Success) {
                read = otherCopy ? ReadOriginalData(pieceZone, pieceOffset, sub, stripe, tracker)
                                 : ReadReconstructedData(pieceZone, pieceOffset, sub, stripe, tracker);
            }
            if (read != StatusCode::Success) {
                ZONE_ERROR_TRACE("ReadRedundant error on Zone %lu, offset %lu\n", zone, cur);
                zoneTraceErrorFlow << entry << std::endl;
                ZONE_ERROR_TRACE("ReadDataNoLock: Double read failure - unrecoverable\n");
                if (list == nullptr) {
                    // The failed read is the answer.
                    if (StatusCode const unlocked = stripeLocks().UnlockStripe(zone, stripe, tracker);
                        unlocked != StatusCode::Success) {
                        ZONE_ERROR_TRACE("UnlockStripe failed error = %s\n", unlocked.Dump().c_str());
                    }
                }
                return read;
            }
            // The lock is released only after the read, since a metadata read uses the locked
            // views. An unlock failure here fails the call even though the piece's data has
            // arrived.
            if (list == nullptr) {
                StatusCode const unlocked = stripeLocks().UnlockStripe(zone, stripe, tracker);
                if (unlocked != StatusCode::Success) {
                    ZONE_ERROR_TRACE("UnlockStripe failed error = %s\n", unlocked.Dump().c_str());
                    return unlocked;
                }
            }
            return StatusCode::Success;
        });
    if (status != StatusCode::Success) {
        return status;
    }
    zoneTraceVRBLFlow << kLeaveLine << std::endl;
    return StatusCode::Success;
}

// Reads one piece from where its data lives. The stripe views are used only for metadata reads of
// VStripe zones; the other layouts go to the region slots. For a line zone, Success may mean that
// some columns were rebuilt.
StatusCode ZoneManager::ReadOriginalData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& data,
                                         CacheTrackerObject** stripe, IOTracker& tracker) const {
    unsigned long const o = zoneOffset;
    unsigned long const n = data.GetLength();
    if (o + n > zoneBytes()) {
        ZONE_ERROR_TRACE("ZoneOverflow: original data read start=%u, end=%u\n", unsigned(o), unsigned(o + n));
        return StatusCode::ZoneOverflow;
    }
    Entry entry;
    StatusCode status = lookup(mZoneTable, zone, entry);
    if (status != StatusCode::Success) {
        return status;
    }
    Layout const layout = layoutOf(entry);
    if (layout == Layout::Mirror || (layout == Layout::VStripe && !tracker.isMetaData())) {
        unsigned s = 0;
        status = entry.CalculateDataRegion(o, s);
        if (status != StatusCode::Success) {
            return status;
        }
        // A region holds a consecutive run of the zone here, so the remainder by the region size
        // is the offset inside the slot.
        status = readSlot(entry, s, uint32_t(o % regionBytes()), data, tracker);
        if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
            ZONE_ERROR_TRACE("ReadOriginalData: Error reading from Zone %lu, offset %lu\n", zone, o);
        }
        if (status != StatusCode::Success) {
            requestRepair(status, zone, o, 0, tracker);
        }
    } else if (layout == Layout::VStripe) {
        // The zone is split evenly among the width - 1 data members. With width 4 each covers a
        // third, so an offset in the second third gives index 1. ReadReconstructedData computes
        // the same index and must agree with it.
        unsigned const index = unsigned(o / (zoneBytes() / (entry.GetStripeWidth() - 1)));
        zoneTraceVRBHFlow << "dataCtoArrayIndex = " << index << std::endl;
        // Metadata goes through the range cache: the lookup fills the locked view, and its window
        // is then copied into data. A failed lookup returns at once, leaving the piece to the
        // reconstruction.
        status = rmdt()->LookupRange(*stripe[index], tracker);
        if (status != StatusCode::Success) {
            return status;
        }
        data.Write(stripe[index]->mWindow);
    } else if (layout == Layout::Lines) {
        assertNotMetadata(tracker, "ReadOriginalData");
        status = readLineColumns(*this, entry, zone, o, data, tracker);
        if (status != StatusCode::Success) {
            return status;
        }
    } else {
        ZONE_ERROR_TRACE("Unsupported redundancy type (%u)\n", unsigned(uint32_t(entry.Redundancy)));
        status = StatusCode::UnsupportedZoneType;
    }
    // A failed slot read and an unsupported layout get here as well, so the traced bytes are zone
    // data only when status is Success.
    traceBufferStart("OriginalData Read", data);
    return status;
}

// For lines with one redundancy column, so the data columns are width - 1. The caller supplies the
// entry, width and boundary; no lock is taken here.
StatusCode ZoneManager::ReadPartialLine(DataWindow& buffer, unsigned long bufferBase, unsigned long start,
                                        unsigned long end, ZoneTable::ZoneTableEntry& entry,
                                        unsigned int width, unsigned long regionBoundary,
                                        IOTracker& tracker) const {
    return readPartialLine(*this, buffer, bufferBase, start, end, entry, width, regionBoundary, false,
                           tracker);
}

// The same walk for lines with two redundancy columns, making the data columns width - 2 and
// sending lost chunks to the DRStripe recovery.
StatusCode ZoneManager::ReadPartialLineDR(DataWindow& buffer, unsigned long bufferBase, unsigned long start,
                                          unsigned long end, ZoneTable::ZoneTableEntry& entry,
                                          unsigned int width, unsigned long regionBoundary,
                                          IOTracker& tracker) const {
    return readPartialLine(*this, buffer, bufferBase, start, end, entry, width, regionBoundary, true,
                           tracker);
}
