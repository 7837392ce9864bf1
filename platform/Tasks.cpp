/*
 * Runs tasks as host threads and makes suspending and deleting them cooperative. A request sets
 * flags in the target's shared record, found by id in one locked table, and the target acts on
 * them itself when it reaches taskCheckpoint. Blocking calls put a Waiter in an object's list and
 * sleep on the task's own condition variable until handOver sets the state and the Wakeup signals
 * it. Erasing an id from the table settles who runs the delete hooks, so they run at most once for
 * a task.
 */
#include "platform/Tasks.h"

#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ClockInternal.h"
#include "platform/Kernel.h"
#include "platform/TaskInternal.h"

namespace platform {

__thread TaskRecord* tSelfRecord = nullptr;

namespace {

#ifdef KOV_SANITIZE
constexpr size_t kMinStack = 8u << 20;
#else
// A floor for the thread's real stack: a task spawned with 65536 bytes runs on 1 MiB, while
// taskStackSizeGet still answers 65536.
constexpr size_t kMinStack = 1u << 20;
#endif
constexpr int kMaxHooks = 16;

// The lock guards the table alone; a record's changing state has the record's own lock. Hooks are
// called with the table lock free.
struct TaskTable {
    PlainMutex lock;
    std::map<TASK_ID, std::shared_ptr<TaskRecord>> live GUARDED_BY(lock);  // ids grow: creation order
    std::set<std::string> names GUARDED_BY(lock);                          // interned names
    TASK_ID nextId GUARDED_BY(lock) = 0x00010001;
    unsigned adopted GUARDED_BY(lock) = 0;
    std::vector<TASK_HOOK> createHooks GUARDED_BY(lock), deleteHooks GUARDED_BY(lock);
};

TaskTable& table() {
    static TaskTable* t = new TaskTable;  // never destroyed: tasks outlive static destructors
    return *t;
}

// Returns a pointer into a set whose nodes do not move and are not erased, so it outlives the
// task. Longer names are cut to kTaskNameMax first, and equal names share one string.
const char* intern(TaskTable& t, const char* name) REQUIRES(t.lock) {
    std::string n(name ? name : "");
    if (n.size() > size_t(kTaskNameMax)) {
        n.resize(kTaskNameMax);
    }
    return t.names.insert(n).first->c_str();
}

std::shared_ptr<TaskRecord> registerRecord(std::shared_ptr<TaskRecord> rec, const char* name) {
    TaskTable& t = table();
    PlainMutexHold g(t.lock);
    rec->id = t.nextId++;
    // 0 must not be given out as an id: resolve takes it to mean the calling task.
    if (t.nextId == 0 || t.nextId == -1) {
        t.nextId = 0x00010001;
    }
    std::string fallback;
    if (name == nullptr || *name == '\0') {
        fallback = "t" + std::to_string(rec->id);
        name = fallback.c_str();
    }
    rec->name = intern(t, name);
    t.live[rec->id] = rec;
    return rec;
}

// True only for the call that really removed the id. When a task's own end and a taskDelete from
// elsewhere race, the one that gets true runs the delete hooks.
bool unregisterRecord(TASK_ID id) {
    TaskTable& t = table();
    PlainMutexHold g(t.lock);
    return t.live.erase(id) != 0;
}

// Answers a copy, so that runHooks calls the hooks without the table lock and a hook may use task
// calls or change the hook lists. Such a change counts from the next run on.
std::vector<TASK_HOOK> hooks(bool create) {
    TaskTable& t = table();
    PlainMutexHold g(t.lock);
    return create ? t.createHooks : t.deleteHooks;
}

void runHooks(bool create, TASK_ID id) {
    for (TASK_HOOK h : hooks(create)) {
        h(id);
    }
}

// Keeps an adopted thread's record alive, and removes it when the thread ends.
struct SelfSlot {
    std::shared_ptr<TaskRecord> rec;
    ~SelfSlot() {
        // A spawned task is taken out of the table by taskMain, endSelf or taskDelete; an adopted
        // thread that simply ends leaves it here, and no delete hooks run.
        if (rec && !rec->spawned) {
            unregisterRecord(rec->id);
        }
        tSelfRecord = nullptr;
    }
};
thread_local SelfSlot tSelfSlot;

// Only the idle boundary reaches the host's scheduler. Both policies require a static priority of
// 0, hence the zeroed parameter.
void applySchedPolicy(pthread_t thread, int priority) {
    struct sched_param p {};
    int policy = priority >= kTaskPriorityIdle ? SCHED_IDLE : SCHED_OTHER;
    pthread_setschedparam(thread, policy, &p);  // advisory: a refusal changes nothing we rely on
}

// The pointer is valid while `keep` lives. For tid 0 `keep` stays empty, since the thread's own
// slot holds the caller's record. Null for an unknown id.
TaskRecord* resolve(TASK_ID tid, std::shared_ptr<TaskRecord>& keep) {
    if (tid == 0) {
        return taskSelf();
    }
    keep = taskFind(tid);
    return keep.get();
}

// Ends the calling task. Its delete hooks have run unless `runDeleteHooks`. The task unwinds its
// stack: the destructors on the way use the platform as usual, and no request acts on it again.
[[noreturn]] void endSelf(TaskRecord* self, bool runDeleteHooks) {
    idleAwayIfHeld(self);
    {
        PlainMutexHold g(self->lock);
        // Makes deletePending false from here on, so a platform call in a destructor during the
        // unwinding does not start a second ending.
        self->exiting = true;
    }
    // After a taskDelete from another task the id is already gone, and that task has run the
    // hooks.
    if (unregisterRecord(self->id) && runDeleteHooks) {
        runHooks(false, self->id);
    }
    pthread_exit(nullptr);
}

// The thread's name as top -H and gdb show it: the task's, cut to the 15 characters Linux keeps.
void nameThread(const char* name) {
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    (void)pthread_setname_np(pthread_self(), cut);  // only a label: a failure changes nothing else
}

void* taskMain(void* arg) {
    // The creator's reference travels in `arg`; the thread keeps it for its life.
    auto* holder = static_cast<std::shared_ptr<TaskRecord>*>(arg);
    // `holder` belongs to this thread once it has started; taskSpawnEntry frees it only when the
    // thread could not be created.
    std::shared_ptr<TaskRecord> rec = std::move(*holder);
    delete holder;
    rec->kernelTid = pid_t(::syscall(SYS_gettid));
    nameThread(rec->name);
    tSelfSlot.rec = rec;
    tSelfRecord = rec.get();
    {
        PlainMutexHold g(rec->lock);
        // Holds the task back until the spawner has run the create hooks, so they see it before
        // any of its own code runs.
        while (!rec->released) {
            rec->lock.wait(rec->cv);
        }
    }
    if (rec->priority.load() >= kTaskPriorityIdle) {
        applySchedPolicy(pthread_self(), rec->priority.load());
    }
    // A suspend or delete that arrived during the create hooks takes effect here, before the entry
    // is called.
    taskCheckpoint();
    rec->trampoline(rec->entry, rec->args);
    // A task that returns from its entry is deleted.
    if (unregisterRecord(rec->id)) {
        runHooks(false, rec->id);
    }
    return nullptr;
}

}  // namespace

namespace {
// Gives the calling thread, which has no record yet, one of its own.
TaskRecord* adopt(const std::string& name, int priority) {
    auto rec = std::make_shared<TaskRecord>();
    rec->thread = pthread_self();
    rec->kernelTid = pid_t(::syscall(SYS_gettid));
    rec->priority = priority;
    // The slot's reference keeps the record alive for the rest of the thread, which is what lets
    // tSelfRecord be a raw pointer.
    tSelfSlot.rec = registerRecord(rec, name.c_str());
    tSelfRecord = rec.get();
    if (priority >= kTaskPriorityIdle) {
        applySchedPolicy(rec->thread, priority);
    }
    return tSelfRecord;
}
}  // namespace

TaskRecord* taskSelf() {
    if (tSelfRecord != nullptr) {
        return tSelfRecord;
    }
    // On Linux the main thread is the one whose thread id equals the process id.
    if (::syscall(SYS_gettid) == ::getpid()) {
        return adopt("tMain", 100);
    }
    unsigned n;
    {
        TaskTable& t = table();
        PlainMutexHold g(t.lock);
        n = ++t.adopted;
    }
    return adopt("tThread" + std::to_string(n), 100);
}

// Has to come before the thread's first taskSelf, which would adopt it under a general name; after
// that this call changes nothing.
void taskAdoptAs(const char* name, int priority) {
    if (tSelfRecord == nullptr) {
        adopt(name, priority);
    }
}

// The shared pointer keeps the record usable after the table lock is gone, even if the task ends
// meanwhile. Unlike resolve, it does not take 0 as the caller.
std::shared_ptr<TaskRecord> taskFind(TASK_ID tid) {
    TaskTable& t = table();
    PlainMutexHold g(t.lock);
    auto it = t.live.find(tid);
    return it == t.live.end() ? nullptr : it->second;
}

pid_t taskKernelTidGet(TASK_ID tid) {
    std::shared_ptr<TaskRecord> keep;
    TaskRecord* rec = resolve(tid, keep);
    return rec ? rec->kernelTid : 0;
}

void blockShutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void taskCheckpointSlow(bool mayEnd) {
    TaskRecord* self = tSelfRecord;
    // Stopping or ending here would leave the preemption lock held against all other tasks.
    // `attention` stays set, so the checkpoint in taskRtpUnlock picks the request up.
    if (self == nullptr || rtpLockDepth() > 0) {
        return;
    }
    PlainMutexLock g(self->lock);
    for (;;) {
        bool ending = deletePending(*self);
        if (ending && mayEnd) {
            // endSelf takes this same lock, so it must be free first. The hooks are left out
            // because the deleter has run them.
            g.unlock();
            endSelf(self, false);
        }
        // A delete that may not end the task now also keeps it from parking, so the call can
        // return to its caller.
        if (ending || !self->suspendRequested || self->exiting) {
            break;
        }
        if (self->idleAway != nullptr) {
            g.unlock();
            idleAwayIfHeld(self);  // a stopped task watches nothing
            g.lock();
            // Requests may have changed while the lock was free, so everything is looked at again
            // before parking.
            continue;
        }
        self->parked = true;
        // Both a resume and a delete request signal this variable; the loop then decides which it
        // was.
        self->lock.wait(self->cv);
        self->parked = false;
    }
    if (!self->deleteRequested) {  // a delete kept back by taskSafe is looked at on every call
        self->attention.store(false, std::memory_order_relaxed);
    }
}

// ---- The preemption lock ----

namespace {
std::recursive_mutex& rtpMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}
thread_local int tRtpDepth = 0;
}  // namespace

int rtpLockDepth() {
    return tRtpDepth;
}

// The depth it answers must go to rtpLockRetake later, so that the caller's nested taskRtpUnlock
// calls still match.
int rtpLockReleaseAll() {
    int depth = tRtpDepth;
    for (int i = 0; i < depth; ++i) {
        rtpMutex().unlock();
    }
    tRtpDepth = 0;
    return depth;
}

void rtpLockRetake(int depth) {
    for (int i = 0; i < depth; ++i) {
        rtpMutex().lock();
    }
    tRtpDepth = depth;
}

// ---- Waiting ----

namespace {
std::atomic<uint64_t> gWaitSeq{0};
}

// Walks back from the tail to the waiter that the new one goes behind; a lower number is more
// urgent. With 50, 100, 100 queued, a new 100 goes last under kPriority, but directly behind the
// 50 under kPriorityNewestFirst. Null for `after` means the new waiter becomes the head.
void WaitList::insert(Waiter* w, WaitOrder order) {
    Waiter* after = mTail;
    if (order == WaitOrder::kPriority) {
        while (after != nullptr && after->priority > w->priority) {
            after = after->prev;
        }
    } else if (order == WaitOrder::kPriorityNewestFirst) {
        while (after != nullptr && after->priority >= w->priority) {
            after = after->prev;
        }
    }
    w->prev = after;
    w->next = after ? after->next : mHead;
    if (w->next) {
        w->next->prev = w;
    } else {
        mTail = w;
    }
    if (after) {
        after->next = w;
    } else {
        mHead = w;
    }
    ++mCount;
}

// `w` must be in this list. A missing neighbour means that the head or the tail is what has to
// change.
void WaitList::remove(Waiter* w) {
    (w->prev ? w->prev->next : mHead) = w->next;
    (w->next ? w->next->prev : mTail) = w->prev;
    w->prev = w->next = nullptr;
    --mCount;
}

void waiterInit(Waiter& w) {
    w.task = taskSelf();
    // A copy taken once: a taskPrioritySet during the wait does not move the waiter in its list.
    w.priority = w.task->priority.load();
    w.seq = ++gWaitSeq;
    w.state = kWaiting;
}

void idleAwayIfHeld(TaskRecord* t) {
    if (t->idleAway != nullptr) {
        auto* const away = t->idleAway;
        // Cleared before the call, so that a wait inside the callback does not call it again.
        t->idleAway = nullptr;
        away(t->idleAwayContext);
    }
}

// Call it after the state or request is set under the record's lock; a task that tests and then
// sleeps under that lock cannot miss it. The descriptor reaches a task that is in its idle wait
// rather than on the condition variable.
void taskNotify(TaskRecord& t) {
    t.cv.notifyAll();
    int const fd = t.idleWakeFd.load();
    // The task's own give, made from its idle wait, needs no wake-up.
    if (fd >= 0 && &t != tSelfRecord) {
        (void)::eventfd_write(fd, 1);  // only fails when the count would overflow: it is readable then
    }
}

int waitFor(std::unique_lock<PlainMutex>& objLock, WaitList& list, Waiter& w, int64_t deadline) {
    TaskRecord* t = w.task;
    idleAwayIfHeld(t);
    bool expired = false;
    {
        // One hold of the record's lock from marking the wait to seeing its end: the object's lock
        // is let go of inside it (a giver takes the object's lock first, then the record's).
        PlainMutexHold tg(t->lock);
        t->inWait = t->pended = true;
        objLock.unlock();
        // Resumes and spurious wake-ups also end a sleep, so the loop goes by the state and the
        // requests, not by having been woken.
        while (w.state == kWaiting && !deletePending(*t)) {
            if (deadline != kNoDeadline && virtualNowNs() >= deadline) {
                expired = true;
                break;
            }
            if (deadline == kNoDeadline) {
                t->lock.wait(t->cv);  // a give, a deletion or a delete request wakes it
            } else {
                // The virtual clock decides whether the deadline has passed; an early host wake-up
                // just goes round again.
                t->lock.waitUntil(t->cv, hostWakeFor(deadline));
            }
        }
        // A waiter that was handed its state is out of the list already: it leaves without the
        // object's lock, which its giver still holds.
        if (w.state != kWaiting) {
            t->inWait = t->pended = false;
            return w.state;
        }
    }
    // Taken only after the record's lock is released, because the lock order is object first. In
    // that gap a giver may still hand `w` its state.
    objLock.lock();
    // Still waiting under the object's lock means that no giver took `w`, so it is still linked
    // and must be removed. Otherwise the hand-over wins, even over a deadline that had passed.
    if (w.state == kWaiting) {
        list.remove(&w);
        w.state = expired ? kTimedOut : kInterrupted;
    }
    {
        PlainMutexHold tg(t->lock);
        t->inWait = t->pended = false;
    }
    return w.state;
}

int waitForIdle(std::unique_lock<PlainMutex>& objLock, WaitList& list, Waiter& w, const IdleWait& idle,
                const std::atomic<const void*>& current, const void* object) {
    TaskRecord* t = w.task;
    {
        PlainMutexHold tg(t->lock);
        t->inWait = t->pended = true;
        // Set before the object's lock is released: a giver that takes the lock next already finds
        // the descriptor to write to.
        t->idleWakeFd.store(idle.wakeFd);
    }
    objLock.unlock();
    t->idleAway = idle.away;
    t->idleAwayContext = idle.context;
    for (;;) {
        {
            PlainMutexHold tg(t->lock);
            // Tested before each round, so a hand-over made before the idle work began is not
            // slept through.
            if (w.state != kWaiting || deletePending(*t)) {
                break;
            }
        }
        if (current.load() != object) {
            break;
        }
        idle.wait(idle.context, idle.wakeFd);
    }
    bool ending;
    {
        PlainMutexHold tg(t->lock);
        t->idleWakeFd.store(-1);
        if (w.state != kWaiting) {
            t->inWait = t->pended = false;
            // Leaves `idleAway` set: a task that comes straight back to its idle wait has not been
            // away. The next wait of another kind tells it.
            return w.state;
        }
        ending = deletePending(*t);
    }
    objLock.lock();
    // Reached when `current` no longer names this object. `w` kept its place in the list all
    // along, so waitFor can go on from here, and it calls `away` first.
    if (w.state == kWaiting && !ending) {
        return waitFor(objLock, list, w, kNoDeadline);  // the idle wait was withdrawn
    }
    if (w.state == kWaiting) {
        list.remove(&w);
        w.state = kInterrupted;
    }
    {
        PlainMutexHold tg(t->lock);
        t->inWait = t->pended = false;
    }
    return w.state;
}

std::atomic<void (*)(TASK_ID)> gWakeSignalHook{nullptr};

Wakeup handOver(Waiter& w, int state) {
    // The record's lock is dropped before the signal, so that the woken thread does not wake only
    // to block on it again.
    std::shared_ptr<TaskRecord> t = w.task->shared_from_this();
    {
        PlainMutexHold tg(t->lock);
        w.state = state;
    }
    return Wakeup(std::move(t));
}

// Dropping the reference at the end makes a second call, or the destructor after an explicit call,
// do nothing.
void Wakeup::signal() {
    if (!mTask) {
        return;
    }
    if (auto hook = gWakeSignalHook.load(std::memory_order_relaxed)) {
        hook(mTask->id);
    }
    taskNotify(*mTask);
    mTask.reset();
}

int waitErrno(int state) {
    switch (state) {
        case kDeletedWhileWaiting:
            return S_objLib_OBJ_DELETED;
        case kTimedOut:
            return S_objLib_OBJ_TIMEOUT;
        // An interrupted wait comes here. Its task normally ends in the checkpoint and sees this
        // errno only when it could not, as when it holds the preemption lock.
        default:
            return S_objLib_OBJ_ID_ERROR;
    }
}

// The box's fault "task.fail": a comma-separated list of task names whose spawn fails, as when the
// kernel has no memory left for them.
bool spawnRefused(const char* name) {
    // Commas at both ends make whole names match: "tA,tB" becomes ",tA,tB,", in which ",tA," is
    // found but ",t," is not.
    std::string list = "," + kernelStateGet("task.fail") + ",";
    return name != nullptr && *name != '\0' && list.find("," + std::string(name) + ",") != std::string::npos;
}

int waitOutcome(int state) {
    // Comes before errno is set, because parking or an idle callback in it could change errno.
    taskCheckpoint(state != kGranted);
    if (state == kGranted) {
        return OK;
    }
    errno = waitErrno(state);
    return ERROR;
}

}  // namespace platform

using namespace platform;

TASK_ID platform::taskSpawnEntry(const char* name, int priority, int options, size_t stackSize,
                                 TaskEntryRaw entry, TaskTrampoline trampoline, const TASK_ARG (&args)[10]) {
    taskCheckpoint();
    if (entry == nullptr || trampoline == nullptr) {
        errno = EINVAL;
        return ERROR;
    }
    if (priority < 0 || priority > 255) {
        errno = S_taskLib_ILLEGAL_PRIORITY;
        return ERROR;
    }
    if (spawnRefused(name)) {
        errno = ENOMEM;
        return ERROR;
    }
    auto rec = std::make_shared<TaskRecord>();
    rec->priority = priority;
    rec->options = options;
    rec->stackSize = stackSize;
    // Tells SelfSlot to leave the table entry alone when the thread ends.
    rec->spawned = true;
    rec->entry = entry;
    rec->trampoline = trampoline;
    std::copy(args, args + 10, rec->args);
    // Registered before the thread exists, since taskMain reads the name and the create hooks need
    // an id that can be looked up.
    registerRecord(rec, name);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, std::max(stackSize, kMinStack));
    sigset_t shutdown, old;
    sigemptyset(&shutdown);
    sigaddset(&shutdown, SIGINT);
    sigaddset(&shutdown, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &shutdown, &old);  // the task inherits INT and TERM blocked
    auto* holder = new std::shared_ptr<TaskRecord>(rec);
    int rc = pthread_create(&rec->thread, &attr, taskMain, holder);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The thread never ran, so its reference is still ours to free. The create hooks have not
        // run yet, so no delete hooks are owed.
        delete holder;
        unregisterRecord(rec->id);
        errno = rc;
        return ERROR;
    }
    runHooks(true, rec->id);
    {
        PlainMutexHold g(rec->lock);
        rec->released = true;
    }
    rec->cv.notifyAll();  // `rec` keeps the record alive past the lock
    return rec->id;
}

// For another task this is a request: its id is invalid at once, but the thread runs on until its
// next checkpoint that may end it. OK therefore does not mean that the task has stopped.
STATUS taskDelete(TASK_ID tid) {
    TaskRecord* self = taskSelf();
    if (tid == 0 || tid == self->id) {
        // Does not return, and does not look at safeDepth: taskSafe keeps back only the requests
        // of other tasks.
        endSelf(self, true);
    }
    std::shared_ptr<TaskRecord> rec = taskFind(tid);
    if (!rec) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    if (!unregisterRecord(tid)) {
        errno = S_objLib_OBJ_ID_ERROR;  // deleted meanwhile by another task
        return ERROR;
    }
    // Run on the deleter's thread, before the target is told, so the hooks are done before this
    // request can end it.
    runHooks(false, tid);
    {
        PlainMutexHold g(rec->lock);
        rec->deleteRequested = true;
        rec->attention.store(true);
    }
    // Wakes a target that is blocked or parked; a running one finds `attention` at its next
    // platform call.
    taskNotify(*rec);
    return OK;
}

// A thread without a record (never adopted, or past its end at process exit, when static
// destructors may still call these) has no id anyone could delete: nothing to keep back.
STATUS taskSafe() {
    if (tSelfRecord != nullptr) {
        ++tSelfRecord->safeDepth;
    }
    return OK;
}

// A delete that was kept back does not end the task here: `attention` is still set, and the next
// checkpoint at depth 0 acts on it. ERROR for a call without a matching taskSafe.
STATUS taskUnsafe() {
    TaskRecord* self = tSelfRecord;
    if (self == nullptr) {
        return OK;
    }
    if (self->safeDepth == 0) {
        return ERROR;
    }
    --self->safeDepth;
    return OK;
}

// Another task is only asked to stop: it runs on to its next checkpoint, or, if blocked, until its
// wait ends. A task that suspends itself stops inside this call.
STATUS taskSuspend(TASK_ID tid) {
    taskCheckpoint();
    std::shared_ptr<TaskRecord> keep;
    TaskRecord* rec = resolve(tid, keep);
    if (rec == nullptr) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    bool self = rec == tSelfRecord;
    {
        PlainMutexHold g(rec->lock);
        // Covers a resume that overtakes the self-suspend it was meant for; without it the task
        // would park with nobody left to wake it. One resume is remembered, not a count.
        if (self && rec->resumePending) {
            rec->resumePending = false;  // the resume came first
            return OK;
        }
        // A suspend from outside cancels an earlier stored resume, which would otherwise swallow a
        // later self-suspend.
        rec->resumePending = false;
        rec->suspendRequested = true;
        rec->attention.store(true);
    }
    if (self) {
        taskCheckpoint();
    }
    return OK;
}

// Looks the id up directly, so 0 is an unknown task here and not the caller.
STATUS taskResume(TASK_ID tid) {
    taskCheckpoint();
    std::shared_ptr<TaskRecord> rec = taskFind(tid);
    if (!rec) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    bool resumed;
    {
        PlainMutexHold g(rec->lock);
        resumed = rec->suspendRequested;
        if (resumed) {
            rec->suspendRequested = false;
        } else {
            rec->resumePending = true;
        }
    }
    if (resumed) {
        rec->cv.notifyAll();
    }
    return OK;
}

BOOL taskIsSuspended(TASK_ID tid) {
    std::shared_ptr<TaskRecord> rec = taskFind(tid);
    if (!rec) {
        return FALSE;
    }
    PlainMutexHold g(rec->lock);
    // A task blocked in a wait counts as suspended although it has not parked: it will stop at the
    // checkpoint that ends the wait. One that is still running its own code does not count yet.
    return rec->suspendRequested && (rec->parked || rec->inWait);
}

BOOL taskIsPended(TASK_ID tid) {
    std::shared_ptr<TaskRecord> rec = taskFind(tid);
    if (!rec) {
        return FALSE;
    }
    PlainMutexHold g(rec->lock);
    return rec->pended ? TRUE : FALSE;
}

STATUS taskDelay(int ticks) {
    taskCheckpoint();
    if (ticks <= 0) {
        // No time to wait, but other threads get a chance to run.
        sched_yield();
        taskCheckpoint();
        return OK;
    }
    TaskRecord* self = taskSelf();
    // Fixed before the idle callback runs, so time spent there counts towards the delay.
    int64_t deadline = deadlineAfterTicks(ticks);
    idleAwayIfHeld(self);
    {
        PlainMutexHold g(self->lock);
        // `pended` stays false, which is how taskIsPended tells a delay from a wait on an object.
        self->inWait = true;
        // A delete request cuts the delay short, and the checkpoint below then acts on it. A
        // suspend does not: the delay runs out first.
        while (!deletePending(*self) && virtualNowNs() < deadline) {
            self->lock.waitUntil(self->cv, hostWakeFor(deadline));
        }
        self->inWait = false;
    }
    taskCheckpoint();
    return OK;
}

TASK_ID taskIdSelf() {
    taskCheckpoint();
    return taskSelf()->id;
}

STATUS taskIdVerify(TASK_ID tid) {
    if (taskFind(tid)) {
        return OK;
    }
    errno = S_objLib_OBJ_ID_ERROR;
    return ERROR;
}

const char* taskName(TASK_ID tid) {
    std::shared_ptr<TaskRecord> keep;
    TaskRecord* rec = resolve(tid, keep);
    return rec ? rec->name : nullptr;
}

// Names need not be unique; the lowest id among equal names is answered. Names were cut when
// registered, so a longer one given here does not match.
TASK_ID taskNameToId(const char* name) {
    if (name == nullptr) {
        return ERROR;
    }
    TaskTable& t = table();
    PlainMutexHold g(t.lock);
    for (auto& [id, rec] : t.live) {
        if (std::strcmp(rec->name, name) == 0) {
            return id;
        }
    }
    errno = S_objLib_OBJ_ID_ERROR;
    return ERROR;
}

STATUS taskPrioritySet(TASK_ID tid, int priority) {
    taskCheckpoint();
    if (priority < 0 || priority > 255) {
        errno = S_taskLib_ILLEGAL_PRIORITY;
        return ERROR;
    }
    std::shared_ptr<TaskRecord> keep;
    TaskRecord* rec = resolve(tid, keep);
    if (rec == nullptr) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    int old = rec->priority.exchange(priority);
    // Changes within one class need no host call: 100 to 50 alters only the record, unless
    // kTaskPriorityIdle lies between them.
    if ((old >= kTaskPriorityIdle) != (priority >= kTaskPriorityIdle)) {
        applySchedPolicy(rec->thread, priority);
    }
    return OK;
}

STATUS taskPriorityGet(TASK_ID tid, int* priority) {
    std::shared_ptr<TaskRecord> keep;
    TaskRecord* rec = resolve(tid, keep);
    if (rec == nullptr || priority == nullptr) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    *priority = rec->priority.load();
    return OK;
}

size_t taskStackSizeGet(TASK_ID tid) {
    std::shared_ptr<TaskRecord> keep;
    TaskRecord* rec = resolve(tid, keep);
    return rec ? rec->stackSize : 0;
}

namespace {
// The same hook may be added twice and is then called twice; a delete takes out its first entry.
// Adding fails once 16 are in the list.
STATUS hookChange(bool create, TASK_HOOK hook, bool add) {
    if (hook == nullptr) {
        return ERROR;
    }
    TaskTable& t = table();
    PlainMutexHold g(t.lock);
    std::vector<TASK_HOOK>& list = create ? t.createHooks : t.deleteHooks;
    auto it = std::find(list.begin(), list.end(), hook);
    if (add) {
        if (list.size() >= size_t(kMaxHooks)) {
            return ERROR;
        }
        list.push_back(hook);
        return OK;
    }
    if (it == list.end()) {
        return ERROR;
    }
    list.erase(it);
    return OK;
}
}  // namespace

STATUS taskCreateHookAdd(TASK_HOOK hook) {
    return hookChange(true, hook, true);
}
STATUS taskCreateHookDelete(TASK_HOOK hook) {
    return hookChange(true, hook, false);
}
STATUS taskDeleteHookAdd(TASK_HOOK hook) {
    return hookChange(false, hook, true);
}
STATUS taskDeleteHookDelete(TASK_HOOK hook) {
    return hookChange(false, hook, false);
}

// Nests: each call needs its own taskRtpUnlock. The checkpoint comes first because one made under
// the lock would do nothing.
STATUS taskRtpLock() {
    taskCheckpoint();
    rtpMutex().lock();
    ++tRtpDepth;
    return OK;
}

STATUS taskRtpUnlock() {
    if (tRtpDepth == 0) {
        return ERROR;
    }
    // The depth drops before the checkpoint, which can act on a request held back during the lock
    // only once it is 0.
    --tRtpDepth;
    rtpMutex().unlock();
    taskCheckpoint();
    return OK;
}

// Ids come in ascending order, and those beyond `max` are left out without notice. With `max` 0 or
// less nothing is written and the answer is 0.
int taskIdListGet(TASK_ID ids[], int max) {
    TaskTable& t = table();
    PlainMutexHold g(t.lock);
    int n = 0;
    for (auto it = t.live.begin(); it != t.live.end() && n < max; ++it) {
        ids[n++] = it->first;
    }
    return n;
}
