// Host writes and reads through the request handler's steps, the J1 tag table and the dispatchers'
// steps on a loaded pack: staged writes are seen by reads at once, written behind through the CAT
// and found on the disks after the pack is loaded again.
#include <gtest/gtest.h>

#include <random>

#include "support/HostDataFixture.h"
#include "host/Dispatcher.h"
#include "host/WriteJournal.h"
#include "platform/Clock.h"
#include "platform/Semaphores.h"
#include "support/J1Table.h"

using kovtest::ArenaWrite;

namespace {

class StagedWrites : public hostdata::HostDataTest {
  protected:
    void SetUp() override {
        HostDataTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        prepare();
    }
    void TearDown() override {
        for (ArenaWrite* w : mRequests) {
            delete w;
        }
        top->mOneAtATime = 1;
        top->mForcedOneAtATime = 0;
        j1->mWaitLimit = J1Tag::kWaitLimit;
        // The cache goes with the fixture: the handler and the journal must not keep it.
        sm->pHostLbaCacheTracker = nullptr;
        top->LoadDiskPack();
        EXPECT_EQ(WriteJournal::GetInstance()->LoadDiskPack(), StatusCode::Success);
        HostDataTest::TearDown();
    }
    // The pack loaded again with a new cache: what is read afterwards is on the disks.
    void reloadEverything() {
        reloadPack();
        prepare();
    }
    // The journal and the handler take the cache made after the load.
    void prepare() {
        ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
        testing::internal::CaptureStdout();
        ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(WriteJournal::GetInstance()->LoadDiskPack(), StatusCode::Success);
        top->LoadDiskPack();
        top->mOneAtATime = 0;
        Dispatcher::GetInstance()->LoadDiskPack();
    }

    ArenaWrite* hostWrite(uint64_t lba, std::vector<uint8_t> const& bytes) {
        auto* const w = new ArenaWrite(0, lba, uint32_t(bytes.size() / 512));
        std::memcpy(w->mBuffer, bytes.data(), bytes.size());
        w->mFlags |= ClientRequest::kFromTransport;
        mRequests.push_back(w);
        top->HandleRequest(*w);
        return w;
    }
    ArenaWrite* hostRead(uint64_t lba, uint32_t blocks) {
        auto* const r = new ArenaWrite(0, lba, blocks);
        r->mDataStore->DecRef();
        r->mDataStore = nullptr;
        r->mFlags = ClientRequest::kValid | ClientRequest::kRead | ClientRequest::kProtocol |
                    ClientRequest::kHrmIo | ClientRequest::kFromTransport;
        mRequests.push_back(r);
        top->HandleRequest(*r);
        return r;
    }
    static std::vector<uint8_t> bytesOf(ClientRequest& r) {
        std::vector<uint8_t> bytes(r.mDataWindow.GetLength());
        DataBuffer into{uint32_t(bytes.size()), bytes.data()};
        r.mDataWindow.Read(into, 0, into.length);
        return bytes;
    }
    // The write dispatchers' steps until every tag is retired.
    void writeBehind() {
        j1->mWaitLimit = 0;
        while (j1->numTagsAllocated() != 0) {
            Dispatcher::GetInstance()->WriteOneUnit();
        }
        j1->mWaitLimit = J1Tag::kWaitLimit;
    }

    J1Tag* const j1 = J1Tag::GetInstance();
    TopEnd* const top = TopEnd::GetInstance();
    std::vector<ArenaWrite*> mRequests;
};

TEST_F(StagedWrites, RandomDataInLargeWritesIsReadBackBeforeAndAfterWriteBehindAndAReload) {
    timeScaleSet(8);
    std::mt19937 random(40);
    std::vector<uint8_t> data(8u << 20);
    for (auto& byte : data) {
        byte = uint8_t(random());
    }
    constexpr size_t kWrite = 128 << 10;
    for (size_t at = 0; at < data.size(); at += kWrite) {
        ArenaWrite* const w = hostWrite(
            1000 + at / 512, std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + kWrite)));
        ASSERT_EQ(w->mAnswers, 1) << "answered at staging";
    }
    EXPECT_EQ(read(0, 1000, 2048), std::vector<uint8_t>(data.begin(), data.begin() + (1 << 20)))
        << "staged data is what a read sees";

    writeBehind();
    for (ArenaWrite* w : mRequests) {
        ASSERT_EQ(w->mReleases, 1);
        ASSERT_EQ(w->mAnswers, 1) << "answered once";
        ASSERT_EQ(w->mDataStore, nullptr);
    }
    reloadEverything();
    for (size_t at = 0; at < data.size(); at += 1 << 19) {
        ASSERT_EQ(read(0, 1000 + at / 512, 1024),
                  std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + (1 << 19))))
            << "at byte " << at;
    }
}

TEST_F(StagedWrites, OneAtATimeWritesAreAnsweredOnlyOnceOnTheDisks) {
    top->mForcedOneAtATime = 1;
    std::vector<uint8_t> const bytes = pattern(64 * 512, 9);
    ArenaWrite* const w = hostWrite(5000, bytes);
    EXPECT_EQ(w->mAnswers, 0);
    Dispatcher::GetInstance()->WriteOneUnit();
    EXPECT_EQ(w->mAnswers, 1);
    EXPECT_EQ(w->mAnsweredWith, StatusCode::Success);
    reloadEverything();
    EXPECT_EQ(read(0, 5000, 64), bytes);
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
