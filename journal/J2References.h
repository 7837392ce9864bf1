// The journal image's run-time references: the 32-bit words in place of the pointers to cache views
// (a record's clid) and to lists of extra views (a set's extraClids) that a commit stores and the
// spill or the cleanse turns back into the objects. A reference lives from the commit that makes it
// to the spill or cleanse that takes it; after a restart the image's references are never followed.
// 0 stands for none. Any task may use it: commits add, up to four spill workers take at once, all
// under the table's own mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "util/PlainMutex.h"

template <class T>
class J2References {
  public:
    J2References() = default;
    J2References(J2References const&) = delete;
    J2References& operator=(J2References const&) = delete;

    // A new reference to `object`; 0 for null.
    uint32_t add(T* object) {
        if (object == nullptr) {
            return 0;
        }
        PlainMutexHold hold(mLock);
        if (mFree.empty()) {
            mObjects.push_back(object);
            return uint32_t(mObjects.size());
        }
        uint32_t const reference = mFree.back();
        mFree.pop_back();
        mObjects[reference - 1] = object;
        return reference;
    }

    // The object behind the reference, which is ended; null for 0 or a reference not live (one of
    // an earlier run).
    T* take(uint32_t reference) {
        PlainMutexHold hold(mLock);
        if (reference == 0 || reference > mObjects.size() || mObjects[reference - 1] == nullptr) {
            return nullptr;
        }
        T* const object = mObjects[reference - 1];
        mObjects[reference - 1] = nullptr;
        mFree.push_back(reference);
        return object;
    }

    // The object behind a live reference, which stays live; null as take answers it.
    T* peek(uint32_t reference) const {
        PlainMutexHold hold(mLock);
        if (reference == 0 || reference > mObjects.size()) {
            return nullptr;
        }
        return mObjects[reference - 1];
    }
    // References live now.
    size_t live() const {
        PlainMutexHold hold(mLock);
        return mObjects.size() - mFree.size();
    }

    // Forgets every reference (the journal starting over on a new image).
    void clear() {
        PlainMutexHold hold(mLock);
        mObjects.clear();
        mFree.clear();
    }

  private:
    mutable PlainMutex mLock;
    std::vector<T*> mObjects GUARDED_BY(mLock);  // index + 1 is the reference; null for a free one
    std::vector<uint32_t> mFree GUARDED_BY(mLock);
};
