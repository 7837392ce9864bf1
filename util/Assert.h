// The fatal assertion reporters: the single end point of every broken invariant. Callers test the
// condition themselves and call a reporter only when it failed; a reporter hands the failure to the
// operating system and never returns. Callable from any task.
#pragma once

[[noreturn]] void reportUnaryAssertion(char const* file, int line, char const* function,
                                       char const* expression);

// `word` is "asserted to be ", `operatorText` the relation that failed (such as "==").
[[noreturn]] void reportBinaryAssertion(char const* file, int line, char const* function, char const* lhsText,
                                        unsigned long long lhsValue, char const* word,
                                        char const* operatorText, char const* rhsText,
                                        unsigned long long rhsValue);

[[noreturn]] void reportPtrAssertion(char const* file, int line, char const* function, char const* lhsText,
                                     void const* lhs, char const* word, char const* operatorText,
                                     char const* rhsText, void const* rhs);

// What a fatal report needs of the layers above the core runtime: halting the other tasks, the
// version texts and the uptime for its report block, stopping kernel event logging, keeping the
// reboot reason, and making the disks' caches safe. The system registers its host from a static
// constructor (system/); a report made before then leaves those steps out. Called on the failing
// task only.
class FatalReportHost {
  public:
    // Suspends every other task of the process and lists them.
    virtual void HaltAllTasks() = 0;
    // The firmware version, the build date and the uptime texts.
    virtual char const* Version() = 0;
    virtual char const* BuildDate() = 0;
    virtual char const* Uptime() = 0;
    virtual void StopKernelEventLogging() = 0;
    // Keeps the 256-byte reboot-reason record with the kernel side.
    virtual void StoreRebootReason(char const* record) = 0;
    // Flushes the write caches of all disks directly, bypassing the disk queues.
    virtual void FlushDisks() = 0;

  protected:
    ~FatalReportHost() = default;
};

// Registers the host every later report uses; the host must live until the process ends.
void setFatalReportHost(FatalReportHost* host);
