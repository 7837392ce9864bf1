/*
 * Checks one slot's DiskObject against the simulated SATA driver by comparing what its calls
 * return with the commands, counters and image bytes the driver recorded. Each test starts with a
 * new disk object and a real queue task that has suspended itself. Tests that need the queue
 * worked call bringUp, which initializes the object first and then resumes the task; others leave
 * the task suspended so that requests pile up or just the direct path can run. Queued requests
 * report on the counting semaphore mDone, which teardown deletes after the object is shut down and
 * the task has suspended itself again.
 */
#include "disk/DiskObject.h"

#include <atomic>
#include <cstring>

#include "DiskFixture.h"
#include "disk/ErrorMan.h"
#include "disk/SataDriverCalls.h"
#include "platform/Clock.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "util/OsWrappers.h"
#include "util/Traces.h"

namespace {

// Expected console texts such as "Drive 2" and "Drive in slot 2" spell this number out, so they
// must change together with it.
constexpr unsigned short kSlot = 2;
// 64 MiB in 512-byte sectors: 67108864 / 512 = 131072, the size the drive must report after
// bring-up.
constexpr uint64_t kSectors = (64ull << 20) / 512;

// A slot's disk object and its queue task, as the disk manager sets them up; the task is held off
// until start().
class DiskObjectTest : public DiskTest {
  protected:
    void SetUp() override {
        DiskTest::SetUp();
        mDisk = new DiskObject(kSlot);
        // The task receives the address of this local, so SetUp must not return before the task
        // has read it. A value of 255 shows that the slot number was taken, and the wait below
        // checks for that as well as for the suspension.
        uint16_t word = kSlot;
        ASSERT_FALSE(vxworks_thread_create(&mTask, "tDiskQ2", RequestHandlerThread, TASK_ARG(&word), 102));
        ASSERT_TRUE(kovtest::eventually([&] { return word == 255 && taskIsSuspended(mTask); }));
        // A counting semaphore that starts at zero keeps completions that arrive before the test
        // waits for them.
        mDone = semCCreate(SEM_Q_PRIORITY, 0);
    }
    // The order matters: Shutdown makes the task let go of the queue, the wait sees it suspended,
    // and the disk object and semaphore are deleted after the task, so nothing can still be using
    // them.
    void TearDown() override {
        mDisk->Shutdown();
        EXPECT_TRUE(kovtest::eventually([&] { return taskIsSuspended(mTask) == TRUE; }));
        taskDelete(mTask);
        delete mDisk;
        semDelete(mDone);
        InitDrives();
        DiskTest::TearDown();
    }
    // Clears the driver's log after Initialize, so that a test sees just the commands of its own
    // calls, and before the task is resumed.
    void bringUp() {
        ASSERT_TRUE(mDisk->Initialize());
        sataCountersClear(kSlot);
        ASSERT_EQ(taskResume(mTask), OK);
    }
    // Takes mDone once for each completion expected, with a limit of 60 seconds per take. Too
    // small an n would leave a count behind that lets a later wait return early.
    void waitDone(int n = 1) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(semTake(mDone, 60 * sysClkRateGet()), OK);
        }
    }
    // Returns once the tick counter is strictly greater than at entry, so that what happens before
    // and after the call carries different ticks. The flush test needs this because writes and
    // flushes are compared by tick.
    static void waitATick() {
        uint64_t t = tick64Get();
        ASSERT_TRUE(kovtest::eventually([&] { return tick64Get() > t; }));
    }
    // The reads the driver saw, as {lba, count}.
    static std::vector<std::pair<uint64_t, uint32_t>> reads() {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        // The sector test's reads arrive at the driver as scatter-gather reads, so this one
        // command code finds them all.
        for (const SataLogEntry& e : logged(kSlot, kSataCmdReadSg)) {
            out.push_back({e.lba, e.count});
        }
        return out;
    }

    DiskObject* mDisk = nullptr;
    TASK_ID mTask = ERROR;
    SEM_ID mDone = nullptr;
};

TEST_F(DiskObjectTest, AFullScatterGatherListWritesAndReadsTheImage) {
    bringUp();
    // 256 pieces of 1 to 3 sectors; read back through a list cut differently.
    std::vector<unsigned char> out, in;
    SataSGList writeList{}, readList{};
    uint32_t sectors = 0;
    for (int i = 0; i < 256; ++i) {
        // Lengths run 1, 2, 3, 1, 2, 3 and so on. 85 full rounds of 6 give 510 sectors, and the
        // last piece, i = 255, adds 1, which makes 511 sectors or 261632 bytes.
        sectors += 1 + i % 3;
    }
    out.resize(sectors * 512);
    in.assign(sectors * 512, 0);
    for (size_t i = 0; i < out.size(); ++i) {
        // Alone, i * 131 repeats every 256 bytes and would fill each sector alike. Adding the
        // sector number i >> 9 makes neighbouring sectors differ, so a piece that lands in the
        // wrong place shows up in the comparison.
        out[i] = uint8_t(i * 131 + (i >> 9));
    }
    writeList.entryCount = readList.entryCount = 256;
    size_t wOffset = 0, rOffset = 0;
    for (int i = 0; i < 256; ++i) {
        // The read list has the write list's lengths in reverse: 1, 3, 2 against 1, 2, 3. The
        // totals agree, but the cuts fall differently: after two pieces the write has covered 3
        // sectors and the read 4.
        uint32_t w = 1 + i % 3, r = 1 + (255 - i) % 3;
        writeList.entries[i] = {w, 0, uintptr_t(out.data() + wOffset)};
        readList.entries[i] = {r, 0, uintptr_t(in.data() + rOffset)};
        wOffset += w * 512;
        rOffset += r * 512;
    }
    ASSERT_EQ(wOffset, rOffset);
    ASSERT_EQ(mDisk->WriteSGLData(&writeList, 1000, sectors), StatusCode::Success);
    ASSERT_EQ(mDisk->ReadSGLData(&readList, 1000, sectors), StatusCode::Success);
    EXPECT_EQ(in, out);
    // Byte 512000 of the image is sector 1000 times 512, which checks the stored data without
    // relying on the read path.
    EXPECT_EQ(imageBytes(kSlot, 512000, out.size()), out);
    std::vector<SataLogEntry> log = sataCommandLog(kSlot);
    // One write and one read: a list with all 256 entries goes to the driver as a single command
    // and is not split.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].entries, 256u);
    EXPECT_EQ(log[0].timeout, 20u);
}

TEST_F(DiskObjectTest, BringUpResetsIdentifiesChecksHealthAndSizes) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mDisk->Initialize());
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(mDisk->IsInitialized());
    EXPECT_EQ(mDisk->GetSize(), kSectors);
    EXPECT_EQ(mDisk->GetDiskState(), DiskObject::kNotQualified);
    EXPECT_GE(CheckDriveValid(kSlot), 0);
    std::string model = mDisk->GetDiskIdentifier().GetModelString();
    // The model string keeps its padding: 18 characters of text and 22 spaces fill the
    // 40-character field.
    EXPECT_EQ(model, "KOV SIMULATED DISK" + std::string(22, ' '));
    EXPECT_NE(console.find("Drive 2 KOV SIMULATED DISK" + std::string(22, ' ') + " Rev SIM1.0   Serial KS"),
              std::string::npos)
        << console;
    std::vector<uint32_t> commands;
    for (const SataLogEntry& e : sataCommandLog(kSlot)) {
        commands.push_back(e.command);
    }
    // The sequence is compared exactly, so an added, missing or moved command fails the test. The
    // two SmartOps commands enclose the health query, and the check after this one expects SMART
    // to be off at the end.
    EXPECT_EQ(commands, (std::vector<uint32_t>{kSataCmdReset, kSataCmdIdentify, kSataCmdSmartOps,
                                               kSataCmdSmartStatus, kSataCmdSmartOps, kSataCmdDriveSize}));
    EXPECT_FALSE(sataSlotInfo(kSlot).smartOn);
}

TEST_F(DiskObjectTest, BringUpFailures) {
    ASSERT_EQ(timeScaleSet(200), OK);  // the size's retries sleep
    struct Case {
        const char* what;
        uint32_t command;  // the command that fails (0: size answers zero)
        bool initialised;
        const char* trace;
    } cases[] = {
        {"reset", kSataCmdReset, false, "ResetDrive Failed \n"},
        {"identify", kSataCmdIdentify, false, "GetIdentityOfDrive Failed \n"},
        {"health", kSataCmdSmartStatus, false, "Drive 2 SMART Health Check Failure "},
        {"size", 0, true, nullptr},
    };
    // The same object goes through all the cases, each bring-up following a failed one. The size
    // case must stay last, because it is the one that leaves the object initialized for the
    // Shutdown checks after the loop.
    for (const Case& c : cases) {
        if (c.command) {
            SataFault f;
            f.status = kSataCommandFailed;
            // One use, so that the fault is spent in its own case and does not disturb the next
            // one.
            f.remaining = 1;
            f.commands = {c.command};
            ASSERT_TRUE(sataFaultInject(kSlot, f));
        } else {
            ASSERT_TRUE(sataZeroSizeAnswersSet(kSlot, 15));
        }
        testing::internal::CaptureStdout();
        EXPECT_FALSE(mDisk->Initialize()) << c.what;
        DMTraceErrorFlow.flush();  // the health message ends no line: the task holds it till then
        std::string out = testing::internal::GetCapturedStdout();
        // A false return from Initialize does not by itself mean an uninitialized object: a drive
        // that gives no size still counts as initialized.
        EXPECT_EQ(mDisk->IsInitialized(), c.initialised) << c.what;
        EXPECT_NE(mDisk->GetQueue(), nullptr) << c.what;  // kept until the next bring-up
        if (c.trace) {
            EXPECT_NE(out.find(c.trace), std::string::npos) << c.what << ": " << out;
        }
    }
    // The drive with no size: Shutdown releases its queue.
    mDisk->Shutdown();
    EXPECT_EQ(mDisk->GetQueue(), nullptr);
    EXPECT_FALSE(mDisk->IsInitialized());
}

// Resuming the task after the failed bring-up sets it to work on the queue which that attempt left
// behind. The second Initialize replaces that queue while the task is awake, so the task has to
// change over without being created again.
TEST_F(DiskObjectTest, ABringUpAfterAFailedOneMovesTheTaskToTheNewQueue) {
    SataFault f;
    f.status = kSataCommandFailed;
    f.remaining = 1;
    f.commands = {kSataCmdIdentify};
    ASSERT_TRUE(sataFaultInject(kSlot, f));
    ASSERT_FALSE(mDisk->Initialize());
    ASSERT_EQ(taskResume(mTask), OK);  // as a pack load does, failure or not
    ASSERT_TRUE(kovtest::eventually([&] { return !taskIsSuspended(mTask); }));
    ASSERT_TRUE(mDisk->Initialize());
    ASSERT_EQ(taskResume(mTask), OK);  // kept if the task found the new queue by itself
    alignas(32) static unsigned char sector[512];
    EXPECT_EQ(mDisk->ReadData(sector, 0, 1), StatusCode::Success);
}

// 20 sectors from 100 are read as 8, 8 and 4, and 16 sectors as 8 and 8 with no empty read at the
// end.
TEST_F(DiskObjectTest, SectorTestReadsInPiecesOfEightAndStopsAtAFailure) {
    bringUp();
    EXPECT_TRUE(mDisk->ReadWriteSectorTest(100, 2));
    EXPECT_EQ(reads(), (std::vector<std::pair<uint64_t, uint32_t>>{{100, 2}}));
    sataCountersClear(kSlot);
    EXPECT_TRUE(mDisk->ReadWriteSectorTest(100, 20));
    EXPECT_EQ(reads(), (std::vector<std::pair<uint64_t, uint32_t>>{{100, 8}, {108, 8}, {116, 4}}));
    sataCountersClear(kSlot);
    EXPECT_TRUE(mDisk->ReadWriteSectorTest(100, 16));
    EXPECT_EQ(reads(), (std::vector<std::pair<uint64_t, uint32_t>>{{100, 8}, {108, 8}}));

    SataFault bad;
    bad.status = kSataMediaError;
    bad.hasRange = true;
    // Sector 110 lies in the second piece, 108 to 115. The first piece succeeds, the second fails,
    // and the third, at 116, must not be sent.
    bad.firstLba = bad.lastLba = 110;
    ASSERT_TRUE(sataFaultInject(kSlot, bad));
    sataCountersClear(kSlot);
    EXPECT_FALSE(mDisk->ReadWriteSectorTest(100, 20));
    EXPECT_EQ(reads(), (std::vector<std::pair<uint64_t, uint32_t>>{{100, 8}, {108, 8}}));
}

TEST_F(DiskObjectTest, AFlushWithNothingWrittenSinceTheLastIsSkipped) {
    bringUp();
    waitATick();  // the flush's tick must be later than the never-written drive's write tick, 0
    __DiskQReqStruct r;
    // Success is returned for a flush that was accepted; its outcome is in r.status once mDone has
    // been given, and r can be used again after that.
    EXPECT_EQ(mDisk->FlushWriteCacheSync(&r, mDone), StatusCode::Success);
    waitDone();
    EXPECT_EQ(r.status, StatusCode::Success);
    waitATick();
    // The return value alone reports a skipped flush, so no waitDone follows, and the driver's log
    // still holds the first flush only.
    EXPECT_EQ(mDisk->FlushWriteCacheSync(&r, mDone), StatusCode::DM_DiskAlreadyFlushed);
    EXPECT_EQ(logged(kSlot, kSataCmdFlushCache).size(), 1u);

    alignas(32) static unsigned char sector[512];
    SataSGList list{};
    list.entryCount = 1;
    list.entries[0] = {1, 0, uintptr_t(sector)};
    ASSERT_EQ(mDisk->WriteSGLData(&list, 5, 1), StatusCode::Success);
    // Puts the flush on a later tick than the write, so that it counts as coming after it.
    waitATick();
    EXPECT_EQ(mDisk->FlushWriteCacheSync(&r, mDone), StatusCode::Success);
    waitDone();
    waitATick();
    EXPECT_EQ(mDisk->FlushWriteCacheSync(&r, mDone), StatusCode::DM_DiskAlreadyFlushed);

    // A read queued without waiting counts as a write here.
    __DiskQReqStruct read;
    read.completionSem = mDone;
    ASSERT_EQ(mDisk->ReadDataNoWait(&list, 5, 1, &read), StatusCode::Success);
    waitDone();
    waitATick();
    EXPECT_EQ(mDisk->FlushWriteCacheSync(&r, mDone), StatusCode::Success);
    waitDone();
    // Three flushes reached the driver: the first, the one after the write and the one after the
    // queued read. The two skipped ones added nothing.
    EXPECT_EQ(logged(kSlot, kSataCmdFlushCache).size(), 3u);
}

TEST_F(DiskObjectTest, TheThirtyThirdWaitingReadIsRefused) {
    ASSERT_TRUE(mDisk->Initialize());  // the task is held off: every read waits in the queue
    std::atomic<int> succeeded{0};
    static unsigned char buffers[32][512] __attribute__((aligned(32)));
    for (int i = 0; i < 32; ++i) {
        // ReadData blocks until its request is done, so each waiting read needs a task of its own.
        // The index is captured by value because the loop changes it while the tasks run.
        kovtest::spawnTask("tReader", [&, i] {
            if (mDisk->ReadData(buffers[i], i, 1) == StatusCode::Success) {
                succeeded++;
            }
        });
    }
    std::shared_ptr<DiskQueue> queue = mDisk->GetQueue();
    // All 32 reads must be in the queue before the next one is tried, or that one could still find
    // room.
    ASSERT_TRUE(kovtest::eventually([&] { return queue->GetDiskQueueDepth() == 32; }));
    sataCountersClear(kSlot);
    alignas(32) static unsigned char one[512];
    // The refusal comes back at once, although the task is suspended, and leaves the queue depth
    // as it was.
    EXPECT_EQ(mDisk->ReadData(one, 0, 1), StatusCode::InternalError);
    EXPECT_EQ(queue->GetDiskQueueDepth(), 32);
    ASSERT_EQ(taskResume(mTask), OK);
    ASSERT_TRUE(kovtest::eventually([&] { return succeeded == 32; }));
    // Exactly the 32 accepted reads reached the driver; the refused one did not.
    EXPECT_EQ(sataCounters(kSlot).total, 32u);
    EXPECT_EQ(mDisk->ReadData(one, 0, 1), StatusCode::Success);  // its semaphores are free again
}

TEST_F(DiskObjectTest, TakeDownKeepsAFailedStateAndEndsTransfers) {
    bringUp();
    // A failed drive stays failed through Shutdown, while a qualified one drops back to not
    // qualified and has to earn that state again.
    for (auto [state, after] : {std::pair{DiskObject::kFailed, DiskObject::kFailed},
                                std::pair{DiskObject::kQualified, DiskObject::kNotQualified}}) {
        // The first pass uses the bring-up above. Its Shutdown leaves the object uninitialized, so
        // the second pass needs a new bring-up and has to wake the task again.
        if (!mDisk->IsInitialized()) {
            ASSERT_TRUE(mDisk->Initialize());
            ASSERT_EQ(taskResume(mTask), OK);
        }
        mDisk->SetDiskState(state);
        mDisk->Shutdown();
        EXPECT_EQ(mDisk->GetDiskState(), after);
        EXPECT_GE(CheckDriveValid(kSlot), 0);  // the handle stays open
    }
    alignas(32) static unsigned char sector[512];
    __DiskQReqStruct r;
    r.completionSem = mDone;
    // After Shutdown each kind of request is turned away by its return value, so nothing here
    // waits on mDone.
    EXPECT_EQ(mDisk->ReadData(sector, 0, 1), StatusCode::DiskNotPresent);
    EXPECT_EQ(mDisk->WriteDataNoWait(sector, 0, 1, &r), StatusCode::DiskNotPresent);
    EXPECT_EQ(mDisk->FlushWriteCacheAsync(false), StatusCode::DiskNotPresent);
    EXPECT_EQ(mDisk->ResetDriveNoWait(&r, mDone), StatusCode::DiskNotPresent);
    EXPECT_FALSE(mDisk->ReadWriteSectorTest(0, 2));
}

TEST_F(DiskObjectTest, ASwappedDriveIsNoticedAndTheOldIdentityKept) {
    bringUp();
    EXPECT_TRUE(mDisk->verifyDiskIdentifier());
    ASSERT_TRUE(sataRemove(kSlot));
    // The identity is rewritten while the drive is out, so the driver presents another disk in the
    // same slot on insertion.
    writeIdent(kSlot, "model=OTHER DISK\nrevision=2\nserial=NEW-1\n");
    ASSERT_TRUE(sataInsert(kSlot));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(mDisk->verifyDiskIdentifier());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Drive in slot 2 has changed "), std::string::npos) << out;
    EXPECT_NE(out.find("\told => KOV SIMULATED DISK"), std::string::npos) << out;
    // The new identity is printed with its padding: 10 + 30 characters of model and 1 + 7 of
    // revision.
    EXPECT_NE(out.find("\tnew => OTHER DISK" + std::string(30, ' ') + " Rev 2" + std::string(7, ' ') +
                       " Serial NEW-1"),
              std::string::npos)
        << out;
    // Verification compares and reports but does not store the new identity; the object still
    // answers with the old one.
    EXPECT_STREQ(mDisk->GetDiskIdentifier().GetRevisionString(), "SIM1.0  ");
}

TEST_F(DiskObjectTest, TheDirectFlushBypassesTheQueueAndMapsItsFailures) {
    ASSERT_TRUE(mDisk->Initialize());  // the task is held off: nothing queued could run
    sataCountersClear(kSlot);
    EXPECT_EQ(mDisk->FlushWriteCacheAsync(true), StatusCode::Success);
    EXPECT_EQ(logged(kSlot, kSataCmdFlushCache).size(), 1u);

    // A driver time-out fails the flush and everything waiting in the queue.
    alignas(32) static unsigned char sector[512];
    SataSGList list{};
    list.entryCount = 1;
    list.entries[0] = {1, 0, uintptr_t(sector)};
    __DiskQReqStruct waiting;
    waiting.completionSem = mDone;
    ASSERT_EQ(mDisk->ReadDataNoWait(&list, 0, 1, &waiting), StatusCode::Success);
    SataFault timeout;
    timeout.status = kSataAccessTimeout;
    timeout.remaining = 1;
    timeout.commands = {kSataCmdFlushCache};
    ASSERT_TRUE(sataFaultInject(kSlot, timeout));
    // The task is still suspended, so this call itself has to complete the waiting read. The flush
    // returns DM_DeviceTimeout, while the read gets DM_DeviceTimeoutFlush, which tells a request
    // dropped from the queue from the command that timed out.
    EXPECT_EQ(mDisk->FlushWriteCacheAsync(false), StatusCode::DM_DeviceTimeout);
    waitDone();
    EXPECT_EQ(waiting.status, StatusCode::DM_DeviceTimeoutFlush);
}

TEST_F(DiskObjectTest, SpinUpAndResetAreQueuedWithTheSectorBuffer) {
    bringUp();
    __DiskQReqStruct spin, reset;
    EXPECT_EQ(mDisk->SpinupDrive(&spin), StatusCode::Success);
    EXPECT_EQ(mDisk->ResetDriveNoWait(&reset, mDone), StatusCode::Success);
    waitDone();  // the reset, queued after the spin-up, is done
    EXPECT_EQ(spin.status, StatusCode::Success);
    EXPECT_EQ(reset.status, StatusCode::Success);
    // Both requests are given the same buffer, so the object must not need separate contents for
    // two of them at once.
    EXPECT_EQ(spin.buffer, reset.buffer);
    std::vector<uint32_t> commands;
    for (const SataLogEntry& e : sataCommandLog(kSlot)) {
        commands.push_back(e.command);
    }
    // A spin-up becomes an idle command followed by a read; the reset is a single command, and it
    // comes last because it was queued last.
    EXPECT_EQ(commands, (std::vector<uint32_t>{kSataCmdIdle, kSataCmdReadSg, kSataCmdReset}));
    EXPECT_EQ(mDisk->GetLastIOTick(), 0u);  // neither counts as I/O
}

}  // namespace
