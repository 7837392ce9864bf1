/*
 * Keeps two tables of named failure points per object, one for API operations and one for disk
 * I/O, and decides at each consultation whether a point fires. A Kind record carries what differs
 * between the tables, so that declaring, listing, enabling and disabling share one body. Console
 * words go from injectCommand through the module registry to the owner's control, which changes a
 * point's mode and counts; consultations read and advance these under the same object lock. Points
 * are declared first and then consulted by their position in the table. The registry lock is taken
 * before an object's lock, not the other way round.
 */
#include "util/ErrorInjection/ErrorInjection.h"

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/IOTrackerBase.h"
#include "util/Traces.h"

// What tells the two kinds of points apart, in their data and in their messages.
struct ErrorInjection::Kind {
    // A pointer to member: `this->*kind.points` picks the object's API or I/O vector, so one
    // function serves both.
    std::vector<InjectionDetails*> ErrorInjection::*points;
    char const* vectorName;  // in the assertion texts
    char const* label;       // "API" or "IO"
    char const* command;     // the console command
    char const* unknownControl;
    bool api;
};

namespace {

ErrorInjection::Kind const kApi{&ErrorInjection::apiInjectionPoints,
                                "apiInjectionPoints",
                                "API",
                                "apiError",
                                "Unknown injection point control, use [each|after|until]",
                                true};
ErrorInjection::Kind const kIo{&ErrorInjection::ioInjectionPoints,
                               "ioInjectionPoints",
                               "IO",
                               "ioError",
                               "Unknown injection point control, use [each|after|until] <count>",
                               false};

char const* modeWord(uint32_t mode) {
    switch (mode) {
        case ErrorInjection::After:
            return "after ";
        case ErrorInjection::Until:
            return "until ";
        default:
            return "each ";
    }
}

// A decimal count of the console; 0 (or no number) counts as 1.
uint32_t countOf(char const* word) {
    // A word that does not start with a number also gives 1, as strtoul answers 0 for it. A 0 must
    // not get through: a firingsLeft of 0 would wrap to 0xFFFFFFFF at the next firing instead of
    // disabling the point.
    uint32_t const value = uint32_t(std::strtoul(word, nullptr, 10));
    return value == 0 ? 1 : value;
}

std::string const kRule(31, '=');

// The owners the console reaches, by module keyword, and which commands each answers.
struct Module {
    char const* keyword;
    bool api;
    bool io;
    ErrorInjection* owner;
};

// The set of keywords is fixed; an entry's owner stays null until an object registers under it.
struct ModuleRegistry {
    PlainMutex lock;
    Module modules[9] GUARDED_BY(lock) = {
        {"rm", true, true, nullptr},  {"zm", true, true, nullptr},   {"zt", true, false, nullptr},
        {"dpm", true, true, nullptr}, {"dis", true, true, nullptr},  {"dm", true, true, nullptr},
        {"cm", true, true, nullptr},  {"clt", true, false, nullptr}, {"catm", true, false, nullptr},
    };
};

ModuleRegistry& modules() {
    // Built on first use, so that owners in static storage can register in any order of
    // construction, and never deleted, so that their destructors can still reach it at exit.
    static ModuleRegistry* const instance = new ModuleRegistry;
    return *instance;
}

int injectCommand(ErrorInjection::Kind const& kind, int argc, char** argv, std::ostream& out) {
    if (argc < 2 || (argc == 2 && std::strcmp(argv[1], "list") != 0)) {
        out << (kind.api ? "apiErrorInjectCommand" : "ioErrorInjectCommand")
            << " called with invalid parameters ...\n";
        return -1;
    }
    if (argc == 2) {
        out << (kind.api ? "apiError injection modules are: rm zm dpm dis dm cm clt catm"
                         : "ioError injection modules are: rm zm dpm dis dm cm")
            << "\n";
        return 0;
    }
    ModuleRegistry& r = modules();
    // Held through the owner's whole command: the owner's destructor needs this lock before it
    // frees the points, so the owner cannot go away midway. The owner takes its own lock inside
    // this one, so code that holds an object's lock must not enter the registry, or two tasks
    // could deadlock.
    PlainMutexHold hold(r.lock);
    for (Module const& module : r.modules) {
        // A keyword that has no owner or does not answer this command ends in the unknown manager
        // message: `ioError zt list` does so even when zt is registered.
        if (module.owner != nullptr && (kind.api ? module.api : module.io) &&
            std::strcmp(module.keyword, argv[1]) == 0) {
            if (kind.api) {
                // the point reports a bad argument on out
                (void)module.owner->enableAPIInjectionPoint(argv[1], argc - 2, argv + 2, out);
            } else {
                // the point reports a bad argument on out
                (void)module.owner->enableIOInjectionPoint(argv[1], argc - 2, argv + 2, out);
            }
            return 0;
        }
    }
    out << "Error: Unknown manager: " << argv[1] << "\n";
    return 0;
}

}  // namespace

ErrorInjection::~ErrorInjection() {
    {
        // Leaves the registry first, so that no console command finds the object while its points
        // are freed. Only entries that still name this object are cleared; a keyword taken over by
        // another object keeps its new owner.
        ModuleRegistry& r = modules();
        PlainMutexHold hold(r.lock);
        for (Module& module : r.modules) {
            if (module.owner == this) {
                module.owner = nullptr;
            }
        }
    }
    // Nothing here waits for consulting tasks, so they must be done with the object before it is
    // destroyed.
    for (InjectionDetails* point : apiInjectionPoints) {
        delete point;
    }
    for (InjectionDetails* point : ioInjectionPoints) {
        delete point;
    }
}

Trace& ErrorInjection::getTrace() {
    return injectionTrace;
}

void ErrorInjection::RegisterModule(char const* keyword) {
    ModuleRegistry& r = modules();
    PlainMutexHold hold(r.lock);
    for (Module& module : r.modules) {
        if (std::strcmp(module.keyword, keyword) == 0) {
            module.owner = this;
        }
    }
}

void ErrorInjection::declare(Kind const& kind, char const* name, unsigned long num, char const* description) {
    std::vector<InjectionDetails*>& points = this->*kind.points;
    // The number is the index by which consultations find the point: after two declarations the
    // next must pass 2.
    if (num != points.size()) {
        reportBinaryAssertion(
            "ErrorInjection", __LINE__, kind.api ? "declareAPIInjectionPoint" : "declareIOInjectionPoint",
            "num", num, "asserted to be ",
            "==", kind.api ? "apiInjectionPoints.size()" : "ioInjectionPoints.size()", points.size());
    }
    // The console acts on the first point whose name matches, so a second one of the same name
    // could not be reached.
    for (InjectionDetails const* point : points) {
        if (point->name == name) {
            reportUnaryAssertion(
                "ErrorInjection", __LINE__, kind.api ? "declareAPIInjectionPoint" : "declareIOInjectionPoint",
                kind.api ? "apiInjectionPoints[i]->name != name" : "ioInjectionPoints[i]->name != name");
        }
    }
    auto* point = new InjectionDetails;
    point->name = name;
    point->description = description;
    // Covers only the push. apiPoint and ioPoint index the vector without the lock, and growing it
    // can move its elements, so declaring must be finished before other tasks consult.
    PlainMutexHold hold(mLock);
    points.push_back(point);
}

void ErrorInjection::declareAPIInjectionPoint(char const* name, unsigned long num, char const* description) {
    declare(kApi, name, num, description);
}

void ErrorInjection::declareIOInjectionPoint(char const* name, unsigned long num, char const* description) {
    declare(kIo, name, num, description);
}

ErrorInjection::InjectionDetails& ErrorInjection::apiPoint(unsigned long num) const {
    if (num >= apiInjectionPoints.size()) {
        reportBinaryAssertion("ErrorInjection", __LINE__, "apiErrorInject", "num", num, "asserted to be ",
                              "<", "apiInjectionPoints.size()", apiInjectionPoints.size());
    }
    return *apiInjectionPoints[num];
}

ErrorInjection::InjectionDetails& ErrorInjection::ioPoint(unsigned long num) const {
    if (num >= ioInjectionPoints.size()) {
        reportBinaryAssertion("ErrorInjection", __LINE__, "ioErrorInject", "num", num, "asserted to be ", "<",
                              "ioInjectionPoints.size()", ioInjectionPoints.size());
    }
    return *ioInjectionPoints[num];
}

// Counts one consultation and decides whether it fires. The answer means something only when
// `fire` is true: an enabled point that does not fire still answers the code it would have
// injected.
StatusCode ErrorInjection::apiErrorInject(unsigned long num, StatusCode status, bool& fire) {
    InjectionDetails& point = apiPoint(num);
    fire = false;
    if (!point.enabled) {
        return StatusCode::Success;
    }
    PlainMutexHold hold(mLock);
    // Read again under the lock, as the console or a last firing on another task may have disabled
    // the point since the first look.
    if (!point.enabled) {
        return StatusCode::Success;
    }
    ++point.calls;
    // With a count of 3, Each fires on consultations 3, 6 and 9, as calls starts over at 0; Until
    // fires on 1, 2 and 3 and then disables the point.
    fire = point.mode == Until;
    if (point.calls >= point.count) {
        fire = true;
        point.calls = 0;
        if (point.mode == Until) {
            point.enabled = false;
        }
    }
    if (point.status != StatusCode::Success) {
        status = point.status;
    }
    // Unlimited is simply the largest count and is decremented like the others. After `disable p
    // after 2`, the second firing brings it to 0 and turns the point off.
    if (fire && --point.firingsLeft == 0) {
        point.enabled = false;
    }
    return status;
}

void ErrorInjection::ioErrorInject(unsigned long num, IOTrackerBase& iot) {
    InjectionDetails& point = ioPoint(num);
    if (!point.enabled) {
        return;
    }
    bool firing = false;
    {
        PlainMutexHold hold(mLock);
        if (!point.enabled) {
            return;
        }
        ++point.calls;
        firing = point.mode == Until;
        if (point.calls >= point.count) {
            point.calls = 0;
            firing = true;
            // After fires once here: with a count of 3 it passes two consultations, fires on the
            // third and turns the point off. Until fires on all three before it does so.
            if (point.mode == After || point.mode == Until) {
                point.enabled = false;
            }
        }
        if (firing && --point.firingsLeft == 0) {
            point.enabled = false;
        }
    }
    // Marking and tracing happen after the lock is released, so other consultations do not wait
    // for them. The name and description can be read without it because they do not change once
    // the point is declared.
    if (firing) {
        iot.setIoError();
        injectionTrace << "Injecting IO Error: " << point.name << " " << point.description << std::endl;
    }
}

// The common body of the four inject forms, which differ in their trace prefix and in what becomes
// of the code. `result` is written only when the point fires; otherwise the caller's value stands.
bool ErrorInjection::consult(unsigned long num, StatusCode code, StatusCode& result, char const* prefix) {
    bool fire = false;
    StatusCode const injected = apiErrorInject(num, code, fire);
    if (fire) {
        InjectionDetails const& point = apiPoint(num);
        getTrace() << prefix << point.name << " " << point.description << " with StatusCode " << injected
                   << std::endl;
        result = injected;
    }
    return fire;
}

bool ErrorInjection::injectReturn(unsigned long num, StatusCode code, StatusCode& result) {
    return consult(num, code, result, "Injecting API Error: ");
}

bool ErrorInjection::injectSkip(unsigned long num, StatusCode code) {
    // The code appears only in the trace line; the caller learns from the answer alone whether to
    // skip.
    StatusCode unused;
    return consult(num, code, unused, "Injecting API Error (SKIP CODE): ");
}

bool ErrorInjection::injectInline(unsigned long num, StatusCode code, StatusCode& result) {
    return consult(num, code, result, "Injecting API Error (INLINE): ");
}

bool ErrorInjection::injectEqual(unsigned long num, StatusCode code, uint32_t value, StatusCode& result) {
    InjectionDetails const& point = apiPoint(num);
    {
        // The console's enable rewrites the value under the lock.
        PlainMutexHold hold(mLock);
        // A differing value is not counted as a consultation: with an extra of 7 and `each 2`, the
        // values 7, 5, 7 fire on the third call.
        if (value != point.extra) {
            return false;
        }
    }
    // The lock has to be released by now, since consult takes it again through apiErrorInject.
    return consult(num, code, result, "Injecting API Error (EQ): ");
}

void ErrorInjection::list(Kind const& kind, char const* module, std::ostream& out) {
    // Held for the whole listing, so that the mode, count and remaining firings on a line belong
    // together; consultations of enabled points wait meanwhile.
    PlainMutexHold hold(mLock);
    out << module << " " << kind.label << " Injection Points:" << std::endl << kRule << std::endl;
    std::vector<InjectionDetails*> const& points = this->*kind.points;
    for (size_t id = 0; id < points.size(); ++id) {
        InjectionDetails const& point = *points[id];
        out << id << " " << point.name << " " << point.description;
        if (point.enabled) {
            out << " enabled; fires " << modeWord(point.mode) << point.count << "; "
                << "for " << point.firingsLeft << " firings.";
        }
        if (kind.api && point.extra != kNoExtra) {
            out << " Extra info: " << point.extra;
        }
        out << std::endl;
    }
    out << kRule << std::endl << std::endl;
}

void ErrorInjection::listAPIInjectionPoints(char const* module, std::ostream& out) {
    list(kApi, module, out);
}

void ErrorInjection::listIOInjectionPoints(char const* module, std::ostream& out) {
    list(kIo, module, out);
}

// Picks the sub-command without holding the lock, because list, enable and disable each take it
// themselves.
StatusCode ErrorInjection::control(Kind const& kind, char const* module, int argc, char** argv,
                                   std::ostream& out) {
    if (argc < 1) {
        out << "Invalid " << kind.label << " Injection Point command for module: " << module << std::endl;
        return StatusCode::InternalError;
    }
    if (std::strcmp(argv[0], "list") == 0) {
        list(kind, module, out);
        return StatusCode::Success;
    }
    if (std::strcmp(argv[0], "enable") == 0) {
        return enable(kind, module, argc, argv, out);
    }
    if (std::strcmp(argv[0], "disable") == 0) {
        return disable(kind, module, argc, argv, out);
    }
    out << "Invalid " << kind.label
        << " Injection command. Use {list | enable <point-name> | disable <point-name> }." << std::endl;
    return StatusCode::Success;
}

StatusCode ErrorInjection::enable(Kind const& kind, char const* module, int argc, char** argv,
                                  std::ostream& out) {
    if (argc < 2) {
        out << "Invalid " << kind.label << " Injection Point enable command for module: " << module
            << std::endl
            << "Syntax is: kov " << kind.command << " " << module << " enable [[each | after | until] <count>"
            << std::endl;
        return StatusCode::InternalError;
    }
    PlainMutexHold hold(mLock);
    for (InjectionDetails* point : this->*kind.points) {
        if (point->name != argv[1]) {
            continue;
        }
        // The calls counted since the last firing are kept.
        point->mode = Each;
        // Resets to firing on every call without limit, so nothing of an earlier enable's settings
        // remains. The kept call count can show at once: with 2 calls counted, `each 3` fires on
        // the next one.
        point->count = 1;
        point->firingsLeft = kUnlimitedFirings;
        if (kind.api) {
            point->extra = kNoExtra;
        }
        if (argc >= 3) {
            // `enable p until 3 42` gives the mode Until, a count of 3 and, for an API point, an
            // extra of 42.
            point->count = argc >= 4 ? countOf(argv[3]) : 1;
            if (std::strcmp(argv[2], "each") == 0) {
                point->mode = Each;
            } else if (std::strcmp(argv[2], "after") == 0) {
                point->mode = After;
            } else if (std::strcmp(argv[2], "until") == 0) {
                point->mode = Until;
            } else {
                out << kind.unknownControl << std::endl;
                // Also turns off a point that was enabled before, since its former settings are
                // already overwritten.
                point->enabled = false;
                return StatusCode::InternalError;
            }
        }
        if (kind.api && argc >= 5) {
            point->extra = uint32_t(std::strtoul(argv[4], nullptr, 10));
        }
        // Set once the other settings are complete; a task that sees the flag at once still waits
        // for the lock before it reads them.
        point->enabled = true;
        out << "Enabling " << module << " " << kind.label << " injection point " << point->name << "!"
            << std::endl;
        return StatusCode::Success;
    }
    out << "Error, " << module << " " << kind.label << " injection point " << argv[1] << " not found!"
        << std::endl;
    return StatusCode::InternalError;
}

StatusCode ErrorInjection::disable(Kind const& kind, char const* module, int argc, char** argv,
                                   std::ostream& out) {
    if (argc < 2) {
        out << "Invalid " << kind.label << " Injection Point disable command for module: " << module
            << std::endl
            << "Syntax is: kov " << kind.command << " " << module
            << " disable [[each | after | until] <count>" << std::endl;
        return StatusCode::InternalError;
    }
    PlainMutexHold hold(mLock);
    // A name that matches no point prints nothing and still answers Success.
    for (InjectionDetails* point : this->*kind.points) {
        if (point->name != argv[1]) {
            continue;
        }
        if (argc == 2) {
            point->enabled = false;
            out << "Disabling " << module << " injection point " << point->name << "!" << std::endl;
        } else {
            // The word in argv[2] is not examined: `disable p after 5` lets an enabled point fire
            // up to 5 more times, and with no number it fires once more. On a disabled point this
            // changes only the number, which the next enable overwrites.
            point->firingsLeft = argc >= 4 ? countOf(argv[3]) : 1;
            out << "Disabling " << module << " injection point " << point->name << " after "
                << point->firingsLeft << " firings!" << std::endl;
        }
        break;
    }
    return StatusCode::Success;
}

StatusCode ErrorInjection::enableAPIInjectionPoint(char const* module, int argc, char** argv,
                                                   std::ostream& out) {
    return control(kApi, module, argc, argv, out);
}

StatusCode ErrorInjection::enableIOInjectionPoint(char const* module, int argc, char** argv,
                                                  std::ostream& out) {
    return control(kIo, module, argc, argv, out);
}

int apiErrorInjectCommand(int argc, char** argv, std::ostream& out) {
    return injectCommand(kApi, argc, argv, out);
}

int ioErrorInjectCommand(int argc, char** argv, std::ostream& out) {
    return injectCommand(kIo, argc, argv, out);
}

// The command words here must stay equal to Kind::command, which the syntax messages print.
static ConsoleCommand apiErrorInject("apiError", "Command to inject API errors", apiErrorInjectCommand);
static ConsoleCommand ioErrorInject("ioError", "Command to inject API errors", ioErrorInjectCommand);
