// The debug module's maintenance commands and its two diagnostics dumps, registered in this order
// from one translation unit so that the order holds. The module's shared traces ("default") are
// created with the other traces (util/Traces.cpp).
#include "system/DebugCommands.h"

#include <ostream>

#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"

namespace debugcmd {

bool noPackLoaded(std::ostream& out) {
    if (SystemManager::GetInstance()->diskPackLoaded()) {
        return false;
    }
    out << "No disk pack loaded." << std::endl;
    return true;
}

}  // namespace debugcmd

namespace {

constexpr unsigned int kStateDiagsSafety = 1;
constexpr unsigned int kPerfDiagsSafety = 100;

ConsoleCommand speedCommand("speed", "Runs various cpu/memory speed tests", SpeedCommandhandler);
ConsoleCommand cacheCommand("cache", "Displays the cache status on the Marvell cpu", CacheCommandhandler);
ConsoleCommand icacheCommand("icache", "Toggles the icache status on the Marvell cpu", IcacheCommandhandler);
ConsoleCommand dcacheCommand("dcache", "Toggles the dcache status on the Marvell cpu", DcacheCommandhandler);
ConsoleCommand dStreamCommand("dStream", "Toggles the dcache streaming status on the Marvell cpu",
                              dStreamCommandhandler);
ConsoleCommand cacheReplacementCommand("cacheReplacement",
                                       "Toggles the dcache cache line replacement policy on the Marvell cpu",
                                       cacheReplacementCommandhandler);
ConsoleCommand cpuperfCommand("cpuperf", "Displays the specified CPU performance counter on the Marvell cpu",
                              CPUPerfCommandhandler);
// "dhrystone" is registered with the benchmark (services/Dhrystone.cpp).
ConsoleCommand formatFAT32Command("formatFAT32",
                                  "Create a partition on the specified lun and format as FAT32",
                                  formatFAT32CommandHandler);
ConsoleCommand crashCommand("crash", "Use \"crash confirm\" to deliberate;y crash the system",
                            crashCommandHandler);
ConsoleCommand createGPTCommand("createGPT", "Create a GPT partition on the specified lun",
                                createPartitionGPTCommandHandler);
ConsoleCommand metacheckCommand(
    "metacheck", "Initiates a consistency check on the metadata, either int(ernal) or ext(ernal)",
    MetaCheckCommandhandler);
ConsoleCommand wvCommand("wv", "start or stop Windview logging", WVCommandhandler);
DiagnosticHandler stateDiagnostics(SystemStateDiags, kStateDiagsSafety);
ConsoleCommand stateCommand("state", "Displays the internal state for the specified manager class",
                            StateCommandHandler);
ConsoleCommand perfCommand("perf", "Displays the performance results for the specified manager class",
                           PerfCommandHandler);
DiagnosticHandler perfDiagnostics(PerfStatsDiags, kPerfDiagsSafety);
ConsoleCommand redModeSlowdownCommand("redmodeslowdown", "enable/disable red-mode slowdown",
                                      redModeSlowdownCommandHandler);
// "SpinDownTime" is registered with the power manager (disk/DiskPowerManager.cpp).
ConsoleCommand smartTestCommand("SMART-Test", "SMART-Test ", runSMARTTest);
ConsoleCommand slotPowerCycleCommand("SlotPowerCycle", "SlotPowerCycle ", slotPowerCycle);
ConsoleCommand smartStatusCommand("SMART-Status", "SMART-Status ", getSMARTStatus);
ConsoleCommand protectionModeCommand("ProtectionMode", "ProtectionMode [on]", ProtectModeHandler);
ConsoleCommand dumplbaCommand("dumplba", "read designated LUN, LBA and numBlocks", DumpLbaCommandHandler);
ConsoleCommand dumpcltCommand("dumpclt", "read designated CLT entries from LUN, LBA and numClusters",
                              DumpCLTCommandHandler);

}  // namespace
