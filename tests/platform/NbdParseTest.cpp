// The NBD server's decoding of option data and request headers apart from the socket: the edges of
// an NBD_OPT_INFO/GO request's lengths and of a request's range against the export.
#include <gtest/gtest.h>

#include "platform/NbdParse.h"
#include "platform/NbdWire.h"

using namespace nbdwire;

namespace {

// nameBytes and infos are the counts written into the data, independent of the name and list
// really appended, so a test can make them disagree. An honest "lun0" with two requests takes 4 +
// 4 + 2 + 2 * 2 = 14 bytes.
std::vector<uint8_t> infoData(uint32_t nameBytes, std::string const& name, uint16_t infos,
                              std::vector<uint16_t> const& asked) {
    std::vector<uint8_t> data;
    put32(data, nameBytes);
    data.insert(data.end(), name.begin(), name.end());
    put16(data, infos);
    for (uint16_t a : asked) {
        put16(data, a);
    }
    return data;
}

}  // namespace

TEST(NbdParse, InfoRequestsDecodeOnlyWhenTheirLengthsFillTheData) {
    // Five bytes are one short of the smallest request, a 4-byte length and a 2-byte count. The
    // length 0xFFFFFFFF is there for its overflow: adding 4 to it in 32 bits gives 3, which would
    // seem to fit. The last two cases state one information request too many or too few.
    struct Case {
        std::vector<uint8_t> data;
        char const* error;
    } const cases[] = {
        {infoData(4, "lun0", 2, {kInfoName, kInfoBlockSize}), nullptr},
        {infoData(0, "", 0, {}), nullptr},
        {{0, 0, 0, 0, 0}, "request too short"},
        {infoData(5, "lun0", 0, {}), "name longer than the request"},
        {infoData(0xFFFFFFFF, "lun0", 0, {}), "name longer than the request"},
        {infoData(4, "lun0", 3, {kInfoName}), "information requests do not fill the request"},
        {infoData(4, "lun0", 0, {kInfoName}), "information requests do not fill the request"},
    };
    for (Case const& c : cases) {
        nbdparse::InfoRequest request;
        char const* const error = nbdparse::decodeInfoRequest(c.data, &request);
        EXPECT_STREQ(error, c.error) << c.data.size();
        if (error == nullptr) {
            // Accepted data has no byte left over: the two fixed fields, the name, and two bytes
            // per information request.
            EXPECT_EQ(c.data.size(), 6 + request.name.size() + 2 * request.infos.size());
        }
    }
    nbdparse::InfoRequest request;
    // The type 9 comes back as it was asked; decoding does not filter the list.
    ASSERT_EQ(nbdparse::decodeInfoRequest(infoData(4, "lun0", 2, {kInfoName, 9}), &request), nullptr);
    EXPECT_EQ(request.name, "lun0");
    EXPECT_EQ(request.infos, (std::vector<uint16_t>{kInfoName, 9}));
}

TEST(NbdParse, RequestsAreServedOnlyAlignedInsideTheExportWithTheirOwnFlags) {
    constexpr uint64_t kExport = 1 << 20;
    // A read at kExport - 512 ends exactly at the export's end and is served, while one that
    // starts at the end is refused. In the wrapping case 2^64 - 512 plus 1,024 comes to 512, which
    // would look like a place inside the export if only the sum were compared.
    struct Case {
        uint16_t type, flags;
        uint64_t offset;
        uint32_t length;
        bool valid;
    } const cases[] = {
        {kCmdRead, 0, 0, 512, true},
        {kCmdRead, 0, kExport - 512, 512, true},
        {kCmdRead, 0, kExport, 512, false},
        {kCmdRead, 0, ~uint64_t(0) & ~uint64_t(511), 1024, false},  // the end wraps
        {kCmdRead, 0, 0, 0, false},
        {kCmdRead, 0, 1, 512, false},
        {kCmdRead, 0, 0, 513, false},
        {kCmdRead, kCmdFlagFua, 0, 512, false},
        {kCmdWrite, kCmdFlagFua, 0, 512, true},
        {kCmdWrite, kCmdFlagNoHole, 0, 512, false},
        {kCmdWriteZeroes, kCmdFlagFua | kCmdFlagNoHole, 0, 512, true},
        {kCmdFlush, 0, 12345, 7, true},  // a FLUSH's range means nothing
        {kCmdFlush, kCmdFlagFua, 0, 0, false},
        {kCmdTrim, 0, 0, 512, false},
        {kCmdBlockStatus, 0, 0, 512, false},
    };
    for (Case const& c : cases) {
        nbdparse::Request r;
        r.type = c.type;
        r.flags = c.flags;
        r.offset = c.offset;
        r.length = c.length;
        // 0 means that the request may be served; anything else is the error for the client.
        EXPECT_EQ(nbdparse::requestRefusal(r, kExport), c.valid ? 0u : kEinval)
            << "type " << c.type << " flags " << c.flags << " at " << c.offset << " of " << c.length;
    }
    // A payload above what the server takes at once is told so; WRITE_ZEROES carries none.
    nbdparse::Request big;
    for (uint16_t type : {kCmdWrite, kCmdRead}) {
        big.type = type;
        // Adding a whole block keeps the length aligned, and the export of 2^40 bytes leaves room
        // for it, so the size alone is the reason for the refusal.
        big.length = nbdparse::kLargestPayload + 512;
        EXPECT_EQ(nbdparse::requestRefusal(big, uint64_t(1) << 40), kEoverflow) << type;
    }
    // Type is all that changes; the same length now passes.
    big.type = kCmdWriteZeroes;
    EXPECT_EQ(nbdparse::requestRefusal(big, uint64_t(1) << 40), 0u);
}

TEST(NbdParse, RequestHeadersDecodeBigEndianAfterTheirMagic) {
    // The fields in wire order take 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes, with the flags ahead of the
    // type.
    std::vector<uint8_t> header;
    put32(header, kRequestMagic);
    put16(header, kCmdFlagFua);
    put16(header, kCmdWrite);
    // Eight different bytes, so a handle decoded in the wrong byte order cannot pass.
    put64(header, 0x0102030405060708);
    put64(header, 4096);
    put32(header, 1024);
    ASSERT_EQ(header.size(), nbdparse::kRequestHeaderBytes);
    nbdparse::Request r;
    ASSERT_TRUE(nbdparse::decodeRequest(header.data(), &r));
    EXPECT_EQ(r.flags, kCmdFlagFua);
    EXPECT_EQ(r.type, kCmdWrite);
    EXPECT_EQ(r.handle, 0x0102030405060708u);
    EXPECT_EQ(r.offset, 4096u);
    EXPECT_EQ(r.length, 1024u);
    // One flipped bit in the last byte of the magic is enough for the header to be refused.
    header[3] ^= 1;
    EXPECT_FALSE(nbdparse::decodeRequest(header.data(), &r));
}
