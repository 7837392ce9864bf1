// Where the block bitmaps of one ext2/ext3 volume lie. The model is the classic layout: group g
// begins at block first data block + g x blocks per group, and its block bitmap is the group's
// first block, or the block right after the backup space in a group that holds a superblock copy.
// Which groups hold one is read from the group descriptor table (Reconfigure). A group is followed
// only once its descriptor has been read and puts its bitmap at one of those two places: until
// then the group has no bitmap here, so that nothing reads a block of it as a bitmap (a table not
// written yet reads as zeros, which says nothing about the groups).
// A copyable value owned by its volume parser or a copy of it; no lock. Reconfigure reads host
// blocks through the LUN accessor on the caller's task. Copies share the per-group table, which is
// never changed once made (a change makes a new one).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "hostfs/Ext2SuperBlock.h"
#include "util/LbaRange.h"

// Host blocks a write carries that are not on the LUN yet: `numBlocks` blocks from host LBA `lba`
// at `data`, owned by the caller. Empty by default.
struct CarriedBlocks {
    uint64_t lba = 0;
    uint64_t numBlocks = 0;
    uint8_t const* data = nullptr;
};

class Ext2BitmapLocator {
  public:
    // No geometry, no groups: every query answers as for an empty volume.
    Ext2BitmapLocator();
    // The volume of `superBlock` in the partition at `partitionStart` of `numBlocksInPartition`
    // blocks on LUN `lun`; runs Reconfigure.
    Ext2BitmapLocator(unsigned long const& lun, unsigned long long const& partitionStart,
                      unsigned long long const& numBlocksInPartition, Ext2SuperBlock const& superBlock,
                      CarriedBlocks const& carried = {});
    // The same from the descriptor table in memory (see Reconfigure).
    Ext2BitmapLocator(unsigned long const& lun, unsigned long long const& partitionStart,
                      unsigned long long const& numBlocksInPartition, Ext2SuperBlock const& superBlock,
                      uint8_t const* table, unsigned long numSectors);

    // Takes the geometry from the superblock and finds the groups that hold a superblock copy from
    // the group descriptor table, read through the LUN accessor 8 sectors at a time: no more
    // sectors than the descriptors of the groups the partition can hold. Sectors of the table that
    // `carried` holds are taken from it instead (the write that brings the superblock may bring
    // the table too). A descriptor of bitmap block 0 (not written) or of a bitmap elsewhere leaves
    // its group unfollowed; a read error ends the search, the groups after it unfollowed; a
    // superblock whose geometry the model cannot follow leaves no geometry. Each is traced.
    void Reconfigure(Ext2SuperBlock const& superBlock, CarriedBlocks const& carried = {});
    // The same from the descriptor table in memory: the `numSectors` sectors at `table`, as they
    // lie from the table's first LBA.
    void Reconfigure(Ext2SuperBlock const& superBlock, uint8_t const* table, unsigned long numSectors);

    // The descriptors a write carries, taken over the ones held: true when a group's bitmap moved,
    // or a group became followed or unfollowed. Blocks outside the descriptor table change nothing.
    bool UpdateDescriptors(CarriedBlocks const& carried);

    // Whether group `group` holds a superblock copy.
    bool BlockGroupHasBackup(unsigned group) const;
    // Whether the group's descriptor was read and places its bitmap where the model finds it.
    bool IsGroupFollowed(uint64_t group) const;
    // The groups of the volume that are not followed.
    unsigned long GetNumUnfollowedGroups() const;
    // Whether `range` touches a block bitmap: the part of the range inside the first bitmap block
    // it touches goes to `out`, which is unchanged otherwise.
    bool IsBitmap(LbaRange const& range, LbaRange& out) const;
    // For an LBA inside a block bitmap, the running index of that bitmap sector among all bitmap
    // sectors: its group x sectors per block + its sector within the block.
    unsigned long GetBlockOffset(unsigned long long const& lba) const;
    // The LBA of bitmap sector `index`; AllocBlockParser::NoLba without geometry and in a group
    // that is not followed.
    unsigned long long GetLba(unsigned long const& index) const;
    // Whether the LBA lies in the block bitmap of a followed group.
    bool IsBitmapLba(unsigned long long lba) const;

    unsigned long GetLun() const { return mLun; }
    unsigned long long GetPartitionStart() const { return mPartitionStart; }
    unsigned long GetNumBlocksInAllocBlock() const { return mSectorsPerBlock; }
    unsigned long GetNumAllocBlocksInGroup() const { return mBlocksPerGroup; }
    unsigned long GetNumAllocBlocksInBackupSpace() const { return mBackupSpace; }
    unsigned long GetFirstDataBlock() const { return mFirstDataBlock; }
    // The groups that hold a superblock copy, ascending.
    std::vector<uint32_t> GetBackupGroups() const;

    // "there are " n " copies of the superblock and GDT", then the groups, and how many groups are
    // not followed when there are any.
    void Dump(std::ostream& out) const;

  private:
    // Where a group's block bitmap lies, from its descriptor.
    enum class Layout : uint8_t { Unfollowed, AtStart, AfterBackup };
    using Layouts = std::vector<Layout>;

    // Geometry from the superblock (none when the model cannot follow it); no groups.
    bool TakeGeometry(Ext2SuperBlock const& superBlock);
    // Descriptor sectors to read: the table's, no more than the partition's groups need, and
    // inside the partition.
    unsigned long DescriptorSectorsToRead(Ext2SuperBlock const& superBlock) const;
    // Reads the descriptor table in chunks of 8 sectors through `read` (sector offset, sectors,
    // destination; a status) and walks each chunk read; a failed read ends the search.
    template <class Read>
    void FindBackupGroups(unsigned long numSectors, Read&& read);
    // The layout of the groups of `numSectors` descriptor sectors read at `lba`, into `into` from
    // the group of the first; traced when `trace`. Answers whether any layout differs from what
    // `into` held, or, with no `into`, from the locator's own.
    bool WalkDescriptors(uint8_t const* sectors, unsigned long numSectors, unsigned long long lba,
                         Layouts* into, bool trace) const;
    // The groups whose descriptors lie in the sectors read.
    uint64_t NumDescribedGroups() const;
    // The layout a descriptor's bitmap block gives the group, traced when `trace`.
    Layout LayoutOf(uint64_t group, uint64_t bitmap, unsigned long long lba, bool trace) const;
    Layout LayoutOfGroup(uint64_t group) const;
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
    // The descriptor table: its first LBA, the sectors read and the volume's groups.
    uint64_t mTableLba;
    uint32_t mTableSectors;
    uint32_t mNumGroups;
    // One layout per group whose descriptor lies in the sectors read; never null.
    std::shared_ptr<Layouts const> mLayouts;
};

std::ostream& operator<<(std::ostream& out, Ext2BitmapLocator const& locator);
