// The console pass-through through the port. Its exchange with the debug request server is played
// by a scripted server where the replies' sizes and failures matter (output handed out block by
// block, the empty answer that ends it, several replies taken at once and the bound on them, a
// reply that fails or never comes, queues that cannot be opened), and by the real "tDebug" for what
// it runs:
// "lockeddiags", and the host's own line, gated by "allowhostcommand" and bounded to one printable
// line, with its output on the trace and its run in the event log.
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugBridge.h"
#include "platform/MessageQueues.h"
#include "services/DebugRecords.h"
#include "services/FlashConfigData.h"
#include "support/DebugServer.h"
#include "support/Helpers.h"
#include "support/MgmtFixture.h"
#include "system/DebugProxy.h"
#include "system/Diagnostics.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"

using mgmttest::Answer;
using mgmttest::code;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr int kScriptTicks = 60 * 30;  // how long the scripted server waits for each step

// The host's line as the test command "recordLine" received it, and how often it ran.
std::atomic<int> recordedRuns{0};
std::mutex recordedLock;
std::string recordedLine;

int recordLineHandler(int argc, char** argv, std::ostream& out) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    {
        std::lock_guard<std::mutex> hold(recordedLock);
        recordedLine = line;
    }
    ++recordedRuns;
    out << "recorded " << argc - 1 << " words";
    return 0;
}
ConsoleCommand recordLineCommand("recordLine", "Records the words it was given", recordLineHandler);

// Plays the debug request server for one request: takes it, then sends the replies in order.
struct Reply {
    uint32_t more;
    uint32_t status;
    std::string text;
};
struct Script {
    std::vector<Reply> replies;
    std::atomic<bool> received{false};
    std::atomic<bool> finished{false};
    DebugMsgRequest request{};
};

std::shared_ptr<Script> playServer(std::vector<Reply> replies) {
    auto script = std::make_shared<Script>();
    script->replies = std::move(replies);
    kovtest::spawnTask("tScripted", [script] {
        MSG_Q_ID const in = debugRequestQueueOpen();
        MSG_Q_ID const out = debugReplyQueueOpen();
        if (msgQReceive(in, reinterpret_cast<char*>(&script->request), sizeof script->request,
                        kScriptTicks) != int(sizeof script->request)) {
            script->finished = true;
            return;
        }
        script->received = true;
        auto reply = std::make_unique<DebugMsgReply>();
        for (Reply const& r : script->replies) {
            *reply = DebugMsgReply{};
            reply->more = r.more;
            reply->status = r.status;
            reply->length = uint32_t(r.text.size());
            std::memcpy(reply->text, r.text.data(), r.text.size());
            if (msgQSend(out, reinterpret_cast<char*>(reply.get()), sizeof *reply, kScriptTicks,
                         MSG_PRI_NORMAL) != OK) {
                break;
            }
        }
        script->finished = true;
    });
    return script;
}

std::string unscrambled(Answer const& a) {
    std::vector<uint8_t> bytes = a.data;
    scrambleDiagText(bytes.data(), bytes.size());
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> line(std::string const& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

class MgmtPassThroughTest : public mgmttest::MgmtTest {
  protected:
    void SetUp() override {
        MgmtTest::SetUp();
        encryptDiag(true);
        ASSERT_EQ(FlashConfigData::GetInstance()->DeleteConfigFile(), StatusCode::Success);
        drain(debugRequestQueueOpen());  // nothing left of an earlier test's exchange
        drain(debugReplyQueueOpen());
        sm->setEventLogManager(eventLog());
    }
    void TearDown() override {
        EXPECT_EQ(ham->debugProxy(), nullptr) << "every exchange ended";
        sm->setEventLogManager(nullptr);
        encryptDiag(true);  // its key goes with the file
        EXPECT_EQ(FlashConfigData::GetInstance()->DeleteConfigFile(), StatusCode::Success);
        timeScaleSet(1);
        MgmtTest::TearDown();
    }

    static void drain(MSG_Q_ID queue) {
        auto reply = std::make_unique<DebugMsgReply>();
        while (msgQReceive(queue, reinterpret_cast<char*>(reply.get()), sizeof *reply, NO_WAIT) != ERROR) {
        }
    }
    static Answer lockeddiags(uint16_t allocation) { return exchange(0x07, 0, 0, allocation); }
    static Answer command(std::vector<uint8_t> payload) {
        return exchange(0x0A, 0, 0, 0, std::move(payload));
    }
    static void allowHostCommand(uint32_t value) {
        ASSERT_EQ(FlashConfigData::GetInstance()->SetValueUint32("allowhostcommand", value),
                  StatusCode::Success);
    }

    SystemManager* sm = SystemManager::GetInstance();
};

TEST_F(MgmtPassThroughTest, OutputEndingAtABlocksEndIsFollowedByAnEmptyAnswer) {
    std::string const output = std::string(1024, 'q').replace(0, 5, "start");
    std::shared_ptr<Script> script = playServer({{0, 0, output}});
    Answer a = lockeddiags(512);
    EXPECT_EQ(a.code, code(StatusCode::Success));
    EXPECT_EQ(script->request.type, uint32_t(kDebugCommandLine));
    EXPECT_STREQ(script->request.text, "lockeddiags");
    EXPECT_EQ(a.residual, 0u);
    EXPECT_EQ(unscrambled(a), output.substr(0, 512)) << "scrambled on the way";
    a = lockeddiags(512);
    EXPECT_EQ(a.residual, 0u);
    EXPECT_EQ(unscrambled(a), output.substr(512));
    ASSERT_NE(ham->debugProxy(), nullptr);
    a = lockeddiags(512);
    EXPECT_EQ(a.code, code(StatusCode::Success));
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(a.residual, 512u) << "the empty answer ends the text";
    EXPECT_EQ(ham->debugProxy(), nullptr);

    // The next request runs the command again.
    script = playServer({{0, 0, "short"}});
    a = lockeddiags(1024);
    EXPECT_TRUE(script->received);
    EXPECT_EQ(unscrambled(a), "short");
    EXPECT_EQ(a.residual, 1019u);
    EXPECT_EQ(ham->debugProxy(), nullptr);
}

// A reply is handed out over several answers. The server's replies are all taken under the
// debug-queue lock by the request that sends the command, so no other client's replies come in
// between and no client waits for the host's later requests.
TEST_F(MgmtPassThroughTest, SeveralRepliesAreTakenAtOnceAndHandedOutInOrder) {
    encryptDiag(false);
    std::string const first(DebugMsgReply::kTextBytes, 'f');
    std::string const second = "the second and last reply";
    std::shared_ptr<Script> script = playServer({{1, 0, first}, {0, 0, second}});
    Answer const a = lockeddiags(5120);
    std::string received(a.data.begin(), a.data.end());
    EXPECT_TRUE(kovtest::eventually([&] { return script->finished.load(); }))
        << "every reply was taken by the first request";
    std::atomic<bool> otherClientIn{false};
    std::thread other([&] {
        DebugQueuesGuard hold;
        otherClientIn = true;
    });
    EXPECT_TRUE(kovtest::eventually([&] { return otherClientIn.load(); }))
        << "no lock is held while the host takes its time";
    other.join();
    for (int i = 0; i < 3; ++i) {
        Answer const next = lockeddiags(5120);
        EXPECT_EQ(next.residual, 0u);
        received += std::string(next.data.begin(), next.data.end());
    }
    Answer const last = lockeddiags(5120);
    received += std::string(last.data.begin(), last.data.end());
    EXPECT_EQ(last.residual, 5120u - second.size());
    EXPECT_EQ(received, first + second);
    EXPECT_EQ(ham->debugProxy(), nullptr);
}

// Output of more replies than are kept: the rest is still taken, so the server is not left waiting.
TEST_F(MgmtPassThroughTest, RepliesPastTheBoundAreTakenAndDropped) {
    encryptDiag(false);
    std::vector<Reply> replies;
    std::string kept;
    for (size_t i = 0; i < DebugProxy::kMaxReplies + 5; ++i) {
        std::string const text = "<" + std::to_string(i) + ">";
        replies.push_back({i + 1 < DebugProxy::kMaxReplies + 5 ? 1u : 0u, 0, text});
        if (i < DebugProxy::kMaxReplies) {
            kept += text;
        }
    }
    std::shared_ptr<Script> script = playServer(replies);
    Answer const a = lockeddiags(5120);
    EXPECT_TRUE(kovtest::eventually([&] { return script->finished.load(); }));
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), kept);
    EXPECT_EQ(ham->debugProxy(), nullptr);
}

TEST_F(MgmtPassThroughTest, AReplyThatFailsOrNeverComesEndsTheExchange) {
    timeScaleSet(20);  // the 5-second wait for a reply
    struct Case {
        char const* name;
        std::vector<Reply> replies;
    } const cases[] = {
        {"an error status", {{0, 1, "bad"}}},
        {"no reply", {}},
        {"a second reply that never comes", {{1, 0, std::string(600, 'x')}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Script> script = playServer(c.replies);
        Answer const a = lockeddiags(512);
        EXPECT_EQ(a.code, code(StatusCode::InternalError));
        EXPECT_TRUE(a.data.empty());
        EXPECT_EQ(ham->debugProxy(), nullptr) << "the proxy is gone";
        EXPECT_TRUE(kovtest::eventually([&] { return script->finished.load(); }));
    }
}

TEST_F(MgmtPassThroughTest, QueuesThatCannotBeOpenedFailTheProxyUntilTheNextRequestRemovesIt) {
    for (char const* name : {kDebugRequestQueueName, kDebugReplyQueueName}) {
        ASSERT_EQ(msgQDelete(msgQOpen(name, 0, 0, 0, 0, nullptr)), OK);
    }
    EXPECT_EQ(lockeddiags(512).code, code(StatusCode::InitFailed));
    EXPECT_NE(ham->debugProxy(), nullptr) << "the half-made proxy stays";
    EXPECT_EQ(lockeddiags(512).code, code(StatusCode::InternalError));
    EXPECT_EQ(ham->debugProxy(), nullptr);
    debugRequestQueueOpen();
    debugReplyQueueOpen();
    playServer({{0, 0, "again"}});
    EXPECT_EQ(unscrambled(lockeddiags(512)), "again") << "the request after that starts afresh";
}

TEST_F(MgmtPassThroughTest, TheRealServerRunsLockeddiagsAndTheHostsOwnLine) {
    startDebugServer();
    std::string all;
    for (int answers = 0; answers < 1000; ++answers) {
        Answer const a = lockeddiags(5120);
        ASSERT_EQ(a.code, code(StatusCode::Success));
        all += unscrambled(a);
        if (a.residual > 0) {
            break;
        }
    }
    EXPECT_EQ(ham->debugProxy(), nullptr);
    EXPECT_THAT(all, HasSubstr("These are the diags for the HAManager"));
    EXPECT_THAT(all, HasSubstr("------------------- LOCKED DIAGS END --------------------"));

    // Not allowed: nothing reaches the server (which runs the same line once allowed).
    int const runs = recordedRuns;
    EXPECT_EQ(command(line("recordLine not yet")).code, code(StatusCode::InternalError));
    allowHostCommand(0);
    EXPECT_EQ(command(line("recordLine not yet")).code, code(StatusCode::InternalError));
    EXPECT_EQ(recordedRuns, runs);

    allowHostCommand(1);
    std::string const longest = "recordLine " + std::string(DebugProxy::kMaxCommandLine - 11, 'w');
    for (std::string const& text : {std::string("recordLine two words"), longest}) {
        testing::internal::CaptureStdout();
        Answer const a = command(line(text));
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_TRUE(a.data.empty()) << "the output goes to the trace only";
        EXPECT_EQ(recordedRuns, runs + (text == longest ? 2 : 1));
        {
            std::lock_guard<std::mutex> hold(recordedLock);
            EXPECT_EQ(recordedLine, text.substr(11));
        }
        EXPECT_THAT(printed, HasSubstr("---- KOV command output start:\n"));
        EXPECT_THAT(printed, HasSubstr("recorded "));
        EXPECT_THAT(printed, HasSubstr("---- KOV command output end."));
        EXPECT_THAT(printed, HasSubstr("HAM: host command " + text.substr(0, 60)))
            << "the event log keeps what its record holds";
    }
    stopDebugServer();
}

// The host sees none of its line's output: a line the console cannot parse or run, or a command
// that answers its failure, is answered InternalError, its output still on the trace.
TEST_F(MgmtPassThroughTest, AHostLineTheConsoleCouldNotRunIsAnsweredAFailure) {
    startDebugServer();
    allowHostCommand(1);
    struct Case {
        char const* line;
        StatusCode answer;
        char const* printed;
    } const cases[] = {
        {"zzNoSuchCommand 1", StatusCode::InternalError, "Command 'zzNoSuchCommand' not found"},
        {"recordLine \"open", StatusCode::InternalError, "An error occurred parsing the command line"},
        {"setPackName", StatusCode::InternalError, "An error occurred executing the specified command"},
        {"recordLine fine", StatusCode::Success, "recorded 1 words"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStdout();
        Answer const a = command(line(c.line));
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(a.code, code(c.answer));
        EXPECT_TRUE(a.data.empty());
        EXPECT_THAT(printed, HasSubstr(c.printed));
        EXPECT_EQ(printed.find("HAM: the host command failed") != std::string::npos,
                  c.answer != StatusCode::Success);
        EXPECT_EQ(ham->debugProxy(), nullptr) << "the exchange ended";
    }
    stopDebugServer();
}

// Anything but one printable line of at most 256 characters and its zero is refused before the
// server hears of it (no server runs here: a request sent would stay in its queue).
TEST_F(MgmtPassThroughTest, TheHostsLineIsOnePrintableLineOfAtMost256Characters) {
    allowHostCommand(1);
    MSG_Q_ID const requests = debugRequestQueueOpen();
    std::vector<uint8_t> tooLong = line("recordLine " + std::string(DebugProxy::kMaxCommandLine - 10, 'w'));
    std::vector<uint8_t> noZero(300, 'w');
    struct Case {
        char const* name;
        std::vector<uint8_t> payload;
    } const cases[] = {
        {"257 characters", tooLong},
        {"300 bytes and no zero", noZero},
        {"a tab", line("recordLine\tx")},
        {"a newline", line("recordLine x\nreboot")},
        {"DEL", line("recordLine \x7f")},
        {"a byte above 0x7F", line("recordLine \xc3\xa9")},
        {"no payload", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(command(c.payload).code, code(StatusCode::BadCommand));
        EXPECT_EQ(ham->debugProxy(), nullptr);
        EXPECT_EQ(msgQNumMsgs(requests), 0) << "nothing was sent";
    }
    std::string parsed;
    std::vector<uint8_t> const cutAtZero = {'a', 'b', 0, 0x01};
    EXPECT_TRUE(DebugProxy::CommandLine(cutAtZero.data(), uint32_t(cutAtZero.size()), parsed));
    EXPECT_EQ(parsed, "ab") << "the line ends at its zero";
}

}  // namespace
