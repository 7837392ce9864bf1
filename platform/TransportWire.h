// The host transport's wire: the 32-byte command block the driver hands the process, the 20-byte
// answer, the request and response rings of "/usbCmdResp", the scatter-gather list of "/usbSgList"
// and the ring operations both sides run. Everything here is a binding format, little-endian; the
// kernel side's driver (platform/TransportDriver.h) and the process (host/UsbQueue.h,
// host/USBTransport.h) both build on this one unit.
//
// Concurrency: each ring has one producer and one consumer, each of which may be any task but must
// be one at a time (callers serialise their own side). The index words are read and written with
// acquire and release order, so a slot filled before its producer index moves is complete when the
// consumer sees the index. Indexes read from the region are checked before use: an index outside
// 0-63 is reported (usbQueueSetErrorReport) and the ring is taken as empty by a consumer and as
// full by a producer; no slot outside the 64 is ever touched.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the transport's records are little-endian");

// ---- Command blocks ----

// Command flags (TD_COMMAND_BLOCK::flags).
constexpr uint32_t kTdWrite = 0x01;
constexpr uint32_t kTdRead = 0x02;
constexpr uint32_t kTdManagement = 0x04;  // normal path only; its CDB and payload follow as messages
constexpr uint32_t kTdNotice = 0x08;      // with kTdLinkUp, kTdLinkDown or kTdAbortRead
constexpr uint32_t kTdSyncCache = 0x10;
constexpr uint32_t kTdPassThrough = 0x20;  // copied into the request's flag 0x20
constexpr uint32_t kTdLinkUp = 0x40;
constexpr uint32_t kTdLinkDown = 0x80;
constexpr uint32_t kTdAbortRead = 0x100;                         // the driver abandons the last read
constexpr uint32_t kTdNoPayload = 0x80000000;                    // management: no payload message follows
constexpr uint32_t kTdLinkUpNotice = kTdNotice | kTdLinkUp;      // 0x48
constexpr uint32_t kTdLinkDownNotice = kTdNotice | kTdLinkDown;  // 0x88
constexpr uint32_t kTdAbortNotice = kTdNotice | kTdAbortRead;    // 0x108

inline bool tdIsLinkNotice(uint32_t flags) {
    return (flags & kTdLinkUpNotice) == kTdLinkUpNotice || (flags & kTdLinkDownNotice) == kTdLinkDownNotice;
}
inline bool tdIsAbortNotice(uint32_t flags) {
    return (flags & kTdAbortNotice) == kTdAbortNotice;
}

// The name of a link notice's transport kind (byte 28): "USB", "FireWire", "SATA/eSATA", "PICe",
// anything else "Unknown".
const char* tdTransportKindName(uint8_t kind);

// One command from the driver. The LBA is two words so that the block is 4-byte aligned as the
// request ring's slots are.
struct TD_COMMAND_BLOCK {
    uint32_t flags;
    uint32_t byteCount;  // a write's data bytes in its buffer; a management command's payload bytes
    uint32_t lbaLow;
    uint32_t lbaHigh;
    uint32_t length;       // 512-byte blocks; for a management command the CDB length in bytes
    uint32_t writeBuffer;  // a write's data in the write partition, as a process address
    uint32_t transId;      // returned in the answer
    uint8_t lun;           // a link notice's transport kind
    uint8_t initiator[3];  // who sent it (24 bits, low byte first); 0: no one in particular

    uint64_t lba() const { return uint64_t(lbaHigh) << 32 | lbaLow; }
    void setLba(uint64_t lba) {
        lbaLow = uint32_t(lba);
        lbaHigh = uint32_t(lba >> 32);
    }
    uint32_t initiatorId() const {
        return uint32_t(initiator[0]) | uint32_t(initiator[1]) << 8 | uint32_t(initiator[2]) << 16;
    }
    void setInitiatorId(uint32_t id) {
        initiator[0] = uint8_t(id);
        initiator[1] = uint8_t(id >> 8);
        initiator[2] = uint8_t(id >> 16);
    }
};
constexpr uint32_t kTdInitiatorLimit = 1u << 24;  // initiator ids are below it
static_assert(sizeof(TD_COMMAND_BLOCK) == 32 && alignof(TD_COMMAND_BLOCK) == 4);
static_assert(offsetof(TD_COMMAND_BLOCK, byteCount) == 4 && offsetof(TD_COMMAND_BLOCK, lbaLow) == 8 &&
              offsetof(TD_COMMAND_BLOCK, lbaHigh) == 12 && offsetof(TD_COMMAND_BLOCK, length) == 16 &&
              offsetof(TD_COMMAND_BLOCK, writeBuffer) == 20 && offsetof(TD_COMMAND_BLOCK, transId) == 24 &&
              offsetof(TD_COMMAND_BLOCK, lun) == 28);

// One answer to the driver.
struct tdCmdResp {
    uint32_t dataPhase;   // 1: a management answer whose data the scatter-gather list describes
    int32_t status;       // 0 when the result is Success, else -1
    uint32_t residual;    // bytes of the host's transfer that carry no data
    uint32_t statusCode;  // the result's StatusCode value
    uint32_t transId;
};
static_assert(sizeof(tdCmdResp) == 20);
static_assert(offsetof(tdCmdResp, status) == 4 && offsetof(tdCmdResp, residual) == 8 &&
              offsetof(tdCmdResp, statusCode) == 12 && offsetof(tdCmdResp, transId) == 16);

// The ready message that follows, on "/tdFromRtpQ", the answer of a read (or of a management
// command with data) whose status is 0: the scatter-gather list is complete.
constexpr uint32_t kTdSgListReady = 1;

// ---- "/usbCmdResp": the fast path's rings ----

constexpr uint32_t kUsbRingSlots = 64;

struct UsbRequestRing {
    uint32_t producer;  // written by the driver
    uint32_t consumer;  // written by the process
    uint32_t inUse;     // 1 while the consumer holds the slot at the consumer index
    TD_COMMAND_BLOCK slots[kUsbRingSlots];
};
static_assert(sizeof(UsbRequestRing) == 2060);
static_assert(offsetof(UsbRequestRing, consumer) == 4 && offsetof(UsbRequestRing, inUse) == 8 &&
              offsetof(UsbRequestRing, slots) == 12);

struct UsbResponseRing {
    uint32_t producer;                // written by the process
    uint32_t consumer;                // written by the driver
    uint32_t inUse;                   // the driver's consumer
    uint32_t lengths[kUsbRingSlots];  // each slot's answer length in bytes (20)
    tdCmdResp slots[kUsbRingSlots];
};
static_assert(sizeof(UsbResponseRing) == 1548);
static_assert(offsetof(UsbResponseRing, consumer) == 4 && offsetof(UsbResponseRing, inUse) == 8 &&
              offsetof(UsbResponseRing, lengths) == 12 && offsetof(UsbResponseRing, slots) == 268);

struct UsbCmdRespRegion {
    UsbRequestRing request;
    uint8_t unused1[244];
    UsbResponseRing response;
    uint8_t unused2[312];
};
constexpr size_t kUsbCmdRespBytes = 4164;
constexpr size_t kUsbResponseRingOffset = 2304;
static_assert(sizeof(UsbCmdRespRegion) == kUsbCmdRespBytes);
static_assert(offsetof(UsbCmdRespRegion, response) == kUsbResponseRingOffset);

// ---- "/usbSgList": the read data of the answer that went out last ----

constexpr uint32_t kUsbSgMaxEntries = 520;

struct UsbSgEntry {
    uint32_t length;   // bytes of one contiguous piece
    uint32_t address;  // the piece, as a process address
};
struct UsbSgList {
    uint32_t count;
    UsbSgEntry entries[kUsbSgMaxEntries];
};
constexpr size_t kUsbSgListBytes = 4164;
static_assert(sizeof(UsbSgList) == kUsbSgListBytes && offsetof(UsbSgList, entries) == 4);

// The process writes every field byte by byte, the entries first; the count is stored last, after
// the entries are visible. The driver reads the count (0 when it is above kUsbSgMaxEntries, with
// an error report) and then the entries.
void usbSgListSetEntry(UsbSgList* list, uint32_t index, uint32_t length, uint32_t address);
void usbSgListSetCount(UsbSgList* list, uint32_t count);
uint32_t usbSgListCount(const UsbSgList* list);
UsbSgEntry usbSgListEntry(const UsbSgList* list, uint32_t index);

// ---- Ring operations ----
// The process's: consuming commands and producing answers.

// Producer, consumer and in-use flag 0, every slot zeroed (the response ring's length words too).
void UsbQueueInitRequestQueue(UsbRequestRing* ring);
void UsbQueueInitResponseQueue(UsbResponseRing* ring);
// Releases the slot handed out by the previous call (when there was one and the ring is not
// empty), then hands out the slot at the consumer index: 1 with `slot`, or 0 with slot null and
// the in-use flag cleared when the ring is empty. The slot stays reserved until the next call.
int UsbQueueGetNextRequest(UsbRequestRing* ring, TD_COMMAND_BLOCK*& slot);
// 1 with the slot at the producer index, or 0 (slot null) when the ring is full. The slot is not
// visible to the driver until UsbQueueFinishResponseInsert.
int UsbQueueGetNextResponseInsertPoint(UsbResponseRing* ring, tdCmdResp*& slot);
// Stores `length` in the producer's length word and publishes the slot: 1, or 0 when full.
int UsbQueueFinishResponseInsert(UsbResponseRing* ring, uint32_t length);

// The driver's mirror operations.
int UsbQueueGetNextRequestInsertPoint(UsbRequestRing* ring, TD_COMMAND_BLOCK*& slot);
int UsbQueueFinishRequestInsert(UsbRequestRing* ring);
// As UsbQueueGetNextRequest on the response ring; `length` is the slot's length word (both 0 when
// empty).
int UsbQueueGetNextResponse(UsbResponseRing* ring, tdCmdResp*& slot, uint32_t& length);
// Drops everything queued: consumer = producer, in-use flag 0.
void UsbQueueFlushRequests(UsbRequestRing* ring);

// Where the ring operations report a bad index or count (a text naming the operation and the
// values): by default standard error; the process points it at its error trace. Answers the
// reporter it replaces; null restores the default.
using UsbQueueErrorReport = void (*)(const char* text);
UsbQueueErrorReport usbQueueSetErrorReport(UsbQueueErrorReport report);
