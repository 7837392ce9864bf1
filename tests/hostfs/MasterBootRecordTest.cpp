/*
 * Checks how block 0 of a disk is read as an MBR partition table, using sectors built in memory in
 * place of host data. Entry triples become either whole sectors or single records, so the table
 * tests and the entry tests describe partitions alike. The tests go from whether a sector counts
 * as a table, through classifying, comparing and printing its entries, to the bounded text search
 * MemStr. No state passes from one test to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "HostTables.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionBootSector.h"

using hosttables::MakeMptRecord;
using hosttables::PutMptRecord;
using hosttables::Sector;
using hosttables::ViewOf;

namespace {

struct Entry {
    uint8_t sysId;
    uint32_t first;
    uint32_t count;
};

// A sector with the given entries in slots 0 to 3 and the signature.
Sector mbrSector(std::initializer_list<Entry> entries, bool signature = true) {
    // Slots that get no entry stay zero, and system id 0 marks an empty slot.
    Sector sector{};
    unsigned slot = 0;
    for (Entry const& entry : entries) {
        // The place in the list is the slot, so {0, 0, 0} keeps a slot empty without moving the
        // later ones.
        PutMptRecord(sector, slot++, MakeMptRecord(entry.sysId, entry.first, entry.count));
    }
    sector[510] = signature ? 0x55 : 0;
    sector[511] = signature ? 0xAA : 0;
    return sector;
}

MptRecord record(Entry const& entry, uint8_t bootFlag = 0) {
    return MakeMptRecord(entry.sysId, entry.first, entry.count, bootFlag);
}

}  // namespace

TEST(MasterBootRecord, IsFormattedOnlyForAUsablePartitionTable) {
    struct Case {
        char const* what;
        Sector sector;
        bool formatted;
    };
    // Its table and signature are valid, so the text alone, put in the boot code before the table
    // at 446, makes the sector unusable.
    Sector ntldr = mbrSector({{0x07, 2048, 1000}});
    std::memcpy(ntldr.data() + 100, "NTLDR is compressed", 19);
    Sector reversed = mbrSector({});
    reversed[510] = 0xAA;
    reversed[511] = 0x55;
    // The first entry ends at 2048 + 1000 = 3048, so a neighbour may start at 3048 but not at
    // 3047. An empty slot between two entries hides their overlap, as only neighbours are
    // compared. 0xFFFFFF00 + 256 is 2^32, which leaves the last block at 2^32 - 1; one more block
    // is too many. 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and let the start at 5 pass.
    Case const cases[] = {
        {"zeros", Sector{}, false},
        {"signature alone", mbrSector({}), true},
        {"signature reversed", reversed, false},
        {"two in order", mbrSector({{0x07, 2048, 1000}, {0x83, 3048, 500}}), true},
        {"second overlapping by one", mbrSector({{0x07, 2048, 1000}, {0x83, 3047, 500}}), false},
        {"slots 0 and 2 overlap, 1 empty", mbrSector({{0x07, 2048, 1000}, {0, 0, 0}, {0x83, 2048, 500}}),
         true},
        {"ends at 2^32 - 1", mbrSector({{0x07, 0xFFFFFF00u, 256}}), true},
        {"ends past 32 bits", mbrSector({{0x07, 0xFFFFFF00u, 257}}), false},
        {"in use with start and count 0", mbrSector({{0x83, 0, 0}}), false},
        {"no overflow in the neighbour sum", mbrSector({{0x07, 0xFFFFFFFFu, 1}, {0x83, 5, 1}}), false},
        {"loader warning in the boot code", ntldr, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(ViewOf<MasterBootRecord>(c.sector).IsFormatted(), c.formatted) << c.what;
    }
}

TEST(MasterBootRecord, EntriesAreClassifiedByTheirSystemId) {
    struct Case {
        uint8_t id;
        PartitionType type;
        char const* name;
    } const cases[] = {
        {0x00, PartitionType_Empty, ""},
        {0x05, PartitionType_Other, "Extended"},
        {0x0F, PartitionType_Other, "Extended"},
        {0x06, PartitionType_WindowsUnformatted, "Windows unformatted"},
        {0x07, PartitionType_Ntfs, "NTFS"},
        {0x0B, PartitionType_Fat32, "FAT32"},
        {0x0C, PartitionType_Fat32, "FAT32"},
        {0x42, PartitionType_Other, "Dynamic Partitioning scheme"},
        {0x83, PartitionType_CommonData, "Linux"},
        {0xAF, PartitionType_HfsPlus, "HFS+"},
        {0xEE, PartitionType_Other, "GPT scheme"},
        {0x8E, PartitionType_Other, "unknown (142)"},
    };
    for (Case const& c : cases) {
        MptRecord const entry = record({c.id, 1, 1});
        // The cast makes a failure print the id as a number, not as a character.
        EXPECT_EQ(entry.GetPartitionType(), c.type) << int(c.id);
        std::ostringstream name;
        entry.DisplaySysIdXlation(name);
        EXPECT_EQ(name.str(), c.name);
    }
}

TEST(MasterBootRecord, TablesAnswerFromTheirEntriesAndCompareByIdStartAndCount) {
    MasterBootRecord const mbr = ViewOf<MasterBootRecord>(
        mbrSector({{0x07, 2048, 1000}, {0, 0, 0}, {0x0F, 5000, 10}, {0xEE, 1, 100}}));
    // The empty slot 1 is not counted, yet the entries after it keep their slot numbers.
    EXPECT_EQ(mbr.GetNumPartitions(), 3u);
    EXPECT_TRUE(mbr.IsPartitionPresent(0));
    EXPECT_FALSE(mbr.IsPartitionPresent(1));
    EXPECT_TRUE(mbr.IsExtendedPartition(2));
    EXPECT_TRUE(mbr.GetMpt().HasExtendedPartition());
    EXPECT_TRUE(mbr.HasGptPartition());
    EXPECT_EQ(mbr.GetFirstBlockOfPartition(2), 5000u);
    EXPECT_EQ(mbr.GetSysId(3), 0xEE);
    EXPECT_EQ(mbr.GetMptRecord(0).GetNumBlocksInPartition(), 1000u);

    EXPECT_TRUE(record({0x07, 2048, 1000}, 0x80) == record({0x07, 2048, 1000}, 0x00)) << "boot flag ignored";
    EXPECT_TRUE(record({0x07, 2048, 1000}) != record({0x07, 2048, 1001}));
    EXPECT_TRUE(record({0x07, 2048, 1000}) != record({0x0B, 2048, 1000}));
    Mpt const same =
        ViewOf<MasterBootRecord>(mbrSector({{0x07, 2048, 1000}, {0, 0, 0}, {0x0F, 5000, 10}, {0xEE, 1, 100}}))
            .GetMpt();
    // Differs from the first table only in the count of slot 2, 11 for 10.
    Mpt const other =
        ViewOf<MasterBootRecord>(mbrSector({{0x07, 2048, 1000}, {0, 0, 0}, {0x0F, 5000, 11}, {0xEE, 1, 100}}))
            .GetMpt();
    EXPECT_TRUE(mbr.GetMpt() == same);
    EXPECT_TRUE(mbr.GetMpt() != other);
    EXPECT_TRUE(Mpt() == Mpt());
}

TEST(MasterBootRecord, AnEntryPrintsEachFieldInHexadecimalAndDecimalAndLeavesTheStreamAsItWas) {
    std::ostringstream out;
    out << std::hex;
    record({0x07, 2048, 1000}, 0x80).Dump(out);
    // The stream was hexadecimal before the dump, so 255 must still print as ff though the dump
    // also wrote decimal.
    out << 255;
    EXPECT_EQ(out.str(),
              "bootflag               0x80         128\n"
              "sys id                  0x7           7    NTFS\n"
              "start block           0x800        2048\n"
              "num blocks            0x3e8        1000\n"
              "ff");
}

TEST(MemStr, FindsTheTextWithinItsBudget) {
    char const* const text = "NTLDR is compressed";
    Sector sector{};
    EXPECT_EQ(MemStr(sector.data(), text, 512), nullptr);
    std::memcpy(sector.data() + 300, text, 19);
    EXPECT_EQ(MemStr(sector.data(), text, 0), nullptr);
    EXPECT_EQ(MemStr(sector.data(), text, 512), sector.data() + 300);
    // An earlier text sharing the first nine characters costs budget but does not hide it.
    std::memcpy(sector.data() + 20, "NTLDR is uncompressed", 21);
    EXPECT_EQ(MemStr(sector.data(), text, 512), sector.data() + 300);

    // The match must complete before the budget runs out: the text at offset 0 needs 19 bytes
    // exactly; a zero in the buffer ends a comparison; nothing past the length is read.
    Sector exact{};
    std::memcpy(exact.data(), text, 19);
    EXPECT_EQ(MemStr(exact.data(), text, 19), exact.data());
    EXPECT_EQ(MemStr(exact.data(), text, 18), nullptr);
    // The zero replaces the blank after NTLDR, so the match breaks there in spite of the ample
    // budget.
    exact[5] = 0;
    EXPECT_EQ(MemStr(exact.data(), text, 512), nullptr);
    // Five heap bytes with no closing zero: a search that compared a sixth would read past the
    // allocation, which a sanitizer reports.
    auto prefix = std::make_unique<char[]>(5);
    std::memcpy(prefix.get(), "NTLDR", 5);
    EXPECT_EQ(MemStr(prefix.get(), text, 5), nullptr);
}
