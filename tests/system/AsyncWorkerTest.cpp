// The formatting worker: how a job sequences the format functions and what status it leaves, the
// job loop on its own task, and the LUN images its jobs write, checked with fsck.fat, sfdisk and
// sgdisk. The LUN's own write path (the CAT) does not reach the disks yet, so the image test's
// formatter lays the auto-format's own layouts into an image file as the LUN would hold them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "hostfs/AutoFormat.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "support/ImageFile.h"
#include "system/AsyncWorker.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// What the recording formatter was asked, and what it answers.
struct Recorder {
    std::vector<std::string> calls;
    StatusCode table = StatusCode::Success;
    StatusCode fat32 = StatusCode::Success;
    StatusCode gpt = StatusCode::Success;
    std::atomic<bool> held{false};  // the GPT step waits while set
    std::atomic<int> recorded{0};   // calls recorded, counted after each is in `calls`
};
// The format functions take no context argument, so they reach the running test's Recorder through
// this pointer; SetUp sets it and TearDown clears it, and a job run outside that span would
// dereference null.
Recorder* recorder = nullptr;

StatusCode recordTable(unsigned long lun, bool protective) {
    recorder->calls.push_back("table " + std::to_string(lun) + (protective ? " protective" : ""));
    return recorder->table;
}

// Records the request in one line, so that a case can compare text. The name is read up to 11
// bytes and need not end in a null there: "MY VOLUME LABEL" is recorded as "MY VOLUME L". The
// scratch buffer counts as zeroed only if each byte is 0 and it starts on a 32-byte boundary.
StatusCode recordFat32(unsigned long lun, DataBuffer& scratch, char const* name) {
    bool const zeroed =
        std::all_of(scratch.pData, scratch.pData + scratch.length, [](uint8_t b) { return b == 0; });
    bool const aligned = reinterpret_cast<uintptr_t>(scratch.pData) % 32 == 0;
    recorder->calls.push_back("fat32 " + std::to_string(lun) + " [" + std::string(name, strnlen(name, 11)) +
                              "] " + std::to_string(scratch.length) +
                              (zeroed && aligned ? " zeroed" : " dirty"));
    return recorder->fat32;
}

StatusCode recordGpt(unsigned long lun, WhichOS os) {
    // The wait comes before the recording, so a held job shows nothing in `calls`. The count goes
    // up after the push, which lets a test on another thread read the vector once the count is
    // reached.
    while (recorder->held.load()) {
        taskDelay(1);
    }
    recorder->calls.push_back("gpt " + std::to_string(lun) + " os " + std::to_string(int(os)));
    recorder->recorded.fetch_add(1);
    return recorder->gpt;
}

constexpr AsyncWorker::Formatter kRecording = {recordTable, recordFat32, recordGpt};

// Builds a message for the worker. Kind 0 is the format job; the partition type then picks the
// table and FAT32 steps (1) or the GPT step (3).
ASYNC_WORKER_MSG_t job(uint32_t lun, uint32_t partitionType, uint32_t formatType, uint32_t kind = 0) {
    ASYNC_WORKER_MSG_t message{};
    message.job = kind;
    message.param1 = lun;
    message.param2 = partitionType;
    message.param3 = formatType;
    return message;
}

// Starts from -1, which is none of the statuses expected here, so a call that left the value alone
// would show.
int statusOf(AsyncWorker const& worker) {
    int status = -1;
    worker.GetFormatCommandStatus(status);
    return status;
}

class AsyncWorkerTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        recorder = &mRecorder;
    }
    void TearDown() override {
        recorder = nullptr;
        BoxTest::TearDown();
    }

    Recorder mRecorder;
};

TEST_F(AsyncWorkerTest, AJobRunsTheFormatFunctionsInTurnAndLeavesTheirOutcome) {
    using S = StatusCode;
    // A failed table step ends the job with 2 and FAT32 is not tried; a failed FAT32 or GPT step
    // gives 8, whatever code the step returned. On the GPT path the format type picks the system:
    // 0 gives os 0, 4 gives os 2, 8 gives os 1.
    struct Case {
        uint32_t partitionType, formatType;
        S table, fat32, gpt;
        std::vector<std::string> calls;
        int status;
    } const cases[] = {
        {1, 0, S::Success, S::Success, S::Success, {"table 5", "fat32 5 [MY VOLUME L] 262144 zeroed"}, 0},
        {1, 0, S::WriteError, S::Success, S::Success, {"table 5"}, 2},
        {1, 0, S::Success, S::WriteError, S::Success, {"table 5", "fat32 5 [MY VOLUME L] 262144 zeroed"}, 8},
        {3, 0, S::Success, S::Success, S::Success, {"gpt 5 os 0"}, 0},
        {3, 4, S::Success, S::Success, S::Success, {"gpt 5 os 2"}, 0},
        {3, 8, S::Success, S::Success, S::Success, {"gpt 5 os 1"}, 0},
        {3, 8, S::Success, S::Success, S::DiskPackNotLoaded, {"gpt 5 os 1"}, 8},
        {1, 4, S::Success, S::Success, S::Success, {}, 0},  // nothing to do
        {2, 0, S::Success, S::Success, S::Success, {}, 0},
    };
    AsyncWorker worker("tTestAsync", kRecording);
    uint8_t name[AsyncWorker::kVolumeNameBytes] = "MY VOLUME LABEL";
    worker.SetVolumeName(name);
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.partitionType << "/" << c.formatType);
        mRecorder.calls.clear();
        mRecorder.table = c.table;
        mRecorder.fat32 = c.fat32;
        mRecorder.gpt = c.gpt;
        // Set afresh for each case, so that the 0 expected where no function is called must come
        // from the job itself and not from the case before.
        worker.SetFormatCommandStatus(AsyncWorker::kStatusRunning);
        ASYNC_WORKER_MSG_t message = job(5, c.partitionType, c.formatType);
        // Called directly on the test's thread, with no Initialize, so the calls and the status
        // can be checked without waiting.
        worker.doWork(&message);
        EXPECT_EQ(mRecorder.calls, c.calls);
        EXPECT_EQ(statusOf(worker), c.status);
    }
}

TEST_F(AsyncWorkerTest, AJobOtherThanFormatChangesNothingNotEvenTheStatus) {
    AsyncWorker worker("tTestAsync", kRecording);
    // Two starting values, since a job that wrote one of them would go unnoticed if that were the
    // only one tried. The other parameters are those of a table and FAT32 format, so only the kind
    // holds the job back.
    for (int status : {AsyncWorker::kStatusRunning, AsyncWorker::kStatusFormatFailed}) {
        worker.SetFormatCommandStatus(status);
        ASYNC_WORKER_MSG_t message = job(0, 1, 0, 1);
        worker.doWork(&message);
        EXPECT_EQ(statusOf(worker), status);
    }
    EXPECT_TRUE(mRecorder.calls.empty());
}

TEST_F(AsyncWorkerTest, ItsTaskRunsEachQueuedJobAndTheStatusReads16UntilTheLastEnds) {
    AsyncWorker worker("tTestAsync", kRecording);
    EXPECT_FALSE(worker.Send(job(0, 3, 4))) << "no queue before Initialize";
    ASSERT_EQ(worker.Initialize(), StatusCode::Success);
    EXPECT_NE(taskNameToId("tTestAsync"), TASK_ID(ERROR));
    EXPECT_EQ(worker.Initialize(), StatusCode::InitFailed);
    // Must be set before the first Send, or the task could finish that job before the status is
    // looked at.
    mRecorder.held = true;
    worker.SetFormatCommandStatus(AsyncWorker::kStatusRunning);
    ASSERT_TRUE(worker.Send(job(7, 3, 4)));
    ASSERT_TRUE(worker.Send(job(8, 3, 8)));
    taskDelay(20);
    EXPECT_EQ(statusOf(worker), AsyncWorker::kStatusRunning) << "the first job is under way";
    mRecorder.held = false;
    ASSERT_TRUE(kovtest::eventually([&] { return mRecorder.recorded.load() == 2; }));
    EXPECT_THAT(mRecorder.calls, ElementsAre("gpt 7 os 2", "gpt 8 os 1"));
    // Polled, because the count rises inside the format function, before the worker has its result
    // and can store the status.
    EXPECT_TRUE(kovtest::eventually([&] { return statusOf(worker) == AsyncWorker::kStatusDone; }));
}

TEST_F(AsyncWorkerTest, TheAutoFormatWithoutAPackFailsWithTheStatusOfItsStep) {
    // Built without a formatter argument, so the worker uses its default one; with no pack,
    // partition type 1 stops at the table step (2) and type 3 at the GPT step (8).
    AsyncWorker worker("tTestAsync");
    for (auto [partitionType, status] : {std::pair{1u, 2}, std::pair{3u, 8}}) {
        ASYNC_WORKER_MSG_t message = job(0, partitionType, 0);
        worker.doWork(&message);
        EXPECT_EQ(statusOf(worker), status) << partitionType;
    }
}

// ---- The images the jobs write ----

constexpr uint64_t kHighestLba = 0x7FFFFF77;        // a LUN of 1 TiB
// In decimal 2147472747, the size sfdisk must print. 63 + 2147472747 = 2147472810, which is 133674
// x 16065, so the partition ends on a whole cylinder of 255 x 63 sectors, short of the LUN's end.
constexpr uint64_t kPartitionSectors = 0x7FFFD56B;  // its FAT32 partition from LBA 63
// The targets of the functions below, which have no other way to get them. They point to locals of
// the test and must be set before doWork runs a job that writes to them.
kovtest::ImageFile* lunImage = nullptr;
kovtest::ImageFile* volumeImage = nullptr;  // the partition alone, for fsck.fat
std::vector<uint8_t>* usedLabel = nullptr;

StatusCode layTable(unsigned long lun, bool protective) {
    kovtest::LayWrites(FormatLayout::PartitionTable(lun, kHighestLba, protective), *lunImage, 0);
    return StatusCode::Success;
}

StatusCode layFat32(unsigned long, DataBuffer& scratch, char const* name) {
    // Copies exactly 11 bytes, the length of a FAT volume label, with no terminator expected.
    usedLabel->assign(name, name + 11);
    FormatLayout const fat32 = FormatLayout::Fat32(kHighestLba, scratch, name);
    kovtest::LayWrites(fat32, *lunImage, 0);
    // The same layout again with 63 as its base, so that the partition's first sector becomes
    // sector 0 of the volume image, where fsck.fat looks for the boot sector.
    kovtest::LayWrites(fat32, *volumeImage, 63);
    return StatusCode::Success;
}

// Lays the protective table first, then the GPT structures; the job itself asks only for the GPT
// step, so both belong here.
StatusCode layGpt(unsigned long lun, WhichOS os) {
    if (StatusCode const laid = layTable(lun, true); laid != StatusCode::Success) {
        return laid;
    }
    GptLayout const gpt(kHighestLba, os);
    kovtest::LayWrites(gpt.Layout(), *lunImage, 0);
    return gpt.GetBuildStatus();
}

TEST_F(AsyncWorkerTest, TheLunsTheJobsWritePassTheFileSystemAndPartitionTools) {
    REQUIRE_TOOL("fsck.fat", "dosfstools");
    REQUIRE_TOOL("sfdisk", "fdisk");
    REQUIRE_TOOL("sgdisk", "gdisk");
    std::vector<uint8_t> label;
    usedLabel = &label;
    AsyncWorker worker("tTestAsync", {layTable, layFat32, layGpt});
    uint8_t name[AsyncWorker::kVolumeNameBytes] = "HOSTLABEL1234";
    worker.SetVolumeName(name);
    {
        // LBAs count from 0, so the image has one sector more than the highest LBA.
        kovtest::ImageFile image(kHighestLba + 1);
        kovtest::ImageFile volume(kPartitionSectors);
        lunImage = &image;
        volumeImage = &volume;
        ASYNC_WORKER_MSG_t message = job(0, 1, 0);
        worker.doWork(&message);
        EXPECT_EQ(statusOf(worker), AsyncWorker::kStatusDone);
        // Type c is a FAT32 partition addressed by LBA.
        EXPECT_THAT(kovtest::RunTool("sfdisk -d " + image.Path()),
                    testing::ContainsRegex("disk.img1 : start= +63, size= +2147472747, type=c"));
        std::string const fsck = kovtest::RunTool("fsck.fat -n " + volume.Path());
        // The one cluster in use is the root directory's, as FAT32 keeps that directory in the
        // data area.
        EXPECT_THAT(fsck, HasSubstr(volume.Path() + ": 1 files, 1/33546071 clusters")) << fsck;
        EXPECT_THAT(fsck, HasSubstr("volume label 'HOSTLABEL12' stored in root directory")) << fsck;
        EXPECT_EQ(std::string(label.begin(), label.end()), "HOSTLABEL12");
    }
    {
        kovtest::ImageFile image(kHighestLba + 1);
        lunImage = &image;
        ASYNC_WORKER_MSG_t message = job(0, 3, 8);
        worker.doWork(&message);
        EXPECT_EQ(statusOf(worker), AsyncWorker::kStatusDone);
        EXPECT_THAT(kovtest::RunTool("sgdisk -v " + image.Path()), HasSubstr("No problems found"));
        // The last 33 sectors hold the backup GPT: 32 for 128 entries of 128 bytes and one for the
        // header. The partition ends 8 sectors before the last usable one, at 2147483511 - 33 - 8
        // = 2147483470.
        uint64_t const lastLinux = kHighestLba - 33 - 8;
        EXPECT_THAT(
            kovtest::RunTool("sgdisk -p " + image.Path()),
            testing::ContainsRegex("1 +40 +" + std::to_string(lastLinux) + " .* 0700 +TYKEL GPT PARTITION"));
    }
    // The images are already gone and the label goes with this test, so no pointer to them is left
    // for a later one.
    lunImage = volumeImage = nullptr;
    usedLabel = nullptr;
}

}  // namespace
