// The simulated kernel side and its binding to a box. kernelBind makes the platform use a box
// directory: the flash file system "/VLT/", the kernel/ files (reboot reason, serial, clock, time
// scale, ...), the NVRAM files, the physical state, and the devices, system calls and named objects
// the kernel side provides ("/KOV_REGISTER", "diagLog0", "diagLog", "fl0"; "/PNPMQ0", "/tdToRtpQ",
// "/tdFromRtpQ", "/usbCmdResp", "/usbSgList", "/allocator"), all in place before the system's
// start-up runs.
// Bind and unbind are for one thread at a time; everything else is thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Types.h"

// Binds the platform to the box at `boxDir`. OK, or ERROR with a message on standard error when
// the box is not usable (no kernel/ folder, an unreadable state).
STATUS kernelBind(const char* boxDir);

// Undoes kernelBind (for tests that bind a fresh box each): every named object is deleted, every
// region unmapped, the clock runs on unpersisted. Tasks the caller started must be gone.
void kernelUnbind();

// The bound box's directory, or empty.
std::string kernelBoxDir();

// kovd's start: takes the box's lock (held until exit), binds the box, and starts control.sock,
// debug.sock (removed again by an orderly stop, os::exit(0)) and the NBD server (on nbd.sock, or
// on the loopback TCP address KOV_NBD names). ERROR with a message on standard error when another
// kovd holds the box, the box is not usable or KOV_NBD is not a loopback address. Call after
// signalsStart, before any task exists.
STATUS kernelBoot(const char* boxDir);

// Takes the box's lock file (exclusive, non-blocking) for the life of the process. ERROR when
// another process holds it.
STATUS boxLockTake(const char* boxDir);

// The board's model text.
const char* sysModel();

// The physical state ("state" in the box), as kovd last read it. kernelStateReload reads the file
// again (control.sock's "reload") and runs the watchers; kernelStateSet writes a key through to
// the file (for what the kernel side shows, such as LEDs).
std::string kernelStateGet(const std::string& key, const std::string& fallback = {});
STATUS kernelStateReload();
STATUS kernelStateSet(const std::string& key, const std::string& value);
// Several keys in one rewrite of the file.
STATUS kernelStateSetMany(const std::vector<std::pair<std::string, std::string>>& entries);
// Sets `key` only while the file still holds `expected` for it; `replaced` tells whether it did
// (another writer may have changed it since). ERROR when the file cannot be read or written.
STATUS kernelStateReplace(const std::string& key, const std::string& expected, const std::string& value,
                          bool* replaced);
// A watcher runs after every reload (up to 16), on the reloading thread.
STATUS kernelStateWatch(void (*watcher)());

// The reboot (system call 0x6902): runs the flush hooks and ends the process with status 3.
[[noreturn]] void kernelReboot();
