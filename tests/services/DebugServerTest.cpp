/*
 * Plays a client of the debug server inside the same process: a request goes out on one queue and
 * its replies come back on another, until one says that no more follow. The fixture starts the
 * server for each test and stops it afterwards. The tests cover how long output is divided, what
 * the request types answer without a pack, the reply modes, the limit on a command line, halting
 * all tasks and the interactive viewer. Requests are handled in order, which lets a later reply
 * prove that earlier unanswered requests are finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugBridge.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "services/Debug.h"
#include "services/DebugRecords.h"
#include "services/DebugViewer.h"
#include "support/DebugServer.h"
#include "support/Helpers.h"
#include "util/ConsoleCommand.h"

using kovtest::eventually;
using kovtest::spawnTask;

namespace {

// One minute at 60 ticks a second; it bounds the wait for each reply, not for the whole exchange.
constexpr int kReplyWaitTicks = 60 * 60;

// Prints exactly argv[1] bytes, so a test can size a request's output.
int sizedOutputCommandHandler(int, char** argv, std::ostream& out) {
    // Reads argv[1] without looking at the word count, so the command must be given a number.
    out << std::string(std::strtoul(argv[1], nullptr, 10), 'x');
    return 0;
}
ConsoleCommand sizedOutputCommand("sizedOutput", "Prints the given number of bytes",
                                  sizedOutputCommandHandler);

// A received reply, cut to the length it states. `more` is nonzero while further parts of the same
// answer follow.
struct Reply {
    uint32_t more;
    uint32_t status;
    std::string text;
};

// One exchange as an in-process client: the request, then its replies when it asks for them.
std::vector<Reply> exchange(uint32_t type, uint32_t replyMode = kDebugReplyToClient,
                            std::string const& text = {}) {
    // Lives until the function returns, so it covers the request and all of its replies.
    DebugQueuesGuard guard;
    MSG_Q_ID requests = debugRequestQueueOpen();
    MSG_Q_ID replies = debugReplyQueueOpen();
    // Zeroed, so a text shorter than the field is followed by zeros. A text that fills the field
    // has no terminator, which the test of 257 characters uses.
    DebugMsgRequest request{};
    request.type = type;
    request.replyMode = replyMode;
    std::memcpy(request.text, text.data(), std::min(text.size(), sizeof request.text));
    EXPECT_EQ(
        msgQSend(requests, reinterpret_cast<char*>(&request), sizeof request, WAIT_FOREVER, MSG_PRI_NORMAL),
        OK);
    std::vector<Reply> received;
    // On the heap, as one reply has room for 20480 bytes of text.
    auto reply = std::make_unique<DebugMsgReply>();
    // The other modes get no reply, so the function then returns an empty list at once, possibly
    // before the server has handled the request.
    while (replyMode == kDebugReplyToClient) {
        int n = msgQReceive(replies, reinterpret_cast<char*>(reply.get()), sizeof *reply, kReplyWaitTicks);
        // A timeout or a short message ends the loop with a recorded failure, so the test does not
        // wait on for a last part that may not come.
        if (n != int(sizeof *reply)) {
            ADD_FAILURE() << "no whole reply: " << n;
            break;
        }
        received.push_back({reply->more, reply->status, std::string(reply->text, reply->length)});
        if (reply->more == 0) {
            break;
        }
    }
    return received;
}

std::string joined(std::vector<Reply> const& replies) {
    std::string text;
    for (Reply const& r : replies) {
        text += r.text;
    }
    return text;
}

class DebugServer : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        startDebugServer();
        ASSERT_NE(taskNameToId("tDebug"), ERROR);
    }
    void TearDown() override {
        stopDebugServer();
        BoxTest::TearDown();
    }
};

}  // namespace

// Chunks are filled completely before the next begins, and output of exactly one chunk is not
// followed by an empty one.
TEST_F(DebugServer, OutputIsSentInChunksOfTheReplySize) {
    // The announcement of the command is part of the output: measure it first.
    size_t const announcement =
        joined(exchange(kDebugCommandLine, kDebugReplyToClient, "sizedOutput 0")).size();
    ASSERT_GT(announcement, 0u);
    struct Case {
        size_t total;
        std::vector<size_t> lengths;
    } cases[] = {
        {20480, {20480}},
        {20481, {20480, 1}},
        {2 * 20480 + 7, {20480, 20480, 7}},
    };
    for (Case const& c : cases) {
        // The announcement counts towards the total. It names the command without its argument, so
        // its length is the same for each size: at 59 bytes, a total of 20480 asks for 20421.
        std::string line = "sizedOutput " + std::to_string(c.total - announcement);
        std::vector<Reply> replies = exchange(kDebugCommandLine, kDebugReplyToClient, line);
        ASSERT_EQ(replies.size(), c.lengths.size()) << c.total;
        for (size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].text.size(), c.lengths[i]) << c.total << " reply " << i;
            // Only the last part carries 0, the sign on which exchange() stops.
            EXPECT_EQ(replies[i].more, i + 1 < replies.size() ? 1u : 0u) << c.total << " reply " << i;
            EXPECT_EQ(replies[i].status, 0u);
        }
        std::string text = joined(replies);
        EXPECT_EQ(text.rfind("Executing command 'sizedOutput' @ ", 0), 0u);
        // Nothing but the command's own bytes may follow the announcement, so no chunk border adds
        // or damages a character.
        EXPECT_EQ(text.find_first_not_of('x', announcement), std::string::npos);
    }
}

TEST_F(DebugServer, RequestTypesAnswerAsForAnUnloadedPack) {
    struct Case {
        uint32_t type;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, ""},
        {2, "No disk pack loaded.\n"},
        {3, ""},
        {4, ""},
        {5, ""},
        {7,
         "\nHRM Status\n==========\nDrive pack is NOT READY\nHRM initialised FALSE\nHRM noSpace is FALSE\n\n"
         "down queue\t= 0x0\nup queue\t= 0x0\nmgmt queue\t= 0x0\nHRM-up ID\t= 0x0\nTask pri\t= 100\n"
         "Task stack\t= 65536\nMSG Q depth\t= 300\nMGMT Q depth\t= 300\nMSG Q timeout\t= -1\n"
         "Transports up\t= 0\nThrottleTicks\t= 0\n\n"},
        {8, ""},
        {9, ""},
        {10, "Zone redundancy check passed\n"},
        {11, "No disk pack loaded.\n"},
        {12, "No disk pack loaded.\n"},
        {14, "Unknown debug message request 14\n"},
        {0xFFFFFFFF, "Unknown debug message request 4294967295\n"},
    };
    for (Case const& c : cases) {
        std::vector<Reply> replies = exchange(c.type);
        // A request without output is still answered, by one reply with empty text; a client would
        // otherwise wait until its timeout.
        ASSERT_EQ(replies.size(), 1u) << c.type;
        EXPECT_EQ(replies[0].more, 0u);
        EXPECT_EQ(replies[0].text, c.text) << c.type;
    }
}

TEST_F(DebugServer, ShutdownRequestRunsTheSystemShutdown) {
    // The shutdown's own messages go to the console and only the short confirmation is in the
    // reply, so both are collected.
    testing::internal::CaptureStdout();
    std::vector<Reply> replies = exchange(kDebugShutdown);
    std::cout.flush();
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text, "SYSTEM SHUTDOWN\n");
    EXPECT_NE(printed.find("System shutdown, it is now safe to power off"), std::string::npos) << printed;
    EXPECT_NE(printed.find("System shutdown called"), std::string::npos) << printed;
}

TEST_F(DebugServer, OnlyReplyModeOneIsAnsweredAndModeZeroPrintsOnTheConsole) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(exchange(14, kDebugReplyToConsole).empty());
    // Mode 2 is neither of the two known modes: its output appears neither in a reply nor on the
    // console.
    EXPECT_TRUE(exchange(15, 2).empty());
    // The server answers in order, so this reply means the two before it are done.
    EXPECT_EQ(joined(exchange(16)), "Unknown debug message request 16\n");
    std::cout.flush();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Unknown debug message request 14\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("request 15"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("request 16"), std::string::npos) << printed;
}

TEST_F(DebugServer, ACommandLineCountsItsFirst257Characters) {
    // Fills the whole field, so the limit has to come from the server's count and not from a
    // terminator.
    std::string text(DebugMsgRequest::kTextBytes, 'a');  // no terminating zero at all
    std::string reply = joined(exchange(kDebugCommandLine, kDebugReplyToClient, text));
    EXPECT_EQ(reply, "Command '" + std::string(257, 'a') + "' not found\n" +
                         "An error occurred executing the specified command\n");
}

TEST_F(DebugServer, HaltAllTasksSuspendsEveryListedTaskButTheCaller) {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> turns{0};
    // A task that keeps counting, so that its suspension can be seen from the counter standing
    // still and not just from its reported state.
    TASK_ID worker = spawnTask("tWorker", [&] {
        while (!stop) {
            taskDelay(1);
            ++turns;
        }
    });
    TASK_ID server = taskNameToId("tDebug");
    // Puts every task but the caller back to work, as nothing in the system would. A task asked to
    // stop that has not reached the platform yet (this test's main thread) counts too.
    auto resumeAll = [] {
        TASK_ID ids[256];
        int n = taskIdListGet(ids, 256);
        for (int i = 0; i < n; ++i) {
            // Skips the caller, which is running anyway.
            if (ids[i] != taskIdSelf()) {
                taskResume(ids[i]);
            }
        }
    };
    // The listed caller finds itself in the task list and is reported as not suspended. A plain
    // thread is not in that list, so no such line may appear for it.
    struct Halter {
        const char* kind;
        bool listed;
    } halters[] = {{"a listed task", true}, {"a thread created before the hooks", false}};
    for (Halter const& h : halters) {
        testing::internal::CaptureStdout();
        std::atomic<bool> done{false};
        std::atomic<bool> stopped{false};
        std::atomic<TASK_ID> halter{0};
        auto halt = [&] {
            halter = taskIdSelf();
            DebugClass::GetInstance()->HaltAllTasks();
            // Suspension may take effect a little after the call, so the state is polled for up to
            // 30 seconds.
            stopped = eventually([&] { return taskIsSuspended(worker) && taskIsSuspended(server); }, 30);
            // Reported state alone is not enough: the worker's counter must also stay the same
            // over 100 milliseconds of real time.
            unsigned before = turns;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopped = stopped && turns == before;
            resumeAll();  // the test's main thread among them, before it calls the platform again
            // Set after resumeAll(), so the main thread goes on only when the tasks it needs are
            // running again.
            done = true;
        };
        std::thread unlisted;
        if (h.listed) {
            spawnTask("tHalter", halt);
        } else {
            unlisted = std::thread(halt);
        }
        ASSERT_TRUE(eventually([&] { return done.load(); }, 60)) << h.kind;
        if (unlisted.joinable()) {
            unlisted.join();
        }
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(stopped) << h.kind;
        char line[64];
        // The id is printed as eight hexadecimal digits with leading zeros, followed by the task's
        // name.
        std::snprintf(line, sizeof line, "Suspending task 0x%8.8x (tWorker)\n", unsigned(worker));
        EXPECT_NE(printed.find(line), std::string::npos) << h.kind << "\n" << printed;
        std::snprintf(line, sizeof line, "Suspending task 0x%8.8x (tDebug)\n", unsigned(server));
        EXPECT_NE(printed.find(line), std::string::npos) << h.kind << "\n" << printed;
        // Stops at the bracket, because the name of the calling task is not part of what is
        // checked.
        std::snprintf(line, sizeof line, "NOT Suspending task 0x%8.8x (", unsigned(halter.load()));
        EXPECT_EQ(printed.find(line) != std::string::npos, h.listed) << h.kind << "\n" << printed;
        EXPECT_EQ(printed.find("NOT Suspending") != std::string::npos, h.listed) << h.kind << "\n" << printed;
    }
    stop = true;
    // The worker uses `stop` and `turns` of this function by reference, so it has to be gone
    // before they go out of scope.
    EXPECT_TRUE(eventually([&] { return taskIdVerify(worker) != OK; }, 30));
    // The server answers again after its resume.
    EXPECT_EQ(joined(exchange(14)), "Unknown debug message request 14\n");
}

TEST_F(DebugServer, ViewerSendsEachChoiceAndPrintsItsReply) {
    // Add Disk with a slot out of range and then a good one; a mask; the internal check; then the
    // input ends and the viewer returns.
    std::istringstream input("14 7 2\n0 ff\n11\n");
    // Lets the viewer read from the string instead of the console. The old buffer is put back
    // below, before `input` is destroyed; an early return in between would leave std::cin pointing
    // at a dead buffer.
    std::streambuf* console = std::cin.rdbuf(input.rdbuf());
    testing::internal::CaptureStdout();
    DebugViewerMain();
    std::cout.flush();
    std::string printed = testing::internal::GetCapturedStdout();
    std::cin.rdbuf(console);
    EXPECT_NE(printed.find("Debug menu\n\n 0.  Set debug level mask\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("12.  External Consistency Checker\n14.  Add Disk\n15.  Remove Disk\n: "),
              std::string::npos)
        << printed;
    // The 7 is outside 0 to 3, so the viewer asks again and sends the request once, after the 2.
    // The server does not know type 14, and its answer is printed like that of any other choice.
    EXPECT_NE(printed.find("diskId [0-3]: Got Disk 7\ndiskId [0-3]: Got Disk 2\nreqSent\nrx\n"
                           "Unknown debug message request 14\n\n"),
              std::string::npos)
        << printed;
    // The prompt supplies the 0x and the input only the digits. This request has no output, so
    // just the blank line follows.
    EXPECT_NE(printed.find("mask: 0xreqSent\nrx\n\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("reqSent\nrx\nNo disk pack loaded.\n\n"), std::string::npos) << printed;
}
