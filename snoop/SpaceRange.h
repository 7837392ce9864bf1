// What the space tables accept as a range of host blocks. A plain function; any task.
#pragma once

#include "util/LbaRange.h"

namespace spaceRange {

// A range with blocks whose end does not pass 2^64: one a host partition or a stored table can
// really name.
inline bool IsUsable(LbaRange const& range) {
    return range.numBlocks != 0 && range.GetEnd() > range.start;
}

}  // namespace spaceRange
