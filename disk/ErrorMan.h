// The disk error policy: where every disk error of the system is reported. Each disk that has ever
// failed has an ErrorTracker, keyed by its identity rather than its slot, that counts its errors
// against the policy's ErrorLimit; the policy acts on what the counts call for (power cycle,
// expunge) and tells the layers that own the failing sectors.
//
// Concurrency: the trackers and their list are changed and walked only under the policy's lock
// "lEPMLock"; an ErrorTracker or ErrorLimit on its own is a plain object of its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk/DiskIdentifier.h"
#include "services/EventType.h"
#include "util/ByteOrder.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class ErrorTracker;
class IOTracker;
class Mutex;
struct Zone0UserInfo;

// The present and ready disks by slot, as the disk manager hands them out.
using DiskMap = std::unordered_map<uint16_t, DiskIdentifier const*>;

// The three limits a disk's errors are judged against. Set once at start-up by the system policy,
// read afterwards by every judgement.
class ErrorLimit {
  public:
    // What limitsExceeded answers.
    enum : int {
        kNoLimit = 0,
        kHardBlockLimit = 1,
        kBlockRateLimit = 3,
        kShortTimeoutLimit = 5,
    };

    ErrorLimit() = default;
    ErrorLimit(ErrorLimit const&) = delete;
    ErrorLimit& operator=(ErrorLimit const&) = delete;

    // Each stores its values and raises its set flag.
    void setBlockLimit(unsigned long blocks);
    void setShortTimeoutRateLimit(unsigned long count, unsigned long period);
    void setBlockRateLimit(unsigned long count, unsigned long period);
    // All three are set.
    bool limitsSet() const;

    // The number of distinct bad blocks a disk may have; a fatal assertion ("blockLimitSet") when
    // it was never set.
    unsigned long getBlockLimit() const;
    // (count, period in seconds).
    void getShortTimeoutRateLimit(unsigned long& count, unsigned long& period) const;
    void getBlockRateLimit(unsigned long& count, unsigned long& period) const;

    // Judges the tracker: the short timeouts, the block rate, then the hard block limit; answers the
    // code of the last limit found exceeded (kNoLimit when none) and posts one event-log line for
    // each. May close the tracker's expired short-timeout window.
    int limitsExceeded(ErrorTracker& et) const;
    // The same, with the event-log lines handed back instead of posted, for a caller that holds a
    // lock the event log must not be called under.
    int limitsExceeded(ErrorTracker& et, std::vector<std::string>& lines) const;

  private:
    bool blockLimitSet = false;
    bool mShortTimeoutLimitSet = false;
    bool mBlockRateLimitSet = false;
    uint32_t mBlockLimit = 0;
    uint32_t mShortTimeoutCount = 0;
    uint32_t mShortTimeoutPeriod = 0;  // seconds
    uint32_t mBlockRateCount = 0;
    uint32_t mBlockRatePeriod = 0;  // seconds
};

// One entry of a disk's recent bad-block list: the region that held the failing block and when.
struct RegionTracker {
    uint32_t regionNumber;
    uint32_t time;  // uptime seconds
};

// The error history of one disk. Times are whole uptime seconds (getTimeSecond) as u32; an
// interval is their unsigned 32-bit difference, so a time kept from an earlier run reads as very
// long ago. The owner serialises every call.
class ErrorTracker {
  public:
    static constexpr uint16_t kNotPresent = 4;      // the slot of a disk not physically present
    static constexpr uint32_t kRunWindow = 604800;  // seconds (7 days) that keep a run going

    // The stored image of a tracker in the zone-0 error list.
    struct Metadata {
        DiskIdentifier diskId;
        LE32 blockErrors;
        LE32 shortTimeoutsTotal;
        LE32 blockDuplicates;
        LE32 recoveredTimeouts;
        LE32 fullTimeouts;
        LE32 lastFullTimeout;
        LE32 diskStartErrors;
        LE32 lastDiskStartError;
        uint8_t reserved[64];
    };

    // Every counter, time and the slot 0, the recent list empty.
    ErrorTracker(DiskIdentifier const& diskId, ErrorLimit* limits);
    // Restored from its stored image, last seen in `slot`; its short-timeout window closed and its
    // recent list empty.
    ErrorTracker(Metadata const& md, unsigned short slot, ErrorLimit* limits);
    virtual ~ErrorTracker();
    ErrorTracker(ErrorTracker const&) = delete;
    ErrorTracker& operator=(ErrorTracker const&) = delete;

    // Count one error "now"; all but the last record the slot. A block error puts its region at the
    // front of the recent list (a region already there counts as a duplicate) and prunes the list
    // to the block-rate limit. The time-out length is not used.
    void blockError(unsigned long region, unsigned short slot);
    void shortTimeoutError(unsigned short slot, unsigned long timeoutTime);
    void fullTimeoutError(unsigned short slot);
    void diskStartError(unsigned short slot);
    void recoveredTimeoutError();

    // The time of the oldest entry of the recent list; 0 when it is empty.
    uint32_t getBlockRateTime() const;

    // Fills one stored image (reserved bytes zero); a null pointer is a fatal assertion.
    void saveMetaData(Metadata* md) const;
    // Adds the counters of another tracker of the same disk (another disk is a fatal assertion,
    // "diskId == et.diskId") and keeps the later of each pair of times.
    void merge(ErrorTracker const& et);

    DiskIdentifier const& getDiskId() const { return mDiskId; }
    unsigned short getSlot() const { return mSlot; }
    void setSlot(unsigned short slot) { mSlot = slot; }
    uint32_t getBlockErrors() const { return mBlockErrors; }
    uint32_t getShortTimeouts() const { return mShortTimeouts; }
    uint32_t getFullTimeouts() const { return mFullTimeouts; }
    uint32_t getShortTimeoutsTotal() const { return mShortTimeoutsTotal; }
    uint32_t getRecoveredTimeouts() const { return mRecoveredTimeouts; }
    uint32_t getDiskStartErrors() const { return mDiskStartErrors; }
    uint32_t getBlockDuplicates() const { return mBlockDuplicates; }
    uint32_t getLastFullTimeout() const { return mLastFullTimeout; }
    uint32_t getShortTimeoutStart() const { return mShortTimeoutStart; }
    uint32_t getLastDiskStartError() const { return mLastDiskStartError; }
    // Newest first.
    std::deque<std::unique_ptr<RegionTracker>> const& getRegionList() const { return mRegionList; }

    // The tracker's lines of the policy's dump.
    void Dump(std::ostream& os) const;

  private:
    friend class ErrorLimit;  // closes an expired short-timeout window

    // A run of errors each at most kRunWindow after the one before: grows, or restarts at 1.
    static void countRun(uint32_t& run, uint32_t& last);
    void pruneRegionList(uint32_t now);

    DiskIdentifier mDiskId;
    uint32_t mBlockErrors = 0;
    uint32_t mShortTimeouts = 0;  // in the current window; not stored
    uint32_t mFullTimeouts = 0;   // the current run
    uint32_t mShortTimeoutsTotal = 0;
    uint32_t mRecoveredTimeouts = 0;
    uint32_t mDiskStartErrors = 0;  // the current run
    uint32_t mBlockDuplicates = 0;
    uint32_t mLastFullTimeout = 0;                           // 0: none
    uint32_t mShortTimeoutStart = 0;                         // 0: no window open; not stored
    uint32_t mLastDiskStartError = 0;                        // 0: none
    std::deque<std::unique_ptr<RegionTracker>> mRegionList;  // newest first
    uint16_t mSlot = 0;
    ErrorLimit* mLimits;
};

// Metadata layout, bytes:
//   offset  size  field               meaning
//        0    68  diskId              DiskIdentifier of the tracked disk
//       68     4  blockErrors         block errors counted
//       72     4  shortTimeoutsTotal  short time-outs counted
//       76     4  blockDuplicates     block errors in a region already on the recent list
//       80     4  recoveredTimeouts   recovered time-outs counted
//       84     4  fullTimeouts        full time-outs of the current run
//       88     4  lastFullTimeout     time of the last full time-out, seconds; 0: none
//       92     4  diskStartErrors     disk start errors of the current run
//       96     4  lastDiskStartError  time of the last disk start error, seconds; 0: none
//      100    64  reserved            zero
static_assert(sizeof(ErrorTracker::Metadata) == 164);

// The policy itself. A report (blockError) is checked, queued and answered at once; the queue is
// drained on the "eEPMDefer" event task (or by the pack load), newest first: each error is
// attributed to its disk's logical disk and region, counted, judged, acted on and handed to the
// owning layers, and the error list is saved to zone 0 after every change.
//
// "lEPMLock" guards the queue, the flags and the tracker list. It is never held across a call into
// another layer that may report an error itself (the disk manager's drive map, the disk pack's and
// region layer's look-ups, the hand-over to the owners, a power cycle, the zone-0 record's I/O),
// nor across a post to the event log; the one call made under it is the disk pack's delayed
// expunge, whose DIS lock comes after it.
class ErrorPolicy : public ManagerBase {
  public:
    // Passed as a 32-bit value; 8 and 9 are not used.
    enum errorType : uint32_t {
        HARD_READ = 0,
        HARD_WRITE = 1,
        SOFT_READ = 2,
        SOFT_WRITE = 3,
        SHORT_TIMEOUT = 4,
        FULL_TIMEOUT = 5,
        RECOVERED_TIMEOUT = 6,
        DISK_START_FAILURE = 7,
        SLOT_POWER_CYCLED = 10,
    };

    // One queued report.
    struct PendingError {
        DiskIdentifier diskId;  // of the disk in the reported slot at report time
        bool deferred;          // to be handed to the owning layers after accounting
        uint64_t lba;           // on the physical disk
        uint32_t length;        // blocks
        uint32_t timeoutTime;   // milliseconds; traces only
        errorType type;
        StatusCode status;
        uint64_t queued;  // this report's place in the count of reports queued (1 for the first)
    };

    // The stored list's bytes in zone 0; the record layout of the list's code is sized by it.
    static constexpr uint32_t epmZone0Size = 16384;

    // The one policy, built on the first call; it lives until the process ends.
    static ErrorPolicy* GetInstance();

    // Joins the "eEPMDefer" handler list at its front (the event manager must be initialised).
    // Success.
    StatusCode Initialize() override;
    // Drains what was reported before the load, merges the stored error list and saves it. Always
    // Success (a failed load of the list is traced). The policy must be initialised and the limits
    // set (fatal assertions otherwise).
    StatusCode LoadDiskPack() override;
    // Forgets every tracker and queued error; nothing is saved. Success.
    StatusCode UnloadDiskPack() override;

    // Reports one error of the disk in `slot` (0 to 3: anything else, or an unknown type, is a
    // fatal assertion) at `lba`, `length` blocks, `timeoutTime` milliseconds. `deferred` asks that
    // the layers owning the sectors see the error too. Returns at once; a report with status
    // DiskNotPresent, or for a slot without a ready disk, is dropped. Any task that does not hold
    // "lEPMLock".
    void blockError(errorType type, StatusCode status, unsigned short slot, unsigned long long lba,
                    unsigned long length, unsigned long timeoutTime, bool deferred) EXCLUDES(mLock);

    // How many reports were queued so far, and how many of the first of them a drain has dealt
    // with (its owners' repairs committed). A reporter whose report was the n-th queued knows the
    // repair it asked for is on the pack once the second figure reaches n. Any task.
    uint64_t reportsQueued() const { return mQueued.load(); }
    uint64_t reportsHandled() const { return mHandled.load(); }

    // The "eEPMDefer" handler: trackAndDispatchError on the policy given as context.
    static void doEvent(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);
    // Drains the queue, newest first, then power-cycles the slots that asked for it and saves the
    // list when anything changed. On the event task or the task loading the pack.
    void trackAndDispatchError();
    // Hands one error to the layers that own its region, zone first, then region, then disk pack;
    // nobody when the owners cannot be found. The caller holds no lock of the policy.
    void dispatchError(PendingError& error, unsigned short ld, unsigned long region) EXCLUDES(mLock);

    // The tracker of the disk, created empty at the front of the list when there is none. The
    // caller holds "lEPMLock" exclusively.
    ErrorTracker* getErrorTracker(DiskIdentifier const& diskId) REQUIRES(mLock);

    // The error count of the disk last seen in `slot` (the first such tracker): start errors,
    // block errors, full and recovered time-outs, 65535 when the sum passes it; Success. Count 0
    // and DiskNotPresent when no tracker has the slot. Any task not holding "lEPMLock" (the walk
    // holds it shared).
    StatusCode GetErrorCount(unsigned short slot, unsigned short& count) EXCLUDES(mLock);

    // The limits and every tracker; unless `hideUntracked`, the present disks without a tracker
    // too. The first flag is not used. Any task not holding "lEPMLock".
    std::ostream& Dump(std::ostream& os, bool, bool hideUntracked) EXCLUDES(mLock);

    // Writes the whole list to zone-0 entry 8 (trimmed to ten trackers, the present disks' first):
    // the write's status; Success when no pack is loaded or the list is empty. A failed write
    // erases the entry, so that the next save creates it again.
    StatusCode saveErrorList();
    // Reads the stored list and merges it into the trackers in memory: Success, also when there is
    // no usable record; the read's failure when zone 0 cannot be read.
    StatusCode loadErrorList();

    // The limits every tracker is judged against; the system policy sets them at start-up.
    ErrorLimit limit;

  private:
    static constexpr unsigned long kZone0Entry = 8;
    static constexpr uint32_t kZone0Version = 2;
    static constexpr uint16_t kRecordSignature = 0xED03;
    static constexpr size_t kTrackersKept = 10;  // the save trims the list to this many

    struct Drain;

    ErrorPolicy();
    ~ErrorPolicy() override = default;

    // The newest queued error, noted as taken by a drain; none when the queue is empty.
    std::unique_ptr<PendingError> takeNewestError() EXCLUDES(mLock);
    // A drain's end: its reports are dealt with, and the handled count rises to the last report
    // before which every report has been dealt with by the drain that took it.
    void endDrain(std::vector<uint64_t> const& taken) EXCLUDES(mLock);
    void trackError(PendingError& error, Drain& drain);
    void trackStartFailure(PendingError const& error, unsigned short slot, Drain& drain);
    void trackMemberError(PendingError& error, unsigned short slot, unsigned short ld, Drain& drain);
    void actOnLimit(int verdict, unsigned short ld, bool& handOn);
    void powerCycleSlots(uint32_t slots);
    void dumpUntracked(std::ostream& out, DiskMap const& disks) const REQUIRES_SHARED(mLock);

    // The zone-0 record: trimming, the image, its directory entry and its checks.
    void trimTrackers(DiskMap const& present) REQUIRES(mLock);
    uint16_t writeImages() REQUIRES(mLock, mRecordLock);
    Zone0UserInfo* recordEntry(IOTracker& iot);
    void mergeImages(DiskMap const& present, uint16_t count) REQUIRES(mLock, mRecordLock);

    bool mInitialised = false;
    bool mLoaded = false;
    bool mEventPending GUARDED_BY(mLock) = false;
    std::forward_list<std::unique_ptr<ErrorTracker>> mTrackers GUARDED_BY(mLock);  // newest first
    alignas(8) uint8_t mRecordImage[epmZone0Size] GUARDED_BY(mRecordLock);
    // Reports appended and taken at the back.
    std::vector<std::unique_ptr<PendingError>> mPending GUARDED_BY(mLock);
    // Counted up under "lEPMLock" as reports are queued; a drain's end raises the second. Two
    // drains may run at once (the load's and the event task's): one finding the queue empty must
    // not count the reports the other is still dealing with.
    std::atomic<uint64_t> mQueued{0};
    std::atomic<uint64_t> mHandled{0};
    std::vector<uint64_t> mTaken GUARDED_BY(mLock);  // places of reports taken by unfinished drains
    LockObject mLock{"lEPMLock", 39};
    // Serialises the saves and loads of the zone-0 record and guards its image; taken before
    // "lEPMLock" and held across the record's I/O.
    Mutex* mRecordLock;
};

// The diagnostics handler of the error policy (safety 100): a title line, then the dump.
void ErrorPolicyDiags(std::ostream& os);
