// The scavenger's task and commands: "scavenger" with its priority, stop and resume, its status and
// syntax error, the "perf" figures and their reset, the unload of a task suspended for
// "nobgthreads", and a map flag too large for the read buffer.
#include <gmock/gmock.h>

#include <optional>
#include <thread>

#include "ScavengerFixture.h"
#include "platform/Clock.h"
#include "snoop/Fcub.h"
#include "support/ModeKey.h"
#include "support/RunCommand.h"
#include "system/SystemManager.h"

using testing::HasSubstr;
using testing::Not;

namespace {

std::string scavengerCommand(std::vector<std::string> words) {
    std::vector<char*> argv;
    std::string name = "scavenger";
    argv.push_back(name.data());
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    std::ostringstream out;
    EXPECT_EQ(ShowScavengerStatusCommandHandler(int(argv.size()), argv.data(), out), 0);
    return out.str();
}

// No pack has been loaded by this test: the priority is the one remembered for the next job.
TEST(ScavengerCommand, PriorityIsShownSetAndAnUnknownNameRefused) {
    std::string const minimal = JobControlBlock::stringFromPri(JobControlBlock::MINIMAL);
    EXPECT_EQ(scavengerCommand({"pri"}), "scavenger priority is " + minimal + "\n");
    EXPECT_EQ(scavengerCommand({"primary"}), "scavenger priority is " + minimal + "\n");
    EXPECT_EQ(scavengerCommand({"pri", "foo"}), "specified priority is unrecognised\n");
    EXPECT_EQ(ClusterScavenger::GetInstance()->GetPriority(), JobControlBlock::MINIMAL);
    EXPECT_EQ(scavengerCommand({"pri", "nor"}),
              "scavenger priority is " + JobControlBlock::stringFromPri(JobControlBlock::NORMAL) + "\n");
    EXPECT_EQ(ClusterScavenger::GetInstance()->GetPriority(), JobControlBlock::NORMAL);
    scavengerCommand({"pri", "min"});
    EXPECT_EQ(scavengerCommand({"x"}),
              "error in syntax:\n"
              "scavenger [ resume | stop | pri [ min | red | rel | nor | ele | cri ] ]\n");
}

TEST(ScavengerCommand, TheStatusShowsTheStateTicksAndCountersInColumns) {
    std::string const status = scavengerCommand({});
    EXPECT_THAT(status, HasSubstr("showing current scavenger status:\nscavenger has "));
    EXPECT_THAT(status, HasSubstr("scavenger is active\n"));
    std::string const label = "clusters reclaimed since boot ";
    size_t const at = status.find(label);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(status.find('\n', at) - at, 92u) << "80 columns of label, 12 of value";
    EXPECT_THAT(status, HasSubstr("write path is "));
}

using scavtest::ScavengerPack;

class ScavengerTask : public ScavengerPack {
  protected:
    void SetUp() override {
        ScavengerPack::SetUp();
        taskResume(scavenger->GetTaskId());  // the task runs here
    }
    int task() { return scavenger->GetTaskId(); }
};

TEST_F(ScavengerTask, StopSuspendsTheTaskAtItsNextCheckAndResumeLetsItGoOn) {
    EXPECT_EQ(scavengerCommand({"stop"}), "scavenger is stopped\n");
    EXPECT_THAT(scavengerCommand({}), HasSubstr("scavenger is suspended\n"));
    scavenger->WakeUp();
    EXPECT_TRUE(kovtest::eventually([&] { return taskIsSuspended(task()) && !taskIsPended(task()); }));
    EXPECT_EQ(scavengerCommand({"resume"}), "scavenger is resumed\n");
    EXPECT_TRUE(kovtest::eventually([&] { return taskIsPended(task()); })) << "waiting for work again";
    EXPECT_THAT(scavengerCommand({}), HasSubstr("scavenger has started\nscavenger is active\n"));
}

TEST_F(ScavengerTask, TheTaskReclaimsWhatTheMonitorAddsAndWaitsAgain) {
    makeVolume();
    map(0, 4, 1);
    uint64_t const allocated = cm->AllocatedClusters();
    addDst(0, 32);
    EXPECT_TRUE(kovtest::eventually([&] { return cm->AllocatedClusters() == allocated - 4; }));
    EXPECT_TRUE(kovtest::eventually([&] { return dst->TableIsEmpty() && taskIsPended(task()); }));
}

TEST_F(ScavengerTask, UnloadReturnsForATaskSuspendedForNoBackgroundThreads) {
    SystemManager* const system = SystemManager::GetInstance();
    ASSERT_EQ(scavenger->UnloadDiskPack(), StatusCode::Success);
    std::optional<kovtest::ModeKey> noBgThreads(std::in_place, FlashConfigData::NoBgThreads);
    testing::internal::CaptureStdout();
    ASSERT_EQ(scavenger->LoadDiskPack(), StatusCode::Success);
    EXPECT_TRUE(kovtest::eventually([&] { return taskIsSuspended(task()) && !taskIsPended(task()); }));
    std::atomic<bool> returned{false};
    std::thread unload([&] {
        EXPECT_EQ(scavenger->UnloadDiskPack(), StatusCode::Success);
        returned = true;
    });
    EXPECT_TRUE(kovtest::eventually([&] { return returned.load(); }));
    unload.join();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("suspending tScavenger task"));
    noBgThreads.reset();
    ASSERT_TRUE(system->bgThreadsAllowed());
    ASSERT_EQ(scavenger->LoadDiskPack(), StatusCode::Success);
    EXPECT_TRUE(kovtest::eventually([&] { return taskIsPended(task()); }));
}

// A map block whose free units were written within the tick guard is read once and then waits, the
// task blocked, until the tick moves on: no wake-up is needed, and nothing is read meanwhile.
TEST_F(ScavengerTask, ABlockLeftForTheTickWaitsForTheNextTickInsteadOfBeingReadAgainAtOnce) {
    ASSERT_EQ(timeScaleSet(30), OK);  // the idle pause and the tick period shrink alike
    makeVolume();
    ScavengerTicker* const ticker = ScavengerTicker::GetInstance();
    map(kPartitionStart, 64, ticker->tick8);
    uint64_t const allocated = cm->AllocatedClusters();
    uint64_t const aborted = scavenger->GetNumClusterReclamationsAbortedDueToTimestampSinceBoot();
    writeBitmap(10, 10);
    ASSERT_TRUE(kovtest::eventually([&] {
        return scavenger->GetNumClusterReclamationsAbortedDueToTimestampSinceBoot() >= aborted + 10;
    }));
    uint64_t const blocks = scavenger->GetNumAllocBlocksCheckedSinceBoot();
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(task()); }));
    taskDelay(3 * ScavengerTicker::kTickSeconds * sysClkRateGet());  // three tick periods
    // A tick may wake the task for its one allowed look just as this samples it.
    EXPECT_TRUE(kovtest::eventually([&] { return taskIsPended(task()); }));
    EXPECT_LE(scavenger->GetNumAllocBlocksCheckedSinceBoot(), blocks + 1) << "read again at most once";
    EXPECT_TRUE(flagged());
    EXPECT_EQ(cm->AllocatedClusters(), allocated);

    ticker->IncreaseTick8(ScavengerTicker::kIdleTick8Step);  // the write path falls idle
    EXPECT_TRUE(
        kovtest::eventually([&] { return !flagged() && cm->AllocatedClusters() == allocated - 10; }, 60));
    ASSERT_EQ(timeScaleSet(1), OK);
}

TEST_F(ScavengerTask, PerfWithResetClearsEverySinceResetFigure) {
    makeVolume();
    map(kPartitionStart, 64, uint8_t(ScavengerTicker::GetInstance()->tick8 - 20));
    writeBitmap(10, 10);
    EXPECT_TRUE(kovtest::eventually([&] { return !flagged(); }));
    EXPECT_THAT(kovtest::runCommand("perf cs").second, HasSubstr("num reclamations"));
    EXPECT_NE(scavenger->SinceReset().clusterReclamations, 0u);
    EXPECT_THAT(kovtest::runCommand("perf cs -r").second, HasSubstr("resetting cs perf stats\n"));
    std::string const figures = kovtest::runCommand("perf cs").second;
    std::istringstream lines(figures.substr(figures.find("scavengings since last reset\n")));
    std::string line;
    std::getline(lines, line);
    unsigned counted = 0;
    while (std::getline(lines, line) && line.size() == 78) {
        EXPECT_EQ(line.substr(70), "       0") << line;
        ++counted;
    }
    EXPECT_EQ(counted, 19u);
}

// A FAT whose clusters are 512 blocks hands out the whole cluster as one flag: more than the
// 128-block read buffer holds.
TEST_F(ScavengerPack, AFlagLargerThanTheReadBufferIsPassedOverAndThePassIdles) {
    makeVolume();
    IOTracker iot(IOTracker::ReadWrite);
    abubs->LockExtending(iot);
    abubs->RemoveAbub(0, 0, iot);
    LbaRangesList fat;
    fat.insert(LbaRange(kBitmapLba, 1024));
    abubs->AddFcub(0, 0, fat, 512, false, iot);
    abubs->LockReleaseExtending();
    (void)iot.commitIfDirty();
    abubs->LockAndEraseAbub(iot);
    map(kPartitionStart, 8, 0);
    flag();
    uint32_t const blocks = scavenger->GetNumAllocBlocksCheckedSinceBoot();
    uint32_t result = 0;
    EXPECT_THAT(bitmapPass(&result),
                HasSubstr("blocks 512 on lun 0 partition 0: more blocks than the read buffer holds"));
    EXPECT_EQ(result, ClusterScavenger::kNoWork) << "idle: it slept before answering";
    EXPECT_EQ(scavenger->GetNumAllocBlocksCheckedSinceBoot(), blocks);
    EXPECT_TRUE(flagged());
}

}  // namespace
