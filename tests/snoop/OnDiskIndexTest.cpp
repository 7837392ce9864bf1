/*
 * Checks the index as an in-memory image, a header block followed by a block of 16-byte bitmap
 * records, with no zone underneath. The fixture configures the index at block kOwn with 1024
 * blocks; a test then changes it through its methods and compares the returned status and offsets,
 * or the raw bytes. Bitmap offsets count from the index's own block, while the section getters
 * return positions with that block added. A refused change must leave the image as it was, so
 * those tests compare it with a copy taken beforehand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snoop/OnDiskMetaIndex.h"
#include "support/ScavengerStoreFixture.h"

using storetest::le32;
using testing::HasSubstr;

namespace {

using CS = OnDiskIndex::ChangeStatus;
constexpr CS kChanged = OnDiskIndex::ChangeStatusRecordChanged;
constexpr CS kNotPossible = OnDiskIndex::ChangeStatusNotPossible;
constexpr CS kNoChange = OnDiskIndex::ChangeStatusNoChangeRequired;

constexpr unsigned long kOwn = 0x2A00 / 512;  // an entry at byte offset 0x2A00

// Copies the bytes, because Bytes() points into the live index and a before-and-after comparison
// needs a snapshot that later calls cannot alter.
std::vector<uint8_t> image(OnDiskIndex const& index) {
    return std::vector<uint8_t>(index.Bytes(), index.Bytes() + OnDiskIndex::kImageBytes);
}

class Index : public testing::Test {
  protected:
    void SetUp() override { index.Configure(kOwn, 1024); }

    // Adds a bitmap; its offset.
    unsigned long add(unsigned long lun, unsigned int partition, unsigned long blocks) {
        unsigned long offset = 0;
        EXPECT_EQ(index.AddAbub(lun, partition, blocks, offset), kChanged);
        return offset;
    }
    // A lookup that finds its record answers kChanged as well, although it alters nothing.
    unsigned long offsetOf(unsigned long lun, unsigned int partition) {
        unsigned long offset = 0;
        unsigned long blocks = 0;
        EXPECT_EQ(index.GetLocationOfAbub(lun, partition, offset, blocks), kChanged);
        return offset;
    }

    OnDiskIndex index;
};

TEST_F(Index, ANewIndexHasTheStoreLayoutByteForByte) {
    std::vector<uint8_t> const bytes = image(index);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(bytes.data())), "CS-ODIH");
    EXPECT_EQ(bytes[7], 0);
    // Offset: value, read straight from the bytes.
    std::vector<std::pair<size_t, uint32_t>> const fields = {
        {8, 4},   {12, kOwn}, {16, 1024}, {20, 0},   {24, 4}, {28, 5}, {32, 64}, {37, 69},
        {41, 64}, {45, 0},    {49, 133},  {53, 891}, {57, 0}, {61, 0}, {65, 0}};
    // The single byte at 36 puts the later fields off four-byte alignment, so they are put
    // together from bytes. The sections follow one another without a gap: 5 + 64 = 69, 69 + 64 =
    // 133 and 133 + 891 = 1024.
    for (auto const& [at, value] : fields) {
        EXPECT_EQ(le32(bytes, at), value) << "offset " << at;
    }
    EXPECT_EQ(bytes[36], 0);
    for (size_t at = 69; at < 512; ++at) {
        ASSERT_EQ(bytes[at], 0) << at;
    }
    for (size_t at = 512; at < 1024; ++at) {
        ASSERT_EQ(bytes[at], 0xFF) << "every record free: " << at;
    }
    // A table takes two blocks: LUN 3 lies at 5 + 2 * 3 = 11 in the ASB section, LUN 31 at 69 + 2
    // * 31 = 131 in the DST section.
    EXPECT_EQ(index.GetLocationOfAsb(3), kOwn + 11);
    EXPECT_EQ(index.GetLocationOfDst(31), kOwn + 131);
    EXPECT_EQ(index.GetOffsetOfAbubStore(), kOwn + 133);
    EXPECT_EQ(index.GetOffsetOfFirstBeyondAbubStore(), kOwn + 1024);
    EXPECT_TRUE(index.HasSoundLayout(2));
}

TEST_F(Index, InUseBitsAnswerWhetherTheyChanged) {
    EXPECT_EQ(index.AddAsb(3), kChanged);
    EXPECT_EQ(index.AddAsb(3), kNoChange);
    // Bit n belongs to LUN n. The ASB bits are the word at byte 65, the DST bits the word at byte
    // 45.
    EXPECT_EQ(le32(image(index), 65), 1u << 3);
    EXPECT_EQ(index.RemoveAsb(3), kChanged);
    EXPECT_EQ(index.RemoveAsb(3), kNoChange);
    EXPECT_EQ(index.AddDst(31), kChanged);
    EXPECT_EQ(le32(image(index), 45), 1u << 31);
    EXPECT_TRUE(index.DstIsInUse(31));
    EXPECT_EQ(index.RemoveDst(31), kChanged);
    EXPECT_EQ(index.RemoveDst(31), kNoChange);

    // With bit 0 set, a shift count that wraps from 32 to 0 would show: LUN 32 would look in use,
    // and removing it would clear LUN 0.
    index.AddAsb(0);
    std::vector<uint8_t> const before = image(index);
    EXPECT_FALSE(index.AsbIsInUse(32));
    EXPECT_EQ(index.AddAsb(32), kNotPossible);
    EXPECT_EQ(index.RemoveAsb(32), kNotPossible);
    EXPECT_EQ(image(index), before) << "no bit beyond LUN 31";
}

TEST_F(Index, BitmapsArePlacedFirstFitInOffsetOrder) {
    // The first two cover 133 to 142 and 143 to 162. Once the first is gone, 6 and 4 blocks fill
    // its place exactly, so even a single block has to go to 163.
    EXPECT_EQ(add(0, 1, 10), 133u);
    EXPECT_EQ(add(0, 2, 20), 143u) << "the next follows";
    EXPECT_EQ(index.RemoveAbub(0, 1, 0, 0), kChanged);
    EXPECT_EQ(add(1, 1, 6), 133u) << "a smaller one takes the space left at the start";
    EXPECT_EQ(add(1, 2, 4), 139u) << "and the gap behind it";
    EXPECT_EQ(add(1, 3, 1), 163u) << "no gap left: after the last";

    unsigned long lun = 0;
    unsigned int partition = 0;
    std::vector<std::pair<unsigned long, unsigned int>> walked;
    // The call advances n itself, so the loop has no step. Starting from the largest unsigned
    // value makes record 0 the first answer.
    for (unsigned int n = 0xFFFFFFFF; index.GetNextAbub(n, lun, partition);) {
        walked.emplace_back(lun, partition);
    }
    EXPECT_EQ(walked, (std::vector<std::pair<unsigned long, unsigned int>>{{1, 1}, {1, 2}, {0, 2}, {1, 3}}))
        << "records in offset order";
    unsigned int n = 4;
    ASSERT_TRUE(index.GetPrevAbub(n, lun, partition));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(partition, 3u);

    EXPECT_EQ(index.RemoveAbub(5, 5, 0, 0), kNoChange);
    EXPECT_EQ(index.RemapAbub(5, 5, 6), kNotPossible);
    EXPECT_EQ(index.RemapAbub(0, 2, 7), kChanged);
    EXPECT_TRUE(index.AbubIsInUse(0, 7));
    EXPECT_FALSE(index.AbubIsInUse(0, 2));
    EXPECT_TRUE(index.HasSoundLayout(2));
}

TEST_F(Index, AThirtyThirdBitmapIsRefusedWithTheImageUnchanged) {
    // 32 records of 16 bytes fill the record block. Only 32 of the area's 891 blocks are taken, so
    // it is the record table that is full, not the area.
    for (unsigned int p = 0; p < 32; ++p) {
        add(0, p, 1);
    }
    std::vector<uint8_t> const before = image(index);
    // Block 7 lies in the ASB section, where no bitmap is placed, so an output that was written to
    // would differ.
    unsigned long offset = 7;
    EXPECT_EQ(index.AddAbub(0, 32, 1, offset), kNotPossible);
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(image(index), before);
}

TEST_F(Index, ExtendAbubGrowsInPlaceMovesOrKeepsTheRecord) {
    unsigned long oldOffset = 0;
    unsigned long newOffset = 0;
    add(0, 1, 10);
    add(0, 2, 10);  // 143..152, the last
    // The area ends before block 1024, so a bitmap at 143 can have at most 881 blocks.
    EXPECT_EQ(index.ExtendAbub(0, 2, 1024 - 143, oldOffset, newOffset), kChanged) << "to the area's end";
    EXPECT_EQ(oldOffset, 143u);
    EXPECT_EQ(newOffset, 143u);
    std::vector<uint8_t> before = image(index);
    EXPECT_EQ(index.ExtendAbub(0, 2, 1024 - 143 + 1, oldOffset, newOffset), kNotPossible) << "one block more";
    EXPECT_EQ(image(index), before);
    EXPECT_EQ(newOffset, 143u);

    // Shrinking is in place; growing into the neighbour moves to the first gap that fits.
    EXPECT_EQ(index.ExtendAbub(0, 2, 10, oldOffset, newOffset), kChanged);
    add(0, 3, 5);  // 153..157
    // The gap in front of (0, 2) is 133 to 142, too short for 12 blocks. The next free block is
    // 153 + 5 = 158.
    EXPECT_EQ(index.ExtendAbub(0, 1, 12, oldOffset, newOffset), kChanged);
    EXPECT_EQ(oldOffset, 133u);
    EXPECT_EQ(newOffset, 158u) << "past the last record: the gap it left is too small";
    EXPECT_EQ(offsetOf(0, 2), 143u);
    // The bitmap's own blocks count as free while a place is sought: 133 to 152 is 20 blocks, so
    // 15 fit at 133 although they overlap the old 143 to 152.
    EXPECT_EQ(index.ExtendAbub(0, 2, 15, oldOffset, newOffset), kChanged);
    EXPECT_EQ(newOffset, 133u) << "into the space the first one left, reaching its own";

    // A move that finds no room keeps the bitmap where it was, with its record.
    EXPECT_EQ(index.ExtendAbub(0, 1, 1024 - 158, oldOffset, newOffset), kChanged);
    before = image(index);
    // Only 133 to 152 is open to this bitmap, since (0, 1) now reaches the end of the area. Both
    // outputs then name the place it keeps.
    EXPECT_EQ(index.ExtendAbub(0, 2, 100, oldOffset, newOffset), kNotPossible);
    EXPECT_EQ(oldOffset, 133u);
    EXPECT_EQ(newOffset, 133u);
    EXPECT_EQ(image(index), before);
    EXPECT_TRUE(index.AbubIsInUse(0, 2));
}

TEST_F(Index, ValidityLooksAtSignatureOwnBlockAndSizeOnly) {
    // The version plays no part in IsValid, so even 77 passes; accepting or refusing a version is
    // left to the caller.
    for (uint32_t version : {2u, 3u, 4u, 77u}) {
        index.SetVersion(version);
        EXPECT_TRUE(index.IsValid(kOwn, 1024)) << version;
    }
    EXPECT_FALSE(index.IsValid(kOwn + 1, 1024));
    EXPECT_FALSE(index.IsValid(kOwn, 1023));
    index.Bytes()[3] = 'X';
    EXPECT_FALSE(index.IsValid(kOwn, 1024));
}

TEST_F(Index, FixHeaderBug3708ClearsAnOddRecordCount) {
    add(0, 1, 1);
    add(0, 2, 1);
    index.FixHeaderBug3708();
    EXPECT_EQ(index.GetNumAbubRecords(), 2u);
    // A third record makes the count odd, and the whole list is dropped, not just the last record.
    add(0, 3, 1);
    index.FixHeaderBug3708();
    EXPECT_EQ(index.GetNumAbubRecords(), 0u);
}

TEST_F(Index, AnUnsoundLayoutIsRecognised) {
    // One 32-bit header field to overwrite in a copy of a sound index with bitmaps at 133 to 142
    // and 143 to 152. A DST section at 100, for example, runs to 163 and covers both; an area of
    // 892 blocks ends at 133 + 892 = 1025, one too far.
    struct Case {
        char const* what;
        size_t at;
        uint32_t value;
    };
    std::vector<Case> const cases = {
        {"DST section over the bitmap area", 37, 100},
        {"ASB section past the end", 28, 1000},
        {"tables of one block", 32, 32},
        {"bitmap area past the end", 53, 892},
        {"bitmap area over the index", 49, 1},
        {"more than 32 records", 57, 33},
        {"a record beyond the count that is free", 57, 3},
    };
    add(0, 1, 10);
    add(0, 2, 10);
    for (Case const& c : cases) {
        OnDiskIndex broken;
        std::memcpy(broken.Bytes(), index.Bytes(), OnDiskIndex::kImageBytes);
        std::vector<uint8_t> field(4);
        storetest::put32(field, 0, c.value);
        std::memcpy(broken.Bytes() + c.at, field.data(), 4);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(broken.HasSoundLayout(2)) << c.what;
        testing::internal::GetCapturedStdout();
    }
    OnDiskIndex overlapping;
    std::memcpy(overlapping.Bytes(), index.Bytes(), OnDiskIndex::kImageBytes);
    // MoveAbub does not look at the neighbours: ten blocks at 140 share 140 to 142 with record 0.
    overlapping.MoveAbub(1, 143, 140);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(overlapping.HasSoundLayout(2)) << "overlapping records";
    testing::internal::GetCapturedStdout();
    // Version-2 tables are one block long.
    OnDiskIndex older;
    std::memcpy(older.Bytes(), index.Bytes(), OnDiskIndex::kImageBytes);
    older.SetNumBlocksInAsb(1);
    older.SetNumBlocksInDst(1);
    EXPECT_TRUE(older.HasSoundLayout(1));
}

TEST_F(Index, TheConsoleChangesTheShownImageOnly) {
    // The commands act on the fixture's index, as the listing's 21 (0x2A00 / 512) shows, and each
    // builds on the one before. The 8 blocks at 133 grow to 16 in place because nothing follows
    // them. Status 1 is kChanged, 2 is kNotPossible.
    EXPECT_EQ(storetest::run("csodi add 2 3 8"),
              "added abub of 8 blocks @ lun 2 partitionNum 3: offset 133 status 1\n");
    EXPECT_EQ(storetest::run("csodi extend 2 3 0x10"),
              "extended abub of 16 blocks @ lun 2 partitionNum 3: old offset 133 new offset 133 status 1\n");
    EXPECT_EQ(storetest::run("csodi extend 2 4 16"),
              "extended abub of 16 blocks @ lun 2 partitionNum 4: old offset 0 new offset 0 status 2\n")
        << "a pair without a bitmap is not an end of the process";
    std::string const listing = storetest::run("csodi");
    EXPECT_THAT(listing, HasSubstr("offset of this block: 21\n"));
    EXPECT_THAT(listing, HasSubstr("ABUB 0 is lun 2 partition 3 at block 133 num blocks 16\nend of list\n"));
    EXPECT_EQ(storetest::run("csodi remove 2 3"), "removed abub @ lun 2 partitionNum 3: status 1\n");
    EXPECT_EQ(storetest::run("csodi remove 2"), "huh?\n");
    EXPECT_EQ(index.GetNumAbubRecords(), 0u);
}

}  // namespace
