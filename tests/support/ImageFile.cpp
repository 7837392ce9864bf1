/*
 * Backs a test's block device with a sparse file that is reopened for each access, addressed in
 * 512-byte blocks. LayWrites goes through a format layout in order and sends its data to the file
 * through Write. It remembers which blocks received data, so a zero write touches the file only
 * where it overlaps them.
 */
#include "support/ImageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "hostfs/AutoFormat.h"
#include "support/Helpers.h"

namespace kovtest {

namespace {

// True for an empty buffer too; LayWrites then lays nothing, as its range has no blocks.
bool allZero(DataBuffer const& data) {
    return std::all_of(data.pData, data.pData + data.length, [](uint8_t b) { return b == 0; });
}

}  // namespace

ImageFile::ImageFile(uint64_t sectors) : mDir(makeTempDir("hostfs")), mPath(mDir + "/disk.img") {
    int const fd = ::open(mPath.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << mPath;
    EXPECT_EQ(::ftruncate(fd, off_t(sectors * 512)), 0);
    ::close(fd);
}

ImageFile::~ImageFile() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::filesystem::remove_all(mDir, ignored);
}

ImageFile::Sector ImageFile::Read(uint64_t lba) const {
    Sector sector{};
    int const fd = ::open(mPath.c_str(), O_RDONLY);
    if (fd >= 0) {
        // A short read at the file's end passes, since only -1 fails the check; the bytes not read
        // keep the zeros the sector started with.
        EXPECT_GE(::pread(fd, sector.data(), sector.size(), off_t(lba * 512)), 0);
        ::close(fd);
    }
    return sector;
}

std::vector<uint8_t> ImageFile::ReadBytes(uint64_t lba, size_t sectors) const {
    std::vector<uint8_t> bytes(sectors * 512);
    int const fd = ::open(mPath.c_str(), O_RDONLY);
    if (fd >= 0) {
        EXPECT_GE(::pread(fd, bytes.data(), bytes.size(), off_t(lba * 512)), 0);
        ::close(fd);
    }
    return bytes;
}

void ImageFile::Write(uint64_t lba, void const* bytes, size_t length) {
    int const fd = ::open(mPath.c_str(), O_WRONLY);
    // ASSERT returns from this function, so pwrite and close never get a bad descriptor.
    ASSERT_GE(fd, 0) << mPath;
    EXPECT_EQ(::pwrite(fd, bytes, length, off_t(lba * 512)), ssize_t(length));
    ::close(fd);
}

void LayWrites(FormatLayout const& layout, ImageFile& image, uint64_t base) {
    std::map<uint64_t, uint64_t> written;  // first block -> end, of data laid so far
    for (FormatLayout::Write const& w : layout.Writes()) {
        bool const zero = allZero(w.data);
        uint64_t const blocks = w.data.length / 512;
        // A repeated unit is laid `count` times end to end: 4096 bytes at block 100 with count 3
        // start at 100, 108 and 116.
        unsigned long const count = w.helper == FormatLayout::RepeatZeroUnit ? w.count : 1;
        for (unsigned long i = 0; i < count; ++i) {
            uint64_t const lba = w.lba + i * blocks;
            // The subtraction of `base` below is unsigned and would wrap for a smaller lba.
            if (lba < base) {
                continue;
            }
            if (!zero) {
                image.Write(lba - base, w.data.pData, w.data.length);
                written[lba] = lba + blocks;
                continue;
            }
            for (auto [first, end] : written) {
                // The overlap of two half-open ranges: data in 100 to 108 and zeros over 104 to
                // 120 give 104 to 108, so four blocks are cleared.
                uint64_t const from = std::max(first, lba), to = std::min(end, lba + blocks);
                if (from < to) {
                    std::vector<uint8_t> const zeros((to - from) * 512);
                    image.Write(from - base, zeros.data(), zeros.size());
                }
            }
        }
    }
}

}  // namespace kovtest
