// The zone manager on a pack of four sparse 256 MiB images in demo mode: the first load's zones 0
// and 1 and the pool, redundancy choice and region selection, allocation and release, region loss
// and disk criticality.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "support/ConsoleLine.h"
#include "support/Helpers.h"
#include "support/NvramFault.h"
#include "support/PullDisk.h"
#include "support/RegionFixture.h"
#include "support/TraceText.h"
#include "system/SystemManager.h"
#include "util/DrivePackInfo.h"
#include "util/Traces.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTableStore.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using FR = ZoneManager::FreeRegions;

constexpr uint64_t kMiB = 1024 * 1024 / 512;

class ZoneManagerBox : public RegionBoxTest {
  protected:
    explicit ZoneManagerBox(uint64_t sectors = 256 * kMiB, int disks = 4, bool demoMode = true)
        : RegionBoxTest(disks, sectors), mDemoMode(demoMode) {}

    void SetUp() override {
        RegionBoxTest::SetUp();
        demo = std::make_unique<FlashKey>(FlashConfigData::DemoMode, mDemoMode ? 1 : 0);
        startUp(true);
        ASSERT_EQ(rm->Initialize(), StatusCode::Success);
        for (unsigned short ld = 0; ld < mDisks; ++ld) {
            create(ld);
        }
        ASSERT_EQ(loadInStages(), StatusCode::Success);
        SystemManager::GetInstance()->setRegionMetaDataTracker(&rmdt);
        for (unsigned short ld = 0; ld < mDisks; ++ld) {
            uint32_t count = 0;
            IOTracker iot(IOTracker::ReadOnly);
            ASSERT_EQ(rm->GetFreeRegionCount(ld, count, iot), StatusCode::Success);
            initialFree.push_back(count);
        }
    }
    void TearDown() override {
        startUp(false);
        EXPECT_TRUE(kovtest::eventually([&] { return !zm->BackgroundInitRunning(); }));
        EXPECT_EQ(zm->UnloadDiskPack(), StatusCode::Success);
        zm->SetProtectionMode(false);
        spill();
        SystemManager::GetInstance()->setRegionMetaDataTracker(nullptr);
        EXPECT_EQ(FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::NoZonePool, 0),
                  StatusCode::Success);
        demo.reset();
        RegionBoxTest::TearDown();
    }

    // The zone manager's start-up as the flash keys have it, with the pool refilled (to 1 zone in
    // demo mode, 3 without) or kept empty from here on: no refill makes a zone behind the test.
    void startUp(bool pool) {
        ASSERT_EQ(FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::NoZonePool, pool ? 0 : 1),
                  StatusCode::Success);
        ASSERT_EQ(zm->Initialize(), StatusCode::Success);
    }

    // The load, what it printed, and the pool filled to its target before the test goes on.
    StatusCode load(std::string* printed = nullptr) {
        testing::internal::CaptureStdout();
        StatusCode const status = zm->LoadDiskPack();
        std::string const out = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = out;
        }
        settle();
        return status;
    }
    void settle() {
        EXPECT_TRUE(kovtest::eventually([&] {
            return zm->Table().EntriesInitialized() >= ZoneManager::LowThreshold() &&
                   !zm->BackgroundInitRunning();
        }));
        kovtest::eventually([] { return false; }, 0.05);  // a request still queued has started
        EXPECT_TRUE(kovtest::eventually([&] { return !zm->BackgroundInitRunning(); }));
    }
    void reload() {
        unloadSettled();
        ASSERT_EQ(zm->LoadDiskPack(), StatusCode::Success);
    }
    void unloadSettled() {
        startUp(false);
        settle();
        EXPECT_EQ(zm->UnloadDiskPack(), StatusCode::Success);
        spill();
        for (unsigned short ld = 0; ld < 4; ++ld) {
            rmdt.ClearSet(ld);
        }
    }
    // Loaded, the pool's zone made once the load has emptied zone 1, and the pool left alone from
    // here on. Zone 1's creation asks for a refill too, which may place the pool zone while zone 1
    // still holds regions, so on other disks: the fill below would then start from another layout.
    void loadQuietly() {
        startUp(false);
        testing::internal::CaptureStdout();
        StatusCode const status = zm->LoadDiskPack();
        (void)testing::internal::GetCapturedStdout();  // the dump; the status tells
        ASSERT_EQ(status, StatusCode::Success);
        startUp(true);
        zm->InitiateBackgroundInit();
        settle();
        startUp(false);
    }
    // A refill to the target a pack load sets outside demo mode, 10 GiB worth of zones: more than
    // these disks hold. The pack is reloaded for it (the geometry stays), then kept from refills.
    void refillBeyondThePack() {
        unloadSettled();
        demo.reset();
        startUp(true);
        testing::internal::CaptureStdout();
        StatusCode const status = zm->LoadDiskPack();
        (void)testing::internal::GetCapturedStdout();  // the dump; the status tells
        ASSERT_EQ(status, StatusCode::Success);
        EXPECT_GT(ZoneManager::LowThreshold(), 100u);
        kovtest::eventually([] { return false; }, 0.05);  // the load's request has started
        ASSERT_TRUE(kovtest::eventually([&] { return !zm->BackgroundInitRunning(); }, 30));
        startUp(false);
        demo = std::make_unique<FlashKey>(FlashConfigData::DemoMode, mDemoMode ? 1 : 0);
    }
    Entry entry(unsigned long zone) {
        Entry record;
        EXPECT_EQ(zm->Table().RawLookupZone(zone, record), StatusCode::Success);
        return record;
    }
    unsigned long allocate() {
        unsigned long zone = 0;
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(zm->AllocateZone(zone, iot), StatusCode::Success);
        EXPECT_EQ(iot.commit(), StatusCode::Success);
        return zone;
    }
    uint32_t freeRegions(unsigned short ld, IOTracker* within = nullptr) {
        uint32_t count = 0;
        IOTracker own(IOTracker::ReadOnly);
        EXPECT_EQ(rm->GetFreeRegionCount(ld, count, within != nullptr ? *within : own), StatusCode::Success);
        return count;
    }
    unsigned long physicalFree() {
        unsigned long count = 0;
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(zm->zoneCounts().GetPhysicalFreeZoneCount(count, iot), StatusCode::Success);
        return count;
    }
    // User regions taken from the disks, as a fuller pack would have them in use, until the zone
    // manager counts `target` physically free zones: about half the regions of the zones too many
    // on each disk, then one at a time on the disk with most free regions.
    void fillUntilPhysicalFree(unsigned long target) {
        for (unsigned long count = physicalFree(); count > target; count = physicalFree()) {
            unsigned long const over = count - target;
            IOTracker iot(IOTracker::ReadWrite);
            if (over > 1) {
                std::vector<unsigned long> regions(6 * over);  // half a mirrored zone's share per zone
                for (unsigned short ld = 0; ld < mDisks; ++ld) {
                    ASSERT_EQ(rm->AllocateRegions(ld, uint16_t(regions.size()), regions.data(), false, iot),
                              StatusCode::Success);
                }
            } else {
                unsigned short most = 0;
                for (unsigned short ld = 1; ld < mDisks; ++ld) {
                    most = freeRegions(ld, &iot) > freeRegions(most, &iot) ? ld : most;
                }
                unsigned long region = 0;
                ASSERT_EQ(rm->AllocateRegions(most, 1, &region, false, iot), StatusCode::Success);
            }
            ASSERT_EQ(iot.commit(), StatusCode::Success);
        }
        EXPECT_EQ(physicalFree(), target) << "the count stepped over it";
    }
    bool allocated(unsigned short ld, unsigned long region) {
        bool is = false;
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(rm->IsAllocated(ld, region, is, iot), StatusCode::Success);
        return is;
    }

    bool mDemoMode;
    std::unique_ptr<FlashKey> demo;
    RegionMetaDataTracker rmdt;
    ZoneManager* zm = ZoneManager::GetInstance();
    std::vector<uint32_t> initialFree;
};

TEST_F(ZoneManagerBox, ANewPackGetsZonesZeroAndOneAndOnePoolZoneThatReloadAsTheyWere) {
    std::string printed;
    ASSERT_EQ(load(&printed), StatusCode::Success);
    EXPECT_NE(printed.find("Creating ZoneZero"), std::string::npos);
    EXPECT_NE(printed.find("ZoneLowThreshold  = 1"), std::string::npos);
    EXPECT_EQ(ZoneManager::LowThreshold(), 1u);
    EXPECT_EQ(ZoneManager::MirrorLimit(), 650u);

    // Zone 0 on the disks with most free regions once the three table copies were placed: the
    // one without a copy, then the lowest of the others.
    Entry const zero = entry(0);
    EXPECT_EQ(zero.GetRedundancy(), Entry::Mirrored);
    EXPECT_TRUE(
        zero.HasState(Entry::InUse | Entry::InitializationComplete | Entry::MirrorOnly | Entry::Metadata));
    unsigned short withoutCopy = 0;
    for (unsigned short ld = 0; ld < 4; ++ld) {
        bool const holds =
            zm->Table().CopyDisk(0) == ld || zm->Table().CopyDisk(1) == ld || zm->Table().CopyDisk(2) == ld;
        withoutCopy = holds ? withoutCopy : ld;
    }
    unsigned short const second = withoutCopy == 0 ? 1 : 0;
    EXPECT_EQ(uint16_t(zero.LogicalDisk[0]), withoutCopy);
    EXPECT_EQ(uint16_t(zero.LogicalDisk[24]), second);
    for (unsigned slot : {0u, 24u}) {
        uint64_t lba = 0;
        ASSERT_EQ(rm->GetLBA(lba, zero.LogicalDisk[slot], zero.Region[slot], 0), StatusCode::Success);
        EXPECT_EQ(disk(zero.LogicalDisk[slot], lba, 1), std::vector<uint8_t>(512, 0));
    }

    // Zone 1 in use without regions; what it held is free again.
    Entry const one = entry(1);
    EXPECT_TRUE(one.HasState(Entry::InUse | Entry::InitializationComplete));
    for (unsigned slot = 0; slot < Entry::kSlots; ++slot) {
        ASSERT_EQ(uint16_t(one.LogicalDisk[slot]), 0u) << slot;
        ASSERT_EQ(uint32_t(one.Region[slot]), 0u) << slot;
    }
    EXPECT_EQ(zm->Table().EntriesInitialized(), 1u);
    Entry const pool = entry(2);
    EXPECT_TRUE(pool.HasState(Entry::Preinitialized | Entry::InitializationComplete));
    uint64_t held = 48 + pool.GetRegionCount() + 3;  // zones 0 and 2, the table's copies
    uint64_t freed = 0;
    for (unsigned short ld = 0; ld < 4; ++ld) {
        freed += initialFree[ld] - freeRegions(ld);
    }
    EXPECT_EQ(freed, held);
    EXPECT_TRUE(zm->Table().MirrorOnlyPool().empty());

    reload();
    for (unsigned long zone = 0; zone < 3; ++zone) {
        EXPECT_TRUE(entry(zone).Matches(zone == 0 ? zero : zone == 1 ? one : pool)) << zone;
    }
    EXPECT_EQ(zm->Table().EntriesCreated(), 3u);
}

// A first load cut short before its table had a copy (its first region allocation, the primary
// copy's, fails), after the table's commit (the fourth, zone 0's first) or after zone 0's (the
// sixth, zone 1's first): a read-only load takes the pack, the next read-write load finishes it.
class CutShortFirstLoad : public ZoneManagerBox, public testing::WithParamInterface<int> {
  protected:
    void allocationFails(bool on) {
        char enable[] = "enable", disable[] = "disable", after[] = "after";
        std::string name = "rm.AllocateRegions_1", count = std::to_string(GetParam());
        char* argv[] = {on ? enable : disable, name.data(), after, count.data(), nullptr};
        std::ostringstream out;
        ASSERT_EQ(rm->errorInjection().enableAPIInjectionPoint("rm", on ? 4 : 2, argv, out),
                  StatusCode::Success)
            << out.str();
    }
    template <class Call>
    StatusCode quietly(Call call) {
        testing::internal::CaptureStdout();
        StatusCode const status = call();
        testing::internal::GetCapturedStdout();
        return status;
    }
};

TEST_P(CutShortFirstLoad, IsFinishedByTheNextLoad) {
    allocationFails(true);
    EXPECT_NE(quietly([&] { return zm->LoadDiskPack(); }), StatusCode::Success);
    allocationFails(false);
    uint32_t const created = zm->Table().EntriesCreated();
    EXPECT_EQ(created, GetParam() == 6 ? 1u : 0u);
    EXPECT_EQ(zm->UnloadDiskPack(), StatusCode::Success);

    EXPECT_EQ(quietly([&] { return zm->LoadDiskPackReadOnly(); }), StatusCode::Success);
    EXPECT_EQ(zm->Table().EntriesCreated(), created) << "nothing is created read-only";
    EXPECT_EQ(zm->UnloadDiskPack(), StatusCode::Success);

    ASSERT_EQ(load(), StatusCode::Success);
    EXPECT_TRUE(entry(0).HasState(Entry::InUse | Entry::Metadata | Entry::MirrorOnly));
    EXPECT_TRUE(entry(1).HasState(Entry::InUse | Entry::InitializationComplete));
    EXPECT_FALSE(entry(1).HasRegions());
}

INSTANTIATE_TEST_SUITE_P(BeforeTheTableAfterItOrZoneZero, CutShortFirstLoad, testing::Values(1, 2, 3, 4, 6));

// Dropping a zone-table copy's cached bytes reaches a range a newer transaction read in (a
// metadata check reading the copy while it moves): the next read sees the region itself.
// A pool target larger than the pack: the refill stops at the last room a mirrored zone has, so
// the metadata zones that host writes call for can still be made, and the zones counted as still
// creatable are the ones the allocation then makes.
TEST_F(ZoneManagerBox, APoolLargerThanThePackLeavesAMirroredZonesRoom) {
    loadQuietly();
    refillBeyondThePack();
    EXPECT_GT(zm->Table().EntriesInitialized(), 1u);
    unsigned long creatable = 0;
    {
        IOTracker iot(IOTracker::ReadOnly);
        ASSERT_EQ(zm->zoneCounts().GetCreatableZoneCount(creatable, iot), StatusCode::Success);
    }
    EXPECT_GE(creatable, 1u);
    unsigned long zone = 0;
    {
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(zm->AllocateMetadataZone(zone, iot), StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }
    // The pool handed out makes striping allowed; the refill then makes what is left into zones.
    while (zm->Table().EntriesInitialized() > 0) {
        allocate();
    }
    bool striping = false;
    {
        IOTracker iot(IOTracker::ReadOnly);
        ASSERT_EQ(zm->CanUseStripedZones(striping, iot), StatusCode::Success);
    }
    ASSERT_TRUE(striping);
    refillBeyondThePack();
    EXPECT_EQ(1 + zm->Table().EntriesInitialized(), creatable);
    IOTracker iot(IOTracker::ReadOnly);
    EXPECT_EQ(zm->zoneCounts().GetCreatableZoneCount(creatable, iot), StatusCode::Success);
    EXPECT_EQ(creatable, 0u);
}

TEST_F(ZoneManagerBox, DroppingACopysCacheReachesRangesNewerTransactionsRead) {
    loadQuietly();
    ZoneTableStore& store = RegionStore();
    unsigned short const disk = zm->Table().CopyDisk(0);
    unsigned long const region = zm->Table().CopyRegion(0);
    unsigned long const regionBytes = SystemDrivePackInfo.mRegionSize;
    unsigned long const offset = regionBytes - 512;  // past the table
    IOTracker older(IOTracker::ReadWrite);
    std::vector<uint8_t> before(512);
    {
        IOTracker newer(IOTracker::ReadOnly);
        ASSERT_EQ(store.ReadCached(disk, region, offset, before.data(), 512, newer), StatusCode::Success);
    }
    std::vector<uint8_t> const written(512, 0x5a);
    ASSERT_NE(before, written);
    {
        IOTracker direct(IOTracker::ReadWrite);
        ASSERT_EQ(store.WriteData(disk, region, offset, written.data(), 512, direct), StatusCode::Success);
    }
    store.InvalidateCached(disk, region, 0, regionBytes, older);
    std::vector<uint8_t> after(512);
    IOTracker reader(IOTracker::ReadOnly);
    ASSERT_EQ(store.ReadCached(disk, region, offset, after.data(), 512, reader), StatusCode::Success);
    EXPECT_EQ(after, written);
}

// "nozonepool" at start-up keeps the pool empty through the first load and the allocations after
// it, demo mode or not: each zone is made when it is asked for.
TEST_F(ZoneManagerBox, WithoutAPoolNoZoneIsMadeAheadOfNeed) {
    demo.reset();
    startUp(false);
    EXPECT_EQ(ZoneManager::LowThreshold(), 0u);
    std::string printed;
    ASSERT_EQ(load(&printed), StatusCode::Success);
    EXPECT_NE(printed.find("ZoneLowThreshold  = 0"), std::string::npos) << printed;
    EXPECT_EQ(ZoneManager::LowThreshold(), 0u) << "the load keeps it";
    unsigned long const zone = allocate();
    EXPECT_EQ(zone, 2u);
    settle();
    EXPECT_EQ(zm->Table().EntriesInitialized(), 0u);
    EXPECT_EQ(zm->Table().EntriesCreated(), 3u);
    EXPECT_FALSE(entry(zone).HasState(Entry::Preinitialized));
}

TEST_F(ZoneManagerBox, AReadOnlyLoadTakesAValidPackAndAllocatesNothing) {
    ASSERT_EQ(load(), StatusCode::Success);
    reload();  // the pool settled, then a plain load
    startUp(false);
    EXPECT_EQ(zm->UnloadDiskPack(), StatusCode::Success);
    ASSERT_EQ(zm->LoadDiskPackReadOnly(), StatusCode::Success);
    EXPECT_EQ(zm->Table().EntriesCreated(), 3u);
    IOTracker iot(IOTracker::ReadWrite);
    unsigned long zone = 0;
    EXPECT_EQ(zm->AllocateZone(zone, iot), StatusCode::ReadOnlyMode);
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
}

TEST_F(ZoneManagerBox, AChoiceFollowsTheTableOfFreeRegions) {
    loadQuietly();
    struct Row {
        std::vector<FR> disks;
        bool striping;
        bool selfMirrored;
        StatusCode status;
        Entry::RedundancyType type;
    };
    Row const rows[] = {
        {{{0, 72}}, false, true, StatusCode::Success, Entry::SelfMirrored},
        {{{0, 71}}, false, true, StatusCode::OutOfSpace, Entry::NotChosen},
        {{{0, 72}, {1, 47}}, false, false, StatusCode::OutOfSpace, Entry::NotChosen},
        {{{0, 72}, {1, 47}}, false, true, StatusCode::Success, Entry::SelfMirrored},
        {{{0, 48}, {1, 48}, {2, 48}, {3, 48}}, true, false, StatusCode::Success, Entry::HStripe4},
        {{{0, 48}, {1, 48}, {2, 48}, {3, 48}}, false, false, StatusCode::Success, Entry::Mirrored},
        {{{0, 36}, {1, 36}, {2, 36}, {3, 30}}, true, false, StatusCode::Success, Entry::HStripe3},
        {{{0, 32}, {1, 32}, {2, 32}, {3, 31}}, true, false, StatusCode::OutOfSpace, Entry::NotChosen},
    };
    for (Row const& row : rows) {
        std::vector<FR> disks = row.disks;
        Entry::RedundancyType type = Entry::NotChosen;
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(zm->CalcBestRedundancyUsingArray(disks, type, iot, row.striping, row.selfMirrored, false),
                  row.status)
            << disks.size() << " disks, first " << row.disks[0].count;
        EXPECT_EQ(type, row.type) << disks.size() << " disks, first " << row.disks[0].count;
    }

    // The zone counts the same way: one disk of 100, 100 and 60, three of 200.
    struct Count {
        std::vector<FR> disks;
        bool selfMirrored;
        unsigned long zones;
    };
    Count const counts[] = {
        {{{0, 100}}, true, 2},
        {{{0, 100}, {1, 60}}, false, 2},
        {{{0, 100}, {1, 60}}, true, 2},
        {{{0, 200}, {1, 200}, {2, 200}}, false, 16},
        {{}, false, 0},
    };
    for (Count const& c : counts) {
        unsigned long zones = 99;
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(zm->zoneCounts().CountZonesUsingArray(c.disks, c.selfMirrored, false, &iot, zones),
                  StatusCode::Success);
        EXPECT_EQ(zones, c.zones) << c.disks.size() << " disks";
    }
}

TEST_F(ZoneManagerBox, ASelectionTakesRegionsInListOrderAndGivesThemBackWhenALaterDiskFails) {
    loadQuietly();
    IOTracker iot(IOTracker::ReadWrite);
    ZoneManager::Region regions[Entry::kSlots];
    unsigned short count = 0;
    std::vector<FR> four = {{0, 48}, {1, 48}, {2, 48}, {3, 48}};

    Entry::RedundancyType type = Entry::HStripe4;
    ASSERT_EQ(zm->SelectRegionsWithArray(type, four, regions, count, iot, true, false), StatusCode::Success);
    EXPECT_EQ(type, Entry::Mirrored);
    EXPECT_EQ(count, 48u);
    EXPECT_EQ(regions[0].disk, 0u);
    EXPECT_EQ(regions[47].disk, 1u);

    type = Entry::VStripe4;
    EXPECT_EQ(zm->SelectRegionsWithArray(type, four, regions, count, iot, false, false),
              StatusCode::UnsupportedZoneType);
    std::vector<FR> three = {{0, 48}, {1, 48}, {2, 48}};
    type = Entry::HStripe4;
    EXPECT_EQ(zm->SelectRegionsWithArray(type, three, regions, count, iot, false, false),
              StatusCode::InternalError);

    uint32_t const before = freeRegions(2, &iot);
    std::vector<FR> gone = {{2, 48}, {9, 48}};  // LD 9 is not in the pack
    type = Entry::Mirrored;
    EXPECT_NE(zm->SelectRegionsWithArray(type, gone, regions, count, iot, false, false), StatusCode::Success);
    EXPECT_EQ(freeRegions(2, &iot), before);
    EXPECT_EQ(iot.commit(), StatusCode::Success);
}

TEST_F(ZoneManagerBox, StripingNeedsTheThresholdOfTheCapacityHandedOut) {
    loadQuietly();
    // 12 zones in use, 2 of them pooled: 10 handed out.
    IOTracker iot(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), iot);
        for (unsigned n = 0; zm->Table().EntriesInUse() < 12; ++n) {
            Entry record;
            record.Redundancy = Entry::Mirrored;
            record.StateFlags = Entry::InUse | Entry::InitializationComplete;
            ASSERT_EQ(zm->InsertZoneHeld(record, iot), StatusCode::Success);
            unsigned long zone = record.ZoneNumber;
            if (n == 0) {
                record.StateFlags = uint32_t(record.StateFlags) | Entry::Preinitialized;
            }
            ASSERT_EQ(zm->UpdateZoneInMemoryHeld(zone, record), StatusCode::Success);
        }
    }
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
    ASSERT_EQ(zm->Table().EntriesInitialized(), 2u);
    // The free space shrinks as the disks fill: 10 of 23 zones handed out is below the threshold,
    // 10 of 20 at it.
    for (auto [free, stripe] : {std::pair{11ul, false}, std::pair{8ul, true}}) {
        fillUntilPhysicalFree(free);
        bool canStripe = !stripe;
        IOTracker probe(IOTracker::ReadOnly);
        EXPECT_EQ(zm->CanUseStripedZones(canStripe, probe), StatusCode::Success);
        EXPECT_EQ(canStripe, stripe) << free;
    }
}

// Four sparse 16 GiB images in demo mode: more free space than the mirror limit's 20 GiB.
class WideZoneManagerBox : public ZoneManagerBox {
  protected:
    WideZoneManagerBox() : ZoneManagerBox(16384 * kMiB) {}
};

TEST_F(WideZoneManagerBox, AllocationMakesMirrorOnlyZonesAboveTheMirrorLimitThenUsesThePoolHighestFirst) {
    loadQuietly();
    ASSERT_GT(physicalFree(), ZoneManager::MirrorLimit() + 5 * 2);
    std::vector<unsigned long> mirrored;
    for (int i = 0; i < 5; ++i) {
        mirrored.push_back(allocate());
        Entry const made = entry(mirrored.back());
        EXPECT_EQ(made.GetRedundancy(), Entry::Mirrored);
        EXPECT_FALSE(made.HasState(Entry::Preinitialized));
    }
    EXPECT_FALSE(entry(mirrored[0]).HasState(Entry::MirrorOnly)) << "the fifth clears the first";
    EXPECT_EQ(zm->Table().MirrorOnlyPool(), (std::list<uint32_t>(mirrored.begin() + 1, mirrored.end())));
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_TRUE(entry(mirrored[i]).HasState(Entry::MirrorOnly)) << i;
    }

    // At the limit: the list is released for relayout, then pool zones, highest first.
    fillUntilPhysicalFree(ZoneManager::MirrorLimit());
    unsigned long pooled = mirrored[2];
    IOTracker mark(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), mark);
        Entry record = entry(pooled);
        record.StateFlags = uint32_t(record.StateFlags) | Entry::Preinitialized;
        ASSERT_EQ(zm->UpdateZoneHeld(pooled, record, mark), StatusCode::Success);
    }
    EXPECT_EQ(mark.commit(), StatusCode::Success);
    testing::internal::CaptureStdout();
    unsigned long const first = allocate();
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("AllocateZone: Physical free Zones running low (" +
                           std::to_string(ZoneManager::MirrorLimit()) +
                           "), marking all entries in the pool available for conversion"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(zm->Table().MirrorOnlyPool().empty());
    for (unsigned long zone : mirrored) {
        EXPECT_FALSE(entry(zone).HasState(Entry::MirrorOnly)) << zone;
    }
    EXPECT_EQ(countOf(printed, "Requesting restart of relayout due to InitiateBackgroundRepair()"), 1u)
        << "a repair is asked for\n"
        << printed;
    EXPECT_EQ(first, pooled) << "zone 2 is pooled too: the highest goes first";
    EXPECT_EQ(allocate(), 2u);
    EXPECT_FALSE(entry(2).HasState(Entry::Preinitialized));
}

TEST_F(ZoneManagerBox, ReleaseRefusesTheReservedZonesAndFreesTheRegionsForGood) {
    loadQuietly();
    unsigned long const zone = allocate();
    Entry const held = entry(zone);
    IOTracker iot(IOTracker::ReadWrite);
    EXPECT_EQ(zm->DeallocateZone(0, iot), StatusCode::InvalidZoneNumber);
    EXPECT_EQ(zm->DeallocateZone(1, iot), StatusCode::InvalidZoneNumber);
    ASSERT_EQ(zm->DeallocateZone(zone, iot), StatusCode::Success);
    EXPECT_EQ(iot.commit(), StatusCode::Success);
    EXPECT_FALSE(entry(zone).HasState(Entry::InUse));

    int answer = 0;
    std::string const out = kovtest::runConsoleLine("deallocateZone 5 6", answer);
    EXPECT_NE(out.find("Unknown parameter 6"), std::string::npos) << out;
    EXPECT_EQ(answer, -1);

    reload();
    for (unsigned long slot = 0; slot < held.GetRegionCount(); ++slot) {
        EXPECT_FALSE(allocated(held.LogicalDisk[slot], held.Region[slot])) << slot;
    }
}

// A release whose commit fails is reported as failed, and the pack still has the zone in use.
TEST_F(ZoneManagerBox, AReleaseWhoseCommitFailsIsReportedAndThePackKeepsTheZone) {
    loadQuietly();
    unsigned long const zone = allocate();
    int answer = 0;
    std::string out;
    {
        kovtest::RefusedNvram refused;
        out = kovtest::runConsoleLine("deallocateZone " + std::to_string(zone), answer);
    }
    EXPECT_NE(out.find("Zone deallocate failed"), std::string::npos) << out;
    reload();
    EXPECT_TRUE(entry(zone).HasState(Entry::InUse));
}

TEST_F(ZoneManagerBox, MarkingARegionUnusableKeepsItAllocatedAndRefusesToLoseData) {
    loadQuietly();
    unsigned long zone = 0;
    while (zone < 7) {
        zone = allocate();
    }
    Entry const before = entry(7);
    ASSERT_EQ(before.GetRedundancy(), Entry::Mirrored);
    unsigned int slot = 0;
    ASSERT_EQ(before.CalculateDataRegion(0, slot), StatusCode::Success);
    unsigned short const ld = before.LogicalDisk[slot];
    uint32_t const region = before.Region[slot];
    uint32_t unavailable = 0;
    IOTracker probe(IOTracker::ReadOnly);
    ASSERT_EQ(rm->GetUnavailRegionCount(ld, unavailable, probe), StatusCode::Success);

    IOTracker iot(IOTracker::ReadOnly);
    ASSERT_EQ(zm->MarkRegionUnusable(7, 0, 0, iot), StatusCode::Success);
    std::ostringstream line;
    line << "ZM: Marking region " << slot << "(" << ld << ":" << region
         << ") unusable in zone 7 (offset 0x00000000 copy #0";
    EXPECT_EQ(slot, 24u);
    EXPECT_TRUE(kovtest::eventually([&] { return events().find(line.str()) != std::string::npos; }, 5))
        << events();
    Entry const after = entry(7);
    EXPECT_EQ(uint32_t(after.Region[slot]), 0u);
    EXPECT_EQ(uint16_t(after.LogicalDisk[slot]), ld);
    uint32_t now = 0;
    EXPECT_EQ(rm->GetUnavailRegionCount(ld, now, probe), StatusCode::Success);
    EXPECT_EQ(now, unavailable + 1);
    EXPECT_TRUE(allocated(ld, region));

    EXPECT_EQ(zm->MarkRegionUnusable(7, 0, 1, iot), StatusCode::InternalError);
    EXPECT_TRUE(entry(7).Matches(after));

    // Copy 3 is refused before the table lock another task holds.
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        ExtendingLockObject::ExclusiveLockInstance hold(&zm->TableLock());
        holding = true;
        while (!release) {
            std::this_thread::yield();
        }
    });
    while (!holding) {
        std::this_thread::yield();
    }
    EXPECT_EQ(zm->MarkRegionUnusable(7, 0, 3, iot), StatusCode::InternalError);
    release = true;
    holder.join();

    // A self-mirrored zone whose copy 1 is lost keeps copy 0.
    IOTracker change(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), change);
        Entry self = entry(6);
        self.Redundancy = Entry::SelfMirrored;
        for (unsigned s = 24; s < 48; ++s) {
            self.LogicalDisk[s] = self.LogicalDisk[0];
        }
        unsigned long six = 6;
        ASSERT_EQ(zm->UpdateZoneHeld(six, self, change), StatusCode::Success);
    }
    EXPECT_EQ(change.commit(), StatusCode::Success);
    ASSERT_EQ(zm->MarkRegionUnusable(6, 0, 1, iot), StatusCode::Success);
    EXPECT_EQ(zm->MarkRegionUnusable(6, 0, 0, iot), StatusCode::InternalError);
}

// A task marking under the exclusive table lock and one marking without any lock, at once: the one
// without it must not hold the mark lock while it waits for the table, or neither ever finishes.
TEST_F(ZoneManagerBox, MarksUnderTheExclusiveTableLockAndWithoutItBothFinish) {
    loadQuietly();
    unsigned long zone = 0;
    while (zone < 8) {
        zone = allocate();
    }
    std::atomic<bool> holding{false}, go{false}, heldDone{false}, freeDone{false};
    StatusCode heldStatus, freeStatus;
    std::thread held([&] {
        IOTracker change(IOTracker::ReadWrite);
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), change);
            holding = true;
            while (!go) {
                std::this_thread::yield();
            }
            heldStatus = zm->MarkRegionUnusable(7, 0, 0, change);
        }
        heldStatus = firstFailure(heldStatus, change.commit());
        heldDone = true;
    });
    while (!holding) {
        std::this_thread::yield();
    }
    std::thread free([&] {
        IOTracker iot(IOTracker::ReadOnly);
        freeStatus = zm->MarkRegionUnusable(8, 0, 0, iot);
        freeDone = true;
    });
    // The lock-free marker is waiting for the table lock: now the holder marks.
    ASSERT_TRUE(kovtest::eventually([&] { return zm->TableLock().HasWaiters(); }, 10));
    go = true;
    bool const finished = kovtest::eventually([&] { return heldDone && freeDone; }, 10);
    if (!finished) {
        held.detach();
        free.detach();
        FAIL() << "the two marks wait for each other";
    }
    held.join();
    free.join();
    EXPECT_EQ(heldStatus, StatusCode::Success);
    EXPECT_EQ(uint32_t(entry(7).Region[24]), 0u);
    EXPECT_EQ(freeStatus, StatusCode::Success);
}

TEST_F(ZoneManagerBox, ADiskIsCriticalWhenNoCompleteZoneSurvivesIt) {
    loadQuietly();
    IOTracker iot(IOTracker::ReadOnly);
    for (unsigned short ld = 0; ld < 4; ++ld) {
        EXPECT_FALSE(zm->IsCriticalDisk(ld, true, iot)) << ld;
    }
    // Zone 0 loses a copy: the disk of its other copy is critical, even under the exclusive lock.
    Entry zero = entry(0);
    unsigned short const a = zero.LogicalDisk[0];
    unsigned short const b = zero.LogicalDisk[24];
    IOTracker change(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), change);
        zero.Region[24] = 0;
        unsigned long z = 0;
        ASSERT_EQ(zm->UpdateZoneHeld(z, zero, change), StatusCode::Success);
        EXPECT_TRUE(zm->IsCriticalDisk(a, false, change));
        EXPECT_FALSE(zm->IsCriticalDisk(b, false, change));
    }
    EXPECT_EQ(change.commit(), StatusCode::Success);
}

TEST_F(ZoneManagerBox, ADiskIsCriticalWhenNoReadableTableCopySurvivesIt) {
    loadQuietly();
    IOTracker iot(IOTracker::ReadOnly);
    unsigned short const copies[3] = {zm->Table().CopyDisk(0), zm->Table().CopyDisk(1),
                                      zm->Table().CopyDisk(2)};
    // Both other copies' disks missing: the secondary's disk is critical; one of them: it is not.
    // The disks leave as hot plug hears them go (the disk in slot n is LD n), their LDs members still.
    kovtest::pullUnderThePack(copies[0]);
    dpm->hotPlug(copies[0], DiskPackManager::REMOVE);
    EXPECT_FALSE(zm->IsCriticalDisk(copies[1], false, iot));
    kovtest::pullUnderThePack(copies[2]);
    dpm->hotPlug(copies[2], DiskPackManager::REMOVE);
    EXPECT_TRUE(zm->IsCriticalDisk(copies[1], false, iot));
}

// A pack of two disks keeps two of the table's copies on one of them.
class TwoDiskZoneManagerBox : public ZoneManagerBox {
  protected:
    TwoDiskZoneManagerBox() : ZoneManagerBox(256 * kMiB, 2) {}
};

// Copies on X, X and Y with Y missing: X holds the last readable copy, though only one of the
// other two copies lies on a missing disk.
TEST_F(TwoDiskZoneManagerBox, TwoTableCopiesOnADiskWhoseThirdCopyIsMissingMakeItCritical) {
    loadQuietly();
    unsigned short holds[2] = {};
    for (unsigned copy = 0; copy < 3; ++copy) {
        ++holds[zm->Table().CopyDisk(copy)];
    }
    unsigned short const x = holds[0] == 2 ? 0 : 1;
    unsigned short const y = 1 - x;
    ASSERT_EQ(holds[x], 2u);
    IOTracker iot(IOTracker::ReadOnly);
    EXPECT_FALSE(zm->IsCriticalDisk(x, false, iot));
    kovtest::pullUnderThePack(y);  // the disk in slot y is LD y
    dpm->hotPlug(y, DiskPackManager::REMOVE);
    testing::internal::CaptureStdout();
    bool const critical = zm->IsCriticalDisk(x, true, iot);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(critical);
    // The table decides it, before the zones that lost their copies on y.
    EXPECT_NE(printed.find("LogicalDisk " + std::to_string(x) +
                           " is deemed Critical as it contains the only remaining ZoneTable"),
              std::string::npos)
        << printed;
}

// Four sparse 8 GiB images in the default geometry (1 GiB zones).
class DefaultGeometryBox : public ZoneManagerBox {
  protected:
    DefaultGeometryBox() : ZoneManagerBox(8192 * kMiB, 4, false) {}
};

TEST_F(DefaultGeometryBox, ThePoolHoldsTenGiBOfZonesAndDataZonesStayMirroredAboveTwentyGiBFree) {
    // Start-up's threshold without demo mode.
    EXPECT_EQ(ZoneManager::LowThreshold(), 3u);
    EXPECT_EQ(zm->stripingThreshold(), 50u);
    std::string printed;
    ASSERT_EQ(load(&printed), StatusCode::Success);
    EXPECT_NE(printed.find("ZoneLowThreshold  = 3"), std::string::npos) << "the dump shows start-up's";
    EXPECT_EQ(ZoneManager::LowThreshold(), 10u);
    EXPECT_EQ(ZoneManager::MirrorLimit(), 20u);
    EXPECT_EQ(zm->Table().EntriesInitialized(), 10u);
    // Zone 1 was made while more than 20 zones were free, then emptied: no MirrorOnly zone is left.
    EXPECT_FALSE(entry(1).HasRegions());
    EXPECT_TRUE(zm->Table().MirrorOnlyPool().empty());
}

class SmallZoneManagerBox : public ZoneManagerBox {
  protected:
    SmallZoneManagerBox() : ZoneManagerBox(40 * kMiB) {}
};

TEST_F(SmallZoneManagerBox, APackTooSmallForOneZoneFailsItsFirstLoadAndTheProcessRunsOn) {
    bool const tracing = zoneTraceErrorFlow.IsTracing();
    zoneTraceErrorFlow.SetTracing(true);
    testing::internal::CaptureStdout();
    StatusCode const status = zm->LoadDiskPack();
    std::string const printed = testing::internal::GetCapturedStdout();
    zoneTraceErrorFlow.SetTracing(tracing);
    EXPECT_EQ(status, StatusCode::OutOfSpace);
    EXPECT_NE(printed.find("Out of space - Zone allocation failed"), std::string::npos) << printed;
}

}  // namespace
