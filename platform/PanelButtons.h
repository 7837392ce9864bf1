// The front panel's two buttons as the register device reads them: DISK_CLEAR (request 0x54440016)
// and the one that confirms a configuration change from the host (0x5444001d). A person presses
// them with `kovbox button`; what they are doing is kept in the box's state ("button.diskclear",
// "button.confirm"), so a press made while kovd is down is still held when it starts:
//   "0"        released;
//   a number   held until that host wall-clock time (milliseconds since the epoch);
//   "bounce"   a worn contact: the button reads pressed and released by turns, pressed first.
// Thread-safe; reads of the state take the kernel side's lock.
#pragma once

#include <cstdint>
#include <string>

constexpr int kRegDiskClearButton = 0x54440016;  // address of a u32: non-zero while pressed
constexpr int kRegConfirmButton = 0x5444001d;    // address of a u32: non-zero while pressed

enum class PanelButton { DiskClear, Confirm };

// For the register device: whether the request reads a button, and serving it (0, or -1 with errno
// EFAULT for a null address).
bool panelButtonServes(int request);
int panelButtonRequest(int request, intptr_t arg);

// Adds control.sock's "button diskclear|confirm VALUE" (VALUE as in the state above), which kovbox
// sends while kovd runs. kernelBind does it.
void panelButtonsAdd();

// The state key of a button, and the value that holds it pressed for `seconds` from now (0:
// released).
std::string panelButtonKey(PanelButton button);
std::string panelButtonHeldFor(double seconds);
// Whether `value` is one the state may hold.
bool panelButtonValueValid(const std::string& value);

// What tests read: how many times each button was read since the platform started.
struct PanelButtonReads {
    uint64_t diskClear = 0;
    uint64_t confirm = 0;
};
PanelButtonReads panelButtonReads();
