// The register device "/KOV_REGISTER": the board's time base and per-task processor time, the
// front panel's LEDs (platform/FrontPanel.h) and buttons (platform/PanelButtons.h), and the board's
// requests to the boot loader and the flash: the firmware boot count (kernel/boot-count, counted up
// at every power-on), the NVRAM battery switch (kernel/battery; at the next power-on it becomes
// kernel/battery-at-boot) and the duplication of the running flash image (counted in
// kernel/flash-duplicates). Thread-safe: requests carry their own records.
#pragma once

#include <cstdint>

// Request 0x54440010: the time-base block, 20 bytes, little-endian.
constexpr int kRegTimeBase = 0x54440010;
constexpr uint32_t kTimeBaseRead = 0;            // value := time-base count, frequency := counts per second
constexpr uint32_t kTimeBaseEnableTaskTime = 1;  // per-task processor time on; frequency as for 0
constexpr uint32_t kTimeBaseTaskTime = 4;        // value := processor time of task `taskId` (0 = caller)

struct __attribute__((packed)) TimeBaseRequest {
    uint32_t command;
    uint32_t taskId;
    uint64_t value;
    uint32_t frequency;
};
static_assert(sizeof(TimeBaseRequest) == 20);

constexpr int kRegBootCountReset = 0x54440017;  // value 0: the firmware boot count back to 0
constexpr int kRegBattery = 0x54440019;         // value: 1 battery on, 0 off
constexpr int kRegFlashDuplicate = 0x5444001e;  // value 0: copy the running flash image

// Adds "/KOV_REGISTER" to the I/O system and shows the panel in the box's state (kernelBind does it).
void registerDeviceAdd();
