/*
 * Keeps the wanted colours of the front panel's LEDs and lets one background task write them to
 * the device. The setters store colours and give a semaphore; LEDLoop wakes on it, or on a timeout
 * while something blinks, and picks the first or second colour by a single phase flag. Initialize
 * has to come first, since it makes the semaphore and the task. The descriptor is -1 while the
 * device is closed, and the task's passes test for that.
 */
#include "system/LEDMan.h"

#include <fcntl.h>

#include <ostream>

#include "platform/Io.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/OsWrappers.h"
#include "util/Traces.h"

namespace {

constexpr int kSlotLedsRequest = 0x2005;
constexpr int kPowerLedRequest = 0x2006;
constexpr int kCapacityMeterOffRequest = 0x54440018;
constexpr int kTaskPriority = 100;
constexpr unsigned kOpenFailedLine = 131;

ConsoleCommand ledmanCommand("ledman", "List LEDMan states", showLEDCommandHandler);

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

}  // namespace

// Never destroyed: its task and the policy's callers use it until the process ends, and at exit
// the platform's tasks are no longer there to delete.
LEDMan* LEDMan::GetInstance() {
    static LEDMan* const instance = new LEDMan;
    return instance;
}

StatusCode LEDMan::Initialize() {
    if (mLedTaskId != 0) {  // a second task would blink against the first
        ledTraceErrorFlow << "LEDMan::Initialize: ERROR, called > 1 times!" << std::endl;
        return StatusCode::InitFailed;
    }
    // Reset before the task exists: mLastPowerColor is a plain byte that belongs to the task from
    // then on.
    mRegisterFd = -1;
    mLastPowerColor = kUnset;
    slotsColor1 = slotsColor2 = kUnset;
    powerColor1 = powerColor2 = kUnset;
    mFlashingPeriod = kNoBlink;
    ledBlinkState = true;
    mWakeSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    if (mWakeSem == nullptr) {
        ledTraceErrorFlow << "LEDMain: init failed." << std::endl;
    }
    // The task may run before the device is open. It starts by waiting on the empty semaphore, and
    // it skips its writes while the descriptor is negative.
    if (vxworks_thread_create(&mLedTaskId, "tLEDMan", LEDThread, 0, kTaskPriority)) {
        ledTraceErrorFlow << "LEDMain: init failed.  Thread not created." << std::endl;
        mLedTaskId = 0;
    }
    // When this fails a created task stays, so another Initialize is refused until Shutdown has
    // cleared the task id.
    mRegisterFd = os::open("/KOV_REGISTER", O_RDWR);
    if (mRegisterFd < 0) {
        tracef(ledTraceErrorFlow, "%s:%u ", "LEDMan", kOpenFailedLine);
        tracef(ledTraceErrorFlow, "ERROR: Open LED port failed\n");
        return StatusCode::DDM_OpenLEDPortFailed;
    }
    return StatusCode::Success;
}

bool LEDMan::setSlotBits(std::atomic<uint8_t>& byte, uint8_t slot, uint8_t color) {
    uint8_t const shift = uint8_t(2 * slot);
    uint8_t const old = byte;
    // Clears the slot's pair, then puts the colour in: slot 1 to green (2) in 0xFF gives shift 2,
    // 0xFF & ~0x0C = 0xF3, then | 0x08 = 0xFB. Load and store are separate steps, so two writers
    // at once could lose a change.
    uint8_t const updated = uint8_t((old & ~(3u << shift)) | (unsigned(color) << shift));
    byte = updated;
    return updated != old;
}

void LEDMan::SetSlotLed(uint8_t slot, uint8_t color1, uint8_t color2) {
    if (tracing(ledTraceVRBHFlow)) {
        ledTraceVRBHFlow << "LEDMan::SetSlotLed: slotNum=" << unsigned(slot) << ", color1=0x" << std::hex
                         << unsigned(color1) << ", color2=0x" << unsigned(color2) << std::dec << std::endl;
    }
    // The shift is twice the slot number, so slot 4 would already fall outside the byte, and a
    // colour above 3 would spill into the neighbouring slot's bits.
    if (slot > 3) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "slot", slot, "asserted to be ", "<=", "3", 3);
    }
    if (color1 > kDark || color2 > kDark) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "color", color1 > kDark ? color1 : color2,
                              "asserted to be ", "<=", "3", kDark);
    }
    uint8_t const old1 = slotsColor1;
    uint8_t const old2 = slotsColor2;
    // Two named results, because a single || expression would skip the second byte once the first
    // had changed.
    bool const changed1 = setSlotBits(slotsColor1, slot, color1);
    bool const changed2 = setSlotBits(slotsColor2, slot, color2);
    if (!changed1 && !changed2) {
        return;
    }
    if (tracing(ledTraceVRBMFlow)) {
        ledTraceVRBMFlow << "LEDMan::SetSlotLed: slotsColor state hange: (" << unsigned(old1) << " "
                         << unsigned(old2) << ")->(" << unsigned(slotsColor1) << " " << unsigned(slotsColor2)
                         << ")." << std::endl;
    }
    semGive(mWakeSem);
}

void LEDMan::SetPowerLed(uint8_t color1, uint8_t color2) {
    if (tracing(ledTraceVRBHFlow)) {
        ledTraceVRBHFlow << "LEDMan::SetPowerLed: "
                         << "color1=0x" << std::hex << unsigned(color1) << ", color2=0x" << unsigned(color2)
                         << std::dec << std::endl;
    }
    if (color1 == powerColor1 && color2 == powerColor2) {
        return;
    }
    if (tracing(ledTraceVRBMFlow)) {
        ledTraceVRBMFlow << "LEDMan::SetPowerLed: powerColor state Change: (" << unsigned(powerColor1) << " "
                         << unsigned(powerColor2) << ")->(" << unsigned(color1) << " " << unsigned(color2)
                         << ")." << std::endl;
    }
    powerColor1 = color1;
    powerColor2 = color2;
    semGive(mWakeSem);
}

int LEDMan::capMeterOff() {
    return os::ioctl(mRegisterFd, kCapacityMeterOffRequest, intptr_t(0));
}

void LEDMan::UpdatePowerLED() {
    int const fd = mRegisterFd;
    // Also covers a pass that falls between SetPowerLed's first two stores, when one colour is set
    // and the other is still 0xFF.
    if (fd < 0 || powerColor1 == kUnset || powerColor2 == kUnset) {
        return;
    }
    uint8_t value = ledBlinkState ? powerColor1 : powerColor2;
    if (value == mLastPowerColor) {
        return;
    }
    if (tracing(ledTraceVRBLFlow)) {
        ledTraceVRBLFlow << "LEDMan:ioctl power color change: " << std::hex << unsigned(mLastPowerColor)
                         << "->" << unsigned(value) << std::dec << std::endl;
    }
    os::ioctl(fd, kPowerLedRequest, &value);
    mLastPowerColor = value;
}

// Without its semaphore the task still keeps the blink going, one phase at a time.
STATUS LEDMan::waitForChange() {
    if (mWakeSem == nullptr) {
        return taskDelay(kFlashingPeriod);
    }
    // mFlashingPeriod is -1 while nothing blinks, which semTake takes as wait forever; otherwise
    // the wait ends after 54 ticks at the latest.
    return semTake(mWakeSem, mFlashingPeriod);
}

void LEDMan::LEDLoop() {
    for (;;) {
        STATUS status = waitForChange();
        if (tracing(ledTraceVRBHFlow)) {
            ledTraceVRBHFlow << "LEDMan::LEDLoop: Wake up to update LEDs, semWait status = " << status
                             << std::endl;
        }
        // One blinking slot is enough to make the slot bytes differ: slot 1 green and dark, the
        // rest dark, gives 0xFB and 0xFF. Once both pairs are equal the phase makes no difference,
        // so it is left as it stands.
        if (slotsColor1 == slotsColor2 && powerColor1 == powerColor2) {
            mFlashingPeriod = kNoBlink;
        } else if (mFlashingPeriod == kNoBlink) {
            mFlashingPeriod = kFlashingPeriod;
            ledBlinkState = true;  // a blink starts with its first phase
        }
        UpdatePowerLED();
        int const fd = mRegisterFd;
        if (fd >= 0) {
            // A steady slot has the same two bits in both bytes, so it keeps its colour while
            // another one blinks.
            uint8_t slots = ledBlinkState ? slotsColor1 : slotsColor2;
            os::ioctl(fd, kSlotLedsRequest, &slots);
        }
        // Flipped after the writes, so the flag names the next pass's phase: the first pass writes
        // color1, the one 54 ticks later color2.
        if (mFlashingPeriod != kNoBlink) {
            ledBlinkState = !ledBlinkState;
        }
    }
}

int LEDMan::LEDThread(void*) {
    GetInstance()->LEDLoop();
    return 0;
}

StatusCode LEDMan::Shutdown() {
    // The exchange makes later passes see -1, and a second Shutdown finds nothing to close.
    int const fd = mRegisterFd.exchange(-1);
    if (fd >= 0) {
        os::close(fd);
    }
    // The task goes before the semaphore it waits on; the id back at 0 lets Initialize run again.
    if (mLedTaskId != 0) {
        taskDelete(mLedTaskId);
        mLedTaskId = 0;
    }
    if (mWakeSem != nullptr) {
        semDelete(mWakeSem);
        mWakeSem = nullptr;
    }
    return StatusCode::Success;
}

void LEDMan::Dump(std::ostream& out, bool) {
    std::ios_base::fmtflags const flags = out.flags();
    out << std::endl << "LEDMan : " << std::endl << "=============" << std::endl << std::endl << std::hex;
    out << "slotsColor1: " << unsigned(slotsColor1) << std::endl;
    out << "slotsColor2: " << unsigned(slotsColor2) << std::endl;
    out << "powerColor1: " << unsigned(powerColor1) << std::endl;
    out << "powerColor2: " << unsigned(powerColor2) << std::endl;
    // Still in hex: 54 prints as 36 and -1 as ffffffff.
    out << "mFlashingPeriod: " << mFlashingPeriod << std::endl;
    out << std::dec << "ledBlinkState: " << (ledBlinkState ? 1 : 0) << std::endl << std::endl;
    out.flags(flags);
}

int showLEDCommandHandler(int, char**, std::ostream& out) {
    out << "showLEDCommandHandler:\n" << std::endl;
    LEDMan::GetInstance()->Dump(out, true);
    out << std::endl;
    return 0;
}
