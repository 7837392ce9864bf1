/*
 * Pushes requests straight into a DiskQueue, without a disk object, and checks which driver
 * commands and statuses come out. The fixture opens the slot's handle, publishes the queue with
 * SetSlotQueue and creates a suspended handler task, which works the queue once start resumes it.
 * The queue keeps pointers to requests in the test's own memory, so a test has to wait on mDone,
 * or in PushToQ, before it reads a status or lets a request go. Faults injected into the simulated
 * driver supply errors, delays and time-outs, and its log shows which requests got that far.
 */
#include "disk/DiskQueue.h"

#include <cstring>
#include <sstream>
#include <thread>

#include "DiskFixture.h"
#include "disk/SataDriverCalls.h"
#include "platform/Clock.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/EventLog.h"
#include "support/BlockErrors.h"
#include "support/ConsoleTap.h"
#include "system/SystemManager.h"
#include "util/OsWrappers.h"

namespace {

// The expected event log text names "disk 1", so it depends on this value.
constexpr unsigned short kSlot = 1;

// A slot's queue with its task, created held off (suspended) as at start-up.
class DiskQueueTest : public DiskTest {
  protected:
    void SetUp() override {
        DiskTest::SetUp();
        ASSERT_GE(OpenDrive(kSlot), 0);
        mQueue = std::make_shared<DiskQueue>();
        mQueue->Initialize(kSlot);
        // Published before the task exists, so that the task finds its queue as soon as it is
        // resumed.
        DiskQueue::SetSlotQueue(kSlot, mQueue);
        uint16_t word = kSlot;
        ASSERT_FALSE(vxworks_thread_create(&mTask, "tDiskQ1", RequestHandlerThread, TASK_ARG(&word), 102));
        ASSERT_TRUE(kovtest::eventually([&] { return word == 255 && taskIsSuspended(mTask); }));
        mDone = semCCreate(SEM_Q_PRIORITY, 0);
        // Whatever the set-up sent to the driver is dropped here, so tests can compare totals and
        // logs from zero.
        sataCountersClear(kSlot);
    }
    void TearDown() override {
        mQueue->Shutdown();
        // Deleted once it has let go of the queue and waits for the next one.
        EXPECT_TRUE(kovtest::eventually([&] { return taskIsSuspended(mTask) == TRUE; }));
        taskDelete(mTask);
        // The slot's entry is cleared before the fixture gives up its own reference to the queue.
        DiskQueue::SetSlotQueue(kSlot, nullptr);
        mQueue.reset();
        semDelete(mDone);
        InitDrives();
        DiskTest::TearDown();
    }

    // The slot task works the queue from now on.
    void start() { ASSERT_EQ(taskResume(mTask), OK); }

    // A request as the disk object builds one, signalled on mDone.
    __DiskQReqStruct request(uint16_t type, uint64_t lba, uint32_t count, void* buffer,
                             uint32_t timeout = 20) {
        // Value-initialized, so ownSem stays null unless a test sets it; PushToQ needs one,
        // PushToQNoWait does not.
        __DiskQReqStruct r{};
        r.type = type;
        r.lba = lba;
        r.sectorCount = count;
        r.buffer = buffer;
        r.completionCount = 1;
        // The time spent waiting is counted from this tick, taken when the request is built and
        // not when it is pushed. A test can move it back to imitate a longer wait.
        r.enqueueTick = tick64Get();
        r.timeout = timeout;
        r.completionSem = mDone;
        return r;
    }
    void waitDone(int n = 1) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(semTake(mDone, 60 * sysClkRateGet()), OK);
        }
    }
    // The entry holds just the address of the memory, so both the list and the memory must outlive
    // the request that uses them.
    static SataSGList oneEntry(void* memory, uint32_t sectors) {
        SataSGList list{};
        list.entryCount = 1;
        list.entries[0] = {sectors, 0, reinterpret_cast<uintptr_t>(memory)};
        return list;
    }

    std::shared_ptr<DiskQueue> mQueue;
    TASK_ID mTask = ERROR;
    SEM_ID mDone = nullptr;
};

TEST_F(DiskQueueTest, EachRequestTypeReachesTheDriverAsItsCommands) {
    start();
    alignas(32) static unsigned char memory[8 * 512];
    SataSGList list = oneEntry(memory, 8);
    struct Case {
        uint16_t type;
        // What this points to depends on the type: data memory for the plain read and the spin-up,
        // a SataSGList for the two SG types, and null for flush and reset.
        void* buffer;
        std::vector<uint32_t> commands;  // what the driver sees
        StatusCode status;
    } cases[] = {
        {kDiskQRead, memory, {kSataCmdReadSg}, StatusCode::Success},
        {kDiskQWriteSG, &list, {kSataCmdWriteSg}, StatusCode::Success},
        {kDiskQReadSG, &list, {kSataCmdReadSg}, StatusCode::Success},
        {kDiskQFlush, nullptr, {kSataCmdFlushCache}, StatusCode::Success},
        {kDiskQSpinUp, memory, {kSataCmdIdle, kSataCmdReadSg}, StatusCode::Success},
        {kDiskQReset, nullptr, {kSataCmdReset}, StatusCode::Success},
        {9, memory, {}, StatusCode::BadCommand},
    };
    for (const Case& c : cases) {
        sataCountersClear(kSlot);
        __DiskQReqStruct r = request(c.type, 64, 8, c.buffer);
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
        // The unknown type 9 has to signal completion as well. It sends no command, but its issuer
        // would otherwise wait in vain.
        waitDone();
        EXPECT_EQ(r.status, c.status) << c.type;
        std::vector<SataLogEntry> log = sataCommandLog(kSlot);
        ASSERT_EQ(log.size(), c.commands.size()) << c.type;
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].command, c.commands[i]) << c.type;
        }
        // The spin-up does not take these numbers from the request, which asked for sector 64, 8
        // sectors and 20 seconds.
        if (c.type == kDiskQSpinUp) {  // the pilot read: one sector at 0, 5 seconds
            EXPECT_EQ(log[1].lba, 0u);
            EXPECT_EQ(log[1].count, 1u);
            EXPECT_EQ(log[1].timeout, 5u);
        } else if (!log.empty()) {
            // Other types pass the request's 20 seconds on to the driver, except the reset, which
            // goes out with 0.
            EXPECT_EQ(log[0].timeout, c.type == kDiskQReset ? 0u : 20u) << c.type;
        }
    }
}

TEST_F(DiskQueueTest, DriverCodesBecomeStatusesWithTheirEffects) {
    // Installs an event log for this test and removes it on every way out, including a failed
    // ASSERT. The log member is built before the constructor body runs and destroyed after the
    // destructor body, so the system manager does not hold a pointer to a dead log.
    struct InstalledEventLog {
        InstalledEventLog() { SystemManager::GetInstance()->setEventLogManager(&log); }
        ~InstalledEventLog() { SystemManager::GetInstance()->setEventLogManager(nullptr); }
        EventLogManager log;
    } eventLog;
    start();
    alignas(32) static unsigned char memory[512];
    struct Case {
        uint32_t code;
        StatusCode status;
    } cases[] = {
        {kSataMediaError, StatusCode::DM_MediaError},
        {kSataRecoveredError, StatusCode::DM_RecoveredError},
        {kSataAccessTimeout, StatusCode::DM_DeviceTimeout},
        {kSataNoDisk, StatusCode::DiskNotPresent},
        {kSataStartFailure, StatusCode::DM_DriveStartFailure},
        {kSataCommandFailed, StatusCode::DiskError},  // codes nobody maps still fail
        {14, StatusCode::DiskError},
        {kSataChannelFailed, StatusCode::DiskNotPresent},  // last: the slot is powered off
    };
    kovtest::ConsoleTap console;
    for (const Case& c : cases) {
        SataFault f;
        f.status = c.code;
        // Each fault answers one request, so every case meets its own code.
        f.remaining = 1;
        ASSERT_TRUE(sataFaultInject(kSlot, f));
        __DiskQReqStruct r = request(kDiskQRead, 3, 1, memory);
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
        waitDone();
        EXPECT_EQ(r.status, c.status) << c.code;
    }
    // Only the channel failure was reported, as a slot power cycle, and the slot went dark.
    std::vector<kovtest::BlockError> const got = kovtest::blockErrors(console.text());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "SLOT HAS BEEN POWER CYCLED");
    // The report and the request differ: the printed status is DM_DeviceTimeout, while the request
    // itself ended as DiskNotPresent.
    EXPECT_EQ(got[0].status, kovtest::printed(StatusCode::DM_DeviceTimeout));
    EXPECT_EQ(got[0].slot, unsigned(kSlot));
    EXPECT_EQ(got[0].lba, 3u);
    EXPECT_EQ(got[0].length, 1u);
    EXPECT_FALSE(sataSlotInfo(kSlot).powered);
    std::ostringstream log;
    eventLog.log.DumpLog(log, false);
    EXPECT_NE(
        log.str().find("DQ::DiskErrHandler: SATA driver reports disk 1:  channel_failed, doing power cycle"),
        std::string::npos)
        << log.str();
}

// The task is held off until all three requests are queued. The first then times out in the
// driver, and the two behind it are failed without being tried.
TEST_F(DiskQueueTest, ADriverTimeoutFailsEveryWaitingRequest) {
    alignas(32) static unsigned char memory[3][512];
    SataFault timeout;
    timeout.status = kSataChannelTimeout;
    timeout.remaining = 1;
    ASSERT_TRUE(sataFaultInject(kSlot, timeout));
    __DiskQReqStruct r[3] = {request(kDiskQRead, 10, 1, memory[0]), request(kDiskQRead, 20, 1, memory[1]),
                             request(kDiskQRead, 30, 1, memory[2])};
    for (__DiskQReqStruct& one : r) {
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &one));
    }
    EXPECT_EQ(mQueue->GetDiskQueueDepth(), 3);
    start();
    waitDone(3);
    EXPECT_EQ(r[0].status, StatusCode::DM_DeviceTimeout);
    EXPECT_EQ(r[1].status, StatusCode::DM_DeviceTimeoutFlush);
    EXPECT_EQ(r[2].status, StatusCode::DM_DeviceTimeoutFlush);
    EXPECT_EQ(sataCounters(kSlot).total, 1u);  // the other two never reached the driver
    EXPECT_EQ(mQueue->GetDiskQueueDepth(), 0);
    // Reading the maximum depth also resets it: the first call gives 3 and the second 0.
    EXPECT_EQ(mQueue->GetDiskQueueMaxDepth(), 3u);
    EXPECT_EQ(mQueue->GetDiskQueueMaxDepth(), 0u);
}

TEST_F(DiskQueueTest, ShortTimeoutRequestsThatWaitedTooLongNeverReachTheDriver) {
    ASSERT_EQ(timeScaleSet(100), OK);
    alignas(32) static unsigned char memory[3][512];
    // Queued while the task is held off; then six seconds go by.
    __DiskQReqStruct halted = request(kDiskQRead, 1, 1, memory[0], 0);
    __DiskQReqStruct normal = request(kDiskQRead, 2, 1, memory[1], 20);
    __DiskQReqStruct spinUp = request(kDiskQRead, 3, 1, memory[2], 5);
    for (__DiskQReqStruct* one : {&halted, &normal, &spinUp}) {
        ASSERT_TRUE(mQueue->PushToQNoWait(0, one));
    }
    uint64_t queued = tick64Get();
    // 6 * 60 = 360 ticks, which is six seconds at 60 ticks per second.
    ASSERT_TRUE(kovtest::eventually([&] { return tick64Get() - queued >= 6 * 60; }));
    start();
    waitDone(3);
    EXPECT_EQ(halted.status, StatusCode::DM_QueueTimeout);
    EXPECT_EQ(normal.status, StatusCode::Success);
    EXPECT_EQ(spinUp.status, StatusCode::DM_QueueTimeout);
    std::vector<SataLogEntry> log = sataCommandLog(kSlot);
    // Sector 2 belongs to the request with the 20-second time-out; the other two were completed
    // without a driver command.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].lba, 2u);
    // A request that waited less than five seconds goes ahead whatever its time-out.
    __DiskQReqStruct fresh = request(kDiskQRead, 4, 1, memory[0], 0);
    // Moving the tick back by 240 stands for a wait of four seconds, without having to sleep.
    fresh.enqueueTick = tick64Get() - 4 * 60;
    ASSERT_TRUE(mQueue->PushToQNoWait(0, &fresh));
    waitDone();
    EXPECT_EQ(fresh.status, StatusCode::Success);
}

TEST_F(DiskQueueTest, ASlowSuccessIsReportedAsARecoveredTimeout) {
    ASSERT_EQ(timeScaleSet(100), OK);
    start();
    alignas(32) static unsigned char memory[512];
    SataSGList list = oneEntry(memory, 1);
    // The driver succeeds after 21 seconds in both turns. That is past a time-out of 20, so it is
    // reported, but within one of 30, so nothing is printed.
    for (uint32_t timeout : {20u, 30u}) {
        // A new tap in each turn keeps the reports of one turn out of the other.
        kovtest::ConsoleTap console;
        SataFault slow;
        slow.delayMs = 21000;
        slow.remaining = 1;
        ASSERT_TRUE(sataFaultInject(kSlot, slow));
        __DiskQReqStruct r = request(kDiskQReadSG, 500, 1, &list, timeout);
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
        waitDone();
        EXPECT_EQ(r.status, StatusCode::Success);
        std::vector<kovtest::BlockError> const got = kovtest::blockErrors(console.text());
        if (timeout == 30) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, "RECOVERED TIMEOUT");
        EXPECT_EQ(got[0].status, kovtest::printed(StatusCode::Success));
        EXPECT_EQ(got[0].lba, 500u);
        // The measured time is in milliseconds and cannot be less than the injected 21000; the
        // upper limit leaves room for tasks that run late.
        EXPECT_GE(got[0].timeoutTime, 21000u);
        EXPECT_LT(got[0].timeoutTime, 60000u);
    }
}

// A spin-up can fail at its idle command, at its read, or because the drive is gone. The request
// ends as DiskError in all three cases; what differs is the console report.
TEST_F(DiskQueueTest, SpinUpFailuresAreStartFailuresUnlessTheDiskIsGone) {
    start();
    alignas(32) static unsigned char memory[512];
    SataFault idleFails;
    idleFails.status = kSataCommandFailed;
    idleFails.remaining = 1;
    idleFails.commands = {kSataCmdIdle};
    ASSERT_TRUE(sataFaultInject(kSlot, idleFails));
    __DiskQReqStruct r = request(kDiskQSpinUp, 0, 0, memory);
    // Declared outside the block so that the reports outlive the tap, which ends there and
    // captures the first failure alone.
    std::vector<kovtest::BlockError> reports;
    {
        kovtest::ConsoleTap console;
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
        waitDone();
        reports = kovtest::blockErrors(console.text());
    }
    EXPECT_EQ(r.status, StatusCode::DiskError);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, "DISK START FAILURE");
    EXPECT_EQ(reports[0].status, kovtest::printed(StatusCode::DiskError));

    SataFault readFails;
    readFails.status = kSataMediaError;
    readFails.remaining = 1;
    readFails.commands = {kSataCmdReadSg};
    ASSERT_TRUE(sataFaultInject(kSlot, readFails));
    r = request(kDiskQSpinUp, 0, 0, memory);
    ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
    waitDone();
    // The driver's media error is not passed on as DM_MediaError, as it would be for a plain read.
    EXPECT_EQ(r.status, StatusCode::DiskError);

    kovtest::ConsoleTap console;
    ASSERT_TRUE(sataRemove(kSlot));
    r = request(kDiskQSpinUp, 0, 0, memory);
    ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
    waitDone();
    EXPECT_EQ(r.status, StatusCode::DiskError);
    // With the drive removed, the request fails as before, but no start failure is reported.
    EXPECT_TRUE(kovtest::blockErrors(console.text()).empty());
}

TEST_F(DiskQueueTest, TransfersWithoutAnOpenHandleFailWithoutTheDriver) {
    start();
    CloseDrive(kSlot);
    alignas(32) static unsigned char memory[512];
    SataSGList list = oneEntry(memory, 1);
    for (uint16_t type : {kDiskQRead, kDiskQReadSG, kDiskQWriteSG}) {
        // The cast gives both branches the common type void*, as the conditional operator needs
        // one; the plain read takes the memory itself and the SG types take the list.
        __DiskQReqStruct r = request(type, 0, 1, type == kDiskQRead ? static_cast<void*>(memory) : &list);
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
        waitDone();
        EXPECT_EQ(r.status, StatusCode::DiskNotPresent) << type;
    }
    // The missing handle is noticed before the driver is called, so not even a failed command is
    // counted.
    EXPECT_EQ(sataCounters(kSlot).total, 0u);
}

TEST_F(DiskQueueTest, SynchronousPushesWaitAndNeedTheirOwnSemaphore) {
    start();
    alignas(32) static unsigned char memory[512];
    __DiskQReqStruct r = request(kDiskQRead, 9, 1, memory);
    // With neither semaphore there is nothing to wait on, so PushToQ refuses the request and
    // stores InternalError in it.
    r.completionSem = nullptr;
    EXPECT_FALSE(mQueue->PushToQ(0, &r));
    EXPECT_EQ(r.status, StatusCode::InternalError);
    // Created empty, so that a take blocks until the request's completion gives it.
    r.ownSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    EXPECT_TRUE(mQueue->PushToQ(0, &r));
    EXPECT_EQ(r.status, StatusCode::Success);
    // One command in all: the refused push sent nothing.
    EXPECT_EQ(sataCounters(kSlot).total, 1u);
    semDelete(r.ownSem);
}

// A waited read may run on its issuer's task, but only on an idle slot: one issued while a
// request runs or waits goes after it, and what comes while an issuer's read runs waits for it
// (and is failed with it when the driver times out).
TEST_F(DiskQueueTest, WaitedReadsKeepArrivalOrderWithQueuedRequests) {
    start();
    alignas(32) static unsigned char memory[3][512];
    SataSGList list = oneEntry(memory[0], 1);
    constexpr StatusCode kOk = StatusCode::Success;
    constexpr StatusCode kFlushed = StatusCode::DM_DeviceTimeoutFlush;
    struct Case {
        const char* name;
        // Decides how the first request is issued: by PushToQ on a separate thread, or by
        // PushToQNoWait from the test itself.
        bool firstWaited;      // the slow first request is a waited read on another task
        uint32_t firstAnswer;  // the driver's answer to it
        StatusCode statuses[3];
        std::vector<uint64_t> driverLbas;
    } cases[] = {
        {"behind a queued write", false, kSataOk, {kOk, kOk, kOk}, {1, 2, 3}},
        {"behind an issuer's read", true, kSataOk, {kOk, kOk, kOk}, {1, 2, 3}},
        {"behind an issuer's read that times out",
         true,
         kSataChannelTimeout,
         {StatusCode::DM_DeviceTimeout, kFlushed, kFlushed},
         {1}},
    };
    for (const Case& c : cases) {
        sataCountersClear(kSlot);
        SataFault slow;
        // Keeps the first request in the driver for 300 ms, so that the other two arrive while it
        // is still running.
        slow.delayMs = 300;
        slow.status = c.firstAnswer;
        slow.remaining = 1;
        ASSERT_TRUE(sataFaultInject(kSlot, slow));
        __DiskQReqStruct first =
            c.firstWaited ? request(kDiskQRead, 1, 1, memory[0]) : request(kDiskQWriteSG, 1, 1, &list);
        std::thread issuer;
        if (c.firstWaited) {
            first.completionSem = nullptr;
            first.ownSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
            // PushToQ blocks until the read is done, so it needs its own thread. The lambda refers
            // to first, which is why the thread must be joined before this pass of the loop ends.
            issuer = std::thread([&] { EXPECT_TRUE(mQueue->PushToQ(0, &first)); });
        } else {
            ASSERT_TRUE(mQueue->PushToQNoWait(0, &first));
        }
        // The order is fixed from here on: the driver has the first request before the second and
        // third are issued.
        ASSERT_TRUE(kovtest::eventually([&] { return sataCounters(kSlot).total == 1; })) << c.name;
        __DiskQReqStruct queued = request(kDiskQRead, 2, 1, memory[1]);
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &queued));
        __DiskQReqStruct waited = request(kDiskQRead, 3, 1, memory[2]);
        waited.completionSem = nullptr;
        waited.ownSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
        // True means that the request was accepted and completed, not that it succeeded. In the
        // time-out case it is still true, while the status is DM_DeviceTimeoutFlush.
        EXPECT_TRUE(mQueue->PushToQ(0, &waited));
        if (issuer.joinable()) {
            issuer.join();
        }
        // The queued read signals mDone in every case, and the first request does so just when it
        // was pushed without waiting. The waited read uses its own semaphore, so the count is 1 or
        // 2.
        waitDone(c.firstWaited ? 1 : 2);
        std::vector<SataLogEntry> log = sataCommandLog(kSlot);
        // Arrival order is sectors 1, 2, 3. When the first read times out, sector 1 is the one
        // command the driver sees.
        ASSERT_EQ(log.size(), c.driverLbas.size()) << c.name;
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].lba, c.driverLbas[i]) << c.name;
        }
        __DiskQReqStruct* const requests[3] = {&first, &queued, &waited};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(requests[i]->status, c.statuses[i]) << c.name << " request " << i;
            // A first request pushed without waiting has no semaphore of its own to delete.
            if (requests[i]->ownSem != nullptr) {
                semDelete(requests[i]->ownSem);
            }
        }
    }
}

TEST_F(DiskQueueTest, ShutdownRunsWhatIsQueuedThenRefusesRequests) {
    start();
    alignas(32) static unsigned char memory[3][512];
    SataFault slow;
    // The slow first read leaves work still pending when Shutdown is called.
    slow.delayMs = 200;
    slow.remaining = 1;
    ASSERT_TRUE(sataFaultInject(kSlot, slow));
    __DiskQReqStruct r[3] = {request(kDiskQRead, 1, 1, memory[0]), request(kDiskQRead, 2, 1, memory[1]),
                             request(kDiskQRead, 3, 1, memory[2])};
    for (__DiskQReqStruct& one : r) {
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &one));
    }
    // Returns after all the queued requests have run, which is why the statuses are read before
    // any wait on mDone.
    mQueue->Shutdown();
    for (__DiskQReqStruct& one : r) {
        EXPECT_EQ(one.status, StatusCode::Success);
    }
    // Takes the three signals, so that the wait for the request on the next queue cannot be
    // satisfied by an old one.
    waitDone(3);
    EXPECT_EQ(sataCounters(kSlot).total, 3u);
    // A closed queue refuses both kinds of push, and stores the reason in the request as well as
    // returning false.
    __DiskQReqStruct late = request(kDiskQRead, 4, 1, memory[0]);
    EXPECT_FALSE(mQueue->PushToQNoWait(0, &late));
    EXPECT_EQ(late.status, StatusCode::DiskNotPresent);
    late.ownSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    EXPECT_FALSE(mQueue->PushToQ(0, &late));
    EXPECT_EQ(late.status, StatusCode::DiskNotPresent);
    semDelete(late.ownSem);

    // The task waits for the slot's next queue, and works it when resumed.
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsSuspended(mTask) == TRUE; }));
    mQueue = std::make_shared<DiskQueue>();
    mQueue->Initialize(kSlot);
    // The new queue has to be published before the task is resumed, because the task looks for the
    // slot's queue when it wakes.
    DiskQueue::SetSlotQueue(kSlot, mQueue);
    start();
    __DiskQReqStruct next = request(kDiskQRead, 5, 1, memory[1]);
    ASSERT_TRUE(mQueue->PushToQNoWait(0, &next));
    waitDone();
    EXPECT_EQ(next.status, StatusCode::Success);
}

// A Shutdown that merely waited for the task would not return here, since nothing resumes it.
// Teardown shuts the same queue down a second time, so a repeated Shutdown must be accepted too.
TEST_F(DiskQueueTest, ShutdownOfAQueueNoTaskWorksRunsItInTheCaller) {
    alignas(32) static unsigned char memory[512];
    __DiskQReqStruct r = request(kDiskQRead, 1, 1, memory);
    ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
    mQueue->Shutdown();  // the task was never resumed
    waitDone();
    EXPECT_EQ(r.status, StatusCode::Success);
    start();  // finds its queue closed and suspends itself again
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsSuspended(mTask) == TRUE; }));
}

TEST_F(DiskQueueTest, StatisticsCapFarSeeksAndPrintTheirTitles) {
    start();
    CloseDrive(kSlot);  // single reads fail before the driver, after their seek is counted
    alignas(32) static unsigned char memory[512];
    // 1 << 33 is 8589934592 sectors, more than the largest 32-bit value, 4294967295, so the second
    // seek has to be cut down to that.
    for (uint64_t lba : {0ull, 1ull << 33}) {
        __DiskQReqStruct r = request(kDiskQRead, lba, 1, memory);
        ASSERT_TRUE(mQueue->PushToQNoWait(0, &r));
        waitDone();
    }
    std::ostringstream os;
    mQueue->PerfInfo(os, true, false);
    std::string text = os.str();
    size_t at = 0;
    for (const char* title : {"DiskQueue ReadData timings:\n", "DiskQueue ReadDataSG timings:\n",
                              "DiskQueue WriteData timings:\n", "DiskQueue WriteDataSG timings:\n",
                              "DiskQueue FlushCache timings:\n", "DiskQueue seek distances:\n"}) {
        // Each search starts at the title found before, so the titles must appear in this order
        // and not merely be present.
        size_t found = text.find(title, at);
        ASSERT_NE(found, std::string::npos) << title;
        at = found;
    }
    // Two samples: 0 and the capped distance, 4294967295 sectors: 2 TiB less one sector, whose
    // bytes print truncated.
    EXPECT_NE(text.find("1.99TiB", at), std::string::npos) << text.substr(at);
    std::ostringstream reset;
    // With the last argument set the call prints nothing, even though there are samples to show.
    mQueue->PerfInfo(reset, true, true);
    EXPECT_TRUE(reset.str().empty());
}

// Each code runs in a child process, so that its abort does not end the test program. The handler
// is called directly, which is why the queue is neither published nor given a task. The empty
// pattern accepts whatever is printed on the way out.
TEST(DiskQueueDeath, AdapterAndMalformedCommandCodesAreFatal) {
    for (int code : {8, 9, 10, 11, 12}) {
        EXPECT_DEATH(
            {
                DiskQueue q;
                q.Initialize(2);
                __DiskQReqStruct r{};
                q.DiskErrHandler(&r, code);
            },
            "")
            << code;
    }
}

}  // namespace
