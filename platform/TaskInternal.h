// The task records behind platform/Tasks.h and the wait machinery that every blocking call
// (semaphores, message queues, delays) shares. Internal to the platform.
//
// Lock order: an object's lock, then a task record's lock. A waiter blocks on its own task's
// condition variable, so a giver, a deleter or a suspend request can always reach it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/PlainMutex.h"
#include "platform/Tasks.h"
#include "platform/Types.h"

namespace platform {

// Always owned by shared pointers (the task table, the task's thread, a giver between its state
// change and its signal).
struct TaskRecord : std::enable_shared_from_this<TaskRecord> {
    TaskRecord() = default;
    TaskRecord(const TaskRecord&) = delete;
    TaskRecord& operator=(const TaskRecord&) = delete;

    TASK_ID id = 0;
    const char* name = "";  // interned, valid for ever
    std::atomic<int> priority{100};
    int options = 0;
    size_t stackSize = 0;
    pthread_t thread{};
    pid_t kernelTid = 0;   // for the thread's processor-time clock; stays safe after it ends
    bool spawned = false;  // false for a thread adopted at its first platform call
    TaskEntryRaw entry = nullptr;
    TaskTrampoline trampoline = nullptr;
    TASK_ARG args[10] = {};

    PlainMutex lock;
    PlainCondition cv;                       // every wait of this task, suspension included
    bool released GUARDED_BY(lock) = false;  // the create hooks have run; the task may start
    bool suspendRequested GUARDED_BY(lock) = false;
    bool resumePending GUARDED_BY(lock) = false;  // a resume that came before the self-suspend it answers
    bool deleteRequested GUARDED_BY(lock) = false;
    bool parked GUARDED_BY(lock) = false;   // stopped in taskCheckpoint
    bool inWait GUARDED_BY(lock) = false;   // blocked in a platform wait
    bool pended GUARDED_BY(lock) = false;   // ... on a semaphore or a message queue (not a delay)
    bool exiting GUARDED_BY(lock) = false;  // ending: unwinding its stack, no request acts on it any more
    // Changed and read by the task itself only:
    int safeDepth = 0;  // taskSafe calls not yet matched by taskUnsafe
    // Set with any request, so taskCheckpoint's fast path is one load.
    std::atomic<bool> attention{false};
    // While the task is in an idle wait (waitForIdle): the descriptor that its wake-ups are also
    // written to. Set under `lock`.
    std::atomic<int> idleWakeFd{-1};
    // Changed by the task itself only: the idle wait it ran last, to be told once the task blocks
    // in any other wait (idleAwayIfHeld).
    void (*idleAway)(void*) = nullptr;
    void* idleAwayContext = nullptr;
};

// The calling thread's record; a thread that has none is adopted (it gets an id and a name).
TaskRecord* taskSelf();
std::shared_ptr<TaskRecord> taskFind(TASK_ID tid);
// The kernel's id of the task's thread, or 0 for an unknown task.
pid_t taskKernelTidGet(TASK_ID tid);

// Whether a delete request is to end the task now: one is pending, the task is not already
// ending, and it is not safe from deletion. On the task's own thread.
inline bool deletePending(const TaskRecord& t) REQUIRES(t.lock) {
    return t.deleteRequested && !t.exiting && t.safeDepth == 0;
}

// Honours a pending suspend or delete request of the calling task; with `mayEnd` false a pending
// delete is left for the next call. Every platform call runs it on entry, and every blocking call
// again before it returns. Does nothing while the caller holds the preemption lock.
void taskCheckpointSlow(bool mayEnd);
extern __thread TaskRecord* tSelfRecord;  // plain TLS: no wrapper call on the fast path
inline void taskCheckpoint(bool mayEnd = true) {
    TaskRecord* self = tSelfRecord;
    if (self != nullptr && self->attention.load(std::memory_order_relaxed)) {
        taskCheckpointSlow(mayEnd);
    }
}

// Names platform threads ("tTimerSvc", ...) as tasks: the calling thread gets a record with this
// name and priority if it has none yet.
void taskAdoptAs(const char* name, int priority);

// Blocks INT and TERM in the calling thread (platform threads and tasks take them on the signal
// thread only).
void blockShutdownSignals();

// Preemption-lock depth of the calling thread, and releasing / re-taking it whole (for
// semTakeRtpUnlocked).
int rtpLockDepth();
int rtpLockReleaseAll();
void rtpLockRetake(int depth);

enum WaitState { kWaiting = 0, kGranted, kDeletedWhileWaiting, kTimedOut, kInterrupted };

// One blocked task, on its own stack, linked into an object's wait list.
struct Waiter {
    TaskRecord* task = nullptr;
    int priority = 0;
    uint64_t seq = 0;
    int state = kWaiting;  // set under the object's lock and the task's lock
    // What the object hands over or takes: message buffers, lengths.
    void* buffer = nullptr;
    const void* data = nullptr;
    size_t size = 0;
    size_t length = 0;
    int flag = 0;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
};

// How a wait list orders its waiters: by arrival, or by priority with ties first come, first
// served or (kPriorityNewestFirst) last come, first served.
enum class WaitOrder { kArrival, kPriority, kPriorityNewestFirst };

// Waiters of one object, in their WaitOrder.
class WaitList {
  public:
    void insert(Waiter* w, WaitOrder order);
    void remove(Waiter* w);
    Waiter* front() const { return mHead; }
    bool empty() const { return mHead == nullptr; }
    unsigned count() const { return mCount; }

  private:
    Waiter* mHead = nullptr;
    Waiter* mTail = nullptr;
    unsigned mCount = 0;
};

// What a task that waits on one object runs instead of sleeping (semIdleSet): `wait` returns at
// a wake-up written to `wakeFd` or after some work of its own; `away` is called once the task,
// having run `wait`, blocks in any other wait.
struct IdleWait {
    void (*wait)(void* context, int wakeFd) = nullptr;
    void (*away)(void* context) = nullptr;
    void* context = nullptr;
    int wakeFd = -1;
};

// Prepares a waiter for the calling task.
void waiterInit(Waiter& w);

// Blocks the caller on `w`, already in `list`, until it is woken, the deadline passes (kTimedOut)
// or a delete request is to end the task (kInterrupted; see deletePending). `objLock` is held on entry, and
// on return unless a giver or deleter handed `w` its state (it still holds the lock then); on the way
// out `w` is no longer in `list`. Answers the final state.
int waitFor(std::unique_lock<PlainMutex>& objLock, WaitList& list, Waiter& w, int64_t deadline);

// The signal that tells a woken task to look at its state, sent when this is let go of. A giver
// declares it before its guard of the object's lock, so that the woken thread runs with neither
// that lock nor the task's held by the giver. It keeps the task's record alive until then: the
// task may have seen its state, left its wait and ended meanwhile.
class Wakeup {
  public:
    Wakeup() = default;
    explicit Wakeup(std::shared_ptr<TaskRecord> task) : mTask(std::move(task)) {}
    Wakeup(Wakeup&&) = default;
    Wakeup& operator=(Wakeup&& other) noexcept {
        signal();
        mTask = std::move(other.mTask);
        return *this;
    }
    ~Wakeup() { signal(); }
    void signal();

  private:
    std::shared_ptr<TaskRecord> mTask;
};

// Hands `w` (already out of its list) its final state; its task is told when the answer is let
// go of. Caller holds the object's lock. `w` is not touched once its state is set: its task may
// have left the wait.
[[nodiscard]] Wakeup handOver(Waiter& w, int state);

// handOver, its task told at once.
inline void wake(Waiter& w, int state) {
    handOver(w, state).signal();
}

// waitFor with no deadline, the task running `idle.wait` over and over instead of sleeping for as
// long as `current` holds `object`; once it does not, the wait goes on as waitFor's.
int waitForIdle(std::unique_lock<PlainMutex>& objLock, WaitList& list, Waiter& w, const IdleWait& idle,
                const std::atomic<const void*>& current, const void* object);

// The calling task is about to block in a wait other than its idle wait: the idle wait it ran is
// told (once).
void idleAwayIfHeld(TaskRecord* t);

// Wakes a task blocked in a platform wait: its condition variable, and its idle wait's descriptor.
void taskNotify(TaskRecord& t);

// Tests only: when set, it is called with the woken task's id after its state is set and before
// it is signalled.
extern std::atomic<void (*)(TASK_ID)> gWakeSignalHook;

// errno for a wait that did not succeed.
int waitErrno(int state);

// The end of a blocking call, after its object's lock is released: honours a pending suspend and,
// unless the wait was granted, a pending delete. A granted wait returns with what it was given
// (a mutex, a message, a lock's wake-up), and the delete takes effect at the next platform call.
// OK for a granted wait, or ERROR with errno set.
int waitOutcome(int state);

// The blocking end of a call that could not finish at once, `w` already carrying what the object
// hands over. With NO_WAIT: ERROR, S_objLib_OBJ_UNAVAILABLE, `objLock` still held. Otherwise `w`
// joins `list`, `release(arg)` (if given) runs with `objLock` released, the caller waits (see
// waitFor) and returns without `objLock`; `granted()` runs before a granted wait's checkpoint.
// Answers as waitOutcome does.
template <typename Granted>
int waitBlocking(std::unique_lock<PlainMutex>& objLock, WaitList& list, WaitOrder order, Waiter& w,
                 int timeout, int64_t deadline, void (*release)(void*), void* arg, Granted&& granted) {
    if (timeout == NO_WAIT) {
        errno = S_objLib_OBJ_UNAVAILABLE;
        return ERROR;
    }
    waiterInit(w);
    list.insert(&w, order);
    if (release != nullptr) {
        objLock.unlock();
        release(arg);
        objLock.lock();
    }
    int const state = waitFor(objLock, list, w, deadline);
    if (objLock.owns_lock()) {
        objLock.unlock();
    }
    if (state == kGranted) {
        granted();
    }
    return waitOutcome(state);
}

}  // namespace platform
