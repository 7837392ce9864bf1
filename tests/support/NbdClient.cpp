/*
 * Speaks the client side of NBD over one stream socket, building each outgoing message in a byte
 * vector and decoding each answer from fixed offsets. The calls follow the protocol's order:
 * connect, handshake, options, then requests once an export has been opened. All of them share one
 * descriptor, which is -1 while there is no connection. A failed read or write leaves the
 * descriptor open and possibly in the middle of a message, so start again with a new connect
 * rather than another call.
 */
#include "support/NbdClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/UnixSocket.h"

namespace kovtest {

namespace {

using namespace nbdwire;

}  // namespace

NbdClient::~NbdClient() {
    close();
}

bool NbdClient::connectUnix(const std::string& box) {
    close();
    mFd = unixsock::connectIn(box, "nbd.sock", SOCK_STREAM);
    return mFd >= 0;
}

bool NbdClient::connectTcp(int port) {
    close();
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() skips connect, and either failure ends with the descriptor back at -1.
    if (mFd < 0 || ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

void NbdClient::close() {
    if (mFd >= 0) {
        ::close(mFd);
        // With -1 stored, a second close, such as the destructor's, does nothing, and later reads
        // and writes fail instead of using a number the system may have given to another file.
        mFd = -1;
    }
}

// Loops because a stream may deliver a message in pieces. The wait limit applies to each poll, so
// a slow but steady sender can take longer in total. A size of 0 succeeds without touching the
// socket.
bool NbdClient::readAll(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        struct pollfd waitFor {
            mFd, POLLIN, 0
        };
        if (mFd < 0 || ::poll(&waitFor, 1, mWaitMs) <= 0) {
            return false;
        }
        ssize_t const n = ::recv(mFd, p, size, 0);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool NbdClient::writeAll(const void* buffer, size_t size) {
    auto const* p = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return;
        // otherwise SIGPIPE would by default end the test process.
        ssize_t const n = mFd < 0 ? -1 : ::send(mFd, p, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool NbdClient::sendRaw(const void* bytes, size_t size) {
    return writeAll(bytes, size);
}

// The greeting is 18 bytes: two 8-byte magics, then 2 bytes of flags. The client flags go out as
// given, not masked by what the server offered.
bool NbdClient::handshake(uint32_t clientFlags, uint16_t* serverFlags) {
    uint8_t greeting[18];
    if (!readAll(greeting, sizeof greeting) || get64(greeting) != kNbdMagic ||
        get64(greeting + 8) != kOptMagic) {
        return false;
    }
    if (serverFlags != nullptr) {
        *serverFlags = get16(greeting + 16);
    }
    std::vector<uint8_t> flags;
    put32(flags, clientFlags);
    return writeAll(flags.data(), flags.size());
}

bool NbdClient::sendOption(uint32_t option, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> message;
    put64(message, kOptMagic);
    put32(message, option);
    put32(message, uint32_t(data.size()));
    message.insert(message.end(), data.begin(), data.end());
    return writeAll(message.data(), message.size());
}

bool NbdClient::readOptionReply(OptionReply* reply) {
    uint8_t header[20];
    if (!readAll(header, sizeof header) || get64(header) != kOptReplyMagic) {
        return false;
    }
    reply->option = get32(header + 8);
    reply->type = get32(header + 12);
    reply->data.resize(get32(header + 16));
    return readAll(reply->data.data(), reply->data.size());
}

// Names gathered before a failure stay in the vector.
bool NbdClient::list(std::vector<std::string>* names) {
    names->clear();
    if (!sendOption(nbd::kOptList, {})) {
        return false;
    }
    for (;;) {
        OptionReply r;
        if (!readOptionReply(&r)) {
            return false;
        }
        if (r.type == nbd::kRepAck) {
            return true;
        }
        // The size test must come first, since the subtraction would wrap below 4 bytes. With 10
        // bytes of data, a name length up to 6 passes, and bytes after the name are ignored.
        if (r.type != nbd::kRepServer || r.data.size() < 4 || get32(r.data.data()) > r.data.size() - 4) {
            return false;
        }
        names->emplace_back(r.data.begin() + 4, r.data.begin() + 4 + get32(r.data.data()));
    }
}

// The option data is the name's length, the name, a count of one and the information type wanted:
// 12 bytes for a 4-letter name. True means only that a final reply came, so a refusal also returns
// true and callers must check its type.
bool NbdClient::info(uint32_t option, const std::string& name, Export* shown, uint32_t* final) {
    std::vector<uint8_t> data;
    put32(data, uint32_t(name.size()));
    data.insert(data.end(), name.begin(), name.end());
    put16(data, 1);
    put16(data, nbd::kInfoBlockSize);
    if (!sendOption(option, data)) {
        return false;
    }
    Export told;
    for (;;) {
        OptionReply r;
        if (!readOptionReply(&r)) {
            return false;
        }
        if (r.type != nbd::kRepInfo) {
            *final = r.type;
            // The top bit marks the error replies, whose data is the message text.
            if ((r.type & 0x80000000u) != 0) {
                told.refusal.assign(r.data.begin(), r.data.end());
            }
            if (shown != nullptr) {
                *shown = told;
            }
            return true;
        }
        // An export record takes 2 + 8 + 2 = 12 bytes, a block size record 2 + 3 * 4 = 14. Shorter
        // or other records are skipped, leaving the defaults.
        if (r.data.size() >= 12 && get16(r.data.data()) == nbd::kInfoExport) {
            told.size = get64(r.data.data() + 2);
            told.flags = get16(r.data.data() + 10);
        } else if (r.data.size() >= 14 && get16(r.data.data()) == nbd::kInfoBlockSize) {
            told.minimum = get32(r.data.data() + 2);
            told.preferred = get32(r.data.data() + 6);
            told.maximum = get32(r.data.data() + 10);
        }
    }
}

bool NbdClient::open(const std::string& box, const std::string& name, Export* shown) {
    uint32_t final = 0;
    return connectUnix(box) && handshake() && info(nbd::kOptGo, name, shown, &final) && final == nbd::kRepAck;
}

// The length field is independent of the payload's size, so a test can make the two disagree.
bool NbdClient::request(uint16_t type, uint16_t flags, uint64_t handle, uint64_t offset, uint32_t length,
                        const std::vector<uint8_t>* payload) {
    std::vector<uint8_t> message;
    put32(message, kRequestMagic);
    put16(message, flags);
    put16(message, type);
    put64(message, handle);
    put64(message, offset);
    put32(message, length);
    if (payload != nullptr) {
        message.insert(message.end(), payload->begin(), payload->end());
    }
    return writeAll(message.data(), message.size());
}

bool NbdClient::reply(uint32_t* error, uint64_t* handle, std::vector<uint8_t>* data, uint32_t dataBytes) {
    uint8_t header[16];
    if (!readAll(header, sizeof header) || get32(header) != kSimpleReplyMagic) {
        return false;
    }
    *error = get32(header + 4);
    *handle = get64(header + 8);
    // An error reply carries no data, so reading on would wait for bytes that belong to no reply.
    if (*error != 0 || data == nullptr) {
        return true;
    }
    data->resize(dataBytes);
    return readAll(data->data(), dataBytes);
}

// The vector is the payload of a write and the destination of a read; other commands ignore it. A
// reply left unread from an earlier request is taken as this one's, and its differing handle
// yields UINT32_MAX.
uint32_t NbdClient::call(uint16_t type, uint64_t offset, uint32_t length, std::vector<uint8_t>* data,
                         uint16_t flags) {
    uint64_t const handle = mNextHandle++;
    bool const write = type == nbd::kCmdWrite;
    if (!request(type, flags, handle, offset, length, write ? data : nullptr)) {
        return UINT32_MAX;
    }
    uint32_t error = 0;
    uint64_t answered = 0;
    bool const read = type == nbd::kCmdRead;
    if (!reply(&error, &answered, read ? data : nullptr, read ? length : 0) || answered != handle) {
        return UINT32_MAX;
    }
    return error;
}

uint32_t NbdClient::callAfterAPause(uint16_t type, uint64_t offset, uint32_t length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return call(type, offset, length);
}

bool NbdClient::closedByServer(double seconds) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint8_t scrap[4096];
    while (mFd >= 0 && std::chrono::steady_clock::now() < end) {
        struct pollfd waitFor {
            mFd, POLLIN, 0
        };
        // Short polls let the loop notice its deadline. An end of stream and a receive error both
        // count as closed, while a descriptor that is already -1 gives false.
        if (::poll(&waitFor, 1, 50) > 0) {
            ssize_t const n = ::recv(mFd, scrap, sizeof scrap, 0);
            if (n <= 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace kovtest
