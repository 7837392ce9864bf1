// kov: forwards one "kov" command line to the array's debug request server through the box's
// debug.sock and prints every reply of it, the console lines the command printed included. The box
// is KOV_BOX (default ./box). Exits 0 once the last reply is printed, 1 when the array says the
// command failed ("An error occurred ..." or a failed check's verdict as its last line), when it is
// still starting up, when the line cannot be sent whole, or when no array answers on the box.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/NbdWire.h"
#include "platform/UnixSocket.h"
#include "services/DebugRecords.h"
#include "system/Version.h"

namespace {

constexpr int kExitUsage = 2;  // a command line kov cannot take

int fail(const char* format, const std::string& a, const std::string& b = {}) {
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fputc('\n', stderr);
    return 1;
}

// The command's words joined by blanks, as the console splits them again.
std::string commandLine(int argc, char** argv) {
    std::string line = argv[1];
    for (int i = 2; i < argc; ++i) {
        line += ' ';
        line += argv[i];
    }
    return line;
}

bool sendRequest(int fd, const std::string& line) {
    DebugMsgRequest request{};
    request.type = kDebugCommandLine;
    request.replyMode = kDebugReplyToClient;
    std::memcpy(request.text, line.data(), line.size());
    return ::send(fd, &request, sizeof request, MSG_NOSIGNAL) == ssize_t(sizeof request);
}

// Prints replies until one has more-follows clear. 0, or 1 after a message or a failed command.
int printReplies(int fd, const std::string& box) {
    auto reply = std::make_unique<DebugMsgReply>();
    bool first = true;
    std::string tail;  // the end of the output, enough to hold the longest failure line
    for (;;) {
        ssize_t n = ::recv(fd, reply.get(), sizeof *reply, 0);
        if (n <= 0) {
            std::fflush(stdout);
            return first ? fail("kov: no array is running on the box %s (its debug request server is not up)",
                                box)
                         : fail("kov: the array on the box %s stopped answering before the end of the reply",
                                box);
        }
        first = false;
        if (size_t(n) == sizeof *reply && reply->status == kDebugReplyStartingUp) {
            std::fflush(stdout);
            return fail("kov: the array on the box %s is starting up; try again in a moment", box);
        }
        if (size_t(n) != sizeof *reply || reply->status != 0 || reply->length > DebugMsgReply::kTextBytes) {
            std::fflush(stdout);
            return fail("kov: the array on the box %s answered with a malformed or failed reply", box);
        }
        std::fwrite(reply->text, 1, reply->length, stdout);
        tail.append(reply->text, reply->length);
        if (tail.size() > kDebugFailureTail) {
            tail.erase(0, tail.size() - kDebugFailureTail);
        }
        if (reply->more == 0) {
            bool const written = std::fflush(stdout) == 0;
            return written && !debugOutputFailed(tail) ? 0 : 1;
        }
    }
}

// A connection to one of the box's sockets whose reads give up after 5 s, or -1.
int connectForAWait(const std::string& box, const char* name, int type) {
    int fd = unixsock::connectIn(box, name, type);
    if (fd >= 0) {
        struct timeval wait {
            5, 0
        };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    return fd;
}

bool recvAll(int fd, uint8_t* to, size_t bytes) {
    size_t got = 0;
    while (got < bytes) {
        ssize_t const n = ::recv(fd, to + got, bytes - got, 0);
        if (n <= 0) {
            return false;
        }
        got += size_t(n);
    }
    return true;
}

// Whether the array lets the host in now: asked as a client asks, NBD_OPT_INFO for lun0 on the
// box's nbd.sock, which the server answers with the export's information only then (before, it
// refuses the option and says why).
bool hostLetIn(const std::string& box) {
    using namespace nbdwire;
    int fd = connectForAWait(box, "nbd.sock", SOCK_STREAM);
    if (fd < 0) {
        return false;
    }
    uint8_t greeting[18];
    bool letIn = recvAll(fd, greeting, sizeof greeting) && get64(greeting) == kNbdMagic &&
                 get64(greeting + 8) == kOptMagic;
    if (letIn) {
        std::string const name = "lun0";
        std::vector<uint8_t> out;
        put32(out, kFlagFixedNewstyle | kFlagNoZeroes);
        put64(out, kOptMagic);
        put32(out, kOptInfo);
        put32(out, uint32_t(4 + name.size() + 2));
        put32(out, uint32_t(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        put16(out, 0);  // no information asked for beyond what is always sent
        uint8_t reply[20];
        letIn = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size()) &&
                recvAll(fd, reply, sizeof reply) && get64(reply) == kOptReplyMagic &&
                get32(reply + 8) == kOptInfo && get32(reply + 12) == kRepInfo;
        std::vector<uint8_t> abort;
        put64(abort, kOptMagic);
        put32(abort, kOptAbort);
        put32(abort, 0);
        (void)::send(fd, abort.data(), abort.size(), MSG_NOSIGNAL);  // the server ends it either way
    }
    ::close(fd);
    return letIn;
}

// Whether the console takes commands: the host is let in before the start's last steps, and until
// they end every request is answered "starting up". Asks for "help" and reads its replies unprinted.
bool consoleAnswers(const std::string& box) {
    int fd = connectForAWait(box, "debug.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        return false;
    }
    bool answered = false;
    if (sendRequest(fd, "help")) {
        auto reply = std::make_unique<DebugMsgReply>();
        for (;;) {
            ssize_t n = ::recv(fd, reply.get(), sizeof *reply, 0);
            if (n != ssize_t(sizeof *reply) || reply->status != 0) {
                break;  // starting up, gone, or malformed
            }
            if (reply->more == 0) {
                answered = true;
                break;
            }
        }
    }
    ::close(fd);
    return answered;
}

// `kov --wait [SECONDS]`: waits until the array serves the host and its console takes commands
// (default 120 s); 0 then, 1 at the end of the wait.
int waitReady(int argc, char** argv, const std::string& box) {
    double seconds = 120;
    if (argc == 3) {
        char* end = nullptr;
        seconds = std::strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || !(seconds >= 0)) {
            std::fprintf(stderr,
                         "kov: --wait takes a number of seconds, not %s (kov --help shows the usage)\n",
                         argv[2]);
            return kExitUsage;
        }
    } else if (argc > 3) {
        std::fprintf(stderr,
                     "kov: --wait takes one number of seconds, not also '%s' (kov --help shows the usage)\n",
                     argv[3]);
        return kExitUsage;
    }
    for (double waited = 0;; waited += 0.25) {
        if (hostLetIn(box) && consoleAnswers(box)) {
            std::printf("kov: the array on the box %s serves the host\n", box.c_str());
            return 0;
        }
        if (waited >= seconds) {
            return fail("kov: the array on the box %s did not serve the host within %s seconds", box,
                        std::to_string(int(seconds)));
        }
        ::usleep(250 * 1000);
    }
}

}  // namespace

constexpr char const kUsage[] =
    "usage: kov COMMAND [ARGUMENTS...]   one console command on the array of the box KOV_BOX (default\n"
    "                                    ./box); kov help lists the array's commands\n"
    "       kov --wait [SECONDS]         wait until the array serves the host and takes commands\n"
    "       kov --help | --version\n";

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("kov %s\n", kKovVersion);
        return 0;
    }
    const char* boxEnv = std::getenv("KOV_BOX");
    std::string box = boxEnv && *boxEnv ? boxEnv : "box";
    if (std::strcmp(argv[1], "--wait") == 0) {
        return waitReady(argc, argv, box);
    }
    if (argv[1][0] == '-') {
        // No console command starts with '-': an option kov does not know, not a command to send.
        std::fprintf(stderr, "kov: unknown option '%s' (kov --help shows the usage)\n", argv[1]);
        return kExitUsage;
    }
    std::string line = commandLine(argc, argv);
    if (line.size() > DebugMsgRequest::kTextUsed) {
        return fail("kov: the command line has %s characters; a request carries at most %s",
                    std::to_string(line.size()), std::to_string(DebugMsgRequest::kTextUsed));
    }

    int fd = unixsock::connectIn(box, "debug.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        return fail("kov: no array is running on the box %s (%s)", box, std::strerror(errno));
    }
    if (!sendRequest(fd, line)) {
        int error = errno;
        ::close(fd);
        return fail("kov: cannot send the request to the array on the box %s: %s", box, std::strerror(error));
    }
    int status = printReplies(fd, box);
    ::close(fd);
    return status;
}
