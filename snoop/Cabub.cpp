/*
 * Keeps the LUN ranges behind a volume's update bitmap in step with the volume, and translates
 * between a map block's LBA and its offset in those ranges. An update rewrites the stored list in
 * place first and touches the flags only afterwards: room for a larger map, then the cut for a
 * smaller one, then the setting of all flags if a start moved. The look-ups walk the same list, so
 * they follow an update at once.
 */
#include "snoop/Cabub.h"

#include <ostream>

#include "services/IOTracker.h"
#include "util/Assert.h"

Cabub::UpdateType Cabub::UpdateBlock2BitMapping(LbaRangesList const& newRanges, IOTracker& iot) {
    // Each range is compared by itself, so several of these can hold at once: going from 100+8,
    // 200+8 to 100+4, 300+16 moves, grows and shrinks the map, and the answer is Grown.
    bool moved = false;
    bool grown = false;
    bool shrunk = false;
    auto stored = mBlock2BitMap.begin();
    auto given = newRanges.begin();
    for (; stored != mBlock2BitMap.end() && given != newRanges.end(); ++stored, ++given) {
        if (stored->start != given->start) {
            stored->start = given->start;
            moved = true;
        }
        if (given->numBlocks != stored->numBlocks) {
            (given->numBlocks > stored->numBlocks ? grown : shrunk) = true;
            stored->numBlocks = given->numBlocks;
        }
    }
    // The loop above ends when either list does, so at most one of this loop and the erase below
    // has work.
    for (; given != newRanges.end(); ++given) {
        mBlock2BitMap.push_back(*given);
        grown = true;
    }
    if (stored != mBlock2BitMap.end()) {
        mBlock2BitMap.erase(stored, mBlock2BitMap.end());
        shrunk = true;
    }
    if (grown) {
        ExtendBitmap();
        GrowArea("bbub", iot);
    }
    if (shrunk) {
        ShrinkBitmap();
    }
    if (moved) {
        // Every piece of the map may have changed; the area has its full size by now.
        iot.setReadWrite();
        SetAllFlags(iot);
    }
    return grown ? UpdateType_Grown : shrunk ? UpdateType_Shrunk : UpdateType_NoSizeChange;
}

void Cabub::LockAndUpdateBlock2BitMapping(LbaRangesList const& newRanges, IOTracker& iot) {
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&Lock(), iot);
    UpdateType const type = UpdateBlock2BitMapping(newRanges, iot);
    if (type == UpdateType_CodeUnused || type >= UpdateType_EOR) {
        reportBinaryAssertion(__FILE__, __LINE__, "LockAndUpdateBlock2BitMapping", "updateType", type,
                              "asserted to be ", "<", "UpdateType_EOR", UpdateType_EOR);
    }
}

unsigned long long Cabub::GetLbaFromOffsetInRange(unsigned long const& offset) const {
    return mBlock2BitMap.GetLBAFromPositionInRange(offset);
}

// Only an LBA inside one of the ranges has an offset; any other answers LbaRangesList::kBeyond.
unsigned int Cabub::GetOffsetInRangeFromLba(unsigned long long const& lba) const {
    uint64_t passed = 0;
    // With ranges 100+8 and 200+8, LBA 203 passes the first range's 8 blocks and answers 8 + 3 =
    // 11; LBA 150 lies in neither and answers kBeyond.
    for (LbaRange const& range : mBlock2BitMap) {
        if (lba >= range.start && lba - range.start < range.numBlocks) {
            uint64_t const offset = passed + (lba - range.start);
            return offset < LbaRangesList::kBeyond ? unsigned(offset) : unsigned(LbaRangesList::kBeyond);
        }
        passed += range.numBlocks;
    }
    return unsigned(LbaRangesList::kBeyond);
}

unsigned long Cabub::GetNumBlocksInRange() const {
    return mBlock2BitMap.GetTotalLogicalBlocksInOverallRange();
}

void Cabub::Dump(std::ostream& out) const {
    Abub::Dump(out);
    out << "block to bit map:\n" << mBlock2BitMap;
}
