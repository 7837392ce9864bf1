// The scavenger's two passes: the deallocated-space tables, one batch per LUN, and the allocation
// maps' flagged blocks, one block at a time from the busiest segment of each bitmap.
#include <algorithm>

#include "cat/CATManager.h"
#include "cat/ClusterScavengerTraces.h"
#include "host/LuAccessor.h"
#include "hostfs/AllocBlockParser.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "snoop/AbubContainer.h"
#include "snoop/AlignmentManager.h"
#include "snoop/AllocBlockUpdatesBitmap.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/CsTraceLine.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/OnDiskMetaStore.h"
#include "snoop/ScavengerTicker.h"

namespace {

constexpr uint64_t kCluster = ClusterScavenger::kLbasPerCluster;

uint64_t roundUpToCluster(uint64_t lba) {
    return (lba + kCluster - 1) / kCluster * kCluster;
}

// Removes a range from the table in a transaction of its own, committed at once.
void removeRange(DeallocatedSpaceTable& table, uint64_t start, uint64_t end) {
    IOTracker iot(IOTracker::ReadWrite);
    (void)table.RemoveLbaRange(LbaRange(start, end - start), iot);  // whether the range was there
    // Refused, the store's image turns stale and the next pass rewrites it before it reclaims more.
    (void)iot.commitIfDirty();
}

// Whether the table's stored image is what memory holds, rewritten whole in a transaction of its
// own when it was stale: reclaiming on the strength of a list the disks do not hold could, after a
// restart, reclaim space the host has taken into use again.
bool storedAsInMemory(DeallocatedSpaceTable const& table, unsigned long lun) {
    if (!OnDiskStore::GetInstance()->DstIsStale(lun)) {
        return true;
    }
    IOTracker iot(IOTracker::ReadWrite);
    StatusCode const written = table.RewriteIfStale(iot);
    StatusCode const status = firstFailure(written, iot.commitIfDirty());
    if (status != StatusCode::Success || OnDiskStore::GetInstance()->DstIsStale(lun)) {
        csTraceLine(csTraceAllError, "DST of lun ", lun, " could not be stored again, code ", status,
                    ": not reclaimed from until it is");
        return false;
    }
    return true;
}

void add(std::atomic<uint64_t>& counter, uint64_t n) {
    counter += n;
}

}  // namespace

// ---- The deallocated-space pass

uint32_t ClusterScavenger::ScavengeFromDSTs() {
    uint32_t result = kNoWork;
    CATLookupTable* const clt = mCat->GetCATLookupTable();
    for (unsigned long lun = 0; lun < mCat->GetNumLuns(); ++lun) {
        // An empty table whose stored image is stale still holds what it lost in the store.
        if (!clt->HasLunBeenUsed(lun) || !mDsts->HasDeallocatedSpaceTable(lun) ||
            (mDsts->DeallocatedSpaceTableIsEmpty(lun) && !OnDiskStore::GetInstance()->DstIsStale(lun)) ||
            !mFilesystems->HasVolume(lun)) {
            continue;
        }
        if (scavengeDst(lun, result)) {
            break;
        }
    }
    return result;
}

// Under the container's and the table's locks, extended to a read-only transaction that ends with
// this call: the head that is not cluster aligned, a range too small to hold a cluster, the gap
// before the first initialised CAT run, and one batch of at most 1024 LBAs.
bool ClusterScavenger::scavengeDst(unsigned long lun, uint32_t& result) {
    IOTracker ro(IOTracker::ReadOnly);
    mDsts->LockExtending(ro);
    DeallocatedSpaceTable* const table = mDsts->GetDeallocatedSpaceTable(lun);
    if (table == nullptr) {
        mDsts->LockReleaseExtending();
        return false;
    }
    table->LockExtending(ro);
    auto release = [&] {
        table->LockReleaseExtending();
        mDsts->LockReleaseExtending();
    };
    if (!storedAsInMemory(*table, lun) || table->TableIsEmpty()) {
        release();
        return false;
    }
    result = kFoundWork;
    LbaRange const first = table->GetLbaRange();
    uint64_t start = first.start;
    uint64_t const end = first.start + first.numBlocks;
    if (uint64_t const aligned = roundUpToCluster(start);
        aligned != start && aligned < end && end - aligned >= kCluster) {
        csTraceLine(csTraceVrbmFlow, "discarding LBAs ", start, " - ", aligned,
                    " because not cluster aligned");
        removeRange(*table, start, aligned);
        start = aligned;
    }
    if (uint64_t const aligned = roundUpToCluster(start); aligned >= end || end - aligned < kCluster) {
        csTraceLine(csTraceVrbmFlow, "discarding LBAs ", start, " - ", end, " because too small");
        removeRange(*table, start, end);
        release();
        return false;
    }
    ActiveCATEntries run{uint32_t(lun), start, 0};
    bool const found = mCat->GetCATLookupTable()->FindCATEntryRuns(run, end, ro);
    if (!found || run.lun != lun || run.lba + kCluster > end) {
        removeRange(*table, start, end);
        add(mSinceBoot.dstClustersChecked, (end - start) / kCluster);
        release();
        yield();
        return !found;
    }
    if (run.lba > start) {
        removeRange(*table, start, run.lba);
        add(mSinceBoot.dstClustersChecked, (run.lba - start) / kCluster);
    }
    uint64_t const batch =
        std::min<uint64_t>({end - run.lba, run.count, kMaxBatchLbas}) / kCluster * kCluster;
    add(mSinceBoot.dstClustersChecked, batch / kCluster);
    unsigned long long batchStart = run.lba;
    unsigned long unallocated = 0;
    if (mCat->ClusterRangeReclaim(lun, batchStart, batch, unallocated) == StatusCode::Success) {
        removeRange(*table, batchStart, batchStart + batch);
        uint64_t const reclaimed = batch / kCluster - unallocated;
        add(mSinceBoot.dstClustersWithAllocationInCat, reclaimed);
        for (Counters* counters : {&mSinceBoot, &mSinceReset}) {
            add(counters->reclaimableClustersFound, reclaimed);
            add(counters->clusterReclamations, reclaimed);
        }
    }
    release();
    yield();
    return mStopRequested;
}

// ---- The allocation-map pass

// One flagged block of a map and where its units lie.
struct ClusterScavenger::MapBlock {
    unsigned int flag = 0;
    unsigned long long lba = 0;
    unsigned long count = 0;
    bool hasNext = false;
    unsigned long long nextLba = 0;
    unsigned long nextCount = 0;
    unsigned long blocksRead = 0;
    unsigned long blocksPerUnit = 0;
    unsigned long long partitionEnd = 0;
    unsigned skipUnits = 0;
    unsigned partial = 0;
    unsigned unitsPerCluster = 0;
    unsigned mostUnitsPerRun = 0;
    unsigned smallPartial = 0;
    unsigned units = 0;
    uint8_t readTime = 0;
};

uint32_t ClusterScavenger::ScavengeFromBitmaps() {
    uint32_t result = kNoWork;
    unsigned idlePartitions = 0;
    PassTally tally;
    uint8_t const readTick = mTicker->tick8;
    CATLookupTable* const clt = mCat->GetCATLookupTable();
    for (unsigned long lun = 0; lun < mCat->GetNumLuns() && !mStopRequested; ++lun) {
        if (!clt->HasLunBeenUsed(lun)) {
            continue;
        }
        for (unsigned int p = 0; p < mPartitions->GetNumPartitions(lun) && !mStopRequested; ++p) {
            unsigned const tried = tally.tried;
            bool const idle = scavengePartition(lun, p, tally);
            idlePartitions += idle ? 1 : 0;
            result = tally.tried != tried ? kFoundWork : result;
        }
    }
    // Map blocks that all failed to read, could not be examined or kept units for the tick are
    // left for the next cycle like an idle pass's, so that the task does not spin on them: one
    // that failed is retried after the pause, one kept for the tick once the tick has moved on
    // (reading it again before can free nothing more).
    mLeftForTick = tally.leftForTick != 0;
    mLeftAtTick = readTick;
    if (result == kFoundWork && tally.unexamined + tally.leftForTick == tally.tried) {
        result = kNoWork;
        idlePartitions += 1;
    }
    if (result == kNoWork && idlePartitions != 0 && !mStopRequested && !mExitRequested) {
        // A second at a time, so that an unload does not wait out the pause.
        pauseJob();
        for (int second = 0; second < kIdleSleepSeconds && !mExitRequested; ++second) {
            taskDelay(sysClkRateGet());
        }
        resumeJob();
    }
    return result;
}

bool ClusterScavenger::scavengePartition(unsigned long lun, unsigned int partition, PassTally& tally) {
    PartitionWalk walk;
    std::vector<unsigned int> counts;
    for (;;) {
        mAbubs->LockShared();
        bool const present = mAbubs->HasAbubNoLock(lun, partition);
        if (present) {
            mAbubs->GetAbub(lun, partition)->LockAndGetNumUpdatesInSegments(counts);
        }
        mAbubs->LockRelease();
        if (!present) {
            return false;
        }
        if (walk.baseline.size() != counts.size()) {
            walk.baseline.assign(counts.size(), 0);
        }
        unsigned int best = 0;
        uint32_t bestGain = 0;
        for (unsigned int s = 0; s < counts.size(); ++s) {
            uint32_t const gain = counts[s] - walk.baseline[s];
            if (gain > bestGain) {
                best = s;
                bestGain = gain;
            }
        }
        if (bestGain == 0) {
            return true;
        }
        if (best != walk.segment) {
            walk.segment = best;
            walk.nextFlag = 0;
        }
        mSinceReset.abubSegmentsChecked += 1;
        BlockOutcome const outcome = scavengeBlock(lun, partition, walk);
        if (outcome == BlockOutcome::NoFlag || outcome == BlockOutcome::Gone) {
            return false;
        }
        ++tally.tried;
        if (outcome == BlockOutcome::ReadFailed) {
            ++tally.unexamined;
            return false;
        }
        tally.unexamined += outcome == BlockOutcome::PassedOver ? 1 : 0;
        tally.leftForTick += outcome == BlockOutcome::LeftForTick ? 1 : 0;
        if (mStopRequested) {
            return false;
        }
        yield();
        if (mStopRequested) {
            return false;
        }
    }
}

// One flagged block under the container's and the bitmap's locks, extended to a read-only
// transaction (committed by BlocksAreDone when the flag is cleared).
ClusterScavenger::BlockOutcome ClusterScavenger::scavengeBlock(unsigned long lun, unsigned int partition,
                                                               PartitionWalk& walk) {
    IOTracker iot(IOTracker::ReadOnly);
    mAbubs->LockExtending(iot);
    if (!mAbubs->HasAbubNoLock(lun, partition) || !mFilesystems->HasVolume(lun, partition)) {
        mAbubs->LockReleaseExtending();
        return BlockOutcome::Gone;
    }
    Abub& abub = *mAbubs->GetAbub(lun, partition);
    abub.LockExtending(iot);
    auto release = [&] {
        abub.LockReleaseExtending();
        mAbubs->LockReleaseExtending();
    };
    uint64_t const started = timeBaseGet();

    MapBlock block;
    unsigned long long const first = mPartitions->GetFirstBlockOfPartition(lun, partition);
    block.partitionEnd = first + mPartitions->GetNumBlocksInPartition(lun, partition);
    unsigned long long const firstClusterLba = mFilesystems->GetFirstCluster(lun, partition, first);
    block.blocksPerUnit = mFilesystems->GetNumBlocksInCluster(lun, partition);
    if (!abub.GetNextSetFlag(walk.segment, walk.nextFlag, block.flag, block.lba, block.count)) {
        release();
        return BlockOutcome::NoFlag;
    }
    walk.nextFlag = block.flag + 1;
    // Host geometry decides these: a block that cannot be examined safely is kept for a later
    // visit, as one whose units were left for the tick, so that it stops attracting the walk.
    auto passOver = [&](char const* why) {
        csTraceLine(csTraceAllError, "passing over map block at lba ", block.lba, " blocks ", block.count,
                    " on lun ", lun, " partition ", partition, ": ", why);
        walk.baseline[walk.segment] += 1;
        release();
        return BlockOutcome::PassedOver;
    };
    if (block.count + 1 > kBufferBlocks) {
        return passOver("more blocks than the read buffer holds");
    }
    if (block.blocksPerUnit == 0) {
        return passOver("the volume reports 0 blocks per allocation unit");
    }
    AllocBlockParser* const parser =
        mFilesystems->GetParser(lun, partition, firstClusterLba, abub, block.blocksPerUnit);
    if (parser == nullptr) {
        return passOver("the volume has no parser");
    }
    parser->SetAllocBlockAddr(block.lba, mBuffer.data(), block.count);
    unsigned long long const firstUnitLba = parser->GetFirstLBAFromBlock(block.lba);
    if (firstUnitLba == AllocBlockParser::NoLba) {
        return passOver("the block describes no cluster");
    }
    uint64_t const adjusted = AlignmentManager::GetInstance()->GetAdjustedLba(lun, firstUnitLba);
    unsigned const skip = unsigned((kCluster - adjusted % kCluster) % kCluster);
    block.skipUnits = unsigned(skip / block.blocksPerUnit);
    block.partial = skip % block.blocksPerUnit != 0 ? 1 : 0;
    block.unitsPerCluster = block.blocksPerUnit > 7 ? 1 : unsigned(kCluster / block.blocksPerUnit);
    block.mostUnitsPerRun = unsigned(kMaxBatchLbas / block.blocksPerUnit) + block.partial;
    block.smallPartial = block.blocksPerUnit <= kCluster ? block.partial : 0;
    if (block.skipUnits != 0 || block.partial != 0) {
        block.hasNext = abub.GetNextFlag(walk.segment, block.flag, block.nextLba, block.nextCount);
    }
    block.readTime = mTicker->tick8;
    if (!readMapBlock(lun, block)) {
        release();
        return BlockOutcome::ReadFailed;
    }
    parser->SetAllocBlockAddr(block.lba, mBuffer.data(), block.blocksRead);
    unsigned const unitsInBlock = parser->GetNumAllocUnitsInBlock();
    block.units = unsigned(unitsInBlock * block.count) +
                  (block.blocksRead > block.count ? block.skipUnits + block.partial : 0);
    for (Counters* counters : {&mSinceBoot, &mSinceReset}) {
        counters->allocBlocksChecked += 1;
        counters->ausChecked += unitsInBlock;
    }

    uint32_t aborted = 0;
    bool const reclaimedAll = reclaimFreeRuns(lun, block, *parser, aborted);
    BlockOutcome outcome = BlockOutcome::Interrupted;
    if (reclaimedAll) {
        abub.BlocksAreDone(LbaRange(block.lba, block.count), aborted != 0, iot);
        mSinceReset.abubChangesCommitted += 1;
        if (aborted != 0) {
            walk.baseline[walk.segment] += 1;
        }
        outcome = aborted != 0 ? BlockOutcome::LeftForTick : BlockOutcome::Scanned;
    }
    mBlockScanTime.AddSample(uint32_t((timeBaseGet() - started) / 100));
    release();
    return outcome;
}

bool ClusterScavenger::readMapBlock(unsigned long lun, MapBlock& block) {
    LuAccessor accessor(lun);
    auto read = [&](unsigned long long lba, unsigned long blocks, unsigned long at) {
        return accessor.Read(DataBuffer{uint32_t(blocks * LogicalBlock::StandardSize), mBuffer[at].bytes},
                             lba);
    };
    if (!block.hasNext || block.nextLba == block.lba + block.count) {
        block.blocksRead = block.count + (block.hasNext ? 1 : 0);
        if (StatusCode const status = read(block.lba, block.blocksRead, 0); status != StatusCode::Success) {
            csTraceLine(csTraceAllError, "error reading from lba ", block.lba, " blocks ", block.blocksRead,
                        " status ", status);
            return false;
        }
        return true;
    }
    StatusCode const first = read(block.lba, block.count, 0);
    StatusCode const next = read(block.nextLba, 1, block.count);
    if (first != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error reading from ", "lba ", block.lba, " blocks ", block.count,
                    " status ", first);
    }
    if (next != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error reading from ", "lba ", block.nextLba, " blocks ", 1, " status ",
                    next);
    }
    block.blocksRead = block.count + 1;
    return first == StatusCode::Success && next == StatusCode::Success;
}

// The runs of free units of the block read, each cut to the partition, aligned in the CAT's LBA
// space, cut to whole clusters and reclaimed where the CAT is initialised, guarded by the tick of
// the read. False when a stop request or a failed reclaim left the block unfinished.
bool ClusterScavenger::reclaimFreeRuns(unsigned long lun, MapBlock& block, AllocBlockParser& parser,
                                       uint32_t& aborted) {
    AlignmentManager* const alignment = AlignmentManager::GetInstance();
    bool reclaimError = false;
    unsigned start = 0;
    while (start < block.units) {
        unsigned runStart = 0;
        unsigned runLength = 0;
        // No run leaves runLength 0, which ends the search below.
        (void)parser.GetNextFreeUnitRun(start, block.skipUnits, block.unitsPerCluster, block.smallPartial,
                                        block.mostUnitsPerRun, block.units, runStart, runLength);
        if (runLength == 0) {
            break;
        }
        bool const longest = runLength >= block.mostUnitsPerRun;
        // The next search starts behind this one's start whatever the rules below take off.
        auto searchOnFrom = [&](unsigned length) { start = runStart + std::max(length, 1u); };
        for (Counters* counters : {&mSinceBoot, &mSinceReset}) {
            counters->freeAusFound += 1;
        }
        unsigned long long const lba = parser.GetLBAFromBlockAndAun(block.lba, runStart);
        if (lba == AllocBlockParser::NoLba || lba >= block.partitionEnd) {
            break;
        }
        uint64_t length = uint64_t(runLength) * block.blocksPerUnit;
        length = std::min<uint64_t>(length, block.partitionEnd - lba);
        if (length < kCluster) {
            break;
        }
        uint64_t lbaStart = alignment->GetAdjustedLba(lun, lba);
        uint64_t const runEnd = lbaStart + uint64_t(runLength) * block.blocksPerUnit;
        if (uint64_t const aligned = roundUpToCluster(lbaStart); aligned != lbaStart) {
            if (length <= aligned - lbaStart) {
                searchOnFrom(runLength);
                continue;
            }
            length -= aligned - lbaStart;
            lbaStart = aligned;
        }
        length = length / kCluster * kCluster;
        if (length < kCluster) {
            break;
        }
        if (length > kMaxBatchLbas) {
            length = length - kMaxBatchLbas >= block.blocksPerUnit - kCluster
                         ? length - (block.blocksPerUnit - kCluster)
                         : kMaxBatchLbas;
            // Odd host geometry must not make a batch larger than a reclaim takes.
            length = std::min<uint64_t>(length, kMaxBatchLbas) / kCluster * kCluster;
        }
        // The last unit is looked at again by the next search when part of it was cut off here;
        // one reclaimed whole is not, or its clusters would be counted twice.
        if ((block.unitsPerCluster > 1 || longest) && lbaStart + length < runEnd) {
            runLength -= 1;
        }
        ActiveCATEntries catRun{uint32_t(lun), lbaStart, 0};
        IOTracker ro(IOTracker::ReadOnly);
        bool const qualifies = mCat->GetCATLookupTable()->FindCATEntryRuns(catRun, lbaStart + length, ro) &&
                               catRun.lun == lun && catRun.lba + kCluster <= lbaStart + length;
        uint64_t const clusters = length / kCluster;
        unsigned long unallocated = 0;
        unsigned long skipped = 0;
        if (qualifies) {
            unsigned long long reclaimStart = lbaStart;
            StatusCode const status = mCat->ClusterRangeReclaim(lun, reclaimStart, length, block.readTime,
                                                                mTicker->tick8, skipped, unallocated);
            if (status != StatusCode::Success) {
                csTraceLine(csTraceAllError, "error during ClusterRangeReclaim, status ", status);
                reclaimError = true;
            }
        } else {
            unallocated = clusters;
        }
        uint64_t const reclaimed = clusters - std::min<uint64_t>(clusters, skipped + unallocated);
        for (Counters* counters : {&mSinceBoot, &mSinceReset}) {
            add(counters->freeAusWithAllocationInCat, clusters - std::min<uint64_t>(clusters, unallocated));
            add(counters->reclaimableClustersFound, reclaimed);
            add(counters->clusterReclamations, reclaimed);
            add(counters->reclamationsAbortedDueToTimestamp, skipped);
        }
        aborted += uint32_t(skipped);
        if (mStopRequested) {
            return false;
        }
        searchOnFrom(runLength);
    }
    return !reclaimError;
}
