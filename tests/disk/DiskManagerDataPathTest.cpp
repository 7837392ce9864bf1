// The disk manager's data path against the real slot queues and the simulated driver on the box's
// images: how windows become driver transfers, the diversions, the status mapping and its reports,
// the no-wait and parallel forms, and the flushes.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "disk/DiskObject.h"
#include "disk/DiskQueue.h"
#include "journal/CacheRangeTracker.h"
#include "journal/J2set.h"
#include "platform/BoxLayout.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/BlockErrors.h"
#include "support/ConsoleTap.h"
#include "support/DiskLayerFixture.h"
#include "support/ModeKey.h"
#include "util/ErrorInjection/ErrorInjection.h"
#include "util/TimeBase.h"

namespace {

using DataPathTest = DiskLayerTest;

TEST_F(DataPathTest, ALongWindowBecomesTransfersOfAtMost256PiecesAndReadsBackTheSame) {
    load();
    DataWindow out = patternWindow(300, 4096, 7);
    IOTracker tracker(IOTracker::ReadWrite);
    ASSERT_EQ(dm->WriteData(0, out, 1000, tracker, 0), StatusCode::Success);

    // 300 pieces of 8 sectors make 2400 sectors. The first transfer takes 256 pieces, 2048 sectors
    // from 1000 to 3047; the second starts at 3048 with the other 44 pieces, 352 sectors.
    std::vector<SataLogEntry> writes = logged(0, kSataCmdWriteSg);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].lba, 1000u);
    EXPECT_EQ(writes[0].count, 2048u);
    EXPECT_EQ(writes[0].entries, 256u);
    EXPECT_EQ(writes[1].lba, 3048u);
    EXPECT_EQ(writes[1].count, 352u);
    EXPECT_EQ(writes[1].entries, 44u);

    // Filled from another seed, so the final comparison can hold only if the read really replaced
    // the contents.
    DataWindow in = patternWindow(300, 4096, 99);
    ASSERT_EQ(dm->ReadData(0, in, 1000, tracker), StatusCode::Success);
    std::vector<SataLogEntry> reads = logged(0, kSataCmdReadSg);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].lba, 3048u);
    EXPECT_EQ(bytes(in), bytes(out));
}

// The journal started on the box, as start-up starts it before the disks come up.
class JournalledDataPathTest : public DiskLayerTest {
  protected:
    // The base fixture comes first because the journal starts on the box it sets up; TearDown goes
    // the other way and ends the journal while the box is still there.
    void SetUp() override {
        DiskLayerTest::SetUp();
        kovtest::journalInitialize();
    }
    void TearDown() override {
        kovtest::journalEnd();
        DiskLayerTest::TearDown();
    }
};

TEST_F(JournalledDataPathTest, MetadataWritesGoToTheJournalAndReadOnlyModeWritesNothing) {
    load();
    J2Manager* const j2 = J2Manager::GetInstance();
    ASSERT_EQ(j2->LoadDiskPack(), StatusCode::Success);
    DataWindow window = patternWindow(1, 4096, 1);
    IOTracker transaction(IOTracker::ReadWrite);
    auto* const range = new CacheTrackerObject(2, 1000, 8, transaction);  // the range written back
    {
        // This tracker is built from the transaction and marked as metadata, which sends the write
        // to the journal instead of the drive. The set it lands in carries the transaction's ID,
        // so the entry belongs to the outer tracker and outlives this scope.
        IOTracker metadata(transaction);
        metadata.setMetaData();
        metadata.setCTO(range);
        ASSERT_EQ(dm->WriteData(2, window, 1000, metadata, 0), StatusCode::Success);
    }
    J2set* const set = j2->oldestOpenSet();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->mSetID, transaction.getID());
    ASSERT_NE(set->mFirst, nullptr);
    EXPECT_EQ(set->mFirst->drive, 2u);
    EXPECT_EQ(set->mFirst->lba, 1000u);
    // The range given through setCTO travels with the journal entry, and the journalled write has
    // counted it dirty once.
    EXPECT_EQ(set->mFirst->clid, range);
    EXPECT_EQ(bytes(set->mFirst->mData), bytes(window));
    EXPECT_EQ(range->mDirty, 1u);
    EXPECT_EQ(transaction.commit(), StatusCode::Success);
    // Commit closes the set, so no open one is left, yet the data still sits in the journal: the
    // write counter and the image below have not changed.
    EXPECT_EQ(j2->oldestOpenSet(), nullptr);
    // Reads the 8 sectors at LBA 1000 straight from the image file, past the driver. The vector
    // starts as ones, so a read that fails cannot pass for the zeros of an untouched image.
    auto imageSectors = [&] {
        std::ifstream image(box::slotImage(mBox, 2), std::ios::binary);
        image.seekg(1000 * 512);
        std::vector<unsigned char> sectors(4096, 1);
        image.read(reinterpret_cast<char*>(sectors.data()), long(sectors.size()));
        return sectors;
    };
    EXPECT_EQ(sataCounters(2).byCommand[kSataCmdWriteSg], 0u);
    EXPECT_EQ(imageSectors(), std::vector<unsigned char>(4096, 0)) << "the image is untouched";
    EXPECT_EQ(j2->UnloadDiskPack(), StatusCode::Success);  // the final spill
    // Unloading the pack is what carries the journalled write to its place on the drive, in one
    // command.
    EXPECT_EQ(sataCounters(2).byCommand[kSataCmdWriteSg], 1u);
    EXPECT_EQ(imageSectors(), bytes(window));

    kovtest::ModeKey readOnly(FlashConfigData::ReadOnly);
    IOTracker plain(IOTracker::ReadWrite);
    // In read-only mode a write answers Success without reaching the driver, so its counter stays
    // at 1, while a read still goes through. A caller cannot tell from the status that nothing was
    // written.
    EXPECT_EQ(dm->WriteData(2, window, 1000, plain, 0), StatusCode::Success);
    EXPECT_EQ(dm->ReadData(2, window, 1000, plain), StatusCode::Success);
    EXPECT_EQ(sataCounters(2).byCommand[kSataCmdWriteSg], 1u);
    EXPECT_EQ(sataCounters(2).byCommand[kSataCmdReadSg], 1u);
}

TEST_F(DataPathTest, RefusedRequestsReachNoDriver) {
    load();
    DataWindow window = patternWindow(1, 4096, 1);
    DataWindow empty;
    IOTracker tracker(IOTracker::ReadWrite);
    // The box has slots 0 to 3, so 4 is the first number out of range.
    EXPECT_EQ(dm->WriteData(4, window, 0, tracker, 0), StatusCode::InternalError);
    EXPECT_EQ(dm->ReadData(4, window, 0, tracker), StatusCode::InternalError);
    EXPECT_EQ(dm->WriteData(0, empty, 0, tracker, 0), StatusCode::BadIOLength);
    EXPECT_EQ(dm->ReadData(0, empty, 0, tracker), StatusCode::BadIOLength);
    unsigned char sector[512];
    // The forms that take a plain buffer keep the same rules: a length of zero is refused, and so
    // is a slot number that does not exist.
    EXPECT_EQ(dm->ReadData(0, sector, 0, 0), StatusCode::BadIOLength);
    EXPECT_EQ(dm->WriteData(9, sector, 0, 1), StatusCode::InternalError);
    // Comes last for this tracker because the error stays on it: from here on both calls answer
    // MediaError at once, for a drive and a window that would otherwise be accepted.
    tracker.setIoError();
    EXPECT_EQ(dm->WriteData(0, window, 0, tracker, 0), StatusCode::MediaError);
    EXPECT_EQ(dm->ReadData(0, window, 0, tracker), StatusCode::MediaError);
    EXPECT_TRUE(tracker.hasIoError());
    EXPECT_EQ(sataCounters(0).total, 0u);
}

TEST_F(DataPathTest, TheOneShotInjectedReadErrorFailsOneReadAndReportsIt) {
    load();
    DataWindow window = patternWindow(2, 4096, 1);
    IOTracker tracker(IOTracker::ReadWrite);
    std::vector<kovtest::BlockError> reports;
    {
        kovtest::ConsoleTap console;
        // The second argument picks the direction: true arms a read error, and false, as in the
        // racing writers' test, a write error.
        dm->InjectDiskError(2, true);
        EXPECT_EQ(dm->ReadData(2, window, 64, tracker), StatusCode::DM_MediaError);
        reports = kovtest::blockErrors(console.text());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, "HARD READ");
    EXPECT_EQ(reports[0].slot, 2u);
    EXPECT_EQ(reports[0].lba, 64u);
    // The injection is used up by the failed call, so the same read now succeeds. The driver's
    // count of 1 belongs to this read alone; the failed one never got that far.
    EXPECT_EQ(dm->ReadData(2, window, 64, tracker), StatusCode::Success);
    EXPECT_EQ(sataCounters(2).byCommand[kSataCmdReadSg], 1u);
}

// Several I/O tasks race for each armed error: exactly one of them takes it. An empty window is
// refused after the injection check without reaching the driver, so the tasks spin fast.
TEST_F(DataPathTest, EachArmedErrorIsTakenByExactlyOneOfRacingWriters) {
    load();
    constexpr int kWriters = 4;
    constexpr int kRounds = 10000;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0}, running{0};
    for (int i = 0; i < kWriters; ++i) {
        kovtest::spawnTask("tRacer", [&] {
            DataWindow empty;
            ++running;
            while (!stop) {
                // With no error armed the empty window comes back as refused, so DM_MediaError
                // here can only be an armed error that this task has taken.
                if (dm->WriteData(1, empty, 0, 0) == StatusCode::DM_MediaError) {
                    ++taken;
                }
            }
            --running;
        });
    }
    // Arming waits until the four tasks are all looping; otherwise the first rounds would run with
    // little or no competition.
    ASSERT_TRUE(kovtest::eventually([&] { return running == kWriters; }));
    for (int round = 1; round <= kRounds; ++round) {
        dm->InjectDiskError(1, false);
        // The next error is armed only once this one has been counted, so that two are not pending
        // together and a round stands for one error. An error that nobody took would keep the loop
        // here.
        while (taken < round) {
            std::this_thread::yield();
        }
    }
    stop = true;
    // The tasks use the test's locals by reference, so they must have left their loops before the
    // function returns.
    ASSERT_TRUE(kovtest::eventually([&] { return running == 0; }));
    EXPECT_EQ(taken, kRounds);
}

TEST_F(DataPathTest, AnApiInjectionPointFailsTheTransferWithItsStatus) {
    load();
    std::ostringstream out;
    char const* enable[] = {"apiError", "dm", "enable", "WriteData.FT.0"};
    ASSERT_EQ(apiErrorInjectCommand(4, const_cast<char**>(enable), out), 0);
    DataWindow window = patternWindow(1, 4096, 1);
    EXPECT_EQ(dm->WriteData(0, window, 0, 0), StatusCode::DM_DeviceTimeout);
    char const* disable[] = {"apiError", "dm", "disable", "WriteData.FT.0"};
    apiErrorInjectCommand(4, const_cast<char**>(disable), out);
    EXPECT_EQ(dm->WriteData(0, window, 0, 0), StatusCode::Success);
    // Two writes were made but one command logged: the injected failure was answered before the
    // driver was called, and disabling the point let the second write through.
    EXPECT_EQ(sataCounters(0).byCommand[kSataCmdWriteSg], 1u);
}

// The queue's codes become what callers see; the error policy hears of the ones it counts.
TEST_F(DataPathTest, DiskErrorHandlerMapsAndReports) {
    // One call of DiskErrorHandler: the code the queue gives, the kind of I/O, the status the
    // caller gets back and the report expected on the console.
    struct Case {
        StatusCode in;
        int ioType;
        StatusCode out;
        char const* report;  // the error type as printed, or null for none
    };
    // The I/O type picks the wording and whether there is a report at all. DM_MediaError is HARD
    // READ for type 2, HARD WRITE for type 1 and silent for type 6; DM_RecoveredError becomes
    // Success for types 3, 4 and 6 but is reported only for 3 and 4.
    Case const cases[] = {
        {StatusCode::DM_QueueTimeout, 1, StatusCode::DM_DeviceTimeoutFlush, nullptr},
        {StatusCode::DM_DeviceTimeout, 2, StatusCode::DM_DeviceTimeout, "FULL TIMEOUT"},
        {StatusCode::DM_DeviceTimeoutFlush, 2, StatusCode::DM_DeviceTimeoutFlush, nullptr},
        {StatusCode::DM_RecoveredError, 4, StatusCode::Success, "SOFT READ"},
        {StatusCode::DM_RecoveredError, 3, StatusCode::Success, "SOFT WRITE"},
        {StatusCode::DM_RecoveredError, 6, StatusCode::Success, nullptr},
        {StatusCode::DM_RecoveredTimeout, 6, StatusCode::DM_RecoveredTimeout, "RECOVERED TIMEOUT"},
        {StatusCode::DM_MediaError, 2, StatusCode::DM_MediaError, "HARD READ"},
        {StatusCode::DM_MediaError, 1, StatusCode::DM_MediaError, "HARD WRITE"},
        {StatusCode::DM_MediaError, 6, StatusCode::DM_MediaError, nullptr},
        {StatusCode::DM_ChannelFailure, 1, StatusCode::DM_ChannelFailure, nullptr},
        {StatusCode::DM_DriveStartFailure, 2, StatusCode::DiskNotPresent, "DISK START FAILURE"},
        {StatusCode::DiskNotPresent, 2, StatusCode::DiskNotPresent, nullptr},
    };
    for (Case const& c : cases) {
        std::vector<kovtest::BlockError> made;
        {
            // A tap for each case keeps the reports of earlier cases out of the count.
            kovtest::ConsoleTap console;
            EXPECT_EQ(dm->DiskErrorHandler(3, c.ioType, 77, c.in), c.out) << c.in << " io " << c.ioType;
            made = kovtest::blockErrors(console.text());
        }
        if (c.report == nullptr) {
            EXPECT_TRUE(made.empty()) << c.in << " io " << c.ioType;
            continue;
        }
        ASSERT_EQ(made.size(), 1u) << c.in;
        EXPECT_EQ(made[0].type, c.report);
        // The report carries the queue's code, not the mapped one: for DM_DriveStartFailure the
        // caller sees DiskNotPresent while the report still names the start failure.
        EXPECT_EQ(made[0].status, kovtest::printed(c.in));
        EXPECT_EQ(made[0].slot, 3u);
        EXPECT_EQ(made[0].lba, 77u);
        EXPECT_EQ(made[0].length, 1u);
        EXPECT_FALSE(made[0].deferred);
    }
}

TEST_F(DataPathTest, DriverFailuresComeBackMappedThroughTheQueue) {
    load();
    DataWindow window = patternWindow(1, 4096, 1);
    IOTracker tracker(IOTracker::ReadWrite);
    SataFault recovered;
    recovered.status = kSataRecoveredError;
    // Limits the fault to one command, so it is used up by the write and cannot disturb the read
    // that follows.
    recovered.remaining = 1;
    ASSERT_TRUE(sataFaultInject(0, recovered));
    kovtest::ConsoleTap console;
    // A recovered error is a success to the caller; only the SOFT WRITE report shows that the
    // drive had trouble.
    EXPECT_EQ(dm->WriteData(0, window, 500, tracker, 0), StatusCode::Success);
    ASSERT_EQ(kovtest::blockErrors(console.text()).size(), 1u);
    EXPECT_EQ(kovtest::blockErrors(console.text())[0].type, "SOFT WRITE");

    SataFault media;
    media.status = kSataMediaError;
    media.remaining = 1;
    ASSERT_TRUE(sataFaultInject(0, media));
    EXPECT_EQ(dm->ReadData(0, window, 500, tracker), StatusCode::DM_MediaError);
    // The tap still holds the report of the write, so the read's report is the last one.
    EXPECT_EQ(kovtest::blockErrors(console.text()).back().type, "HARD READ");
}

// A window longer than one request is refused, never reported as moved whole.
TEST_F(DataPathTest, NoWaitFormsRefuseMoreThan256Pieces) {
    load();
    DataWindow window = patternWindow(257, 512, 1);
    DiskSGL list;
    // Starts at zero, so semTake blocks until the request's completion gives it.
    SEM_ID done = semCCreate(SEM_Q_PRIORITY, 0);
    // The request, its piece list and the semaphore are used after the call returns, so they must
    // all live until completion has been signalled.
    __DiskQReqStruct request = {};
    request.buffer = &list;
    request.completionSem = done;
    EXPECT_EQ(dm->WriteDataNoWait(0, window, 0, &request), StatusCode::BadIOLength);
    EXPECT_EQ(dm->ReadDataNoWait(0, window, 0, &request), StatusCode::BadIOLength);
    EXPECT_EQ(sataCounters(0).total, 0u);

    DataWindow fits = patternWindow(256, 512, 1);
    // Success here says only that the request was accepted. How the transfer went is in
    // request.status, which may be read once the semaphore has been taken.
    ASSERT_EQ(dm->WriteDataNoWait(0, fits, 0, &request), StatusCode::Success);
    EXPECT_EQ(semTake(done, 10 * sysClkRateGet()), OK);
    EXPECT_EQ(request.status, StatusCode::Success);
    semDelete(done);
}

// Drives sit in slots 0 to 2 and slot 3 stays empty, so a batch can mix requests that run with one
// that fails on submission.
class ParallelTest : public DiskLayerTest {
  protected:
    ParallelTest() : DiskLayerTest(0x7) {}  // slots 0, 1 and 2

    // Builds a request of two 4096-byte pieces filled from the slot number. The status is set
    // before the call and matters: DiskNotPresent tells the disk manager to leave the element out.
    static _IORequest element(uint16_t slot, uint32_t lba, StatusCode status = StatusCode()) {
        return {slot, slot, 0, 0, lba, patternWindow(2, 4096, slot), status};
    }
};

TEST_F(ParallelTest, BatchSizesAndElementsAlreadyMissing) {
    load();
    std::vector<_IORequest> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(element(0, 0));
    }
    // Batches of five and of none are refused as a whole, and the zero totals at the end show that
    // no element was sent.
    EXPECT_EQ(dm->ParallelDiskRead(five.data(), 5), StatusCode::InternalError);
    EXPECT_EQ(dm->ParallelDiskRead(five.data(), 0), StatusCode::InternalError);
    std::vector<_IORequest> gone = {element(0, 0, StatusCode::DiskNotPresent),
                                    element(1, 0, StatusCode::DiskNotPresent)};
    // With each element already missing there is nothing to run, which is NotExecuted and not
    // Success.
    EXPECT_EQ(dm->ParallelDiskWrite(gone.data(), 2), StatusCode::NotExecuted);
    EXPECT_EQ(sataCounters(0).total + sataCounters(1).total, 0u);
}

TEST_F(ParallelTest, ElementsRunOnTheirSlotsAndAFailureIsReportedWhateverItsPlace) {
    load();
    std::vector<_IORequest> writes = {element(0, 100), element(1, 200), element(2, 300)};
    ASSERT_EQ(dm->ParallelDiskWrite(writes.data(), 3), StatusCode::Success);
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(writes[slot].status, StatusCode::Success);
        ASSERT_EQ(logged(slot, kSataCmdWriteSg).size(), 1u);
        // The LBAs 100, 200 and 300 follow from the slot number, so a request sent to the wrong
        // slot would show here.
        EXPECT_EQ(logged(slot, kSataCmdWriteSg)[0].lba, 100u * (slot + 1));
    }

    // A completion failure of the second element.
    SataFault media;
    media.status = kSataMediaError;
    media.remaining = 1;
    ASSERT_TRUE(sataFaultInject(1, media));
    std::vector<_IORequest> reads = {element(0, 100), element(1, 200), element(2, 300)};
    std::vector<kovtest::BlockError> reports;
    {
        kovtest::ConsoleTap console;
        // A failure on completion turns the answer for the batch into the general DiskError; the
        // exact code stays in the element's own status. The element after it still runs to the
        // end.
        EXPECT_EQ(dm->ParallelDiskRead(reads.data(), 3), StatusCode::DiskError);
        reports = kovtest::blockErrors(console.text());
    }
    EXPECT_EQ(reads[1].status, StatusCode::DM_MediaError);
    EXPECT_EQ(reads[2].status, StatusCode::Success);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].slot, 1u);
    EXPECT_EQ(reports[0].type, "HARD READ");

    // A failure at submission (slot 3 holds no drive) answers the call in either order.
    for (bool failingFirst : {true, false}) {
        // The same two requests are sent in both orders, so the empty slot is met once at index 0
        // and once at index 1, and the healthy element is then at 1 or 0.
        std::vector<_IORequest> batch = {element(3, 0), element(0, 100)};
        if (!failingFirst) {
            std::swap(batch[0], batch[1]);
        }
        // Unlike a failure on completion, one on submission gives the call its own code, and the
        // other element is still carried out.
        EXPECT_EQ(dm->ParallelDiskRead(batch.data(), 2), StatusCode::DiskNotPresent) << failingFirst;
        EXPECT_EQ(batch[failingFirst ? 1 : 0].status, StatusCode::Success);
    }
}

TEST_F(DataPathTest, FlushesReachTheDrivesThatNeedThem) {
    load();
    DataWindow window = patternWindow(1, 4096, 1);
    ASSERT_EQ(dm->WriteData(0, window, 0, 0), StatusCode::Success);
    ASSERT_EQ(dm->WriteData(2, window, 0, 0), StatusCode::Success);
    taskDelay(1);  // a flush counts as later than the write from the next tick on
    EXPECT_EQ(dm->FlushAllDrives(), StatusCode::Success);
    EXPECT_EQ(sataCounters(0).byCommand[kSataCmdFlushCache], 1u);
    EXPECT_EQ(sataCounters(2).byCommand[kSataCmdFlushCache], 1u);
    EXPECT_EQ(dm->FlushAllDrives(), StatusCode::Success);  // nothing written since
    EXPECT_EQ(sataCounters(0).byCommand[kSataCmdFlushCache], 1u);

    // The bypassing form does not look at whether anything was written: slots 0 and 2 get a second
    // flush although the call before found nothing to do. Slot 1 gets none.
    dm->FlushAllDisksBypassQueue();
    EXPECT_EQ(sataCounters(0).byCommand[kSataCmdFlushCache], 2u);
    EXPECT_EQ(sataCounters(2).byCommand[kSataCmdFlushCache], 2u);
    EXPECT_EQ(sataCounters(1).byCommand[kSataCmdFlushCache], 0u);

    // A flush of one drive is not skipped either, so slot 2 reaches three with no new write.
    EXPECT_EQ(dm->Flush(2), StatusCode::Success);
    EXPECT_EQ(sataCounters(2).byCommand[kSataCmdFlushCache], 3u);
}

// The fast resync trusts a disk's last flush time: only a queued flush that succeeded moves it, and
// one that failed is not taken as done by the next FlushAllDrives.
TEST_F(DataPathTest, OnlyASucceededFlushMovesTheLastFlushTime) {
    load();
    DiskObject* const disk = dm->GetDiskObject(0);
    DataWindow window = patternWindow(1, 4096, 1);
    // Flush times are compared in whole seconds. Waiting until the second changes after the write
    // makes a flush that succeeds now carry a later time than an earlier one, so that a moved time
    // can be told from an unmoved one.
    auto writeThenWaitASecond = [&] {
        ASSERT_EQ(dm->WriteData(0, window, 0, 0), StatusCode::Success);
        int const now = getTimeSecond();
        ASSERT_TRUE(kovtest::eventually([&] { return getTimeSecond() > now; }));
    };
    writeThenWaitASecond();
    EXPECT_EQ(dm->FlushAllDrives(), StatusCode::Success);
    uint32_t const good = disk->GetLastFlushTime();
    EXPECT_GT(good, 0u);
    EXPECT_EQ(sataCounters(0).byCommand[kSataCmdFlushCache], 1u);

    writeThenWaitASecond();
    SataFault refused;
    refused.status = kSataMediaError;
    refused.remaining = 1;
    // Confines the fault to the flush command, and remaining to a single one, so the flush after
    // it succeeds.
    refused.commands = {kSataCmdFlushCache};
    ASSERT_TRUE(sataFaultInject(0, refused));
    // FlushAllDrives answers Success although the drive refused, so the status proves nothing
    // here; the command count shows the attempt, and the unchanged time shows that it was not
    // credited.
    EXPECT_EQ(dm->FlushAllDrives(), StatusCode::Success);
    EXPECT_EQ(sataCounters(0).byCommand[kSataCmdFlushCache], 2u);
    EXPECT_EQ(disk->GetLastFlushTime(), good) << "a failed flush covers nothing";

    // Nothing written since, and the failed flush is still not skipped.
    EXPECT_EQ(dm->FlushAllDrives(), StatusCode::Success);
    // A skipped flush would leave the count at 2. The third command succeeds, and as a second has
    // passed since the first good flush, the time moves beyond it.
    EXPECT_EQ(sataCounters(0).byCommand[kSataCmdFlushCache], 3u);
    EXPECT_GT(disk->GetLastFlushTime(), good);
    sataFaultClear(0);
}

}  // namespace
