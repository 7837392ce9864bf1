// The request handler's steps for one request, the read queue, the one-at-a-time switch and its
// command, the throughput history; and the dispatchers' steps for one unit and one read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <vector>

#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "platform/Clock.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "support/J1Table.h"
#include "support/ModeKey.h"
#include "support/RegionDisks.h"
#include "system/SystemManager.h"

using kovtest::ArenaWrite;
using testing::HasSubstr;

namespace {

// Requests are handled on the test's own task, or on one it spawns, so the outcome can be read
// straight off the record: mAnswers and mReleases count what the host was told, mAnsweredWith
// holds the status it got, and the J1 tag count shows what is staged.
class Handler : public kovtest::J1TableTest {
  protected:
    // An ArenaWrite starts out as a write, so a read is made by stripping one. Both kinds go on
    // mWrites.
    ArenaWrite* request(bool write, uint64_t lba = 0, uint32_t blocks = 8) {
        auto* const r = new ArenaWrite(0, lba, blocks);
        mWrites.push_back(r);
        if (!write) {
            // The reference is dropped before the pointer is cleared, as afterwards nothing here
            // could reach the store to drop it.
            r->mDataStore->DecRef();
            r->mDataStore = nullptr;
            // The flags are assigned rather than added, so nothing the constructor set for a write
            // survives in a read.
            r->mFlags = ClientRequest::kValid | ClientRequest::kRead | ClientRequest::kProtocol |
                        ClientRequest::kHrmIo | ClientRequest::kFromTransport;
        }
        return r;
    }
    TopEnd* top = TopEnd::GetInstance();
};

TEST_F(Handler, AWriteIsStagedAndAnsweredAtOnceOutsideOneAtATimeModeOnly) {
    ArenaWrite* const early = request(true, 0);
    top->HandleRequest(*early);
    EXPECT_EQ(early->mAnswers, 1);
    EXPECT_TRUE(early->isHold()) << "released when its tag is retired";
    EXPECT_EQ(j1->numTagsAllocated(), 1u);

    top->forceOneAtATime(true);
    // LBA 100 lies clear of the first write's blocks 0 to 7, so this one is no duplicate and takes
    // a second tag.
    ArenaWrite* const late = request(true, 100);
    uint32_t const sequence = top->sequence();
    top->HandleRequest(*late);
    EXPECT_EQ(late->mAnswers, 0) << "answered once on the disks";
    EXPECT_EQ(j1->numTagsAllocated(), 2u);
    // The sequence was read before the request was handled, so the newest tag must carry the
    // number after it.
    EXPECT_EQ(uint32_t(J1Tag::tagAt(j1->header()->newest)->sequence), sequence + 1);
}

// With every tag taken a write is not answered early: the answer waits, with the handler, for the
// tag that holds its place in NVRAM.
TEST_F(Handler, AWriteThatFindsEveryTagTakenIsAnsweredOnlyOnceItHasOne) {
    // The tags are taken straight from the table, with no writes behind them, so no tag comes free
    // until the test frees one.
    std::vector<WJTAG*> tags;
    for (unsigned i = 0; i < J1Tag::kMaxTags; ++i) {
        tags.push_back(j1->AllocateTag());
        ASSERT_NE(tags.back(), nullptr);
    }
    ArenaWrite* const w = request(true, 0);
    std::atomic<bool> handled{false};
    // HandleRequest blocks while no tag is free, so it needs a task of its own; the test's task
    // has to stay free to release one.
    TASK_ID const handler = kovtest::spawnTask("tHandler", [&] {
        top->HandleRequest(*w);
        handled = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(handler) == TRUE; }));
    // Being pended once could be a passing wait. Five ticks later the task must still be pended
    // and the write unanswered.
    taskDelay(5);
    EXPECT_TRUE(taskIsPended(handler)) << "waiting for a tag";
    EXPECT_EQ(w->mAnswers, 0);

    j1->FreeTag(tags[5]);
    ASSERT_TRUE(kovtest::eventually([&] { return handled.load(); }));
    EXPECT_EQ(w->mAnswers, 1);
    // The freed tag went to the waiting write, so the table is full again.
    EXPECT_EQ(j1->numTagsAllocated(), J1Tag::kMaxTags);
}

TEST_F(Handler, AWriteInHostReadOnlyModeIsAnsweredAndItsDataThrownAway) {
    kovtest::ModeKey hostReadOnly(FlashConfigData::HostReadOnly);
    ArenaWrite* const w = request(true);
    // The status starts as a failure, so the Success in the answer can only have been set by the
    // handling.
    w->mStatus = StatusCode::InternalError;
    top->HandleRequest(*w);
    EXPECT_EQ(w->mAnswers, 1);
    EXPECT_EQ(w->mAnsweredWith, StatusCode::Success);
    EXPECT_EQ(w->mDataStore, nullptr);
    EXPECT_EQ(j1->numTagsAllocated(), 0u);
}

TEST_F(Handler, AWrappedTransactionCounterGivesTheNextRequestIdOne) {
    ArenaWrite* const w = request(true);
    taskRtpLock();
    // The counter is put at its last value, from where adding one gives 0. The request must get 1,
    // so 0 is passed over as an ID. The lock keeps the process's other tasks from running during
    // the store.
    IOTracker::iotGlobalId = UINT32_MAX;
    taskRtpUnlock();
    top->HandleRequest(*w);
    EXPECT_EQ(w->mIOTracker.getID(), 1u);
}

TEST_F(Handler, AReadNotInTheCacheIsQueuedUnansweredForTheReadDispatchers) {
    ArenaWrite* const r = request(false, 64);
    top->HandleRequest(*r);
    EXPECT_EQ(r->mAnswers, 0);
    EXPECT_EQ(top->readQueueLength(), 1u);
    ClientRequest* popped = nullptr;
    unsigned long sequence = 0;
    top->PopFromReadQueue(&popped, &sequence);
    EXPECT_EQ(popped, r);
    EXPECT_EQ(sequence, top->sequence());
    // Popping an empty queue does not wait: it hands back a null request and sequence 0,
    // overwriting what the first pop left in both variables.
    top->PopFromReadQueue(&popped, &sequence);
    EXPECT_EQ(popped, nullptr);
    EXPECT_EQ(sequence, 0u);
    EXPECT_EQ(top->readQueueLength(), 0u);
    // Any count the queued read left on the semaphore is taken without waiting, so that it does
    // not carry over to the next user of the queue.
    semTake(top->readQueueSemaphore(), NO_WAIT);
}

TEST_F(Handler, OneAtATimeCommand) {
    struct Case {
        std::vector<char const*> args;
        int result;
        char const* text;
    };
    // The code-driven flag is set for the whole table of cases. That is why "offx", which lifts
    // only the forced mode, still reports the synchronous state.
    top->setOneAtATime();
    // The cases keep a bare pointer into this string, so it has to outlive them. None of them
    // writes anything, so the counts stay as read here.
    std::string const counts =
        "One at at time Counts:\nTotal One at a time Write Count: " +
        std::to_string(top->oneAtATimeWrites()) +
        "\nThrottled One at a time Write Count: " + std::to_string(top->throttledOneAtATimeWrites()) + "\n";
    // The cases run in order on one TopEnd: "on" forces the mode and "offx" lifts it. "offx" is
    // accepted as "off" while the shorter "of" gets the usage text. Only the start of the output
    // is compared.
    for (Case const& c : std::vector<Case>{
             {{"oneatatime", "on"}, 0, "Force system to synchronous one-at-a-time I/O mode\n"},
             {{"oneatatime", "offx"},
              0,
              "Disable force to synchronous one-at-a-time I/O mode\ncurrent state: synchronous one-at-a-time "
              "I/O "
              "mode\n"},
             {{"oneatatime", "count"}, 0, counts.c_str()},
             {{"oneatatime"}, -1, "Usage:\noneatatime on|off|count\n"},
             {{"oneatatime", "of"}, -1, "Usage:\n"},
         }) {
        std::ostringstream out;
        EXPECT_EQ(OneAtATimeCommandhandler(int(c.args.size()), const_cast<char**>(c.args.data()), out),
                  c.result);
        EXPECT_THAT(out.str(), testing::StartsWith(c.text)) << c.args.back();
    }
    // With the code-driven flag cleared as well, nothing holds the mode, and "off" reports the
    // asynchronous state.
    top->clearOneAtATime();
    std::ostringstream out;
    char const* off[] = {"oneatatime", "off"};
    OneAtATimeCommandhandler(2, const_cast<char**>(off), out);
    EXPECT_THAT(out.str(), HasSubstr("current state: asynchronous coalesced I/O mode\n"));

    {
        kovtest::FlashKey demo(FlashConfigData::DemoMode, 1);
        top->setOneAtATime();
        EXPECT_FALSE(top->codeOneAtATime()) << "demo mode keeps the code-driven flag clear";
    }
    // The demo key ended with its block, so the same call now raises the flag.
    top->setOneAtATime();
    EXPECT_TRUE(top->codeOneAtATime());
}

TEST_F(Handler, ThroughputSamplesStopAt255AndSmallChartsHaveRowsOfOne) {
    struct Case {
        uint64_t bytes;
        uint64_t elapsed;
        uint8_t sample;
    };
    // The third argument is the ticks in a second. 300 MiB in 100 ticks is 300 MiB/s, stored as
    // 255; 15 MiB in 200 ticks is 7.5, stored as 7. An elapsed time of 0 gives 0 and must not be
    // divided by.
    for (Case const& c : std::vector<Case>{{300ull << 20, 100, 255},  // kept as the most a slot holds
                                           {7ull << 20, 100, 7},
                                           {15ull << 20, 200, 7},  // whole MiB/s, rounded down
                                           {1ull << 30, 0, 0}}) {  // no time passed
        EXPECT_EQ(TopEnd::ThroughputSample(c.bytes, c.elapsed, 100), c.sample) << c.bytes << " " << c.elapsed;
    }
    uint8_t samples[TopEnd::kSamples] = {};
    // The chart below starts at slot 6, its oldest, which makes slot 5 the newest. One saturated
    // sample is enough to add the line explaining 255.
    samples[5] = 255;
    std::ostringstream saturated;
    TopEnd::DumpChart(saturated, "Read throughput (MiB/s):", samples, 6);
    EXPECT_THAT(saturated.str(),
                testing::StartsWith("Read throughput (MiB/s):\n\n(255 stands for 255 MiB/s or more)\n"));

    std::fill(std::begin(samples), std::end(samples), 0);
    samples[TopEnd::kSamples - 1] = 7;  // the newest, the oldest at 0
    std::ostringstream chart;
    TopEnd::DumpChart(chart, "Write throughput (MiB/s):", samples, 0);
    std::string const writes = chart.str();
    std::string const dashes(119, '-');
    // A highest sample of 7 gives a chart topped at 10 with a row for each MiB/s. The newest
    // sample is the last of 120 columns, so its bar stands after 119 blanks, from row 7 down to
    // row 1 on the axis.
    EXPECT_THAT(writes, HasSubstr("\n        10|" + dashes + "-|10\n"));
    EXPECT_THAT(writes, HasSubstr("\n         7|" + std::string(119, ' ') + "#|7\n"));
    EXPECT_THAT(writes, HasSubstr("\n         1|" + std::string(119, ' ') + "#|1\n          +"));
    // The recorded rates depend on earlier traffic, so only the headings and their order at the
    // start are checked.
    top->RecordThroughputHistory();
    std::ostringstream out;
    top->DumpThroughputHistory(out);
    std::string const text = out.str();
    EXPECT_THAT(text,
                testing::StartsWith("Dumping system throughput history:\n\nRead throughput (MiB/s):\n\n"));
    EXPECT_NE(text.find("Write throughput (MiB/s):\n\n"), std::string::npos);
}

// ---- the dispatchers' steps

class Dispatchers : public Handler {};

// The three statuses that mean a lack of room reach the host as OutOfSpace; the other failures
// tried here are folded into WriteError.
TEST_F(Dispatchers, WriteStatusesAsTheHostIsTold) {
    struct Case {
        StatusCode in, out;
    };
    for (Case c : {Case{StatusCode::Success, StatusCode::Success},
                   {StatusCode::OutOfSpace, StatusCode::OutOfSpace},
                   {StatusCode::RM_NotEnoughFree, StatusCode::OutOfSpace},
                   {StatusCode::CM_ZeroClusters, StatusCode::OutOfSpace},
                   {StatusCode::MediaError, StatusCode::WriteError},
                   {StatusCode::DiskPackNotLoaded, StatusCode::WriteError}}) {
        EXPECT_EQ(Dispatcher::MapWriteStatus(c.in), c.out) << c.in;
    }
}

TEST_F(Dispatchers, AUnitThatCannotBeWrittenIsRetiredAndEveryUnansweredWriteIsToldSo) {
    // In this mode staging answers nothing, so both writes can still be told of the failure when
    // their units are retired.
    top->forceOneAtATime(true);
    ArenaWrite* const a = request(true, 0);
    ArenaWrite* const b = request(true, 800);
    top->HandleRequest(*a);
    top->HandleRequest(*b);
    Dispatcher* const d = Dispatcher::GetInstance();
    EXPECT_EQ(d->LoadDiskPack(), StatusCode::Success);
    d->WriteOneUnit();  // one stream a unit in this mode
    d->WriteOneUnit();
    for (ArenaWrite* w : {a, b}) {
        EXPECT_EQ(w->mAnswers, 1);
        EXPECT_EQ(w->mAnsweredWith, StatusCode::WriteError);
        EXPECT_EQ(w->mReleases, 1);
    }
    // Failure must give back what success does: the tags and the writer's place in the active
    // count.
    EXPECT_EQ(j1->numTagsAllocated(), 0u);
    EXPECT_EQ(d->mActiveWriters, 0);
}

TEST_F(Dispatchers, AReadTheHandlerAnsweredIsReleasedNotAnsweredAgain) {
    ArenaWrite* const answered = request(false, 64);
    // The hold marks a read the handler has already answered. The read is queued without going
    // through the handler, so its answer count starts at 0 and an answer by the dispatcher would
    // show.
    answered->mFlags |= ClientRequest::kHold;
    top->PushToReadQueue(*answered, 1);
    ArenaWrite* const unanswered = request(false, 0);
    top->PushToReadQueue(*unanswered, 2);
    Dispatcher* const d = Dispatcher::GetInstance();
    d->ServeOneRead();
    d->ServeOneRead();
    EXPECT_EQ(answered->mAnswers, 0);
    EXPECT_EQ(answered->mReleases, 1);
    EXPECT_EQ(unanswered->mAnswers, 1);
    // A read without the hold is only answered; the dispatcher makes no separate release for it.
    EXPECT_EQ(unanswered->mReleases, 0);
    EXPECT_EQ(d->mActiveReaders, 0);

    std::ostringstream out;
    // With a count of 1 the command does not need its argument array, so null will do.
    threadActivityCommandHandler(1, nullptr, out);
    EXPECT_EQ(out.str(),
              "Thread Activity:\n================\n\nActive Reader threads = 0 / 6\nActive Writer threads = "
              "0 / 10\n");
}

}  // namespace
