// The CAT's zone-0 record: a new pack's record, its checks and conversions on load, and its
// release and re-creation at a new LUN size.

#include <gmock/gmock.h>

#include "CATBox.h"
#include "util/CRC.h"

namespace {

using cattest::CATBox;
using testing::HasSubstr;

// Reads a little-endian value at any alignment. Each byte is widened to unsigned before the shift,
// because a byte of 0x80 or more shifted by 24 would not fit an int. The caller must leave four
// bytes from the offset on.
uint32_t le32(std::vector<uint8_t> const& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(std::vector<uint8_t> const& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

// The box has already loaded the table when a test starts, so the record of a new pack is there to
// be read.
class CATRecordTest : public CATBox {};

TEST_F(CATRecordTest, ANewPackGetsEntryThreeWithSixteenLunRecordsAndAReloadWritesNothing) {
    Zone0UserInfo const e = entry3();
    EXPECT_EQ(std::string(e.userSignature, 8), "CATLooku");
    EXPECT_EQ(uint32_t(e.version), 2u);
    // 512 header bytes and 16 LUN areas of 115 * 7 = 805 bytes make 13392, which rounds up to 27
    // sectors, or 13824 bytes.
    EXPECT_EQ(uint32_t(e.length), 13824u);
    EXPECT_EQ(table->GetRecordSize(), 13824u);
    EXPECT_EQ(table->GetMaxCATZonesPerLun(), 115u);
    std::vector<uint8_t> const r = stored();
    EXPECT_EQ(le16(r, 8), 0x15C);
    EXPECT_EQ(le16(r, 10), 2);
    EXPECT_EQ(le32(r, 12), 16u);
    for (uint32_t lun = 0; lun < 16; ++lun) {
        // The LUN records start at byte 16 and take 16 bytes each, so the sixteenth ends at 0x110,
        // where the ownership fields begin.
        size_t const at = 16 + 16 * lun;
        EXPECT_EQ(le32(r, at), 115u) << lun;
        EXPECT_EQ(le16(r, at + 4), 0x325) << lun;
        // The areas follow one another without padding: LUN 1 starts at 512 + 805 = 1317.
        EXPECT_EQ(le16(r, at + 6), 512 + 805 * lun) << "LUN areas need not be 4-aligned";
        EXPECT_EQ(le32(r, at + 8), lun);
        EXPECT_EQ(le32(r, at + 12), 0xFFFFFF77u);
        // One 32-bit value for each LUN; the sixteen end at 0x15C, the header length stored at
        // byte 8.
        EXPECT_EQ(le32(r, 0x11C + 4 * lun), 0u);
    }
    EXPECT_EQ(le32(r, 0x110), 1u) << "ownership written at the first load";
    EXPECT_EQ(le32(r, 0x114), 0x18u);
    EXPECT_EQ(le32(r, 0x118), 0xA5DFBDF7u);
    // The rest of the header's sector must be zero.
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 0x15C, r.begin() + 512), std::vector<uint8_t>(512 - 0x15C, 0));
    EXPECT_THAT(events(), HasSubstr("CLT: maxLuns 16 MAX_LBA 0xFFFFFF77 num of zones for each CLT 115"));

    ASSERT_EQ(reload(), StatusCode::Success);
    // The whole record must be the same after the reload, and the next check shows that it did not
    // move either.
    EXPECT_EQ(stored(), r);
    EXPECT_EQ(uint32_t(entry3().startOffset), uint32_t(e.startOffset));
}

// One damaged header and what the next load answers.
struct Damage {
    char const* what;
    size_t at;
    std::vector<uint8_t> bytes;  // written over the record at `at` (empty: flip bit 0 of the byte)
    StatusCode load;
    char const* printed;
};

TEST_F(CATRecordTest, ALoadChecksTheHeaderAndNeverReadsPastIt) {
    // Kept so that each case starts from the same sound bytes and the record can be restored after
    // it.
    std::vector<uint8_t> const good = stored();
    Zone0UserInfo const e = entry3();
    // Byte 0x100 is below the header length 0x15C, so the CRC covers it. A length of 0xFFFF would
    // take the CRC far beyond the 13824-byte record. Byte 2000 is in LUN 1's area, which runs from
    // 1317 to 2121, so that load succeeds.
    std::vector<Damage> const cases = {
        {"a bit in the covered header", 0x100, {}, StatusCode::BadMetadataCRC, "CLT invalid"},
        {"the CRC's length", 8, {0xFF, 0xFF}, StatusCode::BadMetadataCRC, "CLT invalid"},
        {"the signature", 3, {}, StatusCode::CorruptedZone0Entry, "Corrupted CLT zone 0 table"},
        {"a LUN area, which the header CRC does not cover", 2000, {}, StatusCode::Success, ""},
    };
    for (Damage const& d : cases) {
        std::vector<uint8_t> damaged = good;
        if (d.bytes.empty()) {
            damaged[d.at] ^= 1;
        } else {
            std::copy(d.bytes.begin(), d.bytes.end(), damaged.begin() + long(d.at));
        }
        // Four sectors, or 2048 bytes, are enough to include the furthest damage at byte 2000.
        put(e.zone, e.startOffset, std::vector<uint8_t>(damaged.begin(), damaged.begin() + 512 * 4));
        std::string printed;
        EXPECT_EQ(table->UnloadDiskPack(), StatusCode::Success);
        EXPECT_EQ(load(&printed), d.load) << d.what;
        EXPECT_THAT(printed, HasSubstr(d.printed)) << d.what;
        EXPECT_EQ(table->IsLoaded(), d.load == StatusCode::Success) << d.what;
        put(e.zone, e.startOffset, std::vector<uint8_t>(good.begin(), good.begin() + 512 * 4));
        // A refused load leaves the table unloaded, while the next turn begins with an unload that
        // must succeed. Loading here also shows that the restored sectors are all it takes to
        // recover.
        if (!table->IsLoaded()) {
            ASSERT_EQ(load(), StatusCode::Success) << d.what;
        }
    }
}

TEST_F(CATRecordTest, AVersionOneHeaderIsConvertedAndAZeroedOneMadeAfresh) {
    Zone0UserInfo const e = entry3();
    std::vector<uint8_t> header = sectors(e.zone, e.startOffset, 1);
    // Byte 10 holds the version and byte 8 the low byte of the header length, so this header is
    // old and also has a length that does not fit it.
    header[10] = 1;
    header[8] = 0x10;  // a version-1 header's CRC is not checked
    put(e.zone, e.startOffset, header);
    ASSERT_EQ(reload(), StatusCode::Success);
    EXPECT_THAT(events(), HasSubstr("CLT: update version number from 1 to 2"));
    std::vector<uint8_t> const converted = sectors(e.zone, e.startOffset, 1);
    EXPECT_EQ(le16(converted, 10), 2);
    EXPECT_EQ(le16(converted, 8), 0x15C);
    EXPECT_EQ(uint32_t(entry3().version), 2u);
    // The first reload converted the header to version 2, so this one does check the CRC.
    ASSERT_EQ(reload(), StatusCode::Success) << "its CRC made good";

    // An all-zero header counts as no record and is made anew, while a single wrong bit in the
    // signature is answered with CorruptedZone0Entry.
    put(e.zone, e.startOffset, std::vector<uint8_t>(512, 0));
    ASSERT_EQ(reload(), StatusCode::Success);
    EXPECT_EQ(le32(stored(), 0x118), 0xA5DFBDF7u) << "a fresh record";
}

TEST_F(CATRecordTest, ReleasingEveryLunLetsTheNextLoadMakeTheRecordAtTheNewSize) {
    // Mapping one cluster marks LUN 0 as used and gives the release a CAT zone to give back.
    ASSERT_EQ(write(0, 0, 1, [](CATEntries& c) { c.entries[0] = entryOf(5, 1); }), StatusCode::Success);
    ASSERT_TRUE(table->HasLunBeenUsed(0));
    // Copies of the zone-0 entries before the release, to show later that the other owners'
    // entries did not change.
    std::vector<Zone0UserInfo> before;
    for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
        before.push_back(*Zone0InfoTable::GetInstance()->GetEntry(id));
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(table->ReleaseAllLUNS(), StatusCode::Success);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Releasing zone: "));
    EXPECT_EQ(uint32_t(entry3().length), 0u) << "entry 3 erased with the header";

    EXPECT_EQ(table->UnloadDiskPack(), StatusCode::Success);
    // The size is changed between the unload and the load, since the load is what lays out the
    // record for it.
    quietly([] { SystemDrivePackInfo.SetMaxLBA(0x17FFFFFFFull); });
    ASSERT_EQ(load(), StatusCode::Success);
    // 172 zones of 7 bytes for 16 LUNs plus the 512-byte header make 19776, rounded up to 39
    // sectors, or 19968 bytes.
    EXPECT_EQ(uint32_t(entry3().length), 19968u);
    EXPECT_EQ(table->GetMaxCATZonesPerLun(), 172u);
    EXPECT_FALSE(table->HasLunBeenUsed(0));
    // The new record is larger than the old one, so its place must be found without touching
    // another owner's entry.
    for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
        if (id != CATLookupTable::kZone0Entry) {
            EXPECT_EQ(
                std::memcmp(Zone0InfoTable::GetInstance()->GetEntry(id), &before[id], sizeof before[id]), 0)
                << id;
        }
    }
}

TEST_F(CATRecordTest, ARecordTooSmallForTheLunSizeIsRefused) {
    EXPECT_EQ(table->UnloadDiskPack(), StatusCode::Success);
    // This size needs 19968 bytes, but the stored record has 13824. The load must refuse it, not
    // stretch it in place.
    quietly([] { SystemDrivePackInfo.SetMaxLBA(0x17FFFFFFFull); });
    std::string printed;
    EXPECT_EQ(load(&printed), StatusCode::CorruptedZone0Entry) << "it would reach over other owners' areas";
    EXPECT_FALSE(table->IsLoaded());
    quietly([] { SystemDrivePackInfo.SetMaxLBA(cattest::kDemoMaxLba); });
    // Loading at the old size again shows that the refusal left the stored record intact.
    EXPECT_EQ(load(), StatusCode::Success);
}

TEST(CATEntryTest, FieldsPackIntoSevenBytes) {
    CATEntry e{};
    // The zone has 14 bits and the cluster 18, together 32, so the two share a byte. Setting both
    // to their largest values first makes a lost or spilled bit show up.
    e.SetZoneNumber(0x3FFF);
    e.SetClusterNumber(0x3FFFF);
    EXPECT_EQ(e.GetZoneNumber(), 0x3FFFu);
    EXPECT_EQ(e.GetClusterNumber(), 0x3FFFFu);
    e.SetZoneNumber(1);
    EXPECT_EQ(e.GetClusterNumber(), 0x3FFFFu) << "the shared byte keeps the cluster's bits";
    e.SetClusterNumber(1);
    EXPECT_EQ(e.bytes[1] >> 6, 1) << "bit 14 is the cluster's bit 0";
    EXPECT_EQ(e.GetZoneNumber(), 1u);
    // Same zone and the next cluster number, which is what makes two entries contiguous; with the
    // zone changed to 2 below, the number alone is not enough.
    CATEntry next = e;
    next.SetClusterNumber(2);
    EXPECT_TRUE(e.IsContiguous(next));
    next.SetZoneNumber(2);
    EXPECT_FALSE(e.IsContiguous(next)) << "not across zones";
    std::ostringstream out;
    e.SetState(1);
    e.SetChangeTick(2);
    e.SetTimestamp(3);
    out << e;
    // The printed hash key joins two fields: change tick 2 in the second byte and state 1 in the
    // lowest give 0x201.
    EXPECT_EQ(out.str(), "Zone: 1 Cluster: 0x00000001 HashKey: 0x00000201 Timestamp: 0x00000003\n");
    // 1 << 14 is one more than the largest zone number, 0x3FFF. The statement runs in a child
    // process, so the test itself goes on.
    EXPECT_DEATH(e.SetZoneNumber(1 << 14), "") << "a zone number of 14 bits at most";
}

}  // namespace
