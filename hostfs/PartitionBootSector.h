// The first sector of a host volume, as the system reads it from a partition: `CommonBootSector` is
// the head both kinds share, `Fat32PartitionBootSector` and `NtfsPartitionBootSector` the two views
// that say whether the sector holds a usable volume of their kind and give its geometry (cluster
// size, where the FATs, the data area or the master file table begin). Also `MemStr`, the bounded
// text search of the NTFS loader-warning test that the MBR classifier uses.
// Plain values whose objects are the 512-byte sector images (little-endian fields): the
// constructors write nothing, a copy of a view is a copy of the sector. No lock. The bytes are the
// host's: every operation answers for any content, and the geometry tests say whether the numbers
// are ones the rest of the model may compute with.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/ByteOrder.h"

// Where `text` (zero-terminated, not empty) first occurs in the `length` bytes at `buffer`, or null.
// One budget bounds the whole search: every byte passed over while looking for the text's first
// character and every further character matched costs one, failed comparisons are not refunded,
// and the search ends when the budget reaches `length`; a zero byte in the buffer ends a
// comparison. Never reads outside the buffer.
void const* MemStr(void const* buffer, char const* text, unsigned length);

class CommonBootSector {
  public:
    // The 8 characters at offset 3 as they stand (no trimming, zero bytes included).
    std::string GetOemId() const;

  protected:
    CommonBootSector() {}

    uint8_t mJump[3];
    char mOemId[8];
};

static_assert(sizeof(CommonBootSector) == 11 && alignof(CommonBootSector) == 1);

class Fat32PartitionBootSector : public CommonBootSector {
  public:
    // The FAT32 part of the BIOS parameter block, from offset 36.
    class ExtendedBpb {
      public:
        ExtendedBpb() {}
        // The 8 characters of the file-system type (sector offset 82).
        std::string GetFatType() const;

      private:
        friend class Fat32PartitionBootSector;
        LE32 mFatSize;
        LE16 mExtFlags;
        LE16 mFsVersion;
        LE32 mRootCluster;
        LE16 mFsInfoSector;
        LE16 mBackupBootSector;
        [[maybe_unused]] uint8_t mReserved[12];
        [[maybe_unused]] uint8_t mDriveNumber;
        [[maybe_unused]] uint8_t mReserved1;
        [[maybe_unused]] uint8_t mBootSignature;
        LE32 mVolumeId;
        [[maybe_unused]] char mVolumeLabel[11];
        char mFsType[8];
    };
    static_assert(sizeof(ExtendedBpb) == 54);

    // Writes nothing: the sector is copied or read over the object.
    Fat32PartitionBootSector() {}

    void* Address() { return this; }

    // The type field reads "FAT32   " over all eight characters.
    bool IsFatTypeValid() const;
    // Whether the geometry is one the model computes with, in a partition of `numBlocksInPartition`
    // blocks: sectors per cluster a power of two up to 128; reserved sectors, FATs and FAT size not
    // zero; the data area beginning inside the partition.
    bool IsGeometryValid(unsigned long long numBlocksInPartition) const;

    unsigned GetNumFats() const { return mBpb.mNumFats; }
    unsigned GetNumBlocksPerCluster() const { return mBpb.mSectorsPerCluster; }
    unsigned long GetNumBlocksPerFat() const { return mExtendedBpb.mFatSize; }
    ExtendedBpb const& GetExtendedBpb() const { return mExtendedBpb; }

    // The first LBA of FAT `fat`: the partition's first LBA + the reserved sectors for FAT 0, one FAT
    // size more for any other index.
    unsigned long long GetFirstLbaOfFat(unsigned long long firstLba, unsigned fat) const;
    // Reserved sectors + FATs x FAT size (64-bit): where the data area (cluster 2) begins, in
    // blocks from the start of the partition.
    unsigned long long GetBlockOffsetOfFirstCluster() const;

    // "FAT32", the OEM identifier and the cluster size in bytes; the stream's format is restored.
    void Dump(std::ostream& out) const;

    // All 512 bytes equal.
    friend bool operator==(Fat32PartitionBootSector const& lhs, Fat32PartitionBootSector const& rhs);

  private:
    struct Bpb {
        Bpb() {}
        LE16 mBytesPerSector;
        uint8_t mSectorsPerCluster;
        LE16 mReservedSectors;
        uint8_t mNumFats;
        LE16 mRootEntries;
        LE16 mTotalSectors16;
        uint8_t mMedia;
        LE16 mFatSize16;
        LE16 mSectorsPerTrack;
        LE16 mHeads;
        LE32 mHiddenSectors;
        LE32 mTotalSectors32;
    };
    static_assert(sizeof(Bpb) == 25);

    Bpb mBpb;
    ExtendedBpb mExtendedBpb;
    [[maybe_unused]] uint8_t mBootCode[420];
    [[maybe_unused]] uint8_t mSignature[2];
};

static_assert(sizeof(Fat32PartitionBootSector) == 512 && alignof(Fat32PartitionBootSector) == 1);

std::ostream& operator<<(std::ostream& out, Fat32PartitionBootSector const& sector);

class NtfsPartitionBootSector : public CommonBootSector {
  public:
    // Writes nothing: the sector is copied or read over the object.
    NtfsPartitionBootSector() {}

    // The 512-byte image, for reading a block into the view.
    void* Address() { return this; }

    // The OEM identifier reads "NTFS    " over all eight characters.
    bool IsOemLabelValid() const;
    // A usable NTFS volume: the OEM identifier, the signature 0x55 0xAA at 510, and an MFT that
    // does not begin at block 0.
    bool IsFormatted() const;
    // Whether sectors per cluster is a power of two from 1 to 128. A byte above 0x80 stands for a
    // cluster size the count reading cannot follow.
    bool IsGeometryValid() const;

    // MFT cluster number x sectors per cluster, a full 64-bit product: the MFT's block offset from
    // the start of the partition.
    unsigned long long GetStartingBlockForMFT() const;
    unsigned GetNumBlocksPerCluster() const { return mBpb.mSectorsPerCluster; }

    // Whether "NTLDR is compressed" occurs within the sector.
    bool AreWarningMsgsPresent() const;

    // The OEM identifier, cluster size, volume size in blocks and serial number; the stream's
    // format is restored.
    void Dump(std::ostream& out) const;

    // All 512 bytes equal.
    friend bool operator==(NtfsPartitionBootSector const& lhs, NtfsPartitionBootSector const& rhs);

  private:
    struct Bpb {
        Bpb() {}
        LE16 mBytesPerSector;
        uint8_t mSectorsPerCluster;
        uint8_t mUnused1[7];
        uint8_t mMedia;
        uint8_t mUnused2[2];
        LE16 mSectorsPerTrack;
        LE16 mHeads;
        LE32 mHiddenSectors;
        uint8_t mUnused3[8];
        LE64 mTotalSectors;
        LE64 mMftCluster;
        LE64 mMftMirrorCluster;
        uint8_t mClustersPerRecord[4];
        uint8_t mClustersPerIndex[4];
        LE64 mSerialNumber;
        LE32 mChecksum;
    };
    static_assert(sizeof(Bpb) == 73);

    Bpb mBpb;
    [[maybe_unused]] uint8_t mBootCode[426];
    uint8_t mSignature[2];
};

static_assert(sizeof(NtfsPartitionBootSector) == 512 && alignof(NtfsPartitionBootSector) == 1);

std::ostream& operator<<(std::ostream& out, NtfsPartitionBootSector const& sector);
