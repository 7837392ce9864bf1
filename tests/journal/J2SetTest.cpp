// The journal's open atomic sets: how writeData files metadata writes, their limits, addClid, the
// commit's hand-over of a set's ranges, and the spill's sorted sector list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "JournalFixture.h"
#include "journal/J2io.h"

namespace {

using SetsTest = JournalTest;

// One filed record, flattened so that gtest can compare a whole set's writes with an expected list
// in a single EXPECT_EQ; the defaulted operator== is what makes the vectors comparable.
struct Written {
    uint16_t drive;
    uint32_t lba;
    uint32_t bytes;
    CacheTrackerObject* clid;
    bool operator==(Written const&) const = default;
};

// Follows the set's records from mFirst through mNext, so the result keeps the order in which they
// were filed. The length is taken in bytes: a write of 2 sectors shows as 1024.
std::vector<Written> writesOf(J2set const& set) {
    std::vector<Written> writes;
    for (J2subTran* w = set.mFirst; w != nullptr; w = w->mNext) {
        writes.push_back({w->drive, w->lba, w->mData.GetLength(), w->clid});
    }
    return writes;
}

TEST_F(SetsTest, WritesOfOneTransactionGoIntoOneSetWhoseNeedGrowsOnlyForTheSlotsWritten) {
    IOTracker t(IOTracker::ReadWrite), other(IOTracker::ReadWrite);
    // Counted before the view is made, so that the last check can show that the count is back
    // where it started.
    uint32_t const views = liveViews();
    CacheTrackerObject* const range = view(t, 0x100, 2);
    Range* const cro = range->mCROs.front();

    ASSERT_EQ(write(t, 1, 0x100, 2, range), StatusCode::Success);
    ASSERT_EQ(write(other, 0, 0x40, 1), StatusCode::Success);
    // 0x100000007 needs 33 bits; the record is expected to hold lba 7.
    ASSERT_EQ(write(t, 3, 0x100000007ull, 1, range), StatusCode::Success);  // the low 32 bits are kept

    J2set* const set = j2->oldestOpenSet();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->mSetID, t.getID());
    ASSERT_NE(set->mNext, nullptr) << "a second transaction opens a set of its own, behind the first";
    EXPECT_EQ(set->mNext->mSetID, other.getID());
    EXPECT_EQ(writesOf(*set), (std::vector<Written>{{1, 0x100, 1024, range}, {3, 7, 512, range}}));
    // A set needs 12 control bytes in each slot from the start, and 12 more for each write to that
    // slot. Slots 0 and 2, which this transaction never writes, stay at 12 with no payload; slot 1
    // reaches 12 + 12 = 24, with 2 * 512 = 1024 bytes of payload.
    EXPECT_EQ(set->need[0].ctrl, 12u);
    EXPECT_EQ(set->need[0].payload, 0u);
    EXPECT_EQ(set->need[1].ctrl, 24u);
    EXPECT_EQ(set->need[1].payload, 1024u);
    EXPECT_EQ(set->need[2].ctrl, 12u);
    EXPECT_EQ(set->need[3].ctrl, 24u);
    EXPECT_EQ(set->need[3].payload, 512u);
    EXPECT_EQ(t.getJournalledWrites(), 2u);
    EXPECT_EQ(cro->mDirtyCount.load(), 2u) << "each write marks the range dirty once";
    // Unlike the count in the range's CRO, which went up with both writes, the view's own mark
    // stays at 1.
    EXPECT_EQ(range->mDirty, 1u);

    // The commit pins and cleans the range for each write; the spill unpins it, and the last unpin
    // ends the view: the range is idle again.
    EXPECT_EQ(t.commit(), StatusCode::Success);
    EXPECT_EQ(j2->oldestOpenSet()->mSetID, other.getID());
    EXPECT_EQ(cro->mDirtyCount.load(), 0u);
    EXPECT_FALSE(cro->IsEvictable()) << "its data is in the journal only";
    // One lock for each of the two writes, so both records must be spilled before the range can be
    // evicted.
    EXPECT_EQ(range->mEvictionLocks.load(), 2u);
    EXPECT_EQ(other.commit(), StatusCode::Success);
    j2->forceFlush(false);
    EXPECT_TRUE(cro->IsEvictable());
    EXPECT_EQ(liveViews(), views);
}

TEST_F(SetsTest, AWriteToAnUnboundSlotIsRefusedAndAnInjectedErrorMarksItsRecord) {
    IOTracker t(IOTracker::ReadWrite);
    EXPECT_EQ(write(t, 4, 0, 1), StatusCode::DiskNotPresent);
    // The refusal has to come before a set is opened: an empty set left here would stay in the
    // open list.
    EXPECT_EQ(j2->oldestOpenSet(), nullptr);
    EXPECT_EQ(t.getJournalledWrites(), 0u);

    // The copy carries the same transaction, which is why committing t at the end takes in the
    // write made through the copy.
    IOTracker copy(t);
    copy.setMetaData();
    copy.setIoError();
    DataWindow data(1, 512, 0, 512);
    ASSERT_EQ(j2->writeData(0, data, 9, copy), StatusCode::Success);
    EXPECT_TRUE(copy.hasIoError()) << "the tracker keeps its error";
    ASSERT_NE(j2->oldestOpenSet(), nullptr);
    EXPECT_EQ(j2->oldestOpenSet()->mFirst->mInjectedError, 1u);
    EXPECT_EQ(t.commit(), StatusCode::Success);
}

// One transaction may file at most 1,449 writes and 815 sectors per slot.
TEST_F(SetsTest, ASetTooLargeForOneJournaletteIsFatal) {
    // 815 sectors are 417280 bytes, within the 417664 a slot may take; one more makes 417792. The
    // loop's 1448 writes of no sectors add control bytes only, and with the first write bring the
    // count to 1449: 12 + 12 * 1449 = 17400 of 17402.
    IOTracker t(IOTracker::ReadWrite);
    ASSERT_EQ(write(t, 0, 0, 815), StatusCode::Success);
    for (int i = 1; i < 1449; ++i) {
        ASSERT_EQ(write(t, 0, i, 0), StatusCode::Success);
    }
    ASSERT_EQ(write(t, 1, 0, 815), StatusCode::Success) << "each slot has a journalette of its own";
    EXPECT_EQ(j2->oldestOpenSet()->need[0].ctrl, 12u + 12 * 1449);

    // A death test runs its statement in a child process, so the set here keeps its 1449 writes
    // for the next check and the commit. Only stderr is matched, hence the dup2 that sends stdout
    // there.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            (void)write(t, 0, 0, 0);  // fatal: it never returns
        },
        "set->need \\[dn\\].ctrl \\(17412\\) asserted to be  <= j2CtrlSize \\(17402\\)");
    // This write goes over both limits, control at 17412 and payload at 417792; the expected text
    // is that of the payload check.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            (void)write(t, 0, 0, 1);  // fatal: it never returns
        },
        "J2Manager::writeData: ATOMIC SET [0-9a-f]+TOO LARGE FOR JOURNAL, needs = 417792 journal = 417664\n"
        "(.|\n)*set->need \\[dn\\].payload \\(417792\\) asserted to be  <= j2PayloadSize \\(417664\\)");
    EXPECT_EQ(t.commit(), StatusCode::Success);
}

TEST_F(SetsTest, AddClidAttachesAViewToTheOpenSet) {
    IOTracker t(IOTracker::ReadWrite);
    uint32_t const views = liveViews();
    CacheTrackerObject* const written = view(t, 0, 1);
    CacheTrackerObject* const extra = view(t, 8, 1);
    CacheTrackerObject* const current = view(t, 16, 1);
    // With nothing written yet the transaction has no open set to attach to, and the refused view
    // must stay unmarked.
    EXPECT_EQ(j2->addClid(t, extra), StatusCode::UnknownTransaction);
    EXPECT_EQ(extra->mDirty, 0u);

    ASSERT_EQ(write(t, 0, 0, 1, written), StatusCode::Success);
    EXPECT_EQ(j2->addClid(t, extra), StatusCode::Success);
    IOTracker writeBack(t);
    writeBack.setCTO(current);
    EXPECT_EQ(j2->addClid(writeBack, nullptr), StatusCode::Success) << "null names the current range";

    // New entries go in at the front, so the view attached last comes first.
    clidTracker const& attached = j2->oldestOpenSet()->extraClids;
    ASSERT_NE(attached.mFirst, nullptr);
    EXPECT_EQ(attached.mFirst->mClid, current);
    ASSERT_NE(attached.mFirst->mNext, nullptr);
    EXPECT_EQ(attached.mFirst->mNext->mClid, extra);
    EXPECT_EQ(extra->mDirty, 1u);
    EXPECT_EQ(current->mCROs.front()->mDirtyCount.load(), 1u);

    EXPECT_EQ(t.commit(), StatusCode::Success);
    j2->forceFlush(false);
    EXPECT_EQ(liveViews(), views) << "every view the set held is unpinned and ended";
}

TEST(ClidTracker, ACopyListsTheSameObjectsInReverseOrder) {
    // These addresses point at no object: the test relies on the list storing its pointers without
    // following them.
    auto* const a = reinterpret_cast<CacheTrackerObject*>(0x10);
    auto* const b = reinterpret_cast<CacheTrackerObject*>(0x20);
    clidTracker list;
    list.add(a);
    list.add(b);  // b, a
    clidTracker copy;
    copy.copyTracker(list);
    // Adding at the front while walking b, a turns the order round to a, b.
    ASSERT_NE(copy.mFirst, nullptr);
    EXPECT_EQ(copy.mFirst->mClid, a);
    ASSERT_NE(copy.mFirst->mNext, nullptr);
    EXPECT_EQ(copy.mFirst->mNext->mClid, b);
    EXPECT_EQ(copy.mFirst->mNext->mNext, nullptr);
}

// J2io: runs inserted in order, the newest winning wherever they overlap.
TEST(J2io, LaterRunsReplaceWhatTheyCover) {
    struct Run {
        unsigned long lba;
        unsigned long count;
    };
    struct Left {
        unsigned long lba;
        unsigned long count;
        int from;               // which insert the data comes from
        unsigned long skipped;  // sectors into that insert's data
    };
    struct Case {
        char const* name;
        std::vector<Run> inserts;
        std::vector<Left> left;
    };
    // In the first case the insert of 15 to 17 splits 10 to 19: sectors 10 to 14 remain, and 18 to
    // 19 remain with their data starting 8 sectors into the first insert's.
    std::vector<Case> const cases = {
        {"a run inside another", {{10, 10}, {15, 3}}, {{10, 5, 0, 0}, {15, 3, 1, 0}, {18, 2, 0, 8}}},
        {"an equal run", {{10, 10}, {10, 10}}, {{10, 10, 1, 0}}},
        {"a run over several", {{10, 2}, {14, 2}, {20, 2}, {8, 22}}, {{8, 22, 3, 0}}},
        {"the same start, shorter", {{10, 10}, {10, 5}}, {{10, 5, 1, 0}, {15, 5, 0, 5}}},
        {"the same start, longer", {{10, 10}, {10, 15}}, {{10, 15, 1, 0}}},
        {"over a tail", {{10, 10}, {15, 10}}, {{10, 5, 0, 0}, {15, 10, 1, 0}}},
        {"over a head", {{15, 10}, {10, 10}}, {{10, 10, 1, 0}, {20, 5, 0, 5}}},
        {"apart", {{30, 2}, {10, 2}}, {{10, 2, 1, 0}, {30, 2, 0, 0}}},
        {"from one run into the next",
         {{10, 2}, {20, 10}, {11, 14}},
         {{10, 1, 0, 0}, {11, 14, 2, 0}, {25, 5, 1, 5}}},
    };
    // Each insert gets 64 sectors of the buffer to itself, more than the longest run of 22, so a
    // returned address tells both the insert and the offset. The contents don't matter.
    constexpr unsigned long kRunBytes = 64 * 512;
    std::vector<unsigned char> bytes(8 * kRunBytes);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        J2io runs;
        for (size_t i = 0; i < c.inserts.size(); ++i) {
            runs.insert(c.inserts[i].lba, c.inserts[i].count, bytes.data() + i * kRunBytes);
        }
        // Runs come out by ascending lba whatever the order of insertion, and peek must leave the
        // run in place for the remove that follows.
        for (Left const& expected : c.left) {
            unsigned long first = 0;
            ASSERT_EQ(runs.peek(first), StatusCode::Success);
            EXPECT_EQ(first, expected.lba);
            unsigned long lba = 0, count = 0;
            unsigned char* data = nullptr;
            ASSERT_EQ(runs.remove(lba, count, data), StatusCode::Success);
            EXPECT_EQ(lba, expected.lba);
            EXPECT_EQ(count, expected.count);
            EXPECT_EQ(data, bytes.data() + expected.from * kRunBytes + expected.skipped * 512);
        }
        // The value 77 shows that a call on an empty list leaves the caller's lba and count
        // untouched.
        unsigned long lba = 77, count = 77;
        unsigned char* data = nullptr;
        EXPECT_EQ(runs.remove(lba, count, data), StatusCode::InternalError);
        EXPECT_EQ(runs.peek(lba), StatusCode::InternalError);
        EXPECT_EQ(lba, 77u);
        EXPECT_EQ(count, 77u);
    }
}

}  // namespace
