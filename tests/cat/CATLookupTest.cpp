// CAT entries through the zone metadata cache: lookups of never-written and written chunks, the
// sector walk over pad bytes and zone ends, the first write of a CAT zone and the scan over zeroed
// chunks.

#include <gmock/gmock.h>

#include "CATBox.h"
#include "region/RegionRecoveryBlocks.h"

namespace {

using cattest::CATBox;
using testing::HasSubstr;

// Checks how an LBA maps to a CAT entry, its sector and its zone, and what a lookup locks, reads
// and writes back on the way. Direct callers follow one order: GetCATEntry fills a CATEntries and
// may hold sectors through pCto and pCto2, Complete ends the access and writes the entries when
// its last argument is true, and commitIfDirty closes the tracker. The write and read helpers
// serve where the locks themselves are not examined. Expected numbers rest on 8 LBAs per entry, 73
// entries per sector and 2688 sectors per chunk.
class CATLookupTest : public CATBox {};

constexpr uint64_t kZoneLbas = 37675008;  // 64,512 sectors x 73 entries x 8 LBAs

TEST_F(CATLookupTest, ANeverWrittenLunReadsAsZerosWithNothingLocked) {
    IOTracker iot(IOTracker::ReadOnly);
    CATEntries entries;
    // Prefilled with non-zero entries, so the zeros checked below must come from the lookup and
    // not from a fresh array.
    std::fill(std::begin(entries.entries), std::end(entries.entries), entryOf(9, 9));
    ASSERT_EQ(table->GetCATEntry(entries, 3, 12345, 258, iot), StatusCode::Success);
    for (CATEntry const& e : entries.entries) {
        ASSERT_TRUE(e.HasNoCluster());
        ASSERT_EQ(e.GetState(), 0);
    }
    EXPECT_EQ(entries.pCto, nullptr);
    EXPECT_EQ(entries.pCto2, nullptr);
    EXPECT_TRUE(entries.filled);
    EXPECT_EQ(table->Complete(entries, iot, false), StatusCode::Success);
    EXPECT_FALSE(entries.filled);
    // With no sector held, Update still has to succeed, even after Complete has cleared the filled
    // flag.
    EXPECT_EQ(table->Update(entries, false, iot), StatusCode::Success);
    // A lookup alone must not create a CAT zone, or reading an unused LUN would consume space.
    EXPECT_FALSE(table->HasLunBeenUsed(3));

    CATEntries beyond;
    // 4332625920 is 115 zones x 37675008 LBAs, so it is the first LBA past the last valid zone
    // index, 114.
    EXPECT_EQ(table->GetCATEntry(beyond, 0, 4332625920ull, 1, iot), StatusCode::CLT_ZoneIndexOutOfRange);
    EXPECT_EQ(beyond.pCto, nullptr);
    EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
}

TEST_F(CATLookupTest, TheFirstWriteCreatesAMirroredMetadataZoneAndZeroesOneChunk) {
    ASSERT_EQ(write(0, 0, 1, [](CATEntries& c) { c.entries[0] = entryOf(7, 3); }), StatusCode::Success);
    uint32_t const zone = table->GetCATZone(0, 0);
    ASSERT_NE(zone, 0u);
    // The range end 0x23EDFFF is kZoneLbas - 1, since the printed range is inclusive.
    EXPECT_THAT(events(), HasSubstr("CLT: created CAT zone 0(ZN:" + std::to_string(zone) +
                                    ") for LUN 0 (covers LBA range 0x0 - 0x23EDFFF)"));
    ZoneTable::ZoneTableEntry record;
    ASSERT_EQ(zm->Table().RawLookupZone(zone, record), StatusCode::Success);
    EXPECT_TRUE(record.HasState(ZoneTable::ZoneTableEntry::MirrorOnly));
    EXPECT_TRUE(record.HasState(ZoneTable::ZoneTableEntry::Metadata));
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner{};
    {
        IOTracker iot(IOTracker::ReadOnly);
        // Goes from the zone's first region back to its owner, the reverse of the table's lookup
        // from LUN and index to zone.
        ASSERT_EQ(rm->recoveryBlocks().GetZoneOwnership(uint16_t(record.LogicalDisk[0]), record.Region[0],
                                                        owner, iot),
                  StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }
    EXPECT_EQ(uint32_t(owner.kind), 2u) << "the CAT";
    EXPECT_EQ(uint32_t(owner.index), 0u);
    EXPECT_EQ(uint32_t(owner.lun), 0u);
    EXPECT_TRUE(table->IsChunkZeroed(0, 0));
    EXPECT_FALSE(table->IsChunkZeroed(0, 1));
    EXPECT_TRUE(table->HasLunBeenUsed(0));

    // The record on disk names the zone and the chunk: a reload finds the entry.
    std::vector<uint8_t> const r = stored();
    // The zone number is stored low byte first; comparing two bytes is enough only while the zone
    // number stays below 65536.
    EXPECT_EQ(r[512] | r[513] << 8, int(zone)) << "the list entry, written with the entries";
    EXPECT_EQ(r[512 + 460] & 1, 1) << "chunk 0's bit";
    ASSERT_EQ(reload(), StatusCode::Success);
    // LBA 7 still belongs to entry 0, because 7 / 8 rounds down, so the two entries returned are 0
    // and 1.
    std::vector<CATEntry> const back = read(0, 7, 2);
    EXPECT_EQ(back[0].GetZoneNumber(), 7u);
    EXPECT_EQ(back[0].GetClusterNumber(), 3u);
    EXPECT_TRUE(back[1].HasNoCluster());

    std::ostringstream dump;
    CATManager::GetInstance()->Dump(dump, true);
    std::string const shown = dump.str();
    std::string const tableText =
        "CAT Lookup Table Information:\nTotal supported number of LUNs = 16\n"
        "Each LUN can use 115 CAT Zones\nCAT entries per zone 0x47dc00\n"
        "Flags: CAT_ZONE_INFO_RECOVERY_SECTOR_WRITTEN \nZone " +
        std::to_string(zone) + " is used for LUN 0 CAT zone 0 starting at LBA 0x0\n\n";
    EXPECT_EQ(shown.rfind("\nCATManager: size = ", 0), 0u) << shown;
    EXPECT_NE(shown.find(" CRC = 0x"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\n maxLba = 0x"), std::string::npos) << shown;
    // Only the tail is compared, because the size and CRC values before it are not fixed here. The
    // min keeps the start offset from wrapping when the dump is shorter than the expected text.
    EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), tableText.size())), tableText);

    // LUN 1's list entry and bitmap lie in the record's sectors 2 and 3.
    ASSERT_EQ(write(1, 0, 1, [](CATEntries& c) { c.entries[0] = entryOf(8, 1); }), StatusCode::Success);
    std::vector<uint8_t> const r1 = stored();
    // LUN 1's part starts 805 bytes after LUN 0's: 512 + 805 = 1317, in sector 2. Its bitmap is
    // again 460 bytes further, at 1777, in sector 3.
    EXPECT_EQ(r1[1317] | r1[1318] << 8, int(table->GetCATZone(1, 0)));
    EXPECT_EQ(r1[1777] & 1, 1);
}

TEST_F(CATLookupTest, EntriesAcrossASectorSkipThePadByteAndAcrossAZoneLockBothZones) {
    // Entries 72 and 73: the last slot of sector 0 and the first of sector 1.
    ASSERT_EQ(write(0, 576, 2,
                    [](CATEntries& c) {
                        c.entries[0] = entryOf(1, 72);
                        c.entries[1] = entryOf(1, 73);
                    }),
              StatusCode::Success);
    uint32_t const zone = table->GetCATZone(0, 0);
    std::vector<uint8_t> const s = sectors(zone, 0, 2);
    EXPECT_EQ(s[511], 0) << "the pad byte is never written";
    // Entries take 7 bytes, so entry 72 starts at 72 x 7 = 504 and ends at 510, leaving byte 511
    // as the pad. Entry 73 then starts at 512; packing without the pad would put it at 511.
    EXPECT_EQ(s[504], 1);
    EXPECT_EQ(s[512], 1);
    {
        IOTracker iot(IOTracker::ReadOnly);
        CATEntries entries;
        ASSERT_EQ(table->GetCATEntry(entries, 0, 576, 2, iot), StatusCode::Success);
        ASSERT_NE(entries.pCto, nullptr);
        EXPECT_EQ(entries.pCto->mLen, 2u) << "two sectors locked";
        EXPECT_EQ(entries.entries[0].GetClusterNumber(), 72u);
        EXPECT_EQ(entries.entries[1].GetClusterNumber(), 73u);
        EXPECT_EQ(table->Complete(entries, iot, false), StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }

    // The last slot of CAT zone 0 and the first of zone 1, both chunks written before.
    uint64_t const last = kZoneLbas - 8;
    // Both sides need a written chunk first, since an unzeroed one reads as zeros without its
    // sectors being read, and the test expects a lock in each zone.
    ASSERT_EQ(write(0, last, 1, [](CATEntries& c) { c.entries[0] = entryOf(2, 1); }), StatusCode::Success);
    ASSERT_EQ(write(0, kZoneLbas, 1, [](CATEntries& c) { c.entries[0] = entryOf(2, 2); }),
              StatusCode::Success);
    IOTracker iot(IOTracker::ReadWrite);
    CATEntries entries;
    ASSERT_EQ(table->GetCATEntry(entries, 0, last, 2, iot), StatusCode::Success);
    EXPECT_TRUE(entries.catEntriesCrossZones);
    EXPECT_EQ(entries.secondZoneBytes, 512u);
    ASSERT_NE(entries.pCto, nullptr);
    ASSERT_NE(entries.pCto2, nullptr);
    EXPECT_EQ(entries.pCto->mLen, 1u);
    EXPECT_EQ(entries.pCto2->mLen, 1u);
    EXPECT_EQ(entries.entries[0].GetClusterNumber(), 1u);
    EXPECT_EQ(entries.entries[1].GetClusterNumber(), 2u);
    // Changes only the entry in the second zone, so the read at the end proves that Complete
    // writes through pCto2 as well as pCto.
    entries.entries[1].SetClusterNumber(5);
    EXPECT_EQ(table->Complete(entries, iot, true), StatusCode::Success);
    EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    EXPECT_EQ(read(0, kZoneLbas, 1)[0].GetClusterNumber(), 5u);
}

TEST_F(CATLookupTest, AWriteSpanningAnUnzeroedChunkZeroesOnlyThatChunk) {
    // Sector 2687 is the last of chunk 0, 2688 the first of chunk 1.
    uint64_t const lba = (2688ull * 73 - 1) * 8;
    ASSERT_EQ(write(0, lba + 8, 1, [](CATEntries& c) { c.entries[0] = entryOf(4, 4); }), StatusCode::Success);
    EXPECT_FALSE(table->IsChunkZeroed(0, 0));
    EXPECT_TRUE(table->IsChunkZeroed(0, 1));
    std::vector<CATEntry> const got = read(0, lba, 2);
    EXPECT_TRUE(got[0].HasNoCluster()) << "an unzeroed chunk reads as zeros";
    EXPECT_EQ(got[1].GetClusterNumber(), 4u) << "the zeroed chunk's sectors are read";
    // The callback sets only the first entry. Finding cluster 4 still in the second one afterwards
    // shows that chunk 1 was not zeroed again when chunk 0 was.
    ASSERT_EQ(write(0, lba, 2, [](CATEntries& c) { c.entries[0] = entryOf(4, 3); }), StatusCode::Success);
    EXPECT_TRUE(table->IsChunkZeroed(0, 0));
    std::vector<CATEntry> const both = read(0, lba, 2);
    EXPECT_EQ(both[0].GetClusterNumber(), 3u);
    EXPECT_EQ(both[1].GetClusterNumber(), 4u);
}

TEST_F(CATLookupTest, TheScanReturnsRunsOfZeroedChunks) {
    IOTracker iot(IOTracker::ReadOnly);
    ActiveCATEntries run;
    EXPECT_FALSE(table->FindCATEntryRuns(run, ~0ull, iot)) << "an empty table";
    ASSERT_EQ(write(0, 0, 1, [](CATEntries& c) { c.entries[0] = entryOf(3, 3); }), StatusCode::Success);
    // Starts the search over from LUN 0, LBA 0, whatever the failed search left in the run.
    run = {};
    ASSERT_TRUE(table->FindCATEntryRuns(run, ~0ull, iot));
    EXPECT_EQ(run.lun, 0u);
    EXPECT_EQ(run.lba, 0u);
    // One chunk in LBAs: 2688 sectors x 73 entries x 8.
    EXPECT_EQ(run.count, 1569792u);
    // The run is both result and cursor: the next search resumes at lba + count, here 1569792,
    // where no zeroed chunk follows.
    EXPECT_FALSE(table->FindCATEntryRuns(run, ~0ull, iot)) << "nothing after it";
    // A count of zero makes the search begin at LBA 100 itself, leaving 1569792 - 100 = 1569692
    // LBAs of chunk 0.
    run = {0, 100, 0};
    ASSERT_TRUE(table->FindCATEntryRuns(run, ~0ull, iot));
    EXPECT_EQ(run.lba, 100u);
    EXPECT_EQ(run.count, 1569692u) << "cut by the start's offset";

    ASSERT_EQ(write(2, 3 * 1569792ull, 1, [](CATEntries& c) { c.entries[0] = entryOf(3, 4); }),
              StatusCode::Success);
    // Resumes just past LUN 0's only zeroed chunk. LUN 1 was never written, so the search has to
    // pass over it and then over chunks 0 to 2 of LUN 2.
    run = {0, 0, 1569792};
    ASSERT_TRUE(table->FindCATEntryRuns(run, ~0ull, iot));
    EXPECT_EQ(run.lun, 2u) << "on to the next LUN with a zeroed chunk";
    EXPECT_EQ(run.lba, 3 * 1569792ull);
    run = {2, 0, 0};
    // LUN 2's zeroed chunk starts at LBA 4709376, well beyond the limit of 1000.
    EXPECT_FALSE(table->FindCATEntryRuns(run, 1000, iot)) << "the end LBA bounds the search";
    EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
}

}  // namespace

namespace {

TEST_F(CATLookupTest, AFailedWriteThroughIsReportedAndReleasesItsSectors) {
    // Creates the zone and zeroes the chunk first, so that the zone number is known and the later
    // failure hits the entry write instead of the set-up.
    ASSERT_EQ(write(0, 0, 1, [](CATEntries& c) { c.entries[0] = entryOf(1, 1); }), StatusCode::Success);
    uint32_t const zone = table->GetCATZone(0, 0);
    zmdt.SetWriteFault(zone, 0, 1);
    testing::internal::CaptureStdout();
    // The status is kept and checked only after the capture ends, so a failed expectation is not
    // swallowed by the redirected stdout.
    StatusCode const failed = write(0, 0, 1, [](CATEntries& c) { c.entries[0] = entryOf(1, 2); });
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, StatusCode::MediaError);
    EXPECT_THAT(printed, HasSubstr(".CATLookupTable: Error: writing CAT entries failed"));
    // Must come before the retry, which would otherwise meet the same fault and say nothing about
    // the locks.
    zmdt.ClearWriteFault();
    // Another transaction takes the same sector: nothing was left held.
    ASSERT_EQ(write(0, 0, 1, [](CATEntries& c) { c.entries[0] = entryOf(1, 3); }), StatusCode::Success);
    EXPECT_EQ(read(0, 0, 1)[0].GetClusterNumber(), 3u);
}

}  // namespace
