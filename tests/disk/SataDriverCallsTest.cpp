/*
 * Exercises the slot-level SATA calls against the simulated drives of DiskTest, checking return
 * codes, printed text and the commands that reach each drive. Slots are numbered 0 to 3, and the
 * drive handle table, the drive count and the hot-plug queue handle are process-wide, so the
 * fixture resets them around each test. Faults, removals and zero answers are set on the simulated
 * drive first, then a call is made and the drive's command log is read back. The hot-plug tests
 * post records to a named message queue and run the blocking wait on a task of its own.
 */
#include "disk/SataDriverCalls.h"

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "DiskFixture.h"
#include "platform/Clock.h"
#include "platform/Io.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"

namespace {

class SataCalls : public DiskTest {
  protected:
    void SetUp() override {
        DiskTest::SetUp();
        InitDrives();  // closes the handles a disk-manager test earlier in this process kept open
    }
    // The handles and the queue go before the base fixture is torn down, since they are
    // process-wide and would otherwise reach the next test.
    void TearDown() override {
        InitDrives();  // closes what a test left open
        ShutdownHotPlug();
        DiskTest::TearDown();
    }
    // The count includes ".", ".." and the descriptor opendir itself holds, so it means something
    // only when compared with another count taken the same way.
    static int openDescriptors() {
        int n = 0;
        DIR* d = ::opendir("/proc/self/fd");
        while (::readdir(d)) {
            n++;
        }
        ::closedir(d);
        return n;
    }
    // Flushes first so that text still buffered in stdout lands in the capture. It also ends the
    // capture, so each call needs its own CaptureStdout before it.
    static std::string captured() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // A failed assertion here returns from this helper only; the calling test runs on.
    static void post(uint32_t event, uint32_t drive) {
        SataHotPlugRecord r{event, drive};
        MSG_Q_ID q = msgQOpen("/PNPMQ0", 0, 0, 0, 0, nullptr);
        ASSERT_EQ(msgQSend(q, reinterpret_cast<char*>(&r), sizeof r, NO_WAIT, MSG_PRI_NORMAL), OK);
    }
};

TEST_F(SataCalls, OpenHandlesStayOpenAndOthersAreOpenedPerCall) {
    int fd = OpenDrive(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OpenDrive(0x10001), fd);  // only the low 16 bits name the slot
    EXPECT_EQ(CheckDriveValid(1), fd);
    EXPECT_EQ(ResetDrive(1), 0);
    // 64 MiB in 512-byte sectors is 131072.
    EXPECT_EQ(GetDriveSize(1), int64_t(64ull << 20) / 512);
    EXPECT_EQ(CheckDriveValid(1), fd);
    SataCommandRecord r{};
    r.command = kSataCmdDrivePresent;
    EXPECT_EQ(os::ioctl(fd, kSataRequest, &r), 0);  // the handle is still a live descriptor
    EXPECT_EQ(r.result2, 1u);

    // Slot 2 has no open handle, so these calls open one for themselves. The unchanged descriptor
    // count shows that they close it again, and CheckDriveValid that it never stays in the table.
    int before = openDescriptors();
    EXPECT_LT(CheckDriveValid(2), 0);
    EXPECT_EQ(ResetDrive(2), 0);
    EXPECT_EQ(CheckDrivePresent(2), 1);
    EXPECT_LT(CheckDriveValid(2), 0);
    EXPECT_EQ(openDescriptors(), before);

    EXPECT_EQ(CloseDrive(1), 0);
    EXPECT_LT(CheckDriveValid(1), 0);
    // Closing a slot that is already closed also answers 0.
    EXPECT_EQ(CloseDrive(1), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenDrive(4), -1);
    EXPECT_EQ(captured(), " Failed to open drive.");
    EXPECT_EQ(ResetDrive(5), -1);
    EXPECT_EQ(GetDriveSize(5), -1);
    EXPECT_EQ(CheckDrivePresent(7), -1);
    EXPECT_EQ(FlushDriveWriteCache(4, 20), -1);
}

TEST_F(SataCalls, InitDrivesClosesTheTableAndCountsTheDrives) {
    // Gives InitDrives a handle to close; the loop below finds slot 3 invalid again.
    ASSERT_GE(OpenDrive(3), 0);
    ASSERT_TRUE(sataRemove(2));
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitDrives(), 3);
    // Slots 0, 1 and 3 are left: 1 + 2 + 8 = 0xB.
    EXPECT_EQ(GetDriveUsageBitmap(), 0xBu);
    EXPECT_EQ(captured(), "Number of drives 3\ntargetDrive: Device bitmap 0xb\n");
    EXPECT_EQ(targetNumberOfDrives.load(), 3u);
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_LT(CheckDriveValid(slot), 0);
        EXPECT_EQ(sata_device_map[slot].deviceIndex, uint32_t(slot));
    }
}

TEST_F(SataCalls, DriveSizeRetriesZeroAnswersAndResetsEveryTenth) {
    ASSERT_EQ(timeScaleSet(120), OK);  // fourteen one-second sleeps
    // With 15 zero answers the call gives up after its 15th request and returns 0. With 12, the
    // 13th request brings the real size.
    struct Case {
        int zeros;
        int64_t size;
        size_t requests;
    } cases[] = {{15, 0, 15}, {12, int64_t(64ull << 20) / 512, 13}};
    for (const Case& c : cases) {
        // The log must start empty, because its length and the position of the reset are checked
        // below.
        sataCountersClear(0);
        ASSERT_TRUE(sataZeroSizeAnswersSet(0, c.zeros));
        // The lower bound on the wait is 14 sleeps, or 840 ticks, for 15 zeros and 11 sleeps, or
        // 660 ticks, for 12.
        uint64_t start = tick64Get();
        EXPECT_EQ(GetDriveSize(0), c.size) << c.zeros;
        std::vector<SataLogEntry> log = sataCommandLog(0);
        ASSERT_EQ(log.size(), c.requests + 1) << c.zeros;  // and one reset
        // Entries 0 to 9 are the first ten size requests, so the reset that follows the tenth
        // stands at index 10.
        EXPECT_EQ(log[10].command, kSataCmdReset) << c.zeros;
        EXPECT_EQ(logged(0, kSataCmdDriveSize).size(), c.requests);
        // One second after every zero answer but the tenth.
        EXPECT_GE(tick64Get() - start, uint64_t(60 * (std::min(c.zeros, 15) - 1)));
        sataZeroSizeAnswersSet(0, 0);
    }
}

TEST_F(SataCalls, IdentityComesBackInReadingOrder) {
    ASSERT_TRUE(sataRemove(1));
    writeIdent(1, "model=KOV Model 7\nrevision=FW-0042\nserial=  ZS12345\n");
    ASSERT_TRUE(sataInsert(1));
    // The fields fill these arrays with space padding and no terminator, so the comparisons below
    // pass explicit lengths. The 11-character model, for example, is followed by 29 spaces.
    char model[40], revision[8], serial[20];
    ASSERT_EQ(GetIdentityOfDrive(1, model, revision, serial, 20), 0);
    EXPECT_EQ(std::string(model, 40), "KOV Model 7" + std::string(29, ' '));
    EXPECT_EQ(std::string(revision, 8), "FW-0042 ");
    EXPECT_EQ(std::string(serial, 20), "  ZS12345" + std::string(11, ' '));
    EXPECT_EQ(logged(1, kSataCmdIdentify).back().timeout, 20u);

    SataFault refuse;
    refuse.status = kSataCommandFailed;
    // Just one command is refused, so the -1 below also shows that the identify is not tried
    // again. The later -1 comes from the empty slot.
    refuse.remaining = 1;
    refuse.commands = {kSataCmdIdentify};
    ASSERT_TRUE(sataFaultInject(1, refuse));
    EXPECT_EQ(GetIdentityOfDrive(1, model, revision, serial, 20), -1);
    ASSERT_TRUE(sataRemove(1));
    EXPECT_EQ(GetIdentityOfDrive(1, model, revision, serial, 20), -1);
}

TEST_F(SataCalls, CommandsAnswerAsTheirFamilySays) {
    // Power modes go out with every word but the command zero.
    EXPECT_EQ(SetDrivePowerMode(2, 13), 0);
    SataLogEntry idle = sataCommandLog(2).back();
    EXPECT_EQ(idle.command, 13u);
    EXPECT_EQ(idle.lba, 0u);
    EXPECT_EQ(idle.count, 0u);
    EXPECT_EQ(idle.timeout, 0u);
    EXPECT_EQ(sataSlotInfo(2).powerMode, 13u);
    EXPECT_EQ(SetSMARTOps(2, 1), 0);
    EXPECT_TRUE(sataSlotInfo(2).smartOn);
    EXPECT_EQ(SetSMARTOps(2, 3), -1);  // the driver's code becomes -1
    alignas(8) unsigned char smart[512] = {};
    EXPECT_EQ(ReadSMARTAttributes(2, smart), 0);
    EXPECT_EQ(smart[0], 16);

    EXPECT_EQ(ReadSMARTStatus(2), 0);
    EXPECT_FALSE(SMARTStatusFailing(ReadSMARTStatus(2)));
    ASSERT_TRUE(sataSmartFailingSet(2, true));
    EXPECT_EQ(ReadSMARTStatus(2), -1);
    EXPECT_TRUE(SMARTStatusFailing(ReadSMARTStatus(2)));

    // Transfers and flushes hand back the driver's own code.
    SataFault timeout;
    timeout.status = kSataAccessTimeout;
    timeout.remaining = 1;
    ASSERT_TRUE(sataFaultInject(0, timeout));
    std::vector<unsigned char> buf(512);
    EXPECT_EQ(ReadDrive(0, buf.data(), 0, 1, 5), int(kSataAccessTimeout));
    EXPECT_EQ(sataCommandLog(0).back().timeout, 5u);
    EXPECT_EQ(SlotPowerSwitch(0, 0), 0);
    // The answer has three values: 1 for a disk, 0 for a slot without one, and -1 for a number
    // that names no slot.
    EXPECT_EQ(CheckDrivePresent(0), 0);
    EXPECT_EQ(FlushDriveWriteCache(0, 20), int(kSataNoDisk));
    EXPECT_EQ(ResetDrive(0), -1);
    EXPECT_EQ(SlotPowerSwitch(0, 1), 0);
    EXPECT_EQ(CheckDrivePresent(0), 1);
    EXPECT_EQ(probeAllDisks(), 0);
}

TEST_F(SataCalls, ScatterGatherListsTransferInOrder) {
    std::vector<unsigned char> out(6 * 512), in(6 * 512, 0);
    for (size_t i = 0; i < out.size(); ++i) {
        // Mixing in the sector number makes the sectors differ: byte 512 becomes 1 and byte 1024
        // becomes 2. The low byte of i alone would repeat in each sector and hide a swapped order.
        out[i] = uint8_t(i ^ (i >> 9));
    }
    SataSGList list{};
    list.entryCount = 3;
    // Each entry holds a sector count and an address. Two sectors take 1024 bytes, so the next
    // entry starts there, and 2 + 1 + 3 gives the 6 sectors passed to the write.
    list.entries[0] = {2, 0, uintptr_t(out.data())};
    list.entries[1] = {1, 0, uintptr_t(out.data() + 1024)};
    list.entries[2] = {3, 0, uintptr_t(out.data() + 1536)};
    ASSERT_EQ(WriteSGLDrive(3, &list, 300, 6, 20), 0);
    EXPECT_EQ(imageBytes(3, 300 * 512, out.size()), out);
    ASSERT_EQ(ReadDrive(3, in.data(), 300, 6, 20), 0);
    EXPECT_EQ(in, out);
    SataLogEntry read = sataCommandLog(3).back();
    // A plain read goes out as a list with a single entry.
    EXPECT_EQ(read.entries, 1u);
    EXPECT_EQ(read.count, 6u);
}

TEST_F(SataCalls, SetupHotPlugDrainsAndReportsAnOverTemperatureAlarm) {
    post(0, 1);
    post(2, 0);
    post(1, 3);
    testing::internal::CaptureStdout();
    // This first setup finds the three posted records, empties the queue and answers 1; the second
    // finds nothing and answers 0.
    EXPECT_EQ(SetupHotPlug(nullptr), 1);
    EXPECT_EQ(msgQNumMsgs(HotPlugMsgQueue.load()), 0);
    EXPECT_EQ(ShutdownHotPlug(), 0);
    EXPECT_EQ(SetupHotPlug(nullptr), 0);
    EXPECT_EQ(captured(), "SetupHotPlugShutdownHotPlugSetupHotPlug");

    ShutdownHotPlug();
    // Setup opens the queue but does not create it. Without the name it prints the failure, still
    // answers 0 and leaves the handle null.
    ASSERT_EQ(msgQUnlink("/PNPMQ0"), OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetupHotPlug(nullptr), 0);
    EXPECT_NE(captured().find("***************   Failed to open message queue   ***************\n"),
              std::string::npos);
    EXPECT_EQ(HotPlugMsgQueue.load(), nullptr);
}

std::atomic<int> gCallbacks{0};
void countCallback() {
    gCallbacks++;
}

TEST_F(SataCalls, WaitingForAnEventRunsTheCallbackAndSkipsUnusableRecords) {
    ASSERT_EQ(timeScaleSet(20), OK);
    // Capturing starts before the setup, so the text begins with "SetupHotPlug", which the last
    // check skips.
    testing::internal::CaptureStdout();
    ASSERT_EQ(SetupHotPlug(countCallback), 0);
    gCallbacks = 0;
    SataHotPlugRecord got{};
    std::atomic<bool> done{false};
    TASK_ID waiter = kovtest::spawnTask("tHotPlugTest", [&] {
        mvCheckHotPlug(&got);
        // Set after the wait returns, so the test reads the record only once the other task has
        // finished writing it.
        done = true;
    });
    ASSERT_NE(waiter, ERROR);
    // While nothing arrives, the callback runs at every 50-tick time-out.
    ASSERT_TRUE(kovtest::eventually([] { return gCallbacks >= 2; }));
    EXPECT_FALSE(done);
    post(0, 9);  // names no slot
    // The zero-length message is sent directly because post always sends a whole record.
    MSG_Q_ID q = msgQOpen("/PNPMQ0", 0, 0, 0, 0, nullptr);
    ASSERT_EQ(msgQSend(q, nullptr, 0, NO_WAIT, MSG_PRI_NORMAL), OK);
    post(4, 77);  // an adapter failure names no slot of its own: delivered
    ASSERT_TRUE(kovtest::eventually([&] { return done.load(); }));
    EXPECT_EQ(got.event, 4u);
    EXPECT_EQ(got.drive, 77u);
    // The zero-length message leaves the record as it was.
    EXPECT_EQ(captured().substr(std::strlen("SetupHotPlug")),
              "HotPlug: Msg Rcvd Drive 9 Event 0 \nHotPlug: Msg Rcvd Drive 9 Event 0 \n"
              "HotPlug: Msg Rcvd Drive 77 Event 4 \n");
}

TEST_F(SataCalls, WaitingWithoutAQueueSuspendsTheTask) {
    ShutdownHotPlug();
    SataHotPlugRecord got{};
    std::atomic<bool> done{false};
    TASK_ID waiter = kovtest::spawnTask("tHotPlugTest", [&] {
        mvCheckHotPlug(&got);
        done = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsSuspended(waiter) == TRUE; }));
    taskResume(waiter);  // still no queue: suspended again
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsSuspended(waiter) == TRUE; }));
    EXPECT_FALSE(done);
    testing::internal::CaptureStdout();
    ASSERT_EQ(SetupHotPlug(nullptr), 0);
    // Posted after the setup, which would have drained it, and before the resume, so the woken
    // task finds both a queue and a record.
    post(1, 2);
    taskResume(waiter);
    ASSERT_TRUE(kovtest::eventually([&] { return done.load(); }));
    // Ends the capture; the text itself is not checked.
    captured();
    EXPECT_EQ(got.event, 1u);
    EXPECT_EQ(got.drive, 2u);
}

}  // namespace
