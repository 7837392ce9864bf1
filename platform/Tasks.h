// Tasks: named threads with non-zero 32-bit ids, recorded priorities, create and delete hooks, and
// cooperative suspension and deletion. Every call is thread-safe and usable before the platform is
// bound to a box; every thread that calls the platform (the main thread included) has an id.
//
// Suspension and deletion are cooperative: a request is honoured at the task's next platform call
// (a task blocked in a platform wait counts as suspended at once and stops there when the wait
// ends; a deleted task ends there with pthread_exit, and the deleter never joins). A task safe from
// deletion (taskSafe) keeps a delete request until it is unsafe again. A task is never stopped
// while it holds the preemption lock. A resume that finds the task not yet suspended is
// kept and makes the task's next self-suspend return at once, so a resume racing a self-suspend is
// never lost; a later suspend request from another task cancels such a kept resume.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/Types.h"

constexpr int VX_FP_TASK = 0x01000000;  // recorded; every task may use floating point
constexpr int kTaskPriorityIdle = 255;  // runs as SCHED_IDLE
constexpr int kTaskNameMax = 31;        // longer names are cut

namespace platform {
// A task's entry as the platform keeps it: the function under a neutral pointer type, and the
// trampoline that casts it back to its own type and converts each argument to its parameter's.
typedef void (*TaskEntryRaw)();
typedef void (*TaskTrampoline)(TaskEntryRaw entry, const TASK_ARG* args);

// What taskSpawn below does once the entry's type is known; called through it only.
TASK_ID taskSpawnEntry(const char* name, int priority, int options, size_t stackSize, TaskEntryRaw entry,
                       TaskTrampoline trampoline, const TASK_ARG (&args)[10]);

template <typename P>
P taskArgTo(TASK_ARG a) {
    if constexpr (std::is_pointer_v<P>) {
        return reinterpret_cast<P>(a);
    } else {
        return static_cast<P>(a);
    }
}

template <typename R, typename... P>
void taskTrampoline(TaskEntryRaw entry, const TASK_ARG* args) {
    auto const call = [&]<size_t... I>(std::index_sequence<I...>) {
        // A task's entry answers nothing anyone reads: the task ends when it returns.
        (void)reinterpret_cast<R (*)(P...)>(entry)(taskArgTo<P>(args[I])...);
    };
    call(std::index_sequence_for<P...>{});
}
}  // namespace platform

// Starts `entry(a1..a10)` as a new task; the entry is called through its own type, with as many of
// the arguments as it takes, each converted to its parameter's type (pointers, integers, enums).
// Priorities 0 (most urgent) to 255 are recorded and advisory; the stack size is recorded, and at
// least 1 MiB (more under sanitizers) is allocated. The create hooks run in the caller's context
// before the new task starts. Answers the new id, or ERROR with errno set (null entry, bad priority,
// no thread; ENOMEM when the box's state names the task in its fault "task.fail", a comma-separated
// list of task names).
template <typename R, typename... P>
TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize, R (*entry)(P...),
                  TASK_ARG a1 = 0, TASK_ARG a2 = 0, TASK_ARG a3 = 0, TASK_ARG a4 = 0, TASK_ARG a5 = 0,
                  TASK_ARG a6 = 0, TASK_ARG a7 = 0, TASK_ARG a8 = 0, TASK_ARG a9 = 0, TASK_ARG a10 = 0) {
    static_assert(sizeof...(P) <= 10, "a task entry takes at most ten arguments");
    return platform::taskSpawnEntry(
        name, priority, options, stackSize, reinterpret_cast<platform::TaskEntryRaw>(entry),
        &platform::taskTrampoline<R, P...>, {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10});
}

// Deletes a task (0 = the caller, which does not return). The delete hooks run in the caller's
// context and the id is invalid at once; the task itself ends at its next platform call, or in
// the wait it is blocked in (a wait granted just then returns what it was given, and the task ends
// at its next call), unless it is safe from deletion (taskSafe): then at its first platform call
// after its last taskUnsafe. An ending task unwinds its stack; the destructors on the way may
// use the platform as any code does. A task whose entry returns is deleted the same way, its hooks
// running in its own context. The caller never waits for the task to end. A task must not be
// deleted while it runs a destructor or a noexcept function outside a safe section (it would
// unwind from there).
STATUS taskDelete(TASK_ID tid);

// Makes the caller safe from deletion until the matching taskUnsafe (they nest). A safe task's
// waits are not cut short by a delete request; the deletion takes effect at its first platform
// call once it is no longer safe (never inside taskUnsafe, which a destructor may call).
// taskUnsafe answers ERROR when the caller is not safe.
STATUS taskSafe();
STATUS taskUnsafe();

// Suspends a task (0 = the caller, which waits here until resumed). ERROR (S_objLib_OBJ_ID_ERROR)
// for an unknown id.
STATUS taskSuspend(TASK_ID tid);
STATUS taskResume(TASK_ID tid);
// True for a task that is suspended, or asked to be and blocked in a platform wait.
BOOL taskIsSuspended(TASK_ID tid);
// True for a task blocked on a semaphore or a message queue (a delay is no such wait).
BOOL taskIsPended(TASK_ID tid);

// Waits `ticks` ticks (scaled); 0 yields the processor.
STATUS taskDelay(int ticks);

TASK_ID taskIdSelf();
// OK for a live task id.
STATUS taskIdVerify(TASK_ID tid);
// The task's name (0 = the caller), or null for an unknown id. The text stays valid for ever.
const char* taskName(TASK_ID tid);
// The id of the first live task of that name, or ERROR.
TASK_ID taskNameToId(const char* name);

// Priorities (0 = the caller). ERROR with S_taskLib_ILLEGAL_PRIORITY outside 0..255.
STATUS taskPrioritySet(TASK_ID tid, int priority);
STATUS taskPriorityGet(TASK_ID tid, int* priority);
// The stack size the task asked for.
size_t taskStackSizeGet(TASK_ID tid);

// Hooks called with the task's id for every task created or deleted after they were added (up to
// 16 of each). ERROR when the table is full or the hook is null.
typedef int (*TASK_HOOK)(TASK_ID tid);
STATUS taskCreateHookAdd(TASK_HOOK hook);
STATUS taskCreateHookDelete(TASK_HOOK hook);
STATUS taskDeleteHookAdd(TASK_HOOK hook);
STATUS taskDeleteHookDelete(TASK_HOOK hook);

// The process preemption lock: one process-wide recursive mutex for short sections that never
// block. taskRtpUnlock answers ERROR when the caller does not hold it. To block on a semaphore
// while holding it, use semTakeRtpUnlocked (platform/Semaphores.h).
STATUS taskRtpLock();
STATUS taskRtpUnlock();

// Fills `ids` with up to `max` live task ids in creation order; answers how many were written.
int taskIdListGet(TASK_ID ids[], int max);
