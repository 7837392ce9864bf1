// The orderly ends of the process: the console commands "reboot" and "exit", each needing the word
// "confirm", and the stop that INT and TERM reach. They run on the console's task (the signal
// thread's for INT and TERM) and do not return.
#include <cstring>
#include <iostream>

#include "journal/J2Manager.h"
#include "platform/Process.h"
#include "platform/Readiness.h"
#include "system/Main.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"

namespace {

[[noreturn]] void leaveAfterShutdown() {
    J2Manager::GetInstance()->Shutdown();  // no spill task runs on while the process ends
    os::exit(kExitOrderly);
}

// With exactly one word after the command, beginning "confirm": the system shut down in order,
// else the hint and false.
bool shutDownWhenConfirmed(int argc, char** argv, std::ostream& out, char const* hint,
                           char const* performing) {
    if (argc != 2 || std::strncmp(argv[1], "confirm", 7) != 0) {
        out << "Append the word \"confirm\" to " << hint << std::endl;
        return false;
    }
    readinessStopping();
    out << "Performing a clean shutdown and " << performing << std::endl;
    std::cout << "Calling shutdown" << std::endl;
    SystemManager::GetInstance()->Shutdown();
    return true;
}

int rebootCommandHandler(int argc, char** argv, std::ostream& out) {
    if (!shutDownWhenConfirmed(argc, argv, out, "reboot the array", "reboot of the array")) {
        return -1;
    }
    std::cout << "Calling reboot" << std::endl;
    SystemManager::GetInstance()->Reboot("Reboot CLI command used");
}

int exitCommandHandler(int argc, char** argv, std::ostream& out) {
    if (!shutDownWhenConfirmed(argc, argv, out, "exit the kov application", "exit of the kov application")) {
        return -1;
    }
    std::cout << "Calling exit(0)" << std::endl;
    leaveAfterShutdown();
}

ConsoleCommand rebootCommand("reboot",
                             "Use \"reboot confirm\" to perform a clean shutdown and reboot of the array",
                             rebootCommandHandler);
ConsoleCommand exitCommand("exit",
                           "Use \"exit confirm\" to perform a clean shutdown and exit of the kov application",
                           exitCommandHandler);

}  // namespace

void systemOrderlyExit() {
    SystemManager::GetInstance()->Shutdown();
    leaveAfterShutdown();
}
