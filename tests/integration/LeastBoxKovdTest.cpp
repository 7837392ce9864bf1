// The least box kovbox create makes: smaller disks are refused with one line and the usage exit;
// on disks of the least size an empty pack takes a first write of new clusters at full speed, while
// one GiB less (made by the tests' fixture, which kovbox would refuse) already slows it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/NbdWire.h"
#include "support/BoxPrograms.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/NbdClient.h"

using kovtest::eventually;
namespace nbd = kovtest::nbd;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kLeastBytes = 15 * kGiB;
constexpr int kTimeScale = 20;

// A number the console prints as "NAME<blanks>: N" (state dud); -1 when absent.
long long figure(std::string const& text, std::string const& name) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        size_t i = text.find_first_not_of(' ', at + name.size());
        if (i == std::string::npos || text[i] != ':') {
            continue;
        }
        i = text.find_first_not_of(' ', i + 1);
        size_t const end = i == std::string::npos ? i : text.find_first_not_of("0123456789", i);
        if (i != std::string::npos && end != i) {
            return std::stoll(text.substr(i, end - i));
        }
    }
    return -1;
}

// `kovbox create BOX --size SIZE` as a person runs it (the box need not exist, so its output goes
// beside `parent`'s boxes): its exit status, what it printed in *said.
int create(std::string const& parent, std::string const& box, std::string const& size, std::string* said) {
    std::string const out = parent + "/create.out";
    ::unlink(out.c_str());
    kovtest::Child child;
    int status = -1;
    if (child.start(kovtest::commandLine("kovbox", {"create", box, "--size", size}), {}, out)) {
        int const ended = child.wait(60);
        status = WIFEXITED(ended) ? WEXITSTATUS(ended) : 99;
    }
    *said = kovtest::readText(out);
    return status;
}

TEST(LeastBox, CreateRefusesDisksBelowTheLeastWithOneLine) {
    std::string const parent = kovtest::makeTempDir("least");
    struct Case {
        std::string size;
        int status;
    };
    for (Case const& c : std::vector<Case>{
             {"14G", 2}, {std::to_string(kLeastBytes - 512), 2}, {"2G", 2}, {"15G", 0}, {"16G", 0}}) {
        std::string const box = parent + "/box" + c.size;
        std::string said;
        EXPECT_EQ(create(parent, box, c.size, &said), c.status) << c.size << ": " << said;
        struct stat st;
        if (c.status == 0) {
            EXPECT_EQ(::stat(box::slotImage(box, 3).c_str(), &st), 0) << c.size;
            continue;
        }
        EXPECT_NE(::stat(box.c_str(), &st), 0) << c.size << ": nothing made";
        EXPECT_EQ(said.find('\n'), said.size() - 1) << c.size << ": one line\n" << said;
        EXPECT_NE(said.find("at least 15G (16106127360 bytes)"), std::string::npos) << said;
    }
    kovtest::removeBox(parent + "/box");
}

// A box of four disks of one size, kovd on it, and the capacity daemon's view after a first write.
class LeastBoxWrite : public ::testing::TestWithParam<uint64_t> {
  protected:
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.stop();
        }
        kovtest::removeBox(mBox);
    }

    std::string kov(std::string const& words) const {
        return kovtest::runOnBox(mBox, "kov", {"state", words});
    }

    // Writes 8 MiB of new clusters to the empty lun0 and waits for a pass of the daemon that has
    // seen them, so that its slow-down decision is the one for the written pack.
    void firstWrite() {
        kovtest::NbdClient client;
        ASSERT_TRUE(eventually([&] { return client.open(mBox, "lun0"); }, 120)) << mKovd.output();
        constexpr uint32_t kPiece = 1 << 20;
        for (uint32_t i = 0; i < 8; ++i) {
            std::vector<uint8_t> data = kovtest::randomBytes(kPiece, i + 1);
            ASSERT_EQ(client.call(nbd::kCmdWrite, uint64_t(i) * kPiece, kPiece, &data), 0u) << i;
        }
        ASSERT_EQ(client.call(nbd::kCmdFlush, 0, 0), 0u);
        client.close();
        long long seenAt = -1;
        ASSERT_TRUE(eventually(
            [&] {
                std::string const dud = kov("dud");
                seenAt = figure(dud, "mLastDUDRunTime");
                return figure(dud, "mUsedClusters") >= 2048;  // the 8 MiB, in 4 KiB clusters
            },
            60))
            << kov("dud");
        ASSERT_TRUE(eventually([&] { return figure(kov("dud"), "mLastDUDRunTime") > seenAt; }, 60))
            << kov("dud");
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
};

TEST_P(LeastBoxWrite, AFirstWriteIsSlowedOnlyBelowTheLeast) {
    uint64_t const bytes = GetParam();
    bool const least = bytes >= kLeastBytes;
    if (least) {
        // As a newcomer makes it.
        std::string const parent = kovtest::makeTempDir("least");
        mBox = parent + "/box";
        std::string said;
        ASSERT_EQ(create(parent, mBox, std::to_string(bytes / kGiB) + "G", &said), 0) << said;
    } else {
        mBox = kovtest::makeBox(4, bytes);
    }
    kovtest::useTimeScale(mBox, kTimeScale);
    mKovd.start(mBox);
    firstWrite();
    std::string const hrm = kov("hrm");
    if (least) {
        EXPECT_NE(hrm.find("HRM noSpace is FALSE"), std::string::npos) << hrm << kov("zm");
        EXPECT_NE(hrm.find("ThrottleTicks\t= 0\n"), std::string::npos) << hrm;
    } else {
        EXPECT_NE(hrm.find("HRM noSpace is TRUE"), std::string::npos) << hrm << kov("zm");
        EXPECT_EQ(hrm.find("ThrottleTicks\t= 0\n"), std::string::npos) << hrm;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LeastBoxWrite, ::testing::Values(kLeastBytes, kLeastBytes - kGiB),
                         [](::testing::TestParamInfo<uint64_t> const& size) {
                             return std::to_string(size.param / kGiB) + "G";
                         });

}  // namespace
