// The NBD server's decoding of a client's bytes (platform/NbdParse.h), played as the server reads
// them: the client's flags, options until NBD_OPT_GO (NBD_OPT_INFO and NBD_OPT_GO data decoded),
// then request headers, a WRITE's payload skipped. A decoded request or option keeps to what the
// server relies on; nothing reads past the bytes given.
#include "FuzzInput.h"
#include "platform/NbdParse.h"
#include "platform/NbdWire.h"

using namespace nbdwire;

namespace {

constexpr uint32_t kOptionDataLimit = 4096;
constexpr uint64_t kExportBytes = 64ull << 20;

// The next `count` bytes in a heap block of exactly that size; false when the input ends first.
bool take(uint8_t const*& at, size_t& left, size_t count, std::vector<uint8_t>& out) {
    if (count > left) {
        return false;
    }
    out.assign(at, at + count);
    at += count;
    left -= count;
    return true;
}

// Options until NBD_OPT_GO chose an export: true when it did.
bool negotiate(uint8_t const*& at, size_t& left) {
    std::vector<uint8_t> bytes;
    if (!take(at, left, 4, bytes)) {
        return false;
    }
    for (;;) {
        if (!take(at, left, 16, bytes) || get64(bytes.data()) != kOptMagic) {
            return false;
        }
        uint32_t const option = get32(bytes.data() + 8);
        uint32_t const length = get32(bytes.data() + 12);
        if (length > kOptionDataLimit || !take(at, left, length, bytes)) {
            return false;
        }
        if (option == kOptAbort || option == kOptExportName) {
            return false;
        }
        if (option != kOptInfo && option != kOptGo) {
            continue;
        }
        nbdparse::InfoRequest request;
        if (nbdparse::decodeInfoRequest(bytes, &request) == nullptr) {
            FUZZ_CHECK(bytes.size() == 6 + request.name.size() + 2 * request.infos.size());
            if (option == kOptGo) {
                return true;
            }
        }
    }
}

void transmit(uint8_t const*& at, size_t& left) {
    std::vector<uint8_t> header;
    while (take(at, left, nbdparse::kRequestHeaderBytes, header)) {
        // A heap copy of exactly the header: the decoder reads no further.
        std::unique_ptr<uint8_t[]> const exact(new uint8_t[header.size()]);
        std::memcpy(exact.get(), header.data(), header.size());
        nbdparse::Request request;
        if (!nbdparse::decodeRequest(exact.get(), &request)) {
            return;
        }
        if (request.type == kCmdDisc) {
            return;
        }
        for (uint64_t exportBytes : {kExportBytes, uint64_t(0), ~uint64_t(0) & ~uint64_t(511)}) {
            if (nbdparse::requestRefusal(request, exportBytes) != 0) {
                continue;
            }
            FUZZ_CHECK(request.type == kCmdRead || request.type == kCmdWrite ||
                       request.type == kCmdWriteZeroes || request.type == kCmdFlush);
            if (request.type != kCmdFlush) {
                FUZZ_CHECK(request.length > 0 && request.length % 512 == 0 && request.offset % 512 == 0);
                FUZZ_CHECK(request.offset <= exportBytes && request.length <= exportBytes - request.offset);
                FUZZ_CHECK(request.type == kCmdWriteZeroes || request.length <= nbdparse::kLargestPayload);
            }
        }
        if (request.type == kCmdWrite) {
            size_t const payload = std::min<size_t>(request.length, left);
            at += payload;
            left -= payload;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    uint8_t const* at = data;
    size_t left = size;
    if (negotiate(at, left)) {
        transmit(at, left);
    }
    return 0;
}
