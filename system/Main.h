// The system's start-up: its `main` under another name, called by kovd's own main once the
// platform is up on the box. It reads the options "cdfnrwCDFNRW", settles whether the disks are
// cleared at this start (switches, the marker file "/VLT/FormatOnStart", the flash keys and the
// front panel's DISK_CLEAR button), and hands over to handleNewBootStrap, which runs the system
// manager's start-up and then parks the start-up task for good. Also the process's last-resort
// handlers and its orderly ends. All of it runs on the start-up task (the process's main thread),
// but for the handlers and the console commands.
#pragma once

// Returns only with the status the process should end with: 0 after -w, 1 after an unknown option.
int kovMain(int argc, char** argv);

// The debounced DISK_CLEAR button: the word once six reads in a row, one tick apart, equal the
// read before them (the first compared with 0). 0, not pressed, when the device cannot be opened or
// the button has not settled within 100 reads ("DISK_CLEAR button not stable.").
int GetStableDiskClearButtonStatus();

// Runs the start-up sequence (a failure is fatal: "pass"), posts what became of a clear the host
// asked for, runs the debug menu with `debugInterface`, then parks the start-up task at priority
// 123 for good. Never returns.
[[noreturn]] void handleNewBootStrap(bool clearDisk, bool debugInterface, bool redirect, bool noOutput,
                                     bool formatOnStart);

// The terminate handler: a line, then a fatal assertion "0".
[[noreturn]] void cplusplusterm();

// The handler of the fault signals (in the target's numbering): "Signal = "
// and the signal's name, then a fatal assertion that shows the number.
[[noreturn]] void SystemSignalHandler(int signalNumber);

// Shuts the system down in order and ends the process with status 0 (INT, TERM, "exit confirm").
[[noreturn]] void systemOrderlyExit();
