// The CAT manager's console side on a loaded pack: the argument checks of its five commands, the
// run listing and search, the contiguous-run scan, "writeclt", the redundancy scan, the dump and the
// timings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cat/DataCompactor.h"
#include "snoop/ScavengerTicker.h"
#include "support/HostDataFixture.h"
#include "support/RunCommand.h"
#include "support/TraceText.h"

namespace {

using hostdata::HostDataTest;
using testing::HasSubstr;
using testing::Not;

// Every console line here goes through kovtest::runCommand against the pack that the base fixture
// sets up. Tests that place table entries by hand depend on the compactor being paused for the
// whole test.
class CATManagerCommandsTest : public HostDataTest {
  protected:
    void SetUp() override {
        HostDataTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the code below would go on with a pack that is not set up.
        if (!HasFatalFailure()) {
            DataCompactor::GetInstance()->PauseCompactor();  // the entries set by hand stay put
        }
    }
    void TearDown() override {
        HostDataTest::TearDown();
        // Resumed after the base teardown, so the pause still holds while that runs. The compactor
        // is shared by the process, and a pause left in place would carry over into later tests.
        DataCompactor::GetInstance()->ResumeCompactor();
    }
    // Checks the command's result and hands back its text for the caller to judge. EXPECT is used
    // because ASSERT cannot return from a function with a value; on a wrong result the text is
    // still returned, and the failure shows the line with its output.
    static std::string run(std::string const& line, int expected = 0) {
        auto const [result, text] = kovtest::runCommand(line);
        EXPECT_EQ(result, expected) << line << "\n" << text;
        return text;
    }
};

TEST_F(CATManagerCommandsTest, BadArgumentsAreRefusedWithTheSyntax) {
    std::string const ranges =
        "listCLTRanges called with invalid parameters ...\nvalid syntax: kov listCLTRanges [<LUN> [<Zone> "
        "<Cluster>]]\n";
    std::string const contig =
        "listContigLBAs called with invalid parameters ...\nvalid syntax: kov listContigLBAs <LUN> <LBA> "
        "[<Num "
        "Sectors>]\nIf <Num Sectors> is not specified, the length of the run from <LBA> will be shown\n";
    std::string const writeclt =
        "writeclt called with invalid parameters ...\nvalid syntax: kov writeclt <LUN> <LBA> <ZoneNumber> "
        "<ZoneOffset> <Hash> <Timestamp>\n";
    std::string const verify =
        "cltVerifyRedundancyCommand called with invalid parameters ...\nvalid syntax: kov "
        "cltVerifyRedundancy\n";
    struct Case {
        char const* line;
        // A reference, so the syntax strings above must stay alive for as long as the cases do.
        std::string const& output;
    };
    // Limits are tried one past the end: LUN 16, and zone 16384, which is 1 << 14 and needs a 15th
    // bit. Other lines have the wrong number of arguments, such as a zone without its cluster or a
    // writeclt with five values instead of six.
    for (Case const& c : {
             Case{"listCLTRanges 1 2", ranges},
             Case{"listCLTRanges 16", ranges},
             Case{"listCLTRanges 0 0", ranges},
             Case{"listContigLBAs 0", contig},
             Case{"listContigLBAs 16 0", contig},
             Case{"listContigLBAs 0 x", contig},
             Case{"writeclt 0 0 16384 0 1 0", writeclt},
             Case{"writeclt 16 0 1 0 1 0", writeclt},
             Case{"writeclt 0 0 1 0 1", writeclt},
             Case{"cltVerifyRedundancy x", verify},
         }) {
        // The whole text is compared, so a refused command may print the syntax and nothing more.
        EXPECT_EQ(run(c.line, -1), c.output) << c.line;
    }
    EXPECT_EQ(run("catmcsvstats"), "");
}

TEST_F(CATManagerCommandsTest, ListCLTRangesListsAndSearchesTheWrittenRuns) {
    ASSERT_EQ(write(0, 0, pattern(4096, 1)), StatusCode::Success);
    ASSERT_EQ(write(3, 0, pattern(4096, 2)), StatusCode::Success);
    std::string const all = run("listCLTRanges");
    // The match stops after the 0x of the length, so the test does not fix how far a run reaches
    // beyond its start.
    EXPECT_THAT(all, HasSubstr("Initialized run: LUN: 0, startLba: 0x0, length: 0x"));
    EXPECT_THAT(all, HasSubstr("Initialized run: LUN: 3, startLba: 0x0, length: 0x"));
    std::string const three = run("listCLTRanges 3");
    EXPECT_THAT(three, HasSubstr("Initialized run: LUN: 3, startLba: 0x0"));
    EXPECT_THAT(three, Not(HasSubstr("LUN: 0,")));
    // With zone 0 no search is made and cluster 5 has no effect, so both texts must be the same.
    EXPECT_EQ(run("listCLTRanges 0 0 5"), run("listCLTRanges 0")) << "zone 0: list mode";

    // The pack picks the zone and cluster for the write, so the search arguments and the expected
    // line are built from the entry read back.
    CATEntry const e = entries(0, 0, 1)[0];
    std::string const found = run("listCLTRanges 0 " + std::to_string(e.GetZoneNumber()) + " " +
                                  std::to_string(e.GetClusterNumber()));
    EXPECT_EQ(found, "LBA 0x0000000000000000 maps to Zone: " + std::to_string(e.GetZoneNumber()) +
                         " and Cluster: " + std::to_string(e.GetClusterNumber()) + "\n");
}

TEST_F(CATManagerCommandsTest, ListContigLBAsEndsRunsAtAZoneOrClusterBreak) {
    ASSERT_EQ(write(0, 0, pattern(4096, 1)), StatusCode::Success);  // the CAT run exists
    // Clusters 1-4 one after another in zone 7, 5 in zone 8 at the next cluster number, 6 in zone
    // 7 but not next.
    setEntries(0, 8,
               {entryOf(7, 0x20), entryOf(7, 0x21), entryOf(7, 0x22), entryOf(7, 0x23), entryOf(8, 0x24),
                entryOf(7, 0x30)});
    // LBA 12 lies in cluster 1, which covers LBAs 8 to 15, so the scan starts from 8, as the next
    // check shows.
    std::string const text = run("listContigLBAs 0 12");
    EXPECT_THAT(text, HasSubstr("findCatEntryRuns 0 0x0000000000000008 "));
    // Four entries of 8 sectors make 32, from 0x08 up to 0x28. The printed end is exclusive: the
    // next run starts at that same LBA.
    EXPECT_THAT(text,
                HasSubstr("Found LBA run : LBA 0x0000000000000008 - 0x0000000000000028 (32 sectors)\n"));
    // Cluster number 0x24 does follow 0x23, but it is in zone 8, so the run has to end there. The
    // entry after it goes back to zone 7 at 0x30 and starts a third run.
    EXPECT_THAT(text, HasSubstr("Found LBA run : LBA 0x0000000000000028 - 0x0000000000000030 (8 sectors)\n"));
    EXPECT_THAT(text, HasSubstr("Found LBA run : LBA 0x0000000000000030 - 0x0000000000000038 (8 sectors)\n"));
    EXPECT_THAT(text, HasSubstr("listContigLBAs complete\n"));
    EXPECT_THAT(text, Not(HasSubstr("No clusters")));

    // Over the first two clusters only: the run in progress is followed to its end.
    EXPECT_THAT(run("listContigLBAs 0 8 16"), HasSubstr("LBA 0x0000000000000008 - 0x0000000000000028 (32"));
    // LUN 0 has no clusters at this LBA, and LUN 5 on the next line was never written. Both give
    // the message and still return 0.
    EXPECT_THAT(run("listContigLBAs 0 0x1000 64"), HasSubstr("No clusters allocated in requested range\n"));
    EXPECT_THAT(run("listContigLBAs 5 0 8"), HasSubstr("No clusters allocated in requested range\n"));
}

TEST_F(CATManagerCommandsTest, WriteCLTSetsExactlyTheValuesGiven) {
    uint64_t const allocated = cm->AllocatedClusters();
    // The change tick is not one of the command's arguments; the entry is expected to take it from
    // the ticker, so it is read before the command runs.
    uint8_t const tick = ScavengerTicker::GetInstance()->tick8.load();
    EXPECT_EQ(run("writeclt 0 0x100 7 0x20 1 5"), "writeclt complete\n");
    // LBA 0x107 is the last sector of the cluster that starts at 0x100, so it must lead to the
    // same entry.
    CATEntry const e = entries(0, 0x107, 1)[0];
    EXPECT_EQ(e.GetZoneNumber(), 7u);
    EXPECT_EQ(e.GetClusterNumber(), 0x20u);
    // The hash argument 1 ends up in the entry's state.
    EXPECT_EQ(e.GetState(), 1u);
    EXPECT_EQ(e.GetTimestamp(), 5u);
    EXPECT_EQ(e.GetChangeTick(), tick);
    EXPECT_EQ(cm->AllocatedClusters(), allocated) << "nothing allocated or freed";
    // The clusters just before and just after 0x100 must still be unmapped, which shows that one
    // entry alone was written.
    EXPECT_TRUE(entries(0, 0xF8, 1)[0].HasNoCluster());
    EXPECT_TRUE(entries(0, 0x108, 1)[0].HasNoCluster());
    // The next command still runs: the lock was released.
    EXPECT_EQ(run("writeclt 0 0x100 0 0 0 0"), "writeclt complete\n");
}

TEST_F(CATManagerCommandsTest, VerifyRedundancyOverSoundClustersPrintsOnlyTheRuns) {
    ASSERT_EQ(write(0, 0, pattern(16 * 4096, 4)), StatusCode::Success);
    // The runs are looked for on the process's stdout, not in the text that runCommand returns.
    // Googletest allows one stdout capture at a time, so this one must be closed before another
    // begins.
    testing::internal::CaptureStdout();
    int const result = kovtest::runCommand("cltVerifyRedundancy").first;
    std::string const printed = unstamped(testing::internal::GetCapturedStdout());
    EXPECT_EQ(result, 0);
    EXPECT_THAT(printed, HasSubstr("Initialized run: LUN: 0, startLba: 0x0, length: 0x"));
    EXPECT_THAT(printed, Not(HasSubstr("Verify Redundancy failed")));
}

TEST_F(CATManagerCommandsTest, StateAndPerfShowTheRecordAndTheTimings) {
    ASSERT_EQ(write(0, 0, pattern(4096, 1)), StatusCode::Success);
    std::ostringstream dump;
    catm->Dump(dump, true);
    EXPECT_THAT(dump.str(), HasSubstr("\nCATManager: size = 40 CRC = 0x"));
    EXPECT_THAT(dump.str(), HasSubstr(" version = 2\n maxLba = 0x"));
    EXPECT_THAT(dump.str(), HasSubstr("CAT Lookup Table Information:"));
    std::ostringstream diags;
    CATManagerDiags(diags);
    // The diagnostics are a heading followed by the same text as Dump with true. Nothing may
    // change the manager between the two calls, or the texts would differ.
    EXPECT_EQ(diags.str(), "These are the diags for the CATManager\n" + dump.str());

    CATLookupTable& t = *table();
    EXPECT_GT(catm->WriteDataPerf().mSamples, 0u);
    EXPECT_GT(t.mChunkZeroingPerf.mSamples, 0u) << "the first write zeroed a chunk";
    std::string const shown = run("perf catm");
    for (char const* heading : {"CATM ReadData timings:\n", "CATM ReadAhead timings:\n",
                                "CATM WriteData timings:\n", "CLT Chunk Zeroing timings:\n"}) {
        EXPECT_THAT(shown, HasSubstr(heading));
    }
    // The reset must clear each of the four accumulators. The minimum goes to the largest 32-bit
    // value, so that the first new sample replaces it whatever its size.
    run("perf catm -r");
    // Naming the element type lets pointers to const and non-const accumulators stand in one list.
    for (PerfAccumulator const* p : std::initializer_list<PerfAccumulator const*>{
             &catm->ReadDataPerf(), &catm->ReadAheadPerf(), &catm->WriteDataPerf(), &t.mChunkZeroingPerf}) {
        EXPECT_EQ(p->mSamples, 0u);
        EXPECT_EQ(p->mMin, 0xFFFFFFFFu);
    }
}

}  // namespace
