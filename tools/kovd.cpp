// kovd: the controller process. Brings the platform up on the box named by KOV_BOX (default
// ./box) and runs the system's start-up with the command line as given. --help and --version are
// answered here, before the box is touched.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Kernel.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "system/Main.h"
#include "system/Version.h"

namespace {

constexpr char const kUsage[] =
    "usage: kovd [-c] [-d] [-f] [-n] [-r] [-w]   the array's controller on the box KOV_BOX (default ./box)\n"
    "  -c  clear the disks at this start      -d  the interactive debug menu after the start\n"
    "  -f  factory reset (clears the disks)    -n  console to the box's diaglog only\n"
    "  -r  no output redirection to diaglog   -w  (the stand-alone disk wipe; does nothing here)\n"
    "  KOV_NBD=127.0.0.1:PORT also serves the host on that loopback port\n"
    "  kovbox run DIR powers a box: it runs kovd and restarts it after a reboot or a crash\n";

// Standard output goes out a whole line at a time, as on a terminal, also into kovbox run's pipe or
// a file: a crash loses no line the console finished, and kovd's own lines on standard error never
// land inside one. Before the static constructors, whose traces print first.
__attribute__((constructor(101))) void lineBufferedOutput() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kovd %s\n", kKovVersion);
            return 0;
        }
    }
    signalsStart(true);  // before any task exists, so every thread has INT and TERM blocked
    const char* box = std::getenv("KOV_BOX");
    if (kernelBoot(box != nullptr && *box != '\0' ? box : "box") != OK) {
        os::exit(kExitFailedStart);  // removes the sockets this start made, if any
    }
    os::exit(kovMain(argc, argv));
}
