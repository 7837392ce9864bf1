/*
 * Turns status codes into text and asserts on codes that had to be Success. The name table is
 * generated from KOV_STATUS_CODES; nameOf searches it for the stream operator, which Dump reuses
 * to build its string.
 */
#include "util/StatusCode.h"

#include "util/Assert.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>

namespace {

struct NamedCode {
    uint32_t value;
    char const* name;
};

constexpr std::array kNamedCodes = {
#define KOV_STATUS_CODE_ENTRY(name, value) NamedCode{value, #name},
    KOV_STATUS_CODES(KOV_STATUS_CODE_ENTRY)
#undef KOV_STATUS_CODE_ENTRY
};

static_assert(kNamedCodes.size() == 92);
// The binary search in nameOf needs ascending values, so a code listed out of order stops the
// build here.
static_assert(std::is_sorted(kNamedCodes.begin(), kNamedCodes.end(),
                             [](NamedCode a, NamedCode b) { return a.value < b.value; }));

// The name of a code, or null for a number that is none.
char const* nameOf(uint32_t value) {
    // Finds the first entry not below value: 0x020 lands on FailedRegion (0x100), which does not
    // match, so the answer is null.
    auto it = std::lower_bound(kNamedCodes.begin(), kNamedCodes.end(), value,
                               [](NamedCode entry, uint32_t v) { return entry.value < v; });
    return it != kNamedCodes.end() && it->value == value ? it->name : nullptr;
}

}  // namespace

std::string StatusCode::Dump() const {
    std::ostringstream text;
    text << *this;
    return text.str();
}

std::ostream& operator<<(std::ostream& os, StatusCode const& code) {
    uint32_t value = code.GetCode();
    if (char const* name = nameOf(value)) {
        return os << "StatusCode::" << name;
    }
    return os << "*** ERROR - UNKNOWN STATUSCODE (" << static_cast<int32_t>(value) << ") ***";
}

void mustSucceed(StatusCode status, char const* file, int line, char const* function) {
    if (status != StatusCode::Success) {
        reportBinaryAssertion(file, line, function, "status", status.GetCode(), "asserted to be ",
                              "==", "StatusCode::Success", StatusCode::Success);
    }
}
