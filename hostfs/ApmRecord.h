// Views over an Apple partition map as a host writes it: `AppleDeviceDescriptor` is block 0 of such
// a disk, `ApmRecord` one 512-byte map entry; the entries fill the blocks from LBA 1 on, one per
// block, and the entry in block b is partition b - 1. They recognise the signatures, classify an
// entry by its type text and status bits, convert entry numbers and LBAs, and print. Plain values
// whose objects are the on-disk images (big-endian fields); no lock. Text fields are compared and
// printed within their 32 bytes, whether or not the host ended them with a zero.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "hostfs/MasterBootRecord.h"
#include "util/ByteOrder.h"

class AppleDeviceDescriptor {
  public:
    static constexpr char ExpectedSignature[3] = "ER";

    AppleDeviceDescriptor() {}

    // The block begins "ER".
    bool IsFormatted() const;
    // The device's block size in bytes: big-endian at byte 2.
    unsigned GetBlockSize() const { return unsigned(mBlockSize[0]) << 8 | mBlockSize[1]; }

  private:
    uint8_t mSignature[2];
    uint8_t mBlockSize[2];
    [[maybe_unused]] uint8_t mRest[508];
};

static_assert(sizeof(AppleDeviceDescriptor) == 512 && alignof(AppleDeviceDescriptor) == 1);

class ApmRecord {
  public:
    static constexpr char ExpectedSignature[3] = "PM";
    static char const* const ApmPartitionType;        // "Apple_partition_map"
    static char const* const HfsPartitionType;        // "Apple_HFS"
    static char const* const HfsxPartitionType;       // "Apple_HFSX"
    static char const* const FreeSpacePartitionType;  // "Apple_Free"
    // The entries a LUN's map may hold: partitions 0 to 62, LBAs 1 to 63.
    static constexpr unsigned NumBlocksNormallyInMap = 63;

    // Writes nothing: the block is read over the object.
    ApmRecord() {}
    // A free-space entry: the low 32 bits of `start`, `count`, type "Apple_Free"; all else zero.
    ApmRecord(unsigned long long const& start, unsigned long const& count);

    // The entry begins "PM".
    bool IsFormatted() const;
    bool IsValidEntry() const { return (uint32_t(mStatus) & 0x1) != 0; }
    bool IsPartitionAllocated() const { return (uint32_t(mStatus) & 0x2) != 0; }
    bool IsPartitionInUse() const { return (uint32_t(mStatus) & 0x4) != 0; }
    // The type text is exactly "Apple_partition_map"; "Apple_HFS" or "Apple_HFSX"; "Apple_Free".
    bool HasApmFormat() const;
    bool HasHfsFormat() const;
    bool IsFreeSpace() const;
    // HfsPlus for the HFS types, Other for every other entry.
    PartitionType GetPartitionType() const;

    // The number of blocks in the map (offset 4), the partition's first block and block count, as
    // the host wrote them.
    unsigned long GetNumBlocksInMap() const { return mMapBlocks; }
    unsigned long GetFirstBlockOfPartition() const { return mFirstBlock; }
    unsigned long GetNumBlocksInPartition() const { return mNumBlocks; }

    static unsigned GetPartitionNum(unsigned long long lba) { return unsigned(lba - 1); }
    static unsigned long long GetLba(unsigned n) { return (unsigned long long)n + 1; }

    // One field per line; the stream's format is restored.
    void Dump(std::ostream& out) const;
    // "HFS+", "HFSX" or "unknown or system type (type)".
    void DisplayPartitionType(std::ostream& out) const;

  private:
    bool HasType(char const* type) const;

    uint8_t mSignature[2];
    [[maybe_unused]] uint8_t mReserved[2];
    BE32 mMapBlocks;
    BE32 mFirstBlock;
    BE32 mNumBlocks;
    uint8_t mName[32];
    uint8_t mType[32];
    [[maybe_unused]] uint8_t mUnused[8];
    BE32 mStatus;
    [[maybe_unused]] uint8_t mRest[420];
};

static_assert(sizeof(ApmRecord) == 512 && alignof(ApmRecord) == 1);
