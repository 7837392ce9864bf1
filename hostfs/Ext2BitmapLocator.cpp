#include "hostfs/Ext2BitmapLocator.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "cat/ClusterScavengerTraces.h"
#include "host/LuAccessor.h"
#include "hostfs/AllocBlockParser.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr unsigned long kSectorsPerChunk = 8;
constexpr unsigned long kDescriptorsPerSector = 512 / sizeof(Ext2Gdr);

bool isPowerOf(uint64_t value, uint64_t base) {
    while (value % base == 0) {
        value /= base;
    }
    return value == 1;
}

// Whether the sparse-superblock rule puts a copy in the group: 0, 1 and the powers of 3, 5 and 7.
bool sparseRuleHasCopy(uint64_t group) {
    return group == 0 || isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

uint64_t roundUpDivide(uint64_t value, uint64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

}  // namespace

Ext2BitmapLocator::Ext2BitmapLocator()
    : mLun(0),
      mPartitionStart(0),
      mNumBlocksInPartition(0),
      mSectorsPerBlock(0),
      mBlocksPerGroup(0),
      mBackupSpace(0),
      mFirstDataBlock(0),
      mTableLba(0),
      mTableSectors(0),
      mNumGroups(0),
      mLayouts(std::make_shared<Layouts const>()) {}

Ext2BitmapLocator::Ext2BitmapLocator(unsigned long const& lun, unsigned long long const& partitionStart,
                                     unsigned long long const& numBlocksInPartition,
                                     Ext2SuperBlock const& superBlock, CarriedBlocks const& carried)
    : Ext2BitmapLocator() {
    mLun = static_cast<uint32_t>(lun);
    mPartitionStart = partitionStart;
    mNumBlocksInPartition = numBlocksInPartition;
    Reconfigure(superBlock, carried);
}

Ext2BitmapLocator::Ext2BitmapLocator(unsigned long const& lun, unsigned long long const& partitionStart,
                                     unsigned long long const& numBlocksInPartition,
                                     Ext2SuperBlock const& superBlock, uint8_t const* table,
                                     unsigned long numSectors)
    : Ext2BitmapLocator() {
    mLun = static_cast<uint32_t>(lun);
    mPartitionStart = partitionStart;
    mNumBlocksInPartition = numBlocksInPartition;
    Reconfigure(superBlock, table, numSectors);
}

bool Ext2BitmapLocator::TakeGeometry(Ext2SuperBlock const& superBlock) {
    mLayouts = std::make_shared<Layouts const>();
    bool const followed = superBlock.IsGeometryValid();
    mSectorsPerBlock = followed ? uint32_t(superBlock.GetNumBlocksInAllocBlock()) : 0;
    mBlocksPerGroup = followed ? uint32_t(superBlock.GetNumAllocBlocksInGroup()) : 0;
    mBackupSpace = followed ? uint32_t(superBlock.GetNumAllocBlocksInBackupSpace()) : 0;
    mFirstDataBlock = followed ? uint32_t(superBlock.GetFirstDataBlock()) : 0;
    mTableLba = followed ? mPartitionStart + superBlock.GetBlockOffsetOfGdt() : 0;
    mTableSectors = followed ? uint32_t(DescriptorSectorsToRead(superBlock)) : 0;
    mNumGroups = followed ? uint32_t(superBlock.GetNumAllocBlockGroups()) : 0;
    if (!followed && csTracing(csTraceAllError)) {
        StreamFormatGuard restore(csTraceAllError);
        csTraceAllError << std::dec << "Reconfigure superblock geometry not followed (sectors per block "
                        << superBlock.GetNumBlocksInAllocBlock() << ", blocks per group "
                        << superBlock.GetNumAllocBlocksInGroup()
                        << "): no bitmaps for the volume starting at LBA " << mPartitionStart << "\n";
    }
    return followed;
}

unsigned long Ext2BitmapLocator::DescriptorSectorsToRead(Ext2SuperBlock const& superBlock) const {
    uint64_t const table = superBlock.GetNumBlocksInGdt();
    uint64_t const groupsHeld =
        roundUpDivide(mNumBlocksInPartition, uint64_t(mSectorsPerBlock) * mBlocksPerGroup);
    uint64_t const offset = superBlock.GetBlockOffsetOfGdt();
    uint64_t const room = mNumBlocksInPartition > offset ? mNumBlocksInPartition - offset : 0;
    uint64_t const sectors = std::min({table, roundUpDivide(groupsHeld, kDescriptorsPerSector), room});
    if (sectors < table && csTracing(csTraceAllError)) {
        StreamFormatGuard restore(csTraceAllError);
        csTraceAllError << "Reconfigure descriptor table of " << std::dec << table << " sectors at LBA "
                        << mPartitionStart + offset << " passes what the partition of "
                        << mNumBlocksInPartition << " blocks holds: reading " << sectors << "\n";
    }
    return static_cast<unsigned long>(sectors);
}

template <class Read>
void Ext2BitmapLocator::FindBackupGroups(unsigned long numSectors, Read&& read) {
    auto layouts = std::make_shared<Layouts>(
        std::min<uint64_t>(NumDescribedGroups(), uint64_t(numSectors) * kDescriptorsPerSector),
        Layout::Unfollowed);
    uint8_t chunk[kSectorsPerChunk * 512];
    for (unsigned long sector = 0; sector < numSectors; sector += kSectorsPerChunk) {
        unsigned long const sectors = std::min(kSectorsPerChunk, numSectors - sector);
        if (read(sector, sectors, chunk) != StatusCode::Success) {
            break;
        }
        // A bool: whether a layout changed.
        (void)WalkDescriptors(chunk, sectors, mTableLba + sector, layouts.get(), true);
    }
    mLayouts = std::move(layouts);
    if (csTracing(csTraceVrblFlow)) {
        StreamFormatGuard restore(csTraceVrblFlow);
        csTraceVrblFlow << "Reconfigure found " << std::dec << GetBackupGroups().size() << " copies\n";
    }
    if (unsigned long const unfollowed = GetNumUnfollowedGroups();
        unfollowed != 0 && csTracing(csTraceAllError)) {
        StreamFormatGuard restore(csTraceAllError);
        csTraceAllError << std::dec << "Reconfigure " << unfollowed << " of " << mNumGroups
                        << " groups have no descriptor that places their bitmap: they are not followed "
                           "for the volume starting at LBA "
                        << mPartitionStart << "\n";
    }
}

void Ext2BitmapLocator::Reconfigure(Ext2SuperBlock const& superBlock, CarriedBlocks const& carried) {
    if (!TakeGeometry(superBlock)) {
        return;
    }
    LuAccessor lun(mLun);
    FindBackupGroups(mTableSectors, [&](unsigned long sector, unsigned long sectors, uint8_t* into) {
        uint64_t const lba = mTableLba + sector;
        // The chunk's sectors the write carries are taken from it; the others from the LUN.
        uint64_t const from = std::max(lba, carried.lba);
        uint64_t const to = std::min(lba + sectors, carried.lba + carried.numBlocks);
        bool const whole = carried.data != nullptr && from == lba && to == lba + sectors;
        if (!whole) {
            DataBuffer buffer{uint32_t(sectors * 512), into};
            StatusCode const status = lun.Read(buffer, lba);
            if (status != StatusCode::Success) {
                if (csTracing(csTraceAllError)) {
                    StreamFormatGuard restore(csTraceAllError);
                    csTraceAllError << std::dec << "error loading GDT at LBA " << lba << ": code " << status
                                    << "\n"
                                    << "this means we cant tell where the bitmap is for the volume "
                                       "starting at LBA "
                                    << mPartitionStart << "\n";
                }
                return status;
            }
        }
        if (carried.data != nullptr && from < to) {
            std::memcpy(into + (from - lba) * 512, carried.data + (from - carried.lba) * 512,
                        (to - from) * 512);
        }
        return StatusCode(StatusCode::Success);
    });
}

void Ext2BitmapLocator::Reconfigure(Ext2SuperBlock const& superBlock, uint8_t const* table,
                                    unsigned long numSectors) {
    if (!TakeGeometry(superBlock)) {
        return;
    }
    FindBackupGroups(std::min<unsigned long>(numSectors, mTableSectors),
                     [&](unsigned long sector, unsigned long sectors, uint8_t* into) {
                         std::memcpy(into, table + sector * 512, sectors * 512);
                         return StatusCode(StatusCode::Success);
                     });
}

bool Ext2BitmapLocator::UpdateDescriptors(CarriedBlocks const& carried) {
    uint64_t const from = std::max(carried.lba, mTableLba);
    uint64_t const to = std::min(carried.lba + carried.numBlocks, mTableLba + mTableSectors);
    if (carried.data == nullptr || mSectorsPerBlock == 0 || from >= to) {
        return false;
    }
    // The host rewrites its descriptors with every allocation: most writes move no bitmap.
    uint8_t const* const sectors = carried.data + (from - carried.lba) * 512;
    unsigned long const numSectors = static_cast<unsigned long>(to - from);
    if (!WalkDescriptors(sectors, numSectors, from, nullptr, false)) {
        return false;
    }
    // The table held is shared with the locator's copies: a change is made on a new one.
    auto layouts = std::make_shared<Layouts>(*mLayouts);
    layouts->resize(NumDescribedGroups(), Layout::Unfollowed);
    // A bool: whether a layout changed.
    (void)WalkDescriptors(sectors, numSectors, from, layouts.get(), false);
    mLayouts = std::move(layouts);
    if (csTracing(csTraceVrblFlow)) {
        StreamFormatGuard restore(csTraceVrblFlow);
        csTraceVrblFlow << std::dec << "UpdateDescriptors the descriptors at LBA " << from
                        << " moved bitmaps: " << GetBackupGroups().size() << " copies, "
                        << GetNumUnfollowedGroups() << " groups not followed\n";
    }
    return true;
}

Ext2BitmapLocator::Layout Ext2BitmapLocator::LayoutOf(uint64_t group, uint64_t bitmap, unsigned long long lba,
                                                      bool trace) const {
    uint64_t const start = GroupStart(group);
    bool const rule = sparseRuleHasCopy(group);
    if (bitmap == 0) {
        // Block 0 is never a bitmap: the descriptor is not written yet.
        return Layout::Unfollowed;
    }
    if (bitmap == start) {
        if (trace && rule && csTracing(csTraceVrblFlow)) {
            csTraceVrblFlow << "calculation says there should be a superblock copy at group " << group
                            << "but there isnt: LBA is " << lba << "\n";
        }
        return Layout::AtStart;
    }
    // A backup space that fills the group leaves its bitmap no room inside it: a descriptor
    // placing it there names a block of a later group, which is that group's, not this one's.
    if (bitmap == start + mBackupSpace && mBackupSpace < mBlocksPerGroup) {
        if (trace && csTracing(csTraceVrblFlow)) {
            csTraceVrblFlow << "Reconfigure group " << group << " appears to have a superblock\n"
                            << "alloc block num of superblock is " << start << "\n";
            if (!rule) {
                csTraceVrblFlow << "calculation says it shouldnt!\n";
            }
        }
        return Layout::AfterBackup;
    }
    if (trace && csTracing(csTraceAllError)) {
        csTraceAllError << "Reconfigure bitmap not at an expected location for group " << group
                        << ":\nthe gdr shows the bitmap at alloc block " << bitmap
                        << "\nthe beginning of the group is " << start << "\nand the overhead for backups is "
                        << mBackupSpace << "\nLBA is " << lba << "\n";
        if (rule) {
            csTraceAllError << "calculation says there should be a superblock copy at this group\n";
        }
    }
    return Layout::Unfollowed;
}

bool Ext2BitmapLocator::WalkDescriptors(uint8_t const* sectors, unsigned long numSectors,
                                        unsigned long long lba, Layouts* into, bool trace) const {
    StreamFormatGuard restoreError(csTraceAllError);
    StreamFormatGuard restoreVerbose(csTraceVrblFlow);
    csTraceAllError << std::dec;
    csTraceVrblFlow << std::dec;
    uint64_t const first = (lba - mTableLba) * kDescriptorsPerSector;
    uint64_t const groups = into != nullptr ? into->size() : NumDescribedGroups();
    bool changed = false;
    for (uint64_t d = 0; d < numSectors * kDescriptorsPerSector && first + d < groups; ++d) {
        Ext2Gdr descriptor;
        std::memcpy(static_cast<void*>(&descriptor), sectors + d * sizeof descriptor, sizeof descriptor);
        Layout const layout = LayoutOf(first + d, descriptor.GetBlockBitmap(), lba, trace);
        Layout const held = into != nullptr ? (*into)[first + d] : LayoutOfGroup(first + d);
        changed = changed || held != layout;
        if (into != nullptr) {
            (*into)[first + d] = layout;
        }
    }
    return changed;
}

uint64_t Ext2BitmapLocator::NumDescribedGroups() const {
    return std::min<uint64_t>(mNumGroups, uint64_t(mTableSectors) * kDescriptorsPerSector);
}

uint64_t Ext2BitmapLocator::GroupStart(uint64_t group) const {
    return mFirstDataBlock + group * mBlocksPerGroup;
}

Ext2BitmapLocator::Layout Ext2BitmapLocator::LayoutOfGroup(uint64_t group) const {
    return group < mLayouts->size() ? (*mLayouts)[group] : Layout::Unfollowed;
}

uint64_t Ext2BitmapLocator::BitmapBlock(uint64_t group) const {
    return GroupStart(group) + (LayoutOfGroup(group) == Layout::AfterBackup ? mBackupSpace : 0);
}

bool Ext2BitmapLocator::BlockGroupHasBackup(unsigned group) const {
    return LayoutOfGroup(group) == Layout::AfterBackup;
}

bool Ext2BitmapLocator::IsGroupFollowed(uint64_t group) const {
    return LayoutOfGroup(group) != Layout::Unfollowed;
}

unsigned long Ext2BitmapLocator::GetNumUnfollowedGroups() const {
    auto const followed = std::count_if(mLayouts->begin(), mLayouts->end(),
                                        [](Layout layout) { return layout != Layout::Unfollowed; });
    return static_cast<unsigned long>(mNumGroups - uint64_t(followed));
}

std::vector<uint32_t> Ext2BitmapLocator::GetBackupGroups() const {
    std::vector<uint32_t> groups;
    for (size_t group = 0; group < mLayouts->size(); ++group) {
        if ((*mLayouts)[group] == Layout::AfterBackup) {
            groups.push_back(uint32_t(group));
        }
    }
    return groups;
}

bool Ext2BitmapLocator::IsBitmapLba(unsigned long long lba) const {
    if (mSectorsPerBlock == 0 || lba < mPartitionStart) {
        return false;
    }
    uint64_t const block = (lba - mPartitionStart) / mSectorsPerBlock;
    if (block < mFirstDataBlock) {
        return false;
    }
    uint64_t const group = (block - mFirstDataBlock) / mBlocksPerGroup;
    return IsGroupFollowed(group) && block == BitmapBlock(group);
}

bool Ext2BitmapLocator::IsBitmap(LbaRange const& range, LbaRange& out) const {
    uint64_t const begin = std::max<uint64_t>(range.start, mPartitionStart);
    uint64_t const end = range.numBlocks > ~range.start ? ~0ull : range.GetEnd();
    if (mSectorsPerBlock == 0 || end <= begin) {
        return false;
    }
    uint64_t const firstBlock =
        std::max<uint64_t>((begin - mPartitionStart) / mSectorsPerBlock, mFirstDataBlock);
    uint64_t const lastBlock = (end - 1 - mPartitionStart) / mSectorsPerBlock;
    if (lastBlock < firstBlock) {
        return false;
    }
    for (uint64_t group = (firstBlock - mFirstDataBlock) / mBlocksPerGroup;
         group <= (lastBlock - mFirstDataBlock) / mBlocksPerGroup; ++group) {
        uint64_t const bitmap = BitmapBlock(group);
        if (IsGroupFollowed(group) && bitmap >= firstBlock && bitmap <= lastBlock) {
            uint64_t const bitmapLba = mPartitionStart + bitmap * mSectorsPerBlock;
            uint64_t const from = std::max(begin, bitmapLba);
            out = LbaRange(from, std::min(end, bitmapLba + mSectorsPerBlock) - from);
            return true;
        }
    }
    return false;
}

unsigned long Ext2BitmapLocator::GetBlockOffset(unsigned long long const& lba) const {
    if (mSectorsPerBlock == 0 || lba < mPartitionStart) {
        return 0;
    }
    uint64_t const distance = lba - mPartitionStart;
    uint64_t const block = distance / mSectorsPerBlock;
    uint64_t const group = block < mFirstDataBlock ? 0 : (block - mFirstDataBlock) / mBlocksPerGroup;
    return distance % mSectorsPerBlock + mSectorsPerBlock * group;
}

unsigned long long Ext2BitmapLocator::GetLba(unsigned long const& index) const {
    if (mSectorsPerBlock == 0) {
        return AllocBlockParser::NoLba;
    }
    uint64_t const group = index / mSectorsPerBlock;
    if (!IsGroupFollowed(group)) {
        return AllocBlockParser::NoLba;
    }
    return mPartitionStart + uint64_t(mSectorsPerBlock) * BitmapBlock(group) + index % mSectorsPerBlock;
}

void Ext2BitmapLocator::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    std::vector<uint32_t> const groups = GetBackupGroups();
    out << std::dec << "there are " << groups.size() << " copies of the superblock and GDT\n"
        << "block groups: ";
    for (uint32_t group : groups) {
        out << group << " ";
    }
    out << "\n";
    if (unsigned long const unfollowed = GetNumUnfollowedGroups(); unfollowed != 0) {
        out << unfollowed << " of " << mNumGroups
            << " groups not followed: no descriptor places their bitmaps\n";
    }
}

std::ostream& operator<<(std::ostream& out, Ext2BitmapLocator const& locator) {
    locator.Dump(out);
    return out;
}
