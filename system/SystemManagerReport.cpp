// The build's version, build date and feature list: composed once at start-up and printed again
// by the "version" and "features" console commands.
#include <ostream>
#include <sstream>
#include <string>

#include "platform/Kernel.h"
#include "services/FlashConfigData.h"
#include "system/SystemManager.h"
#include "system/Version.h"
#include "util/ConsoleCommand.h"
#include "util/HexPrint.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"

namespace {

#if defined(__clang__)
// Clang defines __GNUC__ as well, so its own macro has to be tested first; with the order swapped
// a clang build would report itself as gcc. Each version macro is a string literal, joined to its
// prefix at compile time.
constexpr char const* kCompilerName = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr char const* kCompilerName = "gcc " __VERSION__;
#else
constexpr char const* kCompilerName = "unknown compiler";
#endif

// 0x3C00000 is 60 MiB (60 * 1024 * 1024 = 62914560). This constant and the four below are local to
// this file and are read by printResourceFeatures alone, so changing one changes the printed text
// and no limit or thread count.
constexpr uint32_t kHeapTripwireBytes = 0x3C00000;
constexpr int kJournalWriterThreads = 10;
constexpr int kJournalReaderThreads = 6;
constexpr int kReadaheadStreams = 5;
constexpr int kCoalescingMinKiB = 1024;

// Both macros are expanded when this file is compiled, so an incremental build that leaves it
// alone keeps the earlier stamp. The first operand is made a std::string because two character
// pointers cannot be added.
std::string composeBuildDate() {
    return std::string(__DATE__) + "," + __TIME__;
}

// The compiler name is fixed at build time but sysModel() is called at run time, so the text is
// built by a call and not held as a constant. "RELEASE BUILD" is literal and follows no build
// flag.
std::string composeVersion() {
    std::ostringstream text;
    text << kKovVersion << " RELEASE BUILD" << ' ' << '(' << kCompilerName << ')' << ' ' << '(' << sysModel()
         << ')';
    return text.str();
}

// A failed read counts as off: the status is tested first, and the value matters only after
// Success. Any non-zero value is on.
bool demoModeEnabled() {
    uint32_t demoMode = 0;
    return FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::DemoMode, demoMode) ==
               StatusCode::Success &&
           demoMode != 0;
}

void printBoardFeatures(std::ostream& out) {
    out << "Displaying enabled board features:\n"
        << "Marvell SATA controller code ENABLED\n"
        << "Transport fathpath code ENABLED\n"
        << "Diagnostics log code ENABLED\n"
        << "TDFeaturelib code ENABLED\n"
        << "Flash image code ENABLED\n"
        << "End of board feature output\n\n";
}

// Only the region size line follows a run-time value. The others are literals that must be edited
// by hand when a feature changes.
void printSoftwareFeatures(std::ostream& out, bool demoMode) {
    out << "Custom Windview events disabled\n"
        << (demoMode ? "Reduced Region Size feature ENABLED\n" : "Reduced Region Size feature disabled\n")
        << "Cluster Scavenger feature ENABLED\n"
        << "J1 disk flushing feature disabled\n"
        << "Reduced Thresholds feature disabled\n"
        << "Striping feature ENABLED\n"
        << "Stats Gathering feature disabled\n"
        << "Capacity Console Display feature disabled\n"
        << "Read-after-write verify feature disabled\n"
        << "Verify redundancy after writes feature disabled\n"
        << "Always Zero Init new Zones feature disabled\n"
        << "Init new Zones in the foreground feature disabled\n"
        << "Async ClusterManager bitmap parsing feature ENABLED\n"
        << "Extending lock support feature ENABLED\n"
        << "Lock heirarchy enforcement feature disabled\n"
        << "One I/O at a time feature is disabled\n"
        << "Diags bypass locks feature is ENABLED\n"
        << "J2 parallel spill feature is ENABLED\n"
        << "J2 journal is fully ENABLED\n"
        << "J2 journal is using DMA from NVRAM\n"
        << "J2 journal is using OPTIMISED spill\n"
        << "J2 journal is MIRRORED in PSRAM\n"
        << "HRM is dropping HLBAT locks\n"
        << "ZoneManager MirrorOnly Zone pool is ENABLED\n"
        << "ZoneManager prefer Mirrored Zones is ENABLED\n"
        << "Mirror metadata Zones is ENABLED\n"
        << "Parallel Disk IOs are disabled\n"
        << "ZoneManager Mirrored3 Metadata Zones is disabled\n"
        << "ErrorInjection is ENABLED\n";
}

void printResourceFeatures(std::ostream& out) {
    // The stream belongs to the caller and std::dec below stays set on it, so the guard is created
    // before the first format change.
    StreamFormatGuard guard(out);
    out << "RTP Heap usage tripwire set at " << HexPrint(kHeapTripwireBytes) << " bytes\n";
    // The counts need std::dec whatever base the stream was left in: in hex, 10 writer threads
    // would print as "a" and 1024KiB as "400KiB".
    out << std::dec << "Write journal support ENABLED with " << kJournalWriterThreads
        << " writer threads and " << kJournalReaderThreads << " reader threads\n"
        << "Readahead support enabled with support for " << kReadaheadStreams << " streams\n"
        << "System standby is ENABLED\n"
        << "Event log recording ENABLED\n"
        << "Data Compactor ENABLED\n"
        << "SMART monitoring ENABLED\n"
        << "SMART testing disabled\n"
        << "Data Scrubber disabled\n"
        << "Data Scrubber scrubbing METADATA only\n"
        << "Calendar Server ENABLED\n"
        << "Auto format LUNs as FAT32 disabled\n"
        << "PSRAM battery will POWER OFF in standby\n"
        << "Spin on bad J2 signature is disabled\n"
        << "Scheduler watchdog is ENABLED\n"
        << "Scheduler watchdog monitor is disabled\n"
        << "Lock duration monitor is disabled\n"
        << "64-bit Cache support\n"
        << "64-bit Host LBA support\n"
        << "On-Proc monitor is ENABLED\n"
        << "<=4K packets copied to PSRAM disabled\n"
        << "Erasing of J1 tag signature in PSRAM ENABLED\n"
        << "ZoneManager Mirrored Zone parallel reads are disabled\n"
        << "ZoneManager Mirrored Zone parallel writes are disabled\n"
        << "ReadAhead ZM queuing is ENABLED\n"
        << "Write coalescing min request set to " << kCoalescingMinKiB << "KiB\n"
        << '\n';
}

// Nothing is composed here: the texts come from the SystemManager singleton, so
// ReportDateAndFeatures must have stored them first. The arguments are ignored, which lets that
// method pass 0 and a null pointer.
int versionCommandHandler(int, char**, std::ostream& out) {
    SystemManager* sm = SystemManager::GetInstance();
    out << "Build Date/Time: " << sm->buildDate() << '\n' << "Version Number: " << sm->version() << '\n';
    return 0;
}

// Demo mode is read from the flash on each call, so a later "features" can differ from the list
// printed at start-up.
int featuresCommandHandler(int, char**, std::ostream& out) {
    bool demoMode = demoModeEnabled();  // first, so what reading the flash prints comes before the list
    printBoardFeatures(out);
    printSoftwareFeatures(out, demoMode);
    printResourceFeatures(out);
    return 0;
}

// These objects are constructed during static initialization; the handlers fetch the singletons
// they need only when they run.
ConsoleCommand versionCommand("version", "Display the version & build information", versionCommandHandler);
ConsoleCommand featuresCommand("features", "Display the features that are enabled/disabled",
                               featuresCommandHandler);

}  // namespace

// Both strings are assigned before the handlers run, because versionCommandHandler reads them back
// through GetInstance(). Calling the console handlers directly keeps the start-up trace and the
// commands' output in the same form.
void SystemManager::ReportDateAndFeatures() {
    mBuildDate = composeBuildDate();
    mVersion = composeVersion();
    coutTrace << '\n';
    versionCommandHandler(0, nullptr, coutTrace);
    featuresCommandHandler(0, nullptr, coutTrace);
}
