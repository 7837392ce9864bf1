// The region metadata cache RMDT on a loaded disk of real regions: its two write-back modes, what a
// failed write or read leaves cached, and "rmdump". Then the repair of the region manager's own
// metadata after disk errors in its copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "support/ExpungeRequests.h"
#include "support/HostDataFixture.h"
#include "support/RegionFixture.h"
#include "support/RunCommand.h"
#include "support/WindowFixtures.h"
#include "system/SystemManager.h"

namespace {

class RegionCacheTest : public LoadedRegionsTest {
  protected:
    void SetUp() override {
        LoadedRegionsTest::SetUp();
        region = allocate();
    }

    // The cache's element of sector `sector` of a region, and that sector's LBA on the disk.
    static uint64_t element(unsigned long r, uint64_t sector) { return kRegionSectors * r + sector; }
    static uint64_t lba(unsigned long r, uint64_t sector) { return kRegionStride * r + sector; }

    // Locks and reads `count` sectors at the element, fills them with `bytes` and writes them back.
    StatusCode writeThrough(uint64_t at, kovtest::Bytes const& bytes, bool userData, IOTracker& iot) {
        CacheTrackerObject* cto = nullptr;
        StatusCode status = rmdt.LockAndLookupRange(0, at, uint32_t(bytes.size() / 512), cto, iot, 0);
        if (status != StatusCode::Success) {
            return status;
        }
        kovtest::fill(cto->mWindow, bytes);
        status = userData ? rmdt.WriteRangeUserData(*cto, iot) : rmdt.WriteRange(*cto, iot);
        rmdt.UnlockRange(*cto);
        return status;
    }

    kovtest::Bytes cached(uint64_t at, uint32_t count) {
        IOTracker reader(IOTracker::ReadOnly);
        CacheTrackerObject* cto = nullptr;
        EXPECT_EQ(rmdt.LockAndLookupRange(0, at, count, cto, reader, 0), StatusCode::Success);
        kovtest::Bytes bytes = cto != nullptr ? kovtest::contents(cto->mWindow) : kovtest::Bytes{};
        if (cto != nullptr) {
            rmdt.UnlockRange(*cto);
        }
        return bytes;
    }

    void injectOnce(char const* point) {
        char enable[] = "enable", until[] = "until", once[] = "1";
        std::string name = point;
        char* argv[] = {enable, name.data(), until, once, nullptr};
        std::ostringstream out;
        ASSERT_EQ(rm->errorInjection().enableAPIInjectionPoint("rm", 4, argv, out), StatusCode::Success);
    }

    RegionMetaDataTracker rmdt;
    unsigned long region = 0;
};

TEST_F(RegionCacheTest, MetadataWriteBacksWaitForTheSpillAndUserDataIsWrittenAtOnce) {
    kovtest::Bytes const zeros(1024, 0);
    kovtest::Bytes const metadata = kovtest::patternBytes(1024, 1);
    kovtest::Bytes const userData = kovtest::patternBytes(1024, 2);
    IOTracker tracker(IOTracker::ReadWrite);
    ASSERT_EQ(writeThrough(element(region, 0), metadata, false, tracker), StatusCode::Success);
    // The last two sectors of the region: the next element is the next region's first sector.
    ASSERT_EQ(writeThrough(element(region, kRegionSectors - 2), userData, true, tracker),
              StatusCode::Success);
    EXPECT_EQ(disk(0, lba(region, kRegionSectors - 2), 2), userData) << "before the commit";
    EXPECT_EQ(disk(0, lba(region, 0), 2), zeros);
    ASSERT_EQ(tracker.commit(), StatusCode::Success);
    EXPECT_EQ(disk(0, lba(region, 0), 2), zeros) << "journalled: the disk waits for the spill";
    spill();
    EXPECT_EQ(disk(0, lba(region, 0), 2), metadata);
    EXPECT_EQ(cached(element(region, 0), 2), metadata);
}

TEST_F(RegionCacheTest, AFailedWriteLeavesNothingCachedAndAFailedReadIsReadAgain) {
    kovtest::Bytes const onDisk = kovtest::patternBytes(1024, 3);
    damage(0, lba(region, 16), onDisk);
    injectOnce("rm.WriteUserData_1");
    {
        IOTracker tracker(IOTracker::ReadWrite);
        EXPECT_EQ(writeThrough(element(region, 16), kovtest::patternBytes(1024, 4), true, tracker),
                  StatusCode::WriteError);
        (void)tracker.commit();  // journals nothing here: the commit only releases the locks
    }
    EXPECT_EQ(cached(element(region, 16), 2), onDisk) << "the unwritten data is not cached";

    // A region not allocated yet: the read fails, the reading view still gets a whole window.
    unsigned long const next = region + 1;
    kovtest::Bytes const later = kovtest::patternBytes(1024, 5);
    damage(0, lba(next, 0), later);
    {
        IOTracker tracker(IOTracker::ReadOnly);
        CacheTrackerObject* cto = nullptr;
        ASSERT_EQ(rmdt.LockRange(0, element(next, 0), 2, cto, tracker, 0), StatusCode::Success);
        EXPECT_EQ(rmdt.LookupRange(*cto, tracker), StatusCode::RM_RegionNumberInvalid);
        EXPECT_EQ(cto->mWindow.GetLength(), 1024u);
        rmdt.UnlockRange(*cto);
    }
    ASSERT_EQ(allocate(), next);
    EXPECT_EQ(cached(element(next, 0), 2), later) << "what the failed read left is not taken as data";
}

// The regions are loaded, but the system has no pack loaded.
TEST_F(RegionCacheTest, RmdumpWithNoPackIsRefused) {
    EXPECT_EQ(kovtest::runCommand("rmdump 0 " + std::to_string(region) + " 1 2"),
              std::make_pair(-1, std::string("No disk pack loaded.\n")));
}

// "rmdump" on a pack the cold start loaded, through the start-up's region cache.
using RmdumpOnAPack = hostdata::HostDataTest;

TEST_F(RmdumpOnAPack, ReadsThroughTheCacheWithinTheRegion) {
    RegionManager* const regions = RegionManager::GetInstance();
    uint32_t total = 0;
    ASSERT_EQ(regions->GetTotalRegionCount(0, total), StatusCode::Success);
    unsigned long const region = regionOfLd0(true, 1);
    ASSERT_LT(region, total) << "the pack allocates regions of its first disk";
    uint64_t dlba = 0;
    ASSERT_EQ(regions->GetLBA(dlba, 0, uint32_t(region), 512), StatusCode::Success);
    std::ostringstream hex;
    hex << std::hex << dlba;
    std::string const r = std::to_string(region);
    std::string const last = std::to_string(SystemDrivePackInfo.GetRegionSize() / 512 - 1);
    struct Case {
        std::string line;
        int answer;
        std::string starts;
    } const cases[] = {
        {"rmdump 0 " + r + " 1 2", 0,
         "Reading Logical Disk 0 Region " + r + " Sector 0x1-0x2 (2 sectors)  DLBA = 0x" + hex.str() +
             " via cache \n"},
        {"rmdump 0 " + std::to_string(total) + " 0", 0, "Can't calculate valid RM LBA\n"},
        {"rmdump 0 " + r + " " + last + " 2", -1, "numSectors must be 1 to 1 here.\n"},
        {"rmdump 0 " + r, -1, "You must specify the logical disk"},
    };
    for (Case const& c : cases) {
        auto const [answer, out] = kovtest::runCommand(c.line);
        EXPECT_EQ(answer, c.answer) << c.line;
        EXPECT_EQ(out.rfind(c.starts, 0), 0u) << c.line << "\n" << out;
    }
}

// ---- Repair of the region metadata ----

TEST_F(RegionCacheTest, AnErrorInACopyRewritesOrMovesItAndOthersAreLeftAlone) {
    RegionManager::LogicalDiskMap* const map = rm->FindLogicalDisk(0);
    uint32_t const lba0 = map->mdLBA0;
    uint32_t const lba1 = map->mdLBA1;
    uint32_t const span = uint32_t(map->rMMDHeader->sector.bitmapSize) / 512 + 1;
    uint32_t const generation = map->rMMDHeader->sector.generation;

    rm->outOfBandError(0, 0, lba0 + span, ErrorPolicy::HARD_READ, StatusCode::DM_MediaError);
    EXPECT_EQ(uint32_t(map->rMMDHeader->sector.generation), generation) << "past copy 0: not ours";

    rm->outOfBandError(0, 0, lba1, ErrorPolicy::HARD_WRITE, StatusCode::DM_DeviceTimeoutFlush);
    EXPECT_EQ(uint32_t(map->rMMDHeader->sector.generation), generation + 1) << "rewritten in place";
    EXPECT_EQ(map->mdLBA1, lba1);

    rm->outOfBandError(0, 0, lba0 + span - 1, ErrorPolicy::HARD_READ, StatusCode::DM_MediaError);
    EXPECT_GT(map->mdLBA0, lba0) << "moved on in its region";
    unsigned long dis0 = 0, dis1 = 0;
    ASSERT_EQ(dpm->getRMLBA(0, dis0, dis1), StatusCode::Success);
    EXPECT_EQ(dis0, map->mdLBA0) << "the DIS records the new place";
    EXPECT_EQ(dis1, lba1);
    spill();
    EXPECT_EQ(uint32_t(header(0, map->mdLBA0).signature), rmmd::kHeaderSignature);
    EXPECT_THAT(kovtest::ExpungeRequests::joined().taken(), testing::IsEmpty());

    // Loaded for inspection: nothing is written, whatever the error.
    uint32_t const moved = map->mdLBA0;
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    ASSERT_EQ(rm->LoadDiskPackReadOnly(), StatusCode::Success);
    RegionManager::LogicalDiskMap* const inspected = rm->FindLogicalDisk(0);
    uint32_t const now = inspected->rMMDHeader->sector.generation;
    rm->outOfBandError(0, 0, moved, ErrorPolicy::HARD_READ, StatusCode::DM_MediaError);
    rm->outOfBandError(0, 0, moved, ErrorPolicy::HARD_READ, StatusCode::DM_DeviceTimeoutFlush);
    EXPECT_EQ(inspected->mdLBA0, moved);
    EXPECT_EQ(uint32_t(inspected->rMMDHeader->sector.generation), now);
}

// Demo regions hold copy 0 at two places at most: the second move runs out of space.
class DemoRegionTest : public RegionBoxTest {
  protected:
    static constexpr uint64_t kDemoStride = 2688 + 1;
    DemoRegionTest() : RegionBoxTest(1, 100 * kDemoStride) {}

    void SetUp() override {
        RegionBoxTest::SetUp();
        demo = std::make_unique<FlashKey>(FlashConfigData::DemoMode, 1);  // the box is fresh now
        ASSERT_EQ(rm->Initialize(), StatusCode::Success);
        create(0);
        ASSERT_EQ(loadInStages(), StatusCode::Success);
    }

    void TearDown() override {
        demo.reset();
        RegionBoxTest::TearDown();
    }

    std::unique_ptr<FlashKey> demo;
};

TEST_F(DemoRegionTest, ARelocationOutOfSpaceAsksForOneExpunge) {
    RegionManager::LogicalDiskMap* const map = rm->FindLogicalDisk(0);
    ASSERT_EQ(uint32_t(map->rMMDHeader->sector.regionSize), 2688u);
    kovtest::ExpungeRequests& expunges = kovtest::ExpungeRequests::joined();
    expunges.clear();
    std::vector<std::string> asked;
    for (int error = 0; error < 3 && asked.empty(); ++error) {
        rm->outOfBandError(0, 0, map->mdLBA0, ErrorPolicy::HARD_READ, StatusCode::DM_MediaError);
        asked = expunges.awaited(1, 2);
    }
    // The request carries the first 31 characters of "RM::outOfBandError: Unable to relocate
    // metadata for logicalDisk: 0. ...".
    EXPECT_THAT(asked, testing::ElementsAre("expungeLogicalDisk 0 RM::outOfBandError: Unable to r"));
}

}  // namespace
