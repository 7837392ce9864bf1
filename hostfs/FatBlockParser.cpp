#include "hostfs/FatBlockParser.h"

#include <algorithm>

#include "util/Assert.h"

void Fat32BlockParser::SetParamsForLbaCalculation(unsigned long long firstClusterLba,
                                                  LbaRangesList const& fragments,
                                                  unsigned long blocksPerCluster) {
    AllocBlockParser::SetParamsForLbaCalculation(firstClusterLba, blocksPerCluster);
    mAllocMapFragsList = fragments;
}

void Fat32BlockParser::AssertFragmentsSet(char const* function) const {
    if (mAllocMapFragsList.empty()) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "! allocMapFragsList_.empty()");
    }
}

void Fat32BlockParser::SetAllocBlockAddr(unsigned long long const& lba, LogicalBlock const* data,
                                         unsigned long numBlocks) {
    AssertFragmentsSet(__func__);
    AllocBlockParser::SetAllocBlockAddr(lba, data, numBlocks);
    // By its position, not the first range's start: the position search passes over empty ranges.
    uint64_t position = 0;
    mIsFirstFatBlock = FindPositionInMap(mAllocMapFragsList, lba, position) && position == 0;
}

bool Fat32BlockParser::IsFree(uint64_t index) const {
    uint8_t const* const entry = GetData() + 4 * index;
    return (entry[0] | entry[1] | entry[2] | entry[3]) == 0;
}

bool Fat32BlockParser::GetNextFreeUnitRun(unsigned start, unsigned skip, unsigned unitStep, unsigned offset,
                                          unsigned wanted, unsigned limit, unsigned& runStart,
                                          unsigned& runLength) {
    uint64_t const end = std::min<uint64_t>(limit, NumEntriesGiven());
    uint64_t const shortest = uint64_t(unitStep) + offset;
    uint64_t const longest = uint64_t(wanted) + offset;
    uint64_t at = std::max<uint64_t>(uint64_t(start) + skip, FirstEntry());
    runLength = 0;
    while (shortest != 0) {
        while (at < end && !IsFree(at)) {
            ++at;
        }
        if (at >= end) {
            break;
        }
        uint64_t free = 0;
        while (free < longest && at + free < end && IsFree(at + free)) {
            ++free;
        }
        if (free >= shortest) {
            runStart = unsigned(at);
            runLength = unsigned(free);
            return true;
        }
        at += std::max<uint64_t>(free, 1);
    }
    runStart = unsigned(std::min<uint64_t>(at, ~0u));
    return false;
}

unsigned long long Fat32BlockParser::GetFirstLBAFromBlock(unsigned long long lba) {
    return GetLBAFromBlockAndAun(lba, unsigned(FirstEntry()));
}

unsigned long long Fat32BlockParser::GetLBAFromBlockAndAun(unsigned long long lba, unsigned au) {
    AssertBlocksPerClusterSet(__func__);
    AssertFragmentsSet(__func__);
    uint64_t position = 0;
    if (!FindPositionInMap(mAllocMapFragsList, lba, position)) {
        return NoLba;
    }
    uint64_t const unitPositionInAllocMap = au + position * NumAllocUnitsInBlock;
    if (unitPositionInAllocMap < FirstClusterEntry) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "unitPositionInAllocMap", unitPositionInAllocMap,
                              "asserted to be ", ">=", "2", FirstClusterEntry);
    }
    return mFirstClusterLba + uint64_t(mBlocksPerCluster) * (unitPositionInAllocMap - FirstClusterEntry);
}

void Fat32BlockParser::GetNextAuRun(unsigned& start, unsigned& length, unsigned& value) {
    if (start < FirstEntry()) {
        start = unsigned(FirstEntry());
    }
    uint64_t const end = std::min<uint64_t>(NumAllocUnitsInBlock, NumEntriesGiven());
    length = 0;
    value = 0;
    if (start >= end) {
        return;
    }
    bool const free = IsFree(start);
    value = free ? 0 : 1;
    while (start + length < end && IsFree(start + length) == free) {
        ++length;
    }
}
