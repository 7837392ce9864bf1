// The information pages (MODE SENSE) of the host application manager: one builder per page, each
// filling its record (system/HAManagerPages.h) in a block of "/mgmtpool" on "tMgmt". They read the
// other managers' words without those managers' locks; a value may change between two reads.
#include <algorithm>
#include <cstring>

#include "disk/DiskIdentifier.h"
#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "disk/SataDriverCalls.h"
#include "diskpack/DiskPackManager.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "platform/Clock.h"
#include "platform/Syscalls.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "system/HAManager.h"
#include "system/HAManagerPages.h"
#include "system/HAManagerTraces.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/DrivePackInfo.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneManager.h"

using namespace mgmt;

namespace {

constexpr uint8_t kSlots = 4;
constexpr uint8_t kMaxLuns = 16;
constexpr uint8_t kNoMemberBit = 0x80;
constexpr uint8_t kMissingMemberFlag = 0x10;

// This build's version, as FIRMWARE_INFO reports it.
constexpr uint8_t kFirmwareMajor = 1;
constexpr uint8_t kFirmwareMinor = 252;
constexpr uint16_t kFirmwareBuild = 21110;
constexpr char kFirmwareExtra[] = "1.3.5";
constexpr char kFirmwarePlatform[] = "ArmMarvell      ";

void entryTrace(char const* text) {
    if (text != nullptr && hamTracing(hostAppTraceVRBHFlow)) {
        hostAppTraceVRBHFlow << text << std::endl;
    }
}

uint32_t flashValue(char const* key, uint32_t otherwise) {
    (void)FlashConfigData::GetInstance()->GetValueUint32(key, otherwise);  // unchanged unless read
    return otherwise;
}

// Copies a text into a zero-padded field, cut at the field's end (no terminator then).
template <size_t N>
void copyField(char (&field)[N], char const* text) {
    std::memcpy(field, text, strnlen(text, N));
}

// The partition manager's scheme as the host application numbers it: 0 none, 1 MBR, 2 APM, 3 GPT.
uint8_t schemeCode(PartitionScheme scheme) {
    switch (scheme) {
        case PartitionScheme_Mpt:
            return 1;
        case PartitionScheme_Apm:
            return 2;
        case PartitionScheme_Gpt:
            return 3;
        default:
            return 0;
    }
}

// The file system that outnumbers the others together, over the whole array: 2 NTFS, 4 HFS+,
// 8 ext2, 0 FAT32; 1 when none does (no volumes included).
uint8_t fileSystemCode() {
    unsigned const n = FilesystemManager::GetNumNtfsVolumes();
    unsigned const h = FilesystemManager::GetNumHfsPlusVolumes();
    unsigned const e = FilesystemManager::GetNumExt2Volumes();
    unsigned const f = FilesystemManager::GetNumFat32Volumes();
    if (n > h + e + f) {
        return 2;
    }
    if (h > n + e + f) {
        return 4;
    }
    if (e > n + h + f) {
        return 8;
    }
    if (f > n + h + e) {
        return 0;
    }
    return 1;
}

uint8_t lunCount() {
    return uint8_t(HRManager::GetInstance()->maxLun() + 1);
}

}  // namespace

template <class Record>
Record& HAManager::startPage(ClientRequest& request, uint8_t page, char const* entry) {
    entryTrace(entry);
    Record& record = *new (answerBlock(request, sizeof(Record))) Record{};
    record.header = header<Record>(page);
    return record;
}

StatusCode HAManager::GetConfigInfo(ClientRequest& request, uint8_t*) {
    ConfigInfo& page = startPage<ConfigInfo>(request, CONFIG_INFO, "GetConfigInfo");
    page.slots = kSlots;
    uint32_t platform = 0;
    if (os::syscall(sysno::kPlatformIndex, &platform) != 0) {
        coutTrace << "HAM: GetConfigInfo could not get our platform as syscall failed" << std::endl;
        return StatusCode::BadCommand;
    }
    page.platform = uint8_t(platform);
    page.maxLuns = kMaxLuns;
    if (mDiskPackLoaded && SystemDrivePackInfo.mMaxLBASet) {
        page.maxLba = SystemDrivePackInfo.mMaxLBA;
    }
    page.demoMode = flashValue("demomode", 0);
    page.scaleFactor = flashValue("scalefactor", 1);
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::GetCapacityInfo(ClientRequest& request, uint8_t*) {
    CapacityInfo& page = startPage<CapacityInfo>(request, CAPACITY_INFO, "GetCapacityInfo entered!");
    if (mDiskPackLoaded) {
        uint64_t free = 0, used = 0, unprotected = 0;
        // Its answer is not looked at: the figures it set, or zeros.
        (void)DiskUtilizationDaemon::GetInstance()->GetArrayCapacityInfo(free, used, unprotected);
        page.freeBytes = free;
        page.usedBytes = used;
        page.totalBytes = free + used;
        page.unprotectedBytes = unprotected;
    }
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::GetSlotInfo(ClientRequest& request, uint8_t*) {
    SlotInfo& page = startPage<SlotInfo>(request, SLOT_INFO, "Enter GetSlotInfo");
    page.slots = kSlots;
    uint8_t colors[kSlots] = {};
    SystemPolicy::GetInstance()->GetSlotLEDColors(colors);
    DiskManager* const disks = DiskManager::GetInstance();
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        SlotRecord& record = page.slot[slot];
        record.length = uint16_t(sizeof(SlotRecord) - 2);
        record.slot = uint8_t(slot);
        record.color = colors[slot];
        bool const present = disks->DriveIsPresent(slot);
        unsigned short ld = 0;
        bool const marked =
            mDiskPackLoaded ? DiskPackManager::GetInstance()->getLdNum(slot, ld) == StatusCode::DiskNotPresent
                            : !present;
        if (marked) {
            record.color |= kNoMemberBit;
        }
        if (!present) {
            continue;
        }
        record.capacityBytes = disks->GetDriveCapacity(slot) * 512;
        if (DiskIdentifier const* identity = disks->GetDiskWWN(slot); identity != nullptr) {
            copyField(record.model, identity->GetModelString());
            copyField(record.model16, identity->GetModelString());
        }
        unsigned short errors = 0;
        (void)ErrorPolicy::GetInstance()->GetErrorCount(slot, errors);  // 0 for a slot with no tracker
        record.errorCount = errors;
        record.temperature = disks->GetCachedTemperature(slot);
    }
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::GetLunInfo(ClientRequest& request, uint8_t*) {
    LunInfo& page = startPage<LunInfo>(request, LUN_INFO, "Enter GetLunInfo\n");
    page.luns = lunCount();
    if (mDiskPackLoaded) {
        uint64_t free = 0, used = 0, unprotected = 0;
        // As in GetCapacityInfo: the figures it set, or zeros.
        (void)DiskUtilizationDaemon::GetInstance()->GetArrayCapacityInfo(free, used, unprotected);
        LunRecord& record = page.lun[0];
        record.length = uint16_t(sizeof(LunRecord) - 2);
        record.lun = 0;
        record.capacityBytes = free + used;
        record.usedBytes = used;
    }
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::GetLunInfo2(ClientRequest& request, uint8_t*) {
    LunInfo2& page = startPage<LunInfo2>(request, LUN_INFO, "Enter GetLunInfo2\n");
    // Page 0x04's header and residual: the host takes the first 157 bytes (LUNs 0 to 7).
    page.header = header<LunInfo>(LUN_INFO);
    request.mResidual = kAnswerBytes - sizeof(LunInfo);
    page.luns = lunCount();
    if (mDiskPackLoaded) {
        uint8_t const fileSystem = fileSystemCode();
        PartitionManager& partitions = PartitionManager::GetInstance();
        // Every LUN carries the pack's highest LBA.
        uint64_t const maxLba = SystemDrivePackInfo.mMaxLBASet ? SystemDrivePackInfo.mMaxLBA : 0;
        for (uint8_t lun = 0; lun < kMaxLuns; ++lun) {
            LunRecord2& record = page.lun[lun];
            record.length = uint16_t(sizeof(LunRecord2) - 2);
            record.lun = lun;
            record.capacityBytes = (maxLba + 1) * 512;
            record.scheme = schemeCode(partitions.GetPartitionScheme(lun));
            record.partitions = uint8_t(partitions.GetNumPartitions(lun));
            record.filesystem = fileSystem;
        }
    }
    traceAnswer(request, &page, sizeof(LunInfo));
    return StatusCode::Success;
}

StatusCode HAManager::GetSystemInfo(ClientRequest& request, uint8_t*) {
    SystemInfo& page = startPage<SystemInfo>(request, SYSTEM_INFO, "GetSystemInfo");
    page.time = uint32_t(os::time(nullptr));
    page.constant8 = 8;
    page.constant0 = 0;
    if (DiskPackManager::GetInstance()->getDiskPackName(page.name, sizeof page.name) != StatusCode::Success) {
        std::memset(page.name, 0, sizeof page.name);
        std::memcpy(page.name, mDefaultPackName, sizeof mDefaultPackName);
    }
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::GetProtocolVersion(ClientRequest& request, uint8_t*) {
    ProtocolVersion& page = startPage<ProtocolVersion>(request, PROTOCOL_VERSION, "GetProtocolVersion");
    page.version = kProtocolVersion;
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::GetFirmwareInfo(ClientRequest& request, uint8_t*) {
    FirmwareInfo& page = startPage<FirmwareInfo>(request, FIRMWARE_INFO, "GetFirmwareInfo");
    page.major = kFirmwareMajor;
    page.minor = kFirmwareMinor;
    page.build = kFirmwareBuild;
    page.formatMajor = 14;
    page.formatMinor = 6;
    copyField(page.buildDate, SystemManager::GetInstance()->buildDate().c_str());
    std::memcpy(page.platform, kFirmwarePlatform, sizeof page.platform);
    copyField(page.extra, kFirmwareExtra);
    page.capabilities = 0x00002FFF;
    page.demoMode = mDemoMode;
    page.scaleFactor = mScaleFactor;
    if (hamTracing(hostAppTraceVRBHFlow)) {
        hostAppTraceVRBHFlow << "  Major: " << unsigned(kFirmwareMajor) << ", Minor "
                             << unsigned(kFirmwareMinor) << ", Build: " << kFirmwareBuild
                             << " Length of extra info: " << std::strlen(kFirmwareExtra) << std::endl;
    }
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

uint32_t HAManager::statusWord() const {
    uint32_t const loadState = DiskPackManager::GetInstance()->NotLoadedReason();
    uint32_t const watermarks = DiskUtilizationDaemon::GetInstance()->WatermarkStatus();
    uint32_t word = 0;
    struct Bit {
        bool set;
        uint32_t bit;
    } const bits[] = {
        {loadState == DiskPackManager::kMetadataBad, kStatusLoadFailed},
        {!SystemManager::GetInstance()->cleanShutdown(), kStatusBadShutdown},
        {!mZoneManager->zoneCounts().VStripeZones(), kStatusNoVStripe},
        {mFirmwareInstalled, kStatusFirmwareInstalled},
        {loadState == DiskPackManager::kUnknownMetadataVersion, kStatusUnknownMetadata},
        {loadState == DiskPackManager::kConflictingPacks, kStatusConflictingPacks},
        {mRelayoutInProgress, kStatusRelayout},
        {(watermarks & WATERMARK_STATUS_BAD) != 0, kStatusNoRedundancy},
        {loadState >= DiskPackManager::kCriticalDisksMissing &&
             loadState <= DiskPackManager::kTooManyDisksMissing,
         kStatusNotViable},
        {SystemPolicy::GetInstance()->AnyBadSlots(), kStatusBadSlot},
        {loadState == DiskPackManager::kNoSpecificError, kStatusNoPack},
        {(watermarks & WATERMARK_STATUS_LOW) != 0, kStatusYellow},
        {(watermarks & WATERMARK_STATUS_HIGH) != 0, kStatusRed},
    };
    for (Bit const& b : bits) {
        word |= b.set ? b.bit : 0;
    }
    return word;
}

// While a rebuild or relayout runs: the degraded zones, and with two disks or more available the
// self-mirrored ones too.
uint32_t HAManager::degradedZoneCount() const {
    if (!mRelayoutInProgress) {
        return 0;
    }
    unsigned long degraded = 0, selfMirrored = 0;
    IOTracker transaction(IOTracker::ReadOnly);
    if (mZoneManager->zoneCounts().GetDegradedSelfMirroredCount(degraded, selfMirrored, transaction) !=
        StatusCode::Success) {
        degraded = selfMirrored = 0;
    }
    if (DiskPackManager::GetInstance()->getNumberOfAvailableDisks() < 2) {
        return uint32_t(degraded);
    }
    return uint32_t(degraded + selfMirrored);
}

StatusCode HAManager::GetStatusInfo(ClientRequest& request, uint8_t*) {
    StatusInfo& page = startPage<StatusInfo>(request, STATUS_INFO, "Enter GetStatusInfo");
    uint32_t const word = statusWord();
    uint32_t const loadState = DiskPackManager::GetInstance()->NotLoadedReason();
    page.status = word;
    page.degradedZones = degradedZoneCount();
    page.loadState = loadState;
    if (hamTracing(hostAppTraceVRBHFlow)) {
        hostAppTraceVRBHFlow << "GetStatusInfo: kovStatus=0x" << std::hex << word << std::dec
                             << " diskPackStatus=" << loadState << std::endl;
    }
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::GetDiskPackInfo(ClientRequest& request, uint8_t*) {
    DiskPackInfo& page = startPage<DiskPackInfo>(request, DISKPACK_INFO, "Enter DiskPackInfo");
    page.slots = kSlots;
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        DiskPackRecord& record = page.slot[slot];
        KOVDiskPackInfoStruct info{};
        unsigned long rmLba0 = 0, rmLba1 = 0;
        StatusCode const status = dpm->getRawDisInfo(slot, info, rmLba0, rmLba1);
        if (status == StatusCode::DiskNotPresent) {
            record.slotAndFlags = uint8_t(kNoMemberBit | slot);
            continue;
        }
        if (status != StatusCode::Success) {
            hostAppTraceErrorFlow << "Error getting DiskPackInfo for slot " << slot << " " << status
                                  << std::endl;
            return status;
        }
        record.length = uint16_t(sizeof(DiskPackRecord));
        record.slotAndFlags = info.slotAndFlags;
        if ((info.slotAndFlags & KOVDiskPackInfoStruct::kNoValidDis) != 0) {
            continue;
        }
        record.packIdHigh = info.packId.getHigh();
        record.packIdLow = info.packId.getLow();
        record.generation = info.generation;
        std::memcpy(record.name, info.name, sizeof record.name);
        record.capacitySectors = info.capacity;
    }
    // The first N empty slots stand for the N missing members.
    unsigned short next = 0;
    for (int missing = dpm->getNumberOfMissingDisks(); missing > 0; --missing) {
        while (next < kSlots && (page.slot[next].slotAndFlags & kNoMemberBit) == 0) {
            ++next;
        }
        if (next == kSlots) {
            break;
        }
        page.slot[next++].slotAndFlags |= kMissingMemberFlag;
    }
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::GetOptions(ClientRequest& request, uint8_t*) {
    entryTrace("GetOptions");
    // No header at all while no pack is loaded.
    Options& page = *new (answerBlock(request, sizeof(Options))) Options{};
    if (mDiskPackLoaded) {
        DiskUtilizationDaemon* const dud = DiskUtilizationDaemon::GetInstance();
        uint32_t const low = dud->LowWatermark();
        uint32_t const high = dud->HighWatermark();
        bool const unprotected = mZoneManager->GetProtectionMode();
        page.signature = kSignature;
        page.page = OPTIONS;
        page.length = uint16_t(sizeof(Options) - sizeof(PageHeader));
        page.yellow = uint8_t(low / 100);
        page.red = uint8_t(high / 100);
        page.protection = unprotected ? kProtectionOn : 0;
        page.yellowHundredths = uint8_t(low % 100);
        page.redHundredths = uint8_t(high % 100);
        if (hamTracing(hostAppTraceVRBHFlow)) {
            hostAppTraceVRBHFlow << "  Use of unprotected space is " << (unprotected ? "enabled" : "disabled")
                                 << std::endl;
        }
    }
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

StatusCode HAManager::DiskOp(ClientRequest& request, uint8_t* cdb) {
    if (!cdbHas(5)) {
        request.mResidual = 0;
        return StatusCode::BadCommand;
    }
    uint8_t const op = cdb[3];
    unsigned short const slot = cdb[4];
    bool const insert = op == INSERT_DISK;
    hostAppTraceVRBLFlow << "DiskOp Op= 0x" << std::hex << unsigned(op) << std::dec << ", disk = " << slot
                         << std::endl;
    DiskOpResult& page = startPage<DiskOpResult>(request, op, nullptr);
    char const* const name = insert ? "DiskOp: InsertDisk Operation" : "DiskOp: RemoveDisk Operation";
    hostAppTraceVRBLFlow << name << std::endl;
    if (slot >= kSlots || !mDiskPackLoaded) {
        hostAppTraceErrorFlow << "Incorrect diskId, disk = " << slot << " not present on the system."
                              << std::endl;
        page.outcome = 1;
    } else if (!insert && isCriticalSlot(slot)) {
        // Powering it off would lose the only copy of some data.
        hostAppTraceErrorFlow << name << " refused: the disk in slot " << slot << " is critical" << std::endl;
        page.outcome = 1;
    } else if (SlotPowerSwitch(slot, insert ? 1 : 0) != 0) {
        hostAppTraceErrorFlow << name << " "
                              << (insert ? "Power-Up command Failed with Error"
                                         : "Power-Down command Failed with Error")
                              << std::endl;
        page.outcome = 2;
    }
    hostAppTraceVRBLFlow << "DiskOp End" << std::endl;
    traceAnswer(request, &page, sizeof page);
    return StatusCode::Success;
}

bool HAManager::isCriticalSlot(unsigned short slot) const {
    unsigned short ld = 0;
    if (DiskPackManager::GetInstance()->getLdNum(slot, ld) != StatusCode::Success) {
        return false;
    }
    IOTracker transaction(IOTracker::ReadOnly);
    return mZoneManager->IsCriticalDisk(ld, false, transaction);
}
