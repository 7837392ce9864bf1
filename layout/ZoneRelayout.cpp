// Zone relayout through the scratch zone 1 (the new layout chosen and allocated as zone 1's
// record, the data copied while host writes are mirrored, the two records switched in one
// transaction) and the fast resync of a zone onto a returning disk.
#include <algorithm>
#include <ostream>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "layout/LayoutErrorTrace.h"
#include "layout/LayoutManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/IOTracker.h"
#include "util/Assert.h"
#include "util/TimeBase.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

// The layout (slots below from's region count, and the kind) of one record into another.
void CloneZoneEntry(Entry& from, Entry& to) {
    unsigned long const count = from.GetRegionCount();
    for (unsigned long i = 0; i < count; ++i) {
        to.LogicalDisk[i] = uint16_t(from.LogicalDisk[i]);
        to.Region[i] = uint32_t(from.Region[i]);
    }
    to.Redundancy = uint32_t(from.Redundancy);
}

// The candidate disks of a relayout, largest offer first: each available disk's free regions plus
// 24 (useReserve) or plus the zone's own slots on it. False after the error trace of a failed count.
bool candidateDisks(Entry& entry, bool useReserve, IOTracker& tracker,
                    std::vector<ZoneManager::FreeRegions>& list) {
    unsigned long perDisk[16] = {};
    entry.GetRegionsPerLogicalDisk(perDisk);
    std::vector<unsigned short> disks;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(disks);  // the list is all the answer
    for (unsigned short disk : disks) {
        uint32_t free = 0;
        if (RegionManager::GetInstance()->GetFreeRegionCount(disk, free, tracker) != StatusCode::Success) {
            LM_ERROR_TRACE(
                "SelectZoneToRelayout failed to get region count for LD: %u, possibly a logical disk went "
                "away.\n",
                unsigned(disk));
            return false;
        }
        list.push_back({disk, uint64_t(free) + (useReserve ? ZoneManager::kReserve : perDisk[disk % 16])});
    }
    std::stable_sort(list.begin(), list.end(), ZoneManager::FreeRegionsComparer());
    return true;
}

// The region cache's ranges of the record's regions dropped before the regions are given back: a
// range left behind would stand for a region no longer allocated (the cache check at the unload
// reads it again and fails) or, once the region has a new owner, for data it no longer holds.
// Under a transaction of its own, younger than every cached range, so none stays.
void dropCachedRegions(Entry const& entry) {
    RegionMetaDataTracker* const cache = zonepath::rmdt();
    uint64_t const sectors = zonepath::regionBytes() / RegionMetaDataTracker::kSectorSize;
    IOTracker tracker(IOTracker::ReadOnly);
    for (unsigned long i = 0; i < entry.GetRegionCount(); ++i) {
        if (uint32_t const region = entry.Region[i]; region != 0) {
            StatusCode const dropped = cache->InvalidateRange(
                uint16_t(entry.LogicalDisk[i]), uint64_t(region) * sectors, uint32_t(sectors), tracker);
            if (dropped != StatusCode::Success) {
                LM_ERROR_TRACE("Relayout could not drop the cached ranges of LD %u region %u: %s\n",
                               unsigned(entry.LogicalDisk[i]), unsigned(region), dropped.Dump().c_str());
            }
        }
    }
}

}  // namespace

StatusCode LayoutManager::SwapZoneEntries(Entry& first, Entry& second) {
    taskRtpLock();
    Entry tmp;
    CloneZoneEntry(second, tmp);
    CloneZoneEntry(first, second);
    CloneZoneEntry(tmp, first);
    ZoneManager* const zm = ZoneManager::GetInstance();
    unsigned long zone = first.ZoneNumber;
    StatusCode status = zm->UpdateZoneInMemoryHeld(zone, first);
    if (status != StatusCode::Success) {
        LM_ERROR_TRACE("In-memory ZoneUpdate of srcEntry failed\n");
    } else {
        zone = second.ZoneNumber;
        status = zm->UpdateZoneInMemoryHeld(zone, second);
        if (status != StatusCode::Success) {
            LM_ERROR_TRACE("In-memory ZoneUpdate of destEntry failed\n");
        }
    }
    taskRtpUnlock();
    return status;
}

// Ending 4 (and 2 and 3, which would otherwise leave zone 1's new regions allocated until a later
// relayout): zone 1's regions no other zone uses freed and its record emptied, in t3 (which the
// caller may already hold the table lock for), committed.
void LayoutManager::emptyZoneOneAfterError(IOTracker& t3) {
    EndRelayout();
    ZoneManager* const zm = ZoneManager::GetInstance();
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), t3);
        Entry one;
        unsigned long zoneOne = 1;
        if (zm->LookupZoneHeld(zoneOne, one) == StatusCode::Success) {
            dropCachedRegions(one);
        }
        if (zm->EmptyZoneOne(t3) != StatusCode::Success) {
            LM_ERROR_TRACE("Failed to free the regions during tidyup after error\n");
        }
    }
    if (t3.commitIfDirty() != StatusCode::Success) {
        LM_ERROR_TRACE("Tidyup after error not committed\n");
    }
}

void LayoutManager::emptyZoneOneAfterError() {
    IOTracker t3(IOTracker::ReadWrite);
    emptyZoneOneAfterError(t3);
}

void LayoutManager::RelayoutZone(unsigned long& zone, bool zeroFillUnreadable, unsigned int priority,
                                 bool useReserve) {
    // Held (the pack is being checked or unloaded): the zone stays as it is for the next rebuild.
    if (mRelayoutInProgress || mRebuildHeld) {
        return;
    }
    unsigned long const n = zone;
    DiagnosticContextOf<LMRelayoutZoneContext> context(n);
    ZoneManager* const zm = ZoneManager::GetInstance();
    ExtendingLockObject& tableLock = zm->TableLock();

    IOTracker t1(IOTracker::ReadWrite);
    tableLock.LockExclusiveExtending(t1);
    Entry entry;
    if (zm->LookupZoneHeld(zone, entry) != StatusCode::Success) {
        LM_ERROR_TRACE("Lookup of Zone to be repaired failed - aborting repair\n");
        tableLock.LockReleaseExtending();
        (void)t1.commit();  // nothing was changed: the commit only releases the lock
        return;
    }
    BeginRelayout(n);
    auto ending1 = [&] {
        EndRelayout();
        tableLock.LockReleaseExtending();
        (void)t1.commit();  // an abandoned relayout: its failure is already traced
    };
    Entry one;
    unsigned long zoneOne = 1;
    if (zm->LookupZoneHeld(zoneOne, one) != StatusCode::Success) {
        LM_ERROR_TRACE("ZoneOne lookup failed\n");
        return ending1();
    }
    // Regions here are an earlier relayout's whose switch was not committed: given back in this
    // transaction before new ones are taken, or they would stay allocated to no zone.
    if (one.HasRegions()) {
        dropCachedRegions(one);
        if (zm->EmptyZoneOne(t1) != StatusCode::Success ||
            zm->LookupZoneHeld(zoneOne, one) != StatusCode::Success) {
            LM_ERROR_TRACE("ZoneOne regions of an earlier relayout not freed\n");
            return ending1();
        }
    }
    std::vector<ZoneManager::FreeRegions> list;
    if (!candidateDisks(entry, useReserve, t1, list)) {
        return ending1();
    }
    Entry::RedundancyType type = Entry::NotChosen;
    bool striping = false;
    StatusCode status = zm->CanUseStripedZones(striping, t1);
    if (status != StatusCode::Success) {
        LM_ERROR_TRACE("RelayoutZone : Error calling CanUseStripedZones, StatusCode = %s\n",
                       status.Dump().c_str());
        return ending1();
    }
    bool const metadata = entry.HasState(Entry::Metadata);
    if (zm->CalcBestRedundancyUsingArray(list, type, t1, striping, false, metadata) != StatusCode::Success) {
        LM_ERROR_TRACE("RelayoutZone: CalcBestRedundancyUsingArray to repair zone failed\n");
        return ending1();
    }
    ZoneManager::Region regions[Entry::kSlots] = {};
    unsigned short count = 0;
    if (zm->SelectRegionsWithArray(type, list, regions, count, t1, entry.HasState(Entry::MirrorOnly),
                                   metadata) != StatusCode::Success) {
        LM_ERROR_TRACE("Region allocation to repair zone failed\n");
        return ending1();
    }
    for (unsigned i = 0; i < Entry::kSlots; ++i) {
        one.LogicalDisk[i] = i < count ? regions[i].disk : uint16_t(0);
        one.Region[i] = i < count ? regions[i].region : 0u;
    }
    one.Redundancy = uint32_t(type);
    one.StateFlags = uint32_t(one.StateFlags) & ~uint32_t(Entry::MirrorOnly);
    status = zm->UpdateZoneHeld(zoneOne, one, t1);
    tableLock.LockReleaseExtending();
    if (status != StatusCode::Success) {
        LM_ERROR_TRACE("ZoneOne entry update failed\n");
        (void)t1.commit();  // an abandoned relayout: zone 1 is emptied next
        return emptyZoneOneAfterError();
    }
    RecordRelayoutSource(entry);
    coutTrace << "Performing re-layout of Zone " << n << " (Priority " << priority << "/" << 4 << ")"
              << std::endl
              << "Copying from Disk:Region" << std::endl
              << entry << "to Disk:Region" << std::endl
              << one << std::endl;
    // Zone 1's new record and regions must be on the pack before any data is copied into them.
    if (t1.commitIfDirty() != StatusCode::Success) {
        LM_ERROR_TRACE("ZoneOne entry commit failed\n");
        return emptyZoneOneAfterError();
    }

    {
        IOTracker t2(IOTracker::ReadOnly);
        if (zm->ZeroInit(zoneOne, t2, true, true) != StatusCode::Success) {
            LM_ERROR_TRACE("ZoneOne parity init failed\n");
            return emptyZoneOneAfterError();
        }
    }
    StartRelayoutCopy(n);
    J2Manager::GetInstance()->sync();
    switchToNewLayout(n, zeroFillUnreadable, priority, one);
}

// Steps from the copy on: the sections copied, then the two records switched in T3.
void LayoutManager::switchToNewLayout(unsigned long n, bool zeroFillUnreadable, unsigned int priority,
                                      Entry& one) {
    ZoneManager* const zm = ZoneManager::GetInstance();
    ExtendingLockObject& tableLock = zm->TableLock();
    unsigned long const r = zonepath::regionBytes();
    unsigned long offsets[kMaxSections] = {};
    unsigned char sections = 0;
    for (unsigned long o = 0; o < zonepath::zoneBytes() && sections < kMaxSections; o += r) {
        offsets[sections++] = o;
    }
    if (CopySectionSet(n, 1, sections, offsets, r, zeroFillUnreadable, priority) != StatusCode::Success) {
        LM_ERROR_TRACE("RelayoutZone: CopySectionSet failed\n");
        return emptyZoneOneAfterError();
    }
    IOTracker t3(IOTracker::ReadWrite);
    tableLock.LockExclusiveExtending(t3);
    auto ending4 = [&] {
        tableLock.LockReleaseExtending();
        emptyZoneOneAfterError(t3);
    };
    Entry entry;
    unsigned long zone = n;
    unsigned long zoneOne = 1;
    if (zm->LookupZoneHeld(zone, entry) != StatusCode::Success) {
        LM_ERROR_TRACE("Lookup of Zone being repaired failed - aborting relayout\n");
        return ending4();
    }
    if (zm->FlushZone(1, t3) != StatusCode::Success) {
        LM_ERROR_TRACE("Disk flush of Zone being repaired failed - aborting relayout\n");
        return ending4();
    }
    // Both records journalled as they stand before the swap in memory, so that a refused commit
    // takes memory back to the layouts the disks still have.
    if (zm->UpdateZoneHeld(zone, entry, t3) != StatusCode::Success ||
        zm->UpdateZoneHeld(zoneOne, one, t3) != StatusCode::Success) {
        LM_ERROR_TRACE("Zone records not noted before the swap - aborting relayout\n");
        return ending4();
    }
    if (SwapZoneEntries(one, entry) != StatusCode::Success) {
        LM_ERROR_TRACE("ZoneEntry swap failed\n");
        reportUnaryAssertion(__FILE__, __LINE__, "RelayoutZone", "false");
    }
    transferOwnership(one, n, t3);
    auto ending5 = [&] {
        EndRelayout();
        tableLock.LockReleaseExtending();
        (void)t3.commit();  // an abandoned relayout: its failure is already traced
    };
    if (zm->UpdateZoneHeld(zone, entry, t3) != StatusCode::Success) {
        LM_ERROR_TRACE("Live Zone ZoneUpdate failed\n");
        return ending5();
    }
    if (zm->UpdateZoneHeld(zoneOne, one, t3) != StatusCode::Success) {
        LM_ERROR_TRACE("ZoneOne ZoneUpdate failed\n");
        return ending5();
    }
    mRelayoutZone = 1;
    dropCachedRegions(one);  // the old layout, which zone 1 now holds
    if (zm->FreeNonMatchingRegions(zoneOne, zone, t3) != StatusCode::Success) {
        LM_ERROR_TRACE("FreeNonMatchingRegions for ZoneOne failed\n");
        return ending5();
    }
    for (unsigned i = 0; i < Entry::kSlots; ++i) {
        one.LogicalDisk[i] = 0;
        one.Region[i] = 0;
    }
    if (zm->UpdateZoneHeld(zoneOne, one, t3) != StatusCode::Success) {
        LM_ERROR_TRACE("ZoneOne wipe ZoneUpdate failed\n");
        return ending5();
    }
    tableLock.LockReleaseExtending();
    // The records are switched in memory; not on the pack, the relayout is not complete.
    if (t3.commitIfDirty() != StatusCode::Success) {
        LM_ERROR_TRACE("Relayout of Zone %lu not committed\n", n);
    } else {
        coutTrace << "Relayout of Zone " << n << " complete" << std::endl;
        ++mRebuildZonesRelaid;
    }
    EndRelayout();
}

void LayoutManager::BeginRelayout(unsigned long zone) {
    mRelayoutInProgress = true;
    mRelayoutZone = 1;
    mRelayoutSource = zone;
}

void LayoutManager::EndRelayout() {
    mRelayoutZone = 1;
    mRelayoutInProgress = false;
    mRelayoutSource = 1;
}

// The zone ownership record of the old regions (now zone 1's slots) moved to the zone's new ones.
void LayoutManager::transferOwnership(Entry& old, unsigned long zone, IOTracker& tracker) {
    RegionManager* const rm = RegionManager::GetInstance();
    if (!rm->hasRecoverySpace()) {
        return;
    }
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner{};
    bool found = false;
    for (unsigned long i = 0; i < old.GetRegionCount() && !found; ++i) {
        if (uint32_t(old.Region[i]) != 0) {
            found =
                rm->recoveryBlocks().GetZoneOwnership(uint16_t(old.LogicalDisk[i]), uint32_t(old.Region[i]),
                                                      owner, tracker) == StatusCode::Success;
        }
    }
    if (!found) {
        LM_ERROR_TRACE(
            "Could not transfer ZoneOwnership details in the RecoveryBlock, unable to read original\n");
        return;
    }
    // A failed write is traced there; the record only helps a recovery find the zone's regions.
    (void)ZoneManager::GetInstance()->SetZoneOwnership(zone, owner, tracker);
}

void LayoutManager::ResyncZone(unsigned long zone, unsigned short oldDisk, unsigned short newDisk,
                               unsigned long sinceTime) {
    ZoneManager* const zm = ZoneManager::GetInstance();
    RegionManager* const rm = RegionManager::GetInstance();
    IOTracker tracker(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), tracker);
        resync(zone, oldDisk, newDisk, sinceTime, *zm, *rm, tracker);
    }
    if (tracker.commitIfDirty() != StatusCode::Success) {
        LM_ERROR_TRACE("Resync of Zone %lu not committed\n", zone);
    }
}

void LayoutManager::resync(unsigned long zone, unsigned short oldDisk, unsigned short newDisk,
                           unsigned long sinceTime, ZoneManager& zm, RegionManager& rm, IOTracker& tracker) {
    Entry entry;
    if (zm.LookupZoneHeld(zone, entry) != StatusCode::Success) {
        LM_ERROR_TRACE("Lookup of Zone to be repaired failed - aborting resync\n");
        return;
    }
    if (!(uint32_t(entry.LastWrittenTimestamp) < sinceTime)) {
        LM_ERROR_TRACE("Zone written to after resync started - aborting resync\n");
        return;
    }
    unsigned long const count = entry.GetRegionCount();
    for (unsigned long i = 0; i < count; ++i) {
        if (uint16_t(entry.LogicalDisk[i]) != oldDisk) {
            continue;
        }
        bool allocated = false;
        if (rm.IsAllocated(newDisk, uint32_t(entry.Region[i]), allocated, tracker) != StatusCode::Success) {
            LM_ERROR_TRACE("ResyncZone: Failed checking allocation state of a Region - aborting\n");
            return;
        }
        if (allocated) {
            LM_ERROR_TRACE(
                "ResyncZone: Required Region already allocated, updating ZoneTableEntry timestamp to cause "
                "relayout\n");
            zm.StoreLastWrittenTimestamp(zone, uint32_t(getTimeSecond()));
            return;
        }
    }
    for (unsigned long i = 0; i < count; ++i) {
        if (uint16_t(entry.LogicalDisk[i]) != oldDisk) {
            continue;
        }
        unsigned long const region = uint32_t(entry.Region[i]);
        if (rm.SetAsAllocated(newDisk, region, tracker) != StatusCode::Success) {
            LM_ERROR_TRACE("ResyncZone: Failed marking Region %lu as allocated on LD %u - aborting\n", region,
                           unsigned(newDisk));
            return;
        }
        entry.LogicalDisk[i] = newDisk;
    }
    if (zm.UpdateZoneHeld(zone, entry, tracker) != StatusCode::Success) {
        LM_ERROR_TRACE("ResyncZone: Failed updating ZoneTableEntry for zone %lu\n", zone);
    }
}
