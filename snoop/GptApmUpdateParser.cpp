// The monitor's parsing of the map area at blocks 1 to 63: a GUID partition table (header at block
// 1, four 128-byte entries per block from block 2) or an Apple partition map (one entry per block
// from block 1), each block parsed by itself, and the scheme changes between none, MBR, GPT and APM.
//
// Partition numbers are the host's: a GPT entry's number is its position in the array, an Apple
// map entry's its block - 1, and a shuffle renumbers exactly the slots the model's table moves.
// Every entry is checked against the LUN before it becomes a partition; one the model cannot take
// is traced and ignored, and nothing here walks further than the blocks written.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "hostfs/ApmRecord.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/PartitionManager.h"
#include "services/IOTracker.h"
#include "snoop/AlignmentManager.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/CsTraceLine.h"
#include "snoop/GptApmUpdateParser.h"
#include "snoop/MbrUpdateParser.h"
#include "snoop/MonitorSupport.h"
#include "snoop/PartitionLifeCycle.h"
#include "snoop/SharedStructuresHold.h"
#include "util/DrivePackInfo.h"
#include "util/LbaRange.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr unsigned long kBlockBytes = 512;
constexpr unsigned long long kGptHeaderLba = 1;
constexpr unsigned long long kFirstEntryLba = GptHeader::ExpectedLbaOfFirstRecord;
constexpr unsigned long long kLastEntryLba = kFirstEntryLba + GptHeader::NumBlocksInTable - 1;  // 33
constexpr unsigned kEntriesPerBlock = 4;
constexpr unsigned kGptSlots = GptHeader::ExpectedNumRecords;
constexpr unsigned kApmSlots = ApmRecord::NumBlocksNormallyInMap;
constexpr unsigned long kMapAreaBlocks = 63;
// The header block plus the entry blocks, 33 in all. Block 0 is not counted, so the area ends at
// kLastEntryLba.
constexpr unsigned long kGptAreaBlocks = 1 + GptHeader::NumBlocksInTable;

// A scheme met while a pack loads was already on the disk, so the event calls it found.
char const* schemeWord(bool loading) {
    return loading ? "found" : "created";
}

// Such an entry in the first slot is what lets ParseGptUpdate recognise a GPT on a LUN whose
// header has not been seen.
bool isSpecial(GptRecord const& entry) {
    return entry.IsEfiSysPartition() || entry.IsWindowsReservedPartition();
}

void traceIgnored(char const* parser, unsigned long lun, unsigned p, char const* why) {
    csTraceLine(csTraceAllError, parser, " lun ", lun, " entry ", p, " ", why, ", ignored");
}

// The first empty slot at or after n of a table of `slots` (slots when none): the run from n that
// an insertion at n moves up, or that a removal at n - 1 moves down.
template <class Taken>
unsigned endOfRun(unsigned n, unsigned slots, Taken&& taken) {
    // The bound is tested first, so taken is not asked about a slot past the table. With slots 3
    // to 5 taken and 6 empty, n = 3 gives 6; when slot n itself is empty the result is n.
    while (n < slots && taken(n)) {
        ++n;
    }
    return n;
}

void gptKindLine(GptRecord const& entry) {
    // The kind serves the trace alone: the callers pass an unsupported type to AddPartition like
    // the others.
    if (!csTracing(csTraceVrblFlow)) {
        return;
    }
    char const* const kind = entry.IsHfsPlusPartition()      ? "HFS+"
                             : entry.IsCommonDataPartition() ? "NTFS/FAT32/Linux"
                                                             : "unsupported";
    csTraceVrblFlow << kind << " partition begins at " << entry.GetFirstBlockOfPartition() << " num blocks "
                    << entry.GetNumBlocksInPartition() << std::endl;
}

// An Apple map entry the model follows as a partition: valid, neither free space nor the map.
bool isApmPartition(ApmRecord const& entry) {
    return entry.IsValidEntry() && !entry.IsFreeSpace() && !entry.HasApmFormat();
}

LbaRange rangeOf(ApmRecord const& entry) {
    return LbaRange(entry.GetFirstBlockOfPartition(), entry.GetNumBlocksInPartition());
}

// Each written block in order, with the parser's trace line, handed to parse(lba, remaining
// blocks, bytes) until it answers false (the rest of the write is not parsed).
template <class Parse>
void eachWrittenBlock(char const* parser, unsigned long lun, unsigned long long lba, unsigned long long n,
                      void const* data, unsigned long length, Parse&& parse) {
    auto const* bytes = static_cast<unsigned char const*>(data);
    // Stops when either the block count or the bytes run out, and a partial block at the end is
    // not handed over. With n = 4 and a length of 1100, two blocks are parsed and the last 76
    // bytes are left.
    for (; n > 0 && length >= kBlockBytes; --n, ++lba, bytes += kBlockBytes, length -= kBlockBytes) {
        csTraceLine(csTraceVrblFlow, parser, " lun ", lun, " lba ", lba, " num blocks ", n, " datalen ",
                    length);
        if (!parse(lba, n, bytes)) {
            return;
        }
    }
}

}  // namespace

void GptApmUpdateParser::ParseApmOrGptUpdate(unsigned long lun, unsigned long long const& lba,
                                             unsigned long long const& numBlocks, void const* data,
                                             unsigned long length, IOTracker& iot) {
    // Less than one block cannot be parsed, and the copies below read from the start of data.
    if (length < kBlockBytes || numBlocks == 0) {
        return;
    }
    StreamFormatGuard restore(csTraceVrblFlow);
    ApmRecord first;
    // Copied out instead of cast, so the buffer needs no particular alignment.
    std::memcpy(static_cast<void*>(&first), data, sizeof first);
    uint32_t word = 0;
    std::memcpy(&word, data, sizeof word);
    PartitionScheme const scheme = mPartitionManager->GetPartitionScheme(lun);
    // The first block chooses the parser for the whole write. A formatted Apple entry goes to the
    // APM parser whatever the current scheme is, which is how a LUN changes to APM.
    if (first.IsFormatted()) {
        ParseApmUpdate(lun, lba, numBlocks, data, length, iot);
    } else if (word == 0) {
        // A zero first word may be a wiped block, or a GPT entry block whose first entry is null,
        // so only the current scheme can tell how to read it. With no scheme or an MPT there is
        // nothing to remove and the write is dropped.
        if (scheme == PartitionScheme_Apm) {
            ParseApmUpdate(lun, lba, numBlocks, data, length, iot);
        } else if (scheme == PartitionScheme_Gpt) {
            ParseGptUpdate(lun, lba, numBlocks, data, length, iot);
        }
    } else {
        // Other data goes here even under APM, since parseGptHeader is what removes the Apple map
        // when block 1 is overwritten by something that is neither format.
        ParseGptUpdate(lun, lba, numBlocks, data, length, iot);
    }
}

// ---- GPT

void GptApmUpdateParser::ParseGptUpdate(unsigned long lun, unsigned long long const& startLba,
                                        unsigned long long const& numBlocks, void const* data,
                                        unsigned long length, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    eachWrittenBlock(
        "ParseGptUpdate", lun, startLba, numBlocks, data, length,
        [&](unsigned long long lba, unsigned long long, unsigned char const* bytes) {
            // Read again for each block, because an earlier block of the same write may have
            // created the scheme: a header in block 1 makes the entries in blocks 2 to 33 count.
            PartitionScheme const scheme = pm.GetPartitionScheme(lun);
            if (scheme != PartitionScheme_Gpt && lba >= kLastEntryLba + 1) {
                csTraceLine(csTraceVrblFlow, "received write to lba ", lba, " while no scheme, ignoring");
                return false;
            }
            if (scheme == PartitionScheme_Gpt && lba > kLastEntryLba) {
                csTraceLine(csTraceVrblFlow, "lba ", lba, " is not in GPT, ignoring");
                return false;
            }
            // Taken after the range tests, so a write beyond the table does not need it, and
            // released at the end of this block's parsing.
            SharedStructuresHold hold(mShared, lun, iot);
            if (lba == kGptHeaderLba) {
                GptHeader header;
                std::memcpy(static_cast<void*>(&header), bytes, sizeof header);
                // False when the header is not in GPT format, which ends the write here: the
                // entries behind it are not applied to a table that has just been removed.
                return parseGptHeader(lun, header, iot);
            }
            GptRecord entries[kEntriesPerBlock];
            std::memcpy(static_cast<void*>(entries), bytes, sizeof entries);
            // Without a GPT, only block 2 with a special first entry is read as entries; other
            // data in blocks 2 to 33 could be anything. This covers a host that writes the entries
            // before the header.
            if (scheme == PartitionScheme_Gpt || (lba == kFirstEntryLba && isSpecial(entries[0]))) {
                csTraceLine(csTraceVrblFlow, "GPT record update lun ", lun, " lba ", lba);
                for (unsigned k = 0; k < kEntriesPerBlock; ++k) {
                    // The number is the position in the array: block 3 with k = 1 is entry 5. The
                    // four are parsed in ascending order, which the shuffles in parseGptEntry rely
                    // on.
                    parseGptEntry(lun, GptHeader::GetPartitionNum(lba, k), k, entries[k], iot);
                }
            }
            return true;
        });
}

// Applies block 1 to the scheme, and answers whether the rest of the write is to be parsed. A
// valid header brings no partitions of its own; they are added as the entry blocks are parsed.
bool GptApmUpdateParser::parseGptHeader(unsigned long lun, GptHeader const& header, IOTracker& iot) {
    PartitionScheme const scheme = mPartitionManager->GetPartitionScheme(lun);
    if (!header.IsFormatted()) {
        csTraceLine(csTraceVrblFlow, "LBA 1 update is NOT in GPT (or APM) format");
        switch (scheme) {
            case PartitionScheme_Gpt:
                csTraceLine(csTraceVrblFlow, "current scheme is GPT, deleting");
                RemoveGpt(lun, iot);
                break;
            case PartitionScheme_Mpt:
                // An MPT does not depend on block 1, so other data there says nothing about it.
                csTraceLine(csTraceVrblFlow, "current scheme is MPT, ignoring");
                break;
            case PartitionScheme_Apm:
                csTraceLine(csTraceVrblFlow, "current scheme is APM, deleting");
                RemoveApm(lun, iot);
                break;
            default:
                csTraceLine(csTraceVrblFlow, "no current scheme, ignoring");
                break;
        }
        return false;
    }
    csTraceLine(csTraceVrblFlow, "looks like a GPT header");
    switch (scheme) {
        case PartitionScheme_Gpt:
            csTraceLine(csTraceVrblFlow, "current scheme is GPT, received new GPT header, updating");
            // Only the header is replaced. The partitions stay, and changes to them arrive through
            // the entry blocks.
            mPartitionManager->UpdateGptHeader(lun, header);
            break;
        case PartitionScheme_Mpt:
            csTraceLine(csTraceVrblFlow, "current scheme is MPT, received GPT header, changing to GPT");
            // The old scheme is taken down before the new one is added, so its partitions do not
            // remain beside those of the GPT.
            mMbr.RemoveMpt(lun, iot);
            AddGpt(lun, header);
            break;
        case PartitionScheme_Apm:
            csTraceLine(csTraceVrblFlow, "current scheme is APM, received GPT header, changing to GPT");
            RemoveApm(lun, iot);
            AddGpt(lun, header);
            break;
        default:
            csTraceLine(csTraceVrblFlow, "no current scheme, receiving GPT header, creating GPT");
            AddGpt(lun, header);
            break;
    }
    return true;
}

// Works out what the host did to the table by comparing the new entry with the model's slot p and
// with the slot after it. The outcome is a removal, a plain addition, a resize in place, a
// deletion that moved later entries down, or an insertion that moved them up. The scheme is read
// here again because an earlier entry of the same block may have created it.
void GptApmUpdateParser::parseGptEntry(unsigned long lun, unsigned p, unsigned k, GptRecord const& e,
                                       IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    PartitionScheme const scheme = pm.GetPartitionScheme(lun);
    if (e.IsNullPartition()) {
        if (scheme == PartitionScheme_Gpt && pm.IsPartitionPresent(lun, p)) {
            // Only this entry's partition goes, special or not: the scheme ends with its header.
            csTraceLine(csTraceVrblFlow, "removing GPT record at p ", p);
            // The old record is copied first, as RemovePartition needs its range. No shuffle goes
            // with this removal, so the later entries keep their numbers.
            GptRecord const old = pm.GetGptRecord(lun, p);
            mLife.RemovePartition<GptRecord>(lun, p, old, iot, false);
            pm.RemoveGptRecord(lun, p, true);
        }
        return;
    }
    if (csTracing(csTraceVrblFlow)) {
        csTraceVrblFlow << "looks like GPT record at pos " << k << ", type ";
        e.DisplayPartitionType(csTraceVrblFlow);
        csTraceVrblFlow << std::endl;
    }
    // Entries alone do not replace another scheme; only a valid header does that, in
    // parseGptHeader.
    if (scheme == PartitionScheme_Mpt || scheme == PartitionScheme_Apm) {
        return;
    }
    // Checked before the range is built or a scheme created, so an entry that cannot be used
    // leaves the model as it was. A null answer means that the range is usable.
    if (char const* const why = unusableRange(e.GetFirstBlockOfPartition(), e.GetNumBlocksInPartition())) {
        traceIgnored("ParseGptUpdate", lun, p, why);
        return;
    }
    // Reached only from block 2 with a special first entry, the one case in which ParseGptUpdate
    // passes entries on without a GPT.
    if (scheme != PartitionScheme_Gpt) {
        csTraceLine(csTraceVrblFlow, "no current scheme, receiving GPT record, creating GPT");
        AddGpt(lun, e);
        gptKindLine(e);
        mLife.AddPartition<GptRecord>(lun, p, e, iot, false);
        return;
    }
    LbaRange const range(e.GetFirstBlockOfPartition(), e.GetNumBlocksInPartition());
    if (!pm.IsPartitionPresent(lun, p)) {
        // A negative answer means no overlap, since 0 is a valid partition number.
        if (otherPartitionOverlapping(lun, p, range) >= 0) {
            traceIgnored("ParseGptUpdate", lun, p, "overlaps another partition");
            return;
        }
        pm.AddGptRecord(lun, p, e);
        gptKindLine(e);
        mLife.AddPartition<GptRecord>(lun, p, e, iot, false);
        return;
    }
    GptRecord const old = pm.GetGptRecord(lun, p);
    // The usual case: an entry block carries four entries, so changing one brings the other three
    // here again.
    if (old == e) {
        csTraceLine(csTraceVrblFlow, "GPT record is unchanged, ignoring");
        return;
    }
    if (old.GetFirstBlockOfPartition() == e.GetFirstBlockOfPartition()) {
        // A smaller range lies within the old one and needs no overlap test; a larger one does.
        // From 500 to 800 blocks at 1000, the partition would newly take 1500 to 1799, which
        // another may hold.
        if (e.GetNumBlocksInPartition() < old.GetNumBlocksInPartition()) {
            csTraceLine(csTraceVrblFlow, "partition has been shrunk");
            mLife.ShrinkPartition<GptRecord>(lun, old, e, iot);
        } else if (e.GetNumBlocksInPartition() > old.GetNumBlocksInPartition()) {
            if (otherPartitionOverlapping(lun, p, range) >= 0) {
                traceIgnored("ParseGptUpdate", lun, p, "would grow over another partition");
                return;
            }
            csTraceLine(csTraceVrblFlow, "partition has been extended");
            mLife.ExpandPartition<GptRecord>(lun, old, e, iot);
        } else if (csTracing(csTraceVrblFlow)) {
            csTraceVrblFlow << "current partition has changed -\n"
                            << "changed in a way we werent expecting\n"
                            << "old:\n";
            if (csTracing(csTraceVrbmFlow)) {
                old.Dump(csTraceVrbmFlow);
            }
            csTraceVrblFlow << "new:\n";
            e.Dump(csTraceVrblFlow);
        }
        // The record is replaced last, after the resize has been given both the old and the new
        // one. With an equal size, this is the only change made.
        pm.UpdateGptRecord(lun, p, e);
        return;
    }
    auto const taken = [&](unsigned n) { return pm.IsPartitionPresent(lun, n); };
    // The start has changed. If the next slot already holds this very entry, the host deleted p
    // and moved the rest down. With A B C D in slots 0 to 3 and A C D written, slot 1 receives C,
    // which slot 2 holds: B is removed and slots 2 and 3 move down. D in slot 2 then compares as
    // unchanged, and the null entry in slot 3 finds nothing to remove.
    if (p + 1 < kGptSlots && taken(p + 1) && pm.GetGptRecord(lun, p + 1) == e) {
        csTraceLine(csTraceVrblFlow, "removing GPT record at p ", p, " and shuffling any others down");
        unsigned const end = endOfRun(p + 1, kGptSlots, taken);
        // The partition at p goes first, so that its number is free for the one from p + 1. The
        // table itself closes the gap last.
        mLife.RemovePartition<GptRecord>(lun, p, old, iot, false);
        mLife.ShufflePartitionNumsDown(lun, p + 1, end - 1, iot);
        pm.RemoveGptRecord(lun, p, false);
        return;
    }
    // Any other new start is taken as an insertion at p. The run is at least one slot long,
    // because p is occupied.
    unsigned const end = endOfRun(p, kGptSlots, taken);
    // There is no empty slot from p to the end of the table to take up the move.
    if (end == kGptSlots) {
        traceIgnored("ParseGptUpdate", lun, p, "would push the table's last entry out");
        return;
    }
    // kGptSlots is no partition's number, so nothing is left out of the test. The partition now at
    // p must count too, since it stays and only moves up.
    if (otherPartitionOverlapping(lun, kGptSlots, range) >= 0) {
        traceIgnored("ParseGptUpdate", lun, p, "overlaps another partition");
        return;
    }
    csTraceLine(csTraceVrblFlow, "adding GPT record at p ", p, " and shuffling any others up");
    // Moving the numbers up frees p before the new record and partition take it. With A B C in
    // slots 0 to 2 and X written to slot 1, end is 3 and slots 2 and 1 move up, leaving A X B C. B
    // and C, when parsed next, are then unchanged.
    mLife.ShufflePartitionNumsUp(lun, end - 1, p, iot);
    pm.AddGptRecord(lun, p, e);
    gptKindLine(e);
    mLife.AddPartition<GptRecord>(lun, p, e, iot, false);
}

// Source is a header or a first entry, whichever reached the monitor first; the steps are the same
// for both.
template <class Source>
void GptApmUpdateParser::addGptScheme(unsigned long lun, Source const& source) {
    csTraceLine(csTraceVrblFlow, "GPT is being added");
    postCsEvent(std::string("CS: GPT partitioning scheme ") + schemeWord(mPackLoadInProgress) + " on LUN " +
                std::to_string(lun));
    mPartitionManager->AddGpt(lun, source);
    csTraceLine(csTraceVrbmFlow, "reducing the APM range in FLT from 63 to 33");
    // A GPT ends at block 33, so blocks 34 to 63 stop being map area. RemoveGpt undoes this, and
    // the two calls must stay paired.
    modifyMapArea(lun, kMapAreaBlocks, kGptAreaBlocks);
    // The scavenger resumes only if this LUN was in the set and was the last one there; another
    // LUN with an unsupported map keeps it stopped.
    if (mLunsWithBigBlocks.erase(lun) != 0 && mLunsWithBigBlocks.empty()) {
        ClusterScavenger::GetInstance()->Resume();
        postCsEvent("CS: lun " + std::to_string(lun) +
                    " received GPT in place of unsupported APM : reenabling scavenger\n");
    }
}

void GptApmUpdateParser::AddGpt(unsigned long lun, GptHeader const& header) {
    addGptScheme(lun, header);
}

void GptApmUpdateParser::AddGpt(unsigned long lun, GptRecord const& record) {
    addGptScheme(lun, record);
}

void GptApmUpdateParser::RemoveGpt(unsigned long lun, IOTracker& iot) {
    csTraceLine(csTraceVrblFlow, "GPT is being deleted");
    // The partitions go first, because the walk reads their records from the model, which the next
    // call drops.
    RemoveAllGptPartitions(lun, iot);
    mPartitionManager->RemoveGpt(lun);
    csTraceLine(csTraceVrbmFlow, "expanding the APM range in FLT back to 63");
    modifyMapArea(lun, kGptAreaBlocks, kMapAreaBlocks);
}

void GptApmUpdateParser::RemoveAllGptPartitions(unsigned long lun, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    for (unsigned p = 0; p < pm.GetNumPartitions(lun); ++p) {
        if (pm.IsPartitionPresent(lun, p)) {
            // No numbers are shuffled and no record is removed one by one, since RemoveGpt drops
            // the whole table afterwards.
            mLife.RemovePartition<GptRecord>(lun, p, pm.GetGptRecord(lun, p), iot, false);
        }
    }
}

// ---- Apple partition map

void GptApmUpdateParser::ParseApmUpdate(unsigned long lun, unsigned long long const& startLba,
                                        unsigned long long const& numBlocks, void const* data,
                                        unsigned long length, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    eachWrittenBlock("ParseApmUpdate", lun, startLba, numBlocks, data, length,
                     [&](unsigned long long lba, unsigned long long n, unsigned char const* bytes) {
                         if (pm.GetPartitionScheme(lun) == PartitionScheme_Apm) {
                             // A count of 0 falls back to the 63 slots of the model, as it would
                             // otherwise reject the map's first block. With a count of 10, a write
                             // to block 11 ends the parsing.
                             unsigned long const mapBlocks =
                                 pm.GetNumBlocksInApm(lun) != 0 ? pm.GetNumBlocksInApm(lun) : kApmSlots;
                             if (lba > mapBlocks) {
                                 csTraceLine(csTraceVrblFlow, "lba ", lba, " is not in APM, ignoring");
                                 return false;
                             }
                         }
                         // Blocks 1 to 63 give partition numbers 0 to 62; block 0 has no entry.
                         if (lba == 0 || lba > kApmSlots) {
                             return false;  // outside the map area the model holds
                         }
                         SharedStructuresHold hold(mShared, lun, iot);
                         ApmRecord entry;
                         std::memcpy(static_cast<void*>(&entry), bytes, sizeof entry);
                         // A block without an entry ends the parsing, after whatever the model
                         // held in its slot has been removed.
                         if (!entry.IsFormatted()) {
                             apmBlankBlock(lun, lba, iot);
                             return false;
                         }
                         // An ignored entry does not stop the write, and its range is not used to
                         // find the end of the map.
                         if (!parseApmEntry(lun, ApmRecord::GetPartitionNum(lba), entry, iot)) {
                             return true;
                         }
                         // Capped at 32 bits, the width of the block fields in an Apple map entry:
                         // on a larger disk no entry can start beyond that point.
                         uint64_t const highest =
                             std::min<uint64_t>(SystemDrivePackInfo.mMaxLBA, 0xFFFFFFFFull);
                         // Widened before the addition so that the sum cannot wrap at 32 bits. An
                         // entry at 1000 with 9000 blocks ends at 9999. With a size of 0 the
                         // result means nothing, hence the size test below.
                         uint64_t const last =
                             uint64_t(entry.GetFirstBlockOfPartition()) + entry.GetNumBlocksInPartition() - 1;
                         if (entry.GetNumBlocksInPartition() != 0 && last == highest) {
                             // The map ends with this entry: the next block written is taken as a blank one.
                             if (n > 1 && lba + 1 <= kApmSlots) {
                                 // The content of that block is not looked at; a partition still
                                 // held in its slot is removed. With n = 1 the write has no next
                                 // block, so the slot is left alone.
                                 apmBlankBlock(lun, lba + 1, iot);
                             }
                             return false;
                         }
                         return true;
                     });
}

// False when the entry was ignored.
bool GptApmUpdateParser::parseApmEntry(unsigned long lun, unsigned p, ApmRecord const& entry,
                                       IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    if (csTracing(csTraceVrblFlow)) {
        csTraceVrblFlow << "apm record is formatted " << std::endl
                        << "num blocks in map is " << entry.GetNumBlocksInMap() << "\n"
                        << "this record shows partition " << p << " at LBA "
                        << entry.GetFirstBlockOfPartition() << " num blocks "
                        << entry.GetNumBlocksInPartition() << std::endl;
        if (entry.IsValidEntry() && entry.IsPartitionAllocated()) {
            csTraceVrblFlow << "partition is valid and allocated, "
                            << (entry.IsPartitionInUse() ? "and " : "but not ") << "in use\n";
        }
        if (entry.HasApmFormat()) {
            csTraceVrblFlow << "this is the partition map itself\n";
        }
        if (entry.HasHfsFormat()) {
            csTraceVrblFlow << "this is an HFS volume\n";
        }
    }
    if (entry.GetNumBlocksInMap() > kApmSlots) {
        traceIgnored("ParseApmUpdate", lun, p,
                     "belongs to a map of more entries than the 63 the model holds");
        return false;
    }
    // Free space and the map's own entry are not partitions: their range is not checked, but their
    // records are still stored below.
    bool const partition = isApmPartition(entry);
    if (partition) {
        if (char const* const why =
                unusableRange(entry.GetFirstBlockOfPartition(), entry.GetNumBlocksInPartition())) {
            traceIgnored("ParseApmUpdate", lun, p, why);
            return false;
        }
    }
    switch (pm.GetPartitionScheme(lun)) {
        case PartitionScheme_Apm:
            break;
        case PartitionScheme_Gpt:
            csTraceLine(csTraceVrblFlow, "current scheme is GPT, received APM, changing to APM");
            // The scheme is no longer GPT after this, so the test below goes on to create the
            // Apple map.
            RemoveGpt(lun, iot);
            break;
        case PartitionScheme_Mpt:
            csTraceLine(csTraceVrblFlow, "current scheme is MPT, received APM, changing to APM");
            mMbr.RemoveMpt(lun, iot);
            break;
        default:
            csTraceLine(csTraceVrblFlow, "no current scheme, receiving APM, creating");
            break;
    }
    if (pm.GetPartitionScheme(lun) != PartitionScheme_Apm) {
        // The entry that creates the map is followed like any other, so every partition the map
        // holds is one the space tables know (its removal must not free space never taken).
        AddApm(lun, p, entry);
        if (partition) {
            mLife.AddPartition<ApmRecord>(lun, p, entry, iot, false);
        }
        return true;
    }
    csTraceLine(csTraceVrblFlow, "current scheme APM, received partition record update");
    bool const held = pm.IsApmRecordPresent(lun, p);
    // The empty record is only a filler: oldPartition is false when nothing is held, so its fields
    // are not used.
    ApmRecord const old = held ? pm.GetApmRecord(lun, p) : ApmRecord(0, 0);
    bool const oldPartition = held && isApmPartition(old);
    // With the same range and the same HFS state only the record is refreshed, and the partition's
    // tracking data is kept. If the HFS state differs, the partition is removed and added again
    // even though its blocks are the same.
    if (oldPartition && partition && rangeOf(old) == rangeOf(entry) &&
        old.HasHfsFormat() == entry.HasHfsFormat()) {
        csTraceLine(csTraceVrblFlow, "new partition at ", p, " looks like old partition ", p, " LBA ",
                    entry.GetFirstBlockOfPartition());
        pm.UpdateApmRecord(lun, p, entry);
        return true;
    }
    // Tested before the old partition is destroyed, so that an ignored entry leaves it in place.
    // Slot p is left out, since its old range is about to be replaced.
    if (partition && otherPartitionOverlapping(lun, p, rangeOf(entry)) >= 0) {
        traceIgnored("ParseApmUpdate", lun, p, "overlaps another partition");
        return false;
    }
    // The old partition is removed with its old record, then the record is replaced, then the new
    // partition is added. A partition turned into free space takes only the first two steps, and
    // free space turned into a partition the last two.
    if (oldPartition) {
        csTraceLine(csTraceVrblFlow, "destroying old partition");
        mLife.RemovePartition<ApmRecord>(lun, p, old, iot, false);
    }
    if (held) {
        pm.UpdateApmRecord(lun, p, entry);
    } else {
        csTraceLine(csTraceVrblFlow, "inserting record at # ", p);
        pm.AddApmRecord(lun, p, entry);
    }
    if (partition) {
        csTraceLine(csTraceVrblFlow, "adding partition ", p);
        mLife.AddPartition<ApmRecord>(lun, p, entry, iot, false);
    }
    return true;
}

void GptApmUpdateParser::apmBlankBlock(unsigned long lun, unsigned long long const& lba, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    unsigned const p = ApmRecord::GetPartitionNum(lba);
    // Only a slot held in an Apple map has something to remove, so a repeated blank write does
    // nothing.
    if (pm.GetPartitionScheme(lun) != PartitionScheme_Apm || !pm.IsApmRecordPresent(lun, p)) {
        return;
    }
    // The map starts at block 1, so blanking that block ends the whole scheme and not just
    // partition 0.
    if (lba == 1) {
        csTraceLine(csTraceVrblFlow, "current scheme APM, received blank block write to 1st record of map ",
                    lba, ", deleting scheme");
        RemoveApm(lun, iot);
        return;
    }
    csTraceLine(csTraceVrblFlow, "received blank block write in place of defined partition ", p, " at lba ",
                lba, " deleting");
    ApmRecord const old = pm.GetApmRecord(lun, p);
    // Free space and the map's own entry were never given to AddPartition, so for them only the
    // record goes.
    if (isApmPartition(old)) {
        mLife.RemovePartition<ApmRecord>(lun, p, old, iot, false);
    }
    pm.RemoveApmRecord(lun, p, true);
}

// The map area is not resized here, unlike for a GPT: it is already 63 blocks, because RemoveGpt
// widens it again before a change to APM.
void GptApmUpdateParser::AddApm(unsigned long lun, unsigned int partition, ApmRecord const& record) {
    csTraceLine(csTraceVrblFlow, "APM is being added");
    postCsEvent(std::string("CS: APM partitioning scheme ") + schemeWord(mPackLoadInProgress) + " on LUN " +
                std::to_string(lun));
    mPartitionManager->AddApm(lun, partition, record);
}

void GptApmUpdateParser::RemoveApm(unsigned long lun, IOTracker& iot) {
    csTraceLine(csTraceVrblFlow, "APM is being deleted");
    // Must come before the model drops the map, since the walk reads the records from it.
    RemoveAllApmPartitions(lun, iot);
    mPartitionManager->RemoveApm(lun);
}

void GptApmUpdateParser::RemoveAllApmPartitions(unsigned long lun, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    for (unsigned p = 0; p < kApmSlots; ++p) {
        // The same test that decided on adding a partition decides on removing it, so the removals
        // match the additions. The walk covers all the slots, and empty ones between entries are
        // passed over.
        if (pm.IsApmRecordPresent(lun, p) && isApmPartition(pm.GetApmRecord(lun, p))) {
            mLife.RemovePartition<ApmRecord>(lun, p, pm.GetApmRecord(lun, p), iot, false);
        }
    }
}
