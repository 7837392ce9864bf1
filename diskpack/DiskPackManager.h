// The disk pack manager: which disks form the pack, under which logical disk (LD) numbers, and the
// road of every region-layer transfer from an LD to the slot that holds its disk. It keeps the
// master DIS (the pack's disk-information record, diskpack/DIS.h), the pack's load state and the
// critical-disk map it hands to the journal; it reads the DIS of any disk and writes the members'
// DIS records. Three collaborators own the rest: DiskPackColdStart the load and the discovery's
// lists, DiskPackHotPlug the run-time membership and the fast-resync record, DiskPackExpunge the
// expunges and the delayed-expunge marks; each is made with the pack's objects it works on and the
// narrow face of the services it calls (diskpack/DiskPackAccess.h). It has no task of its own:
// start-up, cold start, hot plug, the region layer, the error policy, the host management protocol
// and the console call it.
//
// Locks, in this order: hotPlugLock ("lDPMhotPlug") serialises hot plug and what reads or changes a
// disk's DIS outside the pack state; the DIS lock (disLock(), "eGlobalDIS") guards the master DIS,
// its containers, the critical map, the resync record and the pack flags (queries shared, changes
// exclusive). A transfer holds the DIS lock only to find its slot, never across the disk I/O; a
// relayout chunk holds it shared for its transaction across the chunk, taken before the journal's
// flush lock ("rJ2Flush"), which the chunk holds shared across its transfers: a transaction holding
// the DIS lock exclusively until its commit is never left waiting behind a forced flush that waits
// for the chunk. A holder of the DIS lock still never forces a journal flush (the expunge flushes
// between its two holds, standby before it takes the lock). The delayed expunge, which the
// error policy asks for under "lEPMLock", never waits for the DIS lock: the lock is held across
// disk I/O whose errors take "lEPMLock". The flags are atomic and may be read without a lock.
//
// One instance (GetInstance).
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/DiskIdentifier.h"
#include "disk/ErrorMan.h"
#include "disk/IORequest.h"
#include "diskpack/DIS.h"
#include "diskpack/DiskPackAccess.h"
#include "services/EventType.h"
#include "util/DataWindow.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"
#include "util/ThreadSafety.h"

class DiskPackColdStart;
class DiskPackExpunge;
class DiskPackHotPlug;
class IOTracker;

// The DIS facts of one slot's disk, for the host management protocol's disk-pack page.
struct KOVDiskPackInfoStruct {
    static constexpr uint8_t kSlotMask = 0x0F;
    static constexpr uint8_t kNoValidDis = 0x20;  // the disk carries no valid DIS
    static constexpr uint8_t kExpunged = 0x40;    // its own part has DIS_EXPUNGED
    static constexpr uint8_t kNoDisk = 0x80;      // the slot is empty
    static constexpr size_t kNameChars = DIS::kNameChars;

    uint8_t slotAndFlags;
    DiskPackId packId;  // pack id, generation, name and capacity only when a DIS was found
    uint32_t generation;
    char name[kNameChars];
    uint64_t capacity;  // sectors
};

class DiskPackManager final : public ManagerBase, public DiskPackRegionAccess, private DiskPackServices {
  public:
    // Per-LD and per-slot loops and tables outside the manager are sized by these; kNoLogicalDisk
    // is what a slot without an LD shows.
    static constexpr unsigned short kLogicalDisks = DIS::kMaxLogicalDisks;
    static constexpr unsigned short kSlots = 4;
    static constexpr unsigned short kNoLogicalDisk = 16;

    enum hotOperation : uint32_t {
        ADD = 0,
        REMOVE = 1,
        EXPUNGE = 2,
        POWER_CYCLE = 3,
    };

    // What an expunge request carries on its event: the logical disk (filled in by the slot worker for
    // "ePhyExpung"), the slot ("ePhyExpung" only) and the reason, at most 31 characters and always
    // terminated. Made by the poster, freed by the handler once the worker returns.
    struct ExpungeParams {
        static constexpr size_t kReasonChars = DIS::kReasonChars;
        ExpungeParams(unsigned short ldNumber, unsigned short slotNumber, char const* text);
        uint16_t ld;
        uint16_t slot;
        char reason[kReasonChars];
    };

    // DIS records found by a discovery, and disks found without a usable one (the cold start's).
    // A node owns its object, not the next node: the owner unlinks and deletes the nodes one by one.
    struct DISList {
        DISList(DISList* nextNode, DIS* record) : next(nextNode), dis(record) {}
        ~DISList() { delete dis; }
        DISList(DISList const&) = delete;
        DISList& operator=(DISList const&) = delete;
        DISList* next;
        DIS* dis;
    };
    struct AvailableDiskList {
        AvailableDiskList(AvailableDiskList* nextNode, DIS::LogicalDiskContainer* container)
            : next(nextNode), ld(container) {}
        ~AvailableDiskList() { delete ld; }
        AvailableDiskList(AvailableDiskList const&) = delete;
        AvailableDiskList& operator=(AvailableDiskList const&) = delete;
        AvailableDiskList* next;
        DIS::LogicalDiskContainer* ld;
    };

    // Why no pack is loaded (notLoadedReason).
    enum : uint32_t {
        kPackLoaded = 0,
        kNoSpecificError = 1,
        kUnknownMetadataVersion = 2,
        kMetadataBad = 3,
        kConflictingPacks = 4,
        kCriticalDisksMissing = 5,
        kReadOnlyLoadFailure = 6,
        kTooManyDisksMissing = 7,
    };

    static DiskPackManager* GetInstance();

    ~DiskPackManager() override;
    DiskPackManager(DiskPackManager const&) = delete;
    DiskPackManager& operator=(DiskPackManager const&) = delete;

    // ---- Life (system control) ----

    // Registers doDpmEvent at the start of the handler lists of "eLogExpung", "ePhyExpung",
    // "eDISRepair", "eQAInsertD" and "eQARemoveD", in that order. Success; a second call posts
    // "DPM::initialize: ERROR, called > 1 times!" and answers InitFailed, registering nothing.
    StatusCode Initialize() override;
    // Success: the cold start loads the pack.
    StatusCode LoadDiskPack() override;

    // ---- Cold start (DiskPackColdStart) ----

    // The present disks, slot -> identity, in ascending slot order.
    using SlotMap = std::map<uint16_t, DiskIdentifier const*>;

    // Loads a pack when none is loaded or loading: discovers and chooses it (or makes a new one over
    // blank disks, or over every disk with `clearDisk`), proves it loadable, commits to it, absorbs
    // the remaining usable disks, writes the DIS when anything changed, and runs the system manager's
    // second stage, which ends in diskPackLoadStatus. The outcome is in the flags, notLoadedReason and
    // the event log. Nothing is written to a disk before the commit point but the fresh region
    // metadata of disks a new pack takes over. With loading locked out only the banner is printed.
    // Runs on the start-up task or the hot-plug task, holding hotPlugLock until the DIS is written.
    void doColdStart(bool clearDisk);
    // The end of the second stage: Success marks the pack loaded (upgrading an older layout and
    // rewriting the DIS for it); a failure forgets the pack and locks loading out until a restart.
    // Loaded, not loading, or before the commit point is a fatal assertion.
    void diskPackLoadStatus(StatusCode status);
    // The cold start: its steps and the discovery's lists.
    DiskPackColdStart& coldStarter() { return *mColdStart; }

    // ---- Load state ----

    // Queues one DIS repair ("eDISRepair") when the master DIS needs one (DIS_NEEDS_REPAIR or
    // DIS_ROLLED_BACK) and none is queued or running (DIS_UNDER_REPAIR). A repair that cannot be
    // queued leaves DIS_UNDER_REPAIR clear, so the next check queues it.
    void checkDisRepair() override;
    // Forgets the pack: not loading, an empty master DIS (the default name), no critical disks,
    // reason 1. loadLockedOut and the resync record stay. Success.
    StatusCode UnloadDiskPack() override;
    // Whether a pack is loaded (diskPackLoaded).
    bool IsLoaded() const { return diskPackLoaded; }
    // Whether the master DIS describes the pack: loaded, or loading past the commit point (the
    // system manager's checks run at the end of the load, before it is marked loaded).
    bool stateValid() const { return diskPackLoaded || (diskPackLoading && loadPastCommitPoint); }

    // ---- Diagnostics (DiskPackDiagnostics.cpp) ----

    // DiskPackNotLoaded unless stateValid; else the external check's answer.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    // Compares the DIS copies on the disks with the master, writing a line to `out` for each member
    // that disagrees, and has those members rewritten by the DIS repair: Success, or
    // DiskPackNotLoaded. Compares under the shared DIS lock, then applies its marks under a short
    // exclusive hold.
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    // The "state" report: the load state, counts, critical and missing LDs, both translations, the
    // resync record and, with `withDIS`, the master DIS.
    void Dump(std::ostream& out, bool withDIS) const;
    // The six timing histograms, or with `reset` empties them and prints nothing.
    void PerfInfo(std::ostream& out, bool noGraph, bool reset);

    // ---- Pack queries (the DIS lock shared unless said otherwise) ----

    // An LD is present when it has a container (its disk is in a slot), a member when its bit is
    // set in the master DIS. Lists append in ascending order to the caller's vector.
    int getNumberOfLogicalDisks();                                       // members
    int getNumberOfCriticalDisks();                                      // in the critical map
    StatusCode getCriticalDiskList(std::vector<unsigned short>& disks);  // in the DIS's bitmap
    int getNumberOfAvailableDisks();                                     // present
    StatusCode getAvailableDiskList(std::vector<unsigned short>& disks) override;
    // Members that are not present; the caller holds the DIS lock (asserted), none is taken.
    int getNumberOfMissingDisksWithLock();
    int getNumberOfMissingDisks();
    StatusCode getMissingDiskList(std::vector<unsigned short>& disks);
    StatusCode getTotalDiskList(std::vector<unsigned short>& disks);  // members
    // The three DIS areas of every LD; no lock.
    int getDPMMetaDataCount(unsigned short /*ld*/) const { return int(DIS::kRanges); }
    // DIS area `index` of the LD's disk, 128 sectors: DiskNotPresent for an LD without a disk,
    // InternalError for an index above 2.
    StatusCode getDPMMetaDataLBA(unsigned short ld, unsigned short index, unsigned long& lba,
                                 unsigned long& count) override;
    // Flushes the write cache of the LD's disk: Success whatever the drive answered, DiskNotPresent
    // for an LD without a disk.
    StatusCode flush(unsigned short ld);
    // The slot of a present LD: DiskPackNotLoaded unless a pack is loaded or loading, DiskNotPresent
    // for an LD without a disk.
    StatusCode getSlotNum(unsigned short ld, unsigned short& slot);
    // The first present LD whose disk is in the slot: DiskPackNotLoaded unless loaded or loading;
    // DiskNotPresent (ld 16) when none.
    StatusCode getLdNum(unsigned short slot, unsigned short& ld);
    // Flushes every drive's write cache (standby, over-temperature halt); no lock.
    void flushDisks();
    DiskPackId getDiskPackId() override;

    // ---- Pack changes ----

    // Takes a member whose disk is gone for good out of the pack and rewrites every remaining
    // member's DIS (a new generation): that write's status; DiskNotPresent for a non-member.
    StatusCode deleteLogicalDisk(unsigned short ld);
    // The pack name, a bounded copy of at most min(length, 32) bytes: Success, or DiskPackNotLoaded.
    StatusCode getDiskPackName(char* buffer, int length);
    // Renames the pack (at most 31 characters kept) and rewrites every member's DIS: Success whatever
    // that write answered. DiskPackNotLoaded without a loaded pack; BadCommand, nothing changed, for
    // a name holding a control character (below 0x20, or 0x7F): the name reaches the event log and
    // the console.
    StatusCode setDiskPackName(char const* name);
    // What the disk in `slot` carries, member or not: Success with kNoValidDis when it has no valid
    // DIS; DiskNotPresent with kNoDisk for an empty slot.
    StatusCode getRawDisInfo(unsigned short slot, KOVDiskPackInfoStruct& info, unsigned long& rmLba0,
                             unsigned long& rmLba1);

    // ---- Reading a disk's DIS (no DIS lock; touches only what it creates) ----

    // Reads the three ranges of the slot's disk. Always stores a new container for the disk through
    // `ld`; answers a new DIS holding the best copy's global part with the container in its table, or
    // null when the disk has no valid DIS (the caller then owns the container alone).
    DIS* discoverDis(unsigned short slot, DIS::LogicalDiskContainer** ld) override;
    // Scans one range for the newest valid copy not older than the container's iteration: a new DIS
    // with that copy's global part (its own part copied into the container), or null.
    DIS* findDisInRange(DIS::LogicalDiskContainer* ld, int range);
    // The disk's capacity in sectors as the pack uses it: 32 bits, 2^32 sectors or more capped at
    // 2^32 - 1.
    static uint32_t capacityOf(unsigned short slot);

    // ---- I/O by logical disk (any task) ----

    // The sectors the window covers at `lba` of the LD's disk, in the transaction (which decides,
    // in the disk layer, whether a write is journalled). DiskNotPresent for an LD without an
    // addressable disk (none, expunged, or above 15); a disk found gone on the way reboots when the
    // LD is critical. Otherwise the disk layer's status.
    StatusCode writeData(unsigned short ld, DataWindow& data, unsigned long& lba, IOTracker& trans);
    StatusCode readData(unsigned short ld, DataWindow& data, unsigned long& lba, IOTracker& trans) override;
    // Whether the pack still addresses the LD's disk (a member, not expunged, not recorded gone),
    // under a hold in the transaction's name: a DiskNotPresent from such a disk is a write it
    // missed that no record of the pack's tells a restart about.
    bool addressesLogicalDisk(unsigned short ld, IOTracker& trans);
    // Up to four transfers at once, never journalled: each request's slot is filled in, or its status
    // set to DiskNotPresent (with the reboot check); the disk layer's answer for the batch.
    StatusCode writeDataParallel(_IORequest* requests, unsigned long count, IOTracker& trans);
    StatusCode readDataParallel(_IORequest* requests, unsigned long count, IOTracker& trans);
    // `sectorCount` sectors between the flat buffer and the LD's disk through the disk-sector cache,
    // in the transaction (a write is journalled and holds the sectors' range until commit).
    StatusCode readThroughCache(void* buffer, int sectorCount, unsigned short ld, unsigned long const& lba,
                                IOTracker& trans) override;
    StatusCode writeThroughCache(void* buffer, int sectorCount, unsigned short ld, unsigned long const& lba,
                                 IOTracker& trans) override;
    // The capacity of the LD's disk (capacityOf): Success, or DiskNotPresent leaving it unchanged.
    StatusCode getCapacity(unsigned short ld, unsigned long* capacity) override;
    // The two region-manager metadata LBAs in the LD's DIS: Success, or DiskNotPresent leaving them
    // unchanged. `ld` must be below 16 (asserted).
    StatusCode getRMLBA(unsigned short ld, unsigned long& lba0, unsigned long& lba1) override;
    // Stores new LBAs and rewrites the LD's DIS in the transaction, which holds the DIS lock
    // exclusively from here until it commits: that write's status (the new LBAs stay either way),
    // or DiskNotPresent. `ld` must be below 16 (asserted).
    StatusCode updateRMLBA(IOTracker& trans, unsigned short ld, unsigned long lba0,
                           unsigned long lba1) override;

    // ---- Critical disks ----

    // Asks the zone manager which present LDs are critical and, when the map changed, tells the
    // journal the slots that hold them. Takes no lock while the zone manager decides; a verdict older
    // than one already stored is dropped, so the journal hears the newest map last.
    void updateCriticalDiskMap() override;
    // Reboots ("Loaded diskpack has become non-viable") when the LD is in the critical map; the
    // caller holds the DIS lock (asserted).
    void rebootIfCritical(unsigned short ld) const;

    // ---- Run-time membership (DiskPackHotPlug) ----

    // Whether the disk just brought up in `slot` may go on to hot plug: not already a member, not all
    // DIS ranges bad, and both test areas pass the write-and-read-back test (the slot is failed
    // otherwise, except for a member). Holds hotPlugLock and the DIS lock shared across the test's
    // disk I/O.
    bool isDiskUsable(unsigned short slot);
    // Whether the disks present are no longer exactly the loaded pack (resume from standby); notes
    // members whose copies need repair. The caller holds the DIS lock exclusively.
    bool diskPackChanged() REQUIRES(disLock());
    // A drive arrived (ADD), left (REMOVE), is being expunged or power-cycled: joins, removes or
    // refuses it, keeps the fast-resync record, rewrites the members' DIS and tells the region
    // manager and the system manager. A removal of a critical member reboots.
    void hotPlug(unsigned short slot, hotOperation operation);
    // The fast-resync record: Success, or NoMoreLogicalDisks (outputs unchanged) when there is none.
    StatusCode getResyncDisk(unsigned short& oldLD, unsigned short& newLD, unsigned long& flushTime);
    // Hot plug: its disk test and the fast-resync record.
    DiskPackHotPlug& hotPlugger() { return *mHotPlugs; }

    // ---- Expunge (DiskPackExpunge), pack events and DIS repair (DiskPackExpunge.cpp) ----

    // Queue the expunge of logical disk `ld` (below 16) or of the drive in `slot` (below 4) by
    // posting "eLogExpung" or "ePhyExpung" with an ExpungeParams; never wait. Success, or
    // InternalError (nothing queued, nothing kept) when the event queue is full; an argument out of
    // range is a fatal assertion.
    StatusCode expungeLogicalDisk(unsigned short ld, char const* reason) override;
    StatusCode expungePhysicalDisk(unsigned short slot, char const* reason);
    // As expungePhysicalDisk, the slot's worker first waiting 15 s and following the disk to the slot
    // it is found in then. Never waits for the DIS lock (the error policy calls it under
    // "lEPMLock"): the mark goes on the slot and the worker moves it onto the member there.
    StatusCode expungePhysicalDiskWithDelay(unsigned short slot, char const* reason) const;
    // Whether the slot is marked for a delayed expunge, or holds a member so marked.
    bool IsDelayedExpunge(unsigned short slot);
    // The expunge: its workers and the delayed-expunge marks.
    DiskPackExpunge& expunger() { return *mExpunge; }
    // A disk error on sector `lba` of `ld` (the error policy): a hard error on a current DIS copy
    // marks it for repair; a flush timeout rewrites the member's DIS at once.
    void outOfBandError(unsigned short ld, unsigned long lba, ErrorPolicy::errorType type, StatusCode status);
    // The pack's event handler: the expunge workers, the DIS repair and the QA power switches.
    static void doDpmEvent(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);

    // ---- State (the disk pack's files change it under the locks above) ----

    // I/O injection points of mErrorInjection.
    enum : unsigned long { kFindDisInRangePoint = 0, kExpungeErrorPoint = 1 };

    // Whether a load is under way (IsLoaded tells whether one ended loaded), and whether it has
    // passed its commit point.
    bool IsLoading() const { return diskPackLoading; }
    bool PastCommitPoint() const { return loadPastCommitPoint; }

    // Whether a second stage that failed has locked loading out: no load until the process starts
    // again.
    bool LoadLockedOut() const { return loadLockedOut; }
    // Loading as a new start of the process finds it: not locked out. The system's own restart is a
    // new process; only what stands for one within a process (the test fixtures) calls this.
    void clearLoadLockOutAsAtStart() { loadLockedOut = false; }
    // Why no pack is loaded: written by the load's steps and the DIS's viability check, read by
    // the management pages.
    uint32_t NotLoadedReason() const { return notLoadedReason; }

    // Bit n: LD n was critical at the last updateCriticalDiskMap.
    uint32_t criticalLds() const override { return cachedCriticalDisks; }
    // The hot plug's timings, in microseconds (PerfInfo with reset clears them).
    PerfAccumulator const& hotPlugTimings() const { return mHotPlug; }

    // ---- The master DIS ----

    // The DIS lock ("eGlobalDIS") itself: the section copy and the standby take it in place around
    // steps of their own, ordering their locks against it.
    ExtendingLockObject& disLock() RETURN_CAPABILITY(diskInfo.globalDISLock) {
        return diskInfo.globalDISLock;
    }
    // What the master DIS holds now, each read under the shared DIS lock: the generation, the name
    // (bounded to its field; the empty record's name when no pack is loaded) and the global flags
    // (DIS_UPDATE_GLOBAL, DIS_ROLLED_BACK, DIS_UNDER_REPAIR, DIS_NEEDS_REPAIR).
    uint32_t packGeneration();
    std::string packName();
    uint32_t disFlags();
    // One member's own part and copy addresses as the master DIS holds them, copied under the
    // shared DIS lock.
    struct MemberFacts {
        unsigned short ld;
        uint16_t slot;
        uint32_t flags;      // the member's flags
        uint32_t iteration;  // raised at each write of its DIS
        uint32_t rmLBA[2];
        uint32_t disLBA[DIS::kRanges];  // where each range's next copy goes
        bool hasFlags(uint32_t bits) const { return (flags & bits) != 0; }
    };
    // The facts of LD `ld`, or of the member whose disk is in `slot`; empty when no container is
    // there.
    std::optional<MemberFacts> memberFacts(unsigned short ld);
    std::optional<MemberFacts> memberInSlot(unsigned short slot);

  private:
    // The master DIS; made before the collaborators, which keep a reference to it.
    DIS diskInfo;
    std::atomic<bool> diskPackLoaded{false};
    std::atomic<bool> diskPackLoading{false};
    std::atomic<bool> loadPastCommitPoint{false};
    std::atomic<bool> loadLockedOut{false};  // set by the cold start's end of a failed load
    uint32_t notLoadedReason = kNoSpecificError;
    std::atomic<bool> initialized{false};
    uint32_t cachedCriticalDisks = 0;
    LockObject hotPlugLock{"lDPMhotPlug", 21};
    PerfAccumulator mReadUserData, mWriteUserData, mReadMetaData, mWriteMetaData, mHotPlug, mCacheFlush;

    // API injection points.
    enum : unsigned long {
        kUpdateRMLBAPoint = 0,
        kGetRMLBAPoint = 1,
        kWriteDataPoint = 2,
        kReadDataPoint = 3,
        kGetCapacityPoint = 4,
        kDeleteLogicalDiskPoint = 5,
        kGetTotalDiskListPoint = 6,
        kGetDPMMetaDataLBAPoint = 7,
        kFlushPoint = 8,
        kGetSlotNumDNPPoint = 9,
        kGetSlotNumDPNLPoint = 10,
        kGetLdNumDNPPoint = 11,
        kGetLdNumDPNLPoint = 12,
        kReadThroughCachePoint = 13,
        kWriteThroughCachePoint = 14,
        kGetRawDisInfoPoint = 15,
        kWriteDataParallelPoint = 16,
        kReadDataParallelPoint = 17,
    };

    DiskPackManager();

    void declareInjectionPoints();
    void powerSwitch(unsigned long slot, bool on);
    // Marks the member's copy at `lba`, if one is there, for repair. Under the exclusive DIS lock.
    void markIfDisCopy(DIS::LogicalDiskContainer& container, unsigned long lba);

    // Consistency check steps.
    // The flags each LD is to take, and the slot its container was compared in.
    struct RepairMarks {
        void mark(unsigned short ld, unsigned short slot, uint32_t flags);
        uint32_t bits[DIS::kMaxLogicalDisks] = {};
        uint16_t slots[DIS::kMaxLogicalDisks] = {};
    };
    void compareFound(DIS const& found, RepairMarks& marks, std::ostream& out) const;
    unsigned short presentLdInSlot(unsigned short slot) const;
    void applyMarks(RepairMarks const& marks);
    void dumpTranslations(std::ostream& out) const;

    // The LD's container when it is present; when `addressable`, also not expunged. Requires the
    // DIS lock; null for an LD above 15.
    DIS::LogicalDiskContainer* presentContainer(unsigned short ld, bool addressable) const
        REQUIRES_SHARED(diskInfo.globalDISLock);
    // The LDs a rule over (member, present) picks, in ascending order, under the shared DIS lock;
    // listed or counted without allocating.
    template <class Rule, class Visit>
    void forEachDisk(Rule rule, Visit visit);
    template <class Rule>
    void listDisks(std::vector<unsigned short>& disks, Rule rule);
    template <class Rule>
    int countDisks(Rule rule);

    // I/O steps: the LD's slot for a transfer (under a hold in the transaction's name), and the
    // reboot check after the disk layer found the disk gone.
    bool slotForTransfer(unsigned short ld, IOTracker& trans, unsigned short& slot);
    void checkVanished(unsigned short ld, StatusCode status, IOTracker& trans);
    StatusCode transfer(bool write, unsigned short ld, DataWindow& data, unsigned long lba, IOTracker& trans);
    StatusCode parallel(bool write, _IORequest* requests, unsigned long count, IOTracker& trans);
    StatusCode throughCache(bool write, void* buffer, int sectorCount, unsigned short ld, unsigned long lba,
                            IOTracker& trans);

    // Steps of reading a disk's DIS.
    StatusCode readDisSector(DIS::LogicalDiskContainer& ld, uint32_t lba, DIS::Sector& sector,
                             IOTracker& iot);
    bool validCandidate(DIS::Sector& sector, uint32_t lba, unsigned short slot);
    void traceRanges(DIS::LogicalDiskContainer const& ld, uint32_t capacity) const;
    void traceFound(DIS::LogicalDiskContainer const& ld, DIS const* dis) const;

    // The load state they share, made over the flags above.
    DiskPackLoadState loadState();
    DiskPackServices& services() { return *this; }
    // The collaborators, each owning its state; each one is made before those it is handed to.
    std::unique_ptr<DiskPackColdStart> const mColdStart;
    std::unique_ptr<DiskPackHotPlug> const mHotPlugs;
    std::unique_ptr<DiskPackExpunge> const mExpunge;
    // Orders the critical-map computations: a verdict is stored only when it is the newest.
    std::atomic<uint32_t> mCriticalMapTicket{0};
    uint32_t mCriticalMapStored = 0;  // the ticket of the stored map; under the exclusive DIS lock
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, DiskPackManager const& manager);
