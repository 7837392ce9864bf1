// The box's front panel as the register device drives it: four slot LEDs, the power LED and the
// ten-LED bar that is also the capacity meter. What a person would see is kept in the box's state
// ("led.power", "led.slot0" … "led.slot3", "led.bar", "led.meter"), rewritten only when it changes,
// so `kovbox leds` shows it while kovd runs and the last of it after kovd stopped.
//
// The device sees only single writes: a blinking LED is one whose writes keep alternating between
// two colours (each at most kBlinkGapTicks after the one before). It is shown as its colour pair and
// goes back to its last colour once its writes stop for longer than that. Thread-safe: one lock
// guards the panel; the blink settles on the platform's timer thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BoxState;

// Register device requests of the panel.
constexpr int kRegSlotLeds = 0x2005;              // address of the slot byte: slot n in bits 2n, 2n+1
constexpr int kRegPowerLed = 0x2006;              // address of one colour byte, 0 to 3
constexpr int kRegCapacityMeter = 0x54440014;     // value: the level in whole percent (above 100: 100)
constexpr int kRegCapacityMeterOff = 0x54440018;  // value 0: the meter and the bar go dark
constexpr int kRegBarLeds = 0x5444001a;           // value: LEDs 0-9 chosen in bits 16-25, states in 0-9

// Hardware colours.
constexpr uint8_t kLedYellow = 0;
constexpr uint8_t kLedRed = 1;
constexpr uint8_t kLedGreen = 2;
constexpr uint8_t kLedDark = 3;

// Longest time between two writes of a blinking LED (the system blinks with 54-tick phases).
constexpr uint64_t kBlinkGapTicks = 120;

// For the register device: whether the request is the panel's, and serving it (0, or -1 with errno
// EFAULT for a null address, EINVAL for a power colour above 3).
bool frontPanelServes(int request);
int frontPanelRequest(int request, intptr_t arg);
// Writes the whole panel to the bound box's state: the register device does it when the platform
// binds a box. The panel is the process's: dark when it starts.
void frontPanelShow();

// For tests: every LED dark, the meter off and the write record cleared, as at power-on.
void frontPanelReset();

// What tests read: the panel's writes since the last reset (the newest 64 of them kept).
struct FrontPanelWrite {
    int request;  // kRegSlotLeds or kRegPowerLed
    uint8_t value;
    uint64_t tick;  // the system tick of the write
};
struct FrontPanelWrites {
    uint64_t slotWrites = 0;
    uint64_t powerWrites = 0;
    std::vector<FrontPanelWrite> last;  // oldest first
};
FrontPanelWrites frontPanelWrites();

// The panel as `kovbox leds` prints it, from a box's state: "power green", "slot0 red", …,
// "slot2 yellow/green", "bar ***.......", "meter 45% on" (or "meter off").
std::vector<std::string> frontPanelLines(const BoxState& state);
