// The J1 tag table: its NVRAM layout and load, staging (duplicates, extensions, new streams and
// their reordering), the tag wait, coalescing into post-write units and retirement, and the drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "diskpack/DiskPackManager.h"
#include "host/WriteJournal.h"
#include "platform/Clock.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "platform/TransportDriver.h"
#include "support/HostDataFixture.h"
#include "support/J1Table.h"
#include "system/SystemManager.h"
#include "util/LockObject.h"
#include "util/Trace.h"
#include "util/Traces.h"

using kovtest::ArenaWrite;
using kovtest::J1Stream;

namespace {

// The suite adds nothing of its own: j1, stage(), takeOne(), streams() and the list of staged
// writes come from the base fixture.
class J1Tags : public kovtest::J1TableTest {};

TEST_F(J1Tags, ABadSignatureAtLoadLeavesAnEmptyTableAndTheWriteJournalsLoadPutsThePackIdInPlace) {
    _wjtagheader* const h = j1->header();
    // Forty tags are taken first so that the zero count after the load shows a real clearing, not
    // a table that was empty anyway.
    for (int i = 0; i < 40; ++i) {
        ASSERT_NE(j1->AllocateTag(), nullptr);
    }
    h->signature = 0xDEADBEEF;
    h->packIdLow = 0x1234;
    testing::internal::CaptureStdout();
    ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith("Erasing J1 Tag signature\n"));
    EXPECT_EQ(uint32_t(h->signature), 0x01BADF0Du);
    EXPECT_EQ(uint32_t(h->version), 0x00010000u);
    EXPECT_EQ(uint32_t(h->self), J1Tag::word(h));
    EXPECT_EQ(uint32_t(h->maxTags), 4096u);
    EXPECT_EQ(j1->numTagsAllocated(), 0u);

    // A full table with a good signature survives the tag table's load; the write journal's
    // load empties it for the pack it loads.
    for (int i = 0; i < 4096; ++i) {
        ASSERT_NE(j1->AllocateTag(), nullptr);
    }
    // The tag table's load accepts this planted id and keeps all 4096 tags. WriteJournal's load
    // must then replace it with the id DiskPackManager reports.
    h->packIdLow = 0x1234;
    ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
    EXPECT_EQ(j1->numTagsAllocated(), 4096u);
    ASSERT_EQ(WriteJournal::GetInstance()->LoadDiskPack(), StatusCode::Success);
    DiskPackId const id = DiskPackManager::GetInstance()->getDiskPackId();
    EXPECT_EQ(j1->numTagsAllocated(), 0u);
    EXPECT_EQ(uint32_t(h->highWatermark), 0u);
    EXPECT_EQ(uint32_t(h->self), J1Tag::word(h));
    EXPECT_EQ(uint32_t(h->packIdLow), id.getLow());
    EXPECT_EQ(uint32_t(h->packIdHigh), id.getHigh());
    for (auto const& word : h->bitmap) {
        ASSERT_EQ(uint32_t(word), 0u);
    }
}

TEST_F(J1Tags, AStagedWriteFillsItsTagAsTheTableRecordsIt) {
    // The LBA needs 33 bits, so a tag that kept only the low 32 would fail the lba check below.
    ArenaWrite* const w = stage(3, 0x123456789ull, 8, 77);
    WJTAG* const tag = J1Tag::tagAt(j1->header()->oldest);
    ASSERT_NE(tag, nullptr);
    // The first tag of an empty table starts 0x230 = 560 bytes after the header's start, so a
    // layout change that moves the tag area shows here.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(tag) - reinterpret_cast<uint8_t*>(j1->header()), 0x230);
    EXPECT_EQ(uint16_t(tag->magic), 0xAA55);
    EXPECT_EQ(uint16_t(tag->flags), 0);
    EXPECT_EQ(uint32_t(tag->sequence), 77u);
    EXPECT_EQ(uint64_t(tag->lba), 0x123456789ull);
    EXPECT_EQ(uint32_t(tag->lun), 3u);
    EXPECT_EQ(uint32_t(tag->data), J1Tag::word(w->mBuffer));
    EXPECT_EQ(uint32_t(tag->length), 8u);
    // What is recorded is the address of the ClientRequest base, which need not equal the address
    // of w itself; hence the cast before word().
    EXPECT_EQ(uint32_t(tag->request), J1Tag::word(static_cast<ClientRequest*>(w)));
    EXPECT_EQ(uint16_t(tag->mask), 0x1FF);
    // A stream of one tag is its own last tag.
    EXPECT_EQ(uint32_t(tag->last), J1Tag::word(tag));
    EXPECT_EQ(uint32_t(tag->iot), J1Tag::word(&w->mIOTracker));
    EXPECT_EQ(uint32_t(j1->header()->nextToProcess), J1Tag::word(tag));
    EXPECT_EQ(j1->NumTags(), 1u);
    EXPECT_EQ(j1->NumStreams(), 1u);
    EXPECT_EQ(j1->UsedCapacity(), 8u * 512);
}

// Staging steps: a write (LUN, LBA, blocks), or "take" one stream into processing.
struct Step {
    uint32_t lun;
    uint64_t lba;
    uint32_t blocks;  // 0: take the next stream
};

struct StagingCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only characters
    // googletest accepts there.
    char const* name;
    std::vector<Step> steps;
    // Each entry gives first LBA, blocks, tags and a flag that only the exact-duplicate test below
    // expects to be true. {100, 16, 2, false} is two writes that together cover [100, 116).
    std::vector<J1Stream> expected;  // the stream heads, oldest first
};

class J1Staging : public kovtest::J1TableTest, public testing::WithParamInterface<StagingCase> {};

TEST_P(J1Staging, StreamsAsExpected) {
    PostWriteElem unit;
    for (Step const& step : GetParam().steps) {
        if (step.blocks == 0) {
            takeOne(unit);
        } else {
            stage(step.lun, step.lba, step.blocks);
        }
    }
    // A taken stream stays in the list until it is retired, so the cases with kTake still expect
    // it here, ahead of the streams that wait.
    EXPECT_EQ(streams(), GetParam().expected);
}

// Only the zero block count matters; the LUN and LBA of a take are not looked at.
constexpr Step kTake{0, 0, 0};

// Three cases by their numbers. ExtentUpTo2048Merges: 1024 + 1024 = 2048 still joins, but 8 more
// would make 2056, so [2048, 2056) starts its own stream. NotPastNextToProcess: the 16-block
// stream moves ahead of the 8-block one and is taken; the 1024-block stream then passes the
// waiting 8 blocks but not the taken stream. AnExtendedStreamIsReordered: 32 blocks wait behind 64
// until the extension makes them 96, which moves them ahead.
INSTANTIATE_TEST_SUITE_P(
    J1Tags, J1Staging,
    testing::Values(StagingCase{"ExtendAfter", {{0, 100, 8}, {0, 108, 8}}, {{100, 16, 2, false}}},
                    StagingCase{"ExtendBefore", {{0, 100, 8}, {0, 92, 8}}, {{92, 16, 2, false}}},
                    StagingCase{
                        "OtherLun", {{0, 100, 8}, {1, 108, 8}}, {{100, 8, 1, false}, {108, 8, 1, false}}},
                    StagingCase{"ExtentUpTo2048Merges",
                                {{0, 0, 1024}, {0, 1024, 1024}, {0, 2048, 8}},
                                {{0, 2048, 2, false}, {2048, 8, 1, false}}},
                    StagingCase{"NextToAStreamInProcessing",
                                {{0, 100, 8}, kTake, {0, 108, 8}},
                                {{100, 8, 1, false}, {108, 8, 1, false}}},
                    StagingCase{"OverlapNotExactIsANewStreamEvenBesideAnother",
                                {{0, 0, 8}, {0, 12, 8}, {0, 8, 16}},
                                // [8, 24) overlaps [12, 20): a stream of its own, which moves ahead of that
                                // shorter one but not past [0, 8), which it continues.
                                {{0, 8, 1, false}, {8, 16, 1, false}, {12, 8, 1, false}}},
                    StagingCase{"ALongStreamMovesAheadOfShorterOnes",
                                {{0, 0, 8}, {0, 100, 16}, {0, 1000, 1024}},
                                {{1000, 1024, 1, false}, {100, 16, 1, false}, {0, 8, 1, false}}},
                    StagingCase{"NotPastNextToProcess",
                                {{0, 0, 8}, {0, 100, 16}, kTake, {0, 1000, 1024}},
                                {{100, 16, 1, false}, {1000, 1024, 1, false}, {0, 8, 1, false}}},
                    StagingCase{"AnExtendedStreamIsReordered",
                                {{0, 0, 64}, {0, 500, 32}, {0, 532, 64}},
                                {{500, 96, 2, false}, {0, 64, 1, false}}}),
    [](testing::TestParamInfo<StagingCase> const& staging) { return std::string(staging.param.name); });

TEST_F(J1Tags, AnExactDuplicateReplacesTheWaitingStreamAndAnswersAndReleasesItsWrites) {
    ArenaWrite* const first = stage(0, 100, 8);
    ArenaWrite* const second = stage(0, 108, 8);
    // The match is against the whole stream, not one write: 100+8 and 108+8 have merged into [100,
    // 116), which is exactly what this write covers.
    ArenaWrite* const again = stage(0, 100, 16);
    EXPECT_EQ(streams(), (std::vector<J1Stream>{{100, 16, 1, true}}));
    EXPECT_EQ(j1->Dup(), 1u);
    EXPECT_EQ(j1->NumTags(), 1u);
    EXPECT_EQ(j1->NumStreams(), 1u);
    // The old 16 blocks are taken off as the new 16 are added, so the capacity does not grow to 32
    // blocks.
    EXPECT_EQ(j1->UsedCapacity(), 16u * 512);
    EXPECT_EQ(j1->numTagsAllocated(), 1u);
    for (ArenaWrite* old : {first, second}) {
        EXPECT_EQ(old->mAnswers, 1);
        EXPECT_EQ(old->mReleases, 1);
        EXPECT_EQ(old->mDataStore, nullptr) << "its data is dropped";
    }
    EXPECT_EQ(again->mAnswers, 0);
    // The replaced stream was both the oldest and the next to be taken, so the replacement has to
    // take over both links.
    EXPECT_EQ(uint32_t(j1->header()->nextToProcess), uint32_t(j1->header()->oldest));
}

TEST_F(J1Tags, The4097thTagWaitsUntilOneIsFreed) {
    std::vector<WJTAG*> tags;
    for (int i = 0; i < 4096; ++i) {
        tags.push_back(j1->AllocateTag());
        ASSERT_NE(tags.back(), nullptr);
    }
    EXPECT_EQ(uint32_t(j1->header()->highWatermark), 4096u);
    std::atomic<WJTAG*> got{nullptr};
    // The allocation is expected to block, so it runs on a task of its own and leaves the test
    // free to release a tag.
    kovtest::spawnTask("tAlloc", [&] { got = j1->AllocateTag(); });
    taskDelay(10);
    EXPECT_EQ(got.load(), nullptr);

    WJTAG outside;
    j1->FreeTag(&outside);
    // With valid indexes 0 to 4095, this is the address just past the last tag.
    j1->FreeTag(tags[0] + 4096);
    EXPECT_EQ(j1->numTagsAllocated(), 4096u) << "an address outside the tag area frees nothing";

    // With one tag free in a full table, the waiting task can only receive this one.
    j1->FreeTag(tags[777]);
    ASSERT_TRUE(kovtest::eventually([&] { return got.load() != nullptr; }));
    EXPECT_EQ(got.load(), tags[777]);
}

// A start over a process that had a table mapped (the next box's NVRAM is mapped elsewhere)
// hands out no tag from the old mapping: none is mapped until the next load.
TEST_F(J1Tags, AStartForgetsTheMappedTableUntilTheNextLoad) {
    ASSERT_NE(j1->AllocateTag(), nullptr);
    ASSERT_EQ(j1->numTagsAllocated(), 1u);
    ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
    // With no table mapped the call returns null at once; it does not wait as it does on a full
    // table.
    EXPECT_EQ(j1->AllocateTag(), nullptr);
    EXPECT_EQ(j1->header(), nullptr);
    EXPECT_EQ(j1->numTagsAllocated(), 0u);

    testing::internal::CaptureStdout();
    ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(j1->AllocateTag(), nullptr);
}

// ---- coalescing

class J1Coalescing : public kovtest::J1TableTest {
  protected:
    // Ticks a Coalesce with budget 2048 took, and the unit.
    uint32_t coalesce(PostWriteElem& unit, unsigned long budget = 2048) {
        // The difference is unsigned, so it stays right even if the tick counter wraps during the
        // call.
        uint32_t const start = tickGet();
        j1->Coalesce(unit, budget);
        return tickGet() - start;
    }
};

TEST_F(J1Coalescing, AMebibyteInThreeStreamsIsTakenAfterTheFifthWait) {
    // At the real rate a wake-up's lag is a tick or two even on a loaded machine; a faster clock
    // turns the same lag into many ticks, past the bound below.
    timeScaleSet(1);
    // 700 + 700 + 648 = 2048 blocks of 512 bytes, exactly 1 MiB, and the gaps between the LBAs
    // keep the three writes from merging.
    stage(0, 0, 700);
    stage(0, 10000, 700);
    stage(0, 20000, 648);
    PostWriteElem unit;
    uint32_t const ticks = coalesce(unit);
    // Five waits of 30 ticks give the lower bound of 150; the upper bound of 190 is a sixth wait
    // plus 10 ticks for lag.
    EXPECT_GE(ticks, 5u * 30);
    EXPECT_LT(ticks, 6u * 30 + 10);
    ASSERT_EQ(unit.numEntries, 3u);
    EXPECT_EQ(unit.totalLength, 2048u);
    EXPECT_EQ(unit.totalTags, 3u);
    EXPECT_EQ(unit.setIot, &mWrites[2]->mIOTracker);
    EXPECT_EQ(j1->NumTags(), 0u);
    EXPECT_EQ(j1->UsedCapacity(), 0u);
    // Zero means that no stream waits to be taken, although the taken ones are still allocated.
    EXPECT_EQ(uint32_t(j1->header()->nextToProcess), 0u);
    EXPECT_EQ(j1->numTagsAllocated(), 3u) << "taken tags stay allocated until retired";
}

TEST_F(J1Coalescing, OverTwoMebibytesOrASixteenthStreamWakesTheWriterAtOnce) {
    // 5 x 1000 blocks are 2,560,000 bytes, above the 2,097,152 of 2 MiB, while five streams stay
    // well below sixteen. The two causes are thus tested apart.
    for (int i = 0; i < 5; ++i) {
        stage(0, i * 4000ull, 1000);
    }
    j1->WakeWorker(false);
    PostWriteElem big;
    // The budget exceeds the 5000 blocks staged, so it cannot be what limits this unit.
    EXPECT_LT(coalesce(big, 8192), 30u);
    EXPECT_EQ(big.numEntries, 5u);

    // Sixteen streams of 8 blocks hold only 64 KiB, so here it is the number of streams that must
    // wake the writer, not their size.
    for (int i = 0; i < 16; ++i) {
        stage(1, i * 100ull, 8);
    }
    j1->WakeWorker(false);
    PostWriteElem many;
    EXPECT_LT(coalesce(many), 30u);
    EXPECT_EQ(many.numEntries, 8u) << "at most 8 entries a unit";
    EXPECT_EQ(j1->NumStreams(), 8u);
}

TEST_F(J1Coalescing, ALongStreamEndsTheUnitAndAnAdjoiningClusterIsLeftForTheNextWriter) {
    timeScaleSet(8);
    // Without this the few blocks staged here would leave Coalesce waiting for more. The last line
    // of the test puts the limit back, because later tests count on the normal waits.
    j1->mWaitLimit = 0;
    stage(0, 0, 8);
    stage(0, 5000, 1024);  // moves ahead
    stage(0, 100, 8);
    PostWriteElem unit;
    coalesce(unit);
    // The 1024-block stream is first in the list and closes the unit by itself, though two short
    // streams are still waiting.
    ASSERT_EQ(unit.numEntries, 1u);
    EXPECT_EQ(unit.entries[0].length, 1024u);

    // [16, 20) then [8, 12): the second's clusters end where the first's begin.
    PostWriteElem rest;
    coalesce(rest);
    EXPECT_EQ(rest.numEntries, 2u);
    // In clusters of 8 blocks these cover [16, 24) and [8, 16), which meet at 16. Blocks 12 to 15
    // are not written, so the two do not merge into one stream, and at equal length the first
    // staged is taken first.
    stage(2, 16, 4);
    stage(2, 8, 4);
    PostWriteElem left;
    coalesce(left);
    EXPECT_EQ(left.numEntries, 1u);
    EXPECT_EQ(j1->NumStreams(), 1u);
    PostWriteElem next;
    EXPECT_LT(coalesce(next), 30u) << "the next writer was woken";
    EXPECT_EQ(next.entries[0].lba, 8u);

    // [0, 4) then [8, 12): the second begins where the first's cluster ends.
    stage(3, 0, 4);
    // The clusters are neighbours again, [0, 8) and [8, 16), but in ascending order, and that does
    // not end the unit.
    stage(3, 8, 4);
    PostWriteElem taken;
    coalesce(taken);
    EXPECT_EQ(taken.numEntries, 2u);
    j1->mWaitLimit = J1Tag::kWaitLimit;
}

// ---- retirement

TEST_F(J1Coalescing, AFailureOfTheStreamHeadReachesEveryWriteOfTheStream) {
    timeScaleSet(8);
    TopEnd::GetInstance()->forceOneAtATime(true);  // nobody answered at staging
    stage(0, 100, 8);
    stage(0, 108, 8);
    stage(0, 116, 8);
    stage(1, 0, 8);
    PostWriteElem first;
    // Even a budget of 0 yields one whole stream, here the three merged writes of LUN 0, and
    // leaves the stream of LUN 1 for the next unit.
    coalesce(first, 0);
    ASSERT_EQ(first.numEntries, 1u);
    EXPECT_EQ(first.totalTags, 3u);
    // Only the head gets the status; Destroy has to carry it to the other two writes of the
    // stream.
    first.entries[0].head->mStatus = StatusCode::OutOfSpace;  // as the write dispatcher maps it
    // The result tells how the retirement went, not the writes: it is Success although all three
    // are answered with OutOfSpace.
    EXPECT_EQ(j1->Destroy(first), StatusCode::Success);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mWrites[i]->mAnswers, 1);
        EXPECT_EQ(mWrites[i]->mAnsweredWith, StatusCode::OutOfSpace) << "write " << i;
        EXPECT_EQ(mWrites[i]->mReleases, 1);
        EXPECT_EQ(mWrites[i]->mDataStore, nullptr);
    }
    EXPECT_EQ(mWrites[3]->mAnswers, 0);
    EXPECT_EQ(j1->numTagsAllocated(), 1u);
    EXPECT_EQ(streams(), (std::vector<J1Stream>{{0, 8, 1, false}}));

    PostWriteElem second;
    coalesce(second, 0);
    EXPECT_EQ(j1->Destroy(second), StatusCode::Success);
    // The failure of the first unit does not carry over to the next.
    EXPECT_EQ(mWrites[3]->mAnsweredWith, StatusCode::Success);
    EXPECT_EQ(j1->numTagsAllocated(), 0u);
    EXPECT_EQ(uint32_t(j1->header()->oldest), 0u);
    EXPECT_EQ(uint32_t(j1->header()->newest), 0u);
}

TEST_F(J1Coalescing, ARetiredWriteAnsweredAtStagingIsOnlyReleased) {
    ArenaWrite* const w = stage(0, 0, 8);
    // The flag is set by hand and nothing has really answered the write, so the count must still
    // be 0 after Destroy; a 1 would mean a second answer to the host.
    w->mFlags |= ClientRequest::kHold;  // answered by the request handler
    j1->mWaitLimit = 0;
    PostWriteElem unit;
    coalesce(unit);
    EXPECT_EQ(j1->Destroy(unit), StatusCode::Success);
    j1->mWaitLimit = J1Tag::kWaitLimit;
    EXPECT_EQ(w->mAnswers, 0);
    EXPECT_EQ(w->mReleases, 1);
}

TEST_F(J1Coalescing, TheDrainWaitsForWritesOnTheirWayAndForEveryTag) {
    std::atomic<bool> drained{false};
    // No tag exists yet, so this count alone has to hold the drain back.
    j1->writeArrived();  // acknowledged early, not staged yet
    kovtest::spawnTask("tDrain", [&] {
        j1->WaitForJ1Empty();
        drained = true;
    });
    taskDelay(10);
    EXPECT_FALSE(drained);
    stage(0, 0, 8);
    // Called after stage(), so there is no moment at which the drain sees neither a write on its
    // way nor a tag.
    j1->writeGone();
    taskDelay(10);
    EXPECT_FALSE(drained) << "its tag is not retired";
    PostWriteElem unit;
    EXPECT_LT(coalesce(unit), 30u) << "a drain does not wait for the thresholds";
    EXPECT_EQ(j1->Destroy(unit), StatusCode::Success);
    ASSERT_TRUE(kovtest::eventually([&] { return drained.load(); }));
    // However the drain hurries the writers, the normal limit must be in force again once it
    // returns.
    EXPECT_EQ(j1->mWaitLimit, J1Tag::kWaitLimit);
}

TEST_F(J1Tags, TheDumpListsStreamsOnEitherSideOfNextToProcess) {
    stage(0, 100, 8);
    stage(0, 108, 8);
    stage(1, 0, 32);  // moves ahead: taken first
    PostWriteElem unit;
    takeOne(unit);
    std::ostringstream out;
    out << *j1;
    std::string const text = out.str();
    EXPECT_NE(text.find("J1 MANAGER'S STATE\nCurrent I/O Mode: Asynchronous (coalesced)\n"),
              std::string::npos);
    // The header counts all three tags as allocated, while the next line checked counts only the
    // two not yet taken: 16 blocks x 512 = 8192 bytes.
    EXPECT_NE(text.find("Allocated tags = 3 Max tags = 4096 High watermark = 3\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("mNumTags = 2 mNumStreams = 1 mUsedCapacity = 8192 mDup = 0\n"), std::string::npos)
        << text;
    // The stream staged last is number 0, so numbers follow the list order, not the order of
    // staging. The number in brackets is the tag's place within its stream.
    EXPECT_NE(text.find("\nTag List (oldest first)\nIn Processing Tag# 0(#0) LUN = 1 LBA = 0 length = 32"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Unprocessed   Tag# 1(#0) LUN = 0 LBA = 100 length = 8"), std::string::npos) << text;
    EXPECT_NE(text.find(" Stream length = 16 (tags = 2)\n                   (#1) LUN = 0 LBA = 108"),
              std::string::npos)
        << text;
}

// With a pack loaded the dump also has the transport dump its side (system call 0x6906) once; with
// none loaded (as at start) it does not.
uint64_t transportDumps() {
    // The counters start at call 0x6900, so 0x6906 is at index 6.
    return transportDriverState().calls[sysno::kTransportDump - 0x6900];
}

uint64_t dumpsOfOneTagDump() {
    // The driver's counter keeps running, so only the difference across this one dump means
    // anything.
    uint64_t const calls = transportDumps();
    std::ostringstream out;
    J1Tag::GetInstance()->Dump(out, false);
    return transportDumps() - calls;
}

TEST_F(J1Tags, TheDumpLeavesTheTransportAloneWithNoPackLoaded) {
    EXPECT_EQ(dumpsOfOneTagDump(), 0u);
}

class J1TagsOnAPack : public hostdata::HostDataTest {};

TEST_F(J1TagsOnAPack, TheDumpCallsTheTransportsDumpOnce) {
    EXPECT_EQ(dumpsOfOneTagDump(), 1u);
}

// Holds the task that writes `text` to it until released: a write stopped half-way through its
// staging, inside the tag list's lock.
class StopAt : public std::streambuf {
  public:
    explicit StopAt(std::string text) : mText(std::move(text)) {}
    // The flag is set under the mutex and the waiter tests it, so a release that comes before the
    // stop is not lost and a second release does no harm.
    void release() {
        std::lock_guard<std::mutex> hold(mMutex);
        mReleased = true;
        mWake.notify_all();
    }
    std::atomic<bool> stopped{false};

  private:
    // The buffer has no put area, so single characters arrive here; passing them on lets the text
    // match even when it comes one character at a time.
    int overflow(int c) override {
        char const ch = char(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(char const* s, std::streamsize n) override {
        // Everything written so far is kept, because the text may be spread over several writes.
        mSeen.append(s, size_t(n));
        // Stops only once: after the release the rest of the output passes straight through.
        if (!stopped && mSeen.find(mText) != std::string::npos) {
            stopped = true;
            std::unique_lock<std::mutex> hold(mMutex);
            mWake.wait(hold, [this] { return mReleased; });
        }
        return n;
    }

    std::string mText;
    std::string mSeen;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mReleased = false;
};

TEST_F(J1Tags, TheDumpWaitsForAStagingWriteAndShowsItsCountersWithItsStream) {
    stage(0, 100, 8);
    bool const wasTracing = j1TraceVRBMWrite.IsTracing();
    j1TraceVRBMWrite.SetTracing(true);
    StopAt gate("SetupTag post-extend");
    std::ostream gateStream(&gate);
    // Runs on an early return from a failed ASSERT too; otherwise the staging task would stay
    // stopped with the list lock held. Being declared after gate, it is destroyed before it.
    struct Restore {
        StopAt& gate;
        bool tracing;
        ~Restore() {
            gate.release();
            j1TraceVRBMWrite.SetTracing(tracing);
        }
    } restore{gate, wasTracing};
    std::atomic<bool> staged{false};
    // The second write has joined the stream but not yet the counters when its trace line stops it.
    kovtest::spawnTask("tStage", [&] {
        TraceEcho echo(gateStream);
        stage(0, 108, 8);
        staged = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return gate.stopped.load(); }, 60));
    std::atomic<bool> dumped{false};
    // Written by the dump task and read only after dumped is seen true, which orders the two
    // accesses.
    std::string text;
    kovtest::spawnTask("tDump", [&] {
        std::ostringstream out;
        out << *j1;
        text = out.str();
        dumped = true;
    });
    // The dump has run, or it waits for the list lock that the stopped write holds.
    auto waitsForList = [] {
        std::ostringstream locks;
        LockObject::Dump(locks, false);
        return locks.str().find("(lTagListMutex)") != std::string::npos;
    };
    // Either outcome ends the wait, so a dump that does not take the lock fails the text checks
    // below and does not hang the test.
    ASSERT_TRUE(kovtest::eventually([&] { return dumped.load() || waitsForList(); }, 60));
    gate.release();
    ASSERT_TRUE(kovtest::eventually([&] { return dumped.load() && staged.load(); }, 60));
    // A dump made halfway through the staging would show one tag and 4096 bytes here, next to a
    // stream that already has two tags.
    EXPECT_NE(text.find("mNumTags = 2 mNumStreams = 1 mUsedCapacity = 8192 mDup = 0\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("LBA = 100 length = 8 iot = "), std::string::npos) << text;
    EXPECT_NE(text.find(" Stream length = 16 (tags = 2)\n"), std::string::npos) << text;
}

}  // namespace
