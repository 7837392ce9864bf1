/*
 * Checks the arithmetic and state queries of a single zone record: how its bytes lie, how many
 * slots a redundancy kind uses, which slots serve a byte offset, and what a lost disk or an
 * unusable region does to it. Records come from makeEntry, which fills the slots the kind uses,
 * and a test then spoils single slots by setting their region to 0. Offsets are written as
 * multiples of R, so the region and zone sizes must be set in the global SystemDrivePackInfo
 * first; two fixtures do that and undo it. ZoneGeometry needs no disks, while ZoneGeometryOnAPack
 * starts a four-disk pack whose members can be pulled. Parameterized tests run once for each of
 * the two region sizes.
 */
#include "zone/ZoneTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "support/JournalBox.h"
#include "support/PullDisk.h"
#include "support/RegionDisks.h"
#include "util/DrivePackInfo.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using Kind = Entry::RedundancyType;

// In bytes, 2688 sectors of 512.
constexpr unsigned long kDemoRegion = 1376256;   // demo mode
// 87360 sectors of 512 bytes. Even 24 of these make 1073479680 bytes, so the casts of R and Z to
// 32 bits lose nothing.
constexpr unsigned long kFullRegion = 44728320;  // the default
// Lies above any real slot, since the largest kind has 72. A slot variable preset to it shows
// whether a call wrote a result.
constexpr unsigned kNoSlot = 999;

// A record of `kind` for zone `zone` whose slot i holds region 100 + i on the disk diskOf(i).
Entry makeEntry(Kind kind, uint32_t zone, std::function<unsigned(unsigned)> const& diskOf) {
    Entry entry;
    entry.ZoneNumber = zone;
    // The kind has to be set before GetRegionCount below, which derives the number of slots from
    // it.
    entry.Redundancy = kind;
    entry.StateFlags = Entry::InUse | Entry::InitializationComplete;
    unsigned long const slots = entry.GetRegionCount();
    for (unsigned i = 0; i < slots; ++i) {
        entry.LogicalDisk[i] = static_cast<uint16_t>(diskOf(i));
        // Starting at 100 keeps every used slot usable, because region 0 marks a slot as unusable.
        // Slot 24 gets region 124, for example.
        entry.Region[i] = 100 + i;
    }
    return entry;
}

// Slots 0-23 on disk 0, 24-47 on disk 1, 48-71 on disk 2: one disk per copy or per 24 slots.
unsigned diskPer24(unsigned slot) {
    return slot / 24;
}

std::string capturedStdout() {
    // Text still held in cout's buffer would miss the capture, so it is flushed first. The call
    // also ends the capture, so each one needs its own CaptureStdout before it.
    std::cout.flush();
    return testing::internal::GetCapturedStdout();
}

// The pack geometry for the test's region size.
class ZoneGeometry : public testing::TestWithParam<unsigned long> {
  protected:
    void SetUp() override {
        R = GetParam();
        // A zone holds 24 regions of data whatever its kind; redundancy takes further slots on top
        // and does not enlarge the zone.
        Z = 24 * R;
        SystemDrivePackInfo.SetRegionSize(static_cast<uint32_t>(R));
        SystemDrivePackInfo.SetZoneSize(static_cast<uint32_t>(Z));
    }
    void TearDown() override {
        // The sizes are global state, so they are cleared here for the next test to set its own.
        SystemDrivePackInfo.UnsetZoneSize();
        SystemDrivePackInfo.UnsetRegionSize();
    }

    unsigned long R = 0;
    unsigned long Z = 0;
};

// The same geometry over a real new pack of four disks (LDs 0 to 3 in slots 0 to 3), whose members
// go missing as hot plug hears their disks go.
class ZoneGeometryOnAPack : public kovtest::JournalBoxTest,
                            public testing::WithParamInterface<unsigned long> {
  protected:
    void SetUp() override {
        JournalBoxTest::SetUp();
        // Has to precede the size calls below, because starting the pack sets a region size of its
        // own.
        mPack.emplace().start({0, 1, 2, 3});
        R = GetParam();
        Z = 24 * R;
        SystemDrivePackInfo.UnsetRegionSize();  // the pack's small regions give way to the test's
        SystemDrivePackInfo.SetRegionSize(static_cast<uint32_t>(R));
        SystemDrivePackInfo.SetZoneSize(static_cast<uint32_t>(Z));
    }
    void TearDown() override {
        SystemDrivePackInfo.UnsetZoneSize();
        J2Manager::GetInstance()->updateCriticalDiskMap(0);  // a pulled slot must not stop the spill
        mPack.reset();
        JournalBoxTest::TearDown();
    }

    // The members' disks pulled, the pack hearing of each: the LDs stay members without a disk.
    void setMissing(std::initializer_list<unsigned short> disks) {
        // An ASSERT that fails here leaves only this helper, not the calling test. The disk is
        // pulled before the pack is told, so the pack finds it gone when it handles the removal.
        for (unsigned short ld : disks) {
            unsigned short slot = 99;
            ASSERT_EQ(DiskPackManager::GetInstance()->getSlotNum(ld, slot), StatusCode::Success);
            kovtest::pullUnderThePack(slot);
            DiskPackManager::GetInstance()->hotPlug(slot, DiskPackManager::REMOVE);
        }
    }

    std::optional<kovtest::SmallRegionMembers> mPack;
    unsigned long R = 0;
    unsigned long Z = 0;
};

// The tests express offsets in R, so the same expected slots must come out for both sizes.
INSTANTIATE_TEST_SUITE_P(RegionSizes, ZoneGeometry, testing::Values(kDemoRegion, kFullRegion));
INSTANTIATE_TEST_SUITE_P(RegionSizes, ZoneGeometryOnAPack, testing::Values(kDemoRegion, kFullRegion));

TEST(ZoneTableEntryTest, TheRecordIsPackedLittleEndian) {
    Entry entry;
    entry.ZoneNumber = 5;
    entry.Redundancy = Kind::Mirrored;
    for (unsigned slot = 0; slot < 48; ++slot) {
        entry.LogicalDisk[slot] = static_cast<uint16_t>(slot / 24);
        // The second copy's regions start at 200 so that slot 24 (200, 0xC8) cannot be confused
        // with slot 0 (100, 0x64) in the bytes below.
        entry.Region[slot] = slot < 24 ? 100 + slot : 200 + slot - 24;
    }
    entry.StateFlags = Entry::InUse | Entry::InitializationComplete | Entry::MirrorOnly;
    unsigned char bytes[sizeof(Entry)];
    std::memcpy(bytes, &entry, sizeof bytes);

    // Returned as int so that a failed comparison prints numbers rather than characters.
    auto at = [&](size_t offset, size_t length) {
        return std::vector<int>(bytes + offset, bytes + offset + length);
    };
    // Zone number 5, then the kind, Mirrored being stored as 2, each in four bytes with the lowest
    // first.
    EXPECT_EQ(at(0, 8), (std::vector<int>{0x05, 0, 0, 0, 0x02, 0, 0, 0}));
    // The disks start at byte 8 with two bytes per slot: 8 + 24 * 2 = 56.
    EXPECT_EQ(at(56, 2), (std::vector<int>{0x01, 0}));  // slot 24's disk
    // The regions follow the 72 disk numbers: 8 + 72 * 2 = 152, where slot 0's region 100 lies.
    EXPECT_EQ(at(152, 4), (std::vector<int>{0x64, 0, 0, 0}));
    // Four bytes per region: 152 + 24 * 4 = 248.
    EXPECT_EQ(at(248, 4), (std::vector<int>{0xC8, 0, 0, 0}));  // slot 24's region
    // The state flags follow the 72 regions: 152 + 72 * 4 = 440.
    EXPECT_EQ(at(440, 4), (std::vector<int>{0x15, 0, 0, 0}));
    // Slots past the 48 that Mirrored uses were never assigned, so a new record must start with
    // them zeroed.
    for (unsigned slot = 48; slot < Entry::kSlots; ++slot) {
        EXPECT_EQ(entry.LogicalDisk[slot], 0u) << slot;
        EXPECT_EQ(entry.Region[slot], 0u) << slot;
    }
}

TEST(ZoneTableEntryTest, MatchesIgnoresOnlyTheLastWriteTime) {
    Entry const original = makeEntry(Kind::HStripe3, 9, [](unsigned slot) { return slot % 3; });
    Entry other = original;
    EXPECT_EQ(std::memcmp(&other, &original, sizeof other), 0) << "copies are whole";
    other.LastWrittenTimestamp = 77;
    EXPECT_TRUE(other.Matches(original));
    // Differs in one flag as well as in the time, so the mismatch must come from the flag.
    other.StateFlags = uint32_t(other.StateFlags) | Entry::Preinitialized;
    EXPECT_FALSE(other.Matches(original));
    other = original;
    // Slot 35 is the last of HStripe3's 36, so the comparison has to reach the end of the used
    // slots.
    other.Region[35] = 1;
    EXPECT_FALSE(other.Matches(original));
}

// Every column of the kinds' table, and the value no kind has.
TEST_P(ZoneGeometry, TheKindsTable) {
    // w is the stripe width with redundancy and dw the part of it that holds data. Apart from
    // None, whose width is 0, slots = 24 * w / dw: HStripe4 has 24 * 4 / 3 = 32 and Mirrored3 24 *
    // 3 / 1 = 72. The boundary is counted in regions, and equals dw for the HStripe and DRStripe
    // kinds because their data columns are interleaved.
    struct Row {
        Kind kind;
        char const* name;
        unsigned w, dw, slots, boundaryRegions;
        bool dual;
        unsigned rank;
    };
    Row const rows[] = {
        {Kind::None, "None", 0, 1, 24, 1, false, 0},
        {Kind::SelfMirrored, "SelfMirrored", 1, 1, 48, 1, false, 1},
        {Kind::Mirrored, "Mirrored", 2, 1, 48, 1, false, 2},
        {Kind::VStripe3, "VStripe3", 3, 2, 36, 1, false, 4},
        {Kind::VStripe4, "VStripe4", 4, 3, 32, 1, false, 5},
        {Kind::VStripe5, "VStripe5", 5, 4, 30, 1, false, 6},
        {Kind::VStripe7, "VStripe7", 7, 6, 28, 1, false, 7},
        {Kind::HStripe3, "HStripe3", 3, 2, 36, 2, false, 8},
        {Kind::HStripe4, "HStripe4", 4, 3, 32, 3, false, 9},
        {Kind::HStripe5, "HStripe5", 5, 4, 30, 4, false, 10},
        {Kind::HStripe7, "HStripe7", 7, 6, 28, 6, false, 11},
        {Kind::HStripe9, "HStripe9", 9, 8, 27, 8, false, 12},
        {Kind::Mirrored3, "Mirrored3", 3, 1, 72, 1, true, 3},
        {Kind::DRStripe4, "DRStripe4", 4, 2, 48, 2, true, 13},
        {Kind::DRStripe5, "DRStripe5", 5, 3, 40, 3, true, 14},
        {Kind::DRStripe6, "DRStripe6", 6, 4, 36, 4, true, 15},
        {Kind::DRStripe8, "DRStripe8", 8, 6, 32, 6, true, 16},
        {Kind::DRStripe10, "DRStripe10", 10, 8, 30, 8, true, 17},
    };
    for (Row const& row : rows) {
        Entry entry;
        entry.Redundancy = row.kind;
        std::ostringstream name;
        Entry::DecodeRedundancyType(name, row.kind);
        EXPECT_EQ(name.str(), row.name);
        EXPECT_EQ(entry.GetStripeWidth(), row.w) << row.name;
        EXPECT_EQ(entry.GetStripeDataWidth(), row.dw) << row.name;
        EXPECT_EQ(entry.GetRegionCount(), row.slots) << row.name;
        EXPECT_EQ(entry.GetRegionBoundary(), row.boundaryRegions * R) << row.name;
        EXPECT_EQ(entry.DualRedundancy(), row.dual) << row.name;
        // The rank is looked up by the kind's value but does not follow the table's order:
        // Mirrored3 ranks 3, between Mirrored and VStripe3.
        EXPECT_EQ(ZoneTable::RedundancyOrder[row.kind], row.rank) << row.name;
    }

    // No kind chosen: every column 0, each after the error trace.
    Entry unchosen;
    testing::internal::CaptureStdout();
    EXPECT_EQ(unchosen.GetRegionCount(), 0u);
    EXPECT_EQ(unchosen.GetStripeWidth(), 0u);
    EXPECT_EQ(unchosen.GetRegionBoundary(), 0u);
    EXPECT_FALSE(unchosen.DualRedundancy());
    // The one answer here that is not 0 or false: a walk by NextRegionDelta still moves forward on
    // a record without a kind.
    EXPECT_EQ(unchosen.NextRegionDelta(0), R);
    unsigned int slot = kNoSlot;
    EXPECT_EQ(unchosen.CalculateDataRegion(0, slot), StatusCode(StatusCode::BadMetadata));
    // On BadMetadata the output slot keeps the value the caller gave it.
    EXPECT_EQ(slot, kNoSlot);
    std::string const traces = capturedStdout();
    // File name and message are searched for separately, so whatever the trace prints between them
    // is not pinned down.
    EXPECT_NE(traces.find("ZoneTable.cpp:"), std::string::npos) << traces;
    EXPECT_NE(traces.find(" Unsupported redundancy type\n"), std::string::npos) << traces;
    EXPECT_NE(traces.find(" NextRegionDelta: Unsupported redundancy type\n"), std::string::npos) << traces;

    std::ostringstream unknown;
    // The unknown value is printed as a signed number, so all bits set reads -1.
    Entry::DecodeRedundancyType(unknown, static_cast<Kind>(0xFFFFFFFF));
    EXPECT_EQ(unknown.str(), "*** ERROR - UNKNOWN REDUNDANCYTYPE (-1) ***");
}

TEST_P(ZoneGeometry, SlotsOfTheWorkedCases) {
    struct Case {
        Kind kind;
        uint32_t zone;
        unsigned long offset;
        unsigned data, first, second;  // kNoSlot: the kind has no such slot
    };
    // In HStripe4, a group of 3 data regions is interleaved in strips of 4096 bytes over 3 columns
    // of 8 slots. Offset 3R + 0x1000 is group 1, strip 1, so the data is in slot 1 * 8 + 1 = 9 and
    // the parity in 24 + 1 = 25. DRStripe5 at 21R + 0x2000 is group 7, column 2: data 2 * 8 + 7 =
    // 23, then 24 + 7 = 31 and 32 + 7 = 39. VStripe3 is not interleaved: region 13 is slot 13,
    // with parity in 24 + 13 % 12 = 25.
    Case const cases[] = {
        {Kind::Mirrored, 7, 5 * R + 100, 29, 5, kNoSlot},
        {Kind::Mirrored, 10, 3 * R, 3, 27, kNoSlot},  // even zones take their data from group 0
        {Kind::Mirrored, 11, 3 * R, 27, 3, kNoSlot},
        {Kind::Mirrored3, 8, 2 * R, 50, 2, 26},
        {Kind::SelfMirrored, 4, 23 * R + 5, 23, 47, kNoSlot},
        {Kind::None, 3, 6 * R, 6, 6, kNoSlot},
        {Kind::HStripe4, 2, 0x5000, 16, 24, kNoSlot},
        {Kind::HStripe4, 2, 3 * R + 0x1000, 9, 25, kNoSlot},
        {Kind::HStripe9, 2, 8 * R - 4096, 21, 24, kNoSlot},
        {Kind::HStripe9, 2, 8 * R, 1, 25, kNoSlot},
        {Kind::DRStripe4, 2, 2 * R + 0x3000, 13, 25, 37},
        {Kind::DRStripe5, 2, 21 * R + 0x2000, 23, 31, 39},
        {Kind::VStripe3, 2, 13 * R, 13, 25, kNoSlot},
        {Kind::VStripe5, 2, 13 * R, kNoSlot, 24 + 13 % 6, kNoSlot},  // no data slot
    };
    for (Case const& c : cases) {
        Entry const entry = makeEntry(c.kind, c.zone, diskPer24);
        std::ostringstream name;
        Entry::DecodeRedundancyType(name, c.kind);
        std::string const what =
            name.str() + " zone " + std::to_string(c.zone) + " offset " + std::to_string(c.offset);
        using Calc = StatusCode (Entry::*)(unsigned long, unsigned int&) const;
        // Member pointers let one loop ask for all three slots, in the order of the expected array
        // below.
        Calc const calcs[] = {&Entry::CalculateDataRegion, &Entry::CalculatePrimaryRedundancyRegion,
                              &Entry::CalculateSecondaryRedundancyRegion};
        unsigned const expected[] = {c.data, c.first, c.second};
        // Kinds without a requested slot print an error trace, which is kept out of the test's
        // output.
        testing::internal::CaptureStdout();
        for (int i = 0; i < 3; ++i) {
            unsigned int slot = kNoSlot;
            StatusCode const status = (entry.*calcs[i])(c.offset, slot);
            EXPECT_EQ(slot, expected[i]) << what << " copy " << i;
            // A slot that stays at kNoSlot must come with BadMetadata, so the status and the
            // untouched output are checked as a pair.
            EXPECT_EQ(status, expected[i] == kNoSlot ? StatusCode(StatusCode::BadMetadata)
                                                     : StatusCode(StatusCode::Success))
                << what << " copy " << i;
        }
        capturedStdout();
    }

    // An unusable slot is still named.
    Entry entry = makeEntry(Kind::Mirrored, 7, diskPer24);
    // Zone 7 is odd, so its data at region 5 comes from the second copy, slot 24 + 5 = 29, which
    // is the one spoiled.
    entry.Region[29] = 0;
    unsigned int slot = kNoSlot;
    EXPECT_EQ(entry.CalculateDataRegion(5 * R, slot), StatusCode(StatusCode::ZM_UnusableRegion));
    EXPECT_EQ(slot, 29u);
}

// Every walk takes 24 steps, meets each data slot once and names every slot of the record.
TEST_P(ZoneGeometry, TheWalkVisitsEverySlot) {
    // Runs over the raw values because an enum cannot be incremented. DRStripe10 is taken as the
    // highest kind.
    for (uint32_t kind = Kind::None; kind <= Kind::DRStripe10; ++kind) {
        if (kind == Kind::VStripe5 || kind == Kind::VStripe7) {
            continue;  // no data slots
        }
        Entry const entry = makeEntry(static_cast<Kind>(kind), 13, diskPer24);
        std::multiset<unsigned> data;
        std::set<unsigned> named;
        unsigned positions = 0;
        // The step cannot simply be R for the striped kinds. R is a multiple of three 4096-byte
        // strips, so in HStripe4 the offsets 0, R and 2R all fall in column 0 of group 0 and would
        // name slot 0 three times. A step of 0 would never end the loop.
        for (unsigned long o = 0; o < Z; o += entry.NextRegionDelta(o)) {
            ++positions;
            unsigned int slot;
            ASSERT_EQ(entry.CalculateDataRegion(o, slot), StatusCode(StatusCode::Success));
            data.insert(slot);
            named.insert(slot);
            ASSERT_EQ(entry.CalculatePrimaryRedundancyRegion(o, slot), StatusCode(StatusCode::Success));
            named.insert(slot);
            if (entry.DualRedundancy()) {
                ASSERT_EQ(entry.CalculateSecondaryRedundancyRegion(o, slot), StatusCode(StatusCode::Success));
                named.insert(slot);
            }
        }
        EXPECT_EQ(positions, 24u) << kind;
        EXPECT_EQ(data.size(), 24u) << kind;
        // The multiset counts repeats and the set drops them; 24 in both means that no data slot
        // came up twice.
        EXPECT_EQ(std::set<unsigned>(data.begin(), data.end()).size(), 24u) << kind;
        EXPECT_EQ(named.size(), entry.GetRegionCount()) << kind;
        // As many distinct slots as the record has, with the highest being count - 1, means that
        // exactly 0 to count - 1 were named.
        EXPECT_EQ(*named.rbegin(), entry.GetRegionCount() - 1) << kind;
    }
}

TEST_P(ZoneGeometryOnAPack, DisksUsedMissingAndCritical) {
    // Mirrored on disks 0 and 1.
    Entry mirrored = makeEntry(Kind::Mirrored, 2, diskPer24);
    EXPECT_TRUE(mirrored.UsesDisk(0));
    EXPECT_TRUE(mirrored.UsesDisk(1));
    EXPECT_FALSE(mirrored.UsesDisk(2));
    EXPECT_FALSE(mirrored.IsDegraded());
    EXPECT_FALSE(mirrored.UsesMissingDisk());
    EXPECT_FALSE(mirrored.DiskIsCritical(0));
    EXPECT_FALSE(mirrored.DiskIsCritical(2)) << "not used";

    // The first slot of copy 1 unusable: losing disk 0 would lose data.
    mirrored.Region[24] = 0;
    EXPECT_TRUE(mirrored.IsDegraded());
    EXPECT_TRUE(mirrored.HasUnusableRegions());
    EXPECT_TRUE(mirrored.DiskIsCritical(0));
    EXPECT_FALSE(mirrored.DiskIsCritical(1));
    mirrored.LogicalDisk[24] = 3;
    EXPECT_TRUE(mirrored.UsesDisk(3)) << "an unusable slot still counts";
    // Put back so that all of copy 1 lies on disk 1 again before that disk is pulled.
    mirrored.LogicalDisk[24] = 1;

    // Disk 1 missing. The walk ends at the first slot that is not usable, so while that is the
    // first position the missing disk goes unseen.
    setMissing({1});
    EXPECT_FALSE(mirrored.UsesMissingDisk());
    // The region makeEntry gave this slot, 100 + 24, so the walk gets past the first position and
    // meets the missing disk.
    mirrored.Region[24] = 124;
    EXPECT_TRUE(mirrored.UsesMissingDisk());
    EXPECT_TRUE(mirrored.IsDegraded());
    // A missing disk does not make its regions unusable: this query looks at the record alone,
    // while IsDegraded counts both conditions.
    EXPECT_FALSE(mirrored.HasUnusableRegions());
    EXPECT_TRUE(mirrored.DiskIsCritical(0));

    // Dual redundancy survives one lost disk (1, missing), not two.
    Entry mirrored3 = makeEntry(Kind::Mirrored3, 2, diskPer24);
    // Disk 1 is missing already, yet the third copy on disk 2 would still hold every position.
    EXPECT_FALSE(mirrored3.DiskIsCritical(0));
    mirrored3.LogicalDisk[60] = 3;
    // Slot 60 is position 12 of the third copy. Its second copy, slot 36, is on missing disk 1, so
    // slot 12 on disk 0 is the last one left.
    mirrored3.Region[60] = 0;
    EXPECT_TRUE(mirrored3.DiskIsCritical(0));

    // HStripe3 over disks 0, 2 and 3 (columns 0, 1 and P): critical once another is missing.
    Entry striped = makeEntry(Kind::HStripe3, 2, [](unsigned slot) { return slot < 12 ? 0 : 1 + slot / 12; });
    EXPECT_FALSE(striped.DiskIsCritical(0)) << "the missing disk 1 is not used";
    // Disk 3 holds the parity, so without it the loss of disk 0 could not be rebuilt.
    setMissing({3});
    EXPECT_TRUE(striped.UsesMissingDisk());
    EXPECT_TRUE(striped.DiskIsCritical(0));
    EXPECT_FALSE(striped.DiskIsCritical(1)) << "not used";
}

TEST_P(ZoneGeometryOnAPack, LostMembersOfALine) {
    Entry none = makeEntry(Kind::None, 2, diskPer24);
    // Without redundancy the answer is 1 even though nothing is lost.
    EXPECT_EQ(none.IsDegradedRegion(0, 0), 1u);

    Entry mirrored = makeEntry(Kind::Mirrored, 2, diskPer24);
    EXPECT_EQ(mirrored.IsDegradedRegion(3 * R, 0), 0u);
    setMissing({1});
    EXPECT_EQ(mirrored.IsDegradedRegion(3 * R, 0), 1u) << "the other copy's disk is missing";
    // The answer counts the lost members other than the copy asked about. Copy 1 is the missing
    // one here, and copy 0 is whole.
    EXPECT_EQ(mirrored.IsDegradedRegion(3 * R, 1), 0u);
    // A disk that is no longer a member does not count as missing. The striped records below put
    // slots on disk 1 and expect 0 for their whole groups, which would fail if it were merely
    // pulled.
    ASSERT_EQ(DiskPackManager::GetInstance()->deleteLogicalDisk(1), StatusCode::Success);  // gone for good
    testing::internal::CaptureStdout();
    // Only copies 0 to 2 exist; any larger answer than a line can lose, here 100, marks the bad
    // argument.
    EXPECT_EQ(mirrored.IsDegradedRegion(3 * R, 3), 100u);
    EXPECT_NE(capturedStdout().find(" IsDegradedRegion: unknown dataCopy 3\n"), std::string::npos);

    // Both copies of a SelfMirrored line are members: with copy 1 lost, copy 0 is the last one.
    Entry self = makeEntry(Kind::SelfMirrored, 2, [](unsigned) { return 0; });
    self.Region[24 + 5] = 0;
    EXPECT_EQ(self.IsDegradedRegion(5 * R, 0), 1u);
    EXPECT_EQ(self.IsDegradedRegion(5 * R, 1), 0u);
    EXPECT_EQ(self.IsDegradedRegion(6 * R, 0), 0u);

    // HStripe4, group 1 (slots 1, 9, 17 and P 25): an unusable column and P on a missing disk.
    Entry striped = makeEntry(Kind::HStripe4, 2, [](unsigned slot) { return slot / 8; });
    striped.Region[9] = 0;
    // Group 0 covers the first three regions of the zone, one per data column, so group 1 starts
    // at 3R.
    unsigned long const group1 = 3 * R;
    EXPECT_EQ(striped.IsDegradedRegion(group1, 0), 1u) << "column 0 sees column 1";
    // One strip of 4096 bytes further on, the offset falls in column 1, whose own slot 9 is the
    // lost one.
    EXPECT_EQ(striped.IsDegradedRegion(group1 + 4096, 0), 0u) << "column 1 itself is not counted";
    EXPECT_EQ(striped.IsDegradedRegion(0, 1), 0u) << "group 0 is whole";
    setMissing({3});
    EXPECT_EQ(striped.IsDegradedRegion(group1, 0), 2u);
    // Copy 1 is the parity itself, now on a missing disk, so only column 1 is counted.
    EXPECT_EQ(striped.IsDegradedRegion(group1, 1), 1u);

    // DRStripe4 (G 12): Q of group 1 is slot 37; a line with a lost data column and a lost P.
    Entry dual = makeEntry(Kind::DRStripe4, 2, [](unsigned slot) { return 5 + slot / 12; });
    dual.Region[1] = 0;
    dual.Region[25] = 0;
    // Copy 2 asks from Q's side, which sees both the lost data column in slot 1 and the lost P in
    // slot 25.
    EXPECT_EQ(dual.IsDegradedRegion(2 * R, 2), 2u);
    EXPECT_EQ(dual.IsDegradedRegion(2 * R, 0), 1u) << "the asked copy itself is not counted";

    // VStripe3: data regions 1 and 13 share parity region 25.
    Entry vstripe = makeEntry(Kind::VStripe3, 2, diskPer24);
    vstripe.Region[13] = 0;
    EXPECT_EQ(vstripe.IsDegradedRegion(1 * R, 0), 1u);
    // Region 2 shares its line with region 14 and parity 26, none of which were touched.
    EXPECT_EQ(vstripe.IsDegradedRegion(2 * R, 0), 0u);
}

TEST_P(ZoneGeometry, RegionsPerDiskAndTheirRelease) {
    Entry empty;
    empty.Redundancy = Kind::Mirrored;
    EXPECT_FALSE(empty.HasRegions());
    // Slot 0 stays empty, so HasRegions has to look past the first slot.
    empty.LogicalDisk[1] = 2;
    empty.Region[1] = 17;
    EXPECT_TRUE(empty.HasRegions());

    Entry entry = makeEntry(Kind::HStripe3, 2, [](unsigned slot) { return slot / 12; });  // disks 0, 1, 2
    entry.Region[5] = 0;
    unsigned long counts[16];
    // Filled with a value no count here can have, so the 0 expected for disk 3 proves that the
    // call clears the array itself.
    std::fill(std::begin(counts), std::end(counts), 9);
    entry.GetRegionsPerLogicalDisk(counts);
    EXPECT_EQ(counts[0], 12u) << "unusable slots count";
    EXPECT_EQ(counts[1], 12u);
    EXPECT_EQ(counts[2], 12u);
    EXPECT_EQ(counts[3], 0u);
}

TEST_P(ZoneGeometry, ThePrinter) {
    Entry fresh;
    std::ostringstream out;
    // The stream is switched to hex beforehand, yet the unset kind must print as decimal 18.
    out << std::hex << fresh;
    EXPECT_EQ(out.str(),
              "TableEntry: Zone=  0 Redundancy:*** ERROR - UNKNOWN REDUNDANCYTYPE (18) *** NotInUse "
              "InitializationIncomplete\n"
              "  LastWrittenTimestamp = 0\n"
              "     Has no Regions allocated\n");
    EXPECT_EQ(out.flags() & std::ios::basefield, std::ios::hex) << "the stream's format is kept";

    Entry entry = makeEntry(Kind::None, 12, [](unsigned slot) { return slot % 3; });
    // InitializationComplete is left out, so the text says InitializationIncomplete beside
    // Initializing. InUse prints no word of its own; only its absence shows, as NotInUse.
    entry.StateFlags =
        Entry::InUse | Entry::Preinitialized | Entry::Initializing | Entry::MirrorOnly | Entry::Metadata;
    entry.LastWrittenTimestamp = 4711;
    entry.Region[0] = 0;
    entry.Region[1] = 7;
    std::string slots;
    // Builds the expected list with twelve slots to a line, each as disk:region with at least two
    // digits for the region: slot 0 gives 0:00, slot 1 gives 1:07 and slot 2 gives 2:102.
    for (unsigned slot = 0; slot < 24; ++slot) {
        if (slot % 12 == 0) {
            slots += "\n    ";
        }
        unsigned const region = slot == 0 ? 0 : slot == 1 ? 7 : 100 + slot;
        slots += " " + std::to_string(slot % 3) + ":" + (region < 10 ? "0" : "") + std::to_string(region);
    }
    std::ostringstream printed;
    printed << entry;
    EXPECT_EQ(printed.str(),
              "TableEntry: Zone= 12 Redundancy:None Preinitialized Initializing InitializationIncomplete "
              "MirrorOnly Metadata\n  LastWrittenTimestamp = 4711" +
                  slots + "\n");
}

}  // namespace
