#include "hostfs/FilesystemLocatorTable.h"

#include <algorithm>
#include <iomanip>
#include <iterator>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClusterScavengerTraces.h"
#include "hostfs/FilesystemManager.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/DrivePackInfo.h"
#include "util/SharedLockInstance.h"
#include "util/StreamFormatGuard.h"

namespace {

// The highest LBA of every LUN of the loaded pack; without a pack nothing bounds a record.
uint64_t highestLunLba() {
    return SystemDrivePackInfo.mMaxLBASet ? SystemDrivePackInfo.mMaxLBA : ~0ull;
}

// The last block of a range, or the last LBA of all when the range reaches past it.
uint64_t saturatedLastBlock(LbaRange const& range) {
    return range.numBlocks - 1 > ~range.start ? ~0ull : range.GetLastBlock();
}

bool isAllocRole(FltRecord::Role role) {
    return role == FltRecord::PrimaryFatRole || role == FltRecord::Ext2VolRole ||
           role == FltRecord::BitmapBlock;
}

int fltCommandHandler(int, char**, std::ostream& out) {
    DisplayFltDiagnostics(out);
    return 0;
}

int bltCommandHandler(int, char**, std::ostream& out) {
    out << "this command is deprecated, please use 'kov flt' instead\n";
    return 0;
}

}  // namespace

FltRecord::FltRecord(LbaRange const& range, uint32_t partitionNum, Role recordRole)
    : lbaRange(range), partition(partitionNum), role(recordRole), isAlloc(isAllocRole(recordRole)) {}

FltRecord::FltRecord(unsigned long long first, unsigned long long count, uint32_t partitionNum,
                     Role recordRole)
    : FltRecord(LbaRange(first, count), partitionNum, recordRole) {}

// ---- Flt

Flt::Flt(unsigned long lun) : mLun(static_cast<uint32_t>(lun)) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    Add(FltRecord(0, 1, FltRecord::WholeLun, FltRecord::Block0Role));
    Add(FltRecord(1, 63, FltRecord::WholeLun, FltRecord::ApmOrGptRole));
}

void Flt::Add(FltRecord const& given) {
    uint64_t const lunLast = highestLunLba();
    if (given.lbaRange.numBlocks == 0 || given.lbaRange.start > lunLast) {
        if (csTracing(csTraceAllError)) {
            StreamFormatGuard restore(csTraceAllError);
            csTraceAllError << std::dec << "Flt::Add: a record of role " << given.role << " of "
                            << given.lbaRange.numBlocks << " blocks at LBA " << given.lbaRange.start
                            << " watches no block of the LUN; not stored\n";
        }
        return;
    }
    // Blocks past the LUN's end are never written: the record stops there.
    FltRecord record = given;
    record.lbaRange.numBlocks = std::min(given.lbaRange.numBlocks - 1, lunLast - given.lbaRange.start) + 1;
    LbaRange const& range = record.lbaRange;
    auto at = std::find_if(mRecords.begin(), mRecords.end(),
                           [&](FltRecord const& held) { return held.lbaRange.start >= range.start; });
    for (auto same = at; same != mRecords.end() && same->lbaRange.start == range.start; ++same) {
        if (same->lbaRange == range) {
            return;
        }
    }
    mRecords.insert(at, record);
    uint64_t const last = range.GetLastBlock();
    highestLbaInTable = std::max(highestLbaInTable, last);
    uint64_t& ofKind = record.IsAllocRecord() ? highestLbaOfAllocRecord : highestLbaOfMetaRecord;
    ofKind = std::max(ofKind, last);
}

void Flt::RecomputeHighestLbas() {
    highestLbaInTable = highestLbaOfMetaRecord = highestLbaOfAllocRecord = 0;
    bool metaFound = false;
    for (FltRecord const& record : mRecords) {
        uint64_t const last = record.lbaRange.GetLastBlock();
        highestLbaInTable = std::max(highestLbaInTable, last);
        if (record.IsAllocRecord()) {
            highestLbaOfAllocRecord = std::max(highestLbaOfAllocRecord, last);
        } else {
            highestLbaOfMetaRecord = std::max(highestLbaOfMetaRecord, last);
            metaFound = true;
        }
    }
    if (!metaFound) {
        reportUnaryAssertion(__FILE__, __LINE__, "Remove", "i != rlast");
    }
}

template <class Pred>
void Flt::RemoveIf(Pred&& removed) {
    bool highestGone = false;
    for (auto it = mRecords.begin(); it != mRecords.end();) {
        if (!removed(*it)) {
            ++it;
            continue;
        }
        uint64_t const last = it->lbaRange.GetLastBlock();
        highestGone |= last == highestLbaInTable || last == highestLbaOfMetaRecord ||
                       (it->IsAllocRecord() && last == highestLbaOfAllocRecord);
        it = mRecords.erase(it);
    }
    // Only a record that held one of the three maxima can lower it; then the records decide.
    if (highestGone) {
        RecomputeHighestLbas();
    }
}

void Flt::Remove(iterator it) {
    FltRecord const* const target = &*it;
    RemoveIf([target](FltRecord const& record) { return &record == target; });
}

void Flt::RemoveByPartition(unsigned partitionNum, bool alsoEbr) {
    RemoveIf([&](FltRecord const& record) {
        return record.partition == partitionNum &&
               (alsoEbr || record.role != FltRecord::LogPartitionHeaderRole);
    });
}

void Flt::RemoveByRoleAndPartition(FltRecord::Role role, unsigned partitionNum) {
    RemoveIf(
        [&](FltRecord const& record) { return record.partition == partitionNum && record.role == role; });
}

void Flt::RemapByPartition(unsigned oldNum, unsigned newNum, bool alsoEbr) {
    bool const tracing = csTracing(csTraceVrblFlow);
    StreamFormatGuard restore(csTraceVrblFlow);
    if (tracing) {
        csTraceVrblFlow << std::dec << "RemapByPartition old p " << oldNum << " new p " << newNum << "\n";
    }
    for (FltRecord& record : mRecords) {
        if (record.partition != oldNum || (!alsoEbr && record.role == FltRecord::LogPartitionHeaderRole)) {
            continue;
        }
        record.partition = newNum;
        if (tracing) {
            csTraceVrblFlow << "moving record of role " << record.role << " from p " << oldNum << " to "
                            << newNum << "\n";
        }
    }
}

void Flt::LockAndModifyApmOrGptRecord(unsigned long oldCount, unsigned long newCount) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    // Found by role: a host record that starts at LBA 0 or 1 may stand before them in the list.
    auto block0 = FindFirstByRoleAndPartitionNum(FltRecord::Block0Role, FltRecord::WholeLun);
    if (block0 == mRecords.end()) {
        reportBinaryAssertion(__FILE__, __LINE__, "LockAndModifyApmOrGptRecord", "it->role",
                              FltRecord::Unassigned, "asserted to be ", "==", "FltRecord::Block0Role",
                              FltRecord::Block0Role);
    }
    auto it = FindFirstByRoleAndPartitionNum(FltRecord::ApmOrGptRole, FltRecord::WholeLun);
    if (it == mRecords.end()) {
        reportBinaryAssertion(__FILE__, __LINE__, "LockAndModifyApmOrGptRecord", "it->role",
                              FltRecord::Unassigned, "asserted to be ", "==", "FltRecord::ApmOrGptRole",
                              FltRecord::ApmOrGptRole);
    }
    if (it->lbaRange.numBlocks != oldCount) {
        reportBinaryAssertion(__FILE__, __LINE__, "LockAndModifyApmOrGptRecord",
                              "GetHlbaAsUintX(it->lbaRange.numBlocks)", it->lbaRange.numBlocks,
                              "asserted to be ", "==", "oldVal", oldCount);
    }
    it->lbaRange.numBlocks = newCount;
    // The area may grow over later records as well as shrink: the records decide.
    RecomputeHighestLbas();
}

FltRecords Flt::FindAllMatching(LbaRange const& range, bool alloc) const {
    uint64_t const highestOfKind = alloc ? highestLbaOfAllocRecord : highestLbaOfMetaRecord;
    if (highestOfKind > highestLbaInTable) {
        reportBinaryAssertion(
            __FILE__, __LINE__, "FindAllMatching",
            alloc ? "GetHlbaAsUintX(highestLbaOfAllocRecord)" : "GetHlbaAsUintX(highestLbaOfMetaRecord)",
            highestOfKind, "asserted to be ", "<=", "GetHlbaAsUintX(highestLbaInTable)", highestLbaInTable);
    }
    FltRecords found;
    if (range.numBlocks == 0 || range.start > highestOfKind) {
        return found;
    }
    uint64_t const rangeLast = saturatedLastBlock(range);
    for (FltRecord const& record : mRecords) {
        // In order of first LBA: nothing further on can reach back into the range.
        if (record.lbaRange.start > rangeLast) {
            break;
        }
        if (record.IsAllocRecord() != alloc || record.lbaRange.numBlocks == 0 ||
            record.lbaRange.GetLastBlock() < range.start) {
            continue;
        }
        uint64_t const from = std::max(record.lbaRange.start, range.start);
        uint64_t const last = std::min(record.lbaRange.GetLastBlock(), rangeLast);
        FltRecord cut = record;
        cut.lbaRange = LbaRange(from, last - from + 1);
        found.push_back(cut);
    }
    return found;
}

FltRecords Flt::FindAllMatchingMetaRecords(LbaRange const& range) const {
    return FindAllMatching(range, false);
}

FltRecords Flt::FindAllMatchingAllocRecords(LbaRange const& range) const {
    FltRecords found = FindAllMatching(range, true);
    ReplaceExt2VolRecords(found);
    return found;
}

void Flt::ReplaceExt2VolRecords(FltRecords& records) const {
    FilesystemManager const& filesystems = FilesystemManager::GetInstance();
    for (auto it = records.begin(); it != records.end();) {
        if (it->role != FltRecord::Ext2VolRole) {
            ++it;
            continue;
        }
        LbaRange bitmap;
        if (!filesystems.FindExt2Bitmap(mLun, it->partition, it->lbaRange, bitmap)) {
            it = records.erase(it);
            continue;
        }
        it->lbaRange = bitmap;
        it->role = FltRecord::BitmapBlock;
        if (csTracing(csTraceVrblFlow)) {
            csTraceVrblFlow << "ReplaceExt2VolRecords converting record to BitmapBlock role\n";
        }
        ++it;
    }
}

LbaRangesList Flt::FindLBAsByRoleAndPartitionNum(FltRecord::Role role, unsigned partitionNum) const {
    LbaRangesList ranges;
    for (FltRecord const& record : mRecords) {
        if (record.partition != partitionNum) {
            continue;
        }
        if (record.role == role) {
            ranges.push_back(record.lbaRange);
        } else if (!ranges.empty()) {
            break;
        }
    }
    return ranges;
}

Flt::const_iterator Flt::FindFirstByRoleAndPartitionNum(FltRecord::Role role, unsigned partitionNum) const {
    return std::find_if(mRecords.begin(), mRecords.end(), [&](FltRecord const& record) {
        return record.partition == partitionNum && record.role == role;
    });
}

Flt::iterator Flt::FindFirstByRoleAndPartitionNum(FltRecord::Role role, unsigned partitionNum) {
    return std::find_if(mRecords.begin(), mRecords.end(), [&](FltRecord const& record) {
        return record.partition == partitionNum && record.role == role;
    });
}

Flt::const_iterator Flt::FindPartitionLowerBound(unsigned partitionNum) const {
    return std::find_if(mRecords.begin(), mRecords.end(),
                        [&](FltRecord const& record) { return record.partition == partitionNum; });
}

Flt::const_iterator Flt::FindPartitionUpperBound(unsigned partitionNum) const {
    auto last = std::find_if(mRecords.rbegin(), mRecords.rend(),
                             [&](FltRecord const& record) { return record.partition == partitionNum; });
    return last == mRecords.rend() ? mRecords.end() : last.base();
}

// ---- FltContainer

// The container is never destroyed: tasks may ask it until the process ends.
FltContainer& FltContainer::GetInstance() {
    static ConsoleCommand fltCommand("flt", "show all current FLTs", fltCommandHandler);
    static ConsoleCommand bltCommand("blt", "now deprecated", bltCommandHandler);
    static FltContainer* const instance = new FltContainer;
    return *instance;
}

Flt const* FltContainer::Find(unsigned long lun) const {
    if (lun > 0xFFFFFFFF) {
        return nullptr;
    }
    auto it = mFlts.find(static_cast<uint32_t>(lun));
    return it == mFlts.end() ? nullptr : it->second.get();
}

bool FltContainer::HasFlt(unsigned long lun) const {
    return Find(lun) != nullptr;
}

Flt const& FltContainer::GetFlt(unsigned long lun) const {
    Flt const* table = Find(lun);
    if (table == nullptr) {
        reportPtrAssertion(__FILE__, __LINE__, "GetFlt", "flt", table, "asserted to be ", "!=", "NULL",
                           nullptr);
    }
    return *table;
}

Flt& FltContainer::GetFlt(unsigned long lun) {
    return const_cast<Flt&>(static_cast<FltContainer const&>(*this).GetFlt(lun));
}

void FltContainer::LockAndAddFlt(unsigned long lun) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    mFlts[static_cast<uint32_t>(lun)] = std::make_unique<Flt>(lun);
}

void FltContainer::LockAndRemoveFlt(unsigned long lun) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    mFlts.erase(static_cast<uint32_t>(lun));
}

bool FltContainer::IsLbaInFlt(unsigned long lun, unsigned partitionNum, unsigned long long const& lba,
                              FltRecord::Role role) const {
    LockObject::ExclusiveLockInstance hold(&mLock);
    Flt const* table = Find(lun);
    if (table == nullptr) {
        return false;
    }
    SharedLockInstance<Flt const> tableHold(*table);
    auto it = table->FindFirstByRoleAndPartitionNum(role, partitionNum);
    return it != table->End() && it->lbaRange.start == lba;
}

void DisplayFltDiagnostics(std::ostream& out) {
    FltContainer& container = FltContainer::GetInstance();
    CATManager* const cat = CATManager::GetInstance();
    SharedLockInstance<FltContainer> hold(container);
    out << "showing FLTs for all active LUNs\n";
    for (unsigned long lun = 0; lun < cat->GetNumLuns(); ++lun) {
        if (!cat->GetCATLookupTable()->HasLunBeenUsed(lun) || !container.HasFlt(lun)) {
            continue;
        }
        Flt const& table = container.GetFlt(lun);
        // The table's own lock too: the monitor changes a table under that lock alone.
        SharedLockInstance<Flt const> tableHold(table);
        out << "Lun " << std::dec << lun << "\n" << table;
    }
    out << "done\n";
}

// ---- printing

std::ostream& operator<<(std::ostream& out, FltRecord::Role role) {
    static char const* const names[] = {"Unassigned",
                                        "Block0Role",
                                        "ApmOrGptRole",
                                        "LogPartitionHeaderRole",
                                        "PartitionBootSectorRole",
                                        "VolumeHeaderRole",
                                        "PrimaryFatRole",
                                        "BitmapRecordRole",
                                        "Ext2/3 Vol Role",
                                        "BitmapBlock",
                                        "Ext2/3 GDT Role"};
    return out << (role < std::size(names) ? names[role] : "unrecognised");
}

std::ostream& operator<<(std::ostream& out, FltRecord const& record) {
    StreamFormatGuard restore(out);
    out << std::dec << std::right << "LBA " << std::setw(10) << record.lbaRange.start << " blocks "
        << std::setw(12) << record.lbaRange.numBlocks << " partition " << std::setw(2)
        << static_cast<int32_t>(record.partition) << " " << record.role << "\n";
    return out;
}

std::ostream& operator<<(std::ostream& out, Flt const& table) {
    for (auto it = table.Begin(); it != table.End(); ++it) {
        out << *it;
    }
    StreamFormatGuard restore(out);
    out << std::dec << "Highest LBA in table " << table.GetHighestLbaInTable() << " highest meta record "
        << table.GetHighestLbaOfMetaRecord() << " highest alloc record " << table.GetHighestLbaOfAllocRecord()
        << "\n";
    return out;
}
