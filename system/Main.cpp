#include "system/Main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "diskpack/DiskPackManager.h"
#include "platform/DebugBridge.h"
#include "platform/Io.h"
#include "platform/PanelButtons.h"
#include "platform/Signals.h"
#include "platform/Tasks.h"
#include "services/DebugViewer.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "system/SystemManager.h"
#include "util/Assert.h"
#include "util/Trace.h"

namespace {

constexpr char kFormatOnStartFile[] = "/VLT/FormatOnStart";
constexpr int kStableReads = 6;
constexpr int kMostButtonReads = 100;
constexpr int kParkedPriority = 123;

// What the command line asks of this start.
struct StartupFlags {
    bool clearDisk = false;
    bool debugInterface = false;
    bool factoryReset = false;
    bool redirect = true;
    bool noOutput = false;
    bool formatOnStart = false;
};

void orderlyExitHook() {
    systemOrderlyExit();
}

// The options; answers -1 to go on, or the status to end with (-w, an unknown option).
int readOptions(int argc, char** argv, StartupFlags& flags) {
    char const* program = argc > 0 ? argv[0] : "kovd";
    optind = 1;
    opterr = 0;  // the usage line is the only message
    int option;
    while ((option = ::getopt(argc, argv, "cdfnrwCDFNRW")) != -1) {
        switch (option) {
            case 'c':
            case 'C':
                flags.clearDisk = true;
                break;
            case 'd':
            case 'D':
                flags.debugInterface = true;
                break;
            case 'f':
            case 'F':
                flags.factoryReset = true;
                break;
            case 'n':
            case 'N':
                flags.noOutput = true;
                break;
            case 'r':
            case 'R':
                flags.redirect = false;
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
    return -1;
}

// The flash configuration goes and the disks are cleared.
void factoryReset(StartupFlags& flags) {
    coutTrace << "<=====================================> Performing Factory Reset" << std::endl;
    (void)FlashConfigData::GetInstance()->DeleteConfigFile();  // traced there; the disks are cleared anyway
    flags.clearDisk = true;
}

// The host application left the marker to have the disks cleared at this start; it is seen once.
void checkFormatOnStart(StartupFlags& flags) {
    int const marker = os::open(kFormatOnStartFile, O_RDONLY);
    if (marker < 0) {
        return;
    }
    os::close(marker);
    std::cout << "FormatOnStart file exists.  Will do ClearDisk." << std::endl;
    flags.clearDisk = true;
    flags.formatOnStart = true;
    os::unlink(kFormatOnStartFile);
}

uint32_t flashValue(char const* key) {
    uint32_t value = 0;
    (void)FlashConfigData::GetInstance()->GetValueUint32(key, value);  // 0 when it cannot be read
    return value;
}

void setFlashValue(char const* key, uint32_t value) {
    // Not reported: the start goes on with the values it decided on.
    (void)FlashConfigData::GetInstance()->SetValueUint32(key, value);
}

void clearDemoMode() {
    std::cout << "  Clear DemoMode and related settings." << std::endl;
    setFlashValue(FlashConfigData::DemoMode, 0);
    setFlashValue(FlashConfigData::ScaleFactor, 1);
    setFlashValue(FlashConfigData::ClearDisk, 0);
}

// The button at this start, with demo mode D and the armed flag F: a press always clears; in demo
// mode the first press arms the flag and the next press disarms demo mode. Without a press, a demo
// mode whose flag was never armed is switched off, and an armed flag clears on its own.
void decideClearDisk(bool pressed, uint32_t demoMode, uint32_t armed, StartupFlags& flags) {
    if (pressed) {
        if (demoMode != 1) {
            setFlashValue(FlashConfigData::MaxLunSize, 0);
        } else if (armed == 0) {
            std::cout << "  ClearDisk not set yet.  Write ClearDisk flag into flash." << std::endl
                      << "  ClearDisk will be set from now on, even after reboots!!!" << std::endl;
            setFlashValue(FlashConfigData::ClearDisk, 1);
        } else {
            clearDemoMode();
        }
        flags.clearDisk = true;
        return;
    }
    if (demoMode != 0 && armed != 1) {
        std::cout << "  ClearDisk button not pressed at the boot immediately after DemoMode is set."
                  << std::endl;
        clearDemoMode();
    }
    if (flags.clearDisk) {
        return;
    }
    uint32_t const flag = flashValue(FlashConfigData::ClearDisk);
    std::cout << "FlashConfigData: ClearDisk = " << flag << std::endl;
    if (flag != 0) {
        std::cout << "ClearDisk flag is set in flash.  Will do ClearDisk automatically without button being "
                     "pressed!!!"
                  << std::endl;
        flags.clearDisk = true;
    }
}

void postClearOutcome() {
    char const* line = DiskPackManager::GetInstance()->getNumberOfAvailableDisks() == 0
                           ? "STANDALONE: software cleardisk DISCARDED because no disks available to load"
                           : "STANDALONE: diskpack cleared at software request";
    (void)SystemManager::GetInstance()->eventLogManager()->PostEvent(line);  // never fails
}

}  // namespace

int kovMain(int argc, char** argv) {
    StartupFlags flags;
    if (int const status = readOptions(argc, argv, flags); status >= 0) {
        return status;
    }
    signalShutdownHookSet(orderlyExitHook);
    if (flags.factoryReset) {
        factoryReset(flags);
    }
    checkFormatOnStart(flags);
    uint32_t const demoMode = flashValue(FlashConfigData::DemoMode);
    std::cout << "FlashConfigData: DemoMode = " << demoMode << std::endl;
    uint32_t const armed = flashValue(FlashConfigData::ClearDisk);
    int const button = GetStableDiskClearButtonStatus();
    std::cout << "DISK_CLEAR button: " << button << std::endl;
    decideClearDisk(button != 0, demoMode, armed, flags);
    std::set_terminate(cplusplusterm);
    std::cout << "ClearDisk(final) = " << (flags.clearDisk ? 1 : 0) << std::endl;
    handleNewBootStrap(flags.clearDisk, flags.debugInterface, flags.redirect, flags.noOutput,
                       flags.formatOnStart);
}

int GetStableDiskClearButtonStatus() {
    int const device = os::open("/KOV_REGISTER", O_RDWR);
    if (device < 0) {
        std::printf("Unable to open KOV Driver\n");
        return 0;
    }
    uint32_t previous = 0, word = 0;
    int run = 0, reads = 0;
    while (run < kStableReads && reads < kMostButtonReads) {
        word = 0;  // a failed read counts as released
        os::ioctl(device, kRegDiskClearButton, &word);
        ++reads;
        if (word == previous) {
            ++run;
        } else {
            previous = word;
            run = 0;
        }
        taskDelay(1);
    }
    os::close(device);
    if (reads < kMostButtonReads) {
        return int(word);
    }
    std::printf("DISK_CLEAR button not stable.\n");
    return 0;
}

void handleNewBootStrap(bool clearDisk, bool debugInterface, bool redirect, bool noOutput,
                        bool formatOnStart) {
    SystemManager* const system = SystemManager::GetInstance();
    if (!system->Initialize(clearDisk, redirect, noOutput)) {
        coutTrace << "SystemManager Initialize failed - rebooting" << std::endl;
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "pass");
    }
    debugBridgeReady();  // console requests have what they need now
    if (formatOnStart) {
        postClearOutcome();
    }
    if (debugInterface) {
        DebugViewerMain();
    }
    taskPrioritySet(0, kParkedPriority);
    system->DupFlashImage();
    taskSuspend(0);
    reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");
}
