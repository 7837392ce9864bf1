// The HFS+ or HFSX volume header, the sector 1024 bytes into the partition (its first LBA + 2): the
// view says whether the sector is a header and turns the allocation file's extents into the host
// LBA ranges of the volume's allocation bitmap, in bitmap order. A plain value whose object is the
// 512-byte image (big-endian fields); the constructors write nothing. No lock. The bytes are the
// host's: a header whose extents overlap, or reach past the partition, answers what it can place.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/ByteOrder.h"
#include "util/LbaRangesList.h"

// One fork of a volume-header file: its sizes and its first eight extents {start block, blocks}.
struct HfsPlusForkData {
    struct Extent {
        BE32 startBlock;
        BE32 blockCount;
    };

    HfsPlusForkData() {}

    BE64 logicalSize;
    BE32 clumpSize;
    BE32 totalBlocks;
    Extent extents[8];
};

static_assert(sizeof(HfsPlusForkData) == 80 && alignof(HfsPlusForkData) == 1);

class HfsPlusVolumeHeader {
  public:
    static constexpr char HfsPlusSignature[3] = "H+";
    static constexpr char HfsxSignature[3] = "HX";

    // Writes nothing: the sector is copied or read over the object.
    HfsPlusVolumeHeader() {}

    void* Address() { return this; }

    // The first two bytes read "H+" or "HX".
    bool IsFormatted() const;
    // Whether the geometry is one the model computes with: a block size that is a non-zero
    // multiple of 512 and a non-zero block count.
    bool IsGeometryValid() const;

    unsigned long GetBlockSize() const { return mBlockSize; }
    unsigned long GetTotalBlocks() const { return mTotalBlocks; }

    // GetBlocksOfAllocationBitmap; the first argument is not used.
    LbaRangesList GetBlocksOfBitmap(unsigned long, unsigned long long const& firstLba,
                                    unsigned long long const& numBlocksInPartition) const;
    // The allocation file's extents, in descriptor order, as ranges of host blocks of a partition
    // at `firstLba` of `numBlocksInPartition` blocks; extents past those the volume's blocks need
    // are ignored. Two extents that overlap empty the answer; an extent reaching past the partition
    // ends it there (those before keep their places in the bitmap). Each refusal is traced.
    LbaRangesList GetBlocksOfAllocationBitmap(unsigned long long firstLba,
                                              unsigned long long numBlocksInPartition) const;

    // "HFS+", the signature, block size and block count; the stream's format is restored.
    void Dump(std::ostream& out) const;

    // All 512 bytes equal.
    friend bool operator==(HfsPlusVolumeHeader const& lhs, HfsPlusVolumeHeader const& rhs);

  private:
    char mSignature[2];
    [[maybe_unused]] uint8_t mHead[38];
    BE32 mBlockSize;
    BE32 mTotalBlocks;
    [[maybe_unused]] uint8_t mMiddle[64];
    HfsPlusForkData mAllocationFile;
    HfsPlusForkData mExtentsFile;
    HfsPlusForkData mCatalogFile;
    HfsPlusForkData mAttributesFile;
    HfsPlusForkData mStartupFile;
};

static_assert(sizeof(HfsPlusVolumeHeader) == 512 && alignof(HfsPlusVolumeHeader) == 1);

std::ostream& operator<<(std::ostream& out, HfsPlusVolumeHeader const& header);
