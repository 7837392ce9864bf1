// What the zone data path's files share (zone/ZoneStripeLocks.cpp, ZoneRead.cpp,
// ZoneReconstruct.cpp, ZoneWrite.cpp, ParityStripeWrite.cpp): the pack geometry, the kinds' families,
// the split of a line-zone piece into column windows, the piece walk, the diagnostic contexts of
// reads and writes, and the checks and traces the steps repeat. Internal to zone/; no state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <vector>

#include "util/DataWindow.h"
#include "util/Diagnostics.h"
#include "util/StatusCode.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneTable.h"

class CacheTrackerObject;
class IOTracker;
class ZoneManager;
class RegionMetaDataTracker;

// The zone manager's diagnostics, with which its reads and writes in flight register.
extern DiagnosticHandler ZoneManagerDiagnosticsHandler;

// A zone read or write in flight: "ZoneManager::<operation>() context", then its range.
class ZMDataContext : public DiagnosticContext {
  public:
    ZMDataContext(char const* operation, unsigned long zone, unsigned long offset, unsigned long length);
    void DisplayContext(std::ostream& out) override;

  private:
    char const* mOperation;
    uint32_t mZone;
    uint32_t mOffset;
    uint32_t mLength;
};

class ZMReadDataContext : public ZMDataContext {
  public:
    ZMReadDataContext(unsigned long zone, unsigned long offset, unsigned long length)
        : ZMDataContext("ReadData", zone, offset, length) {}
};

class ZMWriteDataContext : public ZMDataContext {
  public:
    ZMWriteDataContext(unsigned long zone, unsigned long offset, unsigned long length)
        : ZMDataContext("WriteData", zone, offset, length) {}
};

namespace zonepath {

using Entry = ZoneTable::ZoneTableEntry;

constexpr unsigned long kChunk = 4096;  // a line's block in each of its regions
constexpr unsigned long kSector = 512;

// The pack's region size R and zone size Z in bytes.
unsigned long regionBytes();
unsigned long zoneBytes();

// The record of the zone (a copy): the table's lookup.
StatusCode lookup(ZoneTable const& table, unsigned long zone, Entry& entry);

// Region I/O of slot s of the record at the byte offset in its region.
StatusCode readSlot(Entry const& entry, unsigned s, unsigned long offset, DataWindow& window,
                    IOTracker& tracker);
StatusCode writeSlot(Entry const& entry, unsigned s, unsigned long offset, DataWindow& window,
                     IOTracker& tracker);
// The region metadata cache the stripe locks live in; fatal when none was created.
RegionMetaDataTracker* rmdt();

// How a kind lays its data out.
enum class Layout {
    Mirror,       // None, SelfMirrored, Mirrored, Mirrored3: whole regions, no stripe lock
    VStripe,      // VStripe3 to VStripe7: one block and its parity per row, through the RMDT
    Lines,        // HStripe and DRStripe: lines of dw 4 KiB chunks with P (and Q)
    Unsupported,  // any value above 17
};
Layout layoutOf(Entry const& entry);
bool isDRStripe(Entry const& entry);
// dw of a line or VStripe kind: w - 1, or w - 2 for DRStripe.
unsigned dataColumns(Entry const& entry);

// The region offset of the line that holds zone offset x (B the boundary, L the line length).
inline unsigned long lineOffset(unsigned long x, unsigned long boundary, unsigned long line) {
    return (x % boundary) / line * kChunk;
}

// The column windows of a line-zone piece at o: column c is that column's share of the piece in
// zone order (views of the piece, one contiguous run of its region from offsets[c]); chunk[c] is
// column c's chunk in the line of o and start[c] the zone offset of the share's first byte.
struct ColumnWindows {
    std::vector<DataWindow> windows;
    std::vector<uint32_t> offsets;
    std::vector<unsigned long> chunk;
    std::vector<unsigned long> start;
};
void buildColumnWindows(DataWindow& piece, unsigned long o, unsigned dw, unsigned long boundary,
                        ColumnWindows& out);

// Calls step(offset, length, index) for each piece of [o, o + n) cut at multiples of boundary,
// in order, until one answers other than Success: that answer, else Success.
template <class Step>
StatusCode forEachPiece(unsigned long o, unsigned long n, unsigned long boundary, Step step) {
    unsigned long cur = o;
    unsigned long left = n;
    for (unsigned index = 0; left != 0; ++index) {
        unsigned long const len = std::min(boundary - cur % boundary, left);
        StatusCode const status = step(cur, len, index);
        if (status != StatusCode::Success) {
            return status;
        }
        cur += len;
        left -= len;
    }
    return StatusCode::Success;
}

// Metadata is never kept in line zones: fatal "!iot.isMeta()" in the named function.
void assertNotMetadata(IOTracker const& iot, char const* function);

// With tracing on, "<what> buffer start addr = " and "<what> buffer start data = " (the window's
// first byte's address and first word) on zoneTraceVRBHData.
void traceBufferStart(char const* what, DataWindow& window);

// Whether a locked RMDT view holds its block: a window, and no range left not valid by a failed read.
bool viewHolds(CacheTrackerObject const& view);

// A repair request for the copy, unless the failure was a missing disk.
void requestRepair(StatusCode failure, unsigned long zone, unsigned long zoneOffset, unsigned copy,
                   IOTracker& tracker);

// Whether a failed write of the copy failed for a missing disk. A disk the pack has let go of is
// rebuilt or resynced as a whole when it comes back; when the pack still counts on it, the region
// of a user-data copy is marked (LayoutHooks::MarkMissedCopy), as only that tells a restart that
// finds the disk back what it missed (the journal keeps a metadata write for the disk's return).
bool failedForMissingDisk(StatusCode failure, unsigned long zone, unsigned long zoneOffset, unsigned copy,
                          IOTracker& tracker);

// What went wrong writing one piece: copies not written, stripe columns that could be neither read
// nor rebuilt, or the piece abandoned before anything was written.
class WriteOutcome {
  public:
    void copyFailed() { ++mCopiesFailed; }
    void columnLost() { ++mColumnsLost; }
    void pieceFailed() { mPieceFailed = true; }

    unsigned copiesFailed() const { return mCopiesFailed; }
    unsigned columnsLost() const { return mColumnsLost; }
    bool failedWhole() const { return mPieceFailed; }

    // The figure the write traces: a failed copy weighs 1, a lost column 2, an abandoned piece 100.
    unsigned failureCount() const { return mCopiesFailed + 2 * mColumnsLost + (mPieceFailed ? 100 : 0); }
    // Whether the piece can no longer be read back when its zone stands `tolerance` lost copies.
    bool exceeds(unsigned tolerance) const { return failureCount() > tolerance; }

  private:
    unsigned mCopiesFailed = 0;
    unsigned mColumnsLost = 0;
    bool mPieceFailed = false;
};

// A failed write of a copy: counted, and (unless failedForMissingDisk) traced with `message` (zone
// and offset) and requested for repair.
void writeFailed(StatusCode failure, char const* message, unsigned long zone, unsigned long zoneOffset,
                 unsigned copy, IOTracker& tracker, WriteOutcome& outcome);

// The stripe writes of one piece (zone/ParityStripeWrite.cpp), recording into outcome as
// ZoneManager::WriteRegionData does: a VStripe block and its parity by read-modify-write through
// the piece's RMDT views, and whole lines with P (and Q) written before the data columns.
void writeVStripeBlock(ZoneManager const& manager, Entry& entry, unsigned long zone, unsigned long o,
                       DataWindow& data, CacheTrackerObject** stripe, IOTracker& tracker,
                       WriteOutcome& outcome);
void writeLines(ZoneManager const& manager, Entry& entry, unsigned long zone, unsigned long o,
                DataWindow& data, std::vector<DataWindow>& columns, IOTracker& tracker,
                WriteOutcome& outcome);

}  // namespace zonepath
