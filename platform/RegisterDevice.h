// The register device "/KOV_REGISTER": the board's time base and per-task processor time, and the
// front panel's LEDs (platform/FrontPanel.h); the buttons, boot count, battery switch and
// flash-image duplicate come with the drivers that need them. Thread-safe: requests carry their own
// records.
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

// Adds "/KOV_REGISTER" to the I/O system and shows the panel in the box's state (kernelBind does it).
void registerDeviceAdd();
