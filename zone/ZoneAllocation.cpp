// Zone allocation and release: data zones (mirrored while space is plentiful, then from the
// pre-initialised pool, a reused record or a new zone), metadata zones, the pool's zones, the
// release of a zone and the console command "deallocateZone".
#include <cstdlib>
#include <ostream>

#include "services/IOTracker.h"
#include "util/ConsoleCommand.h"
#include "util/DrivePackInfo.h"
#include "util/Trace.h"
#include "zone/LayoutHooks.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;
using ExclusiveHold = ExtendingLockObject::ExtendingExclusiveLockInstance;

namespace {

// Hands out zones and takes them back by rewriting their zone table records under eZoneTableLock.
// The work joins the caller's IOTracker and leaves the commit to the caller, except in
// CreateZoneBackground and the console command, which open and commit their own. A new or reused
// record goes through the same stages: regions are selected, the record is written as
// Initializing, ZeroInit runs, and finishCreation turns Initializing into InitializationComplete.
// Zones made in the background also get Preinitialized, the flag by which takePoolZone later finds
// them. DeallocateZone leaves an idle record behind, which reuseRecord can fill again.
constexpr uint64_t kMirrorBytes = uint64_t{5} << 32;  // 20 GiB
// The state bits fillNewRecord wipes before it sets InUse and Initializing, so a reused record
// inherits no MirrorOnly, Metadata or completion flag from its previous life.
constexpr uint32_t kCreationBits = Entry::MirrorOnly | Entry::Metadata | Entry::InUse |
                                   Entry::Preinitialized | Entry::InitializationComplete |
                                   Entry::Initializing;

// Clears first and sets second, so a bit named in both masks ends up set. fillNewRecord depends on
// this, as kCreationBits contains the two bits it sets. Bits in neither mask keep their value.
void setBits(Entry& entry, uint32_t set, uint32_t clear) {
    entry.StateFlags = (uint32_t(entry.StateFlags) & ~clear) | set;
}

// A record in use and initialising, of the kind, holding the selected regions.
void fillNewRecord(Entry& entry, ZoneManager::RedundancyType type, ZoneManager::Region const* regions,
                   unsigned short count) {
    setBits(entry, Entry::InUse | Entry::Initializing, kCreationBits);
    entry.Redundancy = type;
    // Only the first count slots are written. A record that held regions before must have its
    // slots cleared first, as reuseRecord does, or old regions would remain behind the new ones.
    for (unsigned short slot = 0; slot < count; ++slot) {
        entry.LogicalDisk[slot] = regions[slot].disk;
        entry.Region[slot] = regions[slot].region;
    }
}

}  // namespace

unsigned long ZoneManager::MirrorLimit() {
    // The division rounds down. With a zone size of 1 GiB the limit is 20, and allocateDataZone
    // wants more than that: 21 free zones still try a mirrored zone, 20 do not. The zone size must
    // be known by then, since 0 cannot be divided by.
    return static_cast<unsigned long>(kMirrorBytes / uint64_t(SystemDrivePackInfo.mZoneSize));
}

void ZoneManager::requestRefillIfLow() {
    // A count equal to ZoneLowThreshold is still enough; the refill is asked for only below it.
    if (mZoneTable.EntriesInitialized() < ZoneLowThreshold) {
        InitiateBackgroundInit();
    }
}

StatusCode ZoneManager::AllocateZone(unsigned long& zone, IOTracker& tracker) {
    DiagnosticContextOf<ZMAllocateContext> context;
    if (mZoneTable.IsReadOnly()) {
        ZONE_ERROR_TRACE("AllocateZone: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    // Held across the choice of a source and the relayout check, so the counts tested stay valid
    // for the step taken on them. Functions called below take the same lock again with the same
    // tracker, so it has to admit a holder that asks again.
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    StatusCode const status = allocateDataZone(zone, tracker);
    // The relayout request is a side effect of a successful allocation; its outcome does not
    // change the status returned.
    if (status == StatusCode::Success) {
        askRelayoutOnceStriping(tracker);
    }
    return status;
}

// The mirrored zones made while too few zones were handed out stay mirrored until a rebuild
// re-lays them; nothing else asks for one when handing zones out makes striping allowed.
void ZoneManager::askRelayoutOnceStriping(IOTracker& tracker) {
    bool allowed = false;
    if (CanUseStripedZones(allowed, tracker) != StatusCode::Success) {
        return;  // traced there; the next allocation asks again
    }
    if (!allowed) {
        // Re-arms the request: if striping is disallowed for a while and then allowed again, one
        // more relayout is asked for.
        mStripingSeen = false;
        return;
    }
    LayoutHooks* const layout = LayoutHooks::GetInstance();
    // A relayout running now ends in a rebuild of its own; the next allocation asks otherwise.
    if (mStripingSeen || layout->RelayoutInProgress()) {
        return;
    }
    // Set only when a request is really made. While a relayout is running the flag stays false, so
    // a later allocation still gets its turn to ask; once true, further allocations stay quiet.
    mStripingSeen = true;
    coutTrace << "AllocateZone: striped Zones now allowed, requesting relayout of mirrored Zones"
              << std::endl;
    layout->InitiateBackgroundRepair();
}

// Tries the sources in a fixed order. Only the mirrored attempt may fail and let the next source
// have a go; from the pool onwards, the first source that applies decides the status returned.
StatusCode ZoneManager::allocateDataZone(unsigned long& zone, IOTracker& tracker) {
    unsigned long physicalFree = 0;
    StatusCode const counted = zoneCounts().GetPhysicalFreeZoneCount(physicalFree, tracker);
    // The count is used only if it was obtained, and the mirrored zone is created only when the
    // count exceeds the limit. A failure of any of the three parts falls through to the other
    // sources instead of failing the allocation.
    if (counted == StatusCode::Success && physicalFree > MirrorLimit() &&
        AllocateMirrorZone(zone, tracker) == StatusCode::Success) {
        requestRefillIfLow();
        return StatusCode::Success;
    }
    // Reached when space is low, but also when the count or the mirrored creation failed. An empty
    // list skips the release, so repeated allocations in this state do not ask for a repair each
    // time.
    if (!mZoneTable.MirrorOnlyPool().empty()) {
        (void)releaseMirrorOnlyPool(physicalFree, tracker);  // Success: a flag not cleared is traced there
    }
    if (mZoneTable.EntriesInitialized() > 0) {
        return takePoolZone(zone, tracker);
    }
    // More records created than in use means at least one idle record, for example 100 created and
    // 99 in use. reuseRecord relies on this test having been made.
    if (mZoneTable.EntriesCreated() > mZoneTable.EntriesInUse()) {
        return reuseRecord(zone, tracker);
    }
    coutTrace << "Synchronously creating new Zone" << std::endl;
    // The true asks region selection for a mirrored layout; it does not set the MirrorOnly flag,
    // which only createFlaggedZone adds. The refill below is requested even if this creation
    // fails.
    StatusCode const created = CreateZone(zone, tracker, true, false);
    requestRefillIfLow();
    return created;
}

StatusCode ZoneManager::releaseMirrorOnlyPool(unsigned long physicalFree, IOTracker& tracker) {
    coutTrace << "AllocateZone: Physical free Zones running low (" << physicalFree
              << "), marking all entries in the pool available for conversion" << std::endl;
    std::list<uint32_t>& pool = mZoneTable.MirrorOnlyPoolList(tracker);
    while (!pool.empty()) {
        // Copied into an unsigned long because SetMirrorOnly takes a reference to that type while
        // the list holds uint32_t. The element is popped whether or not the flag could be cleared,
        // so the loop always ends.
        unsigned long listed = pool.front();
        SetMirrorOnly(listed, tracker, false);
        pool.pop_front();
    }
    LayoutHooks* const layout = LayoutHooks::GetInstance();
    if (!layout->RelayoutInProgress()) {
        layout->InitiateBackgroundRepair();
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::takePoolZone(unsigned long& zone, IOTracker& tracker) {
    zoneTraceVRBLFlow << "Using preinitialized Zone" << std::endl;
    // Scans downwards, so the highest-numbered pool zone is taken first: with 50 records it looks
    // at 49 down to 1 and never at zone 0. At least one record must exist, as 0 - 1 would wrap in
    // unsigned arithmetic; the caller comes here only with a nonzero pool count.
    for (unsigned long z = mZoneTable.EntriesCreated() - 1; z >= 1; --z) {
        Entry entry;
        if (mZoneTable.RawLookupZone(z, entry) != StatusCode::Success ||
            !entry.HasState(Entry::Preinitialized)) {
            continue;
        }
        // Regions and InitializationComplete stay as background creation left them, which is why
        // this path needs no region selection or ZeroInit. Dropping Preinitialized takes the zone
        // out of the pool, so the next scan passes over it.
        setBits(entry, Entry::InUse, Entry::Preinitialized | Entry::MirrorOnly | Entry::Metadata);
        StatusCode const status = mZoneTable.UpdateZoneTableEntry(z, entry, tracker);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("ZoneTableEntry write back failed\n");
            return status;
        }
        requestRefillIfLow();
        // Assigned only after the record was written, so on failure the caller's variable is
        // unchanged.
        zone = z;
        return StatusCode::Success;
    }
    return StatusCode::InternalError;  // the pool count said one was there
}

StatusCode ZoneManager::reuseRecord(unsigned long& zone, IOTracker& tracker) {
    zoneTraceVRBLFlow << "Using existing but not inuse Zone" << std::endl;
    Entry entry;
    unsigned long z = 0;
    // Scans upwards and stops at the first readable record without InUse, leaving its contents in
    // entry and its number in z. The steps below need both, and so depend on the caller having
    // established that an idle record exists.
    for (; z < mZoneTable.EntriesCreated(); ++z) {
        if (mZoneTable.RawLookupZone(z, entry) == StatusCode::Success && !entry.HasState(Entry::InUse)) {
            break;
        }
    }
    if (uint32_t(entry.ZoneNumber) != z) {
        ZONE_ERROR_TRACE(
            "AllocateZone: ZoneTableEntry contains bad ZoneNumber (%lu) expected %lu - repairing\n",
            (unsigned long)uint32_t(entry.ZoneNumber), z);
        // Corrected in the local copy only; it reaches the table with the UpdateZoneTableEntry
        // call further down.
        entry.ZoneNumber = uint32_t(z);
    }
    zone = z;
    // The old regions must be freed while the record still names them, since the slots are
    // overwritten below. A failure here is traced and the reuse carries on.
    if (entry.HasRegions()) {
        zoneTraceVRBMFlow << "Freeing current Regions for Zone before reusing" << std::endl;
        if (StatusCode const freed = entry.FreeAllRegions(tracker); freed != StatusCode::Success) {
            // Those regions stay allocated to no zone until a check finds them.
            ZONE_ERROR_TRACE("AllocateZone: freeing the old Regions of Zone %lu failed, status=%s\n", z,
                             freed.Dump().c_str());
        }
    }
    zoneTraceVRBMFlow << "Allocating Regions for new Zone" << std::endl;
    RedundancyType type = Entry::NotChosen;
    Region regions[Entry::kSlots];
    unsigned short count = 0;
    // The type goes in as NotChosen; the selection supplies the type, the regions and how many
    // there are.
    StatusCode status = SelectRegions(type, regions, count, tracker, true, false, false);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Zone allocate failed - error allocating Regions\n");
        return status;
    }
    clearSlots(entry);
    fillNewRecord(entry, type, regions, count);
    status = mZoneTable.UpdateZoneTableEntry(zone, entry, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZoneTableEntry write back failed\n");
        return status;
    }
    // The record is already written as Initializing at this point, because ZeroInit looks the zone
    // up in the table. If it fails, DeallocateZone gives the regions back and makes the record
    // idle again.
    status = ZeroInit(zone, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Parity initialization failed\n");
        (void)DeallocateZone(zone, tracker);  // the failure is the answer; a failed free is traced there
        return status;
    }
    status = finishCreation(zone, false, tracker);
    if (status != StatusCode::Success) {
        return status;
    }
    requestRefillIfLow();
    return StatusCode::Success;
}

// Initialising → complete (and pooled): the record rewritten in the transaction.
StatusCode ZoneManager::finishCreation(unsigned long zone, bool pool, IOTracker& tracker) {
    // Reads the record afresh from the table instead of taking a copy from the caller, then
    // changes only the state bits, so regions and redundancy remain as stored.
    Entry entry;
    StatusCode status = mZoneTable.RawLookupZone(zone, entry);
    if (status == StatusCode::Success) {
        // With pool true, Preinitialized is added and the zone waits for takePoolZone; with false
        // it belongs to the caller at once.
        setBits(entry, Entry::InitializationComplete | (pool ? uint32_t(Entry::Preinitialized) : 0),
                Entry::Initializing);
        status = mZoneTable.UpdateZoneTableEntry(zone, entry, tracker);
    }
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZoneTableEntry write back failed\n");
    }
    return status;
}

// Takes the table lock twice, leaving it between the two for ZeroInit; the Initializing flag marks
// the record meanwhile. A caller already holding the lock, such as AllocateZone, keeps it
// throughout. The mirrorOnly and metadata arguments steer region selection only and set no flag in
// the record.
StatusCode ZoneManager::CreateZone(unsigned long& zone, IOTracker& tracker, bool mirrorOnly, bool metadata) {
    RedundancyType type = Entry::NotChosen;
    Region regions[Entry::kSlots];
    unsigned short count = 0;
    {
        ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
        StatusCode status = SelectRegions(type, regions, count, tracker, mirrorOnly, false, metadata);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("Zone allocate failed - error allocating Regions\n");
            return status;
        }
        Entry entry;
        fillNewRecord(entry, type, regions, count);
        status = mZoneTable.InsertEntry(entry, tracker);
        // The new zone's number is read from the entry after InsertEntry, so the insert must come
        // before the update, which is addressed by that number.
        zone = entry.ZoneNumber;
        if (status == StatusCode::Success) {
            status = mZoneTable.UpdateZoneTableEntry(zone, entry, tracker);
        }
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("ZoneTableEntry write back failed\n");
            return status;
        }
    }
    StatusCode const initialised = ZeroInit(zone, tracker);
    // Taken before looking at the result, as both outcomes change the record: DeallocateZone on
    // failure, finishCreation on success.
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    if (initialised != StatusCode::Success) {
        ZONE_ERROR_TRACE("Parity initialization failed\n");
        (void)DeallocateZone(zone, tracker);  // the failure is the answer; a failed free is traced there
        return initialised;
    }
    return finishCreation(zone, false, tracker);
}

namespace {

// The error traces of a flagged creation, mirrored data zone or metadata zone.
struct FlaggedCreation {
    char const* readOnly;
    char const* created;
    char const* lookup;
    char const* update;
};
// Filled by position in the order readOnly, created, lookup, update. All four have the same type,
// so a swapped pair would compile and print the wrong message.
FlaggedCreation const kMirrorZone = {
    "AllocateMirrorZone: ZoneManager in read only mode - returning error\n",
    "AllocateMirrorZone: Mirrored Zone allocation failed\n",
    "AllocateMirrorZone: Lookup of new Zone failed\n",
    "AllocateMirrorZone: SetMirrorOnly of new Zone failed - deallocating\n",
};
FlaggedCreation const kMetadataZone = {
    "AllocateMetadataZone: ZoneManager in read only mode - returning error\n",
    "AllocateMetadataZone: Mirrored Zone allocation failed\n",
    "AllocateMetadataZone: Lookup of new Zone failed\n",
    "AllocateMetadataZone: Update of new Zone failed - deallocating\n",
};

}  // namespace

// A new mirrored zone flagged MirrorOnly, and Metadata for a metadata zone (clear otherwise).
StatusCode ZoneManager::createFlaggedZone(unsigned long& zone, IOTracker& tracker, bool metadata) {
    FlaggedCreation const& traces = metadata ? kMetadataZone : kMirrorZone;
    if (mZoneTable.IsReadOnly()) {
        ZONE_ERROR_TRACE("%s", traces.readOnly);
        return StatusCode::ReadOnlyMode;
    }
    // Spans creation and flagging, so another task that takes the lock does not find the finished
    // zone still without its MirrorOnly or Metadata flag.
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    StatusCode status = CreateZone(zone, tracker, true, metadata);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("%s", traces.created);
        return status;
    }
    Entry entry;
    status = mZoneTable.LookupZone(zone, entry);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("%s", traces.lookup);
        return status;
    }
    // Both kinds get MirrorOnly. A metadata zone gets Metadata as well; for a mirrored data zone
    // that bit is explicitly cleared.
    setBits(entry, Entry::MirrorOnly | (metadata ? uint32_t(Entry::Metadata) : 0),
            metadata ? 0 : uint32_t(Entry::Metadata));
    status = mZoneTable.UpdateZoneTableEntry(zone, entry, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("%s", traces.update);
        (void)DeallocateZone(zone, tracker);  // the failure is the answer; a failed free is traced there
    }
    return status;
}

StatusCode ZoneManager::AllocateMirrorZone(unsigned long& zone, IOTracker& tracker) {
    StatusCode const status = createFlaggedZone(zone, tracker, false);
    if (status != StatusCode::Success) {
        return status;
    }
    // Only the newest four keep MirrorOnly; a metadata zone never enters the list.
    std::list<uint32_t>& pool = mZoneTable.MirrorOnlyPoolList(tracker);
    pool.push_back(uint32_t(zone));
    // Example: the list holds 10, 11, 12, 13 and zone 14 is added. Five is more than 4, so zone 10
    // loses MirrorOnly and leaves the list, and four remain. Zone 10 stays allocated; only its
    // flag changes.
    if (pool.size() > 4) {
        unsigned long oldest = pool.front();
        SetMirrorOnly(oldest, tracker, false);
        pool.pop_front();
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::AllocateMetadataZone(unsigned long& zone, IOTracker& tracker) {
    return createFlaggedZone(zone, tracker, true);
}

// Adds one zone to the pool in two transactions. The first commits the record as InUse and
// Initializing with its regions; the second runs ZeroInit and commits it as complete and
// Preinitialized. A stop between them leaves a record still marked Initializing, which
// takePoolZone does not hand out.
StatusCode ZoneManager::CreateZoneBackground() {
    RedundancyType type = Entry::NotChosen;
    Region regions[Entry::kSlots];
    unsigned short count = 0;
    unsigned long zone = 0;
    {
        IOTracker first(IOTracker::ReadWrite);
        StatusCode status;
        {
            ExclusiveHold hold(&mZoneTable.eZoneTableLock, first);
            // Unlike the synchronous creation in allocateDataZone, this passes false for
            // mirrorOnly, so the selection is not held to mirrored layouts.
            status = SelectRegions(type, regions, count, first, false, false, false);
            if (status != StatusCode::Success) {
                ZONE_ERROR_TRACE("Zone allocate failed - error allocating Regions\n");
            } else {
                Entry entry;
                fillNewRecord(entry, type, regions, count);
                status = mZoneTable.InsertEntry(entry, first);
                zone = entry.ZoneNumber;
                if (status == StatusCode::Success) {
                    status = mZoneTable.UpdateZoneTableEntry(zone, entry, first);
                }
                if (status != StatusCode::Success) {
                    ZONE_ERROR_TRACE("ZoneTableEntry write back failed\n");
                }
            }
        }
        // commitIfDirty is an argument and so runs even when status is already a failure. The
        // second transaction starts only if both the record's creation and this commit succeeded.
        status = firstFailure(status, first.commitIfDirty());
        if (status != StatusCode::Success) {
            return status;
        }
    }
    IOTracker second(IOTracker::ReadWrite);
    StatusCode const initialised = ZeroInit(zone, second);
    StatusCode status;
    {
        ExclusiveHold hold(&mZoneTable.eZoneTableLock, second);
        if (initialised != StatusCode::Success) {
            ZONE_ERROR_TRACE("Parity initialization failed, status=%s\n", initialised.Dump().c_str());
            (void)DeallocateZone(zone, second);  // the failure is the answer; a failed free is traced there
            status = initialised;
        } else {
            status = finishCreation(zone, true, second);
        }
    }
    // On a ZeroInit failure this commit carries the deallocation, so the record committed by the
    // first transaction does not keep its regions.
    return firstFailure(status, second.commitIfDirty());
}

// The result depends only on the lookup and on the redundancy type in the record, which must
// therefore be in the table before the call. The two unnamed flags have no influence.
StatusCode ZoneManager::ZeroInit(unsigned long& zone, IOTracker& tracker, bool, bool) {
    zoneTraceVRBMFlow << "Starting Zone zeroinit" << std::endl;
    Entry entry;
    StatusCode status;
    {
        // A shared hold for the lookup alone; the type is then judged on the local copy.
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
        status = mZoneTable.LookupZone(zone, entry);
    }
    if (status != StatusCode::Success) {
        return status;
    }
    RedundancyType const type = entry.GetRedundancy();
    // Both ends are included. The creating functions answer this status by deallocating the zone
    // they have just recorded.
    if (type >= Entry::VStripe3 && type <= Entry::VStripe7) {
        return StatusCode::UnsupportedZoneType;
    }
    zoneTraceVRBMFlow << "Finished Zone zeroinit" << std::endl;
    return StatusCode::Success;
}

StatusCode ZoneManager::DeallocateZone(unsigned long zone, IOTracker& tracker) {
    DiagnosticContextOf<ZMDeallocateContext> context(static_cast<uint32_t>(zone));
    // Refused before the lock is taken and before anything is changed.
    if (zone == 0 || zone == 1) {
        ZONE_ERROR_TRACE("Deallocation of reserved Zone %lu not allowed\n", zone);
        return StatusCode::InvalidZoneNumber;
    }
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    Entry entry;
    StatusCode status = mZoneTable.LookupZone(zone, entry);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Lookup of Zone to be deallocated failed\n");
        return status;
    }
    unsigned long one = 1;
    // A failure is traced but does not stop the release: the record is still cleared and made
    // idle, and the status returned is that of the record's write.
    if (FreeNonMatchingRegions(zone, one, tracker) != StatusCode::Success) {
        ZONE_ERROR_TRACE("FreeUniqueRegions for Zone failed\n");
    }
    // Without this, a later trim or release of the list would call SetMirrorOnly on a zone that is
    // no longer allocated. Removing a number that is not listed does nothing.
    mZoneTable.MirrorOnlyPoolList(tracker).remove(uint32_t(zone));
    clearSlots(entry);
    // Clearing InUse is what makes the record eligible for reuseRecord. MirrorOnly and Metadata
    // are left as they are here; fillNewRecord wipes them when the record is used again.
    setBits(entry, 0,
            Entry::InUse | Entry::Preinitialized | Entry::InitializationComplete | Entry::Initializing);
    status = mZoneTable.UpdateZoneTableEntry(zone, entry, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Zone wipe ZoneUpdate failed\n");
    }
    return status;
}

// ---- The flag setters ----

void ZoneManager::setFlag(unsigned long& zone, IOTracker& tracker, uint32_t bit, bool value,
                          char const* failure) {
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    Entry entry;
    if (mZoneTable.LookupZone(zone, entry) != StatusCode::Success) {
        ZONE_ERROR_TRACE("Error during Zone lookup for Zone %u\n", unsigned(zone));
        return;
    }
    // Remembered so that a failed write can be undone. If MirrorOnly was clear and writing it as
    // set fails, the bit is cleared in the copy and the record is written again. Nothing is
    // returned, so callers learn of a failure only through the trace.
    bool const old = entry.HasState(bit);
    setBits(entry, value ? bit : 0, value ? 0 : bit);
    if (mZoneTable.UpdateZoneTableEntry(zone, entry, tracker) != StatusCode::Success) {
        ZONE_ERROR_TRACE("%s", failure);
        setBits(entry, old ? bit : 0, old ? 0 : bit);
        if (mZoneTable.UpdateZoneTableEntry(zone, entry, tracker) != StatusCode::Success) {
            ZONE_ERROR_TRACE("Zone %lu flag could not be put back\n", zone);
        }
    }
}

void ZoneManager::SetMirrorOnly(unsigned long& zone, IOTracker& tracker, bool value) {
    setFlag(zone, tracker, Entry::MirrorOnly, value, "SetMirror: SetMirrorOnly of new Zone failed\n");
}

void ZoneManager::SetMetadata(unsigned long& zone, IOTracker& tracker, bool value) {
    setFlag(zone, tracker, Entry::Metadata, value, "ZM: SetMetadata of Zone failed\n");
}

// ---- The console command ----

namespace {

int deallocateZoneCommandHandler(int argc, char** argv, std::ostream& out) {
    // argc counts the command name, so exactly 2 is right: the name and the zone number.
    if (argc >= 3) {
        out << "Unknown parameter " << argv[2] << std::endl;
        return -1;
    }
    if (argc < 2) {
        out << "Missing Zone number" << std::endl;
        return -1;
    }
    // Text without leading digits gives 0, which DeallocateZone refuses as a reserved zone.
    // Trailing characters are ignored, so "12abc" means zone 12.
    unsigned long const zone = std::strtoul(argv[1], nullptr, 10);
    IOTracker tracker(IOTracker::ReadWrite);
    StatusCode const freed = ZoneManager::GetInstance()->DeallocateZone(zone, tracker);
    // The commit is attempted even if the deallocation failed, and "passed" is printed only when
    // both succeeded.
    StatusCode const status = firstFailure(freed, tracker.commitIfDirty());
    out << (status == StatusCode::Success ? "Zone deallocate passed" : "Zone deallocate failed") << std::endl;
    // A failed deallocation also returns 0; -1 is kept for a wrong number of arguments.
    return 0;
}

ConsoleCommand const deallocateZoneCommand(
    "deallocateZone", "Forcibly deallocates a Zone - CAUTION: can make the array unusable!",
    deallocateZoneCommandHandler);

}  // namespace
