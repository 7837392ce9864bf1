// The disk maintenance console commands: the usage-based write slow-down, SMART tests and status, a
// slot power cycle and the use of unprotected space. None keeps state of its own.
#include <cstdlib>
#include <ostream>

#include "disk/DiskManager.h"
#include "platform/Tasks.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "system/DebugCommands.h"
#include "zone/ZoneManager.h"

namespace {

using debugcmd::begins;
using debugcmd::equals;

constexpr int kDiskCommandPriority = 123;
constexpr unsigned long kSlots = 4;

// The slot of a one-argument slot command, or false after its usage or range message.
bool slotArgument(int argc, char** argv, std::ostream& out, unsigned long& slot) {
    if (argc != 2) {
        out << "usage: " << argv[0] << "  [slot_number]" << std::endl;
        return false;
    }
    slot = std::strtoul(argv[1], nullptr, 10);
    if (argv[1][0] == '-' || slot >= kSlots) {
        out << "drive number is invalid" << std::endl;
        return false;
    }
    return true;
}

// Runs `call` at the disk commands' priority, the task's own restored afterwards.
template <class Call>
void atDiskCommandPriority(Call call) {
    int priority = 0;
    taskPriorityGet(0, &priority);
    taskPrioritySet(0, kDiskCommandPriority);
    call();
    taskPrioritySet(0, priority);
}

}  // namespace

int redModeSlowdownCommandHandler(int argc, char** argv, std::ostream& out) {
    if (debugcmd::noPackLoaded(out)) {
        return -1;
    }
    if (argc != 2) {
        out << "usage: redmodeslowdown on|off" << std::endl;
        return -1;
    }
    DiskUtilizationDaemon* const daemon = DiskUtilizationDaemon::GetInstance();
    if (begins(argv[1], "on")) {
        out << "Enabling red-mode slowdown" << std::endl;
        daemon->SetRedModeSlowdownDisabled(false);
    } else if (begins(argv[1], "off")) {
        out << "Disabling red-mode slowdown" << std::endl;
        daemon->SetRedModeSlowdownDisabled(true);
    }
    return 0;
}

int runSMARTTest(int argc, char** argv, std::ostream& out) {
    unsigned long slot = 0;
    if (!slotArgument(argc, argv, out, slot)) {
        return -1;
    }
    atDiskCommandPriority([slot] { DiskManager::GetInstance()->RunSMARTTestWithResults(uint16_t(slot)); });
    return 0;
}

int slotPowerCycle(int argc, char** argv, std::ostream& out) {
    unsigned long slot = 0;
    if (!slotArgument(argc, argv, out, slot)) {
        return -1;
    }
    atDiskCommandPriority([slot] { DiskManager::GetInstance()->SlotPowerCycleAsync(slot); });
    return 0;
}

int getSMARTStatus(int, char**, std::ostream&) {
    DiskManager::GetInstance()->DumpSMARTStatus();
    return 0;
}

int ProtectModeHandler(int argc, char** argv, std::ostream& out) {
    if (debugcmd::noPackLoaded(out)) {
        return -1;
    }
    ZoneManager* const zm = ZoneManager::GetInstance();
    if (argc == 1) {
        out << "Use of unprotected space is currently " << (zm->GetProtectionMode() ? "enabled" : "disabled")
            << std::endl;
        return 0;
    }
    if (argc == 2 && equals(argv[1], "on")) {
        zm->SetProtectionMode(true);
        return 0;
    }
    out << "usage: ProtectionMode [on]" << std::endl;
    return -1;
}
