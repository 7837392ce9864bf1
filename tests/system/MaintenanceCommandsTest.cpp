// The maintenance console commands on the disk layer's fixture (slots 0 and 2 hold disks, no pack is
// loaded) and on a pack the cold start loaded: "state" and "perf" with their tables, "metacheck" and
// "wv" as they read their words, the disk commands' ranges and switches, and the host data commands'
// usage and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "disk/DiskPowerManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/DeadlockWatchdog.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "support/ConsoleLine.h"
#include "support/DiskLayerFixture.h"
#include "support/Helpers.h"
#include "support/HostDataFixture.h"
#include "support/TraceText.h"
#include "system/AsyncWorker.h"
#include "system/DebugCommands.h"
#include "system/SystemManager.h"
#include "zone/ZoneManager.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// "\nDataSGL ObjectPool\nObjectPool Info: mPoolEntries: N pPoolBase: 0x<8 hex> mObjectSize: N\n
// Currently allocated: " somewhere in the text. (std::regex trips a false maybe-uninitialized warning
// in the sanitizer build.)
bool poolLinePrinted(std::string const& all) {
    // The text is matched by hand in steps: `i` is a cursor that `digits` and `word` share by
    // reference and move forward, so the order of the calls in the condition below is the order of
    // the text.
    std::string const head = "\nDataSGL ObjectPool\nObjectPool Info: mPoolEntries: ";
    // A heading whose figures don't fit is no failure yet: the search goes on one character later,
    // and only when no heading is left is the answer false.
    for (size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
        size_t i = at + head.size();
        // Takes up to `most` matching characters and succeeds if it got at least `least`. With 8
        // and 8 it reads exactly eight hex digits: a ninth stays unread and makes the next `word`
        // fail. Twenty decimal digits are enough for any 64-bit number.
        auto digits = [&](auto isDigit, size_t least, size_t most) {
            size_t n = 0;
            while (i < all.size() && n < most && isDigit(static_cast<unsigned char>(all[i]))) {
                ++i;
                ++n;
            }
            return n >= least;
        };
        // The cursor moves on even when the text differs, possibly past the end, where `compare`
        // would throw. That does no harm as long as the calls stay joined by &&, which stops at
        // the first failure; `i` is set afresh for the next heading.
        auto word = [&](std::string const& text) {
            bool const found = all.compare(i, text.size(), text) == 0;
            i += text.size();
            return found;
        };
        // `std::isdigit` is defined only for values an unsigned char can hold, which is why the
        // caller casts each character first.
        auto const decimal = [](unsigned char c) { return std::isdigit(c) != 0; };
        auto const hex = [](unsigned char c) { return std::isdigit(c) != 0 || (c >= 'a' && c <= 'f'); };
        if (digits(decimal, 1, 20) && word(" pPoolBase: 0x") && digits(hex, 8, 8) && word(" mObjectSize: ") &&
            digits(decimal, 1, 20) && word("\nCurrently allocated: ")) {
            return true;
        }
    }
    return false;
}

// Overlapping matches count too, since each search starts one character after the last hit: "aa"
// is found twice in "aaa".
size_t countOf(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The line run, its answer checked; what it wrote to its stream. What it wrote to the console (the
// trace and standard output) goes to `console`.
std::string runLine(std::string const& line, int expected, std::string& console) {
    // 99 is neither of the two answers the tests expect, 0 and -1, so a line that never sets its
    // answer fails the check below.
    int answer = 99;
    testing::internal::CaptureStdout();
    std::string written = kovtest::runConsoleLine(line, answer);
    console = unstamped(testing::internal::GetCapturedStdout());
    EXPECT_EQ(answer, expected) << line << "\n" << written << console;
    // The first line of the written text is dropped with its newline, so the tests compare only
    // what follows it; an expected "" means nothing came after that line. Text without a newline
    // is returned whole.
    size_t const announced = written.find('\n');
    return announced == std::string::npos ? written : written.substr(announced + 1);
}

// No pack is loaded here.
class MaintenanceCommands : public DiskLayerTest {
  protected:
    std::string run(std::string const& line, int expected) { return runLine(line, expected, console); }

    // Replaced by each `run`, so a test has to look at it before it runs the next line.
    std::string console;
};

// On a pack the cold start loaded.
class MaintenanceCommandsOnAPack : public hostdata::HostDataTest {
  protected:
    std::string run(std::string const& line, int expected) { return runLine(line, expected, console); }

    std::string console;
};

// Runs without a pack on purpose: both the listing and the full dump have to work in that state,
// unlike "perf", which refuses it.
TEST_F(MaintenanceCommands, StateUsageListAndSelection) {
    std::string const usage =
        "You must specify the manager to dump, or \"all\" for all managers\n\t or use \"list\" for a list of "
        "available managers.\n\tOptionally append \"verbose\" to show extended state info\n";
    // The command takes one or two words: none and three both get the usage text and -1.
    EXPECT_EQ(run("state", -1), usage);
    EXPECT_EQ(run("state a b c", -1), usage);

    std::string const list = run("state list", 0);
    // Each row of the list holds one " = ", so this counts the managers. It is the same 27 as the
    // titles in the verbose test below; a manager added to the table changes both.
    EXPECT_EQ(countOf(list, " = "), 27u) << list;
    EXPECT_THAT(list,
                testing::StartsWith("pack = SYSTEM DRIVE PACK INFORMATION\ndm = DISK MANAGER INFORMATION\n"
                                    "dpm = DISK PACK MANAGER INFORMATION\n"));
    EXPECT_THAT(
        list, testing::EndsWith("cs = CLUSTER SCAVENGER INFORMATION\n\nAvailable state listing complete\n"));
    EXPECT_THAT(list, HasSubstr("\nsched = Background scheduler INFORMATION\nmem = General memory usage"));

    EXPECT_THAT(run("state all", 0), testing::EndsWith("\nState output complete\n")) << "no pack is needed";
    // How much of a word is compared differs from name to name: "rmx" finds nothing, while "dmx"
    // just below still selects the disk manager.
    EXPECT_EQ(run("state rmx", -1), "\nNo matching manager found\n") << "rm must match whole";
    std::string const diskManager = run("state dmx", 0);
    EXPECT_THAT(diskManager, testing::StartsWith("DISK MANAGER INFORMATION\n------------------------\n"));
    EXPECT_THAT(diskManager, testing::EndsWith("\nState output complete\n"));
    // The listing shows this manager as "dpm", but "dsm" selects it as well. The expected text
    // ends within the dashes, so it asks for 28 or more of them.
    EXPECT_THAT(run("state dsm", 0),
                testing::StartsWith("DISK PACK MANAGER INFORMATION\n" + std::string(28, '-')));
    // The underline is not derived from the title: 28 dashes stand under a title of 36 characters.
    // The newline at the end makes the count exact here.
    EXPECT_THAT(run("state dud", 0),
                testing::StartsWith("DISK UTILIZATION MANAGER INFORMATION\n" + std::string(28, '-') + "\n"));
    // The dump's heading is not the one in the listing, which calls this entry "Background
    // scheduler INFORMATION".
    EXPECT_THAT(run("state sched", 0), testing::StartsWith("Scheduler INFORMATION\n" + std::string(22, '-')));
    std::string const error = run("state error", 0);
    EXPECT_THAT(error, testing::StartsWith("ERROR POLICY MANAGER INFORMATION\n" + std::string(32, '-')));
    EXPECT_THAT(error, HasSubstr("Metadata sig is 0xed03"));
}

TEST_F(MaintenanceCommandsOnAPack, StateAllVerboseRunsEveryDumpInTableOrder) {
    std::string const all = run("state all verbose", 0);
    char const* const titles[] = {"SYSTEM DRIVE PACK INFORMATION",
                                  "DISK MANAGER INFORMATION",
                                  "DISK PACK MANAGER INFORMATION",
                                  "DISK UTILIZATION MANAGER INFORMATION",
                                  "REGION MANAGER INFORMATION",
                                  "ZONE MANAGER INFORMATION",
                                  "ZONE 0 INFORMATION TABLE",
                                  "CLUSTER MANAGER INFORMATION",
                                  "CAT MANAGER INFORMATION",
                                  "DATA COMPACTOR INFORMATION",
                                  "J1 MANAGER INFORMATION",
                                  "HOST LBA CACHE TRACKER INFORMATION",
                                  "ZONE METADATA TRACKER INFORMATION",
                                  "REGION METADATA TRACKER INFORMATION",
                                  "DISK LBA CACHE TRACKER INFORMATION",
                                  "J2 MANAGER INFORMATION",
                                  "ERROR POLICY MANAGER INFORMATION",
                                  "HOST REQUEST MANAGER INFORMATION",
                                  "LockObject INFORMATION",
                                  "Scheduler INFORMATION",
                                  "Memory Usage INFORMATION",
                                  "LAYOUT MANAGER INFORMATION",
                                  "HOST ACCESS MANAGER INFORMATION",
                                  "SYSTEM POLICY MANAGER INFORMATION",
                                  "CALENDAR SERVER INFORMATION",
                                  "DATA SCRUBBER INFORMATION",
                                  "CLUSTER SCAVENGER INFORMATION"};
    // Each title is looked for only after the start of the one before it, so a dump printed out of
    // order is not found, even if it is somewhere in the text.
    size_t at = 0;
    for (char const* title : titles) {
        size_t const found = all.find(std::string(title) + "\n", at);
        // This must stop the test at once: going on with npos would wrap `found + 1` round to 0
        // and search from the beginning again, hiding a wrong order.
        ASSERT_NE(found, std::string::npos) << title << " after offset " << at;
        at = found + 1;
    }
    EXPECT_THAT(all, testing::EndsWith("\nState output complete\n"));
    EXPECT_THAT(all,
                HasSubstr("Memory Usage INFORMATION\n------------------------\nObject usage available in "
                          "DEBUG builds only\n\nRTP HEAP STATS\n\nNumber free bytes =  "));
    // A pack's dumps print bytes a C string would end at: the whole text is searched.
    EXPECT_TRUE(poolLinePrinted(all)) << all;
}

// The pack is checked before the report is chosen, and the refusal is the whole output.
TEST_F(MaintenanceCommands, PerfNeedsAPack) {
    EXPECT_EQ(run("perf zm", -1), "No disk pack loaded.\n");
}

TEST_F(MaintenanceCommandsOnAPack, PerfHandsResetToEveryReport) {
    EXPECT_THAT(run("perf", -1),
                HasSubstr("\tOptionally append \"-r\" to reset the performance info or \"-s\" "
                          "for summary info\n"));
    std::string const list = run("perf list", 0);
    EXPECT_EQ(countOf(list, " = "), 17u) << list;
    EXPECT_THAT(list, HasSubstr("\nxor = XOR Perf info\n"));
    EXPECT_THAT(list, testing::EndsWith("\nListing of available Performance info complete\n"));
    EXPECT_EQ(run("perf nothing", -1), "\nNo matching manager found\n");

    // The first run clears the figures and its own output is ignored; the second shows what is
    // left. The pattern matches a sample count that starts with a nonzero digit, so "Samples=   0"
    // passes and "Samples=  12" fails, which would point to a report that was not reset.
    run("perf all -r", 0);
    std::string const all = run("perf all", 0);
    EXPECT_THAT(all, Not(testing::ContainsRegex("Samples= *[1-9]"))) << all;
    EXPECT_THAT(all, HasSubstr("Background Task Scheduler Perf info\n" + std::string(35, '-') + "\n"));
    EXPECT_THAT(run("perf watchdoX", 0), testing::StartsWith("Watchdog Perf info\n" + std::string(18, '-')))
        << "only seven bytes are compared";
    // Unlike the watchdog's word above, this one is not cut short before comparing: the extra
    // letter at its end is enough to refuse it.
    EXPECT_EQ(run("perf deadlockWatchdogs", -1), "\nNo matching manager found\n");
    // Looked up only after the reports have run, because reading the figures is what starts these
    // tasks. An unknown name would give ERROR.
    EXPECT_NE(taskNameToId("tDeadlockWD"), TASK_ID(ERROR)) << "the figures' first reader started the tasks";
    EXPECT_NE(taskNameToId("tDeadlockWDm"), TASK_ID(ERROR));
}

// The module names depend on the first word: "hlbat" is accepted after "int" and refused after
// "ext". "internal" passes for "int", and "verbose" may stand directly in the module's place.
TEST_F(MaintenanceCommands, MetacheckReadsItsWords) {
    struct Case {
        char const* line;
        bool accepted;
    } const cases[] = {
        {"metacheck", false},
        {"metacheck both", false},
        {"metacheck ext hlbat", false},
        {"metacheck ext zm verbosely extra", false},
        {"metacheck ext zm loud", false},
        {"metacheck int hlbat", true},
        {"metacheck internal", true},
        {"metacheck int verbose", true},
    };
    for (Case const& c : cases) {
        std::string const written = run(c.line, c.accepted ? 0 : -1);
        // `rfind` with position 0 can match only at the start, so this asks whether the text
        // begins with the usage. It must do so exactly when the line is refused.
        EXPECT_EQ(written.rfind("Usage:\nmetacheck int|ext [module] [verbose]\n", 0) == 0, !c.accepted)
            << c.line << "\n"
            << written;
    }
}

TEST_F(MaintenanceCommandsOnAPack, MetacheckReportsOnTheConsole) {
    // The command's own stream stays empty, as the report goes to the trace and standard output;
    // the checks below therefore read `console`. The missing "DiskPackManager:" shows that the
    // other module was left out.
    EXPECT_EQ(run("metacheck ext zm verbose", 0), "");
    EXPECT_THAT(console, HasSubstr("\nRunning external metacheck on module zm only\n"));
    EXPECT_THAT(console, testing::EndsWith("All checks passed.\n"));
    EXPECT_THAT(console, Not(HasSubstr("DiskPackManager:")));
}

// A bare "wv" means stop, and so does a word that merely begins with "stop". Stopping when nothing
// is being logged gives the same answer as a real stop.
TEST_F(MaintenanceCommands, WvStartsAndStopsLogging) {
    EXPECT_EQ(run("wv start", 0), "Windview logging started\n");
    EXPECT_EQ(run("wv", 0), "Windview logging stopped\n");
    EXPECT_EQ(run("wv stopping", 0), "Windview logging stopped\n");
    EXPECT_THAT(run("wv go", -1), testing::StartsWith("Usage:\nwv start|stop\n"));
}

TEST_F(MaintenanceCommands, DiskCommandsCheckTheirSlotsAndPack) {
    // Both commands are held to the same range: 4 is just past the last slot and -1 just before
    // the first.
    for (char const* command : {"SMART-Test", "SlotPowerCycle"}) {
        EXPECT_EQ(run(std::string(command) + " 4", -1), "drive number is invalid\n") << command;
        EXPECT_EQ(run(std::string(command) + " -1", -1), "drive number is invalid\n") << command;
        EXPECT_EQ(run(command, -1), std::string("usage: ") + command + "  [slot_number]\n");
    }
    EXPECT_EQ(run("SMART-Test 2", 0), "");
    // With no pack loaded, these two refuse before they look at their word, so even the valid "on"
    // is turned down.
    EXPECT_EQ(run("ProtectionMode off", -1), "No disk pack loaded.\n");
    EXPECT_EQ(run("redmodeslowdown on", -1), "No disk pack loaded.\n");
}

TEST_F(MaintenanceCommandsOnAPack, DiskCommandsSwitchWhatTheySay) {
    DiskUtilizationDaemon* const dud = DiskUtilizationDaemon::GetInstance();
    // The daemon is a singleton and its switch outlives the test, so the value found is kept here
    // and put back after the checks.
    bool const disabled = dud->RedModeSlowdownDisabled();
    // Only the beginning of the word counts, so "offish" switches off. A word that is neither on
    // nor off, such as "yes" below, answers 0, prints nothing and leaves the switch alone.
    EXPECT_EQ(run("redmodeslowdown offish", 0), "Disabling red-mode slowdown\n");
    EXPECT_TRUE(dud->RedModeSlowdownDisabled());
    EXPECT_EQ(run("redmodeslowdown yes", 0), "");
    EXPECT_TRUE(dud->RedModeSlowdownDisabled());
    EXPECT_EQ(run("redmodeslowdown on", 0), "Enabling red-mode slowdown\n");
    EXPECT_FALSE(dud->RedModeSlowdownDisabled());
    EXPECT_EQ(run("redmodeslowdown", -1), "usage: redmodeslowdown on|off\n");
    dud->SetRedModeSlowdownDisabled(disabled);

    ZoneManager* const zm = ZoneManager::GetInstance();
    // Starts from a known state, since the query below prints the current mode. The command can
    // only switch the mode on: "off" gets the usage and -1.
    zm->SetProtectionMode(false);
    EXPECT_EQ(run("ProtectionMode off", -1), "usage: ProtectionMode [on]\n");
    EXPECT_EQ(run("ProtectionMode", 0), "Use of unprotected space is currently disabled\n");
    EXPECT_EQ(run("ProtectionMode on", 0), "");
    EXPECT_TRUE(zm->GetProtectionMode());
    zm->SetProtectionMode(false);

    // The command takes seconds but the manager keeps clock ticks: at 100 ticks a second, 600 is
    // stored as 60000. The old delay is already in ticks and goes back unconverted.
    int32_t const delay = DiskPowerManager::GetInstance()->GetSpinDownDelay();
    EXPECT_EQ(run("SpinDownTime abc", -1), "SpinDownTime  invalid\n");
    EXPECT_EQ(run("SpinDownTime 600", 0), "");
    EXPECT_EQ(DiskPowerManager::GetInstance()->GetSpinDownDelay(), 600 * sysClkRateGet());
    DiskPowerManager::GetInstance()->SetSpinDownDelay(delay);
}

TEST_F(MaintenanceCommands, HostDataCommandsRefuseBadWords) {
    EXPECT_EQ(run("dumplba 0 0", -1), "No disk pack loaded.\n");
    EXPECT_EQ(run("dumpclt 0 0", -1), "No disk pack loaded.\n");
    // The same message answers a missing LUN and the word "self", while another unknown word such
    // as "dos" is reported as an unknown style.
    std::string const wrong = "Wrong number of parameters: specify LUN number to format\n";
    EXPECT_EQ(run("formatFAT32", -1), wrong);
    EXPECT_EQ(run("formatFAT32 0 self", -1), wrong);
    EXPECT_EQ(run("formatFAT32 0 dos", -1), "unknown style specifier\n");
    EXPECT_EQ(run("formatFAT32 0 linux", -1),
              "emulating Linux style\nCreation of Linux fdisk partition table failed\n")
        << "the LUN's write path answers no pack until the host data path exists";
    AsyncWorker* const worker = AsyncWorker::GetInstance();
    // The status is set by hand to look as if a format were under way, which blocks a new one. It
    // must be set to done again before the next format line, or that would be refused for the same
    // reason.
    worker->SetFormatCommandStatus(AsyncWorker::kStatusRunning);
    EXPECT_EQ(run("formatFAT32 0", -1), "Format fat32 process is ongoing.\n");
    worker->SetFormatCommandStatus(AsyncWorker::kStatusDone);
    // No worker's queue serves this process: the job cannot be sent, and the console is not left
    // waiting for a status nothing will change.
    EXPECT_EQ(run("formatFAT32 0", -1), "Format as FAT32 failed\n");
    // After the failed send the status must read done; if it stayed at running, every later format
    // would be refused as ongoing.
    int status = -1;
    worker->GetFormatCommandStatus(status);
    EXPECT_EQ(status, AsyncWorker::kStatusDone);

    // Asking for help prints the usage but still answers -1, like a refused line.
    EXPECT_THAT(run("createGPT -?", -1),
                testing::EndsWith("OS may be windows, linux, mac. Default is windows\n"));
    EXPECT_EQ(run("createGPT lun", -1), "Must specify a LUN\n");
    // The LUN's write path answers no pack until the host data path exists: the layout is chosen
    // and the message names the word given.
    EXPECT_THAT(run("createGPT 0 solaris", -1),
                testing::EndsWith("Creation of solaris GPT partition table failed\n"));
    // One LUN is served: the formats of any other go nowhere near the host path's tables.
    for (char const* line : {"formatFAT32 16", "formatFAT32 1 linux", "formatFAT32 4294967296 2k3",
                             "createGPT 16", "createGPT 15 mac"}) {
        // 4294967296 is 2 to the power 32: cut to 32 bits it would become 0, the one LUN that is
        // served, and the format would go ahead. The number therefore has to be checked at its
        // full width.
        EXPECT_THAT(run(line, -1), testing::EndsWith(" is not served: the host has 1 LUNs\n")) << line;
    }
    worker->GetFormatCommandStatus(status);
    EXPECT_EQ(status, AsyncWorker::kStatusDone) << "no job";
    EXPECT_EQ(run("crash", -1), "Append the word \"confirm\" to deliberately crash the system\n");
    // "conf" is only the start of "confirm" and is not enough; all seven letters are needed,
    // though more may follow, as the crash test below shows.
    EXPECT_EQ(run("crash conf", -1), "Append the word \"confirm\" to deliberately crash the system\n");
}

// A loaded pack is needed to get this far, since without one both commands stop at "No disk pack
// loaded." before reading their words.
TEST_F(MaintenanceCommandsOnAPack, HostDataCommandsRefuseBadWords) {
    // In order: too few words, too many, a LUN that is no number, a count of zero, a LUN out of
    // range, a count above the limit, and an LBA with a letter after its digits.
    for (char const* line : {"dumplba 0", "dumplba 0 0 1 a b c", "dumplba x 0", "dumplba 0 0 0",
                             "dumplba 16 0", "dumplba 0 0 257", "dumplba 0 12z"}) {
        EXPECT_THAT(run(line, -1),
                    testing::EndsWith("dumplba <LUN> <LBA> [<numSectors>=1] [fromdisk] [adjust]\n"))
            << line;
    }
    for (char const* line : {"dumpclt 0", "dumpclt 0 0 1 fromdisk x", "dumpclt 0 0 0", "dumpclt 0 0 -3"}) {
        EXPECT_THAT(run(line, -1), testing::EndsWith("dumpclt <LUN> <LBA> [<numClusters>=1] [<fromdisk>]\n"))
            << line;
    }
}

// The line runs in a child process, because the assertion ends it. The exit with 0 is reached only
// if the crash command returns, and then the expected code 4 is missed.
TEST_F(MaintenanceCommands, CrashConfirmedByItsFirstSevenBytesIsAFatalAssertion) {
    EXPECT_EXIT(
        {
            int answer = 0;
            kovtest::runConsoleLine("crash confirmX", answer);
            kovtest::exitChild(0);
        },
        testing::ExitedWithCode(4), "fatal error 0x101 reported");
}

// The zone is 14 bits: byte 0 and the low six bits of byte 1. The cluster is 18 bits: the top two
// bits of byte 1, then bytes 2 and 3 above them. The hash is bytes 4 and 5, low byte first, and
// the timestamp is byte 6.
TEST(CltEntry, FieldsComeFromTheSevenBytes) {
    struct Case {
        uint8_t bytes[7];
        // In the second case byte 1 is 0xFF: its low six bits give zone 0x34 + 256 * 63 = 16180,
        // and its top two give 3, so the cluster is 3 + 4 * 1 + 1024 * 2 = 2055. In the third,
        // 0x40 adds nothing to the zone and 1 to the cluster, which shows that the split falls
        // between bits 5 and 6.
        debugcmd::CltEntry entry;
    } const cases[] = {
        {{0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},
        {{0x34, 0xFF, 0x01, 0x02, 0xCD, 0xAB, 0x7E}, {0x34 + 256 * 0x3F, 3 + 4 + 2048, 0xABCD, 0x7E}},
        {{0xFF, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 1 + 4 * 255 + 1024 * 255, 0xFFFF, 0xFF}},
    };
    for (Case const& c : cases) {
        debugcmd::CltEntry const entry = debugcmd::decodeCltEntry(c.bytes);
        EXPECT_EQ(entry.zone, c.entry.zone);
        EXPECT_EQ(entry.cluster, c.entry.cluster);
        EXPECT_EQ(entry.hash, c.entry.hash);
        EXPECT_EQ(entry.timestamp, c.entry.timestamp);
    }
}

}  // namespace
