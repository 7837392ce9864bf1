// The system manager's console commands: standby and resume, the uptime, the NVRAM battery, slot
// power and expunge, the pack name, injected errors, background threads and the LUN resize. They
// run on the console's task; each answers 0, or -1 for a usage error or when what it was asked to
// do did not happen (kov then exits 1). Slot numbers are read as unsigned decimal numbers cut to
// 16 bits, and must be 0 to 3.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "disk/DiskManager.h"
#include "disk/SataDriverCalls.h"
#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "platform/Clock.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/DrivePackInfo.h"
#include "util/Trace.h"

namespace {

// Turns console text into calls on the system's managers. The ConsoleCommand objects at the end
// tie each command word to a handler that takes argc and argv, with its first argument in argv[1],
// and writes its answer to the stream it is given. The insert, remove and expunge handlers differ
// only in a table of texts and a power value, and share one routine that checks the slot and the
// pack before it acts. Nothing is kept between commands here: the managers are looked up when a
// command runs.
constexpr unsigned short kHighestSlot = 3;
constexpr unsigned kLunUnitShift = 31;  // a LUN size unit is 2^31 sectors (1 TiB)

// Looked up on each call rather than held in a static, so constructing the command objects below
// does not touch the system manager.
SystemManager* sm() {
    return SystemManager::GetInstance();
}

// Parsing stops at the first character that is not a digit, and text without a number yields 0,
// which is slot 0. The cut to 16 bits comes before the range check: 65537 becomes 1, while "-1"
// becomes 65535 and is refused.
unsigned short slotArgument(char const* text) {
    return static_cast<unsigned short>(std::strtoul(text, nullptr, 10));
}

// "Error: Disk N greater than 3" for a slot out of range; whether the slot is in range.
bool slotInRange(unsigned short slot, std::ostream& out) {
    // The slot is unsigned, so the upper bound is the only one to test.
    if (slot > kHighestSlot) {
        out << "Error: Disk " << slot << " greater than " << kHighestSlot << std::endl;
        return false;
    }
    return true;
}

int systemResumeCommandHandler(int, char**, std::ostream&) {
    // No outcome is looked at, so the command answers 0 whatever the resume did.
    sm()->resume(false);
    return 0;
}

int systemStandbyCommandHandler(int, char**, std::ostream& out) {
    if (sm()->standby(true, false)) {
        out << "system standby succeeded" << std::endl;
        return 0;
    }
    out << "system standby aborted" << std::endl;
    return -1;
}

int uptimeCommandHandler(int, char**, std::ostream& out) {
    std::time_t const now = os::time(nullptr);
    struct tm local;
    os::localtime_r(&now, &local);
    // The stamp takes 21 characters, such as "2001-02-03,04:05:06: ", and its terminating null, so
    // 40 bytes leave room.
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%F,%T: ", &local);
    out << stamp << "up " << sm()->getUptimeString() << std::endl;
    return 0;
}

int batteryControlCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc != 2) {
        out << "Error: Invalid argc: usage: psramBattery on|off" << std::endl;
        return -1;
    }
    int switched = 0;
    // Only the prefix is compared, so longer words starting with "on" or "off" are taken too. The
    // two cannot be confused, as they differ in their second letter.
    if (std::strncmp(argv[1], "on", 2) == 0) {
        switched = sm()->psramBatteryPowerOn();
    } else if (std::strncmp(argv[1], "off", 3) == 0) {
        switched = sm()->psramBatteryPowerOff();
    } else {
        out << "Error: Invalid args: usage: psramBattery on|off" << std::endl;
        return -1;
    }
    return switched == 0 ? 0 : -1;  // the board did not switch it: the NVRAM's battery is as it was
}

// What distinguishes the three slot commands.
struct SlotCommand {
    char const* name;    // "insertDisk", ...
    bool echoOnTrace;    // the echo line goes to the console trace, not the command's output
    char const* action;  // "Adding Disk: " ...
    char const* actionEnd;
    // Tested with >= 0 in slotCommand, because 0 is a real request (power down) and must not be
    // read as "no power change".
    int power;  // the slot's power switched to this, or -1 for an expunge
    // This text and the next are printed only when power is 0 or 1. An expunge leaves both null,
    // so they must not be streamed on that path.
    char const* occurred;
    char const* failed;
    char const* done;  // ". Added Disk: " ...
};

// Runs one slot command from its table entry. The checks go from cheapest to most dependent:
// argument present, slot in range, pack loaded. Only then is the disk pack manager asked for
// anything, and a refusal at any check leaves the slot untouched. Arguments after the slot are
// ignored.
int slotCommand(SlotCommand const& command, int argc, char** argv, std::ostream& out) {
    if (argc < 2) {
        out << "Error: Invalid argc " << std::endl;
        return -1;
    }
    std::ostream& echo = command.echoOnTrace ? static_cast<std::ostream&>(coutTrace) : out;
    // Echoes the text as typed, before parsing; the "Got Disk" line then shows the number it
    // became, so a cut value can be seen by comparing the two.
    echo << command.name << "CommandHandler: Disk = " << argv[1] << std::endl;
    unsigned short const slot = slotArgument(argv[1]);
    out << "Got Disk " << slot << std::endl;
    if (!slotInRange(slot, out)) {
        return -1;
    }
    if (!sm()->diskPackLoaded()) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    out << "Current disk count = " << DiskPackManager::GetInstance()->getNumberOfLogicalDisks() << std::endl;
    out << command.action << slot << command.actionEnd << std::endl;
    if (command.power >= 0) {
        // SlotPowerSwitch answers 0 for success. The outcome line is printed either way, but the
        // closing "done" line is reached only after a success.
        bool const switched = SlotPowerSwitch(slot, command.power) == 0;
        out << ">>>> SM::" << command.name << "Command: " << (switched ? command.occurred : command.failed)
            << std::endl;
        if (!switched) {
            return -1;
        }
    } else if (StatusCode const queued =
                   DiskPackManager::GetInstance()->expungePhysicalDisk(slot, "COMMAND LINE EXPUNGE");
               queued != StatusCode::Success) {
        out << ">>>> SM::" << command.name << "Command: expunge not queued, status " << queued << std::endl;
        return -1;
    }
    out << command.done << slot << std::endl;
    return 0;
}

int insertDiskCommandHandler(int argc, char** argv, std::ostream& out) {
    // The values are positional and must keep the field order of SlotCommand; the 1 is the power
    // value that switches the slot on.
    static SlotCommand const insert{"insertDisk",
                                    false,
                                    "Adding Disk: ",
                                    "...",
                                    1,
                                    "insertDisk command Occurred",
                                    "PowerUpDrive: Power-Up command Failed with Error",
                                    ". Added Disk: "};
    return slotCommand(insert, argc, argv, out);
}

int removeDiskCommandHandler(int argc, char** argv, std::ostream& out) {
    static SlotCommand const remove{"removeDisk",
                                    true,
                                    "Removing Disk: ",
                                    " ...",
                                    0,
                                    "removeDisk command Occurred",
                                    "PowerDownDrive: Power-down command Failed with Error",
                                    ". Removed Disk: "};
    return slotCommand(remove, argc, argv, out);
}

int expungeDiskCommandHandler(int argc, char** argv, std::ostream& out) {
    static SlotCommand const expunge{"expungeDisk", true,    "Expunging Disk: ", " ...", -1,
                                     nullptr,       nullptr, ". Expunged Disk: "};
    return slotCommand(expunge, argc, argv, out);
}

int setPackNameCommandHandler(int argc, char** argv, std::ostream& out) {
    // Exactly one argument is accepted, so a name with spaces typed without quotes is refused
    // instead of being cut to its first word.
    if (argc != 2) {
        out << "Error: Invalid argc, must provide the name " << std::endl
            << "\te.g. kov setPackName \"Tykel disk pack\"" << std::endl
            << "  DON'T FORGET THE QUOTES  " << std::endl;
        return -1;
    }
    StatusCode const status = DiskPackManager::GetInstance()->setDiskPackName(argv[1]);
    out << "Set pack name returned completed with status " << status << std::endl << std::endl;
    return status == StatusCode::Success ? 0 : -1;
}

int injectErrorCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 3) {
        out << "Error: Invalid argc: usage: injectError physDisk read|write|spill" << std::endl;
        return -1;
    }
    unsigned short const slot = slotArgument(argv[1]);
    out << "Got Disk " << slot << std::endl;
    if (!slotInRange(slot, out)) {
        return -1;
    }
    char const* const kind = argv[2];
    bool const read = std::strncmp(kind, "read", 4) == 0;
    // Spill is handled first because it goes to the journal rather than the disk manager, and it
    // returns before the read/write check below, which would refuse it.
    if (std::strncmp(kind, "spill", 5) == 0) {
        out << "Injecting journal spill error disk " << slot << std::endl;
        J2Manager::GetInstance()->armSpillError(slot);
        return 0;
    }
    // Past this test the kind is either read or write, so the single flag "read" is enough to tell
    // the disk manager which error to inject.
    if (!read && std::strncmp(kind, "write", 5) != 0) {
        out << "Error: Invalid argc: usage: injectError physDisk read|write" << std::endl;
        return -1;
    }
    out << "Current disk count = " << DiskPackManager::GetInstance()->getNumberOfLogicalDisks() << std::endl;
    out << "Injecting " << (read ? "READ " : "WRITE ") << "error into disk " << slot << std::endl;
    DiskManager::GetInstance()->InjectDiskError(slot, read);
    return 0;
}

int allowBgThreadsCommandHandler(int, char**, std::ostream& out) {
    sm()->allowBgThreads();
    out << "Background threads can now be resumed" << std::endl;
    return 0;
}

int resizeLunsCommandHandler(int argc, char** argv, std::ostream& out) {
    // A missing argument, a 0 and text without a number all give 0, which asks for the size to be
    // worked out from the pack.
    unsigned long size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (size == 0) {
        uint64_t const highest = SystemDrivePackInfo.mMaxLBA;
        // Rounds up to whole units: a highest LBA of 3,000,000,000 plus 2,147,483,647 is
        // 5,147,483,647, which shifted right by 31 gives 2. That sum no longer fits 32 bits, hence
        // the 64-bit arithmetic. A highest LBA of 0 still gives 0.
        size = (unsigned long)((highest + (uint64_t{1} << kLunUnitShift) - 1) >> kLunUnitShift);
    }
    out << "Attempting to resize LUNS to " << size << "TiB" << std::endl;
    StatusCode const status = sm()->ChangeLUNSize(size);
    out << "LUN resizing returned " << status << std::endl;
    return status == StatusCode::Success ? 0 : -1;
}

// These objects have static storage and are built before any command can run; they receive only
// literals and function pointers, so their order does not matter to the handlers.
ConsoleCommand resumeCommand("resume", "Resume the system", systemResumeCommandHandler);
ConsoleCommand standbyCommand("standby", "Standby the system", systemStandbyCommandHandler);
ConsoleCommand uptimeCommand("uptime", "Display the system uptime", uptimeCommandHandler);
ConsoleCommand batteryCommand("psramBattery", "Control PSRAM battery power", batteryControlCommandHandler);
ConsoleCommand insertDiskCommand("insertDisk", "Insert a disk", insertDiskCommandHandler);
ConsoleCommand removeDiskCommand("removeDisk", "Remove a disk", removeDiskCommandHandler);
ConsoleCommand expungeDiskCommand("expungeDisk", "PERMANENTLY remove disk and prevent use in other packs",
                                  expungeDiskCommandHandler);
ConsoleCommand setPackNameCommand("setPackName", "Set the name of the disk pack", setPackNameCommandHandler);
ConsoleCommand injectErrorCommand("injectError", "Inject a read / write error", injectErrorCommandHandler);
ConsoleCommand enableBgThreadsCommand("enableBgThreads", "allow disabled background threads to be resumed",
                                      allowBgThreadsCommandHandler);
ConsoleCommand resizeLunsCommand("resizeLuns", "resize all LUNs to <size> in TiB", resizeLunsCommandHandler);

}  // namespace
