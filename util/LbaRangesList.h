// A set of blocks held as a sorted list of disjoint LBA ranges, which can also be read as one overall
// range: its ranges laid end to end, the n-th block of the set at position n. A value owned by its
// user; no lock, the owner serialises access.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>

#include "util/LbaRange.h"

class LbaRangesList {
  public:
    using iterator = std::list<LbaRange>::iterator;
    using const_iterator = std::list<LbaRange>::const_iterator;

    // The answer of the lookups for an LBA or position beyond the list.
    static constexpr uint64_t kBeyond = 0xFFFFFFFF;

    LbaRangesList() = default;
    // A list of `count` copies of the range (0: empty).
    LbaRangesList(unsigned int count, LbaRange const& range);

    iterator begin() { return mRanges.begin(); }
    iterator end() { return mRanges.end(); }
    const_iterator begin() const { return mRanges.begin(); }
    const_iterator end() const { return mRanges.end(); }
    std::size_t size() const { return mRanges.size(); }
    bool empty() const { return mRanges.empty(); }

    // Appends without merging or ordering: the caller keeps the list in normal form (ascending, no two
    // ranges sharing or touching a block).
    void push_back(LbaRange const& range) { mRanges.push_back(range); }

    // Adds the range's blocks, merging every stored range it overlaps or touches into one.
    void insert(LbaRange const& range);

    // Removes the range's blocks, trimming or splitting the ranges it covers. The search starts at
    // `hint` (a default-constructed iterator: at the first range) and again at the first range when
    // the hint misses. Answers false when no stored range overlaps the range.
    bool erase(LbaRange const& range, iterator hint = iterator());

    // Removes the ranges [first, last); answers the position after them.
    iterator erase(iterator first, iterator last) { return mRanges.erase(first, last); }

    // The position of lba in the overall range, taken in the first range whose end is at or beyond
    // it (the LBA just past a range maps to the position just past it); kBeyond when every range ends
    // before lba. Callers pass LBAs that lie in the list.
    uint64_t GetPositionOfLbaInOverallRange(unsigned long long lba) const;

    // The LBA at a position of the overall range; kBeyond at or past the total.
    uint64_t GetLBAFromPositionInRange(unsigned long long position) const;

    uint64_t GetTotalLogicalBlocksInOverallRange() const;

    friend bool operator==(LbaRangesList const& a, LbaRangesList const& b) { return a.mRanges == b.mRanges; }

  private:
    // The first range from `from` on that does not lie wholly before r.
    iterator findFirstNotBefore(iterator from, LbaRange const& r);

    std::list<LbaRange> mRanges;
};

// One line per range, in decimal: "LBA " start " numBlocks " numBlocks, flushed.
std::ostream& operator<<(std::ostream& os, LbaRangesList const& list);
