/*
 * Gathers a transaction's disk writes in memory as one atomic set and hands that set over whole
 * when the transaction commits. Open sets form a linked list headed by setsInProgress, searched by
 * transaction id under buildListLock. The first writeData of an id opens its set, later writes and
 * addClid extend it, and flush flags it. Then commit finds it, passes it on, calls the registered
 * hooks and releases the transaction's locks. The helpers at the top serve the journal's other
 * sources with timing, event posting and cache clearing.
 */
#include "journal/J2Manager.h"

#include <cinttypes>
#include <ostream>

#include "journal/CacheRangeTracker.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Image.h"
#include "journal/J2Internal.h"
#include "journal/J2set.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataWindow.h"
#include "util/TimeBase.h"
#include "util/Trace.h"
#include "util/Traces.h"

using j2::address;
using j2::postEvent;
using j2::shortId;
using j2::tracing;

uint32_t j2::microsecondsSince(unsigned long long started) {
    // The result keeps 32 bits, so an interval beyond about 71 minutes (2^32 microseconds) wraps.
    return uint32_t(microsecondsSinceTimebase(started));
}

void j2::addSample(PerfAccumulator& timing, unsigned long long started) {
    // Measured before the lock is taken, so the preemption lock covers only the update of the
    // timing.
    uint32_t const microseconds = microsecondsSince(started);
    taskRtpLock();
    timing.AddSample(microseconds);
    taskRtpUnlock();
}

void j2::postEvent(std::string const& text) {
    if (EventLogManager* log = SystemContext::GetInstance()->eventLogManager()) {
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

void j2::dropCachedSectors(unsigned short slot) {
    if (DiskLBAMetaDataTracker* const sectors = SystemContext::GetInstance()->diskLBAMetaDataTracker()) {
        // This can wait for sectors that transactions hold until they commit, so a caller must
        // hold neither softLock nor buildListLock, which a commit takes.
        sectors->ClearSet(slot);
    }
}

// Never destroyed: tasks may use it until the process ends.
J2Manager* J2Manager::GetInstance() {
    static J2Manager* const instance = new J2Manager;
    return instance;
}

J2Manager::J2Manager() {
    for (Space& free : space) {
        free = Space{kAtomicSetHeadSize, 0};
    }
    // Created empty: the first take blocks until some task gives the semaphore.
    syncSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
}

// Linear search by id; the caller holds buildListLock, shared or exclusive. On a hit `previous`
// receives the set's predecessor, null for the first in the list, which commit passes on with the
// set. On a miss it receives the last set, or null if the list is empty.
J2set* J2Manager::findSet(uint32_t id, J2set** previous) {
    J2set* before = nullptr;
    J2set* set = setsInProgress;
    while (set != nullptr && set->mSetID != id) {
        before = set;
        set = set->mNext;
    }
    if (previous != nullptr) {
        *previous = before;
    }
    return set;
}

// The transaction's open set, opened at the end of setsInProgress when it has none.
J2set* J2Manager::openSet(uint32_t id) {
    if (J2set* const set = findSet(id); set != nullptr) {
        tracef(j2TraceVrbmFlow, "J2Manager::writeData: found set already in progress, set = 0x%lx\n",
               address(set));
        return set;
    }
    tracef(j2TraceVrbmFlow, "J2Manager::writeData: making new atomic set for transaction 0x%x\n",
           shortId(id));
    // Walking the links instead of the sets lets an empty list take the same path: `end` then
    // still points at setsInProgress itself.
    J2set** end = &setsInProgress;
    while (*end != nullptr) {
        end = &(*end)->mNext;
    }
    *end = new J2set(id);
    return *end;
}

// One more record of `bytes` for the slot's journalette, which the set must still fit whole.
void J2Manager::addNeed(J2set& set, unsigned short slot, uint32_t bytes) {
    // The totals grow over all the set's writes to this slot, so the limits apply to the set and
    // not to a single write. With whole sectors, 815 of them make 417280 bytes and pass the
    // payload limit of 417664; one more makes 417792 and asserts.
    J2set::Need& need = set.need[slot];
    need.ctrl += kJ2TransactionSize;
    need.payload += bytes;
    if (need.payload > j2PayloadSize) {
        tracef(j2TraceAllError,
               "J2Manager::writeData: ATOMIC SET %" PRIx32 "TOO LARGE FOR JOURNAL, needs = %" PRIu32
               " journal = %" PRIu32 "\n",
               set.mSetID, need.payload, j2PayloadSize);
        reportBinaryAssertion("J2Manager", __LINE__, "writeData", "set->need [dn].payload", need.payload,
                              "asserted to be ", "<=", "j2PayloadSize", j2PayloadSize);
    }
    if (need.ctrl > j2CtrlSize) {
        reportBinaryAssertion("J2Manager", __LINE__, "writeData", "set->need [dn].ctrl", need.ctrl,
                              "asserted to be ", "<=", "j2CtrlSize", j2CtrlSize);
    }
}

StatusCode J2Manager::writeData(unsigned short slot, DataWindow& data, unsigned long long lba,
                                IOTracker& iot) {
    tracef(j2TraceVrbmFlow, ">>>> J2Manager::writeData: iot& = 0x%lx, trans ID = 0x%x\n", address(&iot),
           shortId(iot.getID()));
    // A missing image counts as magic 0, which differs from J2signature, so it trips the same
    // assertion.
    if (uint32_t const magic = j2soft != nullptr ? uint32_t(j2soft->soft.magic) : 0; magic != J2signature) {
        reportBinaryAssertion("J2Manager", __LINE__, "writeData", "j2soft->magic", magic, "asserted to be ",
                              "==", "J2signature", J2signature);
    }
    // The range check must come first, since the slot indexes the disk headers next. Both refusals
    // come before openSet, so a refused write leaves no empty set behind.
    if (slot >= MAX_NUMBER_OF_DRIVES) {
        return StatusCode::DiskNotPresent;
    }
    if (diskHeader(slot).valid == 0) {
        rebootIfCritical(slot);
        return StatusCode::DiskNotPresent;
    }
    iot.countJournalledWrite();

    // Taken before the lock, so the sample includes the wait for buildListLock.
    uint64_t const started = getTimebase();
    LockObject::ExclusiveLockInstance hold(&buildListLock);
    J2set* const set = openSet(iot.getID());
    tracef(j2TraceVrbhFlow, "J2Manager::writeData: saving: drive = %u, lba = 0x%llx\n", unsigned{slot}, lba);
    CacheTrackerObject* const range = iot.getCTO();
    // The sector number is cut to 32 bits, the width of J2Transaction's lba.
    auto* const write = new J2subTran(range, static_cast<uint32_t>(lba), slot, data);
    if (iot.hasIoError()) {
        tracef(j2TraceErrorInj, "J2Manager::writeData: active error injection on tran 0x%" PRIx32 "\n",
               iot.getID());
        // The write is still journalled and the caller still gets Success; the injected error
        // shows up only later, when the record is spilled as a media error.
        write->mInjectedError = 1;
    }
    addNeed(*set, slot, data.GetLength());
    set->append(write);
    // A write-back names the range it writes; a write without one has no range to follow the set.
    if (range != nullptr) {
        // Done while buildListLock is held, so no commit can find the set before its range is
        // marked.
        range->MarkRangeDirty();
    }

    j2::addSample(mWritePerf, started);
    StatusCode const status = StatusCode::Success;
    if (tracing(j2TraceVrbmFlow)) {
        j2TraceVrbmFlow << "<<<< J2Manager::writeData: StatusCode=" << status << std::endl;
    }
    return status;
}

// Needs a set already opened by writeData under the same id. A null `cto` stands for the tracker's
// own range.
StatusCode J2Manager::addClid(IOTracker& iot, void* cto) {
    tracef(j2TraceVrbmFlow, ">>>> J2Manager::addClid: iot& = 0x%lx\n", address(&iot));
    LockObject::ExclusiveLockInstance hold(&buildListLock);
    J2set* const set = findSet(iot.getID());
    if (set == nullptr) {
        tracef(j2TraceAllError, "J2Manager::addClid: NOT FOUND!\n");
        return StatusCode::UnknownTransaction;
    }
    tracef(j2TraceVrbmFlow, "J2Manager::addClid: found set = 0x%lx\n", address(set));
    CacheTrackerObject* const object = cto != nullptr ? static_cast<CacheTrackerObject*>(cto) : iot.getCTO();
    if (object != nullptr) {
        object->MarkRangeDirty();
    }
    set->extraClids.add(object);
    return StatusCode::Success;
}

StatusCode J2Manager::commit(IOTracker& iot) {
    tracef(j2TraceVrbmFlow, ">>>> J2Manager::commit (IOTracker&): iot& = 0x%lx, trans ID = 0x%x\n",
           address(&iot), shortId(iot.getID()));
    if (!loaded) {
        tracef(
            j2TraceAllError,
            "J2Manager::commit (IOTracker&): IGNORING COMMIT ON UNLOADED PACK (THIS IS A BUG SOMEWHERE)\n");
        return StatusCode::DiskPackNotLoaded;
    }
    // In read-only mode no set is looked up and no hook runs, but the transaction's locks are
    // still released.
    if (SystemContext::GetInstance()->readOnly()) {
        iot.lockRelease();
        return StatusCode::Success;
    }

    // Taken by hand, not by a scoped lock: only the branch that finds no set releases it here,
    // while the other leaves it to commit(set, previous).
    buildListLock.LockExclusive();
    J2set* previous = nullptr;
    StatusCode status = StatusCode::Success;
    if (J2set* const set = findSet(iot.getID(), &previous); set != nullptr) {
        status = commit(set, previous);
        // Hooks run before the transaction's locks go. Their flag is true for WriteError alone;
        // any other failure reaches them as false.
        for (std::atomic<CommitHook> const& slot : commitHooks) {
            if (CommitHook const hook = slot.load(); hook != nullptr) {
                hook(iot, status == StatusCode::WriteError);
            }
        }
    } else {
        // A read-write tracker without a set is an error, whereas a read-only one has nothing to
        // journal and keeps Success.
        if (iot.isReadWrite()) {
            int const self = taskIdSelf();
            char const* const name = taskName(self);
            tracef(j2TraceAllError,
                   "J2Manager::commit (IOTracker& ): UNKNOWN TRANSACTION on RW tracker 0x%lx, trans ID = "
                   "0x%x on "
                   "thread %d (%s)\n",
                   address(&iot), shortId(iot.getID()), self, name != nullptr ? name : "");
            status = StatusCode::UnknownTransaction;
        } else {
            tracef(j2TraceAllWarn,
                   "J2Manager::commit (IOTracker &): commit on READ_ONLY tracker 0x%lx, trans ID = 0x%x\n",
                   address(&iot), shortId(iot.getID()));
        }
        buildListLock.LockRelease();
    }
    // The transaction's locks go only once its set is in the journal.
    iot.lockRelease();
    tracef(j2TraceVrbmFlow, "<<<< J2Manager::commit (IOTracker&)\n");
    return status;
}

void J2Manager::addCommitHook(CommitHook hook) {
    for (std::atomic<CommitHook>& slot : commitHooks) {
        // Reset for every slot, because a failed exchange overwrites it with the hook found there.
        // That value also reveals a repeat: with A in the first slot, adding A again returns at
        // once, while adding B moves on to the next.
        CommitHook expected = nullptr;
        if (slot.compare_exchange_strong(expected, hook) || expected == hook) {
            return;
        }
    }
    reportUnaryAssertion("J2Manager", __LINE__, "addCommitHook", "free hook slot");
}

StatusCode J2Manager::flush(IOTracker& iot) {
    LockObject::SharedLockInstance hold(&buildListLock);
    J2set* const set = findSet(iot.getID());
    if (set == nullptr) {
        return StatusCode::UnknownTransaction;
    }
    // Only marks the open set; nothing is written here.
    set->setFlag(J2set::FLUSH);
    return StatusCode::Success;
}

// The answer is a snapshot: once the lock is dropped, another task may open or commit the set.
bool J2Manager::hasOpenSet(uint32_t id) {
    LockObject::SharedLockInstance hold(&buildListLock);
    return findSet(id) != nullptr;
}
