/*
 * Compares the version and feature texts word for word, once as the output of the `version` and
 * `features` commands and once as the report that ReportDateAndFeatures prints. Both ways are
 * checked against the same expectedFeatures text, where only the region size line varies. The
 * tests steer that line through the flash configuration file in the test's own box.
 * FlashConfigData is shared by the whole process, so its values are reset whenever a test starts
 * or writes a new file. The build date and the model come from the running program, so they are
 * checked by shape or put into the expected text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Kernel.h"
#include "services/FlashConfigData.h"
#include "support/Helpers.h"
#include "support/TraceText.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"

namespace {

// Whether `date` reads as the compiler's date and time: "Mmm dd yyyy,hh:mm:ss".
bool isBuildDate(std::string const& date) {
    std::string const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // True when the first non-digit from `at` on lies at least n places further. In "2024," at 7
    // the comma is at 11, and 11 >= 7 + 4. When digits run to the end of the string, the search
    // answers npos, which is larger than any position, so the seconds at 18 pass too.
    auto digits = [&](size_t at, size_t n) { return date.find_first_not_of("0123456789", at) >= at + n; };
    // The length is tested first, which keeps each index after it in range. A day below 10 is
    // padded with a blank, as in "Jan  5", so position 4 may be a space or a digit.
    return date.size() == 20 && months.find(date.substr(0, 3)) % 3 == 0 && date[3] == ' ' &&
           (date[4] == ' ' || digits(4, 1)) && digits(5, 1) && date[6] == ' ' && digits(7, 4) &&
           date[11] == ',' && digits(12, 2) && date[14] == ':' && digits(15, 2) && date[17] == ':' &&
           digits(18, 2);
}

// The feature list with line 9 reading `regionSize` ("ENABLED" or "disabled").
std::string expectedFeatures(std::string const& regionSize) {
    // The whole list is compared exactly, so a feature that is added, moved or switched must be
    // changed here as well. Spellings such as "fathpath" and "heirarchy" are part of the expected
    // output and must stay as the command prints them.
    std::string text =
        "Displaying enabled board features:\n"
        "Marvell SATA controller code ENABLED\n"
        "Transport fathpath code ENABLED\n"
        "Diagnostics log code ENABLED\n"
        "TDFeaturelib code ENABLED\n"
        "Flash image code ENABLED\n"
        "End of board feature output\n"
        "\n"
        "Custom Windview events disabled\n"
        "Reduced Region Size feature %s\n"
        "Cluster Scavenger feature ENABLED\n"
        "J1 disk flushing feature disabled\n"
        "Reduced Thresholds feature disabled\n"
        "Striping feature ENABLED\n"
        "Stats Gathering feature disabled\n"
        "Capacity Console Display feature disabled\n"
        "Read-after-write verify feature disabled\n"
        "Verify redundancy after writes feature disabled\n"
        "Always Zero Init new Zones feature disabled\n"
        "Init new Zones in the foreground feature disabled\n"
        "Async ClusterManager bitmap parsing feature ENABLED\n"
        "Extending lock support feature ENABLED\n"
        "Lock heirarchy enforcement feature disabled\n"
        "One I/O at a time feature is disabled\n"
        "Diags bypass locks feature is ENABLED\n"
        "J2 parallel spill feature is ENABLED\n"
        "J2 journal is fully ENABLED\n"
        "J2 journal is using DMA from NVRAM\n"
        "J2 journal is using OPTIMISED spill\n"
        "J2 journal is MIRRORED in PSRAM\n"
        "HRM is dropping HLBAT locks\n"
        "ZoneManager MirrorOnly Zone pool is ENABLED\n"
        "ZoneManager prefer Mirrored Zones is ENABLED\n"
        "Mirror metadata Zones is ENABLED\n"
        "Parallel Disk IOs are disabled\n"
        "ZoneManager Mirrored3 Metadata Zones is disabled\n"
        "ErrorInjection is ENABLED\n"
        "RTP Heap usage tripwire set at 0x03c00000 bytes\n"
        "Write journal support ENABLED with 10 writer threads and 6 reader threads\n"
        "Readahead support enabled with support for 5 streams\n"
        "System standby is ENABLED\n"
        "Event log recording ENABLED\n"
        "Data Compactor ENABLED\n"
        "SMART monitoring ENABLED\n"
        "SMART testing disabled\n"
        "Data Scrubber disabled\n"
        "Data Scrubber scrubbing METADATA only\n"
        "Calendar Server ENABLED\n"
        "Auto format LUNs as FAT32 disabled\n"
        "PSRAM battery will POWER OFF in standby\n"
        "Spin on bad J2 signature is disabled\n"
        "Scheduler watchdog is ENABLED\n"
        "Scheduler watchdog monitor is disabled\n"
        "Lock duration monitor is disabled\n"
        "64-bit Cache support\n"
        "64-bit Host LBA support\n"
        "On-Proc monitor is ENABLED\n"
        "<=4K packets copied to PSRAM disabled\n"
        "Erasing of J1 tag signature in PSRAM ENABLED\n"
        "ZoneManager Mirrored Zone parallel reads are disabled\n"
        "ZoneManager Mirrored Zone parallel writes are disabled\n"
        "ReadAhead ZM queuing is ENABLED\n"
        "Write coalescing min request set to 1024KiB\n"
        "\n";
    // The text holds a single %s, and these two characters are replaced directly, with no
    // formatting call.
    return text.replace(text.find("%s"), 2, regionSize);
}

class SystemManagerReportTest : public kovtest::BoxTest {
  protected:
    // The reset comes after the base set-up, when the new box is in place, so that settings from
    // an earlier test do not carry over.
    void SetUp() override {
        BoxTest::SetUp();
        FlashConfigData::GetInstance()->ResetConfigValues();
    }

    // The stream is a temporary, so the file is closed and complete at the end of its statement,
    // before the reset takes up the values. Opening it empties the old file, so `text` is the
    // entire configuration and not an addition.
    void writeFlash(std::string const& text) {
        std::ofstream(mBox + "/flash/FlashConfigData") << text;
        FlashConfigData::GetInstance()->ResetConfigValues();
    }

    // Runs a console command and answers its output after the "Executing command" line.
    static std::string run(char const* command) {
        // The command takes a writable argv, so the literal is copied into a local string that
        // outlives the call.
        std::string word = command;
        char* argv[] = {word.data()};
        std::ostringstream out;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ConsoleCommand::ExecuteCommand(1, argv, out), 0);
        testing::internal::GetCapturedStdout();
        std::string text = out.str();
        EXPECT_EQ(text.rfind("Executing command '" + word + "' @ ", 0), 0u) << text;
        // The first line carries the time of the call and cannot be compared exactly, so it is
        // checked by its beginning only and then cut off. Without a newline, npos + 1 wraps to 0
        // and the whole text is returned.
        return text.substr(text.find('\n') + 1);
    }
};

TEST_F(SystemManagerReportTest, FeaturesFollowDemoMode) {
    // A missing file, a file without the key and an explicit 0 must all read as disabled. The 7
    // shows that a value other than 1 also switches the mode on. The row without a file comes
    // first, before the loop has written any demomode setting.
    struct Case {
        char const* flash;  // null: no configuration file at all
        char const* regionSize;
    } cases[] = {
        {nullptr, "disabled"},       {"nohost 1\n", "disabled"},  {"demomode 0\n", "disabled"},
        {"demomode 1\n", "ENABLED"}, {"demomode 7\n", "ENABLED"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.flash ? c.flash : "no file");
        if (c.flash != nullptr) {
            writeFlash(c.flash);
        } else {
            EXPECT_EQ(FlashConfigData::GetInstance()->DeleteConfigFile(), StatusCode::Success);
        }
        EXPECT_EQ(run("features"), expectedFeatures(c.regionSize));
    }
}

TEST_F(SystemManagerReportTest, VersionPrintsTheBuildsTexts) {
    // A configuration that does not mention demomode, so the report at the end must show the
    // region size feature as disabled.
    writeFlash("nohost 1\n");
    SystemManager* sm = SystemManager::GetInstance();
    testing::internal::CaptureStdout();
    sm->ReportDateAndFeatures();
    std::string report = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(isBuildDate(sm->buildDate())) << sm->buildDate();
    std::string model = sysModel();
    // The version number is fixed text here and has to be changed together with the program's.
    std::string prefix = "1.252.21110(1.3.5) RELEASE BUILD (";
    EXPECT_EQ(sm->version().rfind(prefix, 0), 0u) << sm->version();
    std::string suffix = ") (" + model + ")";
    // Strictly greater, so at least one character stands between the two parts. It is an ASSERT
    // because the next line subtracts the suffix length, which would wrap around on a shorter
    // version.
    ASSERT_GT(sm->version().size(), prefix.size() + suffix.size()) << sm->version();  // the compiler is named
    EXPECT_EQ(sm->version().substr(sm->version().size() - suffix.size()), suffix);

    std::string version = "Build Date/Time: " + sm->buildDate() + "\nVersion Number: " + sm->version() + "\n";
    EXPECT_EQ(run("version"), version);
    // Run a second time to show that printing the version does not change or add to the stored
    // text.
    EXPECT_EQ(run("version"), version);

    // The start-up report: an empty line, the version and the features, each line on the console
    // trace with its time stamp.
    EXPECT_EQ(unstamped(report), "\n" + version + expectedFeatures("disabled")) << report;
}

}  // namespace
