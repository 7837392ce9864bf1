/*
 * Walks the set flags of a cluster bitmap in small units for a background scan. GetNextSetFlag
 * opens an active cluster and hands out its first unit, GetNextFlag previews the unit after it,
 * and BlocksAreDone moves mNextBlockToCheck forward until the cluster's end closes it. A zero
 * mNextBlockToCheck stands for no active cluster. FlagUpdatesAtLbaRange can close the cluster
 * between two steps of the scan, so the steps test for one afresh.
 */
#include "snoop/Fcub.h"

#include <algorithm>

#include "services/IOTracker.h"
#include "snoop/CsTraceLine.h"
#include "util/Assert.h"

Fcub::Fcub(unsigned long lun, unsigned int partition, unsigned long clusterSize)
    : Cabub(lun, partition), mClusterSize(uint32_t(std::max(clusterSize, 1ul))) {
    csTraceLine(csTraceVrbmFlow, "instantiating FCUB, cluster size ", mClusterSize, " blocks");
}

LbaRange const& Fcub::fatRange(char const* function) const {
    // The count is checked before begin() is read; the reference returned points into Ranges().
    if (Ranges().size() != 1) {
        reportBinaryAssertion(__FILE__, __LINE__, function, "block2BitMap.size()", Ranges().size(),
                              "asserted to be ", "==", "1", 1);
    }
    return *Ranges().begin();
}

unsigned int Fcub::GetNumBlocksInCluster(unsigned long long const& lba) const {
    LbaRange const& fat = fatRange("GetNumBlocksInCluster");
    if (lba < fat.start || lba >= fat.GetEnd()) {
        return 0;
    }
    // The minimum is taken in 64 bits before narrowing. With a cluster size of 64 and a FAT ending
    // at 1000, lba 960 gives 40.
    return unsigned(std::min<uint64_t>(mClusterSize, fat.GetEnd() - lba));
}

// 4096 / ((cs / 8) x 128): for a power-of-two cluster of 8 to 256 blocks, the FAT blocks describing
// 32768 blocks of the volume. Below 8 blocks its divisor is 0 and above 256 its quotient is 0: the
// unit is the whole cluster there.
unsigned int Fcub::UnitOfWork() const {
    // For a cluster of 64 blocks, 64 / 8 * 128 = 1024 and 4096 / 1024 = 4, so it is handed out in
    // 16 units of 4 blocks.
    unsigned long const perBlock = NumBits2NumBlocks(1) / 8 * 128;
    unsigned long const unit = perBlock == 0 ? 0 : 4096 / perBlock;
    return unit == 0 ? mClusterSize : unsigned(unit);
}

void Fcub::closeActiveCluster() {
    mActiveCluster.Reset();
    mNextBlockToCheck = 0;
    mNumBlocksToCheck = 0;
    mSkipped = 0;
}

void Fcub::FlagUpdatesAtLbaRange(LbaRange const& range, IOTracker& iot) {
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&Lock(), iot);
    csTraceLine(csTraceVrbhFlow, "FlagUpdatesAtLbaRange");
    // Closing the cluster and setting the flag share one hold of the lock, so BlocksAreDone cannot
    // clear the new flag in between.
    if (mNextBlockToCheck != 0 && range.Overlaps(mActiveCluster)) {
        closeActiveCluster();
    }
    Abub::FlagUpdatesAtLbaRange(range, iot);
}

bool Fcub::GetNextSetFlag(unsigned int segment, unsigned int bitOffset, unsigned int& foundBitOffset,
                          unsigned long long& lba, unsigned long& numBlocks) {
    Lock().assertHeld();
    csTraceLine(csTraceVrbhFlow, "GetNextSetFlag", " segment ", segment, " bit offset ", bitOffset);
    if (mNextBlockToCheck == 0) {
        csTraceLine(csTraceVrbhFlow, "no active cluster found, getting new bit/cluster");
        unsigned long long start = 0;
        unsigned long blocks = 0;
        if (!Abub::GetNextSetFlag(segment, bitOffset, foundBitOffset, start, blocks)) {
            return false;
        }
        mActiveCluster = LbaRange(start, GetNumBlocksInCluster(start));
        csTraceLine(csTraceVrbhFlow, "setting active cluster: start ", mActiveCluster.start, " num blocks ",
                    mActiveCluster.numBlocks);
        mNextBlockToCheck = start;
        mNumBlocksToCheck = UnitOfWork();
        csTraceLine(csTraceVrbhFlow, "unit of work calculated to be ", mNumBlocksToCheck);
        lba = start;
        numBlocks = std::min<unsigned long>(mNumBlocksToCheck, mActiveCluster.numBlocks);
        mSkipped = 0;
        return true;
    }
    csTraceLine(csTraceVrbhFlow, "active cluster found: returning ", mNextBlockToCheck);
    lba = mNextBlockToCheck;
    // The last unit is cut at the cluster's end: 20 blocks with a unit of 8 go out as 8, 8 and 4.
    numBlocks = std::min<unsigned long>(mNumBlocksToCheck, mActiveCluster.GetEnd() - mNextBlockToCheck);
    return true;
}

bool Fcub::GetNextFlag(unsigned int segment, unsigned int bitOffset, unsigned long long& lba,
                       unsigned long& numBlocks) const {
    Lock().assertHeld();
    csTraceLine(csTraceVrbhFlow, "GetNextFlag");
    if (mNextBlockToCheck == 0) {
        return Abub::GetNextFlag(segment, bitOffset, lba, numBlocks);
    }
    lba = mNextBlockToCheck + mNumBlocksToCheck;
    numBlocks = mNumBlocksToCheck;
    return lba + numBlocks <= fatRange("GetNextFlag").GetEnd();
}

void Fcub::BlocksAreDone(LbaRange const& range, bool skipped, IOTracker& iot) {
    Lock().assertHeld(iot);
    csTraceLine(csTraceVrbhFlow, "BlocksAreDone");
    if (mNextBlockToCheck == 0 || range.start != mNextBlockToCheck) {
        csTraceLine(csTraceVrbhFlow, "nextBlockToCheck has changed, exiting");
        if (mNextBlockToCheck != 0) {
            reportBinaryAssertion(__FILE__, __LINE__, "BlocksAreDone", "nextBlockToCheck", mNextBlockToCheck,
                                  "asserted to be ", "==", "0", 0);
        }
        return;
    }
    // Sticky until the cluster closes: one skipped unit keeps the flag set even if the later units
    // are examined in full.
    if (skipped) {
        mSkipped = 1;
    }
    // The end is compared, not the size, because the last unit may be shorter than
    // mNumBlocksToCheck.
    if (range.GetEnd() == mActiveCluster.GetEnd()) {
        csTraceLine(csTraceVrbhFlow, "end of cluster, calling Abub::BlocksAreDone and clearing state");
        if (mSkipped == 0) {
            ClearAndCommit(mActiveCluster.start, iot);
        }
        closeActiveCluster();
        return;
    }
    csTraceLine(csTraceVrbhFlow, "incrementing nextBlockToCheck by ", mNumBlocksToCheck);
    // Before the last unit the sizes must agree, or the next start would not fall on a unit
    // boundary.
    if (range.numBlocks != mNumBlocksToCheck) {
        reportBinaryAssertion(__FILE__, __LINE__, "BlocksAreDone", "lbaRange.numBlocks", range.numBlocks,
                              "asserted to be ", "==", "numBlocksToCheck", mNumBlocksToCheck);
    }
    mNextBlockToCheck += range.numBlocks;
}
