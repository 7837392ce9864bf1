// The alignment store in zone-0 entry 2: what a fresh store looks like byte for byte, what a load
// makes of stored headers and tables of both versions, the cache the table rebuild drains, and
// what failed reads and writes leave behind. The stored bytes are read back by the test's own
// decoder of the layout, not through the store.
#include <gmock/gmock.h>

#include "AlignmentFixture.h"

using testing::HasSubstr;

namespace alignment {
namespace {

// Sizes are in bytes and all are whole 512-byte sectors, because entryBytes and writeEntryBytes
// divide by 512: the header is 1 sector, a version-2 table 5, a version-1 table 3, the entry 161.
constexpr uint32_t kHeader = 512;
// Room for exactly 128 records of 20 bytes; a version-1 table holds 128 of 12 bytes. A full table
// therefore has no empty record after its last one.
constexpr uint32_t kV2Table = 2560;
constexpr uint32_t kV1Table = 1536;
constexpr uint32_t kEntryBytes = 82432;

// The terminating zero counts: "TI0Z-MA" and its zero make up the 8 signature bytes that the
// fresh-store test compares.
unsigned char const* sig(char const* text) {
    return reinterpret_cast<unsigned char const*>(text);
}

// A stored table of one LUN in either record form.
std::vector<uint8_t> tableImage(std::vector<Rec> const& records, int version) {
    // Start and block count take 4 bytes each in version 1 and 8 in version 2. The adjustment is 4
    // bytes in both, giving records of 12 and 20 bytes.
    int const width = version == 1 ? 4 : 8;
    uint32_t const size = version == 1 ? 12 : 20;
    // The image starts zeroed, so any record after the last one written has numBlocks 0 and ends
    // the table.
    std::vector<uint8_t> image(version == 1 ? kV1Table : kV2Table);
    for (size_t i = 0; i < records.size(); ++i) {
        // For version 1 writeLE keeps only the low 32 bits, so records passed in must fit them.
        writeLE(image, i * size, width, records[i].start);
        writeLE(image, i * size + width, width, records[i].numBlocks);
        writeLE(image, i * size + 2 * width, 4, records[i].adjustment);
    }
    return image;
}

// The records of a stored table, up to the first of numBlocks 0.
std::vector<Rec> decode(std::vector<uint8_t> const& image, int version) {
    int const width = version == 1 ? 4 : 8;
    uint32_t const size = version == 1 ? 12 : 20;
    std::vector<Rec> records;
    // The size bound is what ends a full table, which has no empty record to stop at.
    for (size_t at = 0; at + size <= image.size(); at += size) {
        Rec const rec{readLE(image, at, width), readLE(image, at + width, width),
                      uint32_t(readLE(image, at + 2 * width, 4))};
        if (rec.numBlocks == 0) {
            break;
        }
        records.push_back(rec);
    }
    return records;
}

// Puts stored bytes in place behind the store's back and reads them back the same way. Call
// storeHeader first, since it creates the entry whose location the other helpers look up, then
// storeTable, then load(), which is when the store picks the bytes up.
class AlignmentStoreTest : public AlignmentTest {
  protected:
    // Entry 2 holding a header of this signature and version.
    void storeHeader(std::string const& signature, uint32_t version) {
        IOTracker iot(IOTracker::ReadWrite);
        Zone0InfoTable::GetInstance()->CreateEntry(2, 1, kEntryBytes, sig("TI0Z-MA"), iot);
        std::vector<uint8_t> header(kHeader);
        // The signature may be at most 8 bytes long, as the version follows at offset 8. A shorter
        // one leaves zeros behind it.
        std::memcpy(header.data(), signature.data(), signature.size());
        writeLE(header, 8, 4, version);
        writeEntryBytes(0, header);
    }
    // Tables lie one after another behind the header, so the version passed here sets the place as
    // well as the record form. LUN 4 is at 512 + 4 * 1536 = 6656 in version 1 and at 512 + 4 *
    // 2560 = 10752 in version 2.
    void storeTable(unsigned long lun, std::vector<Rec> const& records, int version) {
        writeEntryBytes(kHeader + uint32_t(lun) * (version == 1 ? kV1Table : kV2Table),
                        tableImage(records, version));
    }
    std::vector<Rec> storedTable(unsigned long lun, int version) {
        uint32_t const size = version == 1 ? kV1Table : kV2Table;
        return decode(entryBytes(kHeader + uint32_t(lun) * size, size), version);
    }
    uint64_t storedVersion() { return readLE(entryBytes(0, kHeader), 8, 4); }
};

TEST_F(AlignmentStoreTest, AnUnformattedEntryBecomesAFreshVersion2Store) {
    load();
    Zone0UserInfo const created = entry();
    EXPECT_EQ(std::memcmp(created.userSignature, "TI0Z-MA\0", 8), 0);
    EXPECT_EQ(created.version, 1u);
    EXPECT_EQ(created.length, kEntryBytes);
    EXPECT_EQ(am->mOnDiskStore.GetVersion(), 2u);

    std::vector<uint8_t> const bytes = entryBytes(0, kEntryBytes);
    EXPECT_EQ(std::memcmp(bytes.data(), "AM-ODS\0", 7), 0);
    EXPECT_EQ(readLE(bytes, 8, 4), 2u);
    // Loading alone stores no table, although each LUN's table in memory already holds one record
    // covering the whole LUN.
    EXPECT_EQ(std::count(bytes.begin() + 12, bytes.end(), 0), long(kEntryBytes - 12)) << "16 zeroed tables";
    EXPECT_FALSE(takeFromCache(0, 0)) << "nothing stored to reuse";
}

// Headers the store cannot read are replaced by a fresh version-2 store, zeroing what it held.
TEST_F(AlignmentStoreTest, AnUnusableHeaderIsTracedAndReplaced) {
    struct Case {
        char const* signature;
        uint32_t version;
        char const* traced;
    } const cases[] = {
        {"AM-ODS", 3, "AM::ODS::LDP: version of header (3) is not supported\n"},
        {"AM-ODS", 0, "AM::ODS::LDP: version of header (0) is not supported\n"},
        {"AM-ODX", 2, "AM::ODS::LDP: signature of header is not correct\n"},
    };
    for (Case const& c : cases) {
        storeHeader(c.signature, c.version);
        // Valid records are stored in every round, so finding none after the load shows they were
        // zeroed. The second ends on the highest LBA: 63 + (kOneTiB - 62) - 1 = kOneTiB.
        storeTable(0, {{0, 63, 0}, {63, kOneTiB - 62, 1}}, 2);
        std::string const text = load();
        EXPECT_THAT(text, HasSubstr(c.traced)) << c.signature << " " << c.version;
        EXPECT_EQ(storedVersion(), 2u) << c.version;
        EXPECT_TRUE(storedTable(0, 2).empty()) << c.version;
        EXPECT_FALSE(takeFromCache(0, 63)) << c.version;
    }
    // Byte 7 of the signature is not looked at.
    storeHeader(std::string("AM-ODS\0Z", 8), 2);
    storeTable(0, {{0, 63, 0}, {63, kOneTiB - 62, 1}}, 2);
    load();
    // Finding the record proves the header was accepted, as a replaced store would have lost it.
    EXPECT_TRUE(takeFromCache(0, 63));
}

TEST_F(AlignmentStoreTest, AVersion1StoreIsReadAndWrittenInItsOwnForm) {
    storeHeader("AM-ODS", 1);
    // Adjustment 3 is chosen because a fresh alignment of LBA 63 gives 1, so the mapping shows
    // which of the two was used.
    storeTable(0, {{0, 63, 0}, {63, kOneTiB - 62, 3}}, 1);
    storeTable(4, {{0, 2048, 0}, {2048, kOneTiB - 2047, 0}}, 1);
    load();
    EXPECT_EQ(am->mOnDiskStore.GetVersion(), 1u);
    // A failed ASSERT inside the lambda leaves only the lambda; the test itself carries on.
    printed([&] { ASSERT_TRUE(am->LoadLbaRange(0, 63, 100)); });
    EXPECT_EQ(am->GetAdjustedLba(0, 63), 66u) << "the stored adjustment, not a fresh 1";
    // Every value in LUN 0's table still fits 32 bits here, so the store can stay at version 1.
    ASSERT_EQ(am->SynchroniseStore(0), StatusCode::Success);
    ASSERT_TRUE(am->LockAndAddLbaRange(0, 4096, 8));

    EXPECT_EQ(storedVersion(), 1u);
    EXPECT_EQ(storedTable(0, 1), table(0)) << "12-byte records at the version-1 place";
    EXPECT_EQ(storedTable(4, 1), (std::vector<Rec>{{0, 2048, 0}, {2048, kOneTiB - 2047, 0}})) << "untouched";
    EXPECT_TRUE(storedTable(1, 1).empty());
}

// A version-1 store on a pack that grew past 32-bit LBAs: the first write that cannot be narrowed
// converts the whole store, keeping every LUN's stored records.
TEST_F(AlignmentStoreTest, AValueBeyond32BitsConvertsTheWholeStoreToVersion2) {
    constexpr uint64_t kBig = (uint64_t{1} << 33) - 1;
    setHighestLba(kBig);
    storeHeader("AM-ODS", 1);
    storeTable(0, {{0, 63, 0}, {63, 1000, 1}}, 1);
    storeTable(5, {{0, 2048, 0}, {2048, 100, 0}}, 1);
    storeTable(15, {{0, 63, 0}, {63, 5, 1}, {68, 7, 4}}, 1);
    load();
    // The last record runs to the highest LBA, so its count becomes kBig - 62 = 8589934529. That
    // is above the 32-bit limit of 4294967295, and the write below cannot keep version 1.
    printed([&] { ASSERT_TRUE(am->LoadLbaRange(0, 63, 100)); });
    std::string const text = printed([&] { ASSERT_EQ(am->SynchroniseStore(0), StatusCode::Success); });
    EXPECT_THAT(text, HasSubstr("converting the alignment store from version 1 to 2"));

    EXPECT_EQ(storedVersion(), 2u);
    EXPECT_EQ(am->mOnDiskStore.GetVersion(), 2u);
    EXPECT_EQ(storedTable(0, 2), (std::vector<Rec>{{0, 63, 0}, {63, kBig - 62, 1}}));
    // LUNs 5 and 15 were not synchronised, so their counts stay as stored and are not stretched to
    // the highest LBA.
    EXPECT_EQ(storedTable(5, 2), (std::vector<Rec>{{0, 2048, 0}, {2048, 100, 0}}));
    EXPECT_EQ(storedTable(15, 2), (std::vector<Rec>{{0, 63, 0}, {63, 5, 1}, {68, 7, 4}}));
    // The two layouts overlap, so leftovers would show up under another LUN. LUN 5's version-1
    // table began at 512 + 5 * 1536 = 8192, which is where LUN 3's version-2 table begins; LUN
    // 15's old place is likewise LUN 9's new one.
    for (unsigned long lun = 1; lun < 15; ++lun) {
        EXPECT_EQ(storedTable(lun, 2).empty(), lun != 5) << lun;
    }

    // The next load reads version 2 and finds LUN 5's records.
    load();
    EXPECT_EQ(am->mOnDiskStore.GetVersion(), 2u);
    EXPECT_TRUE(takeFromCache(5, 2048));
}

TEST_F(AlignmentStoreTest, AConversionThatCannotReadEveryTableChangesNothing) {
    constexpr uint64_t kBig = (uint64_t{1} << 33) - 1;
    setHighestLba(kBig);
    storeHeader("AM-ODS", 1);
    storeTable(7, {{0, 2048, 0}, {2048, 100, 0}}, 1);
    load();
    std::vector<uint8_t> const before = entryBytes(0, kEntryBytes);
    // Set after the load, so the load succeeds and the conversion's own read of LUN 7 is the one
    // that fails. Three sectors are the whole version-1 table.
    fault(kHeader + 7 * kV1Table, 3, kovtest::MemoryZoneCache::ReadFault);
    // No partition is needed to force the conversion: the fresh table's single record already
    // counts 2^33 blocks.
    std::string const text = printed([&] { EXPECT_EQ(am->SynchroniseStore(0), StatusCode::MediaError); });
    EXPECT_THAT(text, HasSubstr("conversion to version 2 abandoned"));
    EXPECT_THAT(text, HasSubstr("error synchronising AM table back to disk for lun 0\n"));
    // The faults must go first, or the comparison's own read of the entry would fail too.
    mZone->ClearMediaFaults();
    EXPECT_EQ(entryBytes(0, kEntryBytes), before);
    EXPECT_EQ(am->mOnDiskStore.GetVersion(), 1u);
}

TEST_F(AlignmentStoreTest, TablesLoadUpToTheirFirstEmptyRecordAndAllOf128) {
    storeHeader("AM-ODS", 2);
    storeTable(2, {{0, 0, 0}, {63, 100, 1}}, 2);
    std::vector<Rec> full;
    for (uint64_t n = 0; n < 128; ++n) {
        // The last record starts at 1016 and takes the rest of the LUN, so the 128 records tile it
        // without a gap.
        full.push_back({n * 8, n == 127 ? kOneTiB + 1 - n * 8 : 8, 0});
    }
    storeTable(3, full, 2);
    load();
    EXPECT_FALSE(takeFromCache(2, 63)) << "a first record of 0 blocks ends the table";
    for (Rec const& rec : full) {
        AlignmentManager::AdjustmentRecord record;
        ASSERT_TRUE(takeFromCache(3, rec.start, record)) << rec.start;
        EXPECT_EQ(record.lbaRange.numBlocks, rec.numBlocks);
    }
}

TEST_F(AlignmentStoreTest, TheCacheGivesUpOnlyExactStartsAndForgetsAClearedLun) {
    storeHeader("AM-ODS", 2);
    storeTable(0, {{0, 63, 0}, {63, 1985, 1}, {2048, kOneTiB - 2047, 8}}, 2);
    storeTable(1, {{0, 63, 0}, {63, kOneTiB - 62, 1}}, 2);
    load();
    EXPECT_FALSE(takeFromCache(0, 62));
    EXPECT_FALSE(takeFromCache(0, 64));
    AlignmentManager::AdjustmentRecord record;
    ASSERT_TRUE(takeFromCache(0, 63, record)) << "still there after the misses";
    EXPECT_EQ(record.lbaRange.start, 63u);
    EXPECT_EQ(record.lbaRange.numBlocks, 1985u);
    EXPECT_EQ(record.adjustment, 1u);
    EXPECT_FALSE(takeFromCache(0, 63)) << "taken once";

    {
        // takeFromCache takes this same lock, so the block releases it before the checks below.
        LockObject::ExclusiveLockInstance hold(&am->mLock);
        am->mOnDiskStore.ClearCache(0);
    }
    // The records at 2048 and 0 had not been taken yet, so only the clearing can have removed
    // them.
    EXPECT_FALSE(takeFromCache(0, 2048));
    EXPECT_FALSE(takeFromCache(0, 0));
    EXPECT_TRUE(takeFromCache(1, 63)) << "other LUNs keep theirs";
}

// A pack unloaded and loaded again, its partitions met in another order: the same adjustments,
// and the entry holds them at the version-2 places.
TEST_F(AlignmentStoreTest, AReloadInAnyOrderKeepsTheStoredAdjustments) {
    load();
    for (uint64_t lba : {63, 2048, 1000, 40000}) {
        ASSERT_TRUE(am->LockAndAddLbaRange(0, lba, 10));
    }
    ASSERT_TRUE(am->LockAndAddLbaRange(9, 34, 10));
    std::vector<Rec> const lun0 = table(0);
    std::vector<Rec> const lun9 = table(9);
    // Each add has already written its LUN's table; no SynchroniseStore call comes before this
    // check.
    EXPECT_EQ(storedTable(0, 2), lun0);
    EXPECT_EQ(storedTable(9, 2), lun9);

    load();
    EXPECT_EQ(table(0), (std::vector<Rec>{{0, kOneTiB + 1, 0}})) << "fresh until the partitions are met";
    printed([&] {
        // Fresh alignment depends on the order: 1000 gets adjustment 8 when added after 63 and
        // 2048, but 0 when it is met first on an empty table. Equal tables therefore show that the
        // stored adjustments were reused.
        for (uint64_t lba : {40000, 2048, 1000, 63}) {
            ASSERT_TRUE(am->LoadLbaRange(0, lba, 10));
        }
        ASSERT_TRUE(am->LoadLbaRange(9, 34, 10));
    });
    EXPECT_EQ(table(0), lun0);
    EXPECT_EQ(table(9), lun9);
    ASSERT_EQ(am->SynchroniseStore(0), StatusCode::Success);
    EXPECT_EQ(storedTable(0, 2), lun0);
    EXPECT_EQ(storedTable(9, 2), lun9) << "a LUN not yet synchronised keeps its stored table";
}

TEST_F(AlignmentStoreTest, FailedReadsAndWritesAreTracedAndAnswered) {
    load();
    // Both LUNs need a stored record, one to be lost to the fault and one to survive it.
    ASSERT_TRUE(am->LockAndAddLbaRange(3, 63, 10));
    ASSERT_TRUE(am->LockAndAddLbaRange(4, 63, 10));

    // A table that cannot be read leaves its LUN without stored records; the others still load.
    fault(kHeader + 3 * kV2Table, 5, kovtest::MemoryZoneCache::ReadFault);
    std::string text = load(StatusCode::MediaError);
    EXPECT_THAT(text, HasSubstr(" error reading alignment table for lun 3 from disk\n"));
    EXPECT_FALSE(takeFromCache(3, 63));
    EXPECT_TRUE(takeFromCache(4, 63));
    mZone->ClearMediaFaults();

    // A header that cannot be read fails the load and writes nothing.
    std::vector<uint8_t> const before = entryBytes(0, kEntryBytes);
    // Only the header's sector fails. Unlike a header that reads but is unusable, this one must
    // not lead to a fresh store, which would wipe tables that are still good.
    fault(0, 1, kovtest::MemoryZoneCache::ReadFault);
    text = load(StatusCode::MediaError);
    EXPECT_THAT(text, HasSubstr("error reading AM::onDiskHeader: code StatusCode::MediaError\n"));
    printed(
        [&] { EXPECT_EQ(am->SynchroniseStore(4), StatusCode::DiskPackNotLoaded) << "no store to write to"; });
    mZone->ClearMediaFaults();
    EXPECT_EQ(entryBytes(0, kEntryBytes), before);

    // A write that fails keeps the change in the table.
    load();
    fault(kHeader, 5, kovtest::MemoryZoneCache::WriteFault);
    // The add answers true because the range did enter the table in memory; the failed write is
    // only traced. SynchroniseStore, below, returns the error to its caller.
    text = printed([&] { EXPECT_TRUE(am->LockAndAddLbaRange(0, 63, 10)); });
    EXPECT_THAT(text, HasSubstr(" error writing alignment table for lun 0 back to disk\n"));
    EXPECT_THAT(
        text, HasSubstr("LockAndAddLbaRange lun 0 table not written to the store: StatusCode::MediaError\n"));
    EXPECT_EQ(am->GetAdjustedLba(0, 63), 64u);
    text = printed([&] { EXPECT_EQ(am->SynchroniseStore(0), StatusCode::MediaError); });
    EXPECT_THAT(text, HasSubstr("error synchronising AM table back to disk for lun 0\n"));
    mZone->ClearMediaFaults();
    // LUN 0 had nothing stored before, so an empty table means neither failed write left any
    // records.
    EXPECT_TRUE(storedTable(0, 2).empty());
}

}  // namespace
}  // namespace alignment
