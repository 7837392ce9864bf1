#include "system/Main.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "journal/J2Manager.h"
#include "platform/DebugBridge.h"
#include "platform/Fatal.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/Tasks.h"
#include "services/DebugViewer.h"
#include "services/FlashConfigData.h"
#include "system/SystemManager.h"
#include "util/Assert.h"

namespace {

void orderlyExitHook() {
    systemOrderlyExit();
}

}  // namespace

void systemOrderlyExit() {
    SystemManager::GetInstance()->Shutdown();
    J2Manager::GetInstance()->Shutdown();  // no spill task runs on while the process ends
    os::exit(kExitOrderly);
}

int kovMain(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "kovd";
    bool clearDisk = false, debugInterface = false, factoryReset = false, noOutput = false, redirect = true;
    optind = 1;
    opterr = 0;  // the usage line is the only message
    int option;
    while ((option = ::getopt(argc, argv, "cdfnrwCDFNRW")) != -1) {
        switch (option) {
            case 'c':
            case 'C':
                clearDisk = true;
                break;
            case 'd':
            case 'D':
                debugInterface = true;
                break;
            case 'f':
            case 'F':
                factoryReset = true;
                break;
            case 'n':
            case 'N':
                noOutput = true;
                break;
            case 'r':
            case 'R':
                redirect = false;
                break;
            case 'w':
            case 'W':
                std::printf("USE STANDANLONE WIPEDISK PROGRAM\n");
                std::fflush(stdout);
                return 0;
            default:
                std::fprintf(
                    stderr,
                    "usage: %s [-c(leardisk) -d(ebugInterface) -r(edirect output disable) -n(o output) "
                    "-f(actroyReset) -w(ipe disks)\n",
                    program);
                return 1;
        }
    }
    if (factoryReset) {
        FlashConfigData::GetInstance()->DeleteConfigFile();
        clearDisk = true;
    }
    signalShutdownHookSet(orderlyExitHook);
    std::cout << "ClearDisk(final) = " << (clearDisk ? 1 : 0) << std::endl;
    handleNewBootStrap(clearDisk, debugInterface, redirect, noOutput, false);
}

void handleNewBootStrap(bool clearDisk, bool debugInterface, bool redirect, bool noOutput,
                        bool /*formatOnStart*/) {
    if (!SystemManager::GetInstance()->Initialize(clearDisk, redirect, noOutput)) {
        std::cout << "SystemManager Initialize failed - rebooting" << std::endl;
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "pass");
    }
    debugBridgeReady();  // console requests have what they need now
    if (debugInterface) {
        DebugViewerMain();
    }
    taskPrioritySet(0, 123);
    taskSuspend(0);
    reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");
}
