// The journal's hot plug on a loaded journal over four real disk images, the disks taken out and
// put in through the disk manager as the hot-plug handler does: a removed disk's journalette keeps
// its sets and follows the disk to the slot it returns to; another disk in its slot drops them; a
// critical slot reboots before anything changes; and the disks changed while the array was off
// meet run-time insertions without a fatal assertion or a lost commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "JournalFixture.h"
#include "platform/Process.h"
#include "platform/SataDriver.h"
#include "platform/Syscalls.h"
#include "support/Helpers.h"

namespace {

class HotPlugTest : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        printEvents();
    }
    void TearDown() override {
        j2->updateCriticalDiskMap(0);
        JournalTest::TearDown();
    }

    // The drive leaves its slot, or one comes into it, as the disk manager's hot-plug handler has it
    // (the handler is not running in these tests).
    static void pull(int slot) {
        ASSERT_TRUE(sataRemove(slot));
        ASSERT_EQ(DiskManager::GetInstance()->RemoveDisk(uint16_t(slot)), StatusCode::Success);
    }
    static void insert(int slot) {
        ASSERT_TRUE(sataInsert(slot));
        ASSERT_EQ(DiskManager::GetInstance()->AddDisk(uint16_t(slot)), StatusCode::Success);
    }
    // What an action printed (the journal's traces and events).
    static std::string printedBy(std::function<void()> const& action) {
        testing::internal::CaptureStdout();
        action();
        return testing::internal::GetCapturedStdout();
    }

    static DiskIdentifier noDisk() {
        DiskIdentifier none;
        none.Reset();
        return none;
    }
};

// Disk X leaves slot 1 with a committed set on its journalette and returns in slot 3: its sets are
// written to it there, journalette 1 forgets it and journalette 3 is X's, empty. Reported again,
// the same disk in the same slot changes nothing.
TEST_F(HotPlugTest, ADiskRemovedDirtyAndReinsertedElsewhereIsReplayedThere) {
    commitWrites({{1, 0x300, 4}}, 7);
    DiskIdentifier const x = *DiskManager::GetInstance()->GetDiskWWN(1);
    pull(3);
    std::string said = printedBy([] { pull(1); });
    EXPECT_NE(said.find("J2::hotPlug: REMOVAL of disk from slot 1 with DIRTY journalette\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(j2->diskHeader(1).valid, 0u);
    EXPECT_EQ(j2->diskHeader(1).clean, 0u) << "the sets stay for the disk's return";
    EXPECT_FALSE(j2->journalsClean()) << "standby keeps the battery on";
    j2->forceFlush(false);
    EXPECT_EQ(j2->diskHeader(1).clean, 0u) << "an unbound journalette is never spilled";

    swapSlots(mBox, 1, 3);  // X into slot 3
    said = printedBy([] { insert(3); });
    EXPECT_NE(said.find("J2::hotPlug: added disk was DIRTY when removed, replaying from slot 1 to disk 3\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(disk(3, 0x300, 4), pattern(7, 4));
    EXPECT_EQ(j2->diskHeader(1).valid, 0u);
    EXPECT_EQ(j2->diskHeader(1).clean, 1u);
    EXPECT_EQ(j2->diskHeader(1).identity, noDisk());
    EXPECT_EQ(j2->diskHeader(3).identity, x);
    EXPECT_EQ(j2->diskHeader(3).valid, 1u);
    EXPECT_EQ(j2->diskHeader(3).clean, 1u);
    EXPECT_TRUE(j2->journalsClean());
    EXPECT_TRUE(copiesEqual());

    said = printedBy([this] { j2->hotPlug(3, J2Manager::ADD); });
    EXPECT_NE(said.find("J2Manager::hotPlug: ALLOWING CONTINUATION, disk is the same!\n"), std::string::npos)
        << said;
    EXPECT_EQ(j2->diskHeader(3).identity, x);
    EXPECT_TRUE(copiesEqual());

    // The journal writes for X in slot 3 now, and for no disk in slot 1.
    IOTracker t(IOTracker::ReadWrite);
    EXPECT_EQ(write(t, 1, 0x10, pattern(8, 1)), StatusCode::DiskNotPresent);
    EXPECT_EQ(write(t, 3, 0x10, pattern(8, 1)), StatusCode::Success);
    ASSERT_EQ(t.commit(), StatusCode::Success);
    j2->forceFlush(false);
    EXPECT_EQ(disk(3, 0x10, 1), pattern(8, 1));
}

// A set written before its disk left and committed after: the unbound journalette keeps the record
// for the disk's return, but no spill or cleanse comes for it in this run, so the set pins no view
// there (a view left pinned would hold its cache blocks for good).
TEST_F(HotPlugTest, ASetCommittedAfterItsDiskLeftPinsNoViewThere) {
    uint32_t const views = liveViews();
    IOTracker t(IOTracker::ReadWrite);
    CacheTrackerObject* const range = view(t, 0, 1);
    ASSERT_EQ(write(t, 2, 50, pattern(4, 1), range), StatusCode::Success);
    pull(2);
    ASSERT_EQ(t.commit(), StatusCode::Success);
    EXPECT_EQ(setIds(2), std::vector<uint32_t>{t.getID()}) << "the record waits for the disk";
    EXPECT_EQ(j2->viewReferences().live(), 0u);
    EXPECT_EQ(liveViews(), views);
}

// A disk that returned CLEAN to another slot is known by that slot's journalette alone: when it
// leaves again with sets there and comes back in a third slot, they are found and replayed.
TEST_F(HotPlugTest, ADiskMovedTwiceKeepsTheSetsOfItsLastSlot) {
    pull(3);
    pull(1);
    swapSlots(mBox, 1, 3);
    insert(3);  // disk X, CLEAN, from slot 1 into slot 3
    EXPECT_EQ(j2->diskHeader(1).identity, noDisk());
    commitWrites({{3, 0x90, 1}}, 6);
    pull(0);
    pull(3);
    swapSlots(mBox, 0, 3);
    std::string const said = printedBy([] { insert(0); });
    EXPECT_NE(said.find("replaying from slot 3 to disk 0\n"), std::string::npos) << said;
    EXPECT_EQ(disk(0, 0x90, 1), pattern(6, 1));
    EXPECT_TRUE(j2->journalsClean());
}

// Another disk put into the slot gets the slot's journalette, emptied: the sets the disk that left
// had there are dropped, not written to the new one.
TEST_F(HotPlugTest, AnotherDiskInTheSlotDropsTheSetsLeftThere) {
    commitWrites({{2, 0x40, 2}}, 3);
    pull(2);
    newIdentity(mBox, 2, "KSANOTHERDISK2");
    std::string const said = printedBy([] { insert(2); });
    EXPECT_EQ(said.find("replaying"), std::string::npos) << said;
    EXPECT_EQ(disk(2, 0x40, 2), std::vector<uint8_t>(2 * 512, 0));
    EXPECT_EQ(j2->diskHeader(2).identity, *DiskManager::GetInstance()->GetDiskWWN(2));
    EXPECT_EQ(j2->diskHeader(2).valid, 1u);
    EXPECT_TRUE(j2->journalsClean());
    EXPECT_TRUE(copiesEqual());
}

// An unknown operation is reported and changes nothing; before a pack load a removal only says
// that the journal cannot change.
TEST_F(HotPlugTest, UnknownOperationsAndRemovalsBeforeTheLoadChangeNothing) {
    std::string said = printedBy([this] { j2->hotPlug(2, J2Manager::hotOperation(7)); });
    EXPECT_NE(said.find("J2::hotPlug: Unknown hotplug op = 7\n"), std::string::npos) << said;
    EXPECT_EQ(j2->diskHeader(2).valid, 1u);

    ASSERT_EQ(j2->UnloadDiskPack(), StatusCode::Success);
    said = printedBy([this] { j2->hotPlug(1, J2Manager::REMOVE); });
    EXPECT_NE(said.find("J2::hotPlug: ignoring remove on slot 1 because journals are in READ ONLY mode\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("REMOVAL"), std::string::npos) << said;
    EXPECT_EQ(j2->diskHeader(1).valid, 1u);
}

// The exit hook of the child below: the journalette's state as the reboot found it, and the reason.
void printJournaletteOne() {
    J2diskHeader const& header = J2Manager::GetInstance()->diskHeader(1);
    std::fprintf(stderr, "journalette 1 valid=%u clean=%u\n", unsigned(header.valid), unsigned(header.clean));
    char reason[256] = {};
    os::syscall(sysno::kRebootReasonRead, reason);
    std::fprintf(stderr, "stored [%s]\n", reason);
}

// Removing the disk of a critical slot reboots with the journalette as it was: DIRTY and bound.
TEST_F(HotPlugTest, RemovingACriticalDiskRebootsBeforeAnyJournalChange) {
    EXPECT_EXIT(
        {
            ::dup2(2, 1);  // the event on stdout joins what the parent reads
            commitWrites({{1, 0x20, 1}}, 9);
            j2->updateCriticalDiskMap(1u << 1);
            exitFlushHookAdd(printJournaletteOne);
            j2->hotPlug(1, J2Manager::REMOVE);
            kovtest::exitChild(1);
        },
        testing::ExitedWithCode(kExitReboot),
        "J2::rebootIfCritical: slot #1 IS CRITICAL AND MISSING REBOOTING\n(.|\n)*journalette 1 valid=1 "
        "clean=0\nstored \\[[0-9]{8} [0-9]{2}:[0-9]{2} RebootReason=Loaded diskpack has become "
        "non-viable\\]");
}

// Slot 2's disk was pulled while the array was off and a new disk goes in at run time; slot 1's disk
// was moved to slot 3 (whose disk was pulled) and that disk goes into slot 1 at run time. Each
// insertion binds its slot's journalette, and what was committed for the disks that stayed is on
// them.
TEST_F(HotPlugTest, DisksChangedWhileOffMeetRunTimeInsertions) {
    commitWrites({{0, 0x50, 1}, {1, 0x60, 2}}, 4);
    DiskIdentifier const pulledFromThree = *DiskManager::GetInstance()->GetDiskWWN(3);
    restartWith([](std::string const& box) {
        setSlotDisk(box, 2, false);
        swapSlots(box, 1, 3);
        setSlotDisk(box, 1, false);
    });
    EXPECT_EQ(disk(0, 0x50, 1), pattern(4, 1));
    EXPECT_EQ(disk(3, 0x60, 2), pattern(4, 2)) << "replayed to the moved disk";

    newIdentity(mBox, 2, "KSNEWDISKAT2");
    insert(2);
    insert(1);
    EXPECT_EQ(j2->diskHeader(1).identity, pulledFromThree);
    for (unsigned slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(j2->diskHeader(slot).valid, 1u) << slot;
        EXPECT_EQ(j2->diskHeader(slot).identity, *DiskManager::GetInstance()->GetDiskWWN(uint16_t(slot)))
            << slot;
    }
    commitWrites({{1, 0x70, 1}, {2, 0x70, 1}, {3, 0x70, 1}}, 5);
    j2->forceFlush(false);
    for (int slot : {1, 2, 3}) {
        EXPECT_EQ(disk(slot, 0x70, 1), pattern(5, 1)) << slot;
    }
    EXPECT_TRUE(j2->journalsClean());
}

}  // namespace
