/*
 * Gives the steps of a zone read or write their common ground. A zone's record is looked up, its
 * kind is sorted into a layout family, and slot I/O turns the record's disk and region into a
 * region manager call. Pieces of line zones are first split into one window per data column, so
 * that each column can move as a single run of its region. Failures end in the repair helpers,
 * which treat a missing disk differently from other errors. Nothing is kept between calls; the
 * records, windows and outcomes belong to the callers.
 */
#include "zone/ZoneDataPath.h"

#include <cstring>
#include <ostream>

#include "journal/CacheRangeTracker.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataAssert.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/Traces.h"
#include "zone/LayoutHooks.h"
#include "zone/ZoneManager.h"

// The operation name is kept as a pointer, so it must outlive the context; the derived contexts
// pass string literals. Zone, offset and length are narrowed to 32 bits for display.
ZMDataContext::ZMDataContext(char const* operation, unsigned long zone, unsigned long offset,
                             unsigned long length)
    : DiagnosticContext(ZoneManagerDiagnosticsHandler),
      mOperation(operation),
      mZone(uint32_t(zone)),
      mOffset(uint32_t(offset)),
      mLength(uint32_t(length)) {}

void ZMDataContext::DisplayContext(std::ostream& out) {
    out << "ZoneManager::" << mOperation << "() context" << std::endl
        << "ZoneNumber = " << mZone << ", ZoneOffset = " << mOffset << ", Length = " << mLength << std::endl;
}

namespace zonepath {

unsigned long regionBytes() {
    return SystemDrivePackInfo.GetRegionSize();
}

unsigned long zoneBytes() {
    return SystemDrivePackInfo.mZoneSize;
}

StatusCode lookup(ZoneTable const& table, unsigned long zone, Entry& entry) {
    return table.LookupZone(zone, entry);
}

// The region offset is narrowed to 32 bits, so callers pass an offset within the region, not one
// within the pack.
StatusCode readSlot(Entry const& entry, unsigned s, unsigned long offset, DataWindow& window,
                    IOTracker& tracker) {
    return RegionManager::GetInstance()->ReadData(uint16_t(entry.LogicalDisk[s]), uint32_t(entry.Region[s]),
                                                  uint32_t(offset), window, tracker);
}

StatusCode writeSlot(Entry const& entry, unsigned s, unsigned long offset, DataWindow& window,
                     IOTracker& tracker) {
    return RegionManager::GetInstance()->WriteData(uint16_t(entry.LogicalDisk[s]), uint32_t(entry.Region[s]),
                                                   uint32_t(offset), window, tracker);
}

RegionMetaDataTracker* rmdt() {
    RegionMetaDataTracker* const cache = SystemContext::GetInstance()->regionMetaDataTracker();
    DATA_ASSERT(cache != nullptr);
    return cache;
}

// A kind missing from the switch comes back as Unsupported rather than asserting, so callers have
// to handle that answer.
Layout layoutOf(Entry const& entry) {
    switch (entry.GetRedundancy()) {
        case Entry::None:
        case Entry::SelfMirrored:
        case Entry::Mirrored:
        case Entry::Mirrored3:
            return Layout::Mirror;
        case Entry::VStripe3:
        case Entry::VStripe4:
        case Entry::VStripe5:
        case Entry::VStripe7:
            return Layout::VStripe;
        case Entry::HStripe3:
        case Entry::HStripe4:
        case Entry::HStripe5:
        case Entry::HStripe7:
        case Entry::HStripe9:
        case Entry::DRStripe4:
        case Entry::DRStripe5:
        case Entry::DRStripe6:
        case Entry::DRStripe8:
        case Entry::DRStripe10:
            return Layout::Lines;
        default:
            return Layout::Unsupported;
    }
}

// Relies on the DRStripe enumerators being contiguous, from DRStripe4 to DRStripe10; a new kind
// placed between them would count as DRStripe too.
bool isDRStripe(Entry const& entry) {
    return entry.GetRedundancy() >= Entry::DRStripe4 && entry.GetRedundancy() <= Entry::DRStripe10;
}

// A stripe width of 6 gives 4 data columns for DRStripe and 5 for the others. The result means
// nothing for mirror kinds.
unsigned dataColumns(Entry const& entry) {
    return entry.GetStripeWidth() - (isDRStripe(entry) ? 2 : 1);
}

void buildColumnWindows(DataWindow& piece, unsigned long o, unsigned dw, unsigned long boundary,
                        ColumnWindows& out) {
    unsigned long const line = dw * kChunk;
    unsigned long const n = piece.GetLength();
    unsigned long const base = o / line * line;
    unsigned long const firstFull = (o + line - 1) / line * line;
    unsigned long const lastFull = (o + n) / line * line;
    out.windows.assign(dw, DataWindow());
    // The maximum lets the first std::min win; a column the piece doesn't touch keeps it, along
    // with an empty window.
    out.offsets.assign(dw, std::numeric_limits<uint32_t>::max());
    out.chunk.resize(dw);
    out.start.resize(dw);

    // Bytes [from, to) in parts that stay inside one chunk, each to its chunk's column.
    auto addParts = [&](unsigned long from, unsigned long to) {
        for (unsigned long x = from; x < to;) {
            unsigned long const len = std::min(kChunk - x % kChunk, to - x);
            unsigned const c = unsigned((x % line) / kChunk);
            DataWindow part(piece, x - o, len);
            out.windows[c].add(part);
            out.offsets[c] =
                std::min<uint32_t>(out.offsets[c], uint32_t(x % kChunk + lineOffset(x, boundary, line)));
            x += len;
        }
    };
    if (o < firstFull) {
        addParts(o, std::min(o + n, firstFull));
    }
    if (firstFull < lastFull) {
        piece.buildStripeWindows(firstFull - o, kChunk, (lastFull - firstFull) / kChunk, out.windows, dw, 0);
        for (unsigned c = 0; c < dw; ++c) {
            out.offsets[c] =
                std::min<uint32_t>(out.offsets[c], uint32_t(lineOffset(firstFull, boundary, line)));
        }
    }
    // The second test keeps a piece that lies inside one line from being added twice: with o 1024
    // and n 512 the head has already taken it all, and firstFull lies past its end.
    if (lastFull < o + n && firstFull < o + n) {
        addParts(lastFull, o + n);
    }
    // Columns before the one holding o are first reached in the next line. With o 6144 and dw 3,
    // own is 1 and the starts are 12288, 6144 and 8192. For an untouched column the start can lie
    // past the piece, so check its window first.
    unsigned const own = unsigned((o % line) / kChunk);
    for (unsigned c = 0; c < dw; ++c) {
        out.chunk[c] = base + c * kChunk;
        out.start[c] = std::max(o, c < own ? out.chunk[c] + line : out.chunk[c]);
    }
}

void assertNotMetadata(IOTracker const& iot, char const* function) {
    if (iot.isMetaData()) {
        reportUnaryAssertion("ZoneManager", __LINE__, function, "!iot.isMeta()");
    }
}

// Only the window's first fragment is looked at; if it is shorter than four bytes, the data is
// traced as 0. The copy avoids an unaligned read.
void traceBufferStart(char const* what, DataWindow& window) {
    if (!Trace::IsEnabled() || !zoneTraceVRBHData.IsTracing()) {
        return;
    }
    unsigned char* first = nullptr;
    unsigned long length = 0;
    window.begin(first, length);
    uint32_t word = 0;
    if (first != nullptr && length >= sizeof word) {
        std::memcpy(&word, first, sizeof word);
    }
    zoneTraceVRBHData << what << " buffer start addr = " << HexPrint(reinterpret_cast<uintptr_t>(first))
                      << std::endl;
    zoneTraceVRBHData << what << " buffer start data = " << HexPrint(word) << std::endl;
}

bool viewHolds(CacheTrackerObject const& view) {
    if (view.mWindow.GetLength() == 0) {
        return false;
    }
    for (CacheRangeTracker::CacheRangeObject const* cro : view.mCROs) {
        if (cro->mDataNotValid != 0) {
            return false;
        }
    }
    return true;
}

void requestRepair(StatusCode failure, unsigned long zone, unsigned long zoneOffset, unsigned copy,
                   IOTracker& tracker) {
    if (failure != StatusCode::DiskNotPresent) {
        LayoutHooks::GetInstance()->InitiateBackgroundPatch(zone, zoneOffset, copy, tracker);
    }
}

// True means only that the disk was missing, whether or not a mark was made, so the caller must
// not also request a patch.
bool failedForMissingDisk(StatusCode failure, unsigned long zone, unsigned long zoneOffset, unsigned copy,
                          IOTracker& tracker) {
    if (failure != StatusCode::DiskNotPresent) {
        return false;
    }
    // Metadata is journalled: the journal keeps what a missing disk missed for its return.
    if (!tracker.isMetaData() &&
        ZoneManager::GetInstance()->CopyOnAddressedDisk(zone, zoneOffset, copy, tracker)) {
        LayoutHooks::GetInstance()->MarkMissedCopy(zone, zoneOffset, copy, tracker);
    }
    return true;
}

// The copy is counted before the cause is looked at, so a missing disk still uses up the zone's
// tolerance even though it is neither traced nor patched.
void writeFailed(StatusCode failure, char const* message, unsigned long zone, unsigned long zoneOffset,
                 unsigned copy, IOTracker& tracker, WriteOutcome& outcome) {
    outcome.copyFailed();
    if (!failedForMissingDisk(failure, zone, zoneOffset, copy, tracker)) {
        ZONE_ERROR_TRACE(message, zone, zoneOffset);
        LayoutHooks::GetInstance()->InitiateBackgroundPatch(zone, zoneOffset, copy, tracker);
    }
}

}  // namespace zonepath
