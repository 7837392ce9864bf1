/*
 * Carries text written to one pipe into the box's log file and, while echo is on, to the console.
 * The pump, a mode switch, a flush, an open for reading and a rebind all empty the pipe through
 * drainLocked under one lock, so each acts on the text written before it. One Log serves the whole
 * process; binding another box swaps its file and turns echo back on.
 */
#include "platform/LogDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/Io.h"
#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"

namespace platform {
namespace {

constexpr off_t kLogMaxBytes = 8 << 20;

struct Log {
    PlainMutex lock;
    // The pipe's ends: made once under the lock, read without it (a drain at exit may come from
    // any thread).
    std::atomic<int> readEnd{-1};
    std::atomic<int> writeEnd{-1};
    int console GUARDED_BY(lock) = -1;
    int file GUARDED_BY(lock) = -1;
    std::string path GUARDED_BY(lock);
    // Counted as text is written, starting from the length found at open, so no write needs a
    // stat.
    off_t size GUARDED_BY(lock) = 0;
    bool echo GUARDED_BY(lock) = true;
};

// Never destroyed: the detached pump and a drain at exit may still use it while static objects are
// being torn down.
Log& log() {
    static auto* l = new Log;
    return *l;
}

// Goes on after a short or interrupted write; on any other error the rest of the chunk is dropped.
void writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t done = ::write(fd, data, n);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        data += done;
        n -= size_t(done);
    }
}

// The file as it stands: reopened for a new box, started again once it passes its size.
void openFile(Log& l, const std::string& path) REQUIRES(l.lock) {
    if (l.file >= 0) {
        ::close(l.file);
    }
    l.path = path;
    l.file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    l.size = l.file >= 0 ? ::lseek(l.file, 0, SEEK_END) : 0;
}

void keep(Log& l, const char* data, size_t n) REQUIRES(l.lock) {
    // Checked before the write, so a chunk is never split between files: at 8,380,000 bytes, a
    // chunk of 16,384 would pass 8,388,608 and goes whole into the fresh file.
    if (l.file >= 0 && l.size + off_t(n) > kLogMaxBytes) {
        ::rename(l.path.c_str(), (l.path + ".old").c_str());
        ::close(l.file);
        // O_TRUNC matters when the rename failed: the path then still names the full file, which
        // has to start again empty.
        l.file = ::open(l.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        l.size = 0;
    }
    if (l.file >= 0) {
        writeAll(l.file, data, n);
        l.size += off_t(n);
    }
    if (l.echo && l.console >= 0) {
        writeAll(l.console, data, n);
    }
}

// What the pipe holds now.
void drainLocked(Log& l) REQUIRES(l.lock) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(l.readEnd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An empty pipe ends the loop here with EAGAIN, because the read end is non-blocking; a
        // blocking read would wait with the lock held.
        if (n <= 0) {
            return;
        }
        keep(l, buffer, size_t(n));
    }
}

void pump() {
    Log& l = log();
    for (;;) {
        pollfd p{l.readEnd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            continue;
        }
        // Locked only after the wait, so others can drain meanwhile; if one has emptied the pipe
        // by now, this drain finds nothing and the loop waits again.
        PlainMutexHold hold(l.lock);
        drainLocked(l);
    }
}

class LogChannel : public IoChannel {
  public:
    int hostFd() const override { return log().writeEnd; }

    int ioctl(int request, intptr_t arg) override {
        Log& l = log();
        if (request == kLogSetMode && (arg == kLogModeLogOnly || arg == kLogModeConsoleAndLog)) {
            PlainMutexHold hold(l.lock);
            drainLocked(l);  // what came before the switch goes where it was meant to
            l.echo = arg == kLogModeConsoleAndLog;
            return 0;
        }
        if (request == kLogFlush) {
            logDeviceDrain();
            return 0;
        }
        errno = EINVAL;
        return -1;
    }
};

class LogDevice : public IoDevice {
  public:
    std::unique_ptr<IoChannel> open(int, int) override {
        if (log().writeEnd < 0) {
            errno = ENODEV;
            return nullptr;
        }
        return std::make_unique<LogChannel>();
    }
};

// One open of "diagLog": the text as it stood then.
class LogReadChannel : public IoChannel {
  public:
    explicit LogReadChannel(std::string text) : mText(std::move(text)) {}

    ssize_t read(void* buffer, size_t n) override {
        size_t const got = std::min(n, mText.size() - mAt);
        std::memcpy(buffer, mText.data() + mAt, got);
        mAt += got;
        return ssize_t(got);
    }

  private:
    std::string const mText;
    size_t mAt = 0;
};

class LogReadDevice : public IoDevice {
  public:
    std::unique_ptr<IoChannel> open(int flags, int) override {
        if ((flags & O_ACCMODE) != O_RDONLY) {
            errno = EACCES;
            return nullptr;
        }
        Log& l = log();
        PlainMutexHold hold(l.lock);
        // The lock stays held until the text is read, so the file cannot be rotated between
        // measuring and reading it.
        drainLocked(l);
        std::string text;
        int const fd = ::open(l.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            errno = ENODEV;
            return nullptr;
        }
        off_t const size = std::max<off_t>(::lseek(fd, 0, SEEK_END), 0);
        // With 100,000 bytes in the file and a window of 65,536, reading starts at 34,464.
        off_t const from = size > off_t(kLogReadBytes) ? size - off_t(kLogReadBytes) : 0;
        text.resize(size_t(size - from));
        ssize_t const got = size > from ? ::pread(fd, text.data(), text.size(), from) : 0;
        ::close(fd);
        text.resize(got > 0 ? size_t(got) : 0);
        return std::make_unique<LogReadChannel>(std::move(text));
    }
};

// The pipe and its pump, once per process.
bool startPump(Log& l) REQUIRES(l.lock) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    // Set before the thread starts, since the pump polls it at once.
    l.readEnd = ends[0];
    l.writeEnd = ends[1];
    // A duplicate keeps the original target when descriptor 1 is later pointed at the pipe;
    // echoing to descriptor 1 itself would then feed the log its own output.
    l.console = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    std::thread(pump).detach();
    return true;
}

}  // namespace

void logDeviceDrain() {
    Log& l = log();
    if (l.readEnd < 0) {
        return;
    }
    PlainMutexHold hold(l.lock);
    drainLocked(l);
    if (l.file >= 0) {
        ::fdatasync(l.file);
    }
}

}  // namespace platform

void logDeviceAdd() {
    using namespace platform;
    Log& l = log();
    {
        PlainMutexHold hold(l.lock);
        if (l.readEnd < 0 && !startPump(l)) {
            std::fprintf(stderr, "kovd platform: no pipe for the log device\n");
            return;
        }
        drainLocked(l);  // the last box's lines stay with it
        openFile(l, boxPath("diaglog"));
        l.echo = true;
    }
    ioDeviceAdd("diagLog0", std::make_shared<LogDevice>());
    ioDeviceAdd("diagLog", std::make_shared<LogReadDevice>());
}
