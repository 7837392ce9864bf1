// The console commands "metacheck" (the internal or external metadata consistency checks, of every
// module or of one) and "wv" (kernel event logging on or off). The checks report on the console
// trace, not on the command's stream.
#include <ostream>

#include "platform/Tasks.h"
#include "services/Debug.h"
#include "system/DebugCommands.h"
#include "system/SystemManager.h"
#include "util/Trace.h"

namespace {

using debugcmd::begins;
using debugcmd::equals;

// Set around the external check only; in VxWorks a larger number is a less urgent priority.
constexpr int kExternalCheckPriority = 120;

char const* const kExternalModules[] = {"dpm", "rm", "zm", "zoit", "cm", "catm"};
char const* const kInternalOnlyModules[] = {"hlbat", "zmdt", "rmdt", "dlbat"};

// The six external names are accepted for both kinds of check, the other four only for an internal
// one, so "hlbat" with "ext" ends in the usage text.
bool knownModule(char const* name, bool internal) {
    for (char const* module : kExternalModules) {
        if (equals(name, module)) {
            return true;
        }
    }
    if (internal) {
        for (char const* module : kInternalOnlyModules) {
            if (equals(name, module)) {
                return true;
            }
        }
    }
    return false;
}

int metacheckUsage(std::ostream& out) {
    out << "Usage:\n"
        << "metacheck int|ext [module] [verbose]\n"
        << "Use 'int' to perform a quick internal metadata check" << std::endl
        << "or 'ext' to perform a more extensive external metadata check" << std::endl
        << "'module' can be dpm,rm,zm,zoit,cm,catm for external metadata check" << std::endl
        << "'for internal check module' can additionally include hlbat,zmdt,rmdt,dlbat" << std::endl
        << "Specify 'verbose' to display differences in detail" << std::endl;
    // Handed back so that a caller can print the usage and fail in one return statement.
    return -1;
}

// The external check at the check priority, the task's own restored afterwards.
bool runExternalCheck(std::ostream& stream, char const* module) {
    int priority = 0;
    // Task id 0 stands for the calling task, here the one running the command.
    taskPriorityGet(0, &priority);
    taskPrioritySet(0, kExternalCheckPriority);
    bool const passed = DebugClass::GetInstance()->extConsistencyCheck(stream, false, module);
    taskPrioritySet(0, priority);
    return passed;
}

}  // namespace

int MetaCheckCommandhandler(int argc, char** argv, std::ostream& out) {
    if (argc < 2 || argc > 4) {
        return metacheckUsage(out);
    }
    bool const internal = begins(argv[1], "int");
    if (!internal && !begins(argv[1], "ext")) {
        return metacheckUsage(out);
    }
    char const* module = nullptr;
    bool verbose = false;
    // A single extra word is either the module or the option, and the option is tried first:
    // "metacheck int verbose" leaves module null and turns verbose on, "metacheck int rm" sets
    // module to "rm".
    if (argc == 3) {
        verbose = begins(argv[2], "verbose");
        module = verbose ? nullptr : argv[2];
    } else if (argc == 4) {
        if (!begins(argv[3], "verbose")) {
            return metacheckUsage(out);
        }
        module = argv[2];
        verbose = true;
    }
    // A null module means every module and is not looked up.
    if (module != nullptr && !knownModule(module, internal)) {
        return metacheckUsage(out);
    }
    if (module != nullptr) {
        coutTrace << "Running " << (internal ? "internal " : "external ") << "metacheck on module " << module
                  << " only" << std::endl;
    }
    // A local std::ostream on the trace's buffer: the text lands in the trace, while format flags
    // set during the checks stay with this object.
    std::ostream stream(coutTrace.rdbuf());
    bool const passed = internal ? DebugClass::GetInstance()->intConsistencyCheck(stream, verbose, module)
                                 : runExternalCheck(stream, module);
    stream << (passed ? "All checks passed." : "One or more checks failed.") << std::endl;
    // 0 says only that a check ran; whether it passed is in the line just printed.
    return 0;
}

int WVCommandhandler(int argc, char** argv, std::ostream& out) {
    bool start = false;
    // The argument is looked at only when there is exactly one. With none or several, start stays
    // false and the logging is switched off.
    if (argc == 2) {
        start = begins(argv[1], "start");
        if (!start && !begins(argv[1], "stop")) {
            out << "Usage:\n"
                << "wv start|stop\n"
                << "Use 'start' to start WindView event logging" << std::endl
                << "or 'stop' to stop WindView event logging" << std::endl;
            return -1;
        }
    }
    SystemManager::GetInstance()->ControlWvLogging(start ? 1 : 0);
    out << (start ? "Windview logging started" : "Windview logging stopped") << std::endl;
    return 0;
}
