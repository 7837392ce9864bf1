/*
 * Turns each drive operation into a command record, sends it to the driver with one ioctl request
 * and reads the answer out of the same record. Most commands pass through issue, which picks the
 * slot's stored handle or a temporary one; InitDrives and GetDriveUsageBitmap open the first
 * device themselves. OpenDrive and CloseDrive change the stored handles by atomic exchange. The
 * hot-plug functions share a queue handle and a callback: SetupHotPlug publishes both,
 * mvCheckHotPlug waits on them and ShutdownHotPlug clears them.
 */
#include "disk/SataDriverCalls.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Io.h"
#include "platform/Tasks.h"
#include "platform/Types.h"

// At the start slot n maps to device n and no slot has a handle. InitDrives brings the table back
// to this state.
SataDeviceMapEntry sata_device_map[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
const char* const possible_sata_devices[4] = {"/sata0", "/sata1", "/sata2", "/sata3"};
std::atomic<uint32_t> targetNumberOfDrives{0};
std::atomic<MSG_Q_ID> HotPlugMsgQueue{nullptr};
std::atomic<void (*)()> hplugcallback{nullptr};

namespace {

// Must match the length of both tables above, since it is the bound for every index into them.
constexpr int kSlotCount = 4;
constexpr int kEventTimeoutTicks = 50;
constexpr int kSizeAttempts = 15;
constexpr int kSizeResetEvery = 10;

// Masking to 16 bits makes a negative slot a large number, so one upper-bound test is enough: -1
// becomes 65535 and is refused, while 65537 becomes 1.
unsigned slotIndex(int slot) {
    return unsigned(slot) & 0xFFFF;
}

// Sends `record` to the slot's device under the handle rule. False when the device cannot be
// opened; the ioctl's own result is never looked at, only the record.
bool issue(int slot, void* record) {
    unsigned s = slotIndex(slot);
    if (s >= kSlotCount || sata_device_map[s].deviceIndex >= kSlotCount) {
        return false;
    }
    int fd = sata_device_map[s].handle.load();
    if (fd >= 0) {
        os::ioctl(fd, kSataRequest, record);
        return true;
    }
    fd = os::open(possible_sata_devices[sata_device_map[s].deviceIndex], O_RDWR);
    if (fd < 0) {
        return false;
    }
    os::ioctl(fd, kSataRequest, record);
    os::close(fd);
    return true;
}

// Starts from an all-zero record, so any field a command does not set reaches the driver as 0, and
// an answer field the driver leaves alone reads as 0.
SataCommandRecord commandRecord(uint32_t command) {
    SataCommandRecord r;
    std::memset(&r, 0, sizeof r);
    r.command = command;
    return r;
}

// The driver's status word, or -1 when the device cannot be opened.
int statusOf(int slot, SataCommandRecord& r) {
    return issue(slot, &r) ? int(r.status) : -1;
}

// 0 for a status of 0, -1 for anything else.
int zeroOrFailure(int slot, SataCommandRecord& r) {
    return statusOf(slot, r) == 0 ? 0 : -1;
}

// The list is read before the slot is checked, so it must not be null even for a slot that names
// no device.
int transfer(uint32_t command, int slot, const SataSGList* list, uint64_t lba, uint32_t count,
             uint32_t timeout) {
    SataIoRecord r;
    std::memset(&r.header, 0, sizeof r.header);
    r.header.command = command;
    r.header.lba = lba;
    r.header.count = count;
    r.header.timeout = timeout;
    // For scatter-gather commands the header's buffer field carries the number of entries, not an
    // address; ReadDrive sends 1 here for the same reason.
    r.header.buffer = list->entryCount;
    // A longer list is a caller's fault: its count goes to the driver, which refuses it, but no
    // more than the record holds is copied.
    size_t entries = list->entryCount < kSataMaxSgEntries ? size_t(list->entryCount) : kSataMaxSgEntries;
    std::memcpy(r.entries, list->entries, entries * sizeof(SataSgEntry));
    return issue(slot, &r) ? int(r.header.status) : -1;
}

// ATA strings hold two characters a word, the first in the high byte: exchange each pair.
void copyAtaString(char* out, const unsigned char* field, size_t bytes) {
    // The bytes 'T', 'S' come out as "ST". Pairs are taken whole, so the byte count should be
    // even; the last byte of an odd count would not be copied.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        out[i] = char(field[i + 1]);
        out[i + 1] = char(field[i]);
    }
}

}  // namespace

int InitDrives() {
    for (int i = 0; i < kSlotCount; ++i) {
        // The exchange takes the handle out of the table before it is closed, so no later call can
        // pick up the closed descriptor from there.
        int fd = sata_device_map[i].handle.exchange(-1);
        if (fd >= 0) {
            os::close(fd);
        }
        sata_device_map[i].deviceIndex = uint32_t(i);
    }
    uint32_t count = 0;
    int fd = os::open(possible_sata_devices[0], O_RDWR);
    if (fd >= 0) {
        SataCommandRecord r = commandRecord(kSataCmdDriveCount);
        os::ioctl(fd, kSataRequest, &r);
        os::close(fd);
        count = r.result2;
    }
    std::printf("Number of drives %d\n", int32_t(count));
    targetNumberOfDrives = count;
    return int(count);
}

int OpenDrive(int slot) {
    unsigned s = slotIndex(slot);
    if (s >= kSlotCount || sata_device_map[s].deviceIndex >= kSlotCount) {
        std::printf(" Failed to open drive.");
        return -1;
    }
    int fd = sata_device_map[s].handle.load();
    if (fd != -1) {
        return fd;
    }
    fd = os::open(possible_sata_devices[sata_device_map[s].deviceIndex], O_RDWR);
    if (fd < 0) {
        return fd;
    }
    // When the exchange fails it writes the handle it found into `expected`. If two tasks open 7
    // and 8 and the first stores 7, the second closes 8 and returns 7, so the slot keeps one
    // descriptor and none leaks.
    int expected = -1;
    if (!sata_device_map[s].handle.compare_exchange_strong(expected, fd)) {
        os::close(fd);  // another task opened it meanwhile
        return expected;
    }
    return fd;
}

int CloseDrive(int slot) {
    unsigned s = slotIndex(slot);
    if (s < kSlotCount) {
        // Of two tasks closing the same slot, only one receives the descriptor; the other gets -1
        // and closes nothing.
        int fd = sata_device_map[s].handle.exchange(-1);
        if (fd >= 0) {
            os::close(fd);
        }
    }
    return 0;
}

int CheckDriveValid(int slot) {
    unsigned s = slotIndex(slot);
    return s < kSlotCount ? sata_device_map[s].handle.load() : -1;
}

int64_t GetDriveSize(int slot) {
    // When every answer is 0, attempts 1 to 9 and 11 to 15 each sleep a second and attempt 10
    // resets the drive. The caller can therefore be held for 14 seconds, plus the time of the
    // commands.
    for (int zeros = 1; zeros <= kSizeAttempts; ++zeros) {
        SataCommandRecord r = commandRecord(kSataCmdDriveSize);
        if (!issue(slot, &r)) {
            return -1;
        }
        if (r.lba != 0) {
            return int64_t(r.lba);
        }
        if (zeros % kSizeResetEvery == 0) {
            std::printf("drive %d always returning 0 size -resetting\n", slot);
            ResetDrive(slot);
        } else {
            taskDelay(sysClkRateGet());
        }
    }
    return 0;
}

int CheckDrivePresent(int slot) {
    SataCommandRecord r = commandRecord(kSataCmdDrivePresent);
    if (!issue(slot, &r)) {
        return -1;
    }
    return r.result2 != 0 ? 1 : 0;
}

uint32_t GetDriveUsageBitmap() {
    // Uses a descriptor of its own, whether or not slot 0 has a stored handle.
    int fd = os::open(possible_sata_devices[0], O_RDWR);
    if (fd < 0) {
        return 0;
    }
    SataCommandRecord r = commandRecord(kSataCmdUsageBitmap);
    os::ioctl(fd, kSataRequest, &r);
    os::close(fd);
    std::printf("targetDrive: Device bitmap 0x%x\n", r.result1);
    return r.result1;
}

int GetIdentityOfDrive(int slot, char* model, char* revision, char* serial, uint32_t timeout) {
    alignas(32) unsigned char data[kSataIdentifyBytes] = {};
    SataCommandRecord r = commandRecord(kSataCmdIdentify);
    r.timeout = timeout;
    r.buffer = reinterpret_cast<uintptr_t>(data);
    if (statusOf(slot, r) != 0) {
        return -1;
    }
    // ATA identify data is counted in 16-bit words: the serial number starts at word 10, the
    // revision at word 23 and the model at word 27, hence bytes 20, 46 and 54. The caller's
    // buffers are written only when the command succeeded.
    copyAtaString(serial, data + 20, 20);
    copyAtaString(revision, data + 46, 8);
    copyAtaString(model, data + 54, 40);
    return 0;
}

int ResetDrive(int slot) {
    std::printf("ResetDrive %d\n", slot);
    SataCommandRecord r = commandRecord(kSataCmdReset);
    return zeroOrFailure(slot, r);
}

int SlotPowerSwitch(int slot, int on) {
    SataCommandRecord r = commandRecord(kSataCmdSlotPower);
    // Here result2 is an input: it carries the switch position to the driver. SetSMARTOps passes
    // its argument in count in the same way.
    r.result2 = uint32_t(on);
    return zeroOrFailure(slot, r);
}

int probeAllDisks() {
    SataCommandRecord r = commandRecord(kSataCmdProbeAll);
    return zeroOrFailure(0, r);
}

int SetSMARTOps(int slot, int operation) {
    SataCommandRecord r = commandRecord(kSataCmdSmartOps);
    r.count = uint32_t(operation);
    return zeroOrFailure(slot, r);
}

int ReadSMARTStatus(int slot) {
    SataCommandRecord r = commandRecord(kSataCmdSmartStatus);
    return zeroOrFailure(slot, r);
}

int ReadSGLDrive(int slot, void* list, uint64_t lba, uint32_t count, uint32_t timeout) {
    return transfer(kSataCmdReadSg, slot, static_cast<const SataSGList*>(list), lba, count, timeout);
}

int WriteSGLDrive(int slot, void* list, uint64_t lba, uint32_t count, uint32_t timeout) {
    return transfer(kSataCmdWriteSg, slot, static_cast<const SataSGList*>(list), lba, count, timeout);
}

int ReadDrive(int slot, void* buffer, uint64_t lba, uint32_t count, uint32_t timeout) {
    SataIoRecord r;
    std::memset(&r, 0, sizeof r);
    r.header.command = kSataCmdReadSg;
    r.header.lba = lba;
    r.header.count = count;
    r.header.timeout = timeout;
    r.header.buffer = 1;
    r.entries[0].sectors = count;
    r.entries[0].address = reinterpret_cast<uintptr_t>(buffer);
    return issue(slot, &r) ? int(r.header.status) : -1;
}

int FlushDriveWriteCache(int slot, uint32_t timeout) {
    SataCommandRecord r = commandRecord(kSataCmdFlushCache);
    r.timeout = timeout;
    return statusOf(slot, r);
}

int SetDrivePowerMode(int slot, int mode) {
    // The mode is itself the driver's command code and is sent unchanged, so callers must pass one
    // of the power mode codes.
    SataCommandRecord r = commandRecord(uint32_t(mode));
    return statusOf(slot, r);
}

int ReadSMARTAttributes(int slot, void* buffer) {
    SataCommandRecord r = commandRecord(kSataCmdSmartData);
    r.buffer = reinterpret_cast<uintptr_t>(buffer);
    return statusOf(slot, r);
}

int SetupHotPlug(void (*callback)()) {
    std::printf("SetupHotPlug");
    hplugcallback = callback;
    MSG_Q_ID q = msgQOpen("/PNPMQ0", 128, sizeof(SataHotPlugRecord), MSG_Q_PRIORITY, 0, nullptr);
    if (q == nullptr) {
        std::printf("***************   Failed to open message queue   ***************\n%s\n",
                    std::strerror(errno));
        return 0;
    }
    HotPlugMsgQueue = q;
    int overTemperature = 0;
    // The count is read once, so events that arrive during the drain may stay queued for
    // mvCheckHotPlug. Drained events other than the over-temperature alarm are discarded.
    int queued = msgQNumMsgs(q);
    for (int i = 0; i < queued; ++i) {
        SataHotPlugRecord record{};
        if (msgQReceive(q, reinterpret_cast<char*>(&record), sizeof record, kEventTimeoutTicks) ==
                int(sizeof record) &&
            record.event == kSataEventOverTemperature) {
            overTemperature = 1;
        }
    }
    return overTemperature;
}

namespace {

void callCallback() {
    // The pointer is loaded once, so the test and the call use the same value even if
    // ShutdownHotPlug clears it in between.
    if (void (*cb)() = hplugcallback.load()) {
        cb();
    }
}

// Insertion, removal and start-failure records name a slot; one outside 0-3 cannot be acted on.
bool slotEventOutOfRange(const SataHotPlugRecord& r) {
    bool namesSlot =
        r.event == kSataEventInserted || r.event == kSataEventRemoved || r.event == kSataEventStartFailure;
    return namesSlot && r.drive >= uint32_t(kSlotCount);
}

}  // namespace

void mvCheckHotPlug(SataHotPlugRecord* record) {
    uint32_t noted = tickGet();
    for (;;) {
        MSG_Q_ID q;
        while ((q = HotPlugMsgQueue.load()) == nullptr) {
            taskSuspend(0);  // for good, unless someone resumes it with the queue open
        }
        int got = msgQReceive(q, reinterpret_cast<char*>(record), sizeof *record, kEventTimeoutTicks);
        if (got == ERROR) {
            if (errno != S_objLib_OBJ_TIMEOUT) {
                // The queue is broken (deleted under us): wait as a time-out would, never spin,
                // and hand the caller nothing.
                taskDelay(kEventTimeoutTicks);
            }
            callCallback();
            continue;
        }
        uint32_t now = tickGet();
        // At 100 ticks a second, a gap of 99 ticks divides to 0 and one of 100 to 1. The unsigned
        // difference stays right when the tick counter wraps.
        if ((now - noted) / uint32_t(sysClkRateGet()) >= 1) {
            callCallback();
            noted = now;
        }
        std::printf("HotPlug: Msg Rcvd Drive %d Event %d \n", int(record->drive), int(record->event));
        // An empty message or a bad slot goes back to waiting, after the line above has logged it.
        if (got == 0 || slotEventOutOfRange(*record)) {
            continue;
        }
        return;
    }
}

int ShutdownHotPlug() {
    std::printf("ShutdownHotPlug");
    // The handle is cleared before the queue is closed, so a task that looks it up afterwards
    // finds null. A second call closes nothing.
    if (MSG_Q_ID q = HotPlugMsgQueue.exchange(nullptr)) {
        msgQClose(q);
    }
    hplugcallback = nullptr;
    return 0;
}
