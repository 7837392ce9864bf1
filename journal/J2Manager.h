// The metadata journal. Every metadata write made inside a transaction (IOTracker) comes here from
// the disk manager instead of reaching the disk: writeData files it in the transaction's open
// atomic set, and the transaction's commit copies the set into the journal image whole, one
// AtomicSet per slot it touches, in the DRAM working copy and the battery-backed PSRAM copy (the
// commit markers last, in ascending slot order). The cache views behind the writes stay pinned
// until a spill has written the journalette to its disk and emptied it. Start-up replays what a
// crash left in PSRAM; a pack load binds the journalettes to the disks in the slots.
//
// Locks, in this order: buildListLock ("lJ2BuildList") guards setsInProgress and the open sets
// (exclusive for writeData, addClid and commit, shared for flush and sync); softLock ("lJ2Soft")
// guards the image, space, load and the headers (a commit, a forced flush and a start-up replay
// hold it exclusively; a commit takes it while still holding buildListLock, then lets that go);
// flushLock ("rJ2Flush") is held exclusively while a soft spill runs, shared by other subsystems to
// keep spills out. A relayout chunk holds it shared while its transfers find their slots under the
// disk pack's DIS lock ("eGlobalDIS"), which the chunk takes for its transaction first; no task
// forces a flush or syncs while it holds the DIS lock. The spill workers run doSpill under the locks of the
// task that sent them the journalette. Flags read without a lock are atomic. One instance
// (GetInstance), never destroyed: tasks use it until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "journal/J2Image.h"
#include "journal/J2References.h"
#include "platform/Types.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"
#include "util/ThreadSafety.h"

class CacheTrackerObject;
class DataWindow;
class IOTracker;
class J2io;
class J2set;
class J2subTran;
class clidTracker;

class J2Manager : public ManagerBase {
  public:
    enum hotOperation : uint32_t {
        ADD = 0,     // a drive came into service
        REMOVE = 1,  // it left
    };

    static J2Manager* GetInstance();

    J2Manager(J2Manager const&) = delete;
    J2Manager& operator=(J2Manager const&) = delete;

    // ---- Start-up, pack load and unload ----

    // Finds or builds the image: mirrors the PSRAM copy into DRAM, checks it, rebuilds a blank or
    // unknown one, completes sets a crash left marked in some journalettes only, and starts the
    // flusher and the spill workers. Success; InitFailed for a second call, without the NVRAM
    // partition, for a broken image (the NVRAM CORRUPT banner), or without tasks.
    StatusCode Initialize() override;
    // Replays to their disks the DIRTY journalettes whose disks are present (by identity, to the
    // slot the disk is in now). Called by the disk manager once the disks are up; nothing before
    // Initialize.
    void startSoft();
    // Makes the journal writable for the disks in the slots: finishes an upgrade (zap, wipe,
    // reboot), discards every journalette still DIRTY, empties the rest, binds journalette i to the
    // disk in slot i (unbinding and forgetting the others) and writes the whole image to PSRAM.
    // Success.
    StatusCode LoadDiskPack() override;
    // Spills every journalette, then refuses commits again. Success.
    StatusCode UnloadDiskPack() override;
    // Ends the journal's tasks and forgets the image (what NVRAM holds stays), as constructed:
    // Initialize may run again on the NVRAM mapped then. Requires an unloaded journal. Called when
    // the process's journal ends: at the end of the system's shutdown (our process leaves by
    // _exit, so no destructor does it), and by a test process before it binds another box.
    void Shutdown();

    // Copies the PSRAM copy whole into the DRAM copy until one byte-by-byte comparison passes.
    void copyPsramToDram();
    // Writes byte, 16-bit and 32-bit patterns over the area and reads each back, `loops` times:
    // true when all read back (the area's contents are lost either way).
    bool nvramQuickTest(void* address, unsigned long length, unsigned long loops) const;
    // The NVRAM CORRUPT banner on the console.
    void nvramCorruptMessage() const;

    // ---- Transactions ----

    // Files a metadata write (the window shared, not copied) in the transaction's open atomic set,
    // opening one when it has none, and marks the tracker's current range dirty: Success, or
    // DiskNotPresent when the slot's journalette is bound to no disk (after the critical-slot
    // check). A set that would outgrow one journalette is a fatal assertion, as is a broken image.
    // Called by DiskManager::WriteData for trackers marked metadata.
    StatusCode writeData(unsigned short slot, DataWindow& data, unsigned long long lba, IOTracker& iot);
    // Attaches a cache object (a CacheTrackerObject; the tracker's current range when null) to the
    // transaction's open set and marks it dirty: Success, or UnknownTransaction without an open set.
    StatusCode addClid(IOTracker& iot, void* cto);
    // Commits the transaction: its open set goes into the journal, then its locks are released.
    // DiskPackNotLoaded, locks kept, before a pack is loaded; UnknownTransaction for a read-write
    // transaction without an open set (locks released all the same); WriteError, locks released,
    // when NVRAM refused a store of the set before its commit point: nothing of it stays in the
    // journal, its views are clean and read again from the disks (the journal is spilled first),
    // and the commit hooks run before the locks go; Success otherwise (the hooks run too). In the system's
    // read-only mode it only releases the locks.
    [[nodiscard]] StatusCode commit(IOTracker& iot);
    // A layer that keeps in memory what a transaction changes hears of each commit that reached
    // the journal, refused (the commit answering WriteError) or not: the hook runs on the committing
    // task once the set is taken back or committed and the journal's locks are let go, while the
    // transaction still holds its own locks, so that after a refusal the layer puts its memory back
    // as the disks have it, reading under that transaction. A hook must not wait for a lock another
    // transaction may hold while it waits for this one's. Registered once (a second registration of
    // a hook does nothing) and never removed; at most kCommitHooks.
    using CommitHook = void (*)(IOTracker& iot, bool refused);
    void addCommitHook(CommitHook hook);
    // Marks the transaction's open set to be spilled once committed: Success, or UnknownTransaction
    // without an open set.
    StatusCode flush(IOTracker& iot);
    // Whether the transaction `id` has an open atomic set.
    bool hasOpenSet(uint32_t id);

    // ---- Spill and flush ----

    // Writes journalette j's committed sets to its disk (the newest data of each sector, contiguous
    // runs merged into writes of up to 31 pieces), flushes the disk and, while the disk is still
    // there, empties the journalette. `replay`: the sets come from an earlier run (or pass), so
    // their cache views are not touched. Requires softLock and flushLock held by the caller or the
    // task that sent the journalette (asserted: held by some task).
    void doSpill(unsigned int journalette, bool replay);
    // True when the journalette is bound and DIRTY.
    bool needSpill(unsigned int journalette);
    // Empties the journalette: positions and free space as new, CLEAN, a terminator at the start;
    // in both copies. The header (DRAM copy).
    J2diskHeader* resetSoftJournalette(int journalette) REQUIRES(softLock);
    // Spills every journalette that needs it, in parallel, and waits; with honourInhibit nothing
    // happens while any task holds flushLock (or locking is bypassed). Requires softLock.
    void softSpill(bool honourInhibit) REQUIRES(softLock);
    // softSpill under softLock when a pack is loaded.
    void forceFlush(bool honourInhibit) EXCLUDES(softLock);
    // The slot's disk has its expunge mark, written past the journal: a journalette kept only so
    // that a restart replays what the disk refused is emptied, since such a replay would also write
    // the older DIS copy its sets hold over the mark. Kept when sets came after its last spill.
    void releaseKeptForExpunge(unsigned short slot) EXCLUDES(softLock);
    // Forgets the sectors disks still refuse, each named on the error trace, and lets their views
    // go: at an unload, so that the check that follows compares those views with the disks.
    void forgetRefused();
    // One soft spill when a bound journalette has at most 8,700 control or 208,831 payload bytes
    // free.
    void flushIfOverHalfFull();
    // Waits until every set open now has committed, then forceFlush(false). One caller at a time.
    void sync();
    // Ends a sync's wait; syncCount must be 0.
    void syncDone();
    // Releases the cache pins of an unbound journalette's sets; nothing is written, the sets stay.
    void cleanseJournalette(unsigned int journalette) REQUIRES(softLock);
    // True when every journalette is CLEAN.
    bool journalsClean();
    // The task "j2timer": after a burst of commits, the first two-second tick without one spills
    // the journal, while a pack is loaded. Returns only at Shutdown.
    void flusher();
    // The tasks "j2spillA" to "j2spillD": spill each journalette received on the request queue and
    // answer it on the reply queue. Returns only at Shutdown.
    void spillWorkerThread(void* requestQueue, unsigned long index);

    // ---- Drives ----

    // When the slot is critical: posts and traces that it is missing and reboots ("Loaded diskpack
    // has become non-viable"), never returning. Otherwise nothing. No lock.
    void rebootIfCritical(unsigned short slot) const;
    // The slots (bit n = slot n) the pack cannot lose, from the disk pack manager. No lock.
    void updateCriticalDiskMap(unsigned long slots);
    // A disk came into service in the slot (ADD, once it is up and found usable) or left it
    // (REMOVE, once its object is shut down); called by the disk manager before the disk pack
    // hears of it. Before a pack load an addition is replayed as at start-up and a removal is
    // ignored. Once loaded, a removal reboots first when the slot is critical, then unbinds the
    // journalette, which keeps its sets for the disk's return; an addition replays the sets the
    // disk left in any journalette when it was removed, then binds the slot's journalette, empty,
    // to it (dropping what another disk left there). A slot above 3, or a disk added into a slot
    // whose journalette is bound to another disk, is a fatal assertion.
    void hotPlug(unsigned short slot, hotOperation operation);

    // ---- Diagnostics ----

    // The journal's timings under their headings (without graphs when brief); with reset they are
    // cleared instead and nothing is printed.
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    // The image's addresses, the journalettes' headers and room (under softLock), the open sets
    // (under buildListLock, shared; with detail their writes, decoded after it), and the committed sets of
    // each journalette with their records (under softLock). Never holds both locks. The stream.
    std::ostream& Dump(std::ostream& out, bool detail);
    // An open set's writes, one block each, with what the zone layer says lives at the sector
    // when the slot holds a member disk. The caller keeps the set still without buildListLock: the
    // decoding takes the disk pack's DIS lock, which comes before it.
    void DumpTrans(std::ostream& out, J2set* set);
    // Compares the PSRAM copy with the DRAM copy byte by byte, tracing each difference and the
    // summary (the start and a pass too unless quiet), under softLock when takeLock. True when
    // they are equal; false before Initialize.
    // Not checked inside: it takes softLock only when asked to.
    bool checkJ2(bool quiet, bool takeLock) NO_THREAD_SAFETY_ANALYSIS;

    // The journalette's header in the DRAM copy.
    J2diskHeader& diskHeader(unsigned j) { return j2soft->diskHeader[j]; }
    // The PSRAM address that mirrors a DRAM address.
    unsigned char* psramOf(void const* dram) const {
        return j2psram + (static_cast<unsigned char const*>(dram) - j2dram);
    }

    // ---- Reads and operations for the other layers, the diagnostics and the tests ----

    // "lJ2BuildList", "lJ2Soft" and "rJ2Flush" (the order and what each guards above), for callers
    // that hold one around steps of their own: the standby holds the first shared to keep commits
    // out, a relayout chunk the last shared to keep spills out.
    LockObject& buildListLockRef() RETURN_CAPABILITY(buildListLock) { return buildListLock; }
    LockObject& softLockRef() RETURN_CAPABILITY(softLock) { return softLock; }
    LockObject& flushLockRef() RETURN_CAPABILITY(flushLock) { return flushLock; }

    // Free bytes of a journalette's control and payload areas; where its next set goes; where its
    // chain and payload start (in the DRAM copy). Read without softLock: a commit may be moving them.
    struct Space {
        uint32_t ctrl;
        uint32_t payload;
    };
    struct Position {
        unsigned char* ctrl;     // where the next AtomicSet head goes (the terminator)
        unsigned char* payload;  // where the next data goes
    };
    struct Location {
        unsigned char* journalette;
        unsigned char* payload;
    };
    Space freeSpace(unsigned j) const { return space[j]; }
    Position nextPosition(unsigned j) const { return load[j]; }
    Location journaletteStart(unsigned j) const { return location[j]; }

    // The oldest open atomic set (null when none is open), read under buildListLock shared.
    J2set* oldestOpenSet() EXCLUDES(buildListLock) {
        LockObject::SharedLockInstance hold(&buildListLock);
        return setsInProgress;
    }
    // The image: its headers and its DRAM and PSRAM copies (null before Initialize).
    J2imageHeaders* imageHeaders() const { return j2soft; }
    unsigned char* dramCopy() const { return j2dram; }
    unsigned char* psramCopy() const { return j2psram; }

    bool isInitialized() const { return initialized; }
    // A pack is loaded and the journal writable.
    bool isLoaded() const { return loaded; }
    // The start found an image it did not know in NVRAM.
    bool psramSuspected() const { return psramSuspect; }
    // The slots (bit n = slot n) the pack cannot lose, as last told.
    uint32_t criticalSlotMap() const { return criticalSlots; }
    // Sets a running sync still waits for.
    uint32_t syncWaits() const { return syncCount; }
    // Whether a disk refused sectors of journalette j that every spill writes again.
    bool hasDeferred(unsigned j) const { return deferredHeld[j]; }
    // The cache views and the other objects the image's sets name, as run-time references.
    J2References<CacheTrackerObject> const& viewReferences() const { return mViewReferences; }
    J2References<clidTracker> const& extraReferences() const { return mExtraReferences; }

    // One write of the slot's next spill fails as a media error ("injectError <slot> spill").
    void armSpillError(uint16_t slot) {
        spillErrorSlot = slot;
        spillErrorArmed = true;
    }
    // The slot whose next spill fails, or -1 when none is armed; and the disarming.
    int armedSpillError() const { return spillErrorArmed ? int(spillErrorSlot) : -1; }
    void disarmSpillError() { spillErrorArmed = false; }

  private:
    static constexpr unsigned kCommitHooks = 8;  // six are taken: region, zone, zone 0, cluster, CAT, store

    // ---- State: the journal's own files read and change it under the locks above ----

    std::atomic<uint32_t> syncCount{0};  // sets a running sync waits for
    SEM_ID syncSem = nullptr;
    Space space[MAX_NUMBER_OF_DRIVES];
    Position load[MAX_NUMBER_OF_DRIVES] = {};
    Location location[MAX_NUMBER_OF_DRIVES] = {};
    // The open atomic sets, oldest first, linked by their next pointers.
    J2set* setsInProgress GUARDED_BY(buildListLock) = nullptr;
    J2imageHeaders* j2soft = nullptr;  // the headers of the DRAM copy
    unsigned char* j2dram = nullptr;
    unsigned char* j2psram = nullptr;
    LockObject buildListLock{"lJ2BuildList", 0};
    LockObject softLock{"lJ2Soft", 0};
    LockObject flushLock{"rJ2Flush", 0};
    bool initialized = false;
    // A pack is loaded and the journal writable.
    std::atomic<bool> loaded{false};
    std::atomic<bool> journalActivity{false};
    bool psramSuspect = false;
    TASK_ID flusherTask = 0;
    TASK_ID spillTasks[MAX_NUMBER_OF_DRIVES] = {};
    MSG_Q_ID spillRequestQ = nullptr;
    MSG_Q_ID spillReplyQ = nullptr;
    std::atomic<uint32_t> criticalSlots{0};
    // Timings, in microseconds: a journalette's spill, the disk flush behind it, a write filed, a
    // commit, a commit's copy into both copies, and the parse of a journalette's chain for a spill.
    PerfAccumulator mPlayoutPerf, mDiskFlushPerf, mWritePerf, mCommitPerf, mCopyToNvramPerf,
        mJournalParsePerf;
    // The journalette kept its sets after its critical disk refused a spill's write (softLock).
    bool spillRefused[MAX_NUMBER_OF_DRIVES] GUARDED_BY(softLock) = {};
    // Sectors the disk refused in a spill while it stayed in its slot, as the spill had them: every
    // later spill of the journalette writes them again, before its own records, until the disk
    // takes them; the cache views behind them stay pinned meanwhile, so that no read finds the
    // disk's older copy (softLock).
    struct DeferredRun {
        uint32_t lba = 0;
        uint32_t count = 0;
        std::vector<unsigned char> data;
    };
    struct Deferred {
        std::vector<DeferredRun> runs;  // ascending, none overlapping
        std::vector<CacheTrackerObject*> pins;
    };
    Deferred deferred[MAX_NUMBER_OF_DRIVES] GUARDED_BY(softLock);
    // The error policy's count of queued reports after the last refusal a spill of the journalette
    // reported, 0 when none waits: until the policy has dealt with it (the refused copy's region
    // marked on the pack), the journalette keeps its sets, so that a restart meanwhile writes them
    // again instead of trusting the disk's older sectors (softLock).
    uint64_t awaitedReport[MAX_NUMBER_OF_DRIVES] GUARDED_BY(softLock) = {};
    // A commit needs room in the journalette: its next spill empties it, waiting or not (softLock).
    bool roomNeeded[MAX_NUMBER_OF_DRIVES] GUARDED_BY(softLock) = {};
    // The bytes of the control area whose sets a spill wrote already while the journalette waits
    // for the policy: later spills skip them (softLock).
    size_t spilledTo[MAX_NUMBER_OF_DRIVES] GUARDED_BY(softLock) = {};
    std::atomic<bool> deferredHeld[MAX_NUMBER_OF_DRIVES] = {};  // runs not empty, read without a lock
    uint16_t spillErrorSlot = 0;
    std::atomic<bool> spillErrorArmed{false};

    std::atomic<CommitHook> commitHooks[kCommitHooks] = {};

    // The run-time references stored in the image.
    J2References<CacheTrackerObject> mViewReferences;
    J2References<clidTracker> mExtraReferences;

    J2Manager();
    // The task entries: "j2timer" and "j2spillA" to "j2spillD".
    static int flusherShim(J2Manager* journal);
    static int spillWorkerShim(J2Manager* journal, unsigned long index);

    // ---- Sets ----

    // The open set of the transaction, and the set before it (null at the head); null when it has
    // none. Requires buildListLock.
    J2set* findSet(uint32_t id, J2set** previous = nullptr) REQUIRES_SHARED(buildListLock);
    // writeData's steps, under buildListLock.
    J2set* openSet(uint32_t id) REQUIRES(buildListLock);
    void addNeed(J2set& set, unsigned short slot, uint32_t bytes) REQUIRES(buildListLock);
    // Journals the set found by commit(IOTracker&), which holds buildListLock and hands it over:
    // the set leaves setsInProgress, the lock is released, the set is copied into both copies and
    // deleted. Success, or WriteError when NVRAM refused a store before the lowest slot's marker
    // was in (the set taken back). A refused later marker leaves the set committed and spilled.
    [[nodiscard]] StatusCode commit(J2set* set, J2set* prev) RELEASE(buildListLock);
    // The commit's steps, under softLock.
    void waitForRoom(J2set& set) REQUIRES(softLock);
    void reportLargeSet(J2set& set, unsigned slot);
    unsigned char* storeRecord(J2subTran& write, Position const& at, uint16_t index, bool& stored);
    [[nodiscard]] bool closeSet(J2set& set, unsigned slot, uint16_t records, bool extras);
    void takeBack(J2set& set, Position const* start, Space const* room, bool const* wasClean,
                  uint16_t const* diskTran);
    unsigned storeRecords(J2set& set, uint16_t (&diskTran)[MAX_NUMBER_OF_DRIVES], bool& stored);
    [[nodiscard]] bool mirrorChains(Position const (&start)[MAX_NUMBER_OF_DRIVES]);
    void markSet(Position const (&start)[MAX_NUMBER_OF_DRIVES],
                 uint16_t const (&diskTran)[MAX_NUMBER_OF_DRIVES], unsigned first, bool& stored,
                 bool& marked);
    // The committed set's views pinned and clean, its records freed, and the spill it calls for.
    void finishCommitted(J2set& set, uint16_t const (&diskTran)[MAX_NUMBER_OF_DRIVES], bool marked)
        REQUIRES(softLock);
    void endSync(J2set& set);

    // ---- Image ----

    // The DRAM bytes [from, from + length) stored at the same place of the PSRAM copy: OK, or
    // ERROR when NVRAM refused the store.
    [[nodiscard]] STATUS mirror(void const* from, size_t length);
    // Sets a header's clean flag in both copies; the PSRAM store's answer.
    [[nodiscard]] STATUS setClean(unsigned j, bool clean);
    // The set heads of journalette j's chain, oldest first.
    std::vector<AtomicSet*> chain(unsigned j);
    // The bytes of the control area that the journalette's sets take.
    size_t chainBytes(unsigned j);

    // ---- Start-up ----

    StatusCode initializeImage();
    bool checkImage();
    void rebuild();
    void rebuildDramBroken();
    void repairHalfMarkedSets();
    StatusCode startTasks();
    void bindToPresentDisks();

    // ---- Spill ----

    // A record's view and the sectors it wrote, taken by a spill.
    struct RecordView {
        uint32_t lba;
        uint32_t count;
        CacheTrackerObject* view;
    };
    enum class WriteOutcome { Written, Refused, NotWritten };

    [[nodiscard]] bool spillRecords(unsigned j, bool replay, clidTracker& views,
                                    std::vector<RecordView>& records, std::vector<DeferredRun>& refused)
        REQUIRES(softLock, flushLock);
    [[nodiscard]] bool writeRuns(unsigned j, J2io& runs, std::vector<DeferredRun>& refused)
        REQUIRES(softLock);
    [[nodiscard]] WriteOutcome writeOne(unsigned j, unsigned long lba, unsigned long count,
                                        DataWindow& window, bool reportRefusal) REQUIRES(softLock);
    // A refusal of the journalette's disk just reported: the journalette waits for the policy.
    void awaitReport(unsigned j) REQUIRES(softLock);
    // After a spill the disk refused a write of: whether the error policy has yet to deal with a
    // refusal the journalette's spills reported, so that it keeps its sets.
    bool awaitsPolicy(unsigned j) REQUIRES(softLock);
    // After a spill the disk refused a write of: whether the journalette keeps its sets.
    bool keepsRefused(unsigned j) REQUIRES(softLock);
    void keepRefused(unsigned j, clidTracker& views) REQUIRES(softLock);
    // The journalette's sets, just spilled, kept for a restart's replay only.
    void keepSpilled(unsigned j) REQUIRES(softLock);
    // Clears the view references of the chain's records, which a spill has taken.
    void forgetViews(unsigned j) REQUIRES(softLock);
    [[nodiscard]] bool writeDeferred(unsigned j, J2io const& runs, std::vector<DeferredRun>& refused)
        REQUIRES(softLock, flushLock);
    // What the spill's disk refused replaces the journalette's deferred runs; the records' views
    // over refused sectors join the pins, the others are let go.
    void deferRefused(unsigned j, std::vector<DeferredRun>& refused, std::vector<RecordView>& records)
        REQUIRES(softLock);
    // The disk's flush after a spill: true when the spill must run again.
    bool flushAfterSpill(unsigned j, bool& passedOnce);
    void releaseViews(clidTracker& views);
    void markMissing(unsigned j);
    // Forgets the journalette's deferred runs and lets their views go (softLock).
    void dropDeferred(unsigned j) REQUIRES(softLock);
    bool anyDeferred() const;

    // ---- Dump ----

    void dumpJournalettes(std::ostream& out) REQUIRES(softLock);
    // Where, in the open sets' text, a write's address decoding goes: decoded once buildListLock is
    // let go, as the decoder takes locks that come before it.
    struct PendingDecode {
        std::size_t at;
        uint16_t drive;
        uint32_t lba;
    };
    void dumpOpenSets(std::ostringstream& out, bool detail, std::vector<PendingDecode>& decodes)
        REQUIRES_SHARED(buildListLock);
    // DumpTrans's writes; with decodes, each decoding is left to the caller at its place in out,
    // which must then be a string stream.
    void dumpWrites(std::ostream& out, J2set* set, std::vector<PendingDecode>* decodes);
    void dumpCommittedSets(std::ostream& out, bool detail);
    static void dumpExtraViews(std::ostream& out, clidTracker const* extras, bool detail);

    // ---- Hot plug, under softLock ----

    void addLoaded(unsigned short slot) EXCLUDES(softLock);
    void replayReturningDisk(unsigned j, unsigned short slot) REQUIRES(softLock);
    void bindJournalette(unsigned short slot, DiskIdentifier const& identity) REQUIRES(softLock);
    // Unbinds under softLock, then drops the disk's cached sectors with it let go.
    void removeLoaded(unsigned short slot);
    // The removed disk's journalette unbound and cleansed under softLock; false when the slot was
    // already missing.
    bool unbindRemoved(unsigned short slot);

    // What a stop asks of a spill worker instead of a journalette.
    static constexpr uint32_t kStopWorker = 0xFFFFFFFF;
    SEM_ID mFlusherWake = nullptr;  // cuts the flusher's sleep short at Shutdown
    SEM_ID mTasksEnded = nullptr;   // given by each task as it ends
    std::atomic<bool> mStopping{false};
    unsigned mSpillWorkers = 0;
};
