// kovd: the controller process. Brings the platform up on the box named by KOV_BOX (default
// ./box) and runs the system's start-up with the command line as given.
#include <cstdlib>

#include "platform/Kernel.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "system/Main.h"

int main(int argc, char** argv) {
    signalsStart();  // before any task exists, so every thread has INT and TERM blocked
    const char* box = std::getenv("KOV_BOX");
    if (kernelBoot(box != nullptr && *box != '\0' ? box : "box") != OK) {
        return kExitFailedStart;
    }
    os::exit(kovMain(argc, argv));
}
