// The monitor's pack load: its stored structures loaded, then every LUN's picture (partition
// tables, volumes, where their maps lie) read back from the LUN's own blocks through the LUN
// accessor, by host LBA, and reconciled with what the store kept: alignment adjustments of
// partitions that start where they did are reused, AST ranges no partition confirms go to the DST,
// bitmaps no volume claims are dropped.
//
// The tables read are the host's, as the runtime parsers take them: a master table in any slot
// order and with gaps, entries with no blocks, past the LUN or over an earlier one left out; an
// extended chain of at most 63 headers that never loops; an Apple map of at most 63 entries
// whatever count its first entry gives; GPT entries checked like MBR ones. On the loading task,
// before the host transport is enabled.
#include <cstring>
#include <list>
#include <ostream>
#include <string>

#include "cat/CATManager.h"
#include "host/LuAccessor.h"
#include "hostfs/ApmRecord.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionManager.h"
#include "services/IOTracker.h"
#include "snoop/AbubContainer.h"
#include "snoop/AlignmentManager.h"
#include "snoop/AllocatedSpaceTable.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/CsTraceLine.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/MonitorSupport.h"
#include "snoop/SharedStructuresHold.h"
#include "snoop/VolumeParsers.h"
#include "util/DataAssert.h"
#include "util/Diagnostics.h"
#include "util/LbaRange.h"

namespace {

constexpr unsigned long kBlockBytes = 512;
constexpr unsigned kSlots = 4;
constexpr unsigned kApmEntries = ApmRecord::NumBlocksNormallyInMap;
constexpr unsigned kGptEntriesPerBlock = 4;
constexpr unsigned kDiagsSafety = 50;
// Above any partition number a table of the model can give (128 GPT entries, 4 + 63 MBR ones).
constexpr unsigned kPartitionNumbers = 256;

// One host block of the LUN at a host LBA.
template <class View>
StatusCode readBlock(unsigned long lun, unsigned long long lba, View& view) {
    static_assert(sizeof(View) <= kBlockBytes);
    uint8_t block[kBlockBytes];
    DataBuffer buffer{uint32_t(kBlockBytes), block};
    StatusCode const status = LuAccessor(lun).Read(buffer, lba);
    if (status == StatusCode::Success) {
        std::memcpy(static_cast<void*>(&view), block, sizeof view);
    }
    return status;
}

bool isApmPartition(ApmRecord const& entry) {
    return entry.IsValidEntry() && !entry.IsFreeSpace() && !entry.HasApmFormat();
}

bool isFailure(StatusCode status) {
    return status != StatusCode::Success && status != StatusCode::CS_HostMetadataNotFound;
}

DeallocatedSpaceTable* dstOf(unsigned long lun) {
    return DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(lun);
}

// Why a partition of the table cannot be taken (past the LUN, no blocks, over another partition of
// the model), or null.
char const* unusablePartition(unsigned long lun, unsigned p, unsigned long long first,
                              unsigned long long count) {
    if (char const* const why = unusableRange(first, count)) {
        return why;
    }
    return otherPartitionOverlapping(lun, p, LbaRange(first, count)) >= 0 ? "overlaps another partition"
                                                                          : nullptr;
}

}  // namespace

StatusCode BitmapBlockUpdatesMonitor::LoadDiskPack() {
    markPackLoadInProgress(true);
    if (StatusCode const status = mAbubContainer->LoadDiskPack(); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error loading abub container. code ", status);
        return status;
    }
    if (StatusCode const status = mPartitionManager->LoadDiskPack(); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error: could not load partition manager. code ", status);
        return status;
    }
    if (StatusCode const status = mAlignmentManager->LoadDiskPack(); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error: could not load alignment mgr. code ", status);
        return status;
    }
    if (StatusCode const status = mAst->LoadDiskPack(); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error: could not load allocated space table. code ", status);
        return status;
    }
    // One handler for the process: a handler lives until the process ends, so one per load would
    // grow the list without bound.
    static DiagnosticHandler const diagnostics(ClusterScavengerDiags, kDiagsSafety);

    CATManager* const cat = CATManager::GetInstance();
    unsigned long loaded = 0;
    unsigned long unused = 0;
    StatusCode lun0 = StatusCode::Success;
    for (unsigned long lun = 0; lun < CATManager::MaxLunSupported; ++lun) {
        if (!cat->GetCATLookupTable()->HasLunBeenUsed(lun)) {
            mustSucceed(LoadNullLun(lun));  // always Success
            ++unused;
            continue;
        }
        StatusCode const status = LoadLun(lun);
        if (status == StatusCode::Success) {
            ++loaded;
        } else if (lun == 0) {
            lun0 = status;
        }
    }
    {
        IOTracker iot(IOTracker::ReadOnly);
        {
            ExtendedLockInstance<AbubContainer> hold(mAbubContainer, iot);
            // An area not freed on the disks is only unused space; the index heals at its next write.
            (void)mAbubContainer->RemoveUnloadedRecords(iot);
        }
        // Refused, the freed areas and the version stay stale in the index until its next write.
        (void)iot.commit();
    }
    markPackLoadInProgress(false);
    bool const anyUsed = unused < CATManager::MaxLunSupported;
    return anyUsed && loaded == 0 ? lun0 : StatusCode::Success;
}

// The DST commits in a transaction of its own: one the store lacks is added to the index under the
// index lock, which comes after the AST's, so it must not stay held into the load's transaction.
void BitmapBlockUpdatesMonitor::newLunTables(unsigned long lun) {
    forgetVolumes(lun);
    mAst->ClearMarks(lun);
    IOTracker iot(IOTracker::ReadOnly);
    mFltContainer->LockAndAddFlt(lun);
    mDstContainer->LockAndAddDeallocatedSpaceTable(lun, iot);
    // Refused, a new DST is stale in the store: its index bit heals at the next index write, and an
    // empty table loses nothing.
    (void)iot.commit();
}

void BitmapBlockUpdatesMonitor::forgetVolumes(unsigned long lun) {
    for (unsigned p = 0; p < kPartitionNumbers; ++p) {
        (void)mFilesystemManager->Remove(lun, p);  // false only when there was no volume
    }
}

StatusCode BitmapBlockUpdatesMonitor::LoadNullLun(unsigned long lun) {
    csTraceLine(csTraceVrbmFlow, "LoadNullLun", " lun ", lun, " ");
    newLunTables(lun);
    return StatusCode::Success;
}

StatusCode BitmapBlockUpdatesMonitor::LoadLun(unsigned long lun) {
    newLunTables(lun);
    IOTracker iot(IOTracker::ReadOnly);
    StatusCode status = StatusCode::Success;
    {
        SharedStructuresHold hold(shared(), lun, iot);
        DATA_ASSERT_BINARY(mPartitionManager->GetPartitionScheme(lun), ==, PartitionScheme_NoScheme);
        Block0 found = Block0::Done;
        status = loadBlock0(lun, iot, found);
        if (status == StatusCode::Success && found == Block0::SeeBlock1) {
            status = loadBlock1(lun, iot);
        }
        if (status == StatusCode::Success && found == Block0::Unparsed) {
            // Nothing on the LUN was read, so nothing confirms its AST ranges: they are kept
            // rather than handed to the scavenger.
            csTraceLine(csTraceVrbmFlow, "LoadLun", " lun ", lun, " ", "not parsed: its AST ranges are kept");
            status = mAlignmentManager->SynchroniseStore(lun);
        } else if (status == StatusCode::Success) {
            status = SynchroniseMetaData(lun, iot);
        }
    }
    if (StatusCode const committed = iot.commitIfDirty(); committed != StatusCode::Success) {
        // What the load wrote stays stale in the store until each part's next write.
        csTraceLine(csTraceAllError, "LoadLun", " lun ", lun, " not committed, code ", committed);
        status = firstFailure(status, committed);
    }
    mAbubContainer->LockAndEraseAbub(iot);
    return status;
}

// Block 0: an MBR (done unless it is a protective one), or a device descriptor of big blocks (the
// LUN unparsed).
StatusCode BitmapBlockUpdatesMonitor::loadBlock0(unsigned long lun, IOTracker& iot, Block0& found) {
    found = Block0::SeeBlock1;
    csTraceLine(csTraceVrbmFlow, "loading block 0 of lun ", lun, " to check for MBR");
    MasterBootRecord mbr;
    if (StatusCode const status = readBlock(lun, 0, mbr); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "LoadLun", " lun ", lun, " ", ": read of LBA 0 failed. status code ",
                    status);
        return StatusCode::ReadError;
    }
    if (mbr.IsPartitionTableSector()) {
        Mpt const& table = mbr.GetMpt();
        if (table.GetNumPartitions() == 0) {
            csTraceLine(csTraceVrbmFlow, "LoadLun", " lun ", lun, " ",
                        "lun appears to contain no partitions");
            found = Block0::Done;
            return StatusCode::Success;
        }
        csTraceLine(csTraceVrbmFlow, "LoadLun", " lun ", lun, " ", "block 0 is an MBR with partitions");
        if (!table.HasGptPartition()) {
            found = Block0::Done;
            return LoadMpt(lun, table, iot);
        }
        csTraceLine(csTraceVrbmFlow, "looks like a legacy MBR for a GPT scheme");
    }
    AppleDeviceDescriptor descriptor;
    std::memcpy(static_cast<void*>(&descriptor), static_cast<void const*>(&mbr), sizeof descriptor);
    if (descriptor.IsFormatted() && descriptor.GetBlockSize() > kBlockBytes) {
        ClusterScavenger::GetInstance()->Stop();
        mLunsWithBigBlocks.insert(lun);
        postCsEvent("CS: found device descriptor with block size " +
                    std::to_string(descriptor.GetBlockSize()) + " on lun " + std::to_string(lun) +
                    " : disabling scavenger\n");
        found = Block0::Unparsed;
    }
    return StatusCode::Success;
}

// Block 1: the first entry of an Apple map or a GPT header.
StatusCode BitmapBlockUpdatesMonitor::loadBlock1(unsigned long lun, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "loading block 1 of lun ", lun, " to check for APM or GPT");
    uint8_t block[kBlockBytes];
    DataBuffer buffer{uint32_t(kBlockBytes), block};
    if (StatusCode const status = LuAccessor(lun).Read(buffer, 1); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "LoadLun", " lun ", lun, " ", ": read of LBA 1 failed. status code ",
                    status);
        return StatusCode::ReadError;
    }
    ApmRecord entry;
    std::memcpy(static_cast<void*>(&entry), block, sizeof entry);
    if (entry.IsFormatted()) {
        csTraceLine(csTraceVrbmFlow, "LoadLun", " lun ", lun, " ", "APM found at block 1");
        return LoadApm(lun, entry, iot);
    }
    GptHeader header;
    std::memcpy(static_cast<void*>(&header), block, sizeof header);
    if (header.IsFormatted()) {
        csTraceLine(csTraceVrbmFlow, "LoadLun", " lun ", lun, " ", "GPT found at block 1");
        return LoadGpt(lun, header, iot);
    }
    return StatusCode::Success;
}

StatusCode BitmapBlockUpdatesMonitor::SynchroniseMetaData(unsigned long lun, IOTracker& iot) {
    StatusCode const aligned = mAlignmentManager->SynchroniseStore(lun);
    std::list<LbaRange> removed;
    StatusCode const swept = mAst->RemoveAllInvalidRanges(lun, iot, removed);
    if (DeallocatedSpaceTable* const dst = dstOf(lun); dst != nullptr && !removed.empty()) {
        iot.setReadWrite();
        dst->AddLbaRanges(removed, iot);
    }
    return aligned != StatusCode::Success ? aligned : swept;
}

template <class Record>
StatusCode BitmapBlockUpdatesMonitor::loadPartitionAndVolume(unsigned long lun, unsigned int p,
                                                             Record const& record, IOTracker& iot,
                                                             bool logical) {
    if (mLife.LoadPartition<Record>(lun, p, record, iot, logical) != PartitionLifeCycle::PartitionSupported) {
        return StatusCode::Success;
    }
    StatusCode const status = mVolumes.LoadVolume<Record>(lun, p, record, iot, logical);
    if (isFailure(status)) {
        csTraceLine(csTraceAllError, "volume load status not good: ", status);
        return status;
    }
    return StatusCode::Success;
}

// ---- MBR and its extended chain

StatusCode BitmapBlockUpdatesMonitor::LoadMpt(unsigned long lun, Mpt const& mpt, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    mMbr.AddMpt(lun, Mpt());
    pm.UpdateMpt(lun, mpt);
    Mpt const usable = mMbr.usableEntries(lun, mpt);
    StatusCode answer = StatusCode::Success;
    // Every slot is held, empty ones too, so a slot's number is its position as at run time.
    for (unsigned s = 0; s < kSlots; ++s) {
        MptRecord const& record = usable.GetMptRecord(s);
        pm.AddPriMptRecord(lun, s, record);
        if (!record.IsInUse()) {
            continue;
        }
        StatusCode const status =
            record.IsExtended()
                ? LoadLogicalMpt(lun, s, 0, record, iot)
                : loadPartitionAndVolume(lun, pm.GetPartitionNumFromMptPri(lun, s), record, iot, false);
        if (isFailure(status)) {
            answer = status;
        }
    }
    return answer;
}

StatusCode BitmapBlockUpdatesMonitor::LoadLogicalMpt(unsigned long lun, unsigned int p,
                                                     unsigned long long const& base, MptRecord const& record,
                                                     IOTracker& iot) {
    unsigned long long const h = base + record.GetFirstBlockOfPartition();
    csTraceLine(csTraceVrbmFlow, "LoadLogicalMpt", " lun ", lun, " partition ", p, " ", " lba ", h);
    // A header outside the extended partition, already in the chain or past the 63rd ends it here.
    if (!mMbr.SetLogicalMptLocation(lun, p, base, record, iot, true, MbrUpdateParser::AlignmentPolicy_Load)) {
        return StatusCode::Success;
    }
    MasterBootRecord sector;
    if (StatusCode const status = readBlock(lun, h, sector); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "LoadLogicalMpt", " lun ", lun, " partition ", p, " ", ": read of LBA ",
                    h, " failed. status code ", status);
        return status;
    }
    if (!sector.IsPartitionTableSector()) {
        csTraceLine(csTraceVrbmFlow, "LoadLogicalMpt", "header is not formatted");
        return StatusCode::Success;
    }
    csTraceLine(csTraceVrbmFlow, "LoadLogicalMpt", "header is formatted");
    return loadLogicalTable(lun, p, mMbr.usableLogicalTable(lun, p, h, sector.GetMpt()), iot);
}

StatusCode BitmapBlockUpdatesMonitor::loadLogicalTable(unsigned long lun, unsigned int p, Mpt const& table,
                                                       IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    pm.UpdateLogMpt(lun, table, p - pm.GetNumOfFirstLogPartition(lun));
    MptRecord const& logical = table.GetMptRecord(0);
    if (!logical.IsInUse()) {
        return StatusCode::Success;
    }
    unsigned long long const b = pm.GetFirstBlockOfExtendedPartition(lun);
    if (logical.IsExtended()) {
        // The link stands in record 0: it is the chain's only way on (record 1 would take the
        // same number).
        return LoadLogicalMpt(lun, p + 1, b, logical, iot);
    }
    StatusCode const volume = loadPartitionAndVolume(lun, p, logical, iot, true);
    StatusCode const chain = table.IsPartitionPresent(1)
                                 ? LoadLogicalMpt(lun, p + 1, b, table.GetMptRecord(1), iot)
                                 : StatusCode::Success;
    return volume != StatusCode::Success ? volume : chain;
}

// ---- Apple partition map

StatusCode BitmapBlockUpdatesMonitor::LoadApm(unsigned long lun, ApmRecord const& first, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    unsigned long const n = first.GetNumBlocksInMap();
    if (n > kApmEntries) {
        csTraceLine(csTraceAllError, "LoadApm", " lun ", lun, " ", "map of ", n,
                    " entries is more than the 63 the model holds, not loaded");
        return StatusCode::Success;
    }
    // The model holds the map through its first entry, so one it cannot take leaves the map
    // unloaded, as the runtime parser leaves it: held, that entry would later be removed as a
    // partition, giving back blocks the model never took.
    if (isApmPartition(first)) {
        if (char const* const why = unusablePartition(lun, 0, first.GetFirstBlockOfPartition(),
                                                      first.GetNumBlocksInPartition())) {
            csTraceLine(csTraceAllError, "LoadApm", " lun ", lun, " entry 0 ", why,
                        ", ignored: map not loaded");
            return StatusCode::Success;
        }
    }
    mMapArea.AddApm(lun, 0, first);
    StatusCode answer = StatusCode::Success;
    // The first entry is followed like the others, as the runtime parser adds it.
    if (isApmPartition(first)) {
        if (StatusCode const status = loadPartitionAndVolume(lun, 0, first, iot, false); isFailure(status)) {
            answer = status;
        }
    }
    for (unsigned i = 1; i < n; ++i) {
        unsigned long long const lba = ApmRecord::GetLba(i);
        ApmRecord entry;
        if (StatusCode const status = readBlock(lun, lba, entry); status != StatusCode::Success) {
            csTraceLine(csTraceAllError, "LoadApm", " lun ", lun, " ", ": read of LBA ", lba,
                        " failed. status code ", status);
            answer = status;
            continue;
        }
        if (!entry.IsFormatted()) {
            continue;
        }
        if (isApmPartition(entry)) {
            if (char const* const why = unusablePartition(lun, i, entry.GetFirstBlockOfPartition(),
                                                          entry.GetNumBlocksInPartition())) {
                csTraceLine(csTraceAllError, "LoadApm", " lun ", lun, " entry ", i, " ", why, ", ignored");
                continue;
            }
        }
        pm.AddApmRecord(lun, i, entry);
        if (isApmPartition(entry)) {
            if (StatusCode const status = loadPartitionAndVolume(lun, i, entry, iot, false);
                isFailure(status)) {
                answer = status;
            }
        }
    }
    return answer;
}

// ---- GPT

StatusCode BitmapBlockUpdatesMonitor::LoadGpt(unsigned long lun, GptHeader const& header, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    mMapArea.AddGpt(lun, header);
    StatusCode answer = StatusCode::Success;
    for (unsigned long b = 0; b < pm.GetNumBlocksInGpt(lun); ++b) {
        unsigned long long const lba = GptHeader::ExpectedLbaOfFirstRecord + b;
        GptRecord entries[kGptEntriesPerBlock];
        static_assert(sizeof entries == kBlockBytes);
        if (StatusCode const status = readBlock(lun, lba, entries); status != StatusCode::Success) {
            csTraceLine(csTraceAllError, "LoadGpt", " lun ", lun, " ", ": read of LBA ", lba,
                        " failed. status code ", status);
            answer = status;
            continue;
        }
        for (unsigned k = 0; k < kGptEntriesPerBlock; ++k) {
            GptRecord const& entry = entries[k];
            if (entry.IsNullPartition()) {
                continue;
            }
            unsigned const p = GptHeader::GetPartitionNum(lba, k);
            if (csTracing(csTraceVrblFlow)) {
                csTraceVrblFlow << "looks like GPT record at pos " << k << ", guid ";
                entry.DisplayPartitionType(csTraceVrblFlow);
                csTraceVrblFlow << std::endl;
            }
            if (char const* const why = unusablePartition(lun, p, entry.GetFirstBlockOfPartition(),
                                                          entry.GetNumBlocksInPartition())) {
                csTraceLine(csTraceAllError, "LoadGpt", " lun ", lun, " entry ", p, " ", why, ", ignored");
                continue;
            }
            pm.AddGptRecord(lun, p, entry);
            csTraceLine(csTraceVrblFlow, "partition begins at ", entry.GetFirstBlockOfPartition(),
                        " num blocks ", entry.GetNumBlocksInPartition());
            if (StatusCode const status = loadPartitionAndVolume(lun, p, entry, iot, false);
                isFailure(status)) {
                answer = status;
            }
        }
    }
    return answer;
}

// ---- a LUN given back whole

void BitmapBlockUpdatesMonitor::ResetLunModel(unsigned long lun) {
    LockObject::ExclusiveLockInstance main(&mLock);
    if (!mDstContainer->HasDeallocatedSpaceTable(lun)) {
        return;  // no pack load has built the LUN's model
    }
    // The model the host's tables built, then the shared structures in their lock order.
    forgetVolumes(lun);
    switch (mPartitionManager->GetPartitionScheme(lun)) {
        case PartitionScheme_Mpt:
            mPartitionManager->RemoveMpt(lun);
            break;
        case PartitionScheme_Gpt:
            mPartitionManager->RemoveGpt(lun);
            break;
        case PartitionScheme_Apm:
            mPartitionManager->RemoveApm(lun);
            break;
        default:
            break;
    }
    mFltContainer->LockAndAddFlt(lun);
    IOTracker iot(IOTracker::ReadOnly);
    {
        SharedStructuresHold hold(shared(), lun, iot);
        for (unsigned p = 0; p < kPartitionNumbers; ++p) {
            mAbubContainer->RemoveAbub(lun, p, iot);
        }
        // Stored whole in a transaction of its own (traced when not): its next write carries it.
        (void)mAlignmentManager->ResetLun(lun);
        // A failed write or a refused commit leaves the ASB stale in the store; its next change writes it
        // whole.
        (void)mAst->ForgetLun(lun, iot);
        if (DeallocatedSpaceTable* const dst = dstOf(lun)) {
            dst->Clear(iot);
        }
    }
    // Refused, what this wrote turns stale in the store and goes again whole at each part's next
    // write; the emptied DST before the scavenger reclaims from it.
    (void)iot.commit();
    mAbubContainer->LockAndEraseAbub(iot);
    mLunsWithBigBlocks.erase(lun);
}
