// Unix-domain sockets in the box, bound and reached through the box directory's descriptor, so
// the 108-byte limit on socket paths never bites. Used by the kernel side's servers and by kov,
// kovbox and the tests as clients. Thread-safe (plain calls).
#pragma once

#include <string>

namespace unixsock {

// The queue of connections not yet accepted, as long as the system allows. A client's burst waits
// in it for the accept loop: a non-blocking connect to a full queue fails with EAGAIN.
constexpr int kListenBacklog = 4096;

// Listens on `name` in `dir` (a stale socket of that name is replaced) with mode 0600. The
// descriptor, or -1 with errno set.
int listenIn(const std::string& dir, const std::string& name, int type);

// Connects to `name` in `dir`; the descriptor, or -1 with errno set.
int connectIn(const std::string& dir, const std::string& name, int type);

// True when the peer of a connected socket runs as the same user as this process.
bool peerIsOwner(int fd);

// Waits up to `ms` milliseconds for input (-1 forever); false on time-out or error.
bool waitReadable(int fd, int ms);

}  // namespace unixsock
