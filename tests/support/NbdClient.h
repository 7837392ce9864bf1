// A raw NBD client for the tests of the NBD server: it speaks the fixed newstyle handshake, the
// options and the transmission phase byte by byte, so that tests can send what a real client
// never would (unaligned or oversized requests, bad magic, random bytes). Reads and writes wait at
// most a few seconds; every call answers false once the connection is gone. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/NbdWire.h"

namespace kovtest {

namespace nbd = nbdwire;

class NbdClient {
  public:
    struct OptionReply {
        uint32_t option = 0;
        uint32_t type = 0;
        std::vector<uint8_t> data;
    };
    struct Export {
        uint64_t size = 0;
        uint16_t flags = 0;
        uint32_t minimum = 0, preferred = 0, maximum = 0;  // block sizes, 0 when not told
        std::string refusal;                               // an error reply's text
    };

    NbdClient() = default;
    NbdClient(const NbdClient&) = delete;
    NbdClient& operator=(const NbdClient&) = delete;
    ~NbdClient();

    // nbd.sock in the box, or 127.0.0.1:port.
    bool connectUnix(const std::string& box);
    bool connectTcp(int port);
    void close();
    // How long a read of the server's answer may wait (20 s unless set).
    void setWaitSeconds(int seconds) { mWaitMs = seconds * 1000; }

    // Reads the server's greeting (its flags in *serverFlags) and answers with the client flags.
    bool handshake(uint32_t clientFlags = 3, uint16_t* serverFlags = nullptr);
    bool sendOption(uint32_t option, const std::vector<uint8_t>& data);
    bool readOptionReply(OptionReply* reply);
    // NBD_OPT_LIST: the export names (false on an error reply or a broken stream).
    bool list(std::vector<std::string>* names);
    // NBD_OPT_INFO or NBD_OPT_GO of `name` (asking for the block sizes): the final reply's type in
    // *final (kRepAck when it went), the export's details (or the refusal's text) as told.
    bool info(uint32_t option, const std::string& name, Export* shown, uint32_t* final);
    // Connects to the box's nbd.sock and negotiates to the transmission phase of `name`; false when
    // it did not get there.
    bool open(const std::string& box, const std::string& name, Export* shown = nullptr);

    // One request; a write's payload follows when given.
    bool request(uint16_t type, uint16_t flags, uint64_t handle, uint64_t offset, uint32_t length,
                 const std::vector<uint8_t>* payload = nullptr);
    // One simple reply: its error and handle, then `dataBytes` of data when the error is 0.
    bool reply(uint32_t* error, uint64_t* handle, std::vector<uint8_t>* data = nullptr,
               uint32_t dataBytes = 0);
    // A request and its reply; the error (UINT32_MAX when the connection broke).
    uint32_t call(uint16_t type, uint64_t offset, uint32_t length, std::vector<uint8_t>* data = nullptr,
                  uint16_t flags = 0);
    // call() after a host's pause: the server, which looks at least every 100 ms, has seen the
    // socket idle since its last reply, so it knows this request came after that reply.
    uint32_t callAfterAPause(uint16_t type, uint64_t offset, uint32_t length);

    bool sendRaw(const void* bytes, size_t size);
    // Whether the server ends the connection within `seconds` (reading and dropping what comes).
    bool closedByServer(double seconds);

  private:
    bool readAll(void* buffer, size_t size);
    bool writeAll(const void* buffer, size_t size);

    int mFd = -1;
    int mWaitMs = 20000;
    uint64_t mNextHandle = 1;
};

}  // namespace kovtest
