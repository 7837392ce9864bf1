// kovd's start on fresh boxes, as a person sees it: the switches, the clear-disk decision from the
// flash keys, the marker file and the DISK_CLEAR button, the checkpoints on the ten-LED bar, the
// mode keys, a start that fails and the ways the process ends. The boxes run at a time scale, so
// the paced first sweep of the bar takes a fraction of a second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "platform/UnixSocket.h"
#include "services/DebugRecords.h"
#include "support/BoxPrograms.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

namespace {

// Every test builds a box, prepares its flash file, button or state file while kovd is down,
// starts kovd and then judges it by what it leaves behind: its printed output, the diaglog, the
// LED bar and the flash keys. makeBox comes first, because each path here is derived from mBox.
// The readers load their file anew on each call, so the same call before and after a start shows
// what that start changed. A test that needs kovd alive for its checks uses startKovd and leaves
// the stop to TearDown; the others use oneStart, one call for each boot.
class StartUpKovd : public ::testing::Test {
  protected:
    // Also runs after a failed ASSERT has left the test early, so kovd may still be up here. It
    // has to stop before the box is removed, since its files and sockets are in there.
    void TearDown() override {
        if (mKovd.running()) {
            stopKovd();
        }
        kovtest::removeBox(mBox);
    }

    void makeBox(int disks) {
        mBox = kovtest::makeBox(disks, 64ull << 20);
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }
    // A file beside the box directory, not inside it: for a box at t/box, "kovd.out" is
    // t/kovd.out. The box's own files, such as diaglog, are addressed from mBox directly.
    std::string file(char const* name) const { return mBox + "/../" + name; }
    std::string output() const { return readText(file("kovd.out")); }
    std::string log() const { return readText(mBox + "/diaglog"); }

    // Starts kovd and waits for the end of its start.
    void startKovd(std::vector<std::string> const& options = {}) { mKovd.start(mBox, options); }
    void stopKovd() { mKovd.stop(); }
    // One start from power-on to an orderly stop; answers what it printed.
    std::string oneStart(std::vector<std::string> const& options = {}) {
        return mKovd.oneStart(mBox, options);
    }

    // The flash configuration file ("name value" lines, as the box's state file).
    BoxState flash() const {
        // The result of load is not checked, so this does not tell a missing file from one without
        // the key; a test that cares whether the file exists asks access() instead.
        BoxState config;
        config.load(mBox + "/flash/FlashConfigData");
        return config;
    }
    // Loads, changes and saves the whole file, so keys not named here keep their values. Call it
    // only while kovd is down: kovd writes this file too, and one of the two changes could be
    // lost.
    void setFlash(std::vector<std::pair<std::string, std::string>> const& keys) {
        BoxState config = flash();
        for (auto const& [key, value] : keys) {
            config.set(key, value);
        }
        // A failed ASSERT in a helper returns from the helper only; the test is marked failed but
        // runs on.
        ASSERT_TRUE(config.save(mBox + "/flash/FlashConfigData"));
    }
    // The tests pass "60" for a held button, "0" for one not pressed and "bounce" for one that
    // does not settle. It is set before the start, as the clear-disk decision is taken during it.
    void pressButton(char const* how) {
        ASSERT_EQ(kovtest::runProgram("kovbox", {"button", mBox, "disk-clear", how}), 0);
    }
    std::string state(char const* key) const {
        BoxState s;
        s.load(box::statePath(mBox));
        return s.get(key);
    }

    // Empty until makeBox has run.
    std::string mBox;
    kovtest::KovdRun mKovd;
};

// False as well for a process killed by a signal, and for the -1 that Child::wait gives on a
// time-out. For example, status 256 is an exit with code 1, while 9 is a death by SIGKILL and
// matches no code.
bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

using kovtest::checkpointsPrinted;

TEST_F(StartUpKovd, SwitchesEndTheStartAtOnceOrChooseWhereTheOutputGoes) {
    makeBox(0);
    struct Case {
        std::vector<std::string> options;
        int status;
        char const* text;
    } const ends[] = {
        {{"-w", "-x"}, 0, "USE STANDANLONE WIPEDISK PROGRAM\n"},
        {{"-x", "-w"}, 1, "usage: "},
    };
    // Run as a plain child and not through oneStart: with these switches kovd ends by itself and
    // never reaches the end of a start. The first switch decides, so the same two in the other
    // order give another status and text.
    for (Case const& c : ends) {
        Child kovd;
        std::vector<std::string> argv{kovtest::programPath("kovd")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(kovd.start(argv, {{"KOV_BOX", mBox}}, file("ends.out")));
        EXPECT_TRUE(exitedWith(kovd.wait(30), c.status)) << c.options[0];
        EXPECT_THAT(readText(file("ends.out")), HasSubstr(c.text));
    }

    std::string const plain = oneStart({"-r", "-n"});
    EXPECT_THAT(plain, HasSubstr("Console configured\t["));
    EXPECT_THAT(plain, Not(HasSubstr("disable stdout (log only)"))) << "-n means nothing without redirection";
    // Has to be checked before the next start, which does write to the log.
    EXPECT_EQ(log(), "");

    std::string const logOnly = oneStart({"-n"});
    EXPECT_THAT(log(), HasSubstr("disable stdout (log only)\n"));
    EXPECT_THAT(log(), HasSubstr("Console configured\t["));
    EXPECT_THAT(logOnly, Not(HasSubstr("Console configured")))
        << "the console hears nothing after the switch";

    ::truncate((mBox + "/diaglog").c_str(), 0);
    // The log was emptied just before, so the lines found in it below come from this start and not
    // from the log-only one.
    std::string const both = oneStart();
    EXPECT_THAT(both, HasSubstr("output redirected to stdout & log\n"));
    EXPECT_THAT(both, HasSubstr("Console configured\t["));
    EXPECT_THAT(log(), HasSubstr("Console configured\t["));
    EXPECT_THAT(log(), HasSubstr("System shutdown, it is now safe to power off\n")) << "the last lines too";
}

// Uses startKovd and not oneStart, because the bar, the boot count and the ping are checked while
// the process is still up.
TEST_F(StartUpKovd, TheCheckpointsClimbTheBarInOrderAndAStartWithoutAPackDarkensIt) {
    makeBox(4);
    startKovd();
    std::string const printed = output();
    std::vector<std::string> const expected = {
        "Console configured",
        "After signals",
        "Debug init",
        "IdleMonitor Initialize passed",
        "EventLogManager Initialize passed",
        "SM::ResetFirmwareBootCount",
        "NVRAM Initialize passed",
        "J2 Initialize passed",
        "HRManager Initialize passed",
        "EPM Initialize passed",
        "DiskManager Initialize passed",
        "DiskPackManager Initialize passed",
        "RegionManager Initialize passed",
        "ZoneManager Initialize passed",
        "LayoutManager Initialize passed",
        "Zone0InfoTable Initialize passed",
        "Calendar Server Initialize passed",
        "ClusterManager Initialize passed",
        "CatManager Initialize passed",
        "Host App Manager Initialize passed",
        "DiskUtilizationDaemon Initialize passed",
        "J1tag Initialize passed",
        "TopEnd Initialize passed",
        "Writejournal Initialize passed",
        "Dispatcher Initialize passed",
        "DataScrubber Initialize passed",
        "Cache init complete",
        // The load: the disk bring-up, then the cold start (these disks are too small for a pack's
        // regions, so the new pack gets no member: its second stage goes past the region manager
        // and stops at the zone table).
        "disabling event handling",
        "enabling event handling",
        "DLBAT flushed",
        "DIS discovery complete",
        "Candidate pack chosen for load",
        "READ-ONLY load complete",
        "LD critical check complete",
        "RMDT flushed",
    };
    // Compares the whole sequence, so a checkpoint that is missing, added or out of order fails
    // the test.
    EXPECT_EQ(checkpointsPrinted(printed), expected) << printed;
    // One LED moves a step per checkpoint, and each sweep leaves its last LED lit, which makes the
    // next sweep one shorter. The 10th checkpoint (EPM) lights LED 10; the 11th (DiskManager)
    // starts again at LED 1 with LED 10 held. That sweep ends at LED 9 with the 19th, the next at
    // LED 8 with the 27th (Cache init), and the 32nd (Candidate pack) is then the fifth step of
    // the fourth sweep. Adding a checkpoint shifts every later row.
    for (char const* row :
         {"Console configured\t[*.........]", "EPM Initialize passed\t[.........*]",
          "DiskManager Initialize passed\t[*........*]", "Cache init complete\t[.......***]",
          "enabling event handling\t[.*.....***]", "Candidate pack chosen for load\t[....*..***]"}) {
        EXPECT_THAT(printed, HasSubstr(row));
    }
    EXPECT_LT(printed.find("Candidate pack chosen for load\t["),
              printed.find("Load failure, clearing LEDs\n"));
    EXPECT_THAT(
        printed,
        HasSubstr("DISK PACK FAILED TO LOAD! USB IS UP BUT YOU CAN'T WRITE UNTIL PROBLEMS RECTIFIED!\n"));
    EXPECT_EQ(state("led.bar"), "..........");
    EXPECT_EQ(readText(box::kernelFile(mBox, "boot-count")), "0\n") << "the boot loader heard the start";
    std::string reply;
    EXPECT_TRUE(controlSend(mBox, "ping", &reply) && reply == "ok") << "the process stays up";
}

// Without disks the pack cannot load here either; the key only silences what would follow from
// that.
TEST_F(StartUpKovd, WithNohostNeitherTheFailureLineNorTheDarkBar) {
    makeBox(0);
    setFlash({{"nohost", "1"}});
    std::string const printed = oneStart();
    EXPECT_THAT(printed, HasSubstr("Host connection bringup DISABLED\n"));
    EXPECT_THAT(printed, Not(HasSubstr("Load failure, clearing LEDs")));
    EXPECT_THAT(printed, Not(HasSubstr("DISK PACK FAILED TO LOAD!")));
    // LEDs 8 to 10 are held from the three finished sweeps, and LED 4 is the fourth step of the
    // load. It is read after the orderly stop, which therefore leaves the bar alone.
    EXPECT_EQ(state("led.bar"), "...*...***") << "as the last checkpoint (no disk found) left it";
}

TEST_F(StartUpKovd, AHeldButtonClearsTheDisksAndABouncingOneDoesNot) {
    makeBox(0);
    // An unstable button counts as not pressed, so the final decision stays 0.
    pressButton("bounce");
    std::string const bouncing = oneStart();
    EXPECT_THAT(bouncing, HasSubstr("DISK_CLEAR button not stable.\nDISK_CLEAR button: 0\n"));
    EXPECT_THAT(bouncing, HasSubstr("ClearDisk(final) = 0\n"));
    EXPECT_THAT(bouncing, Not(HasSubstr("The CLEARDISK flag is set")));

    // Out of demo mode (any value but 0 and 1) a press clears and only resets the LUN size.
    setFlash({{"demomode", "2"}, {"maxlunsize", "4"}});
    pressButton("60");
    std::string const held = oneStart();
    EXPECT_THAT(held, HasSubstr("DISK_CLEAR button: 1\n"));
    EXPECT_THAT(held, HasSubstr("ClearDisk(final) = 1\n"));
    EXPECT_THAT(held, HasSubstr("The CLEARDISK flag is set - the disks will be cleared\n"));
    // It was 4 before the start, so the 0 shows the reset. The demo mode keeps its 2, and no
    // cleardisk flag is left behind to make the next start clear again.
    EXPECT_EQ(flash().get("maxlunsize"), "0");
    EXPECT_EQ(flash().get("demomode"), "2");
    EXPECT_FALSE(flash().has("cleardisk"));
}

// Three starts share one flash file, each relying on what the one before wrote, so their order
// matters. The first press writes cleardisk=1, the second start clears on that flag alone, and the
// third, pressed with the flag set, puts both demomode and cleardisk back to 0 yet still clears
// this once.
TEST_F(StartUpKovd, InDemoModeThePressArmsTheClearUntilTheNextPressDisarmsDemoMode) {
    makeBox(0);
    setFlash({{"demomode", "1"}});
    pressButton("60");
    std::string const arming = oneStart();
    EXPECT_THAT(arming, HasSubstr("  ClearDisk not set yet.  Write ClearDisk flag into flash.\n"
                                  "  ClearDisk will be set from now on, even after reboots!!!\n"));
    EXPECT_THAT(arming, HasSubstr("ClearDisk(final) = 1\n"));
    EXPECT_EQ(flash().get("cleardisk"), "1");

    // Released, so that only the flag in flash can account for the clear in the next start.
    pressButton("0");
    std::string const armed = oneStart();
    EXPECT_THAT(armed, HasSubstr("ClearDisk flag is set in flash.  Will do ClearDisk automatically without "
                                 "button being pressed!!!\n"));
    EXPECT_THAT(armed, HasSubstr("ClearDisk(final) = 1\n"));

    pressButton("60");
    std::string const disarming = oneStart();
    EXPECT_THAT(disarming, HasSubstr("  Clear DemoMode and related settings.\n"));
    EXPECT_THAT(disarming, HasSubstr("ClearDisk(final) = 1\n"));
    EXPECT_EQ(flash().get("demomode"), "0");
    EXPECT_EQ(flash().get("scalefactor"), "1");
    EXPECT_EQ(flash().get("cleardisk"), "0");
}

TEST_F(StartUpKovd, TheMarkerFileAndAFactoryResetClearTheDisksOnce) {
    makeBox(0);
    // An empty file is enough: its existence is what counts.
    std::ofstream(mBox + "/flash/FormatOnStart").close();
    // Makes sure the configuration file exists beforehand, so that its absence after the start
    // shows the factory reset removed it.
    setFlash({{"demomode", "0"}});
    std::string const printed = oneStart({"-f"});
    EXPECT_THAT(printed, HasSubstr("<=====================================> Performing Factory Reset\n"));
    EXPECT_THAT(printed, HasSubstr("FormatOnStart file exists.  Will do ClearDisk.\n"));
    EXPECT_THAT(printed, HasSubstr("ClearDisk(final) = 1\n"));
    EXPECT_NE(::access((mBox + "/flash/FormatOnStart").c_str(), F_OK), 0) << "the marker is seen once";
    EXPECT_NE(::access((mBox + "/flash/FlashConfigData").c_str(), F_OK), 0) << "the configuration is gone";
    // The decision to clear is taken without looking at the disks; with none in the box it is
    // dropped later, at the load, so ClearDisk(final) = 1 and this line appear in the same run.
    EXPECT_THAT(printed,
                HasSubstr(": STANDALONE: software cleardisk DISCARDED because no disks available to load"));
    EXPECT_THAT(printed, Not(HasSubstr("STANDALONE: diskpack cleared")));
}

TEST_F(StartUpKovd, TheModeKeysAreReadAndAReadOnlyStartWritesNothing) {
    makeBox(4);
    setFlash({{"nobgthreads", "1"}, {"readonly", "1"}, {"hreadonly", "1"}});
    startKovd();
    std::string const printed = output();
    for (char const* line : {"Host READ-ONLY mode\n", "READ-ONLY mode\n", "Background threads DISABLED\n"}) {
        EXPECT_THAT(printed, HasSubstr(line));
    }
    for (int slot = 0; slot < box::kSlots; ++slot) {
        std::string counters;
        ASSERT_TRUE(controlSend(mBox, "sata counters " + std::to_string(slot), &counters));
        // Shows that the counters count at all; without it, the absence checked next would also
        // hold for a drive that was never used. The spaces in the pattern keep a longer command
        // number from matching.
        EXPECT_THAT(counters, HasSubstr(" cmd10 ")) << "the drives were read";
        EXPECT_THAT(counters, Not(HasSubstr(" cmd11 "))) << "slot " << slot << ": " << counters;
    }
}

TEST_F(StartUpKovd, AFailedMandatoryStepEndsTheStartAndKovboxRunStartsItAgain) {
    makeBox(0);
    BoxState s;
    ASSERT_TRUE(s.load(box::statePath(mBox)));
    // Set in the box's state file, which outlasts a crash, so each restart meets the same failure
    // and kovbox gives up with status 1 in the end.
    s.set("task.fail", "tIdleMon");
    ASSERT_TRUE(s.save(box::statePath(mBox)));
    Child run;
    ASSERT_TRUE(run.start({kovtest::programPath("kovbox"), "run", mBox}, {}, file("run.out")));
    EXPECT_TRUE(exitedWith(run.wait(120), 1)) << readText(mBox + "/kovd.log");
    std::string const printed = readText(mBox + "/kovd.log");
    EXPECT_THAT(printed, HasSubstr("IdleMonitor Initialize failed\n"));
    EXPECT_THAT(printed, HasSubstr("SystemManager Initialize failed - rebooting\n"));
    EXPECT_THAT(printed, HasSubstr("kovbox: kovd ended on a fatal error\nkovbox: starting kovd again\n"));
    EXPECT_THAT(printed, HasSubstr("kovd crashed 4 times")) << "every start fails alike";
    // This is the step right after the idle monitor, so its absence shows that the start went no
    // further than the failed one.
    EXPECT_THAT(printed, Not(HasSubstr("EventLogManager Initialize")));
    // The terminal has each start's reason and its end, without the traces and the report around them.
    std::string const shown = readText(file("run.out"));
    EXPECT_THAT(shown, HasSubstr(": SystemManager Initialize failed - rebooting\nAssertion failed: pass\n"));
    EXPECT_THAT(shown, HasSubstr("\nfatal error 0x101 reported at "));
    EXPECT_THAT(shown, HasSubstr("\nkovbox: kovd ended on a fatal error\nkovbox: starting kovd again\n"));
    EXPECT_THAT(shown, HasSubstr("kovd crashed 4 times"));
    EXPECT_THAT(shown, Not(HasSubstr("Trace created")));
    EXPECT_THAT(shown, Not(HasSubstr("IdleMonitor Initialize failed")));
}

// The steps share one running kovd: the refused commands and the vanished client come first and
// must leave it up, since the confirmed exit at the end ends it.
TEST_F(StartUpKovd, TheConsoleEndsTheProcessOnlyWhenConfirmedAndAClientLeavingEarlyDoesNotEndIt) {
    makeBox(0);
    startKovd();
    std::map<std::string, std::string> const onTheBox{{"KOV_BOX", mBox}};
    EXPECT_EQ(kovtest::runProgram("kov", {"reboot", "confirm", "x"}, onTheBox), 1);
    // A client that sends a request and leaves before its reply: the reply goes to a closed socket.
    int const client = unixsock::connectIn(mBox, "debug.sock", SOCK_SEQPACKET);
    ASSERT_GE(client, 0);
    DebugMsgRequest request{};
    request.type = kDebugCommandLine;
    request.replyMode = kDebugReplyToClient;
    std::strcpy(request.text, "lockeddiags");
    // The socket keeps message boundaries, so the request goes out whole in one send. MSG_NOSIGNAL
    // turns a closed peer into an error here instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(::send(client, &request, sizeof request, MSG_NOSIGNAL), ssize_t(sizeof request));
    ::close(client);
    std::vector<std::string> const words{"help"};
    // An answered command shows that kovd still serves others after the reply that had nowhere to
    // go.
    ASSERT_TRUE(eventually([&] { return kovtest::runProgram("kov", words, onTheBox) == 0; }, 30))
        << "still up";
    // -1 means the wait timed out, that is, the process has not ended.
    EXPECT_EQ(mKovd.child().wait(0.5), -1);

    std::string const hint = file("hint.out");
    Child kov;
    // "confirmed" has to be the last word: with another one after it, the command gives the hint
    // and kovd stays up.
    ASSERT_TRUE(
        kov.start({kovtest::programPath("kov"), "exit", "confirmed", "now"}, {{"KOV_BOX", mBox}}, hint));
    kov.wait(60);
    EXPECT_THAT(readText(hint), HasSubstr("Append the word \"confirm\" to exit the kov application"));

    Child exit;
    ASSERT_TRUE(exit.start({kovtest::programPath("kov"), "exit", "confirmed"}, {{"KOV_BOX", mBox}}));
    // kovd is awaited before the client, whose own status is not checked: what counts is that kovd
    // exits with 0.
    EXPECT_TRUE(exitedWith(mKovd.child().wait(60), 0)) << output();
    exit.wait(60);
    // The process was awaited directly and not through mKovd, so mKovd has to be told before
    // TearDown asks whether it is still running.
    mKovd.ended();
    EXPECT_THAT(output(), HasSubstr("Calling shutdown\n"));
    // The [^\n]* stays within one line, so the pool's info must stand on the line right below its
    // heading.
    EXPECT_THAT(output(), testing::ContainsRegex("MemoryBlock ObjectPool\n[^\n]*ObjectPool Info: "));
    EXPECT_THAT(output(), HasSubstr("System shutdown, it is now safe to power off\nCalling exit(0)\n"));
}

}  // namespace
