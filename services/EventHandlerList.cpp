#include "services/EventHandlerList.h"

#include "util/OsWrappers.h"

EventHandlerList::EventHandlerList(EVENT_TYPE type)
    : mType(type), mHandlerCount(0), mLastHandlerId(0), mHead(nullptr), mTail(nullptr), mMutex(nullptr) {
    vxworks_mutex_init(&mMutex, nullptr);
}

EventHandlerList::~EventHandlerList() {
    for (Node* node = mHead; node != nullptr;) {
        Node* next = node->mNext;
        delete node;
        node = next;
    }
    vxworks_destroy(&mMutex);
}

// Under the mutex.
EventHandlerList::Node* EventHandlerList::newNode(void* context, EVENT_HANDLER handler) {
    ++mHandlerCount;
    return new Node{nullptr, nullptr, context, handler, ++mLastHandlerId};
}

uint16_t EventHandlerList::countAfter() {
    vxworks_unlock(&mMutex);
    return mHandlerCount;
}

uint16_t EventHandlerList::AddHandlerStart(void* context, EVENT_HANDLER handler) {
    vxworks_lock(&mMutex);
    Node* node = newNode(context, handler);
    node->mNext = mHead;
    if (mHead != nullptr) {
        mHead->mPrevious = node;
    } else {
        mTail = node;
    }
    mHead = node;
    return countAfter();
}

uint16_t EventHandlerList::AddHandlerEnd(void* context, EVENT_HANDLER handler) {
    vxworks_lock(&mMutex);
    Node* node = newNode(context, handler);
    node->mPrevious = mTail;
    if (mTail != nullptr) {
        mTail->mNext = node;
    } else {
        mHead = node;
    }
    mTail = node;
    return countAfter();
}

bool EventHandlerList::RemoveHandler(unsigned long id) {
    vxworks_lock(&mMutex);
    Node* node = mHead;
    while (node != nullptr && node->mId != id) {
        node = node->mNext;
    }
    if (node != nullptr) {
        (node->mPrevious != nullptr ? node->mPrevious->mNext : mHead) = node->mNext;
        (node->mNext != nullptr ? node->mNext->mPrevious : mTail) = node->mPrevious;
        delete node;
        --mHandlerCount;
    }
    vxworks_unlock(&mMutex);
    return node != nullptr;
}

// The mutex is free while each handler runs, so a handler may add handlers or post events; the next
// node is read after the handler returns.
StatusCode EventHandlerList::HandleEvent(unsigned long argument, void* argumentPointer) {
    vxworks_lock(&mMutex);
    for (Node* node = mHead; node != nullptr; node = node->mNext) {
        vxworks_unlock(&mMutex);
        node->mHandler(mType, node->mContext, argument, argumentPointer);
        vxworks_lock(&mMutex);
    }
    vxworks_unlock(&mMutex);
    return StatusCode::Success;
}
