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
      mFirstDataBlock(0) {}

Ext2BitmapLocator::Ext2BitmapLocator(unsigned long const& lun, unsigned long long const& partitionStart,
                                     unsigned long long const& numBlocksInPartition,
                                     Ext2SuperBlock const& superBlock)
    : Ext2BitmapLocator() {
    mLun = static_cast<uint32_t>(lun);
    mPartitionStart = partitionStart;
    mNumBlocksInPartition = numBlocksInPartition;
    Reconfigure(superBlock);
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
    mBackupGroups.clear();
    bool const followed = superBlock.IsGeometryValid();
    mSectorsPerBlock = followed ? uint32_t(superBlock.GetNumBlocksInAllocBlock()) : 0;
    mBlocksPerGroup = followed ? uint32_t(superBlock.GetNumAllocBlocksInGroup()) : 0;
    mBackupSpace = followed ? uint32_t(superBlock.GetNumAllocBlocksInBackupSpace()) : 0;
    mFirstDataBlock = followed ? uint32_t(superBlock.GetFirstDataBlock()) : 0;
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
void Ext2BitmapLocator::FindBackupGroups(Ext2SuperBlock const& superBlock, unsigned long numSectors,
                                         Read&& read) {
    unsigned long long const table = mPartitionStart + superBlock.GetBlockOffsetOfGdt();
    unsigned long const numGroups = superBlock.GetNumAllocBlockGroups();
    uint8_t chunk[kSectorsPerChunk * 512];
    unsigned long group = 0;
    for (unsigned long sector = 0; sector < numSectors; sector += kSectorsPerChunk) {
        unsigned long const sectors = std::min(kSectorsPerChunk, numSectors - sector);
        if (read(sector, sectors, chunk) != StatusCode::Success) {
            break;
        }
        WalkDescriptors(chunk, sectors, table + sector, numGroups, group);
    }
    if (csTracing(csTraceVrblFlow)) {
        StreamFormatGuard restore(csTraceVrblFlow);
        csTraceVrblFlow << "Reconfigure found " << std::dec << mBackupGroups.size() << " copies\n";
    }
}

void Ext2BitmapLocator::Reconfigure(Ext2SuperBlock const& superBlock) {
    if (!TakeGeometry(superBlock)) {
        return;
    }
    unsigned long long const table = mPartitionStart + superBlock.GetBlockOffsetOfGdt();
    LuAccessor lun(mLun);
    FindBackupGroups(superBlock, DescriptorSectorsToRead(superBlock),
                     [&](unsigned long sector, unsigned long sectors, uint8_t* into) {
                         DataBuffer buffer{uint32_t(sectors * 512), into};
                         StatusCode const status = lun.Read(buffer, table + sector);
                         if (status != StatusCode::Success && csTracing(csTraceAllError)) {
                             StreamFormatGuard restore(csTraceAllError);
                             csTraceAllError << std::dec << "error loading GDT at LBA " << table + sector
                                             << ": code " << status << "\n"
                                             << "this means we cant tell where the bitmap is for the volume "
                                                "starting at LBA "
                                             << mPartitionStart << "\n";
                         }
                         return status;
                     });
}

void Ext2BitmapLocator::Reconfigure(Ext2SuperBlock const& superBlock, uint8_t const* table,
                                    unsigned long numSectors) {
    if (!TakeGeometry(superBlock)) {
        return;
    }
    FindBackupGroups(superBlock, std::min(numSectors, DescriptorSectorsToRead(superBlock)),
                     [&](unsigned long sector, unsigned long sectors, uint8_t* into) {
                         std::memcpy(into, table + sector * 512, sectors * 512);
                         return StatusCode(StatusCode::Success);
                     });
}

void Ext2BitmapLocator::WalkDescriptors(uint8_t const* sectors, unsigned long numSectors,
                                        unsigned long long lba, unsigned long numGroups,
                                        unsigned long& group) {
    StreamFormatGuard restoreError(csTraceAllError);
    StreamFormatGuard restoreVerbose(csTraceVrblFlow);
    csTraceAllError << std::dec;
    csTraceVrblFlow << std::dec;
    for (unsigned long d = 0; d < numSectors * kDescriptorsPerSector && group < numGroups; ++d, ++group) {
        Ext2Gdr descriptor;
        std::memcpy(static_cast<void*>(&descriptor), sectors + d * sizeof descriptor, sizeof descriptor);
        uint64_t const bitmap = descriptor.GetBlockBitmap();
        uint64_t const start = GroupStart(group);
        bool const rule = sparseRuleHasCopy(group);
        if (bitmap == 0) {
            return;
        }
        if (bitmap == start) {
            if (rule && csTracing(csTraceVrblFlow)) {
                csTraceVrblFlow << "calculation says there should be a superblock copy at group " << group
                                << "but there isnt: LBA is " << lba << "\n";
            }
        } else if (bitmap == start + mBackupSpace) {
            mBackupGroups.push_back(uint32_t(group));
            if (csTracing(csTraceVrblFlow)) {
                csTraceVrblFlow << "Reconfigure group " << group << " appears to have a superblock\n"
                                << "alloc block num of superblock is " << start << "\n";
                if (!rule) {
                    csTraceVrblFlow << "calculation says it shouldnt!\n";
                }
            }
        } else if (csTracing(csTraceAllError)) {
            csTraceAllError << "Reconfigure bitmap not at an expected location for group " << group
                            << ":\nthe gdr shows the bitmap at alloc block " << bitmap
                            << "\nthe beginning of the group is " << start
                            << "\nand the overhead for backups is " << mBackupSpace << "\nLBA is " << lba
                            << "\n";
            if (rule) {
                csTraceAllError << "calculation says there should be a superblock copy at this group\n";
            }
        }
    }
}

uint64_t Ext2BitmapLocator::GroupStart(uint64_t group) const {
    return mFirstDataBlock + group * mBlocksPerGroup;
}

uint64_t Ext2BitmapLocator::BitmapBlock(uint64_t group) const {
    return GroupStart(group) +
           (group <= 0xFFFFFFFF && BlockGroupHasBackup(unsigned(group)) ? mBackupSpace : 0);
}

bool Ext2BitmapLocator::BlockGroupHasBackup(unsigned group) const {
    return std::binary_search(mBackupGroups.begin(), mBackupGroups.end(), group);
}

bool Ext2BitmapLocator::IsBitmapLba(unsigned long long lba) const {
    if (mSectorsPerBlock == 0 || lba < mPartitionStart) {
        return false;
    }
    uint64_t const block = (lba - mPartitionStart) / mSectorsPerBlock;
    return block >= mFirstDataBlock && block == BitmapBlock((block - mFirstDataBlock) / mBlocksPerGroup);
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
        if (bitmap >= firstBlock && bitmap <= lastBlock) {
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
    return mPartitionStart + uint64_t(mSectorsPerBlock) * BitmapBlock(group) + index % mSectorsPerBlock;
}

void Ext2BitmapLocator::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::dec << "there are " << mBackupGroups.size() << " copies of the superblock and GDT\n"
        << "block groups: ";
    for (uint32_t group : mBackupGroups) {
        out << group << " ";
    }
    out << "\n";
}

std::ostream& operator<<(std::ostream& out, Ext2BitmapLocator const& locator) {
    locator.Dump(out);
    return out;
}
