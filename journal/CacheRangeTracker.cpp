#include "journal/CacheRangeTracker.h"

#include <cstdint>
#include <ostream>

#include "journal/IOTracker.h"
#include "journal/MemoryPoolLRU.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/Mutex.h"
#include "util/Traces.h"

using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

namespace {

// Top-down splay: brings the range starting at `key`, or the last range met on the way to it, to
// the root of the tree at `t`, and answers the new root.
CacheRangeObject* splay(CacheRangeObject* t, uint64_t key) {
    if (t == nullptr) {
        return nullptr;
    }
    CacheRangeObject* leftRoot = nullptr;  // ranges below key, built up along their right spine
    CacheRangeObject** leftHook = &leftRoot;
    CacheRangeObject* rightRoot = nullptr;  // ranges above key, along their left spine
    CacheRangeObject** rightHook = &rightRoot;
    for (;;) {
        if (key < t->mStart) {
            if (t->pLeft != nullptr && key < t->pLeft->mStart) {
                CacheRangeObject* child = t->pLeft;
                t->pLeft = child->pRight;
                child->pRight = t;
                t = child;
            }
            if (t->pLeft == nullptr) {
                break;
            }
            *rightHook = t;
            rightHook = &t->pLeft;
            t = t->pLeft;
        } else if (key > t->mStart) {
            if (t->pRight != nullptr && key > t->pRight->mStart) {
                CacheRangeObject* child = t->pRight;
                t->pRight = child->pLeft;
                child->pLeft = t;
                t = child;
            }
            if (t->pRight == nullptr) {
                break;
            }
            *leftHook = t;
            leftHook = &t->pRight;
            t = t->pRight;
        } else {
            break;
        }
    }
    *leftHook = t->pLeft;
    *rightHook = t->pRight;
    t->pLeft = leftRoot;
    t->pRight = rightRoot;
    return t;
}

void insertAndSplay(CacheRangeObject*& root, CacheRangeObject& range) {
    if (root == nullptr) {
        root = &range;
        return;
    }
    CacheRangeObject* const top = splay(root, range.mStart);
    if (range.mStart < top->mStart) {
        range.pLeft = top->pLeft;
        range.pRight = top;
        top->pLeft = nullptr;
    } else {
        range.pRight = top->pRight;
        range.pLeft = top;
        top->pRight = nullptr;
    }
    root = &range;
}

}  // namespace

CacheRangeObject::CacheRangeObject(CacheRangeTracker& tracker, CacheRangeObject*& root,
                                   dList<CacheRangeObject>& ranges, uint64_t start, uint32_t length,
                                   DataStore* store, MemoryPool* pool)
    : mStart(start),
      mLength(length),
      pStore(store),
      pMemoryPool(pool),
      rRoot(root),
      pList(&ranges),
      pTracker(&tracker),
      mLock("", 0) {
    mLRUNode.mCRO = ranges.insert(ranges.end(), *this);
    insertAndSplay(root, *this);
}

CacheRangeObject::~CacheRangeObject() {
    if (mLRUNode.active) {
        MemoryPool::LRU::Of(*pMemoryPool).RemoveFromLRU(*this);
    }
    if (pStore != nullptr) {
        pStore->DecRef();
    }
}

CacheRangeTracker::CacheRangeTracker(char const* lockName) : mLock(lockName, 0), mRangeLock(new Mutex) {}

CacheRangeTracker::~CacheRangeTracker() {
    delete mRangeLock;
}

CacheTrackerObject::CacheTrackerObject(uint32_t set, uint64_t lba, uint32_t count, IOTracker& iot)
    : mRangeBase(lba), mLen(count), mSet(set), pIOTracker(&iot) {}

StatusCode CacheRangeTracker::LockAndLookupRange(unsigned long set, unsigned long long firstSector,
                                                 unsigned long count, CacheTrackerObject*& range,
                                                 IOTracker& iot, unsigned long /*flags*/) {
    range = nullptr;
    if (count == 0 || count > UINT32_MAX || firstSector + count < firstSector) {
        return StatusCode::InternalError;
    }
    mRangeLock->Lock();
    auto* view = new CacheTrackerObject(uint32_t(set), firstSector, uint32_t(count), iot);
    unsigned long const element = GetElementSize();
    auto* store = new DataStore(count, element);
    view->mWindow.add(*store, 0, count * element);
    store->DecRef();
    StatusCode const status = ReadRangeNotPresent(view->mSet, firstSector, view->mLen, view->mWindow, iot);
    if (status != StatusCode::Success) {
        delete view;
        mRangeLock->Unlock();
        return status;
    }
    range = view;
    return StatusCode::Success;
}

StatusCode CacheRangeTracker::WriteRange(CacheTrackerObject& range, IOTracker& iot) {
    return WriteBackRange(range.mSet, range.mRangeBase, range.mLen, range, iot);
}

void CacheRangeTracker::UnlockRange(CacheTrackerObject& range) {
    delete &range;
    mRangeLock->Unlock();
}

StatusCode CacheRangeTracker::internalConsistencyCheck(std::ostream&, bool) {
    return StatusCode::Success;  // no set holds a cached range in this form
}

StatusCode CacheRangeTracker::ReadRangeNotPresent(uint32_t, uint64_t, uint32_t, DataWindow& window,
                                                  IOTracker&) {
    window.ZeroInit();
    return StatusCode::Success;
}

StatusCode CacheRangeTracker::WriteBackRange(uint32_t, uint64_t, uint32_t, CacheTrackerObject&, IOTracker&) {
    return StatusCode::Success;
}

void eraseAndSplay(CacheRangeObject*& root, unsigned long long start, unsigned long long end) {
    CacheRangeObject* const top = splay(root, start);
    root = top;
    if (top == nullptr || top->mStart != start || top->End() != end) {
        tracef(cacheTraceErrorFlow,
               "%s:%u couldn't find range to delete [0x%8.8lx-0x%8.8lx) instead found %8.8lx "
               "[0x%8.8lx-0x%8.8lx IOT 0x%8.8lx)\n",
               __FILE__, static_cast<unsigned>(__LINE__), static_cast<unsigned long>(start),
               static_cast<unsigned long>(end), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(top)),
               static_cast<unsigned long>(top != nullptr ? top->mStart : 0),
               static_cast<unsigned long>(top != nullptr ? top->End() : 0),
               0ul);  // the transaction of the range: none is kept here yet
        cacheTraceErrorFlow.flush();
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");
    }
    if (top->pLeft == nullptr) {
        root = top->pRight;
    } else {
        // Splaying the left part at the highest key brings its greatest range up, with no right
        // child, so it takes the right part.
        CacheRangeObject* const left = splay(top->pLeft, UINT64_MAX);
        left->pRight = top->pRight;
        root = left;
    }
    top->pLeft = nullptr;
    top->pRight = nullptr;
}
