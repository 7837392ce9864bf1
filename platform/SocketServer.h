// An accept loop on a box socket with one platform thread per connection (up to a limit), each
// connection checked for the owner's uid first (or by a check of the caller's). Shared by
// control.sock, debug.sock and the NBD server. Internal.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

class SocketServer {
  public:
    // Serves one connection until it returns; the descriptor is closed afterwards.
    using Handler = std::function<void(int fd)>;
    // Whether the peer of a new connection may be served.
    using PeerCheck = std::function<bool(int fd)>;

    SocketServer() = default;
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;
    ~SocketServer() { stop(); }

    // Listens on `name` in `dir` (SOCK_SEQPACKET, mode 0600) with threads named `threadName`.
    // False with errno set when the socket cannot be made.
    bool start(const std::string& dir, const std::string& name, const char* threadName, Handler handler);
    // What becomes of a connection beyond the limit.
    enum class WhenFull { Close, Queue };
    // Serves the listening socket `listenFd` (taken over): connections beyond `limit` are closed at
    // once, or, with WhenFull::Queue, left in the socket's queue of pending connections until one
    // ends; each one's peer must pass `check`.
    void serve(int listenFd, const char* threadName, Handler handler, PeerCheck check, size_t limit,
               WhenFull whenFull = WhenFull::Close);
    // Stops accepting and shuts the open connections down; their threads end on their own.
    void stop();

    struct State;  // shared with the server's threads

  private:
    std::shared_ptr<State> mState;
};

}  // namespace platform
