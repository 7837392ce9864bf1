// The disk layer in a running kovd: the drives of the box come up at start, and a disk put into or
// pulled from a slot with kovbox is noticed, debounced and taken into or out of service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "support/Helpers.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;

namespace {

// Runs kovd as a child process on a four-slot box that starts with slots 1 and 3 empty, and judges
// it by the text it prints and by the exit codes of kovbox runs. The tests act through kovbox or
// the control socket, wait until an expected line appears in kovd's output, then compare the
// positions of lines to prove the order of the steps. The state file must be written before kovd
// starts, because the tests expect the two slots to be empty at startup.
class DiskLayerKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, 64ull << 20);
        kovtest::useTimeScale(mBox, 20);
        BoxState state;
        ASSERT_TRUE(state.load(box::statePath(mBox)));
        state.set("slot1.disk", "0");
        state.set("slot3.disk", "0");
        ASSERT_TRUE(state.save(box::statePath(mBox)));
    }
    void TearDown() override { kovtest::removeBox(mBox); }

    std::string output() const { return readText(mBox + "/../kovd.out"); }
    // Searches the whole output since kovd's start, so a wait is only meaningful for text that no
    // earlier step has printed.
    bool printed(std::string const& text) const { return output().find(text) != std::string::npos; }
    int kovbox(std::vector<std::string> words) {
        Child child;
        EXPECT_TRUE(child.start(kovtest::commandLine("kovbox", words), {}, mBox + "/../kovbox.out"));
        int status = child.wait(30);
        // A run that did not exit normally gives -1, which no real exit code can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string mBox;
};

// The second of a line's "%F,%T: " stamp, counted from midnight.
int stampSeconds(std::string const& out, size_t lineAt) {
    size_t start = out.rfind('\n', lineAt);
    // Without a newline before it, the line is the first of the output and starts at 0.
    start = start == std::string::npos ? 0 : start + 1;
    // The date takes ten characters and the comma one, so the time starts at offset 11; 01:02:03
    // gives 3600 + 120 + 3 = 3723. The line must carry the stamp, since stoi throws on text that
    // is not a number.
    std::string stamp = out.substr(start + 11, 8);  // HH:MM:SS
    return std::stoi(stamp.substr(0, 2)) * 3600 + std::stoi(stamp.substr(3, 2)) * 60 +
           std::stoi(stamp.substr(6, 2));
}

TEST_F(DiskLayerKovd, DrivesComeUpAndHotPlugTakesThemInAndOut) {
    Child kovd;
    ASSERT_TRUE(kovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, mBox + "/../kovd.out"));
    // The checks after this one do not wait, so their lines must be out by the time this one is.
    ASSERT_TRUE(eventually([&] { return printed("J2Manager::startSoft: disk 0=>["); }, 60)) << output();
    EXPECT_TRUE(printed("DiskManager Initialize passed\t["));
    EXPECT_TRUE(printed(": Drive 0 KOV SIMULATED DISK"));
    EXPECT_TRUE(printed(": Drive 2 KOV SIMULATED DISK"));
    EXPECT_FALSE(printed(": Drive 1 "));

    ASSERT_EQ(kovbox({"insert", mBox, "1"}), 0) << readText(mBox + "/../kovbox.out");
    // This is the last line of the expected sequence, so the single copy of the output taken next
    // holds the earlier ones too.
    ASSERT_TRUE(eventually([&] { return printed("DPM::hotPlug: SlotNumber = 1, op = ADD\n"); }, 60))
        << output();
    std::string out = output();
    size_t debounce = out.find("-------------- DEBOUNCING SYSTEM_ADD_DISK_EVENT for physical disk 1\n");
    size_t add = out.find("-------------- CALLING SYSTEM_ADD_DISK_EVENT for physical disk 1\n");
    size_t drive = out.find(": Drive 1 KOV SIMULATED DISK", add);
    size_t journal = out.find(">>>> J2Manager::hotPlug: DriveNumber = 1, op = ADD\n");
    size_t bound = out.find("J2Manager::hotPlug: making soft journalette 1 match: disk 1\t=> [");
    size_t pack = out.find("DPM::hotPlug: SlotNumber = 1, op = ADD\n");
    // npos is the largest size_t, so a missing line in the middle of the chain fails the
    // comparison in which it stands on the left. The last line, pack, has already been waited for.
    ASSERT_NE(debounce, std::string::npos) << out;
    EXPECT_LT(debounce, add);
    EXPECT_LT(add, drive);
    EXPECT_LT(drive, journal);
    EXPECT_LT(journal, bound) << "the loaded journal binds the slot's journalette to the new disk";
    EXPECT_LT(bound, pack);
    // Stamps are whole seconds, so a difference of 2 means that more than one second really passed
    // between the two lines.
    EXPECT_GE(stampSeconds(out, add) - stampSeconds(out, debounce), 2) << out;

    // A slot that holds a disk takes no other: kovbox refuses on one line, and kovd refuses too
    // when asked directly, so no second "inserted" event resets the disk under the array. The
    // refused --new leaves the disk in the slot as it was, identity and all.
    std::string const ident = readText(box::slotIdent(mBox, 1));
    // Makes sure there is an identity to compare, as two empty texts would also be equal later.
    ASSERT_NE(ident.find("serial="), std::string::npos) << ident;
    for (auto const& again :
         std::vector<std::vector<std::string>>{{"insert", mBox, "1"}, {"insert", mBox, "1", "--new"}}) {
        EXPECT_EQ(kovbox(again), 2) << again.size();
        std::string const said = readText(mBox + "/../kovbox.out");  // each run adds its lines
        std::string const refusal =
            "kovbox: slot 1 already holds a disk: pull it first (kovbox remove " + mBox + " 1)\n";
        // The file also holds the output of earlier runs, so only its end is compared; the size
        // test comes first because the unsigned subtraction would wrap on a shorter text.
        EXPECT_TRUE(said.size() >= refusal.size() &&
                    said.compare(said.size() - refusal.size(), refusal.size(), refusal) == 0)
            << said;
    }
    EXPECT_EQ(readText(box::slotIdent(mBox, 1)), ident);
    std::string reply;
    // The call succeeds even though the request is refused: the refusal arrives in the reply.
    ASSERT_TRUE(controlSend(mBox, "sata insert 1", &reply));
    EXPECT_EQ(reply, "error slot 1 already holds a disk: pull it first");
    out = output();
    // Searching from pack + 1 skips the first insertion's own line, so any hit would be a second
    // add.
    EXPECT_EQ(out.find("DPM::hotPlug: SlotNumber = 1, op = ADD\n", pack + 1), std::string::npos) << out;

    ASSERT_EQ(kovbox({"remove", mBox, "1"}), 0);
    ASSERT_TRUE(eventually([&] { return printed("DPM::hotPlug: SlotNumber = 1, op = REMOVE\n"); }, 30))
        << output();
    out = output();
    size_t remove = out.find("-------------- CALLING SYSTEM_REMOVE_DISK_EVENT for physical disk 1\n");
    ASSERT_NE(remove, std::string::npos);
    size_t unbound = out.find("J2Manager::hotPlug: REMOVAL of disk from slot 1 with journalette CLEAN\n");
    // Removal keeps the order of insertion: the event, then the journal, then the pack. A missing
    // journal line fails the next comparison, where it stands on the left.
    EXPECT_LT(remove, out.find(">>>> J2Manager::hotPlug: DriveNumber = 1, op = REMOVE\n"));
    EXPECT_LT(out.find(">>>> J2Manager::hotPlug: DriveNumber = 1, op = REMOVE\n"), unbound);
    EXPECT_LT(unbound, out.find("DPM::hotPlug: SlotNumber = 1, op = REMOVE\n"));

    kovd.signal(SIGTERM);
    int status = kovd.wait(30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
}

TEST_F(DiskLayerKovd, KovboxTempSetsADrivesTemperatureAndRaisesTheAlarm) {
    ASSERT_EQ(kovbox({"temp", mBox, "2", "47"}), 0);  // without kovd: the state file
    BoxState state;
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    EXPECT_EQ(state.get("slot2.temp"), "47");
    EXPECT_NE(kovbox({"temp", mBox, "alarm"}), 0);  // the alarm needs a running array
    // The box has slots 0 to 3, so 4 is out of range.
    EXPECT_NE(kovbox({"temp", mBox, "4", "47"}), 0);

    Child kovd;
    ASSERT_TRUE(kovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, mBox + "/../kovd.out"));
    // The alarm was refused without a running array, so startup has to get this far before it is
    // raised again.
    ASSERT_TRUE(eventually([&] { return printed("J2Manager::startSoft: disk 0=>["); }, 60)) << output();
    ASSERT_EQ(kovbox({"temp", mBox, "0", "52"}), 0);
    ASSERT_EQ(kovbox({"temp", mBox, "alarm"}), 0);
    EXPECT_TRUE(eventually(
        [&] { return printed("******** HALTING SYSTEM DUE TO OVERTEMP CONDITION ********\n"); }, 30))
        << output();
    EXPECT_TRUE(printed("System Temperature Threshold Crossing Alert : SYSTEM SHUTTING DOWN"));
    kovd.signal(SIGTERM);
    int status = kovd.wait(30);
    // A normal exit with 0 is expected even after the overtemperature halt.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
}

}  // namespace
