// The firmware flash device "fl0": an image begun, written, read back and completed becomes the
// box's fl0.img; every other way out (abandon, close, a failed completion) leaves the last image as
// it was and no partial image behind; one open at a time; the injected faults. And the log's
// reading side "diagLog", which yields the newest of the log's text.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/FlashDevice.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/LogDevice.h"
#include "support/Helpers.h"

namespace {

// Nothing is read, so an empty file counts as existing; a file that cannot be opened counts as
// missing.
bool exists(std::string const& path) {
    return std::ifstream(path).good();
}

class FlashDevice : public kovtest::BoxTest {
  protected:
    // The fault is cleared here as well as in the test bodies, because a failed ASSERT returns
    // from a test before its own clearing line.
    void TearDown() override {
        kernelStateSet("fl0.fault", "");
        BoxTest::TearDown();
    }

    static ssize_t put(int fd, std::string const& bytes) { return os::write(fd, bytes.data(), bytes.size()); }
    // Stops at the first read that returns 0 or -1, so a read error looks like the end of the
    // data. With 7-byte chunks "header-and-data" arrives as 7, 7 and 1 bytes.
    static std::string readAll(int fd) {
        std::string all;
        char chunk[7];  // small, so reads resume where they stopped
        for (ssize_t n; (n = os::read(fd, chunk, sizeof chunk)) > 0;) {
            all.append(chunk, size_t(n));
        }
        return all;
    }
};

TEST_F(FlashDevice, AnImageBecomesTheStagedFileOnlyWhenCompleted) {
    int const fd = os::open("fl0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os::open("fl0", O_RDWR), -1) << "one open at a time";
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(put(fd, "early"), -1) << "no image begun";

    ASSERT_EQ(os::ioctl(fd, kFlashImageBegin), 0);
    EXPECT_EQ(put(fd, "header"), 6);
    EXPECT_EQ(put(fd, "-and-data"), 9);
    // The reading starts at the first byte although 15 bytes were just written on the same
    // descriptor, so writes do not move the place where reads begin.
    EXPECT_EQ(readAll(fd), "header-and-data") << "what was stored reads back";
    EXPECT_TRUE(flashDeviceState().receiving);
    EXPECT_FALSE(exists(flashImagePath()));
    ASSERT_EQ(os::ioctl(fd, kFlashImageComplete), 0);
    EXPECT_EQ(kovtest::readText(flashImagePath()), "header-and-data");
    EXPECT_FALSE(exists(flashPartialPath()));

    // Abandoned, or closed while receiving: the staged image stays the last completed one.
    ASSERT_EQ(os::ioctl(fd, kFlashImageBegin), 0);
    EXPECT_EQ(put(fd, "second"), 6);
    ASSERT_EQ(os::ioctl(fd, kFlashImageAbort), 0);
    EXPECT_EQ(put(fd, "after"), -1);
    EXPECT_EQ(os::ioctl(fd, kFlashImageComplete), -1) << "nothing to complete";
    ASSERT_EQ(os::ioctl(fd, kFlashImageBegin), 0);
    EXPECT_EQ(put(fd, "third"), 5);
    os::close(fd);
    EXPECT_EQ(kovtest::readText(flashImagePath()), "header-and-data");
    EXPECT_FALSE(exists(flashPartialPath()));
    FlashDeviceState const state = flashDeviceState();
    EXPECT_FALSE(state.open);
    // Every begun image is counted once by how it ended: 3 begun = 1 completed + 2 abandoned, one
    // through the abort request and one through the close. The refused completion after the abort
    // adds to none of them.
    EXPECT_EQ(state.begun, 3u);
    EXPECT_EQ(state.completed, 1u);
    EXPECT_EQ(state.abandoned, 2u);
    // The device is closed by now, so this refusal comes from the access mode and not from the
    // one-open rule.
    EXPECT_EQ(os::open("fl0", O_RDONLY), -1) << "opened for reading and writing only";
}

TEST_F(FlashDevice, InjectedFaultsFailTheirRequestOrCorruptWhatIsStored) {
    struct Case {
        char const* fault;
        int failingRequest;  // 0: the write
    } const cases[] = {{"begin", kFlashImageBegin},
                       {"write", 0},
                       {"complete", kFlashImageComplete},
                       {"abort", kFlashImageAbort}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fault);
        int const fd = os::open("fl0", O_RDWR);
        ASSERT_GE(fd, 0);
        // Set only after the open, so that the fault meets the requests below.
        kernelStateSet("fl0.fault", c.fault);
        bool const began = os::ioctl(fd, kFlashImageBegin) == 0;
        EXPECT_EQ(began, c.failingRequest != kFlashImageBegin);
        if (began) {
            // Only the "write" case, marked by 0, may fall short of 4 bytes here.
            EXPECT_EQ(put(fd, "data") == 4, c.failingRequest != 0);
            // The "abort" case sends the abort request, the others the completion. In the "write"
            // case the completion still succeeds: a failed write does not end the image.
            EXPECT_EQ(
                os::ioctl(fd, c.failingRequest == kFlashImageAbort ? kFlashImageAbort : kFlashImageComplete),
                c.failingRequest == kFlashImageComplete || c.failingRequest == kFlashImageAbort ? -1 : 0);
        }
        // Cleared before the close, so the clean-up of the partial image is checked without a
        // fault in force.
        kernelStateSet("fl0.fault", "");
        os::close(fd);
        EXPECT_FALSE(exists(flashPartialPath()));
    }
    int const fd = os::open("fl0", O_RDWR);
    kernelStateSet("fl0.fault", "corrupt");
    ASSERT_EQ(os::ioctl(fd, kFlashImageBegin), 0);
    EXPECT_EQ(put(fd, "abc"), 3) << "the write is accepted";
    // Only the last byte of the write changes: 'c' is 0x63 and reads back as 0x9C.
    EXPECT_EQ(readAll(fd), std::string("ab") + char(~'c')) << "but stored with its last byte inverted";
    os::close(fd);
}

TEST_F(FlashDevice, TheLogReadsBackItsNewestText) {
    int const writer = os::open("diagLog0", O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(os::ioctl(writer, kLogSetMode, kLogModeLogOnly), 0);
    // This text alone fills the whole reading window. With the 6 bytes of "newest" after it, the 6
    // oldest bytes must drop out for the size to stay kLogReadBytes.
    std::string const old(kLogReadBytes, 'o');
    ASSERT_EQ(os::write(writer, old.data(), old.size()), ssize_t(old.size()));
    ASSERT_EQ(os::write(writer, "newest", 6), 6);
    int const reader = os::open("diagLog", O_RDONLY);
    ASSERT_GE(reader, 0);
    // Written after the reader was opened, so it must not show up in what the reader yields.
    ASSERT_EQ(os::write(writer, "later", 5), 5);
    std::string const text = readAll(reader);
    EXPECT_EQ(text.size(), kLogReadBytes);
    EXPECT_EQ(text.substr(text.size() - 6), "newest") << "as the log stood at the open";
    EXPECT_EQ(os::open("diagLog", O_RDWR), -1) << "the reading side is read-only";
    os::close(reader);
    os::close(writer);
}

}  // namespace
