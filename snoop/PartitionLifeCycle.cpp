// The partition life cycle: a parser's decision that a host partition appeared, disappeared, grew
// or shrank, carried into the locator table, the alignment table, the space tables, the volume
// registry and the bitmaps. Run under the monitor's main lock with the four shared structures held
// extended to the caller's transaction.
#include <list>
#include <ostream>
#include <sstream>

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
#include "snoop/CsTraceLine.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/MonitorSupport.h"
#include "snoop/PartitionLifeCycle.h"
#include "util/DataAssert.h"
#include "util/StreamFormatGuard.h"

namespace {

// Turns each partition change into updates of several tables that have to agree. Records arrive in
// host blocks; the locator and alignment tables are addressed in host blocks, the AST and DST in
// internal ones, so an add, load or remove first settles the host range and then converts its
// start through the alignment manager. That conversion comes after the range enters the alignment
// table and before it leaves it. Blocks a partition takes leave the DST, and blocks it gives up go
// back in. Resizes move only the tail, and renumbering changes partition numbers but no blocks.
constexpr unsigned long long kOneBlock = 1;

// A record's blocks as the host gave them; the ends are taken in 64 bits for every kind, so no
// entry's end wraps.
template <class Record>
LbaRange hostBlocks(Record const& record) {
    return LbaRange(record.GetFirstBlockOfPartition(), record.GetNumBlocksInPartition());
}

// The record kinds name their display methods differently; these overloads give the templates
// below one call. A new record kind needs its own overload here.
void typeName(std::ostream& out, MptRecord const& record) {
    record.DisplaySysIdXlation(out);
}
void typeName(std::ostream& out, GptRecord const& record) {
    record.DisplayPartitionType(out);
}
void typeName(std::ostream& out, ApmRecord const& record) {
    record.DisplayPartitionType(out);
}

void post(std::ostringstream const& text) {
    postCsEvent(text.str());
}

// The LUN's DST, null without one.
// The pieces of `given` (internal blocks partition `partition` gives up) that no other partition
// the model holds covers. The host may have grown a partition over this one before it moved or
// dropped it (an Apple map rewritten entry by entry): those blocks are the other's data.
std::list<LbaRange> notHeldByOthers(unsigned long lun, unsigned partition, LbaRange const& given,
                                    AlignmentManager& alignment) {
    // Works by subtraction: the list starts as the whole of `given`, and each other present
    // partition cuts its own blocks out of every piece still left. An empty `given` yields an
    // empty list, and so does one that other partitions cover completely.
    PartitionManager const& pm = PartitionManager::GetInstance();
    std::list<LbaRange> pieces;
    if (given.numBlocks != 0) {
        pieces.push_back(given);
    }
    for (unsigned n = 0; n < pm.GetNumPartitions(lun) && !pieces.empty(); ++n) {
        // The partition's own number is skipped, so the result is the same whether or not the
        // model still lists it.
        if (n == partition || !pm.IsPartitionPresent(lun, n)) {
            continue;
        }
        uint64_t const count = pm.GetNumBlocksInPartition(lun, n);
        // The model holds host LBAs while `given` is internal, so the start has to be converted
        // before the two can be compared.
        LbaRange const held(alignment.GetAdjustedLba(lun, pm.GetFirstBlockOfPartition(lun, n)), count);
        for (auto it = pieces.begin(); it != pieces.end();) {
            if (held.numBlocks == 0 || !it->Overlaps(held)) {
                ++it;
                continue;
            }
            // Copied because the erase below destroys the element. Up to two remainders replace
            // it: with piece 100 to 199 and 20 blocks held from 150, they are 50 blocks from 100
            // and 30 blocks from 170. Both go in before `it`, so this pass does not test them
            // again, which is right since neither overlaps `held`; the next partition does see
            // them.
            LbaRange const piece = *it;
            it = pieces.erase(it);
            if (piece.start < held.start) {
                pieces.insert(it, LbaRange(piece.start, held.start - piece.start));
            }
            if (piece.GetEnd() > held.GetEnd()) {
                pieces.insert(it, LbaRange(held.GetEnd(), piece.GetEnd() - held.GetEnd()));
            }
        }
    }
    return pieces;
}

// Null for a LUN without a DST. Each caller tests for it and leaves out the steps that depend on
// the table, while the rest of the change goes on.
DeallocatedSpaceTable* dstOf(unsigned long lun) {
    return DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(lun);
}

void checkType(PartitionType type) {
    DATA_ASSERT_BINARY(type, !=, PartitionType_CodeUnused);
    DATA_ASSERT_BINARY(type, <, PartitionType_EOR);
}

// Partitions of the other types get no locator records, but their blocks still go through the
// alignment and space tables.
bool isWatched(PartitionType type) {
    return type != PartitionType_Empty && type != PartitionType_Other;
}

// The host first block: a logical partition's record counts from its header record.
unsigned long long firstBlockOf(Flt& flt, unsigned int partition, unsigned long long first, bool logical) {
    if (!logical) {
        return first;
    }
    // The header's record must already be in the table when a logical partition is added, and
    // still be there when it is removed. With the header at 1000 and a record start of 63, the
    // partition begins at host block 1063.
    Flt::iterator const it = flt.FindFirstByRoleAndPartitionNum(FltRecord::LogPartitionHeaderRole, partition);
    DATA_ASSERT(it != flt.End());
    return it->lbaRange.start + first;
}

// The FLT step of adding or removing a partition, under the container (shared) and the LUN's
// table (exclusively): the host blocks found and traced, the type checked, and `change` run on the
// table for a partition whose volume is followed. The host blocks.
template <class Record, class Change>
LbaRange changeWatchedRecords(unsigned long lun, unsigned int partition, Record const& record, bool logical,
                              bool adding, Change&& change) {
    LbaRange host = hostBlocks(record);
    PartitionType const type = record.GetPartitionType();
    // The locks last as long as this object, so they are gone when the function returns and the
    // callers go on to the alignment and space tables without them.
    FltChange table(lun);
    if (table.flt() != nullptr) {
        // The start is settled before `change` runs, since a removal takes records out of the
        // table this lookup reads. Without a table for the LUN the start stays as the record gave
        // it.
        host.start = firstBlockOf(*table.flt(), partition, host.start, logical);
    }
    if (csTracing(csTraceVrblFlow)) {
        // Base and showbase settings stick to a stream, and this trace stream is shared, so the
        // guard is in place before the first of them is set.
        StreamFormatGuard restore(csTraceVrblFlow);
        csTraceVrblFlow << std::dec << (adding ? "adding" : "removing") << " partition at LBA " << host.start
                        << " (" << std::hex << std::showbase << host.start << ") num blocks "
                        << host.numBlocks << " (" << std::dec << host.numBlocks << ")";
        if (adding) {
            csTraceVrblFlow << " type " << unsigned(type);
        }
        csTraceVrblFlow << std::endl;
    }
    checkType(type);
    if (isWatched(type) && table.flt() != nullptr) {
        change(*table.flt(), host.start);
    }
    return host;
}

}  // namespace

// Enters a new partition in the tables and moves its blocks from free to allocated. The AST entry
// is made only when the range really came out of the DST, so on a LUN without a DST the AST is
// left alone.
template <class Record>
void PartitionLifeCycle::AddPartition(unsigned long lun, unsigned int partition, Record const& record,
                                      IOTracker& iot, bool logical) {
    LbaRange const host =
        changeWatchedRecords(lun, partition, record, logical, true, [&](Flt& flt, uint64_t first) {
            // Both records are one block long and do not depend on the type: a partition at 2048
            // is watched at 2048 for its boot sector and at 2050 for its volume header.
            flt.Add(FltRecord(first, kOneBlock, partition, FltRecord::PartitionBootSectorRole));
            flt.Add(FltRecord(first + 2, kOneBlock, partition, FltRecord::VolumeHeaderRole));
        });
    mAlignmentManager->LockAndAddLbaRange(lun, host.start, host.numBlocks);
    // Converted only now that the alignment table holds the partition's range.
    LbaRange const internal(mAlignmentManager->GetAdjustedLba(lun, host.start), host.numBlocks);
    // The order of the tests matters: the removal from the DST has to happen even when the AST
    // already has a range at this start, and the lookup then only prevents a second entry.
    if (DeallocatedSpaceTable* const dst = dstOf(lun);
        dst != nullptr && dst->RemoveLbaRange(internal, iot) == 1 && !mAst->FindRange(lun, internal.start)) {
        // A failed write or a refused commit leaves the ASB stale in the store; its next change writes it
        // whole.
        (void)mAst->AddRange(lun, internal.start, internal.numBlocks, iot);
    }
    std::ostringstream text;
    // The LUN is written before the switch to hex, so it reads as decimal while start and length
    // read as hex: block 2048 appears as 0x800.
    text << "CS: partition created: lun " << lun << std::hex << std::showbase << " start " << host.start
         << " (" << internal.start << ")"
         << " len " << host.numBlocks << " ";
    typeName(text, record);
    post(text);
}

// At pack load: the partition's extent against the stored AST and the DST (internal LBAs).
template <class Record>
PartitionLifeCycle::PartitionSupportStatus PartitionLifeCycle::LoadPartition(unsigned long lun,
                                                                             unsigned int partition,
                                                                             Record const& record,
                                                                             IOTracker& iot, bool logical) {
    // Set only inside the callback, so the answer is PartitionUnsupported both for a type that is
    // not followed and for a LUN without a locator table. The extent is reconciled in either case.
    bool supported = false;
    LbaRange const host =
        changeWatchedRecords(lun, partition, record, logical, true, [&](Flt& flt, uint64_t first) {
            flt.Add(FltRecord(first, kOneBlock, partition, FltRecord::PartitionBootSectorRole));
            flt.Add(FltRecord(first + 2, kOneBlock, partition, FltRecord::VolumeHeaderRole));
            supported = true;
        });
    std::ostringstream text;
    text << "CS: ";
    typeName(text, record);
    text << " partition found: LUN " << lun << " at LBA " << host.start;
    post(text);
    mAlignmentManager->LoadLbaRange(lun, host.start, host.numBlocks);
    LbaRange const internal(mAlignmentManager->GetAdjustedLba(lun, host.start), host.numBlocks);
    reconcileAtLoad(lun, host.start, internal, iot);
    return supported ? PartitionSupported : PartitionUnsupported;
}

// Settles one loaded extent in three steps: stored ranges that disagree with it are dropped and
// their excess freed, a matching stored range is marked valid, and a range found only in the DST
// is moved to the AST. An extent that neither table knows is left unrecorded.
void PartitionLifeCycle::reconcileAtLoad(unsigned long lun, uint64_t hostStart, LbaRange const& r,
                                         IOTracker& iot) {
    DeallocatedSpaceTable* const dst = dstOf(lun);
    std::list<LbaRange> removed;
    // A failed write or a refused commit leaves the ASB stale in the store; its next change writes it whole.
    (void)mAst->RemoveMismatchingRanges(lun, r, removed, iot);
    for (LbaRange const& range : removed) {
        // Only the blocks outside the partition are free; the rest are its own.
        LbaRange const pieces[] = {
            LbaRange(range.start, range.start < r.start ? r.start - range.start : 0),
            LbaRange(r.GetEnd(), range.GetEnd() > r.GetEnd() ? range.GetEnd() - r.GetEnd() : 0)};
        for (LbaRange const& piece : pieces) {
            if (piece.numBlocks == 0 || dst == nullptr) {
                continue;
            }
            csTraceLine(csTraceVrbmFlow, "LoadPartition", " moving range from AST to DST: ", piece.start, "-",
                        piece.GetLastBlock());
            iot.setReadWrite();
            dst->AddLbaRange(piece, iot);
        }
    }
    // Looked up after the mismatches are gone, so a range found here is one that survived that
    // check.
    bool const stored = mAst->FindRange(lun, r.start);
    if (stored) {
        csTraceLine(csTraceVrbmFlow, "LoadPartition", " LBA ", hostStart, " found in ASB for lun ", lun);
        mAst->MarkRangeValid(lun, r.start, r.numBlocks);
    }
    // The DST is cleared of the extent even when the AST already has it, so no block stays listed
    // as both free and allocated; only the rest depends on `stored`.
    if (dst != nullptr && dst->RemoveLbaRange(r, iot) == 1 && !stored) {
        csTraceLine(csTraceVrbmFlow, "LoadPartition", " LBA ", hostStart,
                    " found and removed from DST for lun ", lun);
        // A failure is traced and not passed on: the load continues and the range is still marked
        // valid.
        if (StatusCode const status = mAst->AddRange(lun, r.start, r.numBlocks, iot);
            status != StatusCode::Success) {
            csTraceLine(csTraceAllError, " error loading partition, trying to update ASB for lun ", lun,
                        " code ", status);
        }
        mAst->MarkRangeValid(lun, r.start, r.numBlocks);
    }
}

// Undoes an addition and also drops the partition's filesystem and bitmap. All of it is keyed by
// the partition number or the start block, so the number must still be the one the partition was
// added under, before any renumbering.
template <class Record>
void PartitionLifeCycle::RemovePartition(unsigned long lun, unsigned int partition, Record const& record,
                                         IOTracker& iot, bool logical) {
    LbaRange const host =
        changeWatchedRecords(lun, partition, record, logical, false,
                             [&](Flt& flt, uint64_t) { flt.RemoveByPartition(partition, false); });
    // Has to come before the next line, which takes the range out of the alignment table that this
    // conversion reads.
    LbaRange const internal(mAlignmentManager->GetAdjustedLba(lun, host.start), host.numBlocks);
    mAlignmentManager->LockAndRemoveLbaRange(lun, host.start);
    mFilesystemManager->Remove(lun, partition);
    // A failed write or a refused commit leaves the ASB stale in the store; its next change writes it whole.
    (void)mAst->RemoveRange(lun, internal.start, iot);
    iot.setReadWrite();
    if (DeallocatedSpaceTable* const dst = dstOf(lun); dst != nullptr) {
        // Only blocks that no other present partition covers become free; the AST entry above goes
        // as a whole.
        dst->AddLbaRanges(notHeldByOthers(lun, partition, internal, *mAlignmentManager), iot);
    }
    mAbubContainer->RemoveAbub(lun, partition, iot);
    std::ostringstream text;
    text << "CS: partition deleted: lun " << lun << std::hex << std::showbase << " start " << host.start
         << " len " << host.numBlocks << " ";
    typeName(text, record);
    post(text);
}

namespace {

// Start and type name come from the old record, so the event describes a resize that keeps both.
// The casts give every record kind's fields one plain integer type to print.
template <class Record>
void postResize(char const* what, unsigned long lun, Record const& oldRecord, Record const& newRecord) {
    std::ostringstream text;
    text << "CS: partition " << what << ": lun " << lun << std::hex << std::showbase << " start "
         << (unsigned long long)oldRecord.GetFirstBlockOfPartition() << " old len "
         << (unsigned long long)oldRecord.GetNumBlocksInPartition() << " new len "
         << (unsigned long long)newRecord.GetNumBlocksInPartition() << " ";
    typeName(text, oldRecord);
    post(text);
}

}  // namespace

// Takes only the added tail out of the DST. Growing from 1000 to 1500 blocks at 2048 moves the end
// from 3048 to 3548, so 500 blocks from host block 3048 are claimed. The AST and the alignment
// table are not changed here.
template <class Record>
void PartitionLifeCycle::ExpandPartition(unsigned long lun, Record const& oldRecord, Record const& newRecord,
                                         IOTracker& iot) {
    uint64_t const oldEnd = hostBlocks(oldRecord).GetEnd();
    uint64_t const newEnd = hostBlocks(newRecord).GetEnd();
    // Without the comparison of the ends, a new end at or below the old one would wrap the
    // unsigned length.
    if (DeallocatedSpaceTable* const dst = dstOf(lun); dst != nullptr && newEnd > oldEnd) {
        // Whether the range was there: nothing to act on.
        (void)dst->RemoveLbaRange(LbaRange(mAlignmentManager->GetAdjustedLba(lun, oldEnd), newEnd - oldEnd),
                                  iot);
    }
    postResize("extended", lun, oldRecord, newRecord);
}

// The reverse of ExpandPartition: going from 1500 to 1000 blocks at 2048 gives 500 blocks from
// host block 3048 back to the DST. The event is posted even when there is no DST or the end did
// not move down.
template <class Record>
void PartitionLifeCycle::ShrinkPartition(unsigned long lun, Record const& oldRecord, Record const& newRecord,
                                         IOTracker& iot) {
    uint64_t const oldEnd = hostBlocks(oldRecord).GetEnd();
    uint64_t const newEnd = hostBlocks(newRecord).GetEnd();
    iot.setReadWrite();
    if (DeallocatedSpaceTable* const dst = dstOf(lun); dst != nullptr && oldEnd > newEnd) {
        dst->AddLbaRange(LbaRange(mAlignmentManager->GetAdjustedLba(lun, newEnd), oldEnd - newEnd), iot);
    }
    postResize("shrunk", lun, oldRecord, newRecord);
}

// The template bodies live in this source file, so callers elsewhere link against these
// instantiations. A new record kind needs its lines here.
template void PartitionLifeCycle::AddPartition<MptRecord>(unsigned long, unsigned int, MptRecord const&,
                                                          IOTracker&, bool);
template void PartitionLifeCycle::AddPartition<GptRecord>(unsigned long, unsigned int, GptRecord const&,
                                                          IOTracker&, bool);
template void PartitionLifeCycle::AddPartition<ApmRecord>(unsigned long, unsigned int, ApmRecord const&,
                                                          IOTracker&, bool);
template PartitionLifeCycle::PartitionSupportStatus PartitionLifeCycle::LoadPartition<MptRecord>(
    unsigned long, unsigned int, MptRecord const&, IOTracker&, bool);
template PartitionLifeCycle::PartitionSupportStatus PartitionLifeCycle::LoadPartition<GptRecord>(
    unsigned long, unsigned int, GptRecord const&, IOTracker&, bool);
template PartitionLifeCycle::PartitionSupportStatus PartitionLifeCycle::LoadPartition<ApmRecord>(
    unsigned long, unsigned int, ApmRecord const&, IOTracker&, bool);
template void PartitionLifeCycle::RemovePartition<MptRecord>(unsigned long, unsigned int, MptRecord const&,
                                                             IOTracker&, bool);
template void PartitionLifeCycle::RemovePartition<GptRecord>(unsigned long, unsigned int, GptRecord const&,
                                                             IOTracker&, bool);
template void PartitionLifeCycle::RemovePartition<ApmRecord>(unsigned long, unsigned int, ApmRecord const&,
                                                             IOTracker&, bool);
// Resizes are instantiated for MptRecord and GptRecord only; a call with an ApmRecord would not
// link.
template void PartitionLifeCycle::ExpandPartition<MptRecord>(unsigned long, MptRecord const&,
                                                             MptRecord const&, IOTracker&);
template void PartitionLifeCycle::ExpandPartition<GptRecord>(unsigned long, GptRecord const&,
                                                             GptRecord const&, IOTracker&);
template void PartitionLifeCycle::ShrinkPartition<MptRecord>(unsigned long, MptRecord const&,
                                                             MptRecord const&, IOTracker&);
template void PartitionLifeCycle::ShrinkPartition<GptRecord>(unsigned long, GptRecord const&,
                                                             GptRecord const&, IOTracker&);

// ---- renumbering

void PartitionLifeCycle::RemapPartition(unsigned long lun, unsigned from, unsigned to, bool withHeaders,
                                        IOTracker& iot) {
    // The bitmap, the locator records and the filesystem all carry the partition number, so all
    // three change together. A LUN without a locator table still gets the other two.
    mAbubContainer->RemapAbub(lun, from, to, iot);
    mFltContainer->LockShared();
    if (mFltContainer->HasFlt(lun)) {
        Flt& flt = mFltContainer->GetFlt(lun);
        // Container first, then table, released in reverse. The releases are explicit, so an early
        // return added between them would leave the locks held.
        flt.LockExclusive();
        flt.RemapByPartition(from, to, withHeaders);
        flt.LockRelease();
    }
    mFltContainer->LockRelease();
    mFilesystemManager->RemapPartition(lun, from, to);
}

void PartitionLifeCycle::ShufflePartitionNumsUp(unsigned long lun, unsigned highest, unsigned lowest,
                                                IOTracker& iot) {
    // Goes from the top down so that each target number is already vacated: for 5 to 7 the moves
    // are 7 to 8, 6 to 7, 5 to 6, which leaves 5 free. The signed counter lets the loop end below
    // a lowest of 0, and a highest of 0xFFFFFFFF becomes -1 and moves nothing.
    for (long long k = int(highest); k >= (long long)int(lowest); --k) {
        RemapPartition(lun, unsigned(k), unsigned(k) + 1, true, iot);
    }
}

void PartitionLifeCycle::ShufflePartitionNumsDown(unsigned long lun, unsigned lowest, unsigned highest,
                                                  IOTracker& iot) {
    // Goes from the bottom up for the same reason: for 6 to 8 the moves are 6 to 5, 7 to 6, 8 to
    // 7, so 5 must be vacant beforehand. Number 0 has nothing below it, so a lowest of 0 ends the
    // loop at once and nothing moves.
    for (long long k = int(lowest); k <= (long long)int(highest) && k > 0; ++k) {
        RemapPartition(lun, unsigned(k), unsigned(k) - 1, true, iot);
    }
}
