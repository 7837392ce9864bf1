// Expunge and the pack's events: the queueing forms post "ePhyExpung" or "eLogExpung" with an
// ExpungeParams, and doDpmEvent runs the workers on the events' tasks, together with the DIS repair
// ("eDISRepair") and the QA slot power switches. Disk errors on the DIS copies (outOfBandError) and
// the repair that relocates them (checkDisRepair, DIS::repairDis) live here too.
#include <cstring>
#include <ostream>
#include <sstream>

#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "disk/SataDriverCalls.h"
#include "diskpack/CriticalDisk.h"
#include "diskpack/DiskPackExpunge.h"
#include "diskpack/DiskPackHotPlug.h"
#include "diskpack/DiskPackManager.h"
#include "diskpack/DpmInternal.h"
#include "journal/J2Manager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "util/Assert.h"
#include "util/StreamFormatGuard.h"
#include "util/Traces.h"

namespace {

using Container = DIS::LogicalDiskContainer;
using SharedHold = ExtendingLockObject::SharedLockInstance;
using ExclusiveHold = ExtendingLockObject::ExclusiveLockInstance;

constexpr char kPhysical[] = "DiskPackManager::expungePhysicalDisk: ";
constexpr char kLogical[] = "DiskPackManager::expungeLogicalDisk: ";
constexpr char kEvent[] = ">>>> DPM::doDpmeEvent: ";
constexpr unsigned kDelaySeconds = 15;
// Tested as a group in repairDis: one bad copy is enough to bring a container into the repair.
constexpr uint32_t kBadCopies = DIS::DIS0_BAD | DIS::DIS1_BAD | DIS::DIS2_BAD;
constexpr unsigned short kLogicalDisks = DiskPackManager::kLogicalDisks;
constexpr unsigned short kSlots = DiskPackManager::kSlots;
constexpr unsigned short kNoLogicalDisk = DiskPackManager::kNoLogicalDisk;

}  // namespace

// The text is copied because the request is handled later on another task, when the caller's
// buffer may be gone. The array starts zeroed and the last character is not written, so the reason
// is terminated; a null text leaves it empty.
DiskPackManager::ExpungeParams::ExpungeParams(unsigned short ldNumber, unsigned short slotNumber,
                                              char const* text)
    : ld(ldNumber), slot(slotNumber), reason{} {
    if (text != nullptr) {
        std::memcpy(reason, text, strnlen(text, kReasonChars - 1));
    }
}

// ---- The pack's forms ----

StatusCode DiskPackManager::expungeLogicalDisk(unsigned short ld, char const* reason) {
    // Queues the request and returns; Success means that it was queued, not that the disk has left
    // the pack.
    return mExpunge->expungeLogicalDisk(ld, reason);
}

StatusCode DiskPackManager::expungePhysicalDisk(unsigned short slot, char const* reason) {
    return mExpunge->expungePhysicalDisk(slot, reason);
}

StatusCode DiskPackManager::expungePhysicalDiskWithDelay(unsigned short slot, char const* reason) const {
    return mExpunge->expungePhysicalDiskWithDelay(slot, reason);
}

bool DiskPackManager::IsDelayedExpunge(unsigned short slot) {
    return mExpunge->IsDelayedExpunge(slot);
}

// ---- Queueing forms ----

StatusCode DiskPackExpunge::expungeLogicalDisk(unsigned short ld, char const* reason) {
    if (!(ld < kLogicalDisks)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "ld", ld, "asserted to be ", "<", "MAX_LDS",
                              kLogicalDisks);
    }
    // The slot is unknown here and passed as 0. The worker does not read it: it takes the slot
    // from the LD's container when the event runs.
    return postExpunge(eLogExpung, ld, 0, reason);
}

StatusCode DiskPackExpunge::expungePhysicalDisk(unsigned short slot, char const* reason) {
    if (!(slot < kSlots)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "dn", slot, "asserted to be ", "<", "(4)", 4);
    }
    // The LD is passed as 0 and filled in by the worker, which looks up who sits in the slot at
    // that time.
    return postExpunge(ePhyExpung, 0, slot, reason);
}

StatusCode DiskPackExpunge::expungePhysicalDiskWithDelay(unsigned short slot, char const* reason) const {
    if (!(slot < kSlots)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "slot", slot, "asserted to be ", "<", "(4)", 4);
    }
    // The bit is set before the event is posted, because the handler may run at once and must
    // already find it. For slot 2 it is 0x4. If the post fails, the bit is taken back below, as no
    // worker will come to adopt it.
    mDelayedExpungeSlots |= 1u << slot;
    StatusCode const status = postExpunge(ePhyExpung, 0, slot, reason);
    if (status != StatusCode::Success) {
        mDelayedExpungeSlots &= ~(1u << slot);
    }
    return status;
}

// The record goes to the event's handler, which frees it; one that finds the queue full is freed
// here and the request answers an error.
StatusCode DiskPackExpunge::postExpunge(EVENT_TYPE type, unsigned short ld, unsigned short slot,
                                        char const* reason) const {
    auto* const params = new ExpungeParams(ld, slot, reason);
    // From a successful post on, the record belongs to the handler, which may already have deleted
    // it, so params must not be touched after this call succeeds.
    if (!EventManager::GetInstance()->NewEventReported(type, static_cast<void*>(params))) {
        delete params;
        dpm::postEvent(std::string("DPM: expunge request lost, event queue full (") +
                       (type == eLogExpung ? "LD #" + std::to_string(ld) : "slot " + std::to_string(slot)) +
                       ")");
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

// ---- Workers ----

unsigned short DiskPackExpunge::memberInSlot(unsigned short slot, bool& delayed) {
    // The number and the flag are copied out under the hold and no pointer leaves it. The answer
    // can be out of date once the lock is released, so the later steps look the LD up again.
    SharedHold hold(&mMaster.globalDISLock);
    Container const* const member = mMaster.containerInSlot(slot);
    delayed = member != nullptr && member->delayedExpunge;
    return member != nullptr ? member->ldNumber() : kNoLogicalDisk;
}

StatusCode DiskPackExpunge::expungePhysicalDisk(ExpungeParams* params) {
    if (!(params->slot < kSlots)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "params->slot", params->slot, "asserted to be ",
                              "<", "(4)", 4);
    }
    // Must come before memberInSlot: it moves the slot's pending bit into the container's
    // delayedExpunge, which that lookup reads to choose between the two paths below.
    adoptDelayedExpunge(params->slot);
    bool delayed = false;
    unsigned short const ld = memberInSlot(params->slot, delayed);
    if (ld == kNoLogicalDisk) {
        dpmTraceAllError << kPhysical << "slot " << params->slot << " contains no valid logical disk"
                         << std::endl;
        return StatusCode::DiskNotPresent;
    }
    // The request arrived with LD 0; both paths may end in expungeLogicalDisk(params), which reads
    // the number from here.
    params->ld = ld;
    dpmTraceVrbmFlow << kPhysical << "found LD #" << ld << " in slot " << params->slot << std::endl;
    StatusCode const status = delayed ? followDelayedDisk(params) : expungeLogicalDisk(params);
    dpmTraceVrbmFlow << "<<<< " << kPhysical << "dn #" << params->slot << ", status = " << status
                     << std::endl;
    return status;
}

// The disk may come back in another slot after the error that marked it: wait, then follow it.
StatusCode DiskPackExpunge::followDelayedDisk(ExpungeParams* params) {
    DiskManager* const disks = DiskManager::GetInstance();
    DiskIdentifier identity;
    identity.Reset();
    // The identity is copied by value, since the pointer may no longer hold the same disk after
    // the wait. It has to be taken before the delay, while the disk is still looked up by its old
    // slot.
    if (DiskIdentifier const* const now = disks->GetDiskWWN(params->slot)) {
        identity = *now;
    }
    // taskDelay counts clock ticks, so seconds are multiplied by the tick rate: at 60 ticks a
    // second this is 900. The event's task sleeps here with no DIS lock held, so I/O can go on
    // meanwhile.
    taskDelay(int(kDelaySeconds) * sysClkRateGet());
    for (auto const& [slot, present] : disks->GetDiskWWNMap()) {
        if (present == nullptr || !(*present == identity)) {
            continue;
        }
        dpmTraceAllInfo << kPhysical << "found in slot " << slot << " after delay, looking for LD again"
                        << std::endl;
        // The request now follows the disk, so slot and LD both describe where it was found after
        // the wait.
        params->slot = slot;
        bool delayed = false;
        // The delayed flag from this second lookup is not used: the wait has been served, and
        // acting on it again would start another one.
        unsigned short const ld = memberInSlot(slot, delayed);
        if (ld == kNoLogicalDisk) {
            dpmTraceAllError << kPhysical << "slot " << slot << " contains no valid logical disk"
                             << std::endl;
            return StatusCode::DiskNotPresent;
        }
        params->ld = ld;
        return expungeLogicalDisk(params);
    }
    dpmTraceAllError << kPhysical << "Can't find " << identity << " after delay, aborting expunge"
                     << std::endl;
    // Reached when no present disk has the remembered identity; nothing has been marked or
    // written, and the expunge ends here.
    return StatusCode::DiskNotPresent;
}

StatusCode DiskPackExpunge::expungeLogicalDisk(ExpungeParams* params) {
    unsigned short const ld = params->ld;
    if (!(ld < kLogicalDisks)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "ldNum", ld, "asserted to be ", "<", "MAX_LDS",
                              kLogicalDisks);
    }
    dpmTraceVrbmFlow << ">>>> " << kLogical << "LD #" << ld << std::endl;
    {
        // The block ends the read-only transaction before the DIS lock is taken. A critical LD is
        // declined here, before any mark is set, so the refusal leaves nothing to undo.
        IOTracker trans(IOTracker::ReadOnly);
        if (IsCriticalLogicalDisk(ld, true, trans)) {
            dpmTraceAllInfo << "<<<< DiskPackManager::expungePhysicalDisk: expunge DECLINED because ZM "
                               "indicates LD# "
                            << ld << " is CRITICAL" << std::endl;
            return StatusCode::ExpungeDeclined;
        }
    }
    unsigned short slot = 0;
    // Slot and container are remembered from the first hold so that the second can tell whether it
    // still deals with the same disk.
    Container* container = nullptr;
    {
        ExclusiveHold hold(&mMaster.globalDISLock);
        // The LD may have left the pack between the request and its handling, for instance when
        // two requests name the same disk; the second one then stops here.
        container = mMaster.ldTable[ld];
        if (container == nullptr) {
            dpmTraceVrbmFlow << "<<<< " << kLogical << "LD #" << ld << " is no longer in the disk pack"
                             << std::endl;
            return StatusCode::DiskNotPresent;
        }
        slot = container->slot;
        container->setFlags(DIS::DIS_EXPUNGED);
        // Zeroed first, so that a short reason leaves no tail of a longer earlier one; the copy
        // stops one short of the field and keeps the terminator.
        std::memset(container->extension.expungeReason, 0, DIS::kReasonChars);
        std::memcpy(container->extension.expungeReason, params->reason,
                    strnlen(params->reason, DIS::kReasonChars - 1));
        dpm::postEvent("DPM: Expunging LD #" + std::to_string(ld) + " in slot " + std::to_string(slot) +
                       " [" + Container::bounded(params->reason, DIS::kReasonChars) + "]");
    }
    // The mark goes past the journal, so an older copy of this DIS still journalled must reach the
    // disk first. The spill waits for relayout chunks, which look slots up under the DIS lock: it
    // runs with the lock let go. Any copy journalled from now on carries the mark already.
    J2Manager::GetInstance()->forceFlush(false);
    {
        ExclusiveHold hold(&mMaster.globalDISLock);
        // The lock was free during the flush, so three things are checked again: the same
        // container, in the same slot, still marked. If one fails, the disk has changed hands and
        // writing the mark could hit the wrong one.
        if (mMaster.ldTable[ld] != container || container->slot != slot ||
            !container->hasFlags(DIS::DIS_EXPUNGED)) {
            dpmTraceVrbmFlow << "<<<< " << kLogical << "LD #" << ld << " left the disk pack meanwhile"
                             << std::endl;
            return StatusCode::DiskNotPresent;
        }
        // Straight to the disk, past the journal: the mark must be there whatever happens next.
        IOTracker trans(IOTracker::ReadOnly);
        mInjection.ioErrorInject(DiskPackManager::kExpungeErrorPoint, trans);
        // the expunge goes on: the disk leaves the pack either way
        (void)mMaster.updateSingleDis(container, trans, true);
    }
    (void)DiskManager::GetInstance()->Flush(slot);  // a failed flush reports to the error policy
    J2Manager::GetInstance()->releaseKeptForExpunge(slot);
    dpm::clearCachedSet(slot);  // it holds the sectors the mark went past
    // Called with the DIS lock released, and last, after the mark has been written and flushed, so
    // the EXPUNGE hot plug does not overtake the record on the disk.
    mHotPlug.hotPlug(slot, DiskPackManager::EXPUNGE);
    dpmTraceVrbmFlow << "<<<< " << kLogical << "LD #" << ld << ", status = " << StatusCode::Success
                     << std::endl;
    return StatusCode::Success;
}

void DiskPackExpunge::adoptDelayedExpunge(unsigned short slot) {
    // A cheap test without the lock for the usual case of no delayed request. The range check also
    // keeps the shift within the bits in use.
    if (slot >= kSlots || (mDelayedExpungeSlots.load() & (1u << slot)) == 0) {
        return;
    }
    ExclusiveHold hold(&mMaster.globalDISLock);
    // fetch_and returns the old bits, so clearing and testing are one step and a single caller
    // adopts the request. With 0x5 and slot 2 it returns 0x5 and leaves 0x1. Doing it inside the
    // exclusive hold means a reader that sees the bit gone finds the container's flag once it gets
    // the lock.
    if ((mDelayedExpungeSlots.fetch_and(~(1u << slot)) & (1u << slot)) == 0) {
        return;
    }
    // If the slot has no member, the bit is already cleared and the request is simply dropped; the
    // worker then reports an empty slot.
    if (Container* const container = mMaster.containerInSlot(slot)) {
        dpmTraceVrbmFlow << "DiskPackManager::expungePhysicalDiskWithDelay: found LD #"
                         << container->ldNumber() << " in slot " << slot << std::endl;
        container->delayedExpunge = true;
    }
}

bool DiskPackExpunge::IsDelayedExpunge(unsigned short slot) {
    if (slot >= kSlots) {
        return false;
    }
    // The pending bit must be tested before the container. adoptDelayedExpunge moves the request
    // from the first to the second, so the opposite order could miss it in between and answer
    // false.
    if ((mDelayedExpungeSlots.load() & (1u << slot)) != 0) {
        return true;
    }
    SharedHold hold(&mMaster.globalDISLock);
    Container const* const container = mMaster.containerInSlot(slot);
    return container != nullptr && container->delayedExpunge;
}

// ---- The event handler ----

void DiskPackManager::doDpmEvent(EVENT_TYPE type, void* context, unsigned long argument,
                                 void* argumentPointer) {
    // This is a static-style callback: the manager comes in as the context, and the event's data
    // as either a number or a pointer, depending on the type.
    auto* const manager = static_cast<DiskPackManager*>(context);
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        StreamFormatGuard guard(dpmTraceVrbmFlow);
        dpmTraceVrbmFlow << kEvent << "event = 0x" << std::hex << int(type) << ", data = " << std::dec
                         << argument << ", paramvoid = 0x" << std::hex
                         << reinterpret_cast<uintptr_t>(argumentPointer) << std::endl;
    }
    // The pointer is an ExpungeParams only for the two expunge events; the other cases must not
    // follow or delete it.
    auto* const params = static_cast<ExpungeParams*>(argumentPointer);
    switch (type) {
        case ePhyExpung:
            (void)manager->mExpunge->expungePhysicalDisk(params);  // the expunge posts its own outcome
            // The worker borrows the record and the handler frees it here, whichever status came
            // back, so no path in a worker may delete it.
            delete params;
            break;
        case eLogExpung:
            (void)manager->mExpunge->expungeLogicalDisk(params);  // the expunge posts its own outcome
            delete params;
            break;
        case eDISRepair:
            // Runs the repair on the event's task. checkDisRepair queues it with a number of 0 and
            // no record, so there is nothing to free.
            manager->diskInfo.repairDis(manager->services());
            break;
        case eQAInsertD:
            manager->powerSwitch(argument, true);
            break;
        case eQARemoveD:
            manager->powerSwitch(argument, false);
            break;
        default:
            reportUnaryAssertion(
                __FILE__, __LINE__, __func__,
                "event == PHYS_DISK_EXPUNGE_EVENT || event == DIS_REPAIR_NEEDED_EVENT || event "
                "== LOG_DISK_EXPUNGE_EVENT || event == QA_INSERT_DRIVE || event == "
                "QA_REMOVE_DRIVE");
    }
    dpmTraceVrbmFlow << "<<<< DPM::doDpmEvent: " << std::endl;
}

void DiskPackManager::powerSwitch(unsigned long slot, bool on) {
    // The range is tested before the slot is narrowed to 16 bits; otherwise 65537 would turn into
    // slot 1 and switch the wrong drive.
    DiskObject* const disk =
        slot < kSlots ? DiskManager::GetInstance()->GetDiskObject(uint16_t(slot)) : nullptr;
    // Without a disk object the slot number itself is used, so a slot whose disk is not known can
    // still be switched on.
    int const drive = disk != nullptr ? int(disk->GetSlot()) : int(slot);
    // The driver answers 0 for success. A failure is traced and not returned, since an event has
    // no caller waiting for it.
    if (SlotPowerSwitch(drive, on ? 1 : 0) == 0) {
        dpmTraceAllInfo << kEvent
                        << (on ? "QA_INSERT_DRIVE Event Occurred" : "QA_REMOVE_DRIVE Event Occurred")
                        << std::endl;
    } else {
        dpmTraceAllError << kEvent
                         << (on ? "PowerUpDrive: Power-up command Failed with Error"
                                : "PowerDownDrive: Power-down command Failed with Error")
                         << std::endl;
    }
}

// ---- Disk errors and the DIS repair ----

void DiskPackManager::outOfBandError(unsigned short ld, unsigned long lba, ErrorPolicy::errorType type,
                                     StatusCode status) {
    if (!(ld < kLogicalDisks)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "ld", ld, "asserted to be ", "<",
                              "maxLogicalDisks", kLogicalDisks);
    }
    if (type == ErrorPolicy::SOFT_READ || type == ErrorPolicy::SOFT_WRITE) {
        dpmTraceVrbmFlow << "DPM::outOfBandError: "
                         << "ignoring soft error" << std::endl;
        return;
    }
    // Carries the container out of the hold: updateDis is called with the DIS lock released, here
    // as in repairDis.
    Container* flushed = nullptr;
    {
        ExclusiveHold hold(&diskInfo.globalDISLock);
        Container* const container = diskInfo.ldTable[ld];
        if (container == nullptr) {
            dpmTraceAllError << "DPM::outOfBandError: "
                             << "Logical disk not present" << std::endl;
            return;
        }
        // A timed-out flush does not point at a bad sector, so the copies stay where they are and
        // the DIS is written again instead of being relocated.
        if (status == StatusCode::DM_DeviceTimeoutFlush) {
            dpmTraceAllError << "DPM::outOfBandError: "
                             << "error is flush, writing DIS with no repair, LD# " << ld << std::endl;
            flushed = container;
        } else {
            markIfDisCopy(*container, lba);
        }
    }
    if (flushed != nullptr) {
        (void)diskInfo.updateDis(flushed, true);  // a copy that failed is marked for repair
        return;
    }
    // Called after the hold has ended, because it takes the DIS lock itself. It runs even when the
    // LBA was no DIS copy, and then queues nothing unless a repair was already due.
    checkDisRepair();
}

void DiskPackManager::markIfDisCopy(Container& container, unsigned long lba) {
    for (unsigned range = 0; range < DIS::kRanges; ++range) {
        // Compares with the sector each copy occupies now, not with the whole range, so an error
        // on a sector the copy has already left is ignored. The caller must hold the DIS lock
        // exclusively, as flags are changed below.
        if (container.disLBA[range] == lba) {
            std::ostringstream text;
            text << "DPM::outOfBandError: bad block LBA 0x" << std::hex << lba << std::dec
                 << " matches DIS in range " << range;
            dpm::postEvent(text.str());
            container.setFlags(DIS::DIS_NEEDS_REPAIR | DIS::disBad(range));
            // Both levels are needed: the container's flags tell the repair which copy to move,
            // and the pack's flag makes checkDisRepair queue it.
            diskInfo.flags |= DIS::DIS_NEEDS_REPAIR;
            return;
        }
    }
    StreamFormatGuard guard(dpmTraceAllWarn);
    dpmTraceAllWarn << "DPM::outOfBandError: "
                    << "ignoring error on LBA 0x" << std::hex << lba << " because it's not a DIS"
                    << std::endl;
}

void DiskPackManager::checkDisRepair() {
    ExclusiveHold hold(&diskInfo.globalDISLock);
    uint32_t const due = DIS::DIS_NEEDS_REPAIR | DIS::DIS_ROLLED_BACK;
    // One repair is queued or running at a time. A second error met meanwhile returns here with
    // its mark kept, and the check at the end of repairDis picks it up.
    if ((diskInfo.flags & DIS::DIS_UNDER_REPAIR) != 0 || (diskInfo.flags & due) == 0) {
        return;
    }
    // Set before the post and under the lock. The handler needs the same lock to start, so it
    // cannot finish and clear the flag before this function has settled it.
    diskInfo.flags |= DIS::DIS_UNDER_REPAIR;
    if (!EventManager::GetInstance()->NewEventReported(eDISRepair, 0ul)) {
        // Left due: the next check queues it.
        diskInfo.flags &= ~DIS::DIS_UNDER_REPAIR;
        dpmTraceAllError << "DPM::checkDisRepair: event queue full, repair not queued" << std::endl;
    }
}

void DIS::repairDis(DiskPackServices& pack) {
    dpmTraceVrbmFlow << ">>>> DIS::repairDis: " << std::endl;
    (void)globalDISLock.LockExclusive();  // the DIS lock is held until the release below
    // Cleared at the start, not at the end, so that a copy failing during this pass can set it
    // again and the final check queues another pass.
    flags &= ~DIS_NEEDS_REPAIR;
    for (unsigned short ld = 0; ld < kMaxLogicalDisks; ++ld) {
        LogicalDiskContainer* const container = ldTable[ld];
        // The container's bad-copy flags decide. A member that carries DIS_NEEDS_REPAIR without
        // one of them is passed over, and its flag stays.
        if (container == nullptr || !container->hasFlags(kBadCopies)) {
            continue;
        }
        dpmTraceVrbmFlow << "<<<< DIS::repairDis: "
                         << "LD #" << ld << " needs repair" << std::endl;
        relocateBadCopies(*container);
        // Cleared before the write below, which may mark a copy again; clearing afterwards would
        // wipe out that new mark.
        container->clearFlags(kBadCopies | DIS_NEEDS_REPAIR);
        // The full mask must be set: with one range still usable the disk stays in the pack. With
        // none left there is nowhere to write, so the disk is given up and the DIS write is
        // skipped.
        if ((container->getFlags() & DIS_RANGE_BAD_MASK) == DIS_RANGE_BAD_MASK) {
            // the expunge posts its own outcome
            (void)pack.expungeLogicalDisk(ld, "ALL DIS RANGES BAD");
            continue;
        }
        // The lock is let go for the disk write and taken again for the next turn, which reads
        // ldTable afresh, so members may come or go between two turns.
        globalDISLock.LockRelease();
        (void)updateDis(container, true);     // a copy that failed is marked for repair again
        (void)globalDISLock.LockExclusive();  // the DIS lock is held until the release below
    }
    // Read under the lock before the next line clears it, because the extra write it calls for has
    // to wait until the lock is released.
    bool const rolledBack = (flags & DIS_ROLLED_BACK) != 0;
    flags &= ~(DIS_UNDER_REPAIR | DIS_ROLLED_BACK);
    globalDISLock.LockRelease();
    if (rolledBack) {
        (void)updateDis(nullptr, true);  // a copy that failed is marked for repair again
    }
    // Checks refused while DIS_UNDER_REPAIR was set left their marks behind; with the flag
    // cleared, this call queues a new event for them and for copies that failed in this pass.
    pack.checkDisRepair();
    dpmTraceVrbmFlow << "<<<< DIS::repairDis: " << std::endl;
}

// Each bad copy moves one sector on; a range whose last sector failed is given up.
void DIS::relocateBadCopies(LogicalDiskContainer& container) {
    unsigned short const ld = container.ldNumber();
    for (unsigned range = 0; range < kRanges; ++range) {
        if (!container.hasFlags(disBad(range))) {
            continue;
        }
        // The range end is exclusive. With an end of 0x108, a copy at 0x107 has no next sector and
        // the range is marked bad, while one at 0x104 moves to 0x105.
        if (container.disLBA[range] + 1 == container.disRangeEnd[range]) {
            container.setFlags(rangeBad(range));
            dpm::postEvent("DIS::repairDis: MARKING DIS RANGE " + std::to_string(range) + " on LD #" +
                           std::to_string(ld) + "BAD!");
        } else {
            // This changes the address in memory only; repairDis writes the DIS there afterwards.
            // The old sector is not erased, and a later scan tells the two apart by iteration.
            container.disLBA[range] += 1;
            StreamFormatGuard guard(dpmTraceVrbmFlow);
            dpmTraceVrbmFlow << "relocated DIS " << range << " on LD #" << ld << " to LBA 0x" << std::hex
                             << container.disLBA[range] << std::endl;
        }
    }
}
