/*
 * Builds the records of an open atomic set and links them: writes join at the tail and keep their
 * order, while tracked cache objects are pushed at the head.
 */
#include "journal/J2set.h"

clidTracker::~clidTracker() {
    while (mFirst != nullptr) {
        elem* const next = mFirst->mNext;
        delete mFirst;
        mFirst = next;
    }
}

void clidTracker::add(CacheTrackerObject* clid) {
    mFirst = new elem(mFirst, clid);
}

void clidTracker::copyTracker(clidTracker const& other) {
    for (elem* e = other.mFirst; e != nullptr; e = e->mNext) {
        add(e->mClid);
    }
}

J2subTran::J2subTran(CacheTrackerObject* range, uint32_t diskLba, uint16_t slot, DataWindow& data)
    : clid(range), lba(diskLba), drive(slot), mData(data) {}

J2set::J2set(uint32_t setID) : mSetID(setID) {
    for (Need& slot : need) {
        slot = Need{kAtomicSetHeadSize, 0};
    }
}

// The write must arrive with mNext null, as append leaves that link alone.
void J2set::append(J2subTran* write) {
    if (mLast != nullptr) {
        mLast->mNext = write;
    } else {
        mFirst = write;
    }
    mLast = write;
}
