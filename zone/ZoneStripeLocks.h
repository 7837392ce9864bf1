// The zone manager's stripe locks and the block rebuilders of the striped kinds. It owns no state
// of its own: the locks it takes are RMDT ranges (their own lock), the handles it hands back belong
// to the caller until released, and the records it reads are the zone table's, under whatever hold
// of "eZoneTableLock" the caller has. Any task may call it.
#pragma once

#include "util/StatusCode.h"
#include "zone/ZoneTable.h"

class CacheTrackerObject;
class DataWindow;
class IOTracker;

class ZoneStripeLocks {
  public:
    explicit ZoneStripeLocks(ZoneTable const& table) : mZoneTable(table) {}

    ZoneStripeLocks(ZoneStripeLocks const&) = delete;
    ZoneStripeLocks& operator=(ZoneStripeLocks const&) = delete;

    // Locks the stripe of one piece (inside one region boundary) and hands its handle back in
    // stripe: w views (VStripe), or the P view in element 0 (line kinds). The mirrored kinds and
    // None: Success, stripe untouched. A failure leaves nothing of the piece locked, stripe null.
    StatusCode LockStripe(unsigned long zone, unsigned long zoneOffset, unsigned long length,
                          CacheTrackerObject**& stripe, IOTracker& tracker);
    // Releases a handle LockStripe gave and frees it.
    StatusCode UnlockStripe(unsigned long zone, CacheTrackerObject** stripe, IOTracker& tracker);
    // Every piece of [zoneOffset, zoneOffset + data length), in piece order into stripes[]: sized
    // by the caller, one slot per piece. A failure leaves the earlier pieces locked; ZoneOverflow,
    // nothing locked, past the zone's end.
    StatusCode LockStripes(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                           CacheTrackerObject*** stripes, IOTracker& tracker);
    StatusCode UnlockStripes(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                             CacheTrackerObject*** stripes, IOTracker& tracker);

    // into = the XOR of the handle's other members, each made present in the RMDT first.
    StatusCode RecoverVStripeBlock(CacheTrackerObject** stripe, unsigned int index, DataWindow& into,
                                   unsigned int width, IOTracker& tracker) const;
    // into = the XOR of the other data columns and P of the lines from zoneOffset's on, read from
    // the regions at zoneOffset's place in its line (Q is never read). ZM_UnusableRegion or a
    // read's status for a lost member.
    StatusCode RecoverHStripeBlock(DataWindow& into, unsigned int width, ZoneTable::ZoneTableEntry& entry,
                                   unsigned long zoneOffset, IOTracker& tracker) const;
    StatusCode RecoverDRStripeBlock(DataWindow& into, unsigned int width, ZoneTable::ZoneTableEntry& entry,
                                    unsigned long zoneOffset, IOTracker& tracker) const;

  private:
    ZoneTable const& mZoneTable;
};
