// The lock-order check: for every pair of lock classes it records the order in which a task first
// held them both, with that task's stack, and stops the process at the first take in the other
// order ("lock order inversion", the two classes, both stacks). So a cycle shows in the first run
// that takes both orders, not only in the run whose timing deadlocks.
//
// A class is a lock's name with its numbers left out: many locks of one name (per-zone locks, the
// per-disk "logicalDisk.<n>") are one class, and no order is looked for between two locks of the
// same class. A try-lock is held but orders nothing; the locks
// taken while it is held are ordered after it. A take of a lock the task already holds (recursion,
// a second shared hold) orders nothing either. Holds belong to tasks: a hold released or adopted by
// another task moves with it.
//
// On when the environment has KOV_LOCK_ORDER_CHECK=1 at start-up (the test builds set it); off, a
// take or release costs one well-predicted branch. With KOV_LOCK_ORDER_CHECK=2 a report also shows
// where the first order's earlier lock was taken (a backtrace per take, for chasing one report).
// Every call is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Types.h"

namespace lockorder {

namespace detail {
inline std::atomic<bool> checking{false};
}  // namespace detail

inline bool on() {
    return __builtin_expect(detail::checking.load(std::memory_order_relaxed), false);
}

// A lock class. kUntracked marks a lock the check leaves alone (the lock family's own guards).
using ClassId = int32_t;
constexpr ClassId kUntracked = -1;

// The class of a lock name (null is ""); names that differ only in their numbers share it.
ClassId classOf(char const* name);
// The class of the unnamed mutexes created at `site` (a code address): one class per creation site.
ClassId classOfSite(void const* site);

// The calling task holds `lock` (any address that stays the lock's while it lives) of class `cls`.
// Unless `tried` or the task holds `lock` already, every lock the task holds is ordered before it;
// a lock it holds that was ordered after it before is an inversion, which stops the process.
void acquired(void const* lock, ClassId cls, bool tried = false);
// One hold of `lock` has ended: the caller's latest, else another task's. Unknown holds are ignored.
void released(void const* lock);
// The hold of `lock` by task `from` is now the caller's.
void adopted(void const* lock, TASK_ID from);
// `lock` is gone: every hold of it ends.
void forgotten(void const* lock);

// The calling task's takes in its scope order nothing, as try-locks: for a take that never waits
// for what the locks the caller holds guard (it waits at most behind a short hold that takes none).
class Unordered {
  public:
    Unordered();
    ~Unordered();
    Unordered(Unordered const&) = delete;
    Unordered& operator=(Unordered const&) = delete;
};

}  // namespace lockorder

// The class a mutex semaphore is checked under: `name`'s, or none at all (kUntracked) for null. An
// unnamed mutex from semMCreate is checked under its creation site's class until it is named.
void semLockOrderName(SEM_ID sem, char const* name);
