/*
 * Derives a virtual monotonic clock and a virtual wall clock from the host's, sped up by a
 * whole-number scale. Readers load the current anchor and extrapolate from it without a lock;
 * clockBind, timeScaleSet and os::clock_settime take the lock, compute a new anchor, publish it
 * and record the wall clock in the bound directory. Ticks, deadlines and the time base follow the
 * monotonic clock, so setting the wall clock does not move them. While no directory is bound,
 * changes stay in memory.
 */
#include "platform/Clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ClockInternal.h"
#include "platform/FileUtil.h"
#include "platform/PlainMutex.h"
#include "platform/TaskInternal.h"

namespace platform {
namespace {

int64_t hostNs(clockid_t clock) {
    struct timespec ts;
    ::clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One consistent view of both clocks. Anchors are immutable once published; a change publishes a
// new one, so readers need no lock. The few replaced anchors are kept until exit.
struct Anchor {
    int scale;
    // With scale 10, hostMono at 5 s and virtMono 0, a host reading of 7 s gives 20 s of virtual
    // time.
    int64_t hostMono, virtMono;  // virtual monotonic = virtMono + (host - hostMono) * scale
    int64_t hostReal, virtReal;  // virtual wall clock = virtReal + (host - hostReal) * scale
};

struct ClockState {
    PlainMutex lock;                              // serialises changes
    std::atomic<const Anchor*> current{nullptr};  // read without the lock
    std::vector<const Anchor*> retired GUARDED_BY(lock);
    std::string kernelDir GUARDED_BY(lock);  // empty while unbound
    std::atomic<int> failGet{0}, failSet{0};

    ClockState() {
        int64_t real = hostNs(CLOCK_REALTIME);
        // Virtual monotonic time starts at 0 and the virtual wall clock at the host's, both at
        // normal speed until clockBind or timeScaleSet changes that.
        current.store(new Anchor{1, hostNs(CLOCK_MONOTONIC), 0, real, real});
    }
};

ClockState& state() {
    static ClockState* s = new ClockState;  // never destroyed: tasks may read the clock at exit
    return *s;
}

// Boot is the process start, not the first clock read.
[[maybe_unused]] const bool gBootNoted = (state(), true);

const Anchor& anchor() {
    // The acquire pairs with the release in publish, so a reader sees the new anchor's fields
    // fully written.
    return *state().current.load(std::memory_order_acquire);
}

int64_t virtualMono(const Anchor& a) {
    return a.virtMono + (hostNs(CLOCK_MONOTONIC) - a.hostMono) * a.scale;
}
int64_t virtualReal(const Anchor& a) {
    return a.virtReal + (hostNs(CLOCK_REALTIME) - a.hostReal) * a.scale;
}

void publish(ClockState& s, const Anchor& next) REQUIRES(s.lock) {
    const Anchor* old = s.current.exchange(new Anchor(next), std::memory_order_acq_rel);
    // Kept rather than deleted, because a reader without the lock may still be using the old
    // anchor.
    s.retired.push_back(old);
}

// Re-anchors both clocks at now with a new scale and/or wall-clock value. Caller holds s.lock.
Anchor reanchor(const Anchor& a, int scale, const int64_t* newReal) {
    Anchor n;
    n.scale = scale;
    n.hostMono = hostNs(CLOCK_MONOTONIC);
    // Time elapsed so far counts at the old scale, so the clock does not jump and only its speed
    // changes. Going from scale 1 to 60 after 10 s gives virtMono 10 s, and one host second later
    // the clock reads 70 s.
    n.virtMono = a.virtMono + (n.hostMono - a.hostMono) * a.scale;
    n.hostReal = hostNs(CLOCK_REALTIME);
    n.virtReal = newReal ? *newReal : a.virtReal + (n.hostReal - a.hostReal) * a.scale;
    return n;
}

// Records the host and virtual wall clocks of the same moment, so that clockBind can work out how
// far the virtual one has moved since. The scale is not part of the pair.
void persistClock(const ClockState& s, const Anchor& a) REQUIRES(s.lock) {
    if (s.kernelDir.empty()) {
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%lld %lld\n", (long long)a.hostReal, (long long)a.virtReal);
    writeFileAtomic(s.kernelDir + "/clock", text);
}

bool failNow(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        // A failed exchange reloads n, so concurrent callers each use up a different one of the
        // pending failures and the count stops at zero.
        if (counter.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int64_t virtualNowNs() {
    return virtualMono(anchor());
}

// A negative count means no deadline. The result is in virtual nanoseconds: 1 tick gives 16666667,
// and 3 ticks give exactly 50000000.
int64_t deadlineAfterTicks(int ticks) {
    if (ticks < 0) {
        return kNoDeadline;
    }
    // One tick is 1e9 / 60 ns; round up so a wait never ends early.
    return virtualNowNs() + (int64_t(ticks) * 50000000 + 2) / 3;
}

// Turns a virtual deadline into a host wake time at most one second away, even without a deadline.
// A waiter must therefore check its deadline again after waking, and so also notices a changed
// scale within that second.
std::chrono::steady_clock::time_point hostWakeFor(int64_t deadline) {
    using namespace std::chrono;
    const Anchor& a = anchor();
    int64_t slice = 1000000000;
    if (deadline != kNoDeadline) {
        int64_t remaining = deadline - virtualMono(a);
        // Rounds up so that the wake is not early: 100 virtual ns at scale 60 become 2 host ns. A
        // deadline already past gives 0.
        slice = std::min<int64_t>(slice, std::max<int64_t>(0, (remaining + a.scale - 1) / a.scale));
    }
    return steady_clock::now() + nanoseconds(slice);
}

void clockBind(const std::string& kernelDir) {
    ClockState& s = state();
    PlainMutexHold g(s.lock);
    s.kernelDir = kernelDir;
    int scale = 1;
    std::string text;
    if (readFile(kernelDir + "/timescale", text)) {
        // A text that is no number gives 0 from atoi, and the scale must stay at least 1 because
        // hostWakeFor divides by it.
        scale = std::max(1, std::atoi(text.c_str()));
    }
    Anchor n = reanchor(anchor(), scale, nullptr);
    long long h = 0, v = 0;
    if (readFile(kernelDir + "/clock", text) && std::sscanf(text.c_str(), "%lld %lld", &h, &v) == 2) {
        // The wall clock also advances for the host time since the pair was written. A pair of
        // 1000 and 5000 at scale 2, read at host time 1500, gives 6000. Monotonic time is not
        // restored from the file.
        n.virtReal = v + (n.hostReal - h) * scale;
    }
    publish(s, n);
    persistClock(s, n);
}

uint64_t tick64Now() {
    // 60 ticks a second: 1000000000 ns times 3 over 50000000 is 60. Multiplying first keeps the
    // fraction of a tick from being lost early.
    return uint64_t(virtualNowNs()) * 3 / 50000000;
}

void clockUnbind() {
    ClockState& s = state();
    PlainMutexHold g(s.lock);
    // Only ends the recording; both clocks run on from the current anchor.
    s.kernelDir.clear();
}

}  // namespace platform

using namespace platform;

uint64_t tick64Get() {
    taskCheckpoint();
    return tick64Now();
}

uint32_t tickGet() {
    // Wraps to 0 after 2^32 ticks, about 828 days of virtual time, so compare two readings by
    // unsigned difference.
    return uint32_t(tick64Get());
}

int sysClkRateGet() {
    return kSysClkRate;
}

STATUS timeScaleSet(int scale) {
    if (scale < 1) {
        return ERROR;
    }
    ClockState& s = state();
    PlainMutexHold g(s.lock);
    Anchor n = reanchor(anchor(), scale, nullptr);
    publish(s, n);
    // clockBind extrapolates from the stored pair with a single scale, so a change of scale needs
    // a new pair from this moment.
    persistClock(s, n);
    return OK;
}

int timeScaleGet() {
    return anchor().scale;
}

uint64_t timeBaseGet() {
    return uint64_t(virtualNowNs()) / (1000000000 / kTimeBaseHz);
}

uint64_t taskCpuTimeGet(TASK_ID tid) {
    pid_t kernelTid = taskKernelTidGet(tid);
    if (kernelTid == 0) {
        return 0;
    }
    // The kernel's per-thread scheduler clock of that thread id: a thread that has ended only
    // makes the read fail.
    clockid_t cid = clockid_t((~unsigned(kernelTid) << 3) | 6);
    struct timespec ts;
    if (::clock_gettime(cid, &ts) != 0) {
        return 0;
    }
    uint64_t ns = uint64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    // CPU time is scaled like the clocks, so it can be set against timeBaseGet differences.
    return ns * uint64_t(timeScaleGet()) / (1000000000 / kTimeBaseHz);
}

void clockFailureInject(ClockCall which, int count) {
    (which == ClockCall::Get ? state().failGet : state().failSet).store(count);
}

namespace os {

int clock_gettime(clockid_t clock, struct timespec* ts) {
    taskCheckpoint();
    // failNow comes last, so an injected failure is used up only by a call that would otherwise
    // succeed.
    if (ts == nullptr || (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) || failNow(state().failGet)) {
        errno = EINVAL;
        return -1;
    }
    int64_t ns = clock == CLOCK_REALTIME ? virtualReal(anchor()) : virtualNowNs();
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
    // Division truncates toward zero, so a time before the epoch can leave negative nanoseconds:
    // -1 ns becomes -1 s and 999999999 ns.
    if (ts->tv_nsec < 0) {
        ts->tv_sec -= 1;
        ts->tv_nsec += 1000000000;
    }
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec* ts) {
    taskCheckpoint();
    if (ts == nullptr || clock != CLOCK_REALTIME || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000 ||
        failNow(state().failSet)) {
        errno = EINVAL;
        return -1;
    }
    ClockState& s = state();
    PlainMutexHold g(s.lock);
    int64_t real = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec;
    // Read under the lock, so that no other change can slip in between this anchor and the one
    // published from it.
    const Anchor& a = anchor();
    Anchor n = reanchor(a, a.scale, &real);
    publish(s, n);
    persistClock(s, n);
    return 0;
}

time_t time(time_t* t) {
    taskCheckpoint();
    int64_t ns = virtualReal(anchor());
    // Rounds down before the epoch as well: -1 ns gives -1, where plain division would give 0.
    time_t now = time_t(ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000);
    if (t != nullptr) {
        *t = now;
    }
    return now;
}

struct tm* localtime_r(const time_t* t, struct tm* out) {
    return ::localtime_r(t, out);
}

struct tm* localtime(const time_t* t) {
    // One buffer per thread: the result holds until the same thread calls again.
    static thread_local struct tm buffer;
    return ::localtime_r(t, &buffer);
}

char* ctime_r(const time_t* t, char* buf) {
    return ::ctime_r(t, buf);
}

char* ctime(const time_t* t) {
    static thread_local char buffer[32];
    return ::ctime_r(t, buffer);
}

}  // namespace os
