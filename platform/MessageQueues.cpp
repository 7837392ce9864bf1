#include "platform/MessageQueues.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ClockInternal.h"
#include "platform/ObjectKind.h"
#include "platform/PlatformInternal.h"
#include "platform/TaskInternal.h"

namespace platform {
namespace {

constexpr size_t kMaxQueueBytes = size_t(1) << 30;

// A ring of fixed-size slots. Senders that wait for room and receivers that wait for a message
// are handed their message directly, so order and priority hold without retries.
struct MessageQueue {
    PlainMutex lock;
    uint32_t generation GUARDED_BY(lock) = 0;
    bool live GUARDED_BY(lock) = false;
    int options GUARDED_BY(lock) = 0;
    size_t maxMsgs GUARDED_BY(lock) = 0, maxLen GUARDED_BY(lock) = 0;
    std::vector<char> slots GUARDED_BY(lock);      // maxMsgs * maxLen bytes
    std::vector<size_t> lengths GUARDED_BY(lock);  // per slot
    size_t head GUARDED_BY(lock) = 0, count GUARDED_BY(lock) = 0;
    WaitList receivers GUARDED_BY(lock), senders GUARDED_BY(lock);
    std::string name GUARDED_BY(lock);

    char* slot(size_t i) REQUIRES(lock) { return slots.data() + ((head + i) % maxMsgs) * maxLen; }
    size_t& length(size_t i) REQUIRES(lock) { return lengths[(head + i) % maxMsgs]; }

    void push(const void* data, size_t n, bool urgent) REQUIRES(lock) {
        size_t at;
        if (urgent) {
            head = (head + maxMsgs - 1) % maxMsgs;
            at = 0;
        } else {
            at = count;
        }
        ++count;
        if (n) {
            std::memcpy(slot(at), data, n);
        }
        length(at) = n;
    }

    size_t pop(void* out, size_t max) REQUIRES(lock) {
        size_t n = std::min(length(0), max);
        if (n) {
            std::memcpy(out, slot(0), n);
        }
        head = (head + 1) % maxMsgs;
        --count;
        return n;
    }
};

using QueueKind = ObjectKind<MessageQueue, 0x3A, MSG_Q_ID>;

QueueKind& queues() {
    static auto* kind = new QueueKind;
    return *kind;
}

MSG_Q_ID create(int maxMsgs, size_t maxLen, int options, const std::string& name) {
    // Each message costs its slot and its length record, so zero-length messages count too.
    size_t perMessage = maxLen + sizeof(size_t);
    if (maxMsgs <= 0 || maxLen > kMaxQueueBytes || size_t(maxMsgs) > kMaxQueueBytes / perMessage) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_lock<PlainMutex> g;
    MSG_Q_ID id;
    MessageQueue* q = queues().create(g, &id);
    if (q == nullptr) {
        return nullptr;
    }
    q->lock.assertHeldBy(g);
    q->options = options;
    q->maxMsgs = size_t(maxMsgs);
    q->maxLen = maxLen;
    q->slots.assign(q->maxMsgs * maxLen, 0);
    q->lengths.assign(q->maxMsgs, 0);
    q->head = q->count = 0;
    q->name = name;
    return id;
}

WaitOrder waitOrder(const MessageQueue* q) REQUIRES(q->lock) {
    return (q->options & MSG_Q_PRIORITY) != 0 ? WaitOrder::kPriority : WaitOrder::kArrival;
}

// The start of a send or a receive: the checkpoint, the deadline (counted from the call), and the
// queue found and locked in `g`; null for an unknown queue.
MessageQueue* lookupToWait(MSG_Q_ID id, int timeout, std::unique_lock<PlainMutex>& g, int64_t& deadline) {
    taskCheckpoint();
    deadline = deadlineAfterTicks(timeout);
    return queues().lookup(id, g);
}

// After a message left the queue, the first waiting sender's message takes its place; the sender
// is told once the answer is let go of.
Wakeup admitWaitingSender(MessageQueue* q) REQUIRES(q->lock) {
    if (Waiter* w = q->senders.front()) {
        q->senders.remove(w);
        q->push(w->data, w->size, w->flag == MSG_PRI_URGENT);
        return handOver(*w, kGranted);
    }
    return {};
}

}  // namespace

void messageQueuesDeleteNamed() {
    queues().deleteNamed(msgQDelete);
}

}  // namespace platform

using namespace platform;

MSG_Q_ID msgQCreate(int maxMsgs, size_t maxMsgLength, int options) {
    taskCheckpoint();
    return create(maxMsgs, maxMsgLength, options, {});
}

MSG_Q_ID msgQOpen(const char* name, int maxMsgs, size_t maxMsgLength, int options, int mode,
                  void* /*context*/) {
    taskCheckpoint();
    return queues().open(name, mode, [&] { return create(maxMsgs, maxMsgLength, options, name); });
}

STATUS msgQClose(MSG_Q_ID q) {
    return queues().close(q);
}

STATUS msgQUnlink(const char* name) {
    return queues().unlink(name);
}

STATUS msgQSend(MSG_Q_ID id, const char* buffer, size_t nBytes, int timeout, int priority) {
    Wakeup woken;  // before the guard: the receiver is told once the queue is unlocked
    std::unique_lock<PlainMutex> g;
    int64_t deadline = 0;
    MessageQueue* q = lookupToWait(id, timeout, g, deadline);
    if (q == nullptr) {
        return ERROR;
    }
    q->lock.assertHeldBy(g);
    if (nBytes > q->maxLen || (buffer == nullptr && nBytes > 0)) {
        errno = S_msgQLib_INVALID_MSG_LENGTH;
        return ERROR;
    }
    if (Waiter* r = q->receivers.front()) {
        q->receivers.remove(r);
        r->length = std::min(nBytes, r->size);
        if (r->length) {
            std::memcpy(r->buffer, buffer, r->length);
        }
        woken = handOver(*r, kGranted);
        return OK;
    }
    if (q->count < q->maxMsgs) {
        q->push(buffer, nBytes, priority == MSG_PRI_URGENT);
        return OK;
    }
    Waiter w;
    w.data = buffer;
    w.size = nBytes;
    w.flag = priority;
    return waitBlocking(g, q->senders, waitOrder(q), w, timeout, deadline, nullptr, nullptr, [] {});
}

int msgQReceive(MSG_Q_ID id, char* buffer, size_t maxNBytes, int timeout) {
    Wakeup woken;  // before the guard: an admitted sender is told once the queue is unlocked
    std::unique_lock<PlainMutex> g;
    int64_t deadline = 0;
    MessageQueue* q = lookupToWait(id, timeout, g, deadline);
    if (q == nullptr) {
        return ERROR;
    }
    q->lock.assertHeldBy(g);
    if (buffer == nullptr && maxNBytes > 0) {
        errno = EINVAL;
        return ERROR;
    }
    if (q->count > 0) {
        size_t n = q->pop(buffer, maxNBytes);
        woken = admitWaitingSender(q);
        return int(n);
    }
    Waiter w;
    w.buffer = buffer;
    w.size = maxNBytes;
    if (waitBlocking(g, q->receivers, waitOrder(q), w, timeout, deadline, nullptr, nullptr, [] {}) != OK) {
        return ERROR;
    }
    return int(w.length);
}

int msgQNumMsgs(MSG_Q_ID id) {
    taskCheckpoint();
    std::unique_lock<PlainMutex> g;
    MessageQueue* q = queues().lookup(id, g);
    if (q == nullptr) {
        return ERROR;
    }
    q->lock.assertHeldBy(g);
    return int(q->count);
}

STATUS msgQDelete(MSG_Q_ID id) {
    taskCheckpoint();
    return queues().destroy(id, [](MessageQueue* q, std::unique_lock<PlainMutex> const& g) {
        q->lock.assertHeldBy(g);
        for (WaitList* list : {&q->receivers, &q->senders}) {
            while (Waiter* w = list->front()) {
                list->remove(w);
                wake(*w, kDeletedWhileWaiting);
            }
        }
        std::vector<char>().swap(q->slots);
        std::vector<size_t>().swap(q->lengths);
        q->count = 0;
    });
}
