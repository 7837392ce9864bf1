// ObjectPool<T>: a class-level allocator for a frequently allocated record type T, which derives
// publicly from ObjectPool<T>. `new T` takes a slot from a block set up once at start-up and `delete`
// puts it back; with no free slot (or no pool yet) the object comes from 32-byte aligned heap memory
// and is counted. Any task may allocate and free: the free stack and the counters change only under
// the pool's own short lock, held for a few instructions, so that tasks allocating records of
// different types do not contend; the heap is called outside it.
// A type whose records' addresses are kept in 32-bit fields declares
// `static constexpr bool kArenaRecords = true;`: its pool and its heap records then lie in the
// 32-bit arena (os::memalign32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "platform/Memory.h"
#include "platform/PlainMutex.h"
#include "util/Assert.h"
#include "util/HexPrint.h"

template <class T>
class ObjectPool {
    // Where the pool's block and its heap records come from.
    static constexpr bool inArena() {
        if constexpr (requires { T::kArenaRecords; }) {
            return T::kArenaRecords;
        } else {
            return false;
        }
    }
    static void* heapAllocate(size_t size) {
        return inArena() ? os::memalign32(32, size) : os::memalign(32, size);
    }
    static void heapFree(void* p) { inArena() ? os::free32(p) : os::free(p); }

  public:
    // A slot of the pool, or heap memory when the pool has none free (or the request is larger than
    // a slot, as for a type derived from T). Never fails: an exhausted heap is a fatal assertion.
    static void* operator new(size_t size);
    static void operator delete(void* p);

    // Threads the mPoolEntries slots of mObjectSize bytes at pPoolBase into the free stack, lowest
    // address first. Requires a set-up block of at least one slot; called once per pool.
    static void CreateStack();

    // Sets the pool up: `entries` slots of sizeof(T) in one zeroed, 32-byte aligned block, then
    // CreateStack(). True once the pool is set up: a pool is set up once, and a later call changes
    // nothing. False, with nothing set up, for no entries or when the block cannot be had.
    static bool Allocate(uint32_t entries);

    // The statistics printout of the pool (its title line is the caller's).
    static void DumpPoolInfo(std::ostream& out);

    // True when p lies inside the pool's block.
    static bool InPool(void const* p);

    // Public for the start-up and shutdown code, which set and print them.
    static inline void* pPoolBase = nullptr;
    static inline uint32_t mPoolEntries = 0;
    static inline uint32_t mObjectSize = 0;
    static inline void* pStackTop = nullptr;
    static inline uint32_t mAllocated = 0;
    static inline uint32_t mMaxAllocated = 0;
    static inline uint32_t mAllocFromHeap = 0;

  protected:
    // The link word: 0 for an object in a pool slot, the object's own address for a heap object.
    // Pointer-wide, since it holds an address. It is set here from where the object lies rather than
    // by operator new, so nothing depends on storage surviving into the constructor.
    ObjectPool() : mPoolLink(InPool(this) ? 0 : reinterpret_cast<uintptr_t>(this)) {}
    ObjectPool(ObjectPool const&) : ObjectPool() {}
    ObjectPool& operator=(ObjectPool const&) { return *this; }
    ~ObjectPool() = default;

    bool CameFromPool() const { return mPoolLink == 0; }

  private:
    // A free slot keeps the next free slot's address in its first word; the slot holds no object
    // then, so no member of T is disturbed.
    static void*& nextFree(void* slot) { return *static_cast<void**>(slot); }
    // Guards the free stack and the counters; a short lock that waits for nothing else.
    static inline PlainMutex mPoolLock;

    // Under the pool's lock.
    static void countAllocation() {
        if (++mAllocated > mMaxAllocated) {
            mMaxAllocated = mAllocated;
        }
    }

    uintptr_t mPoolLink;
};

template <class T>
bool ObjectPool<T>::InPool(void const* p) {
    auto const base = reinterpret_cast<uintptr_t>(pPoolBase);
    auto const at = reinterpret_cast<uintptr_t>(p);
    return base != 0 && at >= base && at < base + uint64_t{mPoolEntries} * mObjectSize;
}

template <class T>
void* ObjectPool<T>::operator new(size_t size) {
    void* slot = nullptr;
    {
        PlainMutexHold hold(mPoolLock);
        if (size <= mObjectSize && pStackTop != nullptr) {
            slot = pStackTop;
            pStackTop = nextFree(slot);
            countAllocation();
        }
    }
    if (slot != nullptr) {
        return slot;
    }
    slot = heapAllocate(size);
    if (slot == nullptr) {
        reportUnaryAssertion("ObjectPool", __LINE__, "operator new", "false");
    }
    PlainMutexHold hold(mPoolLock);
    ++mAllocFromHeap;
    countAllocation();
    return slot;
}

template <class T>
void ObjectPool<T>::operator delete(void* p) {
    if (p == nullptr) {
        return;
    }
    bool const pooled = InPool(p);
    if (!pooled) {
        heapFree(p);
    }
    PlainMutexHold hold(mPoolLock);
    if (pooled) {
        nextFree(p) = pStackTop;
        pStackTop = p;
    }
    --mAllocated;
}

template <class T>
void ObjectPool<T>::CreateStack() {
    PlainMutexHold hold(mPoolLock);
    auto* const base = static_cast<unsigned char*>(pPoolBase);
    pStackTop = base;
    for (uint32_t i = 0; i + 1 < mPoolEntries; ++i) {
        nextFree(base + size_t{i} * mObjectSize) = base + size_t{i + 1} * mObjectSize;
    }
    nextFree(base + size_t{mPoolEntries - 1} * mObjectSize) = nullptr;
}

template <class T>
bool ObjectPool<T>::Allocate(uint32_t entries) {
    static_assert(sizeof(T) >= sizeof(void*), "a slot must hold the free-stack link");
    if (pPoolBase != nullptr) {
        return true;
    }
    size_t const bytes = size_t{entries} * sizeof(T);
    void* const block = entries == 0 ? nullptr : heapAllocate(bytes);
    if (block == nullptr) {
        return false;
    }
    std::memset(block, 0, bytes);
    mObjectSize = sizeof(T);
    mPoolEntries = entries;
    pPoolBase = block;
    CreateStack();
    return true;
}

template <class T>
void ObjectPool<T>::DumpPoolInfo(std::ostream& out) {
    out << "ObjectPool Info: "
        << "mPoolEntries: " << mPoolEntries
        << " pPoolBase: " << HexPrint(reinterpret_cast<uintptr_t>(pPoolBase), true)
        << " mObjectSize: " << mObjectSize << "\n";
    out << "Currently allocated: " << mAllocated << "\n";
    out << "Max allocated: " << mMaxAllocated << "\n";
    out << "Allocated from the heap: " << mAllocFromHeap << "\n";
    out << "\n";
}
