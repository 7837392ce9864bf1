// A disk image keeps its holes: zero blocks written to it take no space, data reads back the same.
#include "platform/SparseImage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/Helpers.h"

namespace {

constexpr size_t kImage = 64 * 1024;

struct Piece {
    size_t bytes;
    int fill;  // 0: zeros; otherwise a byte pattern
};

struct Case {
    const char* what;
    off_t offset;
    std::vector<Piece> pieces;
    size_t allocatedAtMost;  // bytes of the image that may hold data afterwards
};

class SparseImage : public ::testing::TestWithParam<Case> {};

TEST_P(SparseImage, ZeroBlocksBecomeHolesAndTheBytesReadBackAsWritten) {
    Case const& c = GetParam();
    std::string const path = kovtest::makeTempDir("sparse") + "/disk.img";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The image starts full of data, so a zero block written over it must leave a hole, not stay.
    std::vector<unsigned char> before(kImage, 0xEE);
    ASSERT_EQ(::pwrite(fd, before.data(), before.size(), 0), ssize_t(before.size()));

    std::vector<std::vector<unsigned char>> buffers;
    std::vector<struct iovec> iov;
    std::vector<unsigned char> expected = before;
    size_t at = size_t(c.offset);
    for (Piece const& p : c.pieces) {
        buffers.emplace_back(p.bytes);
        for (size_t i = 0; i < p.bytes; ++i) {
            buffers.back()[i] = p.fill == 0 ? 0 : (unsigned char)(p.fill + i);
            expected[at + i] = buffers.back()[i];
        }
        at += p.bytes;
    }
    for (auto& b : buffers) {
        iov.push_back({b.data(), b.size()});
    }
    ASSERT_TRUE(platform::sparseWritev(fd, iov.data(), iov.size(), c.offset)) << c.what;
    ASSERT_EQ(::fsync(fd), 0);

    std::vector<unsigned char> after(kImage);
    ASSERT_EQ(::pread(fd, after.data(), after.size(), 0), ssize_t(after.size()));
    EXPECT_EQ(after, expected) << c.what;
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_LE(size_t(st.st_blocks) * 512, c.allocatedAtMost) << c.what;
    ::close(fd);
}

// The image is 64 KiB of data before each write; allocatedAtMost is what may stay allocated.
INSTANTIATE_TEST_SUITE_P(
    Writes, SparseImage,
    ::testing::Values(Case{"all zeros over the whole image", 0, {{kImage, 0}}, 0},
                      Case{"zeros in 512-byte pieces", 0, {{512, 0}, {3584, 0}, {kImage - 4096, 0}}, 0},
                      Case{"data then zeros then data", 0, {{4096, 1}, {kImage - 8192, 0}, {4096, 2}}, 8192},
                      Case{"a zero block cut between two buffers",
                           0,
                           {{2048, 0}, {2048, 0}, {kImage - 4096, 3}},
                           kImage - 4096},
                      Case{"zeros not aligned to a block are written", 512, {{4096, 0}}, kImage},
                      Case{"a block with one byte of data", 8192, {{4095, 0}, {1, 9}}, kImage},
                      Case{"data over the whole image", 0, {{kImage, 5}}, kImage}),
    [](const ::testing::TestParamInfo<Case>& tested) { return "case" + std::to_string(tested.index); });

}  // namespace
