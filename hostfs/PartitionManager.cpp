#include "hostfs/PartitionManager.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>

#include "cat/CATManager.h"
#include "hostfs/ApmAccessor.h"
#include "hostfs/GptAccessor.h"
#include "hostfs/MptAccessor.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/DrivePackInfo.h"
#include "util/StreamFormatGuard.h"

namespace {

template <class Accessor>
struct SchemeOf;
template <>
struct SchemeOf<MptAccessor> {
    static constexpr PartitionScheme value = PartitionScheme_Mpt;
    static constexpr char const* name = "PartitionScheme_Mpt";
};
template <>
struct SchemeOf<GptAccessor> {
    static constexpr PartitionScheme value = PartitionScheme_Gpt;
    static constexpr char const* name = "PartitionScheme_Gpt";
};
template <>
struct SchemeOf<ApmAccessor> {
    static constexpr PartitionScheme value = PartitionScheme_Apm;
    static constexpr char const* name = "PartitionScheme_Apm";
};

// The highest LBA of every LUN of the loaded pack; without a pack nothing bounds the answers.
uint64_t highestLunLba() {
    return SystemDrivePackInfo.mMaxLBASet ? SystemDrivePackInfo.mMaxLBA
                                          : std::numeric_limits<uint64_t>::max();
}

int partitionsCommandHandler(int, char**, std::ostream& out) {
    DisplayPartitions(out);
    return 0;
}

}  // namespace

// The manager is never destroyed: tasks may ask it until the process ends.
PartitionManager& PartitionManager::GetInstance() {
    static ConsoleCommand partitionsCommand("partitions", "display the partition table",
                                            partitionsCommandHandler);
    static PartitionManager* const instance = new PartitionManager;
    return *instance;
}

PartitionManager::PartitionManager() = default;

StatusCode PartitionManager::LoadDiskPack() {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    store.clear();
    store.resize(CATManager::GetInstance()->GetNumLuns());
    return StatusCode::Success;
}

// ---- the neutral queries

AbstractPtAccessor const* PartitionManager::Find(unsigned long lun) const {
    return lun < store.size() ? store[lun].get() : nullptr;
}

unsigned PartitionManager::TotalPartitions() const {
    unsigned total = 0;
    for (auto const& table : store) {
        total += table != nullptr ? table->GetNumPartitions() : 0;
    }
    return total;
}

LbaRange PartitionManager::Extent(AbstractPtAccessor const& table, unsigned partitionNum) const {
    // An MBR accessor answers only for a partition that is there.
    if (table.GetScheme() == PartitionScheme_Mpt && !table.IsPartitionPresent(partitionNum)) {
        return {};
    }
    uint64_t const first = table.GetFirstBlockOfPartition(partitionNum);
    uint64_t const count = table.GetNumBlocksInPartition(partitionNum);
    uint64_t const highest = highestLunLba();
    if (first > highest) {
        return {};
    }
    // Cut at the highest LBA without forming first + count, which may wrap.
    return {first, count == 0 ? 0 : std::min(count - 1, highest - first) + 1};
}

unsigned PartitionManager::GetNumPartitions(unsigned long lun) const {
    LockObject::SharedLockInstance hold(&lPartitionMLock);
    AbstractPtAccessor const* table = Find(lun);
    return table != nullptr ? table->GetNumPartitions() : 0;
}

unsigned PartitionManager::GetNumPartitions() const {
    LockObject::SharedLockInstance hold(&lPartitionMLock);
    return TotalPartitions();
}

PartitionScheme PartitionManager::GetPartitionScheme(unsigned long lun) const {
    LockObject::SharedLockInstance hold(&lPartitionMLock);
    AbstractPtAccessor const* table = Find(lun);
    return table != nullptr ? table->GetScheme() : PartitionScheme_NoScheme;
}

bool PartitionManager::IsPartitionPresent(unsigned long lun, unsigned partitionNum) const {
    LockObject::SharedLockInstance hold(&lPartitionMLock);
    AbstractPtAccessor const* table = Find(lun);
    return table != nullptr && table->IsPartitionPresent(partitionNum) &&
           table->GetFirstBlockOfPartition(partitionNum) <= highestLunLba();
}

unsigned long long PartitionManager::GetFirstBlockOfPartition(unsigned long lun,
                                                              unsigned partitionNum) const {
    LockObject::SharedLockInstance hold(&lPartitionMLock);
    AbstractPtAccessor const* table = Find(lun);
    return table != nullptr ? Extent(*table, partitionNum).start : 0;
}

unsigned long long PartitionManager::GetNumBlocksInPartition(unsigned long lun, unsigned partitionNum) const {
    LockObject::SharedLockInstance hold(&lPartitionMLock);
    AbstractPtAccessor const* table = Find(lun);
    return table != nullptr ? Extent(*table, partitionNum).numBlocks : 0;
}

bool PartitionManager::IsApmRecordPresent(unsigned long lun, unsigned partitionNum) const {
    LockObject::SharedLockInstance hold(&lPartitionMLock);
    AbstractPtAccessor const* table = Find(lun);
    return table != nullptr && table->GetScheme() == PartitionScheme_Apm &&
           static_cast<ApmAccessor const*>(table)->IsApmRecordPresent(partitionNum);
}

// ---- the caller's contract of the table operations

AbstractPtAccessor const* PartitionManager::TableOf(unsigned long lun, char const* function) const {
    if (!(store.size() > lun)) {
        reportBinaryAssertion(__FILE__, __LINE__, function, "store.size()", store.size(), "asserted to be ",
                              ">", "lun", lun);
    }
    return store[lun].get();
}

template <class Accessor>
Accessor& PartitionManager::Table(unsigned long lun, char const* function) const {
    AbstractPtAccessor const* table = TableOf(lun, function);
    if (table == nullptr) {
        reportPtrAssertion(__FILE__, __LINE__, function, "store[lun]", table, "asserted to be ", "!=", "NULL",
                           nullptr);
    }
    if (table->GetScheme() != SchemeOf<Accessor>::value) {
        reportBinaryAssertion(__FILE__, __LINE__, function, "store[lun]->GetScheme()", table->GetScheme(),
                              "asserted to be ", "==", SchemeOf<Accessor>::name, SchemeOf<Accessor>::value);
    }
    return *static_cast<Accessor*>(store[lun].get());
}

void PartitionManager::RequireNoTable(unsigned long lun, char const* function) const {
    AbstractPtAccessor const* table = TableOf(lun, function);
    if (table != nullptr) {
        reportPtrAssertion(__FILE__, __LINE__, function, "store[lun]", table, "asserted to be ", "==", "NULL",
                           nullptr);
    }
}

// ---- MBR

void PartitionManager::AddMpt(unsigned long lun, Mpt const& mpt) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    RequireNoTable(lun, "AddMpt");
    store[lun] = std::make_unique<MptAccessor>(mpt);
}

void PartitionManager::UpdateMpt(unsigned long lun, Mpt const& mpt) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<MptAccessor>(lun, "UpdateMpt").UpdateMpt(mpt);
}

void PartitionManager::RemoveMpt(unsigned long lun) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<MptAccessor>(lun, "RemoveMpt");
    store[lun].reset();
}

Mpt const& PartitionManager::GetMpt(unsigned long lun) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetMpt").GetMpt();
}

void PartitionManager::AddPriMptRecord(unsigned long lun, unsigned priPartitionNum, MptRecord const& record) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<MptAccessor>(lun, "AddPriMptRecord").AddPriMptRecord(priPartitionNum, record);
}

void PartitionManager::UpdatePriMptRecord(unsigned long lun, unsigned priPartitionNum,
                                          MptRecord const& record) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<MptAccessor>(lun, "UpdatePriMptRecord").UpdatePriMptRecord(priPartitionNum, record);
}

void PartitionManager::RemovePriMptRecord(unsigned long lun, unsigned priPartitionNum) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<MptAccessor>(lun, "RemovePriMptRecord").RemovePriMptRecord(priPartitionNum);
}

MptRecord const& PartitionManager::GetPriMptRecord(unsigned long lun, unsigned priPartitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetPriMptRecord").GetPriMptRecord(priPartitionNum);
}

bool PartitionManager::IsMptPriPartitionPresent(unsigned long lun, unsigned priPartitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "IsMptPriPartitionPresent").IsPriPartitionPresent(priPartitionNum);
}

unsigned PartitionManager::GetNumMptPriPartitions(unsigned long lun) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetNumMptPriPartitions").GetNumPriRecords();
}

unsigned long long PartitionManager::GetFirstBlockOfMptPriPartition(unsigned long lun,
                                                                    unsigned priPartitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetFirstBlockOfMptPriPartition")
        .GetFirstBlockOfPriPartition(priPartitionNum);
}

unsigned long long PartitionManager::GetFirstBlockOfExtendedPartition(unsigned long lun) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetFirstBlockOfExtendedPartition").GetFirstBlockOfExtendedPartition();
}

unsigned PartitionManager::GetPartitionNumFromMptPri(unsigned long lun, unsigned priPartitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetPartitionNumFromMptPri").GetPartitionNumFromPri(priPartitionNum);
}

void PartitionManager::AddLogMpt(unsigned long lun, Mpt const& mpt, unsigned mptNum) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<MptAccessor>(lun, "AddLogMpt").AddLogMpt(mpt, mptNum);
}

void PartitionManager::UpdateLogMpt(unsigned long lun, Mpt const& mpt, unsigned mptNum) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<MptAccessor>(lun, "UpdateLogMpt").UpdateLogMpt(mpt, mptNum);
}

void PartitionManager::RemoveLogMpt(unsigned long lun, unsigned mptNum) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<MptAccessor>(lun, "RemoveLogMpt").RemoveLogMpt(mptNum);
}

Mpt const& PartitionManager::GetLogMpt(unsigned long lun, unsigned mptNum) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetLogMpt").GetLogMpt(mptNum);
}

bool PartitionManager::IsLogMptPresent(unsigned long lun, unsigned mptNum) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return mptNum < Table<MptAccessor>(lun, "IsLogMptPresent").GetNumLogMpts();
}

unsigned PartitionManager::GetNumLogMpts(unsigned long lun) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetNumLogMpts").GetNumLogMpts();
}

unsigned PartitionManager::GetNumOfFirstLogPartition(unsigned long lun) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<MptAccessor>(lun, "GetNumOfFirstLogPartition").GetNumOfFirstLogPartition();
}

// ---- GPT

void PartitionManager::AddGpt(unsigned long lun, GptHeader const& header) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    RequireNoTable(lun, "AddGpt");
    store[lun] = std::make_unique<GptAccessor>(header);
}

void PartitionManager::AddGpt(unsigned long lun, GptRecord const& record) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    RequireNoTable(lun, "AddGpt");
    store[lun] = std::make_unique<GptAccessor>(record);
}

void PartitionManager::RemoveGpt(unsigned long lun) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<GptAccessor>(lun, "RemoveGpt");
    store[lun].reset();
}

unsigned long PartitionManager::GetNumBlocksInGpt(unsigned long lun) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<GptAccessor>(lun, "GetNumBlocksInGpt");
    return GptHeader::NumBlocksInTable;
}

void PartitionManager::UpdateGptHeader(unsigned long lun, GptHeader const& header) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<GptAccessor>(lun, "UpdateGptHeader").UpdateGptHeader(header);
}

GptRecord const& PartitionManager::GetGptRecord(unsigned long lun, unsigned partitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<GptAccessor>(lun, "GetGptRecord").GetGptRecord(partitionNum);
}

void PartitionManager::AddGptRecord(unsigned long lun, unsigned partitionNum, GptRecord const& record) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<GptAccessor>(lun, "AddGptRecord").AddGptRecord(partitionNum, record);
}

void PartitionManager::RemoveGptRecord(unsigned long lun, unsigned partitionNum, bool noShuffle) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<GptAccessor>(lun, "RemoveGptRecord").RemoveGptRecord(partitionNum, noShuffle);
}

void PartitionManager::UpdateGptRecord(unsigned long lun, unsigned partitionNum, GptRecord const& record) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<GptAccessor>(lun, "UpdateGptRecord").UpdateGptRecord(partitionNum, record);
}

// ---- Apple partition map

void PartitionManager::AddApm(unsigned long lun, unsigned partitionNum, ApmRecord const& record) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    RequireNoTable(lun, "AddApm");
    store[lun] = std::make_unique<ApmAccessor>(partitionNum, record);
}

void PartitionManager::RemoveApm(unsigned long lun) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<ApmAccessor>(lun, "RemoveApm");
    store[lun].reset();
}

unsigned long PartitionManager::GetNumBlocksInApm(unsigned long lun) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<ApmAccessor>(lun, "GetNumBlocksInApm").GetNumBlocksInMap();
}

ApmRecord const& PartitionManager::GetApmRecord(unsigned long lun, unsigned partitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    return Table<ApmAccessor>(lun, "GetApmRecord").GetApmRecord(partitionNum);
}

void PartitionManager::AddApmRecord(unsigned long lun, unsigned partitionNum, ApmRecord const& record) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<ApmAccessor>(lun, "AddApmRecord").AddApmRecord(partitionNum, record);
}

void PartitionManager::RemoveApmRecord(unsigned long lun, unsigned partitionNum, bool noShuffle) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<ApmAccessor>(lun, "RemoveApmRecord").RemoveApmRecord(partitionNum, noShuffle);
}

void PartitionManager::UpdateApmRecord(unsigned long lun, unsigned partitionNum, ApmRecord const& record) {
    LockObject::ExclusiveLockInstance hold(&lPartitionMLock);
    Table<ApmAccessor>(lun, "UpdateApmRecord").UpdateApmRecord(partitionNum, record);
}

// ---- printing

void PartitionManager::Dump(std::ostream& out) const {
    LockObject::SharedLockInstance hold(&lPartitionMLock);
    StreamFormatGuard restore(out);
    out << std::dec << "host partition data\n"
        << "total number of partitions known " << TotalPartitions() << "\n";
    for (size_t lun = 0; lun < store.size(); ++lun) {
        if (store[lun] != nullptr) {
            out << "lun " << lun << "\n";
            store[lun]->Dump(out);
        }
    }
}

void DisplayPartitions(std::ostream& out) {
    PartitionManager const& manager = PartitionManager::GetInstance();
    out << "showing all partition tables\n";
    manager.Dump(out);
    out << "done\n";
}
