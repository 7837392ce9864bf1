// Auto-format's layouts: what each operation writes, in order, and the volumes and tables those
// writes make, checked with fsck.fat and sgdisk on sparse images laid from the writes. The LUN's
// own write path (the CAT) answers DiskPackNotLoaded until the host data path exists, so the
// operations themselves are run to their first failing write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "HostTables.h"
#include "HostVolumes.h"
#include "hostfs/AutoFormat.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionBootSector.h"
#include "support/Helpers.h"

using hosttables::ImageFile;
using hosttables::RunTool;
using hosttables::ViewAt;
using testing::ElementsAre;
using testing::HasSubstr;
using W = FormatLayout::Write;

namespace {

// Both constants are the highest address, not a block count; a LUN of this size has one block
// more, which matters wherever an image is sized.
constexpr uint64_t kLargeLun = 0xFFFFFF77;  // "maxlunsize" 2
constexpr uint64_t kSmallLun = 0x7FFFFF77;  // "maxlunsize" 1

uint32_t le32(uint8_t const* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool allZero(DataBuffer const& data) {
    // An empty buffer also counts as all zero, so the length has to be checked separately, as the
    // shape comparisons do.
    return std::all_of(data.pData, data.pData + data.length, [](uint8_t b) { return b == 0; });
}

// What a write is, in short: helper, first LBA, bytes per write, count.
struct Shape {
    FormatLayout::Helper helper;
    uint64_t lba;
    uint32_t bytes;
    unsigned long count;
    // ElementsAre compares shapes with this member-by-member equality, so a write that differs in
    // helper, address, size or count fails the match. The stream operator below lets a failed
    // match print the four values.
    bool operator==(Shape const&) const = default;
};
std::ostream& operator<<(std::ostream& out, Shape const& s) {
    return out << "{" << int(s.helper) << ", " << s.lba << ", " << s.bytes << ", " << s.count << "}";
}

std::vector<Shape> shapesOf(FormatLayout const& layout) {
    std::vector<Shape> shapes;
    for (W const& w : layout.Writes()) {
        // The contents of a write are left out here; tests that care about the bytes read them
        // from Writes() by index, which makes the order of writes part of what they rely on.
        shapes.push_back({w.helper, w.lba, w.data.length, w.count});
    }
    return shapes;
}

std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // A final newline adds no empty line, while an empty line in the middle is kept: "a\n\nb\n"
    // gives "a", "" and "b". A last line without a newline is taken to the end of the text.
    while (at < text.size()) {
        size_t const end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// What fsck.fat -n says of a volume beyond its version and summary lines and the two remarks the
// layouts call for: the backup boot sector left unwritten and the label kept in the root directory
// while the boot sector says "NO NAME". Each remark's lines are taken out; what is left is unexpected.
struct FsckReport {
    std::string summary;
    bool backupRemark = false;
    bool labelRemark = false;
    std::vector<std::string> unexpected;
};

FsckReport fsck(std::string const& image, char const* label) {
    // With -n the tool changes nothing, so the image can still be read back afterwards as the
    // layout left it.
    std::string const output = RunTool("fsck.fat -n " + image);
    FsckReport report;
    std::string const labelLine =
        std::string("There is no label in boot sector, but there is volume label '") + label +
        "' stored in root directory";
    // The backup remark is followed by detail lines of varying content, so they are recognised by
    // position: while this is set, indented lines and the "mostly harmless" line are dropped. The
    // first other line ends the block and is then judged on its own.
    bool inBackupBlock = false;
    for (std::string const& line : linesOf(output)) {
        if (line.rfind("fsck.fat ", 0) == 0 || line.empty() || line == "Leaving filesystem unchanged.") {
            continue;
        }
        if (line == "There are differences between boot sector and its backup.") {
            report.backupRemark = inBackupBlock = true;
            continue;
        }
        if (inBackupBlock && (line.rfind("This is mostly harmless.", 0) == 0 || line.rfind("  ", 0) == 0)) {
            continue;
        }
        inBackupBlock = false;
        // The label is part of the expected line, so a volume whose root directory holds another
        // name leaves labelRemark false and puts the tool's line among the unexpected ones.
        if (line == labelLine) {
            report.labelRemark = true;
        } else if (line == "  Auto-copying volume label from root directory to boot sector.") {
        } else if (line.rfind(image + ": ", 0) == 0) {
            // The summary line starts with the image path, a colon and a space; cutting those
            // leaves text such as "1 files, 1/67092394 clusters", which does not depend on where
            // the image lies.
            report.summary = line.substr(image.size() + 2);
        } else {
            report.unexpected.push_back(line);
        }
    }
    return report;
}

}  // namespace

class AutoFormatTest : public kovtest::BoxTest {
  protected:
    void TearDown() override {
        // Runs even when a failed assertion leaves a test early, so a highest LBA set by one test
        // does not reach the next.
        hosttables::ClearHighestLba();
        BoxTest::TearDown();
    }

    // Declared before mZeroBuffer, whose initializer reads the vector's size and address; members
    // are initialized in declaration order. The vector must not be resized afterwards, since the
    // buffer and the layouts made with it point into its 512 sectors.
    std::vector<uint8_t> mZeros = std::vector<uint8_t>(262144);
    DataBuffer mZeroBuffer{uint32_t(mZeros.size()), mZeros.data()};
};

TEST_F(AutoFormatTest, TheMbrOfOneFat32PartitionAndItsProtectiveForm) {
    // The partition takes one of two fixed lengths instead of following the LUN's size: a highest
    // LBA of 0xBFFFFFFF still gets the short one, 0xC0000000 the long one. The protective form has
    // type 0xEE and starts at LBA 1.
    struct Case {
        unsigned long lun;
        uint64_t highestLba;
        bool protective;
        uint8_t firstChs0, type;
        uint32_t first, sectors;
    } const cases[] = {
        {0, kLargeLun, false, 0x01, 0x0C, 63, 0xFFFFE9D6},
        {5, kSmallLun, false, 0x01, 0x0C, 63, 0x7FFFD56B},
        {3, 0xBFFFFFFF, false, 0x01, 0x0C, 63, 0x7FFFD56B},
        {3, 0xC0000000, false, 0x01, 0x0C, 63, 0xFFFFE9D6},
        {1, kLargeLun, true, 0x00, 0xEE, 1, 0xF7FFFFFF},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "LUN " << c.lun << " highest LBA " << c.highestLba);
        FormatLayout const layout = FormatLayout::PartitionTable(c.lun, c.highestLba, c.protective);
        ASSERT_THAT(shapesOf(layout), ElementsAre(Shape{FormatLayout::LunSectors, 0, 512, 1},
                                                  Shape{FormatLayout::LunSectors, 0, 512, 1}));
        EXPECT_TRUE(allZero(layout.Writes()[0].data)) << "LBA 0 is zeroed first";
        uint8_t const* const mbr = layout.Writes()[1].data.pData;
        // Entry 1 starts at byte 446: status, three CHS bytes for the start, the type, three for
        // the end. Head 1, sector 1, cylinder 0 is LBA 63 with 63 sectors per track; FE FF FF is
        // the usual filler for an end beyond what CHS can express.
        EXPECT_THAT(std::vector<uint8_t>(mbr + 446, mbr + 454),
                    ElementsAre(0x00, c.firstChs0, 0x01, 0x00, c.type, 0xFE, 0xFF, 0xFF));
        EXPECT_EQ(le32(mbr + 454), c.first);
        EXPECT_EQ(le32(mbr + 458), c.sectors);
        EXPECT_EQ(mbr[440], c.lun) << "the signature's low byte is the LUN";
        EXPECT_TRUE(std::all_of(mbr, mbr + 440, [](uint8_t b) { return b == 0; })) << "no boot program";
        EXPECT_TRUE(std::all_of(mbr + 444, mbr + 446, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(mbr + 462, mbr + 510, [](uint8_t b) { return b == 0; })) << "entries 2 to 4";
        EXPECT_EQ(mbr[510], 0x55);
        EXPECT_EQ(mbr[511], 0xAA);
    }
}

TEST_F(AutoFormatTest, Fat32OnBothLunSizesPassesFsck) {
    // The numbers hang together: FAT 1 is at 63 + 32 = 95, and with 0x7FF80 = 524160 sectors per
    // FAT, FAT 2 is at 524255 and the root at 1048415. Changing the FAT size moves both, along
    // with the cluster count.
    struct Case {
        uint64_t highestLba;
        uint32_t partitionSectors, fatSectors;
        uint64_t secondFat, root;
        uint32_t freeClusters;
        char const* summary;
    } const cases[] = {
        {kLargeLun, 0xFFFFE9D6, 0x7FF80, 524255, 1048415, 0x03FFBFA9, "1 files, 1/67092394 clusters"},
        {kSmallLun, 0x7FFFD56B, 0x3FFC0, 262175, 524255, 0x01FFDF56, "1 files, 1/33546071 clusters"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "highest LBA " << c.highestLba);
        FormatLayout const fat = FormatLayout::Fat32(c.highestLba, mZeroBuffer, "KOV");
        using H = FormatLayout;
        // T = 2F + 32 sectors zeroed from 63: T mod 512 single sectors, then whole zero buffers.
        uint64_t const t = 2ull * c.fatSectors + 32;
        // For the large LUN T is 1048352, which gives 288 single sectors and then 2047 buffers of
        // 512 sectors from LBA 351, ending just before the root at 1048415. The zeroing also
        // clears LBA 63, and the new boot sector comes after the FATs and root, so a format
        // stopped in between leaves no boot sector there.
        ASSERT_THAT(
            shapesOf(fat),
            ElementsAre(Shape{H::RepeatZeroUnit, 63, 512, t % 512},
                        Shape{H::RepeatZeroUnit, 63 + t % 512, 262144, t / 512},
                        Shape{H::LunDataBuffer, 95, 512, 1}, Shape{H::LunDataBuffer, c.secondFat, 512, 1},
                        Shape{H::LunSectors, c.root, 32768, 1}, Shape{H::LunSectors, 63, 512, 1},
                        Shape{H::LunSectors, 64, 512, 1}));
        EXPECT_EQ(fat.Writes()[1].data.pData, mZeros.data()) << "the caller's zero buffer, not a copy";
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(fat.Writes()[4].data.pData), 11), "KOV        ");
        uint8_t const* const fsInfo = fat.Writes()[6].data.pData;
        // One less than the cluster count in the summary, because the root directory occupies a
        // cluster: 67092394 - 1 = 0x03FFBFA9.
        EXPECT_EQ(le32(fsInfo + 488), c.freeClusters);
        // The hint for the next free cluster: numbering starts at 2, which the root takes.
        EXPECT_EQ(le32(fsInfo + 492), 3u);
        for (size_t i = 0; i < fat.Writes().size(); ++i) {
            EXPECT_EQ(fat.Writes()[i].passedOver, i == 6) << "only a failing FSInfo write is passed over";
        }

        REQUIRE_TOOL("fsck.fat", "dosfstools");
        // The image holds the partition alone, so LBA 63 of the LUN becomes its sector 0; the 63
        // passed on the next line makes that shift, and the boot sector is later read at 0.
        ImageFile image(c.partitionSectors);
        kovtest::LayWrites(fat, image, 63);
        FsckReport const report = fsck(image.Path(), "KOV");
        EXPECT_EQ(report.summary, c.summary);
        EXPECT_TRUE(report.backupRemark);
        EXPECT_TRUE(report.labelRemark);
        EXPECT_THAT(report.unexpected, ElementsAre());

        // The boot sector read back is a volume the model registers, with its data area at 63 + T.
        auto const boot = ViewAt<Fat32PartitionBootSector>(image, 0);
        EXPECT_TRUE(boot.IsFatTypeValid());
        EXPECT_EQ(boot.GetNumBlocksPerFat(), c.fatSectors);
        FilesystemManager& fs = FilesystemManager::GetInstance();
        ASSERT_TRUE(fs.AddFat32PartitionBootSector(0, 0, c.partitionSectors, boot));
        EXPECT_EQ(fs.GetFirstCluster(0, 0, 63), c.root);
        // The manager is a single shared instance, so the volume is taken out again before the
        // next case registers its own under the same numbers.
        fs.Remove(0, 0);
    }
}

TEST_F(AutoFormatTest, TheLabelIsItsFirstElevenCharacters) {
    struct Case {
        char const* label;
        char const* name;
    } const cases[] = {{"ABCD", "ABCD       "},
                       {"ELEVENCHARS", "ELEVENCHARS"},
                       {"TWELVECHARSX", "TWELVECHARS"},
                       {"", "           "}};
    for (Case const& c : cases) {
        FormatLayout const layout = FormatLayout::Fat32(kLargeLun, mZeroBuffer, c.label);
        uint8_t const* const root = layout.Writes()[4].data.pData;
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(root), 11), c.name) << c.label;
        // Attribute 0x08 marks the entry as a volume label rather than a file. The time and date
        // fields checked next are constants, so the same label gives the same bytes on every run.
        EXPECT_EQ(root[11], 0x08);
        EXPECT_EQ(root[22] | root[23] << 8, 0x5512);
        EXPECT_EQ(root[24] | root[25] << 8, 0x3683);
        // Zeros after the label entry matter beyond neatness: a first byte of zero in a directory
        // entry tells a FAT reader that no entries follow.
        EXPECT_TRUE(std::all_of(root + 26, root + 32768, [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(AutoFormatTest, TheGptVariantsPassSgdisk) {
    // The last usable block is 0xFFFFFF77 - 33 = 0xFFFFFF56, as 32 sectors of entries and a header
    // close the LUN. Windows stops 0x40000 blocks before it and Linux 8. Mac rounds the 0xFFFFFF2F
    // blocks from 40 onwards down to 0xFFFFFF28, which ends at 0xFFFFFF4F.
    struct Case {
        WhichOS os;
        uint64_t last;
        char const* code;
        char const* event;
    } const cases[] = {
        {WhichOS_Windows, 0xFFFBFF56, "0700",
         "Creation of Windows GPT partition SUCCESSFUL with max LBA = 0xffffff77 (~1.99TiB)"},
        {WhichOS_Linux, 0xFFFFFF4E, "0700",
         "Creation of Linux GPT partition SUCCESSFUL with max LBA = 0xffffff77 (~1.99TiB)"},
        {WhichOS_Mac, 0xFFFFFF4F, "AF00",
         "Creation of Mac GPT partition SUCCESSFUL with max LBA = 0xffffff77 (~1.99TiB)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        GptLayout const gpt(kLargeLun, c.os);
        ASSERT_EQ(gpt.GetBuildStatus(), StatusCode::Success);
        EXPECT_EQ(gpt.GetRecord().GetFirstBlockOfPartition(), 40u);
        // The last block belongs to the partition, hence the + 1.
        EXPECT_EQ(gpt.GetRecord().GetNumBlocksInPartition(), c.last - 40 + 1);
        using H = FormatLayout;
        // Both entry arrays are zeroed before anything is written. The primary header and entries
        // go to LBA 1 and 2; the backup is mirrored, with its entries in the 32 sectors before the
        // header on the last LBA.
        EXPECT_THAT(
            shapesOf(gpt.Layout()),
            ElementsAre(Shape{H::RepeatZeroUnit, 2, 512, 32},
                        Shape{H::RepeatZeroUnit, kLargeLun - 32, 512, 32}, Shape{H::LunSectors, 1, 512, 1},
                        Shape{H::LunSectors, 2, 16384, 1}, Shape{H::LunSectors, kLargeLun, 512, 1},
                        Shape{H::LunSectors, kLargeLun - 32, 16384, 1}));
        EXPECT_EQ(gpt.EventText(true), c.event);
        EXPECT_EQ(gpt.EventText(false),
                  "Creation of GPT partition FAILED with max LBA = 0xffffff77 (~1.99TiB)");

        REQUIRE_TOOL("sgdisk", "gdisk");
        ImageFile image(kLargeLun + 1);
        // The GPT layout starts at LBA 1 and does not write LBA 0, so the protective MBR has to be
        // laid separately for sgdisk to find a complete table.
        kovtest::LayWrites(FormatLayout::PartitionTable(0, kLargeLun, true), image, 0);
        kovtest::LayWrites(gpt.Layout(), image, 0);
        EXPECT_THAT(RunTool("sgdisk -v " + image.Path()), HasSubstr("No problems found"));
        std::string const table = RunTool("sgdisk -p " + image.Path());
        EXPECT_THAT(table, HasSubstr("First usable sector is 34, last usable sector is 4294967126"));
        // Ties the partition number, first and last block, type code and name to a single row of
        // the listing; the runs of spaces are matched loosely because the column widths vary.
        EXPECT_THAT(table, testing::ContainsRegex("1 +40 +" + std::to_string(c.last) + " .* " + c.code +
                                                  " +TYKEL GPT PARTITION"));
    }
}

TEST_F(AutoFormatTest, TheGptEntryOfSmallerLuns) {
    // Windows leaves 262,144 blocks free at the end, Linux 8; Mac takes a multiple of 8 blocks.
    EXPECT_EQ(GptLayout(0x1FFFFFFF, WhichOS_Windows).GetRecord().GetNumBlocksInPartition(),
              0x1FFFFFFFull - 33 - 0x40000 - 40 + 1);
    EXPECT_EQ(GptLayout(0x1FFFFFFF, WhichOS_Linux).GetRecord().GetNumBlocksInPartition(),
              0x1FFFFFFFull - 33 - 8 - 40 + 1);
    // With a highest LBA of 1033 the last usable block is 1000, so 961 blocks remain from 40 on,
    // and rounding down to a multiple of 8 gives 960.
    EXPECT_EQ(GptLayout(1033, WhichOS_Mac).GetRecord().GetNumBlocksInPartition(), 960u);
    // A death test matches only what the child process writes to stderr, so the child first points
    // stdout there to have the assertion text seen. The redirection ends with the child and leaves
    // this process's output alone.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            GptLayout(kLargeLun, WhichOS(3));
        },
        "Assertion failed: false");
}

TEST_F(AutoFormatTest, TheConsolesFixedImages) {
    // The "linux" style: an MBR without boot program or signature, and the mkdosfs boot sector.
    FormatLayout const linuxMbr = FormatLayout::LinuxPartitionTable();
    uint8_t const* const linux = linuxMbr.Writes()[0].data.pData;
    EXPECT_THAT(std::vector<uint8_t>(linux + 446, linux + 454),
                ElementsAre(0x00, 0x01, 0x01, 0x00, 0x0B, 0xFE, 0xFF, 0xFF));
    EXPECT_EQ(le32(linux + 454), 63u);
    // 63 + 0xFFFFFF39 is 0xFFFFFF78, so this partition runs through the last block of the large
    // LUN, unlike the FAT32 partition above, which ends earlier.
    EXPECT_EQ(le32(linux + 458), 0xFFFFFF39u);
    EXPECT_TRUE(std::all_of(linux, linux + 446, [](uint8_t b) { return b == 0; }));

    FormatLayout const mkdosfs = FormatLayout::MkDosFsImage();
    using H = FormatLayout;
    // The second FAT follows from the boot sector's FAT size checked below: 95 + 0x000FFE01 =
    // 1048160. No root directory is written, and nothing is zeroed.
    EXPECT_THAT(shapesOf(mkdosfs),
                ElementsAre(Shape{H::LunSectors, 63, 512, 1}, Shape{H::LunDataBuffer, 95, 512, 1},
                            Shape{H::LunDataBuffer, 1048160, 512, 1}));
    uint8_t const* const boot = mkdosfs.Writes()[0].data.pData;
    // The explicit length of 8 keeps the zero byte in the comparison; built from the literal
    // alone, the string would stop after seven characters.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(boot + 3), 8), std::string("mkdosfs\0", 8));
    EXPECT_EQ(le32(boot + 32), 0xFFFFFF38u);
    EXPECT_EQ(le32(boot + 36), 0x000FFE01u);
    EXPECT_EQ(le32(boot + 28), 0u) << "no hidden sectors";
    char const message[] =
        "This is not a bootable disk.  Please insert a bootable floppy and\r\npress any key to try again ... "
        "\r\n";
    // The text starts at byte 90, where a FAT32 boot sector's fields end and its code area begins.
    // The - 1 drops the array's terminator, and the next check covers the rest up to the 0x55 0xAA
    // position at 510.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(boot + 90), sizeof message - 1), message);
    EXPECT_TRUE(std::all_of(boot + 90 + sizeof message - 1, boot + 510, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(le32(mkdosfs.Writes()[1].data.pData + 4), 0xFFFFFFFFu);

    // The "2k3" style: the 32 GB MBR and volume, its FATs and root where its 34 reserved sectors put them.
    FormatLayout const mbr32 = FormatLayout::PartitionTable32G();
    uint8_t const* const mbr = mbr32.Writes()[0].data.pData;
    EXPECT_EQ(le32(mbr + 440), 0x9E7CE04Bu);
    EXPECT_EQ(le32(mbr + 458), 0x03E823B1u);
    FormatLayout const image32 = FormatLayout::Fat32Image32G();
    // 63 + 34 gives the first FAT at 97. The distance to the second, 16092 - 97 = 15995, is the
    // FAT size, and a further 15995 sectors lead to the root at 32087.
    EXPECT_THAT(shapesOf(image32),
                ElementsAre(Shape{H::LunSectors, 63, 512, 1}, Shape{H::LunSectors, 64, 512, 1},
                            Shape{H::LunDataBuffer, 97, 512, 1}, Shape{H::LunDataBuffer, 16092, 512, 1},
                            Shape{H::LunSectors, 32087, 512, 1}));
    // Unlike the computed FAT32 layout, a failing FSInfo write at LBA 64 is not passed over here,
    // so it ends the operation too.
    EXPECT_TRUE(std::none_of(image32.Writes().begin(), image32.Writes().end(),
                             [](W const& w) { return w.passedOver; }));

    REQUIRE_TOOL("fsck.fat", "dosfstools");
    ImageFile volume(0x03E823B1);
    // These five single-sector writes clear nothing around them, so the rest of the FATs that
    // fsck.fat reads is whatever the new image holds there.
    kovtest::LayWrites(image32, volume, 63);
    FsckReport const report = fsck(volume.Path(), "NEW VOLUME");
    EXPECT_EQ(report.summary, "1 files, 1/2047284 clusters");
    EXPECT_TRUE(report.backupRemark);
    EXPECT_TRUE(report.labelRemark);
    EXPECT_THAT(report.unexpected, ElementsAre());
}

// Without a loaded pack the CAT reaches no LUN: each operation ends at its first write, with its
// lines.
TEST_F(AutoFormatTest, AFailingWriteEndsTheFormatWithItsStatus) {
    // Gives the LUN a size, so the operations can work out their layouts and get as far as a
    // write.
    hosttables::SetHighestLba(kLargeLun);
    // The expected lines show how far each operation got. The MBR fails without a line of its own;
    // FAT32 prints the zeroing helper's line and then its caller's; GPT stops at the protective
    // MBR, before any of its own sectors.
    struct Case {
        char const* what;
        std::function<StatusCode()> format;
        char const* lines;
    } const cases[] = {
        {"MBR", [] { return CreatePartitionTable(0, false); }, ""},
        {"FAT32", [&] { return FormatFAT32(0, mZeroBuffer, "KOV"); },
         "AutoFormat: RepeatWriteZeroUnit: Error writing Zeroes\n"
         "AutoFormat: FormatFAT32: Error zeroing beginning of FAT32 fs with sector writes\n"},
        {"GPT", [] { return CreatePartitionGPT(0, WhichOS_Windows); },
         "AutoFormat: CreatePartitionGPT: Error from protective MBR creation\n"},
        {"2k3 volume", [] { return Create32GFat32Image(0); },
         "AutoFormat: FormatFAT32: Error writing first sector\n"},
        {"linux volume", [] { return CreateMkDosFsImage(0); },
         "AutoFormat: FormatFAT32: Error writing first sector\n"},
    };
    for (Case const& c : cases) {
        testing::internal::CaptureStdout();
        StatusCode const status = c.format();
        // Capturing ends before the expectations run, so their failure messages reach the real
        // output. It must also end before the next case, since gtest allows one stdout capture at
        // a time.
        std::string const lines = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, StatusCode::DiskPackNotLoaded) << c.what;
        EXPECT_EQ(lines, c.lines) << c.what;
    }
    // With the size gone as well, the same status must come back from an operation whose table
    // does not depend on the LUN's size.
    hosttables::ClearHighestLba();
    EXPECT_EQ(CreateLinuxPartitionTable(0), StatusCode::DiskPackNotLoaded) << "no pack: nothing to write";
}
