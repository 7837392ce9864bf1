#include "journal/J2AddressDecoder.h"

#include <atomic>

namespace {
// Constant-initialised, so a decoder registered from any static constructor is kept.
constinit std::atomic<J2AddressDecoder::Decode> registered{nullptr};
}  // namespace

J2AddressDecoder::J2AddressDecoder(Decode decode) {
    registered.store(decode);
}

void J2AddressDecoder::Run(std::ostream& out, uint16_t drive, uint32_t lba) {
    if (Decode const decode = registered.load(); decode != nullptr) {
        decode(out, drive, lba);
    }
}
