#include "cat/DataCompactor.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "cat/CATManager.h"
#include "cat/ChangeTick.h"
#include "cat/ClusterManager.h"
#include "cat/HostLbaTracker.h"
#include "layout/UtilizationHooks.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "services/scheduler/sched.h"
#include "util/ConsoleCommand.h"
#include "util/DataAssert.h"
#include "util/DataWindow.h"
#include "util/Diagnostics.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/HostActivity.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr int kPausePollTicks = 10;
constexpr int kTaskPriority = 150;
constexpr uint32_t kLbasPerEntry = 8;
constexpr uint32_t kClusterBytes = 4096;
constexpr uint64_t kEntriesBeforeZoneCheck = 6400000;
char const kSignature[8] = {'r', 'g', 'a', 'n', 'a', 'M', 'C', 'D'};

void postEvent(std::string const& text) {
    if (EventLogManager* const log = SystemContext::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(text.c_str());  // a line of the event log only: the move stands either way
    }
}

CATManager* catm() {
    return CATManager::GetInstance();
}

void compactorDiags(std::ostream& out) {
    DataCompactor::GetInstance()->DataCompactorDiags(out);
}

DiagnosticHandler compactorDiagnosticsHandler(compactorDiags, 50);

class DataCompactorContext : public DiagnosticContext {
  public:
    DataCompactorContext(uint32_t limit, uint64_t lba, uint32_t length)
        : DiagnosticContext(compactorDiagnosticsHandler), mLimit(limit), mLba(lba), mLength(length) {}
    void DisplayContext(std::ostream& out) override {
        out << "DataCompactor::RelocateClusterSpan() context\n"
            << "  MaxZone allowed during compaction = " << mLimit << "\n"
            << "  startLBA for this active run      = " << mLba << "\n"
            << "  runLength for this active run     = " << mLength << "\n";
    }

  private:
    uint32_t mLimit;
    uint64_t mLba;
    uint32_t mLength;
};

class DataCompactorRelocContext : public DiagnosticContext {
  public:
    DataCompactorRelocContext(uint32_t offset, uint32_t length, uint32_t lun, uint64_t lba)
        : DiagnosticContext(compactorDiagnosticsHandler),
          mOffset(offset),
          mLength(length),
          mLun(lun),
          mLba(lba) {}
    void DisplayContext(std::ostream& out) override {
        out << "DataCompactor::RelocateContigClusters() context\n"
            << "  Start Offset in CATEntries = " << mOffset << "\n"
            << "  Run length                 = " << mLength << "\n"
            << "  LUN                        = " << mLun << "\n"
            << "  startLBA for this run      = " << mLba << "\n";
    }

  private:
    uint32_t mOffset;
    uint32_t mLength;
    uint32_t mLun;
    uint64_t mLba;
};

// The host-data cache range of a window, held from before its CAT lookup until its commit, so
// that no write-back of those LBAs runs against clusters a move is copying and freeing.
class WindowHold {
  public:
    StatusCode Take(uint32_t lun, uint64_t lba, uint32_t lbas) {
        mCache = SystemContext::GetInstance()->hostLbaCacheTracker();
        if (mCache == nullptr) {
            return StatusCode::Success;  // no host-data cache: no host writes to keep out
        }
        return mCache->LockRange(lun, lba, lbas, mCto, mTracker, 0);
    }
    ~WindowHold() {
        if (mCache != nullptr && mCto != nullptr) {
            mCache->UnlockRange(*mCto);
        }
    }
    WindowHold() = default;
    WindowHold(WindowHold const&) = delete;
    WindowHold& operator=(WindowHold const&) = delete;

  private:
    HostLbaTracker* mCache = nullptr;
    CacheTrackerObject* mCto = nullptr;
    IOTracker mTracker{IOTracker::ReadOnly};
};

}  // namespace

// Never destroyed: tasks may use it until the process ends.
DataCompactor* DataCompactor::GetInstance() {
    static DataCompactor* const instance = new DataCompactor;
    return instance;
}

StatusCode DataCompactor::Initialize() {
    return StatusCode::Success;
}

// ---- The record ----

StatusCode DataCompactor::writeRecord(IOTracker& t) {
    return SystemContext::GetInstance()->metaDataTracker()->WriteThroughCache(&mRecord, sizeof mRecord / 512,
                                                                              mRecordZone, mRecordOffset, t);
}

StatusCode DataCompactor::SetOutstandingTransaction(ClusterRun const* runs, uint32_t n, IOTracker& t) {
    if (n > DataCompactorRecord::kMaxRuns) {
        dcTraceErrorFlow << "clusterRuns (" << n << ") too large." << std::endl;
        return StatusCode::InternalError;
    }
    DataCompactorRecord const before = mRecord;
    std::copy(runs, runs + n, mRecord.runs);
    mRecord.outstanding = 1;
    mRecord.runCount = n;
    StatusCode const status = writeRecord(t);
    if (status != StatusCode::Success) {
        dcTraceErrorFlow << "Failed to write Zone 0 info for clusterRuns (" << n << "). Error: " << status
                         << std::endl;
        mRecord = before;  // as the disks keep it
    }
    return status;
}

// The transaction takes the cluster manager's bucket lock before the record's zone-0 sector: a
// clearing goes on to free clusters in it (a move's old run, a back-out's new ones), and the bucket
// lock's holders take zone-0 sectors (the bitmaps) after it. The guard ends at once; the
// transaction holds the lock until it commits.
StatusCode DataCompactor::ClearOutstandingTransaction(IOTracker& t) {
    { ExtendingLockObject::ExtendingExclusiveLockInstance bucket(&mClusterManager->bucketLock(), t); }
    uint8_t const before = mRecord.outstanding;
    mRecord.outstanding = 0;
    StatusCode const status = writeRecord(t);
    if (status != StatusCode::Success) {
        dcTraceErrorFlow << "Failed to write Zone 0 info to complete transaction. Error: " << status
                         << std::endl;
        mRecord.outstanding = before;  // as the disks keep it
    }
    return status;
}

StatusCode DataCompactor::ReleaseClusterRuns(IOTracker& t) {
    StatusCode result = StatusCode::Success;
    uint32_t const n = std::min(mRecord.runCount, DataCompactorRecord::kMaxRuns);
    for (uint32_t i = 0; i < n; ++i) {
        ClusterRun run = mRecord.runs[i];
        StatusCode const status = mClusterManager->DeallocateClusters(run, t);
        if (status != StatusCode::Success) {
            dcTraceErrorFlow << "Couldn't free clusters. Cluster run: " << i << " Clusters "
                             << run.numberOfClusters << " zone " << run.zoneNumber << " startCluster "
                             << run.startCluster << ". Error: " << status << std::endl;
            result = status;
        }
    }
    return result;
}

// A back-out after a failure its caller already answers: if it fails too, the disks keep the move
// outstanding, and the next move or the next load gives its clusters back. The record is cleared
// first: runs given back while the disks still record them would be given back a second time.
StatusCode DataCompactor::backOut(IOTracker& t) {
    if (StatusCode const cleared = ClearOutstandingTransaction(t); cleared != StatusCode::Success) {
        return cleared;  // the record stays outstanding, here as on the disks
    }
    // A run not freed stays allocated rather than being freed twice; traced there.
    (void)ReleaseClusterRuns(t);
    return StatusCode::Success;
}

// ---- Load ----

StatusCode DataCompactor::recoverOrCreateRecord() {
    Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
    Zone0UserInfo entry = *directory->GetEntry(kZone0Entry);
    bool const present =
        std::memcmp(entry.userSignature, kSignature, sizeof kSignature) == 0 && entry.version == kVersion;
    if (present) {
        mRecordZone = entry.zone;
        mRecordOffset = entry.startOffset;
        {
            IOTracker readOnly(IOTracker::ReadOnly);
            StatusCode const status = SystemContext::GetInstance()->metaDataTracker()->ReadThroughCache(
                &mRecord, sizeof mRecord / 512, mRecordZone, mRecordOffset, readOnly);
            if (status != StatusCode::Success) {
                dcTraceErrorFlow << "Failed to read Zone 0 info for the DataCompactor"
                                 << ". Error: " << status << std::endl;
                return status;
            }
        }
        if (std::memcmp(mRecord.signature, kSignature, sizeof kSignature) != 0 ||
            mRecord.version != kVersion) {
            dcTraceErrorFlow << "Bad metadata info for the DataCompactor" << std::endl;
            return StatusCode::InternalError;
        }
        if (mRecord.outstanding == 0) {
            return StatusCode::Success;
        }
        IOTracker t(IOTracker::ReadWrite);
        // The clearing first: runs released under a record the disks still keep outstanding would
        // be released again by the next load, by then perhaps another's clusters.
        if (StatusCode const cleared = ClearOutstandingTransaction(t); cleared != StatusCode::Success) {
            // The failure is the answer: the record stays outstanding, on the disks and here, and
            // the next load gives its runs back. Nothing else is written under t.
            (void)t.commitIfDirty();
            return cleared;
        }
        StatusCode const released = ReleaseClusterRuns(t);
        if (released != StatusCode::Success) {
            // The record is cleared with the rest: a run not freed stays allocated rather than
            // being freed twice.
            dcTraceErrorFlow << "Couldn't free clusters from failed transaction. Error: " << released
                             << std::endl;
        }
        StatusCode const committed = t.commitIfDirty();
        if (StatusCode const status = firstFailure(committed, released); status != StatusCode::Success) {
            dcTraceErrorFlow << "Couldn't commit the release of an outstanding transaction. Error: " << status
                             << std::endl;
            if (committed != StatusCode::Success) {
                mRecord.outstanding = 1;  // as the disks still have it: the next load tries again
            }
            return status;
        }
        postEvent("DCM: Freed " + std::to_string(mRecord.runCount) +
                  " runs of clusters from outstanding transaction.");
        return StatusCode::Success;
    }
    IOTracker t(IOTracker::ReadWrite);
    Zone0UserInfo const* const created = directory->CreateEntry(
        kZone0Entry, kVersion, kEntryLength, reinterpret_cast<unsigned char const*>(kSignature), t);
    DATA_ASSERT(created != nullptr && created->length == kEntryLength);
    mRecordZone = created->zone;
    mRecordOffset = created->startOffset;
    mRecord = DataCompactorRecord{};
    std::memcpy(mRecord.signature, kSignature, sizeof kSignature);
    mRecord.entryLength = kEntryLength;
    mRecord.version = kVersion;
    StatusCode const written = writeRecord(t);
    StatusCode const status = firstFailure(written, t.commitIfDirty());
    if (status != StatusCode::Success) {
        dcTraceErrorFlow << "Failed to write Zone 0 info for the DataCompactor"
                         << ". Error: " << status << std::endl;
        std::ostringstream text;
        text << "DCM: Failed to write Zone 0 info for the DataCompactor. Error:   " << status;
        postEvent(text.str());
        return status;
    }
    postEvent("DCM: Successfully created Zone 0 info for the DataCompactor.");
    return StatusCode::Success;
}

void DataCompactor::clearPosition() {
    mRunStartLba = 0;
    mRunLength = 0;
    mCurrentLba = 0;
    mCurrentLun = 0;
}

StatusCode DataCompactor::LoadDiskPack() {
    mClusterManager = ClusterManager::GetInstance();
    if (StatusCode const status = recoverOrCreateRecord(); status != StatusCode::Success) {
        return status;
    }
    clearPosition();
    mState = Idle;
    mZoneLimit = 0;
    mSavedAllocCalls = 0;
    mSavedDeallocCalls = 0;
    mClustersMoved = 0;
    mTimesStarted = 0;
    mTimesAborted = 0;
    mDiskPackLoaded = true;
    // The task idles between packs: one is enough for every load.
    return mTaskId != 0 ? StatusCode(StatusCode::Success) : CreateDCThread();
}

// A scan reaches the CAT: the unload waits until the one in progress, if any, has stopped.
StatusCode DataCompactor::UnloadDiskPack() {
    mDiskPackLoaded = false;
    while (mInLook) {
        taskDelay(kPausePollTicks);
    }
    return StatusCode::Success;
}

// ---- The task ----

StatusCode DataCompactor::CreateDCThread() {
    int task = 0;
    if (vxworks_thread_create(&task, "tDataComp", DataCompactorThread, 0, kTaskPriority)) {
        dcTraceErrorFlow << "tDataComp thread creation failed" << std::endl;
        mTaskId = 0;
        return StatusCode::InitFailed;
    }
    dcTraceErrorFlow << "tDataComp thread created" << std::endl;
    mTaskId = task;
    return StatusCode::Success;
}

int DataCompactor::DataCompactorThread(long) {
    GetInstance()->CompactorLoop();
    return 0;
}

void DataCompactor::CompactorLoop() {
    mJob = new JobControlBlock(JobControlBlock::NORMAL, "DataCompactor");
    for (;;) {
        mJob->pause();
        if (!SystemContext::GetInstance()->bgThreadsAllowed()) {
            coutTrace << "suspending tDataComp task\n";
            taskSuspend(taskIdSelf());
        }
        taskDelay(kLookSeconds * sysClkRateGet());
        mJob->resume();
        if (mState == Paused) {
            if (mPauseRequested) {
                continue;
            }
            mState = Idle;
        }
        LookForWork();
    }
}

// The pack is loaded here and in the CAT: the CAT's own unload may come first where it is taken
// down by hand, without the system's unload.
bool DataCompactor::canReachTheCAT() const {
    return mDiskPackLoaded && catm()->GetCATLookupTable()->IsLoaded();
}

uint32_t DataCompactor::hostIoCount() const {
    return HostIoCount();
}

void DataCompactor::LookForWork() {
    mInLook = true;  // before the pause and pack-loaded tests: see PauseCompactor, UnloadDiskPack
    if (mPauseRequested) {
        mState = Paused;
    } else if (mDiskPackLoaded) {
        lookForWork();
    }
    mInLook = false;
}

void DataCompactor::lookForWork() {
    dcTraceVRBLFlow << "Slept for a while. Now looking for work to do." << std::endl;
    uint32_t const io = hostIoCount();
    uint32_t const watermark = UtilizationHooks::GetInstance()->WatermarkStatus();
    uint32_t const allocCalls = mClusterManager->AllocationCalls();
    uint32_t const deallocCalls = mClusterManager->DeallocationCalls();
    unsigned long zonesNeeded = 0;
    bool const quiet = io == mSavedHostIoCount || watermark == 1 || watermark == 2;
    bool const worthIt = quiet && mClusterManager->CanZonesBeReclaimed(zonesNeeded) &&
                         mClusterManager->FirstScanDone() && canReachTheCAT();
    if (worthIt) {
        if (allocCalls == mSavedAllocCalls && deallocCalls == mSavedDeallocCalls) {
            uint32_t const limit = uint32_t(mClusterManager->GetNthZoneInUse(zonesNeeded));
            mZoneLimit = limit;
            StatusCode const status = RelocateClusterScan(limit, zonesNeeded);
            if (status != StatusCode::Success) {
                dcTraceErrorFlow << "RelocateClusterScan returned non-success status code: " << status
                                 << std::endl;
            }
            mState = Idle;
        } else {
            dcTraceVRBMFlow << "Not starting DataCompactor, cluster alloc/dealloc activity detected."
                            << " mSavedAllocCalls=" << mSavedAllocCalls << " lastestAllocCalls=" << allocCalls
                            << " mSavedDeallocCalls=" << mSavedDeallocCalls
                            << " latestDeallocCalls=" << deallocCalls << std::endl;
        }
    }
    mSavedHostIoCount = hostIoCount();
    mSavedAllocCalls = mClusterManager->AllocationCalls();
    mSavedDeallocCalls = mClusterManager->DeallocationCalls();
    if (mPauseRequested) {
        mState = Paused;
    }
}

// Waits for the look in progress only: the task may be waiting for its scheduler turn behind a
// job that the caller itself holds up, and it starts no scan while the request stands.
void DataCompactor::PauseCompactor() {
    mPauseRequested = true;
    if (!SystemContext::GetInstance()->bgThreadsAllowed() || mTaskId == 0) {
        return;
    }
    while (mInLook) {
        taskDelay(kPausePollTicks);
    }
    if (mPauseRequested) {
        mState = Paused;
    }
}

// ---- Scan ----

StatusCode DataCompactor::RelocateClusterScan(uint32_t limit, unsigned long zonesNeeded) {
    mState = Scanning;
    ++mTimesStarted;
    auto const entries = std::make_unique<CATEntries>();
    ScanPass pass{limit,
                  zonesNeeded,
                  mClusterManager->AllocationCalls(),
                  mClusterManager->DeallocationCalls(),
                  catm()->GetCATLookupTable(),
                  *entries};
    IOTracker scanTracker(IOTracker::ReadOnly);
    if (!canReachTheCAT()) {
        return StatusCode::Success;
    }
    if (mRunLength == 0 && !takeNextRun(pass, ActiveCATEntries{0, 0, 0}, scanTracker)) {
        return StatusCode::Success;
    }
    for (;;) {
        if (hostIoCount() != mSavedHostIoCount) {
            ++mTimesAborted;
            dcTraceVRBHFlow << "Exiting from RelocateClusterScan because IO detected!" << std::endl;
            return StatusCode::Success;
        }
        DiagnosticContextOf<DataCompactorContext> context(limit, mRunStartLba, uint32_t(mRunLength));
        while (mCurrentLba - mRunStartLba < mRunLength) {
            if (mPauseRequested || !canReachTheCAT()) {
                return StatusCode::Success;
            }
            if (std::optional<StatusCode> const end = scanWindow(pass)) {
                return *end;
            }
        }
        if (!canReachTheCAT()) {
            return StatusCode::Success;  // position kept
        }
        if (!takeNextRun(pass, ActiveCATEntries{mCurrentLun, mRunStartLba, uint32_t(mRunLength)},
                         scanTracker)) {
            dcTraceVRBHFlow << "Exiting RelocateClusterScan" << std::endl;
            return StatusCode::Success;
        }
    }
}

bool DataCompactor::takeNextRun(ScanPass& pass, ActiveCATEntries run, IOTracker& scanTracker) {
    if (!pass.table->FindCATEntryRuns(run, ~uint64_t{0}, scanTracker)) {
        clearPosition();
        return false;
    }
    mCurrentLun = run.lun;
    mRunStartLba = run.lba;
    mRunLength = run.count;
    mCurrentLba = run.lba;
    return true;
}

uint32_t DataCompactor::windowEntries() const {
    uint64_t const rest = mRunLength - (mCurrentLba - mRunStartLba);
    return rest < kWindow * kLbasPerEntry ? uint32_t((rest + kLbasPerEntry - 1) / kLbasPerEntry) : kWindow;
}

// The window's cache range and CAT entries stay held until the window is moved or let go and the
// position has gone on past it.
std::optional<StatusCode> DataCompactor::scanWindow(ScanPass& pass) {
    uint32_t const window = windowEntries();
    uint64_t const lba = mCurrentLba;
    WindowHold hold;
    if (StatusCode const status = hold.Take(mCurrentLun, lba, window * kLbasPerEntry);
        status != StatusCode::Success) {
        dcTraceErrorFlow << "Exiting from RelocateClusterScan because of error in GetCATEntry: " << status
                         << std::endl;
        return status;
    }
    IOTracker windowTracker(IOTracker::ReadWrite);
    if (StatusCode const status = readWindow(pass, lba, window, windowTracker);
        status != StatusCode::Success) {
        return status;
    }
    if (activitySince(pass)) {
        return abandonWindow(pass, windowTracker);
    }
    uint32_t consumed = window;
    uint32_t const first = firstToMove(pass, window);
    if (first < window) {
        uint32_t const count = contiguousFrom(pass.entries, first, window);
        if (hostIoCount() != mSavedHostIoCount) {
            return abandonWindow(pass, windowTracker);
        }
        StatusCode const status = RelocateContigClusters(
            pass.entries, first, count, mCurrentLun, lba + kLbasPerEntry * first, pass.limit, windowTracker);
        mState = Scanning;
        if (status != StatusCode::Success) {
            dcTraceErrorFlow << "Exiting from RelocateClusterScan because of error in "
                                "RelocateContigClusters: "
                             << status << std::endl;
            return status;
        }
        // This move's own allocation and release are not activity.
        ++pass.allocCalls;
        ++pass.deallocCalls;
        consumed = first + count;
    } else {
        mustSucceed(pass.table->Complete(pass.entries, windowTracker, false));  // nothing to write
        // The window was only read under it: the commit only releases its locks.
        (void)windowTracker.commitIfDirty();
    }
    return advancePast(pass, consumed);
}

StatusCode DataCompactor::readWindow(ScanPass& pass, uint64_t lba, uint32_t window,
                                     IOTracker& windowTracker) {
    StatusCode status = StatusCode::Success;
    {
        LockObject::SharedLockInstance shared(&catm()->mCATMLock);
        status = pass.table->GetCATEntry(pass.entries, mCurrentLun, lba, window, windowTracker);
    }
    if (status != StatusCode::Success) {
        // Nothing was written under it: the commit only releases what the lookup locked.
        (void)windowTracker.commitIfDirty();
        dcTraceErrorFlow << "Exiting from RelocateClusterScan because of error in GetCATEntry: " << status
                         << std::endl;
    }
    return status;
}

bool DataCompactor::activitySince(ScanPass const& pass) const {
    return hostIoCount() != mSavedHostIoCount || mClusterManager->AllocationCalls() != pass.allocCalls ||
           mClusterManager->DeallocationCalls() != pass.deallocCalls;
}

StatusCode DataCompactor::abandonWindow(ScanPass& pass, IOTracker& windowTracker) {
    mustSucceed(pass.table->Complete(pass.entries, windowTracker, false));  // nothing to write
    // The window was only read under it: the commit only releases its locks.
    (void)windowTracker.commitIfDirty();
    ++mTimesAborted;
    dcTraceVRBHFlow << "Exiting from RelocateClusterScan because activity detected!" << std::endl;
    return StatusCode::Success;
}

uint32_t DataCompactor::firstToMove(ScanPass const& pass, uint32_t window) const {
    uint32_t i = 0;
    while (i < window &&
           !(pass.entries.entries[i].IsAllocated() && pass.entries.entries[i].GetZoneNumber() > pass.limit)) {
        ++i;
    }
    return i;
}

uint32_t DataCompactor::contiguousFrom(CATEntries const& entries, uint32_t first, uint32_t window) {
    uint32_t count = 1;
    while (first + count < window && count < kMaxMove && entries.entries[first + count].IsAllocated() &&
           entries.entries[first + count - 1].IsContiguous(entries.entries[first + count])) {
        ++count;
    }
    return count;
}

std::optional<StatusCode> DataCompactor::advancePast(ScanPass& pass, uint32_t consumed) {
    pass.consumedTotal += consumed;
    if (pass.consumedTotal >= kEntriesBeforeZoneCheck &&
        mClusterManager->GetZonesInUse() <= pass.zonesNeeded) {
        dcTraceVRBHFlow << "Exiting from RelocateClusterScan early because zones in use dropped to or below: "
                        << pass.zonesNeeded << std::endl;
        clearPosition();
        return StatusCode::Success;
    }
    mCurrentLba += uint64_t{kLbasPerEntry} * consumed;
    if (mJob != nullptr) {
        mJob->schedule();
    }
    return std::nullopt;
}

// ---- Move ----

// The window's entries stay locked in windowTracker, which the move commits with the CAT rewrite,
// the old run's release and the record's clearing.
StatusCode DataCompactor::RelocateContigClusters(CATEntries& entries, uint32_t first, uint32_t count,
                                                 uint32_t lun, uint64_t lba, uint32_t limit,
                                                 IOTracker& window) {
    DATA_ASSERT(count >= 1 && count <= kMaxMove);
    ScopedTiming relocation(mRelocationTransactionPerf);
    mState = Relocating;
    DiagnosticContextOf<DataCompactorRelocContext> context(first, count, lun, lba);
    CATLookupTable* const table = catm()->GetCATLookupTable();
    auto giveUp = [&](StatusCode status) {
        mustSucceed(table->Complete(entries, window, false));  // nothing to write
        // The window was only read under it (the move's writes have transactions of their own):
        // the commit only releases its locks.
        (void)window.commitIfDirty();
        return status;
    };
    ClusterRun runs[kMaxMove];
    unsigned long runCount = 0;
    {
        ScopedTiming allocation(mAllocationTransactionPerf);
        IOTracker t(IOTracker::ReadWrite);
        if (StatusCode const status = takeNewClusters(count, lun, lba, limit, runs, runCount, t);
            status != StatusCode::Success) {
            return giveUp(status);
        }
    }
    CATEntry const oldFirst = entries.entries[first];
    auto backOutAndGiveUp = [&](StatusCode status) {
        (void)giveBackOutstanding();  // a refusal is traced there and the record kept outstanding
        return giveUp(status);
    };
    DataWindow buffer(count * kClusterBytes, 0, count * kClusterBytes);
    {
        ScopedTiming copy(mBlockRelocationPerf);
        IOTracker readOnly(IOTracker::ReadOnly);
        StatusCode const status = ZoneManager::GetInstance()->ReadData(
            oldFirst.GetZoneNumber(), mClusterManager->LocateCluster(oldFirst.GetClusterNumber()), buffer,
            readOnly);
        if (status != StatusCode::Success) {
            dcTraceErrorFlow << "Failed to copy data for LUN " << lun << " LBA " << lba << "for " << count
                             << " LBAs. Error: " << status << std::endl;
            return backOutAndGiveUp(StatusCode::InternalError);
        }
        uint32_t done = 0;
        uint8_t const tick = CurrentChangeTick();
        for (unsigned long k = 0; k < runCount; ++k) {
            ClusterRun const& run = runs[k];
            DataWindow piece(buffer, done * kClusterBytes, run.numberOfClusters * kClusterBytes);
            StatusCode const written = ZoneManager::GetInstance()->WriteData(
                run.zoneNumber, mClusterManager->LocateCluster(run.startCluster), piece, readOnly);
            if (written != StatusCode::Success) {
                dcTraceErrorFlow << "Failed to write data for LUN " << lun << " LBA " << lba << "for "
                                 << count << " LBAs. Error: " << written << std::endl;
                return backOutAndGiveUp(written);
            }
            DATA_ASSERT(run.zoneNumber < CATEntry::kZoneLimit);
            for (uint32_t c = 0; c < run.numberOfClusters; ++c) {
                CATEntry& e = entries.entries[first + done + c];
                e.SetZoneNumber(run.zoneNumber);
                e.SetClusterNumber(run.startCluster + c);
                e.SetChangeTick(tick);
                e.SetState(CATEntry::Moved);
            }
            done += run.numberOfClusters;
        }
    }
    return commitMove(entries, count, lun, lba, oldFirst, window);
}

// The new clusters taken and recorded in t, the caller's transaction of their own, committed before
// any data is copied; on a failure nothing stays taken or recorded.
StatusCode DataCompactor::takeNewClusters(uint32_t count, uint32_t lun, uint64_t lba, uint32_t limit,
                                          ClusterRun* runs, unsigned long& runCount, IOTracker& t) {
    if (mRecord.outstanding != 0) {
        // An earlier move's clusters the disks still record: they go back before the record is reused.
        if (StatusCode const given = giveBackOutstanding(); given != StatusCode::Success) {
            return given;
        }
    }
    DataCompactorRecord const before = mRecord;
    StatusCode status = mClusterManager->AllocateClusters(count, limit, runCount, runs, t);
    if (status != StatusCode::Success) {
        dcTraceErrorFlow << "Failed to get clusters to relocate clusters for LUN " << lun << " LBA " << lba
                         << ". Error: " << status << std::endl;
        // The failure is the answer; the cluster manager takes back, refused, what it changed.
        (void)t.commitIfDirty();
        return status;
    }
    status = SetOutstandingTransaction(runs, uint32_t(runCount), t);
    if (status != StatusCode::Success) {
        dcTraceErrorFlow << "Failed to SetOutstandingTransaction for LUN " << lun << " LBA " << lba
                         << ". Error: " << status << std::endl;
        ClusterRun const* const r = runs;
        for (unsigned long k = 0; k < runCount; ++k) {
            ClusterRun run = r[k];
            // Backing out the allocation just made; the caller is answered the failure above.
            (void)mClusterManager->DeallocateClusters(run, t);
        }
        // The record was not written and stays as the disks keep it. As above: refused, the
        // allocation and its release are both taken back.
        (void)t.commitIfDirty();
        return status;
    }
    status = t.commitIfDirty();
    if (status != StatusCode::Success) {
        mRecord = before;  // the disks keep the record as it was
    }
    return status;
}

StatusCode DataCompactor::giveBackOutstanding() {
    DataCompactorRecord const before = mRecord;
    IOTracker t(IOTracker::ReadWrite);
    StatusCode const backedOut = backOut(t);
    StatusCode const committed = t.commitIfDirty();
    StatusCode const status = firstFailure(committed, backedOut);
    if (status != StatusCode::Success) {
        dcTraceErrorFlow << "Failed to give back the clusters of an outstanding move. Error: " << status
                         << std::endl;
        mRecord = before;  // still outstanding on the disks: tried again before the next move
    }
    return status;
}

// The record's clearing, the CAT rewrite and the old run's release, committed together in window.
// The clearing comes first: a move committed while the disks keep its record outstanding would have
// its new clusters, which then hold the data, given back by the next load.
StatusCode DataCompactor::commitMove(CATEntries& entries, uint32_t count, uint32_t lun, uint64_t lba,
                                     CATEntry const& oldFirst, IOTracker& window) {
    CATLookupTable* const table = catm()->GetCATLookupTable();
    DataCompactorRecord const before = mRecord;
    if (StatusCode const cleared = ClearOutstandingTransaction(window); cleared != StatusCode::Success) {
        dcTraceErrorFlow << "The move for LUN " << lun << " LBA " << lba
                         << " is abandoned: its record cannot be cleared. Error: " << cleared << std::endl;
        mustSucceed(table->Complete(entries, window, false));  // nothing to write
        // Nothing is written under the window: the commit only releases its locks.
        (void)window.commitIfDirty();
        (void)giveBackOutstanding();  // a refusal is traced there and the record kept outstanding
        return cleared;
    }
    if (StatusCode const status = table->Complete(entries, window, true); status != StatusCode::Success) {
        dcTraceErrorFlow << "Failed to complete the CAT entries for LUN " << lun << " LBA " << lba << "for "
                         << count << " LBAs. Error: " << status << std::endl;
        // The record's clearing is in the window already; a run not freed stays allocated.
        (void)ReleaseClusterRuns(window);
        if (window.commitIfDirty() != StatusCode::Success) {
            mRecord = before;  // still outstanding on the disks: given back before the next move
        }
        return status;
    }
    ClusterRun old{oldFirst.GetZoneNumber(), oldFirst.GetClusterNumber(), count};
    if (StatusCode const status = mClusterManager->DeallocateClusters(old, window);
        status != StatusCode::Success) {
        dcTraceErrorFlow << "Failed to free clusters for LUN " << lun << " LBA " << lba << "for " << count
                         << " LBAs in zone " << old.zoneNumber << ". Error: " << status << std::endl;
    }
    if (StatusCode const committed = window.commitIfDirty(); committed != StatusCode::Success) {
        // Nothing of the move reached the journal: the CAT and the old run are as they were, and
        // the disks keep the record outstanding with the new clusters, which go back now or, if
        // that is refused too, before the next move (or at the next load).
        dcTraceErrorFlow << "The commit of the move for LUN " << lun << " LBA " << lba
                         << " was refused. Error: " << committed << std::endl;
        mRecord = before;
        (void)giveBackOutstanding();  // a refusal is traced there and the record kept outstanding
        return committed;
    }
    ++mRelocationSizes[count - 1];
    mClustersMoved += count;
    dcTraceVRBMFlow << "Finished relocating the clusters" << std::endl;
    return StatusCode::Success;
}

// ---- Displays ----

void DataCompactor::Dump(std::ostream& out, bool histogram) const {
    static char const* const kStates[] = {" Idle", " Scanning for clusters to relocate",
                                          " Relocating clusters", " Paused"};
    State const state = mState.load();
    out << "Data Compactor is: " << (state <= Paused ? kStates[state] : " Unknown state") << "\n";
    if (state != Idle) {
        out << "  Currently scanning for clusters in zones above " << mZoneLimit << "\n"
            << "  Scanning LUN " << mCurrentLun << " startLBA " << mRunStartLba << " currentLBA "
            << mCurrentLba << " for " << mRunLength << " LBAs\n";
    }
    out << "Clusters moved        = " << mClustersMoved << "\n"
        << "Times started to work = " << mTimesStarted << "\n"
        << "Times aborted work    = " << mTimesAborted << "\n\n";
    if (histogram) {
        out << "Cluster relocation size histogram:\n"
            << "==================================\n"
            << "  Relocation Block    Count \n"
            << "  ----------------    -----\n";
        for (uint32_t n = 1; n <= kMaxMove; ++n) {
            out << "        " << std::setw(10) << n << "    " << mRelocationSizes[n - 1] << "\n";
        }
    }
}

void DataCompactor::PerfInfo(std::ostream& out, bool brief, bool reset) {
    if (reset) {
        mBlockRelocationPerf.Clear();
        mAllocationTransactionPerf.Clear();
        mRelocationTransactionPerf.Clear();
        return;
    }
    out << "Cluster block relocation timings:\n";
    mBlockRelocationPerf.Dump(out, !brief, 1);
    out << "Cluster allocation transaction timings:\n";
    mAllocationTransactionPerf.Dump(out, !brief, 1);
    out << "Cluster relocation transaction timings:\n";
    mRelocationTransactionPerf.Dump(out, !brief, 1);
}

void DataCompactor::DataCompactorDiags(std::ostream& out) const {
    out << "These are the diags for the DataCompactor\n\n";
    Dump(out, true);
    out << "\n";
}

std::ostream& operator<<(std::ostream& out, DataCompactor const& compactor) {
    compactor.Dump(out, true);
    return out;
}

// ---- Console commands ----

namespace {

int pauseCommand(int argc, char**, std::ostream& out) {
    if (argc > 2) {
        out << "pauseCompactor called with invalid parameters ...\n"
            << "valid syntax: kov pauseCompactor\n";
        return -1;
    }
    DataCompactor::GetInstance()->PauseCompactor();
    return 0;
}

int unPauseCommand(int argc, char**, std::ostream& out) {
    if (argc > 2) {
        out << "unPauseCompactor called with invalid parameters ...\n"
            << "valid syntax: kov unPauseCompactor\n";
        return -1;
    }
    DataCompactor::GetInstance()->ResumeCompactor();
    return 0;
}

ConsoleCommand const pauseCompactorCommand("pauseCompactor", "Command to pause the compactor", pauseCommand);
ConsoleCommand const unPauseCompactorCommand("unPauseCompactor", "Command to unpause the compactor",
                                             unPauseCommand);

}  // namespace
