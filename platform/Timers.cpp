/*
 * Keeps timers in a map by id and their expiries in a queue ordered by due time, both under one
 * lock, and runs the connected routines on a single detached thread. Arming a timer adds a queue
 * entry, starts that thread if needed and wakes it; the thread sleeps until the earliest entry is
 * due. Disarming, re-arming and deleting leave old entries queued, and the thread drops them when
 * their id or generation no longer matches.
 */
#include "platform/Timers.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/ClockInternal.h"
#include "platform/PlainMutex.h"
#include "platform/TaskInternal.h"

namespace platform {
namespace {

struct Timer {
    clockid_t clock;
    TIMER_ROUTINE routine = nullptr;
    TASK_ARG arg = 0;
    int64_t due = 0;          // virtual ns; 0 when disarmed
    int64_t interval = 0;     // virtual ns
    uint64_t generation = 0;  // bumped on every (re)arm, so stale queue entries are skipped
};

struct TimerService {
    PlainMutex lock;
    std::condition_variable cv;
    std::map<uint64_t, Timer> timers GUARDED_BY(lock);
    std::multimap<int64_t, std::pair<uint64_t, uint64_t>> queue GUARDED_BY(lock);  // due -> (id, generation)
    uint64_t nextId GUARDED_BY(lock) = 1;
    bool started GUARDED_BY(lock) = false;
    uint64_t running GUARDED_BY(lock) = 0;  // id whose routine runs now
    std::condition_variable routineDone;    // notified whenever a routine returns
    std::thread::id serviceThread GUARDED_BY(lock);
};

// Allocated once and not destroyed, so the detached thread can still use it while the process
// exits.
TimerService& service() {
    static auto* s = new TimerService;
    return *s;
}

// Makes each id non-zero, so 0 in `running` can mean that no routine runs. The first id is
// 0x7100000000000001.
constexpr uint64_t kTimerTag = uint64_t(0x71) << 56;

int64_t toNs(const struct timespec& ts) {
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
struct timespec toTs(int64_t ns) {
    return {time_t(ns / 1000000000), long(ns % 1000000000)};
}

uint64_t idOf(timer_t t) {
    return uint64_t(reinterpret_cast<uintptr_t>(t));
}

void serviceLoop() {
    blockShutdownSignals();
    taskAdoptAs("tTimerSvc", 50);
    TimerService& s = service();
    PlainMutexLock g(s.lock);
    s.serviceThread = std::this_thread::get_id();
    for (;;) {
        if (s.queue.empty()) {
            s.lock.wait(s.cv);
            continue;
        }
        auto first = s.queue.begin();
        int64_t due = first->first;
        // After the wait the loop looks at the head again, since an earlier expiry may have been
        // queued meanwhile.
        if (virtualNowNs() < due) {
            s.lock.waitUntil(s.cv, hostWakeFor(due));
            continue;
        }
        auto [id, generation] = first->second;
        s.queue.erase(first);
        auto it = s.timers.find(id);
        if (it == s.timers.end() || it->second.generation != generation) {
            continue;
        }
        Timer& t = it->second;
        if (t.interval > 0) {
            // Counted from the old due time, not from now, so lateness does not build up. With due
            // 100, interval 10 and the clock at 135, the routine runs for 100, 110, 120 and 130 in
            // a row, then the thread waits for 140.
            t.due = due + t.interval;
            s.queue.emplace(t.due, std::make_pair(id, t.generation));
        } else {
            t.due = 0;
        }
        // Copied out because the timer may be deleted once the lock is let go, which leaves `t`
        // dangling.
        TIMER_ROUTINE routine = t.routine;
        TASK_ARG arg = t.arg;
        if (routine != nullptr) {
            s.running = id;
            // The routine runs unlocked so that it can call the timer functions, which take this
            // lock. The next expiry is already queued, so a cancel from the routine makes it
            // stale.
            g.unlock();
            routine(reinterpret_cast<timer_t>(uintptr_t(id)), arg);
            g.lock();
            s.running = 0;
            s.routineDone.notify_all();
        }
    }
}

// The new thread needs the lock its starter holds, so it first reads the queue after the arming
// call has let go.
void ensureStarted(TimerService& s) REQUIRES(s.lock) {
    if (!s.started) {
        s.started = true;
        std::thread(serviceLoop).detach();
    }
}

}  // namespace
}  // namespace platform

using namespace platform;

int timer_connect(timer_t timer, TIMER_ROUTINE routine, TASK_ARG arg) {
    TimerService& s = service();
    PlainMutexHold g(s.lock);
    auto it = s.timers.find(idOf(timer));
    if (it == s.timers.end()) {
        errno = EINVAL;
        return ERROR;
    }
    it->second.routine = routine;
    it->second.arg = arg;
    return OK;
}

// Does not wait for a routine that is already running; timer_delete does.
int timer_cancel(timer_t timer) {
    struct itimerspec zero {};
    return os::timer_settime(timer, 0, &zero, nullptr);
}

namespace os {

int timer_create(clockid_t clock, struct sigevent* /*event*/, timer_t* timer) {
    taskCheckpoint();
    if (timer == nullptr || (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC)) {
        errno = EINVAL;
        return -1;
    }
    TimerService& s = service();
    PlainMutexHold g(s.lock);
    uint64_t id = kTimerTag | s.nextId++;
    s.timers[id].clock = clock;
    *timer = reinterpret_cast<timer_t>(uintptr_t(id));
    return 0;
}

int timer_delete(timer_t timer) {
    taskCheckpoint();
    TimerService& s = service();
    PlainMutexHold g(s.lock);
    uint64_t id = idOf(timer);
    // Erased before the wait, so no further expiry can start the routine.
    if (s.timers.erase(id) == 0) {
        errno = EINVAL;
        return -1;
    }
    // A routine of this timer that runs now finishes before the caller may free what it uses; the
    // routine itself may delete its own timer.
    if (std::this_thread::get_id() != s.serviceThread) {
        while (s.running == id) {
            s.lock.wait(s.routineDone);
        }
    }
    return 0;
}

int timer_gettime(timer_t timer, struct itimerspec* value) {
    TimerService& s = service();
    PlainMutexHold g(s.lock);
    auto it = s.timers.find(idOf(timer));
    if (it == s.timers.end() || value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const Timer& t = it->second;
    // An overdue expiry reads as 0, the same as a disarmed timer.
    int64_t left = t.due ? std::max<int64_t>(0, t.due - virtualNowNs()) : 0;
    value->it_value = toTs(left);
    value->it_interval = toTs(t.interval);
    return 0;
}

int timer_settime(timer_t timer, int flags, const struct itimerspec* value, struct itimerspec* old) {
    taskCheckpoint();
    if (value == nullptr || value->it_value.tv_nsec < 0 || value->it_value.tv_nsec >= 1000000000 ||
        value->it_interval.tv_nsec < 0 || value->it_interval.tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    // Done before the lock is taken below, because timer_gettime takes it itself.
    if (old != nullptr && os::timer_gettime(timer, old) != 0) {
        return -1;
    }
    TimerService& s = service();
    PlainMutexHold g(s.lock);
    auto it = s.timers.find(idOf(timer));
    if (it == s.timers.end()) {
        errno = EINVAL;
        return -1;
    }
    Timer& t = it->second;
    // Bumped for disarming too: an entry queued under generation 1 no longer matches 2 and is
    // skipped.
    ++t.generation;
    t.interval = toNs(value->it_interval);
    int64_t when = toNs(value->it_value);
    if (when == 0) {
        t.due = 0;
        return 0;
    }
    int64_t now = virtualNowNs();
    if (flags & TIMER_ABSTIME) {
        int64_t base = 0;
        if (t.clock == CLOCK_REALTIME) {
            struct timespec wall;
            ::os::clock_gettime(CLOCK_REALTIME, &wall);
            // With the wall clock at 1000 s and the monotonic one at 40 s, base is 960 s, so an
            // absolute 1005 s falls due at 45 s.
            base = toNs(wall) - now;  // wall clock minus monotonic
        }
        // A time already past becomes now, so the timer expires at once.
        t.due = std::max(now, when - base);
    } else {
        t.due = now + when;
    }
    s.queue.emplace(t.due, std::make_pair(idOf(timer), t.generation));
    ensureStarted(s);
    s.cv.notify_all();
    return 0;
}

}  // namespace os
