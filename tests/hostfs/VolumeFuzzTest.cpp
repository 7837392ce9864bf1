// Seeded random mutations of host volume metadata, from tool-made volumes where the tools are
// installed and from hand-made ones always: boot sectors, HFS+ headers, ext2 superblocks with
// their descriptor tables, MFT records, and map blocks under parsers of random geometry. Each view
// lives in a heap block of exactly its size, so the sanitizers see any read past the bytes; nothing
// asserts, every refusal is a value, and every range answered lies inside its partition.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "HostVolumes.h"
#include "cat/ClusterScavengerTraces.h"
#include "hostfs/BitmapBlockParser.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/FatBlockParser.h"

using hosttables::ImageFile;
using hosttables::ViewOf;
using hostvolumes::DataAttribute;
using hostvolumes::FileNameAttribute;
using hostvolumes::MakeDescriptorTable;
using hostvolumes::MakeExt2SuperBlock;
using hostvolumes::MakeFat32Sector;
using hostvolumes::MakeHfsHeader;
using hostvolumes::MakeNtfsSector;
using hostvolumes::MakeRecord;
using hostvolumes::OtherAttribute;

namespace {

// The MFT test runs twice this many rounds. Each test seeds its own generator with a constant, so
// a failing round comes back on the next run.
constexpr int kRounds = 1500;

// A seed: the bytes of a view, and the little-endian (or big-endian) fields worth hitting.
struct Field {
    // Both count bytes, the offset from the start of the view. Mutate writes there without a
    // bounds check, so offset + width must stay within the seed's bytes, and Edge gives at most 8
    // bytes.
    size_t offset, width;
};
// With no fields listed, Mutate changes stray bytes alone.
struct Seed {
    std::vector<uint8_t> bytes;
    std::vector<Field> fields;
};

// The test's single source of random numbers. Adding or removing a draw anywhere shifts every
// later value in that test, so a failure seen before may then move to another round or vanish.
class Mutator {
  public:
    explicit Mutator(uint64_t seed) : mRng(seed) {}

    // Plain modulo on mt19937_64, whose output the standard fixes, gives the same numbers with any
    // library, which the standard distributions do not promise. Zero is answered without a draw,
    // so callers may pass a computed bound that can be 0.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : mRng() % n; }
    bool OneIn(uint64_t n) { return Below(n) == 0; }

    // A value that hits edges: 0, 1, all ones, a power of two or one off it, or anything.
    uint64_t Edge(size_t width) {
        // Shifting a 64-bit value by 64 is undefined, so 8 bytes take their own branch. Width 2
        // gives 0xFFFF.
        uint64_t const all = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
        // Six equally likely ways; the default stands for the draw of 5.
        switch (Below(6)) {
            case 0:
                return 0;
            case 1:
                return 1;
            case 2:
                return all;
            case 3:
                return (1ull << Below(8 * width)) & all;
            case 4:
                // The draw of 0 to 2 lands one below, on, or one above the power: for width 1 and
                // bit 7 that is 127, 128 or 129.
                return ((1ull << Below(8 * width)) - 1 + Below(3)) & all;
            default:
                return mRng() & all;
        }
    }

    // A copy of the seed with a few fields set to edge values and a few bytes changed.
    std::vector<uint8_t> Mutate(Seed const& seed, bool bigEndian = false) {
        // The seed itself stays as it was, since later rounds start from it again.
        std::vector<uint8_t> bytes = seed.bytes;
        // One to three writes. The same field can be drawn twice, and then the last value stands.
        for (uint64_t n = 1 + Below(3); n > 0 && !seed.fields.empty(); --n) {
            Field const& field = seed.fields[Below(seed.fields.size())];
            if (bigEndian) {
                // HFS+ stores its numbers big-endian; written the other way round, a small edge
                // such as 1 would reach the parser as a huge number.
                hosttables::PutBe(bytes.data() + field.offset, field.width, Edge(field.width));
            } else {
                hosttables::PutLe(bytes.data() + field.offset, field.width, Edge(field.width));
            }
        }
        // None to three stray bytes, written after the fields, so they may also damage an edge
        // value just placed. The seed must hold at least one byte, because an index is drawn from
        // its size.
        for (uint64_t n = Below(4); n > 0; --n) {
            bytes[Below(bytes.size())] = uint8_t(mRng());
        }
        return bytes;
    }

  private:
    std::mt19937_64 mRng;
};

// The view over a heap block of exactly its size.
template <class View>
std::unique_ptr<View> heapView(std::vector<uint8_t> const& bytes) {
    auto view = std::make_unique<View>();
    // Copies the view's size, whatever the vector's, so the vector must hold at least sizeof(View)
    // bytes; any beyond that are dropped.
    std::memcpy(view->Address(), bytes.data(), sizeof(View));
    return view;
}

// Copies at once, which lets callers pass a pointer into a temporary: that lives until the end of
// the full expression, after the copy is made.
std::vector<uint8_t> bytesOf(void const* view, size_t size) {
    auto const* bytes = static_cast<uint8_t const*>(view);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// An empty list passes, being the form a refusal takes. GetEnd() is one past the last block, so it
// may equal first + blocks. Callers keep that sum below 2^64; a wrapped one would fail good
// ranges.
void expectInside(LbaRangesList const& ranges, uint64_t first, uint64_t blocks, size_t most) {
    EXPECT_LE(ranges.size(), most);
    for (LbaRange const& range : ranges) {
        EXPECT_GE(range.start, first);
        EXPECT_LE(range.GetEnd(), first + blocks);
    }
}

// Seeds from the tools, when they are installed.
struct ToolSeeds {
    std::vector<Seed> fat, ntfs, record, hfs, ext2;
    // Runs parallel to ext2: table i was read through superblock i, so the two must grow together.
    std::vector<std::vector<uint8_t>> ext2Tables;
};

// A kind whose tool is missing keeps an empty list, and the tests then run on the made seed alone.
// Fields stay empty here because VolumeFuzz::seeds fills them in.
ToolSeeds makeToolSeeds() {
    ToolSeeds seeds;
    std::vector<Field> const noFields;
    if (hosttables::HaveTool("mkfs.fat")) {
        ImageFile image(65536);
        // The type is forced, as the tool would otherwise choose one by the volume's size, and
        // 65536 sectors are just 32 MiB.
        hostvolumes::Tool("mkfs.fat -F 32 " + image.Path());
        seeds.fat.push_back({image.ReadBytes(0, 1), noFields});
    }
    if (hosttables::HaveTool("mkfs.ntfs")) {
        ImageFile image(65536);
        hostvolumes::Tool("mkfs.ntfs -F -f -q -p 2048 " + image.Path());
        seeds.ntfs.push_back({image.ReadBytes(0, 1), noFields});
        auto const boot = hosttables::ViewAt<NtfsPartitionBootSector>(image, 0);
        // `$Bitmap` is MFT record 6, and a record of 1024 bytes takes 2 blocks, so it begins 6 * 2
        // = 12 blocks after the MFT.
        seeds.record.push_back({image.ReadBytes(boot.GetStartingBlockForMFT() + 12, 2), noFields});
    }
    if (hosttables::HaveTool("xorriso")) {
        ImageFile image(1);
        hostvolumes::Tool("mkdir " + image.Path() + ".t && echo x > " + image.Path() +
                          ".t/x && xorriso -as mkisofs " + "-hfsplus -apm-block-size 512 -o " + image.Path() +
                          " " + image.Path() + ".t");
        // The Apple partition map starts at block 1, and with 512-byte map blocks it has one entry
        // per sector. The entry's type string is at byte 48.
        for (uint64_t lba = 1; lba < 8; ++lba) {
            std::vector<uint8_t> const entry = image.ReadBytes(lba, 1);
            if (std::string(reinterpret_cast<char const*>(entry.data()) + 48) == "Apple_HFS") {
                // The partition's first block, big-endian at bytes 8 to 11. The top byte is
                // widened before its shift, since 24 places could run into the sign bit of an int.
                uint64_t const first =
                    (uint64_t(entry[8]) << 24) | (entry[9] << 16) | (entry[10] << 8) | entry[11];
                // An HFS+ volume header lies 1024 bytes into its volume, hence 2 sectors on.
                seeds.hfs.push_back({image.ReadBytes(first + 2, 1), noFields});
            }
        }
    }
    if (hosttables::HaveTool("mke2fs")) {
        // Two shapes on 64 MiB: 65536 blocks of 1 KiB, and 16384 blocks of 4 KiB which, at 8192 a
        // group, make two groups.
        for (char const* options : {"-t ext2 -b 1024", "-t ext3 -b 4096 -g 8192"}) {
            ImageFile image(131072);
            hostvolumes::Tool("mke2fs -q -F -E lazy_itable_init=1 " + std::string(options) + " " +
                              image.Path());
            // The superblock lies at byte 1024 whatever the block size, which is sector 2.
            auto const superBlock = hosttables::ViewAt<Ext2SuperBlock>(image, 2);
            seeds.ext2.push_back({image.ReadBytes(2, 1), noFields});
            // Found through the unmutated superblock. The volume begins at sector 0 of the image,
            // so its block offsets serve as image sectors.
            seeds.ext2Tables.push_back(
                image.ReadBytes(superBlock.GetBlockOffsetOfGdt(), superBlock.GetNumBlocksInGdt()));
        }
    }
    return seeds;
}

}  // namespace

// Runs the tools once for the whole suite and shares their seeds, which the tests read without
// changing. Around each test it turns error tracing off and then puts back the value it found,
// because the flag is global and other tests capture traces.
class VolumeFuzz : public testing::Test {
  protected:
    static void SetUpTestSuite() { sTools = new ToolSeeds(makeToolSeeds()); }
    static void TearDownTestSuite() {
        delete sTools;
        sTools = nullptr;
    }
    // The refusals' lines are left out; the traced paths have their own tests.
    void SetUp() override {
        mError = csTraceAllError.IsTracing();
        csTraceAllError.SetTracing(false);
    }
    void TearDown() override { csTraceAllError.SetTracing(mError); }

    // The seeds of a kind: the hand-made one, then the tools'; all with the kind's fields.
    static std::vector<Seed> seeds(std::vector<Seed> const& tools, Seed const& made) {
        // The made seed must stay at index 0: the ext2 test puts its own descriptor table at the
        // front of the tables to match.
        std::vector<Seed> all{made};
        all.insert(all.end(), tools.begin(), tools.end());
        for (Seed& seed : all) {
            // Tool seeds arrive without fields and take the made seed's offsets, which hold
            // wherever the format fixes its layout.
            seed.fields = made.fields;
        }
        return all;
    }

    static inline ToolSeeds* sTools = nullptr;
    bool mError = false;
};

TEST_F(VolumeFuzz, BootSectorsAndHfsHeaders) {
    Mutator m(0x5EED0001);
    // Byte offsets in the FAT32 boot sector: sectors per cluster, reserved sectors, number of
    // FATs, sectors per FAT, the type string and the end signature.
    std::vector<Seed> const fat =
        seeds(sTools->fat, {bytesOf(MakeFat32Sector(8, 32, 2, 0x7FF80).data(), 512),
                            {{13, 1}, {14, 2}, {16, 1}, {36, 4}, {82, 8}, {510, 2}}});
    // The NTFS fields are the OEM name, sectors per cluster, the MFT's first cluster and the end
    // signature.
    std::vector<Seed> const ntfs = seeds(
        sTools->ntfs, {bytesOf(MakeNtfsSector(8, 786432).data(), 512), {{3, 8}, {13, 1}, {48, 8}, {510, 2}}});
    // Signature, block size and total blocks, then start and count of the allocation file's first
    // three extents. Offset 184 is the start of the eighth and last extent, so the far end of the
    // walk is hit too.
    std::vector<Seed> const hfs = seeds(
        sTools->hfs,
        {bytesOf(MakeHfsHeader(4096, 1000000, {{1, 31}, {40, 2}, {90, 1}}).Address(), 512),
         {{0, 2}, {40, 4}, {44, 4}, {128, 4}, {132, 4}, {136, 4}, {140, 4}, {144, 4}, {148, 4}, {184, 4}}});
    // Printing reads many fields, so the stream operators run on the damaged views as well; the
    // text itself is not looked at.
    std::ostringstream sink;
    for (int round = 0; round < kRounds; ++round) {
        uint64_t const first = m.OneIn(4) ? 0 : m.Below(1ull << 33);
        // The shift of 1 to 63 keeps an edge value below 2^63, so first + blocks cannot wrap. It
        // can also leave 0, an empty partition.
        uint64_t const blocks = m.OneIn(4) ? m.Edge(8) >> (1 + m.Below(63)) : 1 + m.Below(1ull << 32);

        auto const fatSector = heapView<Fat32PartitionBootSector>(m.Mutate(fat[m.Below(fat.size())]));
        if (fatSector->IsGeometryValid(blocks)) {
            unsigned const spc = fatSector->GetNumBlocksPerCluster();
            // A power of two has no bit in common with the number below it: 8 & 7 is 0, while 12 &
            // 11 is 8.
            EXPECT_TRUE(spc != 0 && spc <= 128 && (spc & (spc - 1)) == 0);
            EXPECT_LT(fatSector->GetBlockOffsetOfFirstCluster(), blocks);
        }
        // This call and the next are made even when the geometry was refused; their answers are
        // ignored, and what counts is that they return.
        fatSector->IsFatTypeValid();
        fatSector->GetFirstLbaOfFat(first, unsigned(m.Below(3)));
        sink << *fatSector;

        auto const ntfsSector = heapView<NtfsPartitionBootSector>(m.Mutate(ntfs[m.Below(ntfs.size())]));
        if (ntfsSector->IsGeometryValid()) {
            unsigned const spc = ntfsSector->GetNumBlocksPerCluster();
            EXPECT_TRUE(spc != 0 && spc <= 128 && (spc & (spc - 1)) == 0);
        }
        ntfsSector->IsFormatted();
        ntfsSector->AreWarningMsgsPresent();
        sink << *ntfsSector;

        auto const header = heapView<HfsPlusVolumeHeader>(m.Mutate(hfs[m.Below(hfs.size())], true));
        header->IsFormatted();
        LbaRangesList const ranges = header->GetBlocksOfBitmap(0, first, blocks);
        // A fork's descriptor holds eight extents, and each gives at most one range.
        expectInside(ranges, first, blocks, 8);
        // One way only: a valid geometry may still give no ranges, for example when its extents
        // were damaged.
        EXPECT_TRUE(ranges.empty() || header->IsGeometryValid());
        sink << *header;
    }
}

TEST_F(VolumeFuzz, MftRecords) {
    Mutator m(0x5EED0002);
    std::vector<uint8_t> runs;
    for (int i = 0; i < 12; ++i) {
        // Header 0x21 means one length byte and two offset bytes: 8 clusters, 0x1000 + 0x100 * i
        // clusters on from the previous run's start. Twelve runs of 4 bytes make 48 bytes.
        runs.insert(runs.end(), {0x21, 0x08, 0x00, uint8_t(0x10 + i)});
    }
    BitmapRecord made = MakeRecord({OtherAttribute(0x10, 0x60), FileNameAttribute("$Bitmap"),
                                    OtherAttribute(0x50, 0x80), DataAttribute(runs)});
    // The record header's offset of the first attribute, and its count of bytes in use.
    std::vector<Field> fields = {{0x14, 2}, {0x18, 2}};
    // Where the four attributes of the made record begin; change the list given to MakeRecord and
    // these must follow. The fields in each are type, length, non-resident flag, value length,
    // value offset and run-list offset.
    for (size_t attribute : {0x38, 0x98, 0x100, 0x180}) {
        fields.insert(fields.end(), {{attribute, 4},
                                     {attribute + 4, 4},
                                     {attribute + 8, 1},
                                     {attribute + 16, 4},
                                     {attribute + 20, 2},
                                     {attribute + 32, 2}});
    }
    // The made run list fills 0x1C0 to 0x1EF. A step of 3 over runs of 4 bytes falls in turn on
    // headers, lengths and offset bytes.
    for (size_t at = 0x1C0; at < 0x1F0; at += 3) {
        fields.push_back({at, 1});
    }
    // The offsets fit the made record. In a tool's record they may fall on other bytes, but still
    // within its 1024.
    std::vector<Seed> const records = seeds(sTools->record, {bytesOf(made.Address(), 1024), fields});
    for (int round = 0; round < kRounds * 2; ++round) {
        auto const record = heapView<BitmapRecord>(m.Mutate(records[m.Below(records.size())]));
        record->IsBitmapRecord();
        uint64_t const first = m.Below(1ull << 40);
        uint64_t const blocks = m.OneIn(3) ? m.Edge(8) >> 1 : m.Below(1ull << 24);
        // Cluster sizes are 1 to 128 blocks, and first + blocks stays below 2^64 by the bounds on
        // both draws.
        expectInside(record->GetBlocksOfBitmap(1ul << m.Below(8), first, blocks), first, blocks, 20);
    }
}

TEST_F(VolumeFuzz, Ext2SuperBlocksAndDescriptorTables) {
    Mutator m(0x5EED0003);
    // One bitmap block number for each of the six groups of 32768 blocks in the superblock made
    // below.
    std::vector<uint8_t> const madeTable = MakeDescriptorTable({2, 32770, 65536, 98306, 131072, 163842});
    std::vector<Seed> superBlocks =
        seeds(sTools->ext2, {bytesOf(MakeExt2SuperBlock({6 * 32768, 0, 2, 32768, 0}).Address(), 512),
                             {{4, 4}, {20, 4}, {24, 4}, {32, 4}, {96, 4}, {206, 2}}});
    std::vector<std::vector<uint8_t>> tables = sTools->ext2Tables;
    // In front, where seeds() put the made superblock, so that one index picks a superblock and
    // its own table.
    tables.insert(tables.begin(), madeTable);
    std::vector<LogicalBlock> data(3);
    for (int round = 0; round < kRounds; ++round) {
        size_t const which = m.Below(superBlocks.size());
        auto const superBlock = heapView<Ext2SuperBlock>(m.Mutate(superBlocks[which]));
        Seed tableSeed{tables[which], {}};
        // Descriptors are 32 bytes and begin with the block number of the group's block bitmap. At
        // most the first 16 are aimed at, and at + 4 keeps the field inside a short table.
        for (size_t at = 0; at + 4 <= tableSeed.bytes.size() && at < 32 * 16; at += 32) {
            tableSeed.fields.push_back({at, 4});
        }
        std::vector<uint8_t> const table = m.Mutate(tableSeed);
        // The table in a heap block of exactly the sectors said to be there.
        unsigned long const sectors = m.Below(table.size() / 512 + 2);
        std::unique_ptr<uint8_t[]> const held(new uint8_t[sectors * 512 + 1]);
        // The smaller of the two sizes is copied, so neither the source nor the block is overrun.
        std::memcpy(held.get(), table.data(), std::min<size_t>(table.size(), sectors * 512));
        uint64_t const start = m.OneIn(4) ? 0 : m.Below(1ull << 32);
        uint64_t const blocks = m.OneIn(4) ? m.Edge(8) >> 8 : m.Below(1ull << 24);
        Ext2BitmapLocator const locator(1, start, blocks, *superBlock, held.get(), sectors);
        if (m.OneIn(50)) {
            Ext2BitmapLocator(1, start, blocks, *superBlock);  // through the LUN accessor
        }
        EXPECT_TRUE(locator.GetBackupGroups().empty() || superBlock->IsGeometryValid());
        superBlock->GetNumBlocksInBitmap();
        superBlock->GetNumAllocBlocksInBackupSpace();

        for (int probe = 0; probe < 8; ++probe) {
            // Up to 15 past the bitmap's last block, so indexes with no answer are asked for too.
            unsigned long const index = m.Below(superBlock->GetNumBlocksInBitmap() + 16);
            uint64_t const lba = locator.GetLba(index);
            // Where a block has an address, the address must lead back to the same index. The
            // check is limited to valid geometry, since without it the mapping has no meaning.
            if (lba != AllocBlockParser::NoLba && superBlock->IsGeometryValid()) {
                EXPECT_EQ(locator.GetBlockOffset(lba), index);
                EXPECT_TRUE(locator.IsBitmapLba(lba));
            }
            LbaRange const range(start + m.Below(1ull << 26), m.Below(4096));
            LbaRange out(0, 0);
            // A hit must be a non-empty part of the range asked about.
            if (locator.IsBitmap(range, out)) {
                EXPECT_GE(out.start, range.start);
                EXPECT_LE(out.GetEnd(), range.GetEnd());
                EXPECT_GT(out.numBlocks, 0u);
            }
        }
        // The parser is tried under accepted superblocks alone. It is given the locator, and both
        // live just for this round.
        if (superBlock->IsGeometryValid()) {
            Ext2BitmapBlockParser parser;
            parser.SetParamsForLbaCalculation(start, superBlock->GetNumBlocksInAllocBlock(), locator);
            parser.SetAllocBlockAddr(locator.GetLba(0), data.data(), 1 + m.Below(3));
            parser.GetFirstLBAFromBlock(locator.GetLba(m.Below(64)));
            // A bitmap block of 512 bytes has 4096 bits, so the unit may lie in any of three
            // blocks, more than may have been set above.
            parser.GetLBAFromBlockAndAun(start + m.Below(1ull << 20), unsigned(m.Below(3 * 4096)));
        }
    }
}

TEST_F(VolumeFuzz, MapBlocksUnderParsersOfRandomGeometry) {
    Mutator m(0x5EED0004);
    // The parsers outlive the rounds, so each round sets geometry and blocks anew before asking
    // anything; what is left from the round before must not show.
    NtfsBitmapBlockParser ntfs;
    HfsPlusBitmapBlockParser hfs;
    Fat32BlockParser fat;
    for (int round = 0; round < kRounds; ++round) {
        // The map blocks given, in a heap block of exactly their size.
        unsigned long const count = 1 + m.Below(3);
        std::unique_ptr<LogicalBlock[]> const blocks(new LogicalBlock[count]);
        // A third of the bytes are 0, a third 0xFF and a third random, so long runs across byte
        // and block edges occur beside ragged ones.
        for (unsigned long i = 0; i < count * 512; ++i) {
            (&blocks[0].bytes[0])[i] = m.OneIn(3) ? 0 : m.OneIn(2) ? 0xFF : uint8_t(m.Below(256));
        }
        LbaRangesList map;
        uint64_t lba = m.Below(1ull << 40);
        // One to four ranges in rising order. Each is at most 299 long and the next starts at
        // least 300 on, so they do not overlap; some are empty, and every second one may be
        // followed by a wider gap.
        for (uint64_t n = 1 + m.Below(4); n > 0; --n) {
            map.push_back(LbaRange(lba, m.Below(300)));
            lba += map.size() % 2 == 0 ? m.Below(1000) : 0;
            lba += 300;
        }
        uint64_t const firstCluster = m.OneIn(5) ? 0 : m.Below(1ull << 40);
        unsigned long const perCluster = 1ul << m.Below(8);
        // Half the blocks fall in or near the first two ranges, the rest nearly anywhere, so
        // addresses outside the map are asked for as well.
        uint64_t const block = m.OneIn(2) ? map.begin()->start + m.Below(600) : m.Below(1ull << 41);
        // Both sides of the conditional need one type, so the cast names the shared base.
        ContBitmapBlockParser& bitmap = m.OneIn(2) ? static_cast<ContBitmapBlockParser&>(ntfs) : hfs;
        bitmap.SetParamsForLbaCalculation(firstCluster, map, perCluster);
        fat.SetParamsForLbaCalculation(firstCluster, map, perCluster);
        for (AllocBlockParser* parser :
             {static_cast<AllocBlockParser*>(&bitmap), static_cast<AllocBlockParser*>(&fat)}) {
            parser->SetAllocBlockAddr(block, blocks.get(), count);
            // Asked of the parser, because a bitmap block and a FAT block hold different numbers
            // of units.
            unsigned const units = parser->GetNumAllocUnitsInBlock();
            // Often a little past the units given, and a quarter of the time an edge value, so the
            // parser must stop at its own blocks and not trust the limit.
            unsigned const limit = unsigned(m.OneIn(4) ? m.Edge(4) : units * count + m.Below(64));
            unsigned const step = 1 + unsigned(m.Below(8));
            // May be 0 or exceed the step by one, so combinations a sensible caller would not send
            // are covered.
            unsigned const skip = unsigned(m.Below(step + 2));
            unsigned const offset = unsigned(m.Below(2));
            unsigned const wanted = unsigned(m.Below(1100));
            unsigned searches = 0;
            // Each search begins where the last run ended. The cap makes a parser that fails to
            // advance a failed check below instead of an endless loop.
            for (unsigned start = unsigned(m.Below(64)); start < limit && searches < 10000; ++searches) {
                unsigned runStart = 0, runLength = 0;
                if (!parser->GetNextFreeUnitRun(start, skip, step, offset, wanted, limit, runStart,
                                                runLength) ||
                    runLength == 0) {
                    break;
                }
                EXPECT_GE(runStart, start);
                // Summed in 64 bits, as near the top of 32 bits the sum could wrap and pass.
                EXPECT_LE(uint64_t(runStart) + runLength, std::min<uint64_t>(limit, uint64_t(units) * count));
                uint64_t const at = parser->GetLBAFromBlockAndAun(block, runStart);
                EXPECT_TRUE(at == AllocBlockParser::NoLba || at >= firstCluster);
                start = runStart + runLength;
            }
            EXPECT_LT(searches, 10000u);
            // The start may lie up to 7 past the block's last unit, where a length of 0 is an
            // accepted answer.
            unsigned start = unsigned(m.Below(units + 8)), length = 0, value = 0;
            parser->GetNextAuRun(start, length, value);
            EXPECT_TRUE(length == 0 || start + length <= units) << start << "+" << length;
            parser->GetFirstLBAFromBlock(block);
        }
    }
}
