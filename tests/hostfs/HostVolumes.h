// What the host volume tests share: hand-made boot sectors, volume headers, superblocks,
// descriptor tables and MFT records with the fields the tests vary, the tool-made volumes, and the
// capture of the model's traces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HostTables.h"
#include "hostfs/BitmapRecord.h"
#include "hostfs/Ext2SuperBlock.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/PartitionBootSector.h"

namespace hostvolumes {

using hosttables::Sector;

// A FAT32 boot sector: OEM "mkfs.fat", the fields given, the type field, signed.
Sector MakeFat32Sector(unsigned sectorsPerCluster, unsigned reserved, unsigned fats, uint32_t fatSize,
                       char const* type = "FAT32   ");
// An NTFS boot sector: OEM "NTFS    ", the fields given, signed 0x55 0xAA unless `signature` says
// otherwise (stored little-endian at 510).
Sector MakeNtfsSector(unsigned sectorsPerCluster, uint64_t mftCluster, uint16_t signature = 0xAA55);

// An HFS+ header ("H+") of the block size and count, with the allocation file's extents.
HfsPlusVolumeHeader MakeHfsHeader(uint32_t blockSize, uint32_t totalBlocks,
                                  std::vector<std::pair<uint32_t, uint32_t>> const& extents);

// An ext2 superblock with the geometry given (magic set).
struct Ext2Geometry {
    uint32_t blocks;
    uint32_t firstDataBlock;
    uint32_t logBlockSize;
    uint32_t blocksPerGroup;
    uint16_t reservedGdtBlocks;
};
Ext2SuperBlock MakeExt2SuperBlock(Ext2Geometry const& geometry);
// A descriptor table: one 32-byte descriptor per bitmap block given, padded with zeros to whole sectors.
std::vector<uint8_t> MakeDescriptorTable(std::vector<uint32_t> const& bitmapBlocks);

// The attributes of a hand-made MFT record.
struct Attribute {
    uint32_t type;
    std::vector<uint8_t> body;  // the bytes after the 16-byte common header
    bool nonResident;
};
// A resident file-name attribute naming `name` (ASCII, stored as UTF-16LE at value + 0x42).
Attribute FileNameAttribute(std::string const& name);
// A non-resident data attribute whose run list is `runs` (followed by a zero header).
Attribute DataAttribute(std::vector<uint8_t> const& runs);
// An attribute of another type whose total length is `length`.
Attribute OtherAttribute(uint32_t type, unsigned length);
// A "FILE" record with the attributes in order from offset 0x38, the end marker after them, and
// bytes in use just past the marker.
BitmapRecord MakeRecord(std::vector<Attribute> const& attributes);
// The record's bytes, to change fields in place.
inline uint8_t* Bytes(BitmapRecord& record) {
    return static_cast<uint8_t*>(record.Address());
}

// Runs `body` with the scavenger's traces (error and the low verbose level) on, and answers what
// they wrote without the lines' time stamps; the traces are put back as they were.
std::string CaptureTraces(std::function<void()> const& body);

// Runs a tool that must succeed; answers its output.
std::string Tool(std::string const& command);
// In a tool's output, the number after the first `label` (blanks passed over) that follows
// `after`, decimal or hexadecimal after "0x"; and the number just before the first `label`.
uint64_t NumberAfter(std::string const& output, std::string const& label, std::string const& after = "");
uint64_t NumberBefore(std::string const& output, std::string const& label);

}  // namespace hostvolumes
