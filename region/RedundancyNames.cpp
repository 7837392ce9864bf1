#include "region/RedundancyNames.h"

#include <atomic>
#include <ostream>

namespace {
// Constant-initialised, so a decoder registered from any static constructor is kept.
constinit std::atomic<RedundancyNames::Decode> registered{nullptr};
}  // namespace

RedundancyNames::RedundancyNames(Decode decode) {
    registered.store(decode);
}

void RedundancyNames::Write(std::ostream& out, uint32_t type) {
    if (Decode const decode = registered.load(); decode != nullptr) {
        decode(out, type);
    } else {
        out << type;
    }
}
