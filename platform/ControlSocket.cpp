/*
 * Reads packets from a connected client, splits them into words, finds the handler for the first
 * word and sends its outcome back as text. The socket server runs serveConnection for a
 * connection, and run does the lookup and words the answer. One process-wide table is shared by
 * the connection threads and controlCommandAdd, so a mutex guards it. controlSend is the client
 * half: connect, send one line, wait for one reply.
 */
#include "platform/ControlSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/Kernel.h"
#include "platform/PlainMutex.h"
#include "platform/SocketServer.h"
#include "platform/UnixSocket.h"

namespace platform {
namespace {

constexpr size_t kMaxLine = kControlLineMax;
constexpr int kIdleMs = 60 * 1000;

struct Commands {
    PlainMutex lock;
    std::map<std::string, ControlHandler> table GUARDED_BY(lock);
};

bool ping(ControlRequest&) {
    return true;
}

bool reload(ControlRequest& r) {
    if (kernelStateReload() != OK) {
        r.reply = "cannot read the state file";
        return false;
    }
    return true;
}

// The reboot is left in `after` because calling kernelReboot here would come before the reply is
// sent.
bool reboot(ControlRequest& r) {
    r.after = [] { kernelReboot(); };
    return true;
}

// Built on first use and never destroyed, so a connection thread still running while the process
// exits finds a live table.
Commands& commands() {
    static Commands* c = [] {
        auto* made = new Commands;
        PlainMutexHold g(made->lock);
        made->table = {{"ping", ping}, {"reload", reload}, {"reboot", reboot}};
        return made;
    }();
    return *c;
}

SocketServer& server() {
    static auto* s = new SocketServer;
    return *s;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

std::string run(ControlRequest& request) {
    if (request.words.empty()) {
        return "error empty command";
    }
    // The handler is copied out and the lock released before the call: a handler may then add
    // commands itself, and a slow one does not hold up other connections.
    ControlHandler handler = nullptr;
    {
        Commands& c = commands();
        PlainMutexHold g(c.lock);
        auto it = c.table.find(request.words[0]);
        if (it != c.table.end()) {
            handler = it->second;
        }
    }
    if (handler == nullptr) {
        return "error unknown command " + request.words[0];
    }
    bool ok = handler(request);
    std::string head = ok ? "ok" : "error";
    return request.reply.empty() ? head : head + " " + request.reply;
}

std::string tooLong() {
    return "line longer than " + std::to_string(kMaxLine) + " bytes";
}

void serveConnection(int fd) {
    char line[kMaxLine + 1];  // one byte more shows a line over the limit
    while (unixsock::waitReadable(fd, kIdleMs)) {
        // A packet that does not fit is cut off: a 5000-byte line arrives as 4097 bytes, enough to
        // show that it is over 4096, and the next read starts at the next packet.
        ssize_t n = ::recv(fd, line, sizeof line, 0);
        if (n <= 0) {
            return;
        }
        ControlRequest request;
        std::string reply;
        if (size_t(n) > kMaxLine) {
            reply = "error " + tooLong();  // refused whole: a cut-off command must not run
        } else {
            request.words = split(std::string(line, size_t(n)));
            reply = run(request);
        }
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (request.after != nullptr) {
            request.after();
        }
    }
}

}  // namespace
}  // namespace platform

// commands() fills in the built-ins first, so a handler given here for "ping" replaces the
// built-in one even when this is the first call.
void controlCommandAdd(const char* name, ControlHandler handler) {
    platform::Commands& c = platform::commands();
    PlainMutexHold g(c.lock);
    c.table[name] = handler;
}

STATUS controlSocketStart(const char* boxDir) {
    if (!platform::server().start(boxDir, "control.sock", "tControlSock", platform::serveConnection)) {
        return ERROR;
    }
    // Until now kovbox found no one here and changed the state file itself, maybe after the kernel
    // side read it at bind: a fault cleared while kovd was starting would stay armed in this run.
    // A failed read (or no box bound) leaves the state as the bind read it.
    (void)kernelStateReload();
    return OK;
}

void controlSocketStop() {
    platform::server().stop();
}

// True means that a reply came, not that the command worked: "error ..." also gives true.
bool controlSend(const std::string& boxDir, const std::string& line, std::string* reply) {
    if (line.size() > platform::kMaxLine) {
        *reply = "the " + platform::tooLong();
        return false;
    }
    int fd = unixsock::connectIn(boxDir, "control.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        *reply = "kovd is not running on " + boxDir + " (" + std::strerror(errno) + ")";
        return false;
    }
    bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    char buf[platform::kMaxLine + 1];
    ssize_t n = ok && unixsock::waitReadable(fd, 60 * 1000) ? ::recv(fd, buf, platform::kMaxLine, 0) : -1;
    ::close(fd);
    if (n <= 0) {
        *reply = "no answer from kovd";
        return false;
    }
    reply->assign(buf, size_t(n));
    return true;
}
