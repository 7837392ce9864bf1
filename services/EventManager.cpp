#include "services/EventManager.h"

#include <ostream>

#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"

namespace {

constexpr int kQueueDepth = 16;
constexpr size_t kMessageSize = 32;
constexpr int kEventTaskPriority = 120;

// Task names, index = type.
char const* const kTaskNames[MAX_EVENT_TYPES] = {
    "eSysInit", "eDiskRdErr", "eDiskWrErr", "eUnldDPack", "eLoadDPack", "eHotplugDisk",
    "eRebuild", "eDUDWMark",  "ePhyExpung", "eLogExpung", "eDISRepair", "eEPMDefer",
    "eSysMgr",  "eQAInsertD", "eQARemoveD", "eELMPost",   "eCalendar",
};

bool validType(EVENT_TYPE type) {
    return type >= 0 && type < MAX_EVENT_TYPES;
}

}  // namespace

// Never destroyed: the process ends with _exit while the event tasks still run, so there is no
// orderly moment to delete them and their queues.
EventManager* EventManager::GetInstance() {
    static EventManager* instance = new EventManager;
    return instance;
}

EventManager::EventManager() : mHandlingEnabled(false), mTaskIds{}, mQueues{}, mHandlerLists{} {}

bool EventManager::Initialize() {
    for (int type = 0; type < MAX_EVENT_TYPES; ++type) {
        mHandlerLists[type] = new EventHandlerList(EVENT_TYPE(type));
    }
    for (int type = 0; type < MAX_EVENT_TYPES; ++type) {
        mQueues[type] = msgQCreate(kQueueDepth, kMessageSize, MSG_Q_PRIORITY);
        vxworks_thread_create(&mTaskIds[type], kTaskNames[type], EventThreadFunction, TASK_ARG(type),
                              kEventTaskPriority);
    }
    return true;
}

bool EventManager::NewEvent(EVENT_TYPE type, bool, void* argument) {
    post(type, reinterpret_cast<EVENT_WORD>(argument), 98);
    return true;
}

bool EventManager::NewEvent(EVENT_TYPE type, bool, unsigned long argument) {
    post(type, EVENT_WORD(argument), 116);
    return true;
}

bool EventManager::NewEventReported(EVENT_TYPE type, void* argument) {
    return post(type, reinterpret_cast<EVENT_WORD>(argument), __LINE__);
}

bool EventManager::NewEventReported(EVENT_TYPE type, unsigned long argument) {
    return post(type, EVENT_WORD(argument), __LINE__);
}

// `line` is where each form reports a bad type.
bool EventManager::post(EVENT_TYPE type, EVENT_WORD word, int line) {
    if (!validType(type)) {
        dbgStream << "____EventManager"
                  << ": "
                  << "Invalid Event Types\n"
                  << std::flush;
        reportBinaryAssertion(__FILE__, line, "NewEvent", "event_type", static_cast<unsigned long long>(type),
                              "asserted to be ", "<", "MAX_EVENT_TYPES", MAX_EVENT_TYPES);
    }
    bool const queued = msgQSend(mQueues[type], reinterpret_cast<char const*>(&word), sizeof word, NO_WAIT,
                                 MSG_PRI_NORMAL) == OK;
    taskDelay(0);
    return queued;
}

uint16_t EventManager::AddHandlerStart(EVENT_TYPE type, void* context, EVENT_HANDLER handler) {
    return mHandlerLists[type]->AddHandlerStart(context, handler);
}

uint16_t EventManager::AddHandlerEnd(EVENT_TYPE type, void* context, EVENT_HANDLER handler) {
    return mHandlerLists[type]->AddHandlerEnd(context, handler);
}

bool EventManager::RemoveHandler(EVENT_TYPE type, unsigned long id) {
    return mHandlerLists[type]->RemoveHandler(id);
}

void EventManager::EnableEventHandling() {
    mHandlingEnabled = true;
}

void EventManager::DisableEventHandling() {
    mHandlingEnabled = false;
}

void EventManager::waitUntilHandlingEnabled() {
    while (!mHandlingEnabled.load(std::memory_order_relaxed)) {
        taskDelay(1);
    }
}

void EventManager::DoEvent(EVENT_TYPE type) {
    for (;;) {
        EVENT_WORD word;
        if (msgQReceive(mQueues[type], reinterpret_cast<char*>(&word), sizeof word, WAIT_FOREVER) !=
            int(sizeof word)) {
            taskDelay(1);  // the queue is gone (process exit)
            continue;
        }
        if (type != eHotplugDisk) {
            waitUntilHandlingEnabled();
        }
        // always Success; handlers report their own failures
        (void)HandleEvent(type, word, reinterpret_cast<void*>(word));
        taskDelay(0);
    }
}

StatusCode EventManager::HandleEvent(EVENT_TYPE type, unsigned long argument, void* argumentPointer) {
    // each handler reports its own failures
    (void)mHandlerLists[type]->HandleEvent(argument, argumentPointer);
    return StatusCode::Success;
}

int EventSegway(int type) {
    EventManager::GetInstance()->DoEvent(EVENT_TYPE(type));
    return 0;
}

int EventThreadFunction(int type) {
    return EventSegway(type);
}
