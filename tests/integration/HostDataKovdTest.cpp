// Host data through a running kovd over NBD: what the host wrote reads back, while kovd runs and
// after an orderly stop and a new start, flushed or not (an orderly stop writes what was answered);
// after kill -9 what a completed FLUSH covered; with a disk pulled mid-write, all of it while the
// pack rebuilds. Real clients (nbdcopy, the ext4 tools) where they are installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/ControlSocket.h"
#include "platform/NbdWire.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::randomBytes;
using kovtest::readText;
namespace nbd = kovtest::nbd;

namespace {

constexpr uint32_t kWriteBytes = 128 << 10;
constexpr uint32_t kFlushedBytes = 8 << 20;
constexpr uint32_t kTotalBytes = 16 << 20;
constexpr uint32_t kFlushEvery = 4 << 20;

bool installed(char const* path) {
    return ::access(path, X_OK) == 0;
}

std::vector<uint8_t> readFileBytes(std::string const& path) {
    std::string const text = readText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool writeFile(std::string const& path, std::vector<uint8_t> const& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

class HostDataKovd : public ::testing::Test {
  protected:
    // Sparse disks big enough for the pack's pool of ready zones and a CAT zone beside it.
    void SetUp() override {
        mBox = kovtest::makeBox(4, 32ull << 30);
        // Twenty times real time: kovd's start and orderly stop wait out intervals of their own.
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }
    void TearDown() override {
        joinWriter();
        if (mKovd.pid() > 0) {
            stop();
        }
        kovtest::removeBox(mBox);
    }

    void start() {
        ::truncate(output().c_str(), 0);  // each start's output read alone
        ASSERT_TRUE(mKovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, output()));
        ASSERT_TRUE(eventually([&] { return mClient.open(mBox, "lun0"); }, 120)) << readText(output());
    }
    void stop() {
        mClient.close();
        mKovd.signal(SIGTERM);
        EXPECT_EQ(mKovd.wait(120), 0) << readText(output());
        EXPECT_EQ(readText(output()).find("Assertion failed"), std::string::npos) << readText(output());
    }
    void kill() {
        mClient.close();
        mKovd.signal(SIGKILL);
        mKovd.wait(60);
    }
    std::vector<uint8_t> readBack(uint64_t bytes, uint64_t from = 0) {
        std::vector<uint8_t> back;
        for (uint64_t at = from; at < from + bytes; at += kWriteBytes) {
            std::vector<uint8_t> piece;
            EXPECT_EQ(mClient.call(nbd::kCmdRead, at, kWriteBytes, &piece), 0u) << at;
            piece.resize(kWriteBytes);
            back.insert(back.end(), piece.begin(), piece.end());
        }
        return back;
    }
    std::string output() const { return mBox + "/../kovd.out"; }
    bool printed(std::string const& text) const { return readText(output()).find(text) != std::string::npos; }
    std::string path(char const* name) const { return mBox + "/../" + name; }

    // Writes `data` at `from` in 128 KiB writes on a task of its own, with a FLUSH after every 4 MiB;
    // mFlushed is how far a completed FLUSH covers, mWriteFailed set when a write was not answered
    // with success (and the writes end).
    void startWriter(std::vector<uint8_t> const& data, uint64_t from) {
        mFlushed = from;
        mWritten = from;
        mWriterData = data;
        mWriter = std::thread([this, from] {
            std::vector<uint8_t> const& toWrite = mWriterData;
            for (uint64_t at = 0; at < toWrite.size(); at += kWriteBytes) {
                std::vector<uint8_t> piece(toWrite.begin() + long(at),
                                           toWrite.begin() + long(at + kWriteBytes));
                if (mClient.call(nbd::kCmdWrite, from + at, kWriteBytes, &piece) != 0) {
                    mWriteFailed = true;
                    return;
                }
                mWritten = from + at + kWriteBytes;
                if ((at + kWriteBytes) % kFlushEvery == 0) {
                    if (mClient.call(nbd::kCmdFlush, 0, 0) != 0) {
                        mWriteFailed = true;
                        return;
                    }
                    mFlushed = from + at + kWriteBytes;
                }
            }
        });
    }
    void joinWriter() {
        if (mWriter.joinable()) {
            mWriter.join();
        }
    }
    // A program with its words; its exit status (-1 when it did not exit), its output in *said.
    int run(std::vector<std::string> const& argv, std::string* said = nullptr, double seconds = 300) {
        std::string const out = path("run.out");
        ::unlink(out.c_str());
        Child child;
        EXPECT_TRUE(child.start(argv, {{"KOV_BOX", mBox}}, out));
        int const status = child.wait(seconds);
        if (said != nullptr) {
            *said = readText(out);
        }
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int kov(std::vector<std::string> words, std::string* said = nullptr) {
        return run(kovtest::commandLine("kov", words), said);
    }
    std::string lun0() const { return "nbd+unix:///lun0?socket=" + mBox + "/nbd.sock"; }

    std::string mBox;
    std::vector<uint8_t> mWriterData;
    std::thread mWriter;
    std::atomic<uint64_t> mFlushed{0};
    std::atomic<uint64_t> mWritten{0};
    std::atomic<bool> mWriteFailed{false};
    Child mKovd;
    kovtest::NbdClient mClient;
};

TEST_F(HostDataKovd, WritesReadBackWhileRunningAndAfterAnOrderlyStopAndAStart) {
    std::vector<uint8_t> data(kTotalBytes);
    std::mt19937 random(40);
    for (uint8_t& b : data) {
        b = uint8_t(random());
    }
    start();
    for (uint32_t at = 0; at < kTotalBytes; at += kWriteBytes) {
        std::vector<uint8_t> piece(data.begin() + at, data.begin() + at + kWriteBytes);
        ASSERT_EQ(mClient.call(nbd::kCmdWrite, at, kWriteBytes, &piece), 0u) << at;
        if (at + kWriteBytes == kFlushedBytes) {
            ASSERT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);
        }
    }
    EXPECT_TRUE(readBack(kTotalBytes) == data) << "read back while running";
    stop();

    start();
    EXPECT_TRUE(readBack(kTotalBytes) == data) << "the flushed half and the answered rest, after a start";
    std::vector<uint8_t> beyond;
    ASSERT_EQ(mClient.call(nbd::kCmdRead, kTotalBytes, kWriteBytes, &beyond), 0u);
    EXPECT_EQ(beyond, std::vector<uint8_t>(kWriteBytes, 0)) << "never written: zeros";
}

// 256 MiB by nbdcopy, flushed: the CAT's external check and the cluster manager count 0x10000
// clusters. kill -9 during further writes with a FLUSH every 4 MiB: after a new start every write
// a completed FLUSH covered reads back, the first 256 MiB included.
TEST_F(HostDataKovd, NbdcopiedDataIsCountedAndWhatAFlushCoveredSurvivesAKill) {
    if (!installed("/usr/bin/nbdcopy")) {
        GTEST_SKIP() << "nbdcopy (libnbd-bin) is not installed: scripts/test.sh installs it";
    }
    constexpr uint64_t kCopied = 256 << 20;
    std::vector<uint8_t> const copied = kovtest::randomBytes(kCopied, 41);
    ASSERT_TRUE(writeFile(path("copied.img"), copied));
    start();
    std::string said;
    ASSERT_EQ(run({"/usr/bin/nbdcopy", "--flush", path("copied.img"), lun0()}, &said), 0) << said;

    ASSERT_EQ(kov({"metacheck", "ext", "catm"}, &said), 0) << said;
    ASSERT_TRUE(eventually([&] { return printed("All checks passed.") || printed("checks failed"); }, 120));
    EXPECT_TRUE(printed("Allocated entries in CLT: 10000 errored CLT entries: 0\n")) << readText(output());
    EXPECT_TRUE(printed("Allocated clusters in CM: 10000\n"));
    EXPECT_TRUE(printed("All checks passed."));
    ASSERT_EQ(kov({"state", "cm"}, &said), 0) << said;
    EXPECT_NE((said + readText(output())).find("Total counts:  Clusters Allocated = 65536 ("),
              std::string::npos)
        << said;

    std::vector<uint8_t> const further = kovtest::randomBytes(64 << 20, 42);
    startWriter(further, kCopied);
    ASSERT_TRUE(eventually([&] { return mFlushed >= kCopied + (16 << 20) || mWriteFailed; }, 120));
    ASSERT_FALSE(mWriteFailed);
    kill();
    joinWriter();
    uint64_t const flushed = mFlushed;
    ASSERT_LT(mWritten.load(), kCopied + further.size()) << "killed during the writes";

    start();
    EXPECT_TRUE(readBack(kCopied) == copied) << "the nbdcopy's 256 MiB";
    EXPECT_TRUE(readBack(flushed - kCopied, kCopied) ==
                std::vector<uint8_t>(further.begin(), further.begin() + long(flushed - kCopied)))
        << "every write before the last completed FLUSH, " << (flushed - kCopied) << " bytes";
}

// A disk pulled (kovbox remove) while the host writes: every write is answered with success and
// reads back while kovd runs on; the pack rebuilds on the three disks left (its metadata zones and
// a first user zone relaid out), and an orderly stop in the middle of it and a start keep it all.
TEST_F(HostDataKovd, ADiskPulledDuringWritesLosesNothingAndThePackRebuilds) {
    // At real time: on a faster box clock the rebuild's relayout takes longer in real seconds.
    std::ofstream(box::kernelFile(mBox, "timescale")) << "1\n";
    std::vector<uint8_t> const data = kovtest::randomBytes(32 << 20, 43);
    start();
    startWriter(data, 0);
    ASSERT_TRUE(eventually([&] { return mFlushed >= (8u << 20) || mWriteFailed; }, 120));
    EXPECT_EQ(kovtest::runProgram("kovbox", {"remove", mBox, "2"}), 0);
    joinWriter();
    ASSERT_FALSE(mWriteFailed) << "a write failed after the pull at " << mWritten;
    ASSERT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);
    EXPECT_TRUE(readBack(data.size()) == data) << "read back with the disk out";
    // The pull reaches the layout through the hot-plug task, which may come after the writes end.
    EXPECT_TRUE(eventually([&] { return printed("LM: rebuild initiated as logical disk "); }, 240))
        << readText(output());
    auto const userZoneRelaidOut = [&] {
        std::string const out = readText(output());
        size_t const userPass = out.find("Metadata pass complete - commencing userdata pass");
        return userPass != std::string::npos && out.find("Relayout of Zone ", userPass) != std::string::npos;
    };
    EXPECT_TRUE(eventually(userZoneRelaidOut, 240)) << readText(output());
    stop();

    start();
    EXPECT_TRUE(readBack(data.size()) == data) << "after a stop in the rebuild and a start";
}

// An ext4 file system made with files in an image, copied to lun0 and back after a stop and a
// start: fsck finds it clean and the files are the ones put in.
TEST_F(HostDataKovd, AnExt4FileSystemOnLun0ChecksCleanAndKeepsItsFilesAcrossARestart) {
    for (char const* tool :
         {"/usr/bin/nbdcopy", "/usr/sbin/mkfs.ext4", "/usr/sbin/fsck.ext4", "/usr/sbin/debugfs"}) {
        if (!installed(tool)) {
            GTEST_SKIP() << tool << " is not installed: scripts/test.sh installs nbdcopy (libnbd-bin) and "
                         << "the ext4 tools (e2fsprogs)";
        }
    }
    constexpr uint32_t kImage = 32 << 20;
    std::string const tree = path("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0700), 0);
    struct File {
        char const* name;
        std::vector<uint8_t> bytes;
    } const files[] = {{"small", kovtest::randomBytes(1000, 1)},
                       {"sub/large", kovtest::randomBytes(5 << 20, 2)},
                       {"sub/empty", {}}};
    for (File const& f : files) {
        ASSERT_TRUE(writeFile(tree + "/" + f.name, f.bytes));
    }
    std::string said;
    ASSERT_EQ(run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", tree, path("fs.img"), "32M"}, &said), 0) << said;
    start();
    ASSERT_EQ(run({"/usr/bin/nbdcopy", "--flush", path("fs.img"), lun0()}, &said), 0) << said;
    stop();

    start();
    std::vector<uint8_t> const back = readBack(kImage);
    ASSERT_TRUE(back == readFileBytes(path("fs.img"))) << "the image as copied";
    ASSERT_TRUE(writeFile(path("back.img"), back));
    EXPECT_EQ(run({"/usr/sbin/fsck.ext4", "-fn", path("back.img")}, &said), 0) << said;
    for (File const& f : files) {
        std::string const out = path("file.out");
        ASSERT_EQ(
            run({"/usr/sbin/debugfs", "-R", "dump /" + std::string(f.name) + " " + out, path("back.img")},
                &said),
            0)
            << said;
        EXPECT_TRUE(readFileBytes(out) == f.bytes) << f.name;
    }
}

}  // namespace
