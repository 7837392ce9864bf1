/*
 * Keeps a block set as ascending, disjoint ranges and translates between LBAs and positions in it.
 * insert joins neighbours and erase trims or splits, so both rely on the order of the list and
 * preserve it. The lookups walk the list from its front, adding up the blocks passed.
 */
#include "util/LbaRangesList.h"

#include <ostream>

#include "util/StreamFormatGuard.h"

LbaRangesList::LbaRangesList(unsigned int count, LbaRange const& range) : mRanges(count, range) {}

void LbaRangesList::insert(LbaRange const& range) {
    // The run of stored ranges that overlap or touch the range is merged into it.
    auto it = mRanges.begin();
    // Strict, so that a range ending exactly at the new start is kept for merging.
    while (it != mRanges.end() && it->GetEnd() < range.start) {
        ++it;
    }
    LbaRange merged = range;
    // Comparing with the original end is enough, because stored ranges do not touch each other.
    // Adding 10 to 19 between 0 to 9 and 20 to 29 takes in both and leaves 0 to 29.
    while (it != mRanges.end() && range.GetEnd() >= it->start) {
        merged.Merge(*it);
        it = mRanges.erase(it);
    }
    mRanges.insert(it, merged);
}

LbaRangesList::iterator LbaRangesList::findFirstNotBefore(iterator from, LbaRange const& r) {
    while (from != mRanges.end() && *from < r) {
        ++from;
    }
    return from;
}

// For example, erasing 15 to 26 from 10 to 19 and 25 to 29 first trims the former to 10 to 14,
// then the latter to 27 to 29.
bool LbaRangesList::erase(LbaRange const& r, iterator hint) {
    // Each round handles the first range the search finds; a round that leaves blocks of r behind
    // the range it trimmed or removed goes on from there, as a further erase of r would.
    bool erased = false;
    for (;;) {
        bool fromFirst = hint == iterator() || hint == mRanges.begin();
        iterator e = findFirstNotBefore(fromFirst ? mRanges.begin() : hint, r);
        // A miss after starting at a hint proves nothing about earlier ranges, so the search is
        // repeated once from the front.
        if (e == mRanges.end() || r < *e) {
            if (!fromFirst) {
                hint = mRanges.begin();
                continue;
            }
            return erased;
        }
        uint64_t rEnd = r.GetEnd();
        uint64_t eEnd = e->GetEnd();
        if (*e == r) {
            mRanges.erase(e);
            return true;
        }
        if (e->IsSubset(r)) {
            hint = mRanges.erase(e);
            erased = true;
            continue;
        }
        // The stored range reaches beyond r on at least one side, so no other range can hold
        // blocks of r.
        if (e->IsSuperset(r)) {
            if (e->start == r.start) {
                *e = LbaRange(rEnd, eEnd - rEnd);
            } else if (eEnd == rEnd) {
                e->numBlocks = r.start - e->start;
            } else {
                // The head goes in as a new range before e, and e becomes the tail: 10 to 19 less
                // 13 to 14 leaves 10 to 12 and 15 to 19.
                mRanges.insert(e, LbaRange(e->start, r.start - e->start));
                *e = LbaRange(rEnd, eEnd - rEnd);
            }
            return true;
        }
        if (e->Overlaps(r)) {
            // Here r ends inside e, so only e's tail remains and later ranges are out of reach.
            if (r.start <= e->start) {
                *e = LbaRange(rEnd, eEnd - rEnd);
                return true;
            }
            e->numBlocks = r.start - e->start;
            // The trimmed range now lies wholly before r, so the next search steps over it.
            hint = e;
            erased = true;
            continue;
        }
        return true;
    }
}

uint64_t LbaRangesList::GetPositionOfLbaInOverallRange(unsigned long long lba) const {
    uint64_t passed = 0;
    for (LbaRange const& range : mRanges) {
        if (range.GetEnd() >= lba) {
            // With ranges 10 to 14 and 100 to 109, LBA 102 gives 5 + 102 - 100 = 7.
            return passed + lba - range.start;
        }
        passed += range.numBlocks;
    }
    return kBeyond;
}

uint64_t LbaRangesList::GetLBAFromPositionInRange(unsigned long long position) const {
    uint64_t total = 0;
    for (LbaRange const& range : mRanges) {
        uint64_t before = total;
        total += range.numBlocks;
        // Strict, so position 5 in that same list passes the first range, whose total is 5, and
        // gives LBA 100.
        if (total > position) {
            return range.start + position - before;
        }
    }
    return kBeyond;
}

uint64_t LbaRangesList::GetTotalLogicalBlocksInOverallRange() const {
    uint64_t total = 0;
    for (LbaRange const& range : mRanges) {
        total += range.numBlocks;
    }
    return total;
}

std::ostream& operator<<(std::ostream& os, LbaRangesList const& list) {
    StreamFormatGuard keep(os);
    os << std::dec;
    for (LbaRange const& range : list) {
        os << "LBA " << range.start << " numBlocks " << range.numBlocks << std::endl;
    }
    return os;
}
