// The CAT manager's LUN size record in zone-0 entry 0: made on a new pack at the "maxlunsize" size,
// kept by later loads, checked (signature, size, CRC), upgraded from version 1 and recreated after
// ReleaseAllLUNS.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include "CATBox.h"

using testing::ElementsAreArray;

namespace {

// The tests go through the manager's own load, unload and release, then read or rewrite the
// record's sectors to see what was stored. A loaded pack has to be unloaded before the next
// managerLoad.
class CATManagerTable : public cattest::CATBox {
  protected:
    // The box loads the lookup table itself: start each test from a pack with no record.
    void SetUp() override {
        CATBox::SetUp();
        ASSERT_EQ(table->UnloadDiskPack(), StatusCode::Success);
        // The maximum LBA is global and the box has already set it. Unsetting it makes sure that a
        // value seen later came from the manager's load.
        quietly([] { SystemDrivePackInfo.UnsetMaxLBA(); });
    }
    // Stdout is captured even when the caller does not want the text, which keeps the load's
    // messages out of the test log.
    StatusCode managerLoad(std::string* printed = nullptr) {
        testing::internal::CaptureStdout();
        StatusCode const status = manager->LoadDiskPack();
        std::string const out = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = out;
        }
        return status;
    }
    StatusCode managerReload() {
        EXPECT_EQ(manager->UnloadDiskPack(), StatusCode::Success);
        return managerLoad();
    }
    // Returns a copy, so a caller's entry keeps its values when a later load or erase changes the
    // table.
    Zone0UserInfo entry0() { return *Zone0InfoTable::GetInstance()->GetEntry(CATManager::kZone0Entry); }
    // Finds the record through entry 0, so that entry must exist; after eraseRecords a load has to
    // come first.
    std::vector<uint8_t> record() {
        Zone0UserInfo const e = entry0();
        return sectors(e.zone, e.startOffset, CATManager::kCATMBytes / 512);
    }
    // A new pack as far as the CAT can tell: no LUN size record and no lookup table record.
    void eraseRecords() {
        // Both erasures go through one tracker and are committed together at the end. A failed
        // ASSERT leaves the function before that commit.
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(Zone0InfoTable::GetInstance()->EraseEntry(CATManager::kZone0Entry, iot),
                  StatusCode::Success);
        ASSERT_EQ(Zone0InfoTable::GetInstance()->EraseEntry(CATLookupTable::kZone0Entry, iot),
                  StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }
    // Changes the stored record's bytes at offset.
    void patch(unsigned long offset, std::vector<uint8_t> const& bytes) {
        // Reads the whole record, changes it in memory and writes it back without renewing the
        // CRC. The offset plus the number of bytes must stay within the record.
        std::vector<uint8_t> r = record();
        std::memcpy(r.data() + offset, bytes.data(), bytes.size());
        put(entry0().zone, entry0().startOffset, r);
    }

    CATManager* manager = CATManager::GetInstance();
};

TEST_F(CATManagerTable, FirstLoadMakesTheDefaultRecordAndLoadsTheTable) {
    std::string printed;
    ASSERT_EQ(managerLoad(&printed), StatusCode::Success);
    // The decimal number is 0xFFFFFF77, the default maximum LBA checked below.
    EXPECT_THAT(printed, testing::HasSubstr("*** Someone is setting 'MaxLBA' to '4294967159' ***"));
    Zone0UserInfo const e = entry0();
    EXPECT_EQ(std::string(e.userSignature, 8), "CatMTabl");
    EXPECT_EQ(uint32_t{e.version}, 2u);
    EXPECT_EQ(uint32_t{e.length}, 16384u);
    std::vector<uint8_t> const r = record();
    // Comparing raw bytes pins the stored format: a change of field order, width or byte order
    // fails here, even if the manager could still read back what it wrote.
    uint8_t const head[] = {0x43, 0x61, 0x74, 0x4D, 0x54, 0x61, 0x62, 0x6C, 0x28, 0x00,
                            0x00, 0x00, 0xC0, 0x09, 0xB2, 0xD4, 0x02, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x77, 0xFF, 0xFF, 0xFF};
    EXPECT_THAT(std::vector<uint8_t>(r.begin(), r.begin() + 28), ElementsAreArray(head));
    EXPECT_TRUE(std::all_of(r.begin() + 28, r.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(SystemDrivePackInfo.mMaxLBA, 0xFFFFFF77u);
    // The internal maximum lies 128 sectors higher: 0xFFFFFF77 + 0x80 = 0xFFFFFFF7.
    EXPECT_EQ(manager->MaxInternalLba(), 0xFFFFFFF7u);
    EXPECT_TRUE(table->IsLoaded());
}

TEST_F(CATManagerTable, NewRecordsFollowMaxLunSizeAndLaterLoadsKeepTheStoredSize) {
    // Key 0 gives the default size. Key 3 gives 3 * 2^31 sectors, so the last LBA is 0x17FFFFFFF.
    // Key 17 is held at 16 * 2^31 sectors, with 0x7FFFFFFFF as the last LBA.
    struct Case {
        uint32_t key;
        uint64_t maxLba;
    } const cases[] = {{0, 0xFFFFFF77}, {1, 0x7FFFFF77}, {3, 0x17FFFFFFF}, {17, 0x7FFFFFFFF}};
    for (Case const& c : cases) {
        FlashKey size(FlashConfigData::MaxLunSize, c.key);
        ASSERT_EQ(managerLoad(), StatusCode::Success) << c.key;
        EXPECT_EQ(SystemDrivePackInfo.mMaxLBA, c.maxLba) << c.key;
        EXPECT_EQ(manager->MaxInternalLba(), c.maxLba + 128) << c.key;
        {
            // The key now asks for 5 while the record holds the size made for c.key, and the
            // reload must follow the record.
            FlashKey other(FlashConfigData::MaxLunSize, 5);
            ASSERT_EQ(managerReload(), StatusCode::Success);
            EXPECT_EQ(SystemDrivePackInfo.mMaxLBA, c.maxLba) << "a stored size stays: " << c.key;
        }
        EXPECT_EQ(manager->UnloadDiskPack(), StatusCode::Success);
        // Without this the next turn would find the stored size and ignore its own key.
        eraseRecords();
    }
}

TEST_F(CATManagerTable, ReleaseAllLunsZeroesTheRecordAndTheNextLoadMakesANewSize) {
    ASSERT_EQ(managerLoad(), StatusCode::Success);
    // Set after the load, so the new size can only come from a record made afresh.
    FlashKey size(FlashConfigData::MaxLunSize, 3);
    ASSERT_EQ(manager->ReleaseAllLUNS(), StatusCode::Success);
    // Entry 0 still leads to the record after the release; what is gone is the signature. A zeroed
    // signature lets the next load make a new record, whereas a wrong one fails with BadSignature.
    std::vector<uint8_t> const zeroed = record();
    EXPECT_TRUE(std::all_of(zeroed.begin(), zeroed.begin() + 8, [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(managerReload(), StatusCode::Success);
    EXPECT_EQ(SystemDrivePackInfo.mMaxLBA, 0x17FFFFFFFu);
}

TEST_F(CATManagerTable, DamagedRecordsFailTheLoad) {
    // The stored size is damaged in both directions, to 0xFFFFFFFF and to 16 bytes. Either must be
    // answered as a CRC error.
    struct Case {
        char const* what;
        unsigned long offset;
        std::vector<uint8_t> bytes;
        StatusCode load;
    } const cases[] = {
        {"a flipped CRC byte", 12, {0xC1}, StatusCode::BadMetadataCRC},
        {"another owner's signature", 0, {'C', 'a', 't', 'M', 'T', 'a', 'b', 'X'}, StatusCode::BadSignature},
        {"a size past the buffer", 8, {0xFF, 0xFF, 0xFF, 0xFF}, StatusCode::BadMetadataCRC},
        {"a size short of the record", 8, {0x10, 0x00, 0x00, 0x00}, StatusCode::BadMetadataCRC},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(managerLoad(), StatusCode::Success);
        EXPECT_EQ(manager->UnloadDiskPack(), StatusCode::Success);
        patch(c.offset, c.bytes);
        EXPECT_EQ(managerLoad(), c.load) << c.what;
        // The lookup table must stay unloaded when the manager's own record is refused.
        EXPECT_FALSE(table->IsLoaded()) << c.what;
        // A damaged record left behind would fail the next turn's first load.
        eraseRecords();
    }
}

TEST_F(CATManagerTable, AVersionOneRecordIsUpgradedWithoutACrcCheck) {
    ASSERT_EQ(managerLoad(), StatusCode::Success);
    EXPECT_EQ(manager->UnloadDiskPack(), StatusCode::Success);
    patch(12, {0, 0, 0, 0, 1, 0, 0, 0});  // version 1, no CRC
    ASSERT_EQ(managerLoad(), StatusCode::Success);
    std::vector<uint8_t> const r = record();
    // The version and the first CRC byte are back to what a new record has, so the upgrade was
    // written to the pack and not just made in memory.
    EXPECT_EQ(r[16], 2);
    EXPECT_EQ(r[12], 0xC0) << "rewritten with its CRC";
    EXPECT_EQ(SystemDrivePackInfo.mMaxLBA, 0xFFFFFF77u);
}

}  // namespace
