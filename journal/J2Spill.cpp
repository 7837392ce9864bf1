// The journal's spill and flush: a journalette's committed sets written to its disk and the
// journalette emptied, by the four spill workers (one journalette each at a time) for a soft spill,
// or directly by a replay; the flusher that spills an idle journal; the sync barrier; the cleanse of
// an unbound journalette's pins; and the small operations on a journalette's state.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ostream>
#include <sstream>

#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "journal/CacheRangeTracker.h"
#include "journal/J2Internal.h"
#include "journal/J2Manager.h"
#include "journal/J2io.h"
#include "journal/J2set.h"
#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/NvramWriter.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/LockObjectBase.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

using j2::address;
using j2::postEvent;

namespace {

// At most this many further runs are merged into one disk write (31 pieces).
constexpr int kMergeLimit = 30;
// A journalette this short of free control or payload bytes makes flushIfOverHalfFull spill.
constexpr uint32_t kHalfFullCtrl = 8700;
constexpr uint32_t kHalfFullPayload = 208831;
// Past this many deferred bytes a disk's lowest runs are dropped, past this many views its oldest
// pins let go: the error policy's repair of what the disk owns is left to deal with them.
constexpr size_t kDeferredBytesLimit = 2 * j2PayloadSize;
constexpr size_t kDeferredPinsLimit = 1024;

uint16_t sectorsOf(J2Transaction const& record) {
    return uint16_t(record.numSecs & ~kJ2InjectedError);
}

void report(ErrorPolicy::errorType type, StatusCode status, unsigned short slot, unsigned long lba,
            unsigned long count) {
    ErrorPolicy::GetInstance()->blockError(type, status, slot, lba, count, 0, true);
}

// The window gets a piece over the sectors in place (no copy); the window holds the only reference.
void addPiece(DataWindow& window, unsigned char* data, unsigned long sectors) {
    auto* const store = new DataStore(data, sectors * kJ2SectorSize);
    window.add(*store, 0, sectors * kJ2SectorSize);
    store->DecRef();
}

}  // namespace

// ---- A journalette's state ----

bool J2Manager::needSpill(unsigned int j) {
    J2diskHeader const& header = diskHeader(j);
    if (header.valid == 0) {
        return false;
    }
    if (header.clean != 0 && !deferredHeld[j].load()) {
        tracef(j2TraceVrbhFlow, "J2Manager::needSpill: soft journalette for disk %u CLEAN\n",
               unsigned(header.diskNum));
        return false;
    }
    return true;
}

J2diskHeader* J2Manager::resetSoftJournalette(int j) {
    load[j] = Position{location[j].journalette, location[j].payload};
    space[j] = Space{j2CtrlSize, j2PayloadSize};
    spillRefused[j] = false;
    awaitedReport[j] = 0;
    roomNeeded[j] = false;
    spilledTo[j] = 0;
    std::memset(location[j].journalette, 0, kJ2TerminatorBytes);
    // A lost store leaves the spilled chain in PSRAM, whose replay writes the same sectors again.
    (void)mirror(location[j].journalette, kJ2TerminatorBytes);
    (void)setClean(unsigned(j), true);  // likewise
    tracef(
        j2TraceVrbmFlow,
        "J2Manager::resetSoftJournalette: setting soft journal %d with j2CtrlSize = 0x%x and j2PayloadSize = "
        "0x%x\n",
        j, j2CtrlSize, j2PayloadSize);
    return &diskHeader(unsigned(j));
}

bool J2Manager::anyDeferred() const {
    for (std::atomic<bool> const& held : deferredHeld) {
        if (held.load()) {
            return true;
        }
    }
    return false;
}

bool J2Manager::journalsClean() {
    LockObject::SharedLockInstance hold(&softLock);
    for (unsigned j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
        if (diskHeader(j).clean == 0) {
            return false;
        }
    }
    return true;
}

STATUS J2Manager::mirror(void const* from, size_t length) {
    return nvramStore(psramOf(from), from, length);
}

STATUS J2Manager::setClean(unsigned j, bool clean) {
    J2diskHeader& header = diskHeader(j);
    header.clean = clean ? 1 : 0;
    return mirror(&header.clean, sizeof header.clean);
}

// The walk stops at the first head without the marker, or one that would not fit the control area.
std::vector<AtomicSet*> J2Manager::chain(unsigned j) {
    std::vector<AtomicSet*> sets;
    unsigned char* const area = location[j].journalette;
    unsigned char* at = area;
    while (at + kAtomicSetHeadSize <= area + j2CtrlSize) {
        auto* const set = reinterpret_cast<AtomicSet*>(at);
        if (set->marker != kJ2CommitMarker) {
            break;
        }
        unsigned char* const next = at + kAtomicSetHeadSize + kJ2TransactionSize * set->numTran;
        if (next > area + j2CtrlSize) {
            j2TraceAllError << "J2Manager: set ID = 0x" << std::hex << set->setID << std::dec
                            << " runs past the control area of journalette " << j << std::endl;
            break;
        }
        sets.push_back(set);
        at = next;
    }
    return sets;
}

// ---- One journalette to its disk ----

void J2Manager::doSpill(unsigned int j, bool replay) {
    // A spill worker runs this under the holds of the task that sent it the journalette.
    softLock.assertHeldForCaller();
    flushLock.assertHeldForCaller();
    tracef(j2TraceVrbmFlow, ">>>> J2Manager::doSpill: OPTIMISED journalette = %u, replay = %s\n", j,
           replay ? "TRUE" : "FALSE");
    uint64_t const started = getTimebase();
    clidTracker views;
    std::vector<RecordView> records;
    std::vector<DeferredRun> refusedRuns;
    bool flushFailedOnce = false;
    bool refused = false;
    for (;;) {
        refusedRuns.clear();  // a pass run again writes everything again
        refused = !spillRecords(j, replay, views, records, refusedRuns) || refused;
        if (!flushAfterSpill(j, flushFailedOnce)) {
            break;
        }
        replay = true;  // the views are collected already
    }
    if (refused && keepsRefused(j)) {
        for (RecordView const& record : records) {
            views.add(record.view);
        }
        records.clear();
        keepRefused(j, views);
        deferRefused(j, refusedRuns, records);
        j2::addSample(mPlayoutPerf, started);
        return;
    }
    deferRefused(j, refusedRuns, records);
    releaseViews(views);
    if (refused && awaitsPolicy(j)) {
        keepSpilled(j);
    } else if (diskHeader(j).valid != 0) {
        resetSoftJournalette(int(j));
    }
    j2::addSample(mPlayoutPerf, started);
    tracef(j2TraceVrbmFlow, "<<<< J2Manager::doSpill \n");
}

// A critical slot's disk may hold the only copy of what its journalette holds: when it refused a
// write, the journalette keeps its sets, DIRTY, and its views pinned, so that a later spill or the
// replay after a restart writes them again. A slot that is not critical is emptied once the error
// policy has dealt with the refusal (awaitsPolicy); what its disk refused is deferred
// (deferRefused) while the policy deals with the disk.
bool J2Manager::keepsRefused(unsigned j) {
    J2diskHeader const& header = diskHeader(j);
    return header.valid != 0 && loaded && (criticalSlots.load() & (1u << header.diskNum)) != 0 &&
           !chain(j).empty();
}

// What the error policy does with a refusal (the refused copy's region marked unusable, the disk
// expunged) reaches the pack in a commit of its own. Until then the disk's older sectors are all a
// restart would find of what it refused: the journalette keeps its sets, DIRTY, for the replay.
// A commit that needs its room empties it all the same.
bool J2Manager::awaitsPolicy(unsigned j) {
    J2diskHeader const& header = diskHeader(j);
    uint64_t const awaited = awaitedReport[j];
    if (awaited == 0 || header.valid == 0 || !loaded || chain(j).empty()) {
        return false;
    }
    if (ErrorPolicy::GetInstance()->reportsHandled() >= awaited) {
        awaitedReport[j] = 0;
        return false;
    }
    if (roomNeeded[j]) {
        j2TraceAllError << "J2Manager::doSpill: journalette " << j
                        << " emptied for room before the error policy dealt with what disk " << header.diskNum
                        << " refused" << std::endl;
        return false;
    }
    tracef(j2TraceVrbmFlow,
           "J2Manager::doSpill: journalette %u kept until the error policy deals with what disk %u refused\n",
           j, unsigned(header.diskNum));
    return true;
}

void J2Manager::awaitReport(unsigned j) {
    awaitedReport[j] = ErrorPolicy::GetInstance()->reportsQueued();
}

size_t J2Manager::chainBytes(unsigned j) {
    unsigned char const* end = location[j].journalette;
    for (AtomicSet* set : chain(j)) {
        end = reinterpret_cast<unsigned char const*>(set) + kAtomicSetHeadSize +
              kJ2TransactionSize * set->numTran;
    }
    return size_t(end - location[j].journalette);
}

void J2Manager::releaseKeptForExpunge(unsigned short slot) {
    if (slot >= MAX_NUMBER_OF_DRIVES) {
        return;
    }
    LockObject::ExclusiveLockInstance image(&softLock);
    if (awaitedReport[slot] == 0 || diskHeader(slot).valid == 0 || spilledTo[slot] == 0) {
        return;
    }
    if (chainBytes(slot) > spilledTo[slot]) {
        return;  // a set not spilled yet is the disk's; the next spill writes it
    }
    tracef(j2TraceVrbmFlow, "J2Manager::releaseKeptForExpunge: journalette %u emptied, disk %u is expunged\n",
           unsigned(slot), unsigned(diskHeader(slot).diskNum));
    resetSoftJournalette(int(slot));
}

// The sets spilled so far stay for a restart alone: later spills write what they hold from the
// deferred runs.
void J2Manager::keepSpilled(unsigned j) {
    spilledTo[j] = chainBytes(j);
    forgetViews(j);
}

// A kept chain's records name no view the spill took: the reference may stand for a newer view by
// then (of any journalette), which a later spill or a cleanse of this one would let go too early.
void J2Manager::forgetViews(unsigned j) {
    for (AtomicSet* set : chain(j)) {
        for (uint16_t k = 0; k < set->numTran; ++k) {
            set->tran[k].clid = 0;
        }
    }
}

void J2Manager::keepRefused(unsigned j, clidTracker& views) {
    J2diskHeader const& header = diskHeader(j);
    std::vector<AtomicSet*> const sets = chain(j);
    // The next spill takes the views back from the oldest set, as it takes a set's extra views.
    if (views.mFirst != nullptr) {
        auto* const held = new clidTracker;
        held->copyTracker(views);
        sets.front()->extraClids = mExtraReferences.add(held);
    }
    forgetViews(j);
    spillRefused[j] = true;
    postEvent("J2::doSpill: slot #" + std::to_string(header.diskNum) +
              " IS CRITICAL AND REFUSED A WRITE, keeping its journalette");
}

// A disk found gone keeps what was deferred for it with its journalette, for its return. Otherwise
// the refused runs are all that is still unwritten: the ones deferred before that the disk took
// are on it now.
void J2Manager::deferRefused(unsigned j, std::vector<DeferredRun>& refused,
                             std::vector<RecordView>& records) {
    Deferred& held = deferred[j];
    bool const gone = diskHeader(j).valid == 0;
    if (!gone) {
        std::sort(refused.begin(), refused.end(),
                  [](DeferredRun const& a, DeferredRun const& b) { return a.lba < b.lba; });
        size_t bytes = 0;
        size_t keepFrom = refused.size();
        while (keepFrom > 0 && bytes + refused[keepFrom - 1].data.size() <= kDeferredBytesLimit) {
            bytes += refused[--keepFrom].data.size();
        }
        for (size_t k = 0; k < keepFrom; ++k) {
            j2TraceAllError << "J2Manager::doSpill: too many refused sectors for disk "
                            << diskHeader(j).diskNum << ", dropping lba = " << refused[k].lba
                            << " numSecs = " << refused[k].count << std::endl;
        }
        refused.erase(refused.begin(), refused.begin() + std::ptrdiff_t(keepFrom));
        if (held.runs.empty() != refused.empty() && j2::tracing(j2TraceAllError)) {
            // One write, so that another task's output cannot cut the line.
            std::ostringstream line;
            line << "J2Manager::doSpill: " << (refused.empty() ? "wrote" : "keeping") << " the sectors disk "
                 << diskHeader(j).diskNum << " refused" << (refused.empty() ? "" : ", for the next spill")
                 << "\n";
            j2TraceAllError << line.str() << std::flush;
        }
        held.runs = std::move(refused);
    }
    if (held.runs.empty()) {
        for (CacheTrackerObject* pin : held.pins) {
            pin->AllowEviction();
        }
        held.pins.clear();
    }
    for (RecordView const& record : records) {
        bool pinned = false;
        for (DeferredRun const& run : held.runs) {
            pinned = pinned || (!gone && record.lba < uint64_t{run.lba} + run.count &&
                                run.lba < uint64_t{record.lba} + record.count);
        }
        if (pinned) {
            held.pins.push_back(record.view);
        } else {
            record.view->AllowEviction();
        }
    }
    records.clear();
    while (held.pins.size() > kDeferredPinsLimit) {
        held.pins.front()->AllowEviction();
        held.pins.erase(held.pins.begin());
    }
    deferredHeld[j] = !held.runs.empty();
}

void J2Manager::forgetRefused() {
    LockObject::ExclusiveLockInstance hold(&softLock);
    for (unsigned j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
        dropDeferred(j);
    }
}

void J2Manager::dropDeferred(unsigned j) {
    Deferred& held = deferred[j];
    if (!held.runs.empty()) {
        for (DeferredRun const& run : held.runs) {
            j2TraceAllError << "J2Manager: dropping sectors disk " << diskHeader(j).diskNum
                            << " refused, never written: lba = " << run.lba << " numSecs = " << run.count
                            << std::endl;
        }
    }
    held.runs.clear();
    for (CacheTrackerObject* pin : held.pins) {
        pin->AllowEviction();
    }
    held.pins.clear();
    deferredHeld[j] = false;
}

// Every record of the chain into one sorted list, the newest data of each sector winning, then
// written out; injected errors are reported instead of written. False when a write was refused
// (an injected error counts as one).
bool J2Manager::spillRecords(unsigned j, bool replay, clidTracker& views, std::vector<RecordView>& records,
                             std::vector<DeferredRun>& refused) {
    uint64_t const started = getTimebase();
    J2io runs;
    unsigned char* const area = location[j].journalette;
    unsigned short const disk = diskHeader(j).diskNum;
    bool written = true;
    for (AtomicSet* set : chain(j)) {
        if (reinterpret_cast<unsigned char*>(set) < area + spilledTo[j]) {
            continue;  // spilled before: the deferred runs hold what its disk refused
        }
        tracef(j2TraceVrbmFlow,
               "J2Manager::doSpill: cleaning atomic set ID = 0x%" PRIx32
               ", for disk %u, from journalette %u, "
               "numTran = %u, trans = 0x%lx\n",
               uint32_t(set->setID), unsigned(disk), j, unsigned(set->numTran), address(set));
        for (uint16_t k = 0; k < set->numTran; ++k) {
            J2Transaction const& record = set->tran[k];
            uint16_t const count = sectorsOf(record);
            unsigned char* const data = area + size_t(record.payloadOffset) * kJ2SectorSize;
            if (data < location[j].payload ||
                data + size_t(count) * kJ2SectorSize > location[j].payload + j2PayloadSize) {
                j2TraceAllError << "J2Manager::doSpill: record " << k << " of set ID = 0x" << std::hex
                                << set->setID << std::dec << " lies outside journalette " << j << std::endl;
            } else if ((record.numSecs & kJ2InjectedError) != 0) {
                tracef(j2TraceErrorInj,
                       "J2Manager::doSpill: injecting error into block %" PRIu32 " for %u sectors\n",
                       uint32_t(record.lba), unsigned(count));
                // Never written, a replay included: nothing for the journalette to keep it for.
                report(ErrorPolicy::HARD_WRITE, StatusCode::MediaError, disk, record.lba, count);
                written = false;
            } else if (count != 0) {
                runs.insert(record.lba, count, data);
            }
            if (!replay) {
                if (CacheTrackerObject* const view = mViewReferences.take(record.clid)) {
                    records.push_back(RecordView{uint32_t(record.lba), count, view});
                }
            }
        }
        if (!replay && set->extraClids != 0) {
            if (clidTracker* const extras = mExtraReferences.take(set->extraClids)) {
                views.copyTracker(*extras);
                delete extras;
            }
            set->extraClids = 0;
        }
    }
    j2::addSample(mJournalParsePerf, started);
    written = writeDeferred(j, runs, refused) && written;
    return writeRuns(j, runs, refused) && written;
}

// What was deferred, less what the records write anew, each part alone: a sector the disk refuses
// for good must not take the records' writes beside it down with it. A part refused again is tried
// sector by sector, so that only the sectors refused stay deferred. Their refusal was reported.
bool J2Manager::writeDeferred(unsigned j, J2io const& runs, std::vector<DeferredRun>& refused) {
    bool written = true;
    auto const writePart = [&](DeferredRun& run, uint32_t lba, uint32_t count) REQUIRES(softLock) {
        if (diskHeader(j).valid == 0) {
            return WriteOutcome::NotWritten;  // gone: the runs stay deferred for its return
        }
        DataWindow window;
        addPiece(window, run.data.data() + size_t(lba - run.lba) * kJ2SectorSize, count);
        return writeOne(j, lba, count, window, false);
    };
    auto const refuse = [&](DeferredRun const& run, uint32_t lba, uint32_t count) {
        auto const from = run.data.begin() + std::ptrdiff_t(size_t(lba - run.lba) * kJ2SectorSize);
        refused.push_back(DeferredRun{lba, count, {from, from + std::ptrdiff_t(count * kJ2SectorSize)}});
    };
    for (DeferredRun& run : deferred[j].runs) {
        uint64_t at = run.lba;
        uint64_t const end = uint64_t{run.lba} + run.count;
        J2io::elem const* newer = runs.mFirst;
        while (at < end) {
            while (newer != nullptr && newer->End() <= at) {
                newer = newer->mNext;
            }
            if (newer != nullptr && newer->mLba <= at) {
                at = newer->End();  // the record's data replaces it
                continue;
            }
            uint64_t const partEnd = newer != nullptr ? std::min<uint64_t>(end, newer->mLba) : end;
            auto const lba = uint32_t(at);
            auto const count = uint32_t(partEnd - at);
            WriteOutcome outcome = writePart(run, lba, count);
            if (outcome == WriteOutcome::Refused && count > 1) {
                outcome = WriteOutcome::Written;
                for (uint32_t sector = lba; sector < lba + count; ++sector) {
                    WriteOutcome const one = writePart(run, sector, 1);
                    if (one == WriteOutcome::Refused) {
                        refuse(run, sector, 1);
                    }
                    outcome = one == WriteOutcome::Written ? outcome : one;
                }
            } else if (outcome == WriteOutcome::Refused) {
                refuse(run, lba, count);
            }
            written = outcome == WriteOutcome::Written && written;
            at = partEnd;
        }
    }
    return written;
}

// Lowest sector first; each write takes the runs that follow it without a gap, up to 31 pieces.
// False when the disk refused one.
bool J2Manager::writeRuns(unsigned j, J2io& runs, std::vector<DeferredRun>& refused) {
    bool written = true;
    unsigned long lba = 0, count = 0;
    unsigned char* data = nullptr;
    while (runs.remove(lba, count, data) == StatusCode::Success) {
        DataWindow window;
        addPiece(window, data, count);
        unsigned long next = 0;
        for (int merged = 0;
             merged < kMergeLimit && runs.peek(next) == StatusCode::Success && next == lba + count;
             ++merged) {
            tracef(j2TraceVrbhFlow,
                   "J2Manager::doSpill: merging I/O at LBA 0x%lx, length 0x%lx, with I/O starting at LBA "
                   "0x%lx\n",
                   lba, count, next);
            unsigned long more = 0;
            unsigned char* moreData = nullptr;
            if (runs.remove(next, more, moreData) != StatusCode::Success) {
                j2TraceAllError << "J2Manager::doSpill: PEEKED IO HAS DISAPPERED!" << std::endl;
                reportUnaryAssertion("J2Manager", __LINE__, "doSpill", "false");
            }
            addPiece(window, moreData, more);
            count += more;
        }
        if (diskHeader(j).valid == 0) {
            continue;  // the disk is gone: the journalette keeps its sets for its return
        }
        WriteOutcome const outcome = writeOne(j, lba, count, window, true);
        if (outcome == WriteOutcome::Refused) {
            // Copied now: the window's pieces lie in the journalette or in the runs it replaces.
            DeferredRun run{uint32_t(lba), uint32_t(count), {}};
            run.data.reserve(count * kJ2SectorSize);
            unsigned char* piece = nullptr;
            unsigned long length = 0;
            for (DataWindow::iterator it = window.begin(piece, length); !it.AtEnd();
                 it.GetNext(piece, length)) {
                run.data.insert(run.data.end(), piece, piece + length);
            }
            refused.push_back(std::move(run));
        }
        written = outcome == WriteOutcome::Written && written;
    }
    return written;
}

// A refusal of sectors deferred before was reported when they were first refused.
J2Manager::WriteOutcome J2Manager::writeOne(unsigned j, unsigned long lba, unsigned long count,
                                            DataWindow& window, bool reportRefusal) {
    unsigned short const disk = diskHeader(j).diskNum;
    if (spillErrorArmed && spillErrorSlot == j) {
        spillErrorArmed = false;
        report(ErrorPolicy::HARD_WRITE, StatusCode::MediaError, disk, lba, count);
        awaitReport(j);
        return WriteOutcome::NotWritten;
    }
    StatusCode const status = DiskManager::GetInstance()->WriteData(disk, window, lba, 1);
    if (status == StatusCode::Success) {
        return WriteOutcome::Written;
    }
    // A sector refused again is on the error trace once, when it was first refused.
    Trace& trace = status == StatusCode::DiskNotPresent || !reportRefusal ? j2TraceVrblFlow : j2TraceAllError;
    if (j2::tracing(trace)) {
        trace << "J2Manager::playJournallete: Error from dm.WriteData \tstatusCode " << status
              << " disk = " << disk << " slot = " << j << "\tlba = " << lba << "\tnumSecs = " << count
              << std::endl;
    }
    if (status == StatusCode::DiskNotPresent) {
        markMissing(j);  // the journalette is kept, unbound, for the disk's return
        return WriteOutcome::NotWritten;
    }
    if (reportRefusal) {
        report(status == StatusCode::DM_DeviceTimeout ? ErrorPolicy::FULL_TIMEOUT : ErrorPolicy::HARD_WRITE,
               status, disk, lba, count);
        awaitReport(j);
    }
    return WriteOutcome::Refused;
}

bool J2Manager::flushAfterSpill(unsigned j, bool& failedOnce) {
    unsigned short const disk = diskHeader(j).diskNum;
    uint64_t const started = getTimebase();
    StatusCode const status = DiskManager::GetInstance()->Flush(disk);
    j2::addSample(mDiskFlushPerf, started);
    if (status == StatusCode::Success) {
        return false;
    }
    if (status == StatusCode::DiskNotPresent) {
        tracef(j2TraceVrblFlow, "J2Manager::doSpill: DiskNotPresent from dm.flush  disk = %u slot = %u\n",
               unsigned(disk), j);
        markMissing(j);
        return false;
    }
    if (status == StatusCode::DM_DeviceTimeout) {
        taskDelay(2);
    }
    if (j2::tracing(j2TraceAllError)) {
        j2TraceAllError << "J2Manager::doSpill: re-executing journalette " << j << " because of " << status
                        << " from disk flush" << std::endl;
    }
    if (!failedOnce) {
        failedOnce = true;
        return true;
    }
    postEvent("J2::doSpill: power cycling slot " + std::to_string(disk) +
              " because too many disk flush failures");
    diskHeader(j).valid = 0;
    report(ErrorPolicy::SLOT_POWER_CYCLED, status, disk, 0, 0);
    rebootIfCritical(disk);
    DiskManager::GetInstance()->SlotPowerCycleAsync(disk);
    return false;
}

// The disk has gone: the journalette stays DIRTY, unbound (DRAM copy), for its return.
void J2Manager::markMissing(unsigned j) {
    diskHeader(j).valid = 0;
    rebootIfCritical(diskHeader(j).diskNum);
}

void J2Manager::releaseViews(clidTracker& views) {
    for (clidTracker::elem* e = views.mFirst; e != nullptr; e = e->mNext) {
        if (e->mClid != nullptr) {
            e->mClid->AllowEviction();
        }
    }
}

// ---- Soft spills, forced flushes, sync ----

void J2Manager::softSpill(bool honourInhibit) {
    if (honourInhibit && flushLock.isLocked()) {
        tracef(j2TraceVrbmFlow, "J2Manager::softSpill - skipping spill since flush is inhibited\n");
        return;
    }
    LockObject::ExclusiveLockInstance hold(&flushLock);
    uint32_t sent = 0;
    for (uint32_t j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
        if (needSpill(j) && msgQSend(spillRequestQ, reinterpret_cast<char const*>(&j), sizeof j, NO_WAIT,
                                     MSG_PRI_NORMAL) == OK) {
            ++sent;
        }
    }
    while (sent > 0) {
        uint32_t j = 0;
        msgQReceive(spillReplyQ, reinterpret_cast<char*>(&j), sizeof j, WAIT_FOREVER);
        --sent;
        tracef(j2TraceVrbmFlow, "<<<< J2Manager::softSpill got a reply, waiting for another %u\n", sent);
    }
}

void J2Manager::forceFlush(bool honourInhibit) {
    LockObject::ExclusiveLockInstance hold(&softLock);
    if (loaded) {
        softSpill(honourInhibit);
    } else {
        j2TraceAllInfo << "J2::forceFlush: NOT FLUSHING BECAUSE J2 NOT LOADED" << std::endl;
    }
}

void J2Manager::flushIfOverHalfFull() {
    LockObject::ExclusiveLockInstance hold(&softLock);
    for (unsigned j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
        if (diskHeader(j).valid != 0 &&
            (space[j].ctrl <= kHalfFullCtrl || space[j].payload <= kHalfFullPayload)) {
            softSpill(false);
            return;
        }
    }
}

// syncCount is set while no set can commit (buildListLock held shared) and counted down by the
// commits of the flagged sets, the last of which ends the wait.
void J2Manager::sync() {
    if (syncCount != 0) {
        reportBinaryAssertion("J2Manager", __LINE__, "sync", "syncCount", syncCount, "asserted to be ",
                              "==", "0", 0);
    }
    uint32_t open = 0;
    {
        LockObject::SharedLockInstance hold(&buildListLock);
        for (J2set* set = setsInProgress; set != nullptr; set = set->mNext) {
            set->setFlag(J2set::SYNC);
            ++open;
        }
        syncCount = open;
    }
    if (open != 0) {
        taskRtpLock();
        uint32_t const id = IOTracker::iotGlobalId;
        taskRtpUnlock();
        tracef(j2TraceVrbmFlow, "J2Manager::sync: sync on ID = 0x%" PRIx32 " for %" PRIu32 " atomic sets\n",
               id, open);
        semTake(syncSem, WAIT_FOREVER);
    }
    forceFlush(false);
}

void J2Manager::syncDone() {
    if (syncCount != 0) {
        reportBinaryAssertion("J2Manager", __LINE__, "syncDone", "syncCount", syncCount, "asserted to be ",
                              "==", "0", 0);
    }
    semGive(syncSem);
}

// ---- An unbound journalette ----

void J2Manager::cleanseJournalette(unsigned int j) {
    tracef(j2TraceVrbmFlow, ">>>> J2Manager::cleanseJournalette: journalette = %u\n", j);
    J2diskHeader& header = diskHeader(j);
    if (header.valid != 0) {
        tracef(j2TraceAllError, "J2Manager::cleanseJournalette: disk %u PRESENT\n", unsigned(header.diskNum));
        reportUnaryAssertion("J2Manager", __LINE__, "cleanseJournalette", "!dh->valid");
    }
    // What the disk refused stays for its return, but pins nothing of a disk that left.
    for (CacheTrackerObject* pin : deferred[j].pins) {
        pin->AllowEviction();
    }
    deferred[j].pins.clear();
    if (header.clean != 0) {
        tracef(j2TraceVrbmFlow, "J2Manager::cleanseJournalette: soft journalette for disk %u CLEAN\n",
               unsigned(header.diskNum));
        return;
    }
    for (AtomicSet* set : chain(j)) {
        tracef(j2TraceVrbmFlow,
               "J2Manager::cleanseJournalette: cleansing atomic set ID = 0x%" PRIx32
               ", for disk %u, from journalette "
               "%u, numTran = %u, trans = 0x%lx\n",
               uint32_t(set->setID), unsigned(header.diskNum), j, unsigned(set->numTran), address(set));
        for (uint16_t k = 0; k < set->numTran; ++k) {
            J2Transaction const& record = set->tran[k];
            tracef(j2TraceVrbhFlow,
                   "J2Manager::cleanseJournalette: cleaning subtran %u from set ID = 0x%" PRIx32
                   "\tlba = %" PRIu32 "\tnumSecs = %u\tclid = 0x%" PRIx32 "\n",
                   unsigned(k), uint32_t(set->setID), uint32_t(record.lba), unsigned(sectorsOf(record)),
                   uint32_t(record.clid));
            if (CacheTrackerObject* const view = mViewReferences.take(record.clid)) {
                view->AllowEviction();
            }
        }
        if (clidTracker* const extras = mExtraReferences.take(set->extraClids)) {
            releaseViews(*extras);
            delete extras;
        }
        set->extraClids = 0;
    }
}

// ---- The tasks ----

void J2Manager::flusher() {
    bool changed = false;
    while (!mStopping) {
        semTake(mFlusherWake, 2 * sysClkRateGet());
        if (mStopping || !SystemContext::GetInstance()->diskPackLoaded()) {
            continue;
        }
        if (journalActivity.exchange(false)) {
            changed = true;
        } else if (changed || anyDeferred()) {
            // Sectors a disk refused are tried again at every tick until it takes them.
            forceFlush(true);
            changed = false;
        }
    }
    semGive(mTasksEnded);
}

void J2Manager::spillWorkerThread(void* requestQueue, unsigned long index) {
    char const letter = char('A' + index);
    tracef(j2TraceVrbmFlow, "J2Manager::spillWorkerShim: j2spill%c message Q = 0x%lx\n", letter,
           address(requestQueue));
    auto* const queue = static_cast<MSG_Q_ID>(requestQueue);
    for (;;) {
        uint32_t j = 0;
        if (msgQReceive(queue, reinterpret_cast<char*>(&j), sizeof j, WAIT_FOREVER) != int(sizeof j)) {
            continue;
        }
        if (j == kStopWorker) {
            break;
        }
        if (uint32_t const magic = j2soft->soft.magic; magic != J2signature && magic != J2upgradeSignature) {
            reportUnaryAssertion("J2Manager", __LINE__, "spillWorkerThread",
                                 "j2soft->magic == J2signature || j2soft->magic == J2upgradeSignature");
        }
        tracef(j2TraceVrbmFlow, "J2Manager::spillWorkerShim: j2spill%c spilling journalette %u\n", letter, j);
        doSpill(j, false);
        msgQSend(spillReplyQ, reinterpret_cast<char const*>(&j), sizeof j, NO_WAIT, MSG_PRI_NORMAL);
    }
    semGive(mTasksEnded);
}
