/*
 * Keeps one process-wide map from call number to handler; syscallRegister fills it, and
 * os::syscall looks a number up and runs the handler on the caller's own thread.
 */
#include "platform/Syscalls.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/PlainMutex.h"
#include "platform/TaskInternal.h"

namespace platform {
namespace {

struct SyscallTable {
    PlainMutex lock;
    std::map<int, SyscallHandler> handlers GUARDED_BY(lock);
};

SyscallTable& table() {
    static auto* t = new SyscallTable;
    return *t;
}

}  // namespace
}  // namespace platform

void syscallRegister(int number, SyscallHandler handler) {
    auto& t = platform::table();
    PlainMutexHold g(t.lock);
    t.handlers[number] = handler;
}

namespace os {

int syscall(int number, SyscallArg a1, SyscallArg a2, SyscallArg a3, SyscallArg a4, SyscallArg a5,
            SyscallArg a6) {
    platform::taskCheckpoint();
    SyscallHandler handler = nullptr;
    {
        // The lock covers the lookup alone and is free again when the handler runs, so a handler
        // may itself make system calls or register others.
        auto& t = platform::table();
        PlainMutexHold g(t.lock);
        auto it = t.handlers.find(number);
        if (it != t.handlers.end()) {
            handler = it->second;
        }
    }
    if (handler == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return handler(SyscallArgs{{a1, a2, a3, a4, a5, a6}});
}

}  // namespace os
