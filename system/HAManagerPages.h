// The records of the host management protocol as the host application reads and writes them: one
// packed record per page at the start of a 512-byte block, big-endian unless a field says otherwise,
// each beginning 0x7A, the page code and the length of the rest. Every byte a page does not name is
// zero. Plain layouts; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ByteOrder.h"

namespace mgmt {

constexpr uint8_t kSignature = 0x7A;

// Page codes (CDB byte 3).
enum Page : uint8_t {
    CONFIG_INFO = 0x01,
    CAPACITY_INFO = 0x02,
    SLOT_INFO = 0x03,
    LUN_INFO = 0x04,
    SYSTEM_INFO = 0x05,
    PROTOCOL_VERSION = 0x06,
    LUN_INFO_ALL = 0x07,
    FIRMWARE_INFO = 0x08,
    STATUS_INFO = 0x09,
    DISKPACK_INFO = 0x11,
    OPTIONS = 0x30,
    INSERT_DISK = 0xE1,
    REMOVE_DISK = 0xE2,
};

// Operation codes (CDB byte 0) and vendor functions (CDB byte 1).
enum Operation : uint8_t {
    MODE_SELECT_10 = 0x55,
    MODE_SENSE_10 = 0x5A,
    VENDOR_UNIQUE = 0xEA,
};
enum VendorFunction : uint8_t {
    SYSTEM_OPERATION = 0x10,
    SNAPSHOT_OPERATION = 0x11,
};

struct PageHeader {
    uint8_t signature;
    uint8_t page;
    BE16 length;  // bytes after the header
};
static_assert(sizeof(PageHeader) == 4);

template <class Record>
constexpr PageHeader header(uint8_t page) {
    return PageHeader{kSignature, page, uint16_t(sizeof(Record) - sizeof(PageHeader))};
}

struct ConfigInfo {
    PageHeader header;
    uint8_t slots;
    uint8_t platform;
    uint8_t maxLuns;
    BE64 maxLba;  // at an odd offset
    uint8_t reserved;
    BE32 demoMode;
    BE32 scaleFactor;
};
static_assert(sizeof(ConfigInfo) == 24 && offsetof(ConfigInfo, maxLba) == 7 &&
              offsetof(ConfigInfo, demoMode) == 16);

struct CapacityInfo {
    PageHeader header;
    BE64 freeBytes;
    BE64 usedBytes;
    BE64 totalBytes;
    BE64 unprotectedBytes;
};
static_assert(sizeof(CapacityInfo) == 36);

struct SlotRecord {
    BE16 length;  // after these two bytes
    uint8_t slot;
    BE64 capacityBytes;
    BE64 reserved;
    uint8_t color;   // bit 7: no drive (no pack loaded) or no member (pack loaded)
    char model[32];  // not terminated when it fills the field
    char model16[16];
    LE16 errorCount;  // the one little-endian field of the page
    uint8_t temperature;
    uint8_t reserved2;
};
static_assert(sizeof(SlotRecord) == 72 && offsetof(SlotRecord, color) == 19 &&
              offsetof(SlotRecord, errorCount) == 68);

struct SlotInfo {
    PageHeader header;
    uint8_t slots;
    SlotRecord slot[4];
};
static_assert(sizeof(SlotInfo) == 293 && offsetof(SlotInfo, slot) == 5);

struct LunRecord {
    BE16 length;
    uint8_t lun;
    BE64 capacityBytes;
    BE64 usedBytes;
};
static_assert(sizeof(LunRecord) == 19);

struct LunInfo {
    PageHeader header;
    uint8_t luns;
    LunRecord lun[8];  // LUN 0 only; room for seven more
};
static_assert(sizeof(LunInfo) == 157);

struct LunRecord2 {
    BE16 length;
    uint8_t lun;
    BE64 capacityBytes;
    uint8_t scheme;  // 0 none, 1 MBR, 2 APM, 3 GPT
    uint8_t partitions;
    uint8_t filesystem;
    uint8_t reserved[5];
};
static_assert(sizeof(LunRecord2) == 19);

// Page 0x07: built whole, sent under page 0x04's header and residual (LUNs 0 to 7 reach the host).
struct LunInfo2 {
    PageHeader header;
    uint8_t luns;
    LunRecord2 lun[16];
};
static_assert(sizeof(LunInfo2) == 309);

struct SystemInfo {
    PageHeader header;
    BE32 time;  // the array's clock, seconds
    uint8_t constant8;
    uint8_t constant0;
    char name[32];
};
static_assert(sizeof(SystemInfo) == 42);

struct ProtocolVersion {
    PageHeader header;
    BE16 version;
};
static_assert(sizeof(ProtocolVersion) == 6);

// KOV_FIRMWARE_INFO. Bytes 8-9 (14, 6) and the word at 186 (0x2FFF) are fixed values the host
// application checks: the record's format revision and the capability mask of this firmware line.
struct FirmwareInfo {
    PageHeader header;
    uint8_t major;
    uint8_t minor;
    BE16 build;
    uint8_t formatMajor;  // 14
    uint8_t formatMinor;  // 6
    char buildDate[32];
    char platform[16];  // blank-padded, not terminated
    char extra[128];
    BE32 capabilities;  // 0x00002FFF
    BE32 demoMode;
    BE32 scaleFactor;
    uint8_t reserved[116];
};
static_assert(sizeof(FirmwareInfo) == 314 && offsetof(FirmwareInfo, capabilities) == 186);
using KOV_FIRMWARE_INFO = FirmwareInfo;

struct StatusInfo {
    PageHeader header;
    BE32 status;
    BE32 degradedZones;
    BE32 loadState;
};
static_assert(sizeof(StatusInfo) == 16);

// Bits of the status word.
enum : uint32_t {
    kStatusLoadFailed = 0x10000000,
    kStatusBadShutdown = 0x00010000,
    kStatusNoVStripe = 0x00008000,
    kStatusFirmwareInstalled = 0x00002000,
    kStatusUnknownMetadata = 0x00001000,
    kStatusConflictingPacks = 0x00000800,
    kStatusRelayout = 0x00000200,
    kStatusNoRedundancy = 0x00000040,
    kStatusNotViable = 0x00000020,
    kStatusBadSlot = 0x00000010,
    kStatusNoPack = 0x00000008,
    kStatusYellow = 0x00000004,
    kStatusRed = 0x00000002,
};

struct DiskPackRecord {
    BE16 length;  // 57: the whole record, these two bytes included
    uint8_t slotAndFlags;
    BE32 packIdHigh;
    BE32 packIdLow;
    BE32 generation;
    char name[32];
    BE64 capacitySectors;
    BE16 reserved;
};
static_assert(sizeof(DiskPackRecord) == 57);

struct DiskPackInfo {
    PageHeader header;
    uint8_t slots;
    DiskPackRecord slot[4];
};
static_assert(sizeof(DiskPackInfo) == 233 && offsetof(DiskPackInfo, slot) == 5);

// Page 0x30, read and written: its length (9) is little-endian, unlike every other header.
struct Options {
    uint8_t signature;
    uint8_t page;
    LE16 length;
    uint8_t yellow;  // whole percent
    uint8_t red;
    uint8_t protection;  // read: 0x40 while protection mode is on; written: 0xC0 asks for it
    BE32 reserved;
    uint8_t yellowHundredths;
    uint8_t redHundredths;
};
static_assert(sizeof(Options) == 13);
constexpr uint8_t kProtectionOn = 0x40;
constexpr uint8_t kProtectionAsked = 0xC0;

struct DiskOpResult {
    PageHeader header;
    uint8_t outcome;  // 0 done, 1 refused, 2 the power command failed
    uint8_t reserved[3];
};
static_assert(sizeof(DiskOpResult) == 8);

// The SET SYSTEM_INFO payload.
struct SetSystemInfo {
    PageHeader header;  // not examined
    BE32 hostTime;      // seconds since 1970 UTC
    BE16 gmtOffset;     // signed minutes
    uint8_t name[32];   // terminated only when shorter
};
static_assert(sizeof(SetSystemInfo) == 42);

}  // namespace mgmt
