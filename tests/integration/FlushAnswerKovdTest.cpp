// What a FLUSH's answer says through kovd over nbd.sock: a FLUSH answered success vouches only for
// writes that read back, even while NVRAM refuses every store for a while under the shared host
// write load; a write answered with its own error (ENOSPC) fails no FLUSH, its connection's or a
// new one's; and a lost write is reported to the connection that wrote it, not to whichever
// connection flushes first.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "platform/NbdWire.h"
#include "support/KovdLoadFixture.h"
#include "support/NbdClient.h"

using kovtest::eventually;
using kovtest::HostLoad;
namespace nbd = kovtest::nbd;

namespace {

constexpr char const* kLostLine = "a staged write was lost";

class FlushAnswerKovd : public kovtest::KovdLoadTest {
  protected:
    // The box's "nvram.fault", told to the running kovd ("" clears it).
    void nvramFault(std::string const& text) {
        BoxState state;
        ASSERT_TRUE(state.load(box::statePath(mBox)));
        if (text.empty()) {
            state.erase("nvram.fault");
        } else {
            state.set("nvram.fault", text);
        }
        ASSERT_TRUE(state.save(box::statePath(mBox)));
        std::string reply;
        ASSERT_TRUE(controlSend(mBox, "reload", &reply)) << reply;
    }
    // A console command through kov; its output.
    std::string kov(std::vector<std::string> const& words) {
        kovtest::Child child;
        std::string const out = mBox + "/../kov.out";
        EXPECT_TRUE(child.start(kovtest::commandLine("kov", words), {{"KOV_BOX", mBox}}, out));
        int const status = child.wait(120);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kovtest::readText(out);
        return kovtest::readText(out);
    }
    void openLun(kovtest::NbdClient& client) {
        ASSERT_TRUE(eventually([&] { return client.open(mBox, "lun0"); }, 120)) << mKovd.output();
    }
    // The crash check of everything the load's journal holds, expected clean.
    static void checkClean(HostLoad& load, std::string const& after) {
        int const status = load.check("crash");
        std::string const output = load.output();
        ASSERT_EQ(status, HostLoad::kDone) << after << ":\n"
                                           << output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
        EXPECT_NE(load.lastLine().find(" 0 mismatches"), std::string::npos) << load.lastLine();
    }
};

// NVRAM refuses every store from the N-th on for a moment under the load, then takes them again,
// time after time: writes answered before their write-behind are lost meanwhile, and the FLUSHes
// around each recovery are the ones that must not vouch for them. After the load ends and kovd
// restarts, every write a successful FLUSH (or its own FUA) covered holds its data.
TEST_F(FlushAnswerKovd, AFlushAnsweredSuccessCoversOnlyWritesThatReadBackAfterNvramRefusedStores) {
    KOV_REQUIRE_HOSTLOAD();
    HostLoad load(mBox, state());
    mKovd.start(mBox);
    HostLoad::Options options;  // until stopped
    options.seed = 7;
    ASSERT_TRUE(load.start(options));
    ASSERT_TRUE(eventually([&] { return kovtest::readText(state()).size() > (4 << 10); }, 120))
        << load.output();
    for (int n : {1, 10, 100, 1, 1000, 1, 10, 100, 1, 1}) {
        nvramFault("fail " + std::to_string(n));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        nvramFault("");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    load.stop();
    int const ran = load.wait(120);
    EXPECT_TRUE(ran == HostLoad::kDone || ran == HostLoad::kWriteErrors) << load.output();
    // Losses were told: some FLUSH was answered EIO ("F ID HIGHEST 5" in the journal).
    std::istringstream journal(kovtest::readText(state()));
    int failedFlushes = 0;
    for (std::string line; std::getline(journal, line);) {
        failedFlushes += line.rfind("F ", 0) == 0 && line.size() > 2 && line.substr(line.size() - 2) == " 5";
    }
    EXPECT_GT(failedFlushes, 0);
    mKovd.kill();
    mKovd.start(mBox);
    checkClean(load, "after the restart");
    mKovd.kill();
}

// A write answered ENOSPC (one-at-a-time mode, no cluster to be had) was never vouched for: the
// next FLUSH of its connection, and the first command of a new connection that wrote nothing,
// succeed, and nothing is said lost.
TEST_F(FlushAnswerKovd, AWriteAnsweredEnospcFailsNoFlush) {
    mKovd.start(mBox);
    kovtest::NbdClient client;
    openLun(client);
    std::vector<uint8_t> data(64 << 10, 0x3C);
    ASSERT_EQ(client.call(nbd::kCmdWrite, 0, uint32_t(data.size()), &data), 0u);
    ASSERT_EQ(client.call(nbd::kCmdFlush, 0, 0), 0u);
    kov({"oneatatime", "on"});
    kov({"apiError", "cm", "enable", "cm.AllocateClusters_ZF", "until", "1"});
    EXPECT_EQ(client.call(nbd::kCmdWrite, 64 << 20, uint32_t(data.size()), &data), nbd::kEnospc);
    EXPECT_EQ(client.call(nbd::kCmdFlush, 0, 0), 0u) << "the connection that wrote it";
    kovtest::NbdClient fresh;
    openLun(fresh);
    EXPECT_EQ(fresh.call(nbd::kCmdFlush, 0, 0), 0u) << "a new connection's first command";
    EXPECT_EQ(mKovd.output().find(kLostLine), std::string::npos) << mKovd.output();
}

// A write answered at receipt whose write-behind fails (NVRAM refuses the commit) is a loss of
// the connection that wrote it: another connection's FLUSH neither fails nor takes it; the
// writer's next FLUSH fails, and so does the one it sends after that answer (the server cannot
// tell whether the client had the write's reply when it sent the first), and no later one.
TEST_F(FlushAnswerKovd, ALostWriteIsReportedToTheConnectionThatWroteItOnly) {
    mKovd.start(mBox);
    kovtest::NbdClient writer;
    kovtest::NbdClient other;
    openLun(writer);
    openLun(other);
    std::vector<uint8_t> data(64 << 10, 0x5A);
    ASSERT_EQ(writer.call(nbd::kCmdWrite, 0, uint32_t(data.size()), &data), 0u);
    ASSERT_EQ(other.call(nbd::kCmdWrite, 1 << 20, uint32_t(data.size()), &data), 0u);
    ASSERT_EQ(writer.call(nbd::kCmdFlush, 0, 0), 0u);
    ASSERT_EQ(other.call(nbd::kCmdFlush, 0, 0), 0u);
    nvramFault("fail 1");
    // Fresh blocks: the write-behind allocates clusters, whose commit NVRAM refuses.
    ASSERT_EQ(writer.call(nbd::kCmdWrite, 512 << 20, uint32_t(data.size()), &data), 0u)
        << "answered at receipt";
    EXPECT_EQ(other.call(nbd::kCmdFlush, 0, 0), 0u) << "another connection's FLUSH";
    nvramFault("");
    EXPECT_EQ(writer.call(nbd::kCmdFlush, 0, 0), nbd::kEio) << "the writer's FLUSH";
    EXPECT_EQ(writer.callAfterAPause(nbd::kCmdFlush, 0, 0), nbd::kEio) << "the one sent after its answer";
    EXPECT_EQ(writer.call(nbd::kCmdFlush, 0, 0), 0u);
    EXPECT_EQ(other.call(nbd::kCmdFlush, 0, 0), 0u);
}

}  // namespace
