// Views over the master boot record a host writes at LBA 0 and the partition tables of its extended
// boot records: `MptRecord` is one 16-byte entry, `Mpt` a table of four, `MasterBootRecord` the
// whole sector. They classify entries into the system's `PartitionType` (shared with the GPT and
// Apple map records), decide whether a sector is a usable partition table, compare and print.
// Plain values whose objects are the on-disk images (little-endian fields); no lock. The bytes are
// the host's: every operation answers for any content.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/ByteOrder.h"

// The kind of a partition-table entry. CodeUnused and EOR only bound the range.
enum PartitionType : uint32_t {
    PartitionType_CodeUnused = 0,
    PartitionType_Empty = 1,
    PartitionType_WindowsUnformatted = 2,
    PartitionType_Ntfs = 3,
    PartitionType_HfsPlus = 4,
    PartitionType_Fat32 = 5,
    PartitionType_CommonData = 6,
    PartitionType_Other = 7,
    PartitionType_EOR = 8,
};

class MptRecord {
  public:
    // All 16 bytes zero.
    MptRecord();

    unsigned char GetSysId() const { return mSysId; }
    unsigned long GetFirstBlockOfPartition() const { return mFirstLba; }
    unsigned long GetNumBlocksInPartition() const { return mNumBlocks; }
    // In use: the system id is not 0.
    bool IsInUse() const { return mSysId != 0; }
    // An extended partition: system id 0x05 or 0x0F.
    bool IsExtended() const { return mSysId == 0x05 || mSysId == 0x0F; }
    PartitionType GetPartitionType() const;

    // Boot flag, system id (with its name when in use), first block and block count, each in
    // hexadecimal and decimal; the stream's format is restored.
    void Dump(std::ostream& out) const;
    // The system id's name ("NTFS", "Extended", ..., "unknown (id)"); nothing for 0.
    void DisplaySysIdXlation(std::ostream& out) const;

    // System id, first block and count; the boot flag and CHS bytes are ignored.
    friend bool operator==(MptRecord const& lhs, MptRecord const& rhs);
    friend bool operator!=(MptRecord const& lhs, MptRecord const& rhs) { return !(lhs == rhs); }

  private:
    uint8_t mBootFlag;
    [[maybe_unused]] uint8_t mFirstChs[3];
    uint8_t mSysId;
    [[maybe_unused]] uint8_t mLastChs[3];
    LE32 mFirstLba;
    LE32 mNumBlocks;
};

static_assert(sizeof(MptRecord) == 16 && alignof(MptRecord) == 1);

// Four entries; entry n at byte 16 x n. Operations taking an entry index require n < 4.
class Mpt {
  public:
    // All entries zero.
    Mpt() = default;
    // The four entries given, in slot order.
    explicit Mpt(MptRecord const (&records)[4]) {
        for (unsigned n = 0; n < 4; ++n) {
            mRecords[n] = records[n];
        }
    }

    bool IsPartitionPresent(unsigned n) const { return mRecords[n].IsInUse(); }
    bool IsExtendedPartition(unsigned n) const { return mRecords[n].IsExtended(); }
    // The entries in use, 0 to 4.
    unsigned GetNumPartitions() const;
    unsigned long GetFirstBlockOfPartition(unsigned n) const {
        return mRecords[n].GetFirstBlockOfPartition();
    }
    unsigned char GetSysId(unsigned n) const { return mRecords[n].GetSysId(); }
    MptRecord const& GetMptRecord(unsigned n) const { return mRecords[n]; }
    // Some entry protects a GPT disk (system id 0xEE).
    bool HasGptPartition() const;
    bool HasExtendedPartition() const;

    // "partition n:" and the entry's dump, for each entry.
    void Dump(std::ostream& out) const;

    friend bool operator==(Mpt const& lhs, Mpt const& rhs);
    friend bool operator!=(Mpt const& lhs, Mpt const& rhs) { return !(lhs == rhs); }

  private:
    MptRecord mRecords[4];
};

static_assert(sizeof(Mpt) == 64 && alignof(Mpt) == 1);

class MasterBootRecord {
  public:
    // Zeroes the four entries only: the boot code and signature are whatever the owner put there.
    MasterBootRecord();

    // Whether the sector is a usable partition table: signature 0x55 0xAA, no NTFS loader warning
    // (a volume boot sector at LBA 0), neighbouring entries in use in order without overlap, and
    // every entry in use ending within 32 bits.
    bool IsFormatted() const;
    // Whether the sector carries a partition table the host may have written in any slot order:
    // signature 0x55 0xAA and no NTFS loader warning. Its entries are the caller's to check.
    bool IsPartitionTableSector() const;

    bool IsPartitionPresent(unsigned n) const { return mMpt.IsPartitionPresent(n); }
    bool IsExtendedPartition(unsigned n) const { return mMpt.IsExtendedPartition(n); }
    unsigned GetNumPartitions() const { return mMpt.GetNumPartitions(); }
    MptRecord const& GetMptRecord(unsigned n) const { return mMpt.GetMptRecord(n); }
    unsigned long GetFirstBlockOfPartition(unsigned n) const { return mMpt.GetFirstBlockOfPartition(n); }
    unsigned char GetSysId(unsigned n) const { return mMpt.GetSysId(n); }
    bool HasGptPartition() const { return mMpt.HasGptPartition(); }
    Mpt const& GetMpt() const { return mMpt; }

  private:
    [[maybe_unused]] uint8_t mBootCode[446];
    Mpt mMpt;
    uint8_t mSignature[2];
};

static_assert(sizeof(MasterBootRecord) == 512 && alignof(MasterBootRecord) == 1);
