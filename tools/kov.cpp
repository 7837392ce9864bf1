// kov: forwards one "kov" command line to the array's debug request server through the box's
// debug.sock and prints every reply of it. The box is KOV_BOX (default ./box). Exits 0 once the
// last reply is printed, 1 when the line cannot be sent whole or no array answers on the box.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/UnixSocket.h"
#include "services/DebugRecords.h"

namespace {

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

// Prints replies until one has more-follows clear. 0, or 1 after a message.
int printReplies(int fd, const std::string& box) {
    auto reply = std::make_unique<DebugMsgReply>();
    bool first = true;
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
        if (size_t(n) != sizeof *reply || reply->status != 0 || reply->length > DebugMsgReply::kTextBytes) {
            std::fflush(stdout);
            return fail("kov: the array on the box %s answered with a malformed or failed reply", box);
        }
        std::fwrite(reply->text, 1, reply->length, stdout);
        if (reply->more == 0) {
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kov COMMAND [ARGUMENTS...]   (try: kov help)\n");
        return 1;
    }
    std::string line = commandLine(argc, argv);
    if (line.size() > DebugMsgRequest::kTextUsed) {
        return fail("kov: the command line has %s characters; a request carries at most %s",
                    std::to_string(line.size()), std::to_string(DebugMsgRequest::kTextUsed));
    }
    const char* boxEnv = std::getenv("KOV_BOX");
    std::string box = boxEnv && *boxEnv ? boxEnv : "box";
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
