/*
 * Forwards semaphore operations to the operating system through a pointer to the handle, turns a
 * failed take into its errno, and answers the owner, count and waiter queries from a fresh
 * information snapshot each time.
 */
#include "util/OsWrappers.h"

#include <cerrno>

#include "platform/LockOrder.h"

bool vxworks_mutex_init(SEM_ID* sem, char const* name) {
    *sem = semMCreate(kMutexOptions);
    if (*sem != nullptr) {
        semLockOrderName(*sem, name);
    }
    return *sem != nullptr;
}

// Starts full, so the first take returns at once; Binary's constructor does that take itself to
// begin empty.
bool vxworks_binary_init(SEM_ID* sem) {
    *sem = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    return *sem != nullptr;
}

int vxworks_lock(SEM_ID* sem) {
    return semTake(*sem, WAIT_FOREVER) == OK ? 0 : errno;
}

STATUS vxworks_unlock(SEM_ID* sem) {
    return semGive(*sem);
}

STATUS vxworks_destroy(SEM_ID* sem) {
    return semDelete(*sem);
}

namespace {

SEM_INFO infoOf(SEM_ID sem) {
    SEM_INFO info{};
    semInfoGet(sem, &info);
    return info;
}

}  // namespace

TASK_ID vxworks_mutex_getowner(SEM_ID* sem) {
    return infoOf(*sem).state.owner;
}

int vxworks_getsemcount(SEM_ID* sem) {
    SEM_INFO const info = infoOf(*sem);
    return info.semType == SEM_TYPE_BINARY ? info.state.full : int(info.state.count);
}

int vxworks_getnumblockedtasks(SEM_ID* sem) {
    return int(infoOf(*sem).numTasks);
}
