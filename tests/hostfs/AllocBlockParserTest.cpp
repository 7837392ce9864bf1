// The allocation-block parsers: runs and free-run searches over random bitmap blocks and FAT
// sectors against a plain decoding of the same bytes, the unit-to-LBA arithmetic of the bitmap
// and FAT parsers, blocks outside the map, and the caller errors that are fatal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "hostfs/BitmapBlockParser.h"
#include "hostfs/FatBlockParser.h"

using testing::HasSubstr;

namespace {

// Random blocks whose bits come in runs, with whole 0xFF bytes and 0xFFFFFFFF words among them.
std::vector<LogicalBlock> randomBlocks(std::mt19937& random, unsigned count) {
    // The whole vector is filled through one byte pointer, which relies on a LogicalBlock being
    // its 512 bytes and nothing more, so that consecutive blocks form one run of bytes.
    std::vector<LogicalBlock> blocks(count);
    uint8_t* bytes = blocks[0].bytes;
    size_t const size = count * 512;
    size_t at = 0;
    while (at < size) {
        // Kinds 2 and 3 both give random bytes, so about half of the stretches are mixed. A
        // stretch of 1 to 24 bytes can start at any byte, so long runs begin and end inside words
        // as well as on their boundaries.
        unsigned const kind = random() % 4;
        size_t const length = std::min<size_t>(size - at, 1 + random() % 24);
        for (size_t i = 0; i < length; ++i) {
            bytes[at + i] = kind == 0 ? 0xFF : kind == 1 ? 0x00 : uint8_t(random());
        }
        at += length;
    }
    return blocks;
}

// The bit of a bitmap in the order of the parser's class.
unsigned bitOf(std::vector<LogicalBlock> const& blocks, uint64_t index, bool msbFirst) {
    // Index 10 lies in byte 1: the shift is 5 when the most significant bit comes first and 2 when
    // the least significant does.
    uint8_t const byte = (&blocks[0].bytes[0])[index / 8];
    return msbFirst ? (byte >> (7 - index % 8)) & 1 : (byte >> (index % 8)) & 1;
}

// The outcome of one search. The defaulted comparison takes in start and length even when nothing
// was found, so a parser must also leave the same values as the reference after a failed search.
struct FoundRun {
    bool found;
    unsigned start, length;
    bool operator==(FoundRun const&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both runs with it when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, FoundRun const& run) {
    return out << (run.found ? "run " : "none ") << run.start << "+" << run.length;
}

// The free-run search of a bitmap, decoded plainly: the candidate positions in order (the rest of
// the start's byte, then every byte's first bit + skip, bytes of the words below limit / 32 only
// once a word boundary is reached), each free one counted.
FoundRun referenceFreeBit(std::vector<LogicalBlock> const& blocks, bool msbFirst, unsigned start,
                          unsigned skip, unsigned u, unsigned o, unsigned w, unsigned limit) {
    // The blocks bound the search as well as the limit does: one block and a limit of 5000 give an
    // end of 4096.
    uint64_t const end = std::min<uint64_t>(limit, blocks.size() * 4096);
    std::vector<uint64_t> candidates;
    uint64_t next = start;
    if (start % 8 != 0) {
        // The rest of a partly passed byte is tried without the skip: start 13 with step 4 gives
        // 13 alone, as 17 lies in the next byte. The step must be at least 1 here, or the loop
        // would never end.
        for (uint64_t c = start; c < (start / 8 + 1) * 8 && c < end; c += u) {
            candidates.push_back(c);
        }
        next = (start / 8 + 1) * 8;
    }
    for (uint64_t byte = next / 8; byte * 8 < end; ++byte) {
        // With an end of 100, end / 32 is 3, so the scan stops at byte 12, the first of word 3,
        // and bits 96 to 99 start no run. They can still be counted as the tail of a run that
        // began earlier.
        if (byte % 4 == 0 && byte / 4 >= end / 32) {
            break;
        }
        for (uint64_t c = byte * 8 + skip; c < byte * 8 + 8 && c < end; c += u) {
            candidates.push_back(c);
        }
    }
    // The first candidate that fits wins, even if a longer run follows. Only the starting position
    // is tied to the candidates; the count itself crosses bytes, words and blocks up to the end.
    for (uint64_t c : candidates) {
        uint64_t free = 0;
        while (free < w && c + free < end && bitOf(blocks, c + free, msbFirst) == 0) {
            ++free;
        }
        if (free == w) {
            return {true, unsigned(c), unsigned(free)};
        }
        // A run shorter than wanted is cut to the offset plus whole steps: with step 4 and offset
        // 1, 11 free bits give 1 + 10 / 4 * 4 = 9. Fewer than 5 are passed over.
        if (free >= u + o) {
            return {true, unsigned(c), unsigned(o + (free - o) / u * u)};
        }
    }
    // A failed search reports the caller's limit as its start, even where the blocks ended before
    // it.
    return {false, limit, 0};
}

// The FAT's free-run search, decoded plainly.
FoundRun referenceFatRun(std::vector<LogicalBlock> const& blocks, bool firstBlock, unsigned start,
                         unsigned skip, unsigned u, unsigned o, unsigned w, unsigned limit) {
    uint64_t const end = std::min<uint64_t>(limit, blocks.size() * 128);
    auto isFree = [&](uint64_t entry) {
        uint8_t const* at = &blocks[0].bytes[0] + 4 * entry;
        return at[0] == 0 && at[1] == 0 && at[2] == 0 && at[3] == 0;
    };
    // The skip is applied once, to the start, and not again in each byte as in the bitmap search.
    // In the first FAT block the search never begins below entry 2.
    uint64_t at = std::max<uint64_t>(start + skip, firstBlock ? 2 : 0);
    // With step and offset both 0 a run of no entries would be long enough, so the answer is
    // "none" at the position just computed.
    if (u + o == 0) {
        return {false, unsigned(at), 0};
    }
    while (at < end) {
        if (!isFree(at)) {
            ++at;
            continue;
        }
        uint64_t free = 0;
        // The count may reach wanted plus offset, and the length is returned as counted, without
        // the bitmap's rounding down to whole steps.
        while (free < w + o && at + free < end && isFree(at + free)) {
            ++free;
        }
        if (free >= u + o) {
            return {true, unsigned(at), unsigned(free)};
        }
        // A run that is too short is passed as a whole, since a later start inside it would be
        // shorter still. The loop advances because wanted plus offset is above 0, which makes the
        // count at least 1.
        at += free;
    }
    return {false, unsigned(at), 0};
}

LbaRangesList oneFragment(uint64_t start, uint64_t blocks) {
    LbaRangesList list;
    list.push_back(LbaRange(start, blocks));
    return list;
}

// The scavenger's search arguments for a volume of `blocksPerUnit` blocks to a unit.
struct SearchArguments {
    unsigned skip, step, offset, wanted;
};
SearchArguments scavengerArguments(std::mt19937& random, unsigned blocksPerUnit) {
    // With 2 blocks to a unit and 3 blocks to skip, one whole unit is skipped and the next is
    // partly used: skip 1, step 4 (8 blocks), offset 1, wanted 512 + 1. With 16 blocks to a unit,
    // 8 / 16 would be 0, so the step is held at 1 and the offset is 0.
    unsigned const skipBlocks = random() % 8;
    unsigned const partial = skipBlocks % blocksPerUnit != 0 ? 1 : 0;
    return {skipBlocks / blocksPerUnit, blocksPerUnit > 7 ? 1 : 8 / blocksPerUnit,
            blocksPerUnit <= 8 ? partial : 0, 1024 / blocksPerUnit + partial};
}

}  // namespace

template <class Parser>
class BitmapParsers : public testing::Test {};
using BitmapParserTypes = testing::Types<NtfsBitmapBlockParser, HfsPlusBitmapBlockParser>;
// Each TYPED_TEST below runs once for each of the two parsers, and takes the expected bit order
// from its type parameter.
TYPED_TEST_SUITE(BitmapParsers, BitmapParserTypes);

TYPED_TEST(BitmapParsers, RunsAndFreeRunSearchesMatchAPlainDecodingOfRandomBlocks) {
    bool const msbFirst = std::is_same_v<TypeParam, HfsPlusBitmapBlockParser>;
    // The seed is fixed and the output of mt19937 is set by the standard, so a failing round comes
    // back on the next run. Adding or moving a draw changes all the data after it.
    std::mt19937 random(42);
    unsigned const blocksPerUnit[] = {1, 2, 4, 8, 16};
    for (int round = 0; round < 150; ++round) {
        unsigned const count = 1 + random() % 2;
        std::vector<LogicalBlock> const blocks = randomBlocks(random, count);
        TypeParam parser;
        parser.SetParamsForLbaCalculation(4096, oneFragment(100000, 8), 1);
        parser.SetAllocBlockAddr(100000, blocks.data(), count);

        // Runs of one state, at most 128 long, never past bit 4095.
        for (unsigned start = 0; start < 4096;) {
            unsigned from = start, length = 0, value = 0;
            parser.GetNextAuRun(from, length, value);
            ASSERT_EQ(from, start);
            ASSERT_GE(length, 1u);
            ASSERT_LE(length, 128u);
            ASSERT_LE(start + length, 4096u);
            for (unsigned i = 0; i < length; ++i) {
                ASSERT_EQ(bitOf(blocks, start + i, msbFirst), value) << start + i;
            }
            // A run may end early only where the state changes. At 4096 the test is settled before
            // bitOf is called, which would otherwise read past the data when a single block was
            // given.
            bool const ended = start + length == 4096 || length == 128;
            ASSERT_TRUE(ended || bitOf(blocks, start + length, msbFirst) != value) << start;
            start += length;
        }

        // Free-run searches with the scavenger's arguments, over the blocks given and past them.
        unsigned const perUnit = blocksPerUnit[random() % 5];
        SearchArguments const a = scavengerArguments(random, perUnit);
        // The limit is never below the bits supplied and often lies beyond them, by up to 8,999,
        // so the parser has to stop at its block count and not at the limit alone.
        unsigned const limit = count * 4096 + (random() % 3 == 0 ? random() % 9000 : random() % 16);
        for (unsigned start = random() % 64; start < limit;) {
            FoundRun got{};
            got.found = parser.GetNextFreeUnitRun(start, a.skip, a.step, a.offset, a.wanted, limit, got.start,
                                                  got.length);
            FoundRun const want =
                referenceFreeBit(blocks, msbFirst, start, a.skip, a.step, a.offset, a.wanted, limit);
            ASSERT_EQ(got, want) << "round " << round << " start " << start << " skip " << a.skip << " step "
                                 << a.step << " offset " << a.offset << " limit " << limit;
            // The next search starts at the end of the run just found, so a run of length 0 would
            // repeat the same search for ever.
            if (!got.found || got.length == 0) {
                break;
            }
            start = got.start + got.length;
        }
    }
}

TYPED_TEST(BitmapParsers, BlocksOutsideTheMapHaveNoLbaAndAFragmentListRunsOn) {
    TypeParam parser;
    // Units are numbered by a block's position in the map and not by its LBA: 100000 and 100001
    // are positions 0 and 1, and 300000 to 300002 are positions 2 to 4, each holding 4,096 units.
    LbaRangesList map = oneFragment(100000, 2);
    map.push_back(LbaRange(300000, 3));
    parser.SetParamsForLbaCalculation(2048, map, 8);
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(100001, 5), 2048u + 8 * (5 + 4096));
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(300000, 0), 2048u + 8 * (2 * 4096));
    EXPECT_EQ(parser.GetFirstLBAFromBlock(300002), 2048u + 8 * (4 * 4096));
    // The three misses are the block just after the first fragment, the one before the map and the
    // one after its end.
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(100002, 0), AllocBlockParser::NoLba);
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(99999, 0), AllocBlockParser::NoLba);
    EXPECT_EQ(parser.GetFirstLBAFromBlock(300003), AllocBlockParser::NoLba);
    // A volume at LBA 0 has its first cluster there.
    parser.SetParamsForLbaCalculation(0, map, 4);
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(100000, 1), 4u);
}

TYPED_TEST(BitmapParsers, BusyBitsAndTheFreeListReadOnlyTheBlockGiven) {
    std::vector<LogicalBlock> block(1);
    // Bits 8 to 15 are free, and so is the one clear bit of 0x7F, which is bit 16 with the most
    // significant bit first and bit 23 with the least significant first.
    std::fill(std::begin(block[0].bytes), std::end(block[0].bytes), 0xFF);
    block[0].bytes[1] = 0;
    block[0].bytes[2] = 0x7F;
    bool const msbFirst = std::is_same_v<TypeParam, HfsPlusBitmapBlockParser>;
    TypeParam parser;
    // A bitmap parser accepts a block before it has any map, as long as no LBA is asked for.
    parser.SetAllocBlockAddr(7, block.data(), 1);
    EXPECT_EQ(parser.GetNumAllocUnitsInBlock(), 4096u);
    EXPECT_EQ(parser.GetNextBusyBit(8), msbFirst ? 17u : 16u);
    // The search includes the bit it starts from, and past the last bit it gives back 4096.
    EXPECT_EQ(parser.GetNextBusyBit(17), 17u);
    EXPECT_EQ(parser.GetNextBusyBit(4096), 4096u);
    // A bit outside the block reads as busy, so it can never be taken for free space.
    EXPECT_EQ(parser.GetValueOfBitInBlock(4096), 1u);
    unsigned start = 4095, length = 0, value = 0;
    parser.GetNextAuRun(start, length, value);
    EXPECT_EQ(length, 1u);
    start = 4096;
    parser.GetNextAuRun(start, length, value);
    // Length 0 marks the end of the block; a loop over the runs has to stop there, as it would
    // make no progress.
    EXPECT_EQ(length, 0u);

    std::ostringstream out;
    parser.ListFreeBits(out);
    std::string const text = out.str();
    EXPECT_THAT(text, testing::StartsWith("ListFreeBits\n"));
    EXPECT_THAT(text, HasSubstr("\nbit 8\nbit 9\n"));
    EXPECT_THAT(text, HasSubstr(msbFirst ? "bit 15\nbit 16\nend of ListFreeBits\n"
                                         : "bit 15\nbit 23\nend of ListFreeBits\n"));
}

TEST(FatParsers, RunsAndFreeRunSearchesMatchAPlainDecodingOfRandomFatSectors) {
    std::mt19937 random(7);
    LbaRangesList const fat = oneFragment(5000, 100);
    for (int round = 0; round < 400; ++round) {
        unsigned const count = 1 + random() % 2;
        std::vector<LogicalBlock> blocks(count);
        for (unsigned e = 0; e < count * 128;) {
            // Setting the lowest bit keeps a busy entry from being 0 by chance, so the two kinds
            // of run stay distinct.
            uint32_t const value = random() % 2 == 0 ? 0 : random() | 1;
            for (unsigned n = 1 + random() % 12; n > 0 && e < count * 128; --n, ++e) {
                std::memcpy(&blocks[0].bytes[0] + 4 * e, &value, 4);
            }
        }
        bool const firstBlock = random() % 3 == 0;
        // The highest address is 5090, so a second sector at 5091 is still inside the map of 5000
        // to 5099.
        uint64_t const lba = firstBlock ? 5000 : 5001 + random() % 90;
        Fat32BlockParser parser;
        parser.SetParamsForLbaCalculation(900000, fat, 8);
        parser.SetAllocBlockAddr(lba, blocks.data(), count);

        // Runs of one state up to the block's end, entries 0 and 1 of the FAT passed over.
        auto isFree = [&](unsigned e) {
            uint32_t v;
            std::memcpy(&v, &blocks[0].bytes[0] + 4 * e, 4);
            return v == 0;
        };
        for (unsigned start = 0; start < 128;) {
            unsigned from = start, length = 0, value = 0;
            parser.GetNextAuRun(from, length, value);
            unsigned const expectedStart = firstBlock && start < 2 ? 2 : start;
            ASSERT_EQ(from, expectedStart);
            unsigned expectedLength = 0;
            // Unlike a bitmap's, a FAT run has no cap below the block's end, but it too stays in
            // the first sector when two are given.
            while (from + expectedLength < 128 && isFree(from + expectedLength) == isFree(from)) {
                ++expectedLength;
            }
            ASSERT_EQ(length, expectedLength) << "round " << round << " entry " << from;
            ASSERT_EQ(value, isFree(from) ? 0u : 1u);
            start = from + length;
        }

        unsigned const perUnit = 1u << (random() % 5);
        SearchArguments const a = scavengerArguments(random, perUnit);
        // One search in eight has no step. The offset must then be 0 as well, because the "none"
        // answer depends on their sum. A bitmap parser treats the same arguments as fatal.
        unsigned const step = random() % 8 == 0 ? 0 : a.step;
        unsigned const offset = step == 0 ? 0 : a.offset;
        unsigned const limit = count * 128 + (random() % 3 == 0 ? random() % 500 : 0);
        for (unsigned start = random() % 8; start < limit;) {
            FoundRun got{};
            got.found = parser.GetNextFreeUnitRun(start, a.skip, step, offset, a.wanted, limit, got.start,
                                                  got.length);
            FoundRun const want =
                referenceFatRun(blocks, firstBlock, start, a.skip, step, offset, a.wanted, limit);
            ASSERT_EQ(got, want) << "round " << round << " start " << start;
            if (!got.found) {
                break;
            }
            // The entry is counted from the first sector given, even if the run starts in the
            // second. Cluster 2 is the first with data, hence the - 2: entry 0 of sector 5001 is
            // cluster 128, at 900000 + 8 * 126 = 901008.
            EXPECT_EQ(parser.GetLBAFromBlockAndAun(lba, got.start),
                      900000 + 8 * ((lba - 5000) * 128 + got.start - 2));
            start = got.start + got.length;
        }
    }
}

TEST(FatParsers, TheFirstFatBlockBeginsAtClusterTwoAndBlocksOutsideTheFatHaveNoLba) {
    std::vector<LogicalBlock> blocks(1);
    Fat32BlockParser parser;
    parser.SetParamsForLbaCalculation(900000, oneFragment(5000, 2), 8);
    parser.SetAllocBlockAddr(5000, blocks.data(), 1);
    EXPECT_EQ(parser.GetNumAllocUnitsInBlock(), 128u);
    EXPECT_EQ(parser.GetFirstLBAFromBlock(5000), 900000u);
    unsigned start = 0, length = 0;
    // 500 entries are wanted, but the 126 from entry 2 to the sector's end are accepted, as they
    // cover the step of 1.
    EXPECT_TRUE(parser.GetNextFreeUnitRun(0, 0, 1, 0, 500, 128, start, length));
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(length, 126u);
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(5002, 0), AllocBlockParser::NoLba);
    EXPECT_EQ(parser.GetFirstLBAFromBlock(4999), AllocBlockParser::NoLba);
    parser.SetAllocBlockAddr(5001, blocks.data(), 1);
    EXPECT_EQ(parser.GetFirstLBAFromBlock(5001), 900000u + 126 * 8);
}

// The first FAT block is the one at position 0 of the map, wherever empty ranges come before it
// or whatever LBA they name.
TEST(FatParsers, TheFirstFatBlockIsFoundByItsPositionPastEmptyRanges) {
    struct Case {
        std::vector<LbaRange> fragments;
        uint64_t first;          // the LBA of the map's position 0
        uint64_t other;          // a later block
        uint64_t otherPosition;  // its position in the map
    };
    // Taking the first range's start as the FAT's first block would fail in each case. In the
    // first one, 7001 is at position 3 (two blocks of the second range, then 7000), so it begins
    // at 900000 + 8 * (384 - 2) = 903056.
    std::vector<Case> const cases = {
        {{LbaRange(4000, 0), LbaRange(5000, 2), LbaRange(7000, 3)}, 5000, 7001, 3},
        {{LbaRange(5001, 0), LbaRange(5000, 2)}, 5000, 5001, 1},  // the empty range names a FAT block
        {{LbaRange(4000, 0), LbaRange(4500, 0), LbaRange(5000, 1), LbaRange(6000, 1)}, 5000, 6000, 1},
    };
    std::vector<LogicalBlock> blocks(1);  // all entries free
    for (Case const& c : cases) {
        LbaRangesList fat;
        for (LbaRange const& fragment : c.fragments) {
            fat.push_back(fragment);
        }
        Fat32BlockParser parser;
        parser.SetParamsForLbaCalculation(900000, fat, 8);
        parser.SetAllocBlockAddr(c.first, blocks.data(), 1);
        EXPECT_EQ(parser.GetFirstLBAFromBlock(c.first), 900000u) << c.first;
        unsigned start = 0, length = 0, value = 0;
        parser.GetNextAuRun(start, length, value);
        EXPECT_EQ(start, 2u) << "entries 0 and 1 are no clusters";
        EXPECT_EQ(length, 126u);

        // The same parser is moved to a later block, so what it knew of the first block must not
        // carry over.
        parser.SetAllocBlockAddr(c.other, blocks.data(), 1);
        EXPECT_EQ(parser.GetFirstLBAFromBlock(c.other), 900000u + 8 * (c.otherPosition * 128 - 2)) << c.other;
        start = 0;
        parser.GetNextAuRun(start, length, value);
        EXPECT_EQ(start, 0u) << c.other << " is not the first FAT block";
        EXPECT_EQ(length, 128u);
        EXPECT_EQ(parser.GetFirstLBAFromBlock(4999), AllocBlockParser::NoLba) << "outside the FAT";
    }
}

// EXPECT_DEATH runs its statement in a child process, so the test itself goes on. GoogleTest runs
// suites whose names end in DeathTest before the others.
TEST(AllocBlockParserDeathTest, CallerErrorsAreFatal) {
    std::vector<LogicalBlock> blocks(1);
    // Entry 1 of the first FAT block is no cluster; the usual arithmetic would put it at 900000 -
    // 8, ahead of the first cluster.
    EXPECT_DEATH(
        {
            Fat32BlockParser parser;
            parser.SetParamsForLbaCalculation(900000, oneFragment(5000, 2), 8);
            parser.GetLBAFromBlockAndAun(5000, 1);
        },
        "");
    // A FAT parser needs its map before it is given a block, unlike the bitmap parsers.
    EXPECT_DEATH(
        {
            Fat32BlockParser parser;
            parser.SetAllocBlockAddr(5000, blocks.data(), 1);
        },
        "");
    // An LBA is asked for while the map is empty, which is fatal, whereas a block outside a filled
    // map gives NoLba.
    EXPECT_DEATH(
        {
            NtfsBitmapBlockParser parser;
            parser.SetParamsForLbaCalculation(2048, LbaRangesList(), 8);
            parser.GetLBAFromBlockAndAun(5000, 1);
        },
        "");
    // Here the map is valid, but a unit has 0 blocks.
    EXPECT_DEATH(
        {
            NtfsBitmapBlockParser parser;
            parser.SetParamsForLbaCalculation(2048, oneFragment(5000, 2), 0);
            parser.GetLBAFromBlockAndAun(5000, 1);
        },
        "");
    // This case is a lambda because the comma in its declaration of start and length is not inside
    // parentheses, and the preprocessor would split the macro's argument there.
    auto const noStep = [&] {
        NtfsBitmapBlockParser parser;
        parser.SetAllocBlockAddr(5000, blocks.data(), 1);
        unsigned start = 0, length = 0;
        parser.GetNextFreeUnitRun(0, 0, 0, 0, 8, 4096, start, length);
    };
    EXPECT_DEATH(noStep(), "");
}
