// The disk manager: the four disk slots and the entry of the physical disk layer for data. It owns
// one disk object and one request task per slot, knows which slots hold a drive and which drives are
// in service, brings the drives up at a pack load and in and out of service on hot plug, moves
// windows of data to and from the drives as scatter-gather lists, and reports drive temperatures.
// Transfers run in the calling task and take no disk-manager lock (a slot's queue orders them);
// "rDMLock" guards the counts, bitmaps, loaded flag and physical map; a disk object's hot-plug lock
// serialises the bring-up and take-down of its slot. One instance (GetInstance).
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <unordered_map>

#include "disk/SataDriverCalls.h"
#include "platform/Types.h"
#include "services/EventType.h"
#include "util/ManagerBase.h"
#include "util/ObjectPool.h"
#include "util/PerfAccumulator.h"
#include "util/ReentrantLockObject.h"

class DataWindow;
class DiskIdentifier;
class DiskObject;
class EventManager;
class IOTracker;
struct __DiskQReqStruct;
struct _IORequest;

// One scatter-gather list of up to 256 {sectors, address} pieces, pooled. From the entry count on it
// is the driver's list image (mList is what the data path hands down); the addresses are
// pointer-wide here, so a record is larger than a 32-bit controller's 2,056 bytes.
struct DiskSGL : public ObjectPool<DiskSGL> {
    static constexpr uint32_t kMaxEntries = kSataMaxSgEntries;

    DiskSGL() { mList.entryCount = 0; }
    // Appends one piece; the caller keeps to kMaxEntries.
    void Append(uint32_t sectors, void* address) {
        mList.entries[mList.entryCount++] = {sectors, 0, reinterpret_cast<uintptr_t>(address)};
    }
    uint32_t Entries() const { return uint32_t(mList.entryCount); }
    bool Full() const { return mList.entryCount >= kMaxEntries; }

    SataSGList mList;
};

class DiskManager : public ManagerBase {
  public:
    // The array's slot count: every per-slot table in and out of the disk layer is sized by it.
    static constexpr unsigned short kSlots = 4;

    // The slots that hold a drive, as the driver reports them; every operation under the lock it
    // was given.
    class PhysicalDiskTracker {
      public:
        explicit PhysicalDiskTracker(ReentrantLockObject& lock) : mLock(&lock) {}
        PhysicalDiskTracker(PhysicalDiskTracker const&) = delete;
        PhysicalDiskTracker& operator=(PhysicalDiskTracker const&) = delete;

        void Reset();
        // The driver's whole usage bitmap.
        void UpdateMap();
        // Only this slot's bit from the driver's usage bitmap.
        void UpdateMap(unsigned short slot);
        bool DiskIsInMap(unsigned short slot) const;
        uint32_t Bitmap() const { return mPresentBitmap; }
        uint32_t Count() const { return mPresentCount; }

      private:
        void Trace() const;

        uint32_t mPresentBitmap = 0;
        uint32_t mPresentCount = 0;
        ReentrantLockObject* mLock;
    };

    // Built on the first call; destroyed at process exit.
    static DiskManager* GetInstance();

    // ---- Life cycle (system control) ----

    // Registers the hot-plug handler, creates the disk objects and the suspended slot tasks, then
    // the power manager and the hot-plug monitor. Success, or DiskError after putting the drives into
    // standby when an over-temperature alarm was waiting at start. Called once, at start-up.
    StatusCode Initialize() override;
    // The common form: does nothing (the bring-up is LoadDiskPack(bool)). Success.
    StatusCode LoadDiskPack() override;
    // Brings the drives up: every present drive initialised, its slot task resumed, qualified drives
    // ready. Success, or InitFailed when already loaded. The argument is not used.
    StatusCode LoadDiskPack(bool);
    // Stops every slot's queue (after running what it holds) and forgets the drives. Success, or
    // InitFailed when not loaded. Holds "rDMLock" only around its bookkeeping, never while a queue
    // shuts down: a request failing there reports to the error policy, which takes "rDMLock".
    StatusCode UnloadDiskPack() override;

    // ---- Hot plug (the "eHotplugDisk" task) ----

    // Handler of "eHotplugDisk": the word is (operation << 16) | slot, operation 1 adds the disk,
    // any other removes it. A slot outside 0-3 is refused with a line on the error trace.
    static void DoHotPlugDisk(EVENT_TYPE, void* context, unsigned long argument, void*);
    // A drive was inserted: initialised, its task resumed, qualified, accepted by the disk pack,
    // made ready; then the journal and the disk pack are told. Success or DiskError.
    StatusCode AddDisk(unsigned short slot);
    // A drive was pulled. Success when it was in service; DiskNotPresent (its driver handle closed)
    // when it never came into service or was already expunged.
    StatusCode RemoveDisk(unsigned short slot);

    // ---- Qualification ----

    // 0 when the drive qualifies (one reset and a second round allowed), -1 when not.
    int32_t RunDiskTest(unsigned short slot);
    // One round of test reads; false for a drive above 2 TiB or a failed read.
    bool QualifyDisk(unsigned short slot);
    // Resets the drive; true when the reset succeeded.
    bool RepairDisk(unsigned short slot);

    // ---- Queries (slots 0 to 3; a slot outside answers as an empty one) ----

    uint32_t GetNumberOfPhysicalDrives() const;
    uint32_t GetNumberOfBadDrives() const;
    bool DriveIsPresent(unsigned short slot) const;
    bool DriveIsReady(unsigned short slot) const;
    // Without the lock, for callers that must not wait on it (the power manager).
    bool DriveIsReadyNoLock(unsigned short slot) const;
    uint64_t GetDriveCapacity(unsigned short slot) const;
    // The slot's identity, whatever its state; null for a slot outside 0-3.
    DiskIdentifier const* GetDiskWWN(unsigned short slot) const;
    // The identities of the slots both present and ready.
    std::unordered_map<uint16_t, DiskIdentifier const*> GetDiskWWNMap() const;
    // Switches the slot off now and on a few seconds later.
    void SlotPowerCycleAsync(unsigned long slot);
    bool IsLoaded() const;
    // The slot's disk object, for the power manager and the reports; null outside 0-3.
    DiskObject* GetDiskObject(unsigned short slot) const {
        return slot < kSlots ? mDiskObjects[slot] : nullptr;
    }

    // ---- Data path (any task) ----

    // The layer's write: InternalError for a slot above 3; Success without writing in read-only
    // mode; a metadata transaction's sectors go to the journal instead (its status); MediaError for a
    // transaction carrying an injected error; otherwise the window write, failures mapped by
    // DiskErrorHandler. The last argument is not used.
    StatusCode WriteData(unsigned short slot, DataWindow& window, unsigned long long lba, IOTracker& tracker,
                         unsigned long);
    // The window write, in requests of at most 256 pieces; errors unmapped. The window's pieces are
    // whole sectors.
    StatusCode WriteData(unsigned short slot, DataWindow& window, unsigned long long lba, unsigned long);
    // The window read; errors mapped by DiskErrorHandler. MediaError for a transaction carrying an
    // injected error.
    StatusCode ReadData(unsigned short slot, DataWindow& window, unsigned long long lba, IOTracker& tracker);
    // One contiguous buffer of `sectors` sectors: BadIOLength for 0; failures mapped. The slot must
    // be 0 to 3.
    StatusCode WriteData(unsigned short slot, void* buffer, unsigned long long lba, unsigned long sectors);
    StatusCode ReadData(unsigned short slot, void* buffer, unsigned long long lba, unsigned long sectors);
    // Queue one transfer of at most 256 pieces without waiting, in the caller's record, whose buffer
    // field holds a DiskSGL and whose completion semaphore is set. The submission's status; the
    // transfer's outcome arrives in the record. A longer window is refused with BadIOLength.
    StatusCode ReadDataNoWait(unsigned short slot, DataWindow& window, unsigned long long lba,
                              __DiskQReqStruct* request);
    StatusCode WriteDataNoWait(unsigned short slot, DataWindow& window, unsigned long long lba,
                               __DiskQReqStruct* request);
    // Up to four transfers on their slots at once; each element's status is its own result.
    // InternalError for 0 or more than 4 elements; NotExecuted when nothing was queued; otherwise
    // Success, DiskNotPresent or DiskError when an element failed.
    StatusCode ParallelDiskRead(_IORequest* requests, unsigned long count);
    StatusCode ParallelDiskWrite(_IORequest* requests, unsigned long count);
    StatusCode ParallelDiskIO(int operation, _IORequest* requests, unsigned long count);
    // The status the caller should see for a queue status, with the reports to the error policy.
    // ioType 1 and 3 are writes, 2 and 4 reads, others (6: flush) neither.
    StatusCode DiskErrorHandler(unsigned short slot, int ioType, unsigned long long lba, StatusCode status);
    // Flushes one drive's write cache directly (waking the drives) and waits; mapped status.
    StatusCode Flush(unsigned short slot);
    // Flushes every ready drive through its queue and waits for all. Success.
    StatusCode FlushAllDrives();
    // Flushes every drive's write cache directly, without waking the drives, ignoring the results:
    // the fatal-assertion report and the reboot call it, from any task, whatever the locks.
    void FlushAllDisksBypassQueue();
    // Arms the one-shot injected error: the next read (or write) of the slot fails.
    void InjectDiskError(unsigned short slot, bool read);

    // ---- Temperatures and SMART ----

    // The slot's last temperature read; 0 for a slot above 3 or a drive not ready.
    uint8_t GetCachedTemperature(unsigned short slot);
    // One byte per slot: 4 when filled, 0 (the array unchanged) when the drives are not spinning.
    int GetDrivesTemp(unsigned char* temperatures, bool cached);
    // Records the hottest cached temperature into the ten-hour ring.
    void RecordTemperatureHistory();
    void DumpTemperatureHistory(std::ostream& os);
    // Decodes one drive's 512-byte SMART data onto the error trace and stores its temperature.
    void PrintSMARTAttributes(int slot, unsigned char* data);
    // The SMART report of all ready drives on the error trace.
    void DumpSMARTStatus();
    // Under "rDMLock", the slot's SMART test with results ("SMART-Test"): the disk object's answer,
    // -1 for a slot outside 0-3 or without a disk object.
    int RunSMARTTestWithResults(unsigned short slot);

    // ---- Reports ----

    void Dump(std::ostream& os, bool);
    void PerfInfo(std::ostream& os, bool summary, bool reset);

    DiskManager(DiskManager const&) = delete;
    DiskManager& operator=(DiskManager const&) = delete;

  private:
    // API injection point bases; the point of slot s is base + s.
    enum : unsigned long {
        kWriteDataPoint = 0,
        kReadDataPoint = 4,
        kWriteFullTimeoutPoint = 8,
        kReadFullTimeoutPoint = 12,
        kWriteRecoveredTimeoutPoint = 16,
        kReadRecoveredTimeoutPoint = 20,
        kFlushErrorPoint = 24,
    };
    static constexpr uint32_t kTemperatureHistory = 120;

    DiskManager();

    void DeclareInjectionPoints();
    void CreateSlotTask(unsigned short slot);
    void InitializeDrives();
    void QualifyDrives();
    void MarkFailed(unsigned short slot);
    void MarkReady(unsigned short slot);
    // Whether the slot's read (or write) injection points fire; `result` is the status then.
    bool InjectedTransferError(unsigned short slot, bool read, StatusCode& result);
    bool TakeInjectedError(unsigned short slot, bool read);
    StatusCode TransferWindow(unsigned short slot, DataWindow& window, unsigned long long lba, bool read);
    StatusCode IssueList(unsigned short slot, DiskSGL* list, unsigned long long lba, uint32_t sectors,
                         bool read);
    StatusCode QueueWithoutWait(unsigned short slot, DataWindow& window, unsigned long long lba,
                                __DiskQReqStruct* request, bool read);
    uint8_t ReadTemperature(unsigned short slot);

    mutable ReentrantLockObject rDMLock;
    DiskObject* mDiskObjects[kSlots] = {};
    int32_t mNumberOfDrives = 0;
    uint32_t mReadyCount = 0;
    uint32_t mReadyBitmap = 0;
    bool mLoaded = false;
    PhysicalDiskTracker mPhysicalMap;
    TASK_ID mSlotTasks[kSlots] = {};
    PerfAccumulator mReadData, mWriteData, mParallelReadData, mParallelWriteData, mFlushDriveCache;
    uint32_t mTemperatureIndex = 0;
    uint8_t mTemperatureHistory[kTemperatureHistory] = {};
    EventManager* mEventManager = nullptr;
    // The one-shot injected error, armed by the console task and taken by exactly one I/O task:
    // the slot is stored before the flag is raised, and the flag is cleared by the one exchange
    // that finds it set.
    std::atomic<bool> mInjectReadError{false};
    std::atomic<bool> mInjectWriteError{false};
    std::atomic<uint16_t> mInjectSlot{0};
};

std::ostream& operator<<(std::ostream& os, DiskManager& manager);

// The diagnostics handler of the disk manager (safety 50): a title line, then the dump.
void DiskManagerDiags(std::ostream& os);
