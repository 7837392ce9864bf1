// A 16-byte globally unique identifier in the form a host disk stores it (GPT type and unique ids,
// the ext2/ext3 volume id): groups 1 to 3 little-endian, group 4 big-endian, group 5 in text order.
// The object is the on-disk image. A plain value: no state beyond its bytes, no lock.
#pragma once

#include <cstdint>
#include <iosfwd>

class Guid {
  public:
    // Writes nothing: the owner fills the bytes (a record view zeroes or reads its sector).
    Guid() {}
    // The value of the text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hexadecimal digits of
    // either case). Text of any other shape gives the all-zero value; nothing past the text's
    // terminating zero is read.
    explicit Guid(char const* text);

    // Overwrites the value with a new one made from the wall clock, the runtime's unseeded
    // pseudo-random generator and the time base; it carries no version or variant marks.
    void Generate();

    bool IsNull() const;

    // The text form, lower-case digits unless the stream asks for upper case; the stream's format
    // is restored afterwards.
    void Dump(std::ostream& out) const;

    friend bool operator==(Guid const& lhs, Guid const& rhs);

  private:
    uint8_t mBytes[16];
};

static_assert(sizeof(Guid) == 16 && alignof(Guid) == 1);

std::ostream& operator<<(std::ostream& out, Guid const& guid);
