// The kernel side's SATA driver: one device per slot, "/sata0" … "/sata3", backed by the box's
// images slotN.img and identities slotN.ident. Every command is one ioctl (kSataRequest) on a
// command record; the driver writes its status code into the record. Commands for one slot are
// executed one at a time (a port runs one command); different slots run in parallel. Every call,
// the test and box controls below included, is thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the driver's records are little-endian");

constexpr int kSataSlots = 4;
constexpr int kSataRequest = 0x28;  // the one control request
constexpr uint32_t kSataSectorBytes = 512;
constexpr uint32_t kSataMaxSgEntries = 256;
constexpr uint32_t kSataIdentifyBytes = 512;  // commands 8 and 20 fill a buffer of this size

// Command numbers (the record's `command` word).
enum SataCommand : uint32_t {
    kSataCmdDriveSize = 2,     // lba := capacity in sectors
    kSataCmdDriveCount = 3,    // result2 := drives present (any slot's device)
    kSataCmdUsageBitmap = 4,   // result1 := bit n set when slot n holds a powered drive
    kSataCmdDrivePresent = 5,  // result2 := 1 when present, else 0
    kSataCmdReset = 6,
    kSataCmdIdentify = 8,  // ATA IDENTIFY DEVICE data into `buffer`
    kSataCmdFlushCache = 9,
    kSataCmdReadSg = 10,  // the long record: `count` sectors at `lba` into the entries
    kSataCmdWriteSg = 11,
    kSataCmdIdle = 13,         // power mode idle (spinning)
    kSataCmdStandby = 14,      // power mode standby (spun down)
    kSataCmdSmartOps = 16,     // count: 1 SMART operations on, 0 off
    kSataCmdSmartStatus = 17,  // status 0 healthy, kSataCommandFailed failing
    kSataCmdSmartData = 20,    // the ATA SMART data structure into `buffer`
    kSataCmdSlotPower = 21,    // result2: 1 power on, 0 off
    kSataCmdProbeAll = 22,
};

// Status codes the driver writes into the record.
enum SataStatus : uint32_t {
    kSataOk = 0,
    kSataCommandFailed = 1,  // the drive aborted the command; a failing SMART health answer
    kSataMediaError = 2,
    kSataChannelFailed = 3,
    kSataRecoveredError = 4,  // the data moved, after the drive recovered an error
    kSataChannelTimeout = 5,
    kSataAccessTimeout = 6,
    kSataNoDisk = 7,  // no drive in the slot, or its power is off
    kSataAdapterError = 8,
    kSataBadParams = 9,      // unknown command, bad count or entry list, bad SMART operation
    kSataBadLba = 10,        // a transfer beyond the drive's capacity
    kSataBadAlignment = 11,  // a transfer buffer not on a 4-byte boundary
    kSataBadAddress = 12,    // a null buffer
    kSataStartFailure = 13,
};

// The command record. On the 32-bit controller the record was 36 bytes (2,084 with the entries),
// every word 32 bits wide; here the words that carry an address (`buffer`, the entries' addresses) are
// pointer width, so the record is 40 bytes and an entry 16. Fields a command does not name mean nothing to
// it.
struct SataCommandRecord {
    uint32_t command;
    uint64_t lba;      // transfers' first sector; command 2's answer
    uint32_t count;    // transfers' sector count; command 16's operation
    uint32_t result1;  // command 4's answer
    uint32_t result2;  // commands 3 and 5's answer; command 21's switch
    uint32_t status;   // written by the driver
    uint32_t timeout;  // seconds granted (recorded in the log; the driver serves delays in full)
    // Commands 8 and 20: the address of a 512-byte buffer. Commands 10 and 11: the entry count
    // (the first word of the scatter-gather list image that follows).
    uintptr_t buffer;
} __attribute__((packed, aligned(8)));

// One piece of a transfer.
struct SataSgEntry {
    uint32_t sectors;
    uint32_t reserved;
    uintptr_t address;
};
static_assert(sizeof(SataSgEntry) == 16);

// A scatter-gather list image: the entry count, then the entries (the count's word is
// pointer-wide so that the entries are aligned). It is the image of the I/O record from
// `buffer` on.
struct SataSgList {
    uintptr_t entryCount;
    SataSgEntry entries[kSataMaxSgEntries];
};

// The record of a transfer (commands 10 and 11): the command record with the list's entries.
struct SataIoRecord {
    SataCommandRecord header;
    SataSgEntry entries[kSataMaxSgEntries];
};

static_assert(sizeof(SataCommandRecord) == 40);
static_assert(offsetof(SataCommandRecord, status) == 24 && offsetof(SataCommandRecord, buffer) == 32);
static_assert(sizeof(SataIoRecord) == 40 + kSataMaxSgEntries * 16);
static_assert(offsetof(SataIoRecord, entries) == offsetof(SataCommandRecord, buffer) + sizeof(uintptr_t));

// Event records on "/PNPMQ0" (8 bytes: u32 event, u32 drive).
struct SataHotPlugRecord {
    uint32_t event;
    uint32_t drive;
};
static_assert(sizeof(SataHotPlugRecord) == 8);

enum SataEvent : uint32_t {
    kSataEventInserted = 0,
    kSataEventRemoved = 1,
    kSataEventOverTemperature = 2,
    kSataEventStartFailure = 3,
    kSataEventAdapterFailure = 4,
};

// Adds "/sata0" … "/sata3" to the I/O system and loads every slot from the bound box's state
// (slotN.disk, slotN.power, slotN.temp, slotN.fault) and files. Counters, logs and injected
// faults start anew. Also adds the control.sock command "sata" and the state watcher.
void sataDriverAdd();
// Removes the devices and closes the images (kernelUnbind).
void sataDriverRemove();

// ---- Controls for tests and the box (kovbox, control.sock) ----

// A drive put into the slot: its image and identity file are read again, the drive is present
// (once powered) and {0, slot} is posted on "/PNPMQ0". False when the slot is out of range or
// the image cannot be opened. Removal posts {1, slot}; a removed slot answers kSataNoDisk.
// Neither writes the box's state file (the caller does, as kovbox does).
bool sataInsert(int slot);
bool sataRemove(int slot);

// Posts one record on "/PNPMQ0" unless the drive is outside 0-3 or the queue is missing or full.
bool sataEventPost(uint32_t event, uint32_t drive);

// An injected fault. A command matches a rule when its number is in `commands` (empty: every
// command) and, for a rule with an LBA range, when it is a transfer that touches the range. The
// first matching rule with commands left applies: the command waits `delayMs` (virtual time, so
// it follows the time scale), then answers `status` instead of executing (kSataRecoveredError
// still moves the data; 0 executes normally after the delay).
struct SataFault {
    uint32_t status = kSataOk;
    uint32_t delayMs = 0;
    int remaining = -1;  // commands it still applies to; -1 until cleared
    bool hasRange = false;
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;  // inclusive
    std::vector<uint32_t> commands;
};
bool sataFaultInject(int slot, const SataFault& fault);
void sataFaultClear(int slot);
// Parses rules as control.sock and the state file carry them: "status=2,lba=1000-1999,count=5,
// delay=250,cmd=10+11", several joined by ';'. False (and `error` set) for a bad text.
bool sataFaultParse(const std::string& text, std::vector<SataFault>* faults, std::string* error);

// Drive attributes the box sets.
bool sataTemperatureSet(int slot, int celsius);
bool sataSmartFailingSet(int slot, bool failing);
bool sataSmartRevisionSet(int slot, uint16_t revision);  // 16 by default
// Command 2 answers 0 for the next `answers` requests (a drive slow to report its size).
bool sataZeroSizeAnswersSet(int slot, int answers);
// After power on, the drive is present only once `delayMs` (virtual) have passed; 0 by default.
bool sataPowerOnDelaySet(int slot, uint32_t delayMs);
// Whether switching a slot's power posts remove and insert events (on by default).
void sataPowerEventsSet(bool post);

// What tests read.
struct SataSlotInfo {
    bool disk = false;       // a drive is in the slot
    bool powered = false;    // the slot's power is on
    bool present = false;    // the drive answers (disk, powered, past its power-on delay)
    uint32_t powerMode = 0;  // 0 active, kSataCmdIdle, kSataCmdStandby
    bool smartOn = false;
    uint64_t sectors = 0;
};
SataSlotInfo sataSlotInfo(int slot);

// Commands received per slot, by command number (every ioctl counts, also failed ones).
struct SataCounters {
    uint64_t total = 0;
    uint64_t byCommand[32] = {};
};
SataCounters sataCounters(int slot);

// The last commands of a slot (up to 4,096), oldest first.
struct SataLogEntry {
    uint32_t command;
    uint64_t lba;
    uint32_t count;
    uint32_t entries;  // transfers: the list's entry count
    uint32_t timeout;
    uint32_t status;  // as answered
    uint64_t tick;    // the system tick at which it was answered
};
std::vector<SataLogEntry> sataCommandLog(int slot);
// Clears the log and the counters of a slot.
void sataCountersClear(int slot);
