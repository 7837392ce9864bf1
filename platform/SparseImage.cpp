/*
 * Splits a scattered write into pieces at the file's 4 KiB boundaries and joins neighbouring
 * pieces of one kind, all zero or not, into runs, so that each run costs as few system calls as
 * possible. sparseWritev walks the buffers with one Cursor and hands each finished run, as a copy
 * of the cursor at its start, to zeroRun or writeRun. Those helpers walk their own copies, so the
 * main position never moves behind the loop's back.
 */
#include "platform/SparseImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform {
namespace {

constexpr size_t kBlock = 4096;

// A position in a list of buffers.
struct Cursor {
    const struct iovec* iov;
    size_t count;
    size_t index = 0;
    size_t within = 0;

    // Also passes over zero-length buffers. Code that reads iov[index] calls this first, so that
    // the step it computes there is above zero and its loop makes progress.
    void skipEmpty() {
        while (index < count && within == iov[index].iov_len) {
            ++index;
            within = 0;
        }
    }
    // The buffers must still hold at least `bytes`; there is no check against `count` here.
    void advance(size_t bytes) {
        while (bytes > 0) {
            skipEmpty();
            size_t const step = std::min(bytes, iov[index].iov_len - within);
            within += step;
            bytes -= step;
        }
        skipEmpty();
    }
};

bool allZero(const unsigned char* p, size_t n) {
    // Compares words while it can: real data almost always differs within the first few.
    while (n >= sizeof(uint64_t)) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (w != 0) {
            return false;
        }
        p += sizeof w;
        n -= sizeof w;
    }
    while (n > 0) {
        if (*p++ != 0) {
            return false;
        }
        --n;
    }
    return true;
}

// Takes the cursor by value: the caller's position stays at the start of the block, ready for the
// run that will include it.
bool zeroAt(Cursor c, size_t bytes) {
    while (bytes > 0) {
        c.skipEmpty();
        size_t const step = std::min(bytes, c.iov[c.index].iov_len - c.within);
        if (!allZero(static_cast<const unsigned char*>(c.iov[c.index].iov_base) + c.within, step)) {
            return false;
        }
        c.within += step;
        bytes -= step;
    }
    return true;
}

// Writes `bytes` from the cursor at `offset`, retrying short writes.
bool writeRun(int fd, Cursor c, size_t bytes, off_t offset) {
    // The run gets its own piece list, which the short-write handling below can trim without
    // touching the caller's iovecs.
    std::vector<struct iovec> run;
    while (bytes > 0) {
        c.skipEmpty();
        size_t const step = std::min(bytes, c.iov[c.index].iov_len - c.within);
        run.push_back({static_cast<char*>(c.iov[c.index].iov_base) + c.within, step});
        c.within += step;
        bytes -= step;
    }
    size_t first = 0;
    while (first < run.size()) {
        // pwritev refuses more than IOV_MAX pieces in one call, so a longer run goes out in
        // several.
        int const pieces = int(std::min<size_t>(run.size() - first, IOV_MAX));
        ssize_t done = ::pwritev(fd, run.data() + first, pieces, offset);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            if (done == 0) {
                // A return of 0 sets no errno, and callers are promised one with false.
                errno = EIO;
            }
            return false;
        }
        offset += done;
        while (first < run.size() && size_t(done) >= run[first].iov_len) {
            done -= ssize_t(run[first].iov_len);
            ++first;
        }
        if (first < run.size()) {
            // The write stopped inside this piece: with 1000 bytes in it and 300 done, the next
            // call starts 300 further on with 700 left.
            run[first].iov_base = static_cast<char*>(run[first].iov_base) + done;
            run[first].iov_len -= size_t(done);
        }
    }
    return true;
}

// A hole where zeros are asked for; written zeros where the file system cannot punch.
bool zeroRun(int fd, Cursor c, size_t bytes, off_t offset) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, off_t(bytes)) == 0) {
        return true;
    }
    return writeRun(fd, c, bytes, offset);
}

}  // namespace

bool sparseWritev(int fd, const struct iovec* iov, size_t count, off_t offset) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += iov[i].iov_len;
    }
    Cursor at{iov, count};
    at.skipEmpty();
    Cursor runStart = at;
    off_t runOffset = offset;
    size_t runBytes = 0;
    bool runZero = false;
    // Must run before `at` moves past the current chunk, because `at` becomes the start of the
    // next run.
    auto flush = [&] {
        bool const ok = runBytes == 0 || (runZero ? zeroRun(fd, runStart, runBytes, runOffset)
                                                  : writeRun(fd, runStart, runBytes, runOffset));
        runStart = at;
        runOffset += off_t(runBytes);
        runBytes = 0;
        return ok;
    };
    while (total > 0) {
        size_t const intoBlock = size_t(offset) % kBlock;
        // Ends the chunk at a block boundary of the file: 5000 bytes at offset 4000 become chunks
        // of 96, 4096 and 808, and only the middle one can become a hole.
        size_t const chunk = std::min(total, kBlock - intoBlock);
        bool const zero = chunk == kBlock && zeroAt(at, chunk);
        if (runBytes != 0 && zero != runZero && !flush()) {
            return false;
        }
        runZero = zero;
        runBytes += chunk;
        at.advance(chunk);
        offset += off_t(chunk);
        total -= chunk;
    }
    return flush();
}

}  // namespace platform
