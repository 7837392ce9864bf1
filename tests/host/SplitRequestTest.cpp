// Host reads and writes that cross from one alignment record into the next (a partition at 63,
// moved on by one block inside the array) go through the CAT piece by piece, each at its own
// internal LBA: what the host wrote reads back by requests that start on either side of the
// boundary, staged and on the disks, and in one-at-a-time mode the host's write is answered once,
// when its last piece is on the disks.
#include <gtest/gtest.h>

#include <vector>

#include "StagedWritesFixture.h"
#include "host/LuAccessor.h"
#include "platform/Semaphores.h"
#include "snoop/AlignmentManager.h"

using hostdata::StagedWrites;
using kovtest::ArenaWrite;

namespace {

constexpr uint64_t kRecord = 63;  // its blocks sit one block further on inside the array

class SplitRequests : public StagedWrites {
  protected:
    void SetUp() override {
        StagedWrites::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(alignment->LockAndAddLbaRange(0, kRecord, 1000));
        ASSERT_EQ(alignment->GetAdjustedLba(0, kRecord), kRecord + 1);
    }
    void TearDown() override {
        EXPECT_EQ(alignment->ResetLun(0), StatusCode::Success);
        StagedWrites::TearDown();
    }

    // A host read through the handler, served by a read dispatcher when the handler queued it.
    std::vector<uint8_t> hostReadBytes(uint64_t lba, uint32_t blocks) {
        ArenaWrite* const r = hostRead(lba, blocks);
        if (top->readQueueLength() != 0) {
            Dispatcher::GetInstance()->ServeOneRead();
        }
        while (semTake(top->readQueueSemaphore(), NO_WAIT) == OK) {
        }
        EXPECT_EQ(r->mAnswers, 1) << "answered once: " << lba << "+" << blocks;
        EXPECT_EQ(r->mAnsweredWith, StatusCode::Success);
        return bytesOf(*r);
    }
    static std::vector<uint8_t> slice(std::vector<uint8_t> const& bytes, uint64_t from, uint64_t blocks) {
        return {bytes.begin() + long(from * 512), bytes.begin() + long((from + blocks) * 512)};
    }

    AlignmentManager* const alignment = AlignmentManager::GetInstance();
};

TEST_F(SplitRequests, AWriteAcrossARecordReadsBackFromEitherSideStagedAndOnTheDisks) {
    std::vector<uint8_t> const bytes = pattern(128 * 512, 7);  // host blocks 0-127
    ArenaWrite* const w = hostWrite(0, bytes);
    EXPECT_EQ(w->mAnswers, 1) << "answered once, at staging";
    EXPECT_EQ(j1->numTagsAllocated(), 2u) << "one staged write per piece";

    auto const readsBack = [&](char const* when) {
        struct Read {
            uint64_t lba;
            uint32_t blocks;
        };
        // Across the boundary, wholly before it, from it on, and starting inside each record.
        for (Read const r : {Read{0, 128}, Read{0, 63}, Read{63, 65}, Read{60, 10}, Read{100, 28}}) {
            EXPECT_TRUE(hostReadBytes(r.lba, r.blocks) == slice(bytes, r.lba, r.blocks))
                << when << ": " << r.lba << "+" << r.blocks;
        }
        std::vector<uint8_t> through(65 * 512);
        ASSERT_EQ(LuAccessor(0).Read(DataBuffer{uint32_t(through.size()), through.data()}, kRecord),
                  StatusCode::Success);
        EXPECT_TRUE(through == slice(bytes, kRecord, 65)) << when << ": the LUN accessor";
    };
    readsBack("staged");

    writeBehind();
    EXPECT_EQ(w->mAnswers, 1);
    EXPECT_EQ(w->mReleases, 1) << "released with its last piece";
    EXPECT_EQ(w->mDataStore, nullptr);
    readsBack("on the disks");
    EXPECT_TRUE(read(0, 62, 1) == slice(bytes, 62, 1)) << "before the record: unmoved";
    EXPECT_TRUE(read(0, kRecord + 1, 1) == slice(bytes, kRecord, 1)) << "the record's first block, moved on";
}

TEST_F(SplitRequests, APieceReplacedByANewerWriteOfItsBlocksReleasesTheHostsWriteOnce) {
    std::vector<uint8_t> const first = pattern(16 * 512, 1);  // host blocks 56-71
    ArenaWrite* const w = hostWrite(56, first);
    std::vector<uint8_t> const newer = pattern(9 * 512, 2);  // host blocks 63-71: the second piece
    ArenaWrite* const replacing = hostWrite(kRecord, newer);
    EXPECT_EQ(j1->numTagsAllocated(), 2u) << "the newer write took the second piece's place";
    EXPECT_EQ(w->mReleases, 0) << "its first piece is still staged";
    writeBehind();
    EXPECT_EQ(w->mAnswers, 1);
    EXPECT_EQ(w->mReleases, 1);
    EXPECT_EQ(replacing->mReleases, 1);
    std::vector<uint8_t> expected = slice(first, 0, 7);
    expected.insert(expected.end(), newer.begin(), newer.end());
    EXPECT_TRUE(hostReadBytes(56, 16) == expected);
}

TEST_F(SplitRequests, InOneAtATimeModeAWriteAcrossARecordIsAnsweredOnceItsLastPieceIsOnTheDisks) {
    top->forceOneAtATime(true);
    std::vector<uint8_t> const bytes = pattern(8 * 512, 5);  // host blocks 60-67
    ArenaWrite* const w = hostWrite(60, bytes);
    EXPECT_EQ(w->mAnswers, 0);
    ASSERT_EQ(j1->numTagsAllocated(), 2u);
    Dispatcher::GetInstance()->WriteOneUnit();
    EXPECT_EQ(w->mAnswers, 0);
    ASSERT_EQ(j1->numTagsAllocated(), 1u) << "one piece is still staged";
    Dispatcher::GetInstance()->WriteOneUnit();
    EXPECT_EQ(w->mAnswers, 1);
    EXPECT_EQ(w->mAnsweredWith, StatusCode::Success);
    EXPECT_EQ(w->mReleases, 1);
    top->forceOneAtATime(false);
    EXPECT_TRUE(hostReadBytes(60, 8) == bytes);
    EXPECT_TRUE(hostReadBytes(kRecord, 5) == slice(bytes, 3, 5));
}

// A write across a record answered at staging whose piece no disk takes is lost as a whole: the
// next flush of its initiator reports it.
TEST_F(SplitRequests, AWriteAcrossARecordWhosePieceIsNotWrittenIsALoss) {
    constexpr uint32_t kWriter = 0x201;
    ASSERT_EQ(flush(kWriter), StatusCode::Success);
    refuseDiskWrites(true);
    ArenaWrite* const w = hostWrite(0, pattern(128 * 512, 9), kWriter);
    EXPECT_EQ(w->mAnswers, 1) << "answered at staging";
    EXPECT_EQ(w->mAnsweredWith, StatusCode::Success);
    writeBehind();
    refuseDiskWrites(false);
    EXPECT_EQ(w->mReleases, 1);
    EXPECT_EQ(flush(kWriter), StatusCode::WriteError);
}

}  // namespace
