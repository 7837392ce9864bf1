// The volume parsers over host bytes: FAT32 and NTFS boot sectors, MFT records, an ext2 superblock
// with its group descriptor table (and a write that rewrites part of the table), the HFS+ volume
// header, and the map-block parsers. Every range answered lies inside its partition and every
// refusal is a value.
//
// Input: kind (1 byte), the partition's first LBA and block count (8 bytes each), a parameter word
// (8 bytes), then the structure's bytes.
#include <sstream>

#include "FuzzInput.h"
#include "cat/ClusterScavengerTraces.h"
#include "hostfs/BitmapBlockParser.h"
#include "hostfs/BitmapRecord.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/Ext2SuperBlock.h"
#include "hostfs/FatBlockParser.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/PartitionBootSector.h"
#include "util/LogicalBlock.h"

using kovfuzz::HeapView;
using kovfuzz::Input;

namespace {

enum Kind : uint8_t { Fat32, Ntfs, MftRecord, Ext2, HfsPlus, MapBlocks, Kinds };

void checkInside(LbaRangesList const& ranges, uint64_t first, uint64_t blocks) {
    for (LbaRange const& range : ranges) {
        FUZZ_CHECK(range.start >= first);
        FUZZ_CHECK(range.GetEnd() <= first + blocks);
    }
}

bool powerOfTwoUpTo128(unsigned n) {
    return n != 0 && n <= 128 && (n & (n - 1)) == 0;
}

void fat32(Input& in, uint64_t first, uint64_t blocks) {
    auto const sector = HeapView<Fat32PartitionBootSector>(in.Bytes(512));
    if (sector->IsGeometryValid(blocks)) {
        FUZZ_CHECK(powerOfTwoUpTo128(sector->GetNumBlocksPerCluster()));
        FUZZ_CHECK(sector->GetBlockOffsetOfFirstCluster() < blocks);
    }
    sector->IsFatTypeValid();
    for (unsigned fat = 0; fat < 3; ++fat) {
        sector->GetFirstLbaOfFat(first, fat);
    }
    std::ostringstream sink;
    sink << *sector;
}

void ntfs(Input& in) {
    auto const sector = HeapView<NtfsPartitionBootSector>(in.Bytes(512));
    if (sector->IsGeometryValid()) {
        FUZZ_CHECK(powerOfTwoUpTo128(sector->GetNumBlocksPerCluster()));
    }
    sector->IsFormatted();
    sector->AreWarningMsgsPresent();
    std::ostringstream sink;
    sink << *sector;
}

void mftRecord(Input& in, uint64_t first, uint64_t blocks, uint64_t parameter) {
    auto const record = HeapView<BitmapRecord>(in.Bytes(sizeof(BitmapRecord)));
    record->IsBitmapRecord();
    checkInside(record->GetBlocksOfBitmap(1ul << (parameter % 8), first, blocks), first, blocks);
}

// The parameter word: the table's sectors (low byte), where a rewrite of the table starts in it
// (next byte) and how many sectors the rewrite carries (next byte); the rest of the input is the
// superblock, the table and the rewrite.
void ext2(Input& in, uint64_t first, uint64_t blocks, uint64_t parameter) {
    auto const superBlock = HeapView<Ext2SuperBlock>(in.Bytes(512));
    unsigned long const sectors = (parameter & 0xFF) % 65;
    std::vector<uint8_t> const tableBytes = in.Bytes(sectors * 512);
    std::unique_ptr<uint8_t[]> const table(new uint8_t[sectors * 512 + 1]);
    if (!tableBytes.empty()) {
        std::memcpy(table.get(), tableBytes.data(), tableBytes.size());
    }
    Ext2BitmapLocator locator(1, first, blocks, *superBlock, table.get(), sectors);
    FUZZ_CHECK(locator.GetBackupGroups().empty() || superBlock->IsGeometryValid());
    superBlock->GetNumBlocksInBitmap();
    superBlock->GetNumAllocBlocksInBackupSpace();
    std::ostringstream sink;
    sink << *superBlock;

    auto probe = [&](Ext2BitmapLocator const& l) {
        for (unsigned long index = 0; index < 16; ++index) {
            uint64_t const lba = l.GetLba(index);
            if (lba != AllocBlockParser::NoLba && superBlock->IsGeometryValid()) {
                FUZZ_CHECK(l.GetBlockOffset(lba) == index);
                FUZZ_CHECK(l.IsBitmapLba(lba));
            }
        }
        LbaRange const range(first, 1 << 20);
        LbaRange out(0, 0);
        if (l.IsBitmap(range, out)) {
            FUZZ_CHECK(out.start >= range.start);
            FUZZ_CHECK(out.GetEnd() <= range.GetEnd());
            FUZZ_CHECK(out.numBlocks > 0);
        }
        l.Dump(sink);
    };
    probe(locator);

    // A host write over part of the table, its blocks carried.
    unsigned long const from = (parameter >> 8) & 0xFF;
    unsigned long const count = 1 + ((parameter >> 16) & 0xFF) % 16;
    std::vector<uint8_t> const rewrite = in.Bytes(count * 512);
    std::unique_ptr<uint8_t[]> const carriedBytes(new uint8_t[count * 512]);
    std::memcpy(carriedBytes.get(), rewrite.data(), count * 512);
    CarriedBlocks const carried{first + superBlock->GetBlockOffsetOfGdt() + from, count, carriedBytes.get()};
    locator.UpdateDescriptors(carried);
    probe(locator);

    if (superBlock->IsGeometryValid()) {
        std::vector<LogicalBlock> data(3);
        Ext2BitmapBlockParser parser;
        parser.SetParamsForLbaCalculation(first, superBlock->GetNumBlocksInAllocBlock(), locator);
        parser.SetAllocBlockAddr(locator.GetLba(0), data.data(), 1 + (parameter >> 24) % 3);
        parser.GetFirstLBAFromBlock(locator.GetLba(1));
        parser.GetLBAFromBlockAndAun(first + (parameter >> 32) % (1u << 20), unsigned(parameter >> 52));
    }
}

void hfsPlus(Input& in, uint64_t first, uint64_t blocks) {
    auto const header = HeapView<HfsPlusVolumeHeader>(in.Bytes(512));
    header->IsFormatted();
    LbaRangesList const ranges = header->GetBlocksOfBitmap(0, first, blocks);
    checkInside(ranges, first, blocks);
    FUZZ_CHECK(ranges.size() <= 8);
    FUZZ_CHECK(ranges.empty() || header->IsGeometryValid());
    std::ostringstream sink;
    sink << *header;
}

// The parameter word: the blocks given (low 2 bits), the blocks per cluster (next 3), the parser
// (next bit) and the search's step, skip and offset; then four map ranges (8 bytes each: start
// offset and length) and the blocks.
void mapBlocks(Input& in, uint64_t first, uint64_t block, uint64_t parameter) {
    unsigned long const count = 1 + (parameter & 3) % 3;
    unsigned long const perCluster = 1ul << ((parameter >> 2) & 7);
    LbaRangesList map;
    uint64_t lba = in.U64() % (1ull << 40);
    for (int n = 0; n < 4; ++n) {
        uint64_t const length = in.U32() % 300;
        lba += in.U32() % 1000;
        map.push_back(LbaRange(lba, length));
        lba += length;
    }
    std::unique_ptr<LogicalBlock[]> const blocks(new LogicalBlock[count]);
    std::vector<uint8_t> const bytes = in.Bytes(count * 512);
    std::memcpy(&blocks[0].bytes[0], bytes.data(), bytes.size());
    NtfsBitmapBlockParser ntfsParser;
    HfsPlusBitmapBlockParser hfsParser;
    Fat32BlockParser fatParser;
    ContBitmapBlockParser& bitmap =
        (parameter >> 5) & 1 ? static_cast<ContBitmapBlockParser&>(ntfsParser) : hfsParser;
    bitmap.SetParamsForLbaCalculation(first, map, perCluster);
    fatParser.SetParamsForLbaCalculation(first, map, perCluster);
    unsigned const step = 1 + unsigned((parameter >> 8) & 7);
    unsigned const skip = unsigned((parameter >> 11) & 15) % (step + 2);
    unsigned const offset = unsigned((parameter >> 15) & 1);
    unsigned const wanted = unsigned((parameter >> 16) & 0x7FF);
    for (AllocBlockParser* parser :
         {static_cast<AllocBlockParser*>(&bitmap), static_cast<AllocBlockParser*>(&fatParser)}) {
        parser->SetAllocBlockAddr(block, blocks.get(), count);
        unsigned const units = parser->GetNumAllocUnitsInBlock();
        unsigned const limit = unsigned(units * count + ((parameter >> 27) & 63));
        unsigned searches = 0;
        for (unsigned start = unsigned((parameter >> 33) & 63); start < limit && searches <= limit;
             ++searches) {
            unsigned runStart = 0, runLength = 0;
            if (!parser->GetNextFreeUnitRun(start, skip, step, offset, wanted, limit, runStart, runLength) ||
                runLength == 0) {
                break;
            }
            FUZZ_CHECK(runStart >= start);
            FUZZ_CHECK(uint64_t(runStart) + runLength <= std::min<uint64_t>(limit, uint64_t(units) * count));
            uint64_t const at = parser->GetLBAFromBlockAndAun(block, runStart);
            FUZZ_CHECK(at == AllocBlockParser::NoLba || at >= first);
            start = runStart + runLength;
        }
        FUZZ_CHECK(searches <= limit);  // each run found moves the search on
        unsigned start = unsigned((parameter >> 40) % (units + 8)), length = 0, value = 0;
        parser->GetNextAuRun(start, length, value);
        FUZZ_CHECK(length == 0 || start + length <= units);
        parser->GetFirstLBAFromBlock(block);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    csTraceAllError.SetTracing(false);  // the refusals' lines; the traced paths have their own tests
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    Input in(data, size);
    uint8_t const kind = in.U8() % Kinds;
    uint64_t const first = in.U64() % (1ull << 40);
    uint64_t const blocks = in.U64() % (1ull << 40);
    uint64_t const parameter = in.U64();
    switch (kind) {
        case Fat32:
            fat32(in, first, blocks);
            break;
        case Ntfs:
            ntfs(in);
            break;
        case MftRecord:
            mftRecord(in, first, blocks, parameter);
            break;
        case Ext2:
            ext2(in, first, blocks, parameter);
            break;
        case HfsPlus:
            hfsPlus(in, first, blocks);
            break;
        default:
            mapBlocks(in, first, blocks, parameter);
            break;
    }
    return 0;
}
