// The array as a user powers it: a box made as kovbox create makes it, kovd started on it and no
// kovbox link, the host link up all the same. A host copies a FAT32 volume of three files onto
// lun0 with nbdcopy and deletes two of them by writing only the 4 KiB blocks that changed; once the
// scavenger tick lets the reclaim pass, the used capacity falls by their size, the volume checks
// clean and the third file reads back equal. And nbdcopy of a sparse image whose hole is far more
// than one WRITE may carry reads back equal.
// GCC 12 with the sanitizers warns that <regex>'s own std::function members may be used
// uninitialized, a false positive inside the library; the build takes warnings as errors.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/NbdWire.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/NbdClient.h"
#include "support/Tools.h"

using kovtest::eventually;
using kovtest::randomBytes;
using kovtest::RunTool;
namespace nbd = kovtest::nbd;

namespace {

constexpr int kTimeScale = 20;
constexpr uint64_t kDiskBytes = 32ull << 30;  // sparse: a pack loads and takes host writes
constexpr uint64_t kBlock = 4096;
constexpr uint32_t kReadPiece = 4 << 20;
constexpr uint64_t kMiB = 1 << 20;

bool writeAt(std::string const& path, uint64_t offset, std::vector<uint8_t> const& bytes) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    bool const written =
        fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return written;
}

std::vector<uint8_t> readAt(int fd, uint64_t offset, size_t bytes) {
    std::vector<uint8_t> data(bytes, 0);
    ssize_t const got = ::pread(fd, data.data(), bytes, off_t(offset));
    data.resize(got < 0 ? 0 : size_t(got));
    return data;
}

// "User Capacity Used = 300.00MiB (0.32%)" as bytes (to the hundredth of its unit); -1 when absent.
double usedBytes(std::string const& text) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex("User Capacity Used += ([0-9.]+)([KMGT]?i?B)"))) {
        return -1;
    }
    double const value = std::stod(found[1]);
    std::string const unit = found[2];
    int const shift = unit == "KiB" ? 10 : unit == "MiB" ? 20 : unit == "GiB" ? 30 : unit == "TiB" ? 40 : 0;
    return value * double(1ull << shift);
}

class HostReclaimKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, kDiskBytes);
        std::ofstream(box::kernelFile(mBox, "timescale")) << kTimeScale << "\n";
        mKovd.start(mBox);
        ASSERT_TRUE(eventually([&] { return mClient.open(mBox, "lun0"); }, 120)) << mKovd.output();
        mClient.close();
    }
    void TearDown() override {
        mClient.close();
        if (mKovd.running()) {
            mKovd.stop();
        }
        kovtest::removeBox(mBox);
    }

    std::string path(char const* name) const { return mBox + "/../" + name; }
    std::string lun0() const { return "nbd+unix:///lun0?socket=" + mBox + "/nbd.sock"; }
    // A command line run to its end, which must succeed; what it printed.
    static std::string tool(std::string const& command) {
        int status = -1;
        std::string const said = RunTool(command, &status);
        EXPECT_EQ(status, 0) << command << "\n" << said;
        return said;
    }
    std::string kov(std::string const& words) const {
        return RunTool("KOV_BOX=" + mBox + " " + kovtest::programPath("kov") + " " + words);
    }

    // Writes the 4 KiB blocks in which `after` differs from `before` to lun0, then a FLUSH:
    // how many went.
    unsigned writeChangedBlocks(std::string const& before, std::string const& after) {
        int const was = ::open(before.c_str(), O_RDONLY | O_CLOEXEC);
        int const is = ::open(after.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(was >= 0 && is >= 0);
        EXPECT_TRUE(mClient.open(mBox, "lun0"));
        unsigned written = 0;
        for (uint64_t at = 0;; at += kBlock) {
            std::vector<uint8_t> old = readAt(was, at, kBlock);
            std::vector<uint8_t> now = readAt(is, at, kBlock);
            if (now.empty()) {
                break;
            }
            if (old != now) {
                EXPECT_EQ(mClient.call(nbd::kCmdWrite, at, uint32_t(now.size()), &now), 0u) << at;
                ++written;
            }
        }
        EXPECT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);
        mClient.close();
        ::close(was);
        ::close(is);
        return written;
    }
    // lun0's bytes [from, from + bytes) into a sparse file.
    void readBack(uint64_t from, uint64_t bytes, std::string const& file) {
        ASSERT_TRUE(mClient.open(mBox, "lun0"));
        std::vector<uint8_t> const zeros(kReadPiece, 0);
        for (uint64_t at = 0; at < bytes; at += kReadPiece) {
            uint32_t const piece = uint32_t(std::min<uint64_t>(kReadPiece, bytes - at));
            std::vector<uint8_t> data;
            ASSERT_EQ(mClient.call(nbd::kCmdRead, from + at, piece, &data), 0u) << at;
            ASSERT_EQ(data.size(), piece);
            if (std::memcmp(data.data(), zeros.data(), piece) != 0) {
                ASSERT_TRUE(writeAt(file, at, data));
            }
        }
        mClient.close();
        ASSERT_EQ(::truncate(file.c_str(), off_t(bytes)), 0);
    }
    // Whether lun0's bytes [0, size of `file`) equal the file's.
    bool lun0Holds(std::string const& file) {
        int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(mClient.open(mBox, "lun0"));
        bool same = true;
        for (uint64_t at = 0; same; at += kReadPiece) {
            std::vector<uint8_t> const expected = readAt(fd, at, kReadPiece);
            if (expected.empty()) {
                break;
            }
            std::vector<uint8_t> data;
            same = mClient.call(nbd::kCmdRead, at, uint32_t(expected.size()), &data) == 0 && data == expected;
            EXPECT_TRUE(same) << "at " << at;
        }
        mClient.close();
        ::close(fd);
        return same;
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
    kovtest::NbdClient mClient;
};

// The acceptance journey: format, fill, delete, reclaim, check. Files of 40, 40 and 8 MiB; the
// volume sits in an MBR partition at 1 MiB of a 300 MiB disk.
TEST_F(HostReclaimKovd, DeletedFilesOfAFat32VolumeAreReclaimedWithoutTouchingTheLink) {
    KOV_REQUIRE_TOOL("nbdcopy", "libnbd-bin");
    KOV_REQUIRE_TOOL("sfdisk", "fdisk");
    KOV_REQUIRE_TOOL("mkfs.fat", "dosfstools");
    KOV_REQUIRE_TOOL("fsck.fat", "dosfstools");
    KOV_REQUIRE_TOOL("mcopy", "mtools");
    EXPECT_NE(kov("state hrm").find("Transports up\t= 1\n"), std::string::npos)
        << "the link is up with the cable in, nothing plugged\n"
        << kov("state hrm");

    std::string const disk = path("disk.img");
    std::string const deleted = path("deleted.img");
    std::string const volume = disk + "@@1M";
    ASSERT_TRUE(writeAt(path("a.bin"), 0, randomBytes(40 * kMiB, 1)));
    ASSERT_TRUE(writeAt(path("b.bin"), 0, randomBytes(40 * kMiB, 2)));
    ASSERT_TRUE(writeAt(path("c.bin"), 0, randomBytes(8 * kMiB, 3)));
    tool("truncate -s 300M " + disk);
    tool("echo 'start=2048, type=c' | sfdisk -q " + disk);
    tool("mkfs.fat -F 32 -s 8 --offset 2048 " + disk);
    tool("mcopy -i " + volume + " " + path("a.bin") + " " + path("b.bin") + " " + path("c.bin") + " ::/");
    // A fresh LUN reads as zeros, so only the image's data is copied. Zeros written into the
    // volume's free space after the scavenger has read the FAT blocks that describe it would stay
    // allocated until those blocks change, and make the figure below depend on that race.
    tool("nbdcopy --flush --destination-is-zero " + disk + " '" + lun0() + "'");

    double const full = usedBytes(kov("capacity now"));
    ASSERT_GE(full, 88.0 * kMiB) << kov("capacity now");
    tool("cp --sparse=always " + disk + " " + deleted);
    tool("mdel -i " + deleted + "@@1M ::a.bin ::b.bin");
    unsigned const written = writeChangedBlocks(disk, deleted);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 200u) << "the directory and the FATs' entries only";

    // The tick guard lets the clusters go once the write path has been idle for ten minutes of
    // the box's time (half a minute here).
    double used = full;
    EXPECT_TRUE(eventually(
        [&] {
            used = usedBytes(kov("capacity now"));
            if (used >= 0 && full - used >= 79.5 * kMiB) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));  // a kov command a second
            return false;
        },
        240))
        << "used " << used << " of " << full << " before\n"
        << kov("scavenger");
    EXPECT_LE(full - used, 80.5 * kMiB) << "nothing but the two files";

    std::string const back = path("back.img");
    readBack(1 * kMiB, 299 * kMiB, back);
    tool("fsck.fat -n " + back);
    tool("mcopy -n -i " + back + " ::c.bin " + path("c.back"));
    EXPECT_EQ(kovtest::readText(path("c.back")), kovtest::readText(path("c.bin")));
    EXPECT_EQ(tool("mdir -b -i " + back + " ::/"), "::/c.bin\n");
}

// nbdcopy zeroes the image's holes with WRITE_ZEROES of their whole length; a hole of 700 MiB is
// served, and lun0 then holds the image.
TEST_F(HostReclaimKovd, NbdcopyOfAnImageWithA700MiBHoleReadsBackEqual) {
    KOV_REQUIRE_TOOL("nbdcopy", "libnbd-bin");
    std::string const image = path("hole.img");
    ASSERT_TRUE(writeAt(image, 0, randomBytes(150 * kMiB, 4)));
    ASSERT_TRUE(writeAt(image, 850 * kMiB, randomBytes(174 * kMiB, 5)));
    ASSERT_EQ(::truncate(image.c_str(), off_t(1024 * kMiB)), 0);
    tool("nbdcopy --flush " + image + " '" + lun0() + "'");
    EXPECT_TRUE(lun0Holds(image));
}

}  // namespace
