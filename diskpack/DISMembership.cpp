// The master DIS's membership: writing the members' DIS records (one member, or all of them under a
// new generation that is rolled back when a disk vanishes midway), giving an absorbed disk the lowest
// free LD number with fresh region metadata, forgetting the container of a disk that left, and the
// cold start's verdict on whether the chosen pack can run.
#include <algorithm>
#include <cstdint>
#include <ios>
#include <iostream>
#include <sstream>

#include "disk/DiskManager.h"
#include "diskpack/CriticalDisk.h"
#include "diskpack/DIS.h"
#include "diskpack/DiskPackManager.h"
#include "diskpack/DiskRegions.h"
#include "diskpack/DpmInternal.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DrivePackInfo.h"
#include "util/Traces.h"

namespace {

using Container = DIS::LogicalDiskContainer;

// Takes the caller's `__func__`, so the report names the method that was entered without the lock.
// Ownership and exclusive mode are checked separately: a shared hold passes the first test and
// fails the second, and `LockObjectBase::bypass` switches off only the second.
void assertOwnedExclusively(ExtendingLockObject const& lock, char const* function) ASSERT_CAPABILITY(lock) {
    if (!lock.OwnsLock()) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "globalDISLock.OwnsLock ()");
    }
    if (!lock.isExclusive() && !LockObjectBase::bypass) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "globalDISLock.isExclusive ()");
    }
}

}  // namespace

// ---- Writing the pack ----

StatusCode DIS::updateDis(LogicalDiskContainer* ld, bool incrementGeneration) {
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << ">>>> DIS::updateDis: "
                         << "ld = 0x" << std::hex << reinterpret_cast<uintptr_t>(ld) << std::dec << std::endl;
    }
    StatusCode status = StatusCode::Success;
    IOTracker transaction(IOTracker::ReadWrite);
    {
        // The scope of `hold` ends after the commit below, while `transaction`, declared outside
        // the block, outlives the lock. Moving either declaration changes the order of commit and
        // release.
        ExtendingLockObject::ExclusiveLockInstance hold(&globalDISLock);
        // This tests the membership bitmap, not the containers. A pack whose members are all
        // missing passes here, writes nothing in `writeAllMembers` and gets that method's initial
        // Success.
        if (globalDis.logicalDisks == 0) {
            dpm::postEvent("DIS::updateDis: NO LOGICAL DISKS");
            return StatusCode::DiskNotPresent;
        }
        // A pending DIS_UPDATE_GLOBAL widens a single-member request to the whole pack. `ld` is
        // then neither looked up nor used, so even a container that has left the record leads to a
        // full write.
        if (ld == nullptr || (flags & DIS_UPDATE_GLOBAL) != 0) {
            status = writeAllMembers(incrementGeneration, transaction);
        } else if (std::find(std::begin(ldTable), std::end(ldTable), ld) == std::end(ldTable)) {
            // Only addresses are compared. `ld` may have been deleted by `removeDiskInSlot` before
            // this lock was taken, so it must not be dereferenced until it has been found in the
            // table.
            std::ostringstream text;
            text << "<<<< DIS::updateDis: LD container 0x" << std::hex << reinterpret_cast<uintptr_t>(ld)
                 << " no longer valid";
            dpm::postEvent(text.str());
            return StatusCode::DiskNotPresent;
        } else {
            std::ostringstream text;
            text << "DPM::updateDis: writing " << globalDis.packId << "/" << globalDis.generation
                 << " to single LD #" << ld->ldNumber();
            dpm::postEvent(text.str());
            status = updateSingleDis(ld, transaction, false);
        }
        // Committed before the DIS lock goes, so that the next writer of a DIS never finds these
        // sectors still held and waits for them under the lock. The sectors go through the journal:
        // a refused commit left them unwritten, which the caller hears as the write's failure.
        status = firstFailure(status, transaction.commit());
    }
    dpmTraceVrbmFlow << "<<<< DIS::updateDis: " << std::endl;
    return status;
}

// Members are written in ascending LD order, which `rollBack` relies on: when LD n vanishes,
// exactly the present members below n carry the new generation. The result is the status of the
// last member written, so an earlier member's failure is replaced by a later success.
StatusCode DIS::writeAllMembers(bool incrementGeneration, IOTracker& transaction) {
    if (incrementGeneration) {
        // Raised before the first write because the generation is part of the global data that
        // goes into each member's sector.
        globalDis.generation = globalDis.generation + 1;
    }
    flags &= ~DIS_UPDATE_GLOBAL;
    std::ostringstream text;
    text << "DPM::updateDis: writing " << globalDis.packId << "/" << globalDis.generation << " to LDs #";
    StatusCode status = StatusCode::Success;
    for (unsigned short number = 0; number < kMaxLogicalDisks; ++number) {
        if (ldTable[number] == nullptr) {
            continue;
        }
        text << number << " ";
        status = updateSingleDis(ldTable[number], transaction, false);
        // Without a new generation, a vanished disk does not end the loop: the members already
        // written still agree with the rest on the generation, so there is nothing to undo and the
        // remaining ones are written as well.
        if (status == StatusCode::DiskNotPresent && incrementGeneration) {
            rollBack(number, text, transaction);
            return status;
        }
    }
    dpm::postEvent(text.str());
    return status;
}

// The members below `failed` were written with the new generation: they get the old one again, so
// that every reachable member agrees; the repair later rewrites them all with a new generation.
void DIS::rollBack(unsigned short failed, std::ostringstream& text, IOTracker& transaction) {
    // Example: the generation goes from 7 to 8, LDs 0 and 1 are written, and LD 2 vanishes. The
    // record returns to 7 and LDs 0 and 1 are rewritten with 7; LD 3 and above were not reached
    // and still hold 7. If LD 0 is the one that vanished, the loop has nothing to do.
    globalDis.generation = globalDis.generation - 1;
    for (unsigned short number = 0; number < failed; ++number) {
        if (ldTable[number] == nullptr) {
            continue;
        }
        text << " *** DiskNotPresent during DIS write ***";
        dpm::postEvent(text.str());
        dpm::postEvent("DIS::updateDis: PERFORMING DIS ROLLBACK ON LD #" + std::to_string(number));
        // The disk at `failed` is already gone, so DiskNotPresent here means a second loss, which
        // leaves a member with the new generation that cannot be put back. Other failures do not
        // stop the rollback.
        if (updateSingleDis(ldTable[number], transaction, false) == StatusCode::DiskNotPresent) {
            dpm::postEvent("DIS::updateDis: DNP FROM TWO DISKS DURING DIS WRITE, REBOOTING");
            SystemContext::GetInstance()->Reboot("DNP FROM TWO DISKS DURING DIS WRITE");
        }
    }
    flags |= DIS_ROLLED_BACK;
}

// ---- Membership ----

StatusCode DIS::addLogicalDisk(LogicalDiskContainer* ld, bool packLoaded) {
    assertOwnedExclusively(globalDISLock, __func__);
    unsigned short number = 0;
    // With `logicalDisks` 0x000B (LDs 0, 1 and 3) the loop stops at 2 and the bitmap becomes
    // 0x000F. A missing member keeps its bit, so its number is not handed to a new disk.
    while (number < kMaxLogicalDisks && (uint32_t(globalDis.logicalDisks) & (1u << number)) != 0) {
        ++number;
    }
    if (number == kMaxLogicalDisks) {
        dpm::postEvent("DPM::addLogicalDisk: No free logical disk number for added disk!");
        return StatusCode::NoMoreLogicalDisks;
    }
    dpm::postEvent("DPM::addLogicalDisk: Assigning LD #" + std::to_string(number) +
                   " to (size: " + dpm::sizeText(ld->slot) + ") slot " + std::to_string(ld->slot) + " WWN=>" +
                   dpm::identityText(ld->slot));
    ld->setLdNumber(number);
    // The bit and the table entry are set before the lock is released, so another add running
    // during the region manager's calls sees this number as taken and picks a different one.
    globalDis.logicalDisks = uint32_t(globalDis.logicalDisks) | (1u << number);
    ldTable[number] = ld;

    // The region manager takes its own locks and writes the disk.
    globalDISLock.LockRelease();
    StatusCode createStatus = StatusCode::Success;
    // Stays Success when the load is skipped, either because no pack is loaded or because the
    // creation failed, so the check after relocking sees only calls that were made.
    StatusCode loadStatus = StatusCode::Success;
    {
        unsigned long lba0 = 0;
        unsigned long lba1 = 0;
        DiskRegions* const regions = DiskRegions::GetInstance();
        createStatus = regions->CreateDisk(number, lba0, lba1, ld->fastResync);
        if (createStatus == StatusCode::Success) {
            // The LBAs are recorded in memory only; they reach the disk with the next write of
            // this member's DIS.
            ld->localDis.rmLBA[0] = uint32_t(lba0);
            ld->localDis.rmLBA[1] = uint32_t(lba1);
            if (packLoaded) {
                loadStatus = regions->LoadDisk(number);
            }
        }
    }
    (void)globalDISLock.LockExclusive();  // the DIS lock is held until the release below

    if (createStatus != StatusCode::Success || loadStatus != StatusCode::Success) {
        std::ostringstream text;
        text << "DPM::addLogicalDisk: RM failed install or load on new disk in slot " << ld->slot
             << ", createStatus = " << createStatus << ", loadStatus = " << loadStatus;
        dpm::postEvent(text.str());
        // Only this LD's bit is cleared, in the bitmap as it stands now, because others may have
        // changed the record while the lock was released.
        globalDis.logicalDisks = uint32_t(globalDis.logicalDisks) & ~(1u << number);
        ldTable[number] = nullptr;
        return StatusCode::DiskError;
    }
    // Nothing cached for an earlier disk under this LD number may stand for the new one.
    DiskRegions::GetInstance()->ClearCachedDisk(number);
    return StatusCode::Success;
}

StatusCode DIS::removeDiskInSlot(unsigned short slot) {
    assertOwnedExclusively(globalDISLock, __func__);
    LogicalDiskContainer* const container = containerInSlot(slot);
    if (container == nullptr) {
        dpmTraceVrbmFlow << "<<<< DPM::removeDiskInSlot: " << std::endl;
        return StatusCode::DiskNotPresent;
    }
    unsigned short const number = container->ldNumber();
    dpmTraceVrbmFlow << "DPM::removeDiskInSlot: "
                     << "found container for slot " << slot << " with logical #" << number << std::endl;
    // The table entry is cleared before the delete so that the record keeps no pointer to the
    // freed container. The bit in `logicalDisks` is left set, which is how `countMembers` later
    // counts the LD as missing.
    ldTable[number] = nullptr;
    delete container;
    return StatusCode::Success;
}

// ---- Viability ----

bool DIS::packViable(bool& updateNeeded, DiskPackLoadState const& load) {
    if (globalDISLock.OwnsLock()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "!globalDISLock.OwnsLock ()");
    }
    if (globalDis.logicalDisks == 0) {
        dpmTraceVrbmFlow << "DPM::packViable: "
                         << "no disks in DIS, pack not viable" << std::endl;
        return false;
    }
    SystemContext* const system = SystemContext::GetInstance();
    bool const trialLoad = !load.loaded;
    // The trial load is skipped when a pack is already loaded; `trialLoad` also decides whether
    // the unload below runs, so the two stay paired. A failed load returns without an unload.
    if (trialLoad && system->LoadDiskPackReadOnly() != StatusCode::Success) {
        dpm::postEvent("DPM::packViable: READ ONLY load failed, pack NOT viable.");
        // `load` is a const reference, but its members are references themselves, so this
        // assignment changes the manager's own variable.
        load.notLoadedReason = DiskPackManager::kReadOnlyLoadFailure;
        SystemDrivePackInfo.UnsetRegionSize();
        return false;
    }
    system->bootCheckpoint("READ-ONLY load complete", false);

    MemberCount const count = countMembers();
    system->bootCheckpoint("LD critical check complete", false);

    bool viable = true;
    if (count.critMissing != 0) {
        viable = false;
        load.notLoadedReason = DiskPackManager::kCriticalDisksMissing;
    }
    // Tested after the critical check, so its reason wins when both apply: with four members all
    // missing, one of them critical, the reason is kTooManyDisksMissing. `numDisks` is 0 when the
    // bitmap has only bits from 16 upward, which the count ignores.
    if (count.numDisks == 0 || count.missing == count.numDisks) {
        viable = false;
        load.notLoadedReason =
            count.numDisks == 0 ? DiskPackManager::kNoSpecificError : DiskPackManager::kTooManyDisksMissing;
    }
    // Runs before the unload, so a log dump takes place while the trial load is still in effect.
    showLogIfAsked(viable);
    // `updateNeeded` is raised here and never lowered, so the caller must initialise it. A pack
    // with one of four members missing, and that one not critical, is viable and still needs the
    // update.
    if (count.missing != 0) {
        updateNeeded = true;
    }
    if (trialLoad && system->UnloadDiskPackReadOnly() != StatusCode::Success) {
        dpm::postEvent("DPM::packViable: READ ONLY unload failed.");
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "SystemManager::UnloadDiskPackReadOnly ()");
    }
    std::ostringstream text;
    text << "DPM::packViable: "
         << "numDisks = " << count.numDisks << ", missing = " << count.missing
         << ", critMissing = " << count.critMissing << ", update "
         << (updateNeeded ? "NEEDED" : "NOT NEEDED");
    dpm::postEvent(text.str());
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << std::hex << "logicalDiskBm = 0x" << uint32_t(globalDis.logicalDisks)
                         << " criticalDiskBm = 0x" << uint32_t(globalDis.criticalDisks) << std::dec
                         << std::endl;
        dpmTraceVrbmFlow << "<<<< DPM::packViable: "
                         << "PACK IS " << (viable ? "VIABLE" : "NOT VIABLE") << std::endl;
    }
    return viable;
}

// A member is a set bit in `logicalDisks`, and it is missing when its table entry is null. Only
// missing members are checked for criticality, so `critMissing` never exceeds `missing`, nor
// `missing` `numDisks`.
DIS::MemberCount DIS::countMembers() const {
    MemberCount count;
    IOTracker transaction(IOTracker::ReadOnly);
    for (unsigned short number = 0; number < kMaxLogicalDisks; ++number) {
        if ((uint32_t(globalDis.logicalDisks) & (1u << number)) == 0) {
            continue;
        }
        ++count.numDisks;
        if (ldTable[number] != nullptr) {
            continue;
        }
        dpmTraceVrbmFlow << "DPM::packViable: "
                         << "LD #" << number << " is missing" << std::endl;
        ++count.missing;
        if (IsCriticalLogicalDisk(number, true, transaction)) {
            dpm::postEvent("DPM::packViable: ZM identifies missing disk LD #" + std::to_string(number) +
                           " as CRITICAL");
            ++count.critMissing;
        }
    }
    return count;
}

void DIS::showLogIfAsked(bool viable) const {
    uint32_t displayElm = 0;
    // the display key stays off when it cannot be read
    (void)FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::DisplayElm, displayElm);
    EventLogManager* const log = SystemContext::GetInstance()->eventLogManager();
    if (!viable) {
        std::cout << "Disk pack not viable - attempting log dump" << std::endl;
    }
    // A pack that is not viable gets the dump whatever the display key says; a viable one gets it
    // only with a nonzero key. Without an event log manager nothing is dumped.
    if ((!viable || displayElm != 0) && log != nullptr) {
        log->DisplayEventLogReadOnly();
    }
}
