// The disk pack manager's reports and checks: the "state" dump, the timing histograms, and the
// consistency check that compares the DIS copies on the disks with the master and has the ones that
// disagree rewritten.
#include <ostream>
#include <vector>

#include "disk/DiskManager.h"
#include "diskpack/CriticalDisk.h"
#include "diskpack/DiskPackColdStart.h"
#include "diskpack/DiskPackHotPlug.h"
#include "diskpack/DiskPackManager.h"
#include "diskpack/DpmInternal.h"
#include "services/IOTracker.h"
#include "util/Diagnostics.h"
#include "util/StreamFormatGuard.h"
#include "util/Traces.h"

namespace {

using Container = DIS::LogicalDiskContainer;
using SharedHold = ExtendingLockObject::SharedLockInstance;
using ExclusiveHold = ExtendingLockObject::ExclusiveLockInstance;

constexpr char kExternal[] = "DPM::externalConsistencyCheck: ";
// Marking a member with these three flags has the repair move each of its copies one sector on and
// then write the DIS again, so they stand for "rewrite the whole set".
constexpr uint32_t kBadCopies = DIS::DIS0_BAD | DIS::DIS1_BAD | DIS::DIS2_BAD;

void DiskPackManagerDiags(std::ostream& out) {
    out << "Diags for Disk Pack Manager" << std::endl << std::endl;
    DiskPackManager::GetInstance()->Dump(out, true);
}

// The constructor is handed the report function at static initialisation; nothing else in this
// file calls DiskPackManagerDiags, so removing this object drops the report from the diagnostics.
DiagnosticHandler DiskPackManagerDiagnosticsHandler(DiskPackManagerDiags, 95);

// The parameter is a plain integer, so the compiler gives no hint when a new reason lacks a case
// here; such a value falls to the default text.
char const* reasonText(uint32_t reason) {
    switch (reason) {
        case DiskPackManager::kPackLoaded:
            return "PACK IS LOADED ... WTF!";
        case DiskPackManager::kNoSpecificError:
            return "OF NO SPECIFIC ERROR";
        case DiskPackManager::kUnknownMetadataVersion:
            return "UNKNOWN METADATA VERSION";
        case DiskPackManager::kMetadataBad:
            return "METADATA BAD (SOMEONE'S LDP FAILED)";
        case DiskPackManager::kConflictingPacks:
            return "CONFLICTING DISK PACKS";
        case DiskPackManager::kCriticalDisksMissing:
            return "ONE OR MORE CRITICAL DISKS MISSING";
        case DiskPackManager::kReadOnlyLoadFailure:
            return "READ-ONLY LOAD FAILURE (COULDN'T CHECK CRITICAL DISKS";
        case DiskPackManager::kTooManyDisksMissing:
            return "TOO MANY DISKS ARE MISSING";
        default:
            return "UNKNOWN REASON!";
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, DiskPackManager const& manager) {
    manager.Dump(out, true);
    return out;
}

// ---- Timings ----

void DiskPackManager::PerfInfo(std::ostream& out, bool noGraph, bool reset) {
    // The two arrays are paired by index: a histogram added to one needs its heading at the same
    // place in the other, or the headings below it shift to the wrong timings.
    PerfAccumulator* const histograms[] = {&mReadUserData,  &mWriteUserData, &mReadMetaData,
                                           &mWriteMetaData, &mHotPlug,       &mCacheFlush};
    static char const* const headings[] = {
        "DPM ReadData (userdata) timings:",
        "DPM WriteData (userdata) timings:",
        "DPM ReadData (metadata) timings:",
        "DPM WriteData (metadata) timings:",
        "DPM hot plug timings:",
        "DPM cache flush timings:",
    };
    for (size_t i = 0; i < std::size(histograms); ++i) {
        // A reset clears the six histograms and prints nothing, so a caller that wants the figures
        // has to ask for them in an earlier call without reset.
        if (reset) {
            histograms[i]->Clear();
        } else {
            out << headings[i] << std::endl;
            histograms[i]->Dump(out, !noGraph, 1);
        }
    }
}

// ---- State ----

void DiskPackManager::Dump(std::ostream& out, bool withDIS) const {
    auto* const self = const_cast<DiskPackManager*>(this);  // the queries take the DIS lock
    if (!diskPackLoaded && !diskPackLoading) {
        out << "DISK PACK IS NOT LOADED, DPM HAS NO STATE" << std::endl
            << "NOT LOADED BECAUSE " << reasonText(notLoadedReason) << std::endl;
        return;
    }
    if (!diskPackLoaded) {
        // While a load runs, the master DIS is reported only once the commit point is passed;
        // before that the dump ends here, with no table or list read.
        if (!loadPastCommitPoint) {
            out << "DISK PACK IS LOADING AND HAS NOT PASSED THE COMMIT POINT, DPM HAS NO STATE" << std::endl;
            return;
        }
        out << "DISK PACK IS LOADING, COMMIT POINT PASSED, STATE VALID" << std::endl;
    }
    // The dump switches number bases on a stream that belongs to the caller; the guard covers the
    // rest of the function, including the DIS printed at the end.
    StreamFormatGuard guard(out);
    out << std::endl << "Max Logical Disks = " << kLogicalDisks << std::endl << std::endl;
    out << "Disk Pack Id\t\t\t: " << self->getDiskPackId() << "/" << std::dec
        << uint32_t(diskInfo.globalDis.generation) << std::endl;
    out << "Number of logical disks\t\t: " << self->getNumberOfLogicalDisks() << std::endl
        << "Number of available disks\t: " << self->getNumberOfAvailableDisks() << std::endl
        << "Number of missing disks\t\t: " << self->getNumberOfMissingDisks() << std::endl
        << "Number of critical disks\t: " << self->getNumberOfCriticalDisks() << std::endl;
    // The map is read once into a local, so the test and the loop work on the same value even if
    // the map is stored anew meanwhile. Bit n stands for LD n: 0x5 prints " 0 2".
    if (uint32_t const critical = cachedCriticalDisks; critical != 0) {
        out << "Cached critical LD list\t\t:";
        for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
            if ((critical & (1u << ld)) != 0) {
                out << " " << ld;
            }
        }
        out << std::endl;
    }
    std::vector<unsigned short> missing;
    (void)self->getMissingDiskList(missing);  // the list is all the answer
    if (!missing.empty()) {
        out << "Missing logical disk list\t:";
        for (unsigned short ld : missing) {
            out << " " << ld;
        }
        out << std::endl;
    }
    // Here the zone manager is asked afresh for each member, so this list can differ from the
    // cached one printed above, which holds the last stored verdict.
    out << "Critical Disk identification\t:" << std::endl;
    std::vector<unsigned short> members;
    (void)self->getTotalDiskList(members);  // the list is all the answer
    for (unsigned short ld : members) {
        // A new read-only tracker per member keeps each query a transaction of its own. The loop
        // runs before the DIS lock is taken below, so the queries do not lengthen that hold.
        IOTracker tracker(IOTracker::ReadOnly);
        bool const critical = IsCriticalLogicalDisk(ld, false, tracker);
        out << " -> Logical " << ld << " is deemed " << (critical ? "" : "Non") << "Critical"
            << " by ZM " << std::endl;
    }
    // Taken only now, because the queries above take the DIS lock themselves. From here to the end
    // the translations, the resync record and the master DIS are printed under one hold and so
    // describe the same moment.
    ExclusiveHold hold(&self->diskInfo.globalDISLock);
    dumpTranslations(out);
    DiskPackHotPlug::ResyncRecord const& resync = mHotPlugs->resyncRecord();
    // A flush time of zero marks the record as empty; the removed WWN and LD are printed only when
    // it is set.
    if (resync.lastFlushTime == 0) {
        out << "No stored resync disk info" << std::endl;
    } else {
        out << "Stored resync disk info:" << std::endl
            << " Last removed WWN = " << resync.lastRemovedWWN << std::endl
            << " Last removed LD  = " << resync.lastRemovedLD << std::endl
            << " Last flush time  = " << resync.lastFlushTime << std::endl;
        if (resync.resyncAvailable) {
            out << " Resync available, new LD = " << resync.resyncLD << std::endl;
        }
    }
    if (withDIS) {
        out << std::endl << "Master DIS" << std::endl << "----------" << std::endl << diskInfo;
    }
}

// Walks the LD table without locking, so the caller must hold the DIS lock; Dump calls it inside
// its exclusive hold.
void DiskPackManager::dumpTranslations(std::ostream& out) const {
    out << "Logical To Physical Translation\t:" << std::endl;
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        if (Container const* const container = diskInfo.ldTable[ld]) {
            out << " -> Logical " << ld << " corresponds to physical " << container->slot << std::endl;
        }
    }
    out << "Physical To Logical Translation\t:" << std::endl;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        // The table is indexed by LD, so the reverse direction is a search per slot. A slot no
        // container names prints nothing, and two containers naming one slot would print two
        // lines, which shows up such a clash.
        for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
            Container const* const container = diskInfo.ldTable[ld];
            if (container != nullptr && container->slot == slot) {
                out << " -> Physical " << slot << " corresponds to logical " << ld << std::endl;
            }
        }
    }
}

// ---- Consistency checks ----

StatusCode DiskPackManager::internalConsistencyCheck(std::ostream& out) {
    dpmTraceVrbmFlow << ">>>> DPM::internalConsistencyCheck:" << std::endl;
    if (!stateValid()) {
        dpmTraceAllError << "DPM::internalConsistencyCheck:"
                         << "DISK PACK NOT LOADED" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    StatusCode const status = externalConsistencyCheck(out);
    dpmTraceVrbmFlow << "<<<< DPM::internalConsistencyCheck:" << status << std::endl;
    return status;
}

// Comparing under the exclusive DIS lock would stop all host I/O for the whole disk scan: the
// members that disagree are collected under the shared hold and marked under a short exclusive one.
StatusCode DiskPackManager::externalConsistencyCheck(std::ostream& out) {
    dpmTraceVrbmFlow << ">>>> DPM::externalConsistencyCheck:" << std::endl;
    if (!stateValid()) {
        dpmTraceAllError << "DPM::externalConsistencyCheck:"
                         << "DISK PACK NOT LOADED" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    SlotMap const slots = DiskPackColdStart::presentDisks();
    // Held to the end of the function, across the scan, the marking and the queueing of the
    // repair. It is taken before the DIS lock, and a new path that needs both must keep that
    // order.
    LockObject::ExclusiveLockInstance hotPlug(&hotPlugLock);
    RepairMarks marks;
    // Read before the DIS lock: a disk refused on the way goes to the system policy, whose lock
    // comes before the DIS lock.
    DiskPackFound found;
    mColdStart->discoverPresent(slots, found);
    {
        // The scan of the disks is over by now, so this hold covers comparisons in memory and the
        // report lines, not disk reads.
        SharedHold hold(&diskInfo.globalDISLock);
        // Each take hands over a node, which is deleted here after use; the loop ends when the
        // list gives null.
        while (DISList* const node = found.takeRecord()) {
            compareFound(*node->dis, marks, out);
            delete node;
        }
        while (AvailableDiskList* const node = found.takeAvailable()) {
            // A disk on the available list is matched to the master by its slot. When no member of
            // the loaded pack sits there, the disk is left as it is.
            unsigned short const ld = presentLdInSlot(node->ld->slot);
            if (ld != kNoLogicalDisk) {
                out << kExternal << "stale local DIS on disk in slot " << node->ld->slot << ", repairing"
                    << std::endl;
                marks.mark(ld, node->ld->slot, DIS::DIS_NEEDS_REPAIR | kBadCopies);
            }
            delete node;
        }
    }
    // The shared hold ended with the block above. applyMarks takes the same lock exclusively, so
    // calling it inside that block would ask for the exclusive lock while still holding the shared
    // one.
    applyMarks(marks);
    // Queues the repair event if applyMarks left the pack flagged. The copies are rewritten later
    // on the event's task, so Success here means that the comparison ran, not that the disks
    // agree.
    checkDisRepair();
    dpmTraceVrbmFlow << "<<<< DPM::externalConsistencyCheck: " << StatusCode::Success << std::endl;
    return StatusCode::Success;
}

void DiskPackManager::RepairMarks::mark(unsigned short ld, unsigned short slot, uint32_t flags) {
    // Flags from several findings on one LD add up, while the slot is overwritten. That loses
    // nothing: the callers pass the slot the master names for this LD, and the shared hold keeps
    // it fixed during the comparison.
    bits[ld] |= flags;
    slots[ld] = slot;
}

// One record found on the disks against the master. Under the shared DIS lock.
void DiskPackManager::compareFound(DIS const& found, RepairMarks& marks, std::ostream& out) const {
    // Both values must match. A record of the same pack with another generation, say 6 on disk
    // against 7 in the master, takes the second path below and is matched by slot instead of by LD
    // number.
    if (found.globalDis.packId == diskInfo.globalDis.packId &&
        found.globalDis.generation == diskInfo.globalDis.generation) {
        dpmTraceVrbmFlow << kExternal << "found loaded pack with ID " << found.globalDis.packId << std::endl;
        for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
            Container const* const master = diskInfo.ldTable[ld];
            Container const* const disk = found.ldTable[ld];
            if (master == nullptr) {
                continue;
            }
            if (disk == nullptr) {
                out << kExternal << "LD #" << ld << " wasn't found on disk, repairing" << std::endl;
                marks.mark(ld, master->slot, DIS::DIS_NEEDS_REPAIR | kBadCopies);
            } else if (uint32_t(master->localDis.iteration) != uint32_t(disk->localDis.iteration)) {
                // Any difference counts, in either direction: the in-core master is taken as
                // right, so a disk copy with a higher iteration is rewritten too.
                out << kExternal << "LD #" << ld << " doesn't match in-core copy iteration in/out "
                    << uint32_t(master->localDis.iteration) << "/" << uint32_t(disk->localDis.iteration)
                    << std::endl;
                marks.mark(ld, master->slot, DIS::DIS_NEEDS_REPAIR | kBadCopies);
            } else if (disk->hasFlags(DIS::DIS_NEEDS_REPAIR)) {
                // The contents agree, but discovery flagged this member. Its own bad-copy flags
                // are carried over unchanged, so copies that were read well are not moved.
                marks.mark(ld, master->slot, DIS::DIS_NEEDS_REPAIR | (disk->getFlags() & kBadCopies));
            }
        }
        return;
    }
    dpmTraceVrbmFlow << kExternal << "found unloaded DIS with ID " << found.globalDis.packId << std::endl;
    for (Container const* const disk : found.ldTable) {
        if (disk == nullptr) {
            continue;
        }
        // The LD number in a foreign record belongs to another pack or generation and says nothing
        // about this one, so the slot decides which member owns the disk.
        unsigned short const ld = presentLdInSlot(disk->slot);
        if (ld != kNoLogicalDisk) {
            out << kExternal << "stale DIS on disk in slot " << disk->slot << ", repairing" << std::endl;
            marks.mark(ld, disk->slot, DIS::DIS_NEEDS_REPAIR | kBadCopies);
        }
    }
}

// The caller must hold the DIS lock, shared or exclusive, since the table is walked bare. An empty
// slot answers kNoLogicalDisk, which callers must test before using the result as an index.
unsigned short DiskPackManager::presentLdInSlot(unsigned short slot) const {
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        Container const* const container = diskInfo.ldTable[ld];
        if (container != nullptr && container->slot == slot) {
            return ld;
        }
    }
    return kNoLogicalDisk;
}

// Each LD is looked up again: only a container still in the slot it was compared in is marked.
void DiskPackManager::applyMarks(RepairMarks const& marks) {
    ExclusiveHold hold(&diskInfo.globalDISLock);
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        Container* const container = diskInfo.ldTable[ld];
        // The lock was let go after the comparison, so the disk may have moved. If LD 3 was
        // compared in slot 1 and now sits in slot 2, its mark is dropped; a later check can find
        // it again.
        if (marks.bits[ld] == 0 || container == nullptr || container->slot != marks.slots[ld]) {
            continue;
        }
        container->setFlags(marks.bits[ld]);
        // checkDisRepair looks at this pack-wide flag, not at the containers; without it the marks
        // set above would queue no repair.
        diskInfo.flags |= DIS::DIS_NEEDS_REPAIR;
    }
}
