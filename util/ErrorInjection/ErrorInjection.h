// Error injection: named points at which a tester makes chosen operations fail, from the console
// ("apiError", "ioError"). A manager owns an ErrorInjection, declares its points in id order when it
// is built and registers it under its module keyword; its paths consult the points. An API point
// makes the operation fail with a code (or skip a step); an I/O point marks a transaction so that
// its next disk write fails. Points are consulted from any task and changed by the console task:
// each object's points are guarded by its own lock, and a disabled point is passed without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/PlainMutex.h"
#include "util/StatusCode.h"

class IOTrackerBase;
class Trace;

class ErrorInjection {
  public:
    enum Mode : uint32_t { Each = 0, After = 1, Until = 2 };
    static constexpr uint32_t kNoExtra = 0xFFFFFFFF;
    static constexpr uint32_t kUnlimitedFirings = 0xFFFFFFFF;

    struct InjectionDetails {
        std::string name;
        std::string description;
        std::atomic<bool> enabled{false};
        uint32_t mode = Each;
        uint32_t count = 1;        // the N of the mode
        uint32_t calls = 0;        // consultations since the point last fired
        uint32_t firingsLeft = 1;  // the point disables itself when this reaches 0
        uint32_t extra = kNoExtra;
        StatusCode status = StatusCode::Success;  // Success: the owner's code is injected
    };

    ErrorInjection() = default;
    // Frees every point and leaves the module registry.
    ~ErrorInjection();
    ErrorInjection(ErrorInjection const&) = delete;
    ErrorInjection& operator=(ErrorInjection const&) = delete;

    // The trace the injection lines go to ("ErrorInjection:error:flow").
    static Trace& getTrace();

    // Appends a point. `num` must be the number of points of that kind declared so far, and the
    // name new among them (fatal assertions otherwise).
    void declareAPIInjectionPoint(char const* name, unsigned long num, char const* description);
    void declareIOInjectionPoint(char const* name, unsigned long num, char const* description);

    // Consults API point `num` (a fatal assertion unless declared). Sets `fire` when the point fires
    // and answers the code to inject (`status`, or the point's own); a disabled point answers
    // Success with `fire` false.
    StatusCode apiErrorInject(unsigned long num, StatusCode status, bool& fire);
    // Consults I/O point `num`; when it fires, the transaction is marked with an injected error.
    void ioErrorInject(unsigned long num, IOTrackerBase& iot);

    // The consultation forms. Each consults the point with the owner's default code and, when it
    // fires, writes its line to getTrace() and answers true.
    // Return: `result` is the code the operation returns at once.
    bool injectReturn(unsigned long num, StatusCode code, StatusCode& result);
    // Skip: the operation skips the guarded step and goes on.
    bool injectSkip(unsigned long num, StatusCode code);
    // Inline: `result` is stored in the operation's result and the operation goes on.
    bool injectInline(unsigned long num, StatusCode code, StatusCode& result);
    // Equality: consulted only for an operation whose value equals the point's extra value; then as
    // the return form.
    bool injectEqual(unsigned long num, StatusCode code, uint32_t value, StatusCode& result);

    // The console's sub-commands ("list", "enable", "disable") for one module; argv[0] is the
    // sub-command. Answer InternalError for a missing sub-command or point name, an unknown point
    // on enable or an unknown mode word, else Success.
    void listAPIInjectionPoints(char const* module, std::ostream& out);
    void listIOInjectionPoints(char const* module, std::ostream& out);
    StatusCode enableAPIInjectionPoint(char const* module, int argc, char** argv, std::ostream& out);
    StatusCode enableIOInjectionPoint(char const* module, int argc, char** argv, std::ostream& out);

    // The name and description of API point `num` (a fatal assertion unless declared).
    std::string const& apiErrorName(unsigned long num) const { return apiPoint(num).name; }
    std::string const& apiErrorDescription(unsigned long num) const { return apiPoint(num).description; }

    // Registers this object under a module keyword of the console commands ("rm", "zm", "zt",
    // "dpm", "dis", "dm", "cm", "clt", "catm"); until then the keyword answers as unknown. A later
    // registration of the keyword replaces the earlier; an unknown keyword is ignored.
    void RegisterModule(char const* keyword);

    std::vector<InjectionDetails*> apiInjectionPoints;
    std::vector<InjectionDetails*> ioInjectionPoints;

    // What tells the two kinds of points apart.
    struct Kind;

  private:
    InjectionDetails& apiPoint(unsigned long num) const;
    InjectionDetails& ioPoint(unsigned long num) const;
    void declare(Kind const& kind, char const* name, unsigned long num, char const* description);
    void list(Kind const& kind, char const* module, std::ostream& out);
    StatusCode control(Kind const& kind, char const* module, int argc, char** argv, std::ostream& out);
    StatusCode enable(Kind const& kind, char const* module, int argc, char** argv, std::ostream& out);
    StatusCode disable(Kind const& kind, char const* module, int argc, char** argv, std::ostream& out);
    bool consult(unsigned long num, StatusCode code, StatusCode& result, char const* prefix);

    // Guards every point's state but `enabled`, which may be read without it.
    PlainMutex mLock;
};

// Console commands "apiError" and "ioError": 0, or -1 for a missing or lone non-"list" word.
int apiErrorInjectCommand(int argc, char** argv, std::ostream& out);
int ioErrorInjectCommand(int argc, char** argv, std::ostream& out);
