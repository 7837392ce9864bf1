#include "platform/NbdServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Kernel.h"
#include "platform/NbdParse.h"
#include "platform/NbdWire.h"
#include "platform/PlainMutex.h"
#include "platform/Readiness.h"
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

constexpr uint32_t kBlockBytes = 512;
constexpr uint32_t kPreferredBlockBytes = 4096;
constexpr uint32_t kPieceBlocks = 1024;  // the transport's admission limit
constexpr uint32_t kPieceBytes = kPieceBlocks * kBlockBytes;
// Requests larger than a piece (up to 32 MiB, what clients send at most) are served in pieces: a
// WRITE's data goes straight into write buffers piece by piece, a READ's reply is sent piece by
// piece as each is answered. Above that a request is refused with EOVERFLOW
// (nbdparse::kLargestPayload, nbdparse::requestRefusal). The export advertises that largest
// request: a client splits its transfers at the advertised maximum, and the pieces of transfers its
// workers make side by side would reach the process interleaved, each worker's a stream of its own
// (more streams than read-ahead follows); sent whole, a transfer's pieces come in order.
constexpr uint32_t kAdvertisedMaximum = nbdparse::kLargestPayload;
// A connection's read pieces submitted and not yet sent, in bytes: each one's data may sit in the
// heap until it is sent, so a client that reads its replies slowly holds at most this.
constexpr uint32_t kReadBytesInFlight = 2 * kPieceBytes;
constexpr uint32_t kOptionDataLimit = 4096;
constexpr size_t kMaxConnections = 8;    // in the transmission phase at once
constexpr size_t kMaxNegotiating = 56;   // beyond those: negotiating, or waiting for a place
constexpr int kPlaceWaitSeconds = 5;     // how long a client beyond kMaxConnections waits, real time
constexpr size_t kRepliesInFlight = 64;  // a connection's requests submitted and not yet replied to
constexpr int kNegotiationSeconds = 30;
constexpr int kPollSliceMs = 100;
constexpr uint64_t kNoDeadline = UINT64_MAX;  // a connection lasts as long as its client keeps it

// ---- The server ----

struct Server {
    SocketServer sockets;
    bool tcp = false;
    int tcpPort = 0;
    std::string where;  // what clients connect to, as the ready line names it
    bool open = false;  // the host was let in at the last look
};

PlainMutex gServerLock;
std::unique_ptr<Server> gServer GUARDED_BY(gServerLock);
std::atomic<bool> gStopping{false};  // connections that end now end for the server's stop
std::atomic<uint64_t> gClients{0};   // numbers the connections in the log

// The places of the transmission phase: a client that asks for one while all are taken waits a
// few seconds for one to free before it is told to try again.
struct Places {
    PlainMutex lock;
    std::condition_variable freed;
    size_t taken GUARDED_BY(lock) = 0;
};
Places gPlaces;

class Place {
  public:
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        if (mHeld) {
            PlainMutexHold g(gPlaces.lock);
            --gPlaces.taken;
            gPlaces.freed.notify_one();
        }
    }
    bool take() {
        PlainMutexHold g(gPlaces.lock);
        auto const free = []() REQUIRES(gPlaces.lock) {
            return gPlaces.taken < kMaxConnections || gStopping.load();
        };
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(kPlaceWaitSeconds);
        while (!free() && gPlaces.lock.waitUntil(gPlaces.freed, until) == std::cv_status::no_timeout) {
        }
        mHeld = free() && !gStopping.load();
        if (mHeld) {
            ++gPlaces.taken;
        }
        return mHeld;
    }

  private:
    bool mHeld = false;
};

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

    // Why the last read failed.
    enum class End { None, Closed, Failed, TimedOut };
    End end() const { return mEnd; }

    // Reads exactly `bytes` by the deadline; false on time-out, end of stream, error or stop.
    bool read(void* buffer, size_t bytes, uint64_t deadline) {
        auto* p = static_cast<uint8_t*>(buffer);
        if (size_t const ahead = mAheadBytes.load(); ahead > 0) {
            size_t const early = std::min(bytes, ahead);
            std::memcpy(p, mAhead, early);
            std::memmove(mAhead, mAhead + early, ahead - early);
            mAheadBytes.store(ahead - early);
            p += early;
            bytes -= early;
        }
        bool waited = false;  // what is there already is taken without a poll first
        while (bytes > 0) {
            if (waited && !waitReadable(deadline)) {
                return false;
            }
            if (!waited && deadline != kNoDeadline && tick64Get() >= deadline) {
                mEnd = End::TimedOut;
                return false;
            }
            waited = true;
            ssize_t const n = ::recv(mFd, p, bytes, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                mEnd = n == 0 ? End::Closed : End::Failed;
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
    // The two parts in order, in one sendmsg when the socket takes them at once.
    bool write(const void* first, size_t firstBytes, const void* second, size_t secondBytes) {
        struct iovec parts[2] = {{const_cast<void*>(first), firstBytes},
                                 {const_cast<void*>(second), secondBytes}};
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t n;
        do {
            n = ::sendmsg(mFd, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return false;
        }
        size_t const sent = size_t(n);
        if (sent < firstBytes) {
            return write(static_cast<const uint8_t*>(first) + sent, firstBytes - sent) &&
                   write(second, secondBytes);
        }
        return write(static_cast<const uint8_t*>(second) + (sent - firstBytes),
                     secondBytes - (sent - firstBytes));
    }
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

    // The receiver's look at the next request, from another thread than the reader's while the
    // reader waits for its socket to be handed back: reads what the socket holds now, up to
    // `bytes` (0 when nothing is there or the connection failed: the reader finds out which), and
    // ends with takeBack, giving back what it does not take, or with endLook when it took it all.
    // While it looks, and until the reader has what was given back, the socket counts as readable.
    size_t lookNow(void* buffer, size_t bytes) {
        mLooking.store(true);  // before the bytes leave the socket
        ssize_t const n = ::recv(mFd, buffer, bytes, MSG_DONTWAIT);
        return n > 0 ? size_t(n) : 0;
    }
    void takeBack(const void* bytes, size_t count) {
        count = std::min(count, sizeof mAhead);  // the reader lends its socket with nothing ahead
        std::memcpy(mAhead, bytes, count);
        mAheadBytes.store(count);
        mLooking.store(false);  // after what it gave back can be seen
    }
    // The look took all it read.
    void endLook() {
        mAheadBytes.store(0);
        mLooking.store(false);
    }

    // Whether input (or the end of the stream) is waiting now. Any thread may ask.
    bool readableNow() {
        if (mAheadBytes.load() > 0) {
            return true;
        }
        struct pollfd p {
            mFd, POLLIN, 0
        };
        if (::poll(&p, 1, 0) != 0) {
            return true;
        }
        // Looked at after the socket: bytes a look took out before the poll are seen here.
        return mLooking.load() || mAheadBytes.load() > 0;
    }
    // Waits for input (or the end of the stream: a stopping server shuts its connections down)
    // until the deadline (kNoDeadline: for as long as it takes); `slice`, when given, is called
    // before each wait of up to 100 ms.
    bool waitReadable(uint64_t deadline, void (*slice)(void*) = nullptr, void* context = nullptr) {
        if (mAheadBytes.load() > 0) {
            return true;
        }
        for (;;) {
            if (deadline != kNoDeadline && tick64Get() >= deadline) {
                mEnd = End::TimedOut;
                return false;
            }
            if (slice != nullptr) {
                slice(context);
            }
            struct pollfd p {
                mFd, POLLIN, 0
            };
            // Without a deadline or a slice to call there is nothing to wake for.
            int const n = ::poll(&p, 1, deadline == kNoDeadline && slice == nullptr ? -1 : kPollSliceMs);
            if (n > 0) {
                return true;
            }
            if (n < 0 && errno != EINTR) {
                mEnd = End::Failed;
                return false;
            }
        }
    }

  private:
    int mFd;
    End mEnd = End::None;
    // What the receiver's look gave back (at most a request header), for the reader's next reads.
    // The bytes pass between the two with the socket's watch; the count and the flag are read by
    // any thread that asks readableNow.
    uint8_t mAhead[nbdparse::kRequestHeaderBytes] = {};
    std::atomic<size_t> mAheadBytes{0};
    std::atomic<bool> mLooking{false};
};

// Why a connection's reads ended, for its close line.
const char* endOf(const Wire& wire) {
    if (gStopping.load()) {
        return "the server stopped";
    }
    switch (wire.end()) {
        case Wire::End::Closed:
            return "the client closed the connection";
        case Wire::End::TimedOut:
            return "the client took too long to negotiate";
        default:
            return "the connection failed";
    }
}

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

// Why the host may not reach the media now, or null when it may: the transport enabled (or forced
// on) and allowed, the cable in, and the media accessible.
bool transportEnabled(const TransportDriverState& state) {
    return state.forced == -1 ? state.transportEnabled : state.forced == 0;
}

// The process disabled the transport (or it is forced off): the host's requests must not reach it.
bool transportDisabled() {
    return !transportEnabled(transportDriverState());
}

const char* hostShutOut() {
    TransportDriverState const state = transportDriverState();
    if (!transportEnabled(state) || !state.allowed) {
        return "the host transport is disabled";
    }
    if (kernelStateGet("link", "up") != "up") {
        return "the host link is down";
    }
    if (!state.mediaAccessible) {
        return "no disk pack loaded";
    }
    return nullptr;
}

bool hostMayConnect() {
    return hostShutOut() == nullptr;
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

// What one negotiation has come to: the place it holds once it goes on to transmission, the last
// refusal it was told (for its close line).
struct Negotiation {
    Place place;
    std::string refused;
};

bool refuse(Wire& wire, Negotiation& n, uint32_t option, uint32_t type, const char* message) {
    n.refused = message;
    return sendOptionError(wire, option, type, message);
}

bool answerList(Wire& wire, Negotiation& n, const std::vector<uint8_t>& data) {
    if (!data.empty()) {
        return sendOptionError(wire, kOptList, kRepErrInvalid, "NBD_OPT_LIST takes no data");
    }
    if (const char* why = hostShutOut()) {
        return refuse(wire, n, kOptList, kRepErrPolicy, why);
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
// client may go on to transmission (GO on a known export, with a place taken). The client is told
// why when it may not: the media out of its reach, no such LUN, or every place taken still after
// a few seconds' wait.
bool answerInfo(Wire& wire, Negotiation& n, uint32_t option, const std::vector<uint8_t>& data, bool* go,
                Export* chosen) {
    *go = false;
    nbdparse::InfoRequest request;
    if (const char* error = nbdparse::decodeInfoRequest(data, &request)) {
        return sendOptionError(wire, option, kRepErrInvalid, error);
    }
    std::string const& name = request.name;
    if (const char* why = hostShutOut()) {
        return refuse(wire, n, option, kRepErrUnknown, why);
    }
    Export found;
    if (!findExport(name, &found)) {
        return refuse(wire, n, option, kRepErrUnknown, "no such LUN");
    }
    if (option == kOptGo && !n.place.take()) {
        return refuse(wire, n, option, kRepErrPolicy, "too many clients: try again");
    }
    std::vector<uint8_t> info;
    put16(info, kInfoExport);
    put64(info, found.bytes);
    put16(info, kTransmitFlags);
    std::vector<uint8_t> sizes;
    put16(sizes, kInfoBlockSize);
    put32(sizes, kBlockBytes);
    put32(sizes, kPreferredBlockBytes);
    put32(sizes, kAdvertisedMaximum);
    if (!sendOptionReply(wire, option, kRepInfo, info) || !sendOptionReply(wire, option, kRepInfo, sizes)) {
        return false;
    }
    for (uint16_t const asked : request.infos) {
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
// too long), with *why said.
bool negotiate(Wire& wire, Negotiation& n, Export* chosen, std::string* why) {
    uint64_t deadline = deadlineAfter(kNegotiationSeconds);
    auto ended = [&](const char* what) {
        *why = what != nullptr ? what : endOf(wire);
        if (!n.refused.empty()) {
            *why += " (it was told: " + n.refused + ")";
        }
        return false;
    };
    std::vector<uint8_t> greeting;
    put64(greeting, kNbdMagic);
    put64(greeting, kOptMagic);
    put16(greeting, kFlagFixedNewstyle | kFlagNoZeroes);
    uint8_t clientFlags[4];
    if (!wire.write(greeting) || !wire.read(clientFlags, sizeof clientFlags, deadline)) {
        return ended(nullptr);
    }
    uint32_t const flags = get32(clientFlags);
    if ((flags & ~kClientFlagsKnown) != 0 || (flags & kFlagFixedNewstyle) == 0) {
        return ended("the client does not speak fixed newstyle");
    }
    for (;;) {
        uint8_t header[16];
        if (!wire.read(header, sizeof header, deadline)) {
            return ended(nullptr);
        }
        uint32_t const option = get32(header + 8);
        uint32_t const length = get32(header + 12);
        if (get64(header) != kOptMagic || length > kOptionDataLimit) {
            return ended("the client broke the protocol");
        }
        std::vector<uint8_t> data(length);
        if (!wire.read(data.data(), length, deadline)) {
            return ended(nullptr);
        }
        bool go = false;
        bool answered;
        switch (option) {
            case kOptAbort:
                sendOptionReply(wire, option, kRepAck);
                return ended("the client aborted the negotiation");
            case kOptList:
                answered = answerList(wire, n, data);
                break;
            case kOptInfo:
            case kOptGo:
                answered = answerInfo(wire, n, option, data, &go, chosen);
                deadline = deadlineAfter(kNegotiationSeconds);  // a wait for a place is not the client's
                break;
            case kOptExportName:  // it has no error reply: a client that insists is let go
                return ended("the client asked for NBD_OPT_EXPORT_NAME, which is not served");
            default:
                answered = sendOptionError(wire, option, kRepErrUnsup, "option not supported");
                break;
        }
        if (!answered) {
            return ended("the connection failed");
        }
        if (go) {
            return true;
        }
    }
}

// ---- The receiver's watch ----

// While the process's fast-path receiver waits for the port's next command, a connection whose
// client has sent nothing more lends it the watch of its socket: the receiver's wait takes the
// connection's next READ from the socket itself and submits it when the port takes it at once,
// so that a read one at a time costs no wake-up of the connection's reader. Whatever it cannot
// send at once (any other request, a read the port would hold back, the stream's end) it leaves
// unread and hands the socket back to the reader, and so it does with every socket as soon as it
// waits for anything else, and when the server stops. One of the two reads the socket at a time.
class Connection;
PlainMutex gWatchLock;
int gWatchEpoll = -1;  // the lent sockets and the wake-up descriptor (data null); made once
int gWatchWake = -1;
bool gWatchOn GUARDED_BY(gWatchLock) = false;  // the server runs and the receiver's wait is set
std::vector<Connection*> gWatched GUARDED_BY(gWatchLock);
std::atomic<bool> gReceiverWatches{false};  // the receiver ran its wait and has not waited elsewhere

// ---- Transmission ----

// One request on its way: the port's commands it became, the reply owed.
struct Pending {
    uint64_t handle = 0;
    uint64_t index = 0;         // the connection's requests read before it
    uint64_t writesBefore = 0;  // the connection's writes read before it
    // The connection's replies sent before the client can have sent it: by the last moment before
    // it came when nothing was waiting to be read.
    uint64_t repliesBeforeSent = 0;
    uint16_t type = 0;
    uint32_t error = 0;  // refused before reaching the process
    uint32_t bytes = 0;  // a READ's reply data
    // A READ's pieces (under the connection's lock). Each piece's data goes to the client as the
    // process answers it, from the collector's thread (sendPiece) when the reply's bytes before it
    // are all on the socket, else by the replier once it awaits the piece.
    struct Pieces;
    struct PieceSink {
        class Connection* connection;
        Pieces* read;
        uint32_t piece;         // its number in the READ
        uint32_t bytes;         // its data's length
        bool counted = true;    // still in the connection's read bytes in flight
        bool answered = false;  // the port has its answer (pieceAnswered): taking it does not wait
    };
    struct Pieces {
        std::vector<uint32_t> transIds;
        bool done = false;    // every piece submitted (or the rest given up)
        bool failed = false;  // a piece could not be sent
        uint64_t index = 0;   // the READ's place among the connection's replies
        uint64_t handle = 0;
        uint32_t count = 0;        // pieces the READ has
        uint32_t sent = 0;         // pieces wholly on the socket, in order
        bool headerSent = false;   // the reply's header went with the first piece
        bool restOwed = false;     // what the socket did not take of piece `sent` is in `rest`
        bool withReplier = false;  // the replier took the READ from the queue
        std::vector<uint8_t> rest;
        std::vector<PieceSink>
            sinks;  // one a piece submitted, in order (room for all reserved: they stay put)
    };
    std::shared_ptr<Pieces> pieces;
    std::vector<uint32_t> transIds;
    uint32_t syncTransId = 0;  // the SYNC CACHE of a FLUSH or of an FUA write
    bool sent = true;          // every piece reached the port
};

// Each connection names itself to the process in its commands, so that the process reports a
// lost write to a SYNC CACHE of the connection that wrote it. Ids are not reused while fewer than
// 2^24 - 1 connections came since.
std::atomic<uint32_t> lastInitiator{0};

uint32_t nextInitiator() {
    uint32_t id = ++lastInitiator % kTdInitiatorLimit;
    while (id == 0) {
        id = ++lastInitiator % kTdInitiatorLimit;
    }
    return id;
}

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
    Connection(int fd, Export target) : mFd(fd), mWire(fd), mExport(target), mInitiator(nextInitiator()) {
        // Room for a whole read's reply, so that it goes from the process's buffers without
        // waiting for the client (the system's limit may allow less).
        int const room = int(2 * kPieceBytes);
        // A smaller buffer only copies more.
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket's watch (gWatched), under gWatchLock.
    enum class Watch { Reader, Lent, Serving };
    Watch watch GUARDED_BY(gWatchLock) = Watch::Reader;
    bool watchBack GUARDED_BY(gWatchLock) = false;  // back to the reader once the receiver is done with it
    std::condition_variable watchReturned;
    int fd() const { return mFd; }

    // The receiver's turn at the socket, on its thread: the next request, when it is a READ of one
    // piece that the port takes at once, read and submitted here. False, nothing read, for
    // anything else: the reader then reads it as usual.
    bool serveForReceiver() {
        retireSentReads();
        uint64_t const repliesWhileIdle = mRepliesWhileIdle.load();
        // Read rather than peeked, one call fewer per read: what it does not take goes back to the
        // reader through the wire.
        uint8_t header[nbdparse::kRequestHeaderBytes];
        size_t const got = mWire.lookNow(header, sizeof header);
        nbdparse::Request request;
        if (got != sizeof header || !nbdparse::decodeRequest(header, &request) || request.type != kCmdRead ||
            request.length == 0 || request.length > kPieceBytes ||
            nbdparse::requestRefusal(request, mExport.bytes) != 0 || transportDisabled()) {
            mWire.takeBack(header, got);
            return false;
        }
        Pending p;
        p.type = request.type;
        p.handle = request.handle;
        p.index = mRead;
        p.writesBefore = mWritesRead;
        p.repliesBeforeSent = repliesWhileIdle;
        if (!submitRead(std::move(p), request.offset, request.length, true)) {
            mWire.takeBack(header, got);
            return false;
        }
        ++mRead;
        mWire.endLook();
        return true;
    }
    static void noteIfIdle(void* connection) { static_cast<Connection*>(connection)->noteIfIdle(); }

    // Reads requests until the client disconnects, however long it stays quiet, while a second
    // thread sends the replies in request order; returns when both are done, with why it ended.
    std::string serve() {
        std::thread replier([this] {
            blockShutdownSignals();
            taskAdoptAs("tNbdReply", 100);
            replyLoop();
        });
        std::string const why = readLoop();
        {
            PlainMutexHold g(mLock);
            mReading = false;
        }
        mChanged.notify_all();
        mReplierWake.notify_all();
        replier.join();
        return why;
    }

  private:
    std::string readLoop() {
        for (;;) {
            uint8_t header[nbdparse::kRequestHeaderBytes];
            retireSentReads();
            lendWatch();
            if (!mWire.waitReadable(kNoDeadline, noteIfIdle, this)) {
                return ended();
            }
            // Seen before any of this request was read: it came after.
            uint64_t const repliesWhileIdle = mRepliesWhileIdle.load();
            if (!mWire.read(header, sizeof header, kNoDeadline)) {
                return ended();
            }
            nbdparse::Request request;
            if (!nbdparse::decodeRequest(header, &request)) {
                return "the client broke the protocol";
            }
            // Only a client that reads a piece at a time has its socket watched by the receiver:
            // the receiver would hand any other request back, a wake-up for nothing.
            mLends = request.type == kCmdRead && request.length != 0 && request.length <= kPieceBytes;
            Pending p;
            p.type = request.type;
            p.handle = request.handle;
            p.index = mRead++;
            p.writesBefore = mWritesRead;
            p.repliesBeforeSent = repliesWhileIdle;
            if (isWrite(p.type)) {
                ++mWritesRead;
            }
            if (p.type == kCmdDisc) {
                return "the client disconnected";
            }
            // Looked at for every request: the process disables the transport under open
            // connections (a LUN resize, a halt), and what it then receives must be only what
            // came before. Refused while it lasts; served again once it is enabled.
            if (transportDisabled()) {
                p.error = kEshutdown;
                bool const goesOn = p.type != kCmdWrite || mWire.skip(request.length, kNoDeadline);
                enqueue(std::move(p));
                if (!goesOn) {
                    return std::string("a write's data did not come: ") + endOf(mWire);
                }
                continue;
            }
            uint32_t const refusal = nbdparse::requestRefusal(request, mExport.bytes);
            if (p.type == kCmdRead && refusal == 0) {
                submitRead(std::move(p), request.offset, request.length);
                continue;
            }
            bool const goesOn = submit(p, request, refusal);
            enqueue(std::move(p));  // what was submitted is awaited, so that the port forgets it
            if (!goesOn) {
                return std::string("a write's data did not come: ") + endOf(mWire);
            }
        }
    }

    // Why the reads ended when the client's stream did.
    std::string ended() const {
        return mEndedHere ? "a read failed after its reply had begun" : endOf(mWire);
    }

    // A failed SYNC CACHE of `p` (a FLUSH or an FUA write) says that one of the writes read before
    // it was lost; an FUA write's failure tells the client of its own write only.
    void lossReported(const Pending& p) {
        if (p.writesBefore == 0) {
            return;
        }
        mLoss.pending = true;
        if (p.type == kCmdFlush) {
            mLoss.flushAt = std::max(mLoss.flushAt, p.index);
        } else {
            mLoss.awaitsFlush = true;
        }
    }
    // A FLUSH's answer while a loss is pending: EIO. The replies of the writes the loss may be
    // go before the next FLUSH's reply; a FLUSH the client sent after that reply went covers them
    // all, however late it took their replies in, and is the last to fail.
    bool flushFailsForLoss(const Pending& p) {
        if (!mLoss.pending) {
            return false;
        }
        if (mLoss.awaitsFlush) {
            mLoss.flushAt = std::max(mLoss.flushAt, p.index);
            mLoss.awaitsFlush = false;
        } else if (p.repliesBeforeSent > mLoss.flushAt) {
            mLoss = Loss{};
        }
        return true;
    }

    // With nothing waiting to be read, the next request the client sends comes after the replies
    // sent so far: the reply thread looks after each reply, the read loop while it waits. A client
    // that answers a reply faster than either looks is not seen to come after it.
    void noteIfIdle() {
        uint64_t const replies = mReplies.load();
        if (mRepliesWhileIdle.load() >= replies) {
            return;  // no reply since the last look: the socket need not be asked
        }
        if (!mWire.readableNow()) {
            raise(mRepliesWhileIdle, replies);
        }
    }
    // With nothing to read, the socket's watch goes to the receiver while it waits for the port's
    // next command; back once it is handed back (whatever the receiver could not take is read then).
    void lendWatch() {
        if (!mLends || !gReceiverWatches.load() || mWire.readableNow()) {
            return;
        }
        noteIfIdle();
        PlainMutexLock g(gWatchLock);
        struct epoll_event e {};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.ptr = this;
        if (!gWatchOn || gStopping.load() || ::epoll_ctl(gWatchEpoll, EPOLL_CTL_ADD, mFd, &e) != 0) {
            return;
        }
        watch = Watch::Lent;
        gWatched.push_back(this);
        if (gWatched.size() == 1) {
            // The receiver's wait has had no slices: it takes them up from now.
            (void)::eventfd_write(gWatchWake, 1);  // fails only when the count is full: readable then
        }
        while (watch != Watch::Reader) {
            gWatchLock.wait(watchReturned);
        }
    }

    static void raise(std::atomic<uint64_t>& value, uint64_t to) {
        uint64_t was = value.load();
        while (was < to && !value.compare_exchange_weak(was, to)) {
        }
    }

    static bool isWrite(uint16_t type) { return type == kCmdWrite || type == kCmdWriteZeroes; }

    // Turns one request other than a READ that is served (submitRead) into the port's commands, or
    // a refusal; false, with the request failed, when the connection must end (a WRITE's payload
    // could not be read).
    bool submit(Pending& p, const nbdparse::Request& request, uint32_t refusal) {
        uint64_t const offset = request.offset;
        uint32_t const length = request.length;
        if (refusal != 0) {
            p.error = refusal;
            return p.type != kCmdWrite || mWire.skip(length, kNoDeadline);
        }
        switch (p.type) {
            case kCmdFlush:
                submitFlush(p);
                return true;
            default: {
                bool const fromClient = p.type == kCmdWrite;
                if (!submitPieces(p, offset, length, kTdWrite, fromClient ? &mWire : nullptr)) {
                    p.error = kEio;
                    return false;
                }
                if ((request.flags & kCmdFlagFua) != 0) {
                    submitFlush(p);
                }
                return true;
            }
        }
    }

    // A READ's pieces are submitted one by one, each once it fits beside the connection's other
    // pieces not yet sent, the READ queued for its reply once its first piece went: the collector
    // or the replier sends each piece as it is answered, so that no more than kReadBytesInFlight
    // of the connection's reads is held. The replier is woken only for what the collector could
    // not send.
    // `atOnce` (the receiver's turn, a READ of one piece): it goes only when nothing need be waited
    // for; false, nothing kept, when it would wait.
    bool submitRead(Pending&& p, uint64_t offset, uint32_t length, bool atOnce = false) {
        std::shared_ptr<Pending::Pieces> pieces;
        {
            PlainMutexHold g(mLock);
            if (atOnce && (mReadBytes + length > kReadBytesInFlight || mQueue.size() >= kRepliesInFlight)) {
                return false;  // only the reader's side adds to either: they stay so
            }
            if (!mSparePieces.empty()) {
                pieces = std::move(mSparePieces.back());
                mSparePieces.pop_back();
            }
        }
        if (!pieces) {
            pieces = std::make_shared<Pending::Pieces>();
        }
        p.bytes = length;
        p.pieces = pieces;
        pieces->index = p.index;
        pieces->handle = p.handle;
        pieces->count = (length + kPieceBytes - 1) / kPieceBytes;
        pieces->sinks.reserve(pieces->count);
        pieces->transIds.reserve(pieces->count);
        bool queued = false;
        TransportCommand command;
        command.path = TransportPath::Fast;
        command.flags = kTdRead;
        command.lun = uint8_t(mExport.lun);
        command.initiator = mInitiator;
        for (uint32_t done = 0; done < length; done += kPieceBytes) {
            uint32_t const piece = std::min(kPieceBytes, length - done);
            Pending::PieceSink* sink;
            {
                PlainMutexHold g(mLock);
                ++mRoomWaiters;
                while (mReadBytes + piece > kReadBytesInFlight) {
                    mLock.wait(mChanged);
                }
                --mRoomWaiters;
                mReadBytes += piece;
                sink = &pieces->sinks.emplace_back(
                    Pending::PieceSink{this, pieces.get(), uint32_t(done / kPieceBytes), piece});
            }
            command.lba = (offset + done) / kBlockBytes;
            command.length = piece / kBlockBytes;
            uint32_t const transId = atOnce ? transportTrySubmitRead(command, sendPiece, sink, pieceAnswered)
                                            : transportSubmitRead(command, sendPiece, sink, pieceAnswered);
            bool wake;
            {
                PlainMutexHold g(mLock);
                if (transId == 0 && atOnce) {
                    mReadBytes -= piece;
                    pieces->sinks.clear();
                    if (mSparePieces.size() < kSparePieces) {
                        mSparePieces.push_back(std::move(pieces));
                    }
                    return false;
                }
                if (transId == 0) {
                    mReadBytes -= piece;
                    pieces->failed = true;
                    break;
                }
                pieces->transIds.push_back(transId);
                pieces->done = done + piece == length;  // the replier need not wait to be told
                if (!queued) {
                    // Queued with its first piece in one step: the replier finds the piece there.
                    waitForQueueRoom();
                    mQueue.push_back(std::move(p));
                    queued = true;
                }
                wake = pieces->withReplier || replierWanted();
            }
            if (wake) {
                mReplierWake.notify_one();
            }
        }
        if (!queued) {
            enqueue(std::move(p));
        }
        bool wake;
        {
            PlainMutexHold g(mLock);
            wake = !pieces->done;
            pieces->done = true;
        }
        if (wake) {
            mReplierWake.notify_one();
        }
        return true;
    }

    // The port has piece `sink`'s answer (on the thread that completed it, under the port's lock):
    // the replier is woken when it has work with it, not for a piece the collector sent whole.
    static void pieceAnswered(void* context) {
        auto* sink = static_cast<Pending::PieceSink*>(context);
        sink->connection->pieceAnswered(*sink);
    }
    void pieceAnswered(Pending::PieceSink& sink) {
        PlainMutexHold g(mLock);
        sink.answered = true;
        Pending::Pieces const& read = *sink.read;
        if (read.withReplier || mQueueWaiters != 0 || replierWanted()) {
            mReplierWake.notify_one();
        }
    }

    // Under the lock: every piece of the READ is answered and wholly on the socket, so that taking
    // its answers from the port does not wait.
    static bool sentWhole(const Pending::Pieces& read) {
        if (!read.done || read.failed || read.sent != read.count || read.sinks.size() != read.count) {
            return false;
        }
        return std::all_of(read.sinks.begin(), read.sinks.end(),
                           [](const Pending::PieceSink& sink) { return sink.answered; });
    }

    // Under the lock: the replier has a reply to make: past the READs at the front that the
    // collector sent whole, anything but a READ, a READ that failed or one of whose answered pieces
    // the collector did not send whole; and everything once the client's stream ended. The READs
    // sent whole are taken from the queue by the reader (retireSentReads), or by the replier on
    // its way to a reply (the reader may be waiting for the client, the client for that reply).
    bool replierWanted() const REQUIRES(mLock) {
        if (!mReading) {
            return true;
        }
        for (const Pending& p : mQueue) {
            if (!p.pieces || p.pieces->failed) {
                return true;
            }
            const Pending::Pieces& read = *p.pieces;
            if (sentWhole(read)) {
                continue;
            }
            for (size_t i = read.sent; i < read.sinks.size(); ++i) {
                if (read.sinks[i].answered) {
                    return true;
                }
            }
            return false;
        }
        return false;
    }

    // Waits for a place in the reply queue; the replier, woken meanwhile for every answer, frees one.
    void waitForQueueRoom() REQUIRES(mLock) {
        if (mQueue.size() < kRepliesInFlight) {
            return;
        }
        ++mQueueWaiters;
        mReplierWake.notify_one();
        while (mQueue.size() >= kRepliesInFlight) {
            mLock.wait(mChanged);
        }
        --mQueueWaiters;
    }

    // The READs at the front of the queue whose replies the collector sent whole: their answers
    // taken from the port (at once: they are there), so that the port forgets them.
    void retireSentReads() {
        for (;;) {
            Pending p;
            bool wake;
            {
                PlainMutexHold g(mLock);
                if (mQueue.empty() || !mQueue.front().pieces || !sentWhole(*mQueue.front().pieces)) {
                    return;
                }
                p = std::move(mQueue.front());
                mQueue.pop_front();
                wake = replierWanted();
            }
            if (wake) {
                mReplierWake.notify_one();
            }
            forget(p.pieces->transIds);
            recycle(p);
        }
    }

    // A READ's record, once nothing refers to it any more, kept for the next READ with the room its
    // lists have: a READ then allocates nothing.
    void recycle(Pending& p) {
        if (p.pieces.use_count() != 1) {
            return;  // the reader still holds it as it finishes the READ's submission
        }
        Pending::Pieces& read = *p.pieces;
        read.transIds.clear();
        read.sinks.clear();
        std::vector<uint8_t>().swap(read.rest);  // a large rest is not kept
        read.done = read.failed = read.headerSent = read.restOwed = read.withReplier = false;
        read.index = read.handle = 0;
        read.count = read.sent = 0;
        PlainMutexHold g(mLock);
        if (mSparePieces.size() < kSparePieces) {
            mSparePieces.push_back(std::move(p.pieces));
        }
    }

    static void forget(const std::vector<uint32_t>& transIds) {
        for (uint32_t const transId : transIds) {
            TransportAnswer answer;
            // A piece sent whole has nothing left to take: whatever the port answers, it is done.
            (void)transportAwait(transId, &answer, WAIT_FOREVER);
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
        command.initiator = mInitiator;
        for (uint32_t done = 0; done < length;) {
            uint32_t const piece = std::min(kPieceBytes, length - done);
            command.lba = (offset + done) / kBlockBytes;
            command.length = piece / kBlockBytes;
            if (kind == kTdWrite && payload != nullptr) {
                PayloadFill fill{payload, false, true};
                track(p, transportSubmitWrite(command, piece, readPayload, &fill));
                // A piece that could not be sent leaves its payload unread: the stream goes on past it.
                if (!fill.read || (!fill.called && !payload->skip(piece, kNoDeadline))) {
                    return false;
                }
                done += piece;
                continue;
            }
            // Zeros are written straight into the write buffer: none are held in the heap.
            track(p, kind == kTdWrite ? transportSubmitWrite(command, piece, fillZeros, nullptr)
                                      : transportSubmit(command));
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
        f->read = f->wire->read(into, bytes, kNoDeadline);
        return f->read;
    }
    static bool fillZeros(void*, uint8_t* into, size_t bytes) {
        std::memset(into, 0, bytes);
        return true;
    }

    void submitFlush(Pending& p) {
        TransportCommand command;
        command.path = TransportPath::Normal;
        command.flags = kTdSyncCache;
        command.initiator = mInitiator;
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
        bool wake;
        {
            PlainMutexHold g(mLock);
            waitForQueueRoom();
            mQueue.push_back(std::move(p));
            wake = replierWanted();
        }
        // Told once the lock is free: the woken replier would otherwise block on it at once.
        if (wake) {
            mReplierWake.notify_one();
        }
    }

    // Waits for each request's answers in order and sends its reply; once the client cannot be
    // written to, the answers are still taken (so the port forgets them) but nothing is sent.
    void replyLoop() {
        for (;;) {
            Pending p;
            {
                PlainMutexHold g(mLock);
                // The reader waiting for a place: whatever is first goes.
                while (!replierWanted() && (mQueueWaiters == 0 || mQueue.empty())) {
                    mLock.wait(mReplierWake);
                }
                if (mQueue.empty()) {
                    return;
                }
                p = std::move(mQueue.front());
                mQueue.pop_front();
                if (p.pieces) {
                    p.pieces->withReplier = true;
                }
            }
            mChanged.notify_all();
            if (p.pieces) {
                replyRead(p);
                recycle(p);
            } else {
                std::vector<uint8_t> data;
                uint32_t const error = collect(p, &data);
                bool const sent = writable() && reply(p.handle, error, data);
                PlainMutexHold g(mLock);
                mWritable = sent;
                wentLocked(p.index);
            }
            noteIfIdle();
        }
    }

    // A READ's reply, piece by piece as each is answered. A piece the collector sent (sendPiece)
    // needs at most the rest the socket did not take; any other goes from its copy while the client
    // can be written to and no piece failed. A failure before the header went is the reply's
    // error; one after it can no longer be told, so the connection is ended there. Every piece's
    // answer is taken either way, so that the port forgets it.
    void replyRead(Pending& p) {
        Pending::Pieces& read = *p.pieces;
        uint32_t error = 0;
        for (size_t i = 0;; ++i) {
            uint32_t transId;
            Pending::PieceSink* sink;
            {
                PlainMutexHold g(mLock);
                // The piece's answer is there before it is taken: the port's wait is never long.
                while (!(read.transIds.size() > i ? read.sinks[i].answered : read.done)) {
                    mLock.wait(mReplierWake);
                }
                if (read.transIds.size() <= i) {
                    if (read.failed && error == 0) {
                        error = kEio;
                        endAfterHeaderLocked(read.headerSent);
                    }
                    break;
                }
                transId = read.transIds[i];
                sink = &read.sinks[i];
            }
            uint32_t const piece = sink->bytes;
            TransportAnswer answer;
            if (!transportAwait(transId, &answer, WAIT_FOREVER)) {
                answer.outcome = TransportAnswer::Refused;
            }
            if (answer.sunk) {
                std::vector<uint8_t> rest;
                bool owed;
                {
                    PlainMutexHold g(mLock);
                    owed = read.restOwed;
                    rest.swap(read.rest);
                }
                if (owed) {
                    bool const sent = writable() && mWire.write(rest);
                    PlainMutexHold g(mLock);
                    mWritable = sent;
                    pieceWentLocked(read, i);
                }
            } else {
                uint32_t const answerError = errorOf(answer) != 0          ? errorOf(answer)
                                             : answer.data.size() != piece ? kEio  // more or less than asked
                                                                           : 0;
                bool headerSent;
                {
                    PlainMutexHold g(mLock);
                    headerSent = read.headerSent;
                }
                if (error == 0 && answerError != 0) {
                    error = answerError;
                    endAfterHeader(headerSent);
                } else if (error == 0 && writable()) {
                    bool const sent = headerSent ? mWire.write(answer.data) : reply(p.handle, 0, answer.data);
                    PlainMutexHold g(mLock);
                    mWritable = sent;
                    read.headerSent = true;
                    pieceWentLocked(read, i);
                }
                transportRecycleData(std::move(answer.data));
            }
            uncount(*sink);
        }
        bool headerSent;
        {
            PlainMutexHold g(mLock);
            headerSent = read.headerSent;
        }
        bool const sent = headerSent || !writable() || reply(p.handle, error, {});
        PlainMutexHold g(mLock);
        mWritable = mWritable && sent;
        wentLocked(p.index);
    }

    bool writable() {
        PlainMutexHold g(mLock);
        return mWritable;
    }

    // Piece `i` of the READ is wholly on the socket; with the last, so is the reply. Under the
    // connection's lock.
    void pieceWentLocked(Pending::Pieces& read, size_t i) REQUIRES(mLock) {
        read.restOwed = false;
        read.sent = uint32_t(i + 1);
        if (read.sent == read.count) {
            wentLocked(read.index);
        }
    }

    // The reply of request `index` is wholly on the socket. The replier may come to a reply the
    // collector sent long after, when later ones went too. Under the connection's lock.
    void wentLocked(uint64_t index) REQUIRES(mLock) {
        mWireReplies = std::max(mWireReplies, index + 1);
        raise(mReplies, mWireReplies);
    }

    // A piece's bytes leave the connection's read bytes in flight once, whoever sent it.
    void uncount(Pending::PieceSink& sink) {
        bool wake;
        {
            PlainMutexHold g(mLock);
            if (!sink.counted) {
                return;
            }
            sink.counted = false;
            mReadBytes -= sink.bytes;
            wake = mRoomWaiters != 0;
        }
        if (wake) {
            mChanged.notify_all();
        }
    }

    // A failure once a successful reply's header went: the client cannot be told, so the
    // connection ends (the reader sees it closed).
    void endAfterHeader(bool headerSent) {
        PlainMutexHold g(mLock);
        endAfterHeaderLocked(headerSent);
    }
    void endAfterHeaderLocked(bool headerSent) REQUIRES(mLock) {
        if (headerSent && mWritable) {
            mEndedHere = true;
            ::shutdown(mFd, SHUT_RDWR);
            mWritable = false;
        }
    }

    // The answers of a WRITE, WRITE_ZEROES or FLUSH: the reply's error.
    uint32_t collect(Pending& p, std::vector<uint8_t>* data) {
        uint32_t error = p.error != 0 ? p.error : p.sent ? 0 : kEio;
        for (uint32_t transId : p.transIds) {
            TransportAnswer answer;
            if (!transportAwait(transId, &answer, WAIT_FOREVER)) {
                answer.outcome = TransportAnswer::Refused;
            }
            uint32_t const answerError = errorOf(answer);
            if (transId == p.syncTransId && answerError != 0) {
                lossReported(p);
            }
            error = error != 0 ? error : answerError;
        }
        if (p.type == kCmdFlush && flushFailsForLoss(p)) {
            error = error != 0 ? error : kEio;
        }
        data->clear();
        return error;
    }

    static constexpr size_t kReplyHeaderBytes = 16;
    static void putReplyHeader(uint8_t* into, uint64_t handle, uint32_t error) {
        uint32_t const magic = htonl(kSimpleReplyMagic);
        uint32_t const code = htonl(error);
        uint32_t const high = htonl(uint32_t(handle >> 32));
        uint32_t const low = htonl(uint32_t(handle));
        std::memcpy(into, &magic, 4);
        std::memcpy(into + 4, &code, 4);
        std::memcpy(into + 8, &high, 4);
        std::memcpy(into + 12, &low, 4);
    }

    bool reply(uint64_t handle, uint32_t error, const std::vector<uint8_t>& data) {
        uint8_t header[kReplyHeaderBytes];
        putReplyHeader(header, handle, error);
        return mWire.write(header, sizeof header, data.data(), data.size());
    }

    // A successful read piece as the process answers it, on the collector's thread while the
    // process still holds its data (the read gate is shut meanwhile): sent when every byte of the
    // connection's replies before it is on the socket, the header with the first piece, as far as
    // the socket takes it without waiting for the client; what it does not take is copied for the
    // replier to send. Waiting for the client to drain instead would hold the process's next read
    // behind the client's reading: the copy is cheaper than that stall. False (the data copied
    // into the answer for the replier) when it may not go yet.
    static bool sendPiece(void* context, const std::vector<TransportPiece>& pieces) {
        auto* sink = static_cast<Pending::PieceSink*>(context);
        return sink->connection->sendPiece(*sink, pieces);
    }
    bool sendPiece(Pending::PieceSink& sink, const std::vector<TransportPiece>& pieces) {
        Pending::Pieces& read = *sink.read;
        size_t total = 0;
        for (const TransportPiece& piece : pieces) {
            total += piece.length;
        }
        bool header;
        {
            PlainMutexHold g(mLock);
            // More or less than asked is the replier's to fail.
            if (total != sink.bytes || !mWritable || mWireReplies != read.index || read.sent != sink.piece ||
                read.restOwed) {
                return false;
            }
            header = !read.headerSent;
        }
        // The header and the pieces go in one sendmsg, built without touching the heap for a
        // reply of few pieces (the usual case).
        uint8_t headerBytes[kReplyHeaderBytes];
        putReplyHeader(headerBytes, read.handle, 0);
        constexpr size_t kInlineParts = 16;
        struct iovec inlineParts[kInlineParts];
        std::vector<struct iovec> heapParts;
        size_t const count = pieces.size() + (header ? 1 : 0);
        struct iovec* parts = inlineParts;
        if (count > kInlineParts) {
            heapParts.resize(count);
            parts = heapParts.data();
        }
        size_t n = 0;
        if (header) {
            parts[n++] = {headerBytes, sizeof headerBytes};
        }
        for (const TransportPiece& piece : pieces) {
            parts[n++] = {const_cast<uint8_t*>(piece.data), piece.length};
        }
        bool ok = true;
        bool whole = false;  // the reply's last piece went
        size_t sent = mWire.writeWithoutWaiting(parts, count, &ok);
        std::vector<uint8_t> rest;
        for (size_t i = 0; i < count && ok; ++i) {
            auto const* p = static_cast<const uint8_t*>(parts[i].iov_base);
            size_t const skip = std::min(sent, parts[i].iov_len);
            rest.insert(rest.end(), p + skip, p + parts[i].iov_len);
            sent -= skip;
        }
        {
            PlainMutexHold g(mLock);
            read.headerSent = true;
            if (!ok) {
                mWritable = false;  // nothing more goes to this client; the replier only takes answers
            } else if (!rest.empty()) {
                read.rest = std::move(rest);
                read.restOwed = true;
                return true;
            }
            pieceWentLocked(read, sink.piece);
            whole = read.sent == read.count;
        }
        uncount(sink);
        if (whole) {
            noteIfIdle();  // the replier, which looks after the replies it sends, never sees this one
        }
        return true;
    }

    int const mFd;
    Wire mWire;
    Export const mExport;
    PlainMutex mLock;
    std::condition_variable mChanged;
    std::condition_variable mReplierWake;  // the replier's own: told only when it has work
    std::deque<Pending> mQueue GUARDED_BY(mLock);
    static constexpr size_t kSparePieces = 4;
    // READ records for reuse (recycle)
    std::vector<std::shared_ptr<Pending::Pieces>> mSparePieces GUARDED_BY(mLock);
    bool mReading GUARDED_BY(mLock) = true;
    bool mWritable GUARDED_BY(mLock) = true;       // the client can be written to
    uint64_t mWireReplies GUARDED_BY(mLock) = 0;   // replies whose bytes are all on the socket, in order
    uint32_t mReadBytes GUARDED_BY(mLock) = 0;     // of read pieces submitted and not yet sent
    uint32_t mRoomWaiters GUARDED_BY(mLock) = 0;   // the reader waits for mReadBytes to fall
    uint32_t mQueueWaiters GUARDED_BY(mLock) = 0;  // the reader waits for a place in mQueue
    std::atomic<bool> mEndedHere{false};           // the replier ended the connection
    uint32_t const mInitiator;
    uint64_t mRead = 0;                          // requests read (read loop)
    uint64_t mWritesRead = 0;                    // of those, writes (read loop)
    bool mLends = false;                         // the socket's watch may be lent (lendWatch)
    std::atomic<uint64_t> mReplies{0};           // replies sent (in request order)
    std::atomic<uint64_t> mRepliesWhileIdle{0};  // of those, sent before the socket was seen empty
    // A SYNC CACHE of this connection failed: a write it had answered was lost (reply thread).
    // The process tells of a loss once, to that SYNC CACHE, but the client may have decided on
    // that FLUSH before it had the lost write's reply: every FLUSH fails until one sent after the
    // reply of the first FLUSH at or after the failed SYNC CACHE's request (flushAt) went.
    struct Loss {
        bool pending = false;
        bool awaitsFlush = false;  // an FUA write's: flushAt is the next FLUSH
        uint64_t flushAt = 0;
    };
    Loss mLoss;
};

// ---- The receiver's watch, its side ----

// Gives `c`'s socket back to its reader.
void returnWatch(Connection* c) REQUIRES(gWatchLock) {
    // Taken out before the reader may close it; a failure leaves nothing registered either way.
    (void)::epoll_ctl(gWatchEpoll, EPOLL_CTL_DEL, c->fd(), nullptr);
    gWatched.erase(std::find(gWatched.begin(), gWatched.end(), c));
    c->watch = Connection::Watch::Reader;
    c->watchBack = false;
    c->watchReturned.notify_one();
}

// Every socket back to its reader; one the receiver reads now goes back once it is done with it.
void returnEveryWatch() REQUIRES(gWatchLock) {
    for (size_t i = gWatched.size(); i-- > 0;) {
        Connection* const c = gWatched[i];
        if (c->watch == Connection::Watch::Serving) {
            c->watchBack = true;
        } else {
            returnWatch(c);
        }
    }
}

// The receiver's wait for the port's next command (platform/TransportDriver.h): returns at a
// wake-up of the wait, after a request it submitted itself, or after a slice of the reader's own
// wait (the connections' idle notes are looked after as the reader does before its wait).
void receiverWait(void*, int) {
    gReceiverWatches.store(true);
    int timeout = -1;  // with no socket lent, only a wake-up ends the wait
    {
        PlainMutexHold g(gWatchLock);
        for (Connection* c : gWatched) {
            c->noteIfIdle(c);
            timeout = kPollSliceMs;
        }
    }
    struct epoll_event events[kMaxConnections + 1];
    int const n = ::epoll_wait(gWatchEpoll, events, int(std::size(events)), timeout);
    for (int i = 0; i < n; ++i) {
        auto* const c = static_cast<Connection*>(events[i].data.ptr);
        if (c == nullptr) {
            eventfd_t count;
            (void)::eventfd_read(gWatchWake, &count);  // a wake-up: the waiting task looks at its state
            continue;
        }
        {
            PlainMutexHold g(gWatchLock);
            // Handed back meanwhile (and perhaps gone): not touched.
            if (std::find(gWatched.begin(), gWatched.end(), c) == gWatched.end() ||
                c->watch != Connection::Watch::Lent) {
                continue;
            }
            c->watch = Connection::Watch::Serving;
        }
        taskSafe();  // not ended half-way: the connection's reader waits for its socket
        bool const served = c->serveForReceiver();
        taskUnsafe();
        PlainMutexHold g(gWatchLock);
        if (!served || c->watchBack || !gWatchOn) {
            returnWatch(c);
        } else {
            c->watch = Connection::Watch::Lent;
        }
        if (served) {
            return;  // its command is in the ring: the rest are looked at next time
        }
    }
}

// The receiver waits elsewhere: the sockets go back to their readers.
void receiverAway(void*) {
    gReceiverWatches.store(false);
    PlainMutexHold g(gWatchLock);
    returnEveryWatch();
}

void watchStart() {
    PlainMutexHold g(gWatchLock);
    if (gWatchEpoll < 0) {
        int const epoll = ::epoll_create1(EPOLL_CLOEXEC);
        int const wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        struct epoll_event e {};
        e.events = EPOLLIN;
        e.data.ptr = nullptr;
        if (epoll < 0 || wake < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &e) != 0) {
            for (int const fd : {epoll, wake}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            return;  // without them each reader keeps its own watch
        }
        gWatchEpoll = epoll;
        gWatchWake = wake;
    }
    static IdleWait const wait{receiverWait, receiverAway, nullptr, gWatchWake};
    gWatchOn = true;
    transportReceiverIdleSet(&wait);
}

void watchStop() {
    transportReceiverIdleSet(nullptr);
    gReceiverWatches.store(false);
    PlainMutexHold g(gWatchLock);
    gWatchOn = false;
    returnEveryWatch();
}

// ---- Connections ----

bool peerOnLoopback(int fd) {
    struct sockaddr_in peer {};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

// A client that is gone without a word (its host crashed, its network went) is seen by TCP's
// keep-alive probes: the connection then fails, and its place frees.
void keepAliveOnTcp(int fd) {
    struct sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET) {
        return;
    }
    int const on = 1;
    int const idle = 60;
    int const interval = 10;
    int const probes = 6;
    // Best effort each: without them a vanished client's place is freed only when a send fails.
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);                // as above
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);           // as above
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);  // as above
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);        // as above
}

// One connection from its accept to its end, each logged: a quiet client is never let go, a
// refused one is told why in the negotiation.
void serveConnection(int fd) {
    unsigned long long const number = ++gClients;
    std::fprintf(stderr, "kovd: NBD client %llu connected\n", number);
    keepAliveOnTcp(fd);
    Wire wire(fd);
    Negotiation n;
    Export chosen;
    std::string why;
    if (negotiate(wire, n, &chosen, &why)) {
        std::fprintf(stderr, "kovd: NBD client %llu uses %s\n", number, exportName(chosen.lun).c_str());
        why = Connection(fd, chosen).serve();
    }
    std::fprintf(stderr, "kovd: NBD client %llu closed: %s\n", number, why.c_str());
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
    gStopping = false;
    watchStart();
    s->sockets.serve(listenFd, "tNbdServer", serveConnection, s->tcp ? peerOnLoopback : unixsock::peerIsOwner,
                     kMaxConnections + kMaxNegotiating, SocketServer::WhenFull::Queue);
    PlainMutexHold g(gServerLock);
    gServer = std::move(s);
    return OK;
}

void nbdServerHostGateChanged() {
    bool const open = hostMayConnect();
    PlainMutexHold g(gServerLock);
    if (!gServer || open == gServer->open) {
        return;
    }
    gServer->open = open;
    readinessHostGate(open, gServer->where);  // "kovd: ready" once the console answers too
}

void nbdServerStop() {
    std::unique_ptr<Server> s;
    {
        PlainMutexHold g(gServerLock);
        s.swap(gServer);
    }
    if (s) {
        {
            PlainMutexHold p(gPlaces.lock);
            gStopping = true;
            gPlaces.freed.notify_all();
        }
        watchStop();
        s->sockets.stop();
    }
}

int nbdServerTcpPort() {
    PlainMutexHold g(gServerLock);
    return gServer && gServer->tcp ? gServer->tcpPort : 0;
}
