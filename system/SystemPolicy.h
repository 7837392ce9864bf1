// The system policy: what the front panel shows. It keeps a small model of the four slots (a status
// word each), of the system as a whole (sysStateType), of the rebuild, of the disk-utilisation
// watermarks and of two display modes (identify, over-temperature), and turns it into a colour code
// per slot LED, a colour pair for the power LED and the capacity meter's on/off, drawn through the
// LED manager. It also sets the disk error limits and runs the host's identify function: every slot
// alternates red and green for 10 seconds. Its task "tSPMM" serves identify messages on mMsgQ.
//
// Callers come from many tasks (start-up, the system manager's event task, the "eRebuild",
// "eDUDWMark" and "eHotplugDisk" event tasks, the disk layer's tasks, "tSPMM"). Every state change
// runs under the recursive lock "Spmm", which comes before the disk utilisation daemon's "mDUD", and
// ends by redrawing the LEDs (SetLEDState); the LED manager is only called with "Spmm" held. The
// pack's checks call the policy with the pack's DIS lock held, so "Spmm" comes after that lock:
// what the drawing needs of the pack is gathered with "Spmm" let go, and the LEDs drawn again.
// GetSlotLEDColors, AnyBadSlots and Dump read without the lock: a reader may see a slot's values
// from before or after a concurrent change.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <optional>

#include "platform/Types.h"
#include "services/EventType.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "util/ReentrantLockObject.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class DiskManager;
class DiskPackManager;
class ErrorPolicy;
class EventManager;
class LEDMan;
class ZoneManager;

// A message on the policy's queue, 8 bytes in host order.
struct SPMM_MSG_t {
    uint32_t event;
    uint32_t param1;
};
static_assert(sizeof(SPMM_MSG_t) == 8);
// Event IDENTIFYKOV: param1 1 turns identify mode on, 0 off.
constexpr uint32_t IDENTIFYKOV = 1;

class SystemPolicy {
  public:
    // Bits of a slot's status word.
    enum : uint16_t {
        SLOT_MOUNTED = 0x01,
        SLOT_BAD_DISK = 0x02,
        SLOT_REBUILDING = 0x04,
        SLOT_LOW_WATERMARK_PROMPT = 0x20,
        SLOT_HI_WATERMARK_PROMPT = 0x40,
    };

    enum sysStateType : uint32_t {
        Booting = 0,
        NoValidDiskSet = 1,
        ValidDiskSet = 2,
        Standby = 3,
        Resuming = 4,
    };

    // What a slot LED shows, as the policy decides it.
    enum SlotLEDState : uint16_t {
        SlotEmpty = 0,
        SlotMounted = 1,
        SlotBadDisk = 2,
        SlotRebuilding = 3,
        SlotLowWatermark = 4,
        SlotHighWatermark = 5,
        SlotBad = 6,
    };

    // A slot LED's colour code, reported to the host application (SLOT_INFO).
    enum SlotLedColor : uint16_t {
        Off = 0,
        Red = 1,
        Yellow = 2,
        Green = 3,
        FlashYellowGreen = 4,
        FlashRedGreen = 5,
        FlashRed = 6,
        FlashRedYellow = 7,
    };

    // The one instance, built on the first call; never destroyed (tasks use it until exit).
    static SystemPolicy* GetInstance();

    SystemPolicy(SystemPolicy const&) = delete;
    SystemPolicy& operator=(SystemPolicy const&) = delete;

    // ---- Life cycle (the system manager) ----

    // Starts the LED manager, joins the "eRebuild" and "eDUDWMark" handler lists (the event
    // manager must be initialised), resets the model (Booting), sets the disk error limits, draws
    // the LEDs, creates mMsgQ and the task "tSPMM". Success, or InitFailed when the queue or the
    // task cannot be made, or on a second call (refused).
    StatusCode Initialize();
    // End of start-up (and resumeLEDs): ValidDiskSet when a pack was loaded, else NoValidDiskSet.
    void SystemInitialized();
    // The second stage of a pack load: Success; nothing else.
    StatusCode LoadDiskPack();
    // A pack was loaded: NoValidDiskSet becomes ValidDiskSet.
    void DiskSetLoaded();
    // Every slot's status and the watermark status cleared. Success.
    StatusCode UnloadDiskPack();
    // The disk pack's cold start found no pack it can load: NoValidDiskSet.
    void help();
    // Standby passes Standby, resume Resuming.
    void SetSysState(sysStateType state);
    // The system manager's resume: SystemInitialized, then the capacity and watermarks
    // recalculated and posted again (DiskUtilizationDaemon::DUDUpdate(true), after "Spmm").
    void resumeLEDs();
    // The over-temperature display: power red, slots and meter dark. Nothing turns it off again.
    void SetLEDOverTemp(bool on);

    // ---- Slots (0 to 3; another number is refused on the error trace) ----

    // A member's disk is in service in the slot. The LEDs are redrawn only while a rebuild runs or
    // the watermark status is NONE (otherwise the next utilisation event redraws them).
    void DiskMounted(unsigned short slot);
    // The disk layer or the disk pack found the slot's disk failed or unusable.
    void DiskFail(unsigned short slot);
    // The system manager expunged the slot's disk: as DiskFail.
    void ExpungeDisk(unsigned short slot);
    // The slot's disk was pulled (the watermark prompt bits stay).
    void RemoveDisk(unsigned short slot);

    // ---- Events ----

    // The watermark status word of the disk utilisation daemon.
    void DiskUtilization(uint32_t status);
    // Rebuild flashing starts (bit 0x8000) or stops; the disk pack's critical-disk map is
    // recomputed when that changes.
    void Rebuild(uint32_t flags);
    // The handlers of "eRebuild" and "eDUDWMark"; `context` is the policy.
    static void DoRebuild(EVENT_TYPE type, void* context, unsigned long argument, void*);
    static void DoDiskUtilization(EVENT_TYPE type, void* context, unsigned long argument, void*);

    // ---- Identify (task "tSPMM") ----

    // The identify timer's routine: sends {IDENTIFYKOV, 0} without waiting.
    static void IdentifyOff();

    // ---- Readers (no lock) ----

    // Byte i := the colour code last given to slot i's LED (SlotLedColor).
    void GetSlotLEDColors(uint8_t* out) const;
    // Some slot has SLOT_BAD_DISK.
    bool AnyBadSlots() const;
    // "listSlots", "state" and the diagnostics. The bool is not used.
    void Dump(std::ostream& out, bool verbose) const;

    // The tSPMM queue (64 messages of up to 32 bytes): the management dispatcher sends
    // {IDENTIFYKOV, 1} here without waiting.
    MSG_Q_ID Queue() const { return mMsgQ; }

  private:
    static constexpr unsigned short kSlots = 4;

    MSG_Q_ID mMsgQ = nullptr;
    // Rebuild's slot and state changes under the policy's lock: whether the rebuild flag changed.
    bool markRebuild(bool start, uint32_t flags);
    SystemPolicy();

    // The task's body, and what it does with one message.
    static int SpmmThreadMain(TASK_ARG);
    void ProcessMessage(SPMM_MSG_t* message);
    // Connects `handler` to *timer and arms it once, `waitSec` seconds from now; a failure is
    // printed on the error trace.
    void scheduleOperation(unsigned long waitSec, void (*handler)(), timer_t* timer);

    bool validSlot(unsigned short slot, char const* operation) const;
    void clearSlotBits(unsigned short slot, uint16_t bits);
    void setSlotBits(unsigned short slot, uint16_t bits);

    // Drawing; the caller holds the lock. SetLEDState recomputes every slot's LED state, the
    // watermark overlay, the power LED, the capacity meter and the slot LEDs (nothing before
    // Initialize); its steps follow.
    void SetLEDState() REQUIRES(mLock);
    bool computeSlotStates() REQUIRES(mLock);
    void applyWatermarkOverlay(bool rebuildShown) REQUIRES(mLock);
    void markSingleMemberSlot(int firstEmpty) REQUIRES(mLock);
    int firstEmptySlot() const REQUIRES(mLock);
    void SetPowerLEDcolorByPolicy() REQUIRES(mLock);
    void SetCapacityLEDcolorByPolicy() REQUIRES(mLock);
    void SetSlotLEDcolorByPolicy(unsigned short slot) REQUIRES(mLock);
    uint16_t noValidDiskSetColor(unsigned short slot) REQUIRES(mLock);
    // The slot of the smallest present member whose loss would lose no data; slot 0 when none.
    // As availableDisks, a gathered fact.
    unsigned short GetSmallestSafeDrive() REQUIRES(mLock);
    // The slot's colour code, drawn.
    void SetLED(uint16_t code, uint16_t slot) REQUIRES(mLock);
    sysStateType stateFromLoadedPack() const REQUIRES(mLock);
    void identifyOn();
    void identifyOff();

    // What the drawing reads of the pack and the zones, each gathered only when a drawing asks
    // for it, and never with "Spmm" held (those reads take the DIS and zone table locks).
    struct PackFacts {
        bool haveAvailable = false;
        bool haveSmallest = false;
        int availableDisks = 0;
        unsigned short smallestSafeDrive = 0;
    };
    enum : uint8_t { kWantAvailable = 1, kWantSmallest = 2 };
    // The facts of `wanted` added to `facts`; the caller does not hold "Spmm".
    void gatherPackFacts(PackFacts& facts, uint8_t wanted) EXCLUDES(mLock);
    // The smallest present member whose loss would lose no data; slot 0 when none.
    unsigned short findSmallestSafeDrive() EXCLUDES(mLock);
    // The facts a drawing asked for gathered, then the LEDs drawn again with them.
    void redrawWithFacts(PackFacts facts, uint8_t wanted) EXCLUDES(mLock);
    // The fact, or a stand-in and the fact asked for: the drawing is then left undone.
    int availableDisks() REQUIRES(mLock);
    // "Spmm" for a scope. A drawing under a task's outermost hold that lacks a pack fact draws
    // nothing; once the hold is let go, the fact is gathered and the LEDs drawn under a new hold.
    class SCOPED_CAPABILITY Hold {
      public:
        explicit Hold(SystemPolicy& policy) ACQUIRE(policy.mLock);
        Hold(SystemPolicy& policy, PackFacts const& facts) ACQUIRE(policy.mLock) NO_THREAD_SAFETY_ANALYSIS;
        ~Hold() RELEASE() NO_THREAD_SAFETY_ANALYSIS;
        Hold(Hold const&) = delete;
        Hold& operator=(Hold const&) = delete;

      private:
        SystemPolicy& mPolicy;
        std::optional<ReentrantLockObject::LockInstance> mHold;
        bool mOutermost = false;
    };

    timer_t mTimerId{};
    uint32_t mLEDColorTable[7];
    int mTaskId = 0;
    LEDMan* mLEDMan = nullptr;
    EventManager* mEventManager = nullptr;
    DiskPackManager* mDiskPackManager = nullptr;
    DiskManager* mDiskManager = nullptr;
    ErrorPolicy* mErrorPolicy = nullptr;
    ZoneManager* mZoneManager = nullptr;
    std::atomic<uint16_t> SlotStatus[kSlots] = {};
    std::atomic<uint16_t> LEDstate[kSlots] = {};
    std::atomic<uint16_t> ledColor[kSlots] = {};
    std::atomic<sysStateType> mSystemState{Booting};
    std::atomic<bool> mDiskSetLoaded{false};
    std::atomic<uint32_t> mDiskUtilizationStatus{WATERMARK_STATUS_NONE};
    std::atomic<bool> mRebuildInProgress{false};
    std::atomic<bool> mIdentifyingKOV{false};
    std::atomic<bool> mOverTemp{false};
    mutable ReentrantLockObject mLock{"Spmm"};
    std::atomic<TASK_ID> mHolder{0};  // the task whose outermost Hold has mLock, 0 for none
    PackFacts mPackFacts GUARDED_BY(mLock);
    uint8_t mWanted GUARDED_BY(mLock) = 0;  // the facts the last drawing lacked
    bool mInitialized = false;
};

// Console command "listSlots" and the diagnostics (safety 50).
int listSlotsCommandHandler(int argc, char** argv, std::ostream& out);
void SystemPolicyManagerDiags(std::ostream& out);
