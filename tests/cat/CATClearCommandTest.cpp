// The console command "clearclt" and the pre-creation of every LUN's CAT zones.

#include <gmock/gmock.h>

#include "CATBox.h"
#include "support/HostDataFixture.h"
#include "support/RunCommand.h"

namespace {

using cattest::CATBox;
using kovtest::runCommand;
using testing::HasSubstr;

// On a loaded pack, with the CAT's lookup table loaded as the load's second stage leaves it.
class CATClearCommandTest : public hostdata::HostDataTest {};

// The steps build on each other: the first command must leave LUN 0 without a CAT zone, so that
// the second one is seen to create it.
TEST_F(CATClearCommandTest, ClearsTheChunksOfTheSectorsItCoversAndRefusesBadArguments) {
    auto const [zeroCount, none] = runCommand("clearclt 0 0");
    EXPECT_EQ(zeroCount, 0);
    EXPECT_THAT(none, HasSubstr("CLT cleared. Status code StatusCode::Success"));
    EXPECT_FALSE(table()->HasLunBeenUsed(0)) << "less than a cluster covers no CAT sector";

    // Eight sectors are one whole cluster, hence one CAT entry, and that is enough to zero the
    // chunk holding it.
    auto const [cleared, text] = runCommand("clearclt 0 0 8");
    EXPECT_EQ(cleared, 0);
    EXPECT_THAT(text, HasSubstr("Creating CLT zone 0\n"));
    EXPECT_THAT(text, HasSubstr("Clearing CLT zone 0 from sector 0x0 to sector 0x1\n"));
    EXPECT_THAT(text, HasSubstr("CLT cleared. Status code StatusCode::Success\n"));
    EXPECT_TRUE(table()->IsChunkZeroed(0, 0));

    // A request at the pack's limit is cut to nothing and still succeeds, unlike the malformed
    // lines below.
    auto const [limited, said] = runCommand("clearclt 0 0xFFFFFF77 1");
    EXPECT_EQ(limited, 0);
    EXPECT_THAT(said, HasSubstr("Too many sectors requested; limiting request to 0 sectors\n"));

    // In turn: no LBA, a LUN past 15, an LBA past 32 bits, one argument too many, and a LUN that
    // is no number.
    for (char const* line :
         {"clearclt 0", "clearclt 16 0 8", "clearclt 0 0x100000000 8", "clearclt 0 0 8 9", "clearclt x 0"}) {
        auto const [result, usage] = runCommand(line);
        EXPECT_EQ(result, -1) << line;
        EXPECT_THAT(usage, HasSubstr("clearclt <LUN> <LBA> [<numSectors>=1]")) << line;
    }
    // LUN 16 was refused, not reduced to the last valid LUN.
    EXPECT_FALSE(table()->HasLunBeenUsed(15));
}

// The lookup table loaded by hand while the system has no pack loaded, as before a pack load ends.
using CATClearWithNoPack = CATBox;

TEST_F(CATClearWithNoPack, IsRefused) {
    // Shows that the refusal comes from the missing pack and not from an unloaded table.
    ASSERT_TRUE(table->IsLoaded());
    EXPECT_EQ(runCommand("clearclt 0 0 8"), std::make_pair(-1, std::string("No disk pack loaded.\n")));
}

// Passing false clears the demo flag and gives images of 8 GiB each.
class CATEnsureTest : public CATBox {
  protected:
    CATEnsureTest() : CATBox(false) {}
};

TEST_F(CATEnsureTest, OutsideDemoModeEveryZoneOfTheLunsIsMadeAtOnce) {
    // A 512-byte header and 16 LUN areas of 13,936 bytes make 223,488, rounded up to 437 sectors.
    EXPECT_EQ(table->GetRecordSize(), 223744u);
    EXPECT_EQ(table->GetMaxCATZonesPerLun(), 4u);
    {
        // Read before EnsureLUNsInit, so this header is what the load alone stored.
        std::vector<uint8_t> const h = stored();
        // Reads a little-endian number of up to four bytes, highest byte first: 0x70, 0x36 gives
        // 0x3670.
        auto le = [&](size_t at, int bytes) {
            uint32_t v = 0;
            for (int i = bytes - 1; i >= 0; --i) {
                v = v << 8 | h[at + size_t(i)];
            }
            return v;
        };
        EXPECT_EQ(le(16, 4), 4u);
        EXPECT_EQ(le(20, 2), 0x3670u);
        // LUN 15's area starts at 512 + 15 * 13,936 = 209,552, and 209,552 - 3 * 65,536 = 12,944.
        EXPECT_EQ(le(16 + 16 * 15 + 6, 2), 12944u) << "LUN 15's offset 209,552 keeps its low 16 bits";
        EXPECT_EQ(le(0x114, 4), 0xF00u);
        EXPECT_EQ(le(0x118, 4), 0x1D973E61u);
    }
    ASSERT_EQ(table->EnsureLUNsInit(0), StatusCode::Success);
    for (unsigned long z = 0; z < 4; ++z) {
        EXPECT_NE(table->GetCATZone(0, z), 0u) << z;
    }
    EXPECT_FALSE(table->HasLunBeenUsed(1));
    std::vector<uint8_t> const r = stored();
    // LUN 0's area follows the header at byte 512 and begins with the number of its first CAT
    // zone.
    EXPECT_EQ(r[512] | r[513] << 8, int(table->GetCATZone(0, 0))) << "the whole record written";
    EXPECT_EQ(table->EnsureLUNsInit(16), StatusCode::NoMoreLuns);

    // The first write zeroes chunk 0 (546 sectors) and sets its bit only.
    ASSERT_EQ(write(0, 0, 1, [](CATEntries& c) { c.entries[0] = entryOf(6, 6); }), StatusCode::Success);
    EXPECT_TRUE(table->IsChunkZeroed(0, 0));
    EXPECT_FALSE(table->IsChunkZeroed(0, 1));
    EXPECT_EQ(read(0, 0, 1)[0].GetClusterNumber(), 6u);
    IOTracker iot(IOTracker::ReadOnly);
    ActiveCATEntries run;
    ASSERT_TRUE(table->FindCATEntryRuns(run, ~0ull, iot));
    // One entry was written, yet the run spans the whole zeroed chunk: 546 sectors of 73 entries
    // map 39,858 clusters, or 318,864 LBAs.
    EXPECT_EQ(run.count, 318864u);
}

}  // namespace
