// The 8-bit tick stamped into every CAT entry that changes. Its clock (the scavenger's ticker) runs
// above the CAT and registers its reader from a static constructor; the tick is 0 while none is.
#pragma once

#include <cstdint>

using ChangeTickReader = uint8_t (*)();

void RegisterChangeTickReader(ChangeTickReader reader);
uint8_t CurrentChangeTick();

// Registers its reader when built (a static object of the clock's file).
struct ChangeTickRegistration {
    explicit ChangeTickRegistration(ChangeTickReader reader) { RegisterChangeTickReader(reader); }
};
