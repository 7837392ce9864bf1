/*
 * Turns a register read of a button into a lookup of that button's value in the box's state,
 * decoded afresh on each read, so no press is held in memory. The control command writes the same
 * value after checking it with the parser the read path uses. The process keeps just the atomic
 * counters: total reads, and reads since bouncing was last set, whose parity picks the bounce
 * answer.
 */
#include "platform/PanelButtons.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ControlSocket.h"
#include "platform/Kernel.h"

namespace {

constexpr char kBounce[] = "bounce";

struct ButtonCounters {
    std::atomic<uint64_t> reads[2];
    std::atomic<uint64_t> bounceReads[2];  // reads since the button began bouncing: even ones read pressed
};

ButtonCounters& counters() {
    static auto* c = new ButtonCounters{};
    return *c;
}

uint64_t hostNowMs() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// The deadline a held value names; false for anything else.
bool parseDeadline(const std::string& value, uint64_t* deadline) {
    // The largest 64-bit value has 20 digits. An empty text must go here, since strtoull would
    // stop at its end and pass it as 0.
    if (value.empty() || value.size() > 20) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    // strtoull would wrap "-1" to 2^64-1, a press without end.
    if (*end != '\0' || errno != 0 || value[0] == '-' || value[0] == '+') {
        return false;
    }
    *deadline = v;
    return true;
}

bool pressed(PanelButton button) {
    int index = int(button);
    counters().reads[index]++;
    std::string value = kernelStateGet(panelButtonKey(button), "0");
    if (value == kBounce) {
        return counters().bounceReads[index]++ % 2 == 0;
    }
    uint64_t deadline = 0;
    // "0" is a deadline long past, so it reads released, as does text that does not parse.
    return parseDeadline(value, &deadline) && hostNowMs() < deadline;
}

bool parseButton(const std::string& word, PanelButton* button) {
    if (word == "diskclear") {
        *button = PanelButton::DiskClear;
    } else if (word == "confirm") {
        *button = PanelButton::Confirm;
    } else {
        return false;
    }
    return true;
}

bool controlButton(ControlRequest& r) {
    PanelButton button;
    if (r.words.size() != 3 || !parseButton(r.words[1], &button) || !panelButtonValueValid(r.words[2])) {
        r.reply = "usage: button diskclear|confirm 0|UNTIL-MS|bounce";
        return false;
    }
    // Zeroed before the write: done after it, a read in between could start the new bounce on
    // released.
    counters().bounceReads[int(button)] = 0;
    if (kernelStateSet(panelButtonKey(button), r.words[2]) != OK) {
        r.reply = "cannot write the state file";
        return false;
    }
    return true;
}

}  // namespace

bool panelButtonServes(int request) {
    return request == kRegDiskClearButton || request == kRegConfirmButton;
}

// Any request but the disk-clear one reads the confirm button, so ask panelButtonServes first.
int panelButtonRequest(int request, intptr_t arg) {
    auto* word = reinterpret_cast<uint32_t*>(arg);
    if (word == nullptr) {
        errno = EFAULT;
        return -1;
    }
    *word = pressed(request == kRegDiskClearButton ? PanelButton::DiskClear : PanelButton::Confirm) ? 1 : 0;
    return 0;
}

void panelButtonsAdd() {
    controlCommandAdd("button", controlButton);
}

std::string panelButtonKey(PanelButton button) {
    return button == PanelButton::DiskClear ? "button.diskclear" : "button.confirm";
}

std::string panelButtonHeldFor(double seconds) {
    if (seconds <= 0) {
        return "0";
    }
    // 1.5 gives now + 1500; under a millisecond truncates to now, which already reads released.
    return std::to_string(hostNowMs() + uint64_t(seconds * 1000));
}

bool panelButtonValueValid(const std::string& value) {
    uint64_t deadline;
    return value == kBounce || parseDeadline(value, &deadline);
}

PanelButtonReads panelButtonReads() {
    PanelButtonReads r;
    r.diskClear = counters().reads[int(PanelButton::DiskClear)];
    r.confirm = counters().reads[int(PanelButton::Confirm)];
    return r;
}
