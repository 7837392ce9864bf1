#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "journal/IOTracker.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

unsigned char const* sig(char const* text) {
    return reinterpret_cast<unsigned char const*>(text);
}

class Zone0Directory : public testing::Test {
  protected:
    void SetUp() override {
        directory->LoadDiskPack(false);
        for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
            directory->EraseEntry(id, iot);
        }
    }
    void TearDown() override { directory->UnloadDiskPack(); }

    Zone0InfoTable* directory = Zone0InfoTable::GetInstance();
    IOTracker iot{IOTracker::ReadWrite};
};

TEST_F(Zone0Directory, EntriesArePlacedAfterEveryEntryInUseAndNeverOverOne) {
    Zone0UserInfo const* first = directory->CreateEntry(9, 1, 4096, sig("CALENDAR"), iot);
    EXPECT_EQ(first->startOffset, 4096u);
    EXPECT_EQ(first->length, 4096u);
    EXPECT_EQ(std::memcmp(first->signature, "CALENDAR", 8), 0);
    Zone0UserInfo const* second = directory->CreateEntry(4, 2, 0x30A00, sig("EventLog"), iot);
    EXPECT_EQ(second->startOffset, 8192u);
    Zone0UserInfo const* third = directory->CreateEntry(8, 2, 1000, sig("EPM-Z0IT"), iot);
    EXPECT_EQ(third->startOffset, 8192u + 0x30A00);
    EXPECT_EQ(third->length, 1024u) << "rounded up to whole sectors";
    EXPECT_EQ(directory->CreateEntry(8, 7, 50000, sig("OTHER..."), iot)->length, 1024u)
        << "in use: unchanged";

    // The space of an erased entry in front of others is not handed out again over them.
    ASSERT_EQ(directory->EraseEntry(9, iot), StatusCode::Success);
    EXPECT_EQ(directory->GetEntry(9)->version, 0xFFFFFFFFu);
    EXPECT_EQ(directory->GetEntry(9)->length, 0u);
    Zone0UserInfo const* again = directory->CreateEntry(9, 1, 4096, sig("CALENDAR"), iot);
    EXPECT_GE(again->startOffset, third->startOffset + third->length);
}

TEST_F(Zone0Directory, ALoadedDirectoryIsStoredAndOnlyWhenLoadedForWriting) {
    directory->CreateEntry(9, 1, 4096, sig("CALENDAR"), iot);
    directory->UnloadDiskPack();
    EXPECT_EQ(directory->GetEntry(9)->length, 0u) << "forgotten while unloaded";

    directory->LoadDiskPack(true);
    EXPECT_EQ(directory->GetEntry(9)->length, 4096u);
    directory->UpdateVersionNumber(9, 5, iot);
    directory->UnloadDiskPack();
    directory->LoadDiskPack(false);
    EXPECT_EQ(directory->GetEntry(9)->version, 1u) << "a read-only load rewrites nothing";
}

TEST(ZoneMetaDataTracker, SectorsGoThroughToTheZoneAndMediaFaultsStopThem) {
    ZoneMetaDataTracker cache;
    IOTracker iot(IOTracker::ReadWrite);
    std::vector<uint8_t> written(3 * 512);
    std::iota(written.begin(), written.end(), uint8_t(1));
    ASSERT_EQ(cache.WriteThroughCache(written.data(), 3, 2, 1024, iot), StatusCode::Success);
    std::vector<uint8_t> read(4 * 512, 0xEE);
    ASSERT_EQ(cache.ReadThroughCache(read.data(), 4, 2, 512, iot), StatusCode::Success);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 512), std::vector<uint8_t>(512, 0))
        << "a sector never written reads as zero";
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + 512, read.end()), written);
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 1, 0, 1024, iot), StatusCode::Success);
    EXPECT_EQ(read[0], 0) << "zones are apart";
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 1, 2, 100, iot), StatusCode::InternalError);

    // Clearing goes piece by piece over more than one piece's worth of sectors.
    std::vector<uint8_t> big(300 * 512, 0x5A);
    ASSERT_EQ(cache.WriteThroughCache(big.data(), 300, 3, 0, iot), StatusCode::Success);
    ASSERT_EQ(cache.ClearZoneSection(3, 1, 298, iot), StatusCode::Success);
    ASSERT_EQ(cache.ReadThroughCache(big.data(), 300, 3, 0, iot), StatusCode::Success);
    EXPECT_EQ(big[511], 0x5A);
    EXPECT_EQ(std::count(big.begin() + 512, big.begin() + 299 * 512, 0), 298 * 512);
    EXPECT_EQ(big[299 * 512], 0x5A);

    cache.SetMediaFault(2, 3, 1, ZoneMetaDataTracker::WriteFault);
    EXPECT_EQ(cache.WriteThroughCache(written.data(), 2, 2, 1024, iot), StatusCode::MediaError);
    EXPECT_EQ(cache.WriteThroughCache(written.data(), 1, 2, 1024, iot), StatusCode::Success)
        << "sector 2 is fine";
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 4, 2, 0, iot), StatusCode::Success) << "reads still work";
    cache.SetMediaFault(2, 0, 1, ZoneMetaDataTracker::ReadFault);
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 1, 2, 0, iot), StatusCode::Success) << "still cached";
    ASSERT_EQ(cache.InvalidateRange(2, 0, 1, iot), StatusCode::Success);
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 1, 2, 0, iot), StatusCode::MediaError);
    EXPECT_EQ(cache.ClearZoneSection(2, 3, 1, iot), StatusCode::MediaError);
    cache.ClearMediaFaults();
    EXPECT_EQ(cache.ClearZoneSection(2, 0, 4, iot), StatusCode::Success);
}

// The "zmdt" row's check: what the cache holds is what a fresh read of the zone gives.
TEST(ZoneMetaDataTracker, TheConsistencyCheckReadsEachCachedRangeFromItsZone) {
    ZoneMetaDataTracker cache;
    IOTracker iot(IOTracker::ReadWrite);
    std::vector<uint8_t> written(3 * 512);
    std::iota(written.begin(), written.end(), uint8_t(1));
    ASSERT_EQ(cache.WriteThroughCache(written.data(), 3, 2, 1024, iot), StatusCode::Success);
    std::ostringstream out;
    EXPECT_EQ(cache.internalConsistencyCheck(out, true), StatusCode::Success);
    EXPECT_NE(out.str().find("Checking Set 2 \nRange 0x0000000000000002-0x0000000000000005 checked ok\n"),
              std::string::npos)
        << out.str();

    cache.SetMediaFault(2, 3, 1, ZoneMetaDataTracker::ReadFault);
    std::ostringstream failed;
    EXPECT_EQ(cache.internalConsistencyCheck(failed, true), StatusCode::MediaError);
    EXPECT_NE(failed.str().find("ERROR: reading range 0x0000000000000002-0x0000000000000005 from disk"),
              std::string::npos)
        << failed.str();
    cache.ClearMediaFaults();
}

}  // namespace
