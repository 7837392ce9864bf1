// The system manager's console commands on the disk layer's fixture (slots 0 and 2 hold disks, no
// pack loaded): what each writes and answers, how its arguments are read, and what it arms or
// switches on the box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "disk/DiskManager.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "services/IOTracker.h"
#include "support/ConsoleLine.h"
#include "support/DiskLayerFixture.h"
#include "support/Helpers.h"
#include "support/ModeKey.h"
#include "system/SystemManager.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"

using testing::HasSubstr;

namespace {

// The tests give whole console lines, so the splitting into arguments and the answer code are
// covered along with the command itself.
class SystemManagerCommands : public DiskLayerTest {
  protected:
    // The line run; what it wrote, its answer checked.
    static std::string run(std::string const& line, int expected) {
        // 99 is an answer no test expects, so a line that never sets it shows up as a mismatch.
        int answer = 99;
        // What goes to stdout is thrown away; only the text runConsoleLine returns is passed on. A
        // test that needs a command's stdout must capture it itself, as the one for `resume` does.
        testing::internal::CaptureStdout();
        std::string const written = kovtest::runConsoleLine(line, answer);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, expected) << line << "\n" << written;
        return written;
    }
    std::string battery() const { return kovtest::readText(box::kernelFile(mBox, "battery")); }
};

TEST_F(SystemManagerCommands, PsramBatteryReadsOnFromTwoLettersAndOffFromThree) {
    // The rows build on each other: on, off, then on again, so each accepted row after the first
    // has something to change. The refused rows then run with the battery on, where an "of"
    // wrongly taken as off would show.
    struct Case {
        char const* line;
        int answer;
        char const* battery;  // the kernel side's battery afterwards, "" when unchanged
        char const* error;
    };
    Case const cases[] = {
        {"psramBattery onx", 0, "1", nullptr},
        {"psramBattery off", 0, "0", nullptr},
        {"psramBattery on", 0, "1", nullptr},
        {"psramBattery of", -1, "", "Error: Invalid args: usage: psramBattery on|off"},
        {"psramBattery", -1, "", "Error: Invalid argc: usage: psramBattery on|off"},
        {"psramBattery on off", -1, "", "Error: Invalid argc: usage: psramBattery on|off"},
    };
    for (Case const& c : cases) {
        std::string const before = battery();
        std::string const written = run(c.line, c.answer);
        // An empty `battery` selects the text read before the command. "psramBattery off" must
        // leave "0\n", while "psramBattery of" must leave the "1\n" of the row before it.
        EXPECT_EQ(battery(), *c.battery ? c.battery + std::string("\n") : before) << c.line;
        if (c.error != nullptr) {
            EXPECT_THAT(written, HasSubstr(c.error)) << c.line;
        }
    }
}

// The board refuses the switch (its battery file cannot be replaced): the command fails, and the
// battery is as it was.
TEST_F(SystemManagerCommands, PsramBatteryFailsWhenTheBoardDoesNotSwitchIt) {
    // Starts from off, so that a switch that got through in spite of the refusal could be told
    // from none.
    run("psramBattery off", 0);
    std::string const file = box::kernelFile(mBox, "battery");
    std::string const kept = file + ".kept";
    ASSERT_EQ(::rename(file.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((file + "/in").c_str(), 0755), 0);  // not empty: no rename replaces it
    run("psramBattery on", -1);
    // Undone from the inside out, since rmdir takes only an empty directory and the kept file
    // needs its name free again.
    EXPECT_EQ(::rmdir((file + "/in").c_str()), 0);
    EXPECT_EQ(::rmdir(file.c_str()), 0);
    ASSERT_EQ(::rename(kept.c_str(), file.c_str()), 0);
    EXPECT_EQ(battery(), "0\n");
    // The same command now succeeds, so the failure came from the blocked file and leaves nothing
    // behind.
    run("psramBattery on", 0);
    EXPECT_EQ(battery(), "1\n");
}

TEST_F(SystemManagerCommands, SlotArgumentsAreCutTo16BitsAndRefusedAbove3) {
    for (char const* command : {"insertDisk", "removeDisk", "expungeDisk"}) {
        // 65540 is 65536 + 4, so 16 bits leave 4, which is above the last slot, 3.
        std::string const written = run(std::string(command) + " 65540", -1);
        EXPECT_THAT(written, HasSubstr("Got Disk 4\nError: Disk 4 greater than 3\n")) << command;
        EXPECT_THAT(run(command, -1), HasSubstr("Error: Invalid argc \n")) << command;
        // 65538 is cut to 2, which passes the range check, so the command gets as far as finding
        // no pack loaded.
        EXPECT_THAT(run(std::string(command) + " 65538", -1), HasSubstr("Got Disk 2\nNo disk pack loaded.\n"))
            << command;
    }
    EXPECT_THAT(run("insertDisk 1", -1), HasSubstr("insertDiskCommandHandler: Disk = 1\n"));
}

TEST_F(SystemManagerCommands, InjectErrorArmsTheOneShotErrorItNamesByItsFirstLetters) {
    load();
    // The first four letters decide: "readme" counts as read, while "rea" further down is one
    // letter short and is refused.
    std::string const written = run("injectError 2 readme", 0);
    EXPECT_THAT(written, HasSubstr("Got Disk 2\n"));
    EXPECT_THAT(written, HasSubstr("Injecting READ error into disk 2\n"));
    DataWindow window(8, 512, 0, 8 * 512);
    IOTracker tracker(IOTracker::ReadWrite);
    // Slot 0 is read while the error is still pending, which shows that it belongs to slot 2
    // alone. The first read of slot 2 then uses it up and the second succeeds, so these three
    // reads must keep their order.
    EXPECT_EQ(dm->ReadData(0, window, 64, tracker), StatusCode::Success) << "slot 0 is not armed";
    EXPECT_EQ(dm->ReadData(2, window, 64, tracker), StatusCode::DM_MediaError);
    EXPECT_EQ(dm->ReadData(2, window, 64, tracker), StatusCode::Success) << "one shot";

    // 3 is the highest slot taken, and it holds no disk here: arming a spill error needs only a
    // number in range.
    EXPECT_THAT(run("injectError 3 spill", 0), HasSubstr("Injecting journal spill error disk 3\n"));
    J2Manager* const journal = J2Manager::GetInstance();
    EXPECT_EQ(journal->armedSpillError(), 3);
    // No spill happens here to use the error up, and the journal manager is shared, so it is
    // disarmed before it can reach a later test.
    journal->disarmSpillError();

    // A wrong word and a missing one get different usage texts. The newline right after "write"
    // tells them apart, as the other goes on with "|spill".
    EXPECT_THAT(run("injectError 2 rea", -1),
                HasSubstr("Error: Invalid argc: usage: injectError physDisk read|write\n"));
    EXPECT_THAT(run("injectError 2", -1),
                HasSubstr("Error: Invalid argc: usage: injectError physDisk read|write|spill\n"));
    EXPECT_THAT(run("injectError 7 read", -1), HasSubstr("Error: Disk 7 greater than 3\n"));
}

TEST_F(SystemManagerCommands, SmallCommandsSayWhatTheyDid) {
    SystemManager* const system = SystemManager::GetInstance();
    // With this key set, background threads start out disallowed, which gives enableBgThreads
    // something to change.
    kovtest::ModeKey noBgThreads(FlashConfigData::NoBgThreads);
    EXPECT_FALSE(system->bgThreadsAllowed());
    EXPECT_THAT(run("enableBgThreads", 0), HasSubstr("Background threads can now be resumed\n"));
    EXPECT_TRUE(system->bgThreadsAllowed());

    // Only the shape is matched, since the time differs on each run.
    EXPECT_THAT(run("uptime", 0), testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9:]{8}: up "));
    EXPECT_THAT(run("setPackName", -1), HasSubstr("Error: Invalid argc, must provide the name \n"
                                                  "\te.g. kov setPackName \"Tykel disk pack\"\n"
                                                  "  DON'T FORGET THE QUOTES  \n"));
    // The quotes keep the three words together as one argument: the answer is about the missing
    // pack and not the argument count.
    EXPECT_THAT(run("setPackName \"Tykel disk pack\"", -1),
                HasSubstr("Set pack name returned completed with status StatusCode::DiskPackNotLoaded\n\n"));

    // The message goes to stdout, which run() would discard. The answer is 0 even though nothing
    // was resumed.
    testing::internal::CaptureStdout();
    int answer = 99;
    kovtest::runConsoleLine("resume", answer);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("System cannot be resumed, NOT IN STANDBY\n"));
    EXPECT_EQ(answer, 0);
}

}  // namespace
