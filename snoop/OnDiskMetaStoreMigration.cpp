// The conversions of older scavenger stores, in place. Version 2 kept one-block tables of 32-bit
// ranges and began the bitmap area at block 69; version 3 widens the tables to two blocks and starts
// the area at 133. Each step reads a piece before the step that follows overwrites its blocks:
// first the bitmaps move up (the new DSTs take their old place), then the DSTs (the new ASBs take
// theirs), then the ASBs, each table from LUN 31 down so a wider table only covers slots already
// read. Every step runs in a transaction of its own, committed when it ends, so an interrupted
// conversion resumes at the first step not done.
#include <list>
#include <vector>

#include "services/IOTracker.h"
#include "snoop/CsTraceLine.h"
#include "snoop/OnDiskMetaStore.h"
#include "util/Trace.h"

namespace {

constexpr char const kMigrate[] = "MigrateV2Meta2V3Meta";
constexpr unsigned long kBlock = OnDiskIndex::kBlockSize;
// How far the version-3 bitmap area lies above the version-2 one.
constexpr unsigned long kAbubShift = OnDiskIndex::kFirstAbub - OnDiskIndex::kFirstDst;

// A step that failed: its transaction is not committed, its locks are let go.
StatusCode abandon(IOTracker& step, StatusCode status) {
    step.lockRelease();
    return status;
}

}  // namespace

StatusCode OnDiskStore::MigrateV2Meta2V3Meta() {
    coutTrace << "CS::ODS::" << kMigrate << std::endl;
    StatusCode status = moveAbubsUp();
    if (status == StatusCode::Success) {
        status = widenDsts();
    }
    if (status == StatusCode::Success) {
        status = widenAsbs();
    }
    return status;
}

StatusCode OnDiskStore::moveAbubsUp() {
    IOTracker step(IOTracker::ReadWrite);
    unsigned long const own = mIndex.GetOwnBlock();
    unsigned long const area = mIndex.GetOffsetOfAbubStore() - own;
    if (area == OnDiskIndex::kFirstAbub) {
        csTraceLine(csTraceVrbmFlow, kMigrate, " ABUB store is already in correct place, skipping");
        (void)step.commit();  // nothing changed: the commit only releases the locks
        return StatusCode::Success;
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, step);
    unsigned long const areaEnd = mIndex.GetOffsetOfFirstBeyondAbubStore() - own;
    unsigned int last = 0xFFFFFFFF;
    unsigned long lun = 0;
    unsigned int partition = 0;
    for (unsigned int n = 0xFFFFFFFF; mIndex.GetNextAbub(n, lun, partition);) {
        last = n;
    }
    bool const records = last != 0xFFFFFFFF;
    OnDiskIndex::AbubRecord const* top = records ? &mIndex.GetAbubRecord(last) : nullptr;
    if (areaEnd - area < kAbubShift ||
        (records && uint64_t(top->offset) + top->numBlocks + kAbubShift >= areaEnd)) {
        csTraceLine(csTraceAllError, "!! ", kMigrate, ": cannot upgrade metadata, out of space !!");
        return abandon(step, StatusCode::CS_OnDiskMetadataOutOfSpace);
    }
    for (unsigned int r = last; records; --r) {
        OnDiskIndex::AbubRecord const& record = mIndex.GetAbubRecord(r);
        unsigned long const from = record.offset;
        unsigned long const blocks = record.numBlocks;
        csTraceLine(csTraceVrbmFlow, kMigrate, " moving ABUB (size ", blocks, " blocks) from offset ", from,
                    " to ", from + kAbubShift);
        std::vector<unsigned char> bitmap(blocks * kBlock);
        if (blocks != 0) {
            if (StatusCode const status = transfer(own + from, blocks, bitmap.data(), false, step);
                status != StatusCode::Success) {
                csTraceLine(csTraceAllError, kMigrate, " error reading ABUB ", r, " from old location, code ",
                            status);
                return abandon(step, StatusCode::ReadError);
            }
            if (StatusCode const status =
                    transfer(own + from + kAbubShift, blocks, bitmap.data(), true, step);
                status != StatusCode::Success) {
                csTraceLine(csTraceAllError, kMigrate, " error writing ABUB ", r, " to new location, code ",
                            status);
                return abandon(step, StatusCode::WriteError);
            }
        }
        mIndex.MoveAbub(r, from, from + kAbubShift);
        if (r == 0) {
            break;
        }
    }
    mIndex.MoveAbubStore(area + kAbubShift);
    mIndex.ResizeAbubStore(areaEnd - area - kAbubShift);
    if (StatusCode const status = writeIndex(OnDiskIndex::kImageBlocks, step);
        status != StatusCode::Success) {
        csTraceLine(csTraceAllError, kMigrate, " error rewriting header with new abub loc, code ", status);
        return abandon(step, StatusCode::WriteError);
    }
    return step.commitIfDirty();
}

StatusCode OnDiskStore::widenDsts() {
    IOTracker step(IOTracker::ReadWrite);
    unsigned long const own = mIndex.GetOwnBlock();
    if (mIndex.GetLocationOfDst(0) == own + OnDiskIndex::kFirstDst) {
        csTraceLine(csTraceVrbmFlow, kMigrate, " DST store is already in correct place, skipping");
        (void)step.commit();  // nothing changed: the commit only releases the locks
        return StatusCode::Success;
    }
    if (StatusCode const status = widenTables(true, step); status != StatusCode::Success) {
        return abandon(step, status);
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, step);
    mIndex.MoveDsts(OnDiskIndex::kFirstDst);
    mIndex.SetNumBlocksInDst(OnDiskIndex::kTableBlocks);
    if (StatusCode const status = writeIndex(1, step); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, kMigrate, " error writing header after adjusting DST location, code ",
                    status);
        return abandon(step, StatusCode::WriteError);
    }
    return step.commitIfDirty();
}

StatusCode OnDiskStore::widenAsbs() {
    IOTracker step(IOTracker::ReadWrite);
    if (mIndex.GetNumBlocksInAsb() == OnDiskIndex::kTableBlocks) {
        csTraceLine(csTraceVrbmFlow, kMigrate, " AST store is already 64 bit, skipping");
        (void)step.commit();  // nothing changed: the commit only releases the locks
        return StatusCode::Success;
    }
    coutTrace << kMigrate << " rewriting AST in 64 bits" << std::endl;
    if (StatusCode const status = widenTables(false, step); status != StatusCode::Success) {
        return abandon(step, status);
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, step);
    mIndex.SetNumBlocksInAsb(OnDiskIndex::kTableBlocks);
    mIndex.SetVersion(3);
    if (StatusCode const status = writeIndex(1, step); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, kMigrate, " error rewriting header after widening ASBs, code ", status);
        return abandon(step, StatusCode::WriteError);
    }
    return step.commitIfDirty();
}

StatusCode OnDiskStore::widenTables(bool dsts, IOTracker& step) {
    TableV2Reader const older(&mEntry);
    TableDefaultReader const wider(&mEntry);
    char const* const kind = dsts ? "DST " : "ASB ";
    unsigned long const own = mIndex.GetOwnBlock();
    unsigned long const first = dsts ? OnDiskIndex::kFirstDst : OnDiskIndex::kFirstAsb;
    for (unsigned long n = OnDiskIndex::kMaxLuns; n-- > 0;) {
        unsigned long const from = dsts ? mIndex.GetLocationOfDst(n) : mIndex.GetLocationOfAsb(n);
        unsigned long const to = own + first + OnDiskIndex::kTableBlocks * n;
        std::list<LbaRange> ranges;
        if (StatusCode const status = older.ReadTableFromStore(from, ranges, step);
            status != StatusCode::Success) {
            csTraceLine(csTraceAllError, kMigrate, " error reading ", kind, n,
                        dsts ? " from old location" : "", ", code ", status);
            return StatusCode::ReadError;
        }
        if (dsts) {
            csTraceLine(csTraceVrbmFlow, kMigrate, " moving DST ", n, " from block offset ", from, "(",
                        from - own, ") to ", to, "(", to - own, ")");
        }
        if (StatusCode const status = wider.WriteTableToStore(to, ranges, step);
            status != StatusCode::Success) {
            csTraceLine(csTraceAllError, kMigrate, " error writing ", kind, n, dsts ? " to new location" : "",
                        ", code ", status);
            return StatusCode::WriteError;
        }
        if (!dsts) {
            csTraceLine(csTraceVrbmFlow, kMigrate, " moving ASB ", n, " from block offset ", from, " to ",
                        to);
        }
    }
    return StatusCode::Success;
}

StatusCode OnDiskStore::MigrateV3Meta2V4Meta(IOTracker& iot) {
    coutTrace << "CS::ODS::"
              << "MigrateV3Meta2V4Meta" << std::endl;
    iot.setReadWrite();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, iot);
    mIndex.SetVersion(OnDiskIndex::kCurrentVersion);
    StatusCode const status = writeIndex(1, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "MigrateV3Meta2V4Meta", " error writing header, code ", status);
    }
    return status;
}
