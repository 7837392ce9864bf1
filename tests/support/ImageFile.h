// LUN images for tests: a sparse image file of a given size in its own temporary directory, the
// system tools that check what is written into one (fsck.fat, sfdisk, sgdisk, ...), and the writes
// of an auto-format layout laid into an image as the LUN would hold them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Tools.h"

class FormatLayout;

namespace kovtest {

// A sparse image file of `sectors` blocks in a new temporary directory, removed with the object.
class ImageFile {
  public:
    using Sector = std::array<uint8_t, 512>;

    explicit ImageFile(uint64_t sectors);
    ~ImageFile();
    ImageFile(ImageFile const&) = delete;
    ImageFile& operator=(ImageFile const&) = delete;

    std::string const& Path() const { return mPath; }
    Sector Read(uint64_t lba) const;
    // `sectors` blocks from `lba`; zeros past the file's end.
    std::vector<uint8_t> ReadBytes(uint64_t lba, size_t sectors) const;
    void Write(uint64_t lba, void const* bytes, size_t length);
    std::function<Sector(uint64_t)> Source() const {
        return [this](uint64_t lba) { return Read(lba); };
    }

  private:
    std::string mDir;
    std::string mPath;
};

// Lays the layout's writes into the image as the LUN would hold them, the image's block 0 being the
// LUN's block `base` (writes below it are not laid). A zero write over blocks nothing was written
// to yet leaves them as the sparse image has them.
void LayWrites(FormatLayout const& layout, ImageFile& image, uint64_t base);

}  // namespace kovtest

// Skips the test when a tool is missing: CI installs them (scripts/test.sh).
#define REQUIRE_TOOL(tool, package) KOV_REQUIRE_TOOL(tool, package)
