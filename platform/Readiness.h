// The two lines a person or a script waits for on kovd's standard error. "kovd: ready, lun0 on
// WHERE" comes once per start, when the host is let in and the console answers, whichever of the
// two comes last: the host gate opens before the start's last steps, and it closes and opens again
// during a stop. "kovd: stopping" comes once, as an orderly stop begins.
#pragma once

#include <string>

// The host gate opened or closed; `where` is what clients connect to.
void readinessHostGate(bool open, std::string const& where);
// Console requests reach the debug queues from now on.
void readinessConsoleAnswers();
// A new start of the console (the debug bridge started again): it has not answered yet.
void readinessConsoleStarting();
// An orderly stop begins; the first call prints.
void readinessStopping();
