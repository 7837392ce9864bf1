// The NBD server's decoding of what a client sends, apart from the socket: an NBD_OPT_INFO or
// NBD_OPT_GO request's data and a transmission request's header, and whether a request keeps to the
// server's limits for an export. Plain functions of bytes; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nbdparse {

constexpr uint32_t kBlockBytes = 512;
constexpr uint32_t kLargestPayload = 32u << 20;  // a READ's reply or a WRITE's data
constexpr size_t kRequestHeaderBytes = 28;

// An NBD_OPT_INFO or NBD_OPT_GO request: the export's name and the information asked for.
struct InfoRequest {
    std::string name;
    std::vector<uint16_t> infos;
};

// Decodes the option's data into `out`: nullptr, or the error text the client is told.
const char* decodeInfoRequest(const std::vector<uint8_t>& data, InfoRequest* out);

struct Request {
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t handle = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};

// Decodes a request header of kRequestHeaderBytes: false when its magic is wrong.
bool decodeRequest(const uint8_t* header, Request* out);

// The answer a request gets before it is served on an export of `exportBytes`: 0 when the server
// takes it (a READ, WRITE, WRITE_ZEROES or FLUSH with only the flags its command takes; one that
// touches data aligned and inside the export), kEinval when it is malformed, kEoverflow when it is
// well formed but carries more data (either way) than the server takes at once.
uint32_t requestRefusal(const Request& request, uint64_t exportBytes);

}  // namespace nbdparse
