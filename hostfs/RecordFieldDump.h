// The one-field-per-line layout the host record dumps share: a label left-justified in its column,
// the value right-justified in the next, then a line end. Stateless.
#pragma once

#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

// The value is formatted first with the stream's base and case, so a value printed in several
// pieces (a GUID, a revision) fills its column as one.
template <class Value>
void dumpRecordField(std::ostream& out, char const* label, int labelWidth, Value const& value,
                     int valueWidth) {
    std::ostringstream text;
    text.flags(out.flags() & (std::ios::basefield | std::ios::uppercase));
    text << value;
    out << std::left << std::setw(labelWidth) << label << std::right << std::setw(valueWidth) << text.str()
        << '\n';
}

// The bytes of a text field up to its first zero, never past `size` bytes.
inline std::string boundedText(unsigned char const* field, std::size_t size) {
    std::size_t length = 0;
    while (length < size && field[length] != 0) {
        ++length;
    }
    return std::string(reinterpret_cast<char const*>(field), length);
}
