// Thin wrappers over the operating system's semaphores and task creation, used throughout the
// system. `sem` is the variable that holds a semaphore handle, so the init functions can fill it
// in. Every wrapper may be called from any task and reports nothing beyond its result.
#pragma once

#include "platform/Semaphores.h"
#include "platform/Tasks.h"

// The options of every mutex: priority-ordered waiting, inversion safety, and 0x200.
constexpr int kMutexOptions = 0x209;
// Every task gets the floating-point option and a 64 KiB stack.
constexpr int kTaskOptions = 0x01000000;
constexpr size_t kTaskStackSize = 0x10000;

// A recursive, priority-ordered mutex; `name` is its lock-order class (none for null). True when created; the
// handle is stored in any case (null on failure).
bool vxworks_mutex_init(SEM_ID* sem, char const* name);
// A binary semaphore created full, priority-ordered. True when created.
bool vxworks_binary_init(SEM_ID* sem);
// Takes, waiting forever: 0, or the error number of the failed take (S_objLib_OBJ_DELETED when the
// semaphore was deleted while the caller waited).
int vxworks_lock(SEM_ID* sem);
STATUS vxworks_unlock(SEM_ID* sem);
STATUS vxworks_destroy(SEM_ID* sem);
// The owner of a mutex (0 when free), the count of a counting semaphore (full flag of a binary
// one), and the number of tasks waiting.
TASK_ID vxworks_mutex_getowner(SEM_ID* sem);
int vxworks_getsemcount(SEM_ID* sem);
int vxworks_getnumblockedtasks(SEM_ID* sem);

// Spawns a task with the system's options and stack. Answers TRUE WHEN THE SPAWN FAILED; the id
// (ERROR on failure) is stored through tid in any case. Task arguments are pointer-wide; the entry
// is called through its own type (see taskSpawn).
template <typename R, typename... P>
bool vxworks_thread_create(int* tid, char const* name, R (*entry)(P...), TASK_ARG arg, int priority) {
    *tid = taskSpawn(name, priority, kTaskOptions, kTaskStackSize, entry, arg);
    return *tid == ERROR;
}
template <typename R, typename... P>
bool vxworks_thread_create_2(int* tid, char const* name, R (*entry)(P...), int priority, TASK_ARG arg1,
                             TASK_ARG arg2) {
    *tid = taskSpawn(name, priority, kTaskOptions, kTaskStackSize, entry, arg1, arg2);
    return *tid == ERROR;
}
