#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <atomic>
#include <string>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "platform/Kernel.h"
#include "platform/UnixSocket.h"
#include "support/Helpers.h"

namespace {
std::atomic<int> gRecorded{0};
bool record(ControlRequest&) {
    ++gRecorded;
    return true;
}

bool echo(ControlRequest& r) {
    for (size_t i = 1; i < r.words.size(); ++i) {
        r.reply += (i > 1 ? " " : "") + r.words[i];
    }
    return r.words.size() > 1;
}
}  // namespace

// Processor time this process has used, in milliseconds.
double processorMs() {
    struct rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
           (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

// Helper: serves control.sock in the box argv[0] while a connection waits that cannot be accepted
// because every descriptor is in use; prints the processor time the wait took, then frees the
// descriptors and checks the connection is served.
KOV_TEST_HELPER(acceptWithoutDescriptors) {
    if (kernelBind(argv[0]) != OK || controlSocketStart(argv[0]) != OK) {
        return 2;
    }
    // One exchange first, so the accept loop's and a connection's threads have started while
    // descriptors are free (the sanitizers' checks as a thread starts or ends need one); the
    // probe stays open until they are free again, so its thread does not end in between.
    int const probe = unixsock::connectIn(argv[0], "control.sock", SOCK_SEQPACKET);
    char probeReply[16] = {};
    if (probe < 0 || ::send(probe, "ping", 4, MSG_NOSIGNAL) != 4 || !unixsock::waitReadable(probe, 10000) ||
        ::recv(probe, probeReply, sizeof probeReply, 0) != 2) {
        return 6;
    }
    struct rlimit saved {};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) {
        return 3;
    }
    // The client's descriptors come first, so that once the rest are taken the server cannot
    // accept the connection at all (a connection accepted in between would start its thread with
    // no descriptor free, which is not what this waits on).
    int const dirFd = ::open(argv[0], O_PATH | O_DIRECTORY | O_CLOEXEC);
    int const client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (dirFd < 0 || client < 0) {
        return 4;
    }
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) {
        filler.push_back(fd);
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control.sock", dirFd);
    if (::connect(client, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        return 5;
    }
    double const before = processorMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("processor ms while waiting: %.0f\n", processorMs() - before);
    for (int fd : filler) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::close(probe);
    ::send(client, "ping", 4, MSG_NOSIGNAL);
    char reply[16] = {};
    bool answered = unixsock::waitReadable(client, 10000) && ::recv(client, reply, sizeof reply, 0) == 2;
    std::printf("after: %s\n", answered ? reply : "no answer");
    std::fflush(stdout);
    return 0;
}

class ControlSocket : public kovtest::BoxTest {};

TEST_F(ControlSocket, CommandsComeFromTheTable) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    controlCommandAdd("echo", echo);
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"ping", "ok"},
        {"echo a  b", "ok a b"},
        {"echo", "error"},
        {"nosuch 1", "error unknown command nosuch"},
        {"   ", "error empty command"},
    };
    for (const Case& c : cases) {
        std::string reply;
        ASSERT_TRUE(controlSend(mBox, c.line, &reply)) << reply;
        EXPECT_EQ(reply, c.reply) << c.line;
    }
}

TEST_F(ControlSocket, ReloadReadsTheStateFileAgain) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    EXPECT_EQ(kernelStateGet("slot1.temp"), "35");
    BoxState s;
    ASSERT_TRUE(s.load(box::statePath(mBox)));
    s.set("slot1.temp", "61");
    ASSERT_TRUE(s.save(box::statePath(mBox)));
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, "reload", &reply));
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(kernelStateGet("slot1.temp"), "61");
    ASSERT_EQ(kernelStateSet("link", "down"), OK);
    ASSERT_TRUE(s.load(box::statePath(mBox)));
    EXPECT_EQ(s.get("link"), "down");
    EXPECT_EQ(s.get("slot1.temp"), "61");
}

TEST_F(ControlSocket, NoServerMeansNoAnswer) {
    std::string reply;
    EXPECT_FALSE(controlSend(mBox, "ping", &reply));
    EXPECT_NE(reply.find("not running"), std::string::npos);
}

// A line over the limit is refused whole, by the sender before it goes and by kovd should another
// client send it: a cut-off command never runs.
TEST_F(ControlSocket, ALineOverTheLimitIsRefusedWholeOnBothEnds) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    controlCommandAdd("record", record);
    gRecorded = 0;
    std::string const atLimit = "record " + std::string(kControlLineMax - 7, 'x');
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, atLimit, &reply)) << reply;
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(gRecorded, 1);

    std::string const over = atLimit + "x";
    EXPECT_FALSE(controlSend(mBox, over, &reply));
    EXPECT_NE(reply.find("longer than"), std::string::npos) << reply;

    int fd = unixsock::connectIn(mBox, "control.sock", SOCK_SEQPACKET);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, over.data(), over.size(), MSG_NOSIGNAL), ssize_t(over.size()));
    ASSERT_TRUE(unixsock::waitReadable(fd, 10000));
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)).rfind("error line longer than ", 0), 0u)
        << std::string(buf, size_t(n));
    EXPECT_EQ(gRecorded, 1);
}

// Out of descriptors, the accept loop backs off instead of spinning on the connection it cannot
// take, and takes it once descriptors are free again.
TEST_F(ControlSocket, TheAcceptLoopBacksOffWhileNoDescriptorIsFree) {
    std::string const out = mBox + "/../accept.out";
    kovtest::Child child;
    ASSERT_TRUE(
        child.start({kovtest::selfPath(), "--kov-helper", "acceptWithoutDescriptors", mBox}, {}, out));
    int const status = child.wait(60);
    std::string const text = kovtest::readText(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    double ms = -1;
    size_t const at = text.find("processor ms while waiting: ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "processor ms while waiting: %lf", &ms), 1);
    EXPECT_LT(ms, 150) << "a spinning loop uses the whole 500 ms";
    EXPECT_NE(text.find("after: ok\n"), std::string::npos) << text;
}
