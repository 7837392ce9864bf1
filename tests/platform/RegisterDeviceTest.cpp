// The register device's buttons and board requests: what kovbox button holds pressed (also across a
// start, and with kovd running through control.sock), a bouncing contact, the firmware boot count,
// the NVRAM battery switch as the next power-on sees it, and the flash duplicate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/PanelButtons.h"
#include "platform/RegisterDevice.h"
#include "platform/Syscalls.h"
#include "support/Helpers.h"

namespace {

// Keeps one descriptor open on the register device of the bound box; the tests ask it for values,
// while kovbox and the kernel state change what it answers.
class RegisterDevice : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        mFd = os::open("/KOV_REGISTER", O_RDWR);
        ASSERT_GE(mFd, 0);
    }
    void TearDown() override {
        os::close(mFd);
        BoxTest::TearDown();
    }

    uint32_t read(int request) {
        // Neither 0 nor 1, so a request that succeeds without filling the word shows up as a wrong
        // value.
        uint32_t word = 7;
        EXPECT_EQ(os::ioctl(mFd, request, &word), 0);
        return word;
    }
    std::vector<uint32_t> reads(int request, int n) {
        std::vector<uint32_t> words;
        for (int i = 0; i < n; ++i) {
            words.push_back(read(request));
        }
        return words;
    }
    static int kovbox(const std::vector<std::string>& words) { return kovtest::runProgram("kovbox", words); }
    std::string kernelText(const char* name) const { return kovtest::readText(box::kernelFile(mBox, name)); }

    int mFd = -1;
};

TEST_F(RegisterDevice, AButtonReadsPressedWhileItsPressLastsAndABouncingOneByTurns) {
    std::string const key = panelButtonKey(PanelButton::DiskClear);
    EXPECT_EQ(read(kRegDiskClearButton), 0u) << "a new box's buttons are released";
    struct Case {
        std::string value;
        std::vector<uint32_t> reads;
    } const cases[] = {
        {panelButtonHeldFor(30), {1, 1, 1}},
        {panelButtonHeldFor(0), {0, 0, 0}},
        {"1000", {0, 0, 0}},  // a press that ended long ago
        {"bounce", {1, 0, 1, 0, 1}},
    };
    // No reload follows the set: the next read already sees the new value. A bouncing contact
    // alternates by reads, not by time, and begins pressed, hence 1, 0, 1, 0, 1.
    for (Case const& c : cases) {
        ASSERT_EQ(kernelStateSet(key, c.value), OK);
        EXPECT_EQ(reads(kRegDiskClearButton, int(c.reads.size())), c.reads) << c.value;
        EXPECT_EQ(read(kRegConfirmButton), 0u) << "the other button is not pressed";
    }
    // The loop above has already read both buttons, so the counts are compared with a snapshot and
    // not with fixed numbers.
    PanelButtonReads const before = panelButtonReads();
    read(kRegConfirmButton);
    EXPECT_EQ(panelButtonReads().confirm, before.confirm + 1);
    EXPECT_EQ(panelButtonReads().diskClear, before.diskClear);
    EXPECT_EQ(os::ioctl(mFd, kRegDiskClearButton, intptr_t(0)), -1) << "no word to fill";
}

TEST_F(RegisterDevice, KovboxHoldsAButtonInTheStateOrThroughARunningKovd) {
    // This box is not bound here and nobody listens on its socket, so kovbox has only the state
    // file to change.
    std::string other = kovtest::makeBox(0);
    EXPECT_EQ(kovbox({"button", other, "disk-clear", "30"}), 0);
    BoxState state;
    ASSERT_TRUE(state.load(box::statePath(other)));
    // The stored value depends on the moment of the press, so the test can ask only that it is
    // valid and not "0", the released state.
    EXPECT_TRUE(panelButtonValueValid(state.get("button.diskclear")));
    EXPECT_NE(state.get("button.diskclear"), "0");
    EXPECT_EQ(kovbox({"button", other, "confirm", "bounce"}), 0);
    ASSERT_TRUE(state.load(box::statePath(other)));
    EXPECT_EQ(state.get("button.confirm"), "bounce");
    kovtest::removeBox(other);

    // From here kovbox runs as another process and this one answers on the socket, so the register
    // reads below show that the change reached the running state.
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    EXPECT_EQ(kovbox({"button", mBox, "confirm"}), 0);
    EXPECT_EQ(read(kRegConfirmButton), 1u);
    EXPECT_EQ(kovbox({"button", mBox, "confirm", "0"}), 0);
    EXPECT_EQ(read(kRegConfirmButton), 0u);
    // A command line kovbox cannot take exits 2; a box that is not there, 1.
    for (auto [bad, status] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"button", mBox, "reset"}, 2},
             {{"button", mBox, "confirm", "-1"}, 2},
             {{"button", mBox, "confirm", "soon"}, 2},
             {{"button", mBox + "/nosuch", "confirm"}, 1}}) {
        EXPECT_EQ(kovbox(bad), status) << bad[2];
    }
    std::string reply;
    // controlSend answers true because a reply came, even though the reply is an error. The socket
    // spells the button diskclear, where kovbox takes disk-clear.
    EXPECT_TRUE(controlSend(mBox, "button diskclear pressed", &reply));
    EXPECT_EQ(reply, "error usage: button diskclear|confirm 0|UNTIL-MS|bounce");
}

TEST_F(RegisterDevice, BootCountBatteryAndFlashDuplicateAreKeptForTheNextPowerOn) {
    EXPECT_EQ(kernelText("boot-count"), "1\n") << "binding the box powered it on";
    EXPECT_EQ(os::ioctl(mFd, kRegBootCountReset, intptr_t(0)), 0);
    EXPECT_EQ(kernelText("boot-count"), "0\n");

    EXPECT_EQ(os::ioctl(mFd, kRegFlashDuplicate, intptr_t(0)), 0);
    EXPECT_EQ(os::ioctl(mFd, kRegFlashDuplicate, intptr_t(0)), 0);
    EXPECT_EQ(kernelText("flash-duplicates"), "2\n");

    // A battery value other than off or on is refused; the 0 after it is accepted.
    EXPECT_EQ(os::ioctl(mFd, kRegBattery, intptr_t(2)), -1);
    EXPECT_EQ(os::ioctl(mFd, kRegBattery, intptr_t(0)), 0);
    uint32_t atBoot = 7;
    // Answers the switch as it stood when the box was bound, so turning it off just now does not
    // show yet.
    ASSERT_EQ(os::syscall(sysno::kBatteryAtBoot, &atBoot), 0);
    EXPECT_EQ(atBoot, 1u) << "the battery was on at this boot";
    os::close(mFd);
    // Should the bind below fail, TearDown must not close a descriptor number that is no longer
    // the fixture's.
    mFd = -1;
    // Unbinding and binding again plays a power cycle; what has to survive it is kept in the box's
    // directory.
    kernelUnbind();
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    ASSERT_EQ(os::syscall(sysno::kBatteryAtBoot, &atBoot), 0);
    EXPECT_EQ(atBoot, 0u) << "switched off before this power-on";
    // Counted up from the 0 written by the reset; without that reset it would read 2.
    EXPECT_EQ(kernelText("boot-count"), "1\n");
    // TearDown closes mFd, so the device is opened again on the new binding.
    mFd = os::open("/KOV_REGISTER", O_RDWR);
}

}  // namespace
