// The zone manager's life: construction, start-up and its task "tZoneInit" that keeps the pool of
// pre-initialised zones filled, the pack load (with the creation of zones 0 and 1 on a new pack)
// and unload, and the manager's checks and dump.
#include "zone/ZoneManager.h"

#include <ostream>
#include <sstream>

#include "journal/J2Manager.h"
#include "platform/MessageQueues.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/ConsistencyCheck.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "services/scheduler/sched.h"
#include "util/DataAssert.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"
#include "zone/ZoneChecks.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneSelfTests.h"
#include "zone/ZoneStripeLocks.h"

using Entry = ZoneTable::ZoneTableEntry;

// The number of pre-initialised zones refillPool works towards. Initialize sets a start-up value
// of 3, 1 or 0, and LoadDiskPack replaces any value above 1 with one derived from the pack's zone
// size.
uint32_t ZoneManager::ZoneLowThreshold = 3;

namespace {

constexpr int kQueueMessages = 16;
constexpr size_t kQueueMessageBytes = 32;
constexpr int kTaskPriority = 123;
// The one message the task acts on; ZoneManagerLoop traces and drops other values.
constexpr uint32_t kRefill = 0;
// The amount of space the pool should hold on a loaded pack, turned into a count of zones by
// LoadDiskPack.
constexpr uint64_t kPoolBytes = uint64_t{10} << 30;

// The zones' row of the debug console's consistency checks.
ConsistencyCheck const zoneCheck(
    kCheckZoneManager, "zm", "ZoneManager:", 12,
    [](std::ostream& out, bool verbose) {
        return ZoneManager::GetInstance()->internalConsistencyCheck(out, verbose);
    },
    ConsistencyCheck::Of<ZoneManager>::external);

int zoneInitEntry(TASK_ARG) {
    ZoneManagerThread(nullptr);
    return 0;
}

}  // namespace

DiagnosticHandler ZoneManagerDiagnosticsHandler(ZoneManagerDiags, 55);

void ZoneManagerDiags(std::ostream& out) {
    out << "These are the diags for the ZoneManager" << std::endl;
    ZoneManager::GetInstance()->Dump(out, false);
}

void ZMAllocateContext::DisplayContext(std::ostream& out) {
    out << "ZoneManager::AllocateZone() context" << std::endl;
}

void ZMDeallocateContext::DisplayContext(std::ostream& out) {
    out << "ZoneManager::DeallocateZone() context" << std::endl
        << "ZoneNumber = " << std::dec << mZone << std::endl;
}

// Never destroyed: tasks may use it until the process ends.
ZoneManager* ZoneManager::GetInstance() {
    // A function-local static is initialised once even when several tasks make the first call
    // together.
    static ZoneManager* const instance = new ZoneManager;
    return instance;
}

// Members are initialised in the order the class declares them, not in the order of this list. The
// stripe locks and the counts must be declared ahead of mZoneChecks, whose initialiser
// dereferences both pointers.
ZoneManager::ZoneManager()
    : mStripeLocks(std::make_unique<ZoneStripeLocks>(mZoneTable)),
      mZoneCounts(std::make_unique<ZoneCounts>(*this, mZoneTable, mPackLoaded, mIsCriticalDiskTimings)),
      mZoneChecks(std::make_unique<ZoneChecks>(*this, mZoneTable, *mStripeLocks, *mZoneCounts, mPackLoaded,
                                               mStripingThreshold)),
      mSelfTests(std::make_unique<ZoneSelfTests>(*this, *this, mZoneTable)) {
    mZoneTable.errorInjection().RegisterModule("zt");
    mErrorInjection.declareAPIInjectionPoint("LoadDiskPack.BadMetadata", kLoadDiskPackBadMetadata,
                                             "LDP fails with BadMetadata");
    mErrorInjection.declareAPIInjectionPoint("ZeroInitFail.LockInUse", kZeroInitFailLockInUse,
                                             "Zero Init of a zone fails with LockInUse");
    mErrorInjection.RegisterModule("zm");
}

// Defaulted here, where the helper classes are complete types, as deleting them through their
// owning pointers requires.
ZoneManager::~ZoneManager() = default;

void* ZoneManagerThread(void*) {
    ZoneManager::GetInstance()->ZoneManagerLoop();
    return nullptr;
}

bool DualRedundancyEnabled() {
    return false;
}

// ---- Start-up and the pool task ----

StatusCode ZoneManager::Initialize() {
    // A setting counts only if it is read successfully and is not 0; otherwise the value before it
    // stands. NoZonePool is read last, so it wins over DemoMode: with both set the target is 0.
    FlashConfigData* const config = FlashConfigData::GetInstance();
    ZoneLowThreshold = 3;
    uint32_t demoMode = 0;
    if (config->GetValueUint32(FlashConfigData::DemoMode, demoMode) == StatusCode::Success && demoMode != 0) {
        ZoneLowThreshold = 1;
    }
    // A pack load keeps a target of 0: the pool stays empty and every zone is made when asked for.
    uint32_t noPool = 0;
    if (config->GetValueUint32(FlashConfigData::NoZonePool, noPool) == StatusCode::Success && noPool != 0) {
        ZoneLowThreshold = 0;
    }
    setStripingThreshold(50);
    // A start-up run again takes the settings anew and keeps the task that serves the queue.
    if (mqZM != nullptr && mZoneInitTask != 0) {
        return StatusCode::Success;
    }
    return CreateZMThread();
}

StatusCode ZoneManager::CreateZMThread() {
    StatusCode status = StatusCode::Success;
    // The queue has to exist before the task does, because the task's loop goes almost at once
    // into a receive on it.
    mqZM = msgQCreate(kQueueMessages, kQueueMessageBytes, MSG_Q_PRIORITY);
    if (mqZM == nullptr) {
        ZONE_ERROR_TRACE("mqZM was not created\n");
        status = StatusCode::InitFailed;
    }
    int task = 0;
    // A non-zero return means that the task was not created. The 0 then stored in mZoneInitTask is
    // what Initialize tests, so a later start-up tries again instead of returning early.
    if (vxworks_thread_create(&task, "tZoneInit", zoneInitEntry, 0, kTaskPriority)) {
        ZONE_ERROR_TRACE("tZoneInit thread created failed\n");
        mZoneInitTask = 0;
        status = StatusCode::InitFailed;
    } else {
        mZoneInitTask = task;
    }
    return status;
}

// Runs for the life of the process: each message leads to one refillPool call, which may create
// several zones before the next receive.
void ZoneManager::ZoneManagerLoop() {
    mZoneInitJob = new JobControlBlock(JobControlBlock::NORMAL, "ZoneInit");
    for (;;) {
        // Each round begins at NORMAL priority, whatever the job's priority became during the last
        // one.
        if (mZoneInitJob->getPri() != JobControlBlock::NORMAL) {
            mZoneInitJob->setPri(JobControlBlock::NORMAL);
        }
        uint32_t message = 0;
        // The job is paused just for the blocking receive and resumed before the result is looked
        // at, so both early `continue` paths return here with it running.
        mZoneInitJob->pause();
        int const received =
            msgQReceive(mqZM, reinterpret_cast<char*>(&message), sizeof message, WAIT_FOREVER);
        mZoneInitJob->resume();
        // msgQReceive returns the number of bytes received, or -1 on error; anything but 4 goes
        // back to waiting.
        if (received != int(sizeof message)) {
            continue;
        }
        if (message != kRefill) {
            ZONE_ERROR_TRACE("Unknown message (%u) received in ZoneManager thread\n", message);
            continue;
        }
        refillPool();
    }
}

// Creates zones one at a time until the count reaches the target, room runs out or a creation
// fails. Both the count and the target are read again for each zone, so a target changed by a pack
// load takes effect in a refill already under way. With a target of 0 the body does not run.
void ZoneManager::refillPool() {
    while (mZoneTable.EntriesInitialized() < ZoneLowThreshold) {
        zoneTraceVRBLFlow << "Creating another preinit Zone, since there are only "
                          << mZoneTable.EntriesInitialized() << " left" << std::endl;
        // While this is set, InitiateBackgroundInit sends no message. Both breaks lead to the line
        // after the loop that clears it, so later requests get through again.
        mBackgroundInitRunning = true;
        RedundancyType type = Entry::NotChosen;
        IOTracker probe(IOTracker::ReadOnly);
        // The pool is data zones only: on disks it would fill, the last room a mirrored zone
        // needs is left for the metadata zones that host writes still call for.
        if (CalcBestRedundancy(type, probe, false, false) != StatusCode::Success ||
            TakesLastMirroredRoom(FreeRegionList(probe), type, probe)) {
            zoneTraceVRBLFlow << "No room to create another preinit Zone" << std::endl;
            break;
        }
        StatusCode const created = CreateZoneBackground();
        if (created != StatusCode::Success) {
            ZONE_ERROR_TRACE("Background ZoneManager thread failed creating Zone, status=%s\n",
                             created.Dump().c_str());
            // No retry here, which would spin on a lasting error; the next refill message tries
            // again.
            break;
        }
    }
    mBackgroundInitRunning = false;
}

void ZoneManager::InitiateBackgroundInit() {
    zoneTraceVRBMFlow << "Triggering background Zone init" << std::endl;
    // With a single entry, zone 0 stands alone and the next zone belongs to createZoneOne, which
    // fails unless it gets number 1. No pool zone is asked for in between.
    if (mBackgroundInitRunning.load() || mZoneTable.EntriesCreated() == 1) {
        return;
    }
    uint32_t const message = kRefill;
    // NO_WAIT keeps the caller from blocking. A message lost to a full queue costs nothing,
    // because the 16 still waiting there lead to the same refill, which reads the count afresh.
    msgQSend(mqZM, reinterpret_cast<char const*>(&message), sizeof message, NO_WAIT, MSG_PRI_NORMAL);
}

// ---- Pack load and unload ----

void ZoneManager::commitEnded(IOTracker& iot, bool refused) {
    // The journal hook registered in LoadDiskPack passes no manager, so the table is reached
    // through the singleton.
    GetInstance()->mZoneTable.CommitEnded(iot, refused);
}

StatusCode ZoneManager::LoadDiskPack() {
    // The tracker is used without a null check when zone 0's first sector is written.
    DATA_ASSERT(SystemContext::GetInstance()->regionMetaDataTracker() != nullptr);
    J2Manager::GetInstance()->addCommitHook(&ZoneManager::commitEnded);
    StatusCode injected = StatusCode::Success;
    if (mErrorInjection.injectReturn(kLoadDiskPackBadMetadata, StatusCode::BadMetadata, injected)) {
        return injected;
    }
    StatusCode zoneZero;
    {
        // The block ends the exclusive lock before createZoneZero and createZoneOne take it again,
        // each with a read-write tracker of its own.
        IOTracker iot(IOTracker::ReadOnly);
        ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
        StatusCode const loaded = mZoneTable.LoadZoneTable(iot);
        if (loaded != StatusCode::Success) {
            return loaded;
        }
        unsigned long zero = 0;
        zoneZero = mZoneTable.CheckZoneValid(zero);
    }
    // What follows depends on how far an earlier first load got. Without zone 0, both zones are
    // created; with zone 0 alone, only zone 1; with both, neither. A read-only load creates
    // nothing and also leaves zone 1's regions alone.
    bool const readOnly = mZoneTable.IsReadOnly();
    if (zoneZero != StatusCode::Success) {
        if (readOnly) {
            // A table without any entry is a first load cut short before zone 0: the next
            // read-write load finishes it.
            if (mZoneTable.EntriesCreated() != 0) {
                ZONE_ERROR_TRACE("Unable to load disk pack and read-only mode enabled\n");
                return zoneZero;
            }
        } else {
            StatusCode status = createZoneZero();
            if (status == StatusCode::Success) {
                status = createZoneOne();
            }
            if (status != StatusCode::Success) {
                return status;
            }
        }
    } else if (!readOnly && mZoneTable.EntriesCreated() == 1) {
        // Zone 0 without zone 1: a first load cut short between the two.
        StatusCode const status = createZoneOne();
        if (status != StatusCode::Success) {
            return status;
        }
    }
    if (!readOnly) {
        // This runs after a fresh createZoneOne as well, so whatever regions the new zone 1 was
        // given are released at once.
        StatusCode const emptied = emptyZoneOneAtLoad();
        if (emptied != StatusCode::Success) {
            return emptied;
        }
        mPackLoaded = true;
        Dump(coutTrace, false);
    }
    mPackLoaded = true;
    // Targets of 1 and 0, chosen by Initialize for demo mode and for no pool, are kept. Otherwise
    // the target is 10 GiB worth of zones, rounded down: zones of 1 GiB give 10. The division
    // needs the zone size of the loaded pack, so it cannot be done at start-up.
    if (ZoneLowThreshold > 1) {
        ZoneLowThreshold = uint32_t(kPoolBytes / uint64_t(SystemDrivePackInfo.mZoneSize));
    }
    // The refill starts once the pack's threshold is set: one started before could finish at
    // start-up's target while the dump still counts the zones.
    if (!readOnly) {
        InitiateBackgroundInit();
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::createZoneZero() {
    IOTracker tracker(IOTracker::ReadWrite);
    coutTrace << "Creating ZoneZero" << std::endl;
    // Declared after the tracker and therefore destroyed before it, so the lock instance never
    // outlives the tracker it was given.
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
    unsigned long zone = 0;
    StatusCode status = AllocateMetadataZone(zone, tracker);
    // Zone 0 has a fixed role, so an allocation that succeeds with another number is still a
    // failed load.
    if (status == StatusCode::Success && zone != 0) {
        status = StatusCode::InitFailed;
    }
    if (status == StatusCode::Success) {
        status = writeFirstSectorZero(tracker);
    }
    // The commit is an argument of firstFailure, so it runs even when a step above failed and the
    // tracker is not left with uncommitted changes.
    return firstFailure(status, tracker.commitIfDirty());
}

// Zone 0's first sector, zero in both copies, so that the zone-0 directory finds no signature.
StatusCode ZoneManager::writeFirstSectorZero(IOTracker& tracker) {
    // Takes no lock itself: createZoneZero calls it with the table lock held exclusively, and the
    // write joins the same tracker as the allocation.
    Entry entry;
    unsigned long zero = 0;
    StatusCode status = mZoneTable.LookupZone(zero, entry);
    if (status != StatusCode::Success) {
        return status;
    }
    // Both slots, the data copy and its mirror, are worked out before the first write, so a layout
    // error leaves the disks untouched.
    unsigned int slots[2] = {};
    status = entry.CalculateDataRegion(0, slots[0]);
    if (status == StatusCode::Success) {
        status = entry.CalculatePrimaryRedundancyRegion(0, slots[1]);
    }
    if (status != StatusCode::Success) {
        return status;
    }
    DataStore store(1, 512);
    DataWindow window(store, 0, 512);
    window.ZeroInit();
    uint32_t const regionBytes = SystemDrivePackInfo.mRegionSize;
    for (unsigned int slot : slots) {
        unsigned short const disk = entry.LogicalDisk[slot];
        uint32_t const region = entry.Region[slot];
        status = RegionManager::GetInstance()->WriteData(disk, region, 0, window, tracker);
        if (status != StatusCode::Success) {
            return status;
        }
        // The range is given in 512-byte sectors of the disk: with 1 MiB regions, region 3 starts
        // at sector 6144. The cast comes before the multiplication because region 4096 would
        // already wrap a 32-bit product to 0.
        status = SystemContext::GetInstance()->regionMetaDataTracker()->InvalidateRange(
            disk, uint64_t(region) * regionBytes / 512, 1, tracker);
        if (status != StatusCode::Success) {
            return status;
        }
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::createZoneOne() {
    IOTracker tracker(IOTracker::ReadWrite);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
    unsigned long zone = 0;
    // Zone 1 comes from the ordinary allocation, unlike zone 0, which is allocated as a metadata
    // zone.
    StatusCode status = AllocateZone(zone, tracker);
    if (status == StatusCode::Success && zone != 1) {
        status = StatusCode::InitFailed;
    }
    return firstFailure(status, tracker.commitIfDirty());
}

// Gives back the regions zone 1 still holds from earlier use, while the zone itself stays in the
// table with empty slots.
StatusCode ZoneManager::emptyZoneOneAtLoad() {
    Entry one;
    unsigned long zone = 1;
    StatusCode status;
    {
        // The shared lock ends with this block, so this task does not hold it while asking for the
        // exclusive one below.
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
        status = mZoneTable.LookupZone(zone, one);
    }
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZoneOne lookup failed\n");
        return status;
    }
    // A zone 1 that is already empty causes no write, so the load ends here without opening a
    // read-write tracker.
    if (!one.HasRegions()) {
        return StatusCode::Success;
    }
    ZONE_ERROR_TRACE("Freeing ZoneOne regions\n");
    IOTracker tracker(IOTracker::ReadWrite);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
    // The regions are freed while the table's entry still lists them; the entry with cleared slots
    // is stored afterwards. Both changes go through one tracker and are committed together.
    status = FreeUniqueRegions(zone, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Freeing of ZoneOne regions failed\n");
        (void)tracker.commit();  // the failed free is the answer
        return status;
    }
    clearSlots(one);
    status = mZoneTable.UpdateZoneTableEntry(zone, one, tracker);
    // A failed update does not return at once: the pool list is still corrected and the tracker
    // committed, and the failure is then passed to firstFailure.
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZoneOne update failed\n");
    }
    // The scratch zone is never a MirrorOnly pool zone (the table's load leaves it out too).
    mZoneTable.MirrorOnlyPoolList(tracker).remove(1);
    return firstFailure(status, tracker.commitIfDirty());
}

StatusCode ZoneManager::LoadDiskPackReadOnly() {
    // Must be set before the load, which reads the flag to decide whether it may create or empty
    // zones. It stays set until UnloadDiskPack clears it, even if the load fails.
    mZoneTable.SetReadOnly(true);
    return LoadDiskPack();
}

// ---- The zone table for the other layers ----

StatusCode ZoneManager::LookupValidZone(unsigned long zone, Entry& entry) const {
    // One shared lock covers both the check and the lookup, so the zone cannot be removed between
    // them. Whatever reason the check gives, the caller sees InvalidZoneNumber.
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
    if (mZoneTable.CheckZoneValid(zone) != StatusCode::Success) {
        return StatusCode::InvalidZoneNumber;
    }
    return mZoneTable.LookupZone(zone, entry);
}

StatusCode ZoneManager::LookupZoneHeld(unsigned long& zone, Entry& entry) const {
    // This function and the other Held ones below take no lock, unlike LookupValidZone. The caller
    // must already hold eZoneTableLock, exclusively when it changes an entry, as
    // emptyZoneOneAtLoad does around its update.
    return mZoneTable.LookupZone(zone, entry);
}

StatusCode ZoneManager::RawLookupZoneHeld(unsigned long zone, Entry& entry) const {
    return mZoneTable.RawLookupZone(zone, entry);
}

StatusCode ZoneManager::UpdateZoneHeld(unsigned long& zone, Entry& entry, IOTracker& tracker) {
    return mZoneTable.UpdateZoneTableEntry(zone, entry, tracker);
}

StatusCode ZoneManager::UpdateZoneInMemoryHeld(unsigned long& zone, Entry& entry) {
    return mZoneTable.UpdateZoneTableEntryInMemory(zone, entry);
}

StatusCode ZoneManager::InsertZoneHeld(Entry& entry, IOTracker& tracker) {
    return mZoneTable.InsertEntry(entry, tracker);
}

void ZoneManager::StoreLastWrittenTimestamp(unsigned long zone, uint32_t seconds) {
    mZoneTable.StoreLastWrittenTimestamp(zone, seconds);
}

StatusCode ZoneManager::ProtectZoneTable(IOTracker* tracker) {
    return mZoneTable.ZoneTableProtected(tracker);
}

StatusCode ZoneManager::UnloadDiskPack() {
    // Exclusive, so the table is cleared only once the tasks reading it under the shared lock have
    // let go.
    ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
    (void)mZoneTable.UnloadZoneTable();  // Success: it only clears the table in memory
    mPackLoaded = false;
    mStripingSeen = false;
    // Returns to the read-write default; without this, a plain LoadDiskPack after a read-only one
    // would also be read-only.
    mZoneTable.SetReadOnly(false);
    if (SystemDrivePackInfo.mZoneSet) {  // a load that failed early set none
        SystemDrivePackInfo.UnsetZoneSize();
    }
    return StatusCode::Success;
}
