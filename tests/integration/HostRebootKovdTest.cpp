// The host's own reboots, asked for over the management path right after it wrote: under kovbox
// run the array quiesces as for standby, comes back, and every byte the host was told was written
// reads back; the next start knows it was stopped from standby and reports no bad shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/NbdWire.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"
#include "support/Tools.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
using testing::HasSubstr;
using testing::Not;
namespace nbd = kovtest::nbd;

namespace {

constexpr uint32_t kCopiedBytes = 64 << 20;
constexpr uint32_t kReadBytes = 1 << 20;

class HostRebootKovd : public ::testing::Test {
  protected:
    // Sparse disks big enough for a pack with a CAT zone beside its pool of ready zones.
    void SetUp() override {
        mBox = kovtest::makeBox(4, 32ull << 30);
        // Twenty times real time: kovd's start and orderly stop wait out intervals of their own.
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }
    void TearDown() override {
        mClient.close();
        if (mRun.pid() > 0) {
            mRun.signal(SIGTERM);
            int const status = mRun.wait(120);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed();
        }
        kovtest::removeBox(mBox);
    }

    std::string file(char const* name) const { return mBox + "/../" + name; }
    // kovd's whole output under kovbox run, with kovbox's own lines in their place.
    std::string printed() const { return readText(mBox + "/kovd.log"); }
    std::string lun0() const { return "nbd+unix:///lun0?socket=" + mBox + "/nbd.sock"; }

    // The box powered under kovbox run, to the end of its first start with lun0 served.
    void powerOn() {
        ::unlink(box::kernelFile(mBox, "flash-duplicates").c_str());
        ASSERT_TRUE(mRun.start({kovtest::programPath("kovbox"), "run", mBox}, {}, file("run.out")));
        awaitStart(1);
    }
    // The end of the box's n-th start (each duplicates the flash image last), lun0 then served.
    void awaitStart(int n) {
        std::string const count = std::to_string(n) + "\n";
        ASSERT_TRUE(
            eventually([&] { return readText(box::kernelFile(mBox, "flash-duplicates")) == count; }, 240))
            << printed();
        ASSERT_TRUE(eventually([&] { return mClient.open(mBox, "lun0"); }, 120)) << printed();
    }
    int pressConfirm() { return kovtest::runProgram("kovbox", {"button", mBox, "confirm", "60"}); }
    std::string mgmt(std::string const& cdb, std::string const& payload = "") {
        std::vector<std::string> argv{kovtest::programPath("kovbox"), "mgmt", mBox, cdb};
        if (!payload.empty()) {
            argv.push_back(payload);
        }
        ::unlink(file("mgmt.out").c_str());
        Child child;
        if (!child.start(argv, {}, file("mgmt.out"))) {
            return {};
        }
        child.wait(60);
        return readText(file("mgmt.out"));
    }

    // 64 MiB of random bytes written by nbdcopy, which is told each write was done (no flush).
    std::vector<uint8_t> copyIn() {
        std::vector<uint8_t> bytes(kCopiedBytes);
        std::mt19937 random(69);
        for (size_t at = 0; at < bytes.size(); at += 4) {
            uint32_t const word = uint32_t(random());
            std::memcpy(&bytes[at], &word, 4);
        }
        std::string const image = file("copied.img");
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        mClient.close();
        int status = -1;
        std::string const said = kovtest::RunTool("nbdcopy '" + image + "' '" + lun0() + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << said;
        return bytes;
    }
    // The first kCopiedBytes of lun0.
    std::vector<uint8_t> readBack() {
        std::vector<uint8_t> bytes;
        for (uint32_t at = 0; at < kCopiedBytes; at += kReadBytes) {
            std::vector<uint8_t> piece;
            EXPECT_EQ(mClient.call(nbd::kCmdRead, at, kReadBytes, &piece), 0u) << at;
            piece.resize(kReadBytes);
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        return bytes;
    }
    // The bad-shutdown bit of STATUS_INFO's status word (bytes 4-7 of the record).
    bool badShutdownReported() {
        std::string const answer = mgmt("5a00000900");
        size_t at = answer.find(" bytes\n");
        EXPECT_NE(at, std::string::npos) << answer;
        std::vector<unsigned> record;
        for (at += 7; at + 1 < answer.size(); ++at) {
            if (std::isxdigit(static_cast<unsigned char>(answer[at]))) {
                record.push_back(unsigned(std::stoul(answer.substr(at, 2), nullptr, 16)));
                ++at;
            }
        }
        EXPECT_GE(record.size(), 8u) << answer;
        return record.size() >= 8 && (record[5] & 0x01) != 0;
    }

    std::string mBox;
    Child mRun;
    kovtest::NbdClient mClient;
};

struct HostReboot {
    char const* name;
    char const* cdb;
};

class HostRebootKeepsWrites : public HostRebootKovd, public testing::WithParamInterface<HostReboot> {};

TEST_P(HostRebootKeepsWrites, EveryAnsweredWriteReadsBackAfterTheArrayComesBack) {
    KOV_REQUIRE_TOOL("nbdcopy", "libnbd-bin");
    powerOn();
    std::vector<uint8_t> const copied = copyIn();
    ASSERT_THAT(mgmt(GetParam().cdb), HasSubstr("status 0 code 0x0\n"));
    awaitStart(2);

    std::string const all = printed();
    size_t const rebooted = all.find("kovbox: kovd rebooted; starting it again");
    ASSERT_NE(rebooted, std::string::npos) << all;
    std::string const before = all.substr(0, rebooted);
    std::string const next = all.substr(rebooted);
    EXPECT_THAT(before, HasSubstr("SAFE REBOOT OF KOV INITIATED ... disabling transports"));
    EXPECT_THAT(before, HasSubstr("REBOOTING ... see you on the other side ... "));
    EXPECT_THAT(before, HasSubstr("System standby has cleaned J1"));
    EXPECT_THAT(before, HasSubstr("***** SYSTEM STANDBY COMPLETE *****"));
    EXPECT_THAT(next, Not(HasSubstr("SM: POWER CYCLE WAS NOT DONE FROM STANDBY")));
    EXPECT_FALSE(badShutdownReported());

    std::vector<uint8_t> const back = readBack();
    ASSERT_EQ(back.size(), copied.size());
    auto const differ = std::mismatch(copied.begin(), copied.end(), back.begin());
    EXPECT_TRUE(differ.first == copied.end())
        << "the first difference at byte " << (differ.first - copied.begin());
}

INSTANTIATE_TEST_SUITE_P(Operations, HostRebootKeepsWrites,
                         testing::Values(HostReboot{"Shutdown", "ea100001000000000000"},
                                         HostReboot{"SecondShutdownCode", "ea100003000000000000"}),
                         [](testing::TestParamInfo<HostReboot> const& reboot) { return reboot.param.name; });

// A resize to another size clears the disks at the next start, so nothing is left to compare; its
// reboot quiesces the array all the same.
TEST_F(HostRebootKovd, AResizeThatClearsTheDisksRebootsFromStandby) {
    KOV_REQUIRE_TOOL("nbdcopy", "libnbd-bin");
    powerOn();
    copyIn();
    ASSERT_EQ(pressConfirm(), 0);
    ASSERT_THAT(mgmt("ea10000f000000000000", "00000001"), HasSubstr("status 0 code 0x0\n"));
    awaitStart(2);
    std::string const all = printed();
    size_t const rebooted = all.find("kovbox: kovd rebooted; starting it again");
    ASSERT_NE(rebooted, std::string::npos) << all;
    std::string const before = all.substr(0, rebooted);
    EXPECT_THAT(before, HasSubstr("HostAppManager: resizing LUNs from 0TiB to 1TiB and rebooting!"));
    EXPECT_THAT(before, HasSubstr("SAFE REBOOT OF KOV INITIATED ... disabling transports"));
    EXPECT_THAT(before, HasSubstr("System standby has cleaned J1"));
    EXPECT_THAT(before, HasSubstr("***** SYSTEM STANDBY COMPLETE *****"));
    EXPECT_THAT(all.substr(rebooted), HasSubstr("ClearDisk(final) = 1"));
}

}  // namespace
