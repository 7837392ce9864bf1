// The disk utilisation daemon on an in-process pack (zone 0, the journal and the event log of a
// fresh box; each update given zone figures as the zone manager answers them, the cluster figures
// as the cluster manager reports them; a load's own update asks the zone manager, which has no
// zones): the capacity figures, the watermarks with their event and the meter, the host write
// slow-down, the host's hand-overs, the housekeeping of a pass, the console commands, and its task
// in a process of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/FrontPanel.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/Memory.h"
#include "platform/Process.h"
#include "platform/SataDriver.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "services/scheduler/sched.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "support/Helpers.h"
#include "support/JournalBox.h"
#include "support/TraceText.h"
#include "support/ZoneZeroFixture.h"
#include "util/DrivePackInfo.h"
#include "util/OsWrappers.h"
#include "util/TimeBase.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

constexpr uint32_t kClustersPerZone = 131072;  // 512 MiB zones of 4 KiB clusters
constexpr unsigned long kZones = 200;
// 131,072 x 200 is 26,214,400 clusters, or 100 GiB. It equals the daemon's total under the
// fixture's default figures, where all 10 allocated zones hold user data and no metadata zone is
// taken off.
constexpr uint64_t kTotal = uint64_t(kClustersPerZone) * kZones;
constexpr uint64_t kPlentyFree = 100000000;  // the cluster manager's free clusters, far above 2 GiB

// The length is bounded by the buffer, so a record that fills all 256 bytes without a terminator
// is still read correctly.
std::string storedReason() {
    char record[256] = {};
    os::syscall(sysno::kRebootReasonRead, record);
    return std::string(record, strnlen(record, sizeof record));
}

// An HFS+ volume header of 1,000 blocks of 4 KiB.
HfsPlusVolumeHeader hfsHeader() {
    // HFS+ fields are big-endian: 00 00 10 00 at offset 40 is a block size of 4096, and 00 00 03
    // E8 at offset 44 is 1000 blocks. The rest of the sector stays zero.
    unsigned char sector[512] = {'H', '+', 0, 4};
    unsigned char const blockSize[4] = {0, 0, 0x10, 0};
    unsigned char const blocks[4] = {0, 0, 0x03, 0xE8};
    std::memcpy(sector + 40, blockSize, 4);
    std::memcpy(sector + 44, blocks, 4);
    HfsPlusVolumeHeader header;
    std::memcpy(header.Address(), sector, sizeof sector);
    return header;
}

// The words "eDUDWMark" delivered, in order.
std::mutex gWordsLock;
// Grows for the life of the process and is not cleared between tests, so a reader remembers the
// size at its start and compares what follows. Guarded by gWordsLock, because delivery and the
// test run on different threads.
std::vector<unsigned long> gWords;
void recordWord(EVENT_TYPE, void*, unsigned long word, void*) {
    std::lock_guard<std::mutex> hold(gWordsLock);
    gWords.push_back(word);
}
// Returns a copy made under the lock, so the caller can walk it while further words arrive.
std::vector<unsigned long> deliveredWords() {
    std::lock_guard<std::mutex> hold(gWordsLock);
    return gWords;
}

}  // namespace

// Feeds hand-made zone and cluster figures to the daemon and reads the effects from its accessors,
// its printout and the box's state. The daemon and the managers are process-wide singletons, so
// SetUp and TearDown put their modes, ticks and traces back; a test that changes anything else,
// such as a flash key, has to restore it itself.
class DudTest : public zonezero::ZoneZeroTest {
  protected:
    void SetUp() override {
        ZoneZeroTest::SetUp();
        quiet([] {
            // 12 bits make 4 KiB clusters, and the zone size matches kClustersPerZone: 131,072 x 4
            // KiB is 512 MiB. The highest LBA of 2^31 - 1 gives LUNs of 2^31 blocks. TearDown
            // unsets the three in reverse order, after the unload.
            SystemDrivePackInfo.SetClusterSizeBits(12);
            SystemDrivePackInfo.SetZoneSize(512u << 20);
            SystemDrivePackInfo.SetMaxLBA((uint64_t{1} << 31) - 1);
        });
        frontPanelReset();
        dud->OpenRegisterDevice();
        top->clearOneAtATime();
        top->forceOneAtATime(false);
        hrm->setThrottleTicks(0);
        // These figures are not seen by the load below, which asks the managers itself; they take
        // effect with a test's first updateWith().
        clusters.clustersPerZone = kClustersPerZone;
        clusters.userDataZones = 10;
        clusters.unallocated = kPlentyFree;
        clusters.allocated = 0;
        zones = counts(kZones, 10, 150, 150);
        zm->SetProtectionMode(false);
        ASSERT_EQ(dud->LoadDiskPack(), StatusCode::Success);
    }
    void TearDown() override {
        // Tracing is switched off here so that a test that turned it on does not add lines to the
        // output another test compares.
        for (Trace* trace : {&dudTraceVRBHFlow, &dudTraceVRBMFlow}) {
            trace->SetTracing(false);
        }
        // Tests that unloaded the pack themselves pass through here too, so an unload without a
        // pack has to succeed as well.
        EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);
        dud->CloseRegisterDevice();
        top->setOneAtATime();
        top->forceOneAtATime(false);
        hrm->setThrottleTicks(0);
        quiet([] {
            SystemDrivePackInfo.UnsetMaxLBA();
            SystemDrivePackInfo.UnsetZoneSize();
            SystemDrivePackInfo.UnsetClusterSizeBits();
        });
        ZoneZeroTest::TearDown();
    }

    template <class Call>
    static std::string printed(Call call) {
        // Google Test allows one stdout capture at a time and aborts on a second, so printed() and
        // quiet() must not be nested, nor called around a helper that uses them, such as
        // updateWith() or flashKeyAndReload().
        testing::internal::CaptureStdout();
        call();
        return unstamped(testing::internal::GetCapturedStdout());
    }
    template <class Call>
    static void quiet(Call call) {
        printed(call);
    }
    // One update on the test's zone figures with `used` clusters allocated; what it printed.
    std::string updateWith(uint64_t used, bool force = false) {
        // The used count stays in the member after the call, so a later direct Update() with
        // `clusters` repeats the same fill.
        clusters.allocated = used;
        return printed([&] { dud->Update(zones, clusters, force); });
    }
    // The flash key and the reload that reads it.
    void flashKeyAndReload(char const* key, uint32_t value) {
        // The daemon picks the key up when a pack is loaded, so the new value needs an unload and
        // a load. The load also puts the watermarks back to their defaults, so set those after
        // this call.
        quiet([&] {
            EXPECT_EQ(FlashConfigData::GetInstance()->SetValueUint32(key, value), StatusCode::Success);
            EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);
            EXPECT_EQ(dud->LoadDiskPack(), StatusCode::Success);
        });
    }
    void scaleFactor(uint32_t factor) { flashKeyAndReload(FlashConfigData::ScaleFactor, factor); }
    // The box's clock run on, fast, until it reads `seconds` since boot.
    static bool untilSecond(uint32_t seconds) {
        // The limit of 60 is in the helper's own time, so the caller speeds the box's clock up
        // with timeScaleSet first; otherwise waiting for second 600 would fail.
        return kovtest::eventually([&] { return uint32_t(getTimeSecond()) >= seconds; }, 60);
    }
    // Hundredths of a percent of the total, multiplied before dividing so that little is lost:
    // 8500 gives exactly 22,282,240 clusters, and 8499 gives 22,279,618, rounded down and so still
    // below the low watermark.
    static uint64_t usedAt(uint64_t hundredths) { return kTotal * hundredths / 10000; }
    // Reads the meter from the box's saved state rather than from the daemon. The text "off"
    // stands for a meter that has not been written since the panel was reset.
    std::string meter() const {
        BoxState state;
        EXPECT_TRUE(state.load(box::statePath(mBox)));
        return state.get("led.meter", "off");
    }
    // Whether the event log shows the text within a few seconds (lines are posted by a task).
    bool logged(std::string const& text) {
        return kovtest::eventually([&] { return run("eventlog").find(text) != std::string::npos; }, 5);
    }
    // Zone figures whose queries all answered.
    static DiskUtilizationDaemon::ZoneFigures counts(unsigned long potential, unsigned long allocated,
                                                     unsigned long free, unsigned long physicalFree) {
        // Fields not named here keep their defaults, so assigning the result to `zones` also drops
        // the degraded, self-mirrored, unprotected and failed-query settings of an earlier step.
        DiskUtilizationDaemon::ZoneFigures figures;
        figures.potential = potential;
        figures.allocated = allocated;
        figures.free = free;
        figures.physicalFree = physicalFree;
        return figures;
    }

    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    ZoneManager* zm = ZoneManager::GetInstance();
    TopEnd* top = TopEnd::GetInstance();
    HRManager* hrm = HRManager::GetInstance();
    ClusterScavenger* scavenger = ClusterScavenger::GetInstance();
    DiskUtilizationDaemon::ZoneFigures zones;
    DiskUtilizationDaemon::ClusterFigures clusters;
};

TEST_F(DudTest, TheCapacityFollowsTheZoneAndClusterCounts) {
    // 10 zones allocated, 4 of them metadata: 196 usable zones.
    clusters.userDataZones = 6;
    zones.unprotected = 3;
    std::string const out = updateWith(1000);
    // Metadata zones are the allocated ones that hold no user data: 10 - 6 = 4. That leaves 200 -
    // 4 = 196 usable zones, and 199 possible ones with the 3 unprotected.
    EXPECT_EQ(dud->CachedCapacity().metadataZones, 4u);
    EXPECT_EQ(dud->CachedCapacity().total, kClustersPerZone * 196);
    EXPECT_EQ(dud->CachedCapacity().totalPossible, kClustersPerZone * 199)
        << "the unprotected zones count as possible";
    EXPECT_EQ(dud->CachedCapacity().free, kClustersPerZone * 196 - 1000);
    uint64_t free = 0, used = 0, unprotected = 0;
    ASSERT_EQ(dud->GetArrayCapacityInfo(free, used, unprotected), StatusCode::Success);
    // Widened before the multiplication: the 25 million free clusters fit 32 bits, but their size
    // in bytes is about 100 GiB and does not.
    EXPECT_EQ(free, uint64_t(kClustersPerZone * 196 - 1000) * 4096);
    EXPECT_EQ(used, 1000u * 4096);
    EXPECT_EQ(unprotected, uint64_t{3} << 29);
    uint32_t potential = 0, allocated = 0, freeZones = 0;
    dud->GetCachedZoneCounts(potential, allocated, freeZones);
    EXPECT_EQ(potential, kZones);
    EXPECT_EQ(allocated, 10u);
    EXPECT_EQ(freeZones, 150u);

    // A failed zone query keeps the previous totals in force.
    zones.potential = 400;
    zones.freeStatus = StatusCode::ZM_BadPrimaryZIS;
    EXPECT_THAT(updateWith(2000), HasSubstr("DuD::CalculateCapacity: Could not get free zone count: "
                                            "StatusCode::ZM_BadPrimaryZIS\n"));
    EXPECT_EQ(dud->CachedCapacity().total, kClustersPerZone * 196);
    EXPECT_EQ(dud->CachedCapacity().used, 1000u);
    zones.freeStatus = StatusCode::Success;
    EXPECT_THAT(updateWith(2000),
                HasSubstr("DUD::CalculateCapacity: ZM_PotentialZones changed: 200 -> 400\n"));
    EXPECT_EQ(dud->CachedCapacity().total, kClustersPerZone * 396);
}

// The arithmetic alone, on figures: each row one calculation.
TEST(DudCapacity, TheTotalsFollowTheZoneAndClusterFigures) {
    using Dud = DiskUtilizationDaemon;
    // Zones of 8 clusters keep the sums small. In the third row the host can reach 2 pooled + 5
    // creatable + 6 user-data zones, 13 in all; in the fourth the same sum is 508 and the
    // potential count's 196 wins. In the fifth, 4 metadata zones exceed a potential of 2, so the 6
    // user-data zones are used instead of a negative result.
    struct Row {
        char const* what;
        unsigned long potential, allocated, unprotected;
        bool reachableCounted;
        unsigned long pooled, creatable;
        uint32_t userDataZones;
        uint64_t used;
        bool protectionMode;
        uint32_t metadataZones, usableZones, total, totalPossible, free;
        bool overfull;
    } const rows[] = {
        {"metadata zones come off the potential", 200, 10, 3, false, 0, 0, 6, 1000, false, 4, 196, 196 * 8,
         199 * 8, 196 * 8 - 1000, false},
        {"protection mode: the possible total is the total", 200, 10, 3, false, 0, 0, 6, 1000, true, 4, 196,
         196 * 8, 196 * 8, 196 * 8 - 1000, false},
        {"held to the zones the host can still get", 200, 10, 0, true, 2, 5, 6, 0, false, 4, 13, 13 * 8,
         13 * 8, 13 * 8, false},
        {"never above the potential count's", 200, 10, 0, true, 2, 500, 6, 0, false, 4, 196, 196 * 8, 196 * 8,
         196 * 8, false},
        {"more metadata than potential: the user-data zones", 2, 10, 0, false, 0, 0, 6, 0, false, 4, 6, 6 * 8,
         6 * 8, 6 * 8, false},
        {"more used than the total", 4, 0, 0, false, 0, 0, 0, 33, false, 0, 4, 32, 32, 0, true},
        {"used equal to the total is full", 4, 0, 0, false, 0, 0, 0, 32, false, 0, 4, 32, 32, 0, false},
    };
    for (Row const& row : rows) {
        Dud::ZoneFigures zones;
        zones.potential = row.potential;
        zones.allocated = row.allocated;
        zones.unprotected = row.unprotected;
        zones.reachableCounted = row.reachableCounted;
        zones.pooled = row.pooled;
        zones.creatable = row.creatable;
        Dud::ClusterFigures clusters;
        clusters.clustersPerZone = 8;
        clusters.userDataZones = row.userDataZones;
        clusters.allocated = row.used;
        // CapacityOf is static and works on its arguments alone, so these rows need neither a
        // loaded pack nor the fixture.
        Dud::Capacity const c = Dud::CapacityOf(zones, clusters, row.protectionMode);
        EXPECT_EQ(c.metadataZones, row.metadataZones) << row.what;
        EXPECT_EQ(c.usableZones, row.usableZones) << row.what;
        EXPECT_EQ(c.used, uint32_t(row.used)) << row.what;
        EXPECT_EQ(c.totalProtected, row.usableZones * 8) << row.what;
        EXPECT_EQ(c.total, row.total) << row.what;
        EXPECT_EQ(c.totalPossible, row.totalPossible) << row.what;
        // Free stops at 0 when more is used than the total: 33 of 32 sets overfull, while 32 of 32
        // leaves 0 free without the flag.
        EXPECT_EQ(c.free, row.free) << row.what;
        EXPECT_EQ(c.overfull, row.overfull) << row.what;
    }
}

// The potential count lays out every zone striped over the whole disks; the total is held to the
// zones the host can still get, and at the last zone the free figure is what its zones hold.
TEST_F(DudTest, TheTotalIsHeldToTheZonesTheHostCanStillGet) {
    clusters.userDataZones = 6;  // 4 metadata zones: 196 by the potential count
    // Switches on the second limit. 2 pooled, 5 creatable and the 6 zones already holding user
    // data make 13, well under the 196 of the potential count.
    zones.reachableCounted = true;
    zones.pooled = 2;
    zones.creatable = 5;
    updateWith(1000);
    EXPECT_EQ(dud->CachedCapacity().total, kClustersPerZone * 13);
    EXPECT_EQ(dud->CachedCapacity().free, kClustersPerZone * 13 - 1000);
    zones.creatable = 500;
    updateWith(1000);
    EXPECT_EQ(dud->CachedCapacity().total, kClustersPerZone * 196) << "never above the potential count's";

    // Nothing left to make: 85 % of what the zones in use hold is the low watermark.
    zones.pooled = 0;
    zones.creatable = 0;
    // With nothing pooled or creatable the total is 6 zones, 786,432 clusters. 86 % of that is
    // 676,331, above the low mark at 85 % and below the high one at 95 %; measured against 196
    // zones it would be under 3 % and raise no warning.
    updateWith(uint64_t(kClustersPerZone) * 6 * 86 / 100);
    EXPECT_EQ(dud->CachedCapacity().total, kClustersPerZone * 6);
    EXPECT_EQ(dud->WatermarkStatus(), uint32_t(WATERMARK_STATUS_LOW));
    uint64_t free = 0, used = 0, unprotected = 0;
    ASSERT_EQ(dud->GetArrayCapacityInfo(free, used, unprotected), StatusCode::Success);
    EXPECT_EQ(free + used, uint64_t(kClustersPerZone) * 6 * 4096);
}

TEST_F(DudTest, AUsedCountAboveTheTotalLeavesNoFreeClusters) {
    dudTraceVRBMFlow.SetTracing(true);
    dudTraceVRBHFlow.SetTracing(true);
    // Five clusters too many: the fill is reported as exactly 100.00 % and the free count as 0,
    // where a plain unsigned subtraction would wrap to a huge number.
    std::string const out = updateWith(kTotal + 5);
    EXPECT_EQ(dud->CachedCapacity().free, 0u);
    EXPECT_THAT(out,
                HasSubstr("DUD error: mFreeClusters negative. mUsedClusters = " + std::to_string(kTotal + 5) +
                          ", mTotalClustersProtected = " + std::to_string(kTotal) + "\n"));
    EXPECT_THAT(out, HasSubstr("DUD percentage = 10000/100"));
    EXPECT_EQ(meter(), "100% on");
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint64_t free = 1, used = 0, unprotected = 0;
    ASSERT_EQ(dud->GetArrayCapacityInfo(free, used, unprotected), StatusCode::Success);
    EXPECT_EQ(free, 0u);
    // The flash key's factor, as the pack's load reads it.
    scaleFactor(2);
    EXPECT_THAT(updateWith(kTotal), HasSubstr("DUD percentage = 20000/100")) << "used = total counts as full";
    EXPECT_THAT(updateWith(kTotal / 4), HasSubstr("DUD percentage = 5000/100"));
    // The key outlives the reload, so it is put back to 1 for the tests that load a pack later in
    // this process.
    scaleFactor(1);
}

// Each row is one update after the row before.
TEST_F(DudTest, TheWatermarkBitsFollowTheFillAndPostOnEveryChange) {
    static std::once_flag once;
    // The handler is added once in the process and stays; adding it again on a repeated run would
    // record each word twice.
    std::call_once(once, [] { EventManager::GetInstance()->AddHandlerEnd(eDUDWMark, nullptr, recordWord); });
    size_t const delivered = deliveredWords().size();
    std::vector<unsigned long> posted;
    dudTraceVRBHFlow.SetTracing(true);
    // A value that none of the fill levels below sets, so the first row can show that an update
    // without a post leaves the priority alone.
    scavenger->SetPriority(JobControlBlock::REDUCED);
    // In the status, 0x1 is the low watermark, 0x2 the high one, which replaces the low bit, and
    // 0x4 a degraded or self-mirrored zone. A post is expected when the status differs from the
    // row before, and also on repeated updates while 0x4 is set. The rows depend on their order,
    // so a new one changes what the next expects.
    struct Row {
        uint64_t hundredths;
        bool degraded;
        bool selfMirrored;
        uint32_t status;
        bool posted;
        JobControlBlock::Priority priority;
    };
    Row const rows[] = {
        {8499, false, false, 0x0, false, JobControlBlock::REDUCED},
        {8500, false, false, 0x1, true, JobControlBlock::NORMAL},    // at the low watermark
        {8499, false, false, 0x0, true, JobControlBlock::MINIMAL},   // one hundredth below
        {9600, false, false, 0x2, true, JobControlBlock::ELEVATED},  // below low to above high
        {9000, false, false, 0x1, true, JobControlBlock::NORMAL},    // back between, in one pass
        {9000, false, false, 0x1, false, JobControlBlock::NORMAL},
        {9000, true, false, 0x5, true, JobControlBlock::NORMAL},   // a degraded zone
        {9000, true, false, 0x5, true, JobControlBlock::NORMAL},   // posted on every update
        {9000, false, false, 0x1, true, JobControlBlock::NORMAL},  // cleared: once more
        {9000, false, false, 0x1, false, JobControlBlock::NORMAL},
        {9000, false, true, 0x5, true, JobControlBlock::NORMAL},  // a self-mirrored zone
    };
    for (Row const& row : rows) {
        zones.degraded = row.degraded;
        zones.selfMirrored = row.selfMirrored;
        std::string const out = updateWith(usedAt(row.hundredths));
        std::ostringstream post;
        post << "DUD:post event = 0x" << std::hex << row.status << "\n";
        EXPECT_EQ(dud->WatermarkStatus(), row.status) << row.hundredths;
        // Counts the posts rather than searching for one, so a second post from the same update
        // fails the row.
        EXPECT_EQ(zonezero::count(out, "DUD:post event = 0x"), row.posted ? 1u : 0u) << row.hundredths << out;
        if (row.posted) {
            EXPECT_THAT(out, HasSubstr(post.str()));
            posted.push_back(row.status);
        }
        EXPECT_EQ(scavenger->GetPriority(), row.priority) << row.hundredths;
        // The meter shows whole percents rounded down: 84.99 % is "84% on".
        EXPECT_EQ(meter(), std::to_string(row.hundredths / 100) + "% on");
    }
    // Each word reaches the event's handlers, in order.
    EXPECT_TRUE(kovtest::eventually([&] { return deliveredWords().size() >= delivered + posted.size(); }));
    std::vector<unsigned long> const words = deliveredWords();
    // Words from before this test are skipped by starting at `delivered`; the vector is copied
    // once so both iterators belong to the same object.
    EXPECT_EQ(std::vector<unsigned long>(words.begin() + long(delivered), words.end()), posted);
}

TEST_F(DudTest, WithoutAPackAnUpdateWritesNothing) {
    dudTraceVRBHFlow.SetTracing(true);
    EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);
    frontPanelReset();
    // An arbitrary mark: if the update touched the slow-down, the 7 would be gone.
    hrm->setThrottleTicks(7);
    std::string const out = updateWith(usedAt(9900));
    EXPECT_THAT(out, Not(HasSubstr("DUD percentage")));
    EXPECT_EQ(meter(), "off");
    EXPECT_EQ(dud->WatermarkStatus(), 0u);
    EXPECT_EQ(hrm->throttleTicks(), 7u);
    // Three different non-zero values, 11 + 12 + 13 = 36, so an output cleared or overwritten on
    // the error path changes the sum.
    uint64_t free = 11, used = 12, unprotected = 13;
    EXPECT_EQ(dud->GetArrayCapacityInfo(free, used, unprotected), StatusCode::InternalError);
    EXPECT_EQ(free + used + unprotected, 36u) << "the outputs stay untouched";
}

TEST_F(DudTest, TheCapacityCommandShowsTheLastUpdate) {
    // All 8 zones hold user data, so none counts as metadata and the total is 8 x 512 MiB. Used is
    // 2^18 clusters of 4 KiB, a quarter of it.
    zones = counts(8, 8, 0, 0);  // 4 GiB of user clusters
    clusters.userDataZones = 8;
    updateWith(uint64_t{1} << 18);  // 1 GiB used
    std::string const shown = run("capacity");
    EXPECT_THAT(shown, HasSubstr("User Capacity Free         = 3.00GiB (75.00%)\n"
                                 "User Capacity Used         = 1.00GiB (25.00%)\n"
                                 "User Capacity Total        = 4.00GiB (~4GiB)\n"
                                 "Unprotected Capacity Total = "));
    // A recalculation would ask the zone manager, which has no zones here, and lose the 25.00 %.
    // Seeing it again means the figures of the last update were shown.
    EXPECT_THAT(run("capacity now x"), HasSubstr("(25.00%)")) << "two arguments: no recalculation";
    EXPECT_THAT(run("capacity"), HasSubstr("(25.00%)"));
    // Without a pack the total is 0; the command then reports 100 % free and does not divide by
    // it.
    EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);
    EXPECT_THAT(run("capacity"), HasSubstr("User Capacity Free         = 0B (100.00%)\n"
                                           "User Capacity Used         = 0B (0.00%)\n"
                                           "User Capacity Total        = 0B (~0GiB)\n"));
}

TEST_F(DudTest, SetWatermarksRefusesBadValues) {
    // The limits are exclusive: 10000 itself is refused for either mark, and low has to be below
    // high. The low mark is checked before the high one is printed, so the last row shows no
    // "Setting High" line.
    struct Row {
        char const* line;
        char const* shown;
    } const rows[] = {
        {"setWatermarks 8000", "Error: Invalid argc \n"},
        {"setWatermarks 9000 8000",
         "Setting Low Watermark = 9000\nSetting High Watermark = 8000\n"
         "Error: Low = 9000 is not less than High = 8000\n"},
        {"setWatermarks 8000 10000",
         "Setting Low Watermark = 8000\nSetting High Watermark = 10000\n"
         "Error: High 10000 greater than 10000\n"},
        {"setWatermarks 10000 9000", "Setting Low Watermark = 10000\nError: Low 10000 greater than 10000\n"},
    };
    for (Row const& row : rows) {
        std::string const shown = run(row.line, -1);
        // Leaves the first line of the output out of the comparison. With no line break at all,
        // find() returns npos, adding 1 wraps it to 0 and the whole text is compared.
        EXPECT_EQ(shown.substr(shown.find('\n') + 1), row.shown) << row.line;
        // A refused command changes neither mark, even when one of its two values was valid.
        EXPECT_EQ(dud->LowWatermark(), 8500u);
        EXPECT_EQ(dud->HighWatermark(), 9500u);
    }
}

TEST_F(DudTest, TheDumpShowsEveryMemberAndTheDemoBanner) {
    std::ostringstream plain;
    dud->Dump(plain, false);
    EXPECT_THAT(plain.str(), Not(HasSubstr("DEMO MODE")));
    EXPECT_THAT(plain.str(), HasSubstr("mHighWatermark          : 9500\nmLowWatermark           : 8500\n"
                                       "mWatermarkStatus        : 0x0\nmUsedClusters           : 0\n"));
    EXPECT_THAT(plain.str(), HasSubstr("mLastFlushTime          : "));
    // Demo mode is read by the load, like the scale factor, so it takes a reload to show the
    // banner and another after the dump to switch it off again.
    flashKeyAndReload(FlashConfigData::DemoMode, 1);
    std::ostringstream diags;
    DuDDiags(diags);
    flashKeyAndReload(FlashConfigData::DemoMode, 0);
    EXPECT_THAT(diags.str(), StartsWith("These are the diags for the DiskUtilizationDaemon\n\n\n"
                                        "DiskUtilizationDaemon : \n======================\n\n"
                                        "\n***** DEMO MODE *****\n\nmDiskPackLoaded         : 1\n"));
}

TEST_F(DudTest, ThePackLoadRestoresTheWatermarks) {
    EXPECT_THAT(
        run("setWatermarks 7000 8000"),
        HasSubstr("Setting Low Watermark = 7000\nSetting High Watermark = 8000\n"
                  "setWatermarksCommandHandler: Low = 7000, High = 8000\nsetWatermarks successful\n"));
    // 75.00 % lies between the new marks of 70 and 80 %, but below the default 85 %, so the bit
    // proves that the command's values are in use.
    updateWith(usedAt(7500));
    EXPECT_EQ(dud->WatermarkStatus(), 0x1u) << "the next update uses them";
    EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);
    quiet([&] { EXPECT_EQ(dud->LoadDiskPack(), StatusCode::Success); });
    EXPECT_EQ(dud->LowWatermark(), 8500u);
    EXPECT_EQ(dud->HighWatermark(), 9500u);
    EXPECT_EQ(dud->WatermarkStatus(), 0x0u);
}

// A pack's load and unload reset the figures the task's steps read under "mDUD": while another
// task holds it, each waits before it changes any of them.
TEST_F(DudTest, ALoadAndAnUnloadResetTheFiguresOnlyUnderTheDaemonsMutex) {
    struct Case {
        char const* name;
        std::function<StatusCode(DiskUtilizationDaemon&)> call;
        // The figure the call resets, and what it reads before and after.
        std::function<uint32_t(DiskUtilizationDaemon&)> figure;
        // The values must differ between before and after, or the check under the mutex would
        // prove nothing. That is why the total is asserted non-zero and the high watermark is
        // moved to 8000 first. The cases also run in order, since the load follows the unload.
        uint32_t before;
        uint32_t after;
    };
    updateWith(usedAt(5000));
    uint32_t const total = dud->CachedCapacity().total;
    ASSERT_NE(total, 0u);
    dud->SetHighWatermark(8000);
    Case const cases[] = {
        {"unload", [](DiskUtilizationDaemon& d) { return d.UnloadDiskPack(); },
         [](DiskUtilizationDaemon& d) { return d.CachedCapacity().total; }, total, 0},
        {"load", [](DiskUtilizationDaemon& d) { return d.LoadDiskPack(); },
         [](DiskUtilizationDaemon& d) { return d.HighWatermark(); }, 8000,
         DiskUtilizationDaemon::kDefaultHighWatermark},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.figure(*dud), c.before);
        // The test's task holds the mutex while a second task makes the call, so the call has to
        // block; made from this task it would show nothing about waiting.
        vxworks_lock(&dud->Mutex());
        std::atomic<bool> done{false};
        TASK_ID const caller = kovtest::spawnTask("tDudLoad", [&] {
            EXPECT_EQ(c.call(*dud), StatusCode::Success);
            done = true;
        });
        // Ends as soon as the task is blocked or has finished, so a call that ignores the mutex is
        // reported by the next check instead of by a timeout.
        bool const waited = kovtest::eventually([&] { return taskIsPended(caller) == TRUE || done.load(); });
        EXPECT_TRUE(waited);
        EXPECT_FALSE(done.load()) << "it waits for the mutex";
        EXPECT_EQ(c.figure(*dud), c.before) << "nothing is reset while another task holds the mutex";
        vxworks_unlock(&dud->Mutex());
        ASSERT_TRUE(kovtest::eventually([&] { return done.load(); }, 30));
        EXPECT_EQ(c.figure(*dud), c.after);
    }
}

TEST_F(DudTest, TheHostTakesTheMeterAndTheUsedFigureForAWhile) {
    updateWith(usedAt(2000));
    EXPECT_EQ(meter(), "20% on");
    EXPECT_EQ(printed([&] { dud->StopManagingCapacityLEDs(); }),
              "Capacity meter LEDs now under the control of the GUI\n");
    // The fill rises from 20 to 30 %, so an unchanged meter means the update left it alone; the
    // forced update that follows uses the same figures and does write it.
    updateWith(usedAt(3000));
    EXPECT_EQ(meter(), "20% on") << "the host owns the meter";
    updateWith(usedAt(3000), true);
    EXPECT_EQ(meter(), "30% on") << "a forced update still writes it";

    // The host's figure drives the meter and the watermarks, not the slow-down or the reports.
    dud->SetUsedCapacityHost(usedAt(9000) * 4096 - 100);
    EXPECT_TRUE(dud->ManagingCapacityLEDs());
    EXPECT_EQ(dud->UsedClustersHost(), usedAt(9000)) << "rounded up to whole clusters";
    updateWith(usedAt(1000));
    EXPECT_EQ(meter(), "90% on");
    EXPECT_EQ(dud->WatermarkStatus(), 0x1u);
    EXPECT_EQ(dud->CachedCapacity().used, usedAt(1000));

    // Silent for more than a minute: both lapse at the next pass.
    dud->StopManagingCapacityLEDs();
    timeScaleSet(600);
    ASSERT_TRUE(kovtest::eventually([] { return getTimeSecond() > 61; }));
    // Dates the host's last request 61 seconds back, just past the minute. The clock has to read
    // more than 61 first, because the result is unsigned and would otherwise wrap to a time far
    // ahead.
    dud->NoteHostRequest(uint32_t(getTimeSecond() - 61));
    DiskUtilizationDaemon::LoopClock clock = DiskUtilizationDaemon::StartClock();
    EXPECT_THAT(printed([&] { dud->Housekeeping(clock); }),
                HasSubstr("Capacity meter LEDs now under the control of the array\n"));
    EXPECT_FALSE(dud->ShowingHostCapacity());
    updateWith(usedAt(1000));
    EXPECT_EQ(meter(), "10% on");
}

// Slow-down rows start from the normal mode; 60 ticks a second make purpleModeFactor 4369.
TEST_F(DudTest, TheSlowDownFollowsTheFillAndThePhysicalSpace) {
    // The expected ticks below the critical limit fit (524,288 - free clusters) / 4369, where
    // 524,288 clusters are 2 GiB: 100,000 free gives 424,288 / 4369 = 97, and none free gives 120.
    // At 97.50 % there are 655,360 free, above that limit, and the wait is 2 ticks.
    ASSERT_EQ(dud->PurpleModeFactor(), 4369u);
    struct Row {
        char const* what;
        uint64_t used;
        uint64_t cmFree;
        unsigned long allocated, free, physicalFree;
        bool redDisabled;
        uint32_t ticks;
        uint32_t hfsTicks;
        char const* message;
    };
    // For the physical rows 20 GiB is 40 zones, so 35 free are 5 short. An HFS+ volume doubles the
    // waits of 2, 97, 120 and 480 ticks, but not the 16 or the 1. With red slow-down off the fill
    // of 99 % is ignored, while the rule for zero physical zones still applies.
    Row const rows[] = {
        {"97.50% with plenty free", usedAt(9750), kPlentyFree, 10, 150, 150, false, 2, 4,
         "Disk getting full - Transitioning to synchronous one-at-a-time I/O mode\n"},
        {"100,000 free clusters", kTotal - 100000, kPlentyFree, 10, 150, 150, false, 97, 194,
         "Disk getting critically full - Transitioning to synchronous one-at-a-time I/O mode\n"},
        {"no free cluster", kTotal, kPlentyFree, 10, 150, 150, false, 120, 240,
         "Disk getting critically full - Transitioning to synchronous one-at-a-time I/O mode\n"},
        {"5 zones short of 20 GiB", usedAt(5000), 100000, 100, 35, 35, false, 16, 16,
         "Running low on physically free Zones - Transitioning to synchronous one-at-a-time I/O mode\n"},
        {"no physical space: the cap", usedAt(5000), 100000, 100, 0, 0, false, 480, 960,
         "Running low on physically free Zones - Transitioning to synchronous one-at-a-time I/O mode\n"},
        {"zero rule, red slow-down off", usedAt(9900), 100000, 200, 0, 0, true, 1, 1,
         "Zero physically free Zones - Transitioning to synchronous one-at-a-time I/O mode\n"},
        {"red slow-down off", usedAt(9900), kPlentyFree, 10, 150, 150, true, 0, 0, nullptr},
    };
    FilesystemManager& filesystems = FilesystemManager::GetInstance();
    for (bool hfs : {false, true}) {
        if (hfs) {
            ASSERT_TRUE(filesystems.AddHfsPlusVolumeHeader(3, 1, hfsHeader()));
        }
        for (Row const& row : rows) {
            // The row before may have left the code-set flag on, and the message and flag checked
            // below have to come from this row's update.
            top->clearOneAtATime();
            clusters.unallocated = row.cmFree;
            zones = counts(kZones, row.allocated, row.free, row.physicalFree);
            dud->SetRedModeSlowdownDisabled(row.redDisabled);
            std::string const out = updateWith(row.used);
            EXPECT_EQ(hrm->throttleTicks(), hfs ? row.hfsTicks : row.ticks)
                << row.what << (hfs ? " HFS+" : "");
            EXPECT_EQ(top->codeOneAtATime(), row.message != nullptr) << row.what;
            if (row.message != nullptr) {
                EXPECT_THAT(out, HasSubstr(row.message)) << row.what;
                EXPECT_THAT(out, HasSubstr("DUD: (freeClusters=" + std::to_string(row.cmFree) +
                                           ", potentialZones=200"));
            }
        }
    }
    // The filesystem manager is shared by the process; a volume left registered would double the
    // waits that later tests expect.
    filesystems.Remove(3, 1);
    dud->SetRedModeSlowdownDisabled(false);
}

TEST_F(DudTest, AFailedPhysicalCountLeavesTheModeAndFreesTheMutex) {
    top->clearOneAtATime();
    hrm->setThrottleTicks(7);
    // The other figures stay good, so the capacity is still calculated and the failure appears in
    // the slow-down step, which then keeps the earlier ticks and mode.
    zones.physicalFreeStatus = StatusCode::ZM_BadPrimaryZIS;
    EXPECT_THAT(
        updateWith(usedAt(9750)),
        HasSubstr("SetSlowMode: Failed to GetPhysicalFreeZoneCount : StatusCode::ZM_BadPrimaryZIS\n"));
    EXPECT_EQ(hrm->throttleTicks(), 7u);
    EXPECT_FALSE(top->codeOneAtATime());
    zones.physicalFreeStatus = StatusCode::Success;
    // Run on another thread, since a mutex that its owner may take again would not show here that
    // the failed update kept it. `clusters` still holds the 97.50 % fill, so the retry gives 2
    // ticks.
    std::future<void> other = std::async(std::launch::async, [&] { dud->Update(zones, clusters, false); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "mDUD was left held";
    EXPECT_EQ(hrm->throttleTicks(), 2u) << "the next update decides again";
}

TEST_F(DudTest, AConsoleForcedModeStaysWhenNoRuleHolds) {
    // Two separate flags: one forced from the console, one set by the daemon's code. At 50 % with
    // plenty free no slow-down rule holds, and the update may clear just the second.
    top->forceOneAtATime(true);
    top->setOneAtATime();
    // The second round starts with the code-set flag already clear. The forced flag alone still
    // counts as the mode, so the transition message is printed again.
    for (int update = 0; update < 2; ++update) {
        std::string const out = updateWith(usedAt(5000));
        EXPECT_THAT(out, HasSubstr("Disk no longer full - Transitioning to asynchronous coalesced I/O mode\n"
                                   "DiskUtilizationDaemon:"));
        EXPECT_THAT(out, HasSubstr("DUD: (freeClusters="));
        EXPECT_FALSE(top->codeOneAtATime()) << "the code-set flag is cleared";
        EXPECT_TRUE(top->forcedOneAtATime()) << "the console's stays";
    }
}

TEST_F(DudTest, ThePassPeriodIsAQuarterInOneAtATimeMode) {
    struct Row {
        uint32_t sleep;
        bool oneAtATime;
        // The quarter is taken in whole seconds at 60 ticks each: 30 / 4 is 7, so 420 ticks, and 5
        // / 4 is 1, so 60. For 3 seconds the quarter is 0, and 1 tick is used so that the task
        // still waits.
        int ticks;
    } const rows[] = {{30, true, 7 * 60}, {5, true, 60}, {10, true, 120}, {30, false, 30 * 60}, {3, true, 1}};
    for (Row const& row : rows) {
        EXPECT_EQ(DiskUtilizationDaemon::PassWaitTicks(row.sleep, row.oneAtATime), row.ticks) << row.sleep;
    }
    // The task's own wait follows TopEnd's mode (the load's update on this box set it).
    top->clearOneAtATime();
    top->forceOneAtATime(false);
    int const normal = dud->PassWaitTicks();
    top->forceOneAtATime(true);
    EXPECT_EQ(dud->PassWaitTicks(),
              DiskUtilizationDaemon::PassWaitTicks(uint32_t(normal / sysClkRateGet()), true));
    EXPECT_LT(dud->PassWaitTicks(), normal);
}

TEST_F(DudTest, ANewLunIsNeededOnlyPastTheLunsPresented) {
    // 2^28 clusters of 8 blocks are 2^31 blocks. Exactly full LUNs need no new one, one cluster
    // more does. Sixteen LUNs hold 2^32 clusters, more than a 32-bit count can reach; fifteen hold
    // 4,026,531,840, which 0xFFFFFFFF exceeds.
    uint32_t const lunClusters = uint32_t(1) << 28;  // 2^31 blocks
    struct Row {
        uint8_t luns;
        uint32_t clusters;
        bool needed;
    } const rows[] = {{1, lunClusters, false},
                      {1, lunClusters + 1, true},
                      {2, 2 * lunClusters, false},
                      {16, 0xFFFFFFFF, false},
                      {15, 0xFFFFFFFF, true}};
    // The daemon keeps the LUN size of its first check for the life of the process: a process of
    // its own, so that the size kept is this pack's and not that of a pack loaded earlier.
    EXPECT_EXIT(
        {
            int wrong = 0;
            for (Row const& row : rows) {
                // A failed EXPECT in the child would not reach the parent, so mismatches go to
                // stderr and decide the exit code.
                if (dud->CheckNewLunNeeded(row.luns, row.clusters) != row.needed) {
                    std::fprintf(stderr, "wrong for %d LUNs, %u clusters\n", int(row.luns), row.clusters);
                    ++wrong;
                }
            }
            std::_Exit(wrong == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DudTest, ThePassRewritesTheRebootReasonEvery30Seconds) {
    EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);  // also without a pack
    // The load's reset dated the last rewrite at boot: due once the box's clock reads 30 seconds.
    timeScaleSet(60);
    ASSERT_TRUE(untilSecond(30));
    // Back to normal speed before the pass; at 60 times, half a real second would make the next
    // rewrite due and the "orderly" check below could fail.
    timeScaleSet(1);
    DiskUtilizationDaemon::LoopClock clock = DiskUtilizationDaemon::StartClock();
    quiet([&] { dud->Housekeeping(clock); });
    // Read after the pass, so it is no earlier than the rewrite itself and 30 seconds on from it
    // the next one is surely due.
    uint32_t const stamped = uint32_t(getTimeSecond());
    std::string const first = storedReason();
    EXPECT_THAT(first, StartsWith("Unexpected reboot - possible OS crash around "));
    EXPECT_THAT(first, HasSubstr(formatLocalTime(os::time(nullptr), "%a %b %d")));
    // A text the daemon does not write: if it is still stored after the next pass, that pass
    // skipped the rewrite.
    SystemManager::GetInstance()->SetLastRebootReason("orderly");
    quiet([&] { dud->Housekeeping(clock); });
    EXPECT_EQ(storedReason(), "orderly") << "not yet 30 seconds";
    timeScaleSet(60);
    ASSERT_TRUE(untilSecond(stamped + 30));
    timeScaleSet(1);
    quiet([&] { dud->Housekeeping(clock); });
    EXPECT_THAT(storedReason(), StartsWith("Unexpected reboot - possible OS crash around "));
}

TEST_F(DudTest, TheDailyLineFollowsTheTimeSinceBoot) {
    loadEventLog();
    // A quarter of the 100 GiB total gives the 25.00 and 75.00 GiB expected in the line.
    updateWith(kTotal / 4);
    DiskUtilizationDaemon::LoopClock clock = DiskUtilizationDaemon::StartClock();
    quiet([&] { dud->Housekeeping(clock); });
    EXPECT_THAT(run("eventlog"), Not(HasSubstr("DUD: Array uptime is ")));
    clock.dayNumber -= 1;  // as when the loop started in the previous 86,400 seconds
    quiet([&] { dud->Housekeeping(clock); });
    // The pass stores the new day in the caller's clock, so the same LoopClock has to be handed to
    // successive passes or the change of day is not noticed.
    EXPECT_EQ(clock.dayNumber, getTimeSecond() / 86400);
    EXPECT_TRUE(logged(", Capacity: Free=75.00GiB(75.00%), Used=25.00GiB(25.00%)\n"));
    EXPECT_THAT(run("eventlog"), HasSubstr(": DUD: Array uptime is "));
    unloadEventLog();
}

// The same pack with drives in the slots, spinning.
class DudDrivesTest : public DudTest {
  protected:
    void SetUp() override {
        DudTest::SetUp();
        // The disk layer comes up after the daemon's own pack and its drives are made active
        // before the disk manager loads. TearDown unloads the disk manager first, while the base
        // fixture's box still exists.
        kovtest::startDiskLayer(false);
        DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::ACTIVE);
        ASSERT_EQ(DiskManager::GetInstance()->LoadDiskPack(true), StatusCode::Success);
    }
    void TearDown() override {
        EXPECT_EQ(DiskManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        DudTest::TearDown();
    }
    // A pass with the temperature check due, five minutes of the box's clock after the last one
    // (the load's reset dated that at boot); what it traced.
    std::string temperaturePass() {
        timeScaleSet(600);
        // The last pass is remembered by the daemon, not by the LoopClock, so a fresh clock on
        // each call does not make the check due any sooner.
        EXPECT_TRUE(untilSecond(mLastTemperaturePass + 300));
        timeScaleSet(1);
        DiskUtilizationDaemon::LoopClock clock = DiskUtilizationDaemon::StartClock();
        std::string const traced = printed([&] { dud->Housekeeping(clock); });
        mLastTemperaturePass = uint32_t(getTimeSecond());
        return traced;
    }
    // Zero stands for boot, so the first pass waits until second 300.
    uint32_t mLastTemperaturePass = 0;
};

TEST_F(DudDrivesTest, AHotDrivePostsOnceForEachNewMaximum) {
    loadEventLog();
    ASSERT_TRUE(sataTemperatureSet(0, 55));
    temperaturePass();
    EXPECT_TRUE(logged("Critical Temp Exceeded - Hard Drive #0 : 55C, was 0C.\n"));
    // This pass must post nothing. It is checked further down by the count of 2: lines arrive in
    // order, so once the 56C line is visible an extra one from here would be too.
    temperaturePass();  // five minutes later, no hotter
    ASSERT_TRUE(sataTemperatureSet(0, 56));
    temperaturePass();
    EXPECT_TRUE(logged("Critical Temp Exceeded - Hard Drive #0 : 56C, was 55C.\n"));
    EXPECT_EQ(zonezero::count(run("eventlog"), "Critical Temp Exceeded"), 2u)
        << "the lines are posted in order";

    // The temperatures fall on either side of the limits: 49 gives no message, 52 a warning in the
    // trace, and 55 a critical line in the event log.
    ASSERT_TRUE(sataTemperatureSet(2, 52));
    EXPECT_THAT(temperaturePass(),
                HasSubstr("Warning - Hard Disk #2 is reporting a high temperature (52C, was 35C)\n"));
    ASSERT_TRUE(sataTemperatureSet(3, 49));
    EXPECT_THAT(temperaturePass(), Not(HasSubstr("Hard Disk #3")));
    unloadEventLog();
}

TEST_F(DudDrivesTest, TheWriteCachesAreFlushedEvery600Seconds) {
    constexpr int kFlushCache = 9;
    // Reads drive 0's running count, which includes earlier tests, so the checks compare it with a
    // value taken just before.
    auto flushes = [] { return sataCounters(0).byCommand[kFlushCache]; };
    // A drive written since its last flush (an earlier test's pass may have made one): its first
    // sector read and written back as it is.
    auto dirty = [] {
        std::vector<uint8_t> sector(512);
        EXPECT_EQ(DiskManager::GetInstance()->ReadData(0, sector.data(), 0, 1), StatusCode::Success);
        EXPECT_EQ(DiskManager::GetInstance()->WriteData(0, sector.data(), 0, 1), StatusCode::Success);
    };
    // The load's reset dated the last flush at boot: due once the box's clock reads 600 seconds.
    timeScaleSet(600);
    ASSERT_TRUE(untilSecond(600));
    timeScaleSet(1);
    DiskUtilizationDaemon::LoopClock clock = DiskUtilizationDaemon::StartClock();
    dirty();
    uint64_t const before = flushes();
    quiet([&] { dud->Housekeeping(clock); });
    EXPECT_EQ(flushes(), before + 1);
    // Written again so that there is something to flush; otherwise the unchanged count might come
    // from a drive with nothing pending and not from the interval.
    dirty();
    quiet([&] { dud->Housekeeping(clock); });
    EXPECT_EQ(flushes(), before + 1) << "not again within 600 seconds";
}

// The task in a process of its own, on a box of its own: its first pass, its wake-ups and the
// rebuild event. Prints what failed; exits 0 when nothing did.
KOV_TEST_HELPER(dudTask) {
    std::string const box = kovtest::makeBox();
    // Exit code 2 marks a box that could not be set up, apart from the 1 for failed checks.
    if (kernelBind(box.c_str()) != OK) {
        kovtest::exitChild(2);
    }
    kovtest::startEvents();
    int failures = 0;
    // Stands in for the test macros, whose failures would stay in this process. It carries on
    // after a failure, so one run lists all that went wrong on stdout, which the parent has sent
    // to a file.
    auto check = [&](bool ok, char const* what) {
        if (!ok) {
            std::printf("FAILED: %s\n", what);
            ++failures;
        }
    };
    DiskUtilizationDaemon* const dud = DiskUtilizationDaemon::GetInstance();
    timeScaleSet(60);  // 30 seconds since boot in half a second, passes every 5 seconds
    check(dud->Initialize() == StatusCode::Success, "Initialize");
    check(dud->Initialize() == StatusCode::InitFailed, "a second Initialize is refused");
    check(kovtest::eventually(
              [] { return storedReason().rfind("Unexpected reboot - possible OS crash around ", 0) == 0; }),
          "a pass 30 seconds after boot stores the reboot reason");
    std::ostringstream jobs;
    Sched::GetInstance()->Dump(jobs, false, false);
    check(jobs.str().find("DUDaemon") != std::string::npos, "the task is the background job \"DUDaemon\"");
    // From here on semaphore counts are compared exactly. At 60 times speed a timed pass would
    // come every half second and disturb them.
    timeScaleSet(1);
    dud->FirstScanDone();  // a pass every 30 seconds: within the checks only wake-ups start them
    // Hold a pass in its update, then wake three times: three passes follow without a wait.
    check(kovtest::eventually([&] { return vxworks_getnumblockedtasks(&dud->WakeSemaphore()) == 1; }),
          "the task waits");
    // With the mutex held, the wake-up starts a pass that blocks inside its update. The task is
    // then away from the semaphore, so later wake-ups pile up there and can be counted.
    vxworks_lock(&dud->Mutex());
    dud->WakeDUD();
    check(kovtest::eventually([&] { return vxworks_getnumblockedtasks(&dud->Mutex()) == 1; }),
          "a pass is held");
    // Needs a semaphore that counts: three wake-ups during a running pass stay three and are not
    // merged into one.
    for (int i = 0; i < 3; ++i) {
        dud->WakeDUD();
    }
    // The rebuild event: its start does not wake the daemon, its end does.
    DiskUtilizationDaemon::DoRebuild(eRebuild, nullptr, 0x8000, nullptr);
    // Called directly, so the count can be read at once without waiting for event delivery.
    check(vxworks_getsemcount(&dud->WakeSemaphore()) == 3, "a rebuild start wakes nothing");
    // Word 0x8000 is the start and 0x7FFF the end. Both go through the event manager, and the
    // count rises from 3 to 4, where two wake-ups would have made it 5.
    EventManager::GetInstance()->NewEvent(eRebuild, true, 0x8000ul);
    EventManager::GetInstance()->NewEvent(eRebuild, true, 0x7FFFul);
    check(kovtest::eventually([&] { return vxworks_getsemcount(&dud->WakeSemaphore()) == 4; }),
          "a rebuild end wakes it");
    check(vxworks_getsemcount(&dud->WakeSemaphore()) == 4, "only the end woke it");
    vxworks_unlock(&dud->Mutex());
    check(kovtest::eventually(
              [&] {
                  // A count of zero alone could be read while the last pass is still running; the
                  // task must also be waiting on the semaphore again. The limit of 5 seconds is
                  // well under the 30 of a timed pass, so the passes came from the wake-ups.
                  return vxworks_getsemcount(&dud->WakeSemaphore()) == 0 &&
                         vxworks_getnumblockedtasks(&dud->WakeSemaphore()) == 1;
              },
              5),
          "four passes ran without waiting");
    // Writes out the buffered FAILED lines before the process ends, so that the parent can show
    // them.
    std::fflush(stdout);
    kovtest::exitChild(failures == 0 ? 0 : 1);
}

TEST(DudTask, PassesRunAtEveryWakeUpAndTheRebootReasonIsKept) {
    // The child's output goes to a file that is read back and shown if the exit status is wrong; a
    // child that crashed or hung past the 120 seconds fails the same check.
    std::string const output = kovtest::makeTempDir("dud") + "/out";
    kovtest::Child child;
    ASSERT_TRUE(child.start({kovtest::selfPath(), "--kov-helper", "dudTask"}, {}, output));
    int const status = child.wait(120);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kovtest::readText(output);
}

TEST(DudTaskDeathTest, AHeapPeakOf60MiBIsFatal) {
    // The child points stdout at stderr because the death test matches stderr alone. The 60 MiB
    // are allocated before the daemon starts and held for up to 60 seconds, while a pass is
    // expected to end the process. Exit codes 0 and 1 mean that no such stop came. The pattern
    // uses (.|\n)* because a dot does not match a line break.
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            std::string const box = kovtest::makeBox();
            kernelBind(box.c_str());
            kovtest::startEvents();
            void* const peak = os::malloc(60u << 20);
            if (DiskUtilizationDaemon::GetInstance()->Initialize() != StatusCode::Success) {
                kovtest::exitChild(1);  // no task: nothing would check the peak
            }
            taskDelay(60 * sysClkRateGet());
            os::free(peak);
            kovtest::exitChild(0);
        },
        testing::ExitedWithCode(kExitFatal), "memHeapStats.maxBytesAlloc(.|\n)*\\(60 << 20\\)");
}
