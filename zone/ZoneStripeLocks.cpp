// Stripe locks (RMDT range locks keyed by the slot's logical disk and the region sector) and the
// three block rebuilders of the striped kinds.
#include <ostream>

#include "journal/CacheRangeTracker.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "util/Traces.h"
#include "zone/LayoutHooks.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneStripeLocks.h"

using namespace zonepath;

namespace {

// Stripe locks lie in the zones' own regions, never in the table's: a lock class apart from the
// cache's metadata ranges, which a task marking a region unusable takes under the mark lock.
constexpr char kStripeRanges[] = "RMDT stripe";

// Locks the VStripe row of o: column i is slot G x i + row, the parity column last. A failure
// releases the columns already locked, in order.
StatusCode lockVStripeRow(Entry const& entry, unsigned long o, unsigned long len, CacheTrackerObject** handle,
                          IOTracker& tracker) {
    unsigned const w = entry.GetStripeWidth();
    unsigned long const r = regionBytes();
    unsigned long const groups = Entry::kRegionsPerZone / (w - 1);
    unsigned long const row = (o % (r * groups)) / r;
    for (unsigned i = 0; i < w; ++i) {
        unsigned const s = unsigned(groups * i + row);
        uint64_t const first = (uint64_t(uint32_t(entry.Region[s])) * r + o % r) / kSector;
        uint32_t const count = uint32_t(len / kSector);
        StatusCode const status = rmdt()->LockRange(uint16_t(entry.LogicalDisk[s]), first, count, handle[i],
                                                    tracker, 0, kStripeRanges);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("LockStripe locking failed range: LD=%u, start sector=%u, sectors=%u\n",
                             unsigned(uint16_t(entry.LogicalDisk[s])), unsigned(uint32_t(first)),
                             unsigned(count));
            for (unsigned j = 0; j < i; ++j) {
                rmdt()->UnlockRange(*handle[j]);
            }
            return status;
        }
    }
    return StatusCode::Success;
}

// Locks the P blocks of the lines [o, o + len) touches, into element 0.
StatusCode lockLineParity(Entry const& entry, unsigned long zone, unsigned long o, unsigned long len,
                          CacheTrackerObject** handle, IOTracker& tracker) {
    unsigned p = 0;
    (void)entry.CalculatePrimaryRedundancyRegion(o, p);  // an unusable P region is locked all the same
    unsigned long const boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZONE_ERROR_TRACE("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    unsigned long const r = regionBytes();
    unsigned long const line = dataColumns(entry) * kChunk;
    unsigned long const first = lineOffset(o, boundary, line);
    unsigned long last = ((o + len) % boundary + line - 1) / line * kChunk;
    if (last == 0) {
        last = r;  // the piece ends at the end of its stripe group
    }
    uint64_t const base = uint64_t(uint32_t(entry.Region[p])) * r;
    uint64_t const firstSector = (base + first) / kSector;
    uint64_t const count = (base + last) / kSector - firstSector;
    StatusCode const status = rmdt()->LockRange(uint16_t(entry.LogicalDisk[p]), firstSector, uint32_t(count),
                                                handle[0], tracker, 0, kStripeRanges);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE(
            "LockStripe locking failed range: LD=%u, region=%lu, regionOffsetFirst=%lu, "
            "regionOffsetLast=%lu, "
            "rangeLength=%lu\n",
            unsigned(uint16_t(entry.LogicalDisk[p])), (unsigned long)uint32_t(entry.Region[p]), first, last,
            (unsigned long)count);
        ZONE_ERROR_TRACE("LockStripe locking failed range: zoneOffset=%lu, length=%lu, regionBoundary=%lu\n",
                         o, len, boundary);
    }
    return status;
}

// While a mirrored zone (or one of kind None) is relaid out, its pieces lock the data copy's range
// as the striped kinds lock theirs, into element 0: a host write and the chunk copy of the same
// bytes then never overlap, so zone 1 ends holding the last write.
StatusCode lockDataCopy(Entry const& entry, unsigned long o, unsigned long len, CacheTrackerObject** handle,
                        IOTracker& tracker) {
    unsigned s = 0;
    (void)entry.CalculateDataRegion(o, s);  // an unusable data region is locked all the same
    unsigned long const r = regionBytes();
    uint64_t const first = (uint64_t(uint32_t(entry.Region[s])) * r + o % r) / kSector;
    uint32_t const count = uint32_t(len / kSector);
    StatusCode const status =
        rmdt()->LockRange(uint16_t(entry.LogicalDisk[s]), first, count, handle[0], tracker, 0, kStripeRanges);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("LockStripe locking failed range: LD=%u, start sector=%u, sectors=%u\n",
                         unsigned(uint16_t(entry.LogicalDisk[s])), unsigned(uint32_t(first)),
                         unsigned(count));
    }
    return status;
}

// A line rebuild of the column that holds o: into = XOR of the line's other data columns and P,
// read at o's place in its line. `name` prefixes the messages.
StatusCode recoverLineBlock(DataWindow& into, Entry const& entry, unsigned long o, unsigned dw,
                            char const* name, IOTracker& tracker) {
    unsigned long const r = regionBytes();
    unsigned long const groups = Entry::kRegionsPerZone / dw;
    unsigned long const group = o / (r * dw);
    unsigned const skip = unsigned((o / kChunk) % dw);
    uint32_t const offset = uint32_t(lineOffset(o, dw * r, dw * kChunk) + o % kChunk);
    DataWindow temp(into.GetLength(), 0, into.GetLength());
    bool first = true;
    for (unsigned i = 0; i <= dw; ++i) {  // i = dw is P
        unsigned const s = unsigned(i == dw ? Entry::kRegionsPerZone + group : group + i * groups);
        if (i == skip) {
            zoneTraceVRBMFlow << "Skipping recovery index " << i << std::endl;
            continue;
        }
        if (uint32_t(entry.Region[s]) == 0) {
            return StatusCode::ZM_UnusableRegion;
        }
        DataWindow& target = first ? into : temp;
        StatusCode const status = readSlot(entry, s, offset, target, tracker);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("%s: Reading stripe block %u of %u into %s window failed\n", name, i, dw,
                             first ? "result" : "temp");
            ZONE_ERROR_TRACE("LD: %d, RN: %u, RegOffset: %u\n", int(uint16_t(entry.LogicalDisk[s])),
                             unsigned(uint32_t(entry.Region[s])), unsigned(offset));
            return status;
        }
        if (!first) {
            (void)into.XOR(temp);  // a one-window XOR cannot fail
        }
        first = false;
    }
    return StatusCode::Success;
}

// The zone's record and layout for a stripe lock operation (`operation` names it in the trace of
// a failed lookup): the lookup's status, or UnsupportedZoneType for a kind above 17.
StatusCode stripedRecord(ZoneTable const& table, unsigned long zone, char const* operation, Entry& entry,
                         Layout& layout) {
    StatusCode const status = lookup(table, zone, entry);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("%s: ZoneLookup Failed\n", operation);
        return status;
    }
    layout = layoutOf(entry);
    return layout == Layout::Unsupported ? StatusCode::UnsupportedZoneType : StatusCode::Success;
}

}  // namespace

StatusCode ZoneStripeLocks::LockStripe(unsigned long zone, unsigned long zoneOffset, unsigned long length,
                                       CacheTrackerObject**& stripe, IOTracker& tracker) {
    Entry entry;
    Layout layout = Layout::Mirror;
    StatusCode status = stripedRecord(mZoneTable, zone, "LockStripe", entry, layout);
    bool const ordered = layout == Layout::Mirror && LayoutHooks::GetInstance()->MirroredCopyOrdering(zone);
    if (status != StatusCode::Success || (layout == Layout::Mirror && !ordered)) {
        return status;
    }
    CacheTrackerObject** const handle = new CacheTrackerObject*[entry.GetStripeWidth()]();
    if (ordered) {
        status = lockDataCopy(entry, zoneOffset, length, handle, tracker);
    } else {
        status = layout == Layout::VStripe ? lockVStripeRow(entry, zoneOffset, length, handle, tracker)
                                           : lockLineParity(entry, zone, zoneOffset, length, handle, tracker);
    }
    if (status != StatusCode::Success) {
        delete[] handle;
        stripe = nullptr;
        return status;
    }
    stripe = handle;
    return StatusCode::Success;
}

StatusCode ZoneStripeLocks::UnlockStripe(unsigned long zone, CacheTrackerObject** stripe, IOTracker&) {
    Entry entry;
    Layout layout = Layout::Mirror;
    StatusCode const status = stripedRecord(mZoneTable, zone, "UnlockStripe", entry, layout);
    if (status != StatusCode::Success || stripe == nullptr) {
        return status;
    }
    // A mirrored kind's handle exists only while its zone was being relaid out: its data copy.
    unsigned const views = layout == Layout::VStripe ? entry.GetStripeWidth() : 1;
    for (unsigned i = 0; i < views; ++i) {
        if (stripe[i] != nullptr) {
            rmdt()->UnlockRange(*stripe[i]);
        }
    }
    delete[] stripe;
    return StatusCode::Success;
}

namespace {
// The piece walk of LockStripes and UnlockStripes: the pieces of the read and write paths.
template <class Step>
StatusCode eachStripe(ZoneTable const& table, unsigned long zone, unsigned long o, unsigned long n,
                      Step step) {
    Entry entry;
    StatusCode const status = lookup(table, zone, entry);
    if (status != StatusCode::Success) {
        return status;
    }
    if (o + n > zoneBytes()) {
        ZONE_ERROR_TRACE("ZoneOverflow: lock end=%u\n", unsigned(o + n));
        return StatusCode::ZoneOverflow;
    }
    unsigned long const boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZONE_ERROR_TRACE("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    return forEachPiece(o, n, boundary, step);
}
}  // namespace

StatusCode ZoneStripeLocks::LockStripes(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                        CacheTrackerObject*** stripes, IOTracker& tracker) {
    return eachStripe(mZoneTable, zone, zoneOffset, data.GetLength(),
                      [&](unsigned long cur, unsigned long len, unsigned index) -> StatusCode {
                          StatusCode const status = LockStripe(zone, cur, len, stripes[index], tracker);
                          if (status != StatusCode::Success) {
                              ZONE_ERROR_TRACE("LockStripes - LockStripe failed error = %s\n",
                                               status.Dump().c_str());
                          }
                          return status;
                      });
}

StatusCode ZoneStripeLocks::UnlockStripes(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                          CacheTrackerObject*** stripes, IOTracker& tracker) {
    return eachStripe(mZoneTable, zone, zoneOffset, data.GetLength(),
                      [&](unsigned long, unsigned long, unsigned index) -> StatusCode {
                          StatusCode const status = UnlockStripe(zone, stripes[index], tracker);
                          if (status != StatusCode::Success) {
                              ZONE_ERROR_TRACE("UnlockStripes - UnlockStripe failed error = %s\n",
                                               status.Dump().c_str());
                          }
                          return status;
                      });
}

StatusCode ZoneStripeLocks::RecoverVStripeBlock(CacheTrackerObject** stripe, unsigned int index,
                                                DataWindow& into, unsigned int width,
                                                IOTracker& tracker) const {
    bool first = true;
    for (unsigned i = 0; i < width; ++i) {
        if (i == index) {
            zoneTraceVRBMFlow << "Skipping recovery index " << i << std::endl;
            continue;
        }
        CacheTrackerObject& member = *stripe[i];
        if (!viewHolds(member)) {
            StatusCode const status = rmdt()->LookupRange(member, tracker);
            if (status != StatusCode::Success) {
                ZONE_ERROR_TRACE("RecoverVStripeBlock RMDT lookup failure\n");
                return status;
            }
        }
        if (first) {
            into.Write(member.mWindow);
        } else {
            (void)into.XOR(member.mWindow);  // a one-window XOR cannot fail
        }
        first = false;
    }
    return StatusCode::Success;
}

StatusCode ZoneStripeLocks::RecoverHStripeBlock(DataWindow& into, unsigned int width,
                                                ZoneTable::ZoneTableEntry& entry, unsigned long zoneOffset,
                                                IOTracker& tracker) const {
    return recoverLineBlock(into, entry, zoneOffset, width - 1, "RecoverHStripeBlock", tracker);
}

StatusCode ZoneStripeLocks::RecoverDRStripeBlock(DataWindow& into, unsigned int width,
                                                 ZoneTable::ZoneTableEntry& entry, unsigned long zoneOffset,
                                                 IOTracker& tracker) const {
    zoneTraceVRBMFlow << "Recovering disk index " << (zoneOffset / kChunk) % (width - 2)
                      << ", ZoneOffset = " << zoneOffset << std::endl;
    return recoverLineBlock(into, entry, zoneOffset, width - 2, "RecoverDRStripeBlock", tracker);
}
