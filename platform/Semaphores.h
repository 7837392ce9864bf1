// Semaphores: mutexes (recursive for their owner), binary and counting semaphores, local or named,
// behind validated handles. Every call is thread-safe and usable before the platform is bound to
// a box; creating tens of thousands is cheap (no kernel object each).
//
// Time-outs are in ticks (WAIT_FOREVER, NO_WAIT). A failed call sets errno: S_objLib_OBJ_ID_ERROR
// for a handle that is not a live semaphore, S_objLib_OBJ_UNAVAILABLE for NO_WAIT,
// S_objLib_OBJ_TIMEOUT, and S_objLib_OBJ_DELETED for a semaphore deleted while the caller waited.
// Priorities are advisory: waiters queued by priority wake in priority order, but no priority is
// inherited.
#pragma once

#include "platform/Types.h"

// Options.
constexpr int SEM_Q_FIFO = 0x0;
constexpr int SEM_Q_PRIORITY = 0x1;
constexpr int SEM_DELETE_SAFE = 0x4;
constexpr int SEM_INVERSION_SAFE = 0x8;
constexpr int SEM_EVENTSEND_ERR_NOTIFY = 0x10;
constexpr int SEM_INTERRUPTIBLE = 0x20;
// With SEM_Q_PRIORITY: of the waiters of one priority, the one that came last is woken first. For
// a pool of alike workers: the most recently idle one, whose caches are warm, takes the next job
// while the load is light, and under load they all run.
constexpr int SEM_Q_TIES_NEWEST = 0x40;

enum SEM_B_STATE { SEM_EMPTY = 0, SEM_FULL = 1 };

// Kinds, as semOpen and semInfoGet name them.
constexpr int SEM_TYPE_BINARY = 0;
constexpr int SEM_TYPE_MUTEX = 1;
constexpr int SEM_TYPE_COUNTING = 2;

// Creation answers a handle, or null (errno set) when the table is full or an argument is bad.
SEM_ID semBCreate(int options, SEM_B_STATE initialState);
SEM_ID semCCreate(int options, int initialCount);
SEM_ID semMCreate(int options);

// A named semaphore shared within the process: the existing one of that name, or, with OM_CREATE in
// `mode`, a new one of `type` (initial state or count `initial`). With OM_EXCL an existing name
// fails (EEXIST); a missing name without OM_CREATE fails (ENOENT). `context` is not used.
SEM_ID semOpen(const char* name, int type, int initial, int options, int mode, void* context);
STATUS semClose(SEM_ID sem);         // validates; the semaphore lives on until deleted
STATUS semUnlink(const char* name);  // removes the name; the semaphore lives on until deleted

STATUS semTake(SEM_ID sem, int timeout);
// A mutex may be given only by its owner (else S_semLib_INVALID_OPERATION); a give to a full
// binary semaphore leaves it full.
STATUS semGive(SEM_ID sem);
// Wakes every waiter with S_objLib_OBJ_DELETED; later calls on the handle fail with the id error.
// A named semaphore loses its name.
STATUS semDelete(SEM_ID sem);

// Takes `sem`, and if the caller must wait, first queues it as a waiter, then calls release(arg),
// then waits: a give that follows the release cannot be missed, and the caller holds its place
// in the queue from before the release. `release` runs without any platform lock held and at most
// once; it is not called when the semaphore is taken at once or the handle is bad. This is the
// "queue on this lock, release that one, wait" step of the lock family.
STATUS semTakeReleasing(SEM_ID sem, int timeout, void (*release)(void*), void* arg);

// The same for a caller that holds the preemption lock (taskRtpLock, at any depth): it is released
// whole while the caller waits and taken again to the same depth before return, whatever the
// result. Without a wait the lock is never released.
STATUS semTakeRtpUnlocked(SEM_ID sem, int timeout);

struct SEM_INFO {
    unsigned numTasks;  // tasks waiting
    int semType;        // SEM_TYPE_...
    int options;
    union {
        unsigned count;  // counting semaphore
        int full;        // binary semaphore: 1 full, 0 empty
        TASK_ID owner;   // mutex: the owner, 0 when free
    } state;
    int taskIdListMax;    // in: room in taskIdList (may be 0)
    TASK_ID* taskIdList;  // out: ids of waiting tasks, in wake order
};
STATUS semInfoGet(SEM_ID sem, SEM_INFO* info);
