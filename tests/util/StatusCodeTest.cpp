/*
 * Holds the status codes to a table of numbers and names kept separately from the header, so
 * renumbering or renaming an enumerator there fails here. It also checks the text for numbers that
 * are not codes, the default value, the comparisons, and mustSucceed, which returns on Success and
 * ends the process on the failing code tried here. The failing calls run in death-test children.
 */
#include "util/StatusCode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace {

// The fixed numbers, written out independently of the header: they travel to the host transport.
constexpr char kExpectedCodes[] = R"(
    0x000 Success  0x001 ReadError  0x002 WriteError
    0x003 DiskError  0x004 DiskNotReady  0x005 DiskNotPresent
    0x006 DiskRemoved  0x007 DiskInserted  0x008 DiskClosed
    0x009 RetryRequest  0x00A MediaError  0x00B BadRegion
    0x00C BadCommand  0x00D BufferTooSmall  0x00E InitFailed
    0x00F OutOfSpace  0x010 InternalError  0x011 UnknownMgmtSubpage
    0x012 UnknownScsiRequest  0x013 FunctionNotImplemented  0x014 UnknownTransaction
    0x015 NoMoreLuns  0x016 CorruptedZone0Entry  0x017 ExpungeDeclined
    0x018 DiskPackNotLoaded  0x019 ReadOnlyMode  0x01A NoMoreLogicalDisks
    0x01B NotExecuted  0x01C BadAlarm  0x01D BadIOLength
    0x01E BadSignature  0x01F BadMetadataCRC  0x100 FailedRegion
    0x200 RM_ZISInvalidRegion  0x201 RM_AllocateFailed  0x202 RM_NoDisks
    0x203 RM_DiskExists  0x204 RM_BadOffset  0x205 RM_NotEnoughFree
    0x206 RM_RegionNotAllocated  0x207 RM_IncompatibleRegionSize  0x208 RM_MetaDataBad
    0x209 RM_RegionNumberInvalid  0x20A RM_NoDPMMetaData  0x20B RM_J2NOtWritable
    0x300 ZoneOverflow  0x301 UnsupportedZoneType  0x302 ZM_BadPrimaryZIS
    0x303 ZM_BadSecondaryZIS  0x304 ZM_BadTertiaryZIS  0x305 InvalidZoneNumber
    0x306 BadMetadata  0x307 VerifyFailure  0x308 ZM_UnusableRegion
    0x400 CM_ClusterZoneFull  0x401 CM_InvalidZoneOffset  0x402 CM_InvalidZoneNumber
    0x403 CM_TooManyClusters  0x404 CM_ZeroClusters  0x405 CM_InvalidIndex
    0x406 CM_LoadClusterFailed  0x407 CM_InvalidCluster  0x408 CM_ClusterAlreadyFree
    0x409 CM_TooManyRuns  0x40A CM_ClusterAlreadyAllocated  0x600 CATM_LBAOutOfRange
    0x800 CLT_CATNotCompleted  0x801 CLT_CachedDataNotConsistent  0x802 CLT_ZoneIndexOutOfRange
    0x803 CLT_BadHash  0x804 CLT_InvalidRecord  0xA00 DDM_InvalidSlotNumber
    0xA01 DDM_OpenLEDPortFailed  0xB00 MP_NoFreeEntriesOnLRU  0xB01 CACHE_InvalidRange
    0xB02 CACHE_InvalidSet  0xB03 CACHE_InvalidLength  0xB04 CACHE_LockInUse
    0xB05 LockHasBeenDeleted  0xC00 J1_NoTags  0xD00 DM_QueueTimeout
    0xD01 DM_DeviceTimeout  0xD02 DM_DeviceTimeoutFlush  0xD03 DM_RecoveredError
    0xD04 DM_RecoveredTimeout  0xD05 DM_MediaError  0xD06 DM_ChannelFailure
    0xD07 DM_DriveStartFailure  0xD08 DM_DiskAlreadyFlushed  0xE00 CS_HostMetadataNotFound
    0xE01 CS_OnDiskMetadataOutOfSpace  0xF02 LastStatusCode
)";

// Reads the table as pairs of number and name; base 16 accepts the 0x prefix. A number listed
// twice would overwrite its first entry and leave the map short, which the size check in the first
// test catches.
std::map<uint32_t, std::string> expectedCodes() {
    std::map<uint32_t, std::string> codes;
    std::istringstream in(kExpectedCodes);
    std::string value, name;
    while (in >> value >> name) {
        codes[static_cast<uint32_t>(std::stoul(value, nullptr, 16))] = name;
    }
    return codes;
}

// The cast allows numbers that have no enumerator. A new stream for each call means that decimal
// is used, whatever an earlier print was set to.
std::string printed(uint32_t value) {
    std::ostringstream out;
    out << StatusCode(static_cast<StatusCode::Code>(value));
    return out.str();
}

// Takes the number as text because its form depends on the stream: decimal, signed or hexadecimal.
std::string unknownForm(std::string const& number) {
    return "*** ERROR - UNKNOWN STATUSCODE (" + number + ") ***";
}

}  // namespace

TEST(StatusCode, EveryCodePrintsItsNameAndNothingElseIsACode) {
    auto const codes = expectedCodes();
    // Stops here if the table was misread, since a missing entry would otherwise appear below as a
    // wrongly printed code.
    ASSERT_EQ(codes.size(), 92u);
    // Every number up to well past the last block: the codes print their names, the rest the
    // unknown form (no fallback to a nearby name).
    for (uint32_t value = 0; value < 0x2000; ++value) {
        // The range ends at 8191, beyond the highest code, 0xF02 = 3842, and includes the gaps
        // between blocks. For example, 0x020 follows BadMetadataCRC at 0x01F and must print as
        // unknown with the number 32.
        auto it = codes.find(value);
        if (it != codes.end()) {
            // std::hex affects just the failure message, not the text being compared.
            EXPECT_EQ(printed(value), "StatusCode::" + it->second) << std::hex << value;
        } else {
            EXPECT_EQ(printed(value), unknownForm(std::to_string(value))) << std::hex << value;
        }
    }
}

TEST(StatusCode, NamedEnumeratorsCarryTheirNumbers) {
    EXPECT_EQ(StatusCode::Success, 0u);
    EXPECT_EQ(StatusCode::RM_J2NOtWritable, 0x20Bu);
    EXPECT_EQ(StatusCode::DM_DeviceTimeoutFlush, 0xD02u);
    EXPECT_EQ(StatusCode::LastStatusCode, 0xF02u);
}

TEST(StatusCode, DefaultIsLastStatusCode) {
    // A status that was never assigned compares unequal to Success, so it can't pass for a good
    // result.
    StatusCode unset;
    EXPECT_EQ(unset, StatusCode::LastStatusCode);
    EXPECT_NE(unset, StatusCode::Success);
    EXPECT_EQ(unset.Dump(), "StatusCode::LastStatusCode");
}

TEST(StatusCode, ComparesWithCodesAndOtherStatusCodes) {
    // A plain enumerator converts to a StatusCode, and the comparison works with the enumerator on
    // either side.
    StatusCode status = StatusCode::ReadError;
    EXPECT_TRUE(status == StatusCode::ReadError);
    EXPECT_TRUE(StatusCode::ReadError == status);
    EXPECT_TRUE(status != StatusCode::WriteError);
    EXPECT_EQ(status, StatusCode(StatusCode::ReadError));
    status = StatusCode::Success;
    EXPECT_EQ(status.GetCode(), StatusCode::Success);
}

TEST(StatusCode, UnknownFormFollowsTheStreamsIntegerFormat) {
    // The number is printed as a signed 32-bit value, so all bits set give -1. 0xF00 is 3840, an
    // unused number just below LastStatusCode.
    EXPECT_EQ(printed(0xFFFFFFFF), unknownForm("-1"));
    EXPECT_EQ(printed(0xF00), unknownForm("3840"));

    std::ostringstream hex;
    // std::hex stays in force for the whole stream, yet a known code still prints its name; it
    // alters just the number in the unknown form. 0x20C is one past RM_J2NOtWritable and appears
    // as 20c, without a 0x prefix.
    hex << std::hex << StatusCode(StatusCode::RM_NoDisks) << " "
        << StatusCode(static_cast<StatusCode::Code>(0x20C));
    EXPECT_EQ(hex.str(), "StatusCode::RM_NoDisks " + unknownForm("20c"));
}

TEST(StatusCode, DumpIsThePrintedTextWithoutLineEnd) {
    EXPECT_EQ(StatusCode(StatusCode::CS_OnDiskMetadataOutOfSpace).Dump(),
              "StatusCode::CS_OnDiskMetadataOutOfSpace");
    // 32 is the first number after the opening block of codes, which ends at 31.
    EXPECT_EQ(StatusCode(static_cast<StatusCode::Code>(32)).Dump(), unknownForm("32"));
}

TEST(StatusCode, MustSucceedPassesSuccessAndReportsAnyOtherCodeAtItsCaller) {
    // Has to return normally; if it ended the process, the rest of the test would not run.
    mustSucceed(StatusCode::Success);
    // The report goes to standard output; it names the caller's place.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            mustSucceed(StatusCode::WriteError);
        },
        "Assertion failed: status \\(2\\) asserted to be  == StatusCode::Success \\(0\\)");
    // EXPECT_DEATH matches what the child writes to standard error, so dup2 sends standard output
    // there first. This second child looks for this file's name, which shows that the report gives
    // the place of the call and not that of mustSucceed itself.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            mustSucceed(StatusCode::WriteError);
        },
        "StatusCodeTest\\.cpp");
}
