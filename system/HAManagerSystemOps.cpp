// The host application manager's system operations (vendor command 0xEA, function 0x10): shut
// down, clear, identify, take the capacity meter over, set flash keys, take the used figure over,
// format, resize the LUNs, go to standby, and the exchanges of several requests: firmware
// installation, diagnostics upload and console pass-through, which keep their state in their own
// objects. They run on "tMgmt"; what would end the process goes on a timer one second ahead so that
// the host has its answer first, and the formatting jobs go to the formatting worker's queue. Every
// payload byte read lies within what the host sent.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "cat/CATManager.h"
#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "platform/FrontPanel.h"
#include "platform/Io.h"
#include "platform/MessageQueues.h"
#include "platform/PanelButtons.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "system/AsyncWorker.h"
#include "system/DebugProxy.h"
#include "system/Diagnostics.h"
#include "system/Firmware.h"
#include "system/HAManager.h"
#include "system/HAManagerTraces.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"

namespace {

// The operation codes (CDB byte 3).
enum SystemOp : uint8_t {
    KOV_SYSOPID_SHUTDOWN_KOV = 0x01,
    KOV_SYSOPID_FORMAT_KOV = 0x02,
    KOV_SYSOPID_SHUTDOWN_KOV_2 = 0x03,
    KOV_SYSOPID_UPLOAD_DIAGS = 0x04,
    KOV_SYSOPID_CRASH_KOV = 0x05,
    KOV_SYSOPID_IDENTIFY_KOV = 0x06,
    KOV_SYSOPID_DO_KOV_LOCKEDDIAGS = 0x07,
    KOV_SYSOPID_SET_CAPACITY_LEDS = 0x08,
    KOV_SYSOPID_SET_FLASHCONFIG = 0x09,
    KOV_SYSOPID_RUN_KOV_COMMAND = 0x0A,
    KOV_SYSOPID_SET_USED_CAPACITY = 0x0B,
    KOV_SYSOPID_FORMAT_FILE_SYSTEM = 0x0C,
    KOV_SYSOPID_STANDBY_KOV = 0x0D,
    KOV_SYSOPID_GET_FORMAT_CMD_STATUS = 0x0E,
    KOV_SYSOPID_RESIZE_LUNS = 0x0F,
    KOV_SYSOPID_PARTITION_FORMAT_KOV = 0x10,
    KOV_SYSOPID_CLEAR_BAD_SHUTDOWN = 0x11,
    KOV_SYSOPID_INSTALL_FIRMWARE = 0x70,
    KOV_SYSOPID_GET_FIRMWARE_STATUS = 0x71,
    KOV_SYSOPID_NOTHING = 0x80,
};

// The name each operation's trace shows and the payload bytes it reads at the least.
struct OpInfo {
    uint8_t code;
    char const* name;
    uint32_t payloadBytes;
};
constexpr OpInfo kOps[] = {
    {KOV_SYSOPID_SHUTDOWN_KOV, "KOV_SYSOPID_SHUTDOWN_KOV", 0},
    {KOV_SYSOPID_FORMAT_KOV, "KOV_SYSOPID_FORMAT_KOV", 0},
    {KOV_SYSOPID_SHUTDOWN_KOV_2, "KOV_SYSOPID_SHUTDOWN_KOV", 0},
    {KOV_SYSOPID_UPLOAD_DIAGS, "KOV_SYSOPID_UPLOAD_DIAGS", 0},
    {KOV_SYSOPID_CRASH_KOV, "KOV_SYSOPID_CRASH_KOV", 0},
    {KOV_SYSOPID_IDENTIFY_KOV, "KOV_SYSOPID_IDENTIFY_KOV", 0},
    {KOV_SYSOPID_DO_KOV_LOCKEDDIAGS, "KOV_SYSOPID_DO_KOV_LOCKEDDIAGS", 0},
    {KOV_SYSOPID_SET_CAPACITY_LEDS, "KOV_SYSOPID_SET_CAPACITY_LEDS", 2},
    {KOV_SYSOPID_SET_FLASHCONFIG, "KOV_SYSOPID_SET_FLASHCONFIG", 1},
    {KOV_SYSOPID_RUN_KOV_COMMAND, "KOV_SYSOPID_RUN_KOV_COMMAND", 0},
    {KOV_SYSOPID_SET_USED_CAPACITY, "KOV_SYSOPID_SET_USED_CAPACITY", 12},
    {KOV_SYSOPID_FORMAT_FILE_SYSTEM, "KOV_SYSOPID_FORMAT_FILE_SYSTEM", 8},
    {KOV_SYSOPID_STANDBY_KOV, "KOV_SYSOPID_STANDBY_KOV", 0},
    {KOV_SYSOPID_GET_FORMAT_CMD_STATUS, "KOV_SYSOPID_GET_FORMAT_CMD_STATUS", 0},
    {KOV_SYSOPID_RESIZE_LUNS, "KOV_SYSOPID_RESIZE_LUNS", 4},
    {KOV_SYSOPID_PARTITION_FORMAT_KOV, "KOV_SYSOPID_PARTITION_FORMAT_KOV", 12},
    {KOV_SYSOPID_CLEAR_BAD_SHUTDOWN, "KOV_SYSOPID_CLEAR_BAD_SHUTDOWN", 0},
    {KOV_SYSOPID_INSTALL_FIRMWARE, "KOV_SYSOPID_INSTALL_FIRMWARE", 0},
    {KOV_SYSOPID_GET_FIRMWARE_STATUS, "KOV_SYSOPID_GET_FIRMWARE_STATUS", 0},
    {KOV_SYSOPID_NOTHING, "", 0},
};

constexpr char kFormatOnStartFile[] = "/VLT/FormatOnStart";
constexpr uint32_t kCapacityLedMask = 0x03FF0000;  // the ten LEDs of the bar, chosen
constexpr uint64_t kBlocksPerTiB = uint64_t(1) << 31;
constexpr uint32_t kMaxLunSizeTiB = 16;  // the largest LUN the CAT lays out
constexpr size_t kFlashConfigTraced = 32;
constexpr size_t kCapacityLedsTraced = 16;
constexpr size_t kLabelOffset = 12;

uint32_t be32(uint8_t const* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

uint64_t be64(uint8_t const* at) {
    return uint64_t(be32(at)) << 32 | be32(at + 4);
}

void traceBytes(uint8_t const* bytes, size_t count) {
    if (hamTracing(hostAppTraceVRBHData)) {
        hexDump(const_cast<unsigned char*>(bytes), count, hostAppTraceVRBHData);
    }
}

// ---- The system manager's reboots, in one place ----

[[noreturn]] void systemReboot(char const* reason) {
    SystemManager::GetInstance()->Reboot(reason);
}

// ---- Neighbours ----

// The front-panel button that confirms a configuration change from the host.
bool confirmButtonPressed() {
    int const fd = os::open("/KOV_REGISTER", O_RDWR);
    if (fd < 0) {
        return false;
    }
    uint32_t pressed = 0;
    if (os::ioctl(fd, kRegConfirmButton, &pressed) != 0) {
        pressed = 0;
    }
    os::close(fd);
    return pressed != 0;
}

// A change that clears the disks at the next start, or lets the host run commands, needs the button.
bool confirmedOnPanel() {
    if (confirmButtonPressed()) {
        return true;
    }
    hostAppTraceErrorFlow << "HAM: Error.  Button not pressed, FlashConfig change not effective."
                          << std::endl;
    return false;
}

// Creates the marker that makes the next start clear the disks; false, printed, when the flash
// refuses it: the reboot that follows would then clear nothing.
bool createFormatOnStart() {
    int const fd = os::open(kFormatOnStartFile, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        coutTrace << "KOV_SYSOPID_FORMAT_KOV: Creation of file /VLT/FormatOnStart failed" << std::endl;
        return false;
    }
    os::close(fd);
    return true;
}

// Takes the marker back when the step beside it failed, so that no later start clears the disks
// for a request that was refused.
void removeFormatOnStart() {
    if (os::unlink(kFormatOnStartFile) != 0) {
        hostAppTraceErrorFlow << "HAM: the marker " << kFormatOnStartFile
                              << " could not be taken back: the next start clears the disks" << std::endl;
    }
}

// A failed store is traced; the key keeps its old value.
StatusCode setFlash(char const* key, uint32_t value) {
    StatusCode const status = FlashConfigData::GetInstance()->SetValueUint32(key, value);
    if (status != StatusCode::Success) {
        hostAppTraceErrorFlow << "HAM: Error storing FlashConfig key " << key << ": " << status << std::endl;
    }
    return status;
}

}  // namespace

// ---- Dispatch ----

StatusCode HAManager::systemOperation(ClientRequest& request, uint8_t* cdb) {
    request.mResidual = 0;
    if (!cdbHas(4)) {
        return StatusCode::BadCommand;
    }
    uint8_t const code = cdb[3];
    OpInfo const* const op =
        std::find_if(std::begin(kOps), std::end(kOps), [&](OpInfo const& o) { return o.code == code; });
    if (op == std::end(kOps)) {
        hostAppTraceErrorFlow << "HAM: unknown system operation 0x" << std::hex << unsigned(code) << std::dec
                              << std::endl;
        return StatusCode::UnknownScsiRequest;
    }
    if (op->name[0] != '\0' && hamTracing(hostAppTraceVRBMFlow)) {
        hostAppTraceVRBMFlow << op->name << std::endl;
    }
    if (op->payloadBytes != 0 && (mRequest.payload == nullptr || mRequest.payloadLength < op->payloadBytes)) {
        hostAppTraceErrorFlow << "HAM: " << op->name << " needs " << op->payloadBytes
                              << " payload bytes, the host sent " << mRequest.payloadLength << std::endl;
        return StatusCode::BadCommand;
    }
    uint8_t const* const payload = mRequest.payload;
    switch (code) {
        case KOV_SYSOPID_SHUTDOWN_KOV:
        case KOV_SYSOPID_SHUTDOWN_KOV_2:
            scheduleOperation(1, Reboot, 0, &mTimerId);
            return StatusCode::Success;
        case KOV_SYSOPID_FORMAT_KOV:
            return formatKov();
        case KOV_SYSOPID_IDENTIFY_KOV:
            if (MSG_Q_ID const queue = SystemPolicy::GetInstance()->Queue(); queue != nullptr) {
                SPMM_MSG_t const message{IDENTIFYKOV, 1};
                msgQSend(queue, reinterpret_cast<char const*>(&message), sizeof message, NO_WAIT,
                         MSG_PRI_NORMAL);
            }
            return StatusCode::Success;
        case KOV_SYSOPID_SET_CAPACITY_LEDS:
            return setCapacityLeds(payload);
        case KOV_SYSOPID_SET_FLASHCONFIG:
            return setFlashConfig(payloadText());
        case KOV_SYSOPID_SET_USED_CAPACITY:
            return setUsedCapacity(payload);
        case KOV_SYSOPID_FORMAT_FILE_SYSTEM:
            return formatFileSystem(payload);
        case KOV_SYSOPID_STANDBY_KOV:
            hostAppTraceAllInfo << "HAM:  Host requested to suspend KOV." << std::endl;
            mStandbyRequested = true;
            return StatusCode::Success;
        case KOV_SYSOPID_GET_FORMAT_CMD_STATUS:
            return getFormatStatus(request);
        case KOV_SYSOPID_RESIZE_LUNS:
            return resizeLuns(payload);
        case KOV_SYSOPID_PARTITION_FORMAT_KOV:
            return partitionFormat(payload, mRequest.payloadLength);
        case KOV_SYSOPID_CLEAR_BAD_SHUTDOWN:
            SystemManager::GetInstance()->markCleanShutdown(true);
            return StatusCode::Success;
        case KOV_SYSOPID_UPLOAD_DIAGS:
            return uploadDiags(request, cdb);
        case KOV_SYSOPID_DO_KOV_LOCKEDDIAGS:
            return passThrough(request, cdb, false);
        case KOV_SYSOPID_RUN_KOV_COMMAND:
            return passThrough(request, cdb, true);
        case KOV_SYSOPID_INSTALL_FIRMWARE:
            return firmware().installFirmware(request, cdb);
        case KOV_SYSOPID_GET_FIRMWARE_STATUS:
            return firmware().getFirmwareStatus(request, cdb);
        default:  // CRASH and 0x80: the trace only
            return StatusCode::Success;
    }
}

// ---- The exchanges of several requests ----

uint8_t HAManager::transactionId() const {
    return cdbHas(6) ? mRequest.cdb[5] : 0;
}

Firmware& HAManager::firmware() {
    if (mFirmware == nullptr) {
        mFirmware = new Firmware(*this, transactionId());
    }
    return *mFirmware;
}

StatusCode HAManager::uploadDiags(ClientRequest& request, uint8_t* cdb) {
    if (mDiagnostics == nullptr) {
        mDiagnostics = new Diagnostics(*this, transactionId());
    }
    return mDiagnostics->uploadDiagnostics(request, cdb);
}

// A proxy that exists carries its exchange on, whichever of the two codes asks; a new one sends its
// command first. The host's own line runs only while "allowhostcommand" allows it (set with the
// panel's button) and only as one printable console line, which the event log records.
StatusCode HAManager::passThrough(ClientRequest& request, uint8_t* cdb, bool hostCommand) {
    char const* const done =
        hostCommand ? "HAM: KOV_SYSOPID_RUN_KOV_COMMAND done." : "HAM: KOV_SYSOPID_DO_KOV_LOCKEDDIAGS done.";
    std::ostream& told = hostCommand ? static_cast<std::ostream&>(hostAppTraceVRBHFlow) : coutTrace;
    if (hostCommand) {
        uint32_t allowed = 0;
        // the host command stays refused when the key cannot be read
        (void)FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::AllowHostCommand, allowed);
        if (allowed == 0) {
            hostAppTraceErrorFlow << "HAM: Error: Host command not allowed." << std::endl;
            return StatusCode::InternalError;
        }
    }
    if (mDebugProxy == nullptr) {
        std::string line = "lockeddiags";
        if (hostCommand && !DebugProxy::CommandLine(mRequest.payload, mRequest.payloadLength, line)) {
            hostAppTraceErrorFlow << "HAM: the host command is not one printable line of at most "
                                  << DebugProxy::kMaxCommandLine << " characters" << std::endl;
            return StatusCode::BadCommand;
        }
        mDebugProxy = new DebugProxy(*this);
        told << "HAM: new DebugProxy." << std::endl;
        if (mDebugProxy->Init(hostCommand ? DebugProxy::kModeToTrace : DebugProxy::kModeToHost) !=
            StatusCode::Success) {
            told << "Failed to init DebugProxy." << std::endl;
            return StatusCode::InitFailed;  // the next request finds it and removes it
        }
        mDebugProxy->sendRequest(line);
        if (hostCommand) {
            PostEvent("HAM: host command " + line);
        }
    }
    StatusCode const result = mDebugProxy->passData(request, cdb);
    if (result != StatusCode::Success) {
        hostAppTraceErrorFlow << "HAM: DebugProxy::passData error!" << std::endl;
        request.mDataWindow.clear();  // a failure carries no data
        request.mResidual = 0;
    }
    hostAppTraceVRBMFlow << "Out of passData, bDoneFlag = " << mDebugProxy->bDoneFlag << std::endl;
    if (mDebugProxy->bDoneFlag || result != StatusCode::Success) {
        delete mDebugProxy;
        mDebugProxy = nullptr;
        if (hostCommand) {
            hostAppTraceVRBMFlow << "HAM: delete DebugProxy." << std::endl;
        }
        hostAppTraceVRBMFlow << done << "\n" << std::string(41, '-') << std::endl;
    }
    return result;
}

// ---- The delayed reboots ----

void HAManager::Reboot(int) {
    coutTrace << "HAManager::Reboot called." << std::endl;
    // The host was told its writes were done: the array quiesces (transport off, staged writes
    // drained, journal flushed, state saved from standby) before the process ends.
    SystemManager::GetInstance()->safeReboot();
}

void HAManager::ClearDiskReboot(int) {
    systemReboot("Software initiated cleardisk");
}

// ---- The operations ----

// Every key goes back to its default and, with a disk present, the next start clears the disks.
// Both wipe the array's setup with no confirmation from the host, so the panel's button must
// confirm it; without it nothing changes.
// The marker is made before the keys go, and taken back when they cannot: a FORMAT answered as a
// failure has changed nothing, and none answered Success leaves either half undone.
StatusCode HAManager::formatKov() {
    if (!confirmedOnPanel()) {
        return StatusCode::InternalError;
    }
    bool const disks = !DiskManager::GetInstance()->GetDiskWWNMap().empty();
    if (disks && !createFormatOnStart()) {
        return StatusCode::InternalError;
    }
    if (StatusCode const deleted = FlashConfigData::GetInstance()->DeleteConfigFile();
        deleted != StatusCode::Success) {
        hostAppTraceErrorFlow << "KOV_SYSOPID_FORMAT_KOV: the flash configuration was not deleted: "
                              << deleted << std::endl;
        if (disks) {
            removeFormatOnStart();
        }
        return StatusCode::InternalError;
    }
    if (!disks) {
        hostAppTraceAllInfo << "KOV_SYSOPID_FORMAT_KOV: no disks, just clearing flash." << std::endl;
        scheduleOperation(1, Reboot, 0, &mTimerId);
        return StatusCode::Success;
    }
    scheduleOperation(1, ClearDiskReboot, 0, &mTimerId);
    return StatusCode::Success;
}

StatusCode HAManager::setCapacityLeds(uint8_t const* payload) {
    traceBytes(payload, std::min<size_t>(kCapacityLedsTraced, mRequest.payloadLength));
    uint32_t const value = kCapacityLedMask + (uint32_t(payload[0]) << 8 | payload[1]);
    hostAppTraceVRBLFlow << "Setting LEDs to: " << std::hex << value << std::dec << std::endl;
    DiskUtilizationDaemon::GetInstance()->StopManagingCapacityLEDs();
    os::ioctl(mRegisterFd, kRegBarLeds, intptr_t(value));
    return StatusCode::Success;
}

std::string_view HAManager::payloadText() const {
    if (mRequest.payload == nullptr) {
        return {};
    }
    auto const* const text = reinterpret_cast<char const*>(mRequest.payload);
    return std::string_view(text, strnlen(text, mRequest.payloadLength));
}

HAManager::ConfigValue HAManager::FindConfigValue(std::string_view text, char const* key, uint32_t& value) {
    size_t at = text.find(key);
    if (at == std::string_view::npos) {
        return ConfigValue::Absent;
    }
    at += std::strlen(key);
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    uint64_t number = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        number = number * 10 + uint64_t(text[at] - '0');
        if (number > UINT32_MAX) {
            return ConfigValue::Unreadable;
        }
    }
    if (digits == 0) {
        return ConfigValue::Unreadable;
    }
    value = uint32_t(number);
    return ConfigValue::Read;
}

StatusCode HAManager::setFlashConfig(std::string_view text) {
    traceBytes(reinterpret_cast<uint8_t const*>(mRequest.payload),
               std::min<size_t>(kFlashConfigTraced, mRequest.payloadLength));
    StatusCode result = StatusCode::Success;
    uint32_t value = 0;

    if (ConfigValue const allow = FindConfigValue(text, FlashConfigData::AllowHostCommand, value);
        allow == ConfigValue::Unreadable) {
        hostAppTraceErrorFlow << "HAM: Error reading FlashConfig value." << std::endl;
        result = StatusCode::InternalError;
    } else if (allow == ConfigValue::Read) {
        hostAppTraceVRBLFlow << "FlashConfig: key=" << FlashConfigData::AllowHostCommand << " value=" << value
                             << std::endl;
        if (confirmedOnPanel()) {
            hostAppTraceVRBLFlow << "Setting AllowHostCommand to: " << value << std::endl;
            if (setFlash(FlashConfigData::AllowHostCommand, value) != StatusCode::Success) {
                result = StatusCode::InternalError;
            }
        } else {
            result = StatusCode::InternalError;
        }
    }

    value = 0;
    if (ConfigValue const demo = FindConfigValue(text, FlashConfigData::DemoMode, value);
        demo != ConfigValue::Absent) {
        if (demo == ConfigValue::Unreadable || value > 1) {
            hostAppTraceErrorFlow << "Wrong DemoMode value: " << (demo == ConfigValue::Read ? value : 0)
                                  << std::endl;
            return StatusCode::InternalError;  // nothing of it was stored
        }
        hostAppTraceVRBLFlow << "Setting DemoMode to: " << value << std::endl;
        StatusCode stored = setFlash(FlashConfigData::DemoMode, value);
        if (value == 1) {
            uint32_t scale = 300;
            if (FindConfigValue(text, FlashConfigData::ScaleFactor, scale) != ConfigValue::Read) {
                scale = 300;
            }
            hostAppTraceVRBLFlow << "Setting ScaleFactor to: " << scale << std::endl;
            stored = firstFailure(stored, setFlash(FlashConfigData::ScaleFactor, scale));
        } else {
            stored = firstFailure(stored, setFlash(FlashConfigData::ScaleFactor, 1));
            stored = firstFailure(stored, setFlash(FlashConfigData::ClearDisk, 0));
        }
        if (stored != StatusCode::Success) {
            result = StatusCode::InternalError;
        }
    }

    value = 0;
    if (ConfigValue const encrypt = FindConfigValue(text, FlashConfigData::EncryptDiag, value);
        encrypt != ConfigValue::Absent) {
        if (encrypt == ConfigValue::Read && value <= 1) {
            hostAppTraceVRBLFlow << "Setting EncryptDiag to: " << value << std::endl;
            if (setFlash(FlashConfigData::EncryptDiag, value) != StatusCode::Success) {
                result = StatusCode::InternalError;  // applied all the same, until the next start
            }
            bEncryptDiag = value != 0;
        } else {
            hostAppTraceErrorFlow << "Wrong encryptDiag value: " << (encrypt == ConfigValue::Read ? value : 0)
                                  << std::endl;
            result = StatusCode::InternalError;
        }
    }
    return result;
}

StatusCode HAManager::setUsedCapacity(uint8_t const* payload) {
    uint64_t const used = be64(payload);
    hostAppTraceVRBLFlow << "HAM: UsedCapacityHost = " << used
                         << ", NumPartitionsHost = " << be32(payload + 8)
                         << ", numPartitionsInternal = " << PartitionManager::GetInstance().GetNumPartitions()
                         << std::endl;
    // No host uses more than 16 LUNs of 16 TiB can hold; a larger figure (near 2^64 it would round
    // to a few clusters) is refused and the daemon keeps its own.
    constexpr uint64_t kMostBytesServed =
        uint64_t(CATManager::MaxLunSupported) * kMaxLunSizeTiB * kBlocksPerTiB * 512;
    if (used > kMostBytesServed) {
        hostAppTraceErrorFlow << "HAM: a used capacity of " << used << " bytes is more than any LUNs hold"
                              << std::endl;
        return StatusCode::BadCommand;
    }
    unsigned const ntfs = FilesystemManager::GetNumNtfsVolumes();
    unsigned const hfs = FilesystemManager::GetNumHfsPlusVolumes();
    hostAppTraceVRBLFlow << "HAM:  Check volumes. numVolumesNTFS = " << ntfs << ", numVolumesHFS = " << hfs
                         << std::endl;
    if (ntfs != 0 && hfs != 0) {
        hostAppTraceErrorFlow
            << "HAM: NTFS and HFS co-exists.  Reject request to use host view of used capacity." << std::endl;
        return StatusCode::InternalError;
    }
    hostAppTraceVRBLFlow << "HAM: Use host view of used capacity." << std::endl;
    DiskUtilizationDaemon* const dud = DiskUtilizationDaemon::GetInstance();
    dud->SetUsedCapacityHost(used);
    dud->WakeDUD();
    return StatusCode::Success;
}

StatusCode HAManager::formatFileSystem(uint8_t const* payload) {
    uint32_t const formatType = be32(payload);
    uint32_t const lun = be32(payload + 4);
    hostAppTraceVRBLFlow << "HAM: formatType = " << formatType << ", lun = " << lun << std::endl;
    if (formatType != AsyncWorker::kFormatFat32) {
        hostAppTraceErrorFlow << "HAM: unsuported formatType " << formatType << std::endl;
        return StatusCode::FunctionNotImplemented;
    }
    uint8_t name[AsyncWorker::kVolumeNameBytes] = "Volname";
    return queueFormat(lun, AsyncWorker::kPartitionMbr, AsyncWorker::kFormatFat32, name);
}

// The label is the text from byte 12, read within its 128 bytes and what the host sent, zero-filled.
StatusCode HAManager::partitionFormat(uint8_t const* payload, uint32_t bytes) {
    uint32_t const lun = be32(payload);
    uint32_t const partitionType = be32(payload + 4);
    uint32_t const formatType = be32(payload + 8);
    uint8_t name[AsyncWorker::kVolumeNameBytes] = {};
    std::memcpy(name, payload + kLabelOffset, std::min<size_t>(sizeof name, bytes - kLabelOffset));
    size_t const labelLength = strnlen(reinterpret_cast<char const*>(name), sizeof name);
    hostAppTraceVRBLFlow << "HAM: lun = " << lun << ", partitionType = " << partitionType
                         << ", formatType = " << formatType
                         << ", Label = " << std::string_view(reinterpret_cast<char const*>(name), labelLength)
                         << std::endl;
    if (partitionType == AsyncWorker::kPartitionMbr && formatType == AsyncWorker::kFormatFat32) {
        return queueFormat(lun, AsyncWorker::kPartitionMbr, AsyncWorker::kFormatFat32, name);
    }
    if (partitionType == AsyncWorker::kPartitionGpt) {
        return queueFormat(lun, AsyncWorker::kPartitionGpt, formatType, name);
    }
    hostAppTraceErrorFlow << "HAM: unsuported formatType " << formatType << std::endl;
    return StatusCode::FunctionNotImplemented;
}

// A job that cannot be queued is refused and the status put back: left at 16, it would refuse
// every later format until the next start.
StatusCode HAManager::queueFormat(uint32_t lun, uint32_t partitionType, uint32_t formatType,
                                  uint8_t const* name) {
    // The formatting task writes through the host path, whose tables hold only the LUNs served:
    // any other LUN is the host's mistake, refused before a job exists.
    if (uint32_t const served = ServedLuns(); lun >= served) {
        hostAppTraceErrorFlow << "HAM: lun " << lun << " is not served, the host has " << served << " LUNs"
                              << std::endl;
        return StatusCode::BadCommand;
    }
    AsyncWorker* const worker = AsyncWorker::GetInstance();
    int status = 0;
    worker->GetFormatCommandStatus(status);
    if (status == AsyncWorker::kStatusRunning) {
        hostAppTraceErrorFlow << "HAM: format fat32 process is ongoing." << std::endl;
        return StatusCode::InternalError;
    }
    worker->SetFormatCommandStatus(AsyncWorker::kStatusRunning);
    worker->SetVolumeName(name);
    ASYNC_WORKER_MSG_t message{};
    message.job = AsyncWorker::kFormatJob;
    message.param1 = lun;
    message.param2 = partitionType;
    message.param3 = formatType;
    if (!worker->Send(message)) {
        hostAppTraceErrorFlow << "HAM: the formatting worker's queue did not take the job" << std::endl;
        worker->SetFormatCommandStatus(status);
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

uint32_t HAManager::ServedLuns() {
    // The count comes from the pack's own record: never more than the CAT has tables for.
    return std::min<uint32_t>(uint32_t(HRManager::GetInstance()->maxLun()) + 1, CATManager::MaxLunSupported);
}

StatusCode HAManager::getFormatStatus(ClientRequest& request) {
    int status = 0;
    AsyncWorker::GetInstance()->GetFormatCommandStatus(status);
    uint8_t* const block = answerBlock(request, 4);
    uint32_t const word = uint32_t(status);
    uint8_t const bytes[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
    std::memcpy(block, bytes, sizeof bytes);
    uint32_t stored = 0;
    std::memcpy(&stored, bytes, sizeof stored);
    hostAppTraceVRBLFlow << "HAM: KOV_SYSOPID_GET_FORMAT_CMD_STATUS returns " << status << ", htonl "
                         << stored << std::endl;
    return StatusCode::Success;
}

// A size other than the pack's clears the disks at the next start, so it needs the panel's
// button; the flash value alone, or no change, does not.
StatusCode HAManager::resizeLuns(uint8_t const* payload) {
    uint32_t const requested = be32(payload);
    hostAppTraceVRBLFlow << "New LUN size : " << requested << std::endl;
    // The CAT lays out 1 to 16 TiB: any other size would never match the pack, so each request
    // would clear the disks again for a size it cannot have.
    if (requested == 0 || requested > kMaxLunSizeTiB) {
        hostAppTraceErrorFlow << "HAM: a LUN size of " << requested << "TiB is not one of 1 to "
                              << kMaxLunSizeTiB << "TiB" << std::endl;
        return StatusCode::BadCommand;
    }
    uint32_t stored = 0;
    // 0 when absent
    (void)FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::MaxLunSize, stored);
    uint64_t const current = (SystemDrivePackInfo.mMaxLBA + kBlocksPerTiB - 1) / kBlocksPerTiB;
    std::ostringstream line;
    if (stored == requested && current == requested) {
        line << "HostAppManager: resize LUNs from " << stored << "TiB to " << requested
             << "TiB ignored because no change was required!";
        PostEvent(line.str());
        return StatusCode::Success;
    }
    if (current != requested) {
        if (!confirmedOnPanel()) {
            return StatusCode::InternalError;
        }
        // Without the marker the reboot would clear nothing; without the new size stored the next
        // start would clear the disks for the old one. Either refused, neither stands.
        if (!createFormatOnStart()) {
            return StatusCode::InternalError;
        }
        if (StatusCode const status = setFlash(FlashConfigData::MaxLunSize, requested);
            status != StatusCode::Success) {
            removeFormatOnStart();
            return status;
        }
        line << "HostAppManager: resizing LUNs from " << stored << "TiB to " << requested
             << "TiB and rebooting!";
        PostEvent(line.str());
        scheduleOperation(1, Reboot, 0, &mTimerId);
        return StatusCode::Success;
    }
    if (StatusCode const status = setFlash(FlashConfigData::MaxLunSize, requested);
        status != StatusCode::Success) {
        return status;
    }
    line << "HostAppManager:: resize LUNs to " << current << "TiB: Flash value updated from " << stored
         << " TiB, but no reboot needed as diskpack correct!";
    PostEvent(line.str());
    return StatusCode::Success;
}
