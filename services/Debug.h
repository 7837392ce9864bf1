// The debug class, in the least form the fatal assertion reports and the console need until the
// debug request server is built here: the process's task list, halting every task but the caller,
// and the console pass-through. One instance (GetInstance). The task list is changed by the task
// hooks and walked by HaltAllTasks under the preemption lock.
#pragma once

#include <iosfwd>
#include <vector>

class DebugClass {
  public:
    // Built on the first call, with an empty task list.
    static DebugClass* GetInstance();

    DebugClass(DebugClass const&) = delete;
    DebugClass& operator=(DebugClass const&) = delete;

    // The task hooks: add a task to the list, and remove every entry of a task.
    void TaskCreated(int taskId);
    void TaskDeleted(int taskId);

    // Suspends every listed task but the caller, then prints "Suspending task ..." for each of them
    // ("NOT Suspending task ..." for the caller).
    void HaltAllTasks();

    // Splits `line` (only read), runs it, reports failures on out and frees the words.
    void kovPassthroughCommand(std::ostream& out, char* line);

  private:
    DebugClass() = default;

    std::vector<int> mTaskList;
};
