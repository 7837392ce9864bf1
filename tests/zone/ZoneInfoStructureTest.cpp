/*
 * Pins down the stored form of the zone table's header and records, and the checks that accept or
 * refuse them. The header tests start from goldenFields, build a block with BuildHeader, then
 * compare its bytes, validate it or parse it back. The others cover choosing among three table
 * copies by generation, converting older records, and the misfit checks, which answer nullptr for
 * values that fit.
 */
#include "zone/ZoneInfoStructure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using Header = ZoneTable::ZoneInfoStructureHeader;

// 24 regions of this size make 33030144, the zoneSize in goldenFields.
constexpr uint64_t kDemoRegion = 1376256;

zis::Fields goldenFields() {
    zis::Fields f;
    // The three disks and the three regions all differ, so a swapped pair shows up in the bytes.
    f.generation = 5;
    f.disk[0] = 0;
    f.disk[1] = 1;
    f.disk[2] = 2;
    f.region[0] = 1907;
    f.region[1] = 1950;
    f.region[2] = 2001;
    f.hasTertiary = true;
    f.tableOffset = 4096;
    f.entryCount = 12;
    f.zoneSize = 33030144;
    return f;
}

TEST(ZoneInfoStructure, VersionSevenHeaderHasItsGoldenBytes) {
    // Numbers are stored low byte first: region 1907 is 0x773 and appears as 73 07 00 00 at byte
    // 32. Bytes 8 to 11 hold the CRC.
    uint8_t const golden[56] = {0x6c, 0x62, 0x61, 0x54, 0x65, 0x6e, 0x6f, 0x5a, 0xac, 0xe1, 0x5a, 0xb0,
                                0x38, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x73, 0x07, 0x00, 0x00,
                                0x9e, 0x07, 0x00, 0x00, 0xd1, 0x07, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                                0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x01};
    uint8_t block[zis::kBlockBytes];
    // The fill gives the zero check on the tail its meaning: BuildHeader itself has to clear
    // everything past the 56 header bytes.
    std::memset(block, 0xEE, sizeof block);
    zis::BuildHeader(goldenFields(), block);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 56), std::vector<uint8_t>(golden, golden + 56));
    EXPECT_EQ(std::vector<uint8_t>(block + 56, block + sizeof block),
              std::vector<uint8_t>(sizeof block - 56, 0));
    EXPECT_TRUE(ZoneTable::ValidateZIS(reinterpret_cast<Header*>(block)));

    zis::Fields mirroring = goldenFields();
    // The CRC covers this flag: with only this field changed it goes from 0xB05AE1AC to
    // 0xAE6A9028.
    mirroring.selfMirroring = Header::kSelfMirroringOn;
    zis::BuildHeader(mirroring, block);
    EXPECT_EQ(uint32_t(reinterpret_cast<Header*>(block)->CRC), 0xAE6A9028u);

    zis::Fields const back = zis::ParseHeader(block);
    EXPECT_EQ(back.region[2], 2001u);
    EXPECT_EQ(back.selfMirroring, 0x8000);
    EXPECT_EQ(back.entryCount, 12u);
}

TEST(ZoneInfoStructure, ValidationTakesTheSignatureAndACrcOrNone) {
    uint8_t block[zis::kBlockBytes];
    zis::BuildHeader(goldenFields(), block);
    block[40] ^= 1;  // a flipped region byte
    EXPECT_FALSE(ZoneTable::ValidateZIS(reinterpret_cast<Header*>(block)));
    EXPECT_EQ(block[40], 0xd1 ^ 1) << "the stored bytes are put back";
    // The flipped region byte stays in place, so acceptance here can only come from a zero CRC
    // turning the comparison off.
    std::memset(block + 8, 0, 4);  // no CRC: whatever the other bytes hold
    EXPECT_TRUE(ZoneTable::ValidateZIS(reinterpret_cast<Header*>(block)));
    block[0] = 0;
    EXPECT_FALSE(ZoneTable::ValidateZIS(reinterpret_cast<Header*>(block)));

    zis::BuildHeader(goldenFields(), block);
    Header* const header = reinterpret_cast<Header*>(block);
    header->Length = 4097;  // a CRC past the block cannot be valid
    // Must be nonzero for the length to matter, as a zero CRC is accepted without a comparison.
    header->CRC = 1;
    EXPECT_FALSE(ZoneTable::ValidateZIS(header));
}

TEST(ZoneInfoStructure, NewestCopiesFollowTheGenerationsAcrossTheWrap) {
    // loadable marks the copies holding the newest generation. In {0xFFFFFFFE, 2, 1} the counter
    // has wrapped: 2 comes three steps after 0xFFFFFFFE, by way of 0xFFFFFFFF and 1, so the
    // numerically largest copy is the oldest.
    struct Case {
        uint32_t generations[3];
        bool loadable[3];
        bool allEqual;
    } const cases[] = {
        {{5, 5, 4}, {true, true, false}, false},
        {{0xFFFFFFFE, 2, 1}, {false, true, false}, false},
        {{12, 12, 11}, {true, true, false}, false},
        {{7, 7, 7}, {true, true, true}, true},
        {{0, 9, 0}, {false, true, false}, false},
        // An unreadable copy beside copies past 2^31 is no wrap.
        {{0x80000005, 0x80000005, 0}, {true, true, false}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.generations[0]);
        zis::Newest const newest = zis::NewestCopies(c.generations);
        EXPECT_EQ(newest.allEqual, c.allEqual);
        for (unsigned copy = 0; copy < 3; ++copy) {
            EXPECT_EQ(newest.loadable[copy], c.loadable[copy]) << "copy " << copy;
        }
    }
    // The wrap skips 0, which stands for an unreadable copy in the cases above.
    EXPECT_EQ(zis::NextGeneration(0xFFFFFFFF), 1u);
    EXPECT_EQ(zis::NextGeneration(4), 5u);
}

TEST(ZoneInfoStructure, OldEntriesConvertToFullRecords) {
    zis::EntryV2 v4{};
    // The top bit does not reach the zone number: 0x80000005 converts to zone 5.
    v4.ZoneNumber = 0x80000005u;
    v4.InUse = 1;
    v4.Redundancy = Entry::Mirrored;
    v4.LogicalDisk[47] = 3;
    v4.Region[47] = 77;
    // Conversion drops Initializing but keeps InitializationComplete.
    v4.Initializing = 1;
    v4.InitializationComplete = 1;
    Entry const a = zis::ConvertEntry(reinterpret_cast<uint8_t const*>(&v4), 4);
    EXPECT_EQ(uint32_t(a.ZoneNumber), 5u);
    EXPECT_EQ(uint32_t(a.StateFlags),
              uint32_t(Entry::MirrorOnly | Entry::Metadata | Entry::InUse | Entry::InitializationComplete));
    EXPECT_EQ(uint32_t(a.Region[47]), 77u);
    EXPECT_EQ(uint16_t(a.LogicalDisk[47]), 3u);
    EXPECT_EQ(uint32_t(a.Region[48]), 0u);

    zis::EntryV6 v6{};
    v6.ZoneNumber = 9;
    v6.Redundancy = Entry::VStripe3;
    // Here the flags already share one word; conversion clears Initializing and keeps the other
    // two.
    v6.StateFlags = Entry::InUse | Entry::Preinitialized | Entry::Initializing;
    v6.Region[2] = 300;
    Entry const b = zis::ConvertEntry(reinterpret_cast<uint8_t const*>(&v6), 6);
    EXPECT_EQ(uint32_t(b.ZoneNumber), 9u);
    EXPECT_EQ(b.GetRedundancy(), Entry::VStripe3);
    EXPECT_EQ(uint32_t(b.StateFlags), uint32_t(Entry::InUse | Entry::Preinitialized));
    EXPECT_EQ(uint32_t(b.Region[2]), 300u);
}

TEST(ZoneInfoStructure, FieldsThatWouldNotLoadAreNamed) {
    zis::Fields good = goldenFields();
    good.zoneSize = uint32_t(24 * kDemoRegion);
    EXPECT_EQ(zis::HeaderMisfit(good, kDemoRegion), nullptr);

    struct Case {
        // Each spoil changes one field of a fresh copy, so a refusal is due to that field alone.
        // 3,062 entries is the first count too many: its last zone, 3061, fails EntryFits.
        char const* what;
        void (*spoil)(zis::Fields&);
    } const cases[] = {
        {"zone size of 25 R", [](zis::Fields& f) { f.zoneSize = uint32_t(25 * kDemoRegion); }},
        {"100,000 entries", [](zis::Fields& f) { f.entryCount = 100000; }},
        {"3,062 entries", [](zis::Fields& f) { f.entryCount = 3062; }},
        {"a length past the block", [](zis::Fields& f) { f.length = 4097; }},
        {"a table inside the header block", [](zis::Fields& f) { f.tableOffset = 56; }},
    };
    for (Case const& c : cases) {
        zis::Fields f = good;
        c.spoil(f);
        EXPECT_NE(zis::HeaderMisfit(f, kDemoRegion), nullptr) << c.what;
    }
    good.entryCount = 3061;  // zones 0 to 3,060: the last one an update can still write
    EXPECT_EQ(zis::HeaderMisfit(good, kDemoRegion), nullptr);
    EXPECT_TRUE(zis::EntryFits(4096, 3060, kDemoRegion));
    EXPECT_FALSE(zis::EntryFits(4096, 3061, kDemoRegion));
}

TEST(ZoneInfoStructure, RecordsThatWouldIndexPastTheirTablesAreNamed) {
    Entry entry;
    entry.Redundancy = Entry::Mirrored;
    entry.StateFlags = Entry::InUse;
    // 15 is the highest disk number accepted in a used slot, and 16 the first refused.
    entry.LogicalDisk[1] = 15;
    EXPECT_EQ(zis::EntryMisfit(entry), nullptr);
    entry.LogicalDisk[1] = 16;
    EXPECT_NE(zis::EntryMisfit(entry), nullptr) << "a used slot on LD 16";
    entry.LogicalDisk[1] = 0;
    entry.LogicalDisk[60] = 99;  // past the kind's 48 slots: not used
    EXPECT_EQ(zis::EntryMisfit(entry), nullptr);

    entry.Redundancy = Entry::NotChosen;
    EXPECT_NE(zis::EntryMisfit(entry), nullptr) << "kind 18 in use";
    entry.StateFlags = 0;
    EXPECT_EQ(zis::EntryMisfit(entry), nullptr) << "kind 18 free";
    // StateFlags is still 0, so unlike kind 18, kind 19 is refused even in a free record.
    entry.Redundancy = 19;
    EXPECT_NE(zis::EntryMisfit(entry), nullptr);
}

}  // namespace
