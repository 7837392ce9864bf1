#include "cat/ChangeTick.h"

#include <atomic>

namespace {
// Constant-initialised, so a reader registered from any static constructor is kept.
constinit std::atomic<ChangeTickReader> reader{nullptr};
}  // namespace

void RegisterChangeTickReader(ChangeTickReader r) {
    reader.store(r);
}

uint8_t CurrentChangeTick() {
    ChangeTickReader const r = reader.load();
    return r == nullptr ? 0 : r();
}
