/*
 * Creates listening and connected Unix-domain sockets by name inside a directory, and answers two
 * questions about a descriptor. Both openers go through socketIn, which opens the directory,
 * builds a short address from that descriptor and passes the new socket to a callback that binds
 * or connects it. The directory descriptor lives only for that call; on success the socket belongs
 * to the caller.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace unixsock {
namespace {

// "/proc/self/fd/N/name" for a directory descriptor N.
bool addressIn(int dirFd, const std::string& name, struct sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", dirFd, name.c_str());
    // snprintf returns the length it wanted to write, without the terminator, so a result equal to
    // the array size is already a cut-off path.
    if (n < 0 || size_t(n) >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// A socket of `type` set up by use(fd, dirFd, addr) for `name` in `dir`: its descriptor, or -1
// with errno as the failing step left it.
template <class Use>
int socketIn(const std::string& dir, const std::string& name, int type, Use use) {
    int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    bool ok = fd >= 0 && addressIn(dirFd, name, &addr) && use(fd, dirFd, addr);
    // Kept because the close calls below may overwrite errno.
    int saved = errno;
    ::close(dirFd);
    if (!ok) {
        if (fd >= 0) {
            ::close(fd);
        }
        errno = saved;
        return -1;
    }
    return fd;
}

sockaddr const* asAddress(struct sockaddr_un const& addr) {
    return reinterpret_cast<struct sockaddr const*>(&addr);
}

}  // namespace

int listenIn(const std::string& dir, const std::string& name, int type) {
    return socketIn(dir, name, type, [&](int fd, int dirFd, struct sockaddr_un const& addr) {
        ::unlinkat(dirFd, name.c_str(), 0);  // stale: the caller holds the box's lock
        // The mode is narrowed before listen, so a stream client cannot connect while the socket
        // file still has its default permissions.
        return ::bind(fd, asAddress(addr), sizeof addr) == 0 &&
               ::fchmodat(dirFd, name.c_str(), 0600, 0) == 0 && ::listen(fd, kListenBacklog) == 0;
    });
}

int connectIn(const std::string& dir, const std::string& name, int type) {
    return socketIn(dir, name, type, [](int fd, int, struct sockaddr_un const& addr) {
        return ::connect(fd, asAddress(addr), sizeof addr) == 0;
    });
}

bool peerIsOwner(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == ::geteuid();
}

bool waitReadable(int fd, int ms) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    for (;;) {
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // poll also reports a hang-up or a socket error here, so true can mean that the next read
        // finds no data.
        return n > 0;
    }
}

}  // namespace unixsock
