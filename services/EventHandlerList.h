// EventHandlerList: the handlers of one event type, called in list order on the type's task. Any
// task may add or remove handlers at any time, also from inside a handler: the list's mutex is held
// only while the list is walked or changed, never while a handler runs. Removing the handler that
// is running is not supported.
#pragma once

#include <cstdint>

#include "platform/Types.h"
#include "services/EventType.h"
#include "util/StatusCode.h"

class EventHandlerList {
  public:
    explicit EventHandlerList(EVENT_TYPE type);
    ~EventHandlerList();
    EventHandlerList(EventHandlerList const&) = delete;
    EventHandlerList& operator=(EventHandlerList const&) = delete;

    // Add a handler at the front or at the back, with the next id (from 1 upward); answer the
    // handler count after the addition.
    uint16_t AddHandlerStart(void* context, EVENT_HANDLER handler);
    uint16_t AddHandlerEnd(void* context, EVENT_HANDLER handler);
    // Removes the first handler with this id; false (nothing changed) when none has it.
    bool RemoveHandler(unsigned long id);

    // Calls every handler in list order with (type, context, argument, argumentPointer); Success.
    StatusCode HandleEvent(unsigned long argument, void* argumentPointer);

  private:
    struct Node {
        Node* mNext;
        Node* mPrevious;
        void* mContext;
        EVENT_HANDLER mHandler;
        uint32_t mId;
    };

    Node* newNode(void* context, EVENT_HANDLER handler);
    uint16_t countAfter();

    EVENT_TYPE mType;
    uint16_t mHandlerCount;
    uint32_t mLastHandlerId;
    Node* mHead;
    Node* mTail;
    SEM_ID mMutex;
};
