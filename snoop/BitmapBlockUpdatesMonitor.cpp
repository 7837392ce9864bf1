/*
 * Inspects host writes and passes the blocks that carry partition, filesystem or allocation data
 * to parsers. PartitionsCheckAndAdjust comes first, with the request still in host addresses: it
 * parses watched metadata and then lets Adjust put the internal address into the request.
 * AllocBlockCheck expects a request already adjusted, turns its address back and hands on bitmap
 * and FAT blocks. Both look the write up in the LUN's table first and take mLock just when
 * something is watched there, so parsing is serialized while plain data writes skip it. Each
 * parsed request has one transaction, whose commit comes before mLock is released.
 */
#include "snoop/BitmapBlockUpdatesMonitor.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "platform/Clock.h"
#include "services/IOTracker.h"
#include "snoop/AbubContainer.h"
#include "snoop/AlignmentManager.h"
#include "snoop/AllocatedSpaceTable.h"
#include "snoop/CsTraceLine.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/ScavengerTicker.h"
#include "snoop/SharedStructuresHold.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"

namespace {

constexpr unsigned long kBlockBytes = 512;

// Copies of the LUN's metadata (or allocation) records overlapping the range, cut to it, in LBA
// order: the container and the table held shared for the look-up only. A LUN without a table has
// none.
FltRecords lookUp(FltContainer& container, unsigned long lun, LbaRange const& range, bool alloc) {
    FltRecords found;
    // The container is locked before the table and released after it. Callers get copies because
    // parsing can change the table, as recheckBitmapRecord relies on, while the records are still
    // being walked.
    container.LockShared();
    if (container.HasFlt(lun)) {
        Flt const& flt = container.GetFlt(lun);
        flt.LockShared();
        found = alloc ? flt.FindAllMatchingAllocRecords(range) : flt.FindAllMatchingMetaRecords(range);
        flt.LockRelease();
    }
    container.LockRelease();
    return found;
}

}  // namespace

// Never destroyed: tasks may use it until the process ends.
BitmapBlockUpdatesMonitor* BitmapBlockUpdatesMonitor::GetInstance() {
    static BitmapBlockUpdatesMonitor* const instance = new BitmapBlockUpdatesMonitor;
    return instance;
}

// Members are built in the order the class declares them, not the order written here. mMbr and
// mMapArea are each given the other, so the one built first receives an object that does not exist
// yet; it may keep the reference but not use it in its constructor.
BitmapBlockUpdatesMonitor::BitmapBlockUpdatesMonitor()
    : mFltContainer(&FltContainer::GetInstance()),
      mAbubContainer(AbubContainer::GetInstance()),
      mDstContainer(DeallocatedSpaceTableContainer::GetInstance()),
      mFilesystemManager(&FilesystemManager::GetInstance()),
      mPartitionManager(&PartitionManager::GetInstance()),
      mAlignmentManager(AlignmentManager::GetInstance()),
      mAst(AllocatedSpaceTable::GetInstance()),
      mTicker(ScavengerTicker::GetInstance()),
      mVolumes(mAbubContainer, mDstContainer, mFilesystemManager, mPartitionManager, mAlignmentManager, mAst,
               mPackLoadInProgress, mSharedLocksWait),
      mLife(mFltContainer, mAbubContainer, mFilesystemManager, mAlignmentManager, mAst),
      mMbr(mFltContainer, mPartitionManager, mAlignmentManager, mLife, mMapArea, mPackLoadInProgress,
           mLunsWithBigBlocks, shared()),
      mMapArea(mPartitionManager, mLife, mMbr, mPackLoadInProgress, mLunsWithBigBlocks, shared()) {}

void BitmapBlockUpdatesMonitor::UnloadDiskPack() {
    mAbubContainer->UnloadDiskPack();
    LuAccessor::DropBlocks();
}

// ---- the write path

AlignmentManager::AdjustedRuns BitmapBlockUpdatesMonitor::PartitionsCheckAndAdjust(ClientRequest& request) {
    if (mPassThrough.load(std::memory_order_relaxed)) {
        return {};
    }
    mTicker->NoteHostWrite();
    unsigned long const lun = request.mLun;
    uint64_t const lba = request.mLba;
    FltRecords const records = lookUp(*mFltContainer, lun, LbaRange(lba, request.mLength), false);
    if (!records.empty()) {
        if (csTracing(csTraceVrblFlow)) {
            csTraceVrblFlow << "PartitionsCheckAndAdjust"
                            << " lun " << lun << " "
                            << "post: LBA " << lba << " numBlocks " << request.mLength << " present in FLT\n";
        }
        parseWatchedRecords(request, records);
    }
    // Must stay last: it replaces request.mLba with an internal address, while the look-up and
    // blocksOf reckon from the host address.
    return Adjust(request);
}

void BitmapBlockUpdatesMonitor::parseWatchedRecords(ClientRequest& request, FltRecords const& records) {
    uint64_t const lockStart = timeBaseGet();
    mLock.LockExclusive();
    mMainLockWait.AddSample(microsecondsSince(lockStart));
    uint64_t const parseStart = timeBaseGet();
    {
        // Starts ReadOnly; a store write made while parsing switches it, as
        // AllocatedSpaceTable::WriteToDisk does with setReadWrite.
        IOTracker iot(IOTracker::ReadOnly);
        bool bootSectorSeen = false;
        unsigned int bootSectorPartition = 0;
        for (FltRecord const& record : records) {
            if (record.role == FltRecord::PartitionBootSectorRole) {
                bootSectorSeen = true;
                bootSectorPartition = record.partition;
            }
            parseRecord(request, record, iot);
        }
        // Waits for the end of the loop: records was copied before the parsing, so a $Bitmap
        // record placed by the boot sector just parsed is not in it.
        if (bootSectorSeen) {
            recheckBitmapRecord(request, bootSectorPartition, iot);
        }
        // Refused, what the transaction wrote turns stale in the store and goes again whole at each part's
        // next write (a DST before the scavenger reclaims from it); the host request is not failed for it.
        (void)iot.commit();
        mAbubContainer->LockAndEraseAbub(iot);
    }
    // Taken after the block has closed, so the sample includes the commit and the end of the
    // transaction, but not the wait for mLock.
    mParseTime.AddSample(microsecondsSince(parseStart));
    mLock.LockRelease();
}

// Returns the part of the asked blocks that is contiguous in memory, with its size in n. For mLba
// 100, start 102 and count 2, offset and bytes are both 1024, so the data must hold 2048 bytes; if
// 512 are contiguous there, n is 512, and if 4096 are, n is cut to 1024. Null comes with n at 0, a
// pointer with at least 512 bytes. The pointer leads into the request's data and is not the
// caller's to free.
unsigned char const* BitmapBlockUpdatesMonitor::blocksOf(ClientRequest const& request,
                                                         unsigned long long start, unsigned long long count,
                                                         unsigned long& n) {
    n = 0;
    if (request.mDataStore == nullptr || start < request.mLba || count == 0) {
        return nullptr;
    }
    unsigned long long const offset = (start - request.mLba) * kBlockBytes;
    unsigned long long const bytes = count * kBlockBytes;
    // All the asked blocks must be present. A write that holds just the first of two gets null,
    // which is why bitmapRecordOf asks again for one.
    if (offset + bytes > request.mDataStore->GetLength()) {
        return nullptr;
    }
    unsigned char* p = nullptr;
    unsigned long len = 0;
    request.mDataStore->begin(offset, p, len);
    if (p == nullptr || len < kBlockBytes) {
        return nullptr;
    }
    n = len < bytes ? len : (unsigned long)bytes;
    return p;
}

// Prefers 1024 contiguous bytes and settles for the first 512 when the write ends after one block
// or its data is split between the two. The caller tells the cases apart by n.
unsigned char const* BitmapBlockUpdatesMonitor::bitmapRecordOf(ClientRequest const& request,
                                                               unsigned long long start, unsigned long& n) {
    if (unsigned char const* const whole = blocksOf(request, start, 2, n);
        whole != nullptr && n >= 2 * kBlockBytes) {
        return whole;
    }
    return blocksOf(request, start, 1, n);
}

void BitmapBlockUpdatesMonitor::parseRecord(ClientRequest& request, FltRecord const& record, IOTracker& iot) {
    unsigned long const lun = request.mLun;
    if (record.role == FltRecord::Ext2GdtRole) {
        // The table may span two of the write's data blocks: it is copied out whole.
        csTraceLine(csTraceVrbmFlow, "write is ext2/3 group descriptor table");
        mVolumes.ParseExt2DescriptorsUpdate(lun, record.partition, record.lbaRange, request, iot);
        return;
    }
    unsigned long n = 0;
    // lookUp has cut the record to the write, so its start is not below request.mLba here. A null
    // skips this record alone; the caller's loop goes on to the next.
    unsigned char const* const p = blocksOf(request, record.lbaRange.start, record.lbaRange.numBlocks, n);
    if (p == nullptr) {
        csTraceLine(csTraceAllError, "PartitionsCheckAndAdjust lun ", lun,
                    ": the write's data does not hold LBA ", record.lbaRange.start, ", not parsed");
        return;
    }
    unsigned long long const start = record.lbaRange.start;
    switch (record.role) {
        case FltRecord::Block0Role:
            csTraceLine(csTraceVrbmFlow, "write is block 0 - parsing");
            mMbr.ParseBlock0Update(lun, request.mLba, p, n, iot);
            break;
        case FltRecord::ApmOrGptRole:
            csTraceLine(csTraceVrbmFlow, "write is block 1, looks like an APM or GPT update - parsing");
            mMapArea.ParseApmOrGptUpdate(lun, start, record.lbaRange.numBlocks, p, n, iot);
            break;
        case FltRecord::LogPartitionHeaderRole:
            csTraceLine(csTraceVrbmFlow, "write looks like a logical partition header");
            // This parser and the next two get p without n, so they can count on one block of 512
            // bytes there and no more.
            mMbr.ParseLogicalMptUpdate(lun, record.partition, start, p, iot);
            break;
        case FltRecord::PartitionBootSectorRole:
            csTraceLine(csTraceVrbmFlow, "write is partition boot sector");
            mVolumes.ParsePartitionBootSectorUpdate(lun, record.partition, start, p, iot);
            break;
        case FltRecord::VolumeHeaderRole:
            csTraceLine(csTraceVrbmFlow, "write is vol header / superblock");
            mVolumes.ParseVolumeHeaderUpdate(lun, record.partition, start, p, request, iot);
            break;
        case FltRecord::BitmapRecordRole: {
            csTraceLine(csTraceVrbmFlow, "write is bitmap record of MFT");
            unsigned long whole = 0;
            // Read again rather than taken from p, to get up to 1024 bytes whatever length the cut
            // record has. It cannot be null, since the check above already found a block at start.
            unsigned char const* const bytes = bitmapRecordOf(request, start, whole);
            mVolumes.ParseNtfsBitmapRecordUpdate(lun, record.partition, start, bytes, whole, iot);
            break;
        }
        default:
            break;
    }
}

// Parsing a boot sector may just have told the table where the volume's $Bitmap record lies: when
// the same write carries it, it is parsed now.
void BitmapBlockUpdatesMonitor::recheckBitmapRecord(ClientRequest& request, unsigned int partition,
                                                    IOTracker& iot) {
    unsigned long const lun = request.mLun;
    std::optional<FltRecord> found;
    mFltContainer->LockShared();
    if (mFltContainer->HasFlt(lun)) {
        Flt const& flt = mFltContainer->GetFlt(lun);
        flt.LockShared();
        if (auto it = flt.FindFirstByRoleAndPartitionNum(FltRecord::BitmapRecordRole, partition);
            it != flt.End()) {
            found = *it;
        }
        flt.LockRelease();
    }
    mFltContainer->LockRelease();
    // This record comes straight from the table and is not cut to the write. One covering 100 and
    // 101 overlaps a write that starts at 101, yet blocksOf refuses start 100; the null below then
    // ends the matter without a trace.
    if (!found || !found->lbaRange.Overlaps(LbaRange(request.mLba, request.mLength))) {
        return;
    }
    unsigned long n = 0;
    unsigned char const* const p = bitmapRecordOf(request, found->lbaRange.start, n);
    if (p == nullptr) {
        return;
    }
    csTraceLine(csTraceVrbmFlow, "write is bitmap record of MFT (2)");
    mVolumes.ParseNtfsBitmapRecordUpdate(lun, found->partition, found->lbaRange.start, p, n, iot);
}

// ---- reads and the post-write check

AlignmentManager::AdjustedRuns BitmapBlockUpdatesMonitor::Adjust(ClientRequest& request) const {
    if (mPassThrough.load(std::memory_order_relaxed)) {
        return {};
    }
    AlignmentManager::AdjustedRuns runs =
        mAlignmentManager->GetAdjustedRuns(request.mLun, request.mLba, request.mLength);
    // With runs, the request is pointed at the first one and the full list goes back to the
    // caller; without, the address is mapped singly. The result is internal, so a second call on
    // the same request would translate it twice.
    request.mLba =
        !runs.empty() ? runs[0].internalLba : mAlignmentManager->GetAdjustedLba(request.mLun, request.mLba);
    return runs;
}

void BitmapBlockUpdatesMonitor::AllocBlockCheck(ClientRequest const& request) {
    if (mPassThrough.load(std::memory_order_relaxed)) {
        return;
    }
    unsigned long const lun = request.mLun;
    // The records are kept in host addresses, so the adjusted address is turned back before the
    // look-up.
    uint64_t const hostLba = mAlignmentManager->GetUnadjustedLba(lun, request.mLba);
    LbaRange const written(hostLba, request.mLength);
    if (lookUp(*mFltContainer, lun, written, true).empty()) {
        return;
    }
    uint64_t const lockStart = timeBaseGet();
    mLock.LockExclusive();
    mMainLockWait.AddSample(microsecondsSince(lockStart));
    // The maps may have moved while the lock was awaited.
    FltRecords const records = lookUp(*mFltContainer, lun, written, true);
    if (csTracing(csTraceVrblFlow)) {
        csTraceVrblFlow << "AllocBlockCheck"
                        << " lun " << lun << " "
                        << "post: LBA " << hostLba << " numBlocks " << request.mLength << " present in FLT\n";
    }
    {
        IOTracker iot(IOTracker::ReadOnly);
        for (FltRecord const& record : records) {
            // Records are cut to the write, so the difference does not go below zero. With hostLba
            // 1000 and a record 1004+8, the window starts at byte 2048 and spans 4096.
            unsigned long long const offset = (record.lbaRange.start - hostLba) * kBlockBytes;
            unsigned long long const bytes = record.lbaRange.numBlocks * kBlockBytes;
            if (request.mDataStore == nullptr || offset + bytes > request.mDataStore->GetLength()) {
                continue;
            }
            DataWindow window(*request.mDataStore, (unsigned long)offset, (unsigned long)bytes);
            if (record.role == FltRecord::BitmapBlock) {
                csTraceLine(csTraceVrbmFlow, "write is cluster bitmap");
                mVolumes.ParseBitmapUpdate(lun, record.partition, record.lbaRange, window, iot);
            } else if (record.role == FltRecord::PrimaryFatRole) {
                csTraceLine(csTraceVrbmFlow, "write is primary FAT");
                mVolumes.ParseFatUpdate(lun, record.partition, record.lbaRange, window, iot);
            }
        }
        // Refused, what the transaction wrote turns stale in the store and goes again whole at each part's
        // next write (a DST before the scavenger reclaims from it); the host request is not failed for it.
        (void)iot.commit();
    }
    // The block above has ended the transaction before the lock goes, so the next parser does not
    // start while it is open.
    mLock.LockRelease();
}

// ---- statistics

void BitmapBlockUpdatesMonitor::DumpPerfStats(std::ostream& out, bool noGraph, bool reset) {
    struct Titled {
        char const* title;
        PerfAccumulator& accumulator;
    };
    Titled const all[] = {
        {"time taken to parse host write\n", mParseTime},
        {"time taken to get main serialising lock\n", mMainLockWait},
        {"time taken to get locks on structures shared with tScavenger\n", mSharedLocksWait},
        {"time taken to get shared lock on FLT\n", mFltLockWait},
    };
    // A reset clears the accumulators and returns without printing; noGraph and out are then
    // unused.
    if (reset) {
        for (Titled const& each : all) {
            each.accumulator.Clear();
        }
        return;
    }
    out << "foreground snooping path perf stats:\n";
    for (Titled const& each : all) {
        out << each.title;
        each.accumulator.Dump(out, !noGraph, 1);
    }
}
