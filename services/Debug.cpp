#include "services/Debug.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "services/DebugRecords.h"
#include "services/DebugRows.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

namespace {

constexpr char kUnit[] = "Debug";
constexpr int kDebugTaskPriority = 90;
constexpr int kDebugTaskOptions = 0x1000000;
constexpr size_t kDebugTaskStack = 0x10000;

// The request queue and the reply queue of the server, and whether replies still go out.
struct ServerQueues {
    MSG_Q_ID in = nullptr;
    MSG_Q_ID out = nullptr;
    bool repliesEnabled = true;
};

// Sends `text` as replies of at most 20480 bytes each (at least one), when the request asks for a
// reply. A failed send disables replies for good; the remaining chunks are still attempted.
void sendOutput(ServerQueues& queues, uint32_t replyMode, std::string const& text, DebugMsgReply& reply) {
    size_t position = 0;
    reply.status = 0;
    do {
        size_t left = text.size() - position;
        size_t length = std::min(left, DebugMsgReply::kTextBytes);
        reply.more = left > DebugMsgReply::kTextBytes ? 1 : 0;
        reply.length = uint32_t(length);
        std::memcpy(reply.text, text.data() + position, length);
        std::memset(reply.text + length, 0, DebugMsgReply::kTextBytes - length);
        if (replyMode == kDebugReplyToClient &&
            msgQSend(queues.out, reinterpret_cast<char*>(&reply), sizeof reply, WAIT_FOREVER,
                     MSG_PRI_NORMAL) == ERROR) {
            dbgPrintf(kUnit, "DebugInterface: failed to write msgQOut %d", errno);
            queues.repliesEnabled = false;
        }
        position += length;
    } while (position < text.size());
}

}  // namespace

// Never destroyed: the hooks and "tDebug" use it until the process ends.
DebugClass* DebugClass::GetInstance() {
    static DebugClass* const instance = new DebugClass;
    return instance;
}

int appTaskCreateHook(int taskId) {
    DebugClass::GetInstance()->TaskCreated(taskId);
    return 0;
}

int appTaskDeleteHook(int taskId) {
    DebugClass::GetInstance()->TaskDeleted(taskId);
    return 0;
}

void DebugClass::Initialize() {
    mSystemManager = SystemContext::GetInstance();
    TaskCreated(taskIdSelf());
    if (taskCreateHookAdd(appTaskCreateHook) != OK) {
        dbgPrintf(kUnit, "Failed to setup taskCreateHook in debug thread error = %d\n", errno);
        reportUnaryAssertion(kUnit, __LINE__, "Initialize", "0");
    }
    if (taskDeleteHookAdd(appTaskDeleteHook) != OK) {
        dbgPrintf(kUnit, "Failed to setup taskDeleteHook in debug thread error = %d\n", errno);
        reportUnaryAssertion(kUnit, __LINE__, "Initialize", "0");
    }
    // Made before the server runs, so a client that opens them without creating finds them.
    debugRequestQueueOpen();
    debugReplyQueueOpen();
    if (taskSpawn("tDebug", kDebugTaskPriority, kDebugTaskOptions, kDebugTaskStack, debugMsgHandler) ==
        ERROR) {
        dbgPrintf(kUnit, "DebugInterface: Fatal error spawning debug task, errno=%d\n", errno);
    }
}

// The preemption lock guards the list for the hooks as for HaltAllTasks: on this platform it is the
// one lock that the halting walk and a task being created or deleted elsewhere both take.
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

int debugMsgHandler() {
    DebugClass::GetInstance()->RequestHandler();
    reportUnaryAssertion(kUnit, __LINE__, "debugMsgHandler", "0");
}

void DebugClass::RequestHandler() {
    ServerQueues queues;
    queues.in = debugRequestQueueOpen();
    if (queues.in == nullptr) {
        dbgPrintf(kUnit, "DebugInterface: failed to open msgQIn %x", errno);
        return;
    }
    queues.out = debugReplyQueueOpen();
    if (queues.out == nullptr) {
        dbgPrintf(kUnit, "DebugInterface: failed to open msgQOut %x", errno);
        queues.repliesEnabled = false;
    }
    auto request = std::make_unique<DebugMsgRequest>();
    auto reply = std::make_unique<DebugMsgReply>();
    for (;;) {
        std::ostringstream output;
        *request = DebugMsgRequest{};  // a short message leaves the rest of the record zero
        if (msgQReceive(queues.in, reinterpret_cast<char*>(request.get()), sizeof *request, WAIT_FOREVER) ==
            ERROR) {
            dbgPrintf(kUnit, "DebugInterface: failed to read msgQIn %d", errno);
            taskDelay(1);  // a queue that fails every receive must not spin this task
            continue;
        }
        {
            // A client sees the console lines its command printed, not only the command's answer.
            std::optional<TraceEcho> echo;
            if (request->type == kDebugCommandLine && request->replyMode == kDebugReplyToClient &&
                queues.repliesEnabled) {
                echo.emplace(output);
            }
            runRequest(*request, output);
        }
        std::string const text = output.str();
        sendOutput(queues, request->replyMode, text, *reply);
        if (request->replyMode == kDebugReplyToConsole || !queues.repliesEnabled) {
            std::cout << text;
            std::cout.flush();
        }
    }
}

void DebugClass::runRequest(DebugMsgRequest& request, std::ostream& output) {
    switch (uint32_t(request.type)) {
        case kDebugSetLevelMask:
        case kDebugSetModuleMask:
            break;
        case kDebugStateShow:
            kovStateShow(output);
            break;
        case kDebugShutdown:
            output << "SYSTEM SHUTDOWN\n";
            mSystemManager->Shutdown();
            coutTrace << "System shutdown called" << std::endl;
            break;
        case kDebugInternalCheck:
            intConsistencyCheck(output, false, nullptr);
            break;
        case kDebugExternalCheck:
            extConsistencyCheck(output, false, nullptr);
            break;
        case kDebugCommandLine:
            request.text[DebugMsgRequest::kTextUsed] = '\0';
            kovPassthroughCommand(output, request.text);
            break;
        default:
            // The requests a manager answers are its registered rows.
            if (DebugRequestRow const* row = DebugRequestRow::Find(uint32_t(request.type))) {
                row->Run(output);
            } else {
                output << "Unknown debug message request " << uint32_t(request.type) << "\n";
            }
            break;
    }
}
