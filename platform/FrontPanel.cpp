/*
 * Turns LED and meter requests into the text a person would see on the panel and keeps that text
 * in the box's state. frontPanelRequest passes a request to ledWrite or barWrite, which update the
 * one Panel under its lock and call show; show builds the view, compares it with what was last
 * stored and writes the differences. LED writes also arm a one-shot timer, because a blink that
 * stops changes the view without another write. frontPanelLines works from a stored state alone
 * and does not touch the Panel.
 */
#include "platform/FrontPanel.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/BoxState.h"
#include "platform/Clock.h"
#include "platform/Kernel.h"
#include "platform/PlainMutex.h"
#include "platform/Timers.h"

namespace {

constexpr int kSlots = 4;
constexpr int kBarLeds = 10;
constexpr size_t kWritesKept = 64;

const char* colourName(uint8_t colour) {
    static const char* const names[] = {"yellow", "red", "green", "off"};
    return names[colour & 3];
}

// The order in which a blinking LED's two colours are named: lit before dark, and for a slot red
// before yellow before green (red/off, red/green, yellow/green); the power LED's blink is
// green/yellow.
using NameOrder = uint8_t[4];
constexpr NameOrder kSlotOrder = {kLedRed, kLedYellow, kLedGreen, kLedDark};
constexpr NameOrder kPowerOrder = {kLedGreen, kLedYellow, kLedRed, kLedDark};

// Takes the first colour in `order` that is one of the two and names the other second, so red then
// off and off then red both give "red/off".
std::string pairName(uint8_t a, uint8_t b, const NameOrder& order) {
    for (uint8_t colour : order) {
        if (colour == a || colour == b) {
            uint8_t other = colour == a ? b : a;
            return std::string(colourName(colour)) + "/" + colourName(other);
        }
    }
    return colourName(a);
}

// The last three writes of one LED, newest last.
class LedHistory {
  public:
    void add(uint8_t value, uint64_t tick) {
        for (int i = 0; i < 2; ++i) {
            mValue[i] = mValue[i + 1];
            mTick[i] = mTick[i + 1];
        }
        mValue[2] = value;
        mTick[2] = tick;
        mCount = mCount < 3 ? mCount + 1 : 3;
    }
    void clear() { mCount = 0; }

    // What a person sees at `now`: dark before the first write; the colour pair while the writes
    // alternate closely enough; otherwise the last colour written.
    std::string shown(uint64_t now, const NameOrder& order) const {
        if (mCount == 0) {
            return colourName(kLedDark);
        }
        // Three writes are the least that show a blink: red, off, red alternates, while red, off
        // is a single change and shows "off".
        bool alternating = mCount == 3 && mValue[0] == mValue[2] && mValue[1] != mValue[2];
        bool close = now - mTick[2] <= kBlinkGapTicks && mTick[2] - mTick[1] <= kBlinkGapTicks &&
                     mTick[1] - mTick[0] <= kBlinkGapTicks;
        return alternating && close ? pairName(mValue[2], mValue[1], order) : colourName(mValue[2]);
    }

  private:
    uint8_t mValue[3] = {};
    uint64_t mTick[3] = {};
    int mCount = 0;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Panel {
    PlainMutex lock;
    LedHistory slots[kSlots] GUARDED_BY(lock);
    LedHistory power GUARDED_BY(lock);
    uint16_t bar GUARDED_BY(lock) = 0;  // bit n: LED n lit
    int meterLevel GUARDED_BY(lock) = 0;
    bool meterOn GUARDED_BY(lock) = false;
    FrontPanelWrites writes GUARDED_BY(lock);
    Entries shown GUARDED_BY(lock);  // what the state holds
    timer_t settleTimer GUARDED_BY(lock){};
    bool haveTimer GUARDED_BY(lock) = false;
};

Panel& panel() {
    static auto* p = new Panel;
    return *p;
}

std::string barText(uint16_t bar) {
    std::string text;
    for (int led = 0; led < kBarLeds; ++led) {
        text += (bar >> led) & 1 ? '*' : '.';
    }
    return text;
}

// The bar as the meter draws a level: one LED for each tenth begun.
uint16_t meterBar(int level) {
    // Rounds up: level 0 lights none, 1 to 10 light one, and 95 gives 104 / 10 = 10 LEDs, a mask
    // of 0x3FF. The level must be 0 to 100, which barWrite ensures.
    int lit = (level + 9) / 10;
    return uint16_t((1u << lit) - 1);
}

Entries view(Panel& p, uint64_t now) REQUIRES(p.lock) {
    Entries entries;
    entries.emplace_back("led.power", p.power.shown(now, kPowerOrder));
    for (int slot = 0; slot < kSlots; ++slot) {
        entries.emplace_back("led.slot" + std::to_string(slot), p.slots[slot].shown(now, kSlotOrder));
    }
    entries.emplace_back("led.bar", barText(p.bar));
    entries.emplace_back("led.meter", p.meterOn ? std::to_string(p.meterLevel) + "% on" : "off");
    return entries;
}

// Writes what changed (everything when `all`) to the box's state.
void show(Panel& p, bool all) REQUIRES(p.lock) {
    Entries now = view(p, tick64Get());
    Entries changed;
    for (size_t i = 0; i < now.size(); ++i) {
        // Entries are compared by position, so view must list them in the same order on each call.
        if (all || i >= p.shown.size() || p.shown[i] != now[i]) {
            changed.push_back(now[i]);
        }
    }
    p.shown = std::move(now);
    if (!changed.empty()) {
        // Stored with the panel's lock still held, so two writers cannot put their views into the
        // state in the wrong order.
        kernelStateSetMany(changed);
    }
}

void settle(timer_t, TASK_ARG) {
    Panel& p = panel();
    PlainMutexHold hold(p.lock);
    show(p, false);
}

// A blink that stops shows its last colour once the gap has passed. Not under the panel's lock:
// timer calls are where a task's pending deletion takes effect.
void armSettle() {
    Panel& p = panel();
    timer_t timer;
    {
        PlainMutexHold hold(p.lock);
        if (!p.haveTimer) {
            if (os::timer_create(CLOCK_MONOTONIC, nullptr, &p.settleTimer) != 0) {
                return;
            }
            timer_connect(p.settleTimer, settle, 0);
            p.haveTimer = true;
        }
        timer = p.settleTimer;
    }
    // One tick past the gap, since a write exactly kBlinkGapTicks old still counts as blinking.
    // Setting an armed timer replaces its expiry, so a steady blink keeps pushing it back.
    constexpr uint64_t ticks = kBlinkGapTicks + 1;
    itimerspec when{};
    // Whole seconds, then the rest at 16,666,666 ns a tick: 90 ticks would be 1 s and 499,999,980
    // ns.
    when.it_value.tv_sec = time_t(ticks / kSysClkRate);
    when.it_value.tv_nsec = long(ticks % kSysClkRate * (1000000000 / kSysClkRate));
    os::timer_settime(timer, 0, &when, nullptr);
}

void record(Panel& p, int request, uint8_t value, uint64_t tick) REQUIRES(p.lock) {
    (request == kRegSlotLeds ? p.writes.slotWrites : p.writes.powerWrites)++;
    if (p.writes.last.size() == kWritesKept) {
        p.writes.last.erase(p.writes.last.begin());
    }
    p.writes.last.push_back({request, value, tick});
}

int ledWrite(int request, const uint8_t* address) {
    if (address == nullptr) {
        errno = EFAULT;
        return -1;
    }
    uint8_t value = *address;
    // The slot byte needs no such check: whatever its value, it splits into four two-bit colours.
    if (request == kRegPowerLed && value > kLedDark) {
        errno = EINVAL;
        return -1;
    }
    Panel& p = panel();
    {
        PlainMutexHold hold(p.lock);
        uint64_t tick = tick64Get();
        record(p, request, value, tick);
        if (request == kRegPowerLed) {
            p.power.add(value, tick);
        } else {
            for (int slot = 0; slot < kSlots; ++slot) {
                // Two bits a slot, slot 0 lowest: 0xE4 gives 0, 1, 2, 3, so yellow, red, green,
                // off. Slots whose colour did not change get an entry too, which keeps them steady
                // while another blinks.
                p.slots[slot].add(uint8_t((value >> (2 * slot)) & 3), tick);
            }
        }
        show(p, false);
    }
    armSettle();
    return 0;
}

void barWrite(int request, intptr_t arg) {
    Panel& p = panel();
    PlainMutexHold hold(p.lock);
    uint32_t value = uint32_t(arg);
    if (request == kRegCapacityMeter) {
        // The value is unsigned, so a negative argument becomes a huge number and ends up as 100.
        p.meterLevel = value > 100 ? 100 : int(value);
        p.meterOn = true;
        p.bar = meterBar(p.meterLevel);
    } else if (request == kRegCapacityMeterOff) {
        p.meterOn = false;
        p.bar = 0;
    } else {
        // The upper half picks the LEDs to change and the lower half gives their values:
        // 0x00030001 lights LED 0, darkens LED 1 and leaves the other eight.
        uint16_t chosen = uint16_t((value >> 16) & 0x3FF);
        p.bar = uint16_t((p.bar & ~chosen) | (value & chosen));
    }
    show(p, false);
}

}  // namespace

bool frontPanelServes(int request) {
    return request == kRegSlotLeds || request == kRegPowerLed || request == kRegCapacityMeter ||
           request == kRegCapacityMeterOff || request == kRegBarLeds;
}

// Ask frontPanelServes first: a request it does not list would be taken for a bar mask here. `arg`
// is the address of a byte for the two LED requests and a plain value for the bar and meter.
int frontPanelRequest(int request, intptr_t arg) {
    if (request == kRegSlotLeds || request == kRegPowerLed) {
        return ledWrite(request, reinterpret_cast<const uint8_t*>(arg));
    }
    barWrite(request, arg);
    return 0;
}

void frontPanelShow() {
    Panel& p = panel();
    PlainMutexHold hold(p.lock);
    // Rewrites unchanged entries too, in case the state no longer holds what `shown` says.
    show(p, true);
}

void frontPanelReset() {
    Panel& p = panel();
    PlainMutexHold hold(p.lock);
    for (LedHistory& slot : p.slots) {
        slot.clear();
    }
    p.power.clear();
    p.bar = 0;
    p.meterLevel = 0;
    p.meterOn = false;
    p.writes = FrontPanelWrites();
    show(p, true);
}

FrontPanelWrites frontPanelWrites() {
    Panel& p = panel();
    PlainMutexHold hold(p.lock);
    return p.writes;
}

// Missing keys read as a dark panel, so an empty state still gives seven lines: power, four slots,
// bar and meter.
std::vector<std::string> frontPanelLines(const BoxState& state) {
    std::vector<std::string> lines;
    lines.push_back("power " + state.get("led.power", "off"));
    for (int slot = 0; slot < kSlots; ++slot) {
        std::string name = "slot" + std::to_string(slot);
        lines.push_back(name + " " + state.get("led." + name, "off"));
    }
    lines.push_back("bar " + state.get("led.bar", barText(0)));
    lines.push_back("meter " + state.get("led.meter", "off"));
    return lines;
}
