// The layout manager: keeps every zone laid out with the best redundancy the present disks allow.
// Its repair task "tLMRepair" takes requests (a disk joined or left, a repair check, a failed copy
// to patch) from mqLM and runs the rebuild passes and zone relayouts; its four copy tasks
// "tRLThread0".."tRLThread3" copy the sections of a zone being relaid out into the scratch zone 1,
// each through its own copy slot. Host writes to that zone meet the copy in two hooks of the write
// path: AvoidRepairOverlap (wait for a copy slot covering the piece) and UpdateRepairData (write the
// piece into zone 1 too).
//
// Concurrency: one instance (GetInstance). The request senders and hooks may be called by any task;
// RelayoutZone, ResyncZone and CopySectionSet run on the repair task, CopySection on the copy tasks.
// Every request raises mRestartRequested first, so a running copy stops at its next chunk. The byte
// flags are read and written without a lock (each is one byte or word). A copy slot's lock orders a
// host write against the chunk copy that covers its range.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "platform/MessageQueues.h"
#include "platform/Semaphores.h"
#include "util/Diagnostics.h"
#include "util/LockObject.h"
#include "util/StatusCode.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

class DataWindow;
class DiskPackManager;
class IOTracker;
class JobControlBlock;
class RegionManager;

// One request, on mqLM and mqLMCopy alike: nine native-order words.
struct LMRequest {
    enum Id : uint32_t {
        LM_ADD_DISK = 0,
        LM_REMOVE_DISK = 1,
        LM_REPAIR = 2,
        LM_PATCH = 3,
        LM_COPY_SECTION = 4
    };
    uint32_t id = 0;
    uint32_t logicalDisk = 0;  // LM_ADD_DISK, LM_REMOVE_DISK (low 16 bits)
    uint32_t zone = 0;         // LM_PATCH; the source zone of LM_COPY_SECTION
    uint32_t zoneOffset = 0;   // bytes
    uint32_t dataCopy = 0;     // LM_PATCH
    uint32_t destZone = 0;     // LM_COPY_SECTION from here on
    uint32_t length = 0;
    uint32_t section = 0;
    uint32_t zeroFillUnreadable = 0;  // low byte
};
static_assert(sizeof(LMRequest) == 36);

class LayoutManager {
  public:
    // The most sections one CopySectionSet call may copy; callers with more are refused.
    static constexpr unsigned kMaxSections = 72;

    // Patch requests a chunk keeps for after its journal hold, at most; it sizes the public
    // CopySlot below.
    static constexpr unsigned kDeferredPatches = 16;

    // A patch request of a failed copy, kept until the chunk that met it has let go of "rJ2Flush".
    struct DeferredPatch {
        uint32_t zone = 0;
        uint32_t zoneOffset = 0;
        uint32_t dataCopy = 0;
    };
    // One copy task's working set.
    struct CopySlot {
        JobControlBlock* job = nullptr;  // the owning task's job, stored at each section
        uint32_t start = 0;              // the chunk being (or last) copied: [start, end)
        uint32_t end = 0;
        LockObject lock{"lLMRepairLock", 25};  // held from before a chunk's read until its write
        unsigned char* buffer = nullptr;       // kCopyBufferBytes, 32-byte aligned
        // The copy task while its chunk holds "rJ2Flush" shared, else 0. Marking a region commits a
        // transaction, which waits for a flush that waits for the chunk: the chunk's own patch
        // requests wait in `deferred` (touched by that task only) until its hold is released.
        std::atomic<int> journalHolder{0};
        DeferredPatch deferred[kDeferredPatches];
        unsigned deferredCount = 0;
    };
    struct SectionStatus {
        StatusCode status = StatusCode::LastStatusCode;
        uint32_t copySlot = 0;
    };

    static LayoutManager* GetInstance();

    ~LayoutManager();
    LayoutManager(LayoutManager const&) = delete;
    LayoutManager& operator=(LayoutManager const&) = delete;

    // Creates the queues, the repair task, the copy tasks and the section semaphore: Success, or
    // InitFailed after an error trace for whatever could not be created. Later calls: Success.
    StatusCode Initialize();

    // ---- Requests (each raises the restart flag first) ----

    void InitiateAddDisk(unsigned short logicalDisk);
    void InitiateRemoveDisk(unsigned short logicalDisk);
    void InitiateBackgroundRepair();
    // A copy (0 data, 1 first redundancy, 2 second) of the zone failed at the offset: its region is
    // marked unusable in the caller's transaction and one LM_PATCH at a time is queued. Called by a
    // chunk copy inside its journal hold, the request waits until the chunk has released it.
    void InitiateBackgroundPatch(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                 IOTracker& tracker);
    // A copy that a disk the pack still counts on missed (it answered "no disk"): its region is
    // marked unusable as for a patch, with no LM_PATCH queued, as the disk's departure that follows
    // rebuilds the zone. Deferred inside a chunk's journal hold as a patch is.
    void MarkMissedCopy(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                        IOTracker& tracker);

    bool RebuildRunning() const { return mRebuildRunning; }
    bool PatchQueued() const { return mPatchQueued; }

    // The pack's unload holds the rebuild passes and relayouts: a running one stops at its next check
    // and none starts until ReleaseRebuild. Answers once no request, rebuild pass or relayout runs
    // (at once on the repair task itself).
    void HoldRebuild();
    void ReleaseRebuild() { mRebuildHeld = false; }

    // ---- Host-write hooks ----

    // Before the write path writes a piece: waits for each copy slot whose chunk overlaps it.
    void AvoidRepairOverlap(unsigned long zone, unsigned long zoneOffset, DataWindow& window);
    // After the piece is written: while the zone is the one being copied, writes the piece at the
    // same offset of zone 1 and answers that write's status; otherwise Success.
    StatusCode UpdateRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& window,
                                IOTracker& tracker) const;
    // Whether LockStripe of the mirrored kinds and None must lock the data copy's range for the
    // zone: a relayout of it is running (from its choice of layout to its end).
    bool MirroredCopyOrdering(unsigned long zone) const {
        return mRelayoutInProgress && mRelayoutSource.load(std::memory_order_relaxed) == zone && zone != 1;
    }

    // ---- The repair task's work ----

    // The pass loop (at most 10 passes; a restart seen in the efficiency scan or after the
    // full-disk relayout starts over at pass 1). quiet: the progress lines are discarded.
    void Rebuild(bool quiet);
    // Repairs degraded zones: a resync pass, a metadata pass, then all-zones passes while one
    // repairs something (at most 9 passes in all; the ninth zero-fills unreadable data).
    void RebuildDegraded();
    // Relays out SelfMirrored zones while a better kind is possible (at most 3 passes).
    void RelayoutSelfMirrored();
    // A disk joined or left: event-log lines and timing around Rebuild(false).
    void LogicalDiskAdded(unsigned short& logicalDisk);
    void LogicalDiskRemoved(unsigned short& logicalDisk);

    // Whether a better layout than the zone's is available: Success with the verdict, or the
    // failure of a count it needed.
    StatusCode CheckZoneForRelayout(unsigned long zone, bool& needRelayout);
    // Relays out the zone whose relayout most relieves the full disks: true when it started one or
    // its scan stopped for a restart or a running relayout.
    bool RelayoutDiskFull(std::ostream& progress);
    // Moves zones off the disk with the fewest free regions while one disk holds more than half of
    // them; stops when an iteration frees nothing.
    void RebalanceDisks();

    // The red capacity test on one reading (a potential of 0 is red).
    static bool RedCapacity(unsigned long potential, unsigned long allocated, unsigned long watermark);
    // The automatic copy priority from the counts: 4 unless more than 20 zones are physically free;
    // 1 when free and allocated exceed the potential; else by the unused share pct when it is at
    // most pctLimit (pct / 5 + 1 for slope 5, pct * 4 / 5 + 1 otherwise).
    static unsigned int CopyPriority(unsigned long physicalFree, unsigned long allocated,
                                     unsigned long potential, unsigned int pctLimit, unsigned int slope);

    // Moves the zone to a new layout through zone 1 while it stays in use; failures are traced.
    void RelayoutZone(unsigned long& zone, bool zeroFillUnreadable, unsigned int priority, bool useReserve);
    // Points the zone's slots on oldDisk at newDisk (the same disk, back under a new number) unless
    // the zone was written at or after sinceTime.
    void ResyncZone(unsigned long zone, unsigned short oldDisk, unsigned short newDisk,
                    unsigned long sinceTime);
    // Exchanges the layouts of the two records and installs both in the in-memory table, under the
    // preemption lock.
    StatusCode SwapZoneEntries(ZoneTable::ZoneTableEntry& first, ZoneTable::ZoneTableEntry& second);

    // Copies count sections (length bytes at each of offsets) of srcZone to destZone through the
    // copy tasks, with at most `priority` (1 to 3; 0 as 1; 4 and above: all) in flight. The status
    // of the last failed section in section order, or Success; InternalError, nothing copied, for
    // more than kMaxSections.
    StatusCode CopySectionSet(unsigned long srcZone, unsigned long destZone, unsigned char count,
                              unsigned long* offsets, unsigned long length, bool zeroFillUnreadable,
                              unsigned int priority);
    // Copies one section chunk by chunk through its task's slot (the section's copySlot).
    StatusCode CopySection(unsigned long srcZone, unsigned long destZone, unsigned long zoneOffset,
                           unsigned long length, unsigned long section, bool zeroFillUnreadable);

    void LayoutManagerLoop();
    void LayoutManagerCopyLoop();

    // The largest whole number of dw-cluster stripe rows that fits in a copy buffer.
    static unsigned long ChunkBytes(unsigned dataWidth);

    // The requests waiting in the repair task's queue, and the task ("tLMRepair").
    int QueuedRequests() const { return msgQNumMsgs(mqLM); }
    // The repair task's request queue, which it serves in order (a request it does not know it
    // only refuses, so one posted behind others tells when they were served).
    MSG_Q_ID RequestQueue() const { return mqLM; }
    int RepairTask() const { return mRepairTask; }
    // The copy slot the section of the last set went through.
    CopySlot const& SectionCopySlot(unsigned section) const {
        return mCopySlots[mSectionStatus[section].copySlot];
    }

    // Whether a write of [offset, offset + length) of the zone being copied meets the chunk
    // [start, end) a copy slot holds (ending exactly at the chunk's start included).
    static bool WriteMeetsChunk(unsigned long offset, unsigned long length, uint32_t start, uint32_t end) {
        unsigned long const writeEnd = offset + length;
        return (offset <= start && start < writeEnd) || (start <= writeEnd && end > offset);
    }

    // ---- The relayout's state ----

    // Whether a relayout runs (from its choice of layout to its end), and the zone it copies: 1
    // before its copy starts and after its switch.
    bool RelayoutInProgress() const { return mRelayoutInProgress; }
    unsigned long RelayoutZoneCopied() const { return mRelayoutZone; }
    // Set by every request and by the unload's hold, so a running copy stops at its next chunk;
    // cleared by the pass or the request that takes it.
    bool RestartRequested() const { return mRestartRequested; }
    void ClearRestartRequest() { mRestartRequested = false; }
    // The relayout's steps: it begins with the zone as its source, records the source's record (a
    // section copy checks the zone still matches it), copies the zone while the writes to it reach
    // zone 1 too, and ends.
    void BeginRelayout(unsigned long zone);
    void RecordRelayoutSource(ZoneTable::ZoneTableEntry const& entry) { mRelayoutEntry = entry; }
    void StartRelayoutCopy(unsigned long zone) { mRelayoutZone = zone; }
    void EndRelayout();

  private:
    static constexpr unsigned kCopyTasks = 4;
    static constexpr unsigned long kCopyBufferBytes = 0x40000;
    static constexpr int kRequestQueueDepth = 16;
    static constexpr size_t kRequestMessageBytes = 288;
    static constexpr unsigned kPeriodicCheckSeconds = 600;
    // How often a chunk whose source ranges cannot be evicted is tried before it gives up.
    static constexpr unsigned kEvictionAttempts = 100;

    LayoutManager();

    std::atomic<bool> mRelayoutInProgress{false};
    std::atomic<unsigned long> mRelayoutZone{1};
    ZoneTable::ZoneTableEntry mRelayoutEntry;
    std::atomic<bool> mRestartRequested{false};
    CopySlot mCopySlots[kCopyTasks];

    MSG_Q_ID mqLM = nullptr;
    int mRepairTask = 0;
    SectionStatus mSectionStatus[kMaxSections];

    // "state lm" prints the manager whole.
    friend std::ostream& operator<<(std::ostream& out, LayoutManager const& lm);

    // Whether the write hooks act for the zone: it is being copied into zone 1.
    bool relayingOut(unsigned long zone) const;
    // The restart flag raised, the console line printed; false (after the skip line where due)
    // when nothing is to be posted.
    bool mayPost(char const* requester, bool printRunning);
    void post(LMRequest const& request);
    void dispatch(LMRequest const& request);

    // Relayout steps (ZoneRelayout.cpp).
    void switchToNewLayout(unsigned long zone, bool zeroFillUnreadable, unsigned int priority,
                           ZoneTable::ZoneTableEntry& one);
    void transferOwnership(ZoneTable::ZoneTableEntry& old, unsigned long zone, IOTracker& tracker);
    void emptyZoneOneAfterError(IOTracker& t3);
    void emptyZoneOneAfterError();
    void resync(unsigned long zone, unsigned short oldDisk, unsigned short newDisk, unsigned long sinceTime,
                ZoneManager& zm, RegionManager& rm, IOTracker& tracker);

    // Rebuild pass steps (RebuildPasses.cpp, RelayoutPolicies.cpp).
    enum class DegradedPhase { Resync, Metadata, AllZones };
    // False when the rebuild must end at once.
    bool efficiencyScan(unsigned& passes, bool& changed);
    // True when the pass repaired a zone.
    bool degradedPass(DegradedPhase phase, bool lastPass, bool& ledsStarted, unsigned& fastResyncs,
                      DiskPackManager* dpm);
    bool selfMirroredPass(bool& ledsStarted);
    unsigned int automaticPriority(char const* who);
    void diskEvent(unsigned short logicalDisk, char const* what);
    // False when the result is to be answered with no relayout.
    bool fullDiskScan(std::vector<ZoneManager::FreeRegions>& list, std::ostream& progress, bool& result,
                      unsigned long& bestZone, unsigned& bestUsed);

    // Chunk copy steps (SectionCopy.cpp).
    class ChunkCopy;
    StatusCode copyChunk(unsigned long srcZone, unsigned long destZone, unsigned long pos, DataWindow& window,
                         CopySlot& slot, bool zeroFillUnreadable, bool& retry);
    void readSectorsZeroFilling(unsigned long srcZone, unsigned long pos, DataWindow& window,
                                IOTracker& tracker, ChunkCopy& copy);
    // Keeps the request in the calling copy task's slot when its chunk holds "rJ2Flush": true then.
    bool deferPatch(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy);
    // Runs the requests the slot's last chunk kept, each marking in a transaction of its own.
    void runDeferredPatches(CopySlot& slot);

    std::atomic<unsigned> mNextCopySlot{0};
    bool mInitialized = false;
    // The running Rebuild call's start (getTimeSecond), or -1, and the zones it has relaid so far:
    // its progress, shown by the console's "state lm".
    std::atomic<int> mRebuildStartSecond{-1};
    std::atomic<uint32_t> mRebuildZonesRelaid{0};
    JobControlBlock* mRepairJob = nullptr;
    std::atomic<bool> mEfficiencyRelayout{false};
    std::atomic<bool> mPatchQueued{false};
    std::atomic<bool> mRebuildHeld{false};
    std::atomic<bool> mRebuildRunning{false};
    // The repair task is serving a request (a patch's relayout and its clean-up included).
    std::atomic<bool> mRequestRunning{false};
    int mCopyTasks[kCopyTasks] = {};
    SEM_ID mCopyDone = nullptr;
    MSG_Q_ID mqLMCopy = nullptr;
    // The zone RelayoutZone works on, from its choice of layout (under the exclusive table hold)
    // to its end; 1 otherwise. The mirrored kinds' copy ordering keys on it.
    std::atomic<unsigned long> mRelayoutSource{1};
};

extern std::atomic<uint32_t> priorityOverride;
extern DiagnosticHandler LMDiagnosticHandler;

std::ostream& operator<<(std::ostream& out, LayoutManager const& lm);
void LayoutManagerDiags(std::ostream& out);

class LMRelayoutZoneContext : public DiagnosticContext {
  public:
    explicit LMRelayoutZoneContext(unsigned long zone)
        : DiagnosticContext(LMDiagnosticHandler), mZone(zone) {}
    void DisplayContext(std::ostream& out) override;

  private:
    unsigned long mZone;
};

class LMCopySectionContext : public DiagnosticContext {
  public:
    LMCopySectionContext(unsigned long src, unsigned long dest, unsigned long offset)
        : DiagnosticContext(LMDiagnosticHandler), mSrc(src), mDest(dest), mOffset(offset) {}
    void DisplayContext(std::ostream& out) override;

  private:
    unsigned long mSrc;
    unsigned long mDest;
    unsigned long mOffset;
};

void* LayoutManagerThread(void*);
void* LayoutManagerCopyThread(void*);
