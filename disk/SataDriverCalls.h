// The thin layer through which the system talks to the SATA driver: a table of per-slot device
// handles, one function per driver command, and the wait on the driver's hot-plug queue
// "/PNPMQ0". It takes no lock: requests for one slot may come from several tasks at once (the
// driver serialises them); the handle table's words are written by disk bring-up and take-down.
//
// Handle rule: a command goes through the slot's open handle when it has one (and leaves it
// open); otherwise it opens the slot's device for this one call. Only the low 16 bits of a slot
// count; a slot outside 0-3 names no device.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/MessageQueues.h"
#include "platform/SataDriver.h"

// One entry of the device table.
struct SataDeviceMapEntry {
    uint32_t deviceIndex;         // into possible_sata_devices
    std::atomic<int32_t> handle;  // the open descriptor, or -1
};

extern SataDeviceMapEntry sata_device_map[4];
extern const char* const possible_sata_devices[4];
extern std::atomic<uint32_t> targetNumberOfDrives;  // the drive count last reported
extern std::atomic<MSG_Q_ID> HotPlugMsgQueue;       // null while not open
extern std::atomic<void (*)()> hplugcallback;       // called while waiting for events

// The scatter-gather list image the transfers take (the driver's, platform/SataDriver.h).
using SataSGList = SataSgList;

// ---- Handle management ----

// Closes every open handle, resets the table, asks "/sata0" for the number of drives, prints
// "Number of drives %ld\n" and answers it (0 when "/sata0" cannot be opened).
int InitDrives();
// The slot's handle, opened and kept when it had none; a negative answer when the open failed
// (nothing stored); -1 after " Failed to open drive." for a slot outside the table.
int OpenDrive(int slot);
// Closes the slot's handle if it has one. Answers 0.
int CloseDrive(int slot);
// The slot's handle (negative when none): the queue's test that a disk is there.
int CheckDriveValid(int slot);

// ---- Queries ----

// The disk size in sectors: up to 15 requests until one answers nonzero, sleeping a second after
// each zero answer except every 10th, which resets the drive instead; 0 after 15 zero answers;
// -1 when the device cannot be opened.
int64_t GetDriveSize(int slot);
// 1 when a drive is present, 0 when not, -1 when the device cannot be opened.
int CheckDrivePresent(int slot);
// Bit n set when slot n holds a drive; prints "targetDrive: Device bitmap 0x%lx\n". 0 when
// "/sata0" cannot be opened.
uint32_t GetDriveUsageBitmap();
// 0 with the drive's model, firmware revision and serial number (40, 8 and 20 bytes, readable
// order, trailing blanks kept, no terminator added) in the caller's buffers; -1 when the device
// cannot be opened or the driver fails the command.
int GetIdentityOfDrive(int slot, char* model, char* revision, char* serial, uint32_t timeout);

// ---- Commands answering 0, or -1 for any driver status or a device that cannot be opened ----

int ResetDrive(int slot);  // prints "ResetDrive %d\n" first
int SlotPowerSwitch(int slot, int on);
int probeAllDisks();                       // on slot 0's device
int SetSMARTOps(int slot, int operation);  // 1 on, 0 off
int ReadSMARTStatus(int slot);

// Whether an answer of ReadSMARTStatus means a failing drive: every answer but 0 does, since a
// drive whose health cannot be read is not known to be healthy.
inline bool SMARTStatusFailing(int readSMARTStatusAnswer) {
    return readSMARTStatusAnswer != 0;
}

// ---- Commands answering the driver's status (0 success), or -1 when the device cannot be opened ----

// `list` points at a SataSGList; the caller keeps to at most 256 entries whose sector counts add
// up to `count`.
int ReadSGLDrive(int slot, void* list, uint64_t lba, uint32_t count, uint32_t timeout);
int WriteSGLDrive(int slot, void* list, uint64_t lba, uint32_t count, uint32_t timeout);
// One buffer of `count` sectors, sent as a one-entry list.
int ReadDrive(int slot, void* buffer, uint64_t lba, uint32_t count, uint32_t timeout);
int FlushDriveWriteCache(int slot, uint32_t timeout);
int SetDrivePowerMode(int slot, int mode);        // 13 idle, 14 standby
int ReadSMARTAttributes(int slot, void* buffer);  // 512 bytes

// ---- The hot-plug queue (the hot-plug monitor's task only) ----

// Prints "SetupHotPlug", keeps `callback` and opens "/PNPMQ0". Drains what is queued already and
// answers 1 when one of those events was the over-temperature alarm (code 2), else 0; 0 after
// its failure text when the queue cannot be opened.
int SetupHotPlug(void (*callback)());
// Waits for the next event and leaves it in `record`; calls the callback at every 50-tick
// receive time-out and at least once a second while events arrive. Insertion, removal and
// start-failure records for a slot outside 0-3 are dropped. While the queue is not open, the
// calling task suspends itself for good.
void mvCheckHotPlug(SataHotPlugRecord* record);
// Prints "ShutdownHotPlug", closes the queue, clears the queue handle and the callback. Answers 0.
int ShutdownHotPlug();
