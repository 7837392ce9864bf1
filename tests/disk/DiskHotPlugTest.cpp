// The hot-plug monitor on its real task: driver events posted on "/PNPMQ0" by the simulated driver
// become debounced "eHotplugDisk" words, and the disk manager takes the drives in and out.
#include <sstream>

#include "disk/SataDriverCalls.h"
#include "platform/Tasks.h"
#include "services/SystemContext.h"
#include "support/BlockErrors.h"
#include "support/ConsoleTap.h"
#include "support/DiskLayerFixture.h"

namespace {

class HotPlugTest : public DiskLayerTest {
  protected:
    void SetUp() override {
        DiskLayerTest::SetUp();
        joinEventLog();
        timeScaleSet(2);
        HotplugRecorder::Get().Clear();
    }

    static std::vector<HotplugRecorder::Word> words() { return HotplugRecorder::Get().Words(); }
    static bool wordsReach(size_t n, double seconds = 20) {
        return kovtest::eventually([n] { return words().size() >= n; }, seconds);
    }
    // Lets `ticks` of system time pass.
    static void wait(int ticks) { taskDelay(ticks); }
};

constexpr unsigned long kAdd = 1ul << 16;
constexpr unsigned long kRemove = 2ul << 16;

TEST_F(HotPlugTest, AnInsertionIsAddedTwoSecondsLaterAndTheDriveComesIntoService) {
    load();
    testing::internal::CaptureStdout();
    uint32_t inserted = tickGet();
    ASSERT_TRUE(sataInsert(1));
    ASSERT_TRUE(wordsReach(1));
    ASSERT_TRUE(kovtest::eventually([&] { return logged("DPM::hotPlug: SlotNumber = 1, op = ADD"); }));
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(words().size(), 1u);
    EXPECT_EQ(words()[0].word, kAdd | 1);
    EXPECT_GE(words()[0].tick - inserted, 2u * sysClkRateGet());
    size_t debounce = out.find("-------------- DEBOUNCING SYSTEM_ADD_DISK_EVENT for physical disk 1\n");
    size_t start = out.find("StartDebounce DriveNumber:  1OldState : 17NewState : 5\n");
    size_t add = out.find("-------------- CALLING SYSTEM_ADD_DISK_EVENT for physical disk 1\n");
    size_t drive = out.find("Drive 1 ", add);
    size_t journal = out.find(">>>> J2Manager::hotPlug: DriveNumber = 1, op = ADD\n");
    size_t pack = out.find("DPM::hotPlug: SlotNumber = 1, op = ADD\n");
    EXPECT_LT(debounce, start) << out;
    EXPECT_LT(start, add) << out;
    EXPECT_LT(add, drive) << out;
    EXPECT_LT(drive, journal) << out;
    EXPECT_LT(journal, pack) << out;
    EXPECT_NE(pack, std::string::npos) << out;
    EXPECT_TRUE(dm->DriveIsReady(1));
}

TEST_F(HotPlugTest, ARemovalIsPostedAtOnce) {
    load();
    uint32_t removed = tickGet();
    ASSERT_TRUE(sataRemove(2));
    ASSERT_TRUE(wordsReach(1));
    EXPECT_EQ(words()[0].word, kRemove | 2);
    EXPECT_LT(words()[0].tick - removed, 2u * sysClkRateGet());
    ASSERT_TRUE(kovtest::eventually([&] { return !dm->DriveIsReady(2); }));
    EXPECT_TRUE(kovtest::eventually([&] { return logged("DPM::hotPlug: SlotNumber = 2, op = REMOVE"); }));
}

// A second insertion while the first is debounced does not restart the debounce; a removal while
// it runs is dropped and the insertion still reported.
TEST_F(HotPlugTest, EventsDuringADebounceDoNotChangeIt) {
    // At real time the debounce lasts 2 s: room enough for the task to take the later events inside
    // it however loaded the machine. A restart shows as a new start tick, not in how late the word
    // is handed on, which depends on the 50-tick check and the event task's turn.
    timeScaleSet(1);
    DiskHotPlug::DebounceState const* state = DiskHotPlug::GetInstance()->GetDebounceState(1);
    ASSERT_NE(state, nullptr);
    wait(1);  // a start at tick 0 would read as idle
    ASSERT_TRUE(sataInsert(1));
    ASSERT_TRUE(kovtest::eventually([&] { return state->mStartTick != 0; }));
    uint32_t const started = state->mStartTick;
    EXPECT_EQ(state->mState, DiskHotPlug::DebounceState::kDebouncing);
    wait(6);  // a restart would take a later tick
    ASSERT_TRUE(sataEventPost(kSataEventInserted, 1));
    ASSERT_TRUE(sataEventPost(kSataEventRemoved, 1));
    // The task takes an event only after dispatching the one before: with the queue empty, the
    // second insertion has been handled.
    ASSERT_TRUE(kovtest::eventually([] { return msgQNumMsgs(HotPlugMsgQueue.load()) == 0; }));
    uint32_t const startAfter = state->mStartTick;
    ASSERT_LT(tickGet() - started, 2u * sysClkRateGet()) << "the events came after the debounce";
    EXPECT_EQ(startAfter, started);

    ASSERT_TRUE(wordsReach(1));
    EXPECT_EQ(words()[0].word, kAdd | 1);
    EXPECT_GE(words()[0].tick - started, 2u * sysClkRateGet());
    wait(4 * sysClkRateGet());
    EXPECT_EQ(words().size(), 1u) << "the removal during the debounce is dropped";
}

TEST_F(HotPlugTest, IgnoredAndUnknownEventsPostNothing) {
    kovtest::ConsoleTap console;
    ASSERT_TRUE(sataEventPost(7, 1));
    (void)SystemManager::GetInstance()
        ->beginHotPlugIgnore();  // a slot power operation's; the fixture ends it
    ASSERT_TRUE(sataInsert(1));
    ASSERT_TRUE(sataRemove(2));
    ASSERT_TRUE(sataEventPost(kSataEventStartFailure, 2));
    ASSERT_TRUE(kovtest::eventually([&] { return !kovtest::blockErrors(console.text()).empty(); }));
    wait(3 * sysClkRateGet());
    std::string out = console.text();
    EXPECT_TRUE(words().empty());
    EXPECT_NE(out.find("-------------- IGNORING HOT ADD ON SLOT 1 DUE TO SLOT POWER OPERATION\n"),
              std::string::npos);
    EXPECT_NE(out.find("-------------- IGNORING HOT REMOVE ON SLOT 2 DUE TO SLOT POWER OPERATION\n"),
              std::string::npos);
    std::vector<kovtest::BlockError> const reports = kovtest::blockErrors(out);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, "DISK START FAILURE");
    EXPECT_EQ(reports[0].status, kovtest::printed(StatusCode::DiskError));
    EXPECT_EQ(reports[0].slot, 2u);
}

// A slot power operation ends behind its own events in the driver's queue: they stay ignored however
// late the hot-plug task takes them (a loaded machine's), and an event after the end is handled. An
// end left over from an earlier operation ends none begun after it.
TEST_F(HotPlugTest, APowerOperationsOwnEventsStayIgnoredHoweverLateTheTaskTakesThem) {
    load();
    SystemContext* system = SystemContext::GetInstance();
    DiskHotPlug* monitor = DiskHotPlug::GetInstance();
    testing::internal::CaptureStdout();
    uint32_t const earlier = system->beginHotPlugIgnore();
    ASSERT_EQ(taskSuspend(monitor->GetTaskId()), OK);
    monitor->EndPowerOperation(earlier);
    uint32_t const operation = system->beginHotPlugIgnore();
    ASSERT_TRUE(sataRemove(2));
    ASSERT_TRUE(sataInsert(2));
    monitor->EndPowerOperation(operation);
    wait(8 * sysClkRateGet());
    EXPECT_TRUE(system->hotPlugIgnore()) << "ended before the task met the operation's events";
    ASSERT_EQ(taskResume(monitor->GetTaskId()), OK);
    ASSERT_TRUE(kovtest::eventually([&] { return !system->hotPlugIgnore(); }));
    ASSERT_TRUE(sataRemove(0));
    ASSERT_TRUE(wordsReach(1));
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("-------------- IGNORING HOT REMOVE ON SLOT 2 DUE TO SLOT POWER OPERATION\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("-------------- IGNORING HOT ADD ON SLOT 2 DUE TO SLOT POWER OPERATION\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(words().size(), 1u);
    EXPECT_EQ(words()[0].word, kRemove | 0);
}

// "setOvertemp now please".
int commandOvertemp(std::ostream& out) {
    char const* words[] = {"setOvertemp", "now", "please"};
    return setSystemOvertempCommand(3, const_cast<char**>(words), out);
}

// The halt keeps the scheduler and the pack's locks for good: each runs in a child of its own.
TEST_F(HotPlugTest, AnOverTemperatureAlarmHaltsTheSystemAndPowersTheSlotsOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            load();
            ASSERT_TRUE(sataEventPost(kSataEventOverTemperature, 0));
            ASSERT_TRUE(kovtest::eventually([] { return !sataSlotInfo(3).powered; }));
            SystemManager* system = SystemManager::GetInstance();
            EXPECT_EQ(system->powerState(), 2u);
            EXPECT_TRUE(system->hotPlugIgnore());
            for (int slot = 0; slot < 4; ++slot) {
                EXPECT_FALSE(sataSlotInfo(slot).powered) << slot;
            }
            EXPECT_EQ(DiskPowerManager::GetInstance()->WakeupSystem(0), 0u);
            EXPECT_FALSE(sataSlotInfo(0).powered);
            kovtest::exitChild(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(HotPlugTest, SetOvertempHaltsTheSystemWhateverItsArguments) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            load();
            timeScaleSet(60);
            std::ostringstream out;
            EXPECT_EQ(commandOvertemp(out), 0);
            EXPECT_EQ(out.str(), "System Temperature Threshold Crossing Alert has been commanded\n");
            EXPECT_EQ(SystemManager::GetInstance()->powerState(), 2u);
            EXPECT_EQ(DiskPowerManager::GetInstance()->state(), DiskPowerManager::POWERED_DOWN);
            EXPECT_FALSE(sataSlotInfo(0).powered);
            kovtest::exitChild(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(HotPlugTest, AnInsertionDuringTheLockoutReboots) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SystemManager::GetInstance()->setInStandby(true);  // as the standby locks hot plug out
            sataInsert(1);
            taskDelay(30 * sysClkRateGet());
        },
        testing::ExitedWithCode(3), "");
}

}  // namespace
