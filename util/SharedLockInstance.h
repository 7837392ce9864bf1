// SharedLockInstance<T>: holds a container's or table's own lock shared for a scope, for any type
// that offers LockShared() and LockRelease() (const ones included). The holder may give the lock back
// early with LockRelease; the destructor gives it back only if it is still held. Belongs to the task
// that made it, like the hold itself.
// T is a capability of its own (its steps forward to the lock inside).
#pragma once

#include "util/ThreadSafety.h"

template <class T>
class SCOPED_CAPABILITY SharedLockInstance {
  public:
    explicit SharedLockInstance(T& object) ACQUIRE_SHARED(object) : mObject(&object) {
        mObject->LockShared();
    }
    ~SharedLockInstance() RELEASE() { LockRelease(); }
    SharedLockInstance(SharedLockInstance const&) = delete;
    SharedLockInstance& operator=(SharedLockInstance const&) = delete;

    // Gives the hold back now; later calls and the destructor do nothing.
    // Not checked inside: whether the hold is still in force is known at run time only.
    void LockRelease() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (mObject != nullptr) {
            mObject->LockRelease();
            mObject = nullptr;
        }
    }

  private:
    T* mObject;
};
