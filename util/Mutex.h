// Mutex and Binary: the two small semaphore objects the lock family is built on. Every Mutex wraps
// one recursive, priority-ordered mutex semaphore; the first Mutex sets up a pool of 13,000 of them
// with their semaphores already created, so later Mutexes cost no semaphore creation. Every Binary is
// one binary semaphore created empty, the wake-up of one waiting task. Any task may use them.
#pragma once

#include <atomic>

#include "platform/Semaphores.h"
#include "util/ObjectPool.h"
#include "util/ThreadSafety.h"

class CAPABILITY("mutex") Mutex : public ObjectPool<Mutex> {
  public:
    static constexpr uint32_t kPoolEntries = 13000;

    // Build with new (the object comes from the Mutex pool). A pooled Mutex uses the semaphore its
    // slot already holds; one from the heap creates its own. `name` is its lock-order class (null: none).
    explicit Mutex(char const* name = nullptr);
    // A heap Mutex deletes its semaphore; a pooled one leaves it alive and free for the slot's next
    // user. The caller must not hold it.
    virtual ~Mutex();
    Mutex(Mutex const&) = delete;
    Mutex& operator=(Mutex const&) = delete;

    // Takes the mutex, waiting forever (recursive for its owner): 0, or the error number. Not
    // checked inside: the hold is the semaphore's.
    int Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS;
    STATUS Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS;

    // Whether the Mutex pool is set up (or being set up by the first Mutex).
    static inline std::atomic<bool> init{false};

    SEM_ID mSem = nullptr;

  private:
    static void createPool();
};

class Binary : public ObjectPool<Binary> {
  public:
    // Created empty: the first Take waits until somebody gives it. From the heap (its pool is never
    // set up), counted in the pool's heap allocations.
    Binary();
    // Deletes the semaphore; a task waiting in Take wakes with S_objLib_OBJ_DELETED.
    virtual ~Binary();
    Binary(Binary const&) = delete;
    Binary& operator=(Binary const&) = delete;

    // Waits forever until given: 0, or the error number of the failed take.
    int Take();
    STATUS Give();

    SEM_ID mSem = nullptr;
};
