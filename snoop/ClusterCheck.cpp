/*
 * Compares a volume's own allocation map with the cluster allocation table (CAT) and prints the
 * clusters on which the two disagree. The command handler checks its arguments, holds the bitmap
 * container's lock shared and picks a walk by format: over the bitmap's ranges, or over the ext2
 * block groups. Both walks hand one map block at a time to ProcessBlock, which reads it, has the
 * parser split it into runs of equal state and looks each run up in the CAT. A disagreement is
 * only printed and the check goes on; a map block that cannot be read ends it.
 */
#include "snoop/ClusterCheck.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "cat/CATManager.h"
#include "host/LuAccessor.h"
#include "hostfs/AllocBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/Ext2SuperBlock.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "snoop/AbubContainer.h"
#include "snoop/AlignmentManager.h"
#include "snoop/Cabub.h"
#include "snoop/ClusterScavenger.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"

namespace {

constexpr uint64_t kCluster = ClusterScavenger::kLbasPerCluster;
constexpr int kCheckPriority = 124;

// Kept from one run to the next, like the last group reported; two console tasks may run the check.
std::atomic<uint32_t> lastProgress{0};
// Starts at a value no ordinary group number has, so that group 0 is reported too when it comes
// first.
std::atomic<uint32_t> lastSparseGroup{0xFFFFFFFF};

char const* stateName(uint8_t state) {
    switch (state) {
        case CATEntry::NeverUsed:
            return "never used";
        case CATEntry::Allocated:
            return "allocated";
        case CATEntry::Reused:
            return "reused";
        case CATEntry::Freed:
            return "freed";
        case CATEntry::Moved:
            return "moved by dcm";
        default:
            return "";
    }
}

void usage(std::ostream& out) {
    out << "clustercheck <lun> <partition>";
}

void progress(unsigned long done, unsigned long total, std::ostream& out) {
    // Only exact multiples of ten are printed, and each once: with 200 blocks, 20 and 21 done both
    // give 10 and the second stays silent. With few blocks steps are skipped: 7 blocks give 14,
    // 28, 42 and so on, which print nothing. 100 is not reached, as a block is counted before it
    // is checked.
    uint32_t const p = total == 0 ? 0 : uint32_t(100ull * done / total);
    if (p % 10 == 0 && lastProgress.exchange(p) != p) {
        out << "clustercheck " << std::dec << p << "% done\n";
    }
}

// Whether an initialised CAT run lies in [lba, lba + length) of the LUN: the scavenger's test.
bool catInitialised(unsigned long lun, uint64_t lba, uint64_t length) {
    // The look-up changes `run` to what it found, which may lie on another LUN or past the range;
    // hence the comparisons after it. A run counts only if at least one whole cluster from its
    // start fits before the end of the range.
    ActiveCATEntries run{uint32_t(lun), lba, 0};
    IOTracker ro(IOTracker::ReadOnly);
    return CATManager::GetInstance()->GetCATLookupTable()->FindCATEntryRuns(run, lba + length, ro) &&
           run.lun == lun && run.lba + kCluster <= lba + length;
}

// The run's CAT entries against the file system's view; the units to move past.
unsigned compareEntries(unsigned long lun, uint64_t blockLba, unsigned start, unsigned count,
                        bool fsAllocated, uint64_t hostLba, uint64_t adjusted, uint64_t length,
                        SparseInitFinder const& finder, bool& headerShown, std::ostream& out) {
    CATManager* const cat = CATManager::GetInstance();
    CATEntries entries;
    unsigned long n = 0;
    IOTracker ro(IOTracker::ReadOnly);
    // The look-up is given this copy, so that the messages and the entry addresses below keep
    // counting from `adjusted`.
    unsigned long long at = adjusted;
    if (StatusCode const status = cat->ClusterRangeGet(lun, at, length, entries, n, ro);
        status != StatusCode::Success) {
        out << "error getting CAT entry @ lba " << std::hex << adjusted << " (" << std::dec << adjusted
            << ") status " << status << "\n";
        // A failed look-up skips the whole run, so the caller goes on with the next one instead of
        // asking for the same entries again.
        return count;
    }
    cat->mCATMLock.assertHeld();  // Success leaves the CAT's lock held
    for (unsigned long i = 0; i < n; ++i) {
        CATEntry const& entry = entries.entries[i];
        bool const catAllocated = !entry.HasNoCluster();
        // Entry i stands for the cluster i * kCluster LBAs into the run, on the host side and on
        // the internal side alike. A cluster the file system has allocated but the CAT has not is
        // passed over when the finder expects it to be uninitialised; the opposite case has no
        // such exception.
        if (catAllocated == fsAllocated ||
            (fsAllocated && finder.IsSparseInitExpected(hostLba + i * kCluster))) {
            continue;
        }
        // The flag belongs to the caller and lasts for one map block, so the header appears once
        // per block and describes the first run with a disagreement.
        if (!headerShown) {
            headerShown = true;
            out << "from block " << std::hex << blockLba << " start au " << std::dec << start << " num units "
                << count << "\n";
        }
        out << "cluster @ lba " << std::hex << adjusted + i * kCluster << " " << (fsAllocated ? "" : "not ")
            << "alloc in fs " << (catAllocated ? "" : "not ") << "alloc in clt "
            << ": timestamp " << std::dec << unsigned(entry.GetTimestamp()) << " hashkey "
            << unsigned(entry.GetChangeTick()) << " | " << stateName(entry.GetState()) << "\n";
    }
    // Writes nothing: only lets the entries and the CAT lock go.
    (void)cat->CATEntryComplete(entries, ro, false);
    // The look-up may return fewer entries than the run has units; the caller then resumes after
    // the last one returned. At least 1 is answered, so that an empty result still moves on.
    return unsigned(std::max<unsigned long>(n, 1));
}

}  // namespace

bool Ext2SparseInitFinder::IsSparseInitExpected(uint64_t const& lba) const {
    // A locator without blocks per group yields 0 here, and the test below then answers false
    // before either value is used as a divisor.
    uint64_t const sectorsPerBlock =
        mLocator.GetNumAllocBlocksInGroup() == 0 ? 0 : mLocator.GetNumBlocksInAllocBlock();
    uint64_t const partitionStart = mLocator.GetPartitionStart();
    if (sectorsPerBlock == 0 || lba < partitionStart || (lba - partitionStart) % sectorsPerBlock != 0) {
        return false;
    }
    // With 8 sectors per block, 32768 blocks per group and a partition starting at 2048, LBA
    // 264232 is block (264232 - 2048) / 8 = 32773, which is index 5 of group 1.
    uint64_t const block = (lba - partitionStart) / sectorsPerBlock;
    uint64_t const group = block / mLocator.GetNumAllocBlocksInGroup();
    if (!mLocator.BlockGroupHasBackup(unsigned(group))) {
        return false;
    }
    uint64_t const index = block % mLocator.GetNumAllocBlocksInGroup();
    if (index > mLocator.GetNumAllocBlocksInBackupSpace()) {
        return false;
    }
    // The descriptor table's end is rounded up to a whole block: offset 8, length 1 and 8 sectors
    // per block give (8 + 1 + 7) / 8 = 2, so indexes 0 and 1 are not excused and the expected area
    // begins at 2.
    uint64_t const descriptorEnd =
        (mSuperBlock.GetBlockOffsetOfGdt() + mSuperBlock.GetNumBlocksInGdt() + sectorsPerBlock - 1) /
        sectorsPerBlock;
    if (index < descriptorEnd) {
        return false;
    }
    // Many blocks of a group can qualify, so the message is printed only when the group differs
    // from the last one reported.
    if (lastSparseGroup.exchange(uint32_t(group)) != uint32_t(group)) {
        std::cout << " block group " << group << " has some expected sparse initialisation\n";
    }
    return true;
}

StatusCode ProcessBlock(unsigned long lun, unsigned long blocksDone, unsigned long totalBlocks,
                        uint64_t blockLba, AllocBlockParser& parser, SparseInitFinder const& finder,
                        uint64_t partitionEnd, std::ostream& out) {
    progress(blocksDone, totalBlocks, out);
    AlignmentManager* const alignment = AlignmentManager::GetInstance();
    LogicalBlock data{};
    // The block is read at the unadjusted LBA; the adjusted one is worked out for the message
    // alone.
    if (StatusCode const status =
            LuAccessor(lun).Read(DataBuffer{LogicalBlock::StandardSize, data.bytes}, blockLba);
        status != StatusCode::Success) {
        uint64_t const adjusted = alignment->GetAdjustedLba(lun, blockLba);
        out << "error reading from (kov) lba " << std::hex << adjusted << " (" << std::dec << adjusted << ")"
            << " status " << status << "\n";
        return status;
    }
    // The parser is handed the address of a local block, so it has to be set anew in each call
    // before runs are asked of it.
    parser.SetAllocBlockAddr(blockLba, &data, 1);
    bool headerShown = false;
    unsigned start = 0;
    for (;;) {
        unsigned length = 0;
        unsigned value = 0;
        // Asks for the run of equal state that begins at unit `start`. A length of 0 means the
        // block has no more units.
        parser.GetNextAuRun(start, length, value);
        if (length == 0) {
            break;
        }
        uint64_t const hostLba = parser.GetLBAFromBlockAndAun(blockLba, start);
        // A map block can describe units past the end of the volume; the walk stops at the first
        // one outside the partition.
        if (hostLba == AllocBlockParser::NoLba || hostLba >= partitionEnd) {
            break;
        }
        // One CAT look-up covers at most a reclaim batch; the rest of the run follows.
        uint64_t lbas = std::min<uint64_t>(uint64_t(length) * kCluster, ClusterScavenger::kMaxBatchLbas);
        bool const last = hostLba + lbas >= partitionEnd;
        lbas = std::min<uint64_t>(lbas, partitionEnd - hostLba);
        // A partial cluster at the partition's end counts as a unit: if a cluster had 16 LBAs, 40
        // LBAs would give (40 + 15) / 16 = 3.
        unsigned const units = unsigned((lbas + kCluster - 1) / kCluster);
        uint64_t const adjusted = alignment->GetAdjustedLba(lun, hostLba);
        bool const fsAllocated = value == 1;
        unsigned moved = units;
        // Without any initialised entry the run is settled as a whole: free in the file system is
        // agreement, allocated gives one line for the run unless its first LBA is expected to be
        // uninitialised.
        if (!catInitialised(lun, adjusted, lbas)) {
            if (fsAllocated && !finder.IsSparseInitExpected(hostLba)) {
                out << "cluster lba " << std::hex << adjusted
                    << " not initialised in clt but allocated in fs\n";
            }
        } else {
            moved = compareEntries(lun, blockLba, start, units, fsAllocated, hostLba, adjusted, lbas, finder,
                                   headerShown, out);
        }
        if (last) {
            break;
        }
        // Advances by the units really compared, so a run cut by the batch limit or by a short
        // look-up is asked for again from where it stopped.
        start += std::max(moved, 1u);
    }
    return StatusCode::Success;
}

namespace {

// The map blocks of an NTFS, HFS+ or FAT32 volume, range by range.
StatusCode checkRanges(unsigned long lun, Cabub const& abub, AllocBlockParser& parser, uint64_t partitionEnd,
                       std::ostream& out) {
    AlignmentManager* const alignment = AlignmentManager::GetInstance();
    LbaRangesList const ranges = abub.GetBlock2BitMapping();
    // Summed over all ranges beforehand, as `done` also runs on from one range to the next and the
    // percentage is that of the whole map.
    unsigned long total = 0;
    for (LbaRange const& range : ranges) {
        total += range.numBlocks;
    }
    SparseInitFinder const finder;
    unsigned long done = 0;
    for (LbaRange const& range : ranges) {
        uint64_t const adjusted = alignment->GetAdjustedLba(lun, range.start);
        out << "bitmap or FAT extent at (kov) lba " << std::hex << adjusted << " (" << std::dec << adjusted
            << ")"
            << " blocks " << std::hex << range.numBlocks << " (" << std::dec << range.numBlocks << ")"
            << "\n";
        for (uint64_t b = 0; b < range.numBlocks; ++b, ++done) {
            if (StatusCode const status =
                    ProcessBlock(lun, done, total, range.start + b, parser, finder, partitionEnd, out);
                status != StatusCode::Success) {
                return status;
            }
        }
    }
    return StatusCode::Success;
}

StatusCode checkExt2(unsigned long lun, unsigned int partition, Abub const& abub, AllocBlockParser& parser,
                     uint64_t partitionEnd, std::ostream& out) {
    FilesystemManager& filesystems = FilesystemManager::GetInstance();
    Ext2BitmapLocator const& locator = filesystems.GetExt2BitmapLocator(lun, partition);
    Ext2SparseInitFinder const finder(filesystems.GetExt2SuperBlock(lun, partition), locator);
    unsigned long const total = abub.GetNumBlocksInRange();
    for (unsigned long i = 0; i < total; ++i) {
        unsigned long long const lba = locator.GetLba(i);
        // Reported at the first map block of the group only: with 8 blocks per allocation block, i
        // = 24 prints group 3 and 25 to 31 are passed silently.
        if (lba == AllocBlockParser::NoLba) {
            // A group whose descriptor does not place its bitmap has no map block to read.
            if (locator.GetNumBlocksInAllocBlock() != 0 && i % locator.GetNumBlocksInAllocBlock() == 0) {
                out << " block group " << std::dec << i / locator.GetNumBlocksInAllocBlock()
                    << " is not followed: its bitmap is not checked\n";
            }
            continue;
        }
        if (StatusCode const status = ProcessBlock(lun, i, total, lba, parser, finder, partitionEnd, out);
            status != StatusCode::Success) {
            return status;
        }
    }
    return StatusCode::Success;
}

}  // namespace

int ClusterCheckCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc != 3) {
        usage(out);
        return 0;
    }
    // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so 010 is LUN 8.
    unsigned long const lun = std::strtoul(argv[1], nullptr, 0);
    unsigned long const partitionArg = std::strtoul(argv[2], nullptr, 0);
    FilesystemManager& filesystems = FilesystemManager::GetInstance();
    PartitionManager& partitions = PartitionManager::GetInstance();
    // The order matters: the LUN number is checked against the limit before it is used in the
    // look-ups that follow, and the partition number before the volume is asked for.
    if (lun >= CATManager::MaxLunSupported ||
        !CATManager::GetInstance()->GetCATLookupTable()->HasLunBeenUsed(lun) ||
        partitionArg >= partitions.GetNumPartitions(lun) ||
        !filesystems.HasVolume(lun, unsigned(partitionArg))) {
        usage(out);
        return 0;
    }
    unsigned const partition = unsigned(partitionArg);
    StreamFormatGuard const saved(out);
    out << std::showbase;
    FilesystemManager::FsFormat const format = filesystems.GetVolumeFormat(lun, partition);
    // Relies on the order of the enumeration: the supported formats lie between Ntfs and Ext2
    // inclusive.
    if (format < FilesystemManager::FsFormat_Ntfs || format > FilesystemManager::FsFormat_Ext2) {
        out << "the format of this volume is not supported by this tool\n";
        return 0;
    }
    coutTrace << "clustercheck executing for lun " << lun << " partition " << partition << std::endl;
    int priority = 0;
    // The caller's own task and a priority in range: neither can fail.
    (void)taskPriorityGet(0, &priority);
    (void)taskPrioritySet(0, kCheckPriority);  // a priority in range
    unsigned long long const first = partitions.GetFirstBlockOfPartition(lun, partition);
    // Exclusive end: the first LBA after the partition.
    uint64_t const partitionEnd = first + partitions.GetNumBlocksInPartition(lun, partition);
    unsigned long long const firstClusterLba = filesystems.GetFirstCluster(lun, partition, first);
    unsigned long const blocksPerUnit = filesystems.GetNumBlocksInCluster(lun, partition);
    AbubContainer* const abubs = AbubContainer::GetInstance();
    // Held for the whole check, because the map's ranges change only under the exclusive hold and
    // the bitmap is used by reference. The CAT's lock is taken and released inside it, once per
    // look-up. No return may be added before the release below, which also precedes the restoring
    // of the task's priority.
    abubs->LockShared();
    StatusCode status = StatusCode::Success;
    bool checked = false;
    if (abubs->HasAbubNoLock(lun, partition) && blocksPerUnit != 0) {
        Abub& abub = *abubs->GetAbub(lun, partition);
        AllocBlockParser* const parser =
            filesystems.GetParser(lun, partition, firstClusterLba, abub, blocksPerUnit);
        if (parser != nullptr) {
            checked = true;
            // Every supported format except ext2 is taken to have a range-based bitmap, which the
            // cast depends on; a new format with another kind of bitmap needs its own branch here.
            status = format == FilesystemManager::FsFormat_Ext2
                         ? checkExt2(lun, partition, abub, *parser, partitionEnd, out)
                         : checkRanges(lun, static_cast<Cabub const&>(abub), *parser, partitionEnd, out);
        }
    }
    abubs->LockRelease();
    (void)taskPrioritySet(0, priority);  // the priority read above, so in range
    // A failed check prints neither line, as ProcessBlock has already reported the read error. The
    // command's result is 0 in every case, so the outcome shows only in the output.
    if (!checked) {
        out << "the allocation map of this volume is not known\n";
    } else if (status == StatusCode::Success) {
        out << "clustercheck complete\n";
    }
    return 0;
}
