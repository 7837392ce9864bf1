#include "HostVolumes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "cat/ClusterScavengerTraces.h"

using hosttables::PutBe;
using hosttables::PutLe;
using hosttables::ViewOf;
using hosttables::ViewOfBytes;

namespace hostvolumes {

Sector MakeFat32Sector(unsigned sectorsPerCluster, unsigned reserved, unsigned fats, uint32_t fatSize,
                       char const* type) {
    Sector sector{};
    std::memcpy(sector.data() + 3, "mkfs.fat", 8);
    PutLe(sector.data() + 11, 2, 512);
    sector[13] = uint8_t(sectorsPerCluster);
    PutLe(sector.data() + 14, 2, reserved);
    sector[16] = uint8_t(fats);
    PutLe(sector.data() + 36, 4, fatSize);
    std::memcpy(sector.data() + 82, type, std::min<size_t>(8, std::strlen(type)));
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

Sector MakeNtfsSector(unsigned sectorsPerCluster, uint64_t mftCluster, uint16_t signature) {
    Sector sector{};
    std::memcpy(sector.data() + 3, "NTFS    ", 8);
    PutLe(sector.data() + 11, 2, 512);
    sector[13] = uint8_t(sectorsPerCluster);
    PutLe(sector.data() + 40, 8, 0x1FFFFF);
    PutLe(sector.data() + 48, 8, mftCluster);
    PutLe(sector.data() + 72, 8, 0x1234ABCD5678EF00ull);
    PutLe(sector.data() + 510, 2, signature);
    return sector;
}

HfsPlusVolumeHeader MakeHfsHeader(uint32_t blockSize, uint32_t totalBlocks,
                                  std::vector<std::pair<uint32_t, uint32_t>> const& extents) {
    Sector sector{};
    sector[0] = 'H';
    sector[1] = '+';
    PutBe(sector.data() + 2, 2, 4);
    PutBe(sector.data() + 40, 4, blockSize);
    PutBe(sector.data() + 44, 4, totalBlocks);
    for (size_t i = 0; i < extents.size() && i < 8; ++i) {
        PutBe(sector.data() + 128 + 8 * i, 4, extents[i].first);
        PutBe(sector.data() + 132 + 8 * i, 4, extents[i].second);
    }
    return ViewOf<HfsPlusVolumeHeader>(sector);
}

Ext2SuperBlock MakeExt2SuperBlock(Ext2Geometry const& geometry) {
    Sector sector{};
    PutLe(sector.data() + 4, 4, geometry.blocks);
    PutLe(sector.data() + 20, 4, geometry.firstDataBlock);
    PutLe(sector.data() + 24, 4, geometry.logBlockSize);
    PutLe(sector.data() + 32, 4, geometry.blocksPerGroup);
    PutLe(sector.data() + 56, 2, Ext2SuperBlock::Magic);
    PutLe(sector.data() + 206, 2, geometry.reservedGdtBlocks);
    return ViewOf<Ext2SuperBlock>(sector);
}

std::vector<uint8_t> MakeDescriptorTable(std::vector<uint32_t> const& bitmapBlocks) {
    std::vector<uint8_t> table((bitmapBlocks.size() * 32 + 511) / 512 * 512);
    for (size_t g = 0; g < bitmapBlocks.size(); ++g) {
        PutLe(table.data() + 32 * g, 4, bitmapBlocks[g]);
    }
    return table;
}

Attribute FileNameAttribute(std::string const& name) {
    // Resident value parameters (length, offset 0x18), then the value from attribute offset 0x18.
    std::vector<uint8_t> value(0x42 + 2 * name.size());
    value[0x40] = uint8_t(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        value[0x42 + 2 * i] = uint8_t(name[i]);
    }
    std::vector<uint8_t> body(8 + value.size());
    PutLe(body.data(), 4, value.size());
    PutLe(body.data() + 4, 2, 0x18);
    std::memcpy(body.data() + 8, value.data(), value.size());
    return Attribute{BitmapRecord::AttributeRecordHeader::FileNameType, body, false};
}

Attribute DataAttribute(std::vector<uint8_t> const& runs) {
    // Non-resident parameters up to the run list at attribute offset 0x40.
    std::vector<uint8_t> body(0x40 - 16);
    PutLe(body.data() + 16, 2, 0x40);
    body.insert(body.end(), runs.begin(), runs.end());
    body.push_back(0);
    return Attribute{BitmapRecord::AttributeRecordHeader::DataType, body, true};
}

Attribute OtherAttribute(uint32_t type, unsigned length) {
    return Attribute{type, std::vector<uint8_t>(length - 16), false};
}

BitmapRecord MakeRecord(std::vector<Attribute> const& attributes) {
    std::vector<uint8_t> bytes(BitmapRecord::RecordSize);
    std::memcpy(bytes.data(), "FILE", 4);
    PutLe(bytes.data() + 0x14, 2, 0x38);
    size_t at = 0x38;
    for (Attribute const& attribute : attributes) {
        size_t const length = (16 + attribute.body.size() + 7) / 8 * 8;
        EXPECT_LE(at + length + 8, bytes.size());
        PutLe(bytes.data() + at, 4, attribute.type);
        PutLe(bytes.data() + at + 4, 4, length);
        bytes[at + 8] = attribute.nonResident ? 1 : 0;
        std::memcpy(bytes.data() + at + 16, attribute.body.data(), attribute.body.size());
        at += length;
    }
    PutLe(bytes.data() + at, 4, BitmapRecord::AttributeRecordHeader::EndType);
    PutLe(bytes.data() + 0x18, 4, at + 8);
    PutLe(bytes.data() + 0x1C, 4, BitmapRecord::RecordSize);
    return ViewOfBytes<BitmapRecord>(bytes.data());
}

std::string CaptureTraces(std::function<void()> const& body) {
    bool const error = csTraceAllError.IsTracing();
    bool const verbose = csTraceVrblFlow.IsTracing();
    csTraceAllError.SetTracing(true);
    csTraceVrblFlow.SetTracing(true);
    testing::internal::CaptureStdout();
    body();
    std::string const text = testing::internal::GetCapturedStdout();
    csTraceAllError.SetTracing(error);
    csTraceVrblFlow.SetTracing(verbose);
    // Without each line's time stamp, "YYYY-MM-DD,HH:MM:SS: ".
    std::istringstream lines(text);
    std::string stripped;
    for (std::string line; std::getline(lines, line);) {
        bool const stamped =
            line.size() >= 21 && line[4] == '-' && line[10] == ',' && line.compare(19, 2, ": ") == 0;
        stripped += (stamped ? line.substr(21) : line) + "\n";
    }
    return stripped;
}

std::string Tool(std::string const& command) {
    int status = -1;
    std::string const output = hosttables::RunTool(command, &status);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return output;
}

uint64_t NumberAfter(std::string const& output, std::string const& label, std::string const& after) {
    size_t const from = output.find(after);
    size_t at = from == std::string::npos ? from : output.find(label, from + after.size());
    EXPECT_NE(at, std::string::npos) << label << "\n" << output;
    if (at == std::string::npos) {
        return 0;
    }
    at += label.size();
    while (at < output.size() && std::isblank(static_cast<unsigned char>(output[at]))) {
        ++at;
    }
    return std::stoull(output.substr(at), nullptr, 0);
}

uint64_t NumberBefore(std::string const& output, std::string const& label) {
    size_t end = output.find(label);
    EXPECT_NE(end, std::string::npos) << label << "\n" << output;
    if (end == std::string::npos) {
        return 0;
    }
    while (end > 0 && std::isblank(static_cast<unsigned char>(output[end - 1]))) {
        --end;
    }
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(output[begin - 1]))) {
        --begin;
    }
    return std::stoull(output.substr(begin, end - begin));
}

}  // namespace hostvolumes
