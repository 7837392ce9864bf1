// The diagnostics framework: every subsystem registers a dump function with a safety rating (0 to
// 200) in a DiagnosticHandler, and the one DiagnosticsManager runs them all, highest rating first,
// into one stream, each followed by the operations in flight (DiagnosticContexts) registered with
// its handler. Handlers join from static constructors or at run time and never leave; the handler
// list is pushed at its front atomically and walked without a lock, so a fatal report can walk it
// while other tasks are suspended. Each handler's context list has its own lock. The framework
// belongs to the core runtime, so that every layer can register a handler; the console command
// that runs it ("lockeddiags") is the system services'.
#pragma once

#include <atomic>
#include <iosfwd>
#include <utility>

class DiagnosticContext;
class DiagnosticHandler;
class Mutex;

class DiagnosticsManager {
  public:
    // The one manager, built on the first call.
    static DiagnosticsManager* GetInstance();

    virtual ~DiagnosticsManager() = default;
    DiagnosticsManager(DiagnosticsManager const&) = delete;
    DiagnosticsManager& operator=(DiagnosticsManager const&) = delete;

    // Runs every handler rated 1 to 200 and shows every live context. A call made while another
    // runs prints "Diagnostics re-entered, aborting" and returns.
    void GenerateDiagnostics(std::ostream& out);

    // True while diagnostics are generated: dump code reads it to skip locking and disk reads.
    std::atomic<bool> m_inProgress{false};

  private:
    friend class DiagnosticHandler;

    DiagnosticsManager() = default;

    // Adds a handler at the front of the list; only its constructor does, so no handler is listed
    // twice.
    void Register(DiagnosticHandler* handler);

    void runHandler(DiagnosticHandler& handler, unsigned int rating, std::ostream& out);

    // The most recently registered handler; each points at the one registered before it.
    std::atomic<DiagnosticHandler*> mHandlers{nullptr};
};

class DiagnosticHandler {
  public:
    typedef void (*DumpFunction)(std::ostream&);

    // Registers the handler. A rating above 200 is a fatal assertion; a handler rated 0 is kept but
    // never run. The handler must live until the process ends.
    DiagnosticHandler(DumpFunction function, unsigned int safety);
    virtual ~DiagnosticHandler();
    DiagnosticHandler(DiagnosticHandler const&) = delete;
    DiagnosticHandler& operator=(DiagnosticHandler const&) = delete;

    // Links a context at the front, or unlinks it, under the context lock.
    void RegisterContext(DiagnosticContext* context);
    void DeregisterContext(DiagnosticContext* context);

    unsigned int m_safety;

  private:
    friend class DiagnosticsManager;

    // "No DiagnosticContexts present", or every context newest first under the context lock.
    void displayContexts(std::ostream& out);

    DiagnosticHandler* mNext = nullptr;
    DiagnosticContext* mContexts = nullptr;
    DumpFunction mFunction;
    Mutex* mContextLock;
};

// A record of one operation in flight, shown under its handler's dump. A subclass adds the
// operation's fields and DisplayContext; the object is declared as DiagnosticContextOf<Subclass>
// (usually a local object of the function performing the operation), which lists it once it is
// whole and unlists it before any part of it is destroyed, so diagnostics running on another task
// never call DisplayContext on a half-built or half-destroyed object.
class DiagnosticContext {
  public:
    // Records the creating task and the handler to be listed with.
    explicit DiagnosticContext(DiagnosticHandler& handler);
    // Unlists the context if it is still listed.
    virtual ~DiagnosticContext();
    DiagnosticContext(DiagnosticContext const&) = delete;
    DiagnosticContext& operator=(DiagnosticContext const&) = delete;

    // Prints the operation; called only while diagnostics are generated.
    virtual void DisplayContext(std::ostream& out) = 0;

  protected:
    // Joins and leaves the handler's list (RegisterContext, DeregisterContext). Leaving is
    // idempotent; once it returns, no display of this context is running or will start.
    void Register();
    void Deregister();

  private:
    friend class DiagnosticHandler;

    DiagnosticContext* mNext = nullptr;      // toward older contexts
    DiagnosticContext* mPrevious = nullptr;  // toward newer contexts
    int mTaskId;
    DiagnosticHandler* mHandler;
    bool mRegistered = false;
};

// A context of type Context (derived from DiagnosticContext), listed for exactly its lifetime.
template <class Context>
class DiagnosticContextOf final : public Context {
  public:
    template <class... Args>
    explicit DiagnosticContextOf(Args&&... args) : Context(std::forward<Args>(args)...) {
        this->Register();
    }
    ~DiagnosticContextOf() override { this->Deregister(); }
};
