// The monitor's extended-partition chain: the extended boot records below an MBR's extended entry,
// each watched at its own block (with a one-block alignment range, kept out of the DST), read from
// the LUN when the extended entry appears and compared with the model when the host rewrites one.
//
// Logical partition p lives in chain table p - (the extended entry's slot); record 0 of a header
// describes it (counted from the header's LBA), record 1 links to the next header (counted from the
// extended partition's start). The chain is the host's: a header outside the extended partition,
// one already in the chain (a loop), or one past the 63 a chain may hold is traced and not
// followed, so no walk is longer than that.
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "host/LuAccessor.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionManager.h"
#include "services/IOTracker.h"
#include "snoop/AlignmentManager.h"
#include "snoop/CsTraceLine.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/MbrUpdateParser.h"
#include "snoop/MonitorSupport.h"
#include "snoop/PartitionLifeCycle.h"
#include "snoop/SharedStructuresHold.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr unsigned kMaxHeaders = 63;
constexpr unsigned long kBlockBytes = 512;
// What UnsetLogicalMptLocation takes out of the DST: a cluster's worth from the header's block.
constexpr unsigned long long kUnsetBlocks = 8;

// Consulted only when a logical partition keeps its start and changes its type: both the old and
// the new id must be in this set before the partition is replaced.
bool supportedFormat(unsigned char id) {
    return id == 0x07 || id == 0x0B || id == 0x0C || id == 0xAF;
}

DeallocatedSpaceTable* dstOf(unsigned long lun) {
    return DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(lun);
}

// The sector's table when it is an MBR-formatted one.
bool tableOf(void const* data, Mpt& table) {
    // Copied into a local object because the caller's bytes carry no promise of alignment or type.
    // The caller must supply at least sizeof(MasterBootRecord) bytes; on a false return the output
    // table is left untouched.
    MasterBootRecord sector;
    std::memcpy(static_cast<void*>(&sector), data, sizeof sector);
    if (!sector.IsPartitionTableSector()) {
        return false;
    }
    table = sector.GetMpt();
    return true;
}

}  // namespace

void MbrUpdateParser::AddExtendedPartition(unsigned long lun, unsigned int slot, MptRecord const& record,
                                           IOTracker& iot) {
    // The extended entry's own start is an absolute LBA, hence base 0. The header is placed first
    // because the load fills the chain table which that placement adds; when it is refused,
    // nothing is read.
    if (SetLogicalMptLocation(lun, slot, 0, record, iot, true, AlignmentPolicy_Add)) {
        LoadLogicalMpt2(lun, slot, 0, record, iot);
    }
}

void MbrUpdateParser::RemoveExtendedPartition(unsigned long lun, unsigned int slot, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    // With no chain table there is no logical partition to remove, and only the watch on the
    // header can be left.
    if (pm.GetNumLogMpts(lun) == 0) {
        UnsetLogicalMptLocation(lun, slot, iot, true);
        return;
    }
    // Runs from the last table to the first, so the numbers still to be visited are not shifted by
    // a removal. With slot 2 and three tables it drops partitions 4, 3 and 2.
    for (unsigned k = pm.GetNumLogMpts(lun); k-- > 0;) {
        dropTable(lun, slot + k, k, iot, true);
    }
}

// The start of the header record of logical partition p, when there is one.
std::optional<unsigned long long> MbrUpdateParser::headerOf(unsigned long lun, unsigned p) const {
    std::optional<unsigned long long> found;
    FltChange table(lun);
    if (table.flt() != nullptr) {
        auto const it = table.flt()->FindFirstByRoleAndPartitionNum(FltRecord::LogPartitionHeaderRole, p);
        if (it != table.flt()->End()) {
            found = it->lbaRange.start;
        }
    }
    return found;
}

// Why a header at h cannot join the chain, or null.
char const* MbrUpdateParser::unplaceableHeader(unsigned long lun, unsigned long long h) const {
    PartitionManager& pm = *mPartitionManager;
    if (pm.GetNumLogMpts(lun) >= kMaxHeaders) {
        return "would make the chain longer than 63 headers";
    }
    // The entry must be both present and extended before its range is read, since the bounds below
    // come from it.
    unsigned const slot = pm.GetNumOfFirstLogPartition(lun);
    if (!pm.IsMptPriPartitionPresent(lun, slot) || !pm.GetPriMptRecord(lun, slot).IsExtended()) {
        return "has no extended partition to lie in";
    }
    MptRecord const& extended = pm.GetPriMptRecord(lun, slot);
    uint64_t const start = extended.GetFirstBlockOfPartition();
    // The test h < start comes first because the subtraction is unsigned and would wrap. For an
    // extended partition at 1000 with 500 blocks, header 1499 passes and 1500 is refused, as 1500
    // - 1000 is not below 500.
    if (h < start || h - start >= extended.GetNumBlocksInPartition() || unusableRange(h, 1) != nullptr) {
        return "lies outside the extended partition";
    }
    FltChange table(lun);
    if (table.flt() != nullptr) {
        for (auto it = table.flt()->Begin(); it != table.flt()->End(); ++it) {
            // Any one-block entry at this LBA counts, whatever its role, so a link back to an
            // earlier header is caught here and the walk ends.
            if (it->lbaRange.start == h && it->lbaRange.numBlocks == 1) {
                return "is a block already watched (the chain loops)";
            }
        }
    }
    return nullptr;
}

// Makes a header known in four places: an empty chain table, the partition numbers, the FLT and
// the alignment ranges, and then takes its block out of the DST. The header itself is not read. A
// false return means that it was refused before any of the later steps, so callers must not follow
// it.
bool MbrUpdateParser::SetLogicalMptLocation(unsigned long lun, unsigned int p, unsigned long long const& base,
                                            MptRecord const& record, IOTracker& iot, bool shuffle,
                                            AlignmentPolicy policy) {
    PartitionManager& pm = *mPartitionManager;
    unsigned long long const h = base + record.GetFirstBlockOfPartition();
    unsigned const first = pm.GetNumOfFirstLogPartition(lun);
    // The comparison with first also protects p - first below from wrapping.
    if (char const* const why = p < first ? "names no logical partition" : unplaceableHeader(lun, h)) {
        csTraceLine(csTraceAllError, "SetLogicalMptLocation lun ", lun, " partition ", p, " header at LBA ",
                    h, " ", why, ", not followed");
        return false;
    }
    // Both counts are taken before the insertion: an unchanged table count afterwards reveals a
    // refusal, and a grown partition count tells that numbers have to move.
    unsigned const before = pm.GetNumPartitions(lun);
    unsigned const tables = pm.GetNumLogMpts(lun);
    // The empty table is a placeholder. LoadLogicalMpt2 overwrites it with the header read from
    // the LUN; otherwise a later host write of the header is compared with it, so all its used
    // records look new.
    pm.AddLogMpt(lun, Mpt(), p - first);
    if (pm.GetNumLogMpts(lun) == tables) {
        return false;  // refused, traced: the chain has no table before this one
    }
    if (shuffle && pm.GetNumPartitions(lun) > before) {
        // The first table takes the extended entry's own number; each further one moves the later
        // numbers up.
        mLife.ShufflePartitionNumsUp(lun, before - 1, p, iot);
    }
    if (csTracing(csTraceVrblFlow)) {
        StreamFormatGuard restore(csTraceVrblFlow);
        csTraceVrblFlow << std::dec << "adding extended partition / log drive at LBA " << h << " ("
                        << std::hex << std::showbase << h << ")\n";
    }
    {
        // Recorded after the shuffle, when number p has been vacated for the new header. The inner
        // scope ends the FltChange before the alignment manager is called.
        FltChange table(lun);
        if (table.flt() != nullptr) {
            table.flt()->Add(FltRecord(h, 1, p, FltRecord::LogPartitionHeaderRole));
        }
    }
    if (policy == AlignmentPolicy_Load) {
        mAlignmentManager->LoadLbaRange(lun, h, 1);
    } else {
        mAlignmentManager->LockAndAddLbaRange(lun, h, 1);
    }
    // Done after the alignment range is added, because the adjusted LBA depends on it: what must
    // leave the DST is the block where the header really lies, not the one the host names.
    if (DeallocatedSpaceTable* const dst = dstOf(lun)) {
        // Whether the range was there: nothing to act on.
        (void)dst->RemoveLbaRange(LbaRange(mAlignmentManager->GetAdjustedLba(lun, h), 1), iot);
    }
    return true;
}

void MbrUpdateParser::UnsetLogicalMptLocation(unsigned long lun, unsigned int p, IOTracker& iot,
                                              bool shuffle) {
    // Looked up first, since the FLT entry removed next is where the header's LBA is found, and
    // the DST and alignment steps at the end still need it.
    std::optional<unsigned long long> const h = headerOf(lun, p);
    {
        FltChange table(lun);
        if (table.flt() != nullptr) {
            table.flt()->RemoveByRoleAndPartition(FltRecord::LogPartitionHeaderRole, p);
        }
    }
    // Numbers collapse only when a table is left: the last one gives its number back to the
    // extended entry.
    if (shuffle && mPartitionManager->GetNumLogMpts(lun) != 0) {
        // Expects the chain table to be gone already, as in dropTable. With seven partitions, 0 to
        // 6, dropping 5 leaves a count of 6, so the call covers 6 to 6 and the last partition
        // becomes 5.
        mLife.ShufflePartitionNumsDown(lun, p + 1, mPartitionManager->GetNumPartitions(lun), iot);
    }
    if (!h) {
        return;
    }
    // The adjusted LBA has to be asked for while the alignment range still exists, so the range is
    // removed last.
    if (DeallocatedSpaceTable* const dst = dstOf(lun)) {
        // Whether the range was there: nothing to act on.
        (void)dst->RemoveLbaRange(LbaRange(mAlignmentManager->GetAdjustedLba(lun, *h), kUnsetBlocks), iot);
    }
    mAlignmentManager->LockAndRemoveLbaRange(lun, *h);
}

// Walks the chain from a header already placed by SetLogicalMptLocation. Each pass reads one
// header, stores its table, adds its drive and places the next header, which the following pass
// reads. A failed read, an unformatted sector, a missing link or a refused header ends the walk;
// what was added before that stays.
void MbrUpdateParser::LoadLogicalMpt2(unsigned long lun, unsigned int partition,
                                      unsigned long long const& base, MptRecord const& record,
                                      IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    LuAccessor accessor(lun);
    struct Read {
        unsigned p;
        unsigned long long h;
        std::vector<uint8_t> sector;
    };
    std::vector<Read> loaded;
    unsigned p = partition;
    unsigned long long h = base + record.GetFirstBlockOfPartition();
    // The bound holds independently of what the sectors contain, in addition to the refusals in
    // SetLogicalMptLocation.
    for (unsigned depth = 0; depth < kMaxHeaders; ++depth) {
        csTraceLine(csTraceVrbmFlow, "LoadLogicalMpt2", " lun ", lun, " partition ", p, " ", " loading lba ",
                    h);
        std::vector<uint8_t> sector(kBlockBytes);
        DataBuffer buffer{uint32_t(kBlockBytes), sector.data()};
        if (StatusCode const status = accessor.ReadRaw(buffer, h); status != StatusCode::Success) {
            csTraceLine(csTraceAllError, "LoadLogicalMpt2", " lun ", lun, " partition ", p, " ",
                        " : read of LBA ", h, " failed. status code ", status);
            break;
        }
        Mpt table;
        if (!tableOf(sector.data(), table)) {
            break;
        }
        table = usableLogicalTable(lun, p, h, table);
        unsigned const first = pm.GetNumOfFirstLogPartition(lun);
        pm.UpdateLogMpt(lun, table, p - first);
        // Keeps the sector as it was read, not the filtered table: if usableLogicalTable emptied
        // record 0 for the model, the host's own bytes are still what gets written back.
        loaded.push_back({p, h, std::move(sector)});
        MptRecord const& logical = table.GetMptRecord(0);
        if (logical.IsInUse() && !logical.IsExtended()) {
            mLife.AddPartition<MptRecord>(lun, p, logical, iot, true);
        }
        // The link is normally record 1, but a header without a drive of its own may carry it in
        // record 0, which then takes precedence.
        MptRecord const* next = nullptr;
        if (logical.IsInUse() && logical.IsExtended()) {
            next = &logical;
        } else if (table.IsPartitionPresent(1)) {
            next = &table.GetMptRecord(1);
        }
        // Links count from the extended partition's start, drives from their own header. With the
        // start at 1000, a link of 300 gives header 1300, and a drive at 63 in that header begins
        // at 1363.
        unsigned long long const b = pm.GetFirstBlockOfExtendedPartition(lun);
        if (next == nullptr || !SetLogicalMptLocation(lun, p + 1, b, *next, iot, true, AlignmentPolicy_Add)) {
            break;
        }
        ++p;
        // Must give the same LBA that SetLogicalMptLocation has just computed from this base and
        // record, or the next pass would read a block other than the one placed.
        h = b + next->GetFirstBlockOfPartition();
    }
    // Deeper headers first, each to the place its own alignment range gives it.
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
        // A header whose adjusted LBA equals its own already lies where it belongs. A failed write
        // of one header is traced and the others are still written.
        if (mAlignmentManager->GetAdjustedLba(lun, it->h) == it->h) {
            continue;
        }
        csTraceLine(csTraceVrbmFlow, "writing back the header");
        DataBuffer buffer{uint32_t(kBlockBytes), it->sector.data()};
        if (StatusCode const status = accessor.Write(buffer, it->h); status != StatusCode::Success) {
            csTraceLine(csTraceAllError, "LoadLogicalMpt2", " lun ", lun, " partition ", it->p, " ",
                        " : write back of log partition header failed, code ", status);
        }
    }
}

// The host's table of the header at h for logical partition p, with a drive the model cannot take
// (no blocks, past the LUN, over another partition) emptied, traced: the chain holds only what is
// followed.
Mpt MbrUpdateParser::usableLogicalTable(unsigned long lun, unsigned p, unsigned long long h,
                                        Mpt const& table) const {
    MptRecord const& record = table.GetMptRecord(0);
    // An unused record describes no drive and an extended one is a link, which unplaceableHeader
    // checks when it is followed.
    if (!record.IsInUse() || record.IsExtended()) {
        return table;
    }
    LbaRange const range(h + record.GetFirstBlockOfPartition(), record.GetNumBlocksInPartition());
    char const* why = unusableRange(range.start, range.numBlocks);
    // Partition p itself is left out of the overlap search, so rewriting a header for an existing
    // drive does not make it clash with itself. A result of zero or more names the partition that
    // was hit.
    if (why == nullptr && otherPartitionOverlapping(lun, p, range) >= 0) {
        why = "overlaps another partition";
    }
    if (why == nullptr) {
        return table;
    }
    csTraceLine(csTraceAllError, "logical partition ", p, " of lun ", lun, " ", why, ", ignored");
    // Only record 0 is blanked; record 1 is kept so that the chain beyond an unusable drive can
    // still be followed.
    MptRecord records[4] = {MptRecord(), table.GetMptRecord(1), table.GetMptRecord(2), table.GetMptRecord(3)};
    return Mpt(records);
}

// The logical partition of chain table k (number p) and its header dropped.
void MbrUpdateParser::dropTable(unsigned long lun, unsigned p, unsigned k, IOTracker& iot,
                                bool removePartition) {
    PartitionManager& pm = *mPartitionManager;
    if (!pm.IsLogMptPresent(lun, k)) {
        return;
    }
    // Taken by value because the table it comes from is removed below.
    MptRecord const record = pm.GetLogMpt(lun, k).GetMptRecord(0);
    // A missing header entry means that the drive may already have been dealt with:
    // followLogicalRecord unsets p + 1 after moving that partition to p, and removing it here
    // again would act on a number that no longer stands for it.
    if (removePartition && record.IsInUse() && !record.IsExtended() && headerOf(lun, p)) {
        mLife.RemovePartition<MptRecord>(lun, p, record, iot, true);
    }
    // Comes before UnsetLogicalMptLocation, whose renumbering depends on how many tables and
    // partitions are left. Without removePartition only the table goes, as the caller has already
    // settled the watch and the numbers.
    pm.RemoveLogMpt(lun, k);
    if (removePartition) {
        UnsetLogicalMptLocation(lun, p, iot, true);
    }
}

// Handles a host write to a watched header: the new table is compared with the model's, the model
// is brought up to date, and then each record's change is turned into partition and header
// changes. A rewrite with equal contents ends early.
void MbrUpdateParser::ParseLogicalMptUpdate(unsigned long lun, unsigned int p, unsigned long long const& h,
                                            void const* data, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    csTraceLine(csTraceVrbmFlow, "ParseLogicalMptUpdate", " lun ", lun, " part ", p, " LBA ", h);
    Mpt nw;
    if (!tableOf(data, nw)) {
        csTraceLine(csTraceVrbmFlow, "header not formatted");
        return;
    }
    // The second test keeps the chain index below from wrapping when p is less than the first
    // logical number.
    if (pm.GetPartitionScheme(lun) != PartitionScheme_Mpt || p < pm.GetNumOfFirstLogPartition(lun)) {
        return;
    }
    SharedStructuresHold hold(mShared, lun, iot);
    // The stored table went through the same filter, so a drive that was ignored earlier does not
    // show up as a change on each rewrite.
    nw = usableLogicalTable(lun, p, h, nw);
    unsigned const i = p - pm.GetNumOfFirstLogPartition(lun);
    bool const present = pm.IsLogMptPresent(lun, i);
    // Copied before the model is overwritten. With no table present, the blank one makes every
    // used record of the new header count as an addition.
    Mpt const old = present ? pm.GetLogMpt(lun, i) : Mpt();
    if (!present) {
        csTraceLine(csTraceVrbmFlow, "adding new log mpt to partition mgr");
        pm.AddLogMpt(lun, nw, i);
        if (!pm.IsLogMptPresent(lun, i)) {
            return;  // refused: the chain has no table before this one
        }
    } else if (old != nw) {
        csTraceLine(csTraceVrbmFlow, "updating partition mgr with revised mpt");
        pm.UpdateLogMpt(lun, nw, i);
    } else {
        csTraceLine(csTraceVrbmFlow, "no change exiting");
        return;
    }
    // Record 0 goes first, because the link step relies on its results: it looks in the FLT for a
    // header that may just have been placed, and may drop a table whose drive has just been
    // renumbered.
    followLogicalRecord(lun, p, i, h, old, nw, iot);
    followLinkRecord(lun, p, i, old, nw, iot);
}

// Record 0 of the rewritten header: the logical partition it describes.
void MbrUpdateParser::followLogicalRecord(unsigned long lun, unsigned p, unsigned i, unsigned long long h,
                                          Mpt const& oldMpt, Mpt const& newMpt, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    MptRecord const& nw = newMpt.GetMptRecord(0);
    MptRecord const& old = oldMpt.GetMptRecord(0);
    unsigned long long const b = pm.GetFirstBlockOfExtendedPartition(lun);
    // The start of the next table's drive, counted from that next header, or 0 when the chain ends
    // here.
    auto const nextLogical = [&]() -> unsigned long long {
        return pm.IsLogMptPresent(lun, i + 1) ? pm.GetLogMpt(lun, i + 1).GetFirstBlockOfPartition(0) : 0;
    };
    if (!nw.IsInUse()) {
        if (old.IsInUse() && !old.IsExtended()) {
            csTraceLine(csTraceVrbmFlow, "removed partition from rec 0, deleting partition");
            // Only the drive goes; its header stays watched, since it may still link to later
            // ones.
            mLife.RemovePartition<MptRecord>(lun, p, old, iot, true);
        } else if (old.IsInUse()) {
            csTraceLine(csTraceVrbmFlow,
                        "removed extended partition from rec 0, deleting the next partition");
            dropTable(lun, p + 1, i + 1, iot, true);
        }
        return;
    }
    if (!old.IsInUse()) {
        if (nw.IsExtended()) {
            csTraceLine(csTraceVrbmFlow, "new extended partition found at rec 0");
            // Places the next header without reading it; its table stays empty until the host
            // writes that block and ParseLogicalMptUpdate sees it.
            SetLogicalMptLocation(lun, p + 1, b, nw, iot, true, AlignmentPolicy_Add);
        } else if (!mFltContainer->IsLbaInFlt(lun, p, h + nw.GetFirstBlockOfPartition(),
                                              FltRecord::PartitionBootSectorRole)) {
            csTraceLine(csTraceVrbmFlow, "new partition found at rec 0, adding");
            mLife.AddPartition<MptRecord>(lun, p, nw, iot, true);
        } else {
            // Happens after a drive was inserted in front of an old one: the old drive already
            // moved to this number, and its new header is written only afterwards. Adding it again
            // would duplicate it.
            csTraceLine(csTraceVrbmFlow, "rec 0 is new but we already knew about the partition");
        }
        return;
    }
    if (nw == old) {
        return;
    }
    uint64_t const newFirst = nw.GetFirstBlockOfPartition();
    uint64_t const oldFirst = old.GetFirstBlockOfPartition();
    if (!nw.IsExtended() && old.IsExtended()) {
        csTraceLine(csTraceVrbmFlow,
                    "the extended partition at rec 0 moved to rec 1, adding new partition at 0");
        mLife.AddPartition<MptRecord>(lun, p, nw, iot, true);
    } else if (!nw.IsExtended()) {
        if (newFirst > oldFirst) {
            // True when record 0 now reaches the next header's drive. With this header at the
            // extended partition's start, an old link of 500 and a next drive at 63, the new value
            // is 563, which is the same block counted from here.
            if (newFirst == uint64_t(oldMpt.GetFirstBlockOfPartition(1)) + nextLogical()) {
                csTraceLine(csTraceVrbmFlow,
                            "partition at rec 0 got deleted, rec 0 now points to the next partition");
                // The order frees each number before it is reused. For p = 4, partition 4 is
                // removed, header 5 is unset without renumbering, partition 5 becomes 4, and those
                // from 6 on move down. The chain table of the dropped header is left for
                // followLinkRecord.
                mLife.RemovePartition<MptRecord>(lun, p, old, iot, true);
                UnsetLogicalMptLocation(lun, p + 1, iot, false);
                mLife.RemapPartition(lun, p + 1, p, true, iot);
                mLife.ShufflePartitionNumsDown(lun, p + 2, pm.GetNumPartitions(lun), iot);
            } else {
                csTraceLine(csTraceVrbmFlow, "partition at rec 0 moved up, replacing it");
                mLife.RemovePartition<MptRecord>(lun, p, old, iot, true);
                mLife.AddPartition<MptRecord>(lun, p, nw, iot, true);
            }
        } else if (newFirst < oldFirst) {
            csTraceLine(csTraceVrbmFlow,
                        "rec 0 points at a new partition, expecting a new header for the old one");
            // Room is made from the top down. With p = 4 and seven partitions, 6 and 5 move up to
            // 7 and 6, the old drive goes from 4 to 5, and the new one is added as 4. The header
            // is then placed with shuffle false, as its number is already free.
            mLife.ShufflePartitionNumsUp(lun, pm.GetNumPartitions(lun) - 1, p + 1, iot);
            mLife.RemapPartition(lun, p, p + 1, false, iot);
            SetLogicalMptLocation(lun, p + 1, b, newMpt.GetMptRecord(1), iot, false, AlignmentPolicy_Add);
            mLife.AddPartition<MptRecord>(lun, p, nw, iot, true);
        } else if (nw.GetSysId() != old.GetSysId() && supportedFormat(nw.GetSysId()) &&
                   supportedFormat(old.GetSysId())) {
            csTraceLine(csTraceVrbmFlow, "ParseLogicalMptUpdate", " lun ", lun, " ",
                        "change between two supported formats ", unsigned(old.GetSysId()), " to ",
                        unsigned(nw.GetSysId()));
            mLife.RemovePartition<MptRecord>(lun, p, old, iot, true);
            mLife.AddPartition<MptRecord>(lun, p, nw, iot, true);
        }
    } else if (!old.IsExtended()) {
        csTraceLine(csTraceVrbmFlow, "looks like the partition at rec 0 got deleted, rec 1 moved to rec 0");
        // The link that moved into record 0 still names the same next header, so the following
        // tables stay; followLinkRecord recognises the move and does nothing.
        mLife.RemovePartition<MptRecord>(lun, p, old, iot, true);
    } else if (newFirst < oldFirst) {
        csTraceLine(csTraceVrbmFlow, "new extended partition record");
        // A nearer link means that a header was inserted before the next one, while a farther link
        // means that the next one was taken out.
        SetLogicalMptLocation(lun, p + 1, b, nw, iot, true, AlignmentPolicy_Add);
    } else if (newFirst > oldFirst) {
        dropTable(lun, p + 1, i + 1, iot, true);
    }
}

// Record 1 of the rewritten header: the link to the next one.
void MbrUpdateParser::followLinkRecord(unsigned long lun, unsigned p, unsigned i, Mpt const& oldMpt,
                                       Mpt const& newMpt, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    MptRecord const& nw = newMpt.GetMptRecord(1);
    MptRecord const& old = oldMpt.GetMptRecord(1);
    unsigned long long const b = pm.GetFirstBlockOfExtendedPartition(lun);
    unsigned long long const y = b + nw.GetFirstBlockOfPartition();
    if (!nw.IsInUse()) {
        if (!old.IsInUse()) {
            return;
        }
        if (newMpt.GetMptRecord(0) == old) {
            csTraceLine(csTraceVrbmFlow, "rec 1 moved to rec 0, no action");
            return;
        }
        csTraceLine(csTraceVrbmFlow, "all MPTs beyond ", i, " have been deleted");
        // The index stays at i + 1 because each removal brings the following table down to it:
        // with i = 0 and four tables, table 1 is dropped three times. The guard ends the loop even
        // if the count stops falling.
        for (unsigned guard = 0; pm.GetNumLogMpts(lun) > i + 1 && guard < kMaxHeaders; ++guard) {
            dropTable(lun, p + 1, i + 1, iot, true);
        }
        return;
    }
    // Asked after record 0 was handled, which may itself have placed this header for p + 1;
    // placing it twice would be refused as a loop.
    bool const known = mFltContainer->IsLbaInFlt(lun, p + 1, y, FltRecord::LogPartitionHeaderRole);
    if (!old.IsInUse()) {
        if (nw == oldMpt.GetMptRecord(0)) {
            csTraceLine(csTraceVrbmFlow, "rec 0 moved to rec 1, no action");
        } else if (!known) {
            csTraceLine(csTraceVrbmFlow, "new logical header");
            SetLogicalMptLocation(lun, p + 1, b, nw, iot, true, AlignmentPolicy_Add);
        } else {
            csTraceLine(csTraceVrbmFlow, "rec 1 is new but defines a log header we already know about");
        }
        return;
    }
    // A link matters only for where it points, so a change in its length or type alone needs no
    // action.
    if (nw == old || nw.GetFirstBlockOfPartition() == old.GetFirstBlockOfPartition()) {
        return;
    }
    if (nw.GetFirstBlockOfPartition() < old.GetFirstBlockOfPartition()) {
        if (!known) {
            csTraceLine(csTraceVrbmFlow, "new logical header being spliced in");
            SetLogicalMptLocation(lun, p + 1, b, nw, iot, true, AlignmentPolicy_Add);
        } else {
            csTraceLine(csTraceVrbmFlow,
                        "rec 1 has changed but now defines a log header we already know about");
        }
        return;
    }
    csTraceLine(csTraceVrbmFlow, "middle MPT in chain has been deleted");
    // Read before the table is dropped, because the test below needs the start of the drive that
    // is about to leave its header.
    uint64_t const nextLogical =
        pm.IsLogMptPresent(lun, i + 1) ? pm.GetLogMpt(lun, i + 1).GetFirstBlockOfPartition(0) : 0;
    if (uint64_t(newMpt.GetFirstBlockOfPartition(0)) ==
        uint64_t(old.GetFirstBlockOfPartition()) + nextLogical) {
        csTraceLine(csTraceVrbmFlow, "this is cos vista deleted log drive 0, just remove the logMpt");
        // The same sum as in followLogicalRecord, which has by then unset the header and moved the
        // numbers; a full drop would renumber a second time, so only the table goes.
        dropTable(lun, p + 1, i + 1, iot, false);
    } else {
        // Here the drive p + 1 really disappeared, so it goes together with its header, and the
        // later partitions move down by one.
        dropTable(lun, p + 1, i + 1, iot, true);
    }
}
