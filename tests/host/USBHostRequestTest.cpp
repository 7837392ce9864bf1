// The transport's request records and their answers, built by the test as the receivers will build
// them. The test reads what the driver would: "/tdFromRtpQ", the response ring, the
// scatter-gather list.
#include "host/USBHostRequest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "host/USBTransport.h"
#include "platform/MessageQueues.h"
#include "platform/Process.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"
#include "platform/Tasks.h"
#include "platform/WritePartition.h"
#include "support/Helpers.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/TimeBase.h"

namespace {

// The wait, in ticks, for a message before a test gives up on it.
constexpr int kWait = 120;
// Put in the scatter-gather list's count before each test. Finding it unchanged afterwards shows
// that no list was written, which a count of 0 could not tell from an empty list.
constexpr uint32_t kSgSentinel = 7;

using Flag = ClientRequest::Flag;

// Each test starts with an empty message queue, response ring and semaphore, and ends with as many
// records allocated as it began with. Tests hand a record to its own answer methods, then look
// from the driver's side at what was sent and from the pool's side at whether the record was freed
// or kept.
class USBHostRequestTest : public kovtest::ProcessBoxTest {
  protected:
    void SetUp() override {
        ProcessBoxTest::SetUp();
        // The record pool and the semaphores belong to the process, so only the first test creates
        // them. Later ones check the stored result.
        static bool once = [] {
            ObjectPool<USBHostRequest>::Allocate(USBHostRequest::kPoolEntries);
            return CreateDataFastPathSemaphores() == 1;
        }();
        ASSERT_TRUE(once);
        transport = USBTransport::GetInstance();
        // Opened without the create flag, so the queue has to exist by now.
        fromProcess = msgQOpen("/tdFromRtpQ", 0, 0, 0, 0, nullptr);
        void* at = nullptr;
        // One MiB at an address the driver can reach. The largest window built over it is 600
        // pieces of 512 bytes, or 307,200 bytes.
        sdOpen("/testHostData", 0, OM_CREATE, 1 << 20, 0, 0, &at);
        arenaData = static_cast<uint8_t*>(at);
        char drain[64];
        // Messages and semaphore counts left by an earlier test would be taken for this one's
        // answers.
        while (msgQReceive(fromProcess, drain, sizeof drain, NO_WAIT) >= 0) {
        }
        while (semTake(SharedResponseSem, NO_WAIT) == OK) {
        }
        UsbQueueInitResponseQueue(transport->ResponseRing());
        usbSgListSetCount(transport->SgList(), kSgSentinel);
        // The baseline for the leak checks: tests compare against this count rather than against
        // zero.
        records = ObjectPool<USBHostRequest>::mAllocated;
    }

    void TearDown() override {
        // An answered read stays allocated as the last read until something ends it. It is dropped
        // here, under the holdoff, so that the count below shows only records nobody owns.
        transport->TakeIoHoldoff();
        transport->DropLastRead();
        transport->GiveIoHoldoff();
        EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records) << "a record outlived the test";
        ProcessBoxTest::TearDown();
    }

    // A record as a receiver fills it and the request handler serves it.
    USBHostRequest* make(uint32_t kind, bool fast, StatusCode status = StatusCode::Success) {
        // The tests seldom delete what this returns: protoResponse frees the record, or leaves it
        // to the transport or its holder.
        auto* r = new USBHostRequest;
        r->mFlags = kind | Flag::kValid | Flag::kFromTransport | Flag::kHrmIo | Flag::kProtocol |
                    (fast ? uint32_t(Flag::kFastPath) : 0);
        r->mLength = 8;
        // The ID goes on rising through all the tests, so a stale answer cannot match. After a
        // call, transId is the ID of the record made last, which is what the expected answers use.
        r->mTransactionId = ++transId;
        r->mStatus = status;
        return r;
    }
    // The record as the last read, as its receiver leaves it.
    USBHostRequest* lastRead(USBHostRequest* r) {
        // The last read is shared with the transport, so it is changed under the holdoff. Making a
        // new one ends the one before: that one is freed, or marked abandoned if it is held.
        transport->TakeIoHoldoff();
        transport->MakeLastRead(r);
        transport->GiveIoHoldoff();
        return r;
    }
    // `pieces` panes of `piece` bytes over the arena region, the bytes a pattern.
    static void fillWindow(DataWindow& window, uint8_t* base, size_t pieces, size_t piece) {
        // The pattern starts at the number of pieces and wraps at 256, so windows with different
        // piece counts usually hold different bytes.
        std::iota(base, base + pieces * piece, uint8_t(pieces));
        for (size_t i = 0; i < pieces; ++i) {
            auto* store = new DataStore(base + i * piece, piece);
            window.add(*store, 0, piece);
            // The window took a reference of its own in add, so dropping the creator's leaves the
            // store to live as long as the window.
            store->DecRef();
        }
    }

    std::vector<uint8_t> takeMessage() {
        std::vector<uint8_t> m(64);
        int const n = msgQReceive(fromProcess, reinterpret_cast<char*>(m.data()), m.size(), kWait);
        // A timeout gives an empty vector, so a missing message fails the caller's size check
        // instead of hanging the test.
        m.resize(n < 0 ? 0 : size_t(n));
        return m;
    }
    tdCmdResp takeAnswer() {
        std::vector<uint8_t> m = takeMessage();
        tdCmdResp r{};
        EXPECT_EQ(m.size(), sizeof r);
        // A message of the wrong size has already failed the check above; the smaller size keeps
        // the copy within both buffers.
        std::memcpy(&r, m.data(), std::min(m.size(), sizeof r));
        return r;
    }
    bool nothingMoreOnTheQueue() { return msgQNumMsgs(fromProcess) == 0; }
    // The response ring's published answers, consumed as the driver does.
    std::vector<tdCmdResp> published() {
        std::vector<tdCmdResp> out;
        tdCmdResp* slot = nullptr;
        uint32_t length = 0;
        // Each call consumes an answer, so a second call to published returns only what was
        // published since the first.
        while (UsbQueueGetNextResponse(transport->ResponseRing(), slot, length) == 1) {
            EXPECT_EQ(length, 20u);
            // Copied out, because the slot is filled again once the ring comes round.
            out.push_back(*slot);
        }
        return out;
    }
    // What the scatter-gather list describes.
    std::vector<uint8_t> listed(uint32_t* entries = nullptr) {
        UsbSgList* list = transport->SgList();
        std::vector<uint8_t> data;
        uint32_t const n = usbSgListCount(list);
        for (uint32_t i = 0; i < n; ++i) {
            UsbSgEntry const e = usbSgListEntry(list, i);
            EXPECT_GE(e.address, kArenaBase);
            // The entry holds a 32-bit address, and the arena lies at addresses that fit, so it
            // can be used directly as a pointer.
            auto const* p = reinterpret_cast<const uint8_t*>(uintptr_t(e.address));
            data.insert(data.end(), p, p + e.length);
        }
        if (entries != nullptr) {
            *entries = n;
        }
        return data;
    }

    // Compares every byte, so a stray value in a field the test does not care about fails too.
    static bool same(const tdCmdResp& a, const tdCmdResp& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    USBTransport* transport = nullptr;
    MSG_Q_ID fromProcess = nullptr;
    uint8_t* arenaData = nullptr;
    uint32_t records = 0;
    static inline uint32_t transId = 0;
};

TEST_F(USBHostRequestTest, AFreshRecordHoldsNothingAndComesFromTheArenaPool) {
    auto* r = new USBHostRequest;
    // A status no handler has set yet, so a fresh record cannot be mistaken for a successful one.
    EXPECT_EQ(r->mStatus, StatusCode::LastStatusCode);
    EXPECT_EQ(r->mFlags, 0u);
    EXPECT_FALSE(r->isHrmIo());
    EXPECT_EQ(r->mDataStore, nullptr);
    EXPECT_EQ(r->mCacheTracker, nullptr);
    EXPECT_EQ(r->mWriteBuffer, nullptr);
    EXPECT_EQ(r->mTransactionId, 0u);
    EXPECT_EQ(r->mDataWindow.GetLength(), 0u);
    EXPECT_EQ(r->mQueueEntry, r);
    EXPECT_NE(r->mIOTracker.getID(), 0u);
    EXPECT_TRUE(ObjectPool<USBHostRequest>::InPool(r));
    delete r;

    // Beyond the pool's 4000, records come from the arena's heap and go back there.
    uint32_t const fromHeap = ObjectPool<USBHostRequest>::mAllocFromHeap;
    std::vector<USBHostRequest*> all;
    // The bound is inclusive, so this takes one record more than the pool has free. With none in
    // use at the start that is 4001 records, the last of them from the heap.
    for (uint32_t i = 0; i <= USBHostRequest::kPoolEntries - records; ++i) {
        all.push_back(new USBHostRequest);
    }
    USBHostRequest* extra = all.back();
    EXPECT_FALSE(ObjectPool<USBHostRequest>::InPool(extra));
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocFromHeap, fromHeap + 1);
    for (USBHostRequest* p : all) {
        EXPECT_LT(reinterpret_cast<uintptr_t>(p), kArenaEnd) << "a 32-bit address";
        delete p;
    }
    auto* again = new USBHostRequest;
    EXPECT_TRUE(ObjectPool<USBHostRequest>::InPool(again)) << "the pool's slots came back";
    delete again;
}

TEST(HostRequestDeathTest, TheBaseRecordsProtocolOperationsAreStubs) {
    // The body runs in a child process, which the stub ends. Its stdout is joined to stderr
    // because the death test matches its pattern against stderr only.
    auto const respond = [] {
        ::dup2(2, 1);
        HostRequest request;
        request.protoResponse();
    };
    EXPECT_EXIT(respond(), testing::ExitedWithCode(kExitFatal),
                "iosched: >>HostRequest::protoResponse: STUB CALLED! this=0x[0-9a-f]+ is malformed");
    auto const release = [] {
        ::dup2(2, 1);
        HostRequest request;
        request.protoRelease();
    };
    EXPECT_EXIT(release(), testing::ExitedWithCode(kExitFatal), "HostRequest::protoRelease: STUB CALLED!");
}

// The normal path's read: the answer, the list of the data where it lies, then the ready message;
// the record stays as the last read until the driver moves on.
TEST_F(USBHostRequestTest, ASuccessfulNormalReadSendsTheAnswerTheListAndTheReadyMessage) {
    USBHostRequest* r = lastRead(make(Flag::kRead, false));
    fillWindow(r->mDataWindow, arenaData, 3, 1024);
    uint32_t const samples = readClientReqPerfAccumulator.mSamples;
    r->protoResponse();

    // The queue keeps order, so taking the answer first and the four-byte message second also
    // proves the order in which they were sent.
    EXPECT_TRUE(same(takeAnswer(), tdCmdResp{0, 0, 0, 0, transId}));
    std::vector<uint8_t> m = takeMessage();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], 1);
    EXPECT_TRUE(nothingMoreOnTheQueue());
    uint32_t entries = 0;
    EXPECT_EQ(listed(&entries), std::vector<uint8_t>(arenaData, arenaData + 3072));
    EXPECT_EQ(entries, 3u);
    // The second entry lies 1024 bytes into the region, at the second piece itself; a copy would
    // have another address.
    EXPECT_EQ(usbSgListEntry(transport->SgList(), 1).address,
              uint32_t(reinterpret_cast<uintptr_t>(arenaData) + 1024))
        << "described in place";
    EXPECT_EQ(readClientReqPerfAccumulator.mSamples, samples + 1);
    transport->TakeIoHoldoff();
    EXPECT_EQ(transport->LastRead(), r);
    transport->GiveIoHoldoff();
    EXPECT_TRUE(r->mFlags & Flag::kAnswered);
    // The driver is still to fetch the data from the listed addresses, so freeing the record at
    // its answer would pull the data away. TearDown drops it.
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records + 1) << "kept";
}

// A failed read on either path: no list, no ready message; the record goes unless held, and a held
// one goes with its release.
TEST_F(USBHostRequestTest, AFailedReadDescribesNothingAndIsFreedUnlessHeld) {
    // All four combinations run, as the path decides where the answer goes and the hold decides
    // who frees the record.
    for (bool fast : {false, true}) {
        for (bool held : {false, true}) {
            USBHostRequest* r = lastRead(
                make(Flag::kRead | (held ? uint32_t(Flag::kHold) : 0), fast, StatusCode::DiskNotReady));
            fillWindow(r->mDataWindow, arenaData, 2, 512);
            r->mResidual = 12;
            r->protoResponse();
            // A failure shows as -1 in the second field, with the residual of 12 and the record's
            // own status after it.
            tdCmdResp const expected{0, -1, 12, StatusCode::DiskNotReady, transId};
            if (fast) {
                std::vector<tdCmdResp> answers = published();
                ASSERT_EQ(answers.size(), 1u);
                EXPECT_TRUE(same(answers[0], expected));
                EXPECT_EQ(semTake(SharedResponseSem, NO_WAIT), OK) << "the driver was told";
            } else {
                EXPECT_TRUE(same(takeAnswer(), expected));
            }
            EXPECT_TRUE(nothingMoreOnTheQueue());
            EXPECT_EQ(usbSgListCount(transport->SgList()), kSgSentinel);
            transport->TakeIoHoldoff();
            // An unheld record was freed by its answer, so the transport must no longer point to
            // it.
            EXPECT_EQ(transport->LastRead(), held ? r : nullptr);
            // A release frees a record only if it is not the last read. Unlinking it here lets the
            // protoRelease below free the held one.
            transport->ForgetLastRead(r);
            transport->GiveIoHoldoff();
            EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records + (held ? 1 : 0)) << fast << held;
            if (held) {
                EXPECT_EQ(r->mDataWindow.GetLength(), 1024u) << "its holder's data stays";
                r->protoRelease();
            }
            EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records);
        }
    }
}

TEST_F(USBHostRequestTest, AManagementAnswerWithDataIsPromotedToARead) {
    uint32_t const samples = mgmtClientReqPerfAccumulator.mSamples;
    USBHostRequest* withData = make(Flag::kMgmt, false);
    fillWindow(withData->mDataWindow, arenaData, 1, 512);
    // 64 of the 512 bytes count as transferred, leaving a residual of 448. The list still
    // describes the whole 512-byte piece.
    withData->mResidual = 512 - 64;
    withData->protoResponse();
    EXPECT_TRUE(same(takeAnswer(), tdCmdResp{1, 0, 448, 0, transId}));
    EXPECT_EQ(takeMessage().size(), 4u);
    EXPECT_EQ(listed(), std::vector<uint8_t>(arenaData, arenaData + 512));
    // Having become a read, the record is kept as the last read, which protects its data until the
    // driver has fetched it.
    EXPECT_TRUE(withData->isRead());
    transport->TakeIoHoldoff();
    EXPECT_EQ(transport->LastRead(), withData);
    transport->GiveIoHoldoff();

    USBHostRequest* empty = make(Flag::kMgmt, false);
    empty->protoResponse();
    // Without data nothing is promoted: the first field is 0, no ready message follows and the
    // record is freed at once.
    EXPECT_TRUE(same(takeAnswer(), tdCmdResp{0, 0, 0, 0, transId}));
    EXPECT_TRUE(nothingMoreOnTheQueue());
    EXPECT_EQ(mgmtClientReqPerfAccumulator.mSamples, samples + 2);
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records + 1) << "only the promoted one is kept";
}

TEST_F(USBHostRequestTest, AnEarlyAcknowledgementPublishesOnceAndItsRecordIsOnlyFreedLater) {
    USBHostRequest* w = make(Flag::kWrite, true);
    // Kept to show that the early answer leaves the flags alone; the caller marks the record as
    // answered early itself, below.
    uint32_t const flags = w->mFlags;
    w->protoFastPathResponse(true);
    std::vector<tdCmdResp> answers = published();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(same(answers[0], tdCmdResp{0, 0, 0, 0, transId}));
    EXPECT_EQ(w->mFlags, flags) << "the record is not touched";
    w->mFlags |= Flag::kAnsweredEarly;
    w->mStatus = StatusCode::WriteError;  // whatever came of it later
    // All that is left for this call is to free the record. TearDown's count fails if it does not.
    w->protoResponse();
    EXPECT_TRUE(published().empty()) << "no second answer";
    EXPECT_TRUE(nothingMoreOnTheQueue());
}

// A held read outlives its answer; its release frees it unless it is still the last read, which
// then only loses its hold and goes when the driver moves on.
TEST_F(USBHostRequestTest, AHeldReadSurvivesItsAnswerAndItsReleaseKeepsTheLastRead) {
    USBHostRequest* first = lastRead(make(Flag::kRead | Flag::kHold, true));
    fillWindow(first->mDataWindow, arenaData, 1, 512);
    first->protoResponse();
    ASSERT_EQ(published().size(), 1u);
    // Still the last read, so the release takes off the hold and the count stays one above the
    // baseline.
    first->protoRelease();
    EXPECT_FALSE(first->isHold());
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records + 1);

    // The first record has lost its hold, so making this one the last read frees it: one goes, one
    // comes, and the count is unchanged.
    USBHostRequest* second = lastRead(make(Flag::kRead | Flag::kHold, true));  // ends the first
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records + 1);
    fillWindow(second->mDataWindow, arenaData, 1, 512);
    second->protoResponse();
    published();
    // The second record is still held, so this third one cannot free it. Both are allocated, which
    // makes two, until the release below frees the second.
    lastRead(make(Flag::kRead, true))->protoFastPathResponse(false);  // the driver moved on
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records + 2) << "held, abandoned, not freed";
    EXPECT_TRUE(second->mFlags & Flag::kAbandoned);
    second->protoRelease();
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records + 1);
}

// An abandoned request gets no answer; on the fast path the slot it filled is the next answer's.
TEST_F(USBHostRequestTest, AnAbandonedRequestIsAnsweredWithNothing) {
    for (bool fast : {true, false}) {
        USBHostRequest* r = lastRead(make(Flag::kRead, fast));
        fillWindow(r->mDataWindow, arenaData, 1, 512);
        transport->TakeIoHoldoff();
        // The read has not been answered, so its server still uses the record. Dropping it
        // therefore only marks it abandoned, and the protoResponse below frees it.
        transport->DropLastRead();  // the driver's abort: not answered yet
        transport->GiveIoHoldoff();
        EXPECT_TRUE(r->mFlags & Flag::kAbandoned);
        uint32_t const producer = transport->ResponseRing()->producer;
        r->protoResponse();
        // The producer index has not moved, so the driver sees no new answer on the ring.
        EXPECT_EQ(transport->ResponseRing()->producer, producer);
        EXPECT_TRUE(nothingMoreOnTheQueue());
        EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, records);
        if (fast) {
            EXPECT_NE(semTake(SharedResponseSem, NO_WAIT), OK) << "nothing announced";
            USBHostRequest* next = make(Flag::kWrite, true);
            next->protoFastPathResponse(true);
            // An early acknowledgement does not free its record, and no protoResponse follows here
            // to do it.
            delete next;
            std::vector<tdCmdResp> answers = published();
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].transId, transId);
            // The index moved by one, not two, so the abandoned answer used up no slot. The
            // remainder covers a ring at its last slot.
            EXPECT_EQ(transport->ResponseRing()->producer, (producer + 1) % kUsbRingSlots) << "the same slot";
        }
    }
}

// More pieces than the list holds, or pieces the driver cannot reach, are described as copies in
// "/readbuffer" blocks.
TEST_F(USBHostRequestTest, AWindowTheListCannotDescribeAsItLiesIsCopied) {
    struct Case {
        bool inArena;
        size_t pieces, piece;
    };
    // The second case is small enough for the list, but its data lies outside the arena, so the
    // address alone forces the copy.
    for (Case c : {Case{true, 600, 512}, Case{false, 4, 1024}, Case{true, 520, 512}}) {
        USBHostRequest* r = lastRead(make(Flag::kRead, false));
        std::vector<uint8_t> expected(c.pieces * c.piece);
        if (c.inArena) {
            fillWindow(r->mDataWindow, arenaData, c.pieces, c.piece);
            expected.assign(arenaData, arenaData + expected.size());
        } else {
            DataWindow heap(c.pieces, c.piece, 0, c.pieces * c.piece);
            std::iota(expected.begin(), expected.end(), uint8_t(3));
            DataBuffer flat{uint32_t(expected.size()), expected.data()};
            EXPECT_EQ(heap.Write(flat), StatusCode::Success);
            r->mDataWindow = heap;
        }
        r->protoResponse();
        takeAnswer();
        takeMessage();
        uint32_t entries = 0;
        EXPECT_EQ(listed(&entries), expected) << c.pieces;
        EXPECT_LE(entries, kUsbSgMaxEntries);
        if (c.inArena && c.pieces <= kUsbSgMaxEntries) {
            EXPECT_EQ(entries, c.pieces) << "described in place";
        } else {
            // Rounded up to whole blocks of 32,768 bytes: 600 pieces of 512 make 307,200 bytes and
            // 10 entries, while the 4,096 bytes of the heap case take one.
            EXPECT_EQ(entries, (expected.size() + 32767) / 32768) << "whole blocks of the copy";
        }
    }
}

TEST_F(USBHostRequestTest, ALongReadPrintsItsDuration) {
    USBHostRequest* r = lastRead(make(Flag::kRead, false));
    // The start is set back 4.5 seconds, in time base ticks. The message gives whole seconds, so
    // it must say 4.
    r->mReadTiming.mStart = getTimebase() - 4'500'000ull * timebase_us();
    testing::internal::CaptureStdout();
    r->protoResponse();
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Long HRM Read detected, duration = 4Secs\n"), std::string::npos) << out;
    // The answer and the ready message are taken so that neither is left on the queue.
    takeAnswer();
    takeMessage();
}

// Reads answered and writes acknowledged early at once from four tasks: every answer claims a slot
// of its own.
TEST_F(USBHostRequestTest, ConcurrentFastPathAnswersNeverShareASlot) {
    constexpr uint32_t kAnswers = 100000;
    constexpr uint32_t kTasks = 4;
    // Indexed by transaction ID. IDs start at 1, so slot 0 stays unused and the vector is one
    // longer than the number of answers.
    std::vector<std::atomic<uint8_t>> seen(kAnswers + 1);
    std::atomic<uint32_t> got{0}, badLength{0}, done{0};
    // All the reads share this one store. The test keeps its own reference to the end, so the
    // store outlives every record that ends along the way.
    auto* shared = new DataStore(arenaData, 512);
    kovtest::spawnTask("tDriver", [&] {
        tdCmdResp* slot = nullptr;
        uint32_t length = 0;
        while (got < kAnswers) {
            if (UsbQueueGetNextResponse(transport->ResponseRing(), slot, length) == 0) {
                // The wait is bounded to one tick, so the ring is looked at again even if no count
                // is left on the semaphore.
                semTake(SharedResponseSem, 1);
                continue;
            }
            badLength += length != 20;
            // The ID comes from the ring and is checked before it is used as an index; a damaged
            // answer then shows up as a missing ID.
            if (slot->transId >= 1 && slot->transId <= kAnswers) {
                seen[slot->transId]++;
            }
            // Counted after the ID is recorded, so once got reaches kAnswers every entry in seen
            // is final.
            ++got;
        }
    });
    for (uint32_t t = 0; t < kTasks; ++t) {
        kovtest::spawnTask("tAnswer", [&, t] {
            // Steps of four from a different start give each task its own 25,000 IDs: the first
            // takes 1, 5, 9 and so on, the second 2, 6, 10. Together they cover 1 to 100,000
            // without overlap.
            for (uint32_t id = 1 + t; id <= kAnswers; id += kTasks) {
                auto* r = new USBHostRequest;
                r->mTransactionId = id;
                r->mStatus = StatusCode::Success;
                // Two tasks answer reads and two acknowledge writes, so both ways of claiming a
                // slot compete for the ring.
                if (t % 2 == 0) {
                    r->mFlags = Flag::kRead | Flag::kFastPath;
                    r->mDataWindow.add(*shared, 0, 512);
                    r->protoResponse();  // becomes the last read, ending the one before
                } else {
                    r->mFlags = Flag::kWrite | Flag::kFastPath;
                    r->protoFastPathResponse(true);
                    delete r;
                }
            }
            ++done;
        });
    }
    ASSERT_TRUE(kovtest::eventually([&] { return done == kTasks && got == kAnswers; }, 120));
    EXPECT_EQ(badLength, 0u);
    uint32_t once = 0;
    for (uint32_t id = 1; id <= kAnswers; ++id) {
        // Only a count of exactly 1 passes: a lost answer leaves 0, and a slot overwritten or read
        // twice leaves some ID with another count.
        once += seen[id] == 1;
    }
    EXPECT_EQ(once, kAnswers) << "each transaction id published exactly once";
    transport->TakeIoHoldoff();
    // The read answered last is still kept, with its reference to the shared store, and is dropped
    // before the test gives up its own.
    transport->DropLastRead();
    transport->GiveIoHoldoff();
    shared->DecRef();
}

}  // namespace
