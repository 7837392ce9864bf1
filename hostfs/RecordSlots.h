// The fixed slot table of the GPT and Apple map accessors: N slots, each empty or owning one copy
// of a record, with the run shuffles both schemes make when an entry is inserted or removed. Owned
// by one accessor and guarded by its owner's lock.
#pragma once

#include <array>
#include <memory>

template <class Record, unsigned N>
class RecordSlots {
  public:
    RecordSlots() = default;
    RecordSlots(RecordSlots const&) = delete;
    RecordSlots& operator=(RecordSlots const&) = delete;

    // Each operation requires n < N.
    bool IsTaken(unsigned n) const { return mSlots[n] != nullptr; }
    // Requires the slot taken.
    Record const& Get(unsigned n) const { return *mSlots[n]; }
    // Requires the slot taken.
    void Overwrite(unsigned n, Record const& record) { *mSlots[n] = record; }

    // Stores a copy in slot n. When n is taken, the run of taken slots from n first moves up one
    // slot, into the first empty slot after it. False, with nothing changed, when every slot from n
    // to the last is taken.
    bool Insert(unsigned n, Record const& record) {
        unsigned empty = n;
        while (empty < N && mSlots[empty] != nullptr) {
            ++empty;
        }
        if (empty == N) {
            return false;
        }
        for (unsigned j = empty; j > n; --j) {
            mSlots[j] = std::move(mSlots[j - 1]);
        }
        mSlots[n] = std::make_unique<Record>(record);
        return true;
    }

    // Requires the slot taken. Deletes its copy; when `shuffle`, each following taken slot then
    // moves down one, up to the first empty slot or the last slot.
    void Erase(unsigned n, bool shuffle) {
        mSlots[n].reset();
        for (unsigned j = n + 1; shuffle && j < N && mSlots[j] != nullptr; ++j) {
            mSlots[j - 1] = std::move(mSlots[j]);
        }
    }

  private:
    std::array<std::unique_ptr<Record>, N> mSlots;
};
