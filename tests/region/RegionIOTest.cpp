// Region I/O: the LBA rule and its refusals on a made-up map, then transfers, owners and the error
// handler on a loaded disk of 100 real regions.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "support/HostDataFixture.h"
#include "support/RegionFixture.h"
#include "support/RunCommand.h"
#include "support/WindowFixtures.h"
#include "system/SystemManager.h"

namespace {

// A disk of ten 8-sector regions with the given padding, put straight into the map (no disk).
void insertSmallDisk(RegionManager& rm, unsigned short ld, uint32_t padding) {
    // The capacity counts padding with the data: 10 x 9 = 90 sectors with padding 1, 10 x 8 = 80
    // with padding 0. The bitmap's region count is what makes region 10 the first one out of
    // range. The assertion at the end returns from this helper alone, so a caller goes on even
    // when the insert failed.
    RegionManager::LogicalDiskMap from;
    from.rMMDHeader = std::make_unique<RegionManager::RMMDHeader>();
    from.rMMDHeader->sector.regionSize = 8;
    from.rMMDHeader->sector.regionPadding = padding;
    from.rMMDHeader->bitmap = std::make_unique<rABitmap>(512);
    from.rMMDHeader->bitmap->setRegionCount(10);
    from.rMMDHeader->diskCapacity = 10 * (8 + padding);
    ASSERT_EQ(rm.InsertLogicalDisk(ld, from), StatusCode::Success);
}

// Disks 5 and 6 differ in padding alone, so the same region and offset on both shows what padding
// adds to the stride: 9 x 3 = 27 against 8 x 3 = 24, plus 1024 / 512 = 2 sectors. Disk 7 is never
// inserted and stands for an absent one.
TEST(RegionAddress, TheLBARuleAndItsBounds) {
    RegionManager& rm = *RegionManager::GetInstance();
    insertSmallDisk(rm, 5, 1);
    insertSmallDisk(rm, 6, 0);
    // Offsets are in bytes and round down to a sector: 1023 / 512 = 1 gives 27 + 1 = 28, and 3584
    // / 512 = 7 gives 34. Offset 4096 is 8 x 512, the first byte past the data; it is refused even
    // on disk 5, where a padding sector follows. Region 10 gets the same status as a bad offset.
    struct Case {
        unsigned short ld;
        uint32_t region, offset;
        StatusCode status;
        uint64_t lba;
    } const cases[] = {
        {5, 3, 1024, StatusCode::Success, 29},        // 2 + 9 x 3
        {6, 3, 1024, StatusCode::Success, 26},        // 2 + 8 x 3
        {5, 0, 1024, StatusCode::Success, 2},         // region 0 is addressable here
        {5, 3, 1023, StatusCode::Success, 28},        // whole sectors only
        {5, 3, 4096 - 512, StatusCode::Success, 34},  // the region's last data sector
        {5, 3, 4096, StatusCode::RM_BadOffset, 0},   {5, 10, 0, StatusCode::RM_BadOffset, 0},
        {7, 1, 0, StatusCode::DiskNotPresent, 0},
    };
    for (Case const& c : cases) {
        // Starts at 0 for each row because the refused rows expect 0: a refusal must not leave a
        // computed address behind.
        uint64_t lba = 0;
        EXPECT_EQ(rm.GetLBA(lba, c.ld, c.region, c.offset), c.status)
            << c.ld << ":" << c.region << "+" << c.offset;
        EXPECT_EQ(lba, c.lba) << c.ld << ":" << c.region << "+" << c.offset;
    }
    // The manager is a process-wide instance, so the made-up disks have to go before another test
    // loads real ones into it.
    EXPECT_EQ(rm.RemoveDisk(5), StatusCode::Success);
    EXPECT_EQ(rm.RemoveDisk(6), StatusCode::Success);
}

class RegionIOTest : public LoadedRegionsTest {
  protected:
    void SetUp() override {
        LoadedRegionsTest::SetUp();
        map = rm->FindLogicalDisk(0);
        ASSERT_NE(map, nullptr);
    }

    // Reloads the same disks in the other mode, or in the same one, and looks the map entry up
    // again. A failed assertion here ends this helper, not the test that called it.
    void load(bool writeMode) {
        EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
        ASSERT_EQ(writeMode ? loadInStages() : rm->LoadDiskPackReadOnly(), StatusCode::Success);
        // The pointer taken before the unload belongs to the map that was just dropped, so it must
        // be replaced before a test uses it.
        map = rm->FindLogicalDisk(0);
        ASSERT_NE(map, nullptr);
    }

    // Gives the region of disk 0 that holds a sector; the offset within the region is dropped. The
    // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value, so after a failure the result means nothing.
    unsigned long regionOf(unsigned long lba) {
        unsigned long region = 0;
        unsigned long offset = 0;
        EXPECT_EQ(rm->getRegionNumber(0, lba, region, offset, nullptr), StatusCode::Success);
        return region;
    }

    // Disk 0's entry in the manager, borrowed and not owned. Tests change its header and bitmap in
    // memory through it, and put back what later steps depend on.
    RegionManager::LogicalDiskMap* map = nullptr;
};

TEST_F(RegionIOTest, TransfersReachTheRegionsSectorsAndRefusalsReachNothing) {
    unsigned long const region = allocate();
    // Index of the region's last data sector. A two-sector transfer at last - 1 ends exactly on
    // the region's end, the furthest one that is still accepted.
    uint64_t const last = kRegionSectors - 1;
    kovtest::Bytes const bytes = kovtest::patternBytes(1024, 7);
    {
        // The region's last sector and the one before it.
        DataWindow out(2, 512, 0, 1024);
        kovtest::fill(out, bytes);
        // The tracker lives in its own block and is committed there, so the write's locks are gone
        // before the read below takes its own.
        IOTracker tracker(IOTracker::ReadWrite);
        ASSERT_EQ(rm->WriteData(0, uint32_t(region), uint32_t((last - 1) * 512), out, tracker),
                  StatusCode::Success);
        (void)tracker.commit();  // journals nothing here: the commit only releases the locks
    }
    // Reads the sectors straight from the image, with no spill first, so the data cannot come from
    // a copy held in memory.
    EXPECT_EQ(disk(0, kRegionStride * region + last - 1, 2), bytes) << "user data is written at once";
    DataWindow in(2, 512, 0, 1024);
    IOTracker reader(IOTracker::ReadOnly);
    ASSERT_EQ(rm->ReadData(0, uint32_t(region), uint32_t((last - 1) * 512), in, reader), StatusCode::Success);
    EXPECT_EQ(kovtest::contents(in), bytes);

    map->rMMDHeader->bitmap->set(0);  // region 0 is refused even when its bit is set
    // Transfers are stricter than GetLBA: region 0 has an address but is refused here, and a
    // region past the bitmap gives RM_RegionNumberInvalid, not RM_BadOffset. The row at last * 512
    // starts inside the region, but its 1024 bytes need one sector more than is left, so the whole
    // transfer is refused and not cut short.
    struct Case {
        unsigned short ld;
        uint32_t region, offset;
        StatusCode status;
    } const refusals[] = {
        {0, 0, 0, StatusCode::RM_RegionNumberInvalid},
        {0, uint32_t(region + 1), 0, StatusCode::RM_RegionNumberInvalid},  // not allocated
        {0, 100, 0, StatusCode::RM_RegionNumberInvalid},                   // past the bitmap
        {0, uint32_t(region), uint32_t(kRegionSectors * 512), StatusCode::RM_BadOffset},
        {0, uint32_t(region), uint32_t(last * 512),
         StatusCode::RM_BadOffset},  // the window runs past the end
        {1, uint32_t(region), 0, StatusCode::DiskNotPresent},
    };
    // Covers the last two sectors, so a write at last * 512 that was cut short instead of refused
    // would show up as a change in the second one.
    std::vector<uint8_t> const before = disk(0, kRegionStride * region + last - 1, 2);
    for (Case const& c : refusals) {
        DataWindow window(2, 512, 0, 1024);
        // Pattern 9 differs from the pattern 7 already on the disk; with equal bytes a write that
        // slipped through would go unnoticed.
        kovtest::fill(window, kovtest::patternBytes(1024, 9));
        IOTracker tracker(IOTracker::ReadWrite);
        EXPECT_EQ(rm->ReadData(c.ld, c.region, c.offset, window, tracker), c.status)
            << c.region << "+" << c.offset;
        EXPECT_EQ(rm->WriteData(c.ld, c.region, c.offset, window, tracker), c.status)
            << c.region << "+" << c.offset;
        (void)tracker.commit();  // journals nothing here: the commit only releases the locks
    }
    EXPECT_EQ(disk(0, kRegionStride * region + last - 1, 2), before);
    // Undoes the bit set for the refusals, so the bitmap again matches what was really allocated.
    map->rMMDHeader->bitmap->clear(0);

    IOTracker flusher(IOTracker::ReadWrite);
    // Flush is more lenient than the transfers: for disk 1, which ReadData and WriteData answer
    // with DiskNotPresent, it reports success.
    EXPECT_EQ(rm->Flush(0, flusher), StatusCode::Success);
    EXPECT_EQ(rm->Flush(1, flusher), StatusCode::Success) << "an LD not loaded";
    (void)flusher.commit();  // journals nothing here: the commit only releases the locks
}

TEST_F(RegionIOTest, ABatchGoesDownWholeAndAnAbsentDiskIsReportedAfterIt) {
    unsigned long const region = allocate();
    kovtest::Bytes const bytes = kovtest::patternBytes(512, 11);
    _IORequest requests[2] = {};
    // The byte offset 3 x 512 + 100 = 1636 is not on a sector boundary; 1636 / 512 rounds down to
    // sector 3, which is where the data and the reported LBA must land. Both requests start with
    // status Success, so the DiskNotPresent found in the second one was set by the call.
    requests[0] = {0, 0, uint32_t(region), 3 * 512 + 100, 0, DataWindow(1, 512, 0, 512), StatusCode::Success};
    requests[1] = {1, 0, uint32_t(region), 0, 0, DataWindow(1, 512, 0, 512), StatusCode::Success};
    kovtest::fill(requests[0].window, bytes);
    IOTracker tracker(IOTracker::ReadWrite);
    // A failing answer for the batch does not mean that nothing was written: the per-request
    // status tells which transfers were refused.
    EXPECT_EQ(rm->WriteDataParallel(requests, 2, tracker), StatusCode::DiskNotPresent);
    (void)tracker.commit();  // journals nothing here: the commit only releases the locks
    EXPECT_EQ(requests[0].lba, kRegionStride * region + 3);
    EXPECT_EQ(requests[1].status, StatusCode::DiskNotPresent);
    EXPECT_EQ(disk(0, kRegionStride * region + 3, 1), bytes) << "the present disk's request was written";
}

TEST_F(RegionIOTest, ReadOnlyRefusesWritesBeforeAnyInjectionPointAndStillReads) {
    // Allocated while the disk is still writable. The region must survive both reloads, since a
    // transfer to an unallocated region is refused with another status.
    unsigned long const region = allocate();
    load(false);
    // Writable arrays, since argv holds char* and a string literal is const. The count of 4 passed
    // below leaves out the closing nullptr.
    char enable[] = "enable", name[] = "rm.WriteUserData_1", until[] = "until", once[] = "1";
    char* argv[] = {enable, name, until, once, nullptr};
    std::ostringstream out;
    ASSERT_EQ(rm->errorInjection().enableAPIInjectionPoint("rm", 4, argv, out), StatusCode::Success)
        << out.str();
    DataWindow window(1, 512, 0, 512);
    {
        // The point is armed for one hit. If the refused write had used it up, the first write
        // after the read-write reload would succeed instead of failing.
        IOTracker tracker(IOTracker::ReadWrite);
        EXPECT_EQ(rm->WriteData(0, uint32_t(region), 0, window, tracker), StatusCode::ReadOnlyMode);
        EXPECT_EQ(rm->Flush(0, tracker), StatusCode::ReadOnlyMode);
        EXPECT_EQ(rm->ReadData(0, uint32_t(region), 0, window, tracker), StatusCode::Success);
        (void)tracker.commit();  // journals nothing here: the commit only releases the locks
    }
    // The armed point outlives the unload and reload. The first write then meets it and gives
    // WriteError; the second finds it spent and succeeds.
    load(true);
    IOTracker tracker(IOTracker::ReadWrite);
    EXPECT_EQ(rm->WriteData(0, uint32_t(region), 0, window, tracker), StatusCode::WriteError)
        << "the point was not consulted in read-only mode";
    EXPECT_EQ(rm->WriteData(0, uint32_t(region), 0, window, tracker), StatusCode::Success);
    (void)tracker.commit();  // journals nothing here: the commit only releases the locks
}

// The owners are bits that add up: the disk-pack area alone gives 4, and a region that also holds
// a metadata copy gives 6, so the copy accounts for 2. The zone layer is 1, which is also the
// answer for an ordinary region with no metadata in it.
TEST_F(RegionIOTest, OwnersNameTheLayersWhoseMetadataStartsInTheRegion) {
    unsigned long area[3] = {};
    for (unsigned short i = 0; i < 3; ++i) {
        unsigned long length = 0;
        ASSERT_EQ(dpm->getDPMMetaDataLBA(0, i, area[i], length), StatusCode::Success);
    }
    // Each copy shares its region with a disk-pack area; the third area stands alone.
    ASSERT_EQ(regionOf(mLba0), regionOf(area[0]));
    ASSERT_EQ(regionOf(mLba1), regionOf(area[1]));
    // The third area must share its region with neither copy, or the lone value 4 expected at the
    // end would be 6.
    ASSERT_NE(regionOf(area[2]), regionOf(mLba0));
    ASSERT_NE(regionOf(area[2]), regionOf(mLba1));
    unsigned long const ordinary = 5;
    map->rMMDHeader->sector.saved[1].logicalDisk = 0;
    // Naming the region in a saved slot replaces its owner and does not add to it: the expected
    // value is 1, not 4 + 1 = 5, though the disk-pack area still starts there.
    map->rMMDHeader->sector.saved[1].region = uint32_t(regionOf(area[2]));
    struct Case {
        unsigned long region;
        unsigned char owners;
    } const cases[] = {
        {regionOf(mLba0), 6},
        {regionOf(mLba1), 6},
        {regionOf(area[2]), 1},  // a saved-metadata region is the zone layer's
        {ordinary, 1},
    };
    for (Case const& c : cases) {
        unsigned char owners = 0;
        EXPECT_EQ(rm->getRegionOwner(0, c.region, owners), StatusCode::Success) << c.region;
        EXPECT_EQ(owners, c.owners) << c.region;
    }
    // A slot with region 0 names nothing, so the same region falls back to its disk-pack owner.
    map->rMMDHeader->sector.saved[1].region = 0;
    unsigned char owners = 0;
    EXPECT_EQ(rm->getRegionOwner(0, regionOf(area[2]), owners), StatusCode::Success);
    EXPECT_EQ(owners, 4);
    EXPECT_EQ(rm->getRegionOwner(1, 1, owners), StatusCode::DiskNotPresent);
}

}  // namespace

namespace {

TEST_F(RegionIOTest, ConsoleCommands) {
    unsigned long const region = allocate();
    std::string const r = std::to_string(region);
    // Counts on the region after the newly allocated one still being free, as nothing is allocated
    // in between.
    std::string const next = std::to_string(region + 1);
    struct Case {
        std::string line;
        int answer;
        std::string out;
    } const cases[] = {
        {"listRegionStatus 0 " + next + " 1", 0,
         "Region 0:" + next + " is not allocated.\n"},  // raised to the first
        {"listRegionStatus 0 " + r, 0, "Region 0:" + r + " is allocated.\n"},
        {"listRegionStatus 0", -1,
         "listRegionStatusCommand called with invalid parameters ...\n"
         "valid syntax: kov listRegionStatus <logicalDisk> <region> [<to-region>]\n"},
        // The regions are loaded, but the system has no pack loaded.
        {"dumpld 0 " + r + " 0", -1, "No disk pack loaded.\n"},
    };
    for (Case const& c : cases) {
        auto const [answer, out] = kovtest::runCommand(c.line);
        EXPECT_EQ(answer, c.answer) << c.line;
        EXPECT_EQ(out, c.out) << c.line;
    }
    // The argument is a region size in hexadecimal: 0x2aa8000 is the 44728320 that the output
    // repeats in decimal.
    auto const [answer, out] = kovtest::runCommand("findRecoveryBlocks 0x2aa8000");
    EXPECT_EQ(answer, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the search
    // results after these two lines are left unchecked.
    EXPECT_EQ(out.rfind("Limiting search to the end of Regions of size 44728320\n"
                        "FindRecoveryBlocks: Searching for RecoveryBlocks on LD#0\n",
                        0),
              0u)
        << out;
}

// "dumpld" on a pack the cold start loaded: a region the pack never allocated, an offset past the
// region and a bad count are refused; an allocated region's sectors go to the trace.
using DumpldOnAPack = hostdata::HostDataTest;

TEST_F(DumpldOnAPack, RefusesWhatItCannotReadAndDumpsAnAllocatedRegion) {
    unsigned long const used = regionOfLd0(true, 1);
    unsigned long const unused = regionOfLd0(false, used);
    uint32_t total = 0;
    ASSERT_EQ(RegionManager::GetInstance()->GetTotalRegionCount(0, total), StatusCode::Success);
    // Keeps the unallocated region within the disk's range, so that its refusal comes from the
    // allocation check and not from a region number that is too high.
    ASSERT_LT(unused, total) << "the pack allocates some regions of its first disk, not all";
    std::string const r = std::to_string(used);
    // The region's length in sectors, which is also the first LBA past its end: a region of
    // 44728320 bytes has 87360 sectors, numbered 0 to 87359.
    std::string const past = std::to_string(SystemDrivePackInfo.GetRegionSize() / 512);
    // The answer tells two kinds of failure apart: -1 for a command line that is refused as such
    // (a missing argument, a count of 129), 1 for a request that was understood but whose region
    // or offset cannot be read. The LBA may be hexadecimal, and without a count one sector is
    // dumped.
    struct Case {
        std::string line;
        int answer;
        std::string out;
    } const cases[] = {
        {"dumpld 0 0 0", 1,
         "Error reading from logical disk 0 at region 0 LBA 0: StatusCode::RM_RegionNumberInvalid\n"},
        {"dumpld 0 " + std::to_string(unused) + " 0", 1,
         "Region " + std::to_string(unused) + " on logical disk 0 not allocated!\n"},
        {"dumpld 0 " + r + " " + past + " 2", 1,
         "Error reading from logical disk 0 at region " + r + " LBA " + past +
             ": StatusCode::RM_BadOffset\n"},
        {"dumpld 0 " + r + " 0 129", -1, "numLBAs must be 1 to 128.\n"},
        {"dumpld 0 " + r + " 0x10", 0, ""},  // the dump goes to the trace
        {"dumpld 0 " + r, -1,
         "You must specify the LogicalDisk, the RegionNumber, the start LBA & number of LBAs.\n"
         "dumpld <LogicalDisk> <regionNumber> <LBA> [<numLBAs>=1]\n"},
    };
    for (Case const& c : cases) {
        auto const [answer, out] = kovtest::runCommand(c.line);
        EXPECT_EQ(answer, c.answer) << c.line;
        EXPECT_EQ(out, c.out) << c.line;
    }
}

TEST_F(RegionIOTest, TheDumpReadsTheRawCopiesWhenNoDiskIsLoadedAndTimingsClear) {
    // Pushes the journaled metadata out to the image while the disk is still loaded, since the
    // dump after the unload works from the raw copies.
    spill();
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    std::ostringstream dump;
    rm->Dump(dump, true);
    std::string const text = dump.str();
    EXPECT_NE(text.find("Region Manager MetaData for disk in slot: 0\n  RM MD 0 LBA: " +
                        std::to_string(mLba0) + "\n  RM MD 1 LBA: " + std::to_string(mLba1) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("       Copy Number: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Physical Regions: 100\n"), std::string::npos) << text;

    std::ostringstream cleared;
    // The call that clears the timings prints nothing; the next one, without the clear flag, must
    // still print all the headings.
    rm->PerfInfo(cleared, true, true);
    EXPECT_EQ(cleared.str(), "");
    std::ostringstream perf;
    rm->PerfInfo(perf, true, false);
    // Position of the heading found last; each one must not come before it. A missing heading
    // gives npos, the largest size_t, so the order checks of the headings after it fail as well.
    size_t headings = 0;
    for (char const* heading :
         {"Region allocation timings:\n", "Region deallocation timings:\n",
          "Region ReadData (userdata) timings:\n", "Region WriteData (userdata) timings:\n",
          "Region ReadData (metadata) timings:\n", "Region WriteData (metadata) timings:\n",
          "RegionManager CreateDisk timings:\n"}) {
        size_t const at = perf.str().find(heading);
        EXPECT_NE(at, std::string::npos) << heading;
        EXPECT_GE(at, headings) << "in order";
        headings = at;
    }
}

}  // namespace
