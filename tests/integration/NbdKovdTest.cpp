// The host side of a running kovd: its NBD socket, KOV_NBD, and kovbox link. Without a disk pack
// that loads, kovd presents no LUN and the media are not accessible, so a client is told so in
// the negotiation. With a pack: a quiet client is kept, requests above what the server takes are
// refused with the connection and kovd going on, and a burst of clients is served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
namespace nbd = kovtest::nbd;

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

// kovd listens on nbd.sock, owner only; without a loaded pack it lets no client go beyond the
// negotiation, and bounded random bytes there leave it running and answering.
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

bool installed(char const* path) {
    return ::access(path, X_OK) == 0;
}

// Each name asked for with NBD_OPT_GO is refused with the reason; qemu-img, asking for `lun`, prints
// it and fails.
void expectRefused(std::string const& box, std::initializer_list<char const*> names, char const* lun,
                   std::string const& reason) {
    for (char const* name : names) {
        kovtest::NbdClient client;
        ASSERT_TRUE(client.connectUnix(box));
        ASSERT_TRUE(client.handshake());
        kovtest::NbdClient::Export shown;
        uint32_t final = 0;
        ASSERT_TRUE(client.info(nbd::kOptGo, name, &shown, &final)) << name;
        EXPECT_EQ(final, nbd::kRepErrUnknown) << name;
        EXPECT_EQ(shown.refusal, reason) << name;
    }
    if (installed("/usr/bin/qemu-img")) {
        Child info;
        std::string const said = box + "/../qemu-img.out";
        ASSERT_TRUE(info.start(
            {"/usr/bin/qemu-img", "info", "nbd+unix:///" + std::string(lun) + "?socket=" + box + "/nbd.sock"},
            {}, said));
        int const status = info.wait(60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        EXPECT_NE(readText(said).find("server reported: " + reason), std::string::npos) << readText(said);
    }
}

// A box with no disk at all: a client is told that no disk pack is loaded, whatever it asks for,
// and qemu-img prints it.
TEST_F(NbdOnKovd, AClientOfABoxWithoutDisksIsToldNoDiskPackIsLoaded) {
    kovtest::removeBox(mBox);
    mBox = kovtest::makeBox(0);
    start();
    ASSERT_TRUE(eventually([&] {
        return readText(output()).find("DISK PACK FAILED TO LOAD!") != std::string::npos;
    })) << readText(output());
    expectRefused(mBox, {"lun0", "lun3"}, "lun0", "no disk pack loaded");
    EXPECT_NE(readText(output()).find(
                  "closed: the client closed the connection (it was told: no disk pack loaded)"),
              std::string::npos)
        << readText(output());
    EXPECT_TRUE(answers());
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

// kovd with a pack loaded (four sparse disks, the cold start makes it) at time scale 40, and lun0
// reached through nbd.sock.
class NbdHostOnKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, 32ull << 30);
        std::ofstream(mBox + "/kernel/timescale") << "40\n";
        ASSERT_TRUE(mKovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, output()));
        ASSERT_TRUE(eventually([&] { return mClient.open(mBox, "lun0"); }, 120)) << readText(output());
    }
    void TearDown() override {
        mClient.close();
        if (mKovd.pid() > 0) {
            mKovd.signal(SIGTERM);
            EXPECT_EQ(mKovd.wait(120), 0) << readText(output());
        }
        kovtest::removeBox(mBox);
    }
    std::string output() const { return mBox + "/../kovd.out"; }
    std::string lun0() const { return "nbd+unix:///lun0?socket=" + mBox + "/nbd.sock"; }
    // kovd answers on control.sock and has not ended.
    bool up() {
        std::string reply;
        return mKovd.wait(0) == -1 && controlSend(mBox, "ping", &reply) && reply == "ok";
    }
    // The heap's peak as "kov state mem" tells it; 0 when it could not be read.
    unsigned long heapPeak() const {
        std::string const said = kovtest::runKov(mBox, {"state", "mem"});
        std::string const key = "Max allocated bytes = ";
        size_t const at = said.find(key);
        return at == std::string::npos ? 0 : std::stoul(said.substr(at + key.size()));
    }

    std::string mBox;
    Child mKovd;
    kovtest::NbdClient mClient;
};

// A client quiet for longer than anything on the box's clock would wait (at time scale 40,
// sixteen seconds are more than ten minutes) still writes and flushes, and its connection's start
// and end are in kovd's log.
TEST_F(NbdHostOnKovd, AQuietClientIsKeptAndWritesAndFlushesAfterwards) {
    std::vector<uint8_t> data(64 << 10, 0x5A);
    ASSERT_EQ(mClient.call(nbd::kCmdWrite, 0, uint32_t(data.size()), &data), 0u);
    ASSERT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);
    std::this_thread::sleep_for(std::chrono::seconds(16));
    std::vector<uint8_t> other(64 << 10, 0xA5);
    EXPECT_EQ(mClient.call(nbd::kCmdWrite, 1 << 20, uint32_t(other.size()), &other), 0u);
    EXPECT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);
    std::vector<uint8_t> back;
    EXPECT_EQ(mClient.call(nbd::kCmdRead, 0, uint32_t(data.size()), &back), 0u);
    EXPECT_TRUE(back == data);
    mClient.close();
    EXPECT_TRUE(eventually([&] {
        std::string const log = readText(output());
        return log.find("uses lun0") != std::string::npos &&
               log.find("closed: the client closed the connection") != std::string::npos;
    })) << readText(output());
}

// A 16 MiB write and a 16 MiB read, far above the transport's 512 KiB, are served in pieces, a
// 33 MiB read (above the advertised 32 MiB) is refused with EOVERFLOW; the connection goes on with ordinary
// requests, and kovd stays up with its heap's peak under the capacity daemon's limit of 60 MiB.
TEST_F(NbdHostOnKovd, ARequestAboveTheMaximumLeavesTheConnectionAndKovdGoingOn) {
    kovtest::NbdClient::Export shown;
    kovtest::NbdClient again;
    ASSERT_TRUE(again.open(mBox, "lun0", &shown));
    EXPECT_EQ(shown.maximum, 32u << 20);
    std::vector<uint8_t> data;
    EXPECT_EQ(again.call(nbd::kCmdRead, 0, 33u << 20, &data), nbd::kEoverflow);
    std::vector<uint8_t> big = kovtest::randomBytes(16u << 20, 71);
    EXPECT_EQ(again.call(nbd::kCmdWrite, 0, uint32_t(big.size()), &big), 0u);
    EXPECT_EQ(again.call(nbd::kCmdFlush, 0, 0), 0u);
    EXPECT_EQ(again.call(nbd::kCmdRead, 0, uint32_t(big.size()), &data), 0u);
    EXPECT_TRUE(data == big);
    for (uint64_t at : {0ull, 8ull << 20, (16ull << 20) - (512 << 10)}) {
        EXPECT_EQ(again.call(nbd::kCmdRead, at, 512 << 10, &data), 0u) << at;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), big.begin() + long(at))) << at;
    }
    std::vector<uint8_t> small(4096, 9);
    EXPECT_EQ(again.call(nbd::kCmdWrite, 32 << 20, 4096, &small), 0u);
    EXPECT_EQ(again.call(nbd::kCmdRead, 32 << 20, 4096, &data), 0u);
    EXPECT_EQ(data, small);
    std::this_thread::sleep_for(std::chrono::seconds(4));  // the capacity daemon looks every few seconds
    EXPECT_TRUE(up()) << readText(output());
    unsigned long const peak = heapPeak();
    EXPECT_GT(peak, 0ul);
    EXPECT_LT(peak, 60ul << 20);
}

// A client that asks for a LUN the host is not served is told so, whichever way it names it, and
// qemu-img prints the reason; the LUN that is served goes on being served.
TEST_F(NbdHostOnKovd, AClientAskingForALunNotServedIsToldThereIsNoSuchLun) {
    expectRefused(mBox, {"lun5", "lun15", "lun16", "lun00", "LUN0", ""}, "lun5", "no such LUN");
    EXPECT_TRUE(eventually([&] {
        return readText(output()).find(
                   "closed: the client closed the connection (it was told: no such LUN)") !=
               std::string::npos;
    })) << readText(output());
    std::vector<uint8_t> back;
    EXPECT_EQ(mClient.call(nbd::kCmdRead, 0, 4096, &back), 0u);
    EXPECT_TRUE(up());
}

// A burst of 100 nbdinfo runs at once: every one is served, the ones beyond eight after a wait for
// a place. With eight clients holding every place, qemu-img is told to try again.
TEST_F(NbdHostOnKovd, ABurstOfClientsIsServedAndOneBeyondTheLimitIsToldToTryAgain) {
    if (!installed("/usr/bin/nbdinfo")) {
        GTEST_SKIP() << "needs nbdinfo (libnbd-bin)";
    }
    mClient.close();
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < 100; ++i) {
        runs.push_back(std::make_unique<Child>());
        ASSERT_TRUE(runs.back()->start({"/usr/bin/nbdinfo", "--size", lun0()}, {},
                                       mBox + "/../nbdinfo" + std::to_string(i) + ".out"));
    }
    int served = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        int const status = runs[i]->wait(120);
        bool const ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        served += ok ? 1 : 0;
        EXPECT_TRUE(ok) << readText(mBox + "/../nbdinfo" + std::to_string(i) + ".out");
    }
    EXPECT_EQ(served, 100);

    if (!installed("/usr/bin/qemu-img")) {
        return;
    }
    std::vector<std::unique_ptr<kovtest::NbdClient>> holders;
    for (int i = 0; i < 8; ++i) {
        holders.push_back(std::make_unique<kovtest::NbdClient>());
        ASSERT_TRUE(holders.back()->open(mBox, "lun0")) << i;
    }
    Child info;
    std::string const said = mBox + "/../qemu-img.out";
    ASSERT_TRUE(info.start({"/usr/bin/qemu-img", "info", lun0()}, {}, said));
    int const status = info.wait(60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(readText(said).find("server reported: too many clients: try again"), std::string::npos)
        << readText(said);
    holders.pop_back();
    kovtest::NbdClient last;
    EXPECT_TRUE(last.open(mBox, "lun0")) << "a place freed";
    EXPECT_TRUE(up());
}

}  // namespace
