#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "HostTables.h"
#include "hostfs/GuidPartitionTable.h"
#include "support/Helpers.h"
#include "util/CRC.h"

using hosttables::PutLe;
using hosttables::Sector;
using hosttables::ViewOf;
using testing::HasSubstr;

namespace {

uint64_t le(void const* object, size_t offset, size_t size) {
    auto const* bytes = static_cast<uint8_t const*>(object) + offset;
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        value |= uint64_t(bytes[i]) << (8 * i);
    }
    return value;
}

// The CRC of a header's first 92 bytes with its CRC field zero.
uint32_t headerCrc(GptHeader const& header) {
    uint8_t bytes[92];
    std::memcpy(bytes, &header, sizeof bytes);
    std::memset(bytes + 16, 0, 4);
    return GetGPTCRC(bytes, sizeof bytes);
}

// One line of a record dump: the label left in 30 columns, the value right in 44.
std::string row(std::string const& label, std::string const& value) {
    return label + std::string(30 - label.size(), ' ') + std::string(44 - value.size(), ' ') + value + "\n";
}

std::string printed(auto const& view) {
    std::ostringstream out;
    view.Dump(out);
    return out.str();
}

}  // namespace

class GptRecords : public kovtest::BoxTest {};

TEST_F(GptRecords, ABuiltHeaderPairAndAProtectiveMbrMakeADiskTheToolsAccept) {
    std::vector<uint8_t> entries(128 * 128);
    GptRecord const entry(GptRecord::CommonDataGuid, 34, 967, L"one partition");
    ASSERT_EQ(entry.BuildGuidSector(entries.data(), 128), StatusCode::Success);
    GptHeader const primary(1000, entries.data(), entries.size());
    GptHeader secondary;
    secondary.ConstructSecondaryHeader(primary);

    struct Field {
        size_t offset, size;
        uint64_t primary, secondary;
    } const fields[] = {
        {8, 4, 0x00010000, 0x00010000},
        {12, 4, 92, 92},
        {24, 8, 1, 1000},
        {32, 8, 1000, 1},
        {40, 8, 34, 34},
        {48, 8, 967, 967},
        {72, 8, 2, 968},
        {80, 4, 128, 128},
        {84, 4, 128, 128},
        {88, 4, GetGPTCRC(entries.data(), entries.size()), GetGPTCRC(entries.data(), entries.size())},
    };
    for (Field const& f : fields) {
        EXPECT_EQ(le(&primary, f.offset, f.size), f.primary) << "primary at " << f.offset;
        EXPECT_EQ(le(&secondary, f.offset, f.size), f.secondary) << "secondary at " << f.offset;
    }
    EXPECT_EQ(std::memcmp(&primary, "EFI PART", 8), 0);
    EXPECT_EQ(le(&primary, 16, 4), headerCrc(primary));
    EXPECT_EQ(le(&secondary, 16, 4), headerCrc(secondary));
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t const*>(&primary) + 56,
                          reinterpret_cast<uint8_t const*>(&secondary) + 56, 16),
              0)
        << "one disk GUID";
    EXPECT_TRUE(primary.IsFormatted());
    EXPECT_TRUE(secondary.IsFormatted() == false) << "its array does not start at LBA 2";

    REQUIRE_TOOL("sgdisk", "gdisk");
    hosttables::ImageFile image(1001);
    Sector mbr{};
    mbr[446 + 4] = 0xEE;
    PutLe(mbr.data() + 446 + 8, 4, 1);
    PutLe(mbr.data() + 446 + 12, 4, 1000);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    image.Write(0, mbr.data(), 512);
    Sector sector{};
    ASSERT_EQ(primary.BuildHeaderSector(sector.data(), sector.size()), StatusCode::Success);
    image.Write(1, sector.data(), 512);
    image.Write(2, entries.data(), entries.size());
    image.Write(968, entries.data(), entries.size());
    ASSERT_EQ(secondary.BuildHeaderSector(sector.data(), sector.size()), StatusCode::Success);
    image.Write(1000, sector.data(), 512);
    int status = -1;
    std::string const verify = hosttables::RunTool("sgdisk -v " + image.Path(), &status);
    EXPECT_EQ(status, 0) << verify;
    EXPECT_THAT(verify, HasSubstr("No problems found")) << verify;
}

TEST_F(GptRecords, BuildersRefuseShortNullAndUnfilledBuffersAndLeaveThemUnchanged) {
    GptHeader const empty;
    GptHeader const header(1000, nullptr, 0);
    GptRecord const entry(GptRecord::HfsPlusGuid, 40, 100, nullptr);
    GptRecord nullEntry;
    std::memset(static_cast<void*>(&nullEntry), 0, sizeof nullEntry);
    std::vector<uint8_t> buffer(512, 0xA5);
    EXPECT_EQ(header.BuildHeaderSector(buffer.data(), 511), StatusCode::BufferTooSmall);
    EXPECT_EQ(header.BuildHeaderSector(nullptr, 512), StatusCode::InternalError);
    EXPECT_EQ(empty.BuildHeaderSector(buffer.data(), 512), StatusCode::InternalError);
    EXPECT_EQ(entry.BuildGuidSector(buffer.data(), 127), StatusCode::BufferTooSmall);
    EXPECT_EQ(entry.BuildGuidSector(nullptr, 128), StatusCode::InternalError);
    EXPECT_EQ(nullEntry.BuildGuidSector(buffer.data(), 512), StatusCode::InternalError);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xA5));

    GptHeader secondary;
    secondary.ConstructSecondaryHeader(empty);
    EXPECT_EQ(std::memcmp(&secondary, &empty, sizeof empty), 0);
    std::memset(static_cast<void*>(&secondary), 0x5A, sizeof secondary);
    secondary.ConstructSecondaryHeader(empty);
    EXPECT_EQ(le(&secondary, 0, 8), 0x5A5A5A5A5A5A5A5Aull) << "nothing written";
}

TEST_F(GptRecords, TheModelHoldsOnlyHeadersOf128ByteEntriesFromLba2) {
    GptHeader const built(1000, nullptr, 0);
    struct Case {
        char const* what;
        size_t offset, size;
        uint64_t value;
        bool formatted;
        char const* trace;
    } const cases[] = {
        {"as built", 0, 0, 0, true, nullptr},
        {"64 entries", 80, 4, 64, true,
         "num records in GPT is not the expected number: num is 64 expected is 128"},
        {"64-byte entries", 84, 4, 64, false,
         "GPT header not understood: bytes in record 64 expected is 128"},
        {"array at LBA 3", 72, 8, 3, false, "lba of first record 3 expected is 2"},
        {"signature", 0, 1, 'e', false, nullptr},
    };
    for (Case const& c : cases) {
        GptHeader header = built;
        if (c.size != 0) {
            PutLe(reinterpret_cast<uint8_t*>(&header) + c.offset, c.size, c.value);
        }
        testing::internal::CaptureStdout();
        bool const formatted = header.IsFormatted();
        std::string const trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(formatted, c.formatted) << c.what;
        if (c.trace != nullptr) {
            EXPECT_THAT(trace, HasSubstr(c.trace)) << c.what;
        } else {
            EXPECT_EQ(trace, "") << c.what;
        }
    }
    EXPECT_EQ(built.GetNumBlocksInTable(), 32u);
    EXPECT_EQ(built.GetNumRecordsInTable(), 128u);
}

TEST_F(GptRecords, EntryNumbersAreFourToABlockFromLba2) {
    EXPECT_EQ(GptHeader::GetPartitionNum(2, 0), 0u);
    EXPECT_EQ(GptHeader::GetPartitionNum(2, 3), 3u);
    EXPECT_EQ(GptHeader::GetPartitionNum(3, 1), 5u);
    EXPECT_EQ(GptHeader::GetPartitionNum(33, 3), 127u);
}

TEST_F(GptRecords, EntriesAreClassifiedByTypeGuidAndSpanTheirInclusiveRange) {
    struct Case {
        Guid type;
        PartitionType partitionType;
        char const* name;
    } const cases[] = {
        {GptRecord::HfsPlusGuid, PartitionType_HfsPlus, "HFS+"},
        {GptRecord::EfiSysGuid, PartitionType_Other, "EFI SYS"},
        {GptRecord::WindowsReservedGuid, PartitionType_Other, "Windows Reserved"},
        {GptRecord::CommonDataGuid, PartitionType_CommonData, "Windows Basic / Linux Data"},
        {GptRecord::WindowsLdmMetaDataGuid, PartitionType_Other, "Windows LDM Metadata"},
        {GptRecord::WindowsLdmDataGuid, PartitionType_Other, "Windows LDM Data"},
        {Guid("00000000-0000-0000-0000-000000000000"), PartitionType_Empty,
         "unknown (00000000-0000-0000-0000-000000000000)"},
        {Guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), PartitionType_Other,
         "unknown (0fc63daf-8483-4772-8e79-3d69d8477de4)"},
    };
    for (Case const& c : cases) {
        GptRecord const entry(c.type, 100, 100, nullptr);
        EXPECT_EQ(entry.GetPartitionType(), c.partitionType) << c.name;
        std::ostringstream name;
        entry.DisplayPartitionType(name);
        EXPECT_EQ(name.str(), c.name);
        EXPECT_EQ(entry.GetNumBlocksInPartition(), 1u);
    }
    EXPECT_EQ(GptRecord(GptRecord::CommonDataGuid, 100, 99, nullptr).GetNumBlocksInPartition(), 0u)
        << "a last block below the first";

    // The EFI system type as a disk holds it.
    uint8_t bytes[128] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                          0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    GptRecord fromDisk;
    std::memcpy(static_cast<void*>(&fromDisk), bytes, sizeof bytes);
    EXPECT_TRUE(fromDisk.IsEfiSysPartition());
    EXPECT_FALSE(fromDisk.IsHfsPlusPartition());

    // The name keeps 36 characters of 16 bits.
    GptRecord const named(GptRecord::CommonDataGuid, 1, 2, L"0123456789abcdefghijklmnopqrstuvwxyzTOO LONG");
    EXPECT_EQ(le(&named, 56, 2), '0');
    EXPECT_EQ(le(&named, 56 + 2 * 35, 2), 'z');
    EXPECT_EQ(le(&named, 48, 8), 0u) << "no attributes";
}

TEST_F(GptRecords, DumpsPrintOneFieldPerLineAndRestoreTheStream) {
    GptRecord const entry(GptRecord::HfsPlusGuid, 40, 1063, nullptr);
    std::ostringstream out;
    out << std::hex << std::setfill('#');
    entry.Dump(out);
    out << 255;
    std::string const text = out.str();
    EXPECT_THAT(text, HasSubstr(row("type guid ", "48465300-0000-11aa-aa11-00306543ecac")));
    EXPECT_THAT(text, HasSubstr(row("", "partition type is HFS+")));
    EXPECT_THAT(text, HasSubstr(row("start of partition ", "40")));
    EXPECT_THAT(text, HasSubstr(row("num blocks in partition ", "1024")));
    EXPECT_THAT(text, testing::EndsWith("\nff"));
    EXPECT_EQ(out.fill(), '#');

    std::string const header = printed(GptHeader(1000, nullptr, 0));
    EXPECT_THAT(header, HasSubstr(row("signature ", "EFI PART") + row("revision ", "1.0") +
                                  row("size of header ", "92")));
    EXPECT_THAT(header,
                HasSubstr(row("alt hdr lba ", "1000") + row("start lba ", "34") + row("end lba ", "967")));
    EXPECT_THAT(header, HasSubstr(row("lba of first record ", "2") + row("num records ", "128") +
                                  row("bytes in record ", "128") + row("crc of table ", "0")));
}
