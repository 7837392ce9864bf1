// The parser of FAT32 allocation tables: one 512-byte FAT sector of 128 little-endian 32-bit
// entries, each one cluster (0 free, any other value used). In the first sector of the FAT, entries
// 0 and 1 (the media and reserved entries) are no clusters: runs and searches begin at entry 2, and
// unit 2 of the FAT is the first cluster. No lock: one user at a time (see AllocBlockParser.h).
#pragma once

#include <cstdint>

#include "hostfs/AllocBlockParser.h"
#include "util/LbaRangesList.h"

class Fat32BlockParser : public AllocBlockParser {
  public:
    static constexpr unsigned NumAllocUnitsInBlock = 128;
    // The FAT's entries that are no clusters.
    static constexpr unsigned FirstClusterEntry = 2;

    // Also notes whether the block is the FAT's first (position 0 of its ranges, empty ranges passed
    // over). Requires the FAT's ranges set (a fatal assertion).
    void SetAllocBlockAddr(unsigned long long const& lba, LogicalBlock const* data,
                           unsigned long numBlocks) override;
    // From start + skip (at least entry 2 in the first FAT block): the first run of free entries of
    // at least `unitStep` + `offset`, counted up to `wanted` + `offset` entries or the limit; a
    // shorter free run is passed over and the search goes on after it. Without a run before the
    // limit: false, length 0 at the position reached.
    bool GetNextFreeUnitRun(unsigned start, unsigned skip, unsigned unitStep, unsigned offset,
                            unsigned wanted, unsigned limit, unsigned& runStart,
                            unsigned& runLength) override;
    unsigned long long GetFirstLBAFromBlock(unsigned long long lba) override;
    // First cluster LBA + blocks per cluster x (au + 128 x the block's position in the FAT - 2);
    // NoLba for a block outside the FAT. Units 0 and 1 of the FAT are a fatal assertion.
    unsigned long long GetLBAFromBlockAndAun(unsigned long long lba, unsigned au) override;
    unsigned GetNumAllocUnitsInBlock() override { return NumAllocUnitsInBlock; }
    // Entries of one state up to the end of the block; a start below 2 in the first FAT block
    // becomes 2.
    void GetNextAuRun(unsigned& start, unsigned& length, unsigned& value) override;

    // The first cluster LBA (of cluster 2), the FAT's LBA ranges (replacing those held) and host
    // blocks per cluster.
    void SetParamsForLbaCalculation(unsigned long long firstClusterLba, LbaRangesList const& fragments,
                                    unsigned long blocksPerCluster);

  private:
    void AssertFragmentsSet(char const* function) const;
    // Entries of the data given.
    uint64_t NumEntriesGiven() const { return GetNumBytesGiven() / 4; }
    // Whether entry `index` (below NumEntriesGiven) is a free cluster.
    bool IsFree(uint64_t index) const;
    // The first entry searches and runs may begin at.
    uint64_t FirstEntry() const { return mIsFirstFatBlock ? FirstClusterEntry : 0; }

    LbaRangesList mAllocMapFragsList;
    bool mIsFirstFatBlock = false;
};
