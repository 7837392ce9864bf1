// Small file helpers for the kernel side's files in the box. Internal to the platform.
#pragma once

#include <string>

namespace platform {

// The whole file; false when it cannot be read.
bool readFile(const std::string& path, std::string& out);
// Replaces the file through a temporary file of the caller's own and rename, synced; false on
// failure. Writers at the same moment each replace it whole.
bool writeFileAtomic(const std::string& path, const std::string& data);
// Creates the directory and its parents (mode 0700); false on failure.
bool makeDirs(const std::string& path);
// Removes a tree (for tests' temporary boxes); false on failure.
bool removeTree(const std::string& path);

}  // namespace platform
