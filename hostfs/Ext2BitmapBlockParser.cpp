#include "hostfs/Ext2BitmapBlockParser.h"

void Ext2BitmapBlockParser::SetParamsForLbaCalculation(unsigned long long firstClusterLba,
                                                       unsigned long blocksPerCluster,
                                                       Ext2BitmapLocator const& locator) {
    AllocBlockParser::SetParamsForLbaCalculation(firstClusterLba, blocksPerCluster);
    mLocator = locator;
}

unsigned long long Ext2BitmapBlockParser::GetLBAFromBlockAndAun(unsigned long long lba, unsigned au) {
    AssertBlocksPerClusterSet(__func__);
    if (!mLocator.IsBitmapLba(lba)) {
        return NoLba;
    }
    uint64_t const sectorsPerBlock = mLocator.GetNumBlocksInAllocBlock();
    uint64_t const sector = mLocator.GetBlockOffset(lba) + au / NumAllocUnitsInBlock;
    uint64_t const group = sector / sectorsPerBlock;
    uint64_t const inGroup = sector % sectorsPerBlock * NumAllocUnitsInBlock + au % NumAllocUnitsInBlock;
    if (inGroup >= mLocator.GetNumAllocBlocksInGroup()) {
        return NoLba;
    }
    uint64_t const block =
        mLocator.GetFirstDataBlock() + group * mLocator.GetNumAllocBlocksInGroup() + inGroup;
    return mFirstClusterLba + uint64_t(mBlocksPerCluster) * block;
}
