// The journal's commit: one transaction's atomic set copied into the image, one AtomicSet per slot
// it touches, in the DRAM copy and the PSRAM copy. Every byte of the set (data, records, heads,
// terminators) reaches PSRAM before any of its commit markers, and the markers go in ascending
// slot order; a crash before the first marker leaves no trace of the set, and one between markers
// leaves it in the lower journalettes only, which start-up completes. Runs in the committing task
// under softLock.
#include <cinttypes>
#include <cstring>
#include <ostream>

#include "journal/CacheRangeTracker.h"
#include "journal/J2Internal.h"
#include "journal/J2Manager.h"
#include "journal/J2set.h"
#include "platform/NvramWriter.h"
#include "platform/Syscalls.h"
#include "system/SystemManager.h"
#include "util/Assert.h"
#include "util/DataWindow.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

namespace {

// A set over 60 % of a payload area is reported.
constexpr uint32_t kLargeSetPayload = 250597;

// The view is pinned (its data is in the journal, not yet on the disk) and clean.
void pinAndClean(CacheTrackerObject* view) {
    if (view != nullptr) {
        view->PreventEviction();
        view->MarkRangeClean();
    }
}

bool labMode() {
    uint32_t on = 0;
    if (os::syscall(sysno::kLabMode, &on) != 0) {
        j2TraceAllError << "J2::commit Failed to get lab mode setting via syscall, defaulting to false"
                        << std::endl;
        return false;
    }
    return on != 0;
}

}  // namespace

StatusCode J2Manager::commit(J2set* set, J2set* prev) {
    uint64_t const started = getTimebase();
    (prev != nullptr ? prev->mNext : setsInProgress) = set->mNext;
    journalActivity = true;
    buildListLock.LockRelease();
    softLock.LockExclusive();

    waitForRoom(*set);
    uint64_t const copyStarted = getTimebase();
    Position const start[MAX_NUMBER_OF_DRIVES] = {load[0], load[1], load[2], load[3]};
    uint16_t diskTran[MAX_NUMBER_OF_DRIVES] = {};
    for (J2subTran* write = set->mFirst; write != nullptr;) {
        J2subTran* const next = write->mNext;
        unsigned const d = write->drive;
        pinAndClean(write->clid);
        load[d].payload = storeRecord(*write, load[d], diskTran[d]);
        ++diskTran[d];
        delete write;
        write = next;
    }
    set->mFirst = set->mLast = nullptr;
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (diskTran[i] > 0) {
            closeSet(*set, i, diskTran[i]);
        }
    }
    // The heads, records and terminators of every slot, then the markers: the commit point.
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (load[i].ctrl != start[i].ctrl) {
            mirror(start[i].ctrl, size_t(load[i].ctrl - start[i].ctrl) + kJ2TerminatorBytes);
        }
    }
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (diskTran[i] > 0) {
            auto* const head = reinterpret_cast<AtomicSet*>(start[i].ctrl);
            head->marker = kJ2CommitMarker;
            mirror(&head->marker, sizeof head->marker);
        }
    }
    j2::addSample(mCopyToNvramPerf, copyStarted);
    // A journalette whose disk left after the set was written keeps its records for the disk's
    // return, but no spill comes for it in this run: its views go as the removal let the others go.
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (diskTran[i] > 0 && diskHeader(i).valid == 0) {
            cleanseJournalette(i);
        }
    }

    if (set->hasFlag(J2set::FLUSH)) {
        softSpill(false);
    }
    if (syncCount > 0 && set->hasFlag(J2set::SYNC)) {
        tracef(j2TraceVrblFlow,
               "J2Manager::commit (J2set *, J2set *): found a sync I/O, id = 0x%" PRIx32 "\n", set->mSetID);
        if (--syncCount == 0) {
            syncDone();
        }
    }
    delete set;
    j2::addSample(mCommitPerf, started);
    softLock.LockRelease();
    return StatusCode::Success;
}

// Spills until every journalette has the room the set needs in it (an untouched one needs a head's
// worth): a journalette whose disk is gone can never be emptied, which reboots.
void J2Manager::waitForRoom(J2set& set) {
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES;) {
        J2set::Need const& need = set.need[i];
        if (need.payload > kLargeSetPayload) {
            reportLargeSet(set, i);
        }
        bool const shortOfCtrl = space[i].ctrl < need.ctrl;
        if (!shortOfCtrl && space[i].payload >= need.payload) {
            ++i;
            continue;
        }
        tracef(j2TraceVrbmFlow,
               "J2Manager::commit (J2set *, J2set *): spilling soft J2 because of %" PRIu32
               " bytes of %s space in journalette %u, payload space = %" PRIu32 ", ctrl space = %" PRIu32
               "\n",
               shortOfCtrl ? need.ctrl : need.payload, shortOfCtrl ? "control" : "payload", i,
               space[i].payload, space[i].ctrl);
        if (shortOfCtrl && need.ctrl > j2CtrlSize) {
            reportBinaryAssertion("J2Manager", __LINE__, "commit", "set->need [i].ctrl", need.ctrl,
                                  "asserted to be ", "<=", "j2CtrlSize", j2CtrlSize);
        }
        if (!shortOfCtrl && need.payload > j2PayloadSize) {
            reportBinaryAssertion("J2Manager", __LINE__, "commit", "set->need [i].payload", need.payload,
                                  "asserted to be ", "<=", "j2PayloadSize", j2PayloadSize);
        }
        softSpill(false);
        if (diskHeader(i).valid == 0) {
            std::string const reason =
                std::string(shortOfCtrl ? "J2: no ctrl space" : "J2: no payload space") +
                " and disk missing from slot " + std::to_string(i);
            SystemManager::GetInstance()->Reboot(reason.c_str());
        }
        i = 0;
    }
}

void J2Manager::reportLargeSet(J2set& set, unsigned slot) {
    j2TraceAllInfo << "!!!!! ATOMIC SET > 60% OF JOURNAL set payload = " << set.need[slot].payload
                   << ", max space = " << j2PayloadSize << "!!!!!" << std::endl;
    if (labMode()) {
        DumpTrans(j2TraceAllInfo, &set);
    }
}

// One record at the slot's next place, its data copied behind the slot's data so far, into both
// copies; the next payload position.
unsigned char* J2Manager::storeRecord(J2subTran& write, Position const& at, uint16_t index) {
    unsigned const d = write.drive;
    unsigned char* const area = location[d].journalette;
    unsigned char* const place = at.ctrl + kAtomicSetHeadSize + kJ2TransactionSize * index;
    if (place < area || place > area + j2CtrlSize) {
        reportPtrAssertion("J2Manager", __LINE__, "commit", "(void *)tmpTran", place, "asserted to be ",
                           "within", "journalette", area);
    }
    auto* const record = reinterpret_cast<J2Transaction*>(place);
    uint32_t const sectors = write.mData.GetLength() / kJ2SectorSize;
    if ((sectors & kJ2InjectedError) != 0) {
        reportUnaryAssertion("J2Manager", __LINE__, "commit", "!(tmpTran->numSecs & 0x8000)");
    }
    uint16_t numSecs = uint16_t(sectors);
    if (write.mInjectedError != 0) {
        numSecs |= kJ2InjectedError;
        tracef(j2TraceErrorInj, "J2Manager::commit: active error inject at LBA = 0x%" PRIx32 "\n", write.lba);
    }
    record->clid = mViewReferences.add(write.clid);
    record->lba = write.lba;
    record->numSecs = numSecs;
    record->payloadOffset = uint16_t((at.payload - area) / kJ2SectorSize);

    unsigned char* to = at.payload;
    unsigned char* piece = nullptr;
    unsigned long length = 0;
    for (DataWindow::iterator it = write.mData.begin(piece, length); !it.AtEnd(); it.GetNext(piece, length)) {
        std::memcpy(to, piece, length);
        nvramStore(psramOf(to), piece, length);
        to += length;
    }
    return to;
}

// The slot's head behind its last committed set, the new terminator, the set's extra views (with
// the lowest slot that has records), the header DIRTY and the room taken; the marker waits.
void J2Manager::closeSet(J2set& set, unsigned slot, uint16_t records) {
    auto* const head = reinterpret_cast<AtomicSet*>(load[slot].ctrl);
    head->setID = set.mSetID;
    head->numTran = records;
    unsigned char* const end = load[slot].ctrl + kAtomicSetHeadSize + kJ2TransactionSize * records;
    std::memset(end, 0, kJ2TerminatorBytes);
    load[slot].ctrl = end;

    uint32_t extras = 0;
    if (!set.extraClids.empty()) {
        auto* const views = new clidTracker;
        while (clidTracker::elem* const e = set.extraClids.mFirst) {
            pinAndClean(e->mClid);
            views->add(e->mClid);
            set.extraClids.mFirst = e->mNext;
            delete e;
        }
        extras = mExtraReferences.add(views);
    }
    head->extraClids = extras;
    setClean(slot, false);
    space[slot].ctrl -= set.need[slot].ctrl;
    space[slot].payload -= set.need[slot].payload;
}
