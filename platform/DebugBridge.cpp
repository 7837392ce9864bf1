#include "platform/DebugBridge.h"

#include <sys/socket.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/Readiness.h"
#include "platform/SocketServer.h"
#include "platform/UnixSocket.h"

namespace platform {
namespace {

constexpr int kIdleMs = 10 * 60 * 1000;  // a connection that sends nothing this long is closed
constexpr char kStartingUp[] = "kovd is starting up: try again in a moment\n";

std::atomic<bool> ready{false};

std::recursive_mutex& queuesLock() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

SocketServer& server() {
    static auto* s = new SocketServer;
    return *s;
}

uint32_t wordAt(const char* record, size_t offset) {
    uint32_t v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

void putWord(char* record, size_t offset, uint32_t v) {
    std::memcpy(record + offset, &v, sizeof v);
}

// A client gets kDebugSendTimeoutTicks (on the scaled clock) to take each reply record; one that
// takes longer has stopped reading and counts as gone.
void setSendTimeout(int fd) {
    int64_t ms = int64_t(kDebugSendTimeoutTicks) * 1000 / sysClkRateGet() / std::max(1, timeScaleGet());
    ms = std::max<int64_t>(ms, 1);  // 0 would mean no time-out at all
    struct timeval limit {
        time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)
    };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The bridge's own answer before start-up is done; false when the connection should be closed.
bool answerStartingUp(int fd, const char* request) {
    if (wordAt(request, kDebugRequestModeOffset) != 1) {
        return true;
    }
    std::vector<char> reply(kDebugReplyBytes, 0);
    putWord(reply.data(), kDebugReplyStatusOffset, kDebugReplyStartingUp);
    putWord(reply.data(), kDebugReplyLengthOffset, uint32_t(sizeof kStartingUp - 1));
    std::memcpy(reply.data() + kDebugReplyTextOffset, kStartingUp, sizeof kStartingUp - 1);
    setSendTimeout(fd);
    return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == ssize_t(reply.size());
}

// One request and its replies; false when the connection should be closed.
bool exchange(int fd, const char* request) {
    DebugQueuesGuard g;
    MSG_Q_ID in = msgQOpen("/debugMsgQIn", 1, kDebugRequestBytes, MSG_Q_FIFO, 0, nullptr);
    MSG_Q_ID out = msgQOpen("/debugMsgQOut", 1, kDebugReplyBytes, MSG_Q_FIFO, 0, nullptr);
    if (in == nullptr || out == nullptr) {
        return false;  // no debug request server
    }
    std::vector<char> reply(kDebugReplyBytes);
    while (msgQReceive(out, reply.data(), reply.size(), NO_WAIT) != ERROR) {
        // a reply left over from an exchange that timed out
    }
    if (msgQSend(in, request, kDebugRequestBytes, kDebugReplyTimeoutTicks, MSG_PRI_NORMAL) != OK) {
        return false;
    }
    if (wordAt(request, kDebugRequestModeOffset) != 1) {
        return true;
    }
    bool clientGone = false;
    setSendTimeout(fd);
    for (;;) {
        int n = msgQReceive(out, reply.data(), reply.size(), kDebugReplyTimeoutTicks);
        if (n == ERROR) {
            return false;  // the server stopped answering
        }
        if (!clientGone && ::send(fd, reply.data(), size_t(n), MSG_NOSIGNAL) != n) {
            clientGone = true;  // gone or stopped reading: drain, so the server is not left waiting
        }
        if (size_t(n) < kDebugReplyLengthOffset + 4 || wordAt(reply.data(), kDebugReplyMoreOffset) == 0) {
            return !clientGone;
        }
    }
}

void serveConnection(int fd) {
    std::vector<char> request(kDebugRequestBytes + 1);
    while (unixsock::waitReadable(fd, kIdleMs)) {
        ssize_t n = ::recv(fd, request.data(), request.size(), 0);
        if (n != ssize_t(kDebugRequestBytes)) {
            return;  // closed or malformed
        }
        if (!(ready ? exchange(fd, request.data()) : answerStartingUp(fd, request.data()))) {
            return;  // the client is gone, or there is no server
        }
    }
}

}  // namespace
}  // namespace platform

void debugQueuesLock() {
    platform::queuesLock().lock();
}
void debugQueuesUnlock() {
    platform::queuesLock().unlock();
}

STATUS debugBridgeStart(const char* boxDir) {
    platform::ready = false;
    readinessConsoleStarting();
    return platform::server().start(boxDir, "debug.sock", "tDebugSock", platform::serveConnection) ? OK
                                                                                                   : ERROR;
}

void debugBridgeReady() {
    platform::ready = true;
    readinessConsoleAnswers();
}

void debugBridgeStop() {
    platform::server().stop();
}
