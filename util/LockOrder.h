// The lock family's side of the lock-order check (platform/LockOrder.h): each lock is checked under
// its name, from the moment a take has given the caller its hold until the release that ends it.
// The recursive lock and the plain mutexes are checked by the platform's mutex itself.
#pragma once

#include <string>

#include "platform/LockOrder.h"

namespace lockorder {

inline void took(void const* lock, char const* name) {
    if (on()) {
        acquired(lock, classOf(name));
    }
}

inline void took(void const* lock, std::string const& name) {
    took(lock, name.c_str());
}

inline void gave(void const* lock) {
    if (on()) {
        released(lock);
    }
}

inline void handedOver(void const* lock, TASK_ID from) {
    if (on()) {
        adopted(lock, from);
    }
}

inline void gone(void const* lock) {
    if (on()) {
        forgotten(lock);
    }
}

}  // namespace lockorder
