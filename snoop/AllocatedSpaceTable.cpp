/*
 * Keeps, for each LUN below 32, a list of host block ranges and a list of marks in memory, and
 * mirrors the ranges in a stored image. LoadDiskPack fills the lists through ReadFromDisk; later,
 * AddRange and the removing methods change a list first and then hand it whole to WriteToDisk
 * inside the caller's transaction. A sweep has three steps in order: ClearMarks, MarkRangeValid
 * for what was found, then RemoveAllInvalidRanges, which moves the unmarked ranges out. Callers of
 * the changing methods must already hold the lock, while ClearMarks, ReadFromDisk and Dump take it
 * themselves.
 */
#include "snoop/AllocatedSpaceTable.h"

#include <algorithm>
#include <ostream>

#include "cat/CATManager.h"
#include "services/IOTracker.h"
#include "snoop/CsTraceLine.h"
#include "snoop/OnDiskMetaStore.h"
#include "snoop/SpaceRange.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/StreamFormatGuard.h"

// Never destroyed: tasks may use it until the process ends.
AllocatedSpaceTable* AllocatedSpaceTable::GetInstance() {
    static ConsoleCommand astCommand("ast", "show all current ASTs", ShowAstCommandHandler);
    static AllocatedSpaceTable* const instance = new AllocatedSpaceTable;
    return instance;
}

// Each vector gets 32 empty lists here and is not resized by the methods, so a LUN number is a
// valid index exactly when it is below 32.
AllocatedSpaceTable::AllocatedSpaceTable()
    : mRanges(NumSupportedLuns), mMarks(NumSupportedLuns), mStore(OnDiskStore::GetInstance()) {}

bool AllocatedSpaceTable::lunOk(unsigned long lun, char const* function) {
    if (lun < NumSupportedLuns) {
        return true;
    }
    csTraceLine(csTraceAllError, "AST::", function, " lun ", lun, " has no table");
    return false;
}

StatusCode AllocatedSpaceTable::LoadDiskPack() {
    unsigned long const luns = CATManager::GetInstance()->GetNumLuns();
    // The creating branch below indexes mRanges without lunOk and relies on this bound. A count of
    // exactly 32 is allowed, since the last LUN is then 31.
    if (luns > NumSupportedLuns) {
        reportBinaryAssertion("AllocatedSpaceTable", __LINE__, "LoadDiskPack", "maxLuns", luns,
                              "asserted to be ", "<=", "NumSupportedLuns", NumSupportedLuns);
    }
    for (unsigned long lun = 0; lun < luns; ++lun) {
        if (mStore->GetIndex().AsbIsInUse(lun)) {
            csTraceLine(csTraceVrbmFlow, "AST::LDP: reading asb from disk on lun ", lun);
            if (StatusCode const status = ReadFromDisk(lun); status != StatusCode::Success) {
                csTraceLine(csTraceAllError, "error reading ASB from disk on lun ", lun, ", code ", status);
                return status;
            }
            continue;
        }
        csTraceLine(csTraceVrbmFlow, "AST:LDP: creating asb at lun ", lun, " and writing to disk");
        {
            // Held for the clearing alone: ReadFromDisk in the other branch takes the same lock
            // itself, so the loop must not hold it from one LUN to the next.
            ExtendingLockObject::ExclusiveLockInstance hold(&mLock);
            mRanges[lun].clear();
        }
        IOTracker iot(IOTracker::ReadWrite);
        // The table starts empty in memory either way; one not on the pack is created again next load.
        (void)mStore->AddAsb(lun, iot);
        if (StatusCode const committed = iot.commitIfDirty(); committed != StatusCode::Success) {
            csTraceLine(csTraceAllError, "AST:LDP: asb for lun ", lun, " not committed, code ", committed);
        }
    }
    return StatusCode::Success;
}

void AllocatedSpaceTable::LockExtending(IOTracker& iot) {
    mLock.LockExclusiveExtending(iot);
}

void AllocatedSpaceTable::LockReleaseExtending() {
    mLock.LockReleaseExtending();
}

StatusCode AllocatedSpaceTable::AddRange(unsigned long lun, unsigned long long const& start,
                                         unsigned long long const& numBlocks, IOTracker& iot) {
    mLock.assertHeld(iot);
    csTraceLine(csTraceVrbmFlow, "AST::", "AddRange", " lun ", lun, " lba ", start, " num blocks ",
                numBlocks);
    if (!lunOk(lun, "AddRange")) {
        return StatusCode::InternalError;
    }
    LbaRange const range(start, numBlocks);
    if (numBlocks == 0) {
        return StatusCode::Success;  // nothing allocated, nothing to remember
    }
    if (!spaceRange::IsUsable(range)) {
        csTraceLine(csTraceAllError, "AST::", "AddRange", " lun ", lun, " lba ", start, " num blocks ",
                    numBlocks, " passes the last LBA: not recorded");
        return StatusCode::InternalError;
    }
    std::list<LbaRange>& ranges = mRanges[lun];
    // The search needs the list sorted. The place it finds serves the duplicate test, the overlap
    // test and the insertion, which keeps the order without a sort.
    auto const at = std::lower_bound(ranges.begin(), ranges.end(), range);
    // Comes before the test for a full table, so that recording a stored range again succeeds even
    // with 64 ranges present.
    if (at != ranges.end() && *at == range) {
        return StatusCode::Success;
    }
    // A host table can describe more partitions than an image holds, and overlapping ones; neither
    // may end the process, and a range left out only keeps its space from being reclaimed.
    if (at != ranges.end() && at->Overlaps(range)) {
        csTraceLine(csTraceAllError, "AST::", "AddRange", " lun ", lun, " lba ", start, " num blocks ",
                    numBlocks, " overlaps lba ", at->start, " num blocks ", at->numBlocks, ": not recorded");
        return StatusCode::InternalError;
    }
    if (ranges.size() >= NumRecordsPerLun) {
        csTraceLine(csTraceAllError, "AST::", "AddRange", " lun ", lun, " lba ", start, " num blocks ",
                    numBlocks, ": table full (", NumRecordsPerLun, " ranges), not recorded");
        return StatusCode::CS_OnDiskMetadataOutOfSpace;
    }
    // Memory changes before the store does. If the write fails, the range stays in the list and
    // the caller gets the error; the LUN's next write carries it along, because the whole list is
    // sent each time.
    ranges.insert(at, range);
    return WriteToDisk(lun, iot);
}

StatusCode AllocatedSpaceTable::RemoveRange(unsigned long lun, unsigned long long const& start,
                                            IOTracker& iot) {
    mLock.assertHeld(iot);
    csTraceLine(csTraceVrbmFlow, "AST::", "RemoveRange", " lun ", lun, " lba ", start);
    if (!lunOk(lun, "RemoveRange")) {
        return StatusCode::InternalError;
    }
    // The lambda captures a copy of start, so a caller may pass a reference into the very element
    // being erased. The length plays no part: with 100+50 stored, start 100 removes it and start
    // 120 removes nothing.
    size_t const numMatches =
        mRanges[lun].remove_if([start](LbaRange const& range) { return range.start == start; });
    if (numMatches > 1) {
        reportBinaryAssertion("AllocatedSpaceTable", __LINE__, "RemoveRange", "numMatches", numMatches,
                              "asserted to be ", "<=", "1", 1);
    }
    return WriteToDisk(lun, iot);
}

StatusCode AllocatedSpaceTable::RemoveMismatchingRanges(unsigned long lun, LbaRange const& range,
                                                        std::list<LbaRange>& removed, IOTracker& iot) {
    mLock.assertHeld(iot);
    csTraceLine(csTraceVrbhFlow, "AST::", "RemoveMismatchingRanges", " lun ", lun, " lba ", range.start,
                " numBlocks ", range.numBlocks);
    if (!lunOk(lun, "RemoveMismatchingRanges")) {
        return StatusCode::InternalError;
    }
    std::list<LbaRange>& ranges = mRanges[lun];
    bool any = false;
    for (auto it = ranges.begin(); it != ranges.end();) {
        // An exact match is kept. For range 100+100, covering 100 to 199, a stored 100+50 goes
        // because it overlaps with another length, and a stored 200+50 stays because it begins
        // just past the end.
        if (it->Overlaps(range) && !(*it == range)) {
            csTraceLine(csTraceAllError, "RemoveMismatchingRanges", " removing lba range ", it->start, "-",
                        it->GetLastBlock());
            removed.push_back(*it);
            it = ranges.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    if (!any) {
        return StatusCode::Success;
    }
    StatusCode const status = WriteToDisk(lun, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error clearing invalid records from ASB for lun ", lun, " code ",
                    status);
    }
    return status;
}

bool AllocatedSpaceTable::FindRange(unsigned long lun, unsigned long long start) const {
    mLock.assertHeld();
    // The bound comes first and short-circuits, so a LUN without a list gives false without being
    // indexed. Unlike lunOk, this puts nothing on the error stream.
    bool const found = lun < NumSupportedLuns &&
                       std::any_of(mRanges[lun].begin(), mRanges[lun].end(),
                                   [start](LbaRange const& range) { return range.start == start; });
    csTraceLine(csTraceVrbmFlow, "AST::", "FindRange", " lun ", lun, found ? " found " : " couldnt find ",
                "LBA ", start);
    return found;
}

void AllocatedSpaceTable::MarkRangeValid(unsigned long lun, unsigned long long const& start,
                                         unsigned long long const& numBlocks) {
    mLock.assertHeld();
    if (lunOk(lun, "MarkRangeValid")) {
        // Duplicates are let in, since the marks are searched for an equal start and one hit is
        // enough. They pile up until ClearMarks or ForgetLun empties the list.
        mMarks[lun].push_back(LbaRange(start, numBlocks));
    }
}

void AllocatedSpaceTable::ClearMarks(unsigned long lun) {
    if (lunOk(lun, "ClearMarks")) {
        // Takes the lock itself, so ClearMarks must not be called by a task that already holds it
        // through LockExtending.
        ExtendingLockObject::ExclusiveLockInstance hold(&mLock);
        mMarks[lun].clear();
    }
}

StatusCode AllocatedSpaceTable::ForgetLun(unsigned long lun, IOTracker& iot) {
    mLock.assertHeld(iot);
    if (!lunOk(lun, "ForgetLun")) {
        return StatusCode::InternalError;
    }
    // The marks go as well: one left over would confirm a later range that happens to start at the
    // same block.
    mMarks[lun].clear();
    mRanges[lun].clear();
    return WriteToDisk(lun, iot);
}

StatusCode AllocatedSpaceTable::RemoveAllInvalidRanges(unsigned long lun, IOTracker& iot,
                                                       std::list<LbaRange>& removed) {
    mLock.assertHeld(iot);
    if (!lunOk(lun, "RemoveAllInvalidRanges")) {
        return StatusCode::InternalError;
    }
    std::list<LbaRange> const& marks = mMarks[lun];
    std::list<LbaRange>& ranges = mRanges[lun];
    for (auto it = ranges.begin(); it != ranges.end();) {
        // Starts alone are compared, so a mark with another length still confirms. With marks at
        // 63 and 2048, stored ranges at 63, 2048 and 9000 lose the last; with no marks at all, the
        // whole list moves to removed.
        bool const confirmed = std::any_of(marks.begin(), marks.end(),
                                           [&](LbaRange const& mark) { return mark.start == it->start; });
        if (confirmed) {
            ++it;
        } else {
            removed.push_back(*it);
            it = ranges.erase(it);
        }
    }
    StatusCode const status = WriteToDisk(lun, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error clearing invalid records from ASB for lun ", lun, " code ",
                    status);
    }
    return status;
}

StatusCode AllocatedSpaceTable::ReadFromDisk(unsigned long lun) {
    if (!lunOk(lun, "ReadFromDisk")) {
        return StatusCode::InternalError;
    }
    // The list is read and replaced under the lock, so that it is the stored one even when a
    // transaction held the table meanwhile, and a listing never walks it halfway through.
    ExtendingLockObject::ExclusiveLockInstance hold(&mLock);
    // A separate list takes the read, so a failed one leaves the table's own list as it was.
    std::list<LbaRange> stored;
    StatusCode status;
    {
        IOTracker iot(IOTracker::ReadOnly);
        status = mStore->ReadAsbFromStore(lun, stored, iot);
    }
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "AST error reading from disk on lun ", lun, ", code ", status);
        return status;
    }
    // The image is the table's own, so it is sorted and disjoint; what is not came from a damaged
    // image and is left out rather than handed on as space to free.
    std::list<LbaRange>& ranges = mRanges[lun];
    ranges.clear();
    for (LbaRange const& range : stored) {
        // Compared with the last range kept, not the last one read. Stored 10+5, 30+5, 20+5, 40+5
        // gives 10, 30 and 40: 20 does not come after 30, while 40 does.
        if (!spaceRange::IsUsable(range) || (!ranges.empty() && !(ranges.back() < range))) {
            csTraceLine(csTraceAllError, "AST::", "ReadFromDisk", " lun ", lun, " dropping stored lba ",
                        range.start, " num blocks ", range.numBlocks);
            continue;
        }
        ranges.push_back(range);
    }
    return StatusCode::Success;
}

StatusCode AllocatedSpaceTable::WriteToDisk(unsigned long lun, IOTracker& iot) const {
    if (!lunOk(lun, "WriteToDisk")) {
        return StatusCode::InternalError;
    }
    // A transaction may arrive begun as ReadOnly, as on the host write path, so it is switched
    // before the store writes through it.
    iot.setReadWrite();
    StatusCode const status = mStore->WriteAsbToStore(lun, mRanges[lun], iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "AST error writing to disk on lun ", lun, ", code ", status);
    }
    return status;
}

void AllocatedSpaceTable::Dump(std::ostream& out) const {
    // Shared: a transaction changing the lists holds the lock until it commits.
    ExtendingLockObject::SharedLockInstance hold(&mLock);
    // std::dec stays set on a stream, so the guard is made first, while the caller's format is
    // still in place.
    StreamFormatGuard keep(out);
    out << std::dec << "displaying AST:\n";
    for (unsigned long lun = 0; lun < NumSupportedLuns; ++lun) {
        if (mRanges[lun].empty()) {
            continue;
        }
        out << "AST for LUN " << lun << "\n";
        for (LbaRange const& range : mRanges[lun]) {
            out << "lba " << range.start << " num blocks " << range.numBlocks << "\n";
        }
    }
    out << "done\n";
}

// Dump takes the lock shared, so the table must not be streamed by a task that holds it through
// LockExtending.
std::ostream& operator<<(std::ostream& out, AllocatedSpaceTable const& table) {
    table.Dump(out);
    return out;
}

void DisplayAstDiagnostics(std::ostream& out) {
    AllocatedSpaceTable::GetInstance()->Dump(out);
}

int ShowAstCommandHandler(int, char**, std::ostream& out) {
    DisplayAstDiagnostics(out);
    return 0;
}
