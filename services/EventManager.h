// EventManager: 17 typed event channels, each with a message queue of 16 words and a task of its
// own ("eSysInit" to "eCalendar", priority 120) that delivers the words one by one, in posting
// order, to the type's handler list. Posting never blocks and may come from any task, a handler
// included. Delivery can be held back as a whole: it starts held back, and until handling is
// enabled only "eHotplugDisk" words are delivered; every other task keeps the word it received and
// looks again each tick.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Types.h"
#include "services/EventHandlerList.h"
#include "services/EventType.h"
#include "util/StatusCode.h"

class EventManager {
  public:
    // The one instance, built on the first call with handling held back; it lives until the
    // process ends.
    static EventManager* GetInstance();
    EventManager(EventManager const&) = delete;
    EventManager& operator=(EventManager const&) = delete;

    // Creates the 17 handler lists, then each type's queue and task, type 0 first. Called once at
    // start-up, before anything posts or adds handlers. Answers true; creation failures are not
    // detected.
    bool Initialize();

    // Posts one word to `type`'s queue without waiting, then yields once. A word that finds 16
    // already waiting is lost without notice. The flag is not used. Always true; a type outside 0 to
    // 16 is a fatal assertion.
    bool NewEvent(EVENT_TYPE type, bool, unsigned long argument);
    bool NewEvent(EVENT_TYPE type, bool, void* argument);
    // The same post for words that must not be lost: false, nothing queued, when 16 already wait
    // (the caller still owns what the word points to).
    bool NewEventReported(EVENT_TYPE type, unsigned long argument);
    bool NewEventReported(EVENT_TYPE type, void* argument);

    // Add a handler at the front or the back of `type`'s list; answer the list's handler count.
    uint16_t AddHandlerStart(EVENT_TYPE type, void* context, EVENT_HANDLER handler);
    uint16_t AddHandlerEnd(EVENT_TYPE type, void* context, EVENT_HANDLER handler);
    // Whether a handler with this id (ids count from 1 per list) was found and removed.
    bool RemoveHandler(EVENT_TYPE type, unsigned long id);

    void EnableEventHandling();
    void DisableEventHandling();

    // The body of `type`'s task; never returns.
    void DoEvent(EVENT_TYPE type);
    // Runs `type`'s handler list; Success.
    StatusCode HandleEvent(EVENT_TYPE type, unsigned long argument, void* argumentPointer);

  private:
    EventManager();
    ~EventManager() = delete;

    // Whether the word was queued.
    bool post(EVENT_TYPE type, EVENT_WORD word, int line);
    void waitUntilHandlingEnabled();

    // A byte written by the system manager and polled each tick by the held-back tasks.
    std::atomic<bool> mHandlingEnabled;
    TASK_ID mTaskIds[MAX_EVENT_TYPES];
    MSG_Q_ID mQueues[MAX_EVENT_TYPES];
    EventHandlerList* mHandlerLists[MAX_EVENT_TYPES];
};

// The entry of every event task: EventSegway(type), which runs DoEvent(type) on the instance.
int EventThreadFunction(int type);
int EventSegway(int type);
