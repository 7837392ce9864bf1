// The I/O system: the system's file and device calls. A name resolves to a registered device
// ("/sata0", "/KOV_REGISTER", "diagLog0", ...) or, under "/VLT/", to a file in the box's flash/
// folder; anything else is refused with ENOENT. Every descriptor is a real host descriptor, so
// dup2 onto the standard streams works; a device's descriptor carries its channel. Thread-safe.
//
// A simulated driver adds a device with ioDeviceAdd: a class whose open answers a channel, which
// serves read, write and ioctl for that open descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/Types.h"

// One open of a device. Calls may come from several tasks at once; a channel serialises what
// needs it. Errors: answer -1 with errno set.
class IoChannel {
  public:
    IoChannel() = default;
    IoChannel(const IoChannel&) = delete;
    IoChannel& operator=(const IoChannel&) = delete;
    virtual ~IoChannel() = default;

    virtual ssize_t read(void* buffer, size_t n);
    virtual ssize_t write(const void* buffer, size_t n);
    // `arg` is the request's argument: a value, or the address of a record.
    virtual int ioctl(int request, intptr_t arg);
    // A channel that is a real host descriptor (such as a pipe) answers it; reads and writes then
    // go straight to it. -1 (the default) gives the descriptor a placeholder.
    virtual int hostFd() const { return -1; }
};

class IoDevice {
  public:
    IoDevice() = default;
    IoDevice(const IoDevice&) = delete;
    IoDevice& operator=(const IoDevice&) = delete;
    virtual ~IoDevice() = default;

    // A channel for one open, or null with errno set.
    virtual std::unique_ptr<IoChannel> open(int flags, int mode) = 0;
};

// Registers (or replaces) the device of that exact name; removing it leaves open descriptors
// working until they are closed.
void ioDeviceAdd(const char* name, std::shared_ptr<IoDevice> device);
void ioDeviceRemove(const char* name);

namespace os {

int open(const char* path, int flags, int mode = 0);
int close(int fd);
ssize_t read(int fd, void* buffer, size_t n);
ssize_t write(int fd, const void* buffer, size_t n);
off_t lseek(int fd, off_t offset, int whence);
int fsync(int fd);
// Devices only; ENOTTY for a file.
int ioctl(int fd, int request, intptr_t arg = 0);
template <class T>
int ioctl(int fd, int request, T* arg) {
    return ioctl(fd, request, reinterpret_cast<intptr_t>(arg));
}
int dup(int fd);
int dup2(int fd, int target);
int unlink(const char* path);
int rename(const char* from, const char* to);
int stat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
// Files under "/VLT/" only.
FILE* fopen(const char* path, const char* mode);

}  // namespace os
