// One kind of validated, optionally named in-process object (semaphores, message queues): its
// handle table, its names, and the calls every kind answers alike. Internal to the platform.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/HandleTable.h"
#include "platform/NameRegistry.h"
#include "platform/Types.h"

namespace platform {

// Obj needs what HandleTable asks, and std::string name GUARDED_BY(lock) (empty when unnamed).
template <class Obj, unsigned Tag, class Id>
class ObjectKind {
  public:
    static uint64_t handleOf(Id id) { return uint64_t(reinterpret_cast<uintptr_t>(id)); }
    static Id idOf(uint64_t handle) { return reinterpret_cast<Id>(uintptr_t(handle)); }

    // A fresh object, locked by the caller's guard, with its id; null (ENOSPC) when full.
    Obj* create(std::unique_lock<PlainMutex>& guard, Id* id) {
        uint64_t handle;
        Obj* obj = mTable.create(guard, &handle);
        if (obj == nullptr) {
            errno = ENOSPC;
            return nullptr;
        }
        *id = idOf(handle);
        return obj;
    }

    // The live object behind `id`, locked through `guard`; null (S_objLib_OBJ_ID_ERROR) otherwise.
    Obj* lookup(Id id, std::unique_lock<PlainMutex>& guard) {
        Obj* obj = mTable.lookup(handleOf(id), guard);
        if (obj == nullptr) {
            errno = S_objLib_OBJ_ID_ERROR;
        }
        return obj;
    }

    // The slot behind `id` without its lock (HandleTable::peek).
    Obj* peek(Id id) const { return mTable.peek(handleOf(id)); }
    static uint32_t generationOf(Id id) { return uint32_t((handleOf(id) >> 32) & 0xFFFFFF); }

    // The object named `name`, or with OM_CREATE a new one made by make(), which answers its id or
    // null. See NameRegistry::open for the errors.
    template <class Make>
    Id open(const char* name, int mode, Make make) {
        return idOf(mNames.open(name, mode, OM_CREATE, OM_EXCL, [&] { return handleOf(make()); }));
    }

    // Closing keeps the object; it only checks the id.
    STATUS close(Id id) {
        std::unique_lock<PlainMutex> g;
        return lookup(id, g) != nullptr ? OK : ERROR;
    }

    STATUS unlink(const char* name) { return mNames.unlink(name) ? OK : ERROR; }

    // Ends the object: under its lock it stops being live and end(obj, guard) wakes its waiters and
    // frees what it holds; then its name, if it still names it, and its slot are given back.
    template <class End>
    STATUS destroy(Id id, End end) {
        std::string name;
        {
            std::unique_lock<PlainMutex> g;
            Obj* obj = lookup(id, g);
            if (obj == nullptr) {
                return ERROR;
            }
            obj->lock.assertHeldBy(g);
            obj->live = false;
            end(obj, g);
            name.swap(obj->name);
        }
        if (!name.empty()) {
            mNames.removeIf(name, handleOf(id));
        }
        mTable.recycle(handleOf(id));
        return OK;
    }

    // Deletes every named object through the kind's own delete call.
    void deleteNamed(STATUS (*deleteOne)(Id)) {
        for (uint64_t handle : mNames.handles()) {
            deleteOne(idOf(handle));
        }
    }

  private:
    HandleTable<Obj, Tag> mTable;
    NameRegistry mNames;
};

}  // namespace platform
