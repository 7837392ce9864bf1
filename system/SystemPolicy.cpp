// The system policy's operations: its life cycle, the slot and system notices, the two event
// handlers and identify. Drawing the LEDs from the model is in SystemPolicyLEDs.cpp.
#include "system/SystemPolicy.h"

#include <ostream>

#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "platform/Timers.h"
#include "services/EventManager.h"
#include "system/LEDMan.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"
#include "util/OsWrappers.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

namespace {

constexpr int kQueueMessages = 64;
constexpr size_t kQueueMessageBytes = 32;
constexpr int kQueueOptions = MSG_Q_PRIORITY | MSG_Q_INTERRUPTIBLE;
constexpr int kTaskPriority = 120;
constexpr unsigned long kIdentifySeconds = 10;
constexpr uint32_t kRebuildStart = 0x8000;

// The identify timer's event, as it is created; expiry runs the connected routine.
constexpr int kTimerSignal = 14;
constexpr int kTimerNotify = 2;

ConsoleCommand listSlotsCommand("listSlots", "List slot states", listSlotsCommandHandler);
DiagnosticHandler systemPolicyDiagsHandler(SystemPolicyManagerDiags, 50);

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// Runs the routine scheduleOperation was given, which travels as the timer's argument.
void runScheduled(timer_t, TASK_ARG routine) {
    reinterpret_cast<void (*)()>(routine)();
}

}  // namespace

SystemPolicy* SystemPolicy::GetInstance() {
    static SystemPolicy* const instance = new SystemPolicy;
    return instance;
}

SystemPolicy::SystemPolicy()
    : mLEDColorTable{Off, Green, FlashRed, FlashYellowGreen, Yellow, Red, FlashRed} {}

SystemPolicy::Hold::Hold(SystemPolicy& policy) : Hold(policy, PackFacts()) {}

SystemPolicy::Hold::Hold(SystemPolicy& policy, PackFacts const& facts) : mPolicy(policy) {
    TASK_ID const self = taskIdSelf();
    mOutermost = policy.mHolder.load() != self;
    mHold.emplace(&policy.mLock);
    if (mOutermost) {
        policy.mHolder = self;
        policy.mPackFacts = facts;
        policy.mWanted = 0;
    }
}

SystemPolicy::Hold::~Hold() {
    uint8_t wanted = 0;
    PackFacts facts;
    if (mOutermost) {
        wanted = mPolicy.mWanted;
        facts = mPolicy.mPackFacts;
        mPolicy.mHolder = 0;
    }
    mHold.reset();
    if (wanted != 0) {
        mPolicy.redrawWithFacts(facts, wanted);
    }
}

void SystemPolicy::redrawWithFacts(PackFacts facts, uint8_t wanted) {
    gatherPackFacts(facts, wanted);
    Hold hold(*this, facts);
    SetLEDState();
}

// ---- Life cycle ----

StatusCode SystemPolicy::Initialize() {
    Hold hold(*this);
    if (mInitialized) {
        spmmTraceErrorFlow << "SystemPolicy::Initialize: ERROR, called > 1 times!" << std::endl;
        return StatusCode::InitFailed;
    }
    mInitialized = true;
    mLEDMan = LEDMan::GetInstance();
    (void)mLEDMan->Initialize();  // without the device it only keeps the colours
    mEventManager = EventManager::GetInstance();
    mDiskPackManager = DiskPackManager::GetInstance();
    mDiskManager = DiskManager::GetInstance();
    mZoneManager = ZoneManager::GetInstance();
    mEventManager->AddHandlerStart(eRebuild, this, DoRebuild);
    mEventManager->AddHandlerStart(eDUDWMark, this, DoDiskUtilization);
    mDiskUtilizationStatus = WATERMARK_STATUS_NONE;
    mSystemState = Booting;
    mDiskSetLoaded = mRebuildInProgress = mIdentifyingKOV = mOverTemp = false;
    mErrorPolicy = ErrorPolicy::GetInstance();
    ErrorLimit& limit = mErrorPolicy->limit;
    limit.setBlockLimit(100);
    limit.setShortTimeoutRateLimit(8, 28800);  // 8 short time-outs in 8 hours
    limit.setBlockRateLimit(10, 3600);         // 10 block errors in an hour
    SetLEDState();
    mMsgQ = msgQCreate(kQueueMessages, kQueueMessageBytes, kQueueOptions);
    if (mMsgQ == nullptr) {
        spmmTraceErrorFlow << "SPMM::SystemPolicy unable to create message queue." << std::endl;
        return StatusCode::InitFailed;
    }
    if (vxworks_thread_create(&mTaskId, "tSPMM", SpmmThreadMain, 0, kTaskPriority)) {
        spmmTraceErrorFlow << "SPMM: Thread was not created" << std::endl;
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

SystemPolicy::sysStateType SystemPolicy::stateFromLoadedPack() const {
    return mDiskSetLoaded ? ValidDiskSet : NoValidDiskSet;
}

void SystemPolicy::SystemInitialized() {
    Hold hold(*this);
    mSystemState = stateFromLoadedPack();
    unsigned usable = 0;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        usable += mDiskManager->DriveIsReady(slot) ? 1 : 0;
    }
    if (mDiskManager->GetNumberOfPhysicalDrives() != 0 && usable == 0) {
        spmmTraceErrorFlow << "SPMM: SystemInitialized - No disk set found, and we have bad drives."
                           << std::endl;
        mSystemState = NoValidDiskSet;
    }
    SetLEDState();
}

StatusCode SystemPolicy::LoadDiskPack() {
    return StatusCode::Success;
}

void SystemPolicy::DiskSetLoaded() {
    Hold hold(*this);
    mDiskSetLoaded = true;
    if (mSystemState == NoValidDiskSet) {
        mSystemState = ValidDiskSet;
    }
    SetLEDState();
}

StatusCode SystemPolicy::UnloadDiskPack() {
    Hold hold(*this);
    mDiskUtilizationStatus = WATERMARK_STATUS_NONE;
    for (auto& status : SlotStatus) {
        status = 0;
    }
    SetLEDState();
    return StatusCode::Success;
}

void SystemPolicy::help() {
    Hold hold(*this);
    mSystemState = NoValidDiskSet;
    SetLEDState();
}

void SystemPolicy::SetSysState(sysStateType state) {
    Hold hold(*this);
    mSystemState = state;
    if (tracing(spmmTraceVRBLFlow)) {
        spmmTraceVRBLFlow << "SPMM: SetSysState  " << uint32_t(state) << std::endl;
    }
    SetLEDState();
}

// The daemon's update is not under "Spmm": its figures take the DIS lock.
void SystemPolicy::resumeLEDs() {
    SystemInitialized();
    DiskUtilizationDaemon::GetInstance()->DUDUpdate(true);
}

void SystemPolicy::SetLEDOverTemp(bool on) {
    Hold hold(*this);
    mOverTemp = on;
    SetLEDState();
}

// ---- Slots ----

bool SystemPolicy::validSlot(unsigned short slot, char const* operation) const {
    if (slot < kSlots) {
        return true;
    }
    spmmTraceErrorFlow << "SPMM::" << operation << ": slot " << slot << " out of range" << std::endl;
    return false;
}

void SystemPolicy::clearSlotBits(unsigned short slot, uint16_t bits) {
    SlotStatus[slot] = uint16_t(SlotStatus[slot] & ~bits);
}

void SystemPolicy::setSlotBits(unsigned short slot, uint16_t bits) {
    SlotStatus[slot] = uint16_t(SlotStatus[slot] | bits);
}

void SystemPolicy::DiskMounted(unsigned short slot) {
    if (!validSlot(slot, "DiskMounted")) {
        return;
    }
    Hold hold(*this);
    clearSlotBits(slot, SLOT_BAD_DISK);
    setSlotBits(slot, uint16_t(SLOT_MOUNTED | (mRebuildInProgress ? SLOT_REBUILDING : 0)));
    LEDstate[slot] = SlotMounted;
    if (mRebuildInProgress || mDiskUtilizationStatus == WATERMARK_STATUS_NONE) {
        SetLEDState();
    }
}

void SystemPolicy::DiskFail(unsigned short slot) {
    if (!validSlot(slot, "DiskFail")) {
        return;
    }
    Hold hold(*this);
    clearSlotBits(slot, SLOT_MOUNTED | SLOT_REBUILDING);
    setSlotBits(slot, SLOT_BAD_DISK);
    LEDstate[slot] = SlotBadDisk;
    SetLEDState();
}

void SystemPolicy::ExpungeDisk(unsigned short slot) {
    if (validSlot(slot, "ExpungeDisk")) {
        DiskFail(slot);
    }
}

void SystemPolicy::RemoveDisk(unsigned short slot) {
    if (!validSlot(slot, "RemoveDisk")) {
        return;
    }
    Hold hold(*this);
    clearSlotBits(slot, SLOT_MOUNTED | SLOT_BAD_DISK | SLOT_REBUILDING);
    SetLEDState();
}

// ---- Events ----

void SystemPolicy::DiskUtilization(uint32_t status) {
    Hold hold(*this);
    mDiskUtilizationStatus = status;
    SetLEDState();
}

void SystemPolicy::Rebuild(uint32_t flags) {
    bool const start = (flags & kRebuildStart) != 0;
    if (markRebuild(start, flags)) {
        // Outside the policy's lock: the map takes the pack's DIS lock, under which the pack's own
        // checks call back into the policy (DiskFail).
        mDiskPackManager->updateCriticalDiskMap();
    }
}

bool SystemPolicy::markRebuild(bool start, uint32_t flags) {
    Hold hold(*this);
    if (mSystemState == Booting) {
        spmmTraceErrorFlow << "SPMM::Rebuild(): ERROR! Rebuild event arrived while sysState == Booting "
                           << std::endl;
        mSystemState = ValidDiskSet;
        SetLEDState();
    }
    bool const changed = start != mRebuildInProgress;
    mRebuildInProgress = start;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        uint16_t const before = SlotStatus[slot];
        if ((before & SLOT_MOUNTED) == 0) {
            continue;
        }
        start ? setSlotBits(slot, SLOT_REBUILDING) : clearSlotBits(slot, SLOT_REBUILDING);
        if (SlotStatus[slot] != before && tracing(spmmTraceVRBLFlow)) {
            spmmTraceVRBLFlow << "SPMM::Rebuild(): event flag = 0x" << std::hex << flags << ", SlotStatus["
                              << std::dec << slot << "] = 0x" << std::hex << SlotStatus[slot] << std::dec
                              << std::endl;
        }
    }
    SetLEDState();
    return changed;
}

void SystemPolicy::DoRebuild(EVENT_TYPE type, void* context, unsigned long argument, void*) {
    if (tracing(spmmTraceVRBLFlow)) {
        spmmTraceVRBLFlow << ">>>> SPMM::DoRebuild argument 0x" << std::hex << argument << std::dec
                          << ", event type " << int(type) << std::endl;
    }
    static_cast<SystemPolicy*>(context)->Rebuild(uint32_t(argument & 0xFFFF));
    if (tracing(spmmTraceVRBLFlow)) {
        spmmTraceVRBLFlow << "<<<< SPMM::DoRebuild" << std::endl;
    }
}

void SystemPolicy::DoDiskUtilization(EVENT_TYPE, void* context, unsigned long argument, void*) {
    static_cast<SystemPolicy*>(context)->DiskUtilization(uint32_t(argument));
}

// ---- Identify ----

int SystemPolicy::SpmmThreadMain(TASK_ARG) {
    SystemPolicy* const policy = GetInstance();
    sigevent event{};
    event.sigev_signo = kTimerSignal;
    event.sigev_value.sival_int = 1;
    event.sigev_notify = kTimerNotify;
    if (os::timer_create(CLOCK_REALTIME, &event, &policy->mTimerId) != 0) {
        spmmTraceErrorFlow << "SPMM: FAILED to create timer." << std::endl;
        return 0;
    }
    for (;;) {
        SPMM_MSG_t message{};
        if (msgQReceive(policy->mMsgQ, reinterpret_cast<char*>(&message), sizeof message, WAIT_FOREVER) ==
            ERROR) {
            continue;
        }
        if (tracing(spmmTraceVRBLFlow)) {
            spmmTraceVRBLFlow << "SPMM: received event: " << message.event << ", param1 = " << message.param1
                              << std::endl;
        }
        policy->ProcessMessage(&message);
        taskDelay(0);
    }
}

void SystemPolicy::ProcessMessage(SPMM_MSG_t* message) {
    if (message->event != IDENTIFYKOV) {
        spmmTraceErrorFlow << "SPMM: Unknown received event " << message->event << std::endl;
        return;
    }
    if (message->param1 == 0) {
        identifyOff();
        return;
    }
    if (mIdentifyingKOV) {
        spmmTraceVRBLFlow << "SPMM: received extra IDENTIFYKOV event while in identifying state, skip."
                          << std::endl;
        return;
    }
    identifyOn();
    scheduleOperation(kIdentifySeconds, IdentifyOff, &mTimerId);
}

void SystemPolicy::identifyOn() {
    Hold hold(*this);
    mIdentifyingKOV = true;
    SetLEDState();
}

void SystemPolicy::identifyOff() {
    spmmTraceVRBLFlow << "SPMM: turn off identifying state." << std::endl;
    Hold hold(*this);
    if (mIdentifyingKOV) {
        mIdentifyingKOV = false;
        SetLEDState();
    }
}

void SystemPolicy::IdentifyOff() {
    SPMM_MSG_t const message{IDENTIFYKOV, 0};
    msgQSend(GetInstance()->mMsgQ, reinterpret_cast<char const*>(&message), sizeof message, NO_WAIT,
             MSG_PRI_NORMAL);
}

void SystemPolicy::scheduleOperation(unsigned long waitSec, void (*handler)(), timer_t* timer) {
    if (timer_connect(*timer, runScheduled, reinterpret_cast<TASK_ARG>(handler)) != OK) {
        spmmTraceErrorFlow << "SPMM: FAILED to connect timer." << std::endl;
        return;
    }
    itimerspec when{};
    when.it_value.tv_sec = time_t(waitSec);
    if (os::timer_settime(*timer, 0, &when, nullptr) != 0) {
        spmmTraceErrorFlow << "SPMM: FAILED to set timer." << std::endl;
    }
}

// ---- Readers ----

void SystemPolicy::GetSlotLEDColors(uint8_t* out) const {
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        out[slot] = uint8_t(ledColor[slot] & 0xFF);
    }
}

bool SystemPolicy::AnyBadSlots() const {
    for (auto const& status : SlotStatus) {
        if (status & SLOT_BAD_DISK) {
            return true;
        }
    }
    return false;
}

int listSlotsCommandHandler(int, char**, std::ostream& out) {
    out << "listSlotsCommandHandler:\n" << std::endl;
    SystemPolicy::GetInstance()->Dump(out, true);
    out << std::endl;
    return 0;
}

void SystemPolicyManagerDiags(std::ostream& out) {
    out << "These are the diags for the SystemPolicyManager" << std::endl << std::endl;
    SystemPolicy::GetInstance()->Dump(out, true);
    out << std::endl;
}
