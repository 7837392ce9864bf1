// The journal image as it lies in NVRAM: a freshly built one read byte by byte at the offsets of
// its format, in both copies, and the same image again after a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JournalFixture.h"
#include "journal/NVRam.h"

namespace {

using ImageTest = JournalTest;

uint32_t le32(unsigned char const* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
uint16_t le16(unsigned char const* at) {
    return uint16_t(at[0] | at[1] << 8);
}

TEST_F(ImageTest, AFreshImageLiesAtTheOffsetsOfItsFormatInBothCopiesAndSurvivesARestart) {
    ASSERT_EQ(j2->psramCopy(), static_cast<unsigned char*>(GetNVRAMRegionStart(1)) + 0x40)
        << "the image is the battery-backed region's first partition";
    auto check = [&](unsigned char const* image) {
        EXPECT_EQ(std::vector<unsigned char>(image, image + 4),
                  (std::vector<unsigned char>{0x42, 0x30, 0x32, 0x4A}));
        EXPECT_EQ(le16(image + 4), 4u);
        for (unsigned i = 0; i < 4; ++i) {
            SCOPED_TRACE("disk header " + std::to_string(i));
            unsigned char const* header = image + 6 + 86 * i;
            EXPECT_EQ(le32(header), 0x4A323042u);
            DiskIdentifier const* present = DiskManager::GetInstance()->GetDiskWWN(uint16_t(i));
            EXPECT_EQ(std::memcmp(header + 4, present, 68), 0) << "bound to the disk in its slot";
            EXPECT_EQ(le16(header + 72), i);   // diskNum
            EXPECT_EQ(le16(header + 74), 1u);  // valid: the disk is present
            EXPECT_EQ(le16(header + 76), 1u);  // clean
            EXPECT_EQ(le32(header + 78), 0x400 + i * 0x6A380);
            EXPECT_EQ(le32(header + 82), 0x4800 + i * 0x6A380);
            EXPECT_EQ(le16(image + 0x400 + i * 0x6A380), 0u) << "an empty chain";
        }
    };
    check(j2->dramCopy());
    check(j2->psramCopy());
    EXPECT_EQ(j2->diskHeader(1).journalette, 0x400u + 0x6A380) << "read through the packed record";
    EXPECT_TRUE(copiesEqual());

    // A first set in an empty journalette starts at the control area's start and its data at
    // sector 34 of it.
    uint32_t const id = commitWrites({{2, 10, 3}}, 1);
    unsigned char const* head = j2->dramCopy() + 0x400 + 2 * 0x6A380;
    EXPECT_EQ(le16(head), 0x4A32u);
    EXPECT_EQ(le32(head + 2), id);
    EXPECT_EQ(le16(head + 6), 1u);
    EXPECT_EQ(le32(head + 16), 10u);
    EXPECT_EQ(le16(head + 20), 34u);
    EXPECT_EQ(le16(head + 22), 3u);
    EXPECT_EQ(std::memcmp(head + 34 * 512, pattern(1, 3).data(), 3 * 512), 0);
    EXPECT_TRUE(copiesEqual());

    restart(true);
    EXPECT_EQ(disk(2, 10, 3), pattern(1, 3)) << "the start replayed the set";
    check(j2->psramCopy());
    EXPECT_TRUE(copiesEqual());
}

}  // namespace
