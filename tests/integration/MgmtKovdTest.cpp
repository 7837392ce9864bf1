// The host management protocol of a running kovd, as a person sends it with kovbox mgmt: the
// answers come back byte for byte through control.sock and the host transport. No pack loads in
// the first tests, so the pages answer with their empty forms; the last ones load a small pack and
// send it what no host should.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/NbdWire.h"
#include "support/BoxPrograms.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/NbdClient.h"

using kovtest::Child;
using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

namespace {

// kovd's start and orderly stop wait out intervals of their own, as the quiesce before a reboot
// does: the box runs twenty times real time, and the checks of how long kovd held an answer or ran
// on after it count the box's seconds.
constexpr int kTimeScale = 20;

class MgmtKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(disks());
        std::ofstream(box::kernelFile(mBox, "timescale")) << kTimeScale << "\n";
        if (disks() > 1) {
            std::ofstream(box::slotIdent(mBox, 1))
                << "model=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\nserial=M1\n";
        }
        startKovd();
    }
    // Starts kovd and waits until both the host transport and the console answer.
    void startKovd() {
        ASSERT_TRUE(mKovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, file("kovd.out")));
        ASSERT_TRUE(kovtest::eventually([&] { return mgmt("5a00000600") != "" && mStatus == 0; }, 180))
            << readText(file("kovd.out"));
        // The console answers once the start-up is over, which can be after the host transport.
        int status = -1;
        ASSERT_TRUE(
            kovtest::eventually([&] { return run("kov", {"help"}, &status) != "" && status == 0; }, 180))
            << readText(file("kovd.out"));
    }
    virtual int disks() const { return 4; }

    void TearDown() override {
        mKovd.signal(SIGTERM);
        int const status = mKovd.wait(60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(file("kovd.out"));
        kovtest::removeBox(mBox);
    }

    std::string file(char const* name) const { return mBox + "/../" + name; }
    // The output of one run of a program of the box, or "" when it could not run or exited above 2
    // (kovbox mgmt exits 2 for an answer whose status is not 0); the exit status in `status`.
    std::string run(char const* program, std::vector<std::string> const& words, int* status = nullptr) const {
        int code = 0;
        std::string const out = kovtest::runOnBox(mBox, program, words, &code);
        if (status != nullptr) {
            *status = code;
        }
        return code >= 0 && code <= 2 ? out : std::string();
    }
    std::string mgmt(std::string const& cdb, std::string const& payload = "") {
        std::vector<std::string> words{"mgmt", mBox, cdb};
        if (!payload.empty()) {
            words.push_back(payload);
        }
        return run("kovbox", words, &mStatus);
    }

    static std::vector<uint8_t> dataOf(std::string const& printed) { return kovtest::mgmtData(printed); }

    // The system operation's answer line and how long kovd ran on after it, in the box's seconds; it
    // must end within 30 real seconds with status 3 (a reboot). What kovd printed is in `printed`.
    double rebootAfter(std::string const& cdb, std::string const& payload, std::string& printed) {
        std::string const answer = mgmt(cdb, payload);
        auto const answered = std::chrono::steady_clock::now();
        EXPECT_THAT(answer, HasSubstr("status 0 code 0x0\n"));
        int const status = mKovd.wait(30);
        double const after =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count() * kTimeScale;
        printed = readText(file("kovd.out"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << printed;
        return after;
    }
    std::string rebootReason() const { return readText(box::kernelFile(mBox, "reboot-reason")); }
    std::string flashFile(char const* name) const { return mBox + "/flash/" + name; }
    bool exists(std::string const& path) const { return ::access(path.c_str(), F_OK) == 0; }
    int pressConfirm() { return kovtest::runProgram("kovbox", {"button", mBox, "confirm", "60"}); }

    std::string mBox;
    Child mKovd;
    int mStatus = 0;
};

class MgmtKovdNoDisks : public MgmtKovd {
  protected:
    int disks() const override { return 0; }
};

TEST_F(MgmtKovd, KovboxMgmtPrintsThePagesByteForByte) {
    EXPECT_EQ(mgmt("5a000001000000020000"),
              "status 0 code 0x0\nresidual 488\ndata 24 bytes\n"
              "7a 01 00 14 04 00 10 00 00 00 00 00 00 00 00 00\n00 00 00 00 00 00 00 01\n");
    EXPECT_EQ(mStatus, 0);
    EXPECT_EQ(mgmt("5a00000600"), "status 0 code 0x0\nresidual 506\ndata 6 bytes\n7a 06 00 02 00 0b\n");
    std::string const capacity = mgmt("5a00000200");
    EXPECT_THAT(capacity, HasSubstr("residual 476\ndata 36 bytes\n7a 02 00 20 00 00"));
    std::string const printed = mgmt("5a00000300");
    EXPECT_THAT(printed, HasSubstr("residual 219\ndata 293 bytes\n7a 03 01 21 04"));
    std::vector<uint8_t> const slots = dataOf(printed);
    ASSERT_EQ(slots.size(), 293u) << printed;
    // Slot 1's record starts at byte 77: its model (36 characters) at 97, cut to 32, then 16 again.
    std::string const model(slots.begin() + 97, slots.begin() + 97 + 48);
    EXPECT_EQ(model, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345ABCDEFGHIJKLMNOP");
    EXPECT_EQ(slots[77 + 19] & 0x80, 0) << "a drive: no bit 7 while no pack is loaded";
}

TEST_F(MgmtKovd, UnknownCommandsAreRefusedAndTheRequestDelayHoldsAnswersBack) {
    EXPECT_EQ(mgmt("12000000240000"), "status -1 code 0x12\nresidual 0\ndata 0 bytes\n");
    EXPECT_EQ(mStatus, 2);
    EXPECT_THAT(mgmt("5a00000a00"), HasSubstr("code 0x11\nresidual 0\n"));
    // Twenty of the box's seconds: a second of real time, longer than a loaded machine takes to run
    // kovbox for an answer that was not held.
    EXPECT_THAT(run("kov", {"setRequestDelay", "20"}), HasSubstr("Setting Request Delay = 20"));
    auto const started = std::chrono::steady_clock::now();
    EXPECT_THAT(mgmt("5a00000600"), HasSubstr("residual 506"));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * kTimeScale,
              19.9);
    run("kov", {"setRequestDelay", "0"});
    EXPECT_THAT(run("kov", {"time"}), HasSubstr("Current time: "));
    EXPECT_NE(run("kovbox", {"mgmt", mBox, "5a0"}, &mStatus), "");
    EXPECT_EQ(mStatus, 1) << "an odd number of digits is no CDB";
}

// A firmware image staged on "fl0" by hand, the platform check turned off with kov, and the
// diagnostics upload, whose long answers kovbox shows in part.
TEST_F(MgmtKovd, AFirmwareImageIsStagedAndTheDiagnosticsComeBack) {
    // T = 32, L = 24: the header's bytes 4 to 27 and 8 bytes of data. Version 1.2.
    std::string const header =
        "00000020"
        "00000018"
        "0000000000000000"
        "00010002"
        "536f7276616c6500"
        "a0a1a2a3a4a5a6a7";
    std::string const fennick =
        "00000020"
        "00000018"
        "0000000000000000"
        "00010002"
        "46656e6e69636b00";
    EXPECT_THAT(mgmt("ea100070000120001c00", fennick), HasSubstr("status -1 "));
    EXPECT_THAT(run("kov", {"ignoreFirmwarePlatform", "1"}), Not(HasSubstr("invalid parameters")));
    EXPECT_THAT(mgmt("ea100070000120001c00", fennick), HasSubstr("status 0 code 0x0"));
    EXPECT_THAT(mgmt("ea100070000120002400", header), HasSubstr("status -1 ")) << "a second first block";
    EXPECT_THAT(mgmt("ea100070000120002400", header), HasSubstr("status 0 code 0x0"));
    EXPECT_THAT(mgmt("ea100070000100000800", "0102030405060708"), HasSubstr("status 0 code 0x0"));
    EXPECT_EQ(mgmt("ea100071000000000000"), "status 0 code 0x0\nresidual 511\ndata 1 bytes\n01\n");
    EXPECT_EQ(mgmt("ea100071000000000000"), "status 0 code 0x0\nresidual 511\ndata 1 bytes\n00\n");
    std::string const staged = readText(mBox + "/fl0.img");
    std::string expected;
    std::string const bytes = header.substr(8, 48) + "0102030405060708";
    for (size_t i = 0; i < bytes.size(); i += 2) {
        expected += char(std::stoul(bytes.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(staged, expected);
    EXPECT_EQ(dataOf(mgmt("5a00000900"))[6] & 0x20, 0x20) << "STATUS_INFO bit 0x2000";
    EXPECT_THAT(readText(file("kovd.out")), HasSubstr("HAM: upgrading firmware to 1.2"));

    std::ofstream(flashFile("TDCrashDiag")) << "crash!" << std::string(6000, 'x');
    std::vector<uint8_t> const first = dataOf(mgmt("ea100004000100020000"));
    ASSERT_EQ(first.size(), 512u) << "one block";
    std::string unscrambled;
    for (uint8_t b : first) {
        unscrambled += char(b ^ 0xA5);
    }
    EXPECT_EQ(unscrambled.substr(0, 7), "crash!x");
    // Ten blocks: more than one control line carries.
    EXPECT_THAT(mgmt("ea100004000200140000"), HasSubstr("residual 0\ndata 2032 bytes (the first of 5120)\n"));
}

// ---- System operations that reboot ----

TEST_F(MgmtKovd, ShutdownIsASafeRebootOneSecondAfterTheAnswer) {
    std::string printed;
    double const after = rebootAfter("ea100003000000000000", "", printed);
    EXPECT_GE(after, 0.9);  // the quiesce before it (drain, flushes, two 2-second pauses) takes more
    EXPECT_THAT(printed, HasSubstr("HAManager::Reboot called."));
    EXPECT_THAT(printed, HasSubstr("System standby has cleaned J1"));
    EXPECT_THAT(rebootReason(), HasSubstr("RebootReason=SystemManager::safeReboot called"));
    startKovd();
}

// The next start finds the marker and clears the disks; the configuration went back to defaults.
TEST_F(MgmtKovd, FormatWithTheButtonHeldClearsTheDisksAtTheNextStart) {
    EXPECT_THAT(mgmt("ea100009000000000000", "64656d6f6d6f6465203000"), HasSubstr("status 0 code 0x0"));
    ASSERT_TRUE(exists(flashFile("FlashConfigData")));
    ASSERT_EQ(pressConfirm(), 0);
    std::string printed;
    double const after = rebootAfter("ea100002000000000000", "", printed);
    EXPECT_GE(after, 0.9);
    EXPECT_THAT(rebootReason(), HasSubstr("RebootReason=Software initiated cleardisk"));
    EXPECT_TRUE(exists(flashFile("FormatOnStart")));
    EXPECT_FALSE(exists(flashFile("FlashConfigData")));
    startKovd();
    std::string const next = readText(file("kovd.out"));
    EXPECT_THAT(next, HasSubstr("FormatOnStart file exists.  Will do ClearDisk."));
    EXPECT_THAT(next, HasSubstr("ClearDisk(final) = 1"));
    EXPECT_FALSE(exists(flashFile("FormatOnStart")));
}

// The flash refuses the marker (a folder holds its name): the FORMAT fails and changes nothing, so
// no reboot comes that would clear nothing; the next start, after a plain shutdown, keeps the disks
// and the configuration.
TEST_F(MgmtKovd, AFormatWhoseMarkerTheFlashRefusesFailsAndChangesNothing) {
    EXPECT_THAT(mgmt("ea100009000000000000", "64656d6f6d6f6465203000"), HasSubstr("status 0 code 0x0"));
    std::string const config = readText(flashFile("FlashConfigData"));
    ASSERT_THAT(config, HasSubstr("demomode 0"));
    std::string const blocker = flashFile("FormatOnStart");
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((blocker + "/in").c_str(), 0755), 0);
    ASSERT_EQ(pressConfirm(), 0);
    std::string const answer = mgmt("ea100002000000000000");
    EXPECT_EQ(mStatus, 2) << answer;
    EXPECT_THAT(answer, HasSubstr("status -1 code 0x"));
    EXPECT_THAT(mgmt("5a00000600"), HasSubstr("status 0 code 0x0\n")) << "kovd serves on";
    ASSERT_EQ(::rmdir((blocker + "/in").c_str()), 0);
    ASSERT_EQ(::rmdir(blocker.c_str()), 0);
    EXPECT_EQ(readText(flashFile("FlashConfigData")), config);

    std::string printed;
    rebootAfter("ea100001000000000000", "", printed);
    EXPECT_THAT(printed, HasSubstr("KOV_SYSOPID_FORMAT_KOV: Creation of file /VLT/FormatOnStart failed"));
    EXPECT_THAT(rebootReason(), HasSubstr("RebootReason=SystemManager::safeReboot called"));
    startKovd();
    std::string const next = readText(file("kovd.out"));
    EXPECT_THAT(next, Not(HasSubstr("FormatOnStart file exists.")));
    EXPECT_THAT(next, HasSubstr("ClearDisk(final) = 0"));
    EXPECT_EQ(readText(flashFile("FlashConfigData")), config);
}

TEST_F(MgmtKovd, AResizeToAnotherSizeWithTheButtonHeldRebootsAndClearsAtTheNextStart) {
    ASSERT_EQ(pressConfirm(), 0);
    std::string printed;
    double const after = rebootAfter("ea10000f000000000000", "00000002", printed);
    EXPECT_GE(after, 0.9);
    EXPECT_THAT(printed, HasSubstr("HostAppManager: resizing LUNs from 0TiB to 2TiB and rebooting!"));
    EXPECT_THAT(readText(flashFile("FlashConfigData")), HasSubstr("maxlunsize 2"));
    EXPECT_TRUE(exists(flashFile("FormatOnStart")));
    startKovd();
    EXPECT_THAT(readText(file("kovd.out")), HasSubstr("ClearDisk(final) = 1"));
}

TEST_F(MgmtKovdNoDisks, FormatWithNoDiskOnlyClearsTheConfiguration) {
    EXPECT_THAT(mgmt("ea100009000000000000", "656e63727970746469616720300000"),
                HasSubstr("status 0 code 0x0"));
    ASSERT_TRUE(exists(flashFile("FlashConfigData")));
    ASSERT_EQ(pressConfirm(), 0);
    std::string printed;
    rebootAfter("ea100002000000000000", "", printed);
    EXPECT_THAT(printed, HasSubstr("KOV_SYSOPID_FORMAT_KOV: no disks, just clearing flash."));
    EXPECT_THAT(rebootReason(), HasSubstr("RebootReason=SystemManager::safeReboot called"));
    EXPECT_FALSE(exists(flashFile("FlashConfigData")));
    EXPECT_FALSE(exists(flashFile("FormatOnStart")));
    startKovd();
}

// ---- Bad values from the host, with a pack loaded ----

// Hexadecimal of a text and its terminating zero, as kovbox mgmt takes a payload.
std::string hexText(std::string const& text) {
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (char c : text + std::string(1, '\0')) {
        hex += digits[uint8_t(c) >> 4];
        hex += digits[uint8_t(c) & 0xF];
    }
    return hex;
}

// A SET SYSTEM_INFO page: the host's clock (seconds), its GMT offset (minutes) and a pack name.
std::string systemInfoPage(uint32_t seconds, uint16_t offset) {
    char head[32];
    std::snprintf(head, sizeof head, "7a050026%08x%04x", seconds, offset);
    return head + hexText("RENAMED") + std::string(2 * (32 - 8), '0');
}

// A box whose pack loads (LUN 0 served over NBD), the panel's confirm button held and
// "allowhostcommand" set, so that no row is refused for the button's or the key's sake.
class MgmtKovdPack : public ::testing::Test {
  protected:
    static constexpr uint32_t kPatternBytes = 64 << 10;  // LBA 0 to 127: where a format writes first

    void SetUp() override {
        mBox = kovtest::makeBox(4, 16ull << 30);  // sparse: it costs what is written
        std::ofstream(box::kernelFile(mBox, "timescale")) << 10 << "\n";
        mKovd.start(mBox);
        ASSERT_EQ(kovtest::runProgram("kov", {"--wait", "120"}, {{"KOV_BOX", mBox}}, 150), 0)
            << mKovd.output();
        ASSERT_TRUE(kovtest::eventually([&] { return mHost.open(mBox, "lun0"); }, 60)) << mKovd.output();
        mPattern = kovtest::randomBytes(kPatternBytes, 7);
        std::vector<uint8_t> data = mPattern;
        ASSERT_EQ(mHost.call(kovtest::nbd::kCmdWrite, 0, kPatternBytes, &data), 0u);
        ASSERT_EQ(mHost.call(kovtest::nbd::kCmdFlush, 0, 0), 0u);
        ASSERT_EQ(kovtest::runProgram("kovbox", {"button", mBox, "confirm", "600"}), 0);
        ASSERT_THAT(mgmt("ea100009000000000000", hexText("allowhostcommand 1")),
                    HasSubstr("status 0 code 0x0\n"));
    }
    void TearDown() override {
        mHost.close();
        if (mKovd.running()) {
            mKovd.stop();
        }
        kovtest::removeBox(mBox);
    }

    std::string mgmt(std::string const& cdb, std::string const& payload = "") {
        std::vector<std::string> words{"mgmt", mBox, cdb};
        if (!payload.empty()) {
            words.push_back(payload);
        }
        return kovtest::runOnBox(mBox, "kovbox", words, &mStatus);
    }
    std::vector<uint8_t> lunStart() {
        std::vector<uint8_t> data;
        EXPECT_EQ(mHost.call(kovtest::nbd::kCmdRead, 0, kPatternBytes, &data), 0u);
        return data;
    }
    std::string flashConfig() const { return readText(mBox + "/flash/FlashConfigData"); }

    std::string mBox;
    kovtest::KovdRun mKovd;
    kovtest::NbdClient mHost;
    std::vector<uint8_t> mPattern;
    int mStatus = 0;
};

// Every index, count, length or size a command carries, out of range: each answered BadCommand
// (kovbox exits 2), kovd serving on, no formatting job, nothing stored, LUN 0 as the host wrote it.
TEST_F(MgmtKovdPack, EveryBadValueIsRefusedAndTheArrayServesOn) {
    struct Row {
        char const* what;
        std::string cdb;
        std::string payload;
    } const rows[] = {
        {"FORMAT_FILE_SYSTEM of LUN 16", "ea10000c000000000008", "0000000000000010"},
        {"PARTITION_FORMAT (GPT) of LUN 16", "ea10001000000000000c", "000000100000000300000000"},
        {"FORMAT_FILE_SYSTEM of LUN 1, not served", "ea10000c000000000008", "0000000000000001"},
        {"PARTITION_FORMAT (MBR) of LUN 15, not served", "ea10001000000000000c", "0000000f0000000100000000"},
        {"PARTITION_FORMAT of LUN 0xFFFFFFFF", "ea10001000000000000c", "ffffffff0000000300000008"},
        {"FORMAT_FILE_SYSTEM with half its payload", "ea10000c000000000004", "00000000"},
        {"RESIZE_LUNS to 0 TiB", "ea10000f000000000004", "00000000"},
        {"RESIZE_LUNS to 17 TiB", "ea10000f000000000004", "00000011"},
        {"SET_USED_CAPACITY of 2^64 - 1 bytes", "ea10000b000000000000", "ffffffffffffffff00000001"},
        {"RUN_KOV_COMMAND of 300 characters", "ea10000a000000000000", hexText(std::string(300, 'a'))},
        {"RUN_KOV_COMMAND of two lines", "ea10000a000000000000", hexText("eventlog\nhelp")},
        {"SET SYSTEM_INFO past 2106", "55000005000000002a00", systemInfoPage(0xFFFFFFFF, 1)},
        {"SET SYSTEM_INFO 546 hours west", "55000005000000002a00", systemInfoPage(0x7FFFFFFF, 0x8000)},
        {"SET SYSTEM_INFO longer than its payload", "55000005000000ffff00", systemInfoPage(1000, 0)},
        {"INSTALL_FIRMWARE of 256 bytes in a payload of 8", "ea100070000120010000", "0102030405060708"},
        {"INSTALL_FIRMWARE header longer than its block", "ea100070000220001c00",
         "00010000"
         "0000ffff"
         "0000000000000000"
         "00010002"
         "536f7276616c6500"},
        {"INSTALL_FIRMWARE image shorter than its header", "ea100070000320001c00",
         "00000010"
         "00000018"
         "0000000000000000"
         "00010002"
         "536f7276616c6500"},
        {"a CDB of two bytes", "ea10", ""},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        std::string const answer = mgmt(row.cdb, row.payload);
        EXPECT_EQ(mStatus, 2) << answer;
        EXPECT_THAT(answer, HasSubstr("status -1 code 0xc\nresidual 0\n"));
        // A job queued in spite of the answer would show as running (16), or, done, as failed.
        std::string const formatting = mgmt("ea10000e000000000000");
        ASSERT_EQ(mStatus, 0) << "kovd no longer answers:\n" << formatting << mKovd.output();
        EXPECT_EQ(kovtest::mgmtData(formatting), (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    // A slot out of range is the page's own outcome 1, and no slot is powered off.
    std::vector<uint8_t> const removed = kovtest::mgmtData(mgmt("5a0000e20900000000"));
    ASSERT_EQ(removed.size(), 8u);
    EXPECT_EQ(removed[4], 1);

    // The host's own console lines reach the same formats, and are refused the same way: the
    // command's failure is the request's (its output goes to the trace only).
    for (char const* line : {"createGPT 16", "formatFAT32 16 linux"}) {
        std::string const answer = mgmt("ea10000a000000000000", hexText(line));
        EXPECT_EQ(mStatus, 2) << line << "\n" << answer;
        EXPECT_THAT(answer, HasSubstr("status -1 code 0x")) << line;
    }

    ::usleep(500 * 1000);  // what a refused job would have done takes less (the crash at once)
    ASSERT_THAT(mgmt("5a00000400"), HasSubstr("status 0 code 0x0\nresidual 355\n")) << mKovd.output();
    EXPECT_EQ(lunStart(), mPattern) << "LUN 0 is as the host wrote it";
    // No job reached the formatting task, nothing asserted, no resize, clock, name or bad command line.
    std::string const printed = mKovd.output();
    for (char const* line :
         {"received job request", "asserted", "HostAppManager: resiz", "KOV Time set by host",
          "New disk pack name", "HAM: host command aaa", "HAM: host command eventlog"}) {
        EXPECT_EQ(printed.find(line), std::string::npos) << line;
    }
    EXPECT_NE(printed.find("LUN 16 is not served: the host has 1 LUNs"), std::string::npos);
    EXPECT_THAT(flashConfig(), Not(HasSubstr("demomode")));
    EXPECT_THAT(flashConfig(), Not(HasSubstr("encryptdiag")));
    EXPECT_THAT(flashConfig(), Not(HasSubstr("maxlunsize")));
    EXPECT_FALSE(::access((mBox + "/flash/FormatOnStart").c_str(), F_OK) == 0);
    EXPECT_EQ(mgmt("ea100071000000000000"), "status 0 code 0x0\nresidual 511\ndata 1 bytes\n00\n")
        << "no firmware image";
}

}  // namespace
