/*
 * Checks SystemManager on a bound box by what its calls leave behind: the reboot reason read back
 * through a system call, the kernel's files, and captured output. Calls that fit in the test's
 * process run there directly. Reboot ends its process and Initialize leaves tasks running, so
 * these run in child processes that report through an exit status and printed text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/BoxLayout.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/Process.h"
#include "platform/RegisterDevice.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "system/Main.h"
#include "system/SystemManager.h"

class SystemManagerTest : public kovtest::BoxTest {};

namespace {
// The record is read as at most 256 bytes. strnlen stops at the array's end, so a record with no
// terminator gives a 256-character string that fails the comparison instead of reading past the
// array.
std::string storedReason() {
    char record[256];
    os::syscall(sysno::kRebootReasonRead, record);
    return std::string(record, strnlen(record, sizeof record));
}
// Runs as an exit hook inside a child, where the parent cannot call storedReason() itself. It
// writes to stderr because EXPECT_EXIT matches its pattern against that stream, and the closing
// bracket lets the pattern pin where the reason ends.
void printStoredReason() {
    std::fprintf(stderr, "stored [%s]\n", storedReason().c_str());
}
}  // namespace

TEST_F(SystemManagerTest, KeepsTheRegisterDeviceOpenForTheTimeBase) {
    SystemManager* sm = SystemManager::GetInstance();
    EXPECT_EQ(sm, SystemManager::GetInstance());
    ASSERT_GE(sm->GetRegisterDevice(), 0);
    TimeBaseRequest r{kTimeBaseRead, 0, 0, 0};
    EXPECT_EQ(os::ioctl(sm->GetRegisterDevice(), kRegTimeBase, &r), 0);
    EXPECT_EQ(r.frequency, 100000000u);
}

TEST_F(SystemManagerTest, RebootReasonsAreCutToTheRecord) {
    SystemManager* sm = SystemManager::GetInstance();
    sm->SetLastRebootReason("short reason");
    EXPECT_EQ(storedReason(), "short reason");
    // 300 characters exceed the record: 255 are kept, which leaves the last of the 256 bytes for
    // the terminator.
    std::string longText(300, 'r');
    sm->SetLastRebootReason(longText.c_str());
    EXPECT_EQ(storedReason(), std::string(255, 'r'));
}

// The start-up leaves the system's tasks running (debug server, monitors, slot tasks), and they must
// be gone before a box is unbound: it runs in a process of its own.
KOV_TEST_HELPER(initializeSystem) {
    // argv[0] is the box path the parent passes after the helper's name. Status 2 tells a failed
    // bind from a failed start, which gives 1.
    if (kernelBind(argv[0]) != OK) {
        return 2;
    }
    // Must come before Initialize, which prints this reason and then stores its own in its place.
    SystemManager::GetInstance()->SetLastRebootReason("20240102 03:04 RebootReason=test");
    bool started = SystemManager::GetInstance()->Initialize(false, true, false);
    std::printf("\nstored [%s]\n", storedReason().c_str());
    // Stdout is a file here and therefore fully buffered, so the text is pushed out before the
    // process ends.
    std::fflush(stdout);
    os::exit(started ? 0 : 1);
}

TEST_F(SystemManagerTest, InitializePrintsTheLastReasonAndStoresTheNext) {
    std::string output = mBox + "/../initialize.out";
    kovtest::Child child;
    ASSERT_TRUE(child.start({kovtest::selfPath(), "--kov-helper", "initializeSystem", mBox}, {}, output));
    int status = child.wait(120);
    // Read before the status is checked, so that a failed start shows its output in the message.
    std::string printed = kovtest::readText(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed;
    // Among the start-up's other lines.
    EXPECT_THAT(printed, testing::HasSubstr("20240102 03:04 RebootReason=test\n"));
    EXPECT_THAT(printed,
                testing::HasSubstr("\nstored [Unexpected reboot - possible OS crash during bootup]\n"));
}

TEST_F(SystemManagerTest, RebootStoresATimeStampedReasonAndEndsWithStatusThree) {
    EXPECT_EXIT(
        {
            exitFlushHookAdd(printStoredReason);
            SystemManager::GetInstance()->Reboot("HOT ADD ON SLOT DURING HOT-PLUG LOCKOUT");
        },
        testing::ExitedWithCode(kExitReboot),
        "stored \\[[0-9]{8} [0-9]{2}:[0-9]{2} RebootReason=HOT ADD ON SLOT DURING HOT-PLUG LOCKOUT\\]");
}

// The reboot's reason is the one the next start hears: a stamp another task stores while the reboot
// flushes the disks (the utilization daemon's "possible OS crash around" one) does not replace it.
TEST_F(SystemManagerTest, ARebootKeepsItsReasonAgainstLaterStores) {
    EXPECT_EXIT(
        {
            exitFlushHookAdd(printStoredReason);
            std::atomic<bool> stamped{false};
            kovtest::spawnTask("tStamp", [&] {
                // Runs until the process ends, so stores keep coming while Reboot works. The
                // captured reference stays valid because Reboot does not return to this block.
                for (;;) {
                    SystemManager::GetInstance()->SetLastRebootReason(
                        "Unexpected reboot - possible OS crash around now");
                    stamped = true;
                    taskDelay(0);
                }
            });
            while (!stamped) {
                taskDelay(1);
            }
            SystemManager::GetInstance()->Reboot("HOT ADD ON SLOT DURING HOT-PLUG LOCKOUT");
        },
        testing::ExitedWithCode(kExitReboot),
        "stored \\[[0-9]{8} [0-9]{2}:[0-9]{2} RebootReason=HOT ADD ON SLOT DURING HOT-PLUG LOCKOUT\\]");
}

// The stamp and "RebootReason=" with the reason take 255 bytes at most: a long reason is cut.
TEST_F(SystemManagerTest, ALongRebootReasonIsCutSoTheRecordStaysTerminated) {
    // The stamp takes 14 characters, the space 1 and "RebootReason=" 13, 28 in all, so 255 - 28 =
    // 227 characters of the reason remain. The bracket right after them rejects a longer text.
    EXPECT_EXIT(
        {
            exitFlushHookAdd(printStoredReason);
            SystemManager::GetInstance()->Reboot(std::string(300, 'r').c_str());
        },
        testing::ExitedWithCode(kExitReboot), "stored \\[[0-9]{8} [0-9]{2}:[0-9]{2} RebootReason=r{227}\\]");
}

TEST_F(SystemManagerTest, TheBoardRequestsReachTheRegisterDeviceAndAnswerItsResult) {
    SystemManager* sm = SystemManager::GetInstance();
    // Reads the file anew on each call, so each check sees the state after the request just made.
    auto kernelText = [&](char const* name) { return kovtest::readText(box::kernelFile(mBox, name)); };
    testing::internal::CaptureStdout();
    EXPECT_EQ(sm->psramBatteryPowerOff(), 0);
    EXPECT_EQ(kernelText("battery"), "0\n");
    EXPECT_EQ(sm->psramBatteryPowerOn(), 0);
    EXPECT_EQ(kernelText("battery"), "1\n");
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, testing::HasSubstr("*** TURNING PSRAM BATTERY POWER OFF ***\n"));
    EXPECT_THAT(printed, testing::HasSubstr("*** TURNING PSRAM BATTERY POWER ON ***\n"));
    // Checked before the reset: the count has to be 1 here for the 0 below to show that the reset
    // changed it.
    EXPECT_EQ(kernelText("boot-count"), "1\n") << "binding the box powered it on";
    EXPECT_EQ(sm->ResetFirmwareBootCount(), 0);
    EXPECT_EQ(kernelText("boot-count"), "0\n");
    EXPECT_EQ(sm->DupFlashImage(), 0);
    EXPECT_EQ(kernelText("flash-duplicates"), "1\n");
}

TEST_F(SystemManagerTest, ShutdownWithoutAPackPrintsThePoolsAndTellsItIsSafe) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SystemManager::GetInstance()->Shutdown());
    std::string const printed = testing::internal::GetCapturedStdout();
    size_t at = 0;
    for (char const* heading :
         {"CRO ObjectPool\n", "CTO ObjectPool\n", "Mutex ObjectPool\n", "Binary ObjectPool\n",
          "USBHostRequest ObjectPool\n", "DataStore ObjectPool\n", "DiskSGL info\n",
          "J2 clidtracker ObjectPool\n", "J2subTran ObjectPool\n", "J2set ObjectPool\n", "J2io ObjectPool\n",
          "DataPane info\n", "MemoryBlock ObjectPool\n"}) {
        // Each search starts at the previous heading, so a heading printed out of order is not
        // found.
        at = printed.find(heading, at);
        ASSERT_NE(at, std::string::npos) << heading << " in order in\n" << printed;
        // The pattern is anchored at the heading, so the pool's figures must stand on the very
        // next line.
        EXPECT_THAT(printed.substr(at),
                    testing::ContainsRegex("^[^\n]*\n[^\n]*ObjectPool Info: mPoolEntries: "));
    }
    EXPECT_TRUE(printed.ends_with("\nSystem shutdown, it is now safe to power off\n")) << printed;
    EXPECT_EQ(SystemManager::GetInstance()->metaDataTracker(), nullptr);
    EXPECT_EQ(SystemManager::GetInstance()->diskLBAMetaDataTracker(), nullptr);
}

// Needs no box, since both starts return from option parsing. The accepted -c ahead of -W shows
// that an earlier option does not keep -W from ending the start with 0, while an unknown option
// gives the usage on stderr and 1.
TEST(StartUpOptions, WipeAndUnknownOptionsEndTheStartAtOnce) {
    char program[] = "kovd", wipe[] = "-W", clear[] = "-c", bad[] = "-x";
    char* wipeArgs[] = {program, clear, wipe, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(kovMain(3, wipeArgs), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "USE STANDANLONE WIPEDISK PROGRAM\n");
    char* badArgs[] = {program, bad, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(kovMain(2, badArgs), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "usage: kovd [-c(leardisk) -d(ebugInterface) -r(edirect output disable) -n(o output) "
              "-f(actroyReset) -w(ipe disks)\n");
}
