// J2io: the sector runs a spill writes to one disk, kept sorted by first sector with no two runs
// overlapping; a run inserted later replaces whatever part of earlier runs it covers, so inserting a
// journalette's records in journal order leaves the newest data of every sector. A run's data is
// not owned: it points into the journal image. A J2io belongs to the one task that builds it and
// has no lock; its elements come from their pool under the process preemption lock.
#pragma once

#include <cstdint>

#include "util/ObjectPool.h"
#include "util/StatusCode.h"

class J2io {
  public:
    static constexpr unsigned long kSectorSize = 512;

    // Sectors [mLba, mLba + mCount) whose bytes start at mData, 512 a sector.
    class elem : public ObjectPool<elem> {
      public:
        elem(uint32_t lba, uint32_t count, unsigned char* data) : mLba(lba), mCount(count), mData(data) {}

        uint64_t End() const { return uint64_t{mLba} + mCount; }

        elem* mNext = nullptr;
        elem* mPrev = nullptr;
        uint32_t mLba;
        uint32_t mCount;
        unsigned char* mData;
    };

    J2io() = default;
    J2io(J2io const&) = delete;
    J2io& operator=(J2io const&) = delete;
    // Gives the runs left back to their pool; no data is released.
    virtual ~J2io();

    // Adds the run [lba, lba + count), cutting or removing the parts of older runs it covers.
    void insert(unsigned long lba, unsigned long count, unsigned char* data);
    // Takes the lowest run out: Success with its first sector, count and data; InternalError,
    // nothing changed, when there is none.
    StatusCode remove(unsigned long& lba, unsigned long& count, unsigned char*& data);
    // The lowest run's first sector: Success, or InternalError when there is none.
    StatusCode peek(unsigned long& lba);

    elem* mFirst = nullptr;
    elem* mLast = nullptr;

  private:
    void linkBefore(elem* next, elem* e);
    void linkAfter(elem* previous, elem* e);
    void unlink(elem* e);
};
