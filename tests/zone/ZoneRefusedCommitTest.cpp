// Zone and region changes whose commit NVRAM refuses, on a started pack: each answers the failure,
// leaves the zone table (records, counts, pool list, header generation, copies' places) and the
// region manager's headers and bitmaps as they were, a later commit writes none of it, and the
// pack reloads viable with memory as it was kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <ostream>
#include <vector>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "support/ClusterManagerFixture.h"
#include "support/Helpers.h"
#include "support/NvramFault.h"
#include "zone/ZoneManager.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

class ZoneRefusedCommit : public cmtest::ClusterManagerTest {
  protected:
    struct Memory {
        uint32_t created = 0;
        uint32_t inUse = 0;
        uint32_t initialized = 0;
        uint32_t generation = 0;
        std::vector<uint32_t> copies;
        std::vector<uint32_t> mirrorOnlyPool;  // ascending: a reload lists it in zone order
        std::vector<Entry> records;
        std::vector<uint32_t> freeRegions;
        std::vector<std::vector<bool>> allocated;
        bool operator==(Memory const& other) const {
            auto const same = [](Entry const& a, Entry const& b) { return a.Matches(b); };
            return created == other.created && inUse == other.inUse && initialized == other.initialized &&
                   generation == other.generation && copies == other.copies &&
                   mirrorOnlyPool == other.mirrorOnlyPool && freeRegions == other.freeRegions &&
                   allocated == other.allocated && records.size() == other.records.size() &&
                   std::equal(records.begin(), records.end(), other.records.begin(), same);
        }
    };

    friend std::ostream& operator<<(std::ostream& out, Memory const& m) {
        out << "zones " << m.created << " in use " << m.inUse << " pooled " << m.initialized << " generation "
            << m.generation << " free regions";
        for (uint32_t free : m.freeRegions) {
            out << " " << free;
        }
        return out;
    }

    Memory memory() {
        ZoneTable const& table = zm->Table();
        ExtendingLockObject::ExclusiveLockInstance hold(&table.eZoneTableLock);
        Memory m;
        m.created = table.EntriesCreated();
        m.inUse = table.EntriesInUse();
        m.initialized = table.EntriesInitialized();
        m.generation = table.Generation();
        for (unsigned copy = 0; copy < 3; ++copy) {
            m.copies.push_back(table.CopyDisk(copy));
            m.copies.push_back(uint32_t(table.CopyRegion(copy)));
        }
        m.mirrorOnlyPool.assign(table.MirrorOnlyPool().begin(), table.MirrorOnlyPool().end());
        std::sort(m.mirrorOnlyPool.begin(), m.mirrorOnlyPool.end());
        for (unsigned long zone = 0; zone < m.created; ++zone) {
            Entry entry;
            EXPECT_EQ(table.RawLookupZone(zone, entry), StatusCode::Success);
            m.records.push_back(entry);
        }
        IOTracker reader(IOTracker::ReadOnly);
        for (uint16_t ld = 0; ld < 4; ++ld) {
            uint32_t free = 0;
            uint32_t total = 0;
            EXPECT_EQ(rm->GetFreeRegionCount(ld, free, reader), StatusCode::Success);
            EXPECT_EQ(rm->GetTotalRegionCount(ld, total), StatusCode::Success);
            m.freeRegions.push_back(free);
            std::vector<bool> bits(total);
            for (uint32_t region = 0; region < total; ++region) {
                bool set = false;
                EXPECT_EQ(rm->IsAllocated(ld, region, set, reader), StatusCode::Success);
                bits[region] = set;
            }
            m.allocated.push_back(bits);
        }
        return m;
    }

    // What the load's cluster scan adds to a short pool taken out again: the zones past `created`,
    // their regions, counts and the header writes that recorded them.
    static Memory withoutZonesAdded(Memory m, uint32_t created, uint32_t generation) {
        if (m.created <= created) {
            return m;
        }
        for (size_t zone = created; zone < m.records.size(); ++zone) {
            Entry const& added = m.records[zone];
            EXPECT_TRUE(added.HasState(Entry::InUse)) << "zone " << zone;
            m.inUse -= 1;
            m.initialized -= added.HasState(Entry::Preinitialized) ? 1 : 0;
            for (unsigned long slot = 0; slot < added.GetRegionCount(); ++slot) {
                uint16_t const ld = added.LogicalDisk[slot];
                uint32_t const region = added.Region[slot];
                if (region != 0 && ld < m.allocated.size() && m.allocated[ld][region]) {
                    m.allocated[ld][region] = false;
                    m.freeRegions[ld] += 1;
                }
            }
            m.mirrorOnlyPool.erase(std::remove(m.mirrorOnlyPool.begin(), m.mirrorOnlyPool.end(), zone),
                                   m.mirrorOnlyPool.end());
        }
        m.records.resize(created);
        m.created = created;
        m.generation = generation;
        return m;
    }

    // No pool refill runs: the table has stayed as it is for a while.
    void settle() {
        uint32_t seen = ~0u;
        for (int stable = 0; stable < 3;) {
            EXPECT_TRUE(kovtest::eventually([&] { return !zm->BackgroundInitRunning(); }, 60));
            uint32_t const created = zm->Table().EntriesCreated();
            stable = created == seen ? stable + 1 : 0;
            seen = created;
            taskDelay(sysClkRateGet() / 5);
        }
    }

    ZoneManager* const zm = ZoneManager::GetInstance();
    RegionManager* const rm = RegionManager::GetInstance();
};

// One change of the zone or region layer in a transaction that is committed: its status (or the
// commit's). `prepare` readies what it changes, committed beforehand.
struct Change {
    char const* name;
    std::function<void(ZoneManager&, unsigned long&)> prepare;
    std::function<StatusCode(ZoneManager&, RegionManager&, unsigned long)> operation;
};

StatusCode commitOf(IOTracker& t, StatusCode status) {
    StatusCode const committed = t.commitIfDirty();
    return status != StatusCode::Success ? status : committed;
}

Change const kChanges[] = {
    {"NewZone", [](ZoneManager&, unsigned long&) {},
     [](ZoneManager& zm, RegionManager&, unsigned long) {
         IOTracker t(IOTracker::ReadWrite);
         unsigned long zone = 0;
         return commitOf(t, zm.CreateZone(zone, t, false, false));
     }},
    {"MetadataZone", [](ZoneManager&, unsigned long&) {},
     [](ZoneManager& zm, RegionManager&, unsigned long) {
         IOTracker t(IOTracker::ReadWrite);
         unsigned long zone = 0;
         return commitOf(t, zm.AllocateMetadataZone(zone, t));
     }},
    {"DataZone", [](ZoneManager&, unsigned long&) {},
     [](ZoneManager& zm, RegionManager&, unsigned long) {
         IOTracker t(IOTracker::ReadWrite);
         unsigned long zone = 0;
         return commitOf(t, zm.AllocateZone(zone, t));
     }},
    {"PoolZoneMadeInTheBackground", [](ZoneManager&, unsigned long&) {},
     [](ZoneManager& zm, RegionManager&, unsigned long) { return zm.CreateZoneBackground(); }},
    {"ZoneRelease",
     [](ZoneManager& zm, unsigned long& zone) {
         IOTracker t(IOTracker::ReadWrite);
         ASSERT_EQ(commitOf(t, zm.AllocateMetadataZone(zone, t)), StatusCode::Success);
     },
     [](ZoneManager& zm, RegionManager&, unsigned long zone) {
         IOTracker t(IOTracker::ReadWrite);
         return commitOf(t, zm.DeallocateZone(zone, t));
     }},
    {"Regions", [](ZoneManager&, unsigned long&) {},
     [](ZoneManager&, RegionManager& rm, unsigned long) {
         IOTracker t(IOTracker::ReadWrite);
         unsigned long regions[3] = {};
         return commitOf(t, rm.AllocateRegions(1, 3, regions, false, t));
     }},
};

class ZoneChangeRefused : public ZoneRefusedCommit, public testing::WithParamInterface<size_t> {};

// The change, its commit refused, answers WriteError and leaves the memory as it was (but for a
// zone the pool refill makes meanwhile); a later zone allocation commits; the pack reloads viable
// and reads what memory held.
TEST_P(ZoneChangeRefused, AnswersTheFailureAndLeavesMemoryAsAReloadReadsIt) {
    Change const& change = kChanges[GetParam()];
    unsigned long prepared = 0;
    holdScans();
    change.prepare(*zm, prepared);
    settle();
    Memory const before = memory();
    StatusCode status = StatusCode::Success;
    {
        kovtest::RefusedNvram refused;
        testing::internal::CaptureStdout();
        status = change.operation(*zm, *rm, prepared);
        (void)testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(status, StatusCode::WriteError);
    EXPECT_FALSE(zm->TableLock().isLocked());
    EXPECT_FALSE(rm->MapLock().isLocked());
    settle();
    Memory kept = memory();
    if (kept.initialized > before.initialized) {
        // The refill asked for while the pool was short made a zone of its own.
        EXPECT_EQ(kept.created, before.created + 1);
    } else {
        EXPECT_TRUE(kept == before) << "memory after the refusal is what it was before: " << kept << " vs "
                                    << before;
    }
    {
        IOTracker t(IOTracker::ReadWrite);
        unsigned long zone = 0;
        ASSERT_EQ(commitOf(t, zm->AllocateMetadataZone(zone, t)), StatusCode::Success);
    }
    quiesce();
    settle();
    kept = memory();
    reload();
    ASSERT_TRUE(sm->diskPackLoaded()) << "the pack reloads viable";
    holdScans();
    settle();
    Memory const read = withoutZonesAdded(memory(), kept.created, kept.generation);
    EXPECT_TRUE(read == kept) << "a reload reads what memory held: " << read << " vs " << kept;
    quiesce();
}

INSTANTIATE_TEST_SUITE_P(Changes, ZoneChangeRefused, testing::Range(size_t{0}, std::size(kChanges)),
                         [](testing::TestParamInfo<size_t> const& change) {
                             return kChanges[change.param].name;
                         });

}  // namespace
