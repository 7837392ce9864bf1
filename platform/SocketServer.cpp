#include "platform/SocketServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/PlainMutex.h"
#include "platform/TaskInternal.h"
#include "platform/UnixSocket.h"

namespace platform {

constexpr size_t kMaxConnections = 16;
constexpr auto kBackOff = std::chrono::milliseconds(100);

struct SocketServer::State {
    PlainMutex lock;
    std::condition_variable ended;  // a connection ended, or the server is stopping
    // Changed under the lock by the accept loop alone, which reads it without the lock.
    int listenFd = -1;
    bool stopping GUARDED_BY(lock) = false;
    std::set<int> connections GUARDED_BY(lock);
    // Fixed before the accept loop starts:
    std::string threadName;
    Handler handler;
    PeerCheck peerAllowed;
    size_t limit = kMaxConnections;
    WhenFull whenFull = WhenFull::Close;
};

namespace {

void serve(std::shared_ptr<SocketServer::State> s, int fd) {
    blockShutdownSignals();
    taskAdoptAs((s->threadName + "C").c_str(), 90);
    if (s->peerAllowed(fd)) {
        s->handler(fd);
    }
    PlainMutexHold g(s->lock);
    s->connections.erase(fd);
    ::close(fd);
    s->ended.notify_all();
}

// Whether a failed accept is for want of a resource (descriptors, memory) that will not come back
// at once: the pending connection stays queued, so retrying at once would spin.
bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Takes `fd` (or, when the accept failed, nothing) under the state's lock. False once stopping.
bool admit(SocketServer::State& s, const std::shared_ptr<SocketServer::State>& keep, int fd) {
    PlainMutexHold g(s.lock);
    if (s.stopping) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::close(s.listenFd);
        s.listenFd = -1;
        return false;
    }
    if (fd < 0) {
        return true;
    }
    if (s.connections.size() >= s.limit) {
        ::close(fd);
        return true;
    }
    s.connections.insert(fd);
    std::thread(serve, keep, fd).detach();
    return true;
}

// With WhenFull::Queue, waits for a free place before the next accept: the kernel keeps the
// pending connections queued meanwhile, and their clients wait for the greeting.
void waitForPlace(SocketServer::State& s) {
    PlainMutexHold g(s.lock);
    while (!(s.stopping || s.whenFull == SocketServer::WhenFull::Close || s.connections.size() < s.limit)) {
        s.lock.wait(s.ended);
    }
}

void acceptLoop(std::shared_ptr<SocketServer::State> s) {
    blockShutdownSignals();
    taskAdoptAs(s->threadName.c_str(), 90);
    for (;;) {
        waitForPlace(*s);
        int fd = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        int error = errno;
        if (!admit(*s, s, fd)) {
            return;
        }
        if (fd < 0 && outOfResources(error)) {
            std::this_thread::sleep_for(kBackOff);  // without the lock: stop() may run meanwhile
        }
    }
}

}  // namespace

bool SocketServer::start(const std::string& dir, const std::string& name, const char* threadName,
                         Handler handler) {
    stop();
    int fd = unixsock::listenIn(dir, name, SOCK_SEQPACKET);
    if (fd < 0) {
        return false;
    }
    serve(fd, threadName, std::move(handler), unixsock::peerIsOwner, kMaxConnections);
    return true;
}

void SocketServer::serve(int listenFd, const char* threadName, Handler handler, PeerCheck check, size_t limit,
                         WhenFull whenFull) {
    stop();
    mState = std::make_shared<State>();
    mState->listenFd = listenFd;
    mState->threadName = threadName;
    mState->handler = std::move(handler);
    mState->peerAllowed = std::move(check);
    mState->limit = limit;
    mState->whenFull = whenFull;
    std::thread(acceptLoop, mState).detach();
}

void SocketServer::stop() {
    if (!mState) {
        return;
    }
    PlainMutexHold g(mState->lock);
    mState->stopping = true;
    if (mState->listenFd >= 0) {
        ::shutdown(mState->listenFd, SHUT_RDWR);  // wakes the accept loop, which closes it
    }
    for (int fd : mState->connections) {
        ::shutdown(fd, SHUT_RDWR);
    }
    mState->ended.notify_all();
    mState.reset();
}

}  // namespace platform
