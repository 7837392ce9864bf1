// The layout manager's object, its start, the repair and copy task loops, the request senders, the
// host-write hooks, its console commands and its diagnostics.
#include "layout/LayoutManager.h"
#include "layout/LayoutErrorTrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <ostream>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "services/scheduler/sched.h"
#include "util/ConsoleCommand.h"
#include "util/DataWindow.h"
#include "util/OsWrappers.h"
#include "util/TimeBase.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

// Set by the console task, read by the copy tasks.
std::atomic<uint32_t> priorityOverride{0};
DiagnosticHandler LMDiagnosticHandler(LayoutManagerDiags, 100);

namespace {

// Shared by the repair task and the copy tasks; on VxWorks a lower number is more urgent.
constexpr int kTaskPriority = 120;

int repairEntry(TASK_ARG) {
    LayoutManagerThread(nullptr);
    return 0;
}

int copyEntry(TASK_ARG) {
    LayoutManagerCopyThread(nullptr);
    return 0;
}

// One unsigned decimal argument of a command line with exactly one argument.
bool oneNumber(int argc, char** argv, unsigned long& value) {
    if (argc != 2) {
        return false;
    }
    // strtoul takes the leading digits only: "12x" gives 12, and text without digits gives 0.
    value = std::strtoul(argv[1], nullptr, 10);
    return true;
}

int lmPriorityHandler(int argc, char** argv, std::ostream& out) {
    unsigned long value = 0;
    if (!oneNumber(argc, argv, value)) {
        out << "Syntax: lmPriority <priority>" << std::endl;
        return -1;
    }
    priorityOverride = uint32_t(value);
    return 0;
}

int relayoutHandler(int argc, char** argv, std::ostream& out) {
    unsigned long zone = 0;
    if (!oneNumber(argc, argv, zone)) {
        out << "Syntax: relayout <ZoneNumber>" << std::endl;
        return -1;
    }
    IOTracker tracker(IOTracker::ReadWrite);
    {
        // The table held for the command's transaction: the mark is made in it, so that its commit
        // answers for the mark.
        ExtendingLockObject::ExtendingExclusiveLockInstance table(&ZoneManager::GetInstance()->TableLock(),
                                                                  tracker);
        LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, 0, 0, tracker);
    }
    if (StatusCode const committed = tracker.commitIfDirty(); committed != StatusCode::Success) {
        out << "Relayout request not committed: " << committed << std::endl;
        return -1;
    }
    return 0;
}

int lmKickHandler(int, char**, std::ostream&) {
    LayoutManager::GetInstance()->InitiateBackgroundRepair();
    return 0;
}

ConsoleCommand const lmPriorityCommand(
    "lmPriority", "Overrides the LayoutManager priority to be fixed at the specified value, 0 == automatic",
    lmPriorityHandler);
ConsoleCommand const relayoutCommand("relayout", "Performs an immediate relayout of the specified Zone",
                                     relayoutHandler);
ConsoleCommand const lmKickCommand("lmKick", "Kicks the LayoutManager background thread into action",
                                   lmKickHandler);

bool packLoaded() {
    return SystemContext::GetInstance()->diskPackLoaded();
}

}  // namespace

// Never destroyed: tasks may use it until the process ends.
LayoutManager* LayoutManager::GetInstance() {
    static LayoutManager* const instance = new LayoutManager;
    return instance;
}

LayoutManager::LayoutManager() {
    for (CopySlot& slot : mCopySlots) {
        // Raw aligned memory, one buffer for each copy slot; a failed allocation throws, so no
        // slot is left with a null buffer.
        slot.buffer = static_cast<unsigned char*>(::operator new (kCopyBufferBytes, std::align_val_t{32}));
    }
}

LayoutManager::~LayoutManager() {
    for (CopySlot& slot : mCopySlots) {
        ::operator delete (slot.buffer, std::align_val_t{32});
    }
}

// Gives the bytes of as many whole rows as the copy buffer holds, a row being dataWidth blocks of
// 4096 bytes. A buffer of 1 MiB and a width of 3, for example, would make a row of 12288 bytes, of
// which 85 fit, and a result of 1044480. The width must be at least 1, as it divides; a row larger
// than the buffer gives 0.
unsigned long LayoutManager::ChunkBytes(unsigned dataWidth) {
    unsigned long const row = dataWidth * 4096ul;
    return dataWidth * (kCopyBufferBytes / row) * 4096ul;
}

// ---- Start ----

StatusCode LayoutManager::Initialize() {
    // A second call must not create a second set of queues and tasks.
    if (mInitialized) {
        return StatusCode::Success;
    }
    mInitialized = true;
    StatusCode status = StatusCode::Success;
    // Made before the repair task, which waits on it as soon as it runs.
    mqLM = msgQCreate(kRequestQueueDepth, kRequestMessageBytes, MSG_Q_PRIORITY);
    if (mqLM == nullptr) {
        LM_ERROR_TRACE("mqLM was not created\n");
        status = StatusCode::InitFailed;
    }
    int task = 0;
    if (vxworks_thread_create(&task, "tLMRepair", repairEntry, 0, kTaskPriority)) {
        LM_ERROR_TRACE("tLMRepair thread created failed\n");
        mRepairTask = 0;
        return StatusCode::InitFailed;
    }
    mRepairTask = task;
    if (status != StatusCode::Success) {
        return status;
    }
    // The queue and the semaphore are made before the copy tasks, since those use both without a
    // check.
    mqLMCopy = msgQCreate(int(kMaxSections), sizeof(LMRequest), MSG_Q_PRIORITY);
    if (mqLMCopy == nullptr) {
        LM_ERROR_TRACE("mqLMCopy was not created\n");
        status = StatusCode::InitFailed;
    }
    // Starts at 0 and is given once per finished section, so its count is the number of results
    // not yet taken.
    mCopyDone = semCCreate(SEM_Q_PRIORITY, 0);
    for (unsigned i = 0; i < kCopyTasks; ++i) {
        char name[] = "tRLThread0";
        // Replaces the last digit: the array holds ten characters and the null, so the index is 11
        // - 2 = 9 and task 3 becomes tRLThread3. One digit suits at most ten tasks.
        name[sizeof name - 2] = char('0' + i);
        if (vxworks_thread_create(&task, name, copyEntry, 0, kTaskPriority)) {
            LM_ERROR_TRACE("%s was not created\n", name);
            mCopyTasks[i] = 0;
            status = StatusCode::InitFailed;
        } else {
            mCopyTasks[i] = task;
        }
    }
    return status;
}

void* LayoutManagerThread(void*) {
    LayoutManager::GetInstance()->LayoutManagerLoop();
    return nullptr;
}

void* LayoutManagerCopyThread(void*) {
    LayoutManager::GetInstance()->LayoutManagerCopyLoop();
    return nullptr;
}

// ---- The repair task ----

void LayoutManager::LayoutManagerLoop() {
    mRepairJob = new JobControlBlock(JobControlBlock::RELAYOUT, "LMRepair");
    for (;;) {
        LMRequest request;
        mRepairJob->pause();
        // The wait is in clock ticks: 10 seconds at 60 ticks a second would be 600.
        int const received = msgQReceive(mqLM, reinterpret_cast<char*>(&request), sizeof request,
                                         int(kPeriodicCheckSeconds) * sysClkRateGet());
        // Saved before resume(), whose own calls could change errno.
        int const error = errno;
        mRepairJob->resume();
        if (received == ERROR && error == S_objLib_OBJ_TIMEOUT) {
            if (!packLoaded()) {
                continue;
            }
            lmTraceVRBLFlow << "LayoutManager running periodic repair check" << std::endl;
            // Cleared before the rebuild, so that a request mayPost records during it is not wiped
            // out afterwards.
            ClearRestartRequest();
            Rebuild(true);
            continue;
        }
        // Other errors and messages of another size are dropped, since request would not be filled
        // whole.
        if (received != int(sizeof request)) {
            continue;
        }
        // Announced before the request reads the hold: HoldRebuild then either waits for the
        // whole request or the request sees the hold.
        mRequestRunning = true;
        dispatch(request);
        mRequestRunning = false;
    }
}

void LayoutManager::dispatch(LMRequest const& request) {
    switch (request.id) {
        case LMRequest::LM_ADD_DISK: {
            ClearRestartRequest();
            unsigned short disk = uint16_t(request.logicalDisk);
            LogicalDiskAdded(disk);
            break;
        }
        case LMRequest::LM_REMOVE_DISK: {
            ClearRestartRequest();
            unsigned short disk = uint16_t(request.logicalDisk);
            LogicalDiskRemoved(disk);
            break;
        }
        case LMRequest::LM_REPAIR:
            ClearRestartRequest();
            Rebuild(false);
            break;
        case LMRequest::LM_PATCH: {
            // Dropped before the work, so that a copy marked while this patch runs is not held
            // back by this flag.
            mPatchQueued = false;
            EventManager::GetInstance()->NewEvent(eRebuild, true, 0x8000ul);
            ClearRestartRequest();
            unsigned long zone = request.zone;
            RelayoutZone(zone, false, 4, false);
            Rebuild(false);
            break;
        }
        default:
            LM_ERROR_TRACE("Unknown message (%u) received in LayoutManager repair thread\n",
                           unsigned(request.id));
    }
}

// ---- The copy tasks ----

void LayoutManager::LayoutManagerCopyLoop() {
    // Taken in the order in which the tasks first run, so n can differ from the digit in the
    // task's name. It picks the slot in mCopySlots that this task keeps, so there must be no more
    // loop tasks than slots.
    unsigned const n = mNextCopySlot.fetch_add(1);
    // The line follows the wait so that it does not tear the start-up's checkpoint lines, which
    // the start prints meanwhile (console lines of several tasks interleave character by character).
    taskDelay(120);
    coutTrace << "Created relayout thread number " << n << std::endl;
    JobControlBlock* const job = new JobControlBlock(JobControlBlock::RELAYOUT, "LMRepairCopy");
    for (;;) {
        job->pause();
        uint32_t noBackground = 0;
        // Read again before each wait, so a changed setting takes effect once the current wait and
        // its section are over. A value that cannot be read counts as off.
        if (FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::NoBgThreads, noBackground) ==
                StatusCode::Success &&
            noBackground != 0) {
            coutTrace << "suspending " << taskName(taskIdSelf()) << " task\n" << std::flush;
            taskSuspend(taskIdSelf());
        }
        LMRequest request;
        int const received =
            msgQReceive(mqLMCopy, reinterpret_cast<char*>(&request), sizeof request, WAIT_FOREVER);
        job->resume();
        if (received != int(sizeof request)) {
            continue;
        }
        if (request.id != LMRequest::LM_COPY_SECTION) {
            LM_ERROR_TRACE("Unknown message (%u) received in LayoutManager copy thread\n",
                           unsigned(request.id));
            continue;
        }
        unsigned const s = request.section;
        // CopySection is passed the section but not n, so the slot has to be recorded before the
        // call.
        mSectionStatus[s].copySlot = n;
        mCopySlots[n].job = job;
        // Only the low byte of zeroFillUnreadable counts: 0x100 reads as false, 0x101 as true.
        mSectionStatus[s].status = CopySection(request.zone, request.destZone, request.zoneOffset,
                                               request.length, s, (request.zeroFillUnreadable & 0xff) != 0);
        // Given after the status is stored, and for a failed copy too, so a task that takes the
        // semaphore finds the section's result.
        semGive(mCopyDone);
    }
}

// ---- Requests ----

void LayoutManager::post(LMRequest const& request) {
    // A full queue drops the request: the periodic check finds the work later.
    msgQSend(mqLM, reinterpret_cast<char const*>(&request), sizeof request, NO_WAIT, MSG_PRI_NORMAL);
}

// Records the wish for a restart, then tells whether a message should be sent. With a relayout
// running or no disk pack loaded it returns false, yet the mark stays set. A false printRunning
// only silences the line about the running relayout.
bool LayoutManager::mayPost(char const* requester, bool printRunning) {
    coutTrace << "Requesting restart of relayout due to " << requester << "()" << std::endl;
    // Set before the tests, so that a relayout already running can notice the request although no
    // message is sent.
    mRestartRequested = true;
    if (mRelayoutInProgress) {
        if (printRunning) {
            coutTrace << "LayoutManager rebuild already in progress, skipping." << std::endl;
        }
        return false;
    }
    if (!packLoaded()) {
        coutTrace << "Skipping LayoutManager rebuild since no disk pack loaded." << std::endl;
        return false;
    }
    return true;
}

void LayoutManager::InitiateBackgroundRepair() {
    lmTraceVRBMFlow << "Triggering background LayoutManager repair" << std::endl;
    if (mayPost("InitiateBackgroundRepair", true)) {
        LMRequest request;
        request.id = LMRequest::LM_REPAIR;
        post(request);
    }
}

void LayoutManager::InitiateAddDisk(unsigned short logicalDisk) {
    lmTraceVRBMFlow << "Triggering background LayoutManager Add LogicalDisk " << logicalDisk << std::endl;
    if (mayPost("InitiateAddDisk", true)) {
        LMRequest request;
        request.id = LMRequest::LM_ADD_DISK;
        request.logicalDisk = logicalDisk;
        post(request);
    }
}

void LayoutManager::InitiateRemoveDisk(unsigned short logicalDisk) {
    lmTraceVRBMFlow << "Triggering background LayoutManager Remove LogicalDisk " << logicalDisk << std::endl;
    // Called ahead of mayPost, so the event goes out even when the request is refused.
    EventManager::GetInstance()->NewEvent(eRebuild, true, 0x8000ul);
    if (mayPost("InitiateRemoveDisk", true)) {
        LMRequest request;
        request.id = LMRequest::LM_REMOVE_DISK;
        request.logicalDisk = logicalDisk;
        post(request);
    }
}

// Marks the copy unusable, then asks the repair task to relay its zone. The steps go from the
// deferral to the mark to the message, and each can end the call: a refused mark means no request,
// while a refused request leaves the mark in the caller's transaction. The caller has to commit
// tracker.
void LayoutManager::InitiateBackgroundPatch(unsigned long zone, unsigned long zoneOffset,
                                            unsigned int dataCopy, IOTracker& tracker) {
    if (deferPatch(zone, zoneOffset, dataCopy)) {
        return;
    }
    lmTraceVRBMFlow << "Triggering background LayoutManager patch, Zone=" << zone
                    << " ZoneOffset=" << zoneOffset << " dataCopy=" << dataCopy << std::endl;
    if (ZoneManager::GetInstance()->MarkRegionUnusable(zone, zoneOffset, dataCopy, tracker) !=
        StatusCode::Success) {
        return;
    }
    if (!mayPost("InitiateBackgroundPatch", false)) {
        return;
    }
    // One patch waits at a time: the rebuild after it finds the other marked zones degraded.
    if (mPatchQueued.exchange(true)) {
        // The exchange lets just one of several tasks see false and go on to post.
        return;
    }
    LMRequest request;
    request.id = LMRequest::LM_PATCH;
    request.zone = uint32_t(zone);
    request.zoneOffset = uint32_t(zoneOffset);
    request.dataCopy = dataCopy;
    post(request);
}

// Does the marking half of InitiateBackgroundPatch and posts nothing, so no patch starts from
// here.
void LayoutManager::MarkMissedCopy(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                   IOTracker& tracker) {
    if (deferPatch(zone, zoneOffset, dataCopy)) {
        return;
    }
    lmTraceVRBMFlow << "Marking a copy its disk missed, Zone=" << zone << " ZoneOffset=" << zoneOffset
                    << " dataCopy=" << dataCopy << std::endl;
    // A refused mark is traced by the zone manager: the copy is already unusable, or marking it
    // would lose the zone, and the departure's rebuild is left to find it.
    (void)ZoneManager::GetInstance()->MarkRegionUnusable(zone, zoneOffset, dataCopy, tracker);
}

// ---- Host-write hooks ----

bool LayoutManager::relayingOut(unsigned long zone) const {
    // Zone 1 is where UpdateRepairData sends the second copy of a write, so a write to zone 1
    // itself must not count.
    return mRelayoutInProgress && zone == mRelayoutZone && zone != 1;
}

// Makes a write to the zone being relaid wait for the holder of each slot lock whose chunk it
// meets.
void LayoutManager::AvoidRepairOverlap(unsigned long zone, unsigned long zoneOffset, DataWindow& window) {
    if (!relayingOut(zone)) {
        return;
    }
    for (CopySlot& slot : mCopySlots) {
        if (WriteMeetsChunk(zoneOffset, window.GetLength(), slot.start, slot.end)) {
            // Taken for the wait alone: it is released at once, so nothing is held when the write
            // goes on.
            slot.lock.LockExclusive();
            slot.lock.LockRelease();
        }
    }
}

// Repeats a write to the zone being relaid at the same offset in zone 1, under the caller's
// tracker, so that the new copy does not miss data written after its chunk was copied. For other
// zones it does nothing and returns Success.
StatusCode LayoutManager::UpdateRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& window,
                                           IOTracker& tracker) const {
    if (!relayingOut(zone)) {
        return StatusCode::Success;
    }
    StatusCode const status =
        ZoneManager::GetInstance()->WriteDataNoLock(1, zoneOffset, window, tracker, nullptr);
    if (status != StatusCode::Success) {
        LM_ERROR_TRACE("Update to repair data during a write failed, Zone=%u, offset=%u\n", unsigned(zone),
                       unsigned(zoneOffset));
    }
    return status;
}

// ---- Diagnostics ----

std::ostream& operator<<(std::ostream& out, LayoutManager const& lm) {
    if (lm.mRelayoutInProgress) {
        out << "A re-layout is in progress" << std::endl
            << "Currently performing relayout of Zone " << lm.mRelayoutZone << std::endl;
    } else {
        out << "A re-layout is not in progress" << std::endl;
    }
    if (lm.mEfficiencyRelayout) {
        out << "An efficiency re-layout is in progress" << std::endl;
    }
    // Read once, so that the test and the subtraction use the same value though another task may
    // change it; a negative value means no rebuild. With a start of 100, a clock of 160 prints 60,
    // and a clock set back to 95 prints 0.
    if (int const start = lm.mRebuildStartSecond; start >= 0) {
        out << "Rebuild running for " << std::max(0, getTimeSecond() - start) << " seconds, "
            << lm.mRebuildZonesRelaid << " zones relaid" << std::endl;
    }
    return out;
}

void LayoutManagerDiags(std::ostream& out) {
    out << "These are the diags for the LayoutManager" << std::endl << *LayoutManager::GetInstance();
}

void LMRelayoutZoneContext::DisplayContext(std::ostream& out) {
    // std::dec undoes a hexadecimal mode that earlier output may have left in the stream.
    out << "LayoutManager::RelayoutZone() context" << std::endl
        << "ZoneNumber = " << std::dec << mZone << std::endl;
}

void LMCopySectionContext::DisplayContext(std::ostream& out) {
    out << "LayoutManager::CopySection() context" << std::endl
        << std::dec << "srcZone = " << mSrc << ", destZone = " << mDest << ", ZoneOffset = " << mOffset
        << std::endl;
}
