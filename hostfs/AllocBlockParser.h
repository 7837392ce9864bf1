// The readers of one allocation-map block of a host volume: configured for a volume and handed a
// 512-byte map block (or several consecutive ones), a parser says how many allocation units (AUs:
// bits of a bitmap, entries of a FAT) the block describes, walks them in runs of one state, finds
// runs of free units that a cluster of the array can be reclaimed from, and turns a unit of the
// block into the host LBA of the cluster it describes. `AllocBlockParser` is the family's base;
// one class per map kind derives from it.
// Parsers hold no lock: the file-system manager configures its shared parser of a format under its
// own lock and hands it to one user at a time. The block data is the caller's, read from the host:
// nothing is read past the blocks the caller gave.
#pragma once

#include <cstdint>

#include "util/LbaRangesList.h"
#include "util/LogicalBlock.h"

class AllocBlockParser {
  public:
    // What GetLBAFromBlockAndAun and GetFirstLBAFromBlock answer for a block or unit that lies
    // outside the map: such a block has no clusters, and its caller passes it over.
    static constexpr unsigned long long NoLba = ~0ull;

    // Everything zero: no block, no geometry.
    AllocBlockParser();
    virtual ~AllocBlockParser();
    AllocBlockParser(AllocBlockParser const&) = delete;
    AllocBlockParser& operator=(AllocBlockParser const&) = delete;

    // The map block to parse: its LBA and `numBlocks` consecutive blocks of its data from `data`,
    // which the caller keeps until the parse is done. Indexes past the first block run on into
    // the following ones.
    virtual void SetAllocBlockAddr(unsigned long long const& lba, LogicalBlock const* data,
                                   unsigned long numBlocks);

    // The first run of free units from `start` that begins at an allowed position and is
    // `wanted` long, or at least `unitStep` + `offset` long, below `limit` (which stops at the
    // units given). Answers true with the run; false with length 0 when there is none (each
    // class says where its run start is left then).
    virtual bool GetNextFreeUnitRun(unsigned start, unsigned skip, unsigned unitStep, unsigned offset,
                                    unsigned wanted, unsigned limit, unsigned& runStart,
                                    unsigned& runLength) = 0;
    // The LBA of the block's first cluster; NoLba when the block lies outside the map.
    virtual unsigned long long GetFirstLBAFromBlock(unsigned long long lba) = 0;
    // The LBA of the cluster of unit `au` of the block at `lba`; NoLba when it lies outside the
    // map. Requires a configured parser (fatal assertions).
    virtual unsigned long long GetLBAFromBlockAndAun(unsigned long long lba, unsigned au) = 0;
    virtual unsigned GetNumAllocUnitsInBlock() = 0;
    // The run of units of one state (`value` 1 used, 0 free) from `start` in the block; length 0
    // when `start` lies past what the block describes.
    virtual void GetNextAuRun(unsigned& start, unsigned& length, unsigned& value) = 0;

    // The host LBA of unit 0 of the volume's map (of cluster 2 for FAT32) and host blocks per unit.
    void SetParamsForLbaCalculation(unsigned long long firstClusterLba, unsigned long blocksPerCluster);

  protected:
    // The position of `lba` in `fragments` laid end to end; false when no fragment holds it.
    static bool FindPositionInMap(LbaRangesList const& fragments, unsigned long long lba, uint64_t& position);
    // Requires the geometry set: blocks per cluster not 0 (a fatal assertion).
    void AssertBlocksPerClusterSet(char const* function) const;
    // Bytes of data given.
    unsigned long GetNumBytesGiven() const { return mNumBlocks * LogicalBlock::StandardSize; }
    uint8_t const* GetData() const { return mData == nullptr ? nullptr : mData->bytes; }

    uint64_t mBlockAddr;
    LogicalBlock const* mData;
    unsigned long mNumBlocks;
    uint64_t mFirstClusterLba;
    uint32_t mBlocksPerCluster;
};
