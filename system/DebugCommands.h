// The maintenance console commands of the debug module: the views into the running managers
// ("state", "perf", "metacheck", "wv"), the processor and memory tests, the disk maintenance
// commands and the host data inspection and formatting commands. They are registered together, in
// one order, by system/DebugCommands.cpp. Every handler has the console signature: argv[0] is the
// command name, the answer goes to out (the processor commands write to the console trace), 0 on
// success and -1 on a usage error unless its comment says otherwise. They run on the task that
// executes console commands and take no lock of their own; each manager's printer takes its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "util/CommandArgs.h"

namespace debugcmd {

// The walk "state" and "perf" make of their tables: every entry with "list" (its list line) or
// "all", else those `selects` accepts for the argument, each under its title and `dashes` hyphens,
// its `show` run. Ends with an empty line and `listed`, `shown`, or "No matching manager found"
// (-1) when nothing was selected.
template <class Entry, size_t N, class Selects, class Show>
int walkTable(Entry const (&table)[N], char const* arg, std::ostream& out, Selects selects, Show show,
              char const* listed, char const* shown) {
    bool const list = begins(arg, "list");
    bool const all = !list && begins(arg, "all");
    bool selected = false;
    for (Entry const& entry : table) {
        if (!list && !all && !selects(entry, arg)) {
            continue;
        }
        selected = true;
        if (list) {
            out << entry.listLine << std::endl;
            continue;
        }
        out << entry.title << std::endl << std::string(entry.dashes, '-') << std::endl;
        show(entry);
    }
    if (list || selected) {
        out << "\n" << (list ? listed : shown) << std::endl;
        return 0;
    }
    out << "\nNo matching manager found" << std::endl;
    return -1;
}

// "No disk pack loaded." and true while the system manager has no pack loaded.
bool noPackLoaded(std::ostream& out);

// The most blocks one "dumplba" reads (its buffer: 128 KiB).
constexpr unsigned long kMaxDumpSectors = 256;

// One CAT entry as "dumpclt" shows it, from its 7 bytes b0..b6.
constexpr size_t kCltEntryBytes = 7;
struct CltEntry {
    uint32_t zone;       // b0 + 256 x (b1 & 0x3F)
    uint32_t cluster;    // (b1 >> 6) + 4 x b2 + 1024 x b3
    uint32_t hash;       // b4 + 256 x b5
    uint32_t timestamp;  // b6
};
CltEntry decodeCltEntry(uint8_t const (&bytes)[kCltEntryBytes]);

}  // namespace debugcmd

// ---- State and statistics ----
int StateCommandHandler(int argc, char** argv, std::ostream& out);
int PerfCommandHandler(int argc, char** argv, std::ostream& out);
int MetaCheckCommandhandler(int argc, char** argv, std::ostream& out);
int WVCommandhandler(int argc, char** argv, std::ostream& out);
// The memory report of "state mem": the heap statistics and the object pools (verbose unused).
void SystemDump(std::ostream& out, bool verbose);
// The diagnostics dumps built on "state mem" and "perf all".
void SystemStateDiags(std::ostream& out);
void PerfStatsDiags(std::ostream& out);

// ---- Processor and memory ----
int SpeedCommandhandler(int argc, char** argv, std::ostream& out);
int CacheCommandhandler(int argc, char** argv, std::ostream& out);
int IcacheCommandhandler(int argc, char** argv, std::ostream& out);
int DcacheCommandhandler(int argc, char** argv, std::ostream& out);
int dStreamCommandhandler(int argc, char** argv, std::ostream& out);
int cacheReplacementCommandhandler(int argc, char** argv, std::ostream& out);
int CPUPerfCommandhandler(int argc, char** argv, std::ostream& out);

// ---- Disk maintenance ----
int redModeSlowdownCommandHandler(int argc, char** argv, std::ostream& out);
int runSMARTTest(int argc, char** argv, std::ostream& out);
int slotPowerCycle(int argc, char** argv, std::ostream& out);
int getSMARTStatus(int argc, char** argv, std::ostream& out);
int ProtectModeHandler(int argc, char** argv, std::ostream& out);

// ---- Host data inspection and formatting ----
int DumpLbaCommandHandler(int argc, char** argv, std::ostream& out);
int DumpCLTCommandHandler(int argc, char** argv, std::ostream& out);
int formatFAT32CommandHandler(int argc, char** argv, std::ostream& out);
int createPartitionGPTCommandHandler(int argc, char** argv, std::ostream& out);
// Returns only without the confirmation: a confirmed crash is a fatal assertion.
int crashCommandHandler(int argc, char** argv, std::ostream& out);
