/*
 * Collects image bytes in a partial file and renames that file into place once the image is
 * complete. FlashDevice::open hands out a FlashChannel, which has no state of its own: its calls
 * work on one process-wide Flash record under that record's lock. A caller begins an image, writes
 * it, may read it back, then completes or aborts it. Failed channel calls return -1 with errno
 * set.
 */
#include "platform/FlashDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"

namespace platform {
namespace {

struct Flash {
    PlainMutex lock;
    FlashDeviceState state GUARDED_BY(lock);
    // Holds a descriptor exactly while state.receiving is true; begin, complete and dropPartial
    // change the two together.
    int partial GUARDED_BY(lock) = -1;     // the image being received, while receiving
    uint64_t readAt GUARDED_BY(lock) = 0;  // where the next read-back starts
};

Flash& flash() {
    static auto* f = new Flash;
    return *f;
}

bool faulted(char const* request) {
    return kernelStateGet("fl0.fault") == request;
}

int fail(int error) {
    errno = error;
    return -1;
}

// Drops the image being received.
void dropPartial(Flash& f) REQUIRES(f.lock) {
    if (f.partial >= 0) {
        ::close(f.partial);
        f.partial = -1;
    }
    ::unlink(flashPartialPath().c_str());
    f.state.receiving = false;
    f.state.stagedBytes = 0;
    f.readAt = 0;
}

class FlashChannel : public IoChannel {
  public:
    // Dropping the image and clearing `open` happen under one hold of the lock, so the next opener
    // cannot meet a half-received image.
    ~FlashChannel() override {
        Flash& f = flash();
        PlainMutexHold g(f.lock);
        if (f.state.receiving) {
            dropPartial(f);
            ++f.state.abandoned;
        }
        f.state.open = false;
    }

    ssize_t write(const void* buffer, size_t n) override {
        Flash& f = flash();
        PlainMutexHold g(f.lock);
        if (!f.state.receiving) {
            return fail(EIO);
        }
        if (buffer == nullptr && n != 0) {
            return fail(EFAULT);
        }
        if (f.state.stagedBytes + n > kFlashImageCapacity) {
            return fail(ENOSPC);
        }
        if (faulted("write")) {
            return fail(EIO);
        }
        // Copied because the "corrupt" fault changes the last byte (0x0F is stored as 0xF0) and
        // the caller's buffer is const. Such a write still reports success, so only reading back
        // reveals it.
        std::vector<unsigned char> bytes(static_cast<const unsigned char*>(buffer),
                                         static_cast<const unsigned char*>(buffer) + n);
        if (n != 0 && faulted("corrupt")) {
            bytes.back() = static_cast<unsigned char>(~bytes.back());
        }
        // stagedBytes moves on only after a full write, so a retry after a failed or short one
        // lands on the same offset.
        if (::pwrite(f.partial, bytes.data(), n, off_t(f.state.stagedBytes)) != ssize_t(n)) {
            return fail(EIO);
        }
        f.state.stagedBytes += n;
        ++f.state.writes;
        return ssize_t(n);
    }

    ssize_t read(void* buffer, size_t n) override {
        Flash& f = flash();
        PlainMutexHold g(f.lock);
        if (!f.state.receiving) {
            return fail(EIO);
        }
        // Reading keeps an offset apart from the writing one. With 1000 bytes staged and 900 read,
        // a request for 512 gives 100 and the next gives 0.
        size_t const left = size_t(f.state.stagedBytes - f.readAt);
        ssize_t const got = ::pread(f.partial, buffer, std::min(n, left), off_t(f.readAt));
        if (got < 0) {
            return fail(EIO);
        }
        f.readAt += uint64_t(got);
        return got;
    }

    int ioctl(int request, intptr_t) override {
        Flash& f = flash();
        PlainMutexHold g(f.lock);
        switch (request) {
            case kFlashImageBegin:
                return begin(f);
            case kFlashImageComplete:
                return complete(f);
            case kFlashImageAbort:
                if (faulted("abort")) {
                    return fail(EIO);
                }
                if (f.state.receiving) {
                    dropPartial(f);
                    ++f.state.abandoned;
                }
                return 0;
            default:
                return fail(EINVAL);
        }
    }

  private:
    static int begin(Flash& f) REQUIRES(f.lock) {
        if (faulted("begin")) {
            return fail(EIO);
        }
        // Beginning again while an image is under way is no error: the earlier bytes are
        // discarded.
        dropPartial(f);
        f.partial = ::open(flashPartialPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f.partial < 0) {
            return fail(EIO);
        }
        f.state.receiving = true;
        ++f.state.begun;
        return 0;
    }

    static int complete(Flash& f) REQUIRES(f.lock) {
        // An injected fault leaves the image as it was, still receiving, so the caller can try
        // again or abort. A failed sync or rename below drops it instead.
        if (!f.state.receiving || faulted("complete")) {
            return fail(EIO);
        }
        // The sync comes first, so `fl0.img` stays the former image until the data of the new one
        // is on disk.
        if (::fdatasync(f.partial) != 0 ||
            ::rename(flashPartialPath().c_str(), flashImagePath().c_str()) != 0) {
            dropPartial(f);
            ++f.state.abandoned;
            return fail(EIO);
        }
        ::close(f.partial);
        f.partial = -1;
        f.state.receiving = false;
        f.state.stagedBytes = 0;
        f.readAt = 0;
        ++f.state.completed;
        return 0;
    }
};

class FlashDevice : public IoDevice {
  public:
    std::unique_ptr<IoChannel> open(int flags, int) override {
        // Other flag bits are ignored; one channel both writes and reads back, hence the demand
        // for O_RDWR.
        if ((flags & O_ACCMODE) != O_RDWR) {
            errno = EACCES;
            return nullptr;
        }
        Flash& f = flash();
        PlainMutexHold g(f.lock);
        if (f.state.open) {
            errno = EBUSY;
            return nullptr;
        }
        f.state.open = true;
        return std::make_unique<FlashChannel>();
    }
};

}  // namespace
}  // namespace platform

using namespace platform;

std::string flashImagePath() {
    return boxPath("fl0.img");
}

std::string flashPartialPath() {
    return boxPath("fl0.img.partial");
}

void flashDeviceAdd() {
    Flash& f = flash();
    {
        PlainMutexHold g(f.lock);
        dropPartial(f);
        f.state = FlashDeviceState{};
    }
    ioDeviceAdd("fl0", std::make_shared<FlashDevice>());
}

FlashDeviceState flashDeviceState() {
    Flash& f = flash();
    PlainMutexHold g(f.lock);
    return f.state;
}
