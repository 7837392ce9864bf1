// The maintenance console command "state": the whole-system state report of the debug console.
// This is its least form: the report alone; the modules it selects by name ("locks", "sched",
// "error", ...) come with system control. Runs on the console's task.
#include <ostream>

#include "services/Debug.h"
#include "util/ConsoleCommand.h"

namespace {

int stateCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc > 1) {
        out << "Unknown module " << argv[1] << "\n";
        return -1;
    }
    DebugClass::GetInstance()->kovStateShow(out);
    return 0;
}

ConsoleCommand stateCommand("state", "Displays the state of the system", stateCommandHandler);

}  // namespace
