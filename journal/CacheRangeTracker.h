// The range-cache base, in the least form that memory-pool eviction and the zone metadata's
// clients need: a cache with its lock and element size, cached ranges that live in a set's splay
// tree, on the cache's list of ranges and on their pool's least-recently-used list, and the
// client's locked view of a range (CacheTrackerObject) through LockAndLookupRange, WriteRange and
// UnlockRange. The cache's lock guards its trees and lists; a range's own lock guards its data; the
// LRU fields are the pool's (MemoryPool::LRU). In this form a view holds no cached range: a lookup
// reads the whole range from the subclass's backing store into a window of its own, a write hands
// it straight back, and one range lock per cache serialises the views from lookup to unlock.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "ObjectPool.h"
#include "util/DataWindow.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/StatusCode.h"
#include "util/dList.h"

class DataStore;
class IOTracker;
class MemoryPool;
class Mutex;

// A client's locked view of [mRangeBase, mRangeBase + mLen) of one set: its data in mWindow, one
// element after another. Made by LockAndLookupRange, ended by UnlockRange; it belongs to the task
// that locked it.
class CacheTrackerObject : public ObjectPool<CacheTrackerObject> {
  public:
    CacheTrackerObject(uint32_t set, uint64_t lba, uint32_t count, IOTracker& iot);
    CacheTrackerObject(CacheTrackerObject const&) = delete;
    CacheTrackerObject& operator=(CacheTrackerObject const&) = delete;

    uint64_t mRangeBase;
    uint32_t mLen;
    uint32_t mSet;
    IOTracker* pIOTracker;
    DataWindow mWindow;
};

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
    virtual ~CacheRangeTracker();

    // Bytes per cached element: 512 in every cache.
    virtual uint32_t GetElementSize() { return 512; }

    // Locks count elements of the set from firstSector on for the calling task and makes them
    // present; range is the locked view. The backing store's failure (nothing locked then), or
    // InternalError for an empty or overflowing range. `flags` is not used.
    StatusCode LockAndLookupRange(unsigned long set, unsigned long long firstSector, unsigned long count,
                                  CacheTrackerObject*& range, IOTracker& iot, unsigned long flags);
    // Writes the view's data back to the set; the backing store's status. The view stays locked.
    StatusCode WriteRange(CacheTrackerObject& range, IOTracker& iot);
    // Ends a view made by LockAndLookupRange (the object is gone afterwards).
    void UnlockRange(CacheTrackerObject& range);

    // Compares every clean cached range with a fresh read from the backing store and prints what
    // it finds (in detail when verbose): Success, or the first failed read or a difference. This
    // form keeps no range cached between views, so it has nothing to compare.
    StatusCode internalConsistencyCheck(std::ostream& out, bool verbose);

    LockObject mLock;

  protected:
    // The backing store of this form: reads [lba, lba + count) of the set into `window` (count
    // elements long), or writes the view back. The base reads zeros and writes nothing; Success.
    virtual StatusCode ReadRangeNotPresent(uint32_t set, uint64_t lba, uint32_t count, DataWindow& window,
                                           IOTracker& iot);
    virtual StatusCode WriteBackRange(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                                      IOTracker& iot);

  private:
    Mutex* mRangeLock;  // held from a lookup to its unlock
};

// Splays the set's tree at `start`, then unlinks the range [start, end) from it; the root names the
// rest. A range that is not in the tree is reported on the cache error trace and is fatal.
void eraseAndSplay(CacheRangeTracker::CacheRangeObject*& root, unsigned long long start,
                   unsigned long long end);
