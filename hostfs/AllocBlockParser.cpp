/*
 * Keeps the state that the map parsers share: the block being read and the volume's geometry. Two
 * separate calls set them, so a parser can go on to another block without its geometry being given
 * again.
 */
#include "hostfs/AllocBlockParser.h"

#include "util/Assert.h"

AllocBlockParser::AllocBlockParser()
    : mBlockAddr(0), mData(nullptr), mNumBlocks(0), mFirstClusterLba(0), mBlocksPerCluster(0) {}

AllocBlockParser::~AllocBlockParser() = default;

void AllocBlockParser::SetAllocBlockAddr(unsigned long long const& lba, LogicalBlock const* data,
                                         unsigned long numBlocks) {
    mBlockAddr = lba;
    mData = data;
    // Null data counts as zero blocks, so GetNumBytesGiven answers 0.
    mNumBlocks = data == nullptr ? 0 : numBlocks;
}

void AllocBlockParser::SetParamsForLbaCalculation(unsigned long long firstClusterLba,
                                                  unsigned long blocksPerCluster) {
    mFirstClusterLba = firstClusterLba;
    mBlocksPerCluster = static_cast<uint32_t>(blocksPerCluster);
}

bool AllocBlockParser::FindPositionInMap(LbaRangesList const& fragments, unsigned long long lba,
                                         uint64_t& position) {
    uint64_t passed = 0;
    for (LbaRange const& fragment : fragments) {
        // Testing the start first keeps the unsigned subtraction from wrapping. With fragments 100
        // to 107 and 500 to 507, LBA 503 gives 8 + 3 = 11.
        if (lba >= fragment.start && lba - fragment.start < fragment.numBlocks) {
            position = passed + (lba - fragment.start);
            return true;
        }
        passed += fragment.numBlocks;
    }
    return false;
}

void AllocBlockParser::AssertBlocksPerClusterSet(char const* function) const {
    if (mBlocksPerCluster == 0) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "numBlocksInCluster");
    }
}
