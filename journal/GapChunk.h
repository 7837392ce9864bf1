// The chunk size, in sectors, that a range cache's extended gaps keep to: the CAT's chunk, read
// through the reader the CAT registers from a static constructor. 0 (no extension) while none is
// registered or no CAT is loaded.
#pragma once

#include <cstdint>

using GapChunkReader = uint32_t (*)();

uint32_t GapChunkSectors();

// Registers its reader when built (a static object of the CAT's file).
struct GapChunkRegistration {
    explicit GapChunkRegistration(GapChunkReader reader);
};
