// The disk manager's slots and life cycle: start-up, the disk stage of a pack load, unload, hot
// plug, qualification, the queries and the reports. The data path is in DiskManagerDataPath.cpp,
// temperatures and SMART in DiskManagerSmart.cpp.
#include "disk/DiskManager.h"

#include <bit>
#include <cstdlib>
#include <ostream>

#include "disk/DiskHooks.h"
#include "disk/DiskHotPlug.h"
#include "disk/DiskObject.h"
#include "disk/DiskPowerManager.h"
#include "disk/DiskQueue.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "util/Assert.h"
#include "util/Diagnostics.h"
#include "util/LockObject.h"
#include "util/OsWrappers.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr int kSlotTaskPriority = 102;
constexpr uint16_t kArgumentTaken = 255;          // what a slot task writes into its argument
constexpr uint64_t kLargestSupportedSize = 2048;  // in units of 2^21 sectors (2 TiB)
constexpr uint32_t kQualifyReadSectors = 2;
constexpr uint32_t kQualifyEndOffset = 20;
constexpr int kStandbyMode = 14;

char const* const kRule = "------------------------------------------------------------------------------";

DiagnosticHandler diskManagerDiagsHandler(DiskManagerDiags, 50);

// The local shared_ptr keeps the queue alive while its depth is read, even if the disk drops it
// meanwhile. A disk without a queue reports 0.
int queueDepth(DiskObject* disk) {
    std::shared_ptr<DiskQueue> queue = disk->GetQueue();
    return queue ? queue->GetDiskQueueDepth() : 0;
}

uint32_t queueMaxDepth(DiskObject* disk) {
    std::shared_ptr<DiskQueue> queue = disk->GetQueue();
    return queue ? queue->GetDiskQueueMaxDepth() : 0;
}

}  // namespace

// ---- Physical map ----

void DiskManager::PhysicalDiskTracker::Reset() {
    // mLock is the manager's rDMLock, handed over by the constructor. It is reentrant, which
    // LoadDiskPack needs: it calls in here while holding it.
    ReentrantLockObject::LockInstance hold(mLock);
    mPresentBitmap = 0;
    mPresentCount = 0;
}

void DiskManager::PhysicalDiskTracker::UpdateMap() {
    // Bits beyond the supported slots are cut off. With four slots the mask is 0xF, so a driver
    // bitmap of 0x35 becomes 0x5 and the count 2.
    uint32_t bitmap = GetDriveUsageBitmap() & ((1u << kSlots) - 1);
    ReentrantLockObject::LockInstance hold(mLock);
    mPresentBitmap = bitmap;
    mPresentCount = uint32_t(std::popcount(mPresentBitmap));
    Trace();
}

void DiskManager::PhysicalDiskTracker::UpdateMap(unsigned short slot) {
    if (slot >= kSlots) {
        return;
    }
    uint32_t bit = 1u << slot;
    uint32_t driver = GetDriveUsageBitmap();
    ReentrantLockObject::LockInstance hold(mLock);
    // Replaces the one bit and leaves the other slots as last recorded: map 0101 with driver
    // bitmap 0011 and slot 1 gives 0111, although the driver no longer reports slot 2.
    mPresentBitmap = (mPresentBitmap & ~bit) | (driver & bit);
    mPresentCount = uint32_t(std::popcount(mPresentBitmap));
    Trace();
}

bool DiskManager::PhysicalDiskTracker::DiskIsInMap(unsigned short slot) const {
    ReentrantLockObject::LockInstance hold(mLock);
    // The bound protects the shift, which is undefined for 32 or more; such a slot counts as
    // absent.
    return slot < 32 && (mPresentBitmap & (1u << slot)) != 0;
}

void DiskManager::PhysicalDiskTracker::Trace() const {
    StreamFormatGuard guard(DMTraceVRBLFlow);
    DMTraceVRBLFlow << "DM::"
                    << "UpdateMap"
                    << " phys drive map now " << std::hex << std::showbase << mPresentBitmap << std::dec
                    << std::noshowbase << " (" << mPresentCount << " disks)" << std::endl;
}

// ---- Construction ----

// Never destroyed: tasks may use it until the process ends (which is always through _exit).
DiskManager* DiskManager::GetInstance() {
    static DiskManager* const instance = new DiskManager;
    return instance;
}

DiskManager::DiskManager() : rDMLock("rDMLock"), mPhysicalMap(rDMLock) {
    DeclareInjectionPoints();
    mErrorInjection.RegisterModule("dm");
}

void DiskManager::DeclareInjectionPoints() {
    struct Family {
        char const* name;
        char const* description;
    };
    static constexpr Family kFamilies[] = {
        {"WriteData.", "writes to disk "},
        {"ReadData.", "reads from disk "},
        {"WriteData.FT.", "FULL_TIMEOUT disk "},
        {"ReadData.FT.", "FULL_TIMEOUT disk "},
        {"WriteData.RT.", "RECOVERED_TIMEOUT disk "},
        {"ReadData.RT.", "RECOVERED_TIMEOUT disk "},
        {"Flush.Error.", "Cache Flush disk "},
    };
    // Numbers run through the slots within a family, then on to the next family. With four slots,
    // "ReadData.FT.2" is 3 * 4 + 2 = 14. A family inserted anywhere but at the end renumbers those
    // behind it.
    unsigned long num = 0;
    for (Family const& family : kFamilies) {
        for (unsigned short slot = 0; slot < kSlots; ++slot, ++num) {
            std::string digit = std::to_string(slot);
            mErrorInjection.declareAPIInjectionPoint((family.name + digit).c_str(), num,
                                                     (family.description + digit).c_str());
        }
    }
}

// ---- Start-up ----

StatusCode DiskManager::Initialize() {
    // The pointer doubles as the mark of an earlier call. It stays set after an over-temperature
    // start too, so Initialize cannot be tried a second time.
    if (mEventManager != nullptr) {
        DMTraceErrorFlow << "DiskManager::Initialize: ERROR, called > 1 times!" << std::endl;
        return StatusCode::InitFailed;
    }
    mEventManager = EventManager::GetInstance();
    // The handler, the disk objects and the slot tasks are set up before the monitor starts,
    // because its events lead to AddDisk and RemoveDisk, which use the objects without a null
    // test.
    mEventManager->AddHandlerEnd(eHotplugDisk, this, DoHotPlugDisk);
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        mDiskObjects[slot] = new DiskObject(slot);
        CreateSlotTask(slot);
    }
    DiskPowerManager::GetInstance()->Initialize();
    // False stands for an over-temperature alarm. The drives are then initialised just to be
    // switched to standby, and the error tells the caller that start-up has failed.
    if (DiskHotPlug::GetInstance()->Initialize()) {
        mTemperatureIndex = 0;
        std::fill(std::begin(mTemperatureHistory), std::end(mTemperatureHistory), 0);
        return StatusCode::Success;
    }
    DMTraceErrorFlow << "System OverTemp Detected, Aborting RTP bringup ...." << std::endl;
    InitDrives();
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        SetDrivePowerMode(slot, kStandbyMode);
    }
    DiskHooks::GetInstance()->PolicyOverTemperature();
    return StatusCode::DiskError;
}

// The task copies its slot out of the argument and writes 255 into it; it then suspends itself
// until a drive of the slot comes into service.
void DiskManager::CreateSlotTask(unsigned short slot) {
    // The task gets the address of this local variable, so the function must not return before the
    // task has read it. It is volatile because the other task changes it while the loop below
    // polls.
    volatile uint16_t argument = slot;
    char name[] = "tDiskQ ";
    // Index 6 is the blank at the end of the name: slot 2 gives "tDiskQ2".
    name[6] = char('0' + slot);
    int tid = 0;
    if (vxworks_thread_create(&tid, name, RequestHandlerThread, TASK_ARG(const_cast<uint16_t*>(&argument)),
                              kSlotTaskPriority)) {
        DMTraceErrorFlow << "Request handler thread NOT created for disk " << slot << std::endl;
        // Returns before the wait, since without a task nobody would ever write 255 into the
        // argument.
        return;
    }
    mSlotTasks[slot] = tid;
    while (argument != kArgumentTaken) {
        taskDelay(0);
    }
}

// ---- Pack load and unload ----

StatusCode DiskManager::LoadDiskPack() {
    // Does no work and changes no state; the overload with the bool parameter performs the load.
    return StatusCode::Success;
}

StatusCode DiskManager::LoadDiskPack(bool) {
    {
        // The lock covers just this block. InitDrives runs without it, so tasks that query the
        // manager need not wait for the driver.
        ReentrantLockObject::LockInstance hold(&rDMLock);
        if (mLoaded) {
            DMTraceErrorFlow << "DM::LoadDiskPack already called" << std::endl;
            return StatusCode::InitFailed;
        }
        mReadyCount = 0;
        mReadyBitmap = 0;
        mPhysicalMap.Reset();
    }
    int drives = InitDrives();
    {
        ReentrantLockObject::LockInstance hold(&rDMLock);
        mNumberOfDrives = drives;
        mPhysicalMap.UpdateMap();
    }
    // Compares what the driver counted, not the map, which UpdateMap has already cut down to the
    // supported slots.
    if (mNumberOfDrives > int32_t(kSlots)) {
        DMTraceErrorFlow << " DM::We have more drives that what is supported." << std::endl;
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "number_of_drives", uint64_t(mNumberOfDrives),
                              "asserted to be ", "<=", "4", 4);
    }
    // Each present drive is initialised and its slot task resumed before the first one is
    // qualified. A drive that fails here is marked, and RunDiskTest then rejects it without
    // reading.
    InitializeDrives();
    QualifyDrives();
    DiskHooks::GetInstance()->JournalStart();
    ReentrantLockObject::LockInstance hold(&rDMLock);
    // Set at the very end, so IsLoaded answers false while the drives are still being brought up
    // and tested.
    mLoaded = true;
    return StatusCode::Success;
}

// Every present drive brought up; its slot task works its queue from now on, also when the bring-up
// failed (the queue then refuses nothing it holds).
void DiskManager::InitializeDrives() {
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if (!mPhysicalMap.DiskIsInMap(slot)) {
            continue;
        }
        if (!mDiskObjects[slot]->Initialize()) {
            MarkFailed(slot);
        }
        taskResume(mSlotTasks[slot]);
    }
}

void DiskManager::QualifyDrives() {
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if (!mPhysicalMap.DiskIsInMap(slot)) {
            continue;
        }
        if (RunDiskTest(slot) != 0) {
            MarkFailed(slot);
        } else {
            MarkReady(slot);
        }
    }
}

// The state is changed before the policy hook is called, so the hook already finds the drive
// failed.
void DiskManager::MarkFailed(unsigned short slot) {
    mDiskObjects[slot]->SetDiskState(DiskObject::kFailed);
    DiskHooks::GetInstance()->PolicyDiskFailed(slot);
}

// Counts a slot once: the bit is tested first, so a second call for a ready slot leaves
// mReadyCount equal to the number of bits set. The lock is released before the temperature is
// read, which keeps that call from running under it.
void DiskManager::MarkReady(unsigned short slot) {
    {
        ReentrantLockObject::LockInstance hold(&rDMLock);
        if ((mReadyBitmap & (1u << slot)) == 0) {
            mReadyBitmap |= 1u << slot;
            ++mReadyCount;
        }
    }
    // A drive coming into service has its temperature cached at once (the management pages read
    // it), not first at the daemon's next five-minute reading.
    (void)ReadTemperature(slot);  // the cache is all that is wanted
}

StatusCode DiskManager::UnloadDiskPack() {
    {
        ReentrantLockObject::LockInstance hold(&rDMLock);
        if (!mLoaded) {
            DMTraceErrorFlow << "DM::DiskPack not initialized." << std::endl;
            return StatusCode::InitFailed;
        }
        // Cleared before the disks are shut down: a second unload is refused from here on, and
        // DriveIsReady answers false while the queues empty.
        mLoaded = false;
        mReadyCount = 0;
        mReadyBitmap = 0;
    }
    // Outside "rDMLock": what the queues still hold runs here and may report errors.
    for (DiskObject* disk : mDiskObjects) {
        // The same lock AddDisk and RemoveDisk hold, so a hot plug and this shutdown cannot work
        // on one disk together. It is taken without rDMLock because those two take the hot-plug
        // lock first and rDMLock inside it; the opposite order here could deadlock.
        LockObject::ExclusiveLockInstance serial(&disk->GetHotPlugLock());
        disk->Shutdown();
    }
    ReentrantLockObject::LockInstance hold(&rDMLock);
    // The map is cleared last, so the drives still count as present while they are shut down.
    mPhysicalMap.Reset();
    mNumberOfDrives = 0;
    return StatusCode::Success;
}

bool DiskManager::IsLoaded() const {
    ReentrantLockObject::LockInstance hold(&rDMLock);
    return mLoaded;
}

// ---- Hot plug ----

void DiskManager::DoHotPlugDisk(EVENT_TYPE, void* context, unsigned long argument, void*) {
    // The context is the manager that Initialize registered together with this handler.
    auto* manager = static_cast<DiskManager*>(context);
    // Undoes the packing of postHotplug: 0x10002 is operation 1, an add, on slot 2.
    unsigned long slot = argument & 0xFFFF;
    unsigned long operation = (argument >> 16) & 0xFFFF;
    if (slot >= kSlots) {
        DMTraceErrorFlow << "DM::DoHotPlugDisk: slot " << slot << " out of range." << std::endl;
        return;
    }
    if (operation == 1) {
        // AddDisk traces and reports its own failures
        (void)manager->AddDisk(static_cast<unsigned short>(slot));
    } else {
        // RemoveDisk traces and reports its own failures
        (void)manager->RemoveDisk(static_cast<unsigned short>(slot));
    }
}

StatusCode DiskManager::AddDisk(unsigned short slot) {
    if (slot >= kSlots) {
        return StatusCode::DiskError;
    }
    DiskObject* disk = mDiskObjects[slot];
    LockObject& serial = disk->GetHotPlugLock();
    serial.LockExclusive();
    // The event comes at least two seconds after the insertion, and the drive may be gone by then,
    // so the driver is asked again before anything is initialised.
    mPhysicalMap.UpdateMap(slot);
    if (!mPhysicalMap.DiskIsInMap(slot)) {
        serial.LockRelease();
        return StatusCode::DiskError;
    }
    if (!disk->Initialize()) {
        // The state is set under the hot-plug lock, but the policy hook is called after the
        // release, so it does not run with the lock held.
        disk->SetDiskState(DiskObject::kFailed);
        serial.LockRelease();
        DiskHooks::GetInstance()->PolicyDiskFailed(slot);
        return StatusCode::DiskError;
    }
    taskResume(mSlotTasks[slot]);
    serial.LockRelease();
    // The test runs without the hot-plug lock. The pack is asked about the disk after the test has
    // passed; either refusal marks the drive failed.
    if (RunDiskTest(slot) != 0 || !DiskHooks::GetInstance()->PackFindsDiskUsable(slot)) {
        MarkFailed(slot);
        return StatusCode::DiskError;
    }
    // Comes before the hooks, so the journal and the pack find the drive ready when they are told
    // of it.
    MarkReady(slot);
    DiskHooks::GetInstance()->JournalDiskAdded(slot);
    DiskHooks::GetInstance()->PackDiskAdded(slot);
    return StatusCode::Success;
}

StatusCode DiskManager::RemoveDisk(unsigned short slot) {
    if (slot >= kSlots) {
        return StatusCode::DiskNotPresent;
    }
    DiskObject* disk = mDiskObjects[slot];
    LockObject& serial = disk->GetHotPlugLock();
    serial.LockExclusive();
    DiskPowerManager::GetInstance()->WakeupSystem(-1);
    // A disk that was never initialised has no queue to stop and no ready bit to take back here.
    // State, map and driver are brought up to date directly, and the policy hook is told instead
    // of the journal and the pack.
    if (!disk->IsInitialized()) {
        DMTraceErrorFlow << "DM: Disk " << slot
                         << " removed before it had become ready, or after it had been expunged."
                         << std::endl;
        disk->SetDiskState(DiskObject::kNotQualified);
        mPhysicalMap.UpdateMap(slot);
        CloseDrive(slot);
        serial.LockRelease();
        DiskHooks::GetInstance()->PolicyDiskRemoved(slot);
        return StatusCode::DiskNotPresent;
    }
    // Shut down before rDMLock is taken, so requests left in the queue do not run under that lock.
    disk->Shutdown();
    {
        ReentrantLockObject::LockInstance hold(&rDMLock);
        // Must come before SetDiskState below, which overwrites the state tested here. The bit
        // test keeps the count from dropping twice, for example when UnloadDiskPack has already
        // cleared it.
        if (disk->GetDiskState() != DiskObject::kFailed && (mReadyBitmap & (1u << slot)) != 0) {
            mReadyBitmap &= ~(1u << slot);
            --mReadyCount;
        }
        disk->SetDiskState(DiskObject::kNotQualified);
        mPhysicalMap.UpdateMap(slot);
    }
    // Written while the hot-plug lock is held. A new insertion in the slot has to wait for that
    // lock in AddDisk, so its journal entry cannot get ahead of this one.
    DiskHooks::GetInstance()->JournalDiskRemoved(slot);
    serial.LockRelease();
    DiskHooks::GetInstance()->PackDiskRemoved(slot);
    return StatusCode::Success;
}

// ---- Qualification ----

int32_t DiskManager::RunDiskTest(unsigned short slot) {
    DiskObject* disk = mDiskObjects[slot];
    // A failed state sticks: the answer is -1 without a read until something else changes the
    // state, as RemoveDisk does.
    if (disk->GetDiskState() == DiskObject::kFailed) {
        return -1;
    }
    disk->SetDiskState(DiskObject::kNotQualified);
    // A drive gets two tries with a reset between them. If the reset itself fails, the second try
    // is left out.
    if (!QualifyDisk(slot)) {
        if (disk->ResetPhysicalDrive() != 0 || !QualifyDisk(slot)) {
            return -1;
        }
    }
    disk->SetDiskState(DiskObject::kQualified);
    return 0;
}

// All three reads must succeed: a drive that cannot read its middle or its end is no member.
bool DiskManager::QualifyDisk(unsigned short slot) {
    DiskObject* disk = mDiskObjects[slot];
    // On a failure the disk stays in this state; the callers of RunDiskTest move it on to failed
    // through MarkFailed.
    disk->SetDiskState(DiskObject::kBeingQualified);
    uint64_t size = disk->GetSize();
    // With 512-byte sectors, 2^21 sectors are 1 GiB and the limit is 2048 GiB. The shift rounds
    // down, so a drive of exactly 2^32 sectors gives 2048 and passes.
    if ((size >> 21) > kLargestSupportedSize) {
        DMTraceErrorFlow << "DPM::Disk" << slot << " is unsupported (>2TB)" << std::endl;
        return false;
    }
    uint32_t low = uint32_t(size);
    // The results go into variables first, so all three reads are carried out even when an early
    // one fails; a chained && of the calls would stop at the first failure.
    bool first = disk->ReadWriteSectorTest(0, kQualifyReadSectors);
    bool middle = disk->ReadWriteSectorTest(size / 2, kQualifyReadSectors);
    // A drive of 1000000 sectors is read from sector 999980. For exactly 2^32 sectors low is 0,
    // and the 32-bit subtraction wraps to 4294967276, again 20 sectors before the end.
    bool end = disk->ReadWriteSectorTest(uint32_t(low - kQualifyEndOffset), kQualifyReadSectors);
    return first && middle && end;
}

bool DiskManager::RepairDisk(unsigned short slot) {
    // Resets the drive and nothing more: no qualification follows, and the ready bitmap is not
    // updated here.
    return slot < kSlots && mDiskObjects[slot]->ResetPhysicalDrive() == 0;
}

// ---- Queries ----

uint32_t DiskManager::GetNumberOfPhysicalDrives() const {
    return mPhysicalMap.Count();
}

uint32_t DiskManager::GetNumberOfBadDrives() const {
    ReentrantLockObject::LockInstance hold(&rDMLock);
    uint32_t bad = 0;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        // Counts failed drives that are still present, so a failed state in an empty slot does not
        // show. The null test covers calls made before Initialize has created the objects.
        if (mPhysicalMap.DiskIsInMap(slot) && mDiskObjects[slot] != nullptr &&
            mDiskObjects[slot]->GetDiskState() == DiskObject::kFailed) {
            ++bad;
        }
    }
    return bad;
}

bool DiskManager::DriveIsPresent(unsigned short slot) const {
    return mPhysicalMap.DiskIsInMap(slot);
}

bool DiskManager::DriveIsReady(unsigned short slot) const {
    ReentrantLockObject::LockInstance hold(&rDMLock);
    return DriveIsReadyNoLock(slot);
}

// For callers that already hold rDMLock, as DriveIsReady and GetDiskWWNMap do. An out-of-range
// slot is simply not ready.
bool DiskManager::DriveIsReadyNoLock(unsigned short slot) const {
    return slot < kSlots && (mReadyBitmap & (1u << slot)) != 0;
}

uint64_t DiskManager::GetDriveCapacity(unsigned short slot) const {
    if (slot >= kSlots || mDiskObjects[slot] == nullptr) {
        return 0;
    }
    ReentrantLockObject::LockInstance hold(&rDMLock);
    return mDiskObjects[slot]->GetSize();
}

DiskIdentifier const* DiskManager::GetDiskWWN(unsigned short slot) const {
    if (slot >= kSlots || mDiskObjects[slot] == nullptr) {
        return nullptr;
    }
    // The address of the identity the disk object refers to, not a copy, so a caller that keeps
    // the pointer does not hold a snapshot.
    return &mDiskObjects[slot]->GetDiskIdentifier();
}

std::unordered_map<uint16_t, DiskIdentifier const*> DiskManager::GetDiskWWNMap() const {
    // Held over the whole walk, so presence and readiness belong to one moment for all slots. The
    // lock that DiskIsInMap takes nests inside it.
    ReentrantLockObject::LockInstance hold(&rDMLock);
    std::unordered_map<uint16_t, DiskIdentifier const*> map;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if (mPhysicalMap.DiskIsInMap(slot) && DriveIsReadyNoLock(slot)) {
            map[slot] = &mDiskObjects[slot]->GetDiskIdentifier();
        }
    }
    return map;
}

void DiskManager::SlotPowerCycleAsync(unsigned long slot) {
    DiskPowerManager::GetInstance()->SlotPowerCycleAsync(slot);
}

// ---- Reports ----

void DiskManager::Dump(std::ostream& os, bool) {
    os << "DiskManager : " << std::endl;
    os << " Drives present : " << GetNumberOfPhysicalDrives() << std::endl;
    os << " Drives BAD     : " << GetNumberOfBadDrives() << std::endl;
    os << " Drives Ready    : " << mReadyCount << std::endl;
    os << kRule << std::endl;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        // Slots that are not ready are left out, failed ones included once their ready bit is
        // gone. The lock is released after each query, so the figures below are not one consistent
        // snapshot.
        if (!DriveIsReady(slot)) {
            continue;
        }
        DiskObject* disk = mDiskObjects[slot];
        DiskIdentifier const& id = disk->GetDiskIdentifier();
        uint64_t size = disk->GetSize();
        os << " Physical Disk Info for Drive Number :" << slot << std::endl;
        os << " Model " << id.GetModelString() << std::endl;
        os << " Rev " << id.GetRevisionString() << std::endl;
        os << " Serial " << id.GetSerialNumString() << std::endl;
        // Decimal gigabytes, cut off at both divisions: 1953525168 sectors give 1953 * 512 =
        // 999936, divided by 1000 is 999.
        os << " Disk Size (in sectors)            : " << size << " in GB " << size / 1000000 * 512 / 1000
           << std::endl;
        os << " DiskQueue current depth    = " << queueDepth(disk) << std::endl;
        os << " DiskQueue max depth        = " << queueMaxDepth(disk) << std::endl;
        os << " Disk Last IO Activity Tick = " << disk->GetLastIOTick() << std::endl;
        os << " Last Drive Temperature     = " << unsigned(disk->GetLastDriveTemperature()) << "C"
           << std::endl;
        os << " Last Cache Flush time      = " << disk->GetLastFlushTime() << std::endl;
        os << kRule << std::endl;
    }
    os << std::endl;
}

void DiskManager::PerfInfo(std::ostream& os, bool summary, bool reset) {
    // The order must match the titles further down, since both arrays are read with the same
    // index.
    PerfAccumulator* const stats[] = {&mReadData, &mWriteData, &mParallelReadData, &mParallelWriteData,
                                      &mFlushDriveCache};
    // A reset clears the manager's five accumulators without printing them, passes the reset on to
    // the ready disks and returns before the report.
    if (reset) {
        for (PerfAccumulator* s : stats) {
            s->Clear();
        }
        for (unsigned short slot = 0; slot < kSlots; ++slot) {
            if (DriveIsReady(slot)) {
                mDiskObjects[slot]->PerfInfo(os, summary, true);
            }
        }
        return;
    }
    char const* const titles[] = {
        "DiskManager ReadData timings:", "DiskManager WriteData timings:",
        "DiskManager ParallelReadData timings:", "DiskManager ParallelWriteData timings:",
        "DiskManager FlushDriveCache timings:"};
    for (int i = 0; i < 5; ++i) {
        // Puts a blank line before the second, fourth and fifth block. The parallel reads
        // therefore follow the write timings without a gap.
        if (i == 1 || i == 3 || i == 4) {
            os << std::endl;
        }
        os << titles[i] << std::endl;
        // The summary flag is inverted, because Dump is given the detail setting here.
        stats[i]->Dump(os, !summary, 1);
    }
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if (DriveIsReady(slot)) {
            os << "DiskQueue " << slot << ":" << std::endl;
            mDiskObjects[slot]->PerfInfo(os, summary, false);
        }
    }
}

std::ostream& operator<<(std::ostream& os, DiskManager& manager) {
    // Dump ignores its bool parameter, so the value passed makes no difference to the output.
    manager.Dump(os, true);
    return os;
}

void DiskManagerDiags(std::ostream& os) {
    os << "These are the diags for the DiskManager" << std::endl;
    DiskManager::GetInstance()->Dump(os, true);
}
