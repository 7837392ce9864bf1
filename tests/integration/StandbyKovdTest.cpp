// Standby, resume and the over-temperature halt on a whole box with a loaded pack, at ten times
// the box's speed: the host's cable pulled and plugged back (kovbox link), the console's
// "standby" and "resume", a hot drive's alarm, and what the next start finds. Waits are for
// printed lines, with generous bounds; a lower bound on time is the only timed check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "layout/LayoutManager.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "services/scheduler/sched.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "system/HAManager.h"
#include "system/SystemManager.h"
#include "util/DataWindow.h"
#include "util/ExtendingLockObject.h"
#include "util/ThreadSafety.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

// The array started on the box argv[0] names with its pack loaded: 0, else 2 (no start) or 6 (no pack).
static int startWithPack(int argc, char** argv) {
    if (argc < 1 || kernelBind(argv[0]) != OK ||
        !SystemManager::GetInstance()->Initialize(false, false, false)) {
        return 2;
    }
    return SystemManager::GetInstance()->diskPackLoaded() ? 0 : 6;
}

// argv: the box. The array started as kovd starts it, a new firmware marked installed, then the
// host's cable pulled as the event task hears it; the handler reboots and does not return.
KOV_TEST_HELPER(firmwareThenLinkDown) {
    if (argc < 1 || kernelBind(argv[0]) != OK ||
        !SystemManager::GetInstance()->Initialize(false, false, false)) {
        return 2;
    }
    HAManager::GetInstance()->markFirmwareInstalled();  // as the firmware exchange marks a stored image
    SystemManager::GetInstance()->transportStateChangeEventHandler(1);
    return 4;
}

// argv: the box. A standby that lets the host be runs on a task of its own; once it is in, a safe
// reboot is asked for on this one. The reboot does not return.
KOV_TEST_HELPER(standbyThenSafeReboot) {
    if (argc < 1 || kernelBind(argv[0]) != OK ||
        !SystemManager::GetInstance()->Initialize(false, false, false)) {
        return 2;
    }
    SystemManager* const system = SystemManager::GetInstance();
    kovtest::spawnTask("tStandby", [system] {
        (void)system->standby(true, false);  // its lines are what the test reads
    });
    if (!kovtest::eventually([system] { return system->inStandby(); }, 120)) {
        return 5;
    }
    system->safeReboot();
}

// argv: the box. The array started with its pack loaded; a task holds the pack's DIS lock shared
// and then the journal's flush lock, as a relayout chunk does while it reads through the pack,
// until the standby's task waits inside one of its journal flushes, and only then reads; it lets
// both go when the standby waits for the DIS lock instead. The rebuild passes are held from the
// start's end. A standby without grace and its resume then run on a task of their own. 0 when both
// ended, the read done beside each flush.
KOV_TEST_HELPER(standbyBesideReadsUnderTheFlushLock) {
    if (int const failed = startWithPack(argc, argv); failed != 0) {
        return failed;
    }
    SystemManager* const system = SystemManager::GetInstance();
    J2Manager* const journal = J2Manager::GetInstance();
    std::atomic<TASK_ID> standbyTask{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<unsigned> reads{0};
    std::atomic<unsigned> failures{0};
    auto const standbyFlushes = [&] {
        TASK_ID const task = standbyTask.load();
        return task != 0 && taskIsPended(task) == TRUE && journal->softLockRef().isLocked();
    };
    ExtendingLockObject& dis = DiskPackManager::GetInstance()->disLock();
    // No rebuild pass runs beside the standby, which holds them too: the reader's holds and the
    // standby's flushes meet with nothing else waiting for the flush lock.
    LayoutManager::GetInstance()->HoldRebuild();
    std::atomic<bool> holding{false};
    kovtest::spawnTask("tFlushHolder", [&] {
        while (!stop) {
            bool letAFlushIn = false;
            {
                IOTracker iot(IOTracker::ReadOnly);
                ExtendingLockObject::SharedLockInstance pack(&dis, iot);
                LockObject::SharedLockInstance spillsOut(&journal->flushLockRef());
                holding = true;
                while (!stop && !standbyFlushes() && !dis.HasWaiters()) {
                    taskDelay(0);
                }
                if (stop) {
                    break;
                }
                // Otherwise the standby waits for the DIS lock.
                if (standbyFlushes()) {
                    DataWindow window(1, 512, 0, 512);
                    unsigned long lba = 4096;
                    failures +=
                        DiskPackManager::GetInstance()->readData(0, window, lba, iot) == StatusCode::Success
                            ? 0
                            : 1;
                    ++reads;
                    letAFlushIn = true;
                }
            }
            // The flush queued for the lock is handed it at the release; the holds are taken again
            // at once, queued behind it, so the standby's next flush cannot pass while none is held.
            // A flush still short of asking for the lock is waited for first.
            while (letAFlushIn && !stop && !journal->flushLockRef().isLocked() && standbyFlushes()) {
                taskDelay(0);
            }
        }
    });
    // The standby starts once the locks are held: its first flush too meets a read.
    if (!kovtest::eventually([&] { return holding.load(); }, 120)) {
        std::_Exit(8);
    }
    standbyTask = kovtest::spawnTask("tStandby", [&] {
        bool const slept = system->standby(true, true);
        system->resume(false);
        done = slept;
    });
    bool const ended = kovtest::eventually([&] { return done.load(); }, 120);
    stop = true;
    std::printf("standby ended %d, reads %u, failed reads %u\n", int(ended), reads.load(), failures.load());
    std::fflush(stdout);
    std::_Exit(ended && reads >= 3 && failures == 0 ? 0 : 7);  // a task locked up would hold the exit
}

namespace {

constexpr uint64_t kDiskBytes = 300000ull * 512;
constexpr int kTimeScale = 10;
char const kComplete[] = "***** SYSTEM STANDBY COMPLETE *****";
char const kResumed[] = "***** SYSTEM RESUME COMPLETE *****";

class StandbyKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, kDiskBytes);
        kovtest::useSmallRegions(mBox);
        std::ofstream(box::kernelFile(mBox, "timescale")) << kTimeScale << "\n";
        mKovd.start(mBox);
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.kill();
        }
        kovtest::removeBox(mBox);
    }

    std::string output() const { return mKovd.output(); }
    bool printed(std::string const& text, double seconds = 120) const {
        return eventually([&] { return output().find(text) != std::string::npos; }, seconds);
    }
    // A program of the box with these words: its output (and its status in `status`).
    std::string run(char const* program, std::vector<std::string> words, int* status = nullptr,
                    char const* file = "tool.out") const {
        words.insert(words.begin(), kovtest::programPath(program));
        std::string const out = mBox + "/../" + file;
        ::unlink(out.c_str());
        Child child;
        EXPECT_TRUE(child.start(words, {{"KOV_BOX", mBox}}, out));
        int const ended = child.wait(300);
        if (status != nullptr) {
            *status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
        }
        return readText(out);
    }
    std::string kov(std::vector<std::string> words, char const* file = "kov.out") const {
        return run("kov", std::move(words), nullptr, file);
    }
    void link(char const* state) const {
        int status = -1;
        run("kovbox", {"link", mBox, state}, &status);
        EXPECT_EQ(status, 0) << state;
    }
    std::string boxState(std::string const& key) const {
        BoxState state;
        EXPECT_TRUE(state.load(box::statePath(mBox)));
        return state.get(key);
    }
    bool slotsPowered(bool on) const {
        for (int slot = 0; slot < 4; ++slot) {
            if (boxState("slot" + std::to_string(slot) + ".power") != (on ? "1" : "0")) {
                return false;
            }
        }
        return true;
    }
    std::string leds() const { return run("kovbox", {"leds", mBox}); }
    // The NVRAM battery as the board was last told: "1" on, "0" off.
    std::string battery() const {
        std::string const text = readText(box::kernelFile(mBox, "battery"));
        return text.substr(0, text.find('\n'));
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
};

// The cable pulled with nothing staged: four seconds of pauses and the grace, then the disks
// down and the battery off (the journals are clean); plugged back, the array resumes.
TEST_F(StandbyKovd, ALinkDownSleepsAfterTheGraceAndALinkUpResumes) {
    auto const pulled = std::chrono::steady_clock::now();
    link("down");
    ASSERT_TRUE(printed(kComplete)) << output();
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pulled).count() * kTimeScale;
    EXPECT_GE(seconds, 33.0) << "34 s of box time: 4 s of pauses and 30 s of grace";
    std::string const slept = output();
    EXPECT_NE(kovtest::findLinesInOrder(
                  slept, {"System standby waiting for J1\n", "System standby has cleaned J1\n"}),
              std::string::npos)
        << slept;
    EXPECT_THAT(slept, HasSubstr("Waiting 30 seconds before power down disks\n"));
    EXPECT_THAT(slept, HasSubstr("System standby powering DOWN disks\n"));
    EXPECT_TRUE(eventually([&] { return slotsPowered(false); })) << output();
    EXPECT_THAT(leds(), HasSubstr("power off"));
    EXPECT_EQ(battery(), "0");

    link("up");
    ASSERT_TRUE(printed(kResumed)) << output();
    EXPECT_TRUE(eventually([&] { return slotsPowered(true); }, 60)) << output();
    EXPECT_EQ(battery(), "1");
    EXPECT_THAT(kov({"resume"}), Not(HasSubstr("Fatal")));
    EXPECT_TRUE(printed("System cannot be resumed, NOT IN STANDBY")) << output();
}

// The cable back within the grace: the standby undoes itself, the disks never went down and the
// battery is on again.
TEST_F(StandbyKovd, ALinkUpWithinTheGraceAbortsTheStandby) {
    link("down");
    ASSERT_TRUE(printed("Waiting 30 seconds before power down disks")) << output();
    link("up");
    ASSERT_TRUE(printed("***** SYSTEM STANDBY ABORTED *****")) << output();
    std::string const aborted = output();
    EXPECT_THAT(aborted, HasSubstr("Aborting because a transport came up \n"));
    EXPECT_THAT(aborted, Not(HasSubstr("System standby powering DOWN disks")));
    EXPECT_TRUE(slotsPowered(true));
    EXPECT_EQ(battery(), "1");
}

// The console's standby ignores the attached host; a second one at the same time is refused at
// once; the cable's return then resumes the array on the event task, which adopts the locks the
// console's task took.
TEST_F(StandbyKovd, AConsoleStandbyIsResumedByTheHostsLinkOnTheEventTask) {
    Child first;
    std::string const firstOut = mBox + "/../first.out";
    ASSERT_TRUE(first.start({kovtest::programPath("kov"), "standby"}, {{"KOV_BOX", mBox}}, firstOut));
    ASSERT_TRUE(printed("System standby waiting for J1")) << output();
    EXPECT_THAT(kov({"standby"}), HasSubstr("system standby aborted"));
    EXPECT_THAT(output(), HasSubstr("Systems already in standby mode"));
    first.wait(300);
    EXPECT_THAT(readText(firstOut), HasSubstr("system standby succeeded"));
    EXPECT_THAT(output(), HasSubstr(kComplete));

    link("down");  // the cable goes while asleep: nothing more happens
    link("up");
    ASSERT_TRUE(printed(kResumed)) << output();
    EXPECT_THAT(output(), Not(HasSubstr("OwnsLock")));
    EXPECT_THAT(kov({"uptime"}), testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9:]{8}: up "));
}

// A hot drive's alarm halts the array for good: power red, slots off, the host link down; a link
// that comes back later does not wake it.
TEST_F(StandbyKovd, AnOverTemperatureAlarmHaltsTheArrayForGood) {
    int status = -1;
    run("kovbox", {"temp", mBox, "1", "70"}, &status);
    ASSERT_EQ(status, 0);
    run("kovbox", {"temp", mBox, "alarm"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(printed("OverTempHalt: power off all disks .....")) << output();
    ASSERT_TRUE(printed("Over temp processing has cleaned J1")) << output();
    // The halt keeps the disks' I/O stopped for good: the log is read from memory.
    std::string const log = kov({"eventlog", "cache"});
    EXPECT_THAT(log, HasSubstr("******** HALTING SYSTEM DUE TO OVERTEMP CONDITION ********"));
    EXPECT_THAT(log, testing::ContainsRegex("Disk temps [0-9]+/70/[0-9]+/[0-9]+C"));
    EXPECT_TRUE(eventually([&] { return slotsPowered(false); })) << output();
    std::string const panel = leds();
    EXPECT_THAT(panel, HasSubstr("power red")) << panel;

    link("down");
    link("up");
    EXPECT_THAT(kov({"resume"}), Not(HasSubstr("Fatal")));
    EXPECT_TRUE(printed("System cannot be resumed, NOT IN STANDBY")) << output();
    EXPECT_THAT(output(), Not(HasSubstr(kResumed)));
    EXPECT_THAT(output(), Not(HasSubstr("System standby waiting for J1")));
}

// A LUN created since the load turns the standby into a reboot.
TEST_F(StandbyKovd, ANewLunTurnsTheStandbyIntoAReboot) {
    EXPECT_THAT(kov({"createLun", "1"}), HasSubstr("LUN creation returned"));
    link("down");
    int const status = mKovd.child().wait(120);
    mKovd.ended();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << output();
    EXPECT_THAT(output(), HasSubstr("Rebooting because we have a new LUN\n"));
    EXPECT_THAT(readText(box::kernelFile(mBox, "reboot-reason")),
                HasSubstr("RebootReason=New LUN present during standby"));
    EXPECT_THAT(output(), Not(HasSubstr("Waiting 30 seconds")));
}

// Runs the helper `name` on a fresh box of small regions and answers what it printed; the helper
// is to exit with 0 within five minutes.
std::string runOnSmallRegions(char const* name) {
    std::string const box = kovtest::makeBox(4, kDiskBytes);
    kovtest::useSmallRegions(box);
    std::ofstream(box::kernelFile(box, "timescale")) << kTimeScale << "\n";
    std::string const out = box + "/../helper.out";
    Child helper;
    EXPECT_TRUE(helper.start({kovtest::selfPath(), "--kov-helper", name, box}, {}, out));
    int const status = helper.wait(300);
    if (status == -1) {
        helper.signal(SIGKILL);
        (void)helper.wait(60);  // the time-out above is the failure
    }
    std::string const printed = readText(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " " << status << "\n" << printed;
    kovtest::removeBox(box);
    return printed;
}

// After a firmware installation the cable's going is a reboot: the standby is forced without its
// grace, and the reboot reason is the safe reboot's.
TEST(StandbyAfterFirmware, ALinkDownRebootsInsteadOfSleeping) {
    std::string const box = kovtest::makeBox(4, kDiskBytes);
    std::ofstream(box::kernelFile(box, "timescale")) << kTimeScale << "\n";
    std::string const out = box + "/../helper.out";
    Child helper;
    ASSERT_TRUE(helper.start({kovtest::selfPath(), "--kov-helper", "firmwareThenLinkDown", box}, {}, out));
    int const status = helper.wait(300);
    std::string const printed = readText(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << printed;
    EXPECT_THAT(printed,
                HasSubstr("SM: Because a new firmware has been installed, the system goes into reboot "
                          "instead of standby."));
    EXPECT_THAT(printed, HasSubstr("SAFE REBOOT OF KOV INITIATED ... disabling transports\n"));
    EXPECT_THAT(readText(box::kernelFile(box, "reboot-reason")),
                HasSubstr("RebootReason=SystemManager::safeReboot called"));
    EXPECT_THAT(printed, Not(HasSubstr("Waiting 30 seconds")));
    kovtest::removeBox(box);
}

// A standby flushes the journal before it takes the DIS lock, each time: a task that holds the
// journal's flush lock and reads through the pack meanwhile, as a relayout's chunks do, lets every
// flush end.
TEST(StandbyBesideReads, EachOfTheStandbysJournalFlushesEndsBesideAReadUnderTheFlushLock) {
    std::string const printed = runOnSmallRegions("standbyBesideReadsUnderTheFlushLock");
    EXPECT_THAT(printed, HasSubstr(kComplete));
    EXPECT_THAT(printed, HasSubstr(kResumed));
}

// A standby holds the rebuild passes before it takes the pack's locks and lets them go at its
// resume: a pass inside its work when the standby begins ends first (one left waiting for the DIS
// lock the standby keeps would hold metadata sectors the resume's pack check waits for).
TEST(StandbyBesideRebuild, TheStandbyWaitsForARunningRebuildPassAndTheResumeLetsThePassesRunAgain) {
    EXPECT_THAT(runOnSmallRegions("standbyBesideARebuildPass"), HasSubstr(kComplete));
}

// A safe reboot asked for while another task's standby waits out its grace lets that standby
// finish, powering the disks down, before it reboots.
TEST(StandbyThenSafeReboot, TheRebootWaitsForTheStandbyRunningOnAnotherTask) {
    std::string const box = kovtest::makeBox(4, kDiskBytes);
    std::ofstream(box::kernelFile(box, "timescale")) << kTimeScale << "\n";
    std::string const out = box + "/../helper.out";
    Child helper;
    ASSERT_TRUE(helper.start({kovtest::selfPath(), "--kov-helper", "standbyThenSafeReboot", box}, {}, out));
    int const status = helper.wait(300);
    std::string const printed = readText(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << printed;
    size_t const complete = printed.find(kComplete);
    size_t const rebooting = printed.find("REBOOTING ... see you on the other side");
    ASSERT_NE(complete, std::string::npos) << printed;
    ASSERT_NE(rebooting, std::string::npos) << printed;
    EXPECT_LT(complete, rebooting) << printed;
    EXPECT_THAT(readText(box::kernelFile(box, "reboot-reason")),
                HasSubstr("RebootReason=SystemManager::safeReboot called"));
    kovtest::removeBox(box);
}

}  // namespace

// The background scheduling paused and resumed by the helper below, across steps the analysis
// cannot follow (a pause is kept only when a pass is parked by it).
static void pauseScheduling() NO_THREAD_SAFETY_ANALYSIS {
    Sched::GetInstance()->pauseAllScheduling();
}
static void resumeScheduling() NO_THREAD_SAFETY_ANALYSIS {
    Sched::GetInstance()->resumeAllScheduling();
}

// argv: the box. The array started with its pack loaded; a repair's rebuild pass is parked at a
// zone by a pause of the background scheduling; then a standby without grace runs on a task of its
// own, and the pause ends once the standby has asked the passes to hold. The standby sleeps after
// the pass has ended, the resume ends, and a repair asked for after it runs a pass again. 0 then;
// 8 when the standby slept beside the parked pass.
KOV_TEST_HELPER(standbyBesideARebuildPass) {
    if (int const failed = startWithPack(argc, argv); failed != 0) {
        return failed;
    }
    SystemManager* const system = SystemManager::GetInstance();
    LayoutManager* const lm = LayoutManager::GetInstance();
    bool parked = false;
    for (int attempt = 0; attempt < 100 && !parked; ++attempt) {
        lm->InitiateBackgroundRepair();
        if (!kovtest::eventually([&] { return lm->RebuildRunning(); }, 10)) {
            continue;  // a pass that ended before it was seen running: asked for again
        }
        pauseScheduling();
        // At its next zone the pass waits for the scheduling; one that ended meanwhile is tried again.
        parked = kovtest::eventually(
                     [&] { return !lm->RebuildRunning() || taskIsPended(lm->RepairTask()) == TRUE; }, 60) &&
                 lm->RebuildRunning();
        if (!parked) {
            resumeScheduling();
        }
    }
    if (!parked) {
        return 10;
    }
    std::atomic<bool> slept{false};
    std::atomic<bool> besidePass{false};
    std::atomic<bool> resumed{false};
    kovtest::spawnTask("tStandby", [&] {
        bool const done = system->standby(true, true);
        besidePass = lm->RebuildRunning();
        slept = done;
        system->resume(false);
        resumed = true;
    });
    bool const asked = kovtest::eventually([&] { return slept || lm->RestartRequested(); }, 120);
    resumeScheduling();
    if (!asked || !kovtest::eventually([&] { return resumed.load(); }, 120)) {
        return 7;
    }
    if (besidePass || !slept) {
        return 8;
    }
    // A pass that runs, unlike a held one, starts its scan: this helper's own output shows it.
    lm->InitiateBackgroundRepair();
    auto const scannedAfterResume = [] {
        std::fflush(stdout);
        std::string const printed = readText("/proc/self/fd/1");
        size_t const at = printed.find(kResumed);
        return at != std::string::npos && printed.find("Starting efficiency scan", at) != std::string::npos;
    };
    if (!kovtest::eventually(scannedAfterResume, 120)) {
        return 11;
    }
    std::_Exit(0);  // the array's tasks keep running
}
