// The identity of one physical disk: model, firmware revision and serial number as the drive
// reports them, 68 raw bytes. A plain value: copied, assigned and compared as bytes (the fill
// after each field's text counts). The string accessors return the calling task's own buffers.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

class DiskIdentifier {
  public:
    static constexpr size_t kModelChars = 40;
    static constexpr size_t kRevisionChars = 8;
    static constexpr size_t kSerialChars = 20;

    // Leaves the bytes as they are: every owner calls Reset or assigns a value before use.
    DiskIdentifier() {}
    DiskIdentifier(DiskIdentifier const&) = default;
    DiskIdentifier& operator=(DiskIdentifier const&) = default;

    // All 68 bytes zero: the identity of no disk.
    void Reset();
    // Each string up to its end or the field's width (longer ones are cut), NUL bytes after it.
    void Initialise(std::string const& model, std::string const& revision, std::string const& serial);

    // The field up to its first NUL or its width, terminated, in a buffer of the calling task that
    // the next call of the same accessor (for any identity) overwrites.
    char const* GetModelString() const;
    char const* GetRevisionString() const;
    char const* GetSerialNumString() const;

    friend bool operator==(DiskIdentifier const& a, DiskIdentifier const& b);
    friend bool operator!=(DiskIdentifier const& a, DiskIdentifier const& b) { return !(a == b); }
    // Serial, a blank, model, a blank, revision; white space inside the fields left out.
    friend std::ostream& operator<<(std::ostream& os, DiskIdentifier const& id);

  private:
    char mModel[kModelChars];
    char mRevision[kRevisionChars];
    char mSerial[kSerialChars];
};

// Layout, bytes (each field the drive's text, NUL bytes after it):
//   offset  size  field      meaning
//        0    40  mModel     model
//       40     8  mRevision  firmware revision
//       48    20  mSerial    serial number
static_assert(sizeof(DiskIdentifier) == 68);
