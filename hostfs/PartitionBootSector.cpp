#include "hostfs/PartitionBootSector.h"

void const* MemStr(void const* buffer, char const* text, unsigned length) {
    if (buffer == nullptr || text == nullptr || text[0] == '\0') {
        return nullptr;
    }
    auto const* bytes = static_cast<unsigned char const*>(buffer);
    auto const* wanted = reinterpret_cast<unsigned char const*>(text);
    unsigned spent = 0;
    for (unsigned start = 0; spent < length; ++start, ++spent) {
        if (bytes[start] != wanted[0]) {
            continue;
        }
        for (unsigned matched = 1;; ++matched) {
            if (wanted[matched] == '\0') {
                return bytes + start;
            }
            unsigned const at = start + matched;
            if (at >= length || bytes[at] == 0 || bytes[at] != wanted[matched]) {
                break;
            }
            if (++spent >= length) {
                return nullptr;
            }
        }
    }
    return nullptr;
}

bool NtfsPartitionBootSector::AreWarningMsgsPresent() const {
    return MemStr(mImage, "NTLDR is compressed", sizeof mImage) != nullptr;
}
