/*
 * An option's data is measured before it is read, and the caller's struct is filled only once the
 * input has passed. decodeRequest takes whatever fields follow a right magic; requestRefusal
 * judges them afterwards.
 */
#include "platform/NbdParse.h"

#include "platform/NbdWire.h"

namespace nbdparse {

using namespace nbdwire;

const char* decodeInfoRequest(const std::vector<uint8_t>& data, InfoRequest* out) {
    if (data.size() < 6) {
        return "request too short";
    }
    uint32_t const nameBytes = get32(data.data());
    // Compared by subtraction, which the size check above keeps from wrapping; it leaves room for
    // the count read next.
    if (nameBytes > data.size() - 6) {
        return "name longer than the request";
    }
    uint16_t const infos = get16(data.data() + 4 + nameBytes);
    // The exact fit keeps the loop below in bounds: "lun0" with one information type takes 6 + 4 +
    // 2 = 12 bytes.
    if (data.size() != 6 + size_t(nameBytes) + 2 * size_t(infos)) {
        return "information requests do not fill the request";
    }
    out->name.assign(data.begin() + 4, data.begin() + 4 + nameBytes);
    out->infos.clear();
    for (uint16_t i = 0; i < infos; ++i) {
        out->infos.push_back(get16(data.data() + 6 + nameBytes + 2 * i));
    }
    return nullptr;
}

bool decodeRequest(const uint8_t* header, Request* out) {
    if (get32(header) != kRequestMagic) {
        return false;
    }
    out->flags = get16(header + 4);
    out->type = get16(header + 6);
    out->handle = get64(header + 8);
    out->offset = get64(header + 16);
    out->length = get32(header + 24);
    return true;
}

uint32_t requestRefusal(const Request& r, uint64_t exportBytes) {
    bool const dataRequest = r.type == kCmdRead || r.type == kCmdWrite || r.type == kCmdWriteZeroes;
    uint16_t const allowed = r.type == kCmdWrite         ? kCmdFlagFua
                             : r.type == kCmdWriteZeroes ? uint16_t(kCmdFlagFua | kCmdFlagNoHole)
                                                         : 0;
    // The offset is tested first so that the subtraction cannot wrap: in a 4096-byte export,
    // offset 3584 takes length 512 but not 1024.
    bool const inRange = r.length > 0 && r.offset % kBlockBytes == 0 && r.length % kBlockBytes == 0 &&
                         r.offset <= exportBytes && r.length <= exportBytes - r.offset;
    if (!(dataRequest || r.type == kCmdFlush) || (r.flags & ~allowed) != 0 || (dataRequest && !inRange)) {
        return kEinval;
    }
    bool const carriesData = r.type == kCmdRead || r.type == kCmdWrite;  // WRITE_ZEROES carries none
    // A 64 MiB WRITE_ZEROES inside the export passes; a READ that long gets kEoverflow.
    return carriesData && r.length > kLargestPayload ? kEoverflow : 0;
}

}  // namespace nbdparse
