// The host application manager: the management side of the host link. Its task "tMgmt" takes the
// host management application's requests from the host request manager one at a time, decodes the
// CDB and answers with a record of fixed layout built in a 512-byte block of "/mgmtpool"
// (information pages), or acts (settings pages, system operations); long formatting jobs go to the
// formatting worker "tMgmtAsync" (system/AsyncWorker.h). The exchanges that span several requests
// keep their state in their own objects: the firmware installation (system/Firmware.h), the
// diagnostics upload (system/Diagnostics.h) and the console pass-through (system/DebugProxy.h).
// One instance (GetInstance). Requests, pages and settings run on "tMgmt" only, which alone touches
// the state of the request in hand; "lHAMLock" guards Initialize alone. mRelayoutInProgress is
// written by the "eRebuild" event task, mFirmwareInstalled and mDiskPackLoaded by their owners'
// tasks: single words read whole. GetPlatformName may be called from any task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>

#include "platform/Timers.h"
#include "platform/Types.h"
#include "services/EventType.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"

class ClientRequest;
class DataStore;
class Diagnostics;
class DebugProxy;
class Firmware;
class SharedMemoryPool;
class ZoneManager;

class HAManager : public ManagerBase {
  public:
    // Answer records live in blocks of this size; the residual is counted against it. The debug
    // proxy and the diagnostics answer through the same pool.
    static constexpr uint32_t kAnswerBytes = 512;
    static constexpr uint32_t kPoolBlocks = 10;

    static HAManager* GetInstance();

    HAManager(HAManager const&) = delete;
    HAManager& operator=(HAManager const&) = delete;
    ~HAManager() override = default;

    // Creates "/mgmtpool", starts "tMgmt", joins "eRebuild" and reads the flash keys "encryptdiag",
    // "demomode" and "scalefactor". Success, or InitFailed when the task cannot be made; a second
    // call answers InitFailed and changes nothing.
    StatusCode Initialize() override;
    // The pack-loaded flag the pages consult: set, cleared. Success.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Points `name` at the model name of the platform the kernel side reports. InternalError when
    // the platform index cannot be read, BadCommand for an index without a name; `name` is left as
    // it was then.
    StatusCode GetPlatformName(char const** name) const;

    // Serves one management request (on "tMgmt"): the answer's window and residual are set on the
    // request and the result answered. Host bytes are checked: a CDB or payload too short for what
    // is read answers BadCommand, an unknown operation UnknownScsiRequest, an unknown page
    // UnknownMgmtSubpage, each with a residual of 0.
    StatusCode ProcessMgmtReq(ClientRequest& request);

    // The routes of ProcessMgmtReq, by CDB byte 0 (they require the request's CDB to be known).
    StatusCode modeSense(ClientRequest& request, uint8_t* cdb);
    StatusCode modeSelect(ClientRequest& request, uint8_t* cdb);
    StatusCode vendorUnique(ClientRequest& request, uint8_t* cdb);
    // Function 0x11: nothing to do. Success.
    StatusCode snapshotOperation(ClientRequest& request, uint8_t* cdb);
    // Function 0x10: the operation in CDB byte 3 (system/HAManagerSystemOps.cpp). An operation that
    // needs more payload than the host sent, or is given a bad value (a LUN not served, a LUN size
    // outside 1 to 16 TiB, a flash key's value it cannot take), answers BadCommand and does
    // nothing; an unknown one UnknownScsiRequest. Reboots are put on a timer one second ahead so
    // that the answer goes first.
    StatusCode systemOperation(ClientRequest& request, uint8_t* cdb);

    // The delayed operations' handlers: a safe reboot, and a reboot whose next start clears the
    // disks ("Software initiated cleardisk"). Neither returns.
    static void Reboot(int);
    static void ClearDiskReboot(int);

    // What SET_FLASHCONFIG finds for `key` in `text`: its first occurrence (a plain substring
    // search), then the decimal number right after it, leading blanks allowed. A number that does
    // not fit 32 bits is unreadable.
    enum class ConfigValue { Absent, Unreadable, Read };
    static ConfigValue FindConfigValue(std::string_view text, char const* key, uint32_t& value);

    // Information pages (MODE SENSE): each takes a block of "/mgmtpool" as the answer, sets the
    // residual to 512 minus the record's size and answers Success unless said otherwise.
    // GetConfigInfo: BadCommand when the platform index cannot be read.
    StatusCode GetConfigInfo(ClientRequest& request, uint8_t* cdb);
    StatusCode GetCapacityInfo(ClientRequest& request, uint8_t* cdb);
    StatusCode GetSlotInfo(ClientRequest& request, uint8_t* cdb);
    StatusCode GetLunInfo(ClientRequest& request, uint8_t* cdb);
    StatusCode GetSystemInfo(ClientRequest& request, uint8_t* cdb);
    StatusCode GetProtocolVersion(ClientRequest& request, uint8_t* cdb);
    StatusCode GetLunInfo2(ClientRequest& request, uint8_t* cdb);
    StatusCode GetFirmwareInfo(ClientRequest& request, uint8_t* cdb);
    StatusCode GetStatusInfo(ClientRequest& request, uint8_t* cdb);
    // The first failure of a slot's raw DIS read other than DiskNotPresent.
    StatusCode GetDiskPackInfo(ClientRequest& request, uint8_t* cdb);
    StatusCode GetOptions(ClientRequest& request, uint8_t* cdb);
    // Pages 0xE1/0xE2: powers the slot in CDB byte 4 on or off; the outcome is record byte 4 (0
    // done, 1 slot out of range, no pack, or a slot whose loss would lose redundancy, 2 the power
    // command failed). Success.
    StatusCode DiskOp(ClientRequest& request, uint8_t* cdb);

    // Settings pages (MODE SELECT), the page being the payload: Success, with no data. A page
    // shorter than it should be, or a SYSTEM_INFO whose clock (host time plus offset) falls outside
    // 32-bit seconds from 1970 or whose offset is a day or more, answers BadCommand and sets nothing.
    StatusCode SetSystemInfo(ClientRequest& request, uint8_t* cdb);
    StatusCode SetOptions(ClientRequest& request, uint8_t* cdb);

    // The pack name a SET SYSTEM_INFO field of 32 bytes asks for: at most 32 characters, ending at
    // the first zero, control characters (below 0x20 and 0x7F) dropped; `name` is terminated.
    static void PackNameFromField(uint8_t const* field, char (&name)[33]);

    // Whether a firmware image was completely written to the flash device since start; read by the
    // system manager's link-state handler on its own task.
    bool FirmwareInstalled() const { return mFirmwareInstalled; }
    // The firmware exchange's mark once a new image is stored; it stays until the next start.
    void markFirmwareInstalled() { mFirmwareInstalled = true; }

    // The CDB and payload of the request in hand, as the host sent them: lengths bound every read.
    struct RequestBytes {
        uint8_t* cdb = nullptr;
        uint32_t cdbLength = 0;
        uint8_t* payload = nullptr;
        uint32_t payloadLength = 0;  // the bytes the host sent (within the block)
    };
    // Only while ProcessMgmtReq runs (on "tMgmt"); empty otherwise.
    RequestBytes const& requestInHand() const { return mRequest; }

    // A block of "/mgmtpool" attached as the request's answer window, its first `recordBytes`
    // bytes cleared, the residual set to 512 minus that.
    uint8_t* answerBlock(ClientRequest& request, uint32_t recordBytes);
    // `blocks` blocks of "/mgmtpool" (at most the pool's 10) attached as the answer window of
    // blocks × 512 bytes, the residual set to all of it: the store of the blocks, which the window
    // owns. With 0 blocks no window is attached and null is answered.
    DataStore* answerBlocks(ClientRequest& request, uint32_t blocks);

    // How many LUNs the host is served (LUN 0 up to this, exclusive): the host request manager's
    // count, at most the CAT's 16.
    static uint32_t ServedLuns();

    // Posts the text to the system manager's event log, when it has one.
    static void PostEvent(std::string const& text);

    // Arms `timer` (made here) to call handler(argument) after `seconds`, then every `seconds`, on
    // a platform thread. Failures are traced only.
    void scheduleOperation(uint32_t seconds, void (*handler)(int), uint32_t argument, timer_t* timer);

    // The "eRebuild" handler: bit 0x8000 of the argument is whether a rebuild or relayout runs.
    static void doRebuild(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);

    // The pool, the formatting worker's status and the request delay.
    void Dump(std::ostream& out, bool verbose);
    // The request timings (all requests first), or, with `clear`, empties them.
    void PerfInfo(std::ostream& out, bool brief, bool clear);

    // ---- What the other layers and the reports read ----

    // Whether a rebuild or relayout runs, as the last "eRebuild" said.
    bool RelayoutInProgress() const { return mRelayoutInProgress; }
    // A standby asked for by the host, not yet acted on.
    bool StandbyRequested() const { return mStandbyRequested; }
    // Whether the diagnostics and the pass-through's answers are scrambled ("encryptdiag").
    bool EncryptDiag() const { return bEncryptDiag; }
    // The request timings: all requests, the status and the system pages.
    PerfAccumulator const& AllRequestTimings() const { return mAllRequestTimings; }
    PerfAccumulator const& StatusTimings() const { return mGetStatusTimings; }
    PerfAccumulator const& SystemTimings() const { return mGetSystemTimings; }
    // Whether a delayed operation (a reboot) has been scheduled.
    bool OperationScheduled() const { return mTimerId != nullptr; }
    // The multi-request exchanges' objects while they live (null otherwise).
    Diagnostics const* diagnostics() const { return mDiagnostics; }
    Firmware const* firmwareExchange() const { return mFirmware; }
    DebugProxy const* debugProxy() const { return mDebugProxy; }
    // The pause after every request, in seconds ("setRequestDelay").
    uint32_t RequestDelay() const { return requestDelay; }
    void SetRequestDelay(uint32_t seconds) { requestDelay = seconds; }
    // Minutes east of GMT, from SET SYSTEM_INFO.
    int16_t TimeZoneOffset() const { return mTimeZoneOffset; }

  private:
    static constexpr uint16_t kProtocolVersion = 11;

    HAManager();

    static int HostDispatcher();
    // Answers a request that cannot be served (not a valid management request) BadCommand.
    static bool refuseBroken(ClientRequest& request);

    static RequestBytes requestBytes(ClientRequest& request);
    bool cdbHas(uint32_t bytes) const { return mRequest.cdbLength >= bytes; }
    // The settings page's bytes: the payload when the CDB's transfer length (bytes 7-8) lies within
    // it and covers `pageBytes`; null otherwise.
    uint8_t* settingsPage(uint32_t pageBytes) const;

    // The page's record over such a block, after the page's entry trace, with the header for
    // `page` (defined with the pages).
    template <class Record>
    Record& startPage(ClientRequest& request, uint8_t page, char const* entry);
    // The builder's closing traces: "resId = " and the record in hexadecimal.
    void traceAnswer(ClientRequest& request, void const* record, size_t bytes) const;

    uint32_t statusWord() const;
    // Whether the slot holds a member whose loss would lose data.
    bool isCriticalSlot(unsigned short slot) const;
    uint32_t degradedZoneCount() const;

    // The delayed operation's call (one at a time: those scheduled do not return).
    static void runScheduled(timer_t timer, TASK_ARG self);

    // The system operations (HAManagerSystemOps.cpp). `payload` is the host's payload when it
    // holds at least the bytes the operation reads (checked by systemOperation).
    StatusCode formatKov();
    StatusCode setCapacityLeds(uint8_t const* payload);
    StatusCode setFlashConfig(std::string_view text);
    StatusCode setUsedCapacity(uint8_t const* payload);
    StatusCode formatFileSystem(uint8_t const* payload);
    StatusCode getFormatStatus(ClientRequest& request);
    StatusCode resizeLuns(uint8_t const* payload);
    StatusCode partitionFormat(uint8_t const* payload, uint32_t bytes);
    // Queues a formatting job for a served LUN (BadCommand for another) unless one runs
    // (InternalError then): the status set to 16, the name given, the message sent.
    StatusCode queueFormat(uint32_t lun, uint32_t partitionType, uint32_t formatType, uint8_t const* name);
    // The payload's text for SET_FLASHCONFIG: within the payload, up to its first zero.
    std::string_view payloadText() const;
    // UPLOAD_DIAGS, and the console pass-through of DO_KOV_LOCKEDDIAGS ("lockeddiags") and
    // RUN_KOV_COMMAND (the host's line, gated by "allowhostcommand").
    StatusCode uploadDiags(ClientRequest& request, uint8_t* cdb);
    StatusCode passThrough(ClientRequest& request, uint8_t* cdb, bool hostCommand);
    // The multi-request objects, made at their first request with the CDB's transaction id.
    Firmware& firmware();
    uint8_t transactionId() const;

    RequestBytes mRequest;  // only while ProcessMgmtReq runs
    void (*mScheduledHandler)(int) = nullptr;
    uint32_t mScheduledArgument = 0;

    std::atomic<bool> mRelayoutInProgress{false};
    std::atomic<bool> mStandbyRequested{false};
    // Set by the firmware exchange, read by the standby and the status page.
    std::atomic<bool> mFirmwareInstalled{false};
    bool bEncryptDiag = true;
    PerfAccumulator mGetStatusTimings;
    PerfAccumulator mGetSystemTimings;
    PerfAccumulator mAllRequestTimings;
    timer_t mTimerId = nullptr;
    Diagnostics* mDiagnostics = nullptr;
    Firmware* mFirmware = nullptr;
    DebugProxy* mDebugProxy = nullptr;
    std::atomic<uint32_t> requestDelay{0};  // seconds after every request ("setRequestDelay")
    int16_t mTimeZoneOffset = 0;            // minutes, from SET SYSTEM_INFO

    bool mInitialized = false;
    PerfAccumulator mGetCapacityTimings;
    PerfAccumulator mGetSlotTimings;
    PerfAccumulator mGetConfigTimings;
    PerfAccumulator mDiskPackTimings;
    TASK_ID mTaskId = 0;  // "tMgmt"
    std::atomic<bool> mDiskPackLoaded{false};
    int mRegisterFd = -1;
    LockObject mLock{"lHAMLock", 0};
    ZoneManager* mZoneManager;
    SharedMemoryPool* mPool = nullptr;  // "/mgmtpool"
    char mDefaultPackName[6] = {};      // "Tykel"
    uint32_t mDemoMode = 0;
    uint32_t mScaleFactor = 1;
};
