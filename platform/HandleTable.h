// Validated handles for platform objects. Objects live in chunks that are never freed, so a stale
// handle is always safe to look at: it fails the generation check. Internal to the platform.
//
// A handle is tag << 56 | generation << 32 | (index + 1); the object's own lock guards its
// generation and its live flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/PlainMutex.h"

namespace platform {

// Obj needs: PlainMutex lock; uint32_t generation and bool live, both GUARDED_BY(lock). The
// object comes back locked in the caller's unique_lock, a hold the analysis cannot follow: the
// caller says obj->lock.assertHeldBy(guard) before it touches the object.
template <class Obj, unsigned Tag>
class HandleTable {
  public:
    static constexpr size_t kChunk = 1024;
    static constexpr size_t kMaxChunks = 4096;  // about four million objects

    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A fresh object, locked by the caller's guard, with its new handle; null when full.
    Obj* create(std::unique_lock<PlainMutex>& guard, uint64_t* handle) EXCLUDES(mLock) {
        uint32_t index;
        {
            PlainMutexHold g(mLock);
            if (!mFree.empty()) {
                index = mFree.front();
                mFree.pop_front();
            } else {
                if (mCount == kChunk * kMaxChunks) {
                    return nullptr;
                }
                index = mCount;
                if (index % kChunk == 0) {
                    mChunks[index / kChunk].store(new Obj[kChunk], std::memory_order_release);
                }
                mCount = index + 1;
            }
        }
        Obj* obj = at(index);
        guard = std::unique_lock<PlainMutex>(obj->lock);
        obj->lock.assertHeldBy(guard);
        obj->generation = (obj->generation + 1) & 0xFFFFFF;
        if (obj->generation == 0) {
            obj->generation = 1;
        }
        obj->live = true;
        *handle = (uint64_t(Tag) << 56) | (uint64_t(obj->generation) << 32) | (uint64_t(index) + 1);
        return obj;
    }

    // The live object behind `handle`, locked through `guard`, or null.
    Obj* lookup(uint64_t handle, std::unique_lock<PlainMutex>& guard) {
        Obj* obj = peek(handle);
        if (obj == nullptr) {
            return nullptr;
        }
        guard = std::unique_lock<PlainMutex>(obj->lock);
        obj->lock.assertHeldBy(guard);
        if (!obj->live || obj->generation != uint32_t((handle >> 32) & 0xFFFFFF)) {
            guard.unlock();
            return nullptr;
        }
        return obj;
    }

    // The object a well-formed `handle` names, unlocked and maybe not (or no longer) the one it
    // named: for a caller that checks the generation itself in a word of the object's. Null when
    // the handle names no slot.
    Obj* peek(uint64_t handle) const {
        if ((handle >> 56) != Tag) {
            return nullptr;
        }
        uint64_t low = handle & 0xFFFFFFFF;
        if (low == 0 || low > kChunk * kMaxChunks) {
            return nullptr;
        }
        uint32_t index = uint32_t(low - 1);
        Obj* chunk = mChunks[index / kChunk].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk[index % kChunk];
    }

    // Returns a deleted object's slot (its live flag already cleared) for reuse, oldest first.
    void recycle(uint64_t handle) EXCLUDES(mLock) {
        PlainMutexHold g(mLock);
        mFree.push_back(uint32_t((handle & 0xFFFFFFFF) - 1));
    }

  private:
    Obj* at(uint32_t index) {
        return &mChunks[index / kChunk].load(std::memory_order_acquire)[index % kChunk];
    }

    PlainMutex mLock;  // also serialises chunk creation
    std::deque<uint32_t> mFree GUARDED_BY(mLock);
    uint32_t mCount GUARDED_BY(mLock) = 0;
    std::atomic<Obj*> mChunks[kMaxChunks] = {};
};

}  // namespace platform
