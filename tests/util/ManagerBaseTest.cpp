/*
 * Checks the defaults a manager inherits from ManagerBase and the process-wide
 * SystemDrivePackInfo, from which CopyDrivePackData takes a manager's geometry. Setters print
 * notices on standard output, so tests capture it, either to match the text or to keep it out of
 * the log. The fixture resets the global object around each test, because its set flags change
 * what later calls print or allow. Misuse that ends the process is run in child processes.
 */
#include "util/ManagerBase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/Process.h"
#include "util/DrivePackInfo.h"

using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

// A manager that keeps every default.
class PlainManager : public ManagerBase {
  public:
    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }
};

// Each test starts from a pack with nothing set and leaves it so.
class Geometry : public testing::Test {
  protected:
    // A flag left over from an earlier test would turn the plain "setting" notice into the
    // "already been set" one.
    void SetUp() override { SystemDrivePackInfo = SYSTEM_DRIVE_PACK_INFO{}; }
    void TearDown() override { SystemDrivePackInfo = SYSTEM_DRIVE_PACK_INFO{}; }
};

std::string dump() {
    std::ostringstream out;
    SystemDrivePackInfo.Dump(out);
    return out.str();
}

}  // namespace

TEST_F(Geometry, DefaultsOfTheCommonBase) {
    PlainManager manager;
    std::ostringstream out;
    // Both checks write to the same stream, so the order of these two calls fixes the order of the
    // expected text.
    EXPECT_EQ(manager.internalConsistencyCheck(out), StatusCode::Success);
    EXPECT_EQ(manager.externalConsistencyCheck(out), StatusCode::Success);
    EXPECT_EQ(
        out.str(),
        "intConsistency: Not implemented in this module\nextConsistency: Not implemented in this module\n");
    // Marker values: the default ReadConfigData reports success but must leave the size and the
    // buffer as they were.
    unsigned long size = 77;
    unsigned char buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(manager.ReadConfigData(size, buffer), StatusCode::Success);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(buffer[0], 1);

    // The captured notices are thrown away; capturing only keeps them out of the test output.
    testing::internal::CaptureStdout();
    SystemDrivePackInfo.SetZoneSize(512u << 20);
    SystemDrivePackInfo.SetRegionSize(64u << 20);
    SystemDrivePackInfo.SetClusterSizeBits(12);
    testing::internal::GetCapturedStdout();
    // 512 MiB zones over 64 MiB regions give 8 regions per zone, and 12 cluster bits give 1 << 12
    // = 4096 bytes.
    EXPECT_EQ(manager.CopyDrivePackData(), StatusCode::Success);
    EXPECT_EQ(manager.mRegionsPerZone, 8u);
    EXPECT_EQ(manager.mSectorSize, 512u);
    EXPECT_EQ(manager.mClusterSize, 4096u);

    // Writes the field directly, so only the size changes and the set flag stays as it was. The
    // copy must then yield 0 regions instead of dividing by zero.
    SystemDrivePackInfo.mRegionSize = 0;
    EXPECT_EQ(manager.CopyDrivePackData(), StatusCode::Success) << "no division by an unset region size";
    EXPECT_EQ(manager.mRegionsPerZone, 0u);
}

TEST_F(Geometry, SettingAnnouncesItselfAndDerivesTheClusterValues) {
    // Matches a date, a comma and eight characters of digits and colons, so the test does not
    // depend on the clock. MatchesRegex has to match the whole output, so any extra notice fails
    // it.
    std::string const stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9:]{8}: ";
    testing::internal::CaptureStdout();
    SystemDrivePackInfo.SetClusterSizeBits(12);
    SystemDrivePackInfo.SetRegionSize(1000);
    // Setting a value twice changes the notice but still takes effect: the getter below returns
    // 2000.
    SystemDrivePackInfo.SetRegionSize(2000);
    EXPECT_THAT(
        testing::internal::GetCapturedStdout(),
        MatchesRegex(stamp + "\\*\\*\\* Someone is setting 'ClusterSizeBits' to '12' \\*\\*\\*\n" + stamp +
                     "\\*\\*\\* Someone is setting 'RegionSize' to '1000' \\*\\*\\*\n" + stamp +
                     "\\*\\*\\* Someone is setting 'RegionSize' to '2000' after it has already been set "
                     "\\*\\*\\*\n"));
    // 12 bits give 4096 bytes, which is 8 sectors of 512 bytes, and 8 is 1 << 3, hence the shift
    // of 3.
    EXPECT_EQ(SystemDrivePackInfo.mClusterSize, 4096u);
    EXPECT_EQ(SystemDrivePackInfo.mSectorsPerCluster, 8u);
    EXPECT_EQ(SystemDrivePackInfo.mClusterToSectorShift, 3u);
    EXPECT_EQ(SystemDrivePackInfo.GetRegionSize(), 2000u);

    testing::internal::CaptureStdout();
    SystemDrivePackInfo.UnsetRegionSize();
    // The region size is gentler than the other values: unsetting it twice only prints a warning,
    // while the same misuse of the zone size, cluster bits or maximum LBA is fatal.
    SystemDrivePackInfo.UnsetRegionSize();  // only warns
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("**** Someone is trying to unset RegionSize before it's been set! ****"));
    EXPECT_FALSE(SystemDrivePackInfo.mRegionSet);
}

TEST_F(Geometry, TheDumpShowsSetValuesAndNotSet) {
    EXPECT_EQ(dump(),
              "\n ZoneSize : NOT SET RegionSize : NOT SET ClusterSize : NOT SET MAXLBA : NOT SET\n\n");
    testing::internal::CaptureStdout();
    SystemDrivePackInfo.SetZoneSize(0x20000000);
    SystemDrivePackInfo.SetRegionSize(0x4000000);
    SystemDrivePackInfo.SetClusterSizeBits(12);
    // The highest address is one below 2^31 sectors of 512 bytes, just short of 1024 GiB. The dump
    // shows 1023.99, so the figure is cut off, not rounded up.
    SystemDrivePackInfo.SetMaxLBA((uint64_t{1} << 31) - 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dump(),
              "\n ZoneSize : 0x20000000 RegionSize : 0x04000000 ClusterSize : 0x00001000 MAXLBA : "
              "0x000000007fffffff (~1023.99GiB)\n\n");
}

TEST_F(Geometry, ReadingOrUnsettingWhatIsNotSetIsFatal) {
    // The lambdas capture nothing, so they convert to plain function pointers. Reports can span
    // several lines, hence (.|\n)* between the message and the assertion text.
    struct Case {
        void (*act)();
        char const* report;
    } const cases[] = {
        {[] { SystemDrivePackInfo.GetRegionSize(); },
         "get 'RegionSize' before it's been set(.|\n)*Assertion failed: mRegionSet"},
        {[] { SystemDrivePackInfo.UnsetMaxLBA(); },
         "unset 'MaxLBA' before(.|\n)*Assertion failed: mMaxLBASet"},
        {[] { SystemDrivePackInfo.UnsetClusterSizeBits(); }, "Assertion failed: mClusterSet"},
        {[] { SystemDrivePackInfo.UnsetZoneSize(); }, "Assertion failed: mZoneSet"},
        {[] { SystemDrivePackInfo.SetClusterSizeBits(8); },
         "Assertion failed: mClusterSizeBits \\(8\\) asserted to be  >= \\(9\\) \\(9\\)"},
    };
    for (Case const& c : cases) {
        // Death tests match only standard error, so the child first points standard output there.
        // The parent's own output is not affected.
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                c.act();
            },
            testing::ExitedWithCode(kExitFatal), c.report);
    }
}
