/*
 * Opens, reads and writes through the os:: calls along two routes: paths under /VLT/, which become
 * files in the box's flash folder, and names registered with ioDeviceAdd, which are served by an
 * IoChannel. A small echo device stands behind the second route, so the test can tell which
 * channel a descriptor leads to after dup and dup2. Each test runs in a box of its own fixture.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Io.h"
#include "support/Helpers.h"

class Io : public kovtest::BoxTest {};

TEST_F(Io, FlashFilesLiveInTheBoxAndCannotEscapeIt) {
    int fd = os::open("/VLT/FlashConfigData", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os::write(fd, "cleardisk 1\n", 12), 12);
    ASSERT_EQ(os::close(fd), 0);
    EXPECT_EQ(kovtest::readText(mBox + "/flash/FlashConfigData"), "cleardisk 1\n");
    struct stat st;
    ASSERT_EQ(os::stat("/VLT/FlashConfigData", &st), 0);
    EXPECT_EQ(st.st_size, 12);
    FILE* f = os::fopen("/VLT/eventLog", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("log", f);
    std::fclose(f);
    EXPECT_EQ(kovtest::readText(mBox + "/flash/eventLog"), "log");
    EXPECT_EQ(os::rename("/VLT/eventLog", "/VLT/eventLog.old"), 0);
    EXPECT_EQ(os::unlink("/VLT/eventLog.old"), 0);
    EXPECT_EQ(os::unlink("/VLT/eventLog.old"), -1);
    EXPECT_EQ(errno, ENOENT);

    // Two paths climb out of the flash folder with "..", "/VLTX/a" merely begins with the same
    // letters, and the last of them has no leading slash.
    const char* refused[] = {"/VLT/../state", "/VLT/x/../../lock", "/etc/passwd", "/VLTX/a", "relative"};
    for (const char* path : refused) {
        EXPECT_LT(os::open(path, O_RDONLY), 0) << path;
        EXPECT_EQ(os::fopen(path, "r"), nullptr) << path;
        EXPECT_EQ(os::unlink(path), -1) << path;
    }
}

namespace {
// Holds the last write only, and reading does not use it up: the same bytes can be read again.
// Request 7 stores their count through the pointer in arg; other requests go to the base class,
// which the test expects to fail with ENOTTY.
class EchoChannel : public IoChannel {
  public:
    ssize_t write(const void* buffer, size_t n) override {
        mLast.assign(static_cast<const char*>(buffer), n);
        return ssize_t(n);
    }
    ssize_t read(void* buffer, size_t n) override {
        size_t k = std::min(n, mLast.size());
        std::memcpy(buffer, mLast.data(), k);
        return ssize_t(k);
    }
    int ioctl(int request, intptr_t arg) override {
        if (request != 7) {
            return IoChannel::ioctl(request, arg);
        }
        *reinterpret_cast<int*>(arg) = int(mLast.size());
        return 0;
    }

  private:
    std::string mLast;
};
class EchoDevice : public IoDevice {
  public:
    // Each open gets a channel with its own text, so reading "hello" through a copy proves that
    // the copy shares the channel.
    std::unique_ptr<IoChannel> open(int, int) override { return std::make_unique<EchoChannel>(); }
};
}  // namespace

TEST_F(Io, RegisteredDevicesServeTheirDescriptorsAndDupCarriesTheChannel) {
    ioDeviceAdd("/echo0", std::make_shared<EchoDevice>());
    int fd = os::open("/echo0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os::write(fd, "hello", 5), 5);
    int size = 0;
    ASSERT_EQ(os::ioctl(fd, 7, &size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(os::ioctl(fd, 8, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    int copy = os::dup(fd);
    ASSERT_GE(copy, 0);
    os::close(fd);
    char buf[8] = {};
    EXPECT_EQ(os::read(copy, buf, sizeof buf), 5);  // same channel, still open
    EXPECT_STREQ(buf, "hello");
    // Starts as an ordinary descriptor, so that dup2 must replace what its number stands for:
    // request 7 then has to reach the echo channel.
    int target = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(os::dup2(copy, target), target);
    EXPECT_EQ(os::ioctl(target, 7, &size), 0);
    os::close(copy);
    os::close(target);

    int file = os::open("/VLT/plain", O_RDWR | O_CREAT, 0600);
    // The same request number on a plain flash file finds no channel and fails.
    EXPECT_EQ(os::ioctl(file, 7, &size), -1);
    EXPECT_EQ(errno, ENOTTY);
    os::close(file);
    ioDeviceRemove("/echo0");
    EXPECT_LT(os::open("/echo0", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
}
