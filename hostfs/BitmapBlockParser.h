// The parsers of bitmap allocation maps, one bit per allocation unit and 4096 units to a 512-byte
// block (1 used, 0 free): `BitmapBlockParser` holds what every bitmap shares (bit access, runs, the
// free-run search); `ContBitmapBlockParser` adds a bitmap stored as one array spread over a list of
// LBA ranges, read least significant bit first by `NtfsBitmapBlockParser` (the NTFS `$Bitmap`)
// and most significant bit first by `HfsPlusBitmapBlockParser` (the HFS+ allocation file).
// No lock: one user at a time (see AllocBlockParser.h).
#pragma once

#include <cstdint>
#include <iosfwd>

#include "hostfs/AllocBlockParser.h"
#include "util/LbaRangesList.h"

class BitmapBlockParser : public AllocBlockParser {
  public:
    static constexpr unsigned NumAllocUnitsInBlock = 4096;
    // The longest run GetNextAuRun answers.
    static constexpr unsigned MaxAuRun = 128;

    // GetNextFreeBit.
    bool GetNextFreeUnitRun(unsigned start, unsigned skip, unsigned unitStep, unsigned offset,
                            unsigned wanted, unsigned limit, unsigned& runStart,
                            unsigned& runLength) override;
    unsigned long long GetFirstLBAFromBlock(unsigned long long lba) override;
    unsigned GetNumAllocUnitsInBlock() override { return NumAllocUnitsInBlock; }
    // Up to 128 bits of the state of bit `start`, never past bit 4095.
    void GetNextAuRun(unsigned& start, unsigned& length, unsigned& value) override;

    // The free-run search, in three widths: the rest of the start's byte from the start itself,
    // then bytes up to a word boundary passing over full ones, then whole 32-bit words below
    // limit / 32 passing over full ones. In a byte searched, candidates are its first bit + skip
    // and every `unitStep` bits after it inside the byte; at a free candidate, free bits are
    // counted up to `wanted` or the limit: `wanted` of them answer the run, at least
    // `unitStep` + `offset` answer it cut so that (length - offset) is a multiple of `unitStep`.
    // Without a run: false, the run start `limit`. Requires a unit step that is not 0 (a fatal
    // assertion).
    virtual bool GetNextFreeBit(unsigned start, unsigned skip, unsigned unitStep, unsigned offset,
                                unsigned wanted, unsigned limit, unsigned& runStart, unsigned& runLength);
    // Bit `bit` of the data given, in the class's bit order; 1 (used) past the data.
    virtual unsigned GetValueOfBitInBlock(unsigned bit);
    // Bit `position` (0 to 7) of a byte in the class's bit order.
    virtual unsigned GetValueOfBitInByte(unsigned position, unsigned char byte) = 0;
    // "ListFreeBits", the block in hexadecimal, a line "bit " n for every free bit, "end of ListFreeBits".
    virtual void ListFreeBits(std::ostream& out);
    // The first used bit from `start`; 4096 when there is none.
    virtual unsigned GetNextBusyBit(unsigned start);

  protected:
    // Bits of the data given.
    unsigned long NumBitsGiven() const { return GetNumBytesGiven() * 8; }
};

class ContBitmapBlockParser : public BitmapBlockParser {
  public:
    // The first cluster LBA, the map's fragments in map order (replacing those held) and host
    // blocks per unit.
    void SetParamsForLbaCalculation(unsigned long long firstClusterLba, LbaRangesList const& fragments,
                                    unsigned long blocksPerCluster);
    // First cluster LBA + blocks per cluster x (au + 4096 x the block's position in the map);
    // NoLba for a block in no fragment.
    unsigned long long GetLBAFromBlockAndAun(unsigned long long lba, unsigned au) override;

  protected:
    LbaRangesList mAllocMapFragsList;
};

class NtfsBitmapBlockParser : public ContBitmapBlockParser {
  public:
    unsigned GetValueOfBitInByte(unsigned position, unsigned char byte) override {
        return (byte >> position) & 1;
    }
};

class HfsPlusBitmapBlockParser : public ContBitmapBlockParser {
  public:
    unsigned GetValueOfBitInByte(unsigned position, unsigned char byte) override {
        return (byte >> (7 - position)) & 1;
    }
};
