// The box's side of the SATA slots, for kovbox: putting a disk into a slot, pulling it, and
// injecting driver faults. With kovd running the change goes through control.sock (the driver
// acts at once and records it in the state file); without, the state file alone is changed and
// kovd reads it once it listens. One call at a time per box.
#pragma once

#include <string>

// `kovbox insert DIR SLOT [--size S]`: a missing image (and identity) is made first, of S bytes
// (default 32G). `kovbox remove DIR SLOT`: the image stays for a later insert. `kovbox fault DIR
// SLOT RULES|clear`: adds driver fault rules (platform/SataDriver.h) or clears the slot's.
// `kovbox temp DIR SLOT CELSIUS`: the drive's temperature (its SMART data); `kovbox temp DIR alarm`:
// the enclosure's over-temperature alarm, posted to the running kovd's driver events.
// `argv` holds the words after the sub-command. Answers the exit status; messages go to standard
// output and error.
int sataBoxCommand(const std::string& command, int argc, char** argv);
