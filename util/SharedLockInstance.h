// SharedLockInstance<T>: holds a container's or table's own lock shared for a scope, for any type
// that offers LockShared() and LockRelease() (const ones included). The holder may give the lock back
// early with LockRelease; the destructor gives it back only if it is still held. Belongs to the task
// that made it, like the hold itself.
#pragma once

template <class T>
class SharedLockInstance {
  public:
    explicit SharedLockInstance(T& object) : mObject(&object) { mObject->LockShared(); }
    ~SharedLockInstance() { LockRelease(); }
    SharedLockInstance(SharedLockInstance const&) = delete;
    SharedLockInstance& operator=(SharedLockInstance const&) = delete;

    // Gives the hold back now; later calls and the destructor do nothing.
    void LockRelease() {
        if (mObject != nullptr) {
            mObject->LockRelease();
            mObject = nullptr;
        }
    }

  private:
    T* mObject;
};
