#include "platform/Semaphores.h"

#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/ClockInternal.h"
#include "platform/LockOrder.h"
#include "platform/ObjectKind.h"
#include "platform/PlatformInternal.h"
#include "platform/TaskInternal.h"

namespace platform {
namespace {

struct Semaphore {
    PlainMutex lock;
    uint32_t generation GUARDED_BY(lock) = 0;
    bool live GUARDED_BY(lock) = false;
    int type GUARDED_BY(lock) = SEM_TYPE_BINARY;
    int options GUARDED_BY(lock) = 0;
    unsigned count GUARDED_BY(lock) = 0;  // binary: 0 or 1
    TASK_ID owner GUARDED_BY(lock) = 0;   // mutex
    unsigned depth GUARDED_BY(lock) = 0;  // mutex recursion
    WaitList waiters GUARDED_BY(lock);
    std::string name GUARDED_BY(lock);
    // A mutex's class for the lock-order check.
    lockorder::ClassId orderClass GUARDED_BY(lock) = lockorder::kUntracked;
};

using SemaphoreKind = ObjectKind<Semaphore, 0x5E, SEM_ID>;

SemaphoreKind& semaphores() {
    static auto* kind = new SemaphoreKind;
    return *kind;
}

WaitOrder waitOrder(const Semaphore* s) REQUIRES(s->lock) {
    if ((s->options & SEM_Q_PRIORITY) == 0) {
        return WaitOrder::kArrival;
    }
    return (s->options & SEM_Q_TIES_NEWEST) != 0 ? WaitOrder::kPriorityNewestFirst : WaitOrder::kPriority;
}

SEM_ID create(int type, int options, unsigned initial, const std::string& name = {},
              lockorder::ClassId orderClass = lockorder::kUntracked) {
    std::unique_lock<PlainMutex> g;
    SEM_ID id;
    Semaphore* s = semaphores().create(g, &id);
    if (s == nullptr) {
        return nullptr;
    }
    s->lock.assertHeldBy(g);
    s->type = type;
    s->options = options;
    s->count = initial;
    s->owner = 0;
    s->depth = 0;
    s->name = name;
    s->orderClass = orderClass;
    return id;
}

// Takes at once if it can.
bool tryTake(Semaphore* s, TASK_ID self) REQUIRES(s->lock) {
    if (s->type == SEM_TYPE_MUTEX) {
        if (s->owner == 0) {
            s->owner = self;
            s->depth = 1;
            return true;
        }
        if (s->owner == self) {
            ++s->depth;
            return true;
        }
        return false;
    }
    if (s->count > 0) {
        --s->count;
        return true;
    }
    return false;
}

// The one idle wait (semIdleSet), looked at by every take that must wait.
std::atomic<const void*> gIdleSem{nullptr};
PlainMutex gIdleLock;
IdleWait gIdle GUARDED_BY(gIdleLock);
std::atomic<bool> gIdling{false};  // a task runs it: a second taker sleeps as usual

// Whether a take of `sem` that must wait forever waits in the idle wait; *idle is then what to
// run, and the caller lets gIdling go after.
bool idleFor(SEM_ID sem, int timeout, IdleWait* idle) {
    if (timeout != WAIT_FOREVER || gIdleSem.load(std::memory_order_relaxed) != sem ||
        gIdling.exchange(true)) {
        return false;
    }
    PlainMutexHold g(gIdleLock);
    if (gIdleSem.load() != sem) {
        gIdling.store(false);
        return false;
    }
    *idle = gIdle;
    return true;
}

STATUS takeCore(SEM_ID sem, int timeout, void (*release)(void*), void* arg) {
    taskCheckpoint();
    int64_t deadline = deadlineAfterTicks(timeout);
    std::unique_lock<PlainMutex> g;
    Semaphore* s = semaphores().lookup(sem, g);
    if (s == nullptr) {
        return ERROR;
    }
    s->lock.assertHeldBy(g);
    TaskRecord* self = taskSelf();
    if (tryTake(s, self->id)) {
        // A recursive take of a mutex orders nothing.
        if (lockorder::on() && s->type == SEM_TYPE_MUTEX && s->depth == 1) {
            lockorder::ClassId const cls = s->orderClass;
            g.unlock();
            lockorder::acquired(sem, cls, timeout == NO_WAIT);
        }
        return OK;
    }
    Waiter w;
    IdleWait idle;
    if (s->type != SEM_TYPE_MUTEX && release == nullptr && idleFor(sem, timeout, &idle)) {
        waiterInit(w);
        s->waiters.insert(&w, waitOrder(s));
        int const state = waitForIdle(g, s->waiters, w, idle, gIdleSem, sem);
        gIdling.store(false);
        if (g.owns_lock()) {
            g.unlock();
        }
        return waitOutcome(state);
    }
    // Read under the lock: the grant is recorded once the semaphore is let go of.
    lockorder::ClassId const grantedClass = s->type == SEM_TYPE_MUTEX ? s->orderClass : lockorder::kUntracked;
    return waitBlocking(g, s->waiters, waitOrder(s), w, timeout, deadline, release, arg, [&] {
        if (lockorder::on()) {
            lockorder::acquired(sem, grantedClass);
        }
    });
}

// The one doorbell (semDoorbellSet): looked at by every give, so its semaphore is an atomic that
// a give compares first; the function and context change only while no give can ring.
std::atomic<SEM_ID> gDoorbellSem{nullptr};
std::atomic<bool (*)(void*)> gDoorbellRing{nullptr};
std::atomic<void*> gDoorbellContext{nullptr};
// The calling thread runs a doorbell: the device's locks may be held, so its task is not stopped
// by a give made there, and no give there rings again.
__thread int tRinging = 0;

}  // namespace

void semDoorbellSet(SEM_ID sem, bool (*ring)(void*), void* context) {
    gDoorbellSem.store(nullptr);
    gDoorbellRing.store(ring);
    gDoorbellContext.store(context);
    gDoorbellSem.store(ring != nullptr ? sem : nullptr);
}

void semIdleSet(SEM_ID sem, const IdleWait* idle) {
    int wake = -1;
    {
        PlainMutexHold g(gIdleLock);
        wake = gIdle.wakeFd;
        gIdleSem.store(nullptr);
        gIdle = idle != nullptr ? *idle : IdleWait{};
        gIdleSem.store(idle != nullptr ? sem : nullptr);
    }
    if (wake >= 0) {
        (void)::eventfd_write(wake, 1);  // the task in the old one looks again; a full count is readable too
    }
}

void semaphoresDeleteNamed() {
    semaphores().deleteNamed(semDelete);
}

}  // namespace platform

using namespace platform;

SEM_ID semBCreate(int options, SEM_B_STATE initialState) {
    taskCheckpoint();
    return create(SEM_TYPE_BINARY, options, initialState == SEM_FULL ? 1 : 0);
}

SEM_ID semCCreate(int options, int initialCount) {
    taskCheckpoint();
    if (initialCount < 0) {
        errno = EINVAL;
        return nullptr;
    }
    return create(SEM_TYPE_COUNTING, options, unsigned(initialCount));
}

SEM_ID semMCreate(int options) {
    taskCheckpoint();
    // Until it is named, a mutex is checked as one of those created at its caller's site.
    lockorder::ClassId const cls =
        lockorder::on() ? lockorder::classOfSite(__builtin_return_address(0)) : lockorder::kUntracked;
    return create(SEM_TYPE_MUTEX, options, 0, {}, cls);
}

void semLockOrderName(SEM_ID sem, char const* name) {
    if (!lockorder::on()) {
        return;  // every mutex is untracked then
    }
    lockorder::ClassId const cls = name != nullptr ? lockorder::classOf(name) : lockorder::kUntracked;
    std::unique_lock<PlainMutex> g;
    if (Semaphore* s = semaphores().lookup(sem, g)) {
        s->lock.assertHeldBy(g);
        s->orderClass = cls;
    }
}

SEM_ID semOpen(const char* name, int type, int initial, int options, int mode, void* /*context*/) {
    taskCheckpoint();
    if (type < SEM_TYPE_BINARY || type > SEM_TYPE_COUNTING || initial < 0) {
        errno = EINVAL;
        return nullptr;
    }
    unsigned start = type == SEM_TYPE_MUTEX    ? 0
                     : type == SEM_TYPE_BINARY ? (initial ? 1 : 0)
                                               : unsigned(initial);
    return semaphores().open(name, mode, [&] { return create(type, options, start, name); });
}

STATUS semClose(SEM_ID sem) {
    return semaphores().close(sem);
}

STATUS semUnlink(const char* name) {
    return semaphores().unlink(name);
}

STATUS semTake(SEM_ID sem, int timeout) {
    return takeCore(sem, timeout, nullptr, nullptr);
}

STATUS semTakeReleasing(SEM_ID sem, int timeout, void (*release)(void*), void* arg) {
    return takeCore(sem, timeout, release, arg);
}

STATUS semTakeRtpUnlocked(SEM_ID sem, int timeout) {
    int depth = -1;
    STATUS result = takeCore(
        sem, timeout, [](void* d) { *static_cast<int*>(d) = rtpLockReleaseAll(); }, &depth);
    if (depth >= 0) {
        int saved = errno;
        rtpLockRetake(depth);
        errno = saved;
    }
    return result;
}

// A give without its checkpoint and doorbell.
static STATUS giveCore(SEM_ID sem);

STATUS semGive(SEM_ID sem) {
    if (tRinging != 0) {
        return giveCore(sem);
    }
    taskCheckpoint();
    if (sem != nullptr && sem == gDoorbellSem.load(std::memory_order_acquire)) {
        auto* const ring = gDoorbellRing.load();
        ++tRinging;
        bool const done = ring != nullptr && ring(gDoorbellContext.load());
        --tRinging;
        if (done) {
            return OK;
        }
    }
    return giveCore(sem);
}

static STATUS giveCore(SEM_ID sem) {
    Wakeup woken;  // before the guard: the taker is told once the semaphore is unlocked
    std::unique_lock<PlainMutex> g;
    Semaphore* s = semaphores().lookup(sem, g);
    if (s == nullptr) {
        return ERROR;
    }
    s->lock.assertHeldBy(g);
    if (s->type == SEM_TYPE_MUTEX) {
        if (s->owner != taskSelf()->id) {
            errno = S_semLib_INVALID_OPERATION;
            return ERROR;
        }
        if (--s->depth > 0) {
            return OK;
        }
        s->owner = 0;
        if (Waiter* w = s->waiters.front()) {
            s->waiters.remove(w);
            s->owner = w->task->id;
            s->depth = 1;
            woken = handOver(*w, kGranted);
        }
        bool const tracked = s->orderClass != lockorder::kUntracked;
        g.unlock();
        if (tracked && lockorder::on()) {
            lockorder::released(sem);
        }
        return OK;
    }
    if (Waiter* w = s->waiters.front()) {
        s->waiters.remove(w);
        woken = handOver(*w, kGranted);
        return OK;
    }
    if (s->type == SEM_TYPE_BINARY) {
        s->count = 1;
    } else if (s->count == UINT_MAX) {
        errno = EOVERFLOW;
        return ERROR;
    } else {
        ++s->count;
    }
    return OK;
}

STATUS semDelete(SEM_ID sem) {
    taskCheckpoint();
    if (lockorder::on()) {
        lockorder::forgotten(sem);
    }
    return semaphores().destroy(sem, [](Semaphore* s, std::unique_lock<PlainMutex> const& g) {
        s->lock.assertHeldBy(g);
        while (Waiter* w = s->waiters.front()) {
            s->waiters.remove(w);
            wake(*w, kDeletedWhileWaiting);
        }
    });
}

STATUS semInfoGet(SEM_ID sem, SEM_INFO* info) {
    std::unique_lock<PlainMutex> g;
    Semaphore* s = semaphores().lookup(sem, g);
    if (s == nullptr) {
        return ERROR;
    }
    s->lock.assertHeldBy(g);
    if (info == nullptr) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    info->numTasks = s->waiters.count();
    info->semType = s->type;
    info->options = s->options;
    if (s->type == SEM_TYPE_MUTEX) {
        info->state.owner = s->owner;
    } else if (s->type == SEM_TYPE_BINARY) {
        info->state.full = s->count ? 1 : 0;
    } else {
        info->state.count = s->count;
    }
    int n = 0;
    for (Waiter* w = s->waiters.front(); w != nullptr && n < info->taskIdListMax; w = w->next) {
        if (info->taskIdList != nullptr) {
            info->taskIdList[n++] = w->task->id;
        }
    }
    return OK;
}
