/*
 * Serves the system's file calls from simulated devices or from host files. open matches the name
 * against the device table first and then tries the flash folder; opening a device files its
 * channel in a second table under the host descriptor it returns. Later calls look their
 * descriptor up there: a channel decides how they are served, and without one they go to the host.
 * One lock guards both tables, and lookups hand out shared pointers, so it is released before a
 * device or channel is called.
 */
#include "platform/Io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"
#include "platform/TaskInternal.h"

// A channel class overrides the calls it serves; the ones it leaves out fail with these defaults.
ssize_t IoChannel::read(void*, size_t) {
    errno = ENOTSUP;
    return -1;
}

ssize_t IoChannel::write(const void*, size_t) {
    errno = ENOTSUP;
    return -1;
}

// os::ioctl gives the same ENOTTY for an open plain file, so callers meet one error wherever
// requests are not served.
int IoChannel::ioctl(int, intptr_t) {
    errno = ENOTTY;
    return -1;
}

namespace platform {
namespace {

struct IoTable {
    PlainMutex lock;
    std::map<std::string, std::shared_ptr<IoDevice>> devices GUARDED_BY(lock);
    std::map<int, std::shared_ptr<IoChannel>> channels GUARDED_BY(lock);  // by host descriptor
};

// Allocated once and never freed, so tasks still running while the process exits can use it.
IoTable& io() {
    static auto* t = new IoTable;
    return *t;
}

// The returned reference keeps the channel alive when another task closes fd in the middle of the
// caller's read or write.
std::shared_ptr<IoChannel> channelOf(int fd) {
    IoTable& t = io();
    PlainMutexHold g(t.lock);
    auto it = t.channels.find(fd);
    return it == t.channels.end() ? nullptr : it->second;
}

std::shared_ptr<IoDevice> deviceOf(const char* path) {
    IoTable& t = io();
    PlainMutexHold g(t.lock);
    auto it = t.devices.find(path);
    return it == t.devices.end() ? nullptr : it->second;
}

constexpr const char kFlashPrefix[] = "/VLT";

// The host path of a flash file, or empty (errno set) when `path` is not one. Components "." and
// ".." are refused, so nothing escapes the flash folder.
std::string flashPath(const char* path) {
    if (path == nullptr) {
        errno = EFAULT;
        return {};
    }
    size_t n = std::strlen(kFlashPrefix);
    // The prefix must end at a slash or at the end of the name: "/VLT/a" and "/VLT" pass, "/VLTX"
    // gets ENOENT.
    if (std::strncmp(path, kFlashPrefix, n) != 0 || (path[n] != '/' && path[n] != '\0')) {
        errno = ENOENT;
        return {};
    }
    std::string rest(path + n);
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        std::string part = rest.substr(start, end - start);
        if (part == "." || part == "..") {
            errno = EACCES;
            return {};
        }
        start = end + 1;
    }
    if (!boxBound()) {
        errno = ENODEV;
        return {};
    }
    // rest keeps its leading slash, so "/VLT/a/b" becomes the flash folder's path followed by
    // "/a/b".
    return boxPath("flash") + rest;
}

}  // namespace
}  // namespace platform

using namespace platform;

void ioDeviceAdd(const char* name, std::shared_ptr<IoDevice> device) {
    IoTable& t = io();
    PlainMutexHold g(t.lock);
    t.devices[name] = std::move(device);
}

void ioDeviceRemove(const char* name) {
    IoTable& t = io();
    PlainMutexHold g(t.lock);
    t.devices.erase(name);
}

namespace os {

int open(const char* path, int flags, int mode) {
    taskCheckpoint();
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (std::shared_ptr<IoDevice> device = deviceOf(path)) {
        std::unique_ptr<IoChannel> channel = device->open(flags, mode);
        if (!channel) {
            return -1;
        }
        // A channel with its own host descriptor is given a duplicate, so closing the returned
        // number leaves the channel's own open. For the others /dev/null merely reserves a number.
        int fd = channel->hostFd() >= 0 ? ::dup(channel->hostFd()) : ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        IoTable& t = io();
        PlainMutexHold g(t.lock);
        t.channels[fd] = std::move(channel);
        return fd;
    }
    std::string host = flashPath(path);
    if (host.empty()) {
        return -1;
    }
    return ::open(host.c_str(), flags | O_CLOEXEC, mode);
}

int close(int fd) {
    taskCheckpoint();
    // Declared outside the locked block so that the channel's destructor, if this was the last
    // reference, runs without the table lock and after the host close.
    std::shared_ptr<IoChannel> channel;
    {
        IoTable& t = io();
        PlainMutexHold g(t.lock);
        // The entry must go before the host close: once closed, the number can be handed to
        // another task's open, and erasing then would drop that task's channel.
        auto it = t.channels.find(fd);
        if (it != t.channels.end()) {
            channel = std::move(it->second);
            t.channels.erase(it);
        }
    }
    return ::close(fd);  // the channel goes with its last descriptor
}

ssize_t read(int fd, void* buffer, size_t n) {
    taskCheckpoint();
    std::shared_ptr<IoChannel> c = channelOf(fd);
    if (c && c->hostFd() < 0) {
        return c->read(buffer, n);
    }
    return ::read(fd, buffer, n);
}

ssize_t write(int fd, const void* buffer, size_t n) {
    taskCheckpoint();
    std::shared_ptr<IoChannel> c = channelOf(fd);
    if (c && c->hostFd() < 0) {
        return c->write(buffer, n);
    }
    return ::write(fd, buffer, n);
}

off_t lseek(int fd, off_t offset, int whence) {
    if (channelOf(fd)) {
        errno = ESPIPE;
        return -1;
    }
    return ::lseek(fd, offset, whence);
}

int fsync(int fd) {
    taskCheckpoint();
    if (channelOf(fd)) {
        return 0;
    }
    return ::fsync(fd);
}

int ioctl(int fd, int request, intptr_t arg) {
    taskCheckpoint();
    std::shared_ptr<IoChannel> c = channelOf(fd);
    if (!c) {
        // F_GETFD fails for a number that is not open, which tells a bad descriptor from an open
        // file.
        errno = ::fcntl(fd, F_GETFD) < 0 ? EBADF : ENOTTY;
        return -1;
    }
    return c->ioctl(request, arg);
}

int dup(int fd) {
    std::shared_ptr<IoChannel> c = channelOf(fd);
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0 && c) {
        IoTable& t = io();
        PlainMutexHold g(t.lock);
        // Both numbers now share one channel, which lives until the last of them is closed.
        t.channels[copy] = c;
    }
    return copy;
}

int dup2(int fd, int target) {
    std::shared_ptr<IoChannel> c = channelOf(fd);
    IoTable& t = io();
    PlainMutexHold g(t.lock);
    // Done under the table lock, so no lookup finds target already redirected but still listed
    // with its old channel.
    int rc = ::dup2(fd, target);
    if (rc >= 0 && fd != target) {
        if (c) {
            t.channels[target] = c;
        } else {
            // A plain file copied over a device's descriptor must drop the old entry, or reads of
            // target would still reach the device.
            t.channels.erase(target);
        }
    }
    return rc;
}

int unlink(const char* path) {
    taskCheckpoint();
    std::string host = flashPath(path);
    return host.empty() ? -1 : ::unlink(host.c_str());
}

int rename(const char* from, const char* to) {
    taskCheckpoint();
    std::string a = flashPath(from);
    if (a.empty()) {
        return -1;
    }
    std::string b = flashPath(to);
    return b.empty() ? -1 : ::rename(a.c_str(), b.c_str());
}

int stat(const char* path, struct stat* st) {
    taskCheckpoint();
    // A null path skips the device lookup and gets its EFAULT from flashPath.
    if (path != nullptr && deviceOf(path)) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0600;
        return 0;
    }
    std::string host = flashPath(path);
    return host.empty() ? -1 : ::stat(host.c_str(), st);
}

int fstat(int fd, struct stat* st) {
    if (channelOf(fd)) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0600;
        return 0;
    }
    return ::fstat(fd, st);
}

FILE* fopen(const char* path, const char* mode) {
    taskCheckpoint();
    std::string host = flashPath(path);
    if (host.empty()) {
        return nullptr;
    }
    std::string m = mode ? mode : "r";
    // The "e" makes the host open the file close-on-exec, as open does: "r" becomes "re".
    return ::fopen(host.c_str(), (m + "e").c_str());
}

}  // namespace os
