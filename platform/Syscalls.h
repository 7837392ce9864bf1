// The kernel side's custom system calls. os::syscall dispatches by number to a registered handler;
// a simulated driver adds its calls with syscallRegister. Thread-safe; handlers may run on any task.
// An unknown number answers -1 with ENOSYS.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/Types.h"

// The numbers, and what each handler takes and answers (0 = success).
namespace sysno {
constexpr int kSetLunCount = 0x6900;         // (highest LUN number)
constexpr int kTransportState = 0x6901;      // (state, argument)
constexpr int kReboot = 0x6902;              // () ends the process with status 3
constexpr int kKernelEventLog = 0x6904;      // (0 off / non-zero on); nothing is logged here
constexpr int kWriteBufferRelease = 0x6905;  // (address, length)
constexpr int kTransportDump = 0x6906;       // ()
constexpr int kTransportCommand = 0x6907;    // (command)
constexpr int kSerialNumber = 0x6908;        // (char[256]) the unit's serial, NUL-terminated
constexpr int kSetLunSize = 0x6909;          // (LUN, high word of the highest LBA, low word)
constexpr int kRebootReasonStore = 0x690a;   // (const char[256]) kept in kernel/reboot-reason
constexpr int kRebootReasonRead = 0x690b;    // (char[256])
constexpr int kBatteryAtBoot = 0x690c;       // (u32*) 1 when the NVRAM battery was on at boot
constexpr int kParityPQ = 0x690e;            // hardware P+Q parity: not served (ENOSYS), the system
                                             // computes all its parity itself
constexpr int kParityXor = 0x6910;           // hardware chained XOR: not served either
constexpr int kPlatformIndex = 0x6911;       // (u32*) the platform index
constexpr int kLabMode = 0x6912;             // (u32*) the lab-mode flag
}  // namespace sysno

// One argument: any integer or pointer, carried at pointer width.
struct SyscallArg {
    uintptr_t value = 0;
    SyscallArg() = default;
    template <class T, class = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
    SyscallArg(T v) : value(uintptr_t(v)) {}
    SyscallArg(const volatile void* p) : value(reinterpret_cast<uintptr_t>(p)) {}
    SyscallArg(std::nullptr_t) {}
    template <class T>
    T* ptr() const {
        return reinterpret_cast<T*>(value);
    }
};

struct SyscallArgs {
    SyscallArg a[6];
};

// A handler answers the call's result; it validates its own arguments (a null pointer is EFAULT).
typedef int (*SyscallHandler)(const SyscallArgs& args);
// Registers (or replaces) the handler of `number`.
void syscallRegister(int number, SyscallHandler handler);

namespace os {

int syscall(int number, SyscallArg a1 = {}, SyscallArg a2 = {}, SyscallArg a3 = {}, SyscallArg a4 = {},
            SyscallArg a5 = {}, SyscallArg a6 = {});

}  // namespace os
