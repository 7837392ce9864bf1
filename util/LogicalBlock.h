// One 512-byte host block, the unit in which host data is read for parsing: a vector of them serves
// as a read buffer, and a pointer to one may stand for several consecutive blocks. A plain value.
#pragma once

#include <cstdint>

struct LogicalBlock {
    static constexpr unsigned long StandardSize = 512;

    uint8_t bytes[StandardSize];
};

static_assert(sizeof(LogicalBlock) == LogicalBlock::StandardSize && alignof(LogicalBlock) == 1);
