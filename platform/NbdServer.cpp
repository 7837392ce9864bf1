#include "platform/NbdServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Kernel.h"
#include "platform/NbdParse.h"
#include "platform/NbdWire.h"
#include "platform/SocketServer.h"
#include "platform/TaskInternal.h"
#include "platform/Tasks.h"
#include "platform/TransportDriver.h"
#include "platform/UnixSocket.h"

namespace platform {
namespace {

using namespace nbdwire;

constexpr uint32_t kClientFlagsKnown = kFlagFixedNewstyle | kFlagNoZeroes;
constexpr uint16_t kTransmitFlags =
    kTransmitHasFlags | kTransmitSendFlush | kTransmitSendFua | kTransmitSendWriteZeroes;

// The process's results that the host sees as other than EIO.
constexpr uint32_t kOutOfSpace = 0xF;
constexpr uint32_t kLbaOutOfRange = 0x600;

// ---- The server's limits ----

constexpr uint32_t kBlockBytes = nbdparse::kBlockBytes;
constexpr uint32_t kPreferredBlockBytes = 4096;
constexpr uint32_t kPieceBlocks = 1024;  // the transport's admission limit
constexpr uint32_t kPieceBytes = kPieceBlocks * kBlockBytes;
constexpr uint32_t kOptionDataLimit = 4096;
constexpr size_t kMaxConnections = 8;
constexpr size_t kRepliesInFlight = 64;  // a connection's requests submitted and not yet replied to
constexpr int kNegotiationSeconds = 30;
constexpr int kIdleSeconds = 600;
constexpr int kPollSliceMs = 100;

// ---- The server ----

struct Server {
    SocketServer sockets;
    bool tcp = false;
    int tcpPort = 0;
    std::string where;  // what clients connect to, as the ready line names it
    bool open = false;  // the host was let in at the last look
};

std::mutex gServerLock;
std::unique_ptr<Server> gServer;

// A deadline in the box's (scaled) ticks.
uint64_t deadlineAfter(int seconds) {
    return tick64Get() + uint64_t(seconds) * sysClkRateGet();
}

// One client's socket: reads with a deadline, whole writes.
class Wire {
  public:
    explicit Wire(int fd) : mFd(fd) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Reads exactly `bytes` by the deadline; false on time-out, end of stream, error or stop.
    bool read(void* buffer, size_t bytes, uint64_t deadline) {
        auto* p = static_cast<uint8_t*>(buffer);
        while (bytes > 0) {
            if (!waitReadable(deadline)) {
                return false;
            }
            ssize_t const n = ::recv(mFd, p, bytes, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                return false;
            }
            if (n > 0) {
                p += n;
                bytes -= size_t(n);
            }
        }
        return true;
    }
    // Reads and drops `bytes` in bounded pieces.
    bool skip(uint64_t bytes, uint64_t deadline) {
        uint8_t scrap[65536];
        while (bytes > 0) {
            size_t const piece = size_t(std::min<uint64_t>(bytes, sizeof scrap));
            if (!read(scrap, piece, deadline)) {
                return false;
            }
            bytes -= piece;
        }
        return true;
    }
    bool write(const void* buffer, size_t bytes) {
        auto const* p = static_cast<const uint8_t*>(buffer);
        while (bytes > 0) {
            ssize_t const n = ::send(mFd, p, bytes, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            p += n;
            bytes -= size_t(n);
        }
        return true;
    }
    bool write(const std::vector<uint8_t>& bytes) { return write(bytes.data(), bytes.size()); }
    // Sends what the socket takes at once of the parts, in order; the bytes sent. *ok false when the
    // connection failed.
    size_t writeWithoutWaiting(struct iovec* parts, size_t count, bool* ok) {
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        ssize_t n;
        do {
            n = ::sendmsg(mFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *ok = false;
            return 0;
        }
        return n < 0 ? 0 : size_t(n);
    }

    // Waits for input (or the end of the stream: a stopping server shuts its connections down)
    // until the deadline.
    bool waitReadable(uint64_t deadline) {
        for (;;) {
            if (tick64Get() >= deadline) {
                return false;
            }
            struct pollfd p {
                mFd, POLLIN, 0
            };
            int const n = ::poll(&p, 1, kPollSliceMs);
            if (n > 0) {
                return true;
            }
            if (n < 0 && errno != EINTR) {
                return false;
            }
        }
    }

  private:
    int mFd;
};

// ---- Exports ----

struct Export {
    uint32_t lun = 0;
    uint64_t bytes = 0;
};

std::vector<Export> currentExports() {
    TransportDriverState const state = transportDriverState();
    std::vector<Export> exports;
    if (!state.lunCountSet) {
        return exports;
    }
    for (uint32_t lun = 0; lun <= state.maxLun && lun < kTransportLuns; ++lun) {
        exports.push_back(Export{lun, (state.maxLba[lun] + 1) * kBlockBytes});
    }
    return exports;
}

std::string exportName(uint32_t lun) {
    return "lun" + std::to_string(lun);
}

// The export of that exact name ("lun" and the LUN number in decimal, no leading zero).
bool findExport(const std::string& name, Export* found) {
    for (const Export& e : currentExports()) {
        if (exportName(e.lun) == name) {
            *found = e;
            return true;
        }
    }
    return false;
}

// Whether the host may reach the media now: the transport enabled (or forced on) and allowed, the
// cable in, and the media accessible.
bool hostMayConnect() {
    TransportDriverState const state = transportDriverState();
    bool const enabled = state.forced == -1 ? state.transportEnabled : state.forced == 0;
    return enabled && state.allowed && state.mediaAccessible && kernelStateGet("link", "up") == "up";
}

// ---- Negotiation ----

bool sendOptionReply(Wire& wire, uint32_t option, uint32_t type, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> reply;
    put64(reply, kOptReplyMagic);
    put32(reply, option);
    put32(reply, type);
    put32(reply, uint32_t(data.size()));
    reply.insert(reply.end(), data.begin(), data.end());
    return wire.write(reply);
}

bool sendOptionError(Wire& wire, uint32_t option, uint32_t type, const char* message) {
    return sendOptionReply(wire, option, type, std::vector<uint8_t>(message, message + std::strlen(message)));
}

bool answerList(Wire& wire, const std::vector<uint8_t>& data) {
    if (!data.empty()) {
        return sendOptionError(wire, kOptList, kRepErrInvalid, "NBD_OPT_LIST takes no data");
    }
    for (const Export& e : currentExports()) {
        std::string const name = exportName(e.lun);
        std::vector<uint8_t> entry;
        put32(entry, uint32_t(name.size()));
        entry.insert(entry.end(), name.begin(), name.end());
        if (!sendOptionReply(wire, kOptList, kRepServer, entry)) {
            return false;
        }
    }
    return sendOptionReply(wire, kOptList, kRepAck);
}

// NBD_OPT_INFO and NBD_OPT_GO: the export's size and flags and the block sizes (always told: the
// server refuses what does not keep to them), its name when asked. True with *chosen set when the
// client may go on to transmission (GO on a known export).
bool answerInfo(Wire& wire, uint32_t option, const std::vector<uint8_t>& data, bool* go, Export* chosen) {
    *go = false;
    nbdparse::InfoRequest request;
    if (const char* error = nbdparse::decodeInfoRequest(data, &request)) {
        return sendOptionError(wire, option, kRepErrInvalid, error);
    }
    std::string const& name = request.name;
    Export found;
    if (!findExport(name, &found)) {
        return sendOptionError(wire, option, kRepErrUnknown, "unknown export");
    }
    std::vector<uint8_t> info;
    put16(info, kInfoExport);
    put64(info, found.bytes);
    put16(info, kTransmitFlags);
    std::vector<uint8_t> sizes;
    put16(sizes, kInfoBlockSize);
    put32(sizes, kBlockBytes);
    put32(sizes, kPreferredBlockBytes);
    put32(sizes, kPieceBytes);
    if (!sendOptionReply(wire, option, kRepInfo, info) || !sendOptionReply(wire, option, kRepInfo, sizes)) {
        return false;
    }
    for (uint16_t asked : request.infos) {
        if (asked == kInfoName) {
            std::vector<uint8_t> named;
            put16(named, kInfoName);
            named.insert(named.end(), name.begin(), name.end());
            if (!sendOptionReply(wire, option, kRepInfo, named)) {
                return false;
            }
        }
    }
    if (!sendOptionReply(wire, option, kRepAck)) {
        return false;
    }
    *go = option == kOptGo;
    *chosen = found;
    return true;
}

// The handshake and option haggling: true with the export chosen by NBD_OPT_GO; false when the
// connection ends (the client aborted, broke the protocol, sent option data above 4 KiB or took
// too long).
bool negotiate(Wire& wire, Export* chosen) {
    uint64_t const deadline = deadlineAfter(kNegotiationSeconds);
    std::vector<uint8_t> greeting;
    put64(greeting, kNbdMagic);
    put64(greeting, kOptMagic);
    put16(greeting, kFlagFixedNewstyle | kFlagNoZeroes);
    uint8_t clientFlags[4];
    if (!wire.write(greeting) || !wire.read(clientFlags, sizeof clientFlags, deadline)) {
        return false;
    }
    uint32_t const flags = get32(clientFlags);
    if ((flags & ~kClientFlagsKnown) != 0 || (flags & kFlagFixedNewstyle) == 0) {
        return false;
    }
    for (;;) {
        uint8_t header[16];
        if (!wire.read(header, sizeof header, deadline) || get64(header) != kOptMagic) {
            return false;
        }
        uint32_t const option = get32(header + 8);
        uint32_t const length = get32(header + 12);
        if (length > kOptionDataLimit) {
            return false;
        }
        std::vector<uint8_t> data(length);
        if (!wire.read(data.data(), length, deadline)) {
            return false;
        }
        bool go = false;
        bool answered;
        switch (option) {
            case kOptAbort:
                sendOptionReply(wire, option, kRepAck);
                return false;
            case kOptList:
                answered = answerList(wire, data);
                break;
            case kOptInfo:
            case kOptGo:
                answered = answerInfo(wire, option, data, &go, chosen);
                break;
            case kOptExportName:  // it has no error reply: a client that insists is let go
                return false;
            default:
                answered = sendOptionError(wire, option, kRepErrUnsup, "option not supported");
                break;
        }
        if (!answered) {
            return false;
        }
        if (go) {
            return true;
        }
    }
}

// ---- Transmission ----

// One request on its way: the port's commands it became, the reply owed.
struct Pending {
    uint64_t handle = 0;
    uint16_t type = 0;
    uint32_t error = 0;  // refused before reaching the process
    uint32_t bytes = 0;  // a READ's reply data
    std::vector<uint32_t> transIds;
    uint32_t syncTransId = 0;  // the SYNC CACHE of a FLUSH or of an FUA write
    bool sent = true;          // every piece reached the port
};

// SYNC CACHEs the process answered with a failure: a write answered early was lost since the
// last one. Whichever SYNC CACHE the process told first (an FUA write's, another connection's),
// every connection's next FLUSH fails too, so that no FLUSH vouches for that write.
std::atomic<uint64_t> syncFailures{0};

uint32_t errorOf(const TransportAnswer& answer) {
    if (answer.outcome != TransportAnswer::Answered) {
        return kEio;
    }
    if (answer.response.status == 0) {
        return 0;
    }
    switch (answer.response.statusCode) {
        case kOutOfSpace:
            return kEnospc;
        case kLbaOutOfRange:
            return kEinval;
        default:
            return kEio;
    }
}

class Connection {
  public:
    Connection(int fd, Export target) : mWire(fd), mExport(target), mSyncFailuresSeen(syncFailures.load()) {
        // Room for a whole read's reply, so that it goes from the process's buffers without
        // waiting for the client (the system's limit may allow less).
        int const room = int(2 * kPieceBytes);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room,
                           sizeof room);  // a smaller buffer only copies more
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads requests until the client disconnects or goes idle, while a second thread sends the
    // replies in request order; returns when both are done.
    void serve() {
        std::thread replier([this] {
            blockShutdownSignals();
            taskAdoptAs("tNbdReply", 100);
            replyLoop();
        });
        readLoop();
        {
            std::lock_guard<std::mutex> g(mLock);
            mReading = false;
        }
        mChanged.notify_all();
        replier.join();
    }

  private:
    void readLoop() {
        for (;;) {
            uint8_t header[nbdparse::kRequestHeaderBytes];
            nbdparse::Request request;
            if (!mWire.waitReadable(deadlineAfter(kIdleSeconds)) ||
                !mWire.read(header, sizeof header, deadlineAfter(kIdleSeconds)) ||
                !nbdparse::decodeRequest(header, &request)) {
                return;
            }
            Pending p;
            p.type = request.type;
            p.handle = request.handle;
            if (p.type == kCmdDisc) {
                return;
            }
            bool const goesOn = submit(p, request);
            enqueue(std::move(p));  // what was submitted is awaited, so that the port forgets it
            if (!goesOn) {
                return;
            }
        }
    }

    // Turns one request into the port's commands (or a refusal); false, with the request failed,
    // when the connection must end (a WRITE's payload could not be read).
    bool submit(Pending& p, const nbdparse::Request& request) {
        uint16_t const flags = request.flags;
        uint64_t const offset = request.offset;
        uint32_t const length = request.length;
        if (!nbdparse::requestValid(request, mExport.bytes)) {
            p.error = kEinval;
            return p.type != kCmdWrite || mWire.skip(length, deadlineAfter(kIdleSeconds));
        }
        switch (p.type) {
            case kCmdRead:
                p.bytes = length;
                submitPieces(p, offset, length, kTdRead, nullptr);
                return true;
            case kCmdFlush:
                submitFlush(p);
                return true;
            default: {
                bool const fromClient = p.type == kCmdWrite;
                if (!submitPieces(p, offset, length, kTdWrite, fromClient ? &mWire : nullptr)) {
                    p.error = kEio;
                    return false;
                }
                if ((flags & kCmdFlagFua) != 0) {
                    submitFlush(p);
                }
                return true;
            }
        }
    }

    // Pieces of at most 1,024 blocks on the fast path; a write's data read from the client piece
    // by piece straight into its write buffer (or zeros). False when the client's payload could not
    // be read.
    bool submitPieces(Pending& p, uint64_t offset, uint32_t length, uint32_t kind, Wire* payload) {
        TransportCommand command;
        command.path = TransportPath::Fast;
        command.flags = kind;
        command.lun = uint8_t(mExport.lun);
        for (uint32_t done = 0; done < length;) {
            uint32_t const piece = std::min(kPieceBytes, length - done);
            command.lba = (offset + done) / kBlockBytes;
            command.length = piece / kBlockBytes;
            if (kind == kTdWrite && payload != nullptr) {
                PayloadFill fill{payload, false, true};
                track(p, transportSubmitWrite(command, piece, readPayload, &fill));
                // A piece that could not be sent leaves its payload unread: the stream goes on past it.
                if (!fill.read || (!fill.called && !payload->skip(piece, deadlineAfter(kIdleSeconds)))) {
                    return false;
                }
                done += piece;
                continue;
            }
            if (kind == kTdWrite && command.data.size() != piece) {
                command.data.assign(piece, 0);  // zeros are made once for all full pieces
            }
            track(p, transportSubmit(command));
            done += piece;
        }
        return true;
    }

    struct PayloadFill {
        Wire* wire;
        bool called;  // the driver asked for the payload
        bool read;    // false once the client's payload could not be read
    };
    static bool readPayload(void* context, uint8_t* into, size_t bytes) {
        auto* f = static_cast<PayloadFill*>(context);
        f->called = true;
        f->read = f->wire->read(into, bytes, deadlineAfter(kIdleSeconds));
        return f->read;
    }

    void submitFlush(Pending& p) {
        TransportCommand command;
        command.path = TransportPath::Normal;
        command.flags = kTdSyncCache;
        p.syncTransId = transportSubmit(command);
        track(p, p.syncTransId);
    }

    static void track(Pending& p, uint32_t transId) {
        if (transId == 0) {
            p.sent = false;
        } else {
            p.transIds.push_back(transId);
        }
    }

    void enqueue(Pending&& p) {
        std::unique_lock<std::mutex> g(mLock);
        mChanged.wait(g, [&] { return mQueue.size() < kRepliesInFlight; });
        mQueue.push_back(std::move(p));
        mChanged.notify_all();
    }

    // Waits for each request's answers in order and sends its reply; once the client cannot be
    // written to, the answers are still taken (so the port forgets them) but nothing is sent.
    void replyLoop() {
        bool writable = true;
        for (;;) {
            Pending p;
            {
                std::unique_lock<std::mutex> g(mLock);
                mChanged.wait(g, [&] { return !mQueue.empty() || !mReading; });
                if (mQueue.empty()) {
                    return;
                }
                p = std::move(mQueue.front());
                mQueue.pop_front();
            }
            mChanged.notify_all();
            std::vector<uint8_t> data;
            bool started = false;
            uint32_t const error = collect(p, &data, &writable, &started);
            if (started) {
                writable =
                    writable && mWire.write(data);  // the rest of a reply begun from the process's buffers
            } else {
                writable = writable && reply(p.handle, error, data);
            }
            transportRecycleData(std::move(data));
        }
    }

    // A read of one piece, while the client can be written to and it is the reply due, is sent
    // straight from the process's buffers: *started then says that its header went and `data`
    // holds the part left over for the caller to send.
    uint32_t collect(Pending& p, std::vector<uint8_t>* data, bool* writable, bool* started) {
        uint32_t error = p.error != 0 ? p.error : p.sent ? 0 : kEio;
        bool const direct = p.type == kCmdRead && error == 0 && p.transIds.size() == 1 && *writable;
        for (uint32_t transId : p.transIds) {
            TransportAnswer answer;
            DirectReply reply{this, p.handle, p.bytes, data, true};
            bool const answered =
                direct ? transportAwaitRead(transId, &answer, WAIT_FOREVER, sendFromProcess, &reply)
                       : transportAwait(transId, &answer, WAIT_FOREVER);
            if (!answered) {
                answer.outcome = TransportAnswer::Refused;
            }
            if (answer.sunk) {
                *started = true;
                *writable = reply.writable;
                return 0;
            }
            uint32_t const answerError = errorOf(answer);
            if (transId == p.syncTransId && answerError != 0) {
                ++syncFailures;
            }
            error = error != 0 ? error : answerError;
            if (p.type == kCmdRead && error == 0) {
                if (data->empty()) {
                    data->swap(answer.data);  // a read of one piece: no copy
                } else {
                    data->insert(data->end(), answer.data.begin(), answer.data.end());
                }
            }
        }
        if (p.type == kCmdRead && error == 0 && data->size() != p.bytes) {
            error = kEio;  // the process described less (or more) than was asked
        }
        if (p.type == kCmdFlush) {
            uint64_t const failures = syncFailures.load();
            if (failures != mSyncFailuresSeen) {
                error = error != 0 ? error : kEio;
            }
            mSyncFailuresSeen = failures;
        }
        if (error != 0) {
            data->clear();
        }
        return error;
    }

    static std::vector<uint8_t> replyHeader(uint64_t handle, uint32_t error) {
        std::vector<uint8_t> header;
        put32(header, kSimpleReplyMagic);
        put32(header, error);
        put64(header, handle);
        return header;
    }

    bool reply(uint64_t handle, uint32_t error, const std::vector<uint8_t>& data) {
        return mWire.write(replyHeader(handle, error)) && mWire.write(data);
    }

    // A successful read's reply sent while the process still holds its data (the read gate is
    // shut meanwhile): the header and the pieces, as far as the socket takes them without waiting
    // for the client; what it does not take is copied for the reply loop to send. Waiting for the
    // client to drain instead would hold the process's next read behind the client's reading: the
    // copy is cheaper than that stall.
    struct DirectReply {
        Connection* connection;
        uint64_t handle;
        uint32_t bytes;
        std::vector<uint8_t>* rest;
        bool writable;
    };
    static bool sendFromProcess(void* context, const std::vector<TransportPiece>& pieces) {
        auto* r = static_cast<DirectReply*>(context);
        size_t total = 0;
        for (const TransportPiece& piece : pieces) {
            total += piece.length;
        }
        if (total != r->bytes) {
            return false;  // copied, and failed for its length
        }
        std::vector<uint8_t> header = replyHeader(r->handle, 0);
        std::vector<struct iovec> parts;
        parts.reserve(pieces.size() + 1);
        parts.push_back({header.data(), header.size()});
        for (const TransportPiece& piece : pieces) {
            parts.push_back({const_cast<uint8_t*>(piece.data), piece.length});
        }
        size_t sent = r->connection->mWire.writeWithoutWaiting(parts.data(), parts.size(), &r->writable);
        r->rest->clear();
        for (size_t i = 0; i < parts.size() && r->writable; ++i) {
            auto const* p = static_cast<const uint8_t*>(parts[i].iov_base);
            size_t const skip = std::min(sent, parts[i].iov_len);
            r->rest->insert(r->rest->end(), p + skip, p + parts[i].iov_len);
            sent -= skip;
        }
        return true;
    }

    Wire mWire;
    Export const mExport;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<Pending> mQueue;
    bool mReading = true;
    uint64_t mSyncFailuresSeen;  // by this connection's last FLUSH (reply thread)
};

// ---- Connections ----

bool peerOnLoopback(int fd) {
    struct sockaddr_in peer {};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

void serveConnection(int fd) {
    if (!hostMayConnect()) {
        return;
    }
    Wire wire(fd);
    Export chosen;
    if (negotiate(wire, &chosen)) {
        Connection(fd, chosen).serve();
    }
}

// "127.a.b.c:PORT" into the address; false for anything else.
bool parseLoopback(const char* text, struct sockaddr_in* address) {
    std::string const s(text);
    size_t const colon = s.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string const host = s.substr(0, colon);
    std::string const port = s.substr(colon + 1);
    char* end = nullptr;
    long const number = std::strtol(port.c_str(), &end, 10);
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    if (port.empty() || *end != '\0' || number < 0 || number > 65535 ||
        ::inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1 ||
        (ntohl(address->sin_addr.s_addr) >> 24) != 127) {
        return false;
    }
    address->sin_port = htons(uint16_t(number));
    return true;
}

int listenTcp(const struct sockaddr_in& address, int* port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const on = 1;
    struct sockaddr_in bound {};
    socklen_t length = sizeof bound;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, unixsock::kListenBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        int const saved = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        errno = saved;
        return -1;
    }
    *port = ntohs(bound.sin_port);
    return fd;
}

}  // namespace
}  // namespace platform

using namespace platform;

STATUS nbdServerStart(const char* boxDir, const char* tcp) {
    nbdServerStop();
    auto s = std::make_unique<Server>();
    int listenFd;
    if (tcp != nullptr) {
        struct sockaddr_in address;
        if (!parseLoopback(tcp, &address)) {
            std::fprintf(stderr, "kovd: KOV_NBD=%s is not a loopback address: use 127.0.0.1:PORT\n", tcp);
            return ERROR;
        }
        s->tcp = true;
        listenFd = listenTcp(address, &s->tcpPort);
    } else {
        listenFd = unixsock::listenIn(boxDir, "nbd.sock", SOCK_STREAM);
    }
    if (listenFd < 0) {
        std::fprintf(stderr, "kovd: cannot listen for NBD clients on %s: %s\n",
                     tcp != nullptr ? tcp : (std::string(boxDir) + "/nbd.sock").c_str(),
                     std::strerror(errno));
        return ERROR;
    }
    s->where = tcp != nullptr ? std::string(tcp) : std::string(boxDir) + "/nbd.sock";
    s->sockets.serve(listenFd, "tNbdServer", serveConnection, s->tcp ? peerOnLoopback : unixsock::peerIsOwner,
                     kMaxConnections);
    std::lock_guard<std::mutex> g(gServerLock);
    gServer = std::move(s);
    return OK;
}

void nbdServerHostGateChanged() {
    bool const open = hostMayConnect();
    std::lock_guard<std::mutex> g(gServerLock);
    if (!gServer || open == gServer->open) {
        return;
    }
    gServer->open = open;
    if (open) {
        // The one line a person or a script waits for: from here clients are let in.
        std::fprintf(stderr, "kovd: ready, lun0 on %s\n", gServer->where.c_str());
    }
}

void nbdServerStop() {
    std::unique_ptr<Server> s;
    {
        std::lock_guard<std::mutex> g(gServerLock);
        s.swap(gServer);
    }
    if (s) {
        s->sockets.stop();
    }
}

int nbdServerTcpPort() {
    std::lock_guard<std::mutex> g(gServerLock);
    return gServer && gServer->tcp ? gServer->tcpPort : 0;
}
