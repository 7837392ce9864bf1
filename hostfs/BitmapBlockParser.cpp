#include "hostfs/BitmapBlockParser.h"

#include <algorithm>
#include <ostream>

#include "util/Assert.h"
#include "util/HexPrint.h"

namespace {

// One free-run search over a bitmap parser's bits: the arguments, and the answer once found.
class FreeRunSearch {
  public:
    FreeRunSearch(BitmapBlockParser& parser, unsigned skip, unsigned step, unsigned offset, unsigned wanted,
                  uint64_t limit)
        : mParser(parser), mSkip(skip), mStep(step), mOffset(offset), mWanted(wanted), mLimit(limit) {}

    // Candidates from `first` every step bits, below `byteEnd` and the limit.
    bool SearchFrom(uint64_t first, uint64_t byteEnd) {
        for (uint64_t candidate = first; candidate < byteEnd && candidate < mLimit; candidate += mStep) {
            if (TryCandidate(candidate)) {
                return true;
            }
        }
        return false;
    }
    bool SearchByte(uint64_t byte) { return SearchFrom(byte * 8 + mSkip, byte * 8 + 8); }

    unsigned RunStart() const { return mRunStart; }
    unsigned RunLength() const { return mRunLength; }

  private:
    bool TryCandidate(uint64_t candidate) {
        uint64_t free = 0;
        while (free < mWanted && candidate + free < mLimit &&
               mParser.GetValueOfBitInBlock(unsigned(candidate + free)) == 0) {
            ++free;
        }
        if (free == mWanted) {
            return Answer(candidate, free);
        }
        if (free >= uint64_t(mStep) + mOffset) {
            return Answer(candidate, mOffset + (free - mOffset) / mStep * mStep);
        }
        return false;
    }
    bool Answer(uint64_t start, uint64_t length) {
        mRunStart = unsigned(start);
        mRunLength = unsigned(length);
        return true;
    }

    BitmapBlockParser& mParser;
    unsigned mSkip;
    unsigned mStep;
    unsigned mOffset;
    unsigned mWanted;
    uint64_t mLimit;
    unsigned mRunStart = 0;
    unsigned mRunLength = 0;
};

}  // namespace

bool BitmapBlockParser::GetNextFreeUnitRun(unsigned start, unsigned skip, unsigned unitStep, unsigned offset,
                                           unsigned wanted, unsigned limit, unsigned& runStart,
                                           unsigned& runLength) {
    return GetNextFreeBit(start, skip, unitStep, offset, wanted, limit, runStart, runLength);
}

unsigned long long BitmapBlockParser::GetFirstLBAFromBlock(unsigned long long lba) {
    return GetLBAFromBlockAndAun(lba, 0);
}

unsigned BitmapBlockParser::GetValueOfBitInBlock(unsigned bit) {
    if (bit >= NumBitsGiven()) {
        return 1;
    }
    return GetValueOfBitInByte(bit % 8, GetData()[bit / 8]);
}

void BitmapBlockParser::GetNextAuRun(unsigned& start, unsigned& length, unsigned& value) {
    unsigned const end = unsigned(std::min<unsigned long>(NumAllocUnitsInBlock, NumBitsGiven()));
    length = 0;
    value = 0;
    if (start >= end) {
        return;
    }
    value = GetValueOfBitInBlock(start);
    while (length < MaxAuRun && start + length < end && GetValueOfBitInBlock(start + length) == value) {
        ++length;
    }
}

bool BitmapBlockParser::GetNextFreeBit(unsigned start, unsigned skip, unsigned unitStep, unsigned offset,
                                       unsigned wanted, unsigned limit, unsigned& runStart,
                                       unsigned& runLength) {
    if (unitStep == 0) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "unitStep", unitStep, "asserted to be ",
                              "!=", "0", 0);
    }
    uint64_t const end = std::min<uint64_t>(limit, NumBitsGiven());
    uint8_t const* const bytes = GetData();
    FreeRunSearch search(*this, skip, unitStep, offset, wanted, end);
    uint64_t next = start;
    bool found = false;
    // The rest of the start's byte, from the start itself.
    if (next % 8 != 0 && next < end) {
        uint64_t const byteEnd = (next / 8 + 1) * 8;
        found = search.SearchFrom(next, byteEnd);
        next = byteEnd;
    }
    // Bytes up to a word boundary.
    for (; !found && next < end && (next / 8) % 4 != 0; next += 8) {
        found = bytes[next / 8] != 0xFF && search.SearchByte(next / 8);
    }
    // Whole words below limit / 32.
    for (uint64_t word = next / 32; !found && word < end / 32; ++word) {
        uint8_t const* const at = bytes + 4 * word;
        if (at[0] == 0xFF && at[1] == 0xFF && at[2] == 0xFF && at[3] == 0xFF) {
            continue;
        }
        for (uint64_t byte = 4 * word; !found && byte < 4 * word + 4; ++byte) {
            found = search.SearchByte(byte);
        }
    }
    runStart = found ? search.RunStart() : limit;
    runLength = found ? search.RunLength() : 0;
    return found;
}

void BitmapBlockParser::ListFreeBits(std::ostream& out) {
    out << "ListFreeBits\n";
    if (NumBitsGiven() >= NumAllocUnitsInBlock) {
        hexDump(const_cast<uint8_t*>(GetData()), LogicalBlock::StandardSize, out);
    }
    for (unsigned bit = 0; bit < NumAllocUnitsInBlock && bit < NumBitsGiven(); ++bit) {
        if (GetValueOfBitInBlock(bit) == 0) {
            out << "bit " << std::dec << bit << "\n";
        }
    }
    out << "end of ListFreeBits\n";
}

unsigned BitmapBlockParser::GetNextBusyBit(unsigned start) {
    unsigned long const end = std::min<unsigned long>(NumAllocUnitsInBlock, NumBitsGiven());
    for (unsigned long bit = start; bit < end; ++bit) {
        if (GetValueOfBitInBlock(unsigned(bit)) == 1) {
            return unsigned(bit);
        }
    }
    return NumAllocUnitsInBlock;
}

void ContBitmapBlockParser::SetParamsForLbaCalculation(unsigned long long firstClusterLba,
                                                       LbaRangesList const& fragments,
                                                       unsigned long blocksPerCluster) {
    AllocBlockParser::SetParamsForLbaCalculation(firstClusterLba, blocksPerCluster);
    mAllocMapFragsList = fragments;
}

unsigned long long ContBitmapBlockParser::GetLBAFromBlockAndAun(unsigned long long lba, unsigned au) {
    AssertBlocksPerClusterSet(__func__);
    if (mAllocMapFragsList.empty()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "! allocMapFragsList_.empty()");
    }
    uint64_t position = 0;
    if (!FindPositionInMap(mAllocMapFragsList, lba, position)) {
        return NoLba;
    }
    uint64_t const unit = au + position * NumAllocUnitsInBlock;
    return mFirstClusterLba + uint64_t(mBlocksPerCluster) * unit;
}
