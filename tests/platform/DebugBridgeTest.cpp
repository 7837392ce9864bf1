/*
 * Tests the bridge that carries debug requests from a client process on debug.sock to a pair of
 * message queues, and the replies back. The clients are helpers run as child processes of this
 * same test program, and they report through their exit status and printed lines. The fixture
 * creates the queues, starts the bridge and runs a task that answers in the server's place. A
 * request names how many bytes it wants, and the answer is a known pattern cut into fixed-size
 * records, so both ends can work out what each byte should be.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/DebugBridge.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "platform/UnixSocket.h"
#include "support/Helpers.h"

namespace {

// Copies the bytes rather than casting the pointer, as the offset into a char buffer need not be
// aligned for a uint32_t. The value is in the host's byte order, which suits two processes on one
// machine.
uint32_t word(const char* p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}
void putWord(char* p, size_t off, uint32_t v) {
    std::memcpy(p + off, &v, 4);
}

// The request: type 13, reply mode, and the number of output bytes wanted as its text.
std::vector<char> request(uint32_t mode, size_t outputBytes) {
    // Zero-filled, so the fields not set here are 0.
    std::vector<char> r(kDebugRequestBytes, 0);
    putWord(r.data(), 0, 13);
    putWord(r.data(), 4, mode);
    std::snprintf(r.data() + 48, 258, "%zu", outputBytes);
    return r;
}

// The period of 23 does not divide the 20480 text bytes of a record, so consecutive records begin
// with different letters: the first with 'a', the second with 'k' (20480 % 23 is 10). A record
// repeated, lost or out of order therefore fails the client's comparison.
char patternAt(size_t i) {
    return char('a' + i % 23);
}

}  // namespace

// Helper: a client process. argv: box, then "mode:bytes" pairs; "quit-after-first" reads one
// reply of the next request only. Prints one line per reply record and exits 0 when every
// record was well formed.
KOV_TEST_HELPER(debugClient) {
    int fd = unixsock::connectIn(argv[0], "debug.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        std::printf("connect failed\n");
        return 3;
    }
    bool quitEarly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "quit-after-first") == 0) {
            quitEarly = true;
            continue;
        }
        unsigned mode = 0;
        size_t bytes = 0;
        std::sscanf(argv[i], "%u:%zu", &mode, &bytes);
        std::vector<char> r = request(mode, bytes);
        if (::send(fd, r.data(), r.size(), 0) != ssize_t(r.size())) {
            return 4;
        }
        // Only mode 1 is answered; waiting for a reply to another mode would block here.
        if (mode != 1) {
            continue;
        }
        // Runs on across the records of one reply, so the pattern is checked over the whole of it
        // and not afresh in each record.
        size_t position = 0;
        // The 16 spare bytes let a record that is too long show as a wrong size; with an exact
        // buffer it would be cut to the expected one.
        std::vector<char> reply(kDebugReplyBytes + 16);
        for (;;) {
            ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
            // The other end closed the connection or the read failed. Status 5 tells this from a
            // failed connect, which is 3.
            if (n <= 0) {
                std::printf("closed\n");
                return 5;
            }
            uint32_t more = word(reply.data(), 0), length = word(reply.data(), 8);
            std::printf("reply size %zd more %u length %u\n", n, more, length);
            // The length is checked before the loop uses it as an index: 12 header bytes and at
            // most 20480 of text stay within the record's 20492.
            if (n != ssize_t(kDebugReplyBytes) || length > kDebugReplyTextBytes) {
                return 6;
            }
            for (uint32_t k = 0; k < length; ++k) {
                if (reply[12 + k] != patternAt(position + k)) {
                    return 7;
                }
            }
            position += length;
            // Leaves with the rest of the reply unsent or unread, which is the case the draining
            // test needs.
            if (quitEarly) {
                return 0;
            }
            if (more == 0) {
                break;
            }
        }
        // Catches a reply whose records are each well formed but which ends early or runs over.
        if (position != bytes) {
            return 8;
        }
    }
    std::fflush(stdout);
    return 0;
}

// Helper: connects as another user (uid argv[1]) and reports whether the bridge refused it.
KOV_TEST_HELPER(debugClientAs) {
    // The group goes first: once the user is no longer root, the process may not change it.
    if (::setgid(65534) != 0 || ::setuid(uid_t(std::atoi(argv[1]))) != 0) {
        return 9;
    }
    int fd = unixsock::connectIn(argv[0], "debug.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        std::printf("connect refused\n");
        return 0;
    }
    // The bridge may already have closed the connection, so the send's result is not looked at and
    // MSG_NOSIGNAL keeps SIGPIPE from ending the process. The receive below decides.
    std::vector<char> r = request(1, 10);
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::printf(n <= 0 ? "closed unanswered\n" : "answered\n");
    return n <= 0 ? 0 : 1;
}

// Helper: sends a request for a long reply and never reads it, until killed.
KOV_TEST_HELPER(debugClientThatStopsReading) {
    int fd = unixsock::connectIn(argv[0], "debug.sock", SOCK_SEQPACKET);
    std::vector<char> r = request(1, std::strtoul(argv[1], nullptr, 10));
    if (fd < 0 || ::send(fd, r.data(), r.size(), 0) != ssize_t(r.size())) {
        return 3;
    }
    std::printf("sent\n");
    std::fflush(stdout);
    // Keeps the process alive and its socket open. If it exited, the bridge would see a client
    // that left, not one that stopped reading.
    for (;;) {
        ::pause();
    }
}

class DebugBridge : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        mIn = msgQOpen("/debugMsgQIn", 1, kDebugRequestBytes, MSG_Q_FIFO, OM_CREATE | OM_EXCL, nullptr);
        mOut = msgQOpen("/debugMsgQOut", 1, kDebugReplyBytes, MSG_Q_FIFO, OM_CREATE | OM_EXCL, nullptr);
        ASSERT_NE(mIn, nullptr);
        ASSERT_NE(mOut, nullptr);
        ASSERT_EQ(debugBridgeStart(mBox.c_str()), OK);
        debugBridgeReady();
        // In the debug request server's place: answers each request with the bytes it asks for.
        mServer = kovtest::spawnTask("tDebugStandIn", [this] {
            std::vector<char> req(kDebugRequestBytes), reply(kDebugReplyBytes);
            while (!mStop) {
                // Waits six ticks at most, so mStop is looked at again even when no request comes.
                if (msgQReceive(mIn, req.data(), req.size(), 6) != int(kDebugRequestBytes)) {
                    continue;
                }
                ++mRequests;
                size_t total = std::strtoul(req.data() + 48, nullptr, 10), position = 0;
                // The body runs once even for a total of 0, so an empty reply is still one record
                // with length 0 and no more to follow.
                do {
                    size_t length = std::min(total - position, kDebugReplyTextBytes);
                    // For 25000 bytes the first record has 20480 and more set, the second 4520 and
                    // more clear. Exactly 20480 fits in one record with more clear, as the
                    // comparison is strict.
                    putWord(reply.data(), 0, total - position > kDebugReplyTextBytes ? 1 : 0);
                    putWord(reply.data(), 4, 0);
                    putWord(reply.data(), 8, uint32_t(length));
                    for (size_t k = 0; k < length; ++k) {
                        reply[12 + k] = patternAt(position + k);
                    }
                    position += length;
                    // Other modes are counted and worked through, but nothing is queued for them,
                    // since no client would read it.
                    if (word(req.data(), 4) == 1) {
                        mSendsFailed += msgQSend(mOut, reply.data(), reply.size(), 600, MSG_PRI_NORMAL) != OK;
                    }
                } while (position < total);
            }
            mStopped = true;
        });
    }
    // The task uses this object's members and queues, so it is given the chance to finish before
    // the base class tears the box down.
    void TearDown() override {
        mStop = true;
        kovtest::eventually([this] { return mStopped.load(); });
        BoxTest::TearDown();
    }
    // Every process of the system announces its enabled traces as it starts.
    static std::string withoutTraceAnnouncements(std::string const& text) {
        std::string kept;
        size_t at = 0;
        while (at < text.size()) {
            // The end is moved past the newline, so a kept line keeps its own; a last line without
            // one runs to the end of the text.
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            if (text.compare(at, 23, "Trace created enabled: ") != 0) {
                kept.append(text, at, end - at);
            }
            at = end;
        }
        return kept;
    }
    // Returns the raw wait status, which callers take apart with WIFEXITED and WEXITSTATUS. The
    // output of an earlier run is removed first, so a client that fails to start cannot seem to
    // have printed it.
    int runClient(const std::vector<std::string>& args, std::string* output) {
        std::string out = mBox + "/../client.out";
        ::unlink(out.c_str());
        std::vector<std::string> argv = {kovtest::selfPath(), "--kov-helper"};
        argv.insert(argv.end(), args.begin(), args.end());
        kovtest::Child child;
        EXPECT_TRUE(child.start(argv, {}, out));
        int status = child.wait(60);
        *output = withoutTraceAnnouncements(kovtest::readText(out));
        return status;
    }

    MSG_Q_ID mIn = nullptr, mOut = nullptr;
    TASK_ID mServer = 0;
    std::atomic<bool> mStop{false}, mStopped{false};
    std::atomic<int> mRequests{0}, mSendsFailed{0};
};

// The sizes cover a reply in two records, a request without reply, an empty reply, one full record
// and one byte over it. "0:500" prints no line yet counts among the five requests.
TEST_F(DebugBridge, AnotherProcessExchangesRequestsAndChunkedReplies) {
    std::string out;
    int status = runClient({"debugClient", mBox, "1:25000", "0:500", "1:0", "1:20480", "1:20481"}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out,
              "reply size 20492 more 1 length 20480\n"
              "reply size 20492 more 0 length 4520\n"
              "reply size 20492 more 0 length 0\n"
              "reply size 20492 more 0 length 20480\n"
              "reply size 20492 more 1 length 20480\n"
              "reply size 20492 more 0 length 1\n");
    EXPECT_EQ(mRequests, 5);
}

TEST_F(DebugBridge, TheRestOfAReplyWhoseClientLeftIsDrained) {
    std::string out;
    // 60000 bytes make three records: two of 20480 and one of 19040. The client takes the first,
    // and the others must leave the queue without a reader.
    int status = runClient({"debugClient", mBox, "quit-after-first", "1:60000"}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    ASSERT_TRUE(kovtest::eventually([&] { return msgQNumMsgs(mOut) == 0 && mRequests == 1; }));
    taskDelay(10);
    EXPECT_EQ(mSendsFailed, 0);
    EXPECT_EQ(msgQNumMsgs(mOut), 0);
    status = runClient({"debugClient", mBox, "1:100"}, &out);  // gets its own reply only
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "reply size 20492 more 0 length 100\n");
}

TEST_F(DebugBridge, AProcessOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch users";
    }
    std::string out;
    int status = runClient({"debugClientAs", mBox, "65534"}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "connect refused\n");  // the socket is the owner's only

    // Even where the file's mode would let it in, the peer check refuses it.
    std::string tmp = mBox.substr(0, mBox.rfind('/'));
    // Another user needs search permission on each directory of the path to reach the socket, so
    // these are opened too. Otherwise the connect would fail again and the peer check would not be
    // reached.
    for (const std::string& dir : {std::string(std::getenv("KOV_TEST_TMP")), tmp, mBox}) {
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod((mBox + "/debug.sock").c_str(), 0666), 0);
    status = runClient({"debugClientAs", mBox, "65534"}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "closed unanswered\n");
    EXPECT_EQ(mRequests, 0);
}

TEST_F(DebugBridge, ExchangesAreRefusedWhileThereIsNoServer) {
    mStop = true;
    ASSERT_TRUE(kovtest::eventually([this] { return mStopped.load(); }));
    msgQDelete(mIn);
    msgQDelete(mOut);
    std::string out;
    int status = runClient({"debugClient", mBox, "1:10"}, &out);
    // Status 5 means the connection was made and then closed without a reply.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << out;
}

// A client that stops reading its reply does not hold the debug queues for ever: the bridge gives
// up on it after its send time-out, drains the rest of its reply, and serves the next client.
TEST_F(DebugBridge, AClientThatStopsReadingIsDroppedAndTheNextOneServed) {
    timeScaleSet(20);
    std::string const stalledOut = mBox + "/../stalled.out";
    kovtest::Child stalled;
    ASSERT_TRUE(stalled.start({kovtest::selfPath(), "--kov-helper", "debugClientThatStopsReading", mBox,
                               std::to_string(60 * kDebugReplyTextBytes)},
                              {}, stalledOut));
    ASSERT_TRUE(kovtest::eventually([&] { return mRequests == 1; })) << kovtest::readText(stalledOut);
    std::string out;
    int status = runClient({"debugClient", mBox, "1:100"}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "reply size 20492 more 0 length 100\n");
    // No send of the long reply may time out, so the bridge has to give up on the stalled client
    // and take records again within 600 ticks.
    EXPECT_EQ(mSendsFailed, 0);
}
