/*
 * Translates between the LBAs a host uses and internal LBAs, moved up so that the ranges added
 * start on an 8-block boundary where possible. Each LUN has a table of records, sorted by host
 * start, that covers 0 to MaxAddressableLba without gaps; a record's adjustment is added to the
 * host LBA, and adjustments never fall from one record to the next. Changes go through
 * insertPointFor, which checks them, and place, which splits a record; lookups are binary searches
 * that rely on both rules. mLock guards the tables, and AddLbaRange and DumpWithoutLock expect it
 * to be held already.
 */
#include "snoop/AlignmentManager.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <optional>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClusterScavengerTraces.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/DrivePackInfo.h"
#include "util/StreamFormatGuard.h"

namespace {

using AdjustmentRecord = AlignmentManager::AdjustmentRecord;
using AdjustmentTable = AlignmentManager::AdjustmentTable;

// Returned in place of an internal LBA for a host block above the highest addressable one.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kClusterBlocks = 8;

// The three orderings of a lower-bound search: whether a record comes before key K.
// The first record starting at or after host LBA K.
struct ComparatorForAdjustmentRecordAndLba {
    // Compares starts only, so when no record starts at the LBA the search stops at the record
    // after the one containing it, which is where a new record is inserted.
    bool operator()(AdjustmentRecord const& record, uint64_t lba) const {
        return record.lbaRange.start < lba;
    }
};
// The record that contains host LBA K.
struct ComparatorForAdjustmentRecordRangeAndLba {
    // The first record whose last block is not below the LBA; as the records leave no gaps, it is
    // the one that contains the LBA.
    bool operator()(AdjustmentRecord const& record, uint64_t lba) const {
        return record.lbaRange.GetLastBlock() < lba;
    }
};
// The first record whose host range reaches the host LBA of internal LBA K under its own adjustment.
struct ComparatorForAdjustmentRecordRangeAndAdjustedLba {
    bool operator()(AdjustmentRecord const& record, uint64_t internalLba) const {
        // Clamped at 0, since the unsigned subtraction would wrap. The binary search works because
        // last blocks rise and adjustments never fall along the table, so once a record fails this
        // test, all later ones do too.
        uint64_t const hostLba = internalLba < record.adjustment ? 0 : internalLba - record.adjustment;
        return record.lbaRange.GetLastBlock() < hostLba;
    }
};

// The record the ordering finds for key; the table reaching no record is a broken invariant.
template <class Comparator>
AdjustmentTable::const_iterator findRecord(AdjustmentTable const& table, uint64_t key, char const* function) {
    auto record = std::lower_bound(table.begin(), table.end(), key, Comparator());
    if (record == table.end()) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "record != adjustmentTable.end()");
    }
    return record;
}

int alignmentCommandHandler(int, char**, std::ostream& out) {
    DisplayAlignmentTable(out);
    return 0;
}

}  // namespace

void AlignmentManager::AdjustedRuns::push(AdjustedRun const& run) {
    // The runs live in a fixed array, so a request that crosses more records than it can hold
    // stops here instead of writing past its end.
    if (mSize >= kCapacity) {
        reportBinaryAssertion(__FILE__, __LINE__, "GetAdjustedRuns", "mSize", mSize, "asserted to be ", "<",
                              "kCapacity", kCapacity);
    }
    mRuns[mSize++] = run;
}

// Never destroyed: tasks may look LBAs up until the process ends.
AlignmentManager* AlignmentManager::GetInstance() {
    static ConsoleCommand alignmentCommand("alignment", "display the alignment table",
                                           alignmentCommandHandler);
    static AlignmentManager* const instance = new AlignmentManager;
    return instance;
}

// Gives every supported LUN a table at once, so lookups find a record even before the first pack
// load.
AlignmentManager::AlignmentManager() : mTables(OnDiskStore::CurrSupportedLuns, freshTable()) {}

AdjustmentTable AlignmentManager::freshTable() {
    // One record covers the whole range with adjustment 0, so host and internal LBAs are equal. It
    // starts at 0, and the later changes keep a record there.
    return {AdjustmentRecord(LbaRange(0, MaxAddressableLba + 1), 0)};
}

namespace {

// An index past the vector would be undefined behaviour, so both table functions check here first.
// The name passed in makes the assertion point at the calling operation.
void requireServedLun(unsigned long lun, size_t luns, char const* function) {
    if (lun >= luns) {
        reportBinaryAssertion(__FILE__, __LINE__, function, "lun", lun, "asserted to be ", "<",
                              "CurrSupportedLuns", luns);
    }
}

}  // namespace

AdjustmentTable& AlignmentManager::table(unsigned long lun, char const* function) {
    requireServedLun(lun, mTables.size(), function);
    return mTables[lun];
}

AdjustmentTable const& AlignmentManager::table(unsigned long lun, char const* function) const {
    requireServedLun(lun, mTables.size(), function);
    return mTables[lun];
}

StatusCode AlignmentManager::LoadDiskPack() {
    // Guarantees at compile time that there are at least as many tables as the CAT manager's
    // highest supported LUN count.
    static_assert(OnDiskStore::CurrSupportedLuns >= CATManager::MaxLunSupported);
    if (!SystemDrivePackInfo.mMaxLBASet) {
        reportUnaryAssertion(__FILE__, __LINE__, "LoadDiskPack", "SystemDrivePackInfo.mMaxLBASet");
    }
    LockObject::ExclusiveLockInstance hold(&mLock);
    // Set before the tables are rebuilt, because freshTable takes the length of its single record
    // from it.
    MaxAddressableLba = SystemDrivePackInfo.mMaxLBA;
    mTables.assign(OnDiskStore::CurrSupportedLuns, freshTable());
    return mOnDiskStore.LoadDiskPack();
}

// ---- changes

std::optional<AdjustmentTable::iterator> AlignmentManager::insertPointFor(char const* function,
                                                                          unsigned long lun, uint64_t lba,
                                                                          uint64_t numBlocks) {
    AdjustmentTable& adjustmentTable = table(lun, function);
    // Never the first element when a place is returned: the first record starts at 0, so LBA 0 is
    // refused as a duplicate. That is why callers may use insertPoint - 1.
    auto const insertPoint = std::lower_bound(adjustmentTable.begin(), adjustmentTable.end(), lba,
                                              ComparatorForAdjustmentRecordAndLba());
    char const* why = nullptr;
    if (lba > MaxAddressableLba) {
        why = "beyond the highest addressable LBA";
    } else if (insertPoint != adjustmentTable.end() && insertPoint->lbaRange.start == lba) {
        why = "a record starts there already";
    } else if (insertPoint != adjustmentTable.end() && numBlocks > insertPoint->lbaRange.start - lba) {
        // lba + numBlocks - 1 < next start, without forming a sum that may wrap.
        why = "reaches past the next record's start";
    } else if (adjustmentTable.size() >= MaxRecordsPerLun) {
        why = "the table is full";
    }
    if (why != nullptr) {
        traceRefusal(function, lun, lba, numBlocks, why);
        return std::nullopt;
    }
    return insertPoint;
}

void AlignmentManager::place(AdjustmentTable& table, AdjustmentTable::iterator insertPoint, uint64_t lba,
                             uint32_t adjustment) {
    // The new record runs up to its successor or the end of the table, not just for the blocks
    // asked for; numBlocks serves only the check in insertPointFor.
    uint64_t const end = insertPoint == table.end() ? MaxAddressableLba + 1 : insertPoint->lbaRange.start;
    AdjustmentRecord& prev = *(insertPoint - 1);
    // Shortens the record before to end where the new one starts. Placing 63 in a table with one
    // record of 1000 blocks leaves 0 to 62 and 63 to 999.
    prev.lbaRange.numBlocks = lba - prev.lbaRange.start;
    // Last, because the insertion may invalidate both prev and insertPoint.
    table.insert(insertPoint, AdjustmentRecord(LbaRange(lba, end - lba), adjustment));
}

bool AlignmentManager::AddLbaRange(unsigned long lun, uint64_t lba, uint64_t numBlocks) {
    AdjustmentTable& adjustmentTable = table(lun, "AddLbaRange");
    std::optional<AdjustmentTable::iterator> const found = insertPointFor("AddLbaRange", lun, lba, numBlocks);
    if (!found) {
        return false;
    }
    auto const insertPoint = *found;
    uint32_t const prevAdjustment = (insertPoint - 1)->adjustment;
    // Adds 0 to 7 to the previous adjustment, so it never falls. With lba 2049 and a previous
    // adjustment of 1, 2050 % 8 is 2, so 6 is added: the adjustment is 7 and the range starts at
    // internal 2056, or 8 x 257. The outer remainder turns 8 into 0 when the start is aligned
    // already.
    uint32_t adjustment =
        prevAdjustment +
        uint32_t((kClusterBlocks - (lba + prevAdjustment) % kClusterBlocks) % kClusterBlocks);
    // Unaligned rather than over the next record's internal range.
    if (insertPoint != adjustmentTable.end() && adjustment > insertPoint->adjustment) {
        // The previous adjustment is at most that of the next record, so the order holds. With
        // neighbours at 1 and 3, a computed 7 is dropped for 1.
        adjustment = prevAdjustment;
    }
    place(adjustmentTable, insertPoint, lba, adjustment);
    traceChange("AddLbaRange", lun, lba, &numBlocks);
    return true;
}

bool AlignmentManager::LoadLbaRange(unsigned long lun, uint64_t lba, uint64_t numBlocks) {
    if (csTracing(csTraceVrbmFlow)) {
        csTraceVrbmFlow << "AlignmentMgr:"
                        << "LoadLbaRange"
                        << " lun " << lun << " lba " << lba << " num blocks " << numBlocks << "\n";
    }
    // Held until the end, so insertPointFor finds the same place again when AddLbaRange repeats
    // the search below.
    LockObject::ExclusiveLockInstance hold(&mLock);
    AdjustmentTable& adjustmentTable = table(lun, "LoadLbaRange");
    std::optional<AdjustmentTable::iterator> const found =
        insertPointFor("LoadLbaRange", lun, lba, numBlocks);
    if (!found) {
        return false;
    }
    auto const insertPoint = *found;
    AdjustmentRecord stored;
    // Looked up by LUN and exact start LBA. Reusing a stored adjustment keeps data already written
    // under it at the same internal LBAs.
    if (!mOnDiskStore.GetFromCache(lun, lba, stored)) {
        if (csTracing(csTraceVrbmFlow)) {
            csTraceVrbmFlow << "LoadLbaRange"
                            << " no match found, creating new\n";
        }
        return AddLbaRange(lun, lba, numBlocks);
    }
    // A stored adjustment out of order with its neighbours would map two host blocks to one
    // internal block; such a record is aligned afresh instead.
    bool const inOrder =
        (insertPoint - 1)->adjustment <= stored.adjustment &&
        (insertPoint == adjustmentTable.end() || stored.adjustment <= insertPoint->adjustment);
    if (!inOrder) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "LoadLbaRange"
                            << " lun " << lun << " lba " << lba << " stored adjustment " << stored.adjustment
                            << " out of order with its neighbours, aligning afresh\n";
        }
        return AddLbaRange(lun, lba, numBlocks);
    }
    if (csTracing(csTraceVrbmFlow)) {
        csTraceVrbmFlow << "LoadLbaRange"
                        << " loading exact match into the main table\n";
    }
    // Only the adjustment is taken from the stored record; the length comes from the neighbours
    // now in the table. The store is not written here, but by SynchroniseStore.
    place(adjustmentTable, insertPoint, lba, stored.adjustment);
    return true;
}

StatusCode AlignmentManager::SynchroniseStore(unsigned long lun) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    StatusCode const status = mOnDiskStore.WriteToStore(lun, table(lun, "SynchroniseStore"));
    if (status != StatusCode::Success && csTracing(csTraceAllError)) {
        csTraceAllError << "error synchronising AM table back to disk for lun " << lun << "\n";
    }
    // Done whether or not the write succeeded. LoadLbaRange looks stored adjustments up in this
    // cache, so a LUN's ranges have to be loaded before this call.
    mOnDiskStore.ClearCache(lun);
    return status;
}

StatusCode AlignmentManager::ResetLun(unsigned long lun) {
    {
        // The inner block ends the hold before SynchroniseStore, which takes the same lock itself.
        LockObject::ExclusiveLockInstance hold(&mLock);
        if (lun >= mTables.size()) {
            return StatusCode::Success;  // no pack loaded
        }
        if (SystemDrivePackInfo.mMaxLBASet) {
            // Refreshed before freshTable uses it, so that the new record covers the current size.
            MaxAddressableLba = SystemDrivePackInfo.mMaxLBA;
        }
        mTables[lun] = freshTable();
    }
    return SynchroniseStore(lun);
}

bool AlignmentManager::LockAndAddLbaRange(unsigned long lun, uint64_t lba, uint64_t numBlocks) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    if (!AddLbaRange(lun, lba, numBlocks)) {
        return false;
    }
    // Indexing needs no check of its own, as AddLbaRange has already asserted the LUN. The answer
    // is true even when the store write fails.
    writeTable("LockAndAddLbaRange", lun, mTables[lun]);
    return true;
}

bool AlignmentManager::LockAndRemoveLbaRange(unsigned long lun, uint64_t lba) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    AdjustmentTable& adjustmentTable = table(lun, "LockAndRemoveLbaRange");
    auto removePoint = std::lower_bound(adjustmentTable.begin(), adjustmentTable.end(), lba,
                                        ComparatorForAdjustmentRecordAndLba());
    // The search gives the first start at or after lba, so an LBA in the middle of a record ends
    // up at the next one and is refused here.
    if (removePoint == adjustmentTable.end() || removePoint->lbaRange.start != lba) {
        traceRefusal("LockAndRemoveLbaRange", lun, lba, 0, "no record starts there");
        return false;
    }
    // The first record has no predecessor to take over its blocks, and without it the table would
    // no longer begin at 0.
    if (removePoint == adjustmentTable.begin()) {
        traceRefusal("LockAndRemoveLbaRange", lun, lba, 0, "the first record stays");
        return false;
    }
    AdjustmentRecord& prev = *(removePoint - 1);
    // The record before absorbs the removed one, and its adjustment now applies to those blocks.
    // Removing 63 from records 0 to 62 and 63 to 999 gives 1000 - 0 = 1000 blocks. This has to
    // precede the erase, which ends the use of removePoint.
    prev.lbaRange.numBlocks = removePoint->lbaRange.GetEnd() - prev.lbaRange.start;
    adjustmentTable.erase(removePoint);
    writeTable("LockAndRemoveLbaRange", lun, adjustmentTable);
    traceChange("LockAndRemoveLbaRange", lun, lba, nullptr);
    return true;
}

// Not answered: the change stands in memory and the LUN's next write to the store carries it.
void AlignmentManager::writeTable(char const* function, unsigned long lun, AdjustmentTable const& table) {
    StatusCode const status = mOnDiskStore.WriteToStore(lun, table);
    if (status != StatusCode::Success && csTracing(csTraceAllError)) {
        csTraceAllError << function << " lun " << lun << " table not written to the store: " << status
                        << "\n";
    }
}

void AlignmentManager::traceRefusal(char const* function, unsigned long lun, uint64_t lba, uint64_t numBlocks,
                                    char const* why) const {
    if (csTracing(csTraceAllError)) {
        csTraceAllError << function << " lun " << lun << " lba " << lba << " num blocks " << numBlocks
                        << " refused: " << why << "\n";
    }
}

void AlignmentManager::traceChange(char const* function, unsigned long lun, uint64_t lba,
                                   uint64_t const* numBlocks) const {
    if (!csTracing(csTraceVrbmFlow)) {
        return;
    }
    csTraceVrbmFlow << function << " lun " << lun << " "
                    << "lba " << lba;
    // A removal has no block count and passes null.
    if (numBlocks != nullptr) {
        csTraceVrbmFlow << " num blocks " << *numBlocks;
    }
    csTraceVrbmFlow << std::endl;
    // The callers hold mLock exclusively, so Dump, which takes the lock itself, cannot be used
    // here.
    DumpWithoutLock(csTraceVrbmFlow, lun);
}

// ---- lookups

uint64_t AlignmentManager::GetAdjustedLba(unsigned long lun, uint64_t hostLba) const {
    if (hostLba > MaxAddressableLba) {
        return kAllOnes;
    }
    LockObject::SharedLockInstance hold(&mLock);
    // With records starting at 0 and 63 and adjustments 0 and 1, host 62 stays 62 and host 63
    // becomes 64.
    auto record = findRecord<ComparatorForAdjustmentRecordRangeAndLba>(table(lun, "GetAdjustedLba"), hostLba,
                                                                       "GetAdjustedLba");
    if (record->lbaRange.start > hostLba) {
        reportBinaryAssertion(__FILE__, __LINE__, "GetAdjustedLba", "record->lbaRange.start",
                              record->lbaRange.start, "asserted to be ", "<=", "hostLba", hostLba);
    }
    // Tested by subtraction, since the sum itself could wrap to a small and plausible LBA.
    if (hostLba > kAllOnes - record->adjustment) {
        reportBinaryAssertion(__FILE__, __LINE__, "GetAdjustedLba", "hostLba", hostLba, "asserted to be ",
                              "<=", "kAllOnes - record->adjustment", kAllOnes - record->adjustment);
    }
    return hostLba + record->adjustment;
}

uint64_t AlignmentManager::GetUnadjustedLba(unsigned long lun, uint64_t internalLba) const {
    // Above the highest addressable LBA the number comes back unchanged, unlike GetAdjustedLba,
    // which answers all ones there.
    if (internalLba > MaxAddressableLba) {
        return internalLba;
    }
    LockObject::SharedLockInstance hold(&mLock);
    AdjustmentTable const& adjustmentTable = table(lun, "GetUnadjustedLba");
    auto record = findRecord<ComparatorForAdjustmentRecordRangeAndAdjustedLba>(adjustmentTable, internalLba,
                                                                               "GetUnadjustedLba");
    // The same clamped value the comparator used for this record, so the checks below judge what
    // the search decided on.
    uint64_t const hostLba = internalLba < record->adjustment ? 0 : internalLba - record->adjustment;
    if (hostLba >= record->lbaRange.GetEnd()) {
        reportBinaryAssertion(__FILE__, __LINE__, "GetUnadjustedLba", "hostLba", hostLba, "asserted to be ",
                              "<", "record->lbaRange.GetEnd()", record->lbaRange.GetEnd());
    }
    // In the gap before the record's internal start: the blocks belong to the record before.
    if (internalLba < record->adjustment || hostLba < record->lbaRange.start) {
        if (record == adjustmentTable.begin()) {
            reportUnaryAssertion(__FILE__, __LINE__, "GetUnadjustedLba", "record != adjustmentTable.begin()");
        }
        --record;
    }
    return internalLba - record->adjustment;
}

AlignmentManager::AdjustedRuns AlignmentManager::GetAdjustedRuns(unsigned long lun, uint64_t hostLba,
                                                                 uint32_t count) const {
    AdjustedRuns runs;
    uint64_t const highest = MaxAddressableLba;
    uint32_t done = 0;
    // A request for no blocks gives no runs, and one that starts past the highest LBA goes
    // straight to the single all-ones run at the end.
    if (count != 0 && hostLba <= highest) {
        // One hold covers the whole walk, so all the runs come from the same state of the table.
        LockObject::SharedLockInstance hold(&mLock);
        AdjustmentTable const& adjustmentTable = table(lun, "GetAdjustedRuns");
        // The table tiles 0 to highest, so every block up to there lies in a record.
        auto record =
            findRecord<ComparatorForAdjustmentRecordRangeAndLba>(adjustmentTable, hostLba, "GetAdjustedRuns");
        // Gives one run per record crossed: its offset in the request, its length and its internal
        // start. Host 60 with 8 blocks, on records starting at 0 and 63 with adjustments 0 and 1,
        // gives 3 blocks at 60, then at offset 3 another 5 at 64.
        for (; done < count && record != adjustmentTable.end(); ++record) {
            uint64_t const at = hostLba + done;
            // The narrowing loses nothing, as the minimum is at most count - done, which fits in
            // 32 bits.
            uint32_t const piece = uint32_t(std::min<uint64_t>(count - done, record->lbaRange.GetEnd() - at));
            runs.push({done, piece, at + record->adjustment});
            done += piece;
        }
    }
    // Covers the tail past the end of the table, so the runs add up to count. With a highest LBA
    // of 999, host 998 and 4 blocks, the last run is offset 2, 2 blocks, all ones.
    if (done < count) {
        runs.push({done, count - done, kAllOnes});
    }
    return runs;
}

// ---- reports

void AlignmentManager::Dump(std::ostream& out) const {
    LockObject::SharedLockInstance hold(&mLock);
    CATLookupTable const* cat = CATManager::GetInstance()->GetCATLookupTable();
    for (unsigned long lun = 0; lun < mTables.size(); ++lun) {
        // Unused LUNs still have a table with its one initial record; they are left out to keep
        // the report short.
        if (cat->HasLunBeenUsed(lun)) {
            DumpWithoutLock(out, lun);
        }
    }
}

void AlignmentManager::DumpWithoutLock(std::ostream& out, unsigned long lun) const {
    StreamFormatGuard keep(out);
    out << std::dec << std::right << "contents of adjustment table for LUN " << lun << std::endl;
    out << std::setw(15) << "LBA"
        << " " << std::setw(15) << "Num Blocks"
        << " " << std::setw(15) << "Adjust\n";
    out << std::string(15, '-') << " " << std::string(15, '-') << " " << std::string(15, '-') << " "
        << "\n";
    for (AdjustmentRecord const& record : table(lun, "DumpWithoutLock")) {
        // A field width applies only to the next item written, so it is set again for each column.
        out << std::setw(15) << record.lbaRange.start << std::setw(15) << record.lbaRange.numBlocks
            << std::setw(15) << record.adjustment << std::endl;
    }
}

void DisplayAlignmentTable(std::ostream& out) {
    AlignmentManager::GetInstance()->Dump(out);
}
