/*
 * Collects disk errors from reporting tasks, counts them per disk and decides when a slot is
 * power-cycled or a disk expunged. blockError queues a report under mLock and posts one deferred
 * event; doEvent then runs trackAndDispatchError, which empties the queue, updates the tracker of
 * the disk concerned and passes deferred errors on to the region's owners. Trackers, queue and
 * flags share mLock, which the drain releases before it power-cycles, posts events or writes the
 * saved list. Initialize must run and the limits must be set before LoadDiskPack, or an assertion
 * is reported.
 */
#include <algorithm>
#include <ostream>
#include <sstream>
#include <vector>

#include "disk/DiskHooks.h"
#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "disk/ErrorPolicyLog.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "util/Assert.h"
#include "util/Diagnostics.h"
#include "util/Mutex.h"
#include "util/TimeDumper.h"
#include "util/Traces.h"

namespace {

constexpr unsigned short kSlots = 4;

// The type's label in traces; null for a type that is not one.
char const* label(ErrorPolicy::errorType type) {
    switch (type) {
        case ErrorPolicy::HARD_READ:
            return "HARD READ ";
        case ErrorPolicy::HARD_WRITE:
            return "HARD WRITE ";
        case ErrorPolicy::SOFT_READ:
            return "SOFT READ ";
        case ErrorPolicy::SOFT_WRITE:
            return "SOFT WRITE ";
        case ErrorPolicy::SHORT_TIMEOUT:
            return "SHORT TIMEOUT ";
        case ErrorPolicy::FULL_TIMEOUT:
            return "FULL TIMEOUT ";
        case ErrorPolicy::RECOVERED_TIMEOUT:
            return "RECOVERED TIMEOUT ";
        case ErrorPolicy::DISK_START_FAILURE:
            return "DISK START FAILURE ";
        case ErrorPolicy::SLOT_POWER_CYCLED:
            return "SLOT HAS BEEN POWER CYCLED ";
    }
    return nullptr;
}

// The slot of the present disk with this identity; false when it is not present.
bool findDisk(DiskMap const& disks, DiskIdentifier const& diskId, unsigned short& slot) {
    // Entries may carry a null identity and are passed over. The slot is written only on a match,
    // so a caller must check the result first.
    for (auto const& [present, id] : disks) {
        if (id != nullptr && *id == diskId) {
            slot = present;
            return true;
        }
    }
    return false;
}

DiagnosticHandler errorPolicyDiagnosticsHandler(ErrorPolicyDiags, 100);

}  // namespace

// What one drain collects for its end: the slots to power-cycle and whether the list changed.
struct ErrorPolicy::Drain {
    // A mask, so several reports on one slot within a drain give one power cycle: slots 1 and 3
    // give 2 + 8 = 10.
    uint32_t powerCycle = 0;  // bit n = slot n
    bool changed = false;
};

// mRecordLock serialises saving and loading of the list and guards the record image they share. It
// is separate from mLock, and taken before it, so reporters are not held up during zone 0 I/O.
ErrorPolicy::ErrorPolicy() : mRecordLock(new Mutex("mEPMRecord")) {}

// Never destroyed: reporters may run until the process ends.
ErrorPolicy* ErrorPolicy::GetInstance() {
    static ErrorPolicy* const policy = new ErrorPolicy;
    return policy;
}

// ---- Life cycle ----

StatusCode ErrorPolicy::Initialize() {
    EventManager::GetInstance()->AddHandlerStart(eEPMDefer, this, doEvent);
    mInitialised = true;
    return StatusCode::Success;
}

// Earlier reports are drained first, so their trackers exist when loadErrorList merges the saved
// counts into them. mLoaded is set only after that merge: until then saveErrorList skips writing,
// which keeps the drain from replacing the saved list before it has been read.
StatusCode ErrorPolicy::LoadDiskPack() {
    if (!mInitialised) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "initialised");
    }
    if (!limit.limitsSet()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "limit.limitsSet ()");
    }
    {
        // Reports made during the load only queue; the load drains them itself.
        LockObject::ExclusiveLockInstance hold(&mLock);
        mEventPending = true;
    }
    trackAndDispatchError();
    // A failed read does not stop the load: the pack carries on with the counts gathered so far.
    if (loadErrorList() != StatusCode::Success) {
        epm::traceLine(epTraceAllError, "UNABLE TO LOAD EPM METADATA");
    }
    {
        LockObject::ExclusiveLockInstance hold(&mLock);
        mLoaded = true;
    }
    (void)saveErrorList();  // saveErrorList traces its own result
    return StatusCode::Success;
}

// mTaken is left alone, because a drain still in progress looks up its places there in endDrain.
// Cleared reports have used up their place numbers, so a later drain counts them as handled.
StatusCode ErrorPolicy::UnloadDiskPack() {
    if (!mInitialised) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "initialised");
    }
    LockObject::ExclusiveLockInstance hold(&mLock);
    mLoaded = false;
    mTrackers.clear();
    mPending.clear();
    mEventPending = false;
    return StatusCode::Success;
}

// ---- Reporting ----

void ErrorPolicy::blockError(errorType type, StatusCode status, unsigned short slot, unsigned long long lba,
                             unsigned long length, unsigned long timeoutTime, bool deferred) {
    if (!(slot < kSlots)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "slot", slot, "asserted to be ", "<", "(4)", 4);
    }
    char const* name = label(type);
    std::ostringstream line;
    line << "EPM::blockError: " << (name != nullptr ? name : "UKNOWN ERROR TYPE ")
         << "error on physical disk " << slot << " at LBA = 0x" << std::hex << lba << " length = 0x" << length
         << std::dec << " StatusCode = " << status << " timeoutTime = " << timeoutTime << "ms"
         << (deferred ? " DEFERRED" : " NOT DEFERRED");
    epm::traceLine(epTraceAllError, line.str());
    if (name == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "type != type");
    }
    if (status == StatusCode::DiskNotPresent) {
        return;
    }

    // The drive map before the lock: the disk manager's lock is never taken under it.
    DiskMap const disks = DiskManager::GetInstance()->GetDiskWWNMap();
    auto const disk = disks.find(slot);
    if (disk == disks.end() || disk->second == nullptr) {
        epm::traceLine(epTraceAllError,
                       "EPM::blockError: CAN'T FIND THE DISK IN SLOT " + std::to_string(slot));
        return;
    }
    // The report is filed under the disk's identity, not its slot, so the drain can find the disk
    // again if it has moved in the meantime.
    DiskIdentifier const diskId = *disk->second;

    LockObject::ExclusiveLockInstance hold(&mLock);
    // Places are handed out under the lock, so mPending stays in ascending order; endDrain relies
    // on its front being the oldest report.
    uint64_t const place = mQueued.fetch_add(1) + 1;
    mPending.push_back(std::make_unique<PendingError>(
        PendingError{diskId, deferred, lba, uint32_t(length), uint32_t(timeoutTime), type, status, place}));
    if (epm::tracing(epTraceVrmbFlow)) {
        std::ostringstream found;
        found << "EPM::blockError:"
              << "found" << diskId << " in slot " << slot;
        epm::traceLine(epTraceVrmbFlow, found.str());
    }
    if (type == SLOT_POWER_CYCLED) {
        // Counted at once: a second power cycle within the run expunges the disk.
        ErrorTracker* et = getErrorTracker(diskId);
        et->fullTimeoutError(slot);
        if (et->getFullTimeouts() > 1) {
            // the expunge posts its own outcome
            (void)DiskHooks::GetInstance()->PackExpungePhysicalDiskWithDelay(slot, "SLOT POWER CYCLE");
        }
    }
    // One event drains the whole queue, so further reports post none until takeNewestError finds
    // the queue empty and clears the flag.
    if (mLoaded && !mEventPending) {
        mEventPending = true;
        EventManager::GetInstance()->NewEvent(eEPMDefer, true, 0ul);
    }
}

// ---- Draining ----

void ErrorPolicy::doEvent(EVENT_TYPE, void* context, unsigned long, void*) {
    static_cast<ErrorPolicy*>(context)->trackAndDispatchError();
}

// Power cycles wait until the queue is empty, so repeated requests for a slot fall together.
// endDrain comes last, so mHandled passes a report only after its power cycle and the attempt to
// save have been made.
void ErrorPolicy::trackAndDispatchError() {
    epm::traceLine(epTraceVrmbFlow, ">>>> EPM::trackAndDispatchError");
    Drain drain;
    std::vector<uint64_t> taken;
    while (std::unique_ptr<PendingError> error = takeNewestError()) {
        taken.push_back(error->queued);
        trackError(*error, drain);
    }
    powerCycleSlots(drain.powerCycle);
    if (drain.changed && saveErrorList() != StatusCode::Success) {
        epm::traceLine(epTraceAllError, "EPM::trackAndDispatchError: UNABLE TO SAVE EPM METADATA");
    }
    endDrain(taken);
    epm::traceLine(epTraceVrmbFlow, "<<<< EPM::trackAndDispatchError");
}

// The newest queued error; none (and no event pending any more) when the queue is empty.
std::unique_ptr<ErrorPolicy::PendingError> ErrorPolicy::takeNewestError() {
    LockObject::ExclusiveLockInstance hold(&mLock);
    // Seeing the queue empty and clearing the flag happen under one hold of the lock. Otherwise a
    // report could slip in between, find the flag still set, post no event and stay queued.
    if (mPending.empty()) {
        mEventPending = false;
        return nullptr;
    }
    std::unique_ptr<PendingError> error = std::move(mPending.back());
    mPending.pop_back();
    // Taken but not finished: the place stays in mTaken until endDrain, which keeps mHandled below
    // it.
    mTaken.push_back(error->queued);
    return error;
}

// Advances mHandled to the highest place up to which nothing is queued or still being worked on.
// With mQueued at 9, the oldest waiting report at 8 and another drain holding 5, the result is
// first min(9, 7) = 7, then min(7, 4) = 4.
void ErrorPolicy::endDrain(std::vector<uint64_t> const& taken) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    for (uint64_t const place : taken) {
        mTaken.erase(std::find(mTaken.begin(), mTaken.end(), place));
    }
    // Reports wait oldest first at the front of the queue.
    uint64_t handled = mQueued.load();
    if (!mPending.empty()) {
        handled = std::min(handled, mPending.front()->queued - 1);
    }
    for (uint64_t const place : mTaken) {
        handled = std::min(handled, place - 1);
    }
    if (handled > mHandled.load()) {
        mHandled.store(handled);
    }
}

// The slot is looked up afresh from the identity, as the disk may have been moved or pulled since
// the report. A start failure needs only a present disk; the other types also need the slot to
// belong to a logical disk, because regions and expunges go by logical disk. An error that fails
// these tests is traced and not counted.
void ErrorPolicy::trackError(PendingError& error, Drain& drain) {
    if (error.type == SLOT_POWER_CYCLED) {
        drain.changed = true;  // counted when it was reported
        return;
    }
    DiskMap const disks = DiskManager::GetInstance()->GetDiskWWNMap();
    unsigned short slot = 0;
    bool const present = findDisk(disks, error.diskId, slot);
    if (epm::tracing(epTraceVrmbFlow)) {
        std::ostringstream line;
        line << "EPM::trackAndDispatchError"
             << "Error on disk ID " << error.diskId;
        epm::traceLine(epTraceVrmbFlow, line.str());
        if (present) {
            epm::traceLine(epTraceVrmbFlow, "Match on slot " + std::to_string(slot));
        }
    }
    unsigned short ld = 0;
    bool member = false;
    if (present && error.type != DISK_START_FAILURE) {
        member = DiskHooks::GetInstance()->PackLogicalDiskOf(slot, ld) == StatusCode::Success;
    }
    if (present && error.type == DISK_START_FAILURE) {
        trackStartFailure(error, slot, drain);
    } else if (!member) {
        std::ostringstream line;
        line << "EPM::trackAndDispatchError: "
             << "DISK " << error.diskId << " SEEMS TO HAVE BEEN REMOVED";
        epm::traceLine(epTraceAllError, line.str());
    } else {
        trackMemberError(error, slot, ld, drain);
    }
}

// A disk that fails to start is power-cycled the first time and expunged by slot the second.
void ErrorPolicy::trackStartFailure(PendingError const& error, unsigned short slot, Drain& drain) {
    uint32_t run = 0;
    {
        LockObject::ExclusiveLockInstance hold(&mLock);
        ErrorTracker* et = getErrorTracker(error.diskId);
        et->diskStartError(slot);
        // The count is copied out while the lock is held, because the hooks below run without it
        // and the tracker must not be touched after release.
        run = et->getDiskStartErrors();
    }
    if (run == 1) {
        drain.powerCycle |= 1u << slot;
    } else {
        // the expunge posts its own outcome
        (void)DiskHooks::GetInstance()->PackExpungePhysicalDisk(slot, "DISK START FAILURES");
    }
    drain.changed = true;
}

// Works in two stages. Under mLock it updates the tracker, checks the limits and notes the outcome
// in locals; after releasing the lock it posts, expunges and hands on, since the event log takes a
// lock of its own. An LBA that RegionOf cannot place ends the work before anything is counted.
void ErrorPolicy::trackMemberError(PendingError& error, unsigned short slot, unsigned short ld,
                                   Drain& drain) {
    unsigned long region = 0;
    unsigned long offset = 0;
    IOTracker lookup(IOTracker::ReadOnly);
    if (DiskHooks::GetInstance()->RegionOf(ld, uint32_t(error.lba), region, offset, &lookup) !=
        StatusCode::Success) {
        return;
    }
    bool handOn = error.deferred;
    bool expungeFullTimeouts = false;
    int verdict = ErrorLimit::kNoLimit;
    std::vector<std::string> limitLines;
    {
        LockObject::ExclusiveLockInstance hold(&mLock);
        ErrorTracker* et = getErrorTracker(error.diskId);
        et->setSlot(slot);
        switch (error.type) {
            case HARD_READ:
            case HARD_WRITE:
                // A request failed only because its slot's queue was flushed: no bad block.
                if (error.status != StatusCode::DM_DeviceTimeoutFlush) {
                    et->blockError(region, slot);
                }
                break;
            case SOFT_READ:
            case SOFT_WRITE:
                // Soft errors leave the counters alone, yet the limits are still checked below and
                // the list is still marked for saving.
                if (epm::tracing(epTraceVrmbFlow)) {
                    std::ostringstream line;
                    line << "EPM::trackAndDispatchError:"
                         << "ignoring soft error on LBA/RN 0x" << std::hex << error.lba << "/0x" << region;
                    epm::traceLine(epTraceVrmbFlow, line.str());
                }
                break;
            case SHORT_TIMEOUT:
                et->shortTimeoutError(slot, error.timeoutTime);
                break;
            case FULL_TIMEOUT:
                et->fullTimeoutError(slot);
                // At a count of 1 the slot gets a power cycle and the error is not handed on; for
                // slot 2 this sets mask value 4. At any other count the logical disk is expunged.
                // blockError counts a reported slot power cycle as a full timeout too, so one of
                // those followed by a full timeout can already give 2.
                if (et->getFullTimeouts() == 1) {
                    drain.powerCycle |= 1u << slot;
                    handOn = false;
                } else {
                    expungeFullTimeouts = true;
                }
                break;
            case RECOVERED_TIMEOUT:
                et->recoveredTimeoutError();
                break;
            default:
                reportUnaryAssertion(__FILE__, __LINE__, __func__, "MISSING TYPE DECODE");
        }
        verdict = limit.limitsExceeded(*et, limitLines);
    }
    drain.changed = true;
    for (std::string const& line : limitLines) {
        epm::postEvent(line);
    }
    if (expungeFullTimeouts) {
        // the expunge posts its own outcome
        (void)DiskHooks::GetInstance()->PackExpungeLogicalDisk(ld, "FULL TIMEOUTS");
    }
    actOnLimit(verdict, ld, handOn);
    if (handOn) {
        dispatchError(error, ld, region);
    }
}

// Turns the verdict into an expunge of the logical disk. The hard error limits leave handOn as it
// was, so a deferred error still goes to the region's owners; the short timeout limit clears it.
void ErrorPolicy::actOnLimit(int verdict, unsigned short ld, bool& handOn) {
    switch (verdict) {
        case ErrorLimit::kNoLimit:
            return;
        case ErrorLimit::kHardBlockLimit:
        case ErrorLimit::kBlockRateLimit:
            // the expunge posts its own outcome
            (void)DiskHooks::GetInstance()->PackExpungeLogicalDisk(ld, "HARD ERROR RATE");
            return;
        case ErrorLimit::kShortTimeoutLimit:
            // the expunge posts its own outcome
            (void)DiskHooks::GetInstance()->PackExpungeLogicalDisk(ld, "SHORT TIMEOUTS");
            handOn = false;
            return;
        case 2:
            reportUnaryAssertion(__FILE__, __LINE__, __func__, "MISSING SOFT LIMIT DECODE");
        case 4:
            reportUnaryAssertion(__FILE__, __LINE__, __func__, "MISSING SOFT RATE LIMIT DECODE");
        default:
            reportUnaryAssertion(__FILE__, __LINE__, __func__, "MISSING LIMIT DECODE");
    }
}

void ErrorPolicy::powerCycleSlots(uint32_t slots) {
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if ((slots & (1u << slot)) != 0) {
            epm::postEvent("EPM::trackAndDispatchError: power cycling slot " + std::to_string(slot));
            DiskHooks::GetInstance()->PackPowerCycle(slot);
        }
    }
}

// Tells the owners named in the bits from RegionOwners: 1 for the zone hook, 2 for the region
// hook, 4 for the pack hook. A value of 5 reaches zone and pack but not region. When the lookup
// fails, nobody is told.
void ErrorPolicy::dispatchError(PendingError& error, unsigned short ld, unsigned long region) {
    if (epm::tracing(epTraceVrmbFlow)) {
        std::ostringstream line;
        line << ">>>> EPM::dispatchError: "
             << "LD #" << ld << ", region = 0x" << std::hex << region << std::dec
             << ", error = " << label(error.type) << ", " << error.status;
        epm::traceLine(epTraceVrmbFlow, line.str());
    }
    unsigned char owners = 0;
    if (DiskHooks::GetInstance()->RegionOwners(ld, region, owners) == StatusCode::Success) {
        uint32_t const lba = uint32_t(error.lba);
        if ((owners & 1) != 0) {
            DiskHooks::GetInstance()->ZoneOutOfBandError(ld, region, error.type, error.status);
        }
        if ((owners & 2) != 0) {
            DiskHooks::GetInstance()->RegionOutOfBandError(ld, region, lba, error.type, error.status);
        }
        if ((owners & 4) != 0) {
            DiskHooks::GetInstance()->PackOutOfBandError(ld, lba, error.type, error.status);
        }
    }
    epm::traceLine(epTraceVrmbFlow, "<<<< EPM::dispatchError");
}

// ---- Trackers ----

ErrorTracker* ErrorPolicy::getErrorTracker(DiskIdentifier const& diskId) {
    for (auto& tracker : mTrackers) {
        if (tracker->getDiskId() == diskId) {
            return tracker.get();
        }
    }
    mTrackers.push_front(std::make_unique<ErrorTracker>(diskId, &limit));
    return mTrackers.front().get();
}

// Short timeouts are not part of the sum. The first tracker with this slot answers; without one
// the result is 0 and DiskNotPresent, even if a disk sits there and has simply had no errors.
StatusCode ErrorPolicy::GetErrorCount(unsigned short slot, unsigned short& count) {
    // "lEPMLock" shared, also while diagnostics run ("lockeddiags" runs them while every task goes
    // on freeing trackers); after a fatal assertion the lock bypass lets the walk through.
    LockObject::SharedLockInstance walk(&mLock);
    for (auto const& tracker : mTrackers) {
        if (tracker->getSlot() == slot) {
            // Summed in 64 bits and then capped: 70000 is reported as 65535 instead of wrapping to
            // 4464.
            uint64_t const sum = uint64_t(tracker->getDiskStartErrors()) + tracker->getBlockErrors() +
                                 tracker->getFullTimeouts() + tracker->getRecoveredTimeouts();
            count = sum > 65535 ? 65535 : uint16_t(sum);
            return StatusCode::Success;
        }
    }
    count = 0;
    return StatusCode::DiskNotPresent;
}

// ---- Dump ----

std::ostream& ErrorPolicy::Dump(std::ostream& os, bool, bool hideUntracked) {
    std::ostringstream out;
    bool const set = limit.limitsSet();
    out << "\n"
        << "Limits are " << (set ? "SET. " : "NOT SET. ") << "Metadata sig is 0x" << std::hex
        << kRecordSignature << std::dec << "\n";
    if (set) {
        unsigned long count = 0;
        unsigned long period = 0;
        out << "--------------\n";
        out << "Block Limit\t\t\t: " << limit.getBlockLimit() << "\n";
        limit.getBlockRateLimit(count, period);
        out << "Block Rate Limit\t\t: " << count << " / ";
        // Widened before multiplying: a period of 5000 gives 5,000,000,000, which does not fit in
        // 32 bits.
        TimeDumper(uint64_t(period) * 1000000).dump(out, 3);
        out << "\n";
        limit.getShortTimeoutRateLimit(count, period);
        out << "Short timeout Limit\t\t: " << count << " / ";
        TimeDumper(uint64_t(period) * 1000000).dump(out, 3);
        out << "\n";
    }
    // The drive map before the lock, as everywhere.
    DiskMap disks;
    if (!hideUntracked) {
        disks = DiskManager::GetInstance()->GetDiskWWNMap();
    }
    {
        // "lEPMLock" shared, also while diagnostics run ("lockeddiags" runs them while every task goes
        // on freeing trackers); after a fatal assertion the lock bypass lets the walk through.
        LockObject::SharedLockInstance walk(&mLock);
        out << "\n"
            << "Error counts (historical" << (mLoaded ? " " : " NOT ") << "included)"
            << "\n\n";
        out << "disk:\n"
            << "-----\n";
        for (auto const& tracker : mTrackers) {
            tracker->Dump(out);
        }
        if (!hideUntracked) {
            dumpUntracked(out, disks);
        }
    }
    out << "\n";
    return os << out.str();
}

// The present disks that have no tracker, in slot order; the caller walks the list.
void ErrorPolicy::dumpUntracked(std::ostream& out, DiskMap const& disks) const {
    bool headed = false;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        auto const disk = disks.find(slot);
        if (disk == disks.end() || disk->second == nullptr) {
            continue;
        }
        bool tracked = false;
        for (auto const& tracker : mTrackers) {
            tracked = tracked || tracker->getDiskId() == *disk->second;
        }
        if (tracked) {
            continue;
        }
        if (!headed) {
            out << "nothing tracked on:\n"
                << "-------------------\n";
            headed = true;
        }
        out << slot << " => " << *disk->second << "\n";
    }
}

void ErrorPolicyDiags(std::ostream& os) {
    os << "These are the diags for the Error Policy Manager"
       << "\n\n";
    // Hiding the untracked disks keeps the diagnostics from asking the disk manager for its drive
    // map.
    ErrorPolicy::GetInstance()->Dump(os, true, true);
}

// ---- The reporters' record ----
