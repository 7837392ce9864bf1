// The NTFS master file table's record of `$Bitmap`, the file that holds the volume's cluster
// bitmap: `Mft` finds the record's block, `BitmapRecord` is the 1024-byte record as read (the
// update-sequence fix-ups are not applied), which tells whether it really is that record and turns
// its data attribute's run list into the host LBA ranges of the bitmap, in bitmap order.
// A plain value whose object is the on-disk image (little-endian fields). No lock. The bytes are
// the host's: every walk stays inside the record and its bytes in use, and a record whose offsets
// or lengths do not fit answers false or an empty list.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/ByteOrder.h"
#include "util/LbaRangesList.h"

class Mft {
  public:
    // The LBA of the `$Bitmap` record (record 6 of 1024 bytes) of an MFT beginning at `mftLba`.
    static unsigned long long GetStartingBlockOfBitmapRecord(unsigned long long mftLba) {
        return mftLba + 12;
    }
};

class BitmapRecord {
  public:
    static constexpr unsigned RecordSize = 1024;
    // Runs taken from the data attribute at the most.
    static constexpr unsigned MaxRuns = 20;

    struct RecordHeader {
        static constexpr char ExpectedMagic[5] = "FILE";

        char magic[4];
        LE16 updateSequenceOffset;
        LE16 updateSequenceCount;
        LE64 logSequenceNumber;
        LE16 sequenceNumber;
        LE16 linkCount;
        LE16 firstAttributeOffset;
        LE16 flags;
        LE16 bytesInUse;  // the low 16 bits of the field
        LE16 bytesInUseHigh;
        LE32 bytesAllocated;
    };
    static_assert(sizeof(RecordHeader) == 32);

    // The parameters of a resident attribute, from attribute offset 16.
    class ResidentAttributeDataParms {
      public:
        unsigned long GetNumBytesInData() const { return mValueLength; }
        unsigned GetNumBytesToData() const { return mValueOffset; }

      private:
        LE32 mValueLength;
        LE16 mValueOffset;
    };
    // The parameters of a non-resident attribute, from the same place.
    class NonResidentAttributeDataParms {
      public:
        unsigned GetNumBytesToVcRunList() const { return mRunListOffset; }

      private:
        LE64 mFirstVcn;
        LE64 mLastVcn;
        LE16 mRunListOffset;
    };

    class AttributeRecordHeader {
      public:
        static constexpr uint32_t FileNameType = 0x30;
        static constexpr uint32_t DataType = 0x80;
        static constexpr uint32_t EndType = 0xFFFFFFFF;

        unsigned long GetType() const { return mType; }
        unsigned long GetLength() const { return mLength; }
        bool IsNonResident() const { return mNonResident != 0; }
        ResidentAttributeDataParms const& GetResidentDataParms() const {
            return *reinterpret_cast<ResidentAttributeDataParms const*>(mParms);
        }
        NonResidentAttributeDataParms const& GetNonResidentDataParms() const {
            return *reinterpret_cast<NonResidentAttributeDataParms const*>(mParms);
        }

      private:
        LE32 mType;
        LE32 mLength;
        uint8_t mNonResident;
        [[maybe_unused]] uint8_t mNameLength;
        LE16 mNameOffset;
        LE16 mFlags;
        LE16 mId;
        uint8_t mParms[18];
    };
    static_assert(sizeof(AttributeRecordHeader) == 34);

    // A walk over a run list that ends at `end`: each run a header byte (low 4 bits the width of the
    // cluster count, high 4 bits the width of the signed cluster-number offset), then the count and
    // the offset, little-endian.
    class VirtualClusterRunList {
      public:
        VirtualClusterRunList(uint8_t const* firstRunHeader, uint8_t const* end)
            : mRun(firstRunHeader), mEnd(end) {}

        unsigned GetByteWidthOfNumClusterField() const { return *mRun & 0x0F; }
        unsigned GetByteWidthOfLogicalClusterNumField() const { return *mRun >> 4; }

        // The next run's cluster count and its cluster number (the offset added to the previous
        // run's, modulo 2^64): 0. The end of the list, a header with no count, or a run whose
        // fields pass the end: 1, the arguments unchanged.
        int GetNextVirtualCluster(unsigned long& count, unsigned long& clusterNumber);

      private:
        uint8_t const* mRun;
        uint8_t const* mEnd;
        uint64_t mClusterNumber = 0;
    };

    BitmapRecord() {}

    void* Address() { return this; }

    // Whether the record is the `$Bitmap` record: the magic "FILE", and among its first three
    // attributes a file-name attribute within bytes in use whose name is "$Bitmap".
    bool IsBitmapRecord() const;

    // The data attribute's runs (at most 20) as ranges of host blocks of a partition at `firstLba`
    // of `numBlocksInPartition` blocks, `sectorsPerCluster` blocks to a cluster, in run order; a run
    // reaching past the partition ends the list there (those before keep their places in the
    // bitmap). Empty when the record has no data attribute it can read.
    LbaRangesList GetBlocksOfBitmap(unsigned long sectorsPerCluster, unsigned long long const& firstLba,
                                    unsigned long long const& numBlocksInPartition) const;

    friend bool operator==(BitmapRecord const& lhs, BitmapRecord const& rhs);

  private:
    // Where the attribute walk must stop: bytes in use, or 0 for a record whose bytes in use pass
    // its 1024 bytes or do not hold the header.
    unsigned WalkLimit() const;
    // Finds the first attribute of `type` among the first `most` attributes; the walk ends at the
    // end marker or at an attribute that is shorter than its header, not a multiple of 8 long or
    // not inside the walk limit. Answers whether it found one, and its offset.
    bool FindAttribute(uint32_t type, unsigned most, unsigned& found) const;
    // Finds the data attribute among the first eight, non-resident with its run list inside it.
    bool FindRunList(unsigned& found) const;
    AttributeRecordHeader const& AttributeAt(unsigned offset) const {
        return *reinterpret_cast<AttributeRecordHeader const*>(mBytes + offset);
    }
    // The first 512 bytes in hexadecimal to the error trace.
    void TraceRecordHead() const;

    uint8_t mBytes[RecordSize];
};

static_assert(sizeof(BitmapRecord) == 1024 && alignof(BitmapRecord) == 1);
