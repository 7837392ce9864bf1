// The ext2/ext3 superblock (the first 512 bytes of it, 1024 bytes into the partition: its first
// LBA + 2) and one group descriptor. The superblock view gives the volume's geometry in 512-byte
// sectors ("blocks" alone are the file system's blocks): block and group sizes, where the group
// descriptor table lies and how long it is, the space a superblock copy takes at the start of a
// group. Plain values whose objects are the on-disk images (little-endian fields); the
// constructors write nothing. No lock. The bytes are the host's: the geometry test says whether
// the numbers are ones the rest of the model may divide and multiply by.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "hostfs/Guid.h"
#include "util/ByteOrder.h"

class Ext2SuperBlock {
  public:
    static constexpr uint16_t Magic = 0xEF53;
    // Largest log2(block size) - 10 the model follows: 64 KiB blocks.
    static constexpr uint32_t MaxLogBlockSize = 6;
    // Incompatible features under which block bitmaps do not sit where the classic layout puts
    // them: descriptors of 64 bytes, meta block groups, flexible block groups.
    static constexpr uint32_t IncompatLayoutFeatures = 0x0080 | 0x0010 | 0x0200;

    // Writes nothing: the sector is copied or read over the object.
    Ext2SuperBlock() {}

    void* Address() { return this; }

    // Whether the geometry is one the model follows: a log block size of at most 6, blocks per
    // group a non-zero multiple of 8 that one bitmap block can describe, and the classic layout
    // of group descriptors and bitmaps.
    bool IsGeometryValid() const;

    unsigned long GetMagic() const { return mMagic; }
    unsigned long GetNumAllocBlocks() const { return mBlocksCount; }
    unsigned long GetFirstDataBlock() const { return mFirstDataBlock; }
    unsigned long GetNumReservedGdtBlocks() const { return mReservedGdtBlocks; }

    // Sectors per block: (1024 << log block size) / 512; 0 for a log size past the model's.
    unsigned long GetNumBlocksInAllocBlock() const;
    // Sectors of the volume (64-bit).
    unsigned long long GetNumBlocksInVolume() const;
    // Groups of the volume: the blocks from the first data block, by blocks per group, rounded up
    // (0 without blocks per group).
    unsigned long GetNumAllocBlockGroups() const;
    // Sectors of all block bitmaps: one block per group.
    unsigned long GetNumBlocksInBitmap() const;
    // Sectors of the group descriptor table, 16 descriptors to a sector.
    unsigned long GetNumBlocksInGdt() const;
    // Where the descriptor table begins, in sectors from the start of the partition: the block
    // after the one holding the superblock.
    unsigned long long GetBlockOffsetOfGdt() const;
    unsigned long GetNumAllocBlocksInGroup() const { return mBlocksPerGroup; }
    // Blocks at the start of a group that holds a superblock copy, before its block bitmap: the
    // copy, the descriptor table and the reserved descriptor blocks.
    unsigned long GetNumAllocBlocksInBackupSpace() const;
    // "Linux" for creator 0, "Unsupported" otherwise.
    std::string GetCreatorOs() const;
    Guid const& GetUuid() const { return mUuid; }

    // Whether the two differ in what places the bitmaps: block count, blocks per group, block
    // size, first data block or reserved descriptor blocks.
    bool HasImportantDifferences(Ext2SuperBlock const& other) const;

    // "Ext2/3" and the geometry; the stream's format is restored.
    void Dump(std::ostream& out) const;

    // All 512 bytes equal.
    friend bool operator==(Ext2SuperBlock const& lhs, Ext2SuperBlock const& rhs);

  private:
    LE32 mInodesCount;
    LE32 mBlocksCount;
    LE32 mReservedBlocksCount;
    LE32 mFreeBlocksCount;
    LE32 mFreeInodesCount;
    LE32 mFirstDataBlock;
    LE32 mLogBlockSize;
    LE32 mLogClusterSize;
    LE32 mBlocksPerGroup;
    LE32 mClustersPerGroup;
    LE32 mInodesPerGroup;
    LE32 mMountTime;
    LE32 mWriteTime;
    LE16 mMountCount;
    LE16 mMaxMountCount;
    LE16 mMagic;
    LE16 mState;
    LE16 mErrors;
    LE16 mMinorRevLevel;
    LE32 mLastCheck;
    LE32 mCheckInterval;
    LE32 mCreatorOs;
    LE32 mRevLevel;
    LE16 mDefaultResUid;
    LE16 mDefaultResGid;
    LE32 mFirstInode;
    LE16 mInodeSize;
    LE16 mBlockGroupNumber;
    LE32 mFeatureCompat;
    LE32 mFeatureIncompat;
    LE32 mFeatureRoCompat;
    Guid mUuid;
    [[maybe_unused]] char mVolumeName[16];
    [[maybe_unused]] char mLastMounted[64];
    LE32 mAlgorithmUsageBitmap;
    [[maybe_unused]] uint8_t mPreallocBlocks;
    [[maybe_unused]] uint8_t mPreallocDirBlocks;
    LE16 mReservedGdtBlocks;
    [[maybe_unused]] uint8_t mRest[304];
};

static_assert(sizeof(Ext2SuperBlock) == 512 && alignof(Ext2SuperBlock) == 1);

std::ostream& operator<<(std::ostream& out, Ext2SuperBlock const& superBlock);

// One 32-byte group descriptor; the model reads only where its block bitmap is.
class Ext2Gdr {
  public:
    Ext2Gdr() {}

    unsigned long GetBlockBitmap() const { return mBlockBitmap; }

  private:
    LE32 mBlockBitmap;
    LE32 mInodeBitmap;
    LE32 mInodeTable;
    LE16 mFreeBlocksCount;
    LE16 mFreeInodesCount;
    LE16 mUsedDirsCount;
    [[maybe_unused]] uint8_t mRest[14];
};

static_assert(sizeof(Ext2Gdr) == 32 && alignof(Ext2Gdr) == 1);
