// The system's start-up: its `main` under another name, called by kovd's own main once the
// platform is up on the box, and the orderly shutdown that INT and TERM (and "exit confirm")
// reach. Runs on the start-up task (the process's main thread).
#pragma once

// Reads the options "cdfnrwCDFNRW" and starts the system; returns only with the status the
// process should end with (a usage error, or -w).
int kovMain(int argc, char** argv);

// Runs the start-up sequence and parks the start-up task for good. Never returns.
[[noreturn]] void handleNewBootStrap(bool clearDisk, bool debugInterface, bool redirect, bool noOutput,
                                     bool formatOnStart);

// Shuts the system down in order and ends the process with status 0.
[[noreturn]] void systemOrderlyExit();
