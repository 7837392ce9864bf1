// The NBD server itself (platform/NbdServer.h) on nbd.sock of a small box, with a stand-in for the
// process answering every command of the transport's port (support/NbdStandIn.h). Each input is
// one client's connection: what the client sends, read by the client's own reading of the protocol
// so that it knows which replies it is owed. The negotiation goes option by option, each option's
// replies awaited before the next is sent, as clients do; a GO's acknowledgement starts the
// transmission, whose requests go out in pieces (or all at once) while the replies are read. The
// client then shuts its side and reads until the server closes. What the server sends keeps to
// the protocol's framing: option replies with the reply magic, the option asked and a length that
// its data fills; simple replies in request order with the reply magic, the request's handle and
// a served READ's data; nothing more once the server has no more to say.
//
// Input: a mode byte (bits 0-1: 0 the host let in, 1 the transport disabled, 2 the media not
// accessible, 3 the transport disabled once the GO is acknowledged; bits 2-6: the transmission
// sent in pieces of that many times 7 bytes, the replies owed so far awaited after each, 0 all at
// once; bit 7: the client closes its socket once it sent all, its replies not awaited), then the
// client's bytes. A connection the client left that way frees its place: the next input's GO
// finds one.
//
// With KOV_FUZZ_RECEIVER=forever in the environment the stand-in's fast-path receiver waits for
// "/commandsem" with no time-out, as the process's does: the server's idle wait then reads quiet
// connections' requests itself, and hands them back to their readers, instead of the readers alone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "FuzzInput.h"
#include "platform/NbdParse.h"
#include "platform/NbdServer.h"
#include "platform/NbdWire.h"
#include "platform/SharedData.h"
#include "platform/Syscalls.h"
#include "platform/UnixSocket.h"
#include "platform/WritePartition.h"
#include "support/Helpers.h"
#include "support/NbdStandIn.h"

using namespace nbdwire;

namespace {

constexpr uint64_t kLunMaxLbas[] = {(64ull << 20) / 512 - 1, 0xFFFFFF77};
constexpr size_t kPartitionBytes = 8 << 20;
constexpr uint32_t kOptionDataLimit = 4096;
constexpr uint32_t kOptionReplyLimit = 2 + kOptionDataLimit;  // an NBD_INFO_NAME of the longest name
constexpr int kStallSeconds = 20;                             // the server neither sends nor closes
// The data a connection's served requests move at most: a client that would ask for more ends its
// stream there, so that no input takes long (a WRITE_ZEROES alone may cover 4 GiB).
constexpr uint64_t kWorkLimit = 32ull << 20;

class ServerHarness : public kovtest::BoxTest {
  public:
    void TestBody() override {}

    void Start() {
        kovtest::claimTempRoot();
        SetUp();
        void* at = nullptr;
        sdOpen("/testPartition", 0, OM_CREATE, kPartitionBytes, 0, 0, &at);
        SetWPartitionStartLocal(at, kPartitionBytes);
        SetupBuffer();
        bool up = os::syscall(sysno::kSetLunCount, std::size(kLunMaxLbas) - 1) == 0;
        for (size_t lun = 0; lun < std::size(kLunMaxLbas); ++lun) {
            up = up && os::syscall(sysno::kSetLunSize, lun, kLunMaxLbas[lun] >> 32,
                                   kLunMaxLbas[lun] & 0xFFFFFFFF) == 0;
        }
        up = up && os::syscall(sysno::kTransportState, 0) == 0 && os::syscall(sysno::kTransportState, 3) == 0;
        char const* receiver = std::getenv("KOV_FUZZ_RECEIVER");
        mProcess.start(receiver != nullptr && std::string(receiver) == "forever");
        if (!up || testing::Test::HasFailure() || nbdServerStart(mBox.c_str(), nullptr) != OK) {
            std::fprintf(stderr, "the NBD server's box did not come up\n");
            std::abort();
        }
    }
    const std::string& box() const { return mBox; }
    size_t commandsSeen() { return mProcess.seen().size(); }
    // What the process saw is not kept from one connection to the next.
    void forget() { mProcess.clear(); }

  private:
    kovtest::StandInProcess mProcess;
};

ServerHarness* harness = nullptr;

// The process's open descriptors: the server's end of a connection is one until the connection ends.
size_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    FUZZ_CHECK(dir != nullptr);
    size_t count = 0;
    while (::readdir(dir) != nullptr) {
        ++count;
    }
    ::closedir(dir);
    return count;
}

// A request the server reads (a WRITE perhaps without all its payload) and the reply it is owed.
struct Owed {
    uint64_t handle;
    uint16_t type;
    uint32_t length;
    uint64_t offset;
    uint32_t error;  // what the reply must say; kAnyError: any error but 0
    size_t endsAt;   // where the request's bytes end in what the client sends
};
constexpr uint32_t kAnyError = ~0u;

// One client's connection: what it has to send and what it has received, moved by pump.
class Client {
  public:
    explicit Client(int fd) : mFd(fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { ::close(mFd); }

    void send(const uint8_t* bytes, size_t count) { mOut.insert(mOut.end(), bytes, bytes + count); }
    size_t queued() const { return mOut.size(); }
    // Bytes may go only up to `limit` of what is queued.
    void sendUpTo(size_t limit) { mLimit = limit; }
    bool allSent() const { return mOutAt >= std::min(mLimit, mOut.size()); }

    // The unread bytes received; `count` of them are taken.
    size_t unread() const { return mIn.size() - mInAt; }
    const uint8_t* at() const { return mIn.data() + mInAt; }
    void take(size_t count) {
        mInAt += count;
        if (mInAt > (1u << 20) && mInAt * 2 > mIn.size()) {
            mIn.erase(mIn.begin(), mIn.begin() + long(mInAt));
            mInAt = 0;
        }
    }
    bool closed() const { return mClosed; }

    // Waits for `count` unread bytes, sending meanwhile; false when the server closes first.
    bool need(size_t count) {
        while (unread() < count && !mClosed) {
            pump();
        }
        return unread() >= count;
    }
    // From now on everything queued may go, and once it went the client's side is shut: pump
    // then reads what the server sends until it closes.
    void finish() {
        mLimit = SIZE_MAX;
        mFinishing = true;
    }

    // One round: what is waiting read, what may go sent, a short wait when neither moved. The
    // server that does neither for long has hung: the input is reported.
    void pump() {
        if (mFinishing && allSent() && !mShut) {
            ::shutdown(mFd, SHUT_WR);
            mShut = true;
        }
        bool moved = false;
        uint8_t scrap[1 << 16];
        for (;;) {
            ssize_t const n = ::recv(mFd, scrap, sizeof scrap, MSG_DONTWAIT);
            if (n > 0) {
                mIn.insert(mIn.end(), scrap, scrap + n);
                moved = true;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                mClosed = true;  // a reset after the server's close with bytes left unread is its end too
                return;
            }
            break;
        }
        size_t const limit = std::min(mLimit, mOut.size());
        if (mOutAt < limit) {
            ssize_t const n = ::send(mFd, mOut.data() + mOutAt, limit - mOutAt, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                mOutAt += size_t(n);
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                mOutAt = mOut.size();  // the server stopped reading: the rest is not sent
                mLimit = SIZE_MAX;
            }
        }
        auto const now = std::chrono::steady_clock::now();
        if (moved) {
            mLastMoved = now;
            return;
        }
        FUZZ_CHECK(now - mLastMoved < std::chrono::seconds(kStallSeconds));
        struct pollfd p {
            mFd, short(POLLIN | (mOutAt < limit ? POLLOUT : 0)), 0
        };
        ::poll(&p, 1, 100);
    }

  private:
    int const mFd;
    std::vector<uint8_t> mOut;
    size_t mOutAt = 0;
    size_t mLimit = SIZE_MAX;
    std::vector<uint8_t> mIn;
    size_t mInAt = 0;
    bool mClosed = false;
    bool mFinishing = false;
    bool mShut = false;
    std::chrono::steady_clock::time_point mLastMoved = std::chrono::steady_clock::now();
};

// The client's side of the exchange, reading its own bytes as the server must.
class Exchange {
  public:
    Exchange(Client& client, kovfuzz::Input& in, int gate, size_t piece, bool leaves)
        : mClient(client), mIn(in), mGate(gate), mPiece(piece), mLeaves(leaves) {}

    // The port's commands the connection's requests became, when the client knows them: nothing the
    // server refuses reaches the process.
    std::optional<size_t> Commands() const {
        return mCommandsKnown && !mLeaves ? std::optional<size_t>(mCommands) : std::nullopt;
    }

    void Run() {
        Greeting();
        std::vector<uint8_t> const flags = Take(4);
        mClient.send(flags.data(), flags.size());
        if (flags.size() < 4) {
            return Ended();
        }
        uint32_t const clientFlags = get32(flags.data());
        if ((clientFlags & ~uint32_t(kFlagFixedNewstyle | kFlagNoZeroes)) != 0 ||
            (clientFlags & kFlagFixedNewstyle) == 0) {
            return Ended();
        }
        while (!Option()) {
        }
    }

  private:
    std::vector<uint8_t> Take(size_t count) { return mIn.Bytes(std::min(count, mIn.Left())); }
    void SendRest() {
        std::vector<uint8_t> const rest = mIn.Rest();
        mClient.send(rest.data(), rest.size());
    }

    // The client's stream ends here (or the server stops reading it): the server says nothing more.
    void Ended() {
        SendRest();
        ToTheEnd();
        FUZZ_CHECK(mClient.unread() == 0);
    }

    void ToTheEnd() {
        mClient.finish();
        while (!mClient.closed()) {
            mClient.pump();
        }
    }

    void Greeting() {
        FUZZ_CHECK(mClient.need(18));
        FUZZ_CHECK(get64(mClient.at()) == kNbdMagic);
        FUZZ_CHECK(get64(mClient.at() + 8) == kOptMagic);
        FUZZ_CHECK(get16(mClient.at() + 16) == (kFlagFixedNewstyle | kFlagNoZeroes));
        mClient.take(18);
    }

    // One option and its replies: true when the connection ended or went on to transmission.
    bool Option() {
        std::vector<uint8_t> const header = Take(16);
        mClient.send(header.data(), header.size());
        if (header.size() < 16) {
            Ended();
            return true;
        }
        uint32_t const option = get32(header.data() + 8);
        uint32_t const length = get32(header.data() + 12);
        if (get64(header.data()) != kOptMagic || length > kOptionDataLimit || mIn.Left() < length) {
            Ended();
            return true;
        }
        std::vector<uint8_t> const data = Take(length);
        mClient.send(data.data(), data.size());
        if (option == kOptExportName) {
            Ended();  // a client that insists on it is let go without a word
            return true;
        }
        uint32_t const final = Replies(option, data);
        if (option == kOptAbort) {
            FUZZ_CHECK(final == kRepAck);
            ToTheEnd();  // nothing more is sent, nor read
            FUZZ_CHECK(mClient.unread() == 0);
            return true;
        }
        if (option == kOptGo && final == kRepAck) {
            Transmission();
            return true;
        }
        return false;
    }

    // Reads one option's replies up to its final one (an acknowledgement or an error); its type.
    uint32_t Replies(uint32_t option, const std::vector<uint8_t>& data) {
        nbdparse::InfoRequest request;
        bool const decoded = nbdparse::decodeInfoRequest(data, &request) == nullptr;
        bool const info = option == kOptInfo || option == kOptGo;
        bool const hostIn = mGate == 0 || mGate == 3;
        for (;;) {
            FUZZ_CHECK(mClient.need(20));
            FUZZ_CHECK(get64(mClient.at()) == kOptReplyMagic);
            FUZZ_CHECK(get32(mClient.at() + 8) == option);
            uint32_t const type = get32(mClient.at() + 12);
            uint32_t const bytes = get32(mClient.at() + 16);
            FUZZ_CHECK(bytes <= kOptionReplyLimit);
            FUZZ_CHECK(mClient.need(20 + bytes));
            const uint8_t* reply = mClient.at() + 20;
            if (type == kRepAck || (type & 0x80000000u) != 0) {
                FUZZ_CHECK(type != kRepAck || bytes == 0);
                FUZZ_CHECK(type == kRepAck || option == kOptAbort || option == kOptList || info ||
                           type == kRepErrUnsup);
                FUZZ_CHECK(option != kOptList || type != kRepAck || (data.empty() && hostIn));
                if (info && decoded && hostIn && (request.name == "lun0" || request.name == "lun1")) {
                    FUZZ_CHECK(type == kRepAck);  // the only client: a place is free
                }
                mClient.take(20 + bytes);
                return type;
            }
            if (type == kRepServer) {
                FUZZ_CHECK(option == kOptList && bytes >= 4 && get32(reply) == bytes - 4);
            } else {
                FUZZ_CHECK(type == kRepInfo && info && bytes >= 2);
                uint16_t const what = get16(reply);
                FUZZ_CHECK((what == kInfoExport && bytes == 12) || (what == kInfoBlockSize && bytes == 14) ||
                           (what == kInfoName && bytes == 2 + request.name.size()));
                if (what == kInfoExport) {
                    mExportBytes = get64(reply + 2);
                }
            }
            mClient.take(20 + bytes);
        }
    }

    void Transmission() {
        if (mGate == 3) {
            FUZZ_CHECK(os::syscall(sysno::kTransportState, 1) == 0);
        }
        Requests();
        size_t replied = 0;
        // Each piece sent, the replies of the requests it completed are awaited before the next.
        size_t const total = mClient.queued();
        for (size_t sent = 0; mPiece != 0 && sent < total && !mClient.closed();) {
            sent = std::min(total, sent + mPiece);
            mClient.sendUpTo(sent);
            while (!mClient.allSent() && !mClient.closed()) {
                mClient.pump();
                ReadReplies(&replied);
            }
            while (!mClient.closed() && replied < mOwed.size() && mOwed[replied].endsAt <= sent) {
                mClient.pump();
                ReadReplies(&replied);
            }
        }
        if (mLeaves) {
            mClient.sendUpTo(SIZE_MAX);
            while (!mClient.allSent() && !mClient.closed()) {
                mClient.pump();
                ReadReplies(&replied);
            }
            return;  // closed with the replies still coming
        }
        mClient.finish();
        while (!mClient.closed()) {
            mClient.pump();
            ReadReplies(&replied);
        }
        ReadReplies(&replied);
        FUZZ_CHECK(replied == mOwed.size());
        FUZZ_CHECK(mClient.unread() == 0);
    }

    // The requests, read as the server reads them, each with the reply it is owed; what follows
    // the last one the server reads is sent too (a client may send anything).
    void Requests() {
        while (mIn.Left() >= nbdparse::kRequestHeaderBytes) {
            std::vector<uint8_t> const header = Take(nbdparse::kRequestHeaderBytes);
            nbdparse::Request r;
            bool const decoded = nbdparse::decodeRequest(header.data(), &r);
            uint32_t const error = mGate == 3 ? kEshutdown : nbdparse::requestRefusal(r, mExportBytes);
            if (decoded && error == 0 && r.type != kCmdFlush) {
                mWork += r.length;
                if (mWork > kWorkLimit) {
                    return;
                }
            }
            mClient.send(header.data(), header.size());
            if (!decoded || r.type == kCmdDisc) {
                break;
            }
            if (r.type == kCmdWrite) {
                bool const whole = mIn.Left() >= r.length;
                std::vector<uint8_t> const payload = Take(r.length);
                mClient.send(payload.data(), payload.size());
                if (!whole) {
                    // Its reply comes once the stream ends: the server waits for the rest until then.
                    mOwed.push_back(
                        {r.handle, r.type, r.length, r.offset, error != 0 ? error : kAnyError, SIZE_MAX});
                    mCommandsKnown = false;  // the pieces whose payload came are written
                    break;
                }
            }
            mOwed.push_back({r.handle, r.type, r.length, r.offset, error, mClient.queued()});
            if (error == 0) {
                // Pieces of at most 1,024 blocks, and a SYNC CACHE for a FLUSH or an FUA write.
                mCommands += r.type == kCmdFlush ? 1 : (r.length + (512u << 10) - 1) / (512u << 10);
                mCommands += r.type != kCmdFlush && r.type != kCmdRead && (r.flags & kCmdFlagFua) != 0;
            }
        }
        SendRest();
    }

    // The replies that have come whole, each checked against the request it answers.
    void ReadReplies(size_t* replied) {
        while (mClient.unread() >= 16) {
            FUZZ_CHECK(get32(mClient.at()) == kSimpleReplyMagic);
            FUZZ_CHECK(*replied < mOwed.size());
            Owed const& owed = mOwed[*replied];
            uint32_t const error = get32(mClient.at() + 4);
            FUZZ_CHECK(get64(mClient.at() + 8) == owed.handle);
            FUZZ_CHECK(owed.error == kAnyError ? error != 0 : error == owed.error);
            size_t const data = owed.type == kCmdRead && error == 0 ? owed.length : 0;
            if (mClient.unread() < 16 + data) {
                FUZZ_CHECK(!mClient.closed());
                return;
            }
            // Each block's first and last bytes: enough to tell a block of another LBA.
            const uint8_t* bytes = mClient.at() + 16;
            for (size_t block = 0; block < data / 512; ++block) {
                uint64_t const lba = owed.offset / 512 + block;
                FUZZ_CHECK(bytes[block * 512] == kovtest::patternByte(lba, 0) &&
                           bytes[block * 512 + 511] == kovtest::patternByte(lba, 511));
            }
            mClient.take(16 + data);
            ++*replied;
        }
        FUZZ_CHECK(!mClient.closed() || mClient.unread() == 0);
    }

    Client& mClient;
    kovfuzz::Input& mIn;
    int const mGate;
    size_t const mPiece;
    bool const mLeaves;
    uint64_t mExportBytes = 0;
    uint64_t mWork = 0;    // bytes of the served requests sent
    size_t mCommands = 0;  // the port's commands the requests become
    bool mCommandsKnown = true;
    std::vector<Owed> mOwed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (harness == nullptr) {
        harness = new ServerHarness;
        harness->Start();
    }
    kovfuzz::Input in(data, size);
    uint8_t const mode = in.U8();
    int const gate = mode & 3;
    if (gate == 1) {
        FUZZ_CHECK(os::syscall(sysno::kTransportState, 1) == 0);
    } else if (gate == 2) {
        FUZZ_CHECK(os::syscall(sysno::kTransportState, 4) == 0);
    }
    size_t const descriptors = openDescriptors();
    std::optional<size_t> commands;
    {
        int const fd = unixsock::connectIn(harness->box(), "nbd.sock", SOCK_STREAM);
        FUZZ_CHECK(fd >= 0);
        Client client(fd);
        Exchange exchange(client, in, gate, size_t(mode >> 2 & 31) * 7, (mode & 0x80) != 0);
        exchange.Run();
        commands = exchange.Commands();
    }
    // A connection the client left may still be at work: it ends before the next input.
    auto const left = std::chrono::steady_clock::now();
    while (openDescriptors() > descriptors) {
        FUZZ_CHECK(std::chrono::steady_clock::now() - left < std::chrono::seconds(kStallSeconds));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FUZZ_CHECK(os::syscall(sysno::kTransportState, 0) == 0 && os::syscall(sysno::kTransportState, 3) == 0);
    FUZZ_CHECK(!commands || harness->commandsSeen() == *commands);
    harness->forget();
    return 0;
}
