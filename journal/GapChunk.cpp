#include "journal/GapChunk.h"

#include <atomic>

namespace {
// Constant-initialised, so a reader registered from any static constructor is kept.
constinit std::atomic<GapChunkReader> registered{nullptr};
}  // namespace

GapChunkRegistration::GapChunkRegistration(GapChunkReader reader) {
    registered.store(reader);
}

uint32_t GapChunkSectors() {
    GapChunkReader const reader = registered.load();
    return reader == nullptr ? 0 : reader();
}
