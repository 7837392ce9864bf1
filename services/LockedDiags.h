// The console command "lockeddiags": the event log, then every registered diagnostics handler, run
// on the console's task while every other task goes on (locks working). Any task may run it.
#pragma once

#include <iosfwd>

int DiagsCommandHandler(int argc, char** argv, std::ostream& out);
