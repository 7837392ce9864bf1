/*
 * Keeps a drive's model, revision and serial number in fixed-width fields that need no terminator.
 * Initialise pads the fields with NUL bytes, which lets equality compare raw bytes; the accessors
 * and the stream operator find the end of the text again through textLength.
 */
#include "disk/DiskIdentifier.h"

#include <cstring>
#include <ostream>

namespace {

void fill(char* field, size_t width, std::string const& text) {
    // A text as long as the field fills it completely and leaves no NUL: 8 characters in the
    // 8-byte revision give n = 8 and a memset of 0 bytes.
    size_t n = text.size() < width ? text.size() : width;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, width - n);
}

// The field's text: up to its first NUL or its width.
size_t textLength(char const* field, size_t width) {
    void const* nul = std::memchr(field, '\0', width);
    return nul ? size_t(static_cast<char const*>(nul) - field) : width;
}

// The buffer needs width + 1 bytes, because a full field is copied whole and terminated behind it.
char const* copyOut(char* buffer, char const* field, size_t width) {
    size_t n = textLength(field, width);
    std::memcpy(buffer, field, n);
    buffer[n] = '\0';
    return buffer;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void printField(std::ostream& os, char const* field, size_t width) {
    size_t n = textLength(field, width);
    for (size_t i = 0; i < n; ++i) {
        if (!isBlank(field[i])) {
            os << field[i];
        }
    }
}

}  // namespace

void DiskIdentifier::Reset() {
    std::memset(mModel, 0, sizeof mModel);
    std::memset(mRevision, 0, sizeof mRevision);
    std::memset(mSerial, 0, sizeof mSerial);
}

void DiskIdentifier::Initialise(std::string const& model, std::string const& revision,
                                std::string const& serial) {
    fill(mModel, kModelChars, model);
    fill(mRevision, kRevisionChars, revision);
    fill(mSerial, kSerialChars, serial);
}

char const* DiskIdentifier::GetModelString() const {
    // One buffer per thread and accessor, so model, revision and serial can be used in one
    // expression.
    static thread_local char buffer[kModelChars + 1];
    return copyOut(buffer, mModel, kModelChars);
}

char const* DiskIdentifier::GetRevisionString() const {
    static thread_local char buffer[kRevisionChars + 1];
    return copyOut(buffer, mRevision, kRevisionChars);
}

char const* DiskIdentifier::GetSerialNumString() const {
    static thread_local char buffer[kSerialChars + 1];
    return copyOut(buffer, mSerial, kSerialChars);
}

bool operator==(DiskIdentifier const& a, DiskIdentifier const& b) {
    // Comparing the whole object relies on there being no padding: 40 + 8 + 20 = 68, as the header
    // asserts.
    return std::memcmp(&a, &b, sizeof(DiskIdentifier)) == 0;
}

std::ostream& operator<<(std::ostream& os, DiskIdentifier const& id) {
    printField(os, id.mSerial, DiskIdentifier::kSerialChars);
    os << ' ';
    printField(os, id.mModel, DiskIdentifier::kModelChars);
    os << ' ';
    printField(os, id.mRevision, DiskIdentifier::kRevisionChars);
    return os;
}
