// The firmware flash device "fl0": stores a firmware image for the next boot. Nothing here ever
// executes, loads or boots what it stores; the box's `fl0.img` is only kept.
//
// One open at a time (a second answers EBUSY). Request 0x2001 begins an image: from then on each
// write appends to it (kept in the box's `fl0.img.partial`) and reads return its bytes from the
// start, so the writer can read back what was stored. Request 0x2002 completes it: the partial
// image becomes `fl0.img`. Request 0x2004 abandons it: the partial image goes. Closing the device
// with an image begun abandons it too. Writes without a begun image, or past the capacity, fail.
// The requests take no argument.
//
// Fault injection, from the box's state key "fl0.fault" (read at each request): "begin",
// "write", "complete" or "abort" makes that request fail (EIO); "corrupt" stores every write with
// its last byte inverted.
//
// Thread-safe: one lock guards the device.
#pragma once

#include <cstdint>
#include <string>

constexpr int kFlashImageBegin = 0x2001;
constexpr int kFlashImageComplete = 0x2002;
constexpr int kFlashImageAbort = 0x2004;
// The most bytes one image may hold, header included.
constexpr uint64_t kFlashImageCapacity = 65ull << 20;

// Registers "fl0" on the bound box (kernelBind does it); a partial image left by a crash is
// dropped.
void flashDeviceAdd();

// What the device did since it was added, for tests and the box's tools.
struct FlashDeviceState {
    bool open = false;
    bool receiving = false;    // an image was begun and is neither completed nor abandoned
    uint64_t stagedBytes = 0;  // bytes of the image being received
    uint64_t begun = 0;
    uint64_t completed = 0;
    uint64_t abandoned = 0;
    uint64_t writes = 0;  // writes accepted
};
FlashDeviceState flashDeviceState();

// The box's files: the last completed image, and the one being received.
std::string flashImagePath();
std::string flashPartialPath();
