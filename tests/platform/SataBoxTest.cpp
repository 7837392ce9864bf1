/*
 * Runs kovbox as a separate program on box directories and checks the outcome in the SATA driver
 * of this process, in the state file and in the slots' image and identity files. A change travels
 * either over control.sock, when this process listens there, or through the state file, which
 * binding the box and starting the socket both read. The tests cover each way and the moments in
 * between, when kovbox finds no listener although the array is already starting. The fixture's box
 * is bound from the start; boxes made inside a test are only files until they are bound.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/SataDriver.h"
#include "support/Helpers.h"

namespace {

class SataBox : public kovtest::BoxTest {
  protected:
    // Runs kovbox; answers its exit status.
    static int kovbox(const std::vector<std::string>& words) { return kovtest::runProgram("kovbox", words); }
    // Reads one sector and answers the status the driver put in the record, not the ioctl's
    // result, so a missing disk, a media error and a timeout can be told apart.
    static uint32_t readAt(int slot, uint64_t lba) {
        alignas(8) unsigned char sector[512];
        SataIoRecord r{};
        r.header.command = kSataCmdReadSg;
        r.header.lba = lba;
        r.header.count = 1;
        r.header.buffer = 1;
        r.entries[0] = {1, 0, uintptr_t(sector)};
        int fd = os::open(("/sata" + std::to_string(slot)).c_str(), O_RDWR);
        os::ioctl(fd, kSataRequest, &r);
        os::close(fd);
        return r.header.status;
    }
    static std::string state(const std::string& dir, const std::string& key) {
        // Loaded from the file on every call, so it sees what another process has just written.
        BoxState s;
        EXPECT_TRUE(s.load(box::statePath(dir)));
        return s.get(key);
    }
};

TEST_F(SataBox, KovboxReachesTheRunningDriverThroughControlSocket) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    EXPECT_EQ(kovbox({"fault", mBox, "1", "status=2,count=1,cmd=10"}), 0);
    EXPECT_EQ(readAt(1, 0), kSataMediaError);
    // count=1 lets the rule fail a single command: the first read gets the media error, the second
    // goes through.
    EXPECT_EQ(readAt(1, 0), kSataOk);
    EXPECT_EQ(kovbox({"remove", mBox, "2"}), 0);
    EXPECT_EQ(readAt(2, 0), kSataNoDisk);
    EXPECT_EQ(state(mBox, "slot2.disk"), "0");
    // No size is needed, since the slot's own disk comes back.
    EXPECT_EQ(kovbox({"insert", mBox, "2"}), 0);
    EXPECT_EQ(readAt(2, 0), kSataOk);
    EXPECT_EQ(kovbox({"fault", mBox, "1", "clear"}), 0);
    EXPECT_EQ(state(mBox, "slot1.fault"), "");

    // A command line kovbox cannot take exits 2; a box that is not there, 1.
    for (auto [bad, status] :
         std::vector<std::pair<std::vector<std::string>, int>>{{{"fault", mBox, "1", "status=x"}, 2},
                                                               {{"fault", mBox, "4", "status=2"}, 2},
                                                               {{"remove", mBox, "-1"}, 2},
                                                               {{"insert", mBox, "1", "--size", "7"}, 2},
                                                               {{"insert", mBox, "1"}, 2},
                                                               {{"remove", mBox + "/nosuch", "1"}, 1}}) {
        EXPECT_EQ(kovbox(bad), status) << bad[0] << " " << bad[2];
    }
}

// A start of the array reads the state at bind and listens on control.sock only later: a kovbox
// change meanwhile goes to the file alone, and is applied once the socket listens.
TEST_F(SataBox, AChangeWrittenWhileKovdStartsIsAppliedOnceItListens) {
    // Nobody listens yet, so the rule reaches only the file and the driver learns it at the bind
    // below. It has no count, so it would go on failing reads until cleared.
    ASSERT_EQ(kovbox({"fault", mBox, "1", "status=2,cmd=10"}), 0);
    kernelUnbind();
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    EXPECT_EQ(readAt(1, 0), kSataMediaError) << "the rule the start read";
    EXPECT_EQ(kovbox({"fault", mBox, "1", "clear"}), 0);
    EXPECT_EQ(kovbox({"remove", mBox, "2"}), 0);
    // Starting the socket reads the state file again; without that the driver would keep the rule
    // and the disk it saw at bind.
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    EXPECT_EQ(readAt(1, 0), kSataOk) << "a cleared rule stays armed";
    EXPECT_EQ(readAt(2, 0), kSataNoDisk);
}

// kovbox finds no one listening, and by the time its change is in the file the array has read the
// file and listens: kovbox has it read again.
TEST_F(SataBox, AChangeWrittenAsKovdBeginsToListenIsReadAgain) {
    ASSERT_EQ(kovbox({"fault", mBox, "1", "status=2,cmd=10"}), 0);
    kernelUnbind();
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    // Holding the state's lock keeps kovbox's change out of the file until the socket listens.
    int const lock = ::open((box::statePath(mBox) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // Started beside the test instead of through kovbox(), which waits for the program's end:
    // kovbox cannot finish while this test holds the lock.
    kovtest::Child clear;
    ASSERT_TRUE(clear.start(kovtest::commandLine("kovbox", {"fault", mBox, "1", "clear"})));
    // The kernel marks a blocked waiter with "->" in /proc/locks. The space after the process id
    // keeps 12 from matching 123.
    std::string const waiter = " -> FLOCK  ADVISORY  WRITE " + std::to_string(clear.pid()) + " ";
    // A kovbox blocked on the lock has already looked for a listener and found none. Starting the
    // socket sooner could let it send the change there, and the case would not be tested.
    bool const waits = kovtest::eventually(
        [&] { return kovtest::readText("/proc/locks").find(waiter) != std::string::npos; }, 60);
    // Not an ASSERT, so that the lock is still released and the child waited for when this fails.
    EXPECT_TRUE(waits) << "kovbox did not come to write the file";
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    EXPECT_EQ(readAt(1, 0), kSataMediaError) << "the file still holds the rule";
    ::close(lock);
    // With the lock closed, kovbox writes the file and has it read again before it exits, so the
    // checks below need no polling.
    int const status = clear.wait(60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(state(mBox, "slot1.fault"), "");
    EXPECT_EQ(readAt(1, 0), kSataOk) << "a cleared rule stays armed";
}

TEST_F(SataBox, InsertNewPutsABlankDiskWithAnIdentityOfItsOwnAndASizeChangeNeedsIt) {
    std::string other = kovtest::makeBox(2, 1 << 20);
    std::string const serial = kovtest::readText(box::slotIdent(other, 1));
    // A slot that holds a disk takes no other, with or without --new.
    EXPECT_EQ(kovbox({"insert", other, "1", "--new"}), 2) << "the slot still holds the disk";
    EXPECT_EQ(kovbox({"insert", other, "1"}), 2) << "the slot still holds the disk";
    EXPECT_EQ(kovtest::readText(box::slotIdent(other, 1)), serial);

    EXPECT_EQ(kovbox({"remove", other, "1"}), 0);
    // Exit 1 and not 2: the command line is sound, but the disk that was taken out has 1 MiB.
    EXPECT_EQ(kovbox({"insert", other, "1", "--size", "2M"}), 1) << "another size would be another disk";
    EXPECT_EQ(kovbox({"insert", other, "1", "--size", "1M"}), 0) << "the same disk back";
    EXPECT_EQ(kovtest::readText(box::slotIdent(other, 1)), serial);
    EXPECT_EQ(kovbox({"remove", other, "1"}), 0);
    EXPECT_EQ(kovbox({"insert", other, "1", "--new", "--size", "2M"}), 0);
    struct stat st;
    ASSERT_EQ(::stat(box::slotImage(other, 1).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 << 20);
    EXPECT_NE(kovtest::readText(box::slotIdent(other, 1)), serial) << "a new disk, a new serial";
    EXPECT_EQ(state(other, "slot1.disk"), "1");
    kovtest::removeBox(other);
}

TEST_F(SataBox, CreateMakesDisksAPackCanUseAndRefusesSmallerOnes) {
    std::string const parent = kovtest::makeTempDir("create");
    // Refused as a command line, before the box's directory is made.
    EXPECT_EQ(kovbox({"create", parent + "/small", "--size", "2G"}), 2);
    struct stat st;
    EXPECT_NE(::stat((parent + "/small").c_str(), &st), 0) << "nothing made";
    ASSERT_EQ(kovbox({"create", parent + "/default", "--disks", "1"}), 0);
    ASSERT_EQ(::stat(box::slotImage(parent + "/default", 0).c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 32ull << 30);
    // The 32 GiB image takes no disk blocks until something is written to it.
    EXPECT_EQ(st.st_blocks, 0) << "sparse";
    kovtest::removeBox(parent + "/default");
}

TEST_F(SataBox, WithoutKovdTheStateFileCarriesTheChange) {
    std::string other = kovtest::makeBox(2);
    // The box was made with two disks, so slot 3 has never held one and the insert makes a new
    // disk without --new.
    EXPECT_EQ(kovbox({"insert", other, "3", "--size", "1M"}), 0);
    struct stat st;
    ASSERT_EQ(::stat(box::slotImage(other, 3).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_NE(kovtest::readText(box::slotIdent(other, 3)).find("serial=KS"), std::string::npos);
    EXPECT_EQ(kovbox({"remove", other, "0"}), 0);
    EXPECT_EQ(kovbox({"fault", other, "1", "status=5,lba=0-9"}), 0);
    // A second fault joins the first, separated by ";", and does not replace it.
    EXPECT_EQ(kovbox({"fault", other, "1", "delay=100"}), 0);
    EXPECT_EQ(state(other, "slot3.disk"), "1");
    EXPECT_EQ(state(other, "slot0.disk"), "0");
    EXPECT_EQ(state(other, "slot1.fault"), "status=5,lba=0-9;delay=100");

    // The driver finds it all when the box is bound.
    kernelUnbind();
    ASSERT_EQ(kernelBind(other.c_str()), OK);
    // 1 MiB in sectors of 512 bytes: 1048576 / 512 = 2048.
    EXPECT_EQ(sataSlotInfo(3).sectors, 2048u);
    EXPECT_TRUE(sataSlotInfo(3).present);
    EXPECT_FALSE(sataSlotInfo(0).disk);
    // Block 5 lies within the rule's 0-9, so the read gets the rule's status.
    EXPECT_EQ(readAt(1, 5), kSataChannelTimeout);
    kernelUnbind();
    kovtest::removeBox(other);
    // Binds the fixture's own box again, so the test ends with the box it began with.
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
}

}  // namespace
