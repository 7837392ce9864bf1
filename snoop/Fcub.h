// The update bitmap of a FAT32 volume: one flag per cluster-sized stretch of the primary FAT (the
// volume's sectors per cluster, in blocks), one contiguous range. The scavenger is handed a set flag
// in units that each cover the same share of the volume (the FAT blocks describing 16 MiB of it):
// the flag being worked on is the active cluster, and the flag is cleared only when its last unit
// has been examined without any unit skipping clusters. A host write into the active cluster closes
// it, so the flag, set again, is handed out from its first unit next time.
//
// Concurrency: the active-cluster fields are read and changed only under the bitmap's lock, held by
// the scavenger (LockExtending around its step) or by FlagUpdatesAtLbaRange, extended to its
// transaction. The scavenger's steps check at their top that the caller holds it (a fatal assertion
// otherwise).
#pragma once

#include <cstdint>
#include <string>

#include "snoop/Cabub.h"

class Fcub : public Cabub {
  public:
    // The FAT blocks that describe 16 MiB of the volume: 128 entries a block.
    static constexpr unsigned long kBlocksPerUnitVolume = 32768;

    // A cluster size of 0 counts as 1 block. No active cluster.
    Fcub(unsigned long lun, unsigned int partition, unsigned long clusterSize);

    // Closes the active cluster when the range overlaps it, then Abub's.
    void FlagUpdatesAtLbaRange(LbaRange const& range, IOTracker& iot) override;
    // Without an active cluster, opens one at the next set flag (Abub's search) and hands out its
    // first unit; with one, hands out its next unit (the segment and offset are not looked at).
    bool GetNextSetFlag(unsigned int segment, unsigned int bitOffset, unsigned int& foundBitOffset,
                        unsigned long long& lba, unsigned long& numBlocks) override;
    // With an active cluster, the unit after the one handed out: true when it ends within the FAT.
    bool GetNextFlag(unsigned int segment, unsigned int bitOffset, unsigned long long& lba,
                     unsigned long& numBlocks) const override;
    // A unit of the active cluster examined: the next one is due, or after the last the flag is
    // cleared (unless a unit skipped clusters), written and committed and the cluster closed. A unit
    // of a cluster closed meanwhile changes nothing. A unit other than the one handed out is a
    // fatal assertion.
    void BlocksAreDone(LbaRange const& range, bool skipped, IOTracker& iot) override;

    unsigned long Bit2Block(unsigned int bit) const override { return mClusterSize * bit; }
    unsigned int Block2Bit(unsigned long const& offset) const override {
        return unsigned(offset / mClusterSize);
    }
    unsigned long NumBits2NumBlocks(unsigned int bits) const override { return mClusterSize * bits; }
    unsigned long NumBlocks2NumBits(unsigned long const& blocks) const override {
        return (blocks + mClusterSize - 1) / mClusterSize;
    }
    std::string GetSubTypeStr() const override { return "Fcub"; }

    // The cluster size, or the FAT blocks left from lba when fewer remain (0 past the FAT). The map
    // must be one range (a fatal assertion otherwise).
    unsigned int GetNumBlocksInCluster(unsigned long long const& lba) const;
    // FAT blocks handed out at a time: those describing 16 MiB of the volume, or the whole cluster
    // when that formula has no answer (clusters below 8 blocks, or above 256).
    unsigned int UnitOfWork() const;

  private:
    LbaRange const& fatRange(char const* function) const;
    void closeActiveCluster() REQUIRES(Lock());

    uint32_t const mClusterSize;
    LbaRange mActiveCluster GUARDED_BY(Lock());
    uint64_t mNextBlockToCheck GUARDED_BY(Lock()) = 0;
    uint32_t mNumBlocksToCheck GUARDED_BY(Lock()) = 0;
    uint8_t mSkipped GUARDED_BY(Lock()) = 0;
};
