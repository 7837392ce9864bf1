#include "journal/J2io.h"

J2io::~J2io() {
    while (mFirst != nullptr) {
        elem* const e = mFirst;
        unlink(e);
        delete e;
    }
}

// Links e just before next (at the end when next is null).
void J2io::linkBefore(elem* next, elem* e) {
    elem* const previous = next != nullptr ? next->mPrev : mLast;
    e->mPrev = previous;
    e->mNext = next;
    (previous != nullptr ? previous->mNext : mFirst) = e;
    (next != nullptr ? next->mPrev : mLast) = e;
}

void J2io::linkAfter(elem* previous, elem* e) {
    linkBefore(previous->mNext, e);
}

void J2io::unlink(elem* e) {
    (e->mPrev != nullptr ? e->mPrev->mNext : mFirst) = e->mNext;
    (e->mNext != nullptr ? e->mNext->mPrev : mLast) = e->mPrev;
    e->mNext = nullptr;
    e->mPrev = nullptr;
}

void J2io::insert(unsigned long lba, unsigned long count, unsigned char* data) {
    auto* const run = new elem(uint32_t(lba), uint32_t(count), data);
    // Before the first run that starts at or after it: found from the back, since a spill inserts
    // its records mostly in ascending order.
    elem* previous = mLast;
    while (previous != nullptr && previous->mLba >= run->mLba) {
        previous = previous->mPrev;
    }
    linkBefore(previous != nullptr ? previous->mNext : mFirst, run);
    uint64_t const end = run->End();

    // A run that starts before the new one keeps what lies before it, and what lies behind it when
    // it reaches past the new run's end; no later run can then overlap.
    if (elem* const before = run->mPrev; before != nullptr && run->mLba < before->End()) {
        uint64_t const beforeEnd = before->End();
        before->mCount = run->mLba - before->mLba;
        if (beforeEnd > end) {
            auto const tail = uint32_t(end - before->mLba);
            linkAfter(run,
                      new elem(uint32_t(end), uint32_t(beforeEnd - end), before->mData + tail * kSectorSize));
            return;
        }
    }
    // Later runs that start under the new one lose their covered front, or go when wholly covered.
    while (elem* const later = run->mNext) {
        if (later->mLba >= end) {
            break;
        }
        if (later->End() > end) {
            auto const covered = uint32_t(end - later->mLba);
            later->mLba = uint32_t(end);
            later->mCount -= covered;
            later->mData += covered * kSectorSize;
            break;
        }
        unlink(later);
        delete later;
    }
}

StatusCode J2io::remove(unsigned long& lba, unsigned long& count, unsigned char*& data) {
    elem* const first = mFirst;
    if (first == nullptr) {
        return StatusCode::InternalError;
    }
    lba = first->mLba;
    count = first->mCount;
    data = first->mData;
    unlink(first);
    delete first;
    return StatusCode::Success;
}

StatusCode J2io::peek(unsigned long& lba) {
    if (mFirst == nullptr) {
        return StatusCode::InternalError;
    }
    lba = mFirst->mLba;
    return StatusCode::Success;
}
