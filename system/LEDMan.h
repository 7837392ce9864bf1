// The LED manager: the front panel's four slot LEDs, the power LED and the capacity meter's off
// switch. Each LED is given two colours; when they differ it blinks between them, showing each for
// 54 ticks. Callers only state what is to be shown: the task "tLEDMan" writes it to the register
// device "/KOV_REGISTER" and does the blinking.
//
// Its one client, the system policy, calls it with the policy's lock "Spmm" held, so SetSlotLed,
// SetPowerLed and capMeterOff never race each other. The task reads the colour bytes without a
// lock: each is one byte, so it sees the old or the new value, and a pass that saw one of a pair
// updated is put right by the wake-up that follows the update. The binary semaphore merges any
// number of wake-ups into one pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "platform/Types.h"
#include "util/StatusCode.h"

class LEDMan {
  public:
    // Hardware colours, two bits each: the slot byte holds slot n in bits 2n and 2n+1. The system
    // policy composes the slot bytes it sets from them.
    static constexpr uint8_t kYellow = 0;
    static constexpr uint8_t kRed = 1;
    static constexpr uint8_t kGreen = 2;
    static constexpr uint8_t kDark = 3;
    // The wait of a pass while something blinks, in ticks: the length of one phase, which callers
    // watching a blink wait on.
    static constexpr int kFlashingPeriod = 54;

    // The one instance, built on the first call; it lives until the process ends.
    static LEDMan* GetInstance();

    LEDMan(LEDMan const&) = delete;
    LEDMan& operator=(LEDMan const&) = delete;

    // Every colour unset (all dark), then the wake semaphore, the task "tLEDMan" and the device.
    // Success, or DDM_OpenLEDPortFailed without the device: the colours are still kept and dumped,
    // nothing is written. A failed semaphore or task is only printed. Once the task runs, a further
    // call is refused (InitFailed).
    StatusCode Initialize();

    // The slot's two colours (slot 0 to 3, colours 0 to 3). An unchanged slot gives no wake-up and
    // so no device write.
    void SetSlotLed(uint8_t slot, uint8_t color1, uint8_t color2);
    // The power LED's two colours; unchanged ones give no wake-up.
    void SetPowerLed(uint8_t color1, uint8_t color2);
    // Turns the ten-LED capacity meter off (request 0x54440018) until the disk utilisation daemon
    // sets a level again; answers the request's result, also without the device (then -1).
    int capMeterOff();

    // The task's pass over the power LED: writes the colour of the current phase when it differs
    // from the one last written (nothing while the device is closed or the colours are unset).
    void UpdatePowerLED();
    // The task's body; never returns.
    void LEDLoop();
    static int LEDThread(void*);

    // Closes the device, deletes the task and the semaphore. Success.
    StatusCode Shutdown();

    // The colour bytes, the blink period and phase (console "ledman", the policy's reports). The
    // bool is not used.
    void Dump(std::ostream& out, bool verbose);

  private:
    static constexpr uint8_t kUnset = 0xFF;
    static constexpr int kNoBlink = -1;

    LEDMan() = default;

    // Replaces slot `slot`'s two bits of `byte`; answers whether they changed.
    static bool setSlotBits(std::atomic<uint8_t>& byte, uint8_t slot, uint8_t color);
    // Waits for a wake-up or the end of the current phase.
    STATUS waitForChange();

    int mLedTaskId = 0;
    SEM_ID mWakeSem = nullptr;
    std::atomic<int> mRegisterFd{-1};
    std::atomic<uint8_t> slotsColor1{kUnset};
    std::atomic<uint8_t> slotsColor2{kUnset};
    std::atomic<uint8_t> powerColor1{kUnset};
    std::atomic<uint8_t> powerColor2{kUnset};
    std::atomic<int> mFlashingPeriod{kNoBlink};  // task only; read by Dump
    std::atomic<bool> ledBlinkState{true};       // task only; read by Dump
    uint8_t mLastPowerColor = kUnset;            // task only
};

// Console command "ledman": "showLEDCommandHandler:", then the dump. 0.
int showLEDCommandHandler(int argc, char** argv, std::ostream& out);
