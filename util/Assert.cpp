/*
 * Turns a failed check into one final report. The three reporters format a first line and a
 * shorter record text into a Failure and hand it to report(), which does not return. Order matters
 * there: the other tasks are halted first, then the failure is printed and the reboot reason kept,
 * and only then do the diagnostics run. Without a registered host, the steps that need it are
 * skipped and its texts print empty.
 */
#include "util/Assert.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "platform/Clock.h"
#include "platform/Fatal.h"
#include "platform/Tasks.h"
#include "util/Diagnostics.h"
#include "util/LocalTime.h"
#include "util/LockObjectBase.h"

namespace {

constexpr int kReportPriority = 90;
constexpr size_t kRecordBytes = 256;
constexpr size_t kStampBytes = 15;        // "%Y%m%d %H:%M " exactly
constexpr size_t kRecordTextBytes = 241;  // at most 240 characters and a zero

char const* const kStars63 = "***************************************************************";

std::atomic<FatalReportHost*> registeredHost{nullptr};

char const* orEmpty(char const* text) {
    return text != nullptr ? text : "";
}

// One report: the reporters differ only in the first line and in the reboot-reason text.
struct Failure {
    char const* file;
    int line;
    char const* function;
    std::string firstLine;   // "Assertion failed: ...\n"
    std::string recordText;  // "Assert@file:line ..."
};

// Formats twice: the first pass only measures, the second writes. The first uses up args, hence
// the copy. On a formatting error the length is negative and the text comes out empty.
std::string formatted(char const* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(char const* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int const length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size_t(length > 0 ? length : 0), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

void printReportBlock(Failure const& failure, std::time_t now, FatalReportHost* host) {
    TASK_ID const self = taskIdSelf();
    char const* const name = taskName(self);
    std::printf("%s\n%s\n", kStars63, kStars63);
    std::printf("%s", failure.firstLine.c_str());
    // The id goes through uint32_t so that a negative or wider one still prints as eight digits.
    std::printf(
        "  Failed at:\n  File       : %s\n  Line number: %d\n  Function   : %s\n  Thread     : 0x%8.8lx "
        "(%s)\n"
        "  KOV version: %s\n  Build date : %s\n  Uptime     : %s\n  Time now   : %s\n\n",
        failure.file, failure.line, failure.function, static_cast<unsigned long>(static_cast<uint32_t>(self)),
        name != nullptr ? name : "", host ? orEmpty(host->Version()) : "",
        host ? orEmpty(host->BuildDate()) : "", host ? orEmpty(host->Uptime()) : "", os::ctime(&now));
    std::printf("%s\n%s\n", kStars63, kStars63);
}

void printHints() {
    char const* const name = taskName(0);
    std::printf("\nIf there is no output beyond this point, try doing 'rtpc <rtpId>'\n");
    std::printf(
        "If this doesn't complete, you will need to see what threads are blocking\nthis thread using 'tw %s' "
        "and "
        "then use 'tr <threadName>' to resume that thread\n\n",
        name != nullptr ? name : "");
    std::fflush(stdout);
}

// The 256-byte record kept with the kernel side: blanks, the time, the failure, a zero at the end.
void storeRebootReason(Failure const& failure, FatalReportHost* host) {
    char record[kRecordBytes];
    std::memset(record, ' ', sizeof record);
    std::string const stamp = formatLocalTimeNow("%Y%m%d %H:%M ");
    // A shorter stamp leaves blanks and a longer one is cut, so the text starts at byte 15 either
    // way.
    std::memcpy(record, stamp.data(), std::min(stamp.size(), kStampBytes));
    // Fills from byte 15 on, cutting the text at 240 characters. A 20-character text ends with a
    // zero at byte 35, and the blanks after it stay up to byte 254.
    std::snprintf(record + kStampBytes, kRecordTextBytes, "%s", failure.recordText.c_str());
    record[kRecordBytes - 1] = '\0';
    if (host != nullptr) {
        host->StoreRebootReason(record);
    }
}

void printSecondaryBanner() {
    std::string const stars(101, '*');
    std::cout << stars << std::endl << stars << std::endl;
    std::cout << "*** Secondary ASSERT failure generating diags - scroll up to start of diags see original "
                 "failure. ***"
              << std::endl;
    std::cout << stars << std::endl << stars << std::endl;
}

[[noreturn]] void report(Failure const& failure) {
    fatalBegin();
    FatalReportHost* const host = registeredHost.load();
    taskPrioritySet(0, kReportPriority);
    if (host != nullptr) {
        host->HaltAllTasks();
    }
    // Read before this report starts its own diagnostics, so true means that an earlier run was
    // under way.
    bool const secondary = DiagnosticsManager::GetInstance()->m_inProgress;
    // A task suspended above cannot release a lock it holds, so waiting for one from here on would
    // never end.
    LockObjectBase::bypass = true;
    std::time_t const now = os::time(nullptr);

    printReportBlock(failure, now, host);
    printHints();
    if (host != nullptr) {
        host->StopKernelEventLogging();
    }
    // Kept before the diagnostics, so a failure while they run finds the reason already handed
    // over.
    storeRebootReason(failure, host);

    std::cout.flush();
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(std::cout);
    std::cout.flush();

    printReportBlock(failure, now, host);
    std::fflush(stdout);
    // A secondary failure gets the banner in place of the disk flush.
    if (secondary) {
        printSecondaryBanner();
    } else if (host != nullptr) {
        host->FlushDisks();
    }

    REG_SET registers;
    // If the registers cannot be saved, a null pointer is passed and not an uninitialised set.
    bool const saved = saveRegs(&registers) == OK;
    edrErrorInject(EDR_FACILITY_RTP_FATAL, __FILE__, __LINE__, saved ? &registers : nullptr, nullptr,
                   nullptr);
}

}  // namespace

void setFatalReportHost(FatalReportHost* host) {
    registeredHost.store(host);
}

// The expression is passed as a %s argument, so a percent sign in it, as in `a % b == 0`, prints
// as it stands.
void reportUnaryAssertion(char const* file, int line, char const* function, char const* expression) {
    report({file, line, function, formatted("Assertion failed: %s\n", expression),
            formatted("Assert@%s:%d '%s'", file, line, expression)});
}

void reportBinaryAssertion(char const* file, int line, char const* function, char const* lhsText,
                           unsigned long long lhsValue, char const* word, char const* operatorText,
                           char const* rhsText, unsigned long long rhsValue) {
    report({file, line, function,
            formatted("Assertion failed: %s (%llu) %s %s %s (%llu)\n", lhsText, lhsValue, word, operatorText,
                      rhsText, rhsValue),
            formatted("Assert@%s:%d %llu %s %llu", file, line, lhsValue, operatorText, rhsValue)});
}

void reportPtrAssertion(char const* file, int line, char const* function, char const* lhsText,
                        void const* lhs, char const* word, char const* operatorText, char const* rhsText,
                        void const* rhs) {
    auto const value = [](void const* p) {
        // Eight digits are the minimum width: 0x1000 prints as 0x00001000.
        return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
    };
    report(
        {file, line, function,
         formatted("Assertion failed: %s (0x%8.8lx) %s %s %s (0x%8.8lx)\n", lhsText, value(lhs), word,
                   operatorText, rhsText, value(rhs)),
         formatted("Assert@%s:%d 0x%8.8lx %s 0x%8.8lx", file, line, value(lhs), operatorText, value(rhs))});
}
