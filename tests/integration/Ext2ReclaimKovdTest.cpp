// An ext3-layout volume (4 KiB blocks, eight groups, superblock copies in groups 0, 1, 3, 5 and 7)
// with three files, in an MBR partition of type 0x83, copied onto lun0 of a running kovd in one
// pass by nbdcopy: its superblock and descriptor table reach the array in one write. After the
// scavenger has been over it, e2fsck finds the volume read back clean and every file equal; then
// one file deleted on a local copy, and only the blocks that changed written back, frees that
// file's space and no more. The box runs 20 times faster, so that the scavenger's tick moves on
// within seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/NbdClient.h"
#include "support/Tools.h"

using kovtest::eventually;
using kovtest::RunTool;
using testing::HasSubstr;

namespace {

constexpr uint64_t kPartitionStart = 1 << 20;  // bytes: sfdisk's default first sector, 2048
constexpr uint64_t kVolumeBytes = 256 << 20;
constexpr uint64_t kImageBytes = kPartitionStart + kVolumeBytes;
constexpr uint64_t kFileBytes = 12 << 20;
constexpr int kFiles = 3;
constexpr uint64_t kMiB = 1 << 20;

// The host's NBD scripts, for the python3 that has the libnbd binding; what they write to files
// stays sparse.
constexpr char kWriteChanged[] = R"(import sys, nbd
old, new, offset, uri = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
h = nbd.NBD()
h.connect_uri(uri)
written = 0
with open(old, 'rb') as a, open(new, 'rb') as b:
    at = 0
    while True:
        x, y = a.read(4096), b.read(4096)
        if not y:
            break
        if x != y:
            h.pwrite(y, offset + at)
            written += 1
        at += 4096
h.flush()
h.shutdown()
print(written)
)";
constexpr char kReadRange[] = R"(import sys, nbd
uri, out, offset, length = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
h = nbd.NBD()
h.connect_uri(uri)
with open(out, 'wb') as f:
    for at in range(0, length, 1 << 20):
        chunk = h.pread(min(1 << 20, length - at), offset + at)
        if chunk.count(0) == len(chunk):
            f.seek(len(chunk), 1)
        else:
            f.write(chunk)
    f.truncate(length)
h.shutdown()
)";

std::string shellWord(std::string const& word) {
    return "'" + word + "'";
}

bool writeBytes(std::string const& path, std::vector<uint8_t> const& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// A size as the capacity command prints it ("36.38MiB"), in bytes; -1 when there is none.
double bytesOf(std::string const& text) {
    std::istringstream in(text);
    double value = 0;
    std::string unit;
    if (!(in >> value >> unit)) {
        return -1;
    }
    for (auto [name, scale] : {std::pair{"TiB", 1024.0 * 1024 * 1024 * 1024},
                               {"GiB", 1024.0 * 1024 * 1024},
                               {"MiB", 1024.0 * 1024},
                               {"KiB", 1024.0},
                               {"B", 1.0}}) {
        if (unit.rfind(name, 0) == 0) {
            return value * scale;
        }
    }
    return -1;
}

class Ext2ReclaimKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, 32ull << 30);
        mDir = mBox + "/..";
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }
    void TearDown() override {
        if (mStarted) {
            mKovd.stop();
            EXPECT_EQ(mKovd.output().find("Assertion failed"), std::string::npos) << mKovd.output();
        }
        kovtest::removeBox(mBox);
    }

    std::string path(char const* name) const { return mDir + "/" + name; }
    std::string uri() const { return "nbd+unix:///lun0?socket=" + mBox + "/nbd.sock"; }

    // A tool's run that must succeed; its output.
    std::string tool(std::string const& command) {
        int status = -1;
        std::string const said = RunTool(command, &status);
        EXPECT_EQ(status, 0) << command << "\n" << said;
        return said;
    }
    // A python3 that can import the libnbd binding, or empty.
    static std::string nbdPython() {
        for (char const* candidate : {"python3", "/usr/bin/python3"}) {
            int status = -1;
            RunTool(std::string(candidate) + " -c 'import nbd'", &status);
            if (status == 0) {
                return candidate;
            }
        }
        return "";
    }
    std::string kov(std::string const& words) {
        return RunTool("KOV_BOX=" + shellWord(mBox) + " " + shellWord(kovtest::programPath("kov")) + " " +
                       words);
    }
    // The number after a line's label in `kov scavenger` (-1 when the line is not there).
    long scavenger(std::string const& label) {
        std::string const text = kov("scavenger");
        size_t const at = text.find(label);
        return at == std::string::npos ? -1 : std::stol(text.substr(at + label.size()));
    }
    double usedBytes() {
        std::string const text = kov("capacity now");
        std::string const label = "User Capacity Used";
        size_t const at = text.find(label);
        size_t const equals = at == std::string::npos ? at : text.find('=', at);
        return equals == std::string::npos ? -1 : bytesOf(text.substr(equals + 1));
    }
    // The volume's bitmap sectors that are flagged for the scavenger: of each group's eight, the
    // first two hold its 8,192 bits (the other six stand for no block and are passed over).
    int pendingBitmapSectors() {
        std::istringstream lines(kov("abub"));
        int pending = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.size() < 10 || line[8] != ':') {
                continue;
            }
            std::istringstream bytes(line.substr(9));
            for (std::string word; bytes >> word && word.size() == 2;) {
                unsigned const flags = unsigned(std::stoul(word, nullptr, 16));
                pending += int(flags & 1) + int(flags >> 1 & 1);
            }
        }
        return pending;
    }

    // The volume (the partition's bytes) read back over NBD into `into`, e2fsck's verdict on it,
    // and each file that should be there compared with what was written.
    void expectVolumeReadsBack(char const* into, std::vector<int> const& present) {
        tool(mPython + " " + shellWord(path("read.py")) + " " + shellWord(uri()) + " " +
             shellWord(path(into)) + " " + std::to_string(kPartitionStart) + " " +
             std::to_string(kVolumeBytes));
        int status = -1;
        std::string const verdict = RunTool("e2fsck -fn " + shellWord(path(into)), &status);
        EXPECT_EQ(status, 0) << verdict;
        for (int f : present) {
            std::string const name = "f" + std::to_string(f);
            std::string const out = path(into) + "." + name;
            tool("debugfs -R " + shellWord("dump " + name + " " + out) + " " + shellWord(path(into)));
            EXPECT_TRUE(kovtest::readText(out) == kovtest::readText(path(name.c_str())))
                << name << " differs";
        }
    }

    std::string mBox;
    std::string mDir;
    std::string mPython;
    kovtest::KovdRun mKovd;
    bool mStarted = false;
};

TEST_F(Ext2ReclaimKovd, AVolumeCopiedInOnePassKeepsItsFilesAndADeletedFileFreesOnlyItsSpace) {
    KOV_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    KOV_REQUIRE_TOOL("debugfs", "e2fsprogs");
    KOV_REQUIRE_TOOL("e2fsck", "e2fsprogs");
    KOV_REQUIRE_TOOL("sfdisk", "fdisk");
    KOV_REQUIRE_TOOL("nbdcopy", "libnbd-bin");
    mPython = nbdPython();
    if (mPython.empty()) {
        GTEST_SKIP() << "no python3 with the libnbd binding (Debian package python3-libnbd); skipping";
    }
    ASSERT_TRUE(std::ofstream(path("write.py")) << kWriteChanged);
    ASSERT_TRUE(std::ofstream(path("read.py")) << kReadRange);

    // The volume and its files, then the disk: an MBR with one partition at 1 MiB holding it.
    std::string const volume = path("volume.img"), disk = path("disk.img");
    { std::ofstream(volume, std::ios::binary).close(); }
    ASSERT_EQ(::truncate(volume.c_str(), off_t(kVolumeBytes)), 0);
    tool("mkfs.ext4 -q -F -b 4096 -g 8192 -O ^flex_bg,^64bit,^metadata_csum " + shellWord(volume));
    for (int f = 1; f <= kFiles; ++f) {
        std::string const name = "f" + std::to_string(f);
        ASSERT_TRUE(writeBytes(path(name.c_str()), kovtest::randomBytes(kFileBytes, uint32_t(69 + f))));
        tool("cd " + shellWord(mDir) + " && debugfs -w -R " + shellWord("write " + name + " " + name) + " " +
             shellWord(volume));
    }
    { std::ofstream(disk, std::ios::binary).close(); }
    ASSERT_EQ(::truncate(disk.c_str(), off_t(kImageBytes)), 0);
    tool(
        "printf 'label: dos\\nunit: sectors\\n\\nstart=2048, type=83\\n' | sfdisk -q --no-reread "
        "--no-tell-kernel " +
        shellWord(disk));
    tool("dd if=" + shellWord(volume) + " of=" + shellWord(disk) +
         " bs=1M seek=1 conv=notrunc,sparse status=none");

    mKovd.start(mBox);
    mStarted = true;
    // The host link is not announced at power-on yet, and the scavenger's tick counts only while
    // it is up: pull the cable and plug it in, so that the test does not depend on that.
    // The copy must come after the link's return has been taken in (it makes the write path look
    // unused from the last write on): the standby the pull began ends first, then the return.
    ASSERT_EQ(kovtest::runProgram("kovbox", {"link", mBox, "down"}), 0);
    ASSERT_EQ(kovtest::runProgram("kovbox", {"link", mBox, "up"}), 0);
    ASSERT_TRUE(eventually(
        [&] {
            std::string const said = mKovd.output();
            return said.find("System standby ABORTED because transports up") != std::string::npos ||
                   said.find("Aborting because a transport came up") != std::string::npos ||
                   said.find("SYSTEM STANDBY COMPLETE") != std::string::npos;
        },
        120))
        << mKovd.output();
    kovtest::NbdClient client;
    ASSERT_TRUE(eventually([&] { return client.open(mBox, "lun0"); }, 120)) << mKovd.output();
    client.close();

    // One pass; the LUN is new, so its zeros need not be written.
    tool("nbdcopy --destination-is-zero --flush " + shellWord(disk) + " " + shellWord(uri()));
    EXPECT_THAT(kov("filesystems"),
                HasSubstr("there are 5 copies of the superblock and GDT\nblock groups: 0 1 3 5 7 \n"));

    // The scavenger reads every bitmap; what it would reclaim is guarded until its tick has moved
    // on by five (the write path idle for ten minutes of the box's time), and read again then.
    ASSERT_TRUE(
        eventually([&] { return scavenger("current tick8 is") >= 5 && pendingBitmapSectors() == 0; }, 180))
        << kov("scavenger") << kov("abub");
    EXPECT_GE(scavenger("cluster allocation blocks checked since boot"), 16);
    EXPECT_EQ(scavenger("clusters reclaimed since boot"), 0) << "nothing was deleted";
    expectVolumeReadsBack("back.img", {1, 2, 3});

    // File 2 deleted on a copy; the 4 KiB blocks that changed (bitmaps, inode, directory,
    // descriptors, superblock) written back.
    double const before = usedBytes();
    ASSERT_GT(before, double(kFiles * kFileBytes));
    tool("cp --sparse=always " + shellWord(volume) + " " + shellWord(path("deleted.img")));
    tool("debugfs -w -R 'rm f2' " + shellWord(path("deleted.img")));
    std::string const written =
        tool(mPython + " " + shellWord(path("write.py")) + " " + shellWord(volume) + " " +
             shellWord(path("deleted.img")) + " " + std::to_string(kPartitionStart) + " " + shellWord(uri()));
    EXPECT_GT(std::stoi(written), 0);
    ASSERT_TRUE(eventually([&] { return usedBytes() <= before - 0.9 * double(kFileBytes); }, 180))
        << usedBytes() << " of " << before << "\n"
        << kov("scavenger");
    double const after = usedBytes();
    EXPECT_GE(after, before - double(kFileBytes) - 0.25 * double(kMiB)) << "more than the file was freed";
    expectVolumeReadsBack("deleted-back.img", {1, 3});
}

}  // namespace
