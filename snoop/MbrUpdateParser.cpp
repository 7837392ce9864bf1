// The monitor's MBR parsing: block 0 written, the master table followed slot by slot.
//
// The primary list holds one record per slot of the table, empty slots included, so a slot's
// partition number is its position and a table whose used entries leave gaps, or are out of disk
// order, is followed as the host wrote it. Before a partition is added or grown, every held
// partition it would overlap is removed, so no range handed to the DST is ever inside a live one.
#include <cstring>
#include <ostream>
#include <string>

#include "hostfs/ApmRecord.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionManager.h"
#include "services/IOTracker.h"
#include "snoop/AbubContainer.h"
#include "snoop/AlignmentManager.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/CsTraceLine.h"
#include "snoop/GptApmUpdateParser.h"
#include "snoop/MbrUpdateParser.h"
#include "snoop/MonitorSupport.h"
#include "snoop/PartitionLifeCycle.h"
#include "snoop/SharedStructuresHold.h"
#include "util/LbaRange.h"

namespace {

// The number of entries in a master table. The model's list of primary records can be one longer
// or shorter than this while a table is being followed; settleSlots brings it back to four.
constexpr unsigned kSlots = 4;

char const* const kParseMpt = "ParseMptUpdate";

LbaRange rangeOf(MptRecord const& record) {
    return LbaRange(record.GetFirstBlockOfPartition(), record.GetNumBlocksInPartition());
}

// Last block, inclusive: first 2048 with 4096 blocks gives 6143. The first block is widened before
// the addition so that the sum cannot wrap at 32 bits. The record must have at least one block,
// otherwise the result is the block before the first.
uint64_t lastOf(MptRecord const& record) {
    return uint64_t(record.GetFirstBlockOfPartition()) + record.GetNumBlocksInPartition() - 1;
}

// A slot's line: " slot s num n LBAs first-last id id".
void slotLine(std::ostream& out, unsigned s, unsigned n, MptRecord const& record) {
    // The line is left open, so callers can add the case's words and end it themselves. The cast
    // prints the id as a number, not as a character.
    out << " slot " << s << " num " << n << " LBAs " << record.GetFirstBlockOfPartition() << "-"
        << lastOf(record) << " id " << unsigned(record.GetSysId());
}

}  // namespace

// Tries the sector as an MBR first, and only when it is not one as an Apple device descriptor. A
// sector that is no MBR ends a held MPT scheme, but a GPT or APM scheme is left alone here. `data`
// must hold a whole sector, as the length argument is not used.
void MbrUpdateParser::ParseBlock0Update(unsigned long lun, unsigned long long const&, void const* data,
                                        unsigned long, IOTracker& iot) {
    MasterBootRecord mbr;
    std::memcpy(static_cast<void*>(&mbr), data, sizeof mbr);
    if (mbr.IsPartitionTableSector()) {
        csTraceLine(csTraceVrblFlow, "lun ", lun, " incoming block 0 looks like MBR format");
        ParseMptUpdate(lun, mbr.GetMpt(), iot);
        return;
    }
    if (mPartitionManager->GetPartitionScheme(lun) == PartitionScheme_Mpt) {
        csTraceLine(csTraceVrblFlow, "current scheme is MPT, block 0 overwritten with non-MBR, deleting MPT");
        // Held for the removal only; the descriptor check below runs without the shared
        // structures. On the MBR path ParseMptUpdate takes its own hold.
        SharedStructuresHold hold(mShared, lun, iot);
        RemoveMpt(lun, iot);
    }
    AppleDeviceDescriptor descriptor;
    std::memcpy(static_cast<void*>(&descriptor), data, sizeof descriptor);
    if (!descriptor.IsFormatted()) {
        csTraceLine(csTraceVrblFlow, "lun ", lun,
                    ": incoming block 0 is neither MBR nor Apple Device Descriptor");
        return;
    }
    unsigned const blockSize = descriptor.GetBlockSize();
    csTraceLine(csTraceVrblFlow, "lun ", lun, ": incoming block 0 looks like an Apple Device Descriptor");
    csTraceLine(csTraceVrblFlow, "BlockSize: ", blockSize);
    // insert().second is true only when the LUN was not yet in the set, so the same descriptor
    // written again neither stops the scavenger nor posts the event a second time. The size is
    // tested first, so a LUN with blocks of 512 bytes never enters the set.
    if (blockSize > 512 && mLunsWithBigBlocks.insert(lun).second) {
        ClusterScavenger::GetInstance()->Stop();
        postCsEvent("CS: lun " + std::to_string(lun) + " received device descriptor with block size " +
                    std::to_string(blockSize) + " : disabling scavenger\n");
    }
}

// Decides from the held scheme and the new table whether the write changes the scheme, is ignored,
// or only changes partitions. A table that is empty or has a GPT entry never starts an MPT scheme,
// but once that scheme is held such a table is followed slot by slot like any other, so an empty
// one removes every partition and keeps the scheme.
void MbrUpdateParser::ParseMptUpdate(unsigned long lun, Mpt const& newMpt, IOTracker& iot) {
    PartitionScheme const scheme = mPartitionManager->GetPartitionScheme(lun);
    bool const empty = newMpt.GetNumPartitions() == 0;
    bool const protective = newMpt.HasGptPartition();
    // This exit and the two after it come before the hold, so a write that changes nothing does
    // not take the shared structures.
    if (scheme == PartitionScheme_Mpt && newMpt == mPartitionManager->GetMpt(lun)) {
        csTraceLine(csTraceVrblFlow, "current scheme MPT, received MPT is the same, early exit");
        return;
    }
    if (scheme == PartitionScheme_NoScheme && (empty || protective)) {
        csTraceLine(csTraceVrblFlow, kParseMpt, " lun ", lun, " ",
                    empty ? "no current scheme and empty MPT, early exit"
                          : "no current scheme, received MPT with GPT partition, early exit");
        return;
    }
    // A GPT disk carries a protective MBR, so neither that nor an empty table is a reason to drop
    // the GPT.
    if (scheme == PartitionScheme_Gpt && (empty || protective)) {
        csTraceLine(csTraceVrblFlow, kParseMpt, " lun ", lun, " ",
                    empty ? "incoming empty MPT, current scheme GPT, ignoring"
                          : "current scheme GPT, received MPT with GPT partition, ignoring");
        return;
    }
    SharedStructuresHold hold(mShared, lun, iot);
    if (scheme == PartitionScheme_Apm) {
        csTraceLine(csTraceVrblFlow, kParseMpt, " lun ", lun, " ",
                    "current scheme is APM, received MPT, must be changing partition scheme");
        csTraceLine(csTraceVrblFlow, kParseMpt, " lun ", lun, " ", "discarding APM");
        mMapArea.RemoveApm(lun, iot);
    }
    // The scheme is read again because RemoveApm may just have changed it; `scheme` still has the
    // value from before. After an APM, an empty or protective table therefore ends here, with the
    // map already discarded.
    if (mPartitionManager->GetPartitionScheme(lun) == PartitionScheme_NoScheme) {
        if (empty || protective) {
            csTraceLine(csTraceVrblFlow, kParseMpt, " lun ", lun, " ",
                        empty ? "no current scheme and empty MPT, ignoring"
                              : "no current scheme, received MPT with GPT partition, ignoring");
            return;
        }
        csTraceLine(csTraceVrblFlow, kParseMpt, " lun ", lun, " ",
                    "no current scheme, received MPT with non-GPT partition, must be true MPT");
        // The scheme starts with an empty table, so no slot counts as present and
        // followPrimarySlots takes each used entry through addAtSlot.
        AddMpt(lun, Mpt());
    } else if (scheme == PartitionScheme_Gpt) {
        csTraceLine(csTraceVrblFlow, kParseMpt, " lun ", lun, " ",
                    "current scheme GPT, received MPT with non-GPT partition");
        csTraceLine(csTraceVrblFlow, kParseMpt, " lun ", lun, " ",
                    "must be changing partition scheme from GPT to MPT");
        // The GPT goes first: its removal gives the map area back its 63 blocks, the length from
        // which AddMpt shortens it.
        mMapArea.RemoveGpt(lun, iot);
        AddMpt(lun, Mpt());
    }
    // The model keeps the table as the host wrote it, ignored entries included, while the slots
    // follow only the usable ones.
    mPartitionManager->UpdateMpt(lun, newMpt);
    followPrimarySlots(lun, usableEntries(lun, newMpt), iot);
}

// Returns the table with each refused entry replaced by an empty record in the same slot, so the
// others keep their positions. Overlap is tested against accepted entries only: with slot 0 at
// 2048-3047, slot 1 at 3000-3999 is refused, and slot 2 at 3500-4499 is then accepted because slot
// 1 was not kept. The pack load filters its table here too.
Mpt MbrUpdateParser::usableEntries(unsigned long lun, Mpt const& hostMpt) const {
    uint64_t const highest = AlignmentManager::MaxAddressableLba;
    MptRecord records[kSlots];
    for (unsigned s = 0; s < kSlots; ++s) {
        MptRecord const& record = hostMpt.GetMptRecord(s);
        if (!record.IsInUse()) {
            continue;
        }
        char const* why = nullptr;
        // Tested before lastOf, which needs at least one block.
        if (record.GetNumBlocksInPartition() == 0) {
            why = "has no blocks";
        } else if (lastOf(record) > highest) {
            why = "reaches past the LUN";
        } else {
            for (unsigned k = 0; k < s && why == nullptr; ++k) {
                if (records[k].IsInUse() && rangeOf(records[k]).Overlaps(rangeOf(record))) {
                    why = "overlaps an earlier entry";
                }
            }
        }
        if (why != nullptr) {
            if (csTracing(csTraceAllError)) {
                csTraceAllError << kParseMpt << " lun " << lun << " entry";
                // The slot stands in for the partition number too, since a refused entry is never
                // given one.
                slotLine(csTraceAllError, s, s, record);
                csTraceAllError << " " << why << ", ignored" << std::endl;
            }
            continue;
        }
        records[s] = record;
    }
    return Mpt(records);
}

// ---- the slot loop

void MbrUpdateParser::followPrimarySlots(unsigned long lun, Mpt const& table, IOTracker& iot) {
    // Ascending order matters: an insertion or removal at one slot shifts the held records after
    // it, and the later slots are then compared with the shifted list.
    for (unsigned s = 0; s < kSlots; ++s) {
        followSlot(lun, s, table, iot);
    }
    settleSlots(lun, iot);
}

// Brings one held slot in line with the new table. Equal first blocks mean the same partition,
// changed in kind, id or length. Different first blocks are checked against the neighbouring slot,
// to tell an insertion or a removal in the middle from a replacement, so that partitions that only
// change slot are renumbered and not removed and added again.
void MbrUpdateParser::followSlot(unsigned long lun, unsigned s, Mpt const& table, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    MptRecord const& nw = table.GetMptRecord(s);
    bool const oldPresent = pm.IsMptPriPartitionPresent(lun, s);
    if (!nw.IsInUse()) {
        if (oldPresent) {
            removeAtSlot(lun, s, iot, " from the end");
        }
        return;
    }
    if (!oldPresent) {
        addAtSlot(lun, s, nw, iot);
        return;
    }
    MptRecord const old = pm.GetPriMptRecord(lun, s);
    if (old == nw) {
        return;
    }
    unsigned const n = pm.GetPartitionNumFromMptPri(lun, s);
    if (old.GetFirstBlockOfPartition() == nw.GetFirstBlockOfPartition()) {
        if (old.IsExtended() != nw.IsExtended()) {
            // A partition became an extended one or the reverse: what the model holds for it is
            // of the other kind, so it goes and the new one comes.
            csTraceLine(csTraceVrblFlow, "change of kind: ", " slot ", s, " old id ",
                        unsigned(old.GetSysId()), " new id ", unsigned(nw.GetSysId()));
            removeAtSlot(lun, s, iot, nullptr);
            addAtSlot(lun, s, nw, iot);
            return;
        }
        // Same first and last block: no space changes hands, so only the held record is replaced.
        if (lastOf(old) == lastOf(nw)) {
            csTraceLine(csTraceVrblFlow, "change in sys id: ", " slot ", s, " old id ",
                        unsigned(old.GetSysId()), " new id ", unsigned(nw.GetSysId()));
            pm.UpdatePriMptRecord(lun, s, nw);
            return;
        }
        bool const grows = lastOf(nw) > lastOf(old);
        csTraceLine(csTraceVrblFlow, grows ? "expanding partition:" : "shrinking partition:", " slot ", s,
                    " num ", n, " current end ", lastOf(old), " new end ", lastOf(nw));
        if (grows) {
            // Must come before the expansion. With slots at 2048-4095 and 4096-8191 and a new
            // table of 2048-6143 and 6144-8191, slot 1 is removed here, slot 0 grows, and slot 1
            // is then added afresh on its own turn.
            removeOverlapping(lun, s, rangeOf(nw), iot);
            mLife.ExpandPartition(lun, old, nw, iot);
        } else {
            mLife.ShrinkPartition(lun, old, nw, iot);
        }
        pm.UpdatePriMptRecord(lun, s, nw);
        return;
    }
    // Null at the last slot, where the table has no next entry to read.
    MptRecord const* const next = s + 1 < kSlots ? &table.GetMptRecord(s + 1) : nullptr;
    // Held A, B and new A, N, B: at slot 1 the held B is the new table's next entry, so N was
    // inserted before it.
    if (next != nullptr && next->IsInUse() &&
        old.GetFirstBlockOfPartition() == next->GetFirstBlockOfPartition()) {
        if (csTracing(csTraceVrblFlow)) {
            csTraceVrblFlow << "partition inserted before end:";
            slotLine(csTraceVrblFlow, s, n, nw);
            csTraceVrblFlow << std::endl;
        }
        // The numbers from n up are moved first, then an empty record is put in at s, which
        // addAtSlot fills. B now stands at slot 2 and is compared there with its own entry.
        mLife.ShufflePartitionNumsUp(lun, pm.GetNumPartitions(lun) - 1, n, iot);
        pm.AddPriMptRecord(lun, s, MptRecord());
        addAtSlot(lun, s, nw, iot);
        return;
    }
    // Held A, B, C and new A, C: at slot 1 the new entry starts where the next held one does, so B
    // was removed. The held list can reach slot 4 here if an earlier insertion made it longer.
    if (pm.IsMptPriPartitionPresent(lun, s + 1) &&
        uint64_t(nw.GetFirstBlockOfPartition()) == uint64_t(pm.GetFirstBlockOfMptPriPartition(lun, s + 1))) {
        if (csTracing(csTraceVrblFlow)) {
            csTraceVrblFlow << "partition removed before end:";
            slotLine(csTraceVrblFlow, s, n, old);
            csTraceVrblFlow << std::endl;
        }
        removeAtSlot(lun, s, iot, nullptr);
        // Unlike the other removals, this one also drops the emptied record, so that C takes over
        // slot 1 and B's number. The list becomes one shorter until settleSlots fills it up.
        mLife.ShufflePartitionNumsDown(lun, n + 1, pm.GetNumPartitions(lun) - 1, iot);
        pm.RemovePriMptRecord(lun, s);
        return;
    }
    // The new entry replaces the old one (and any other it overlaps) in this slot.
    if (csTracing(csTraceVrblFlow)) {
        csTraceVrblFlow << "partition obsolete:";
        slotLine(csTraceVrblFlow, s, n, old);
        csTraceVrblFlow << std::endl;
    }
    removeAtSlot(lun, s, iot, nullptr);
    addAtSlot(lun, s, nw, iot);
}

// Slot s must hold no partition: callers have found it empty, just emptied it or just put an empty
// record there. Overlapped partitions go first, then the record enters the list, and only then is
// the partition itself added.
void MbrUpdateParser::addAtSlot(unsigned long lun, unsigned s, MptRecord const& record, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    removeOverlapping(lun, s, rangeOf(record), iot);
    if (s < pm.GetNumMptPriPartitions(lun)) {
        pm.UpdatePriMptRecord(lun, s, record);
    } else {
        pm.AddPriMptRecord(lun, s, record);
    }
    // Asked only once the record is in the list, as the number comes from the slot's place there.
    unsigned const n = pm.GetPartitionNumFromMptPri(lun, s);
    if (csTracing(csTraceVrblFlow)) {
        csTraceVrblFlow << "adding partition";
        slotLine(csTraceVrblFlow, s, n, record);
        csTraceVrblFlow << " to the end" << std::endl;
    }
    // An extended partition is handled by its slot, any other by its partition number.
    if (record.IsExtended()) {
        AddExtendedPartition(lun, s, record, iot);
    } else {
        mLife.AddPartition<MptRecord>(lun, n, record, iot, false);
    }
}

// The slot is kept, empty, so later slots keep their numbers; `where` names the trace's case.
void MbrUpdateParser::removeAtSlot(unsigned long lun, unsigned s, IOTracker& iot, char const* where) {
    PartitionManager& pm = *mPartitionManager;
    MptRecord const old = pm.GetPriMptRecord(lun, s);
    unsigned const n = pm.GetPartitionNumFromMptPri(lun, s);
    if (where != nullptr && csTracing(csTraceVrblFlow)) {
        csTraceVrblFlow << "removing partition:";
        slotLine(csTraceVrblFlow, s, n, old);
        csTraceVrblFlow << where << std::endl;
    }
    // A protective entry among others was added as a partition, so it is removed as one.
    if (old.IsExtended()) {
        RemoveExtendedPartition(lun, s, iot);
    } else {
        mLife.RemovePartition<MptRecord>(lun, n, old, iot, false);
    }
    // Emptied last, so the model still holds the record while the partition is being removed.
    pm.UpdatePriMptRecord(lun, s, MptRecord());
}

// Slot s is skipped because a growing partition overlaps its own old range. removeAtSlot keeps the
// slots in place, so the loop index stays valid, and the bound is the held count because an
// insertion can have made a fifth slot.
void MbrUpdateParser::removeOverlapping(unsigned long lun, unsigned s, LbaRange const& range,
                                        IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    for (unsigned t = 0; t < pm.GetNumMptPriPartitions(lun); ++t) {
        if (t != s && pm.IsMptPriPartitionPresent(lun, t) &&
            rangeOf(pm.GetPriMptRecord(lun, t)).Overlaps(range)) {
            removeAtSlot(lun, t, iot, " overlapped by a new entry");
        }
    }
}

// Held A, B, C, D and new A, N, B, C: the insertion pushes D to slot 4, which no table entry
// reaches, so its partition is removed here. An empty record pushed there is just dropped.
void MbrUpdateParser::settleSlots(unsigned long lun, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    while (pm.GetNumMptPriPartitions(lun) > kSlots) {
        unsigned const last = pm.GetNumMptPriPartitions(lun) - 1;
        if (pm.IsMptPriPartitionPresent(lun, last)) {
            removeAtSlot(lun, last, iot, " past the table");
        }
        pm.RemovePriMptRecord(lun, last);
    }
    // Empty records fill the list after a removal in the middle or in a new scheme, so that each
    // slot has one.
    while (pm.GetNumMptPriPartitions(lun) < kSlots) {
        pm.AddPriMptRecord(lun, pm.GetNumMptPriPartitions(lun), MptRecord());
    }
}

// ---- the scheme

void MbrUpdateParser::AddMpt(unsigned long lun, Mpt const& mpt) {
    csTraceLine(csTraceVrblFlow, "MPT is being added");
    // The pack load also comes through here, and then the scheme was found on the disk, not
    // created by a host write.
    postCsEvent(std::string("CS: MBR partitioning scheme ") + (mPackLoadInProgress ? "found" : "created") +
                " on LUN " + std::to_string(lun));
    mPartitionManager->AddMpt(lun, mpt);
    csTraceLine(csTraceVrblFlow, "reducing the APM range in FLT from 63 to 62");
    // Block 63 leaves the map area because it is the traditional first block of an MBR disk's
    // first partition. RemoveMpt undoes this with the same two lengths swapped.
    modifyMapArea(lun, 63, 62);
}

void MbrUpdateParser::RemoveMpt(unsigned long lun, IOTracker& iot) {
    csTraceLine(csTraceVrblFlow, "MPT is being deleted");
    // The partitions go before the map area grows back, so none still covers block 63 when the
    // area takes it again. The caller holds the shared structures.
    RemoveAllMptPartitions(lun, iot);
    mPartitionManager->RemoveMpt(lun);
    csTraceLine(csTraceVrblFlow, "expanding the APM range in FLT back from 62 to 63");
    modifyMapArea(lun, 62, 63);
}

void MbrUpdateParser::RemoveAllMptPartitions(unsigned long lun, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    // Runs from the last slot down, so dropping a record never shifts one still to be visited. The
    // decrement inside the condition also ends the loop at once for an empty list, without the
    // unsigned counter wrapping into the body.
    for (unsigned s = pm.GetNumMptPriPartitions(lun); s-- > 0;) {
        if (pm.IsMptPriPartitionPresent(lun, s)) {
            removeAtSlot(lun, s, iot, nullptr);
        }
        pm.RemovePriMptRecord(lun, s);
    }
}
