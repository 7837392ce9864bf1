#include "system/HAManager.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>

#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/USBTransport.h"
#include "platform/Clock.h"
#include "platform/Io.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "system/AsyncWorker.h"
#include "system/Firmware.h"
#include "system/HAManagerPages.h"
#include "system/HAManagerTraces.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/DataStore.h"
#include "util/Diagnostics.h"
#include "util/HexPrint.h"
#include "util/SharedMemoryPool.h"
#include "util/TimeBase.h"
#include "zone/ZoneManager.h"

Trace hostAppTraceVRBHData __attribute__((init_priority(102))) ("hostappmanager", "vrbh", "data", false);
Trace hostAppTraceVRBHFlow __attribute__((init_priority(102))) ("hostappmanager", "vrbh", "flow", false);
Trace hostAppTraceVRBMFlow __attribute__((init_priority(102))) ("hostappmanager", "vrbm", "flow", false);
Trace hostAppTraceVRBLFlow __attribute__((init_priority(102))) ("hostappmanager", "vrbl", "flow", true);
Trace hostAppTraceAllInfo __attribute__((init_priority(102))) ("hostappmanager", "info", "flow", true);
Trace hostAppTraceErrorFlow __attribute__((init_priority(102))) ("hostappmanager", "error", "flow", true);

namespace {

constexpr int kDispatcherPriority = 117;
constexpr size_t kDispatcherStack = 65536;
constexpr int kStandbyDelayTicks = 12;  // the standby answer leaves before the link drops
constexpr int kTimerSignal = 14;
constexpr int kTimerNotify = 2;

int TimeCommandHandler(int, char**, std::ostream& out) {
    std::time_t const now = os::time(nullptr);
    char text[32] = {};
    out << "Current time: " << os::ctime_r(&now, text);
    return 0;
}

int setRequestDelayCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 2) {
        return 0;
    }
    uint32_t const seconds = uint32_t(std::strtoul(argv[1], nullptr, 10));
    out << "Setting Request Delay = " << seconds << "\n";
    HAManager::GetInstance()->SetRequestDelay(seconds);
    return 0;
}

void HAManagerDiags(std::ostream& out) {
    out << "These are the diags for the HAManager\n";
    HAManager::GetInstance()->Dump(out, true);
}

ConsoleCommand timeCommand("time", "Display current time", TimeCommandHandler);
ConsoleCommand setRequestDelayCommand("setRequestDelay", "Set request delay in seconds",
                                      setRequestDelayCommandHandler);
DiagnosticHandler HAManagerDiagnosticsHandler(HAManagerDiags, 55);

}  // namespace

// Never destroyed: tasks may use it until the process ends.
HAManager* HAManager::GetInstance() {
    static HAManager* const instance = new HAManager;
    return instance;
}

HAManager::HAManager() : mZoneManager(ZoneManager::GetInstance()) {}

// ---- Life cycle ----

StatusCode HAManager::Initialize() {
    LockObject::ExclusiveLockInstance hold(&mLock);
    if (mInitialized || mTaskId != 0) {
        hostAppTraceErrorFlow << "HAManager::Initialize: ERROR, called > 1 times!" << std::endl;
        return StatusCode::InitFailed;
    }
    StatusCode result = StatusCode::Success;
    mPool = new SharedMemoryPool("/mgmtpool", "HAM", kPoolBlocks, kAnswerBytes);
    mTaskId = taskSpawn("tMgmt", kDispatcherPriority, VX_FP_TASK, kDispatcherStack, HostDispatcher);
    if (mTaskId == TASK_ID(ERROR)) {
        mTaskId = 0;
        result = StatusCode::InitFailed;
    }
    EventManager::GetInstance()->AddHandlerEnd(eRebuild, this, doRebuild);
    (void)AsyncWorker::GetInstance()->Initialize();  // traced there; Send refuses jobs without its queue
    std::memcpy(mDefaultPackName, "Tykel", sizeof mDefaultPackName);
    mRegisterFd = os::open("/KOV_REGISTER", O_RDWR);
    FlashConfigData* const config = FlashConfigData::GetInstance();
    uint32_t encrypt = 1;
    // A key that cannot be read keeps its default.
    (void)config->GetValueUint32("encryptdiag", encrypt);
    bEncryptDiag = encrypt == 1;
    if (hamTracing(hostAppTraceVRBLFlow)) {
        hostAppTraceVRBLFlow << "HAM: bEncryptDiag = " << encrypt << std::endl;
    }
    (void)config->GetValueUint32("demomode", mDemoMode);        // as above
    (void)config->GetValueUint32("scalefactor", mScaleFactor);  // as above
    mInitialized = result == StatusCode::Success;
    requestDelay = 0;
    return result;
}

StatusCode HAManager::LoadDiskPack() {
    mDiskPackLoaded = true;
    return StatusCode::Success;
}

StatusCode HAManager::UnloadDiskPack() {
    mDiskPackLoaded = false;
    return StatusCode::Success;
}

void HAManager::doRebuild(EVENT_TYPE, void* context, unsigned long argument, void*) {
    static_cast<HAManager*>(context)->mRelayoutInProgress = (argument & 0x8000) != 0;
}

// ---- The dispatcher ----

// "tMgmt": one request after another, for ever; each one's CDB store goes once it is served, and
// a standby asked for is acted on once its answer has gone.
int HAManager::HostDispatcher() {
    HRManager* const hrm = HRManager::GetInstance();
    HAManager* const self = GetInstance();
    for (;;) {
        ClientRequest& request = *hrm->getMgmtRequest();
        if (hamTracing(hostAppTraceVRBHFlow)) {
            hostAppTraceVRBHFlow << "Got Mgmt Request\n"
                                 << static_cast<void*>(&request) << " " << request.mLba << " "
                                 << request.mLength << std::endl;
        }
        if (!refuseBroken(request)) {
            request.mStatus = self->ProcessMgmtReq(request);
        }
        if (request.mDataStore != nullptr) {
            request.mDataStore->DecRef();
            request.mDataStore = nullptr;
        }
        if (hamTracing(hostAppTraceVRBHFlow)) {
            hostAppTraceVRBHFlow << "Mgmt Request complete - putting response\n";
        }
        hrm->putResponse(request);
        if (self->mStandbyRequested.exchange(false)) {
            taskDelay(kStandbyDelayTicks);
            if (StatusCode const dropped = USBTransport::GetInstance()->fakeTransportEnable(false);
                dropped != StatusCode::Success) {
                hostAppTraceErrorFlow << "HAM: host link not dropped for the standby: " << dropped
                                      << std::endl;
            }
        }
    }
}

// Only management requests reach 'mgmtDown'; one that is not (or not filled) is a broken record,
// answered rather than served.
bool HAManager::refuseBroken(ClientRequest& request) {
    char const* broken = !request.isMgmt()    ? "req.isMgmt ()"
                         : !request.isValid() ? "req.isValid ()"
                                              : nullptr;
    if (broken == nullptr) {
        return false;
    }
    hostAppTraceErrorFlow << "HAM: refusing a request that fails " << broken << std::endl;
    request.mResidual = 0;
    request.mStatus = StatusCode::BadCommand;
    return true;
}

HAManager::RequestBytes HAManager::requestBytes(ClientRequest& request) {
    RequestBytes bytes;
    if (request.mDataStore == nullptr || request.mDataStore->mStore.empty()) {
        return bytes;
    }
    DataBlock& cdb = request.mDataStore->mStore.front();
    bytes.cdb = cdb.GetData();
    bytes.cdbLength = std::min(request.mLength, cdb.GetLength());
    if (request.mDataStore->mStore.size() > 1) {
        DataBlock& payload = *std::next(request.mDataStore->mStore.begin());
        bytes.payload = payload.GetData();
        bytes.payloadLength = std::min(request.mPayloadBytes, payload.GetLength());
    }
    return bytes;
}

StatusCode HAManager::ProcessMgmtReq(ClientRequest& request) {
    uint64_t const started = getTimebase();
    DiskUtilizationDaemon::GetInstance()->NoteHostRequest(uint32_t(getTimeSecond()));
    mRequest = requestBytes(request);
    StatusCode result;
    uint8_t* const cdb = mRequest.cdb;
    if (!cdbHas(1)) {
        request.mResidual = 0;
        result = StatusCode::BadCommand;
    } else if (cdb[0] == mgmt::MODE_SELECT_10) {
        result = modeSelect(request, cdb);
    } else if (cdb[0] == mgmt::MODE_SENSE_10) {
        result = modeSense(request, cdb);
    } else if (cdb[0] == mgmt::VENDOR_UNIQUE) {
        result = vendorUnique(request, cdb);
    } else {
        hostAppTraceErrorFlow << "Unknown SCSI command 0x" << std::hex << unsigned(cdb[0]) << std::dec
                              << std::endl;
        request.mResidual = 0;
        result = StatusCode::UnknownScsiRequest;
    }
    request.mStatus = result;
    mRequest = RequestBytes{};
    if (unsigned long long const perMicrosecond = timebase_us(); perMicrosecond != 0) {
        mAllRequestTimings.AddSample(uint32_t((getTimebase() - started) / perMicrosecond));
    }
    if (uint32_t const delay = requestDelay; delay != 0) {
        taskDelay(int(delay * uint32_t(sysClkRateGet())));
    }
    return result;
}

StatusCode HAManager::modeSense(ClientRequest& request, uint8_t* cdb) {
    request.mResidual = 0;
    if (!cdbHas(4)) {
        return StatusCode::BadCommand;
    }
    struct Route {
        uint8_t page;
        char const* name;
        StatusCode (HAManager::*builder)(ClientRequest&, uint8_t*);
        PerfAccumulator* timings;
    } const routes[] = {
        {mgmt::CONFIG_INFO, "CONFIG_INFO", &HAManager::GetConfigInfo, &mGetConfigTimings},
        {mgmt::CAPACITY_INFO, "CAPACITY_INFO", &HAManager::GetCapacityInfo, &mGetCapacityTimings},
        {mgmt::SLOT_INFO, "SLOT_INFO", &HAManager::GetSlotInfo, &mGetSlotTimings},
        {mgmt::LUN_INFO, "LUN_INFO", &HAManager::GetLunInfo, nullptr},
        {mgmt::SYSTEM_INFO, "SYSTEM_INFO", &HAManager::GetSystemInfo, &mGetSystemTimings},
        {mgmt::PROTOCOL_VERSION, "PROTOCOL VERSION", &HAManager::GetProtocolVersion, nullptr},
        {mgmt::LUN_INFO_ALL, "LUN_INFO", &HAManager::GetLunInfo2, nullptr},
        {mgmt::FIRMWARE_INFO, "FIRMWARE_INFO", &HAManager::GetFirmwareInfo, nullptr},
        {mgmt::STATUS_INFO, "STATUS_INFO", &HAManager::GetStatusInfo, &mGetStatusTimings},
        {mgmt::DISKPACK_INFO, "DISKPACK_INFO", &HAManager::GetDiskPackInfo, &mDiskPackTimings},
        {mgmt::OPTIONS, "OPTIONS", &HAManager::GetOptions, nullptr},
        {mgmt::INSERT_DISK, "INSERT/REMOVE DISK", &HAManager::DiskOp, nullptr},
        {mgmt::REMOVE_DISK, "INSERT/REMOVE DISK", &HAManager::DiskOp, nullptr},
    };
    for (Route const& route : routes) {
        if (route.page != cdb[3]) {
            continue;
        }
        if (hamTracing(hostAppTraceVRBMFlow)) {
            hostAppTraceVRBMFlow << route.name << std::endl;
        }
        uint64_t const started = getTimebase();
        StatusCode const result = (this->*route.builder)(request, cdb);
        if (unsigned long long const perMicrosecond = timebase_us();
            route.timings != nullptr && perMicrosecond != 0) {
            route.timings->AddSample(uint32_t((getTimebase() - started) / perMicrosecond));
        }
        return result;
    }
    hostAppTraceErrorFlow << "Unknown subpage 0x" << std::hex << unsigned(cdb[3]) << std::dec << std::endl;
    return StatusCode::UnknownMgmtSubpage;
}

StatusCode HAManager::modeSelect(ClientRequest& request, uint8_t* cdb) {
    request.mResidual = 0;
    if (!cdbHas(4)) {
        return StatusCode::BadCommand;
    }
    if (cdb[3] == mgmt::SYSTEM_INFO) {
        hostAppTraceVRBMFlow << "SET SYSTEM_INFO\n";
        return SetSystemInfo(request, cdb);
    }
    if (cdb[3] == mgmt::OPTIONS) {
        hostAppTraceVRBMFlow << "SET OPTIONS\n";
        return SetOptions(request, cdb);
    }
    return StatusCode::UnknownMgmtSubpage;
}

uint8_t* HAManager::settingsPage(uint32_t pageBytes) const {
    if (!cdbHas(9) || mRequest.payload == nullptr) {
        return nullptr;
    }
    uint32_t const transfer = uint32_t(mRequest.cdb[7]) << 8 | mRequest.cdb[8];
    if (transfer > mRequest.payloadLength || transfer < pageBytes) {
        hostAppTraceErrorFlow << "HAM: a page of " << transfer << " bytes in a payload of "
                              << mRequest.payloadLength << " (at least " << pageBytes << " needed)"
                              << std::endl;
        return nullptr;
    }
    return mRequest.payload;
}

StatusCode HAManager::vendorUnique(ClientRequest& request, uint8_t* cdb) {
    request.mResidual = 0;
    if (!cdbHas(2)) {
        return StatusCode::BadCommand;
    }
    if (cdb[1] == mgmt::SNAPSHOT_OPERATION) {
        return snapshotOperation(request, cdb);
    }
    if (cdb[1] == mgmt::SYSTEM_OPERATION) {
        return systemOperation(request, cdb);
    }
    return StatusCode::UnknownScsiRequest;
}

StatusCode HAManager::snapshotOperation(ClientRequest&, uint8_t*) {
    return StatusCode::Success;
}

// ---- Answers ----

uint8_t* HAManager::answerBlock(ClientRequest& request, uint32_t recordBytes) {
    DataStore* const store = answerBlocks(request, 1);
    request.mResidual = kAnswerBytes - recordBytes;
    uint8_t* const block = store->mStore.front().GetData();
    std::memset(block, 0, recordBytes);
    return block;
}

DataStore* HAManager::answerBlocks(ClientRequest& request, uint32_t blocks) {
    request.mResidual = 0;
    if (blocks == 0) {
        return nullptr;
    }
    DataStore* const store = mPool->GetBlocks(std::min(blocks, kPoolBlocks));
    uint32_t const bytes = uint32_t(store->mStore.size()) * kAnswerBytes;
    request.mDataWindow.InitializeAndTransferStore(store, 0, bytes);
    request.mResidual = bytes;
    return store;
}

void HAManager::PostEvent(std::string const& text) {
    if (EventLogManager* const log = SystemManager::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

void HAManager::traceAnswer(ClientRequest& request, void const* record, size_t bytes) const {
    if (!hamTracing(hostAppTraceVRBHFlow)) {
        return;
    }
    hostAppTraceVRBHFlow << "resId = " << request.mResidual << std::endl;
    hexDump(static_cast<unsigned char*>(const_cast<void*>(record)), bytes, hostAppTraceVRBHFlow);
}

// ---- Delayed operations ----

void HAManager::scheduleOperation(uint32_t seconds, void (*handler)(int), uint32_t argument, timer_t* timer) {
    sigevent event{};
    event.sigev_signo = kTimerSignal;
    event.sigev_value.sival_int = 1;
    event.sigev_notify = kTimerNotify;
    if (os::timer_create(CLOCK_REALTIME, &event, timer) != 0) {
        hostAppTraceErrorFlow << __FILE__ << ":" << __LINE__
                              << " HAM::scheduleOperation:FAILED to create timer\n";
        return;
    }
    mScheduledHandler = handler;
    mScheduledArgument = argument;
    if (timer_connect(*timer, runScheduled, reinterpret_cast<TASK_ARG>(this)) != OK) {
        hostAppTraceErrorFlow << __FILE__ << ":" << __LINE__
                              << " HAM::scheduleOperation:FAILED to connect timer\n";
    }
    itimerspec when{};
    when.it_value.tv_sec = time_t(seconds);
    when.it_interval.tv_sec = time_t(seconds);
    if (os::timer_settime(*timer, 0, &when, nullptr) != 0) {
        hostAppTraceErrorFlow << __FILE__ << ":" << __LINE__
                              << " HAM::scheduleOperation:FAILED to start timer\n";
    }
}

void HAManager::runScheduled(timer_t, TASK_ARG self) {
    HAManager* const manager = reinterpret_cast<HAManager*>(self);
    manager->mScheduledHandler(int(manager->mScheduledArgument));
}

// ---- Reports ----

void HAManager::Dump(std::ostream& out, bool) {
    if (mPool != nullptr) {
        out << *mPool;
    }
    int status = 0;
    AsyncWorker::GetInstance()->GetFormatCommandStatus(status);
    out << "formatFat32CommandStatus: " << status << "\n";
    out << "requestDelay:             " << requestDelay << "\n";
}

void HAManager::PerfInfo(std::ostream& out, bool brief, bool clear) {
    struct Shown {
        char const* heading;
        PerfAccumulator& accumulator;
    } const shown[] = {
        {"All HAM request timings:", mAllRequestTimings},  {"HAM GetStatus timings:", mGetStatusTimings},
        {"HAM GetCapacity timings:", mGetCapacityTimings}, {"HAM GetSystem timings:", mGetSystemTimings},
        {"HAM GetSlot timings:", mGetSlotTimings},         {"HAM GetConfig timings:", mGetConfigTimings},
        {"HAM DiskPack timings:", mDiskPackTimings},
    };
    if (!clear) {
        out << "HAManager Request timings:\n";
    }
    for (Shown const& s : shown) {
        if (clear) {
            s.accumulator.Clear();
        } else {
            out << s.heading << "\n";
            s.accumulator.Dump(out, !brief, 1);
        }
    }
}

StatusCode HAManager::GetPlatformName(char const** name) const {
    uint32_t index = 0;
    if (os::syscall(sysno::kPlatformIndex, &index) != 0) {
        coutTrace << "HAM: Get platform syscall failed." << std::endl;
        return StatusCode::InternalError;
    }
    if (index >= MAX_FIRMWARE_COUNT) {
        coutTrace << "HAM: Invalid platform " << index << ". Larger than MAX_FIRMWARE_COUNT "
                  << MAX_FIRMWARE_COUNT << std::endl;
        return StatusCode::BadCommand;
    }
    *name = FirmwareTargets[index];
    return StatusCode::Success;
}
