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
    // A mutex's owner, in a word that its uncontended takes and gives change without the lock:
    // generation << 33 | waiters flag << 32 | owner. The generation part is the live mutex's
    // (0 for the other kinds and once deleted), so a change through a stale handle fails. A taker
    // that is to wait sets the flag under the lock; a give that meets it hands over under the lock.
    std::atomic<uint64_t> ownerWord{0};
    // A mutex's recursion: read and changed by its owner only, set to 1 by whoever makes an owner.
    std::atomic<unsigned> depth{0};
    WaitList waiters GUARDED_BY(lock);
    std::string name GUARDED_BY(lock);
    // A mutex's class for the lock-order check.
    std::atomic<lockorder::ClassId> orderClass{lockorder::kUntracked};
};

using SemaphoreKind = ObjectKind<Semaphore, 0x5E, SEM_ID>;

SemaphoreKind& semaphores() {
    static auto* kind = new SemaphoreKind;
    return *kind;
}

constexpr uint64_t kWaitersFlag = uint64_t(1) << 32;
constexpr uint64_t kOwnerBits = 0xFFFFFFFF;

TASK_ID ownerOf(uint64_t word) {
    return TASK_ID(uint32_t(word & kOwnerBits));
}

// The generation part of the owner word of the mutex `sem` names; 0 for a handle with none.
uint64_t generationPart(SEM_ID sem) {
    return uint64_t(SemaphoreKind::generationOf(sem)) << 33;
}

// An uncontended take of a mutex, or its owner's take again, without the lock. False when it
// takes the locked path: `sem` is no live mutex, is held by another task, or has waiters.
bool fastTake(SEM_ID sem, TASK_ID self, int timeout) {
    uint64_t const generation = generationPart(sem);
    Semaphore* s = semaphores().peek(sem);
    if (s == nullptr || generation == 0) {
        return false;
    }
    uint64_t word = generation;
    if (s->ownerWord.compare_exchange_strong(word, generation | uint32_t(self), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        s->depth.store(1, std::memory_order_relaxed);
        if (lockorder::on()) {
            lockorder::acquired(sem, s->orderClass.load(std::memory_order_relaxed), timeout == NO_WAIT);
        }
        return true;
    }
    if ((word & ~kWaitersFlag) == (generation | uint32_t(self))) {
        s->depth.fetch_add(1, std::memory_order_relaxed);  // a recursive take orders nothing
        return true;
    }
    return false;
}

// A give of a mutex by its owner without the lock; false when it takes the locked path (no live
// mutex, not the caller's, or a waiter to hand it to).
bool fastGive(SEM_ID sem, TASK_ID self) {
    uint64_t const generation = generationPart(sem);
    Semaphore* s = semaphores().peek(sem);
    if (s == nullptr || generation == 0) {
        return false;
    }
    uint64_t word = generation | uint32_t(self);
    if (s->ownerWord.load(std::memory_order_relaxed) != word) {
        return false;
    }
    unsigned const depth = s->depth.load(std::memory_order_relaxed);
    if (depth > 1) {
        s->depth.store(depth - 1, std::memory_order_relaxed);
        return true;
    }
    // Read while it is still the caller's: once let go of, the mutex may be deleted.
    bool const tracked = s->orderClass.load(std::memory_order_relaxed) != lockorder::kUntracked;
    if (!s->ownerWord.compare_exchange_strong(word, generation, std::memory_order_release,
                                              std::memory_order_relaxed)) {
        return false;  // a taker has come to wait
    }
    if (tracked && lockorder::on()) {
        lockorder::released(sem);
    }
    return true;
}

// A mutex's taker that is to wait sets the waiters flag, unless the owner let go meanwhile
// (false: it may take it now).
bool markWaiting(Semaphore* s) REQUIRES(s->lock) {
    uint64_t word = s->ownerWord.load(std::memory_order_acquire);
    while (ownerOf(word) != 0) {
        if ((word & kWaitersFlag) != 0 ||
            s->ownerWord.compare_exchange_weak(word, word | kWaitersFlag, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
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
    s->ownerWord.store(type == SEM_TYPE_MUTEX ? uint64_t(s->generation) << 33 : 0);
    s->depth.store(0);
    s->name = name;
    s->orderClass.store(orderClass);
    return id;
}

// Takes at once if it can.
bool tryTake(Semaphore* s, TASK_ID self) REQUIRES(s->lock) {
    if (s->type == SEM_TYPE_MUTEX) {
        uint64_t word = s->ownerWord.load(std::memory_order_acquire);
        for (;;) {
            TASK_ID const owner = ownerOf(word);
            if (owner == self) {
                s->depth.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            if (owner != 0) {
                return false;
            }
            // Free: it has no waiters.
            uint64_t const mine = (word & ~(kWaitersFlag | kOwnerBits)) | uint32_t(self);
            if (s->ownerWord.compare_exchange_weak(word, mine, std::memory_order_acq_rel)) {
                s->depth.store(1, std::memory_order_relaxed);
                return true;
            }
        }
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
    // A thread with no record yet is given one below, by a take that finds the semaphore.
    if (tSelfRecord != nullptr && fastTake(sem, tSelfRecord->id, timeout)) {
        return OK;
    }
    int64_t deadline = deadlineAfterTicks(timeout);
    std::unique_lock<PlainMutex> g;
    Semaphore* s = semaphores().lookup(sem, g);
    if (s == nullptr) {
        return ERROR;
    }
    s->lock.assertHeldBy(g);
    TaskRecord* self = taskSelf();
    for (;;) {
        if (tryTake(s, self->id)) {
            // A recursive take of a mutex orders nothing.
            if (lockorder::on() && s->type == SEM_TYPE_MUTEX &&
                s->depth.load(std::memory_order_relaxed) == 1) {
                lockorder::ClassId const cls = s->orderClass.load(std::memory_order_relaxed);
                g.unlock();
                lockorder::acquired(sem, cls, timeout == NO_WAIT);
            }
            return OK;
        }
        if (s->type != SEM_TYPE_MUTEX || timeout == NO_WAIT || markWaiting(s)) {
            break;
        }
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
    lockorder::ClassId const grantedClass =
        s->type == SEM_TYPE_MUTEX ? s->orderClass.load(std::memory_order_relaxed) : lockorder::kUntracked;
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
        s->orderClass.store(cls, std::memory_order_relaxed);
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
    // A thread with no record owns no mutex.
    if (tSelfRecord != nullptr && fastGive(sem, tSelfRecord->id)) {
        return OK;
    }
    Wakeup woken;  // before the guard: the taker is told once the semaphore is unlocked
    std::unique_lock<PlainMutex> g;
    Semaphore* s = semaphores().lookup(sem, g);
    if (s == nullptr) {
        return ERROR;
    }
    s->lock.assertHeldBy(g);
    if (s->type == SEM_TYPE_MUTEX) {
        // While its owner holds the lock, nobody else changes the word.
        uint64_t const word = s->ownerWord.load(std::memory_order_acquire);
        if (ownerOf(word) != taskSelf()->id) {
            errno = S_semLib_INVALID_OPERATION;
            return ERROR;
        }
        unsigned const depth = s->depth.load(std::memory_order_relaxed);
        if (depth > 1) {
            s->depth.store(depth - 1, std::memory_order_relaxed);
            return OK;
        }
        uint64_t const generation = word & ~(kWaitersFlag | kOwnerBits);
        if (Waiter* w = s->waiters.front()) {
            s->waiters.remove(w);
            s->depth.store(1, std::memory_order_relaxed);
            s->ownerWord.store(generation | (s->waiters.empty() ? 0 : kWaitersFlag) | uint32_t(w->task->id),
                               std::memory_order_release);
            woken = handOver(*w, kGranted);
        } else {
            s->ownerWord.store(generation, std::memory_order_release);
        }
        bool const tracked = s->orderClass.load(std::memory_order_relaxed) != lockorder::kUntracked;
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
        s->ownerWord.store(0);  // no change through a handle of it succeeds any more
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
        info->state.owner = ownerOf(s->ownerWord.load());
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
