// The host-data cache's read-ahead: up to five sequential read streams, each read ahead of its reader
// into a window that later reads take their data from. The miss fill of a read-ahead queues its zone
// reads as work units on the stream's slot; whichever reader of the slot comes first runs them, in
// queue order, and each read-ahead appends its data to the window in the order it was issued.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>

#include "cat/HostLbaTracker.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/DataStore.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

namespace {

// A read-ahead's work units read a mirrored zone's copy by where they start: one copy for a stretch of
// this many bytes, the other for the next. Each disk then sees long sequential runs, which the disks'
// own read-ahead follows on a cold read, and a long stream still reads both disks.
constexpr uint32_t kCopyStretchBytes = 4 << 20;

// Without a cluster set the shift falls back to 3, which makes a cluster 8 elements.
uint32_t clusterBytes() {
    return HostLbaTracker::kElementSize
           << (SystemDrivePackInfo.mClusterSet ? SystemDrivePackInfo.mClusterToSectorShift : 3);
}

// One read-ahead step in flight, for the diagnostics.
class HLBATReadaheadContext : public DiagnosticContext {
  public:
    HLBATReadaheadContext(unsigned long lun, uint64_t lba, unsigned long length, uint32_t transId)
        : DiagnosticContext(HLBATrackerDiagnosticsHandler),
          mLun(lun),
          mLba(lba),
          mLength(length),
          mTransId(transId) {}
    void DisplayContext(std::ostream& out) override {
        out << "CATManager::ReadAhead() context" << std::endl
            << "LUN = " << mLun << ", LBA = " << HexPrint(mLba, false) << ", length = " << mLength
            << ", transId = " << HexPrint(mTransId, true) << std::endl
            << std::endl;
    }

  private:
    unsigned long mLun;
    uint64_t mLba;
    unsigned long mLength;
    uint32_t mTransId;
};

int readAheadWindowCommandHandler(int argc, char** argv, std::ostream& out) {
    HostLbaTracker* const cache = SystemContext::GetInstance()->hostLbaCacheTracker();
    // A null cache takes the same way out as a wrong argument: the usage text and -1.
    if (argc == 2 && std::strncmp(argv[1], "clearstats", 10) == 0 && cache != nullptr) {
        cache->ClearReadAheadWindowStats(out);
        return 0;
    }
    out << "Usage:\n"
        << "readaheadwindow clearstats\n"
        << "Use 'clearstats' to clear the count of why new read ahead windows were created";
    return -1;
}

ConsoleCommand readAheadWindowCommand("readaheadwindow", "Clear Read Ahead Window Stats",
                                      readAheadWindowCommandHandler);

}  // namespace

// ---- Records ----

ReadAheadWorkUnit::ReadAheadWorkUnit(uint32_t readZone, uint32_t readOffset, DataStore& into,
                                     uint32_t intoOffset, uint32_t count, SEM_ID doneSem)
    : zone(readZone),
      zoneOffset(readOffset),
      store(&into),
      storeOffset(intoOffset),
      clusters(count),
      sequence(worklistCounter.fetch_add(1)),
      done(doneSem) {
    // The unit may be run by another task than the one that queued it, so it holds its own
    // reference on the store until it is deleted.
    into.IncRef();
}

ReadAheadWorkUnit::~ReadAheadWorkUnit() {
    store->DecRef();
}

CacheAccessInfo::CacheAccessInfo()
    : readaheadLock(new ReentrantLockObject("eReadaheadLock", 15)),
      turn(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)) {}

// Units still queued are deleted without being run, which gives back their store references.
CacheAccessInfo::~CacheAccessInfo() {
    for (ReadAheadWorkUnit* unit : queue) {
        delete unit;
    }
    delete window;
    delete readaheadLock;
    semDelete(turn);
}

// ---- Windows ----

template <class Test>
CacheAccessInfo* HostLbaTracker::findWindow(unsigned long lun, Test test) {
    // A window whose data has all been taken stays in its slot with length 0, so the pointer alone
    // does not show that there is data to serve.
    for (CacheAccessInfo* slot : mSlots) {
        if (slot->lun == lun && slot->HasWindow() && slot->window->GetLength() != 0 && test(*slot)) {
            return slot;
        }
    }
    return nullptr;
}

// Serves a read only when one window covers all of it, and takes the data out of the window. With
// a window of [100, 400), a read of 50 sectors at 150 crops 50 skipped sectors into passed, the
// next 50 into out, and leaves the window at [200, 400). Success is also returned when nothing
// matched; out is then left as it came.
StatusCode HostLbaTracker::CheckReadAheadRange(DataWindow& out, unsigned long lun, unsigned long long lba,
                                               unsigned long length) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    CacheAccessInfo* const slot = findWindow(
        lun, [&](CacheAccessInfo const& s) { return s.windowStart <= lba && lba + length <= s.windowEnd; });
    if (slot != nullptr) {
        DataWindow passed;
        slot->window->cropFront(passed, static_cast<unsigned long>((lba - slot->windowStart) * kElementSize));
        slot->window->cropFront(out, length * kElementSize);
        slot->windowStart = lba + length;
    }
    return StatusCode::Success;
}

StatusCode HostLbaTracker::CheckAndInvalidateReadAheadWindow(unsigned long lun, unsigned long long lba,
                                                             unsigned long length) {
    LockObject::ExclusiveLockInstance hold(&mLock);
    // Every slot is looked at, since several streams may read the same LUN. The ranges are
    // half-open: a write at 200 leaves a window of [100, 200) alone, while one at 199 drops the
    // whole window, not just the sector written.
    for (CacheAccessInfo* slot : mSlots) {
        if (slot->lun == lun && slot->HasWindow() && slot->window->GetLength() != 0 &&
            lba < slot->windowEnd && slot->windowStart < lba + length) {
            MoveReadAheadWindowToNextGeneration(*slot, mWriteInvalidates);
        }
    }
    return StatusCode::Success;
}

// Called with mLock held. The new generation number cuts off read-aheads still in flight: they
// compare it with the one they started under and do not append. lookupTo and multiplier are left
// alone, so the stream goes on reading ahead from where it was.
void HostLbaTracker::MoveReadAheadWindowToNextGeneration(CacheAccessInfo& slot, uint32_t& counter) {
    // Every generation is a new window started for the counter's reason, whether or not the slot
    // held data yet.
    delete slot.window;
    slot.window = nullptr;
    ++counter;
    slot.windowStart = 0;
    slot.windowEnd = 0;
    // Adding 1 keeps the first number handed out different from the 0 a fresh slot carries. With
    // both operation counts back at 0, the next read-ahead is operation 1 and may append at once.
    slot.generation = CacheAccessInfo::windowGenNumId.fetch_add(1) + 1;
    slot.operationsStarted = 0;
    slot.operationsFinished = 0;
}

uint32_t HostLbaTracker::GetReadaheadCount() {
    return mReadAheadsInFlight.load();
}

// ---- Read-ahead ----

unsigned long HostLbaTracker::ReadAheadRange(unsigned long lun, unsigned long long lba, unsigned long length,
                                             IOTracker& iot) {
    // The choice of slot, the range and the operation number are settled under one hold of mLock,
    // so that two readers of a stream cannot issue the same range. The disk work happens after the
    // release.
    mLock.LockExclusive();
    unsigned found = kReadAheadSlots;
    for (unsigned i = 0; i < kReadAheadSlots; ++i) {
        CacheAccessInfo const& s = *mSlots[i];
        // A read continues a stream if it starts between the end of the last read and the end of
        // what was read ahead. After a read ending at 100 with lookupTo at 500, a start of 100 or
        // 300 matches, 99 or 501 does not.
        if (s.lun == lun && s.accesses != 0 && s.rangeEnd <= lba && lba <= s.lookupTo) {
            found = i;
            break;
        }
    }
    // mSlots is kept in order of last use, so the last slot is the one idle longest and is given
    // to the new stream.
    unsigned const index = found != kReadAheadSlots ? found : kReadAheadSlots - 1;
    CacheAccessInfo& slot = *mSlots[index];
    slot.rangeStart = lba;
    slot.rangeEnd = lba + length;
    if (found != kReadAheadSlots) {
        ++slot.accesses;
    } else {
        slot.lun = static_cast<uint32_t>(lun);
        slot.lookupTo = slot.rangeEnd;
        slot.multiplier = 1;
        slot.accesses = 1;
        MoveReadAheadWindowToNextGeneration(slot, mNewStreams);
    }
    // Moves the slot to the front: with index 2, the order 0 1 2 3 4 becomes 2 0 1 3 4. The
    // reference to the slot stays good, because only pointers move.
    for (unsigned i = index; i > 0; --i) {
        mSlots[i] = mSlots[i - 1];
    }
    mSlots[0] = &slot;
    // Checked after the bookkeeping, so a stream is tracked even when no read-ahead may start for
    // it now.
    if (GetReadaheadCount() >= kReadAheadSlots || slot.accesses < kReadAheadThreshold) {
        mLock.LockRelease();
        return 0;
    }
    // The reader has passed the end of what was read ahead. Read-ahead restarts at the end of this
    // read, and the window must go, because data appended from there would not adjoin what it
    // holds.
    if (slot.lookupTo < slot.rangeEnd) {
        slot.lookupTo = slot.rangeEnd;
        MoveReadAheadWindowToNextGeneration(slot, mReadJumps);
    }
    uint64_t const ahead = slot.lookupTo - slot.rangeEnd;
    if (ahead < kMinReadAhead) {
        hlbatTraceVRBLLow << "Running low on readahead buffer: " << ahead << " sectors left" << std::endl;
    }
    if (ahead > kReadAheadLowWatermark) {
        mLock.LockRelease();
        return 0;
    }
    // A steady stream asks for 1, 2, 4 times its base amount and so on up to kMaxReadAhead. The
    // multiplier stops growing once the cap is reached, so it does not run on to an overflow.
    unsigned long amount = std::max(length, kMinReadAhead) * slot.multiplier;
    if (amount >= kMaxReadAhead) {
        amount = kMaxReadAhead;
    } else {
        slot.multiplier *= 2;
    }
    uint64_t const start = slot.lookupTo;
    // Reserving the range before the release makes the next read-ahead of the generation start
    // exactly where this one ends, which appendInOrder relies on when it joins them.
    slot.lookupTo += amount;
    uint32_t const operation = ++slot.operationsStarted;
    uint32_t const generation = slot.generation;
    // Counted while mLock is still held, so that the limit tested above cannot be overrun by two
    // readers at once.
    mReadAheadsInFlight.fetch_add(1);
    mLock.LockRelease();
    runReadAhead(slot, lun, start, amount, generation, operation, iot);
    return amount;
}

void HostLbaTracker::runReadAhead(CacheAccessInfo& slot, unsigned long lun, uint64_t start,
                                  unsigned long amount, uint32_t generation, uint32_t operation,
                                  IOTracker& iot) {
    // Covers the range lock and the lookup but not the disk reads, so a later read-ahead of the
    // stream can queue its units while these are being read.
    slot.readaheadLock->Lock();
    DiagnosticContextOf<HLBATReadaheadContext> context(lun, start, amount, iot.getID());
    CacheTrackerObject* cto = nullptr;
    StatusCode status =
        LockRange(static_cast<uint32_t>(lun), start, static_cast<uint32_t>(amount), cto, iot, 0);
    std::atomic<bool> failed{false};
    if (status == StatusCode::Success) {
        // The mRunning fields tell queueWorkUnit which read-ahead it serves. There is one set for
        // the whole cache, so the lock is held from setting them until they are copied and
        // cleared.
        mLookupLock.LockExclusive();
        SEM_ID const done = semCCreate(SEM_Q_PRIORITY, 0);
        mRunningSlot = &slot;
        mRunningSem = done;
        mRunningFailed = &failed;
        mRunningUnits = 0;
        // Units cannot leave the queue while mLookupLock is held, so none can have set the flag
        // yet and this assignment overwrites no failure.
        failed = LookupRangeQueued(*cto, iot) != StatusCode::Success;
        uint32_t const units = mRunningUnits;
        uint32_t const last = mRunningLastSequence;
        mRunningSlot = nullptr;
        mRunningSem = nullptr;
        mRunningFailed = nullptr;
        mLookupLock.LockRelease();
        slot.readaheadLock->LockRelease();
        if (units != 0) {
            executeWorkUnits(slot, last);
            // One take for each unit queued, whoever ran it. If another reader took the first of
            // three units, this task runs the other two and then waits here for the third. The
            // wait also keeps the local flag and the semaphore alive until the last unit is
            // through with them.
            for (uint32_t i = 0; i < units; ++i) {
                semTake(done, WAIT_FOREVER);
            }
        }
        semDelete(done);
    } else {
        slot.readaheadLock->LockRelease();
        if (status != StatusCode::CACHE_InvalidRange) {
            tracef(hlbatTraceErrorFlow, "Readahead LockAndLookupRange error: status = %s\n",
                   status.Dump().c_str());
        }
    }
    mReadAheadsInFlight.fetch_sub(1);
    // Without a range there is nothing to append or unlock. The operation is not counted as
    // finished either.
    if (cto == nullptr) {
        return;
    }
    mLock.LockExclusive();
    if (failed) {
        // What a failed read left in the blocks is no data: neither the window nor a later read
        // may take it.
        uint32_t dropped = 0;
        // Later operations of this generation would leave a gap where this data belongs, so the
        // window is given up. The local counter keeps the failure out of the window statistics. If
        // the generation has already moved on, the newer window is left alone.
        if (slot.generation == generation) {
            MoveReadAheadWindowToNextGeneration(slot, dropped);
        }
        mLock.LockRelease();
        // Done before UnlockRange, so the blocks are dealt with while the range is still locked.
        ClearCTO(*cto);
    } else {
        appendInOrder(slot, *cto, start, start + amount, generation, operation);
        mLock.LockRelease();
    }
    UnlockRange(*cto);
}

// Called with mLookupLock held and the mRunning fields set. Units get their sequence number and
// their place in the queue under that same lock, so the queue stays in ascending order.
void HostLbaTracker::queueWorkUnit(unsigned long zone, unsigned long zoneOffset, DataStore& store,
                                   uint32_t storeOffset, uint32_t clusters) {
    auto* const unit = new ReadAheadWorkUnit(static_cast<uint32_t>(zone), static_cast<uint32_t>(zoneOffset),
                                             store, storeOffset, clusters, mRunningSem);
    unit->failed = mRunningFailed;
    // The stretch the start falls in picks the copy: an offset of 5 MiB is in stretch 1 and reads
    // copy 1, one of 9 MiB is in stretch 2 and reads copy 0.
    unit->copy = static_cast<uint32_t>(zoneOffset / kCopyStretchBytes % 2);
    mRunningSlot->queue.push_back(unit);
    mRunningLastSequence = unit->sequence;
    ++mRunningUnits;
}

// Runs units from the front until the queue is empty or its front is newer than lastSequence. It
// may run units of earlier read-aheads, and may find its own already taken. The lock covers only
// the removal, so several readers can read from disk at once. Across a wrap, a front of 0xFFFFFFFF
// against a last of 1 gives -2 and is still run.
void HostLbaTracker::executeWorkUnits(CacheAccessInfo& slot, uint32_t lastSequence) {
    ZoneManager* const zones = ZoneManager::GetInstance();
    for (;;) {
        mLookupLock.LockExclusive();
        // Sequence numbers are compared as differences, so that the counter may wrap.
        if (slot.queue.empty() || int32_t(slot.queue.front()->sequence - lastSequence) > 0) {
            mLookupLock.LockRelease();
            return;
        }
        ReadAheadWorkUnit* const unit = slot.queue.front();
        slot.queue.pop_front();
        mLookupLock.LockRelease();
        {
            IOTracker iot(IOTracker::ReadOnly);
            DataWindow window(*unit->store, unit->storeOffset, unit->clusters * clusterBytes());
            if (zones->ReadDataFromCopy(unit->zone, unit->zoneOffset, window, unit->copy, iot) !=
                    StatusCode::Success &&
                unit->failed != nullptr) {
                *unit->failed = true;
            }
            (void)iot.commitIfDirty();  // a read-only transaction: the commit only releases its locks
        }
        // The semaphore is copied out because the unit is deleted first. The give must come last:
        // after it the issuer may delete the semaphore and leave the function that holds the
        // failed flag.
        SEM_ID const done = unit->done;
        delete unit;
        semGive(done);
    }
}

// Called with mLock held and returns with it held, but lets it go during each wait, so the slot
// may have changed and the conditions are tested again. With one operation finished, operation 3
// waits until operation 2 has appended.
void HostLbaTracker::appendInOrder(CacheAccessInfo& slot, CacheTrackerObject& cto, uint64_t start,
                                   uint64_t end, uint32_t generation, uint32_t operation) {
    for (int waits = 0; slot.operationsFinished + 1 != operation && slot.generation == generation &&
                        waits < kMaxInOrderWaits;
         ++waits) {
        ++slot.waiters;
        mLock.LockRelease();
        // The one-tick limit matters because moving to another generation gives no semaphore; a
        // waiter notices it when the take runs out.
        semTake(slot.turn, 1);
        mLock.LockExclusive();
        --slot.waiters;
    }
    if (slot.generation == generation) {
        if (slot.operationsFinished + 1 == operation) {
            if (slot.window == nullptr) {
                slot.window = new DataWindow(cto.mWindow);
                slot.windowStart = start;
            } else {
                // The pieces adjoin without a check of start: within a generation each operation
                // begins where the one before it ended.
                slot.window->add(cto.mWindow);
            }
            ++slot.operationsFinished;
            slot.windowEnd = end;
            // Either limit drops the whole window, including the piece just added, and the next
            // read-ahead begins a new one.
            if (slot.window->mNumPanes > kMaxWindowPieces) {
                MoveReadAheadWindowToNextGeneration(slot, mFragmented);
            } else if (slot.windowEnd - slot.windowStart > kMaxWindowSectors) {
                MoveReadAheadWindowToNextGeneration(slot, mTooLarge);
            }
        } else {
            // The waits ran out with an earlier operation still not finished, perhaps one that
            // ended without a range. Appending now would put the data at the wrong place, so the
            // window is dropped.
            MoveReadAheadWindowToNextGeneration(slot, mOutOfOrder);
        }
    }
    // The semaphore holds one give and wakes one waiter, which on leaving gives it again for the
    // next.
    if (slot.waiters != 0) {
        semGive(slot.turn);
    }
}

// ---- State ----

void HostLbaTracker::dumpWindowStats(std::ostream& os) {
    os << "New Windows Started Total "
       << mNewStreams + mReadJumps + mOutOfOrder + mWriteInvalidates + mFragmented + mTooLarge << std::endl
       << "Due to new streams " << mNewStreams << std::endl
       << "Due to read jumps " << mReadJumps << std::endl
       << "Due to out of order read aheads " << mOutOfOrder << std::endl
       << "Due to write invalidates " << mWriteInvalidates << std::endl
       << "Due to fragmented windows " << mFragmented << std::endl
       << "Due to window getting too large " << mTooLarge << std::endl;
}

void HostLbaTracker::dumpReadAhead(std::ostream& os) {
    os << "Number of readahead slots " << kReadAheadSlots << " Readahead threshold " << kReadAheadThreshold
       << " Min readahead sectors " << kMinReadAhead << " Max readahead sectors " << kMaxReadAhead
       << " Readahead low watermark " << kReadAheadLowWatermark << " sectors" << std::endl
       << " Threads actively doing readahead: " << GetReadaheadCount() << std::endl;
    os << "HOST READ AHEAD WINDOW STATS" << std::endl;
    dumpWindowStats(os);
    os << "READAHEAD STREAM SLOTS" << std::endl;
    // The slots are listed by last use, so a stream's slot number changes from one dump to the
    // next.
    for (unsigned i = 0; i < kReadAheadSlots; ++i) {
        CacheAccessInfo const& s = *mSlots[i];
        os << "Slot " << i << " lun " << s.lun << " Range " << s.rangeStart << "-" << s.rangeEnd
           << " lookup to " << s.lookupTo << " Number of accesses " << s.accesses << " Multiplier "
           << s.multiplier << " Window Range " << s.windowStart << "-" << s.windowEnd
           << " Window Generation Number " << s.generation << " Window Operation Number Started "
           << s.operationsStarted << ", Finished " << s.operationsFinished << " Window length "
           << HexPrint(s.window != nullptr ? s.window->GetLength() : 0u, true) << std::endl;
    }
}

void HostLbaTracker::ClearReadAheadWindowStats(std::ostream& out) {
    // Printing and clearing share one hold of the lock, so no window started in between goes
    // uncounted.
    LockObject::ExclusiveLockInstance hold(&mLock);
    out << "HOST READ AHEAD WINDOW STATS: Before Clear" << std::endl << std::endl;
    dumpWindowStats(out);
    mNewStreams = mReadJumps = mOutOfOrder = mWriteInvalidates = mFragmented = mTooLarge = 0;
}
