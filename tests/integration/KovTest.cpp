#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/BoxLayout.h"
#include "platform/ControlSocket.h"
#include "platform/DebugBridge.h"
#include "platform/Tasks.h"
#include "platform/UnixSocket.h"
#include "services/Debug.h"
#include "services/DebugRecords.h"
#include "support/Helpers.h"
#include "util/ConsoleCommand.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;

namespace {

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A box with a kovd running on it (or not, for the tests of kov alone).
class KovOnABox : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(2, 64ull << 20);
        kovtest::useTimeScale(mBox, 20);
    }
    void TearDown() override {
        if (mKovd) {
            mKovd->signal(SIGTERM);
            mKovd->wait(30);
        }
        kovtest::removeBox(mBox);
    }

    std::string file(const char* name) const { return mBox + "/../" + name; }

    // Starts kovd with `options`; standard input from `input` when given. True once its debug
    // request server answers.
    bool startKovd(std::vector<std::string> options = {}, const std::string& input = {}) {
        std::string command = "exec '" + kovtest::programPath("kovd") + "'";
        for (const std::string& o : options) {
            command += " " + o;
        }
        if (!input.empty()) {
            std::ofstream(file("kovd.in")) << input;
            command += " < '" + file("kovd.in") + "'";
        }
        mKovd = std::make_unique<Child>();
        if (!mKovd->start({"/bin/sh", "-c", command}, {{"KOV_BOX", mBox}}, file("kovd.out"))) {
            return false;
        }
        return eventually([&] { return kov({"idleTime"}).status == 0; }, 60);
    }

    struct Run {
        int status;
        std::string out;
    };
    // Runs kov with `words` on the box; its exit code (-1 when it did not end) and its output.
    Run kov(std::vector<std::string> words) {
        std::vector<std::string> argv = {kovtest::programPath("kov")};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string output = file("kov.out");
        ::unlink(output.c_str());
        Child kov;
        if (!kov.start(argv, {{"KOV_BOX", mBox}}, output)) {
            return {-1, {}};
        }
        int status = kov.wait(120);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(output)};
    }

    std::string mBox;
    std::unique_ptr<Child> mKovd;
};

// One raw request on debug.sock, as any client of the box's owner may send; its replies' text.
std::string rawRequest(const std::string& box, uint32_t type) {
    int fd = unixsock::connectIn(box, "debug.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        return "connect failed";
    }
    DebugMsgRequest request{};
    request.type = type;
    request.replyMode = kDebugReplyToClient;
    std::string text;
    if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) == ssize_t(sizeof request)) {
        auto reply = std::make_unique<DebugMsgReply>();
        while (::recv(fd, reply.get(), sizeof *reply, 0) == ssize_t(sizeof *reply)) {
            text.append(reply->text, reply->length);
            if (reply->more == 0) {
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

TEST_F(KovOnABox, ForwardsCommandLinesAndRequestsToTheRunningArray) {
    ASSERT_TRUE(startKovd()) << readText(file("kovd.out"));

    Run help = kov({"help"});
    EXPECT_EQ(help.status, 0) << help.out;
    EXPECT_THAT(help.out, testing::ContainsRegex("^Executing command 'help' @ [A-Z][a-z]{2} [A-Z][a-z]{2} "
                                                 "[0-9]{2} [0-9:]{8} [0-9]{4}\nCommands defined:\n"));
    EXPECT_NE(help.out.find("\nidleTime :        Dumps the accumulated CPU idle time\n"), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("End of Command list\n"), std::string::npos) << help.out;

    Run state = kov({"state", "list"});
    EXPECT_EQ(state.status, 0);
    EXPECT_NE(state.out.find("' @ "), std::string::npos) << state.out;
    EXPECT_NE(state.out.find("\ncs = CLUSTER SCAVENGER INFORMATION\n\nAvailable state listing complete\n"),
              std::string::npos)
        << state.out;
    Run perf = kov({"perf", "zm"});
    EXPECT_EQ(perf.status, 1);
    EXPECT_NE(perf.out.find("\nNo disk pack loaded.\n"), std::string::npos) << perf.out;
    // The update bitmaps' command is there from start-up, with or without a pack.
    Run abub = kov({"abub"});
    EXPECT_EQ(abub.status, 0);
    EXPECT_NE(abub.out.find("\nshowing all current ABUBs\ndone\n"), std::string::npos) << abub.out;

    // The array's word that the command failed is kov's exit status too.
    Run unknown = kov({"noSuchCommand", "x"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out,
              "Command 'noSuchCommand' not found\nAn error occurred executing the specified command\n");
    Run unparsed = kov({"help", "\"open"});
    EXPECT_EQ(unparsed.status, 1);
    EXPECT_EQ(unparsed.out, "An error occurred parsing the command line\n");

    // A command that reports on the console: its lines reach kov too.
    Run xorPerf = kov({"xorPerf"});
    EXPECT_EQ(xorPerf.status, 0);
    EXPECT_THAT(xorPerf.out, testing::ContainsRegex("\nXOR rate = [0-9]+MiB/s\n")) << xorPerf.out;

    // No pack on these small disks: the host is never let in, and kov --wait says so.
    Run wait = kov({"--wait", "1"});
    EXPECT_EQ(wait.status, 1);
    EXPECT_NE(wait.out.find("did not serve the host within 1 seconds"), std::string::npos) << wait.out;

    EXPECT_EQ(rawRequest(mBox, 11), "No disk pack loaded.\n");
    EXPECT_EQ(rawRequest(mBox, 12), "No disk pack loaded.\n");
    EXPECT_EQ(rawRequest(mBox, 14), "Unknown debug message request 14\n");
}

TEST_F(KovOnABox, IdleTimeReportsThePeriodSinceItsReset) {
    // Ten times real time: the three seconds the period must reach pass in 0.3 s.
    std::ofstream(box::kernelFile(mBox, "timescale")) << "10\n";
    ASSERT_TRUE(startKovd()) << readText(file("kovd.out"));
    Run reset = kov({"idleTime", "-r"});
    EXPECT_NE(reset.out.find("idleTime : resetting accumulated idle time\n"), std::string::npos) << reset.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Run report = kov({"idleTime"});
    EXPECT_THAT(report.out, testing::ContainsRegex("IdleMonitor reports idle time of [0-9]+ over a period of "
                                                   "[0-9]+ \\([0-9]+%\\)\n"));
    size_t at = report.out.find(" over a period of ");
    ASSERT_NE(at, std::string::npos) << report.out;
    int period = std::atoi(report.out.c_str() + at + 18);
    EXPECT_GE(period, 3);
    EXPECT_LE(period, 60);
}

TEST_F(KovOnABox, RefusesWhatItCannotCarryAndSaysWhenNoArrayRuns) {
    Run none = kov({"help"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("kov: no array is running on the box"), std::string::npos) << none.out;
    Run nothing = kov({});
    EXPECT_EQ(nothing.status, 2) << "a command line kov cannot take";
    EXPECT_NE(nothing.out.find("usage: kov"), std::string::npos) << nothing.out;

    ASSERT_TRUE(startKovd()) << readText(file("kovd.out"));
    Run longest = kov({"x" + std::string(256, 'y')});  // 257 characters: carried whole
    EXPECT_EQ(longest.status, 1);                      // to a command that is not found
    EXPECT_NE(longest.out.find("Command 'x" + std::string(256, 'y') + "' not found"), std::string::npos)
        << longest.out;
    Run tooLong = kov({"x" + std::string(256, 'y'), "z"});
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.out.find("at most 257"), std::string::npos) << tooLong.out;
    EXPECT_EQ(tooLong.out.find("not found"), std::string::npos) << tooLong.out;
}

TEST_F(KovOnABox, DebugViewerRunsTheChosenRequests) {
    // Add Disk (slot 9, then 1), the external check; then the input ends and start-up goes on.
    ASSERT_TRUE(startKovd({"-d"}, "14\n9\n1\n12\n")) << readText(file("kovd.out"));
    std::string printed;
    ASSERT_TRUE(eventually(
        [&] {
            printed = readText(file("kovd.out"));
            return kovtest::findLinesInOrder(printed, {"reqSent\n", "rx\n", "No disk pack loaded.\n"}) !=
                   std::string::npos;
        },
        60))
        << printed;
    EXPECT_NE(printed.find("Debug menu\n\n 0.  Set debug level mask\n"), std::string::npos) << printed;
    // The start-up's readiness probe may print its event line between the two.
    size_t const disks = printed.find("diskId [0-3]: Got Disk 9\ndiskId [0-3]: Got Disk 1\n");
    ASSERT_NE(disks, std::string::npos) << printed;
    // An event line may come between the viewer's.
    EXPECT_NE(kovtest::findLinesInOrder(printed, {"reqSent\n", "rx\n", "Unknown debug message request 14\n"},
                                        disks),
              std::string::npos)
        << printed;
    EXPECT_EQ(kov({"help"}).status, 0);  // the array went on after the viewer
}

// kov against a debug request server in this process, so a command of this test binary can size the
// output: the replies arrive in chunks and kov prints them all, in order.
namespace {
int patternCommandHandler(int, char** argv, std::ostream& out) {
    size_t n = std::strtoul(argv[1], nullptr, 10);
    for (size_t i = 0; i < n; ++i) {
        out << char('a' + i % 26);
    }
    return 0;
}
ConsoleCommand patternCommand("pattern", "Prints the given number of bytes of a pattern",
                              patternCommandHandler);
}  // namespace

class KovInProcess : public kovtest::BoxTest {};

TEST_F(KovInProcess, PrintsEveryChunkOfALongReply) {
    ASSERT_EQ(debugBridgeStart(mBox.c_str()), OK);
    DebugClass::GetInstance()->Initialize();
    debugBridgeReady();
    for (size_t bytes : {size_t(20480), size_t(20481), size_t(3 * 20480 + 100)}) {
        std::string output = mBox + "/../kov.out";
        ::unlink(output.c_str());
        Child kov;
        ASSERT_TRUE(kov.start({kovtest::programPath("kov"), "pattern", std::to_string(bytes)},
                              {{"KOV_BOX", mBox}}, output));
        int status = kov.wait(60);
        EXPECT_TRUE(exitedWith(status, 0)) << status;
        std::string printed = readText(output);
        size_t body = printed.find('\n') + 1;
        ASSERT_EQ(printed.size() - body, bytes);
        for (size_t i = 0; i < bytes; ++i) {
            ASSERT_EQ(printed[body + i], char('a' + i % 26)) << bytes << " at " << i;
        }
    }
    taskDelete(taskNameToId("tDebug"));
}

// Until start-up has brought up what console requests need, kovd answers them with "starting up"
// and kov says so and fails, however far the debug request server is.
TEST_F(KovInProcess, SaysTheArrayIsStartingUpUntilStartUpIsDone) {
    ASSERT_EQ(debugBridgeStart(mBox.c_str()), OK);
    std::string output = mBox + "/../kov.out";
    auto run = [&] {
        ::unlink(output.c_str());
        Child kov;
        EXPECT_TRUE(kov.start({kovtest::programPath("kov"), "help"}, {{"KOV_BOX", mBox}}, output));
        return kov.wait(60);
    };
    int status = run();
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    EXPECT_EQ(readText(output),
              "kov: the array on the box " + mBox + " is starting up; try again in a moment\n");

    DebugClass::GetInstance()->Initialize();  // the debug request server is up, start-up is not done
    status = run();
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    EXPECT_NE(readText(output).find("is starting up"), std::string::npos) << readText(output);

    debugBridgeReady();
    status = run();
    EXPECT_TRUE(exitedWith(status, 0)) << status << readText(output);
    EXPECT_NE(readText(output).find("Commands defined:"), std::string::npos);
    taskDelete(taskNameToId("tDebug"));
}
