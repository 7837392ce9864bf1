// Names of the in-process named objects (semaphores, message queues, shared-data regions), one
// registry per kind. Internal to the platform; the registry's lock is taken before any object's.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/PlainMutex.h"

namespace platform {

class NameRegistry {
  public:
    NameRegistry() = default;
    NameRegistry(const NameRegistry&) = delete;
    NameRegistry& operator=(const NameRegistry&) = delete;

    // Takes the lock itself: the handle of `name`, or with OM_CREATE in `mode` a new object made
    // by create(), which answers its handle or 0. OM_EXCL refuses an existing name (EEXIST); a
    // missing name without OM_CREATE fails (ENOENT). Answers 0 on failure.
    template <class Create>
    uint64_t open(const char* name, int mode, int createFlag, int exclusiveFlag, Create create)
        EXCLUDES(mLock) {
        if (name == nullptr || *name == '\0') {
            errno = EINVAL;
            return 0;
        }
        PlainMutexHold g(mLock);
        uint64_t handle;
        if (find(name, &handle)) {
            if (mode & exclusiveFlag) {
                errno = EEXIST;
                return 0;
            }
            return handle;
        }
        if (!(mode & createFlag)) {
            errno = ENOENT;
            return 0;
        }
        handle = create();
        if (handle != 0) {
            add(name, handle);
        }
        return handle;
    }

    // Takes the lock itself: forgets `name`; false (ENOENT) when it was not there.
    bool unlink(const char* name) EXCLUDES(mLock) {
        PlainMutexHold g(mLock);
        if (name == nullptr || !remove(name)) {
            errno = ENOENT;
            return false;
        }
        return true;
    }

    // Takes the lock itself: removes `name` only while it still names `handle`.
    void removeIf(const std::string& name, uint64_t handle) EXCLUDES(mLock) {
        PlainMutexHold g(mLock);
        auto it = mNames.find(name);
        if (it != mNames.end() && it->second == handle) {
            mNames.erase(it);
        }
    }
    // Takes the lock itself: every handle that has a name.
    std::vector<uint64_t> handles() EXCLUDES(mLock) {
        PlainMutexHold g(mLock);
        std::vector<uint64_t> out;
        for (auto& [name, h] : mNames) {
            out.push_back(h);
        }
        return out;
    }

  private:
    bool find(const std::string& name, uint64_t* handle) const REQUIRES(mLock) {
        auto it = mNames.find(name);
        if (it == mNames.end()) {
            return false;
        }
        *handle = it->second;
        return true;
    }
    void add(const std::string& name, uint64_t handle) REQUIRES(mLock) { mNames[name] = handle; }
    bool remove(const std::string& name) REQUIRES(mLock) { return mNames.erase(name) != 0; }

    PlainMutex mLock;
    std::map<std::string, uint64_t> mNames GUARDED_BY(mLock);
};

}  // namespace platform
