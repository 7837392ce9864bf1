#include "hostfs/Ext2SuperBlock.h"

#include <cstring>
#include <ostream>

#include "hostfs/RecordFieldDump.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr unsigned long kDescriptorsPerSector = 512 / sizeof(Ext2Gdr);

unsigned long long roundUpDivide(unsigned long long value, unsigned long long divisor) {
    return (value + divisor - 1) / divisor;
}

}  // namespace

bool Ext2SuperBlock::IsGeometryValid() const {
    if (mLogBlockSize > MaxLogBlockSize) {
        return false;
    }
    unsigned long long const bitsInBitmapBlock = (1024ull << mLogBlockSize) * 8;
    return mBlocksPerGroup != 0 && mBlocksPerGroup % 8 == 0 && mBlocksPerGroup <= bitsInBitmapBlock &&
           (mFeatureIncompat & IncompatLayoutFeatures) == 0;
}

unsigned long Ext2SuperBlock::GetNumBlocksInAllocBlock() const {
    return mLogBlockSize > MaxLogBlockSize ? 0 : (1024ul << mLogBlockSize) / 512;
}

unsigned long long Ext2SuperBlock::GetNumBlocksInVolume() const {
    return static_cast<unsigned long long>(GetNumBlocksInAllocBlock()) * mBlocksCount;
}

unsigned long Ext2SuperBlock::GetNumAllocBlockGroups() const {
    if (mBlocksPerGroup == 0 || mBlocksCount <= mFirstDataBlock) {
        return 0;
    }
    return roundUpDivide(mBlocksCount - mFirstDataBlock, mBlocksPerGroup);
}

unsigned long Ext2SuperBlock::GetNumBlocksInBitmap() const {
    return GetNumAllocBlockGroups() * GetNumBlocksInAllocBlock();
}

unsigned long Ext2SuperBlock::GetNumBlocksInGdt() const {
    return roundUpDivide(GetNumAllocBlockGroups(), kDescriptorsPerSector);
}

unsigned long long Ext2SuperBlock::GetBlockOffsetOfGdt() const {
    return (static_cast<unsigned long long>(mFirstDataBlock) + 1) * GetNumBlocksInAllocBlock();
}

unsigned long Ext2SuperBlock::GetNumAllocBlocksInBackupSpace() const {
    unsigned long const sectorsPerBlock = GetNumBlocksInAllocBlock();
    unsigned long const gdtBlocks =
        sectorsPerBlock == 0 ? 0 : roundUpDivide(GetNumBlocksInGdt(), sectorsPerBlock);
    return 1 + gdtBlocks + mReservedGdtBlocks;
}

std::string Ext2SuperBlock::GetCreatorOs() const {
    return mCreatorOs == 0 ? "Linux" : "Unsupported";
}

bool Ext2SuperBlock::HasImportantDifferences(Ext2SuperBlock const& other) const {
    return mBlocksCount != other.mBlocksCount || mBlocksPerGroup != other.mBlocksPerGroup ||
           mLogBlockSize != other.mLogBlockSize || mFirstDataBlock != other.mFirstDataBlock ||
           mReservedGdtBlocks != other.mReservedGdtBlocks ||
           (mFeatureIncompat & IncompatLayoutFeatures) != (other.mFeatureIncompat & IncompatLayoutFeatures);
}

void Ext2SuperBlock::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::dec << "Ext2/3\n";
    dumpRecordField(out, "Creator OS ", 30, GetCreatorOs(), 20);
    dumpRecordField(out, "Alloc block size (bytes)", 30, GetNumBlocksInAllocBlock() * 512, 20);
    dumpRecordField(out, "Alloc blocks per group ", 30, uint32_t(mBlocksPerGroup), 20);
    dumpRecordField(out, "Total Alloc blocks ", 30, uint32_t(mBlocksCount), 20);
    dumpRecordField(out, "Total groups ", 30, GetNumAllocBlockGroups(), 20);
}

bool operator==(Ext2SuperBlock const& lhs, Ext2SuperBlock const& rhs) {
    return std::memcmp(&lhs, &rhs, sizeof lhs) == 0;
}

std::ostream& operator<<(std::ostream& out, Ext2SuperBlock const& superBlock) {
    superBlock.Dump(out);
    return out;
}
