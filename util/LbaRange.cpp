/*
 * Narrows, compares and joins block ranges. All tests work on half-open bounds from GetEnd, and
 * IsSubset is IsSuperset with the operands exchanged, so the two cannot disagree.
 */
#include "util/LbaRange.h"

#include <algorithm>

#include "util/Assert.h"

LbaRange32& LbaRange32::operator=(LbaRange const& rhs) {
    if ((rhs.start >> 32) != 0) {
        reportBinaryAssertion("LogicalBlockAddressRange", 22, "operator=", "GetHlbaAsUintX(rhs.start >> 32)",
                              rhs.start >> 32, "asserted to be ", "==", "0", 0);
    }
    if ((rhs.numBlocks >> 32) != 0) {
        reportBinaryAssertion("LogicalBlockAddressRange", 23,
                              "operator=", "GetHlbaAsUintX(rhs.numBlocks >> 32)", rhs.numBlocks >> 32,
                              "asserted to be ", "==", "0", 0);
    }
    start = static_cast<uint32_t>(rhs.start);
    numBlocks = static_cast<uint32_t>(rhs.numBlocks);
    return *this;
}

bool LbaRange::Overlaps(LbaRange const& other) const {
    // The strict comparison with the end keeps neighbours apart: blocks 10 to 14 and 15 to 19
    // touch but do not overlap.
    return (other.start <= start && start < other.GetEnd()) ||
           (start <= other.start && other.start < GetEnd());
}

bool LbaRange::IsSuperset(LbaRange const& other) const {
    return start <= other.start && other.GetEnd() <= GetEnd() && !(*this == other);
}

bool LbaRange::IsSubset(LbaRange const& other) const {
    return other.IsSuperset(*this);
}

void LbaRange::Merge(LbaRange const& other) {
    // The end is taken before start changes, since GetEnd depends on start: 10 to 14 merged with 2
    // to 4 gives end 15, start 2 and 13 blocks.
    uint64_t end = std::max(GetEnd(), other.GetEnd());
    start = std::min(start, other.start);
    numBlocks = end - start;
}
