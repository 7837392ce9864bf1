// Where the block bitmaps of one ext2/ext3 volume lie. The model is the classic layout: group g
// begins at block first data block + g x blocks per group, and its block bitmap is the group's
// first block, or the block right after the backup space in a group that holds a superblock copy.
// Which groups hold one is read from the group descriptor table (Reconfigure).
// A copyable value owned by its volume parser or a copy of it; no lock. Reconfigure reads host
// blocks through the LUN accessor on the caller's task.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "hostfs/Ext2SuperBlock.h"
#include "util/LbaRange.h"

class Ext2BitmapLocator {
  public:
    // No geometry, no groups: every query answers as for an empty volume.
    Ext2BitmapLocator();
    // The volume of `superBlock` in the partition at `partitionStart` of `numBlocksInPartition`
    // blocks on LUN `lun`; runs Reconfigure.
    Ext2BitmapLocator(unsigned long const& lun, unsigned long long const& partitionStart,
                      unsigned long long const& numBlocksInPartition, Ext2SuperBlock const& superBlock);
    // The same from the descriptor table in memory (see Reconfigure).
    Ext2BitmapLocator(unsigned long const& lun, unsigned long long const& partitionStart,
                      unsigned long long const& numBlocksInPartition, Ext2SuperBlock const& superBlock,
                      uint8_t const* table, unsigned long numSectors);

    // Takes the geometry from the superblock and finds the groups that hold a superblock copy from
    // the group descriptor table, read through the LUN accessor 8 sectors at a time: no more
    // sectors than the descriptors of the groups the partition can hold. A read error ends the
    // search, keeping the groups found before it; a superblock whose geometry the model cannot
    // follow leaves no geometry. Each is traced.
    void Reconfigure(Ext2SuperBlock const& superBlock);
    // The same from the descriptor table in memory: the `numSectors` sectors at `table`, as they
    // lie from the table's first LBA.
    void Reconfigure(Ext2SuperBlock const& superBlock, uint8_t const* table, unsigned long numSectors);

    // Whether group `group` holds a superblock copy.
    bool BlockGroupHasBackup(unsigned group) const;
    // Whether `range` touches a block bitmap: the part of the range inside the first bitmap block
    // it touches goes to `out`, which is unchanged otherwise.
    bool IsBitmap(LbaRange const& range, LbaRange& out) const;
    // For an LBA inside a block bitmap, the running index of that bitmap sector among all bitmap
    // sectors: its group x sectors per block + its sector within the block.
    unsigned long GetBlockOffset(unsigned long long const& lba) const;
    // The LBA of bitmap sector `index`; AllocBlockParser::NoLba without geometry.
    unsigned long long GetLba(unsigned long const& index) const;
    // Whether the LBA lies in a block bitmap.
    bool IsBitmapLba(unsigned long long lba) const;

    unsigned long GetLun() const { return mLun; }
    unsigned long long GetPartitionStart() const { return mPartitionStart; }
    unsigned long GetNumBlocksInAllocBlock() const { return mSectorsPerBlock; }
    unsigned long GetNumAllocBlocksInGroup() const { return mBlocksPerGroup; }
    unsigned long GetNumAllocBlocksInBackupSpace() const { return mBackupSpace; }
    unsigned long GetFirstDataBlock() const { return mFirstDataBlock; }
    std::vector<uint32_t> const& GetBackupGroups() const { return mBackupGroups; }

    // "there are " n " copies of the superblock and GDT", then the groups.
    void Dump(std::ostream& out) const;

  private:
    // Geometry from the superblock (none when the model cannot follow it); no groups.
    bool TakeGeometry(Ext2SuperBlock const& superBlock);
    // Descriptor sectors to read: the table's, no more than the partition's groups need, and
    // inside the partition.
    unsigned long DescriptorSectorsToRead(Ext2SuperBlock const& superBlock) const;
    // Reads the descriptor table in chunks of 8 sectors through `read` (sector offset, sectors,
    // destination; a status) and walks each chunk read; a failed read ends the search.
    template <class Read>
    void FindBackupGroups(Ext2SuperBlock const& superBlock, unsigned long numSectors, Read&& read);
    // Walks the descriptors of `numSectors` sectors read at `lba`, group `group` first; advances it.
    void WalkDescriptors(uint8_t const* sectors, unsigned long numSectors, unsigned long long lba,
                         unsigned long numGroups, unsigned long& group);
    // The first block of group `group`, and its block bitmap's block.
    uint64_t GroupStart(uint64_t group) const;
    uint64_t BitmapBlock(uint64_t group) const;

    uint32_t mLun;
    uint64_t mPartitionStart;
    uint64_t mNumBlocksInPartition;
    uint32_t mSectorsPerBlock;
    uint32_t mBlocksPerGroup;
    uint32_t mBackupSpace;
    uint32_t mFirstDataBlock;
    std::vector<uint32_t> mBackupGroups;
};

std::ostream& operator<<(std::ostream& out, Ext2BitmapLocator const& locator);
