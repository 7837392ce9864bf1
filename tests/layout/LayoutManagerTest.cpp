// The layout manager on a real pack of four images: its repair and copy tasks relay a zone out
// through zone 1 while tasks write to it, a restart request stops a running copy, the section copy
// keeps the asked number of sections in flight, the write hooks wait only for overlapping copy
// slots, and a fast resync points a zone at a returning disk.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "diskpack/DiskPackExpunge.h"
#include "diskpack/DiskPackManager.h"
#include "layout/LayoutManager.h"
#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "support/Helpers.h"
#include "support/NvramFault.h"
#include "support/RunCommand.h"
#include "support/TraceText.h"
#include "support/ZoneDataPathFixture.h"
#include "util/TimeBase.h"

namespace {

using namespace zonedata;

constexpr unsigned long kCluster = 4096;

class LayoutManagerTest : public ZoneDataPathTest {
  protected:
    void SetUp() override {
        ZoneDataPathTest::SetUp();
        static bool const started = [this] {
            testing::internal::CaptureStdout();
            StatusCode const status = lm->Initialize();
            testing::internal::GetCapturedStdout();
            return status == StatusCode::Success;
        }();
        ASSERT_TRUE(started);
        SystemManager::GetInstance()->markDiskPackLoaded(true);
        lmTraceVRBHFlow.SetTracing(true);
        priorityOverride = 0;
        lm->ClearRestartRequest();
        lm->ReleaseRebuild();
    }

    // The pack goes as an unload takes it: the rebuild pass a test's relayout or patch started
    // (which may still be scanning the zones) is held and waited for first.
    void TearDown() override {
        EXPECT_TRUE(
            kovtest::eventually([&] { return !lm->RelayoutInProgress() && !lm->PatchQueued(); }, 120));
        lm->HoldRebuild();
        SystemManager::GetInstance()->markDiskPackLoaded(false);
        lmTraceVRBHFlow.SetTracing(false);
        zm->setStripingThreshold(50);
        priorityOverride = 0;
        ZoneDataPathTest::TearDown();
    }

    Entry zoneOne() { return record(1); }

    // The daemon's cached zone counts as its calculation on these figures leaves them. It then
    // holds no pack, so that the rebuild's own recalculations leave them as they are.
    static void cachedZoneCounts(unsigned long potential, unsigned long allocated) {
        DiskUtilizationDaemon* const dud = DiskUtilizationDaemon::GetInstance();
        testing::internal::CaptureStdout();
        EXPECT_EQ(dud->LoadDiskPack(), StatusCode::Success);
        DiskUtilizationDaemon::ZoneFigures zones;
        zones.potential = potential;
        zones.allocated = allocated;
        dud->Update(zones, DiskUtilizationDaemon::ClusterFigures{}, false);
        EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);
        testing::internal::GetCapturedStdout();
    }

    // Answers once the repair task has served every request posted before the call: it serves its
    // queue in order, and a request it does not know only prints its refusal.
    bool servedSoFar(int seconds = 120) {
        LMRequest fence;
        fence.id = static_cast<LMRequest::Id>(99);
        if (msgQSend(lm->RequestQueue(), reinterpret_cast<char const*>(&fence), sizeof fence, WAIT_FOREVER,
                     MSG_PRI_NORMAL) != OK) {
            return false;
        }
        return kovtest::eventually([&] { return lm->QueuedRequests() == 0; }, seconds);
    }

    // A Mirrored source zone holding `data` at offset 0 and a Mirrored destination, for a set copied
    // by hand; the failed copies' repair requests post nothing (the caller sets the pack back).
    std::pair<unsigned long, unsigned long> copyPair(std::vector<uint8_t>& data) {
        SystemManager::GetInstance()->markDiskPackLoaded(false);
        unsigned long const src = build(Entry::Mirrored);
        unsigned long const dest = build(Entry::Mirrored);
        EXPECT_EQ(write(src, 0, data), StatusCode::Success);
        return {src, dest};
    }

    static bool empty(Entry const& entry) {
        for (unsigned s = 0; s < Entry::kSlots; ++s) {
            if (uint16_t(entry.LogicalDisk[s]) != 0 || uint32_t(entry.Region[s]) != 0) {
                return false;
            }
        }
        return true;
    }

    bool allocated(unsigned short disk, unsigned long region) {
        IOTracker iot(IOTracker::ReadOnly);
        bool answer = false;
        EXPECT_EQ(rm->IsAllocated(disk, region, answer, iot), StatusCode::Success);
        return answer;
    }

    // The relayout the "relayout" command asks for has run: the record's every slot has a region.
    bool relaidOut(unsigned long zone) {
        if (lm->RelayoutInProgress() || lm->PatchQueued()) {
            return false;
        }
        Entry const entry = record(zone);
        for (unsigned s = 0; s < entry.GetRegionCount(); ++s) {
            if (uint32_t(entry.Region[s]) == 0) {
                return false;
            }
        }
        return true;
    }

    // The region cache's check of every clean cached range against its region: its result and report.
    std::pair<StatusCode, std::string> cacheCheck() {
        std::ostringstream out;
        StatusCode const result = rmdt.internalConsistencyCheck(out, false);
        return {result, out.str()};
    }

    // A Mirrored zone relaid out while a task runs `round` over and over: the relayout's output,
    // how many rounds ran. A relayout or task that does not end ends the process.
    std::pair<std::string, unsigned> relayoutBeside(char const* task, std::function<void()> const& round) {
        unsigned long const zone = build(Entry::Mirrored);
        Entry const before = record(zone);
        std::atomic<bool> stop{false};
        std::atomic<bool> running{true};
        std::atomic<unsigned> rounds{0};
        kovtest::spawnTask(task, [&] {
            while (!stop) {
                round();
                ++rounds;
                taskDelay(0);
            }
            running = false;
        });
        testing::internal::CaptureStdout();
        EXPECT_EQ(kovtest::runCommand("relayout " + std::to_string(zone)).first, 0);
        bool const done = kovtest::eventually([&] { return relaidOut(zone); }, 120);
        stop = true;
        bool const ended = kovtest::eventually([&] { return !running; }, 120);
        std::string const captured = unstamped(testing::internal::GetCapturedStdout());
        kovtest::exitIfLockedUp(done && ended, "relayout done " + std::to_string(done) + ", " + task +
                                                   " ended " + std::to_string(ended) + "\n" + captured);
        // What "Relayout of Zone N complete" reports, read from the tables: the task's own console
        // lines may tear that line apart.
        EXPECT_FALSE(record(zone).Matches(before)) << "the zone has new regions\n" << captured;
        EXPECT_TRUE(empty(zoneOne())) << captured;
        return {captured, rounds.load()};
    }

    // The next `command` on slot s's region of the zone answers `status` after `delayMs` (two
    // seconds unless told) of the box's clock; the disk's slot, for sataFaultClear.
    int slowOnce(unsigned long zone, unsigned s, uint32_t command, uint32_t status, uint32_t delayMs = 2000) {
        auto const [first, last] = sectorsOf(zone, s);
        SataFault fault;
        fault.status = status;
        fault.delayMs = delayMs;
        fault.hasRange = true;
        fault.firstLba = first;
        fault.lastLba = last;
        fault.commands = {command};
        fault.remaining = 1;
        int const slot = uint16_t(record(zone).LogicalDisk[s]);
        EXPECT_TRUE(sataFaultInject(slot, fault));
        return slot;
    }

    // Sections in flight at most, from the set's own trace of sends and completions.
    static unsigned mostInFlight(std::string const& printed) {
        unsigned now = 0, most = 0;
        for (size_t at = 0; at < printed.size();) {
            size_t const end = printed.find('\n', at);
            std::string const line = printed.substr(at, end - at);
            if (line.find("CopySectionSet: Enqueued request") != std::string::npos) {
                most = std::max(most, ++now);
            } else if (line.find("CopySectionSet: Request completed") != std::string::npos) {
                --now;
            }
            at = end == std::string::npos ? printed.size() : end + 1;
        }
        return most;
    }
};

// Both copies (Mirrored) or the line's parity (HStripe4) agree with the cluster's data.
void expectRedundant(Entry const& entry, unsigned long o, std::vector<uint8_t> const& data,
                     std::function<std::vector<uint8_t>(int, uint64_t, uint64_t, uint64_t)> onDisk) {
    if (entry.GetRedundancy() == Entry::Mirrored) {
        unsigned const s = unsigned(o / R);
        EXPECT_EQ(onDisk(uint16_t(entry.LogicalDisk[s]), uint32_t(entry.Region[s]), o % R, kCluster), data);
        EXPECT_EQ(
            onDisk(uint16_t(entry.LogicalDisk[24 + s]), uint32_t(entry.Region[24 + s]), o % R, kCluster),
            data);
        return;
    }
    unsigned const dw = 3, groups = 24 / dw;
    unsigned long const group = o / (dw * R);
    unsigned long const inLine = (o % (dw * R)) / (dw * kCluster) * kCluster;
    std::vector<uint8_t> parity(kCluster);
    for (unsigned c = 0; c < dw; ++c) {
        unsigned const s = unsigned(group + c * groups);
        std::vector<uint8_t> const column =
            onDisk(uint16_t(entry.LogicalDisk[s]), uint32_t(entry.Region[s]), inLine, kCluster);
        for (size_t i = 0; i < kCluster; ++i) {
            parity[i] ^= column[i];
        }
    }
    unsigned const p = unsigned(24 + group);
    EXPECT_EQ(onDisk(uint16_t(entry.LogicalDisk[p]), uint32_t(entry.Region[p]), inLine, kCluster), parity)
        << "offset " << o;
}

// A Mirrored zone relaid out (as HStripe4 with striping always allowed, or as Mirrored) while two
// tasks write random clusters to it and one slot answers slowly: every cluster holds its last
// write, zone 1 is empty, the old regions are free but the retired one, and the zone keeps its
// number and state bits.
TEST_F(LayoutManagerTest, AZoneRelaidOutUnderWritesKeepsEveryLastWrite) {
    struct Case {
        unsigned stripeThreshold;
        Entry::RedundancyType expected;
    };
    for (Case const c : {Case{0, Entry::HStripe4}, Case{50, Entry::Mirrored}}) {
        zm->setStripingThreshold(uint8_t(c.stripeThreshold));
        unsigned long const zone = build(Entry::Mirrored);
        Entry const before = record(zone);
        SataFault slow;
        slow.delayMs = 1;
        slow.commands = {kSataCmdReadSg, kSataCmdWriteSg};
        sataFaultInject(2, slow);

        std::mutex shadowLock;
        std::map<unsigned long, std::vector<uint8_t>> last;
        std::atomic<bool> stop{false};
        std::atomic<unsigned> running{0};
        std::atomic<unsigned> failures{0};
        for (unsigned w = 0; w < 2; ++w) {
            ++running;
            kovtest::spawnTask("tLMWriter", [&, w] {
                std::mt19937 random(w + 7);
                while (!stop) {
                    // Writer w owns the clusters c with c % 2 == w: no two writes race for one.
                    unsigned long const o = (random() % (Z / kCluster / 2) * 2 + w) * kCluster;
                    std::vector<uint8_t> data = pattern(kCluster, random());
                    if (write(zone, o, data) != StatusCode::Success) {
                        ++failures;
                    }
                    std::lock_guard<std::mutex> hold(shadowLock);
                    last[o] = data;
                }
                --running;
            });
        }
        ASSERT_TRUE(kovtest::eventually([&] { return last.size() > 20; }));
        testing::internal::CaptureStdout();
        auto const [answer, printed] = kovtest::runCommand("relayout " + std::to_string(zone));
        EXPECT_EQ(answer, 0) << printed;
        Entry const marked = record(zone);
        bool const done = kovtest::eventually([&] { return relaidOut(zone); }, 120);
        stop = true;
        ASSERT_TRUE(kovtest::eventually([&] { return running == 0; }));
        std::string const captured = unstamped(testing::internal::GetCapturedStdout());
        ASSERT_TRUE(done) << captured;
        sataFaultClear(2);
        EXPECT_NE(captured.find("Relayout of Zone " + std::to_string(zone) + " complete"), std::string::npos);
        EXPECT_EQ(failures, 0u);

        Entry const after = record(zone);
        EXPECT_EQ(after.GetRedundancy(), c.expected);
        EXPECT_EQ(uint32_t(after.ZoneNumber), zone);
        EXPECT_EQ(uint32_t(after.StateFlags), uint32_t(before.StateFlags));
        EXPECT_TRUE(empty(zoneOne()));
        for (unsigned s = 0; s < before.GetRegionCount(); ++s) {
            if (uint32_t(marked.Region[s]) == 0) {
                continue;  // the region the command's patch retired
            }
            bool reused = false;
            for (unsigned t = 0; t < after.GetRegionCount(); ++t) {
                reused |=
                    after.LogicalDisk[t] == before.LogicalDisk[s] && after.Region[t] == before.Region[s];
            }
            if (!reused) {
                EXPECT_FALSE(allocated(uint16_t(before.LogicalDisk[s]), uint32_t(before.Region[s]))) << s;
            }
        }
        for (auto& [o, data] : last) {
            std::vector<uint8_t> back(kCluster);
            ASSERT_EQ(read(zone, o, back), StatusCode::Success);
            EXPECT_EQ(back, data) << "offset " << o << " of " << c.expected;
            expectRedundant(after, o, data, [&](int slot, uint64_t region, uint64_t offset, uint64_t bytes) {
                return onDisk(slot, region, offset, bytes);
            });
        }
    }
}

// The region manager's external check run over and over beside a relayout: the relayout's last
// transaction rewrites every disk's metadata header and then frees regions, so a check that reads
// a header under the map lock must never hold out the free the relayout is waiting for.
TEST_F(LayoutManagerTest, ARelayoutBesideTheRegionChecksFinishes) {
    ASSERT_TRUE(rm->hasRecoverySpace());
    std::atomic<unsigned> failures{0};
    auto const [captured, checks] = relayoutBeside("tRMCheck", [&] {
        std::ostringstream out;
        failures += rm->externalConsistencyCheck(out) == StatusCode::Success ? 0 : 1;
    });
    EXPECT_GT(checks, 0u);
    EXPECT_EQ(failures, 0u);
}

// Expunges asked for over and over beside a relayout: the relayout's chunks hold the journal's
// flush lock while their transfers look their slots up under the DIS lock, so an expunge must not
// force a journal flush while it holds the DIS lock. The LD asked for is not in the pack: the
// worker still takes the DIS lock each time, and the relayout's disks stay.
TEST_F(LayoutManagerTest, ARelayoutBesideExpungesFinishes) {
    std::atomic<unsigned> unexpected{0};
    auto const [captured, rounds] = relayoutBeside("tExpunger", [&] {
        DiskPackManager::ExpungeParams params(9, 0, "BESIDE A RELAYOUT");
        unexpected += dpm->expunger().expungeLogicalDisk(&params) == StatusCode::DiskNotPresent ? 0 : 1;
    });
    EXPECT_GT(rounds, 0u);
    EXPECT_EQ(unexpected, 0u);
}

// A patch of another zone stops a running relayout: zone 1 is emptied, the zone keeps its layout.
TEST_F(LayoutManagerTest, APatchDuringARelayoutStopsItsCopy) {
    unsigned long const zone = build(Entry::Mirrored);
    unsigned long const other = build(Entry::Mirrored);
    std::vector<uint8_t> data = pattern(kCluster, 3);
    ASSERT_EQ(write(zone, 5 * R, data), StatusCode::Success);
    delay(20);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kovtest::runCommand("relayout " + std::to_string(zone)).first, 0);
    bool const copying = kovtest::eventually([&] { return lm->RelayoutZoneCopied() == zone; }, 30);
    Entry const marked = record(zone);
    Entry const otherBefore = record(other);
    IOTracker iot(IOTracker::ReadWrite);
    lm->InitiateBackgroundPatch(other, 0, 0, iot);
    (void)iot.commit();  // the relayout's journal sync may have committed it already
    bool const stopped =
        kovtest::eventually([&] { return !lm->RelayoutInProgress() && empty(zoneOne()); }, 60);
    std::string const captured = unstamped(testing::internal::GetCapturedStdout());
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
    ASSERT_TRUE(copying && stopped) << captured;
    EXPECT_FALSE(record(other).Matches(otherBefore)) << "the other zone's region is marked";
    for (char const* line :
         {"Requesting restart of relayout due to InitiateBackgroundPatch()",
          "CopySection aborting since restart requested", "RelayoutZone: CopySectionSet failed"}) {
        EXPECT_NE(captured.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(empty(zoneOne())) << captured;
    EXPECT_TRUE(record(zone).Matches(marked)) << "the zone keeps its layout";
    auto const [checked, report] = cacheCheck();
    EXPECT_EQ(checked, StatusCode::Success) << report;
    std::vector<uint8_t> back(kCluster);
    ASSERT_EQ(read(zone, 5 * R, back), StatusCode::Success);
    EXPECT_EQ(back, data);
}

// Two patches before the repair task takes the first: both regions are marked, one LM_PATCH waits,
// and only the first zone is relaid out (the rebuild after it finds the other degraded).
TEST_F(LayoutManagerTest, OnePatchRequestWaitsAtATime) {
    unsigned long const first = build(Entry::Mirrored);
    unsigned long const second = build(Entry::Mirrored);
    Entry const before[] = {record(first), record(second)};
    ASSERT_EQ(taskSuspend(lm->RepairTask()), OK);
    for (unsigned long zone : {first, second}) {
        IOTracker iot(IOTracker::ReadWrite);
        lm->InitiateBackgroundPatch(zone, 0, 0, iot);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    // The suspended task may already hold the first request, taken but not yet handled.
    EXPECT_LE(lm->QueuedRequests(), 1);
    EXPECT_TRUE(lm->PatchQueued());
    EXPECT_FALSE(record(first).Matches(before[0]));
    EXPECT_FALSE(record(second).Matches(before[1]));
    testing::internal::CaptureStdout();
    ASSERT_EQ(taskResume(lm->RepairTask()), OK);
    bool const done = kovtest::eventually([&] { return relaidOut(first); }, 60);
    std::string const captured = unstamped(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(done) << captured;
    EXPECT_NE(captured.find("Performing re-layout of Zone " + std::to_string(first) + " (Priority 4/4)"),
              std::string::npos);
    EXPECT_EQ(captured.find("Performing re-layout of Zone " + std::to_string(second)), std::string::npos);
    EXPECT_EQ(lm->QueuedRequests(), 0) << "the second patch posted nothing";
}

// A repair asked while a relayout runs restarts the relayout and is not queued (the relayout's own
// pass follows it); the hold, asked while a pass runs, answers once that pass has stopped; a repair
// asked while held ends without a pass, and one asked once released runs its passes.
TEST_F(LayoutManagerTest, ARebuildIsNotRunBesideARelayoutNorWhileHeld) {
    unsigned long const zone = build(Entry::Mirrored);
    std::vector<uint8_t> data = pattern(kCluster, 6);
    ASSERT_EQ(write(zone, 2 * R, data), StatusCode::Success);
    delay(20);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kovtest::runCommand("relayout " + std::to_string(zone)).first, 0);
    bool const copying = kovtest::eventually([&] { return lm->RelayoutZoneCopied() == zone; }, 60);
    lm->InitiateBackgroundRepair();
    int const queued = lm->QueuedRequests();
    bool const done = servedSoFar();
    std::string captured = unstamped(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(copying && done) << captured;
    EXPECT_FALSE(lm->RelayoutInProgress());
    EXPECT_EQ(queued, 0) << "the repair beside the relayout posted nothing";
    EXPECT_EQ(countOf(captured, "Starting efficiency scan"), 1u) << "the relayout's own pass only\n"
                                                                 << captured;
    for (char const* line : {"LayoutManager rebuild already in progress, skipping.",
                             "CopySection aborting since restart requested"}) {
        EXPECT_NE(captured.find(line), std::string::npos) << line << "\n" << captured;
    }

    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }

    // The hold asked while a pass runs: the pass waits for the zone table this task holds.
    std::atomic<bool> holdAnswered{false};
    std::atomic<bool> runningAtAnswer{true};
    testing::internal::CaptureStdout();
    bool running = false;
    bool answeredEarly = false;
    {
        ExtendingLockObject::ExclusiveLockInstance table(&zm->TableLock());
        lm->InitiateBackgroundRepair();
        running = kovtest::eventually([&] { return lm->RebuildRunning(); }, 60);
        kovtest::spawnTask("tHoldRebuild", [&] {
            lm->HoldRebuild();
            runningAtAnswer = lm->RebuildRunning();
            holdAnswered = true;
        });
        answeredEarly = holdAnswered.load();
    }
    bool const holdDone = kovtest::eventually([&] { return holdAnswered.load(); }, 60);
    bool const served = servedSoFar();
    captured = unstamped(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(running && holdDone && served) << captured;
    EXPECT_FALSE(answeredEarly) << "the hold waits for the pass";
    EXPECT_FALSE(runningAtAnswer) << "the hold answers once the pass has stopped";
    EXPECT_EQ(countOf(captured, "Starting efficiency scan"), 1u) << "the pass ran once\n" << captured;
    EXPECT_EQ(countOf(captured, "Performing pass number"), 1u) << captured;

    struct Case {
        bool held;
        bool passes;
    };
    for (Case const c : {Case{true, false}, Case{false, true}}) {
        if (!c.held) {
            lm->ReleaseRebuild();
        }
        testing::internal::CaptureStdout();
        lm->InitiateBackgroundRepair();
        bool const answered = servedSoFar();
        captured = unstamped(testing::internal::GetCapturedStdout());
        ASSERT_TRUE(answered) << captured;
        EXPECT_EQ(captured.find("Starting efficiency scan") != std::string::npos, c.passes)
            << (c.held ? "held" : "released") << "\n"
            << captured;
    }
    std::vector<uint8_t> back(kCluster);
    ASSERT_EQ(read(zone, 2 * R, back), StatusCode::Success);
    EXPECT_EQ(back, data);
}

// Held (as an unload holds it), the repair task serves a patch request without relaying the zone
// out: the zone keeps its layout with the region marked (for the rebuild after ReleaseRebuild) and
// zone 1 stays empty.
TEST_F(LayoutManagerTest, AHeldManagerStartsNoRelayoutForAPatch) {
    unsigned long const zone = build(Entry::Mirrored);
    lm->HoldRebuild();
    testing::internal::CaptureStdout();
    EXPECT_EQ(kovtest::runCommand("relayout " + std::to_string(zone)).first, 0);
    Entry const marked = record(zone);
    bool const served = servedSoFar();
    std::string const captured = unstamped(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(served) << captured;
    EXPECT_EQ(captured.find("Performing re-layout of Zone"), std::string::npos) << captured;
    EXPECT_TRUE(record(zone).Matches(marked)) << "the zone keeps its layout";
    EXPECT_TRUE(empty(zoneOne()));
    lm->ReleaseRebuild();
}

// A patch's relayout that waits for the table when HoldRebuild is called: the hold answers only once
// the repair task has served the whole request (the copy stopped or done, zone 1 emptied), not while
// the relayout has still to allocate its regions.
TEST_F(LayoutManagerTest, HoldRebuildAnswersOnceThePatchItFoundIsServed) {
    unsigned long const zone = build(Entry::Mirrored);
    std::atomic<bool> answered{false};
    std::atomic<bool> oneEmptyAtAnswer{false};
    testing::internal::CaptureStdout();
    {
        ExtendingLockObject::SharedLockInstance table(&zm->TableLock());
        IOTracker iot(IOTracker::ReadWrite);
        lm->InitiateBackgroundPatch(zone, 0, 0, iot);
        (void)iot.commit();  // the mark commits in a transaction of its own: this one only releases
        // The repair task's relayout waits for the table behind this hold.
        ASSERT_TRUE(kovtest::eventually([&] { return zm->TableLock().HasWaiters(); }, 60));
        kovtest::spawnTask("tHolder", [&] {
            lm->HoldRebuild();
            // Among the console's lines: what the request prints after it is a fault.
            std::cout << "tHolder: the hold answered" << std::endl;
            Entry one;
            oneEmptyAtAnswer = zm->Table().RawLookupZone(1, one) == StatusCode::Success && empty(one);
            answered = true;
        });
        // The hold is raised (it asks the relayout to restart) before the table is let go.
        EXPECT_TRUE(kovtest::eventually([&] { return lm->RestartRequested(); }, 60));
    }
    bool const done = kovtest::eventually([&] { return answered.load(); }, 120);
    bool const served = done && servedSoFar();
    std::string const captured = unstamped(testing::internal::GetCapturedStdout());
    kovtest::exitIfLockedUp(done, "HoldRebuild did not answer\n" + captured);
    ASSERT_TRUE(served) << captured;
    size_t const answer = captured.find("tHolder: the hold answered\n");
    ASSERT_NE(answer, std::string::npos) << captured;
    std::string const after = captured.substr(answer);
    for (char const* line :
         {"Performing re-layout", "RelayoutZone", "CopySection", "Starting efficiency scan"}) {
        EXPECT_EQ(after.find(line), std::string::npos) << "the request went on after the answer\n"
                                                       << captured;
    }
    EXPECT_NE(captured.find("Performing re-layout of Zone " + std::to_string(zone)), std::string::npos)
        << "the relayout ran\n"
        << captured;
    EXPECT_TRUE(oneEmptyAtAnswer.load()) << captured;
    EXPECT_FALSE(lm->RelayoutInProgress());
    lm->ReleaseRebuild();
}

// A copy whose read answers only after two minutes of the box's clock (run a hundred times faster
// here): HoldRebuild waits past its first minute for the copy to stop, and answers with no relayout
// running and zone 1 empty.
TEST_F(LayoutManagerTest, HoldRebuildWaitsForACopySlowerThanAMinute) {
    unsigned long const zone = build(Entry::Mirrored);
    int const slot = slowOnce(zone, 0, kSataCmdReadSg, kSataOk, 120000);
    ASSERT_EQ(timeScaleSet(100), OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kovtest::runCommand("relayout " + std::to_string(zone)).first, 0);
    bool const copying = kovtest::eventually([&] { return lm->RelayoutZoneCopied() == zone; }, 30);
    lm->HoldRebuild();
    bool const running = lm->RelayoutInProgress();
    bool const oneEmpty = empty(zoneOne());
    EXPECT_EQ(timeScaleSet(1), OK);
    sataFaultClear(slot);
    std::string const captured = unstamped(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(copying) << captured;
    EXPECT_FALSE(running) << captured;
    EXPECT_TRUE(oneEmpty) << captured;
    lm->ReleaseRebuild();
}

// The section copy keeps `priority` sections in flight (0 as 1, 4 and above: all), or the console's
// override; an HStripe4 section is copied in chunks of whole stripe rows.
TEST_F(LayoutManagerTest, CopySectionSetKeepsItsPriorityOfSectionsInFlight) {
    unsigned long const src = build(Entry::Mirrored);
    unsigned long const dest = build(Entry::Mirrored);
    lm->RecordRelayoutSource(record(src));
    unsigned long offsets[24];
    for (unsigned i = 0; i < 24; ++i) {
        offsets[i] = i * R;
    }
    struct Case {
        unsigned priority;
        unsigned override;
        unsigned inFlight;
    };
    // Slow transfers: the set fills its slots before the first section completes, also under load.
    SataFault slow;
    slow.delayMs = 5;
    slow.commands = {kSataCmdReadSg, kSataCmdWriteSg};
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultInject(slot, slow);
    }
    for (Case const c :
         {Case{0, 0, 1}, Case{1, 0, 1}, Case{2, 0, 2}, Case{3, 0, 3}, Case{4, 0, 24}, Case{4, 2, 2}}) {
        if (c.override != 0) {
            EXPECT_EQ(kovtest::runCommand("lmPriority " + std::to_string(c.override)).first, 0);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(lm->CopySectionSet(src, dest, 24, offsets, 8192, false, c.priority), StatusCode::Success);
        std::string const captured = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_EQ(mostInFlight(captured), c.inFlight) << c.priority << "/" << c.override;
        std::string const overridden = "LM priority override in operation - priority fixed at 2";
        size_t const first = captured.find(overridden);
        EXPECT_EQ(first != std::string::npos, c.override != 0);
        if (first != std::string::npos) {
            EXPECT_EQ(captured.find(overridden, first + 1), std::string::npos) << "printed once per set";
        }
    }
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
    EXPECT_EQ(kovtest::runCommand("lmPriority 0").first, 0);
    EXPECT_EQ(kovtest::runCommand("lmPriority").first, -1);
    EXPECT_EQ(kovtest::runCommand("relayout 1 2"),
              (std::pair<int, std::string>{-1, "Syntax: relayout <ZoneNumber>\n"}));

    unsigned long const striped = build(Entry::HStripe4);
    lm->RecordRelayoutSource(record(striped));
    unsigned long one = 0;
    EXPECT_EQ(LayoutManager::ChunkBytes(3), 258048u);
    EXPECT_EQ(lm->CopySectionSet(striped, dest, 1, &one, R, false, 1), StatusCode::Success);
    LayoutManager::CopySlot const& slot = lm->SectionCopySlot(0);
    EXPECT_EQ(slot.end, R);
    EXPECT_EQ(slot.end - slot.start, R - 5 * 258048) << "five whole chunks, then the rest";
}

// A set of more sections than the set has status slots is refused whole, none of it sent; up to
// the limit every section is sent and answered.
TEST_F(LayoutManagerTest, ASectionSetLargerThanItsSlotsIsRefusedBeforeAnyIsSent) {
    unsigned long const src = build(Entry::Mirrored);
    unsigned long const dest = build(Entry::Mirrored);
    unsigned long offsets[256];
    for (unsigned i = 0; i < std::size(offsets); ++i) {
        offsets[i] = (i % 24) * R;
    }
    struct Case {
        unsigned count;
        bool refused;
    };
    for (Case const c : {Case{1, false}, Case{LayoutManager::kMaxSections, false},
                         Case{LayoutManager::kMaxSections + 1, true}, Case{200, true}, Case{255, true}}) {
        testing::internal::CaptureStdout();
        StatusCode const status =
            lm->CopySectionSet(src, dest, static_cast<unsigned char>(c.count), offsets, 4096, false, 4);
        std::string const captured = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_EQ(status == StatusCode::InternalError, c.refused) << c.count << ": " << status;
        EXPECT_EQ(countOf(captured, "CopySectionSet: Enqueued request"), c.refused ? 0 : c.count) << c.count;
        EXPECT_EQ(countOf(captured, "CopySectionSet: Request completed"), c.refused ? 0 : c.count) << c.count;
        EXPECT_EQ(captured.find("sections for Zone") != std::string::npos, c.refused) << captured;
    }
}

// A relayout request whose mark is not committed is answered as failed.
TEST_F(LayoutManagerTest, ARelayoutRequestWhoseCommitFailsIsAnsweredAsFailed) {
    unsigned long const zone = build(Entry::Mirrored);
    SystemManager::GetInstance()->markDiskPackLoaded(false);  // the mark alone: no relayout starts
    std::pair<int, std::string> answer;
    {
        kovtest::RefusedNvram refused;
        answer = kovtest::runCommand("relayout " + std::to_string(zone));
    }
    SystemManager::GetInstance()->markDiskPackLoaded(true);
    auto const& [result, out] = answer;
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find("Relayout request not committed: StatusCode::WriteError"), std::string::npos) << out;
}

// A sector unreadable on both copies stops the set, or arrives as zeros with zero fill.
TEST_F(LayoutManagerTest, ZeroFillReplacesOnlyTheUnreadableSector) {
    std::vector<uint8_t> data = pattern(65536, 4);
    auto const [src, dest] = copyPair(data);
    Entry const entry = record(src);
    for (unsigned s : {0u, 24u}) {
        uint64_t const sector = uint32_t(entry.Region[s]) * kStride + 3;
        unreadable(uint16_t(entry.LogicalDisk[s]), sector, sector);
    }
    unsigned long zero = 0;
    for (bool fill : {false, true}) {
        lm->RecordRelayoutSource(record(src));
        lm->ClearRestartRequest();
        testing::internal::CaptureStdout();
        StatusCode const copied = lm->CopySectionSet(src, dest, 1, &zero, 65536, fill, 1);
        std::string const captured = testing::internal::GetCapturedStdout();
        EXPECT_EQ(copied == StatusCode::Success, fill) << captured;
    }
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
    std::vector<uint8_t> expected = data;
    std::memset(expected.data() + 3 * 512, 0, 512);
    std::vector<uint8_t> back(65536);
    ASSERT_EQ(read(dest, 0, back), StatusCode::Success);
    EXPECT_EQ(back, expected);
    lm->ClearRestartRequest();
    SystemManager::GetInstance()->markDiskPackLoaded(true);
}

// A copy's write into the destination fails while a journal flush waits for the chunk's hold of
// "rJ2Flush": the failed copy's region is still marked unusable, and both the set and the flush end.
TEST_F(LayoutManagerTest, ACopyWriteFailingUnderAWaitingFlushMarksItsRegionAndEnds) {
    std::vector<uint8_t> data = pattern(65536, 6);
    auto const [src, dest] = copyPair(data);
    lm->RecordRelayoutSource(record(src));
    lm->ClearRestartRequest();
    // The first copy's write waits long enough for the flush to queue behind the chunk, then fails.
    slowOnce(dest, 0, kSataCmdWriteSg, kSataMediaError);

    J2Manager* const j2 = J2Manager::GetInstance();
    std::atomic<bool> setDone{false};
    std::atomic<bool> flushQueued{false};
    std::atomic<bool> flushed{false};
    kovtest::spawnTask("tCopySet", [&, src = src, dest = dest] {
        unsigned long zero = 0;
        (void)lm->CopySectionSet(src, dest, 1, &zero, 65536, false, 1);  // the mark is what is checked
        setDone = true;
    });
    kovtest::spawnTask("tFlushWait", [&] {
        if (kovtest::eventually([&] { return j2->flushLockRef().isLocked(); }, 60)) {
            flushQueued = true;
            j2->forceFlush(false);
        }
        flushed = true;
    });
    bool const ended = kovtest::eventually([&] { return setDone && flushed; }, 120);
    if (!ended) {
        // Locked up: nothing else this process could run would end.
        std::fprintf(stderr, "copy set done %d, flush done %d\n", int(setDone.load()), int(flushed.load()));
        std::_Exit(1);
    }
    EXPECT_TRUE(flushQueued) << "the flush met the chunk's hold";
    EXPECT_EQ(uint32_t(record(dest).Region[0]), 0u) << "the failed copy's region is marked unusable";
    std::vector<uint8_t> back(65536);
    ASSERT_EQ(read(dest, 0, back), StatusCode::Success);
    EXPECT_EQ(back, data) << "the other copy holds the chunk";
    lm->ClearRestartRequest();
    SystemManager::GetInstance()->markDiskPackLoaded(true);
}

// Three tasks against each other: a chunk copy whose source read is slow, a transaction that takes
// a lock the chunk's transfers need exclusively while that read runs and commits only once a forced
// flush holds "lJ2Soft" and waits for the chunk's "rJ2Flush". The lock is the region map (a
// region-loss mark) or the DIS lock (a move of a region-manager metadata copy, as the error policy
// makes one under write errors). The chunk must not wait for either inside its journal hold: the
// transaction's commit waits for the flush, which waits for the chunk.
TEST_F(LayoutManagerTest, AChunkBesideAnExclusiveTransactionAndAForcedFlushEnds) {
    struct Case {
        char const* lock;
        std::function<StatusCode(unsigned short, IOTracker&)> take;
    };
    Case const cases[] = {
        {"region map",
         [&](unsigned short disk, IOTracker& iot) { return rm->IncrementBadRegionCount(disk, iot); }},
        {"DIS",
         [&](unsigned short disk, IOTracker& iot) {
             unsigned long lba0 = 0, lba1 = 0;
             DiskPackManager* const pack = DiskPackManager::GetInstance();
             StatusCode const got = pack->getRMLBA(disk, lba0, lba1);
             return got != StatusCode::Success ? got : pack->updateRMLBA(iot, disk, lba0, lba1);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.lock);
        std::vector<uint8_t> data = pattern(65536, 7);
        auto const [src, dest] = copyPair(data);
        lm->RecordRelayoutSource(record(src));
        lm->ClearRestartRequest();
        unsigned short const disk = uint16_t(record(dest).LogicalDisk[0]);
        // Whichever copy the chunk reads answers late but well.
        int const slowed[] = {slowOnce(src, 0, kSataCmdReadSg, kSataOk),
                              slowOnce(src, 24, kSataCmdReadSg, kSataOk)};

        J2Manager* const j2 = J2Manager::GetInstance();
        std::atomic<bool> setDone{false};
        std::atomic<bool> taken{false};
        std::atomic<bool> committed{false};
        std::atomic<bool> flushed{false};
        StatusCode takeStatus = StatusCode::LastStatusCode;
        StatusCode commitStatus = StatusCode::LastStatusCode;
        kovtest::spawnTask("tCopySet", [&, src = src, dest = dest] {
            unsigned long zero = 0;
            (void)lm->CopySectionSet(src, dest, 1, &zero, 65536, false, 1);  // the copy is read back below
            setDone = true;
        });
        kovtest::spawnTask("tExclusive", [&] {
            IOTracker iot(IOTracker::ReadWrite);
            if (kovtest::eventually([&] { return j2->flushLockRef().isLocked(); }, 60)) {
                takeStatus = c.take(disk, iot);
                taken = true;
                (void)kovtest::eventually([&] { return j2->softLockRef().isLocked() || flushed; }, 60);
            }
            commitStatus = iot.commit();
            committed = true;
        });
        kovtest::spawnTask("tFlushWait", [&] {
            if (kovtest::eventually([&] { return taken.load(); }, 60)) {
                j2->forceFlush(false);
            }
            flushed = true;
        });
        bool const ended = kovtest::eventually([&] { return setDone && committed && flushed; }, 120);
        kovtest::exitIfLockedUp(ended, std::string(c.lock) + ": copy set done " + std::to_string(setDone) +
                                           ", commit done " + std::to_string(committed) + ", flush done " +
                                           std::to_string(flushed));
        for (int slot : slowed) {
            sataFaultClear(slot);
        }
        EXPECT_TRUE(taken) << "the transaction met the chunk's journal hold";
        EXPECT_EQ(takeStatus, StatusCode::Success);
        EXPECT_EQ(commitStatus, StatusCode::Success);
        std::vector<uint8_t> back(65536);
        ASSERT_EQ(read(dest, 0, back), StatusCode::Success);
        EXPECT_EQ(back, data) << "the chunk was copied";
        lm->ClearRestartRequest();
        SystemManager::GetInstance()->markDiskPackLoaded(true);
    }
}

// A write waits for a copy slot whose chunk it reaches (ending exactly at its start included) and
// not for one it begins at the end of; writes to zone 1 or with no relayout never wait. The chunk
// is a real section copy's, held by a slow read of the source.
TEST_F(LayoutManagerTest, WritesWaitOnlyForCopySlotsTheyOverlap) {
    uint32_t const start = uint32_t(2 * R), end = uint32_t(2 * R + 65536);
    for (auto const& [offset, meets] : {std::pair<unsigned long, bool>{start - 8192, true},
                                        {start - 8193, false},
                                        {end, false},
                                        {end - 1, true},
                                        {start + 4096, true}}) {
        EXPECT_EQ(LayoutManager::WriteMeetsChunk(offset, 8192, start, end), meets) << offset;
    }

    std::vector<uint8_t> data = pattern(65536, 8);
    auto const [src, dest] = copyPair(data);
    struct Case {
        unsigned long writeZone;
        unsigned long offset;
        bool relayout;
        bool waits;
    };
    for (Case const c :
         {Case{src, start - 8192, true, true}, Case{src, end, true, false},
          Case{src, start + 4096, true, true}, Case{1, start, true, false}, Case{src, start, false, false}}) {
        lm->RecordRelayoutSource(record(src));
        lm->ClearRestartRequest();
        if (c.relayout) {
            lm->BeginRelayout(src);
            lm->StartRelayoutCopy(src);
        }
        // Whichever copy the chunk reads answers late but well.
        int const slowed[] = {slowOnce(src, 2, kSataCmdReadSg, kSataOk),
                              slowOnce(src, 26, kSataCmdReadSg, kSataOk)};
        auto const reads = [&] {
            return sataCounters(slowed[0]).byCommand[kSataCmdReadSg] +
                   sataCounters(slowed[1]).byCommand[kSataCmdReadSg];
        };
        uint64_t const readsBefore = reads();
        std::atomic<bool> copied{false};
        kovtest::spawnTask("tCopySet", [&, src = src, dest = dest] {
            unsigned long section = start;
            (void)lm->CopySectionSet(src, dest, 1, &section, 65536, false,
                                     1);  // the wait is what is looked at
            copied = true;
        });
        // The chunk's slot is held from before its read is sent until its write ends.
        ASSERT_TRUE(kovtest::eventually([&] { return reads() != readsBefore || copied; }, 60));
        std::atomic<bool> passed{false};
        kovtest::spawnTask("tLMHook", [&] {
            DataWindow window(8192, 0, 8192);
            lm->AvoidRepairOverlap(c.writeZone, c.offset, window);
            passed = true;
        });
        bool const early = kovtest::eventually([&] { return passed.load(); }, 0.2);
        bool const held = !copied;
        EXPECT_TRUE(kovtest::eventually([&] { return passed && copied; }, 60));
        for (int slot : slowed) {
            sataFaultClear(slot);
        }
        lm->EndRelayout();
        EXPECT_TRUE(held) << "the chunk was still held when the write came";
        EXPECT_EQ(early, !c.waits) << c.writeZone << " " << c.offset;
    }
    SystemManager::GetInstance()->markDiskPackLoaded(true);
}

// A fast resync moves the slots on the old disk to the new one in one transaction, refuses a zone
// written since, and only stamps the zone when a region is taken on the new disk.
TEST_F(LayoutManagerTest, ResyncPointsTheZoneAtTheReturningDisk) {
    unsigned long const zone = build(Entry::Mirrored);  // copies on disks 0 and 1
    std::vector<uint8_t> data = pattern(kCluster, 5);
    ASSERT_EQ(write(zone, 0, data), StatusCode::Success);
    Entry const before = record(zone);
    unsigned long const written = uint32_t(before.LastWrittenTimestamp);

    lm->ResyncZone(zone, 1, 2, written);
    EXPECT_TRUE(record(zone).Matches(before)) << "written at sinceTime: refused";

    lm->ResyncZone(zone, 1, 2, written + 1);
    Entry const moved = record(zone);
    for (unsigned s = 24; s < 48; ++s) {
        EXPECT_EQ(uint16_t(moved.LogicalDisk[s]), 2u);
        EXPECT_EQ(uint32_t(moved.Region[s]), uint32_t(before.Region[s]));
        EXPECT_TRUE(allocated(2, uint32_t(before.Region[s])));
    }

    {
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(rm->SetAsAllocated(3, uint32_t(before.Region[30]), iot), StatusCode::Success);
        ASSERT_EQ(iot.commit(), StatusCode::Success);
    }
    lm->ResyncZone(zone, 2, 3, ~0ul >> 1);
    Entry const stamped = record(zone);
    EXPECT_TRUE(stamped.Matches(moved)) << "a region taken on the new disk: no move";
    EXPECT_GE(uint32_t(stamped.LastWrittenTimestamp), written);
    EXPECT_FALSE(allocated(3, uint32_t(before.Region[24])));
}

// Metadata writes to a VStripe3 zone leave its rows and parity cached in the region cache; the
// relayout frees those regions, and no range of them stays cached: the cache's check reads every
// clean range again, which fails for a region no longer allocated.
TEST_F(LayoutManagerTest, ARelayoutLeavesNoCachedRangeOfTheRegionsItFrees) {
    unsigned long const zone = build(Entry::VStripe3);
    std::vector<std::pair<unsigned long, std::vector<uint8_t>>> written;
    for (unsigned i = 0; i < 6; ++i) {
        written.emplace_back(i * (Z / 6) + 8192, pattern(kCluster, 40 + i));
        DataStore store(written.back().second.data(), kCluster);
        DataWindow window(store, 0, kCluster);
        IOTracker iot(IOTracker::ReadWrite);
        iot.setMetaData();
        ASSERT_EQ(zm->WriteData(zone, written.back().first, window, iot), StatusCode::Success);
        ASSERT_EQ(iot.commit(), StatusCode::Success);
    }
    spill();
    Entry const before = record(zone);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kovtest::runCommand("relayout " + std::to_string(zone)).first, 0);
    bool const done = kovtest::eventually([&] { return relaidOut(zone); }, 120);
    std::string const captured = unstamped(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(done) << captured;
    Entry const after = record(zone);
    unsigned freed = 0;
    for (unsigned s = 0; s < before.GetRegionCount(); ++s) {
        freed += allocated(uint16_t(before.LogicalDisk[s]), uint32_t(before.Region[s])) ? 0 : 1;
    }
    EXPECT_GT(freed, 0u) << "the relayout gave regions back";
    auto const [checked, report] = cacheCheck();
    EXPECT_EQ(checked, StatusCode::Success) << report;
    for (auto& [o, data] : written) {
        std::vector<uint8_t> back(kCluster);
        ASSERT_EQ(read(zone, o, back), StatusCode::Success);
        EXPECT_EQ(back, data) << "offset " << o;
    }
    EXPECT_FALSE(after.Matches(before));
}

// A relayout whose switch of the two records NVRAM refuses keeps memory as the disks have it: the
// zone its old layout, zone 1 the new regions its first transaction committed. The next relayout
// gives those regions back before it takes its own, so none stays allocated to no zone.
TEST_F(LayoutManagerTest, ARelayoutAfterARefusedSwitchGivesBackWhatZoneOneHeld) {
    unsigned long const zone = build(Entry::Mirrored);
    // The copy's first read of either copy answers only after two minutes of the box's clock: the
    // refusal is in place before the copy can end and the records be switched.
    int const slow[] = {slowOnce(zone, 0, kSataCmdReadSg, kSataOk, 120000),
                        slowOnce(zone, 24, kSataCmdReadSg, kSataOk, 120000)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(kovtest::runCommand("relayout " + std::to_string(zone)).first, 0);
    bool const copying = kovtest::eventually([&] { return lm->RelayoutZoneCopied() == zone; }, 60);
    Entry const marked = record(zone);
    Entry const taken = zoneOne();
    // No flush first (the copy's chunk holds the journal's flush lock through its slow read): what
    // the relayout committed so far stays in NVRAM, stored before the refusal.
    EXPECT_EQ(nvramFaultSet("fail 1"), OK);
    EXPECT_EQ(timeScaleSet(100), OK);
    bool const passed =
        servedSoFar() &&
        kovtest::eventually([&] { return !lm->RebuildRunning() && !lm->RelayoutInProgress(); }, 120);
    Entry const held = zoneOne();
    Entry const kept = record(zone);
    EXPECT_EQ(nvramFaultSet(""), OK);
    EXPECT_EQ(timeScaleSet(1), OK);
    for (int slot : slow) {
        sataFaultClear(slot);
    }
    std::string captured = unstamped(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(copying && passed) << captured;
    EXPECT_NE(captured.find("Relayout of Zone " + std::to_string(zone) + " not committed"), std::string::npos)
        << captured;
    ASSERT_FALSE(empty(taken)) << captured;
    EXPECT_TRUE(held.Matches(taken)) << "zone 1 keeps the regions its committed record has\n" << captured;
    EXPECT_TRUE(kept.Matches(marked)) << "the zone keeps its layout\n" << captured;

    // The next relayout: a patch of the zone's second region (its first is already marked).
    testing::internal::CaptureStdout();
    {
        IOTracker iot(IOTracker::ReadWrite);
        lm->InitiateBackgroundPatch(zone, R, 0, iot);
        (void)iot.commit();  // the relayout's journal sync may have committed it already
    }
    bool const done =
        servedSoFar() && kovtest::eventually([&] { return relaidOut(zone) && !lm->RebuildRunning(); }, 120);
    captured = unstamped(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(done) << captured;
    EXPECT_TRUE(empty(zoneOne())) << captured;
    Entry const after = record(zone);
    std::string leaked;
    for (unsigned s = 0; s < held.GetRegionCount(); ++s) {
        uint16_t const disk = uint16_t(held.LogicalDisk[s]);
        uint32_t const region = uint32_t(held.Region[s]);
        if (region == 0 || !allocated(disk, region)) {
            continue;
        }
        bool used = false;
        for (unsigned t = 0; t < after.GetRegionCount(); ++t) {
            used |= after.LogicalDisk[t] == disk && uint32_t(after.Region[t]) == region;
        }
        if (!used) {
            leaked += " " + std::to_string(disk) + ":" + std::to_string(region);
        }
    }
    EXPECT_EQ(leaked, "") << "allocated to no zone\n" << captured;
}

}  // namespace

// The red capacity test and the automatic copy priorities, from their counts.
TEST(RebuildRules, RedCapacityAndCopyPriorities) {
    struct Red {
        unsigned long potential, allocated;
        bool red;
    };
    for (Red const c : {Red{100, 100, true}, Red{100, 99, false}, Red{0, 0, true}, Red{100, 120, true}}) {
        EXPECT_EQ(LayoutManager::RedCapacity(c.potential, c.allocated, 9500), c.red)
            << c.allocated << " of " << c.potential;
    }
    struct Priority {
        unsigned long physicalFree, allocated, potential;
        unsigned efficiency, fullDisk;
    };
    for (Priority const c :
         {Priority{30, 60, 100, 3, 4}, Priority{30, 80, 100, 1, 1}, Priority{20, 0, 100, 4, 4},
          Priority{30, 0, 0, 1, 1}, Priority{21, 77, 100, 1, 2}}) {
        EXPECT_EQ(LayoutManager::CopyPriority(c.physicalFree, c.allocated, c.potential, 19, 5), c.efficiency)
            << c.physicalFree << "/" << c.allocated << "/" << c.potential;
        EXPECT_EQ(LayoutManager::CopyPriority(c.physicalFree, c.allocated, c.potential, 4, 4), c.fullDisk)
            << c.physicalFree << "/" << c.allocated << "/" << c.potential;
    }
}

// A repair request runs the pass loop on the repair task: with nothing to do it prints its three
// lines; a Mirrored zone with an unusable region stays degraded while the capacity reads red, and
// is then relaid out in the first all-zones pass (the resync and metadata passes repair nothing and
// print no phase line), its data intact, the LEDs flashing from the repair to the end.
TEST_F(LayoutManagerTest, RepairRequestsRunTheRebuildPasses) {
    cachedZoneCounts(100, 1);
    auto rebuild = [&] {
        testing::internal::CaptureStdout();
        lm->InitiateBackgroundRepair();
        bool const done = servedSoFar();
        std::string const captured = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_TRUE(done) << captured;
        return captured;
    };
    std::string const idle = rebuild();
    size_t const start = idle.find("Starting efficiency scan\n");
    size_t const pass = idle.find("Performing pass number 1\n");
    size_t const none = idle.find("No changes required to reach optimum efficiency\n");
    EXPECT_TRUE(start != std::string::npos && start < pass && pass < none && none != std::string::npos)
        << idle;

    unsigned long const zone = build(Entry::Mirrored);
    std::vector<uint8_t> data = pattern(kCluster, 9);
    ASSERT_EQ(write(zone, 3 * R, data), StatusCode::Success);
    makeUnusable(zone, 3);
    cachedZoneCounts(100, 100);
    std::string const red = rebuild();
    EXPECT_EQ(red.find("has unusable Regions"), std::string::npos) << red;
    EXPECT_TRUE(record(zone).HasUnusableRegions());
    cachedZoneCounts(100, 1);
    std::string const repaired = rebuild();
    cachedZoneCounts(0, 0);
    std::string const line = "Zone " + std::to_string(zone) + " has unusable Regions - rebuilding\n";
    size_t const at = repaired.find(line);
    ASSERT_NE(at, std::string::npos) << repaired;
    EXPECT_EQ(repaired.find(line, at + 1), std::string::npos) << "repaired once";
    size_t const leds = repaired.find("LayoutManager starting LEDS flashing\n");
    EXPECT_LT(at, leds);
    EXPECT_LT(leds, repaired.find("LayoutManager stopping LEDS from flashing\n"));
    EXPECT_EQ(repaired.find("LayoutManager starting LEDS flashing", leds + 1), std::string::npos);
    EXPECT_EQ(repaired.find("Resync pass complete"), std::string::npos);
    EXPECT_EQ(repaired.find("Metadata pass complete"), std::string::npos);
    EXPECT_FALSE(record(zone).HasUnusableRegions());
    std::vector<uint8_t> back(kCluster);
    ASSERT_EQ(read(zone, 3 * R, back), StatusCode::Success);
    EXPECT_EQ(back, data);
}

// The efficiency verdicts: a MirrorOnly zone striped, a Mirrored zone where striping is allowed,
// and a MirrorOnly Mirrored zone that needs nothing.
TEST_F(LayoutManagerTest, CheckZoneForRelayoutVerdicts) {
    zm->setStripingThreshold(0);
    struct Case {
        Entry::RedundancyType kind;
        bool mirrorOnly;
        char const* line;  // nullptr: no relayout needed
    };
    for (Case const c :
         {Case{Entry::HStripe4, true, "CheckZoneForRelayout: MirrorOnly Zone currently Striped"},
          Case{Entry::Mirrored, false, "CheckZoneForRelayout: Better Zone type available"},
          Case{Entry::Mirrored, true, nullptr}}) {
        unsigned long zone = build(c.kind);
        if (c.mirrorOnly) {
            Entry entry = record(zone);
            entry.StateFlags = uint32_t(entry.StateFlags) | Entry::MirrorOnly;
            ASSERT_EQ(zm->UpdateZoneInMemoryHeld(zone, entry), StatusCode::Success);
        }
        bool need = false;
        testing::internal::CaptureStdout();
        EXPECT_EQ(lm->CheckZoneForRelayout(zone, need), StatusCode::Success);
        std::string const printed = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_EQ(need, c.line != nullptr) << printed;
        if (c.line != nullptr) {
            EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        }
        EXPECT_EQ(printed.find("DualRedundant"), std::string::npos) << printed;
    }
    bool need = true;
    EXPECT_EQ(lm->CheckZoneForRelayout(1, need), StatusCode::Success);
    EXPECT_FALSE(need);
}

// Rebalancing moves a zone off the disk with the fewest free regions while the most free disk holds
// more than half of them all; a relayout that frees nothing ends the loop instead of repeating it.
TEST_F(LayoutManagerTest, RebalancingMovesAZoneOffTheFullestDiskAndStopsWithoutProgress) {
    unsigned long zone = build(Entry::Mirrored);  // disks 0 and 1
    auto freeOn = [&](unsigned short disk) {
        IOTracker iot(IOTracker::ReadOnly);
        uint32_t free = 0;
        EXPECT_EQ(rm->GetFreeRegionCount(disk, free, iot), StatusCode::Success);
        return free;
    };
    // Free regions left: 60, 20 and 60 beside the third disk's 150 or more (above half).
    for (auto const& [disk, left] : {std::pair<unsigned short, uint32_t>{0, 60}, {1, 20}, {3, 60}}) {
        uint16_t const count = uint16_t(freeOn(disk) - left);
        std::vector<unsigned long> regions(count);
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(rm->AllocateRegions(disk, count, regions.data(), false, iot), StatusCode::Success);
        ASSERT_EQ(iot.commit(), StatusCode::Success);
    }
    ASSERT_EQ(freeOn(1), 20u);
    ASSERT_GT(freeOn(2), 150u);
    lmTraceVRBLFlow.SetTracing(true);
    Entry const before = record(zone);
    lm->HoldRebuild();  // every relayout returns at once, as while the pack unloads
    lm->ClearRestartRequest();
    testing::internal::CaptureStdout();
    lm->RebalanceDisks();
    std::string const stuck = unstamped(testing::internal::GetCapturedStdout());
    lm->ReleaseRebuild();
    EXPECT_NE(stuck.find("Rebalancing free Regions between disks\n"), std::string::npos) << stuck;
    EXPECT_TRUE(record(zone).Matches(before));
    EXPECT_EQ(freeOn(1), 20u);

    testing::internal::CaptureStdout();
    lm->RebalanceDisks();
    std::string const moved = unstamped(testing::internal::GetCapturedStdout());
    lmTraceVRBLFlow.SetTracing(false);
    EXPECT_FALSE(record(zone).UsesDisk(1)) << moved;
    EXPECT_EQ(freeOn(1), 44u);
    EXPECT_NE(moved.find("Unable to achieve free space balance over the available disks"), std::string::npos)
        << moved;
}
