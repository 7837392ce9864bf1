// The debug request server and the debug console's inspection operations. "tDebug" serves the
// queues "/debugMsgQIn" and "/debugMsgQOut" one request at a time and returns what the request
// printed in chunks; the class also keeps the process's task list (task hooks) and halts every task
// but the caller for the fatal reports. One instance (GetInstance). The task list is changed by the
// hooks and walked by HaltAllTasks, both under the preemption lock; the inspection operations run
// on their caller's task.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

struct DebugMsgRequest;
class SystemContext;

class DebugClass {
  public:
    // Built on the first call, with an empty task list.
    static DebugClass* GetInstance();

    DebugClass(DebugClass const&) = delete;
    DebugClass& operator=(DebugClass const&) = delete;

    // Once at start-up: caches the system context, lists the calling task, installs the task hooks
    // (a failure is a fatal report), creates both debug queues and starts "tDebug". When the task
    // cannot be spawned the process runs on without the server.
    void Initialize();

    // The task hooks: add a task to the list, and remove every entry of a task.
    void TaskCreated(int taskId);
    void TaskDeleted(int taskId);

    // Suspends every listed task but the caller, then prints "Suspending task ..." for each of them
    // ("NOT Suspending task ..." for the caller). Nothing resumes them.
    void HaltAllTasks();

    // The server loop of "tDebug": returns only when the request queue cannot be opened.
    void RequestHandler();

    // Splits `line` (only read), runs it, reports failures on out and frees the words.
    void kovPassthroughCommand(std::ostream& out, char* line);

    // The whole-system state report, its registered rows in place order; "No disk pack loaded."
    // alone while no pack is loaded.
    void kovStateShow(std::ostream& out);

    // The internal and external consistency checks of the modules `module` selects (null: all;
    // compared exactly). True when every check that ran answered Success, and when no pack is
    // loaded. `verbose` asks the checks that take it for details; `skipCat` leaves the CAT
    // manager's external check out. Both hold the data compactor paused while they run; neither
    // needs Initialize.
    bool intConsistencyCheck(std::ostream& out, bool verbose, char const* module);
    bool extConsistencyCheck(std::ostream& out, bool skipCat, char const* module);

  private:
    DebugClass() = default;

    // One request of the server loop: carries it out into `output`.
    void runRequest(DebugMsgRequest& request, std::ostream& output);
    // The selected rows of the internal or the external consistency check.
    bool runChecks(std::ostream& out, bool external, bool verbose, bool skipCat, char const* module);

    SystemContext* mSystemManager = nullptr;
    std::vector<int> mTaskList;  // in creation order
};

// Entry of "tDebug": serves requests; a fatal report when the request queue cannot be opened.
int debugMsgHandler();

// Installed as task hooks by DebugClass::Initialize; both answer 0.
int appTaskCreateHook(int taskId);
int appTaskDeleteHook(int taskId);
