#include "host/HRManager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "cat/CATManager.h"
#include "host/HostRequest.h"
#include "host/LostWrites.h"
#include "host/USBTransport.h"
#include "host/WriteJournal.h"
#include "platform/MessageQueues.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"
#include "util/DrivePackInfo.h"
#include "util/Trace.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

PerfAccumulator writeClientReqPerfAccumulator1;
PerfAccumulator writeClientReqPerfAccumulator2;

namespace {

constexpr char kSignature[] = "HRM-Z0IT";
constexpr uint32_t kSectorBytes = 512;
constexpr unsigned long long kLunSizeUnit = 1ull << 31;  // blocks: 1 TiB
constexpr int kTaskPriority = 100;
constexpr int kTaskStack = 65536;

DiagnosticHandler HRMDiagnosticHandler(HRMDiags, 100);

bool carriesSignature(Zone0UserInfo const* entry) {
    return std::memcmp(entry->userSignature, kSignature, sizeof entry->userSignature) == 0;
}

ZoneMetaDataTracker* zoneCache() {
    ZoneMetaDataTracker* const cache = SystemContext::GetInstance()->metaDataTracker();
    if (cache == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, "zoneCache", "pMetaDataTracker");
    }
    return cache;
}

void requireFlag(bool holds, bool expected, char const* text, char const* function, int line) {
    if (holds != expected) {
        reportBinaryAssertion(__FILE__, line, function, text, holds, "asserted to be ",
                              "==", expected ? "true" : "false", expected);
    }
}

int createLunCommandHandler(int argc, char** argv, std::ostream& out) {
    HRManager* const hrm = HRManager::GetInstance();
    unsigned const next = hrm->maxLun() + 1u;
    unsigned long size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (size == 0) {
        size = (SystemDrivePackInfo.mMaxLBA + kLunSizeUnit - 1) / kLunSizeUnit;
    }
    if (next > HRManager::kMaxLunNumber) {
        out << "Already at maximum LUN = " << next << "\n";
        return 0;
    }
    out << "Attempting to create LUN " << next << "\n";
    StatusCode const status = hrm->createLun(size);
    out << "LUN creation returned " << status << "\n";
    return 0;
}

int corruptWriteCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc != 2) {
        out << "Usage: hrm.corruptWrite num_writes_to_corrupt\n";
        return 0;
    }
    unsigned long const count = std::strtoul(argv[1], nullptr, 10);
    HRManager::GetInstance()->corruptNextWrites(int32_t(count));
    out << "HRM will corrupt the next " << count << " WRITES over 4k\n";
    return 0;
}

}  // namespace

// Never destroyed: the receivers and the serving tasks use it until the process ends.
HRManager* HRManager::GetInstance() {
    static HRManager* const instance = new HRManager;
    return instance;
}

StatusCode HRManager::Initialize() {
    if (mInitialised) {
        dbgPrintf("iosched", "HRManager::initialize: ERROR called > 1 times!\n");
        return StatusCode::InitFailed;
    }
    if (!createQueues()) {
        return StatusCode::InitFailed;
    }
    StatusCode const status = USBTransport::GetInstance()->Initialize();
    registerCommands();
    mInitialised = 1;
    return status;
}

// 'down' waits in priority order; 'mgmtDown' also lets its waiter be interrupted. Each message is
// a record's address (pointer width: it never leaves the process).
bool HRManager::createQueues() {
    mDownQueue = msgQCreate(kQueueDepth, sizeof(HostRequest*), MSG_Q_PRIORITY);
    if (mDownQueue == nullptr) {
        dbgPrintf("iosched", "HRManager::Initialise: Can't create 'down' queue, errno=%d\n", errno);
        return false;
    }
    mMgmtDownQueue = msgQCreate(kQueueDepth, sizeof(HostRequest*), MSG_Q_PRIORITY | MSG_Q_INTERRUPTIBLE);
    if (mMgmtDownQueue == nullptr) {
        dbgPrintf("iosched", "HRManager::Initialise: Can't create 'mgmtDown' queue, errno=%d\n", errno);
        if (msgQDelete(mDownQueue) != OK) {
            dbgPrintf("iosched",
                      "HRManager::Initialise: Fatal error trying to delete 'down' queues, errno=%d\n", errno);
            reportUnaryAssertion(__FILE__, __LINE__, "Initialize", "0");
        }
        mDownQueue = nullptr;
        return false;
    }
    return true;
}

void HRManager::registerCommands() {
    static ConsoleCommand createLunCommand("createLun", "expose new LUN to host", createLunCommandHandler);
    static ConsoleCommand corruptWriteCommand("hrm.corruptWrite", "corrupt writes at the HRM",
                                              corruptWriteCommandHandler);
}

StatusCode HRManager::LoadDiskPack() {
    loadMaxLun();
    USBTransport* const transport = USBTransport::GetInstance();
    StatusCode status = transport->setMaxLun(mMaxLun);
    if (status == StatusCode::Success) {
        presentLuns();
        status = CATManager::GetInstance()->GetCATLookupTable()->EnsureLUNsInit(mMaxLun);
    }
    if (status == StatusCode::Success) {
        status = transport->mediaAccess(true);
    }
    bool const ready = status == StatusCode::Success;
    mPackReady = ready;
    mFastPathReady = ready;
    if (ready) {
        (void)semGive(mFastPathSem);  // a binary semaphore: a give nobody took is harmless
    }
    return status;
}

// The saved LUN count, or a new record of one LUN; a record that cannot be read leaves one LUN.
void HRManager::loadMaxLun() {
    Zone0UserInfo const* const entry = Zone0InfoTable::GetInstance()->GetEntry(kZone0Entry);
    if (!carriesSignature(entry) || entry->version != kZone0Version) {
        (void)saveMaxLun();  // a count not saved leaves one LUN at the next load
        return;
    }
    uint8_t sector[kSectorBytes] = {};
    IOTracker iot(IOTracker::ReadOnly);
    if (zoneCache()->ReadThroughCache(sector, 1, entry->zone, entry->startOffset, iot) !=
        StatusCode::Success) {
        mMaxLun = 0;
        dbgPrintf("iosched", "HRManager::LoadDiskPack: Error reading maxLun from Z0IT\n");
        return;
    }
    mMaxLun = sector[0];
}

// Every LUN's highest LBA is the pack's.
void HRManager::presentLuns() {
    USBTransport* const transport = USBTransport::GetInstance();
    for (unsigned lun = 0; lun <= mMaxLun; ++lun) {
        // the transport takes any LBA of a LUN it has
        (void)transport->setMaxLba(uint8_t(lun), SystemDrivePackInfo.mMaxLBA);
    }
}

void HRManager::CloseAdmission() {
    mPackReady = 0;
    mFastPathReady = 0;
}

StatusCode HRManager::UnloadDiskPack() {
    CloseAdmission();
    return USBTransport::GetInstance()->mediaAccess(false);
}

StatusCode HRManager::saveMaxLun() {
    Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
    if (carriesSignature(directory->GetEntry(kZone0Entry)) && !mPackReady) {
        dbgPrintf("iosched", "HRManager::saveMaxLun: diskpack NOT loaded!\n");
        return StatusCode::InternalError;
    }
    IOTracker iot(IOTracker::ReadWrite);
    Zone0UserInfo* entry = directory->GetEntry(kZone0Entry);
    if (!carriesSignature(entry)) {
        entry = directory->CreateEntry(kZone0Entry, kZone0Version, kZone0Bytes,
                                       reinterpret_cast<unsigned char const*>(kSignature), iot);
        mMaxLun = 0;
    }
    uint8_t sector[kSectorBytes] = {};
    sector[0] = mMaxLun;
    StatusCode const status = zoneCache()->WriteThroughCache(sector, 1, entry->zone, entry->startOffset, iot);
    if (status != StatusCode::Success) {
        dbgPrintf("iosched", "HRManager::saveMaxLun: Can't store max LUN in Z0IT!\n");
        // the failed write is the answer; the next save creates the entry again
        (void)directory->EraseEntry(kZone0Entry, iot);
    }
    return firstFailure(status, iot.commitIfDirty());
}

// A LUN the record does not keep would be gone after a restart with whatever the host wrote to
// it: when the record cannot be written, the LUN is taken back before the host can use it.
StatusCode HRManager::createLun(unsigned long size) {
    uint8_t const before = mMaxLun;
    if (before + 1 > kMaxLunNumber) {
        dbgPrintf("iosched", "HRManager::createLun: Already at max LUN = %d\n", int(before));
        return StatusCode::NoMoreLuns;
    }
    USBTransport* const transport = USBTransport::GetInstance();
    StatusCode const raised = transport->setMaxLun(uint8_t(before + 1));
    if (raised != StatusCode::Success) {
        return raised;
    }
    mMaxLun = uint8_t(before + 1);
    StatusCode const saved = saveMaxLun();
    if (saved != StatusCode::Success) {
        mMaxLun = before;
        // undoing the raise: the count it had before is one the transport took
        (void)transport->setMaxLun(before);
        return saved;
    }
    StatusCode const status = CATManager::GetInstance()->GetCATLookupTable()->EnsureLUNsInit(mMaxLun);
    SystemContext* const system = SystemContext::GetInstance();
    if (status == StatusCode::Success && system->diskPackLoaded()) {
        system->markNewLunCreated();
    }
    // the transport takes any LBA of a LUN it has
    (void)transport->setMaxLba(mMaxLun, (unsigned long long)size * kLunSizeUnit - 1);
    return status;
}

bool HRManager::transportChange(transportState state) {
    switch (state) {
        case transportUp:
            ++mTransportsUp;
            break;
        case transportDown: {
            uint32_t up = mTransportsUp;
            while (up != 0 && !mTransportsUp.compare_exchange_weak(up, up - 1)) {
            }
            break;
        }
        default:
            reportBinaryAssertion(__FILE__, __LINE__, "transportChange", "state", (unsigned long long)state,
                                  "asserted to be ", "<=", "transportDown", transportDown);
    }
    return SystemContext::GetInstance()->transportStateChange(int(state));
}

StatusCode HRManager::getBattBootState(bool& on) const {
    return USBTransport::GetInstance()->getBattBootState(on);
}

StatusCode HRManager::getSerialNumber(char* buffer, int size) const {
    return USBTransport::GetInstance()->getSerialNum(buffer, size);
}

ClientRequest* HRManager::getRequest() {
    HostRequest* request = nullptr;
    int const received =
        msgQReceive(mDownQueue, reinterpret_cast<char*>(&request), sizeof request, WAIT_FOREVER);
    if (received != int(sizeof request)) {
        dbgPrintf("iosched", "HRManager::getRequest: Failed to receive from 'down' queue, errno=%d\n", errno);
        reportBinaryAssertion(__FILE__, __LINE__, "getRequest", "rv", (unsigned long long)received,
                              "asserted to be ", "==", "sizeof(ClientRequest*)", sizeof request);
    }
    return request;
}

ClientRequest* HRManager::getMgmtRequest() {
    for (;;) {
        HostRequest* request = nullptr;
        int const received =
            msgQReceive(mMgmtDownQueue, reinterpret_cast<char*>(&request), sizeof request, WAIT_FOREVER);
        if (received == int(sizeof request)) {
            return request;
        }
        int const error = errno;
        if (received <= 0) {
            std::printf("HRManager::getMgmtRequest: rv = %d, errno = %d.  Skip...\n", received, error);
            continue;
        }
        dbgPrintf(
            "iosched",
            "HRManager::getMgmtRequest: Failed to receive from 'mgmtDown' queue, rv = %d, errno=%d, %s\n",
            received, error, std::strerror(error));
        reportBinaryAssertion(__FILE__, __LINE__, "getMgmtRequest", "rv", (unsigned long long)received,
                              "asserted to be ", "==", "sizeof(ClientRequest*)", sizeof request);
    }
}

// A write's answer tells the host whether it succeeded; one not held goes with it, its status
// final.
void HRManager::putResponse(ClientRequest& resp) {
    requireFlag(resp.isHrmIo(), true, "resp.isHrmIo ()", "putResponse", __LINE__);
    if (resp.isWrite()) {
        LostWrites* const losses = LostWrites::GetInstance();
        if (resp.mStatus == StatusCode::Success) {
            losses->answered(resp);
        }
        if (!resp.isHold()) {
            losses->retired(resp);
        }
    }
    if ((resp.mFlags & ClientRequest::kProtocol) != 0) {
        static_cast<HostRequest&>(resp).protoResponse();
    }
}

void HRManager::releaseRequest(ClientRequest& resp) {
    requireFlag(resp.isHold(), true, "resp.isHold ()", "releaseRequest", __LINE__);
    requireFlag(resp.isRead() || resp.isWrite() || resp.isMgmt(), true,
                "resp.isRead () || resp.isWrite () || resp.isMgmt()", "releaseRequest", __LINE__);
    requireFlag(resp.isHrmIo(), true, "resp.isHrmIo ()", "releaseRequest", __LINE__);
    requireFlag(resp.isCache(), false, "resp.isCache ()", "releaseRequest", __LINE__);
    if (resp.isWrite()) {
        LostWrites::GetInstance()->retired(resp);
    }
    static_cast<HostRequest&>(resp).protoRelease();
}

void HRManager::stateShow(std::ostream& out) {
    out << "\nHRM Status\n==========\n";
    out << "Drive pack is " << (mPackReady ? "READY" : "NOT READY") << "\n";
    out << "HRM initialised " << (mInitialised ? "TRUE" : "FALSE") << "\n";
    out << "HRM noSpace is " << (mThrottleTicks != 0 ? "TRUE" : "FALSE") << "\n\n";
    out << std::hex << "down queue\t= 0x" << reinterpret_cast<uintptr_t>(mDownQueue) << "\n"
        << "up queue\t= 0x" << reinterpret_cast<uintptr_t>(mUpQueue) << "\n"
        << "mgmt queue\t= 0x" << reinterpret_cast<uintptr_t>(mMgmtDownQueue) << "\n"
        << "HRM-up ID\t= 0x" << mUpTaskId << std::dec << "\n";
    out << "Task pri\t= " << kTaskPriority << "\n"
        << "Task stack\t= " << kTaskStack << "\n"
        << "MSG Q depth\t= " << kQueueDepth << "\n"
        << "MGMT Q depth\t= " << kQueueDepth << "\n"
        << "MSG Q timeout\t= " << WAIT_FOREVER << "\n"
        << "Transports up\t= " << mTransportsUp << "\n"
        << "ThrottleTicks\t= " << mThrottleTicks << "\n\n";
}

void HRManager::Dump(std::ostream& out, bool) {
    stateShow(out);
}

void HRManager::statsShow(std::ostream&) {}

void HRManager::statsClear(std::ostream&) {}

void HRManager::PerfInfo(std::ostream& out, bool brief, bool reset) {
    struct Shown {
        char const* heading;
        PerfAccumulator& accumulator;
    } const shown[] = {
        {"HRM Write (->J1) ClientRequest timings:", writeClientReqPerfAccumulator1},
        {"HRM Write (->disk) ClientRequest timings:", writeClientReqPerfAccumulator2},
        {"HRM Read ClientRequest timings:", readClientReqPerfAccumulator},
        {"HRM Mgmt ClientRequest timings:", mgmtClientReqPerfAccumulator},
        {"J1 Flush timings:", j1FlushPerfAccumulator},
    };
    for (Shown const& s : shown) {
        if (reset) {
            s.accumulator.Clear();
        } else {
            out << s.heading << "\n";
            s.accumulator.Dump(out, !brief, 1);
        }
    }
}

void HRMDiags(std::ostream& out) {
    out << "These are the diags for the HRM\n\n";
    HRManager::GetInstance()->Dump(out, true);
}

bool HRManager::takeCorruptWrite(int32_t& left) {
    int32_t count = mCorruptWrites;
    do {
        if (count < 1) {
            return false;
        }
    } while (!mCorruptWrites.compare_exchange_weak(count, count - 1));
    left = count - 1;
    return true;
}
