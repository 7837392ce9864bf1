// The DIS record: its sector image against a golden sector, the placement of its three ranges, the
// reader that finds a disk's newest copy among them, the writer of one member through the journal
// or straight to the disk, and the removal of a slot's disk.
#include <gmock/gmock.h>

#include <array>
#include <memory>
#include <optional>
#include <sstream>

#include "diskpack/DiskPackFixture.h"
#include "platform/SataDriver.h"
#include "support/RegionDisks.h"
#include "util/ErrorInjection/ErrorInjection.h"

using testing::HasSubstr;

namespace {

using Container = DIS::LogicalDiskContainer;

// LD 3 of pack 0x12345678/0x9ABCDEF0, generation 7, members 0, 1 and 3, LD 1 critical, iteration
// 42, region-manager metadata at 0x1000 and 0x2000, laid out by hand with both CRCs.
std::array<uint8_t, 512> goldenSector() {
    struct Word {
        size_t offset;
        uint32_t value;
    };
    static constexpr Word kWords[] = {
        {0x00, 0xFEEDBEEF}, {0x04, 16},     {0x08, 14},         {0x10, 0x12345678}, {0x14, 0x9ABCDEF0},
        {0x18, 7},          {0x1C, 0x0B},   {0x20, 0x02},       {0x44, 3},          {0x48, 0x8},
        {0x50, 42},         {0x54, 0x1000}, {0x58, 0x2000},     {0x5C, 0xDEADC01D}, {0x60, 0x557457F2},
        {0x64, 0xFACEBEAD}, {0x68, 1},      {0x6C, 0xD0D896FD},
    };
    std::array<uint8_t, 512> s{};
    for (Word const& word : kWords) {
        for (size_t i = 0; i < 4; ++i) {
            s[word.offset + i] = uint8_t(word.value >> (8 * i));
        }
    }
    std::memcpy(&s[0x24], "Golden pack", 11);
    std::memcpy(&s[0x70], "NOT EXPUNGED", 12);
    return s;
}

void setGoldenGlobal(DIS& dis) {
    dis.globalDis.packId = DiskPackId(0x12345678, 0x9ABCDEF0);
    dis.globalDis.generation = 7;
    dis.globalDis.logicalDisks = 0x0B;
    dis.globalDis.criticalDisks = 0x02;
    std::memset(dis.globalDis.name, 0, DIS::kNameChars);
    std::strcpy(dis.globalDis.name, "Golden pack");
}

std::array<uint8_t, 512> scratchOf(DIS const& dis) {
    std::array<uint8_t, 512> bytes;
    std::memcpy(bytes.data(), dis.scratch, 512);
    return bytes;
}

TEST(DISSector, TheImageOfARecordIsTheGoldenSectorWithBothChecksums) {
    DIS dis;
    setGoldenGlobal(dis);
    Container ld;
    ld.setLdNumber(3);
    ld.localDis.iteration = 42;
    ld.localDis.rmLBA[0] = 0x1000;
    ld.localDis.rmLBA[1] = 0x2000;
    dis.buildSector(ld);
    EXPECT_EQ(scratchOf(dis), goldenSector());
    EXPECT_EQ(uint32_t(ld.localDis.checksum), 0x557457F2u);
    EXPECT_EQ(uint32_t(ld.extension.extChecksum), 0xD0D896FDu);
}

TEST(DISSector, TheRangesLieAtTheStartTheRoundedMiddleAndTheEnd) {
    struct Case {
        uint32_t sectors;
        uint32_t middle;
    };
    for (Case const c : {Case{1000000, 483840}, Case{131072, 53760}, Case{53760, 26880}, Case{53759, 0}}) {
        Container ld;
        ld.placeRanges(c.sectors);
        EXPECT_EQ(ld.rangeStart(0), 0u);
        EXPECT_EQ(ld.disRangeEnd[0], 128u);
        EXPECT_EQ(ld.rangeStart(1), c.middle) << c.sectors;
        EXPECT_EQ(ld.disLBA[1], c.middle);
        EXPECT_EQ(ld.rangeStart(2), c.sectors - 128);
        EXPECT_EQ(ld.disRangeEnd[2], c.sectors);
    }
}

// The "state" output's dump of a record: the global part and flags, then each container.
TEST(DISSector, TheDumpShowsTheRecordAndEachContainerWithTheirFlags) {
    DIS dis;
    setGoldenGlobal(dis);
    dis.flags = DIS::DIS_NEEDS_REPAIR | DIS::DIS_UPDATE_GLOBAL;
    auto* const ld = new Container;
    ld->setLdNumber(2);
    ld->slot = 1;
    ld->localDis.iteration = 5;
    ld->localDis.rmLBA[0] = 0x10;
    ld->localDis.rmLBA[1] = 0x20;
    ld->setFlags(DIS::DIS_NEEDS_REPAIR | DIS::DIS1_BAD | DIS::DIS_RANGE2_BAD | DIS::DIS_EXPUNGED);
    ld->delayedExpunge = true;
    ld->placeRanges(131072);
    dis.ldTable[2] = ld;
    std::ostringstream out;
    out << dis;
    EXPECT_EQ(
        out.str(),
        "sig0\t\t: 0xfeedbeef\nversion\t\t: 16\nlayout\t\t: 14\nPackID\t\t: 0x123456789abcdef0\n"
        "generation\t: 7\nlogicalDisks\t: 0xb\ncritcalDisks\t: 0x2\nname\t\t: Golden pack\n"
        "flags\t\t: 0x40000100\n\t=> DIS_NEEDS_REPAIR\n\t=> DIS_UPDATE_GLOBAL\n\n\n"
        "Logical Disk #2, slot #1\n--------------------------\n\n"
        "LD BM\t\t: 0x4\nDIS iteration\t: 5\nRM LBA [0]\t: 0x10\nRM LBA [1]\t: 0x20\n"
        "sig1\t\t: 0xdeadc01d\nchecksum\t: 0x0\nflags\t\t: 0xc0000022\n"
        "\t=> DIS_NEEDS_REPAIR: DIS1_BAD\n\t=> DIS_RANGE_BAD_MASK:: DIS_RANGE2_BAD\n"
        "\t=> DIS_EXPUNGED\n\t DELAYED EXPUNGE FLAG\n\n"
        "DIS LBAs\t: 0x0/0xd200/0x1ff80\nDIS LBA start\t: 0x0/0xd200/0x1ff80\n"
        "DIS LBA end\t: 0x80/0xd280/0x20000\n\n"
        "Ext sig3\t: 0xfacebead\nExt version\t: 1\nExpunge reason\t: NOT EXPUNGED\nExt checksum\t: 0x0\n\n"
        "\n");
    ld->clearFlags(DIS::DIS_NEEDS_REPAIR);
    std::ostringstream unsynced;
    unsynced << *ld;
    EXPECT_THAT(unsynced.str(), HasSubstr("\t** DIS BAD bits [0x2] out of sync with repair flag\n"));
}

class DISDiskTest : public DiskPackTest {
  protected:
    static constexpr int kSlot = 1;
    uint32_t rangeStart(unsigned range) const {
        Container ld;
        ld.placeRanges(kDiskSectors);
        return ld.rangeStart(range);
    }

    // A valid copy of LD 2 of the golden pack with this iteration and generation.
    struct Copy {
        uint32_t iteration;
        uint32_t generation = 7;
        uint32_t version = 16;
        uint32_t layout = 14;
        uint32_t flags = 0;
        uint16_t ld = 2;
    };
    static std::array<uint8_t, 512> sectorOf(Copy const& copy) {
        DIS dis;
        setGoldenGlobal(dis);
        dis.globalDis.generation = copy.generation;
        dis.globalDis.version = copy.version;
        dis.globalDis.layout = copy.layout;
        Container ld;
        ld.localDis.ldNumber = copy.ld;
        ld.localDis.logicalDiskBm = 1u << (copy.ld & 31);
        ld.localDis.iteration = copy.iteration;
        ld.localDis.flags = copy.flags;
        dis.buildSector(ld);
        return scratchOf(dis);
    }
    void put(unsigned range, uint32_t offset, Copy const& copy) {
        putSector(kSlot, rangeStart(range) + offset, sectorOf(copy).data());
    }

    // discoverDis of the slot; the container through `ld`, owned by the answer when there is one.
    std::unique_ptr<DIS> discover(Container*& ld) {
        return std::unique_ptr<DIS>(dpm->discoverDis(kSlot, &ld));
    }
};

// The golden sector in all three ranges reads back as the record it stands for and is rebuilt
// from it byte for byte.
TEST_F(DISDiskTest, TheGoldenSectorRoundTripsThroughTheDisk) {
    std::array<uint8_t, 512> const golden = goldenSector();
    for (unsigned range = 0; range < 3; ++range) {
        putSector(kSlot, rangeStart(range), golden.data());
    }
    Container* ld = nullptr;
    std::unique_ptr<DIS> const dis = discover(ld);
    ASSERT_NE(dis, nullptr);
    ASSERT_EQ(dis->ldTable[3], ld);
    EXPECT_EQ(dis->globalDis.packId, DiskPackId(0x12345678, 0x9ABCDEF0));
    EXPECT_EQ(uint32_t(dis->globalDis.generation), 7u);
    EXPECT_EQ(uint32_t(ld->localDis.iteration), 42u);
    EXPECT_EQ(uint32_t(ld->localDis.rmLBA[1]), 0x2000u);
    EXPECT_EQ(ld->getFlags(), 0u);
    EXPECT_EQ(ld->slot, kSlot);
    EXPECT_EQ(dis->flags, 0u);
    dis->buildSector(*ld);
    EXPECT_EQ(scratchOf(*dis), golden);
}

// Which copy discovery keeps and which ranges it flags, over the copies put into the three ranges.
TEST_F(DISDiskTest, DiscoveryKeepsTheNewestCopyAndFlagsTheRangesToRepair) {
    uint32_t const bad012 = DIS::DIS0_BAD | DIS::DIS1_BAD | DIS::DIS2_BAD;
    struct Case {
        char const* what;
        std::optional<Copy> copies[3];
        uint32_t iteration;
        uint32_t generation;  // tells equal iterations apart
        uint32_t badBits;
    };
    Case const cases[] = {
        {"5, 7, 6", {Copy{5}, Copy{7, 8}, Copy{6}}, 7, 8, DIS::DIS0_BAD | DIS::DIS2_BAD},
        {"5, none, 7", {Copy{5}, std::nullopt, Copy{7, 9}}, 7, 9, DIS::DIS1_BAD},
        {"equal iterations", {Copy{4, 1}, Copy{4, 2}, Copy{4, 3}}, 4, 1, 0},
        {"versions 15 and 17 are no DIS",
         {Copy{3, 7, 15}, Copy{3}, Copy{3, 7, 17}},
         3,
         7,
         DIS::DIS0_BAD | DIS::DIS2_BAD},
        {"an LD number above 15 is no DIS",
         {Copy{8}, Copy{9, 7, 16, 14, 0, 16}, Copy{8}},
         8,
         7,
         DIS::DIS1_BAD},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<uint8_t, 512> const zero{};
        for (unsigned range = 0; range < 3; ++range) {
            putSector(kSlot, rangeStart(range),
                      c.copies[range] ? sectorOf(*c.copies[range]).data() : zero.data());
        }
        mCache->ClearSet(kSlot);
        Container* ld = nullptr;
        std::unique_ptr<DIS> const dis = discover(ld);
        ASSERT_NE(dis, nullptr);
        EXPECT_EQ(uint32_t(ld->localDis.iteration), c.iteration);
        EXPECT_EQ(uint32_t(dis->globalDis.generation), c.generation);
        EXPECT_EQ(ld->getFlags() & bad012, c.badBits);
        EXPECT_EQ(ld->hasFlags(DIS::DIS_NEEDS_REPAIR), c.badBits != 0);
        EXPECT_EQ((dis->flags & DIS::DIS_NEEDS_REPAIR) != 0, c.badBits != 0);
    }
}

// Within one range the last valid copy met wins among equals, and the range's copy address always
// ends on the last valid copy, even an older one that the next write will overwrite.
TEST_F(DISDiskTest, WithinARangeTheLastValidCopyMarksWhereTheNextWriteGoes) {
    put(0, 0, Copy{6, 1});
    put(0, 5, Copy{6, 2});
    put(0, 9, Copy{2, 3});
    Container* ld = nullptr;
    std::unique_ptr<DIS> const dis = discover(ld);
    ASSERT_NE(dis, nullptr);
    EXPECT_EQ(uint32_t(dis->globalDis.generation), 2u);
    EXPECT_EQ(uint32_t(ld->localDis.iteration), 6u);
    EXPECT_EQ(ld->disLBA[0], rangeStart(0) + 9);
    EXPECT_EQ(ld->disLBA[1], rangeStart(1)) << "no copy there";
}

// A sector of a layout without the extension is accepted without it; an expunged one reads the
// old firmware's reason, and the next update must write every member.
TEST_F(DISDiskTest, AnOldLayoutCopyIsReadWithoutItsExtension) {
    std::array<uint8_t, 512> sector = sectorOf(Copy{3, 7, 16, 9, DIS::DIS_EXPUNGED});
    std::memset(&sector[0x64], 0xA5, 0x2C);  // whatever stood there
    for (unsigned range = 0; range < 3; ++range) {
        putSector(kSlot, rangeStart(range), sector.data());
    }
    Container* ld = nullptr;
    std::unique_ptr<DIS> const dis = discover(ld);
    ASSERT_NE(dis, nullptr);
    EXPECT_EQ(Container::bounded(ld->extension.expungeReason, DIS::kReasonChars),
              "UNKNOWN REASON - OLD FIRMWARE");
    EXPECT_EQ(uint32_t(ld->extension.extVersion), 1u);
    EXPECT_NE(dis->flags & DIS::DIS_UPDATE_GLOBAL, 0u);
}

// A disk that cannot be read at all has every range marked unusable and no DIS.
TEST_F(DISDiskTest, AnUnreadableDiskHasEveryRangeBadAndNoDIS) {
    SataFault unreadable;
    unreadable.status = kSataMediaError;
    unreadable.commands = {kSataCmdReadSg};
    ASSERT_TRUE(sataFaultInject(kSlot, unreadable));
    Container* ld = nullptr;
    std::unique_ptr<DIS> const dis = discover(ld);
    std::unique_ptr<Container> const owned(ld);
    sataFaultClear(kSlot);
    EXPECT_EQ(dis, nullptr);
    EXPECT_EQ(ld->getFlags(), DIS::DIS_RANGE_BAD_MASK);
}

// ---- Writing one member ----

// A new pack over slots 0 and 1 (LD 1 in slot 1), its DIS spilled onto the disks, and the record of
// slot 1's disk as discovery reads it: the writes are that record's, which the test owns, so the
// pack's master DIS stays as the pack keeps it.
class DISWriteTest : public DISDiskTest {
  protected:
    static constexpr unsigned short kLd = 1;
    void SetUp() override {
        DISDiskTest::SetUp();
        mPack.emplace().start({0, kSlot});
        j2->forceFlush(false);
        mRecord = discover(mMember);
        ASSERT_NE(mRecord, nullptr);
        ASSERT_EQ(mMember->ldNumber(), kLd);
        mIteration = mMember->localDis.iteration;
        for (unsigned range = 0; range < 3; ++range) {
            mBefore[range] = onDisk(range);
        }
    }
    void TearDown() override {
        mRecord.reset();
        mPack.reset();
        DISDiskTest::TearDown();
    }
    // updateSingleDis of the member under its record's exclusive lock; the sector it built through
    // `built`.
    StatusCode writeMember(IOTracker& t, bool expunge, std::array<uint8_t, 512>& built) {
        ExtendingLockObject::ExclusiveLockInstance hold(&mRecord->globalDISLock);
        StatusCode const status = mRecord->updateSingleDis(mMember, t, expunge);
        built = scratchOf(*mRecord);
        return status;
    }
    std::array<uint8_t, 512> onDisk(unsigned range) const {
        std::vector<uint8_t> const bytes = disk(kSlot, rangeStart(range), 1);
        std::array<uint8_t, 512> out;
        std::memcpy(out.data(), bytes.data(), 512);
        return out;
    }

    std::optional<kovtest::SmallRegionMembers> mPack;
    std::unique_ptr<DIS> mRecord;
    Container* mMember = nullptr;              // in mRecord's table
    uint32_t mIteration = 0;                   // the member's, once the pack was written
    std::array<uint8_t, 512> mBefore[3] = {};  // its copies then
};

TEST_F(DISWriteTest, AJournalledWriteReachesAllThreeRangesWithTheSpill) {
    std::array<uint8_t, 512> const zero{};
    std::array<uint8_t, 512> built;
    IOTracker t(IOTracker::ReadWrite);
    ASSERT_EQ(writeMember(t, false, built), StatusCode::Success);
    EXPECT_EQ(uint32_t(mMember->localDis.iteration), mIteration + 1) << "once per write";
    EXPECT_NE(built, zero);
    EXPECT_NE(built, mBefore[0]);
    EXPECT_EQ(onDisk(0), mBefore[0]) << "journalled, not written";
    ASSERT_EQ(t.commit(), StatusCode::Success);
    j2->forceFlush(false);
    for (unsigned range = 0; range < 3; ++range) {
        EXPECT_EQ(onDisk(range), built) << range;
    }
    // What was written reads back as this member.
    SystemManager::GetInstance()->diskLBAMetaDataTracker()->ClearSet(kSlot);
    Container* ld = nullptr;
    std::unique_ptr<DIS> const dis = discover(ld);
    ASSERT_NE(dis, nullptr);
    EXPECT_EQ(uint32_t(ld->localDis.iteration), mIteration + 1);
    EXPECT_EQ(ld->ldNumber(), kLd);
}

// On the direct path a failed range is flagged for repair and the other ranges are still written.
TEST_F(DISWriteTest, AFailedDirectWriteFlagsItsRangeAndTheOthersAreWritten) {
    // The point counts this member's ranges: the second write fails.
    char enable[] = "enable", point[] = "updateDis.1", after[] = "after", second[] = "2";
    char* argv[] = {enable, point, after, second, nullptr};
    std::ostringstream out;
    ASSERT_EQ(mRecord->mErrorInjection.enableIOInjectionPoint("dis", 4, argv, out), StatusCode::Success)
        << out.str();
    std::array<uint8_t, 512> built;
    IOTracker t(IOTracker::ReadWrite);
    EXPECT_EQ(writeMember(t, true, built), StatusCode::Success) << "the last range written";
    EXPECT_EQ(mMember->getFlags(), DIS::DIS1_BAD | DIS::DIS_NEEDS_REPAIR);
    EXPECT_NE(mRecord->flags & DIS::DIS_NEEDS_REPAIR, 0u);
    EXPECT_EQ(onDisk(0), built) << "straight to the disk";
    EXPECT_EQ(onDisk(1), mBefore[1]);
    EXPECT_EQ(onDisk(2), built);
    EXPECT_THAT(eventLog(),
                HasSubstr("DPM::updateSingleDis: Failed to write DIS 1 to LD #1 in slot 1 because "));
    (void)t.commit();  // nothing journalled
}

// A member whose every range is unusable is written nowhere, and that is no failure.
TEST_F(DISWriteTest, AMemberWithEveryRangeBadIsWrittenNowhere) {
    mMember->setFlags(DIS::DIS_RANGE_BAD_MASK);
    std::array<uint8_t, 512> built;
    IOTracker t(IOTracker::ReadWrite);
    EXPECT_EQ(writeMember(t, false, built), StatusCode::Success);
    EXPECT_FALSE(j2->hasOpenSet(t.getID()));
    std::string const log = eventLog();
    for (int range = 0; range < 3; ++range) {
        EXPECT_THAT(log, HasSubstr("DPM::updateSingleDis: DIS range " + std::to_string(range) +
                                   " on LD #1 in slot 1 BAD "));
    }
    (void)t.commit();  // journals nothing here: the commit only releases the locks
}

// ---- Membership ----

// The disk of a slot leaving drops its container and keeps its LD a (missing) member; a slot that
// holds no member's disk answers DiskNotPresent and changes nothing.
TEST(DISRecord, RemovingTheDiskInASlotKeepsItsLDAMember) {
    DIS dis;
    auto* const ld = new Container;  // the record owns it
    ld->setLdNumber(2);
    ld->slot = 1;
    dis.ldTable[2] = ld;
    dis.globalDis.logicalDisks = 1u << 2;
    ExtendingLockObject::ExclusiveLockInstance hold(&dis.globalDISLock);
    EXPECT_EQ(dis.removeDiskInSlot(7), StatusCode::DiskNotPresent);
    EXPECT_EQ(dis.removeDiskInSlot(0), StatusCode::DiskNotPresent);
    EXPECT_EQ(dis.ldTable[2], ld);
    EXPECT_EQ(dis.removeDiskInSlot(1), StatusCode::Success);
    EXPECT_EQ(dis.ldTable[2], nullptr);
    EXPECT_EQ(uint32_t(dis.globalDis.logicalDisks), 1u << 2);
    EXPECT_EQ(dis.removeDiskInSlot(1), StatusCode::DiskNotPresent);
}

}  // namespace
