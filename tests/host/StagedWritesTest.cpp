// Host writes and reads through the request handler's steps, the J1 tag table and the dispatchers'
// steps on a loaded pack: staged writes are seen by reads at once, written behind through the CAT
// and found on the disks after the pack is loaded again.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "StagedWritesFixture.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/LuAccessor.h"
#include "host/WriteJournal.h"
#include "platform/Clock.h"
#include "platform/SataDriver.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "support/J1Table.h"
#include "support/RunCommand.h"

using kovtest::ArenaWrite;

namespace {

using hostdata::StagedWrites;

// 64 MiB staged in 128 KiB writes, 8 MiB at a time as the journal's room allows, a SYNC CACHE
// answered only once the last of them is written, then everything read back from the images
// through the CAT and through the LUN accessor.
TEST_F(StagedWrites, RandomDataInLargeWritesIsReadBackBeforeAndAfterWriteBehindAndAReload) {
    timeScaleSet(8);
    std::mt19937 random(40);
    std::vector<uint8_t> data(64u << 20);
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t const word = uint32_t(random());
        std::memcpy(&data[i], &word, 4);
    }
    auto const slice = [&](size_t at, size_t bytes) {
        return std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + bytes));
    };
    constexpr uint64_t kFirst = 1000;
    constexpr size_t kWrite = 128 << 10;
    constexpr size_t kBatch = 8 << 20;
    std::atomic<bool> synced{false};
    for (size_t batch = 0; batch < data.size(); batch += kBatch) {
        for (size_t at = batch; at < batch + kBatch; at += kWrite) {
            ArenaWrite* const w = hostWrite(kFirst + at / 512, slice(at, kWrite));
            ASSERT_EQ(w->mAnswers, 1) << "answered at staging";
        }
        if (batch == 0) {
            EXPECT_EQ(read(0, kFirst, 2048), slice(0, 1 << 20)) << "staged data is what a read sees";
        }
        if (batch + kBatch == data.size()) {
            kovtest::spawnTask("tTestSync", [&] {
                j1->WaitForJ1Empty();
                synced = true;
            });
            EXPECT_FALSE(kovtest::eventually([&] { return synced.load(); }, 0.5))
                << "answered with writes staged";
        }
        writeBehind();
    }
    EXPECT_TRUE(kovtest::eventually([&] { return synced.load(); })) << "the SYNC CACHE is answered";
    for (ArenaWrite* w : mRequests) {
        ASSERT_EQ(w->mReleases, 1);
        ASSERT_EQ(w->mAnswers, 1) << "answered once";
        ASSERT_EQ(w->mDataStore, nullptr);
    }
    reloadEverything();
    constexpr size_t kRead = 1 << 19;
    std::vector<uint8_t> viaAccessor(kRead);
    DataBuffer const into{uint32_t(kRead), viaAccessor.data()};
    for (size_t at = 0; at < data.size(); at += kRead) {
        ASSERT_EQ(read(0, kFirst + at / 512, kRead / 512), slice(at, kRead)) << "at byte " << at;
        ASSERT_EQ(LuAccessor(0).Read(into, kFirst + at / 512), StatusCode::Success);
        ASSERT_EQ(viaAccessor, slice(at, kRead)) << "through the LUN accessor at byte " << at;
    }
}

// A staged write was answered before its write-behind: when that fails (the CAT refuses its
// range here), the loss is kept for a SYNC CACHE of the initiator that wrote it, received after
// its answer, to report once. Another initiator's, or one received before the answer, neither
// fails for it nor takes it.
TEST_F(StagedWrites, AFailedWriteBehindIsReportedOnceToALaterFlushOfItsInitiator) {
    constexpr uint32_t kWriter = 0x101, kOther = 0x102;
    ASSERT_EQ(flush(kWriter), StatusCode::Success);
    LostWrites* const losses = LostWrites::GetInstance();
    uint64_t const before = losses->lastAnswered();
    ASSERT_EQ(kovtest::runCommand("apiError catm enable ClusterRangeAllocate.OOR until 1").first, 0);
    ArenaWrite* const w = hostWrite(7000, pattern(8 * 512, 3), kWriter);
    EXPECT_EQ(w->mAnswers, 1) << "answered at staging";
    EXPECT_EQ(w->mAnsweredWith, StatusCode::Success);
    writeBehind();
    EXPECT_EQ(flush(kOther), StatusCode::Success) << "another initiator's flush";
    EXPECT_EQ(losses->report(kWriter, before), StatusCode::Success) << "a flush received before the answer";
    EXPECT_EQ(flush(kWriter), StatusCode::WriteError);
    EXPECT_EQ(flush(kWriter), StatusCode::Success) << "reported once";
    hostWrite(7000, pattern(8 * 512, 4), kWriter);
    writeBehind();
    EXPECT_EQ(flush(kWriter), StatusCode::Success);
}

// A write answered with its own error is no loss: the host knows. Here a write held until its
// write-behind (one-at-a-time mode) whose data no disk takes.
TEST_F(StagedWrites, AWriteAnsweredWithItsOwnFailureFailsNoFlush) {
    constexpr uint32_t kWriter = 0x103;
    ASSERT_EQ(flush(kWriter), StatusCode::Success);
    top->forceOneAtATime(true);
    refuseDiskWrites(true);
    ArenaWrite* const w = hostWrite(7100, pattern(8 * 512, 5), kWriter);
    EXPECT_EQ(w->mAnswers, 0);
    writeBehind();
    refuseDiskWrites(false);
    ASSERT_EQ(w->mAnswers, 1);
    EXPECT_NE(w->mAnsweredWith, StatusCode::Success);
    EXPECT_EQ(flush(kWriter), StatusCode::Success);
}

// An exact duplicate takes a waiting write's place: should it be lost, so is the write it
// replaced, which a SYNC CACHE received between their answers covers.
TEST_F(StagedWrites, AWriteThatReplacedAnAnsweredOneIsLostForFlushesThatCoveredThatOne) {
    constexpr uint32_t kWriter = 0x105;
    ASSERT_EQ(flush(kWriter), StatusCode::Success);
    uint32_t const duplicates = j1->Dup();
    hostWrite(7200, pattern(8 * 512, 1), kWriter);
    uint64_t const coversTheFirst = LostWrites::GetInstance()->lastAnswered();
    hostWrite(7200, pattern(8 * 512, 2), kWriter);
    ASSERT_EQ(j1->Dup(), duplicates + 1);
    refuseDiskWrites(true);
    writeBehind();
    refuseDiskWrites(false);
    EXPECT_EQ(LostWrites::GetInstance()->report(kWriter, coversTheFirst), StatusCode::WriteError);
    EXPECT_EQ(flush(kWriter), StatusCode::Success);
}

// An overwrite given fresh clusters whose data reaches no disk leaves its LBAs on the clusters they
// had: they read the data written before, not whatever the fresh clusters held.
TEST_F(StagedWrites, AnOverwriteWhoseDataReachesNoDiskStillReadsTheDataBefore) {
    constexpr uint32_t kWriter = 0x104;
    std::vector<uint8_t> const first = pattern(8 * 512, 5), third = pattern(8 * 512, 6);
    hostWrite(9000, first, kWriter);
    hostWrite(9016, third, kWriter);
    writeBehind();
    ASSERT_EQ(flush(kWriter), StatusCode::Success);
    // Three clusters, the middle one never written: the overwrite moves all three.
    refuseDiskWrites(true);
    hostWrite(9000, pattern(24 * 512, 7), kWriter);
    writeBehind();
    refuseDiskWrites(false);
    EXPECT_EQ(flush(kWriter), StatusCode::WriteError);
    reloadEverything();
    std::vector<uint8_t> expected = first;
    expected.resize(16 * 512);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(read(0, 9000, 24), expected);
}

TEST_F(StagedWrites, OneAtATimeWritesAreAnsweredOnlyOnceOnTheDisks) {
    top->forceOneAtATime(true);
    std::vector<uint8_t> const bytes = pattern(64 * 512, 9);
    ArenaWrite* const w = hostWrite(5000, bytes);
    EXPECT_EQ(w->mAnswers, 0);
    Dispatcher::GetInstance()->WriteOneUnit();
    EXPECT_EQ(w->mAnswers, 1);
    EXPECT_EQ(w->mAnsweredWith, StatusCode::Success);
    reloadEverything();
    EXPECT_EQ(read(0, 5000, 64), bytes);
}

// A full table holds the handler: the next write waits for a tag while the disks are held by slow
// writes, and is staged and answered once a write dispatcher has retired a unit.
TEST_F(StagedWrites, TheWriteAfterAFullTableWaitsForATagUntilAUnitIsRetired) {
    constexpr uint64_t kFirst = 100000;
    constexpr uint32_t kBlocks = 8;  // 256 tags to a 2,048-sector stream
    for (uint32_t i = 0; i < J1Tag::kMaxTags; ++i) {
        ASSERT_EQ(hostWrite(kFirst + i * kBlocks, pattern(kBlocks * 512, uint8_t(i)))->mAnswers, 1);
    }
    ASSERT_EQ(j1->numTagsAllocated(), J1Tag::kMaxTags);
    SataFault slow;
    slow.delayMs = 2000;
    slow.commands = {kSataCmdWriteSg};
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_TRUE(sataFaultInject(slot, slow));
    }
    uint64_t const lastLba = kFirst + J1Tag::kMaxTags * kBlocks;
    std::vector<uint8_t> const last = pattern(kBlocks * 512, 77);
    auto* const waiting = new ArenaWrite(0, lastLba, kBlocks);
    std::memcpy(waiting->mBuffer, last.data(), last.size());
    waiting->mFlags |= ClientRequest::kFromTransport;
    mRequests.push_back(waiting);
    std::atomic<bool> handled{false}, retired{false};
    uint32_t const start = tickGet();
    std::atomic<uint32_t> handledAt{0};
    kovtest::spawnTask("tTestHandler", [&] {
        top->HandleRequest(*waiting);
        handledAt = tickGet();
        handled = true;
    });
    j1->mWaitLimit = 0;
    kovtest::spawnTask("tTestWriter", [&] {
        Dispatcher::GetInstance()->WriteOneUnit();
        retired = true;
    });
    taskDelay(sysClkRateGet());  // a second: half the first write's delay
    EXPECT_FALSE(retired);
    EXPECT_EQ(waiting->mAnswers, 0) << "answered with every tag taken";
    EXPECT_EQ(j1->numTagsAllocated(), J1Tag::kMaxTags);
    ASSERT_TRUE(kovtest::eventually([&] { return handled.load() && retired.load(); }, 60));
    EXPECT_GE(handledAt - start, uint32_t(2 * sysClkRateGet())) << "staged before the slow write was done";
    EXPECT_EQ(waiting->mAnswers, 1);
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
    writeBehind();
    reloadEverything();
    EXPECT_EQ(read(0, lastLba, kBlocks), last);
}

// One-at-a-time mode under the write throttle: a unit that allocated clusters answers only after
// the throttle's ticks; one that overwrote allocated clusters answers at once. Both are counted.
TEST_F(StagedWrites, UnderTheThrottleOnlyAOneAtATimeUnitThatAllocatedClustersIsDelayed) {
    HRManager* const hrm = HRManager::GetInstance();
    top->forceOneAtATime(true);
    uint32_t const counted = top->oneAtATimeWrites();
    uint32_t const throttled = top->throttledOneAtATimeWrites();
    constexpr uint32_t kTicks = 600;  // ten seconds: a delay shows against the fast unit
    hrm->setThrottleTicks(kTicks);
    struct Case {
        char const* what;
        bool delayed;
    } const cases[] = {{"new clusters", true}, {"an overwrite", false}};
    for (Case const& c : cases) {
        ArenaWrite* const w = hostWrite(7000, pattern(64 * 512, c.delayed ? 1 : 2));
        uint32_t const before = tickGet();
        Dispatcher::GetInstance()->WriteOneUnit();
        uint32_t const took = tickGet() - before;
        EXPECT_EQ(w->mAnswers, 1) << c.what;
        EXPECT_EQ(w->mAnsweredWith, StatusCode::Success) << c.what;
        if (c.delayed) {
            EXPECT_GE(took, kTicks) << c.what;
        } else {
            EXPECT_LT(took, kTicks) << c.what;
        }
    }
    hrm->setThrottleTicks(0);
    EXPECT_EQ(top->oneAtATimeWrites(), counted + 2);
    EXPECT_EQ(top->throttledOneAtATimeWrites(), throttled + 1);
}

// A request's transaction names the task serving it: the handler's, then the dispatcher's.
TEST_F(StagedWrites, ARequestsTransactionRecordsTheTaskServingIt) {
    ArenaWrite* w = nullptr;
    ArenaWrite* r = nullptr;
    std::atomic<TASK_ID> handler{0};
    kovtest::spawnTask("tTestHandler", [&] {
        w = hostWrite(400, pattern(8 * 512, 5));
        r = hostRead(200000, 8);
        handler = taskIdSelf();
    });
    ASSERT_TRUE(kovtest::eventually([&] { return handler.load() != 0; }));
    EXPECT_EQ(w->mIOTracker.getTaskId(), handler);
    EXPECT_EQ(r->mIOTracker.getTaskId(), handler);
    Dispatcher::GetInstance()->ServeOneRead();
    EXPECT_EQ(r->mIOTracker.getTaskId(), taskIdSelf());
    writeBehind();
    EXPECT_EQ(w->mIOTracker.getTaskId(), taskIdSelf());
    while (semTake(top->readQueueSemaphore(), NO_WAIT) == OK) {
    }
}

TEST_F(StagedWrites, ACachedReadIsAnsweredByTheHandlerAndOnlyReleasedByTheDispatcher) {
    std::vector<uint8_t> const bytes = pattern(16 * 512, 3);
    hostWrite(200, bytes);
    ArenaWrite* const cached = hostRead(200, 16);
    EXPECT_EQ(cached->mAnswers, 1) << "all of it is in the cache";
    EXPECT_EQ(bytesOf(*cached), bytes);
    ArenaWrite* const missed = hostRead(100000, 8);
    EXPECT_EQ(missed->mAnswers, 0);
    EXPECT_EQ(top->readQueueLength(), 2u);

    Dispatcher* const d = Dispatcher::GetInstance();
    d->ServeOneRead();
    d->ServeOneRead();
    EXPECT_EQ(cached->mAnswers, 1);
    EXPECT_EQ(cached->mReleases, 1);
    EXPECT_EQ(missed->mAnswers, 1);
    EXPECT_EQ(missed->mAnsweredWith, StatusCode::Success);
    EXPECT_EQ(bytesOf(*missed), std::vector<uint8_t>(8 * 512, 0)) << "never written: zeros";
    EXPECT_EQ(missed->mCacheTracker, nullptr);
    while (semTake(top->readQueueSemaphore(), NO_WAIT) == OK) {
    }
    writeBehind();
}

TEST_F(StagedWrites, WithAHundredReadsQueuedTheHandlerAnswersNoneEvenFromTheCache) {
    std::vector<uint8_t> const bytes = pattern(8 * 512, 4);
    hostWrite(300, bytes);
    ArenaWrite* const queued = hostRead(100000, 8);
    for (int i = 1; i < 100; ++i) {
        top->PushToReadQueue(*queued, 0);
    }
    ArenaWrite* const cached = hostRead(300, 8);
    EXPECT_EQ(cached->mAnswers, 0);
    ClientRequest* r = nullptr;
    unsigned long sequence = 0;
    for (int i = 0; i < 100; ++i) {
        top->PopFromReadQueue(&r, &sequence);
    }
    while (semTake(top->readQueueSemaphore(), NO_WAIT) == OK) {
    }
    Dispatcher* const d = Dispatcher::GetInstance();
    top->PushToReadQueue(*queued, 0);  // served once, as the dispatcher would
    d->ServeOneRead();
    d->ServeOneRead();
    EXPECT_EQ(cached->mAnswers, 1) << "the dispatcher answers it";
    EXPECT_EQ(bytesOf(*cached), bytes);
    writeBehind();
}

}  // namespace

namespace {

TEST_F(StagedWrites, AReadOfTheFirst64BlocksStartsNoReadAheadAndOneAtBlock64Does) {
    Dispatcher* const d = Dispatcher::GetInstance();
    uint32_t const streams = cache->mNewStreams;
    hostRead(0, 64);
    d->ServeOneRead();
    EXPECT_EQ(cache->mNewStreams, streams);
    ArenaWrite* const r = hostRead(64, 8);
    d->ServeOneRead();
    EXPECT_EQ(r->mAnsweredWith, StatusCode::Success);
    EXPECT_EQ(cache->mNewStreams, streams + 1) << "a read-ahead stream follows it";
    while (semTake(top->readQueueSemaphore(), NO_WAIT) == OK) {
    }
}

}  // namespace
