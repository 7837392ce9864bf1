// Views over a GUID partition table: `GptHeader` is the header sector (LBA 1, and its secondary copy
// at the disk's end), `GptRecord` one 128-byte entry of the array that follows it. They classify
// entries by type GUID, test whether a header is one the model understands (128-byte entries from
// LBA 2), number entries, print, and build new headers and entries for auto-format. Plain values
// whose objects are the on-disk images (little-endian fields); no lock. Neither CRC is verified:
// the model follows the host's writes block by block, and an array's CRC cannot hold until all of
// its blocks are in.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "hostfs/Guid.h"
#include "hostfs/MasterBootRecord.h"
#include "util/ByteOrder.h"
#include "util/StatusCode.h"

class GptRecord;

class GptHeader {
  public:
    static constexpr char ExpectedSignature[9] = "EFI PART";  // compared over 8 bytes
    static constexpr unsigned long ExpectedNumRecords = 128;
    static constexpr unsigned long long ExpectedLbaOfFirstRecord = 2;
    static constexpr unsigned long NumBlocksInTable = 32;

    // All 512 bytes zero.
    GptHeader();
    // A primary header for a disk whose last LBA is `lastLba`: entries from LBA 2, usable blocks 34
    // to lastLba - 33, a new disk GUID, the array CRC over the `length` bytes at `entries`, then
    // the header CRC.
    GptHeader(LE64 lastLba, unsigned char const* entries, unsigned long length);

    // Becomes the secondary copy of `primary`: its two header LBAs exchanged, its array in the 32
    // blocks below it, a fresh header CRC. Nothing is written when `primary` has no signature.
    void ConstructSecondaryHeader(GptHeader const& primary);

    // Copies the 512 bytes out. BufferTooSmall below 512 bytes; InternalError for a null buffer or
    // a header without its signature; the buffer is then unchanged.
    StatusCode BuildHeaderSector(unsigned char* buffer, unsigned long length) const;

    // Whether the sector is a header the model holds: the signature, 128-byte entries and the array
    // at LBA 2; a header that has the signature but not the rest is not, and says so on the error
    // trace. A number of entries other than 128 is traced too, and accepted.
    bool IsFormatted() const;

    unsigned long GetNumBlocksInTable() const { return NumBlocksInTable; }
    unsigned long GetNumRecordsInTable() const { return ExpectedNumRecords; }

    // The entry number of position `index` (0 to 3) of the entry-array block at `lba`: the
    // partition number of a GPT, 0 to 127 for the blocks of the array.
    static unsigned GetPartitionNum(unsigned long long const& lba, unsigned index);

    // One field per line; the stream's format is restored.
    void Dump(std::ostream& out) const;

  private:
    bool HasSignature() const;
    // Zeroes the header CRC, then stores the CRC of the header's first 92 bytes in it.
    void StoreHeaderCrc();

    uint8_t mSignature[8];
    uint8_t mRevision[4];
    LE32 mHeaderSize;
    LE32 mHeaderCrc;
    LE32 mReserved;
    LE64 mThisLba;
    LE64 mOtherLba;
    LE64 mFirstUsableLba;
    LE64 mLastUsableLba;
    Guid mDiskGuid;
    LE64 mFirstRecordLba;
    LE32 mNumRecords;
    LE32 mRecordSize;
    LE32 mTableCrc;
    [[maybe_unused]] uint8_t mRest[420];
};

static_assert(sizeof(GptHeader) == 512 && alignof(GptHeader) == 1);

class GptRecord {
  public:
    static Guid const HfsPlusGuid;
    static Guid const EfiSysGuid;
    static Guid const WindowsReservedGuid;
    static Guid const CommonDataGuid;
    static Guid const WindowsLdmMetaDataGuid;
    static Guid const WindowsLdmDataGuid;

    // Writes nothing: the entry is copied or read over the object.
    GptRecord() {}
    // A new entry of type `type` over blocks `first` to `last` (inclusive) with a new unique GUID,
    // no attributes and `name` (up to 36 characters, each kept as 16 bits).
    GptRecord(Guid type, LE64 first, LE64 last, wchar_t const* name);

    // Copies the 128 bytes out. BufferTooSmall below 128 bytes; InternalError for a null buffer or
    // an entry of the all-zero type; the buffer is then unchanged.
    StatusCode BuildGuidSector(unsigned char* buffer, unsigned long length) const;

    // By type GUID: HFS+, basic data, all zero (Empty), anything else Other.
    PartitionType GetPartitionType() const;
    bool IsNullPartition() const { return mTypeGuid.IsNull(); }
    bool IsHfsPlusPartition() const { return mTypeGuid == HfsPlusGuid; }
    bool IsEfiSysPartition() const { return mTypeGuid == EfiSysGuid; }
    bool IsWindowsReservedPartition() const { return mTypeGuid == WindowsReservedGuid; }
    bool IsCommonDataPartition() const { return mTypeGuid == CommonDataGuid; }

    unsigned long long GetFirstBlockOfPartition() const { return mFirstLba; }
    // last - first + 1; 0 when the last block lies below the first (2^64 - 1 for the whole space).
    unsigned long long GetNumBlocksInPartition() const;

    void DumpGuid(std::ostream& out) const { mTypeGuid.Dump(out); }
    // The type's name ("HFS+", "EFI SYS", ..., "unknown (guid)").
    void DisplayPartitionType(std::ostream& out) const;
    // One field per line; the stream's format is restored.
    void Dump(std::ostream& out) const;

    // All 128 bytes.
    friend bool operator==(GptRecord const& lhs, GptRecord const& rhs);

  private:
    Guid mTypeGuid;
    Guid mUniqueGuid;
    LE64 mFirstLba;
    LE64 mLastLba;
    LE64 mAttributes;
    LE16 mName[36];
};

static_assert(sizeof(GptRecord) == 128 && alignof(GptRecord) == 1);
