// The journal's commit: one transaction's atomic set copied into the image, one AtomicSet per slot
// it touches, in the DRAM copy and the PSRAM copy. Every byte of the set (data, records, heads,
// terminators) reaches PSRAM before any of its commit markers, and the markers go in ascending
// slot order; a crash before the first marker leaves no trace of the set, and one between markers
// leaves it in the lower journalettes only, which start-up completes. A store NVRAM refuses before
// the first marker fails the commit and the set is taken back; after it, the set stands and is
// spilled at once. Runs in the committing task under softLock.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ostream>
#include <vector>

#include "journal/CacheRangeTracker.h"
#include "journal/J2Internal.h"
#include "journal/J2Manager.h"
#include "journal/J2set.h"
#include "platform/NvramWriter.h"
#include "platform/Syscalls.h"
#include "services/SystemContext.h"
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
    Space const room[MAX_NUMBER_OF_DRIVES] = {space[0], space[1], space[2], space[3]};
    bool const wasClean[MAX_NUMBER_OF_DRIVES] = {diskHeader(0).clean != 0, diskHeader(1).clean != 0,
                                                 diskHeader(2).clean != 0, diskHeader(3).clean != 0};
    uint16_t diskTran[MAX_NUMBER_OF_DRIVES] = {};
    bool stored = true;
    unsigned const first = storeRecords(*set, diskTran, stored);
    stored = mirrorChains(start) && stored;
    bool marked = true;
    markSet(start, diskTran, first, stored, marked);
    j2::addSample(mCopyToNvramPerf, copyStarted);
    StatusCode status = StatusCode::Success;
    if (!stored) {
        j2TraceAllError << "J2Manager::commit (J2set *, J2set *): NVRAM WRITE FAILED, set ID = 0x" << std::hex
                        << set->mSetID << std::dec << " not committed" << std::endl;
        takeBack(*set, start, room, wasClean, diskTran);
        // What earlier sets committed goes to the disks before the ranges are read again from them.
        softSpill(false);
        status = StatusCode::WriteError;
    } else {
        finishCommitted(*set, diskTran, marked);
    }
    endSync(*set);
    delete set;
    j2::addSample(mCommitPerf, started);
    softLock.LockRelease();
    return status;
}

// Each write's record after its slot's chain, then each touched slot's head closed (the lowest one
// carries the extra views); stored is cleared by a refused store. The lowest slot the set touches.
unsigned J2Manager::storeRecords(J2set& set, uint16_t (&diskTran)[MAX_NUMBER_OF_DRIVES], bool& stored) {
    for (J2subTran* write = set.mFirst; write != nullptr; write = write->mNext) {
        unsigned const d = write->drive;
        load[d].payload = storeRecord(*write, load[d], diskTran[d], stored);
        ++diskTran[d];
    }
    unsigned first = MAX_NUMBER_OF_DRIVES;  // the lowest slot the set touches: its marker commits
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (diskTran[i] > 0) {
            first = std::min(first, i);
            stored = closeSet(set, i, diskTran[i], first == i) && stored;
        }
    }
    return first;
}

// The heads, records and terminators of every slot into the PSRAM copy: false when one was refused.
bool J2Manager::mirrorChains(Position const (&start)[MAX_NUMBER_OF_DRIVES]) {
    bool stored = true;
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (load[i].ctrl != start[i].ctrl) {
            stored = mirror(start[i].ctrl, size_t(load[i].ctrl - start[i].ctrl) + kJ2TerminatorBytes) == OK &&
                     stored;
        }
    }
    return stored;
}

// Then, when all is stored, the markers, the lowest slot's first: the commit point. A refused first
// marker clears stored, a refused later one marked.
void J2Manager::markSet(Position const (&start)[MAX_NUMBER_OF_DRIVES],
                        uint16_t const (&diskTran)[MAX_NUMBER_OF_DRIVES], unsigned first, bool& stored,
                        bool& marked) {
    for (unsigned i = first; stored && i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (diskTran[i] > 0) {
            auto* const head = reinterpret_cast<AtomicSet*>(start[i].ctrl);
            head->marker = kJ2CommitMarker;
            if (mirror(&head->marker, sizeof head->marker) != OK) {
                if (i == first) {
                    head->marker = 0;
                    stored = false;
                } else {
                    marked = false;
                }
            }
        }
    }
}

void J2Manager::finishCommitted(J2set& set, uint16_t const (&diskTran)[MAX_NUMBER_OF_DRIVES], bool marked) {
    // Committed: the views are pinned (their data is in the journal, not yet on the disk) and
    // clean.
    for (J2subTran* write = set.mFirst; write != nullptr;) {
        J2subTran* const next = write->mNext;
        pinAndClean(write->clid);
        delete write;
        write = next;
    }
    set.mFirst = set.mLast = nullptr;
    for (clidTracker::elem* e = set.extraClids.mFirst; e != nullptr; e = e->mNext) {
        pinAndClean(e->mClid);
    }
    // A journalette whose disk left after the set was written keeps its records for the disk's
    // return, but no spill comes for it in this run: its views go as the removal let the others go.
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (diskTran[i] > 0 && diskHeader(i).valid == 0) {
            cleanseJournalette(i);
        }
    }
    if (!marked) {
        // The set is committed in the lowest journalette, which a start-up completes in the
        // others, but later sets behind an unmarked head would be lost to it: it goes to the
        // disks now.
        j2TraceAllError
            << "J2Manager::commit (J2set *, J2set *): NVRAM WRITE FAILED on a marker of set ID = 0x"
            << std::hex << set.mSetID << std::dec << ", spilling it" << std::endl;
        softSpill(false);
    } else if (set.hasFlag(J2set::FLUSH)) {
        softSpill(false);
    }
}

void J2Manager::endSync(J2set& set) {
    // A sync waits for the set's end, committed or not.
    if (syncCount > 0 && set.hasFlag(J2set::SYNC)) {
        tracef(j2TraceVrblFlow,
               "J2Manager::commit (J2set *, J2set *): found a sync I/O, id = 0x%" PRIx32 "\n", set.mSetID);
        if (--syncCount == 0) {
            syncDone();
        }
    }
}

// The set's slots as they were before it: its references ended, positions, room and clean flags
// back, a terminator where its heads began. Its views are clean again and their cached data is
// read anew from below, since the change they hold reached no journal; each view then ends as a
// spill would end it.
void J2Manager::takeBack(J2set& set, Position const* start, Space const* room, bool const* wasClean,
                         uint16_t const* diskTran) {
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (diskTran[i] == 0) {
            continue;
        }
        auto* const head = reinterpret_cast<AtomicSet*>(start[i].ctrl);
        for (uint16_t k = 0; k < head->numTran; ++k) {
            (void)mViewReferences.take(head->tran[k].clid);  // the view is in the set's write
        }
        delete mExtraReferences.take(head->extraClids);
        std::memset(start[i].ctrl, 0, kJ2TerminatorBytes);
        // A lost store leaves the unmarked head, which ends the chain as the terminator does.
        (void)mirror(start[i].ctrl, kJ2TerminatorBytes);
        load[i] = start[i];
        space[i] = room[i];
        if (wasClean[i]) {
            // A lost store leaves the header DIRTY: a spill of an empty chain then cleans it.
            (void)setClean(i, true);
        }
    }
    auto forget = [](CacheTrackerObject* view) {
        if (view == nullptr) {
            return;
        }
        view->PreventEviction();
        view->MarkRangeClean();
        view->MarkDataNotValid();
    };
    std::vector<CacheTrackerObject*> ended;
    for (J2subTran* write = set.mFirst; write != nullptr;) {
        J2subTran* const next = write->mNext;
        forget(write->clid);
        ended.push_back(write->clid);
        delete write;
        write = next;
    }
    set.mFirst = set.mLast = nullptr;
    for (clidTracker::elem* e = set.extraClids.mFirst; e != nullptr; e = e->mNext) {
        forget(e->mClid);
        ended.push_back(e->mClid);
    }
    for (CacheTrackerObject* view : ended) {
        if (view != nullptr) {
            view->AllowEviction();
        }
    }
}

// Spills until every journalette has the room the set needs in it (an untouched one needs a head's
// worth): a journalette whose disk is gone, or whose critical disk refuses its spills, can never be
// emptied, which reboots.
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
        roomNeeded[i] = true;  // a journalette kept for the error policy is emptied all the same
        softSpill(false);
        if (diskHeader(i).valid == 0) {
            std::string const reason =
                std::string(shortOfCtrl ? "J2: no ctrl space" : "J2: no payload space") +
                " and disk missing from slot " + std::to_string(i);
            SystemContext::GetInstance()->Reboot(reason.c_str());
        }
        if (spillRefused[i]) {
            // Its critical disk refuses the data it keeps: only a restart's replay can write it.
            j2::postEvent(std::string(shortOfCtrl ? "J2: no ctrl space" : "J2: no payload space") +
                          " and spills refused by the critical disk in slot " + std::to_string(i));
            SystemContext::GetInstance()->Reboot("Loaded diskpack has become non-viable");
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
// copies; the next payload position. A store NVRAM refused clears `stored`.
unsigned char* J2Manager::storeRecord(J2subTran& write, Position const& at, uint16_t index, bool& stored) {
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
        if (nvramStore(psramOf(to), piece, length) != OK) {
            stored = false;
        }
        to += length;
    }
    return to;
}

// The slot's head behind its last committed set, the new terminator, the set's extra views (with
// the lowest slot that has records: `extras`), the header DIRTY and the room taken; the marker
// waits. False when NVRAM refused the header's store.
bool J2Manager::closeSet(J2set& set, unsigned slot, uint16_t records, bool extras) {
    auto* const head = reinterpret_cast<AtomicSet*>(load[slot].ctrl);
    head->setID = set.mSetID;
    head->numTran = records;
    unsigned char* const end = load[slot].ctrl + kAtomicSetHeadSize + kJ2TransactionSize * records;
    std::memset(end, 0, kJ2TerminatorBytes);
    load[slot].ctrl = end;

    uint32_t reference = 0;
    if (extras && !set.extraClids.empty()) {
        auto* const views = new clidTracker;
        views->copyTracker(set.extraClids);
        reference = mExtraReferences.add(views);
    }
    head->extraClids = reference;
    space[slot].ctrl -= set.need[slot].ctrl;
    space[slot].payload -= set.need[slot].payload;
    return setClean(slot, false) == OK;
}
