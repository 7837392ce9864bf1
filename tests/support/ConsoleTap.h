// What the process prints on standard output while a tap lives, readable at any moment (a capture
// that can be looked at before it ends). Taps do not nest, nor mix with gtest's own capture.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace kovtest {

class ConsoleTap {
  public:
    ConsoleTap() {
        flush();
        char path[] = "/tmp/kov-console-XXXXXX";
        mFile = ::mkstemp(path);
        if (mFile >= 0) {
            ::unlink(path);
            mSaved = ::dup(1);
            ::dup2(mFile, 1);
        }
    }
    ~ConsoleTap() {
        flush();
        if (mSaved >= 0) {
            ::dup2(mSaved, 1);
            ::close(mSaved);
        }
        if (mFile >= 0) {
            ::close(mFile);
        }
    }
    ConsoleTap(ConsoleTap const&) = delete;
    ConsoleTap& operator=(ConsoleTap const&) = delete;

    // Everything printed since the tap was made.
    std::string text() const {
        flush();
        std::string out;
        char buffer[65536];
        for (off_t at = 0;;) {
            ssize_t const n = ::pread(mFile, buffer, sizeof buffer, at);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, size_t(n));
            at += n;
        }
    }

  private:
    static void flush() {
        std::cout.flush();
        std::fflush(stdout);
    }

    int mFile = -1;
    int mSaved = -1;
};

}  // namespace kovtest
