// Where a run of host blocks lies inside the array: the alignment look-up of host write snooping
// answers a request's blocks as pieces, one per alignment record they cross.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// One piece of a run of host blocks that lies inside one record: the run's blocks hostOffset to
// hostOffset + count - 1, at internalLba on (all ones for blocks above MaxAddressableLba).
struct AdjustedRun {
    uint32_t hostOffset;
    uint32_t count;
    uint64_t internalLba;
};
// The pieces of one run in host order; a fixed array, so that a lookup never allocates.
class AdjustedRuns {
  public:
    static constexpr size_t kCapacity = 129;  // every record of a LUN and the beyond

    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    AdjustedRun const* begin() const { return mRuns.data(); }
    AdjustedRun const* end() const { return mRuns.data() + mSize; }
    AdjustedRun const& operator[](size_t i) const { return mRuns[i]; }
    // Whether the run crosses from one record into the next, so that its pieces lie apart
    // inside the array (blocks above MaxAddressableLba, always the last piece, do not count).
    bool CrossesRecords() const { return mSize > 2 || (mSize == 2 && mRuns[1].internalLba != ~uint64_t{0}); }

    // The next piece; the alignment look-up fills the list.
    void push(AdjustedRun const& run);

  private:
    std::array<AdjustedRun, kCapacity> mRuns;
    size_t mSize = 0;
};
