// The journal's and the range caches' diagnostics on a loaded journal over four real disk images:
// the comparison of the two copies ("checkJ2"), the timings reports, and the journal's dump of its
// journalettes, open sets (with what the zone layer says of their sectors) and committed sets.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "diskpack/DiskPackManager.h"
#include "journal/CacheRangeTracker.h"
#include "support/Helpers.h"
#include "support/RegionDisks.h"
#include "support/RunCommand.h"
#include "tests/journal/JournalFixture.h"

namespace {

class DiagnosticsTest : public JournalTest {
  protected:
    // What an action printed on the traces.
    static std::string printedBy(std::function<void()> const& action) {
        testing::internal::CaptureStdout();
        action();
        return testing::internal::GetCapturedStdout();
    }
    std::string dump(bool detail) {
        std::ostringstream out;
        j2->Dump(out, detail);
        return out.str();
    }
};

TEST_F(DiagnosticsTest, CheckJ2ComparesTheCopiesByteByByte) {
    bool equal = false;
    std::string said = printedBy([&] { equal = j2->checkJ2(false, true); });
    EXPECT_TRUE(equal);
    EXPECT_NE(said.find("J2::checkJ2: verifying from PSRAM 0x"), std::string::npos) << said;
    EXPECT_NE(said.find("J2::checkJ2: compare passed with no errors\n"), std::string::npos) << said;
    EXPECT_EQ(printedBy([&] { equal = j2->checkJ2(true, false); }), "");
    EXPECT_TRUE(equal);

    j2->psramCopy()[0x1234] ^= 0x5A;
    said = printedBy([&] { equal = j2->checkJ2(true, true); });
    EXPECT_FALSE(equal);
    EXPECT_EQ(count(said, "J2::checkJ2: compare between PSRAM @ "), 1u) << said;
    EXPECT_NE(said.find("J2::checkJ2: compare FAILED with 1 errors out of 1741312 checks\n"),
              std::string::npos)
        << said;
    j2->psramCopy()[0x1234] ^= 0x5A;

    said = printedBy([] { EXPECT_EQ(kovtest::runCommand("checkJ2").first, 0); });
    EXPECT_NE(said.find("J2::checkJ2: compare passed with no errors\n"), std::string::npos) << said;
}

// Reset clears both reports' timings and prints nothing; the journal's fill as it works.
TEST_F(DiagnosticsTest, TheTimingsReportsAreClearedByAResetAndTheJournalsFillAsItWorks) {
    std::ostringstream reset;
    j2->PerfInfo(reset, true, true);
    CacheRangeTracker::PerfInfo(reset, true, true);
    EXPECT_EQ(reset.str(), "");

    std::ostringstream cleared;
    j2->PerfInfo(cleared, true, false);
    CacheRangeTracker::PerfInfo(cleared, false, false);
    std::string expected;
    for (char const* heading :
         {"J2Manager Playout timings:", "J2Manager disk flushes:", "J2Manager write timings:",
          "J2Manager commit timings:", "J2Manager copy to NVRAM timings:", "J2Manager journal parse timings:",
          "Cache Lookup timings:", "Cache LockMultiple timings:", "Cache Lock timings:",
          "Cache Unlock timings:", "Cache Add timings:", "Cache Invalidate timings:"}) {
        expected += std::string(heading) + "\n(no samples)\n\n";
    }
    EXPECT_EQ(cleared.str(), expected);

    commitWrites({{1, 0x10, 2}}, 3);
    j2->forceFlush(false);
    std::ostringstream worked;
    j2->PerfInfo(worked, true, false);
    EXPECT_EQ(worked.str().find("(no samples)"), std::string::npos) << worked.str();
    EXPECT_EQ(count(worked.str(), " Samples=       1 "), 6u) << worked.str();
}

// The journalettes with their state, the open sets with their writes (and the zone layer's word
// on a member's sector), then the committed sets record by record.
TEST_F(DiagnosticsTest, TheDumpShowsTheJournalettesTheOpenSetsAndTheCommittedSets) {
    // Slot 1 holds member LD 0 with its region metadata, spilled before the sets the dump shows.
    kovtest::SmallRegionMembers member;
    member.start({1});
    j2->forceFlush(false);

    commitWrites({{2, 0x80, 2}, {2, 0x90, 1}}, 4);
    j2->updateCriticalDiskMap(1u << 2);
    IOTracker open(IOTracker::ReadWrite);
    ASSERT_EQ(write(open, 1, 0x21, pattern(5, 1)), StatusCode::Success);

    std::string text;
    std::string const said = printedBy([&] { text = dump(true); });
    EXPECT_EQ(text.rfind("J2 is MIRRORED into DRAM. This content is from DRAM\nDRAM journal at 0x", 0), 0u)
        << text;
    EXPECT_NE(text.find("journal version = 0x4A323042 (CURRENT)\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("Disk 0 PRESENT CLEAN \tctrl space = 17402, payload space = 417664, journalette sig = "
                  "0x4A323042 (CURRENT)\n\tpayload ABS = 0x"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Disk 2 PRESENT DIRTY CRITICAL \tctrl space = 17366, payload space = 416128,"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("\t-------------------------------------------------------\nGlobal transaction ID = 0x"),
        std::string::npos);
    EXPECT_NE(text.find("syncCount = 0\nSets in progress:\n-----------------\n\tset = 0x"),
              std::string::npos);
    EXPECT_NE(text.find("\tNO EXTRA CLIDS\n\tneed->ctrl = "), std::string::npos) << text;
    EXPECT_NE(text.find("\t  ==> : num secs \t: 1\n\t  ==> : LBA \t\t: 0x21\n\t  ==> : Drive \t\t: 1\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        said.find("ZM:DecodeRegion: disk=0, Region=0, RegionOffset=16896 : not found in use by any Zone\n"),
        std::string::npos)
        << said;
    EXPECT_NE(
        text.find("Sets in NVRAM:\n---------------------\nChecking for disk 0 of 4\nChecking for disk 1 of "
                  "4\nChecking for disk 2 of 4\nAtomic set ID = 0x"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(", for disk 2, numTran = 2, trans = 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(", 0 CLIDs\n0 => lba = 0x80 : numSecs = 0x2 : payload = 0x"), std::string::npos)
        << text;
    EXPECT_NE(text.find("1 => lba = 0x90 : numSecs = 0x1 : payload = 0x"), std::string::npos) << text;

    std::string const brief = dump(false);
    EXPECT_EQ(brief.find("need->ctrl"), std::string::npos);
    EXPECT_NE(brief.find(", 0 CLIDs\n0 => lba = 0x80"), std::string::npos) << brief;

    ASSERT_EQ(open.commit(), StatusCode::Success);
    j2->updateCriticalDiskMap(0);
}

}  // namespace

// A detailed dump and a journal write made under the DIS lock, at once: the dump must not hold the
// build list while it waits for the DIS lock to decode a write's address, or neither finishes.
TEST_F(DiagnosticsTest, ADetailedDumpWaitingForTheDisLockLetsJournalWritesThrough) {
    kovtest::SmallRegionMembers member;
    member.start({1});
    IOTracker open(IOTracker::ReadWrite);
    ASSERT_EQ(write(open, 1, 0x21, pattern(5, 1)), StatusCode::Success);

    ExtendingLockObject& dis = DiskPackManager::GetInstance()->disLock();
    std::atomic<bool> dumped{false}, wrote{false};
    std::string text;
    StatusCode written;
    IOTracker other(IOTracker::ReadWrite);
    std::thread dumper, writer;
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&dis);
        dumper = std::thread([&] {
            text = dump(true);
            dumped = true;
        });
        if (!kovtest::eventually([&] { return dis.HasWaiters(); }, 10)) {
            dumper.detach();
            FAIL() << "the dump never looked up a disk number";
        }
        writer = std::thread([&] {
            written = write(other, 1, 0x40, pattern(1, 2));
            wrote = true;
        });
        bool const through = kovtest::eventually([&] { return wrote.load(); }, 10);
        if (!through) {
            dumper.detach();
            writer.detach();
            FAIL() << "the write waits for the dump, which waits for the DIS lock";
        }
    }
    writer.join();
    dumper.join();
    EXPECT_EQ(written, StatusCode::Success);
    EXPECT_EQ(other.commit(), StatusCode::Success);
    EXPECT_EQ(open.commit(), StatusCode::Success);
    EXPECT_NE(text.find("\t  ==> : LBA \t\t: 0x21\n\t  ==> : Drive \t\t: 1\n\n"), std::string::npos) << text;
}
