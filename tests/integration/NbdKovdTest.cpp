// The host side of a running kovd: its NBD socket, KOV_NBD, and kovbox link. Without a disk pack
// that loads (the cold start comes later), kovd presents no LUN and the media are not accessible,
// so it takes no NBD connection yet; what a loaded pack serves is tested in-process
// (tests/host/receivers/NbdEndToEndTest.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>
#include <string>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;

namespace {

class NbdOnKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(2, 64ull << 20);
        kovtest::useTimeScale(mBox, 20);
    }
    void TearDown() override {
        if (mKovd.pid() > 0) {
            mKovd.signal(SIGTERM);
            EXPECT_EQ(mKovd.wait(60), 0);
        }
        kovtest::removeBox(mBox);
    }

    void start(std::map<std::string, std::string> env = {}) {
        env["KOV_BOX"] = mBox;
        ASSERT_TRUE(mKovd.start({kovtest::programPath("kovd")}, env, output()));
        ASSERT_TRUE(eventually([&] { return answers(); }, 60)) << readText(output());
    }
    bool answers() const {
        std::string reply;
        return controlSend(mBox, "ping", &reply) && reply == "ok";
    }
    std::string output() const { return mBox + "/../kovd.out"; }
    // The line a kovbox command printed, and its status.
    int kovbox(std::vector<std::string> args) const {
        Child c;
        EXPECT_TRUE(c.start(kovtest::commandLine("kovbox", args), {}, mBox + "/../kovbox.out"));
        int const status = c.wait(60);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string mBox;
    Child mKovd;
};

// kovd listens on nbd.sock, owner only; without a loaded pack it lets every client go at once,
// and bounded random bytes there leave it running and answering.
TEST_F(NbdOnKovd, TheSocketIsTheOwnersAndTakesNoClientWithoutMedia) {
    start();
    EXPECT_TRUE(eventually([&] {
        return readText(output()).find(
                   "DISK PACK FAILED TO LOAD! USB IS UP BUT YOU CAN'T WRITE UNTIL PROBLEMS "
                   "RECTIFIED!") != std::string::npos;
    })) << readText(output());
    EXPECT_NE(readText(output()).find("HRManager Initialize passed"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((mBox + "/nbd.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::mt19937 random(39);
    for (int round = 0; round < 40; ++round) {
        kovtest::NbdClient client;
        ASSERT_TRUE(client.connectUnix(mBox));
        std::vector<uint8_t> bytes(1 + random() % 2048);
        for (uint8_t& b : bytes) {
            b = uint8_t(random());
        }
        client.sendRaw(bytes.data(), bytes.size());
        EXPECT_TRUE(client.closedByServer(10)) << round;
    }
    EXPECT_TRUE(answers());
    Child kov;
    ASSERT_TRUE(kov.start({kovtest::programPath("kov"), "help"}, {{"KOV_BOX", mBox}}, mBox + "/../kov.out"));
    int const status = kov.wait(60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(mBox + "/../kov.out");
}

TEST_F(NbdOnKovd, KovNbdMustBeALoopbackAddress) {
    Child bad;
    ASSERT_TRUE(bad.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}, {"KOV_NBD", "0.0.0.0:10809"}},
                          output()));
    int const status = bad.wait(60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(readText(output()).find("KOV_NBD=0.0.0.0:10809 is not a loopback address"), std::string::npos)
        << readText(output());
}

// The host link comes up once kovd enables the transport with the cable in, with no kovbox link;
// kovbox link then reaches the running array as link notices: the host transport sees the cable go
// and come back, and the state file keeps it.
TEST_F(NbdOnKovd, KovboxLinkTellsTheHostTransport) {
    auto seen = [&](char const* line) {
        std::string const text = readText(output());
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++count;
        }
        return count;
    };
    start();
    EXPECT_TRUE(eventually([&] { return seen("USB Stack Connected") == 1; })) << readText(output());
    EXPECT_EQ(kovbox({"link", mBox, "down"}), 0);
    EXPECT_TRUE(eventually([&] { return seen("USB Stack Disconnected") == 1; })) << readText(output());
    EXPECT_EQ(kovbox({"link", mBox, "up"}), 0);
    EXPECT_TRUE(eventually([&] { return seen("USB Stack Connected") == 2; })) << readText(output());
    BoxState state;
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    EXPECT_EQ(state.get("link"), "up");
    EXPECT_EQ(kovbox({"link", mBox, "sideways"}), 2);

    mKovd.signal(SIGTERM);
    EXPECT_EQ(mKovd.wait(60), 0);
    EXPECT_EQ(kovbox({"link", mBox, "down"}), 0) << "without kovd, the state file alone";
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    EXPECT_EQ(state.get("link"), "down");
}

}  // namespace
