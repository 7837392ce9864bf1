// The range-cache base, in the least form that memory-pool eviction needs: a cache with its lock
// and element size, and cached ranges that live in a set's splay tree, on the cache's list of
// ranges and on their pool's least-recently-used list. The cache's lock guards its trees and
// lists; a range's own lock guards its data; the LRU fields are the pool's (MemoryPool::LRU).
#pragma once

#include <cstdint>

#include "ObjectPool.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/dList.h"

class DataStore;
class MemoryPool;

class CacheRangeTracker {
  public:
    // One cached range [mStart, mStart + mLength) of a set, its data in one store.
    class CacheRangeObject : public dNode, public ObjectPool<CacheRangeObject> {
      public:
        // The range's place on its pool's LRU list.
        class DL_CRO_NODE : public dNode {
          public:
            dList<CacheRangeObject>::iterator mCRO;  // the range holding this node
            bool active = false;                     // on an LRU list
        };

        // A range of `tracker` holding the caller's reference on `store` (which it gives back when
        // it goes), appended to `ranges` and put into the set's tree at `root`. Requires the
        // cache's lock held exclusively.
        CacheRangeObject(CacheRangeTracker& tracker, CacheRangeObject*& root, dList<CacheRangeObject>& ranges,
                         uint64_t start, uint32_t length, DataStore* store, MemoryPool* pool);
        CacheRangeObject(CacheRangeObject const&) = delete;
        CacheRangeObject& operator=(CacheRangeObject const&) = delete;
        // Leaves its pool's LRU list when still on it and gives its store reference back. The
        // range must be off its tree and its list already.
        ~CacheRangeObject() override;

        uint64_t End() const { return mStart + mLength; }

        CacheRangeObject* pLeft = nullptr;  // the set's splay tree, ordered by start
        CacheRangeObject* pRight = nullptr;
        uint64_t mStart;
        uint32_t mLength;
        DataStore* pStore;
        uint32_t mDirtyCount = 0;
        DL_CRO_NODE mLRUNode;
        MemoryPool* pMemoryPool;
        CacheRangeObject*& rRoot;
        dList<CacheRangeObject>* pList;
        CacheRangeTracker* pTracker;
        ExtendingLockObject mLock;
    };

    // A cache whose lock is named `lockName`.
    explicit CacheRangeTracker(char const* lockName);
    CacheRangeTracker(CacheRangeTracker const&) = delete;
    CacheRangeTracker& operator=(CacheRangeTracker const&) = delete;
    virtual ~CacheRangeTracker() = default;

    // Bytes per cached element: 512 in every cache.
    virtual uint32_t GetElementSize() { return 512; }

    LockObject mLock;
};

// Splays the set's tree at `start`, then unlinks the range [start, end) from it; the root names the
// rest. A range that is not in the tree is reported on the cache error trace and is fatal.
void eraseAndSplay(CacheRangeTracker::CacheRangeObject*& root, unsigned long long start,
                   unsigned long long end);
