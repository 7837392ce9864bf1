// Making a box: the directory that holds everything the hardware would hold (disk images and their
// identities, the physical state, the kernel side's files, the NVRAM files, the flash folder).
// Used by `kovbox create` and by the tests' fixture. Not thread-safe for one directory.
#pragma once

#include <cstdint>
#include <string>

namespace box {

constexpr int kSlots = 4;
// A new disk's size when none is given: large enough for a pack's fixed overheads, and sparse.
constexpr uint64_t kDefaultDiskBytes = 32ull << 30;
constexpr uint64_t kNvramDramBytes = 10u << 20;
constexpr uint64_t kNvramPsramBytes = 2u << 20;
constexpr size_t kRebootReasonBytes = 256;

// Paths inside a box.
std::string slotImage(const std::string& dir, int slot);                  // slotN.img
std::string slotIdent(const std::string& dir, int slot);                  // slotN.ident
std::string statePath(const std::string& dir);                            // state
std::string kernelFile(const std::string& dir, const std::string& name);  // kernel/NAME

// Creates the box `dir` (which must not exist, or be empty) with `disks` sparse images of
// `diskBytes` each (a multiple of 512) in slots 0.., unique serials, zeroed NVRAM files and the
// kernel side's files. False with `error` set on failure.
bool create(const std::string& dir, int disks, uint64_t diskBytes, std::string* error);

// Parses a size such as "2G", "512M", "64K" or "1048576"; false for a bad text or a size that is
// not a positive multiple of 512.
bool parseSize(const std::string& text, uint64_t* bytes);

}  // namespace box
