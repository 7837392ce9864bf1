#include "services/Debug.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "platform/Tasks.h"
#include "services/ConsoleCommand.h"

DebugClass* DebugClass::GetInstance() {
    static DebugClass* const instance = new DebugClass;
    return instance;
}

void DebugClass::TaskCreated(int taskId) {
    taskRtpLock();
    mTaskList.push_back(taskId);
    taskRtpUnlock();
}

void DebugClass::TaskDeleted(int taskId) {
    taskRtpLock();
    std::erase(mTaskList, taskId);
    taskRtpUnlock();
}

void DebugClass::HaltAllTasks() {
    int const self = taskIdSelf();
    taskRtpLock();
    for (int const task : mTaskList) {
        if (task != self && !taskIsSuspended(task)) {
            taskSuspend(task);
        }
    }
    std::vector<int> const listed = mTaskList;
    taskRtpUnlock();
    for (int const task : listed) {
        char const* const name = taskName(task);
        std::printf(task == self ? "NOT Suspending task 0x%8.8lx (%s)\n" : "Suspending task 0x%8.8lx (%s)\n",
                    static_cast<unsigned long>(static_cast<uint32_t>(task)), name != nullptr ? name : "");
    }
}

void DebugClass::kovPassthroughCommand(std::ostream& out, char* line) {
    char* argv[kMaxCommandWords];
    int argc = 0;
    if (!parseCommandLine(line, argc, argv)) {
        out << "An error occurred parsing the command line\n";
    } else if (ConsoleCommand::ExecuteCommand(argc, argv, out) != 0) {
        out << "An error occurred executing the specified command\n";
    }
    while (argc > 0) {
        delete[] argv[--argc];
    }
}
