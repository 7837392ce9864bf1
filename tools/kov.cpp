// kov: forwards one "kov" command line to the array's debug request server through the box's
// debug.sock and prints the reply. The box is KOV_BOX (default ./box).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/DebugBridge.h"
#include "platform/UnixSocket.h"

namespace {

constexpr uint32_t kRequestCommandLine = 13;
constexpr size_t kTextOffset = 48;
constexpr size_t kTextMax = 257;

void putWord(char* p, size_t offset, uint32_t v) {
    std::memcpy(p + offset, &v, sizeof v);
}
uint32_t wordAt(const char* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kov COMMAND [ARGUMENTS...]   (try: kov help)\n");
        return 1;
    }
    std::string line = argv[1];  // the command's name is the first word
    for (int i = 2; i < argc; ++i) {
        line += ' ';
        line += argv[i];
    }
    if (line.size() > kTextMax) {
        std::fprintf(stderr, "kov: the command line is longer than %zu characters\n", kTextMax);
        return 1;
    }
    const char* boxEnv = std::getenv("KOV_BOX");
    std::string box = boxEnv && *boxEnv ? boxEnv : "box";
    int fd = unixsock::connectIn(box, "debug.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        std::fprintf(stderr, "kov: cannot reach the array in %s: %s\n", box.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<char> request(kDebugRequestBytes, 0);
    putWord(request.data(), 0, kRequestCommandLine);
    putWord(request.data(), kDebugRequestModeOffset, 1);
    std::memcpy(request.data() + kTextOffset, line.data(), line.size());
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        std::fprintf(stderr, "kov: cannot send the request: %s\n", std::strerror(errno));
        return 1;
    }
    std::vector<char> reply(kDebugReplyBytes);
    for (;;) {
        ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
        if (n <= 0) {
            std::fprintf(stderr, "kov: the array's debug request server did not answer\n");
            return 1;
        }
        uint32_t length = wordAt(reply.data(), kDebugReplyLengthOffset);
        if (size_t(n) < 12 || wordAt(reply.data(), 4) != 0 || length > kDebugReplyTextBytes ||
            size_t(n) < 12 + length) {
            std::fprintf(stderr, "kov: the array answered with an error\n");
            return 1;
        }
        std::fwrite(reply.data() + 12, 1, length, stdout);
        if (wordAt(reply.data(), kDebugReplyMoreOffset) == 0) {
            break;
        }
    }
    std::fflush(stdout);
    return 0;
}
