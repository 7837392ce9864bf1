// The dispatcher and the information pages, byte for byte, as the host receives them through the
// kernel side's port.
#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "disk/ErrorMan.h"
#include "platform/SataDriver.h"
#include "region/RegionManager.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "support/MgmtFixture.h"
#include "support/PackLoadLockOut.h"
#include "support/RegionDisks.h"
#include "system/SystemPolicy.h"
#include "util/ConsoleCommand.h"

using mgmttest::Answer;
using mgmttest::code;
using mgmttest::kLongModel;

namespace {

class MgmtPagesTest : public mgmttest::MgmtTest {};

std::vector<uint8_t> bytes(Answer const& a, size_t from, size_t count) {
    return std::vector<uint8_t>(a.data.begin() + long(from), a.data.begin() + long(from + count));
}

TEST_F(MgmtPagesTest, UnknownOperationsPagesAndShortCdbsAreRefusedWithNoData) {
    struct Case {
        std::vector<uint8_t> cdb;
        StatusCode result;
    } const cases[] = {
        {{0x12, 0, 0, 0, 0x24, 0}, StatusCode::UnknownScsiRequest},
        {{0x12}, StatusCode::UnknownScsiRequest},
        {{0x5A, 0, 0, 0x0A, 0, 0, 0, 2, 0, 0}, StatusCode::UnknownMgmtSubpage},
        {{0x5A, 0, 0, 0x31, 0, 0, 0, 2, 0, 0}, StatusCode::UnknownMgmtSubpage},
        {{0x55, 0, 0, 0x01, 0, 0, 0, 0, 0, 0}, StatusCode::UnknownMgmtSubpage},
        {{0xEA, 0x13, 0, 0x01}, StatusCode::UnknownScsiRequest},
        {{0xEA, 0x11, 0, 0x01}, StatusCode::Success},
        {{0x5A, 0, 0}, StatusCode::BadCommand},        // the page byte is missing
        {{0x5A, 0, 0, 0xE2}, StatusCode::BadCommand},  // so is the slot
        {{0x55, 0, 0, 0x05}, StatusCode::BadCommand},  // and the transfer length
        {{0xEA}, StatusCode::BadCommand},
    };
    for (auto const& c : cases) {
        Answer const a = send(c.cdb);
        EXPECT_EQ(a.code, code(c.result)) << testing::PrintToString(c.cdb);
        EXPECT_EQ(a.status, c.result == StatusCode::Success ? 0 : -1);
        EXPECT_EQ(a.residual, 0u);
        EXPECT_TRUE(a.data.empty());
    }
}

TEST_F(MgmtPagesTest, EveryPageHasItsHeaderSizeAndResidualWithoutAPack) {
    struct Case {
        uint8_t page;
        std::vector<uint8_t> header;
        size_t size;
    } const cases[] = {
        {0x01, {0x7A, 0x01, 0x00, 0x14}, 24},  {0x02, {0x7A, 0x02, 0x00, 0x20}, 36},
        {0x03, {0x7A, 0x03, 0x01, 0x21}, 293}, {0x04, {0x7A, 0x04, 0x00, 0x99}, 157},
        {0x05, {0x7A, 0x05, 0x00, 0x26}, 42},  {0x06, {0x7A, 0x06, 0x00, 0x02}, 6},
        {0x07, {0x7A, 0x04, 0x00, 0x99}, 157}, {0x08, {0x7A, 0x08, 0x01, 0x36}, 314},
        {0x09, {0x7A, 0x09, 0x00, 0x0C}, 16},  {0x11, {0x7A, 0x11, 0x00, 0xE5}, 233},
        {0x30, {0x00, 0x00, 0x00, 0x00}, 13},  {0xE1, {0x7A, 0xE1, 0x00, 0x04}, 8},
        {0xE2, {0x7A, 0xE2, 0x00, 0x04}, 8},
    };
    for (auto const& c : cases) {
        Answer const a = sense(c.page);
        EXPECT_EQ(a.code, code(StatusCode::Success)) << int(c.page);
        EXPECT_EQ(a.residual, 512 - c.size) << int(c.page);
        ASSERT_EQ(a.data.size(), c.size) << int(c.page);
        EXPECT_EQ(bytes(a, 0, 4), c.header) << int(c.page);
    }
    Answer const capacity = sense(0x02);
    EXPECT_EQ(bytes(capacity, 4, 32), std::vector<uint8_t>(32, 0));
    Answer const version = sense(0x06);
    EXPECT_EQ(bytes(version, 4, 2), (std::vector<uint8_t>{0x00, 0x0B}));
    Answer const options = sense(0x30);
    EXPECT_EQ(options.data, std::vector<uint8_t>(13, 0));
    Answer const system = sense(0x05);
    EXPECT_EQ(system[8], 8);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&system.data[10])), "Tykel")
        << "no pack name to give";
    EXPECT_NEAR(double(system.be32(4)), double(os::time(nullptr)), 5);
    Answer const firmware = sense(0x08);
    EXPECT_EQ(bytes(firmware, 4, 6), (std::vector<uint8_t>{1, 252, 0x52, 0x76, 14, 6}));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&firmware.data[42]), 16), "ArmMarvell      ");
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&firmware.data[58])), "1.3.5");
    EXPECT_EQ(firmware.be32(186), 0x00002FFFu);
    EXPECT_EQ(bytes(firmware, 198, 116), std::vector<uint8_t>(116, 0));
}

TEST_F(MgmtPagesTest, ConfigInfoCarriesTheFlashKeysAlwaysAndTheHighestLbaOnlyWithAPack) {
    FlashConfigData* const config = FlashConfigData::GetInstance();
    ASSERT_EQ(config->SetValueUint32("demomode", 7), StatusCode::Success);
    ASSERT_EQ(config->SetValueUint32("scalefactor", 3), StatusCode::Success);
    Answer a = sense(0x01);
    EXPECT_EQ(bytes(a, 4, 3), (std::vector<uint8_t>{4, 0, 16}));
    EXPECT_EQ(bytes(a, 7, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(a.be32(16), 7u);
    EXPECT_EQ(a.be32(20), 3u);
    ASSERT_EQ(ham->LoadDiskPack(), StatusCode::Success);
    a = sense(0x01);
    EXPECT_EQ(a.be64(7), hostpath::kPackMaxLba);
    ASSERT_EQ(config->SetValueUint32("demomode", 0), StatusCode::Success);
    ASSERT_EQ(config->SetValueUint32("scalefactor", 1), StatusCode::Success);
}

TEST_F(MgmtPagesTest, SlotInfoCutsTheModelSendsErrorsLittleEndianAndMarksNonMembers) {
    ErrorPolicy* const policy = ErrorPolicy::GetInstance();
    // The system policy sets the error limits.
    static bool const joined = SystemPolicy::GetInstance()->Initialize() == StatusCode::Success &&
                               policy->Initialize() == StatusCode::Success;
    ASSERT_TRUE(joined);
    // Errors are kept for members, by region. The member's DIS and region metadata go onto the
    // process's box: its image is kept and put back for the tests after.
    std::string const image = box::slotImage(mBox, 0);
    std::filesystem::copy_file(image, image + ".kept", std::filesystem::copy_options::overwrite_existing);
    std::optional<kovtest::SmallRegionMembers> member;
    member.emplace().start({0});
    unsigned short errors = 0;
    // DiskNotPresent (errors 0) until the slot's first error: the loop reads it again.
    (void)policy->GetErrorCount(0, errors);
    while (errors < 258) {  // repeated errors in one region: one distinct bad block, no limit reached
        policy->blockError(ErrorPolicy::HARD_READ, StatusCode::DM_MediaError, 0, 5, 1, 0, true);
        policy->trackAndDispatchError();
        ASSERT_EQ(policy->GetErrorCount(0, errors), StatusCode::Success);
    }
    ASSERT_EQ(errors, 258);
    member.reset();
    std::filesystem::copy_file(image + ".kept", image, std::filesystem::copy_options::overwrite_existing);

    Answer a = sense(0x03);
    ASSERT_EQ(a.data.size(), 293u);
    EXPECT_EQ(a[4], 4);
    auto record = [&](int slot) { return size_t(5 + 72 * slot); };
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(bytes(a, record(slot), 3), (std::vector<uint8_t>{0, 70, uint8_t(slot)})) << slot;
        bool const empty = slot == 1 || slot == 3;
        EXPECT_EQ((a[record(slot) + 19] & 0x80) != 0, empty) << "no pack: bit 7 for an empty slot " << slot;
    }
    size_t const r0 = record(0);
    EXPECT_EQ(a.be64(r0 + 3), 64ull << 20) << "bytes";
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&a.data[r0 + 20]), 32), std::string(kLongModel, 32));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&a.data[r0 + 52]), 16), std::string(kLongModel, 16));
    EXPECT_EQ(bytes(a, r0 + 68, 2), (std::vector<uint8_t>{0x02, 0x01}));
    EXPECT_EQ(bytes(a, record(1) + 3, 16), std::vector<uint8_t>(16, 0)) << "an empty slot's facts are 0";
    EXPECT_EQ(bytes(a, record(1) + 20, 52), std::vector<uint8_t>(52, 0));

    member.emplace().start({0});  // a pack again, with the disk in slot 0 its member
    ASSERT_EQ(ham->LoadDiskPack(), StatusCode::Success);
    a = sense(0x03);
    EXPECT_EQ(a[record(0) + 19] & 0x80, 0) << "a member";
    EXPECT_EQ(a[record(2) + 19] & 0x80, 0x80) << "a drive that is no member";
    EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
    EXPECT_EQ(ham->UnloadDiskPack(), StatusCode::Success);
    member.reset();
    std::filesystem::copy_file(image + ".kept", image, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(image + ".kept");
}

TEST_F(MgmtPagesTest, LunInfoForAllLunsSendsPageFourHeaderAndTheFirstEightRecords) {
    ASSERT_EQ(hrm->LoadDiskPack(), StatusCode::Success);
    for (int lun = 1; lun <= 11; ++lun) {
        ASSERT_EQ(hrm->createLun(1), StatusCode::Success) << lun;  // as "createLun" makes them
    }
    ASSERT_EQ(ham->LoadDiskPack(), StatusCode::Success);
    Answer const a = sense(0x07);
    ASSERT_EQ(a.data.size(), 157u);
    EXPECT_EQ(a.residual, 355u);
    EXPECT_EQ(bytes(a, 0, 5), (std::vector<uint8_t>{0x7A, 0x04, 0x00, 0x99, 12}));
    for (uint8_t lun = 0; lun < 8; ++lun) {
        size_t const at = 5 + 19 * size_t(lun);
        EXPECT_EQ(bytes(a, at, 3), (std::vector<uint8_t>{0, 17, lun}));
        EXPECT_EQ(a.be64(at + 3), (hostpath::kPackMaxLba + 1) * 512);
        EXPECT_EQ(a[at + 13], 1) << "no volumes: no file system outnumbers the others";
    }
    Answer const first = sense(0x04);
    EXPECT_EQ(first[4], 12);
    EXPECT_EQ(bytes(first, 5, 3), (std::vector<uint8_t>{0, 17, 0})) << "LUN 0's record";
    EXPECT_EQ(bytes(first, 24, 133), std::vector<uint8_t>(133, 0));
}

TEST_F(MgmtPagesTest, OptionsReportTheWatermarksWithTheirLengthBytesSwapped) {
    ASSERT_EQ(ham->LoadDiskPack(), StatusCode::Success);
    dud->SetLowWatermark(8575);
    Answer a = sense(0x30);
    ASSERT_EQ(a.data.size(), 13u);
    EXPECT_EQ(a.residual, 499u);
    EXPECT_EQ(a.data, (std::vector<uint8_t>{0x7A, 0x30, 0x09, 0x00, 85, 95, 0, 0, 0, 0, 0, 75, 0}));
    ZoneManager::GetInstance()->SetProtectionMode(true);
    a = sense(0x30);
    EXPECT_EQ(a[6], 0x40);
}

TEST_F(MgmtPagesTest, StatusInfoFollowsTheFlagsTheLoadStateAndTheRebuildEvent) {
    Answer a = sense(0x09);
    EXPECT_EQ(a.be32(4), 0x00008000u | 0x8u) << "no VStripe zones, no pack";
    EXPECT_EQ(a.be32(12), 1u);
    inAProcessOfItsOwn([&] {
        ham->markFirmwareInstalled();  // as the firmware exchange marks a stored image
        kovtest::lockOutPackLoads();   // a failed load's end: its reason is the pack's bad metadata
        // The daemon's own updates: 90 % used sets the low bit, 97 % with a degraded zone the high
        // and the bad ones.
        DiskUtilizationDaemon::ZoneFigures zones;
        zones.potential = 10;
        zones.allocated = 10;
        zones.physicalFree = 10;
        DiskUtilizationDaemon::ClusterFigures clusters;
        clusters.clustersPerZone = 100;
        clusters.userDataZones = 10;
        clusters.allocated = 900;
        testing::internal::CaptureStdout();
        ASSERT_EQ(dud->LoadDiskPack(), StatusCode::Success);
        dud->Update(zones, clusters, false);
        zones.degraded = true;
        clusters.allocated = 970;
        dud->Update(zones, clusters, false);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(dud->WatermarkStatus(),
                  uint32_t(WATERMARK_STATUS_LOW | WATERMARK_STATUS_HIGH | WATERMARK_STATUS_BAD));
        a = sense(0x09);
        EXPECT_EQ(a.be32(4), 0x10000000u | 0x00008000u | 0x00002000u | 0x40u | 0x4u | 0x2u);
        EXPECT_EQ(a.be32(12), 3u);
        // An empty array again: the bits and the slow-down go.
        zones.degraded = false;
        clusters.allocated = 0;
        testing::internal::CaptureStdout();
        dud->Update(zones, clusters, false);
        EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);
        testing::internal::GetCapturedStdout();

        EventManager* const events = EventManager::GetInstance();
        ASSERT_TRUE(events->NewEvent(eRebuild, false, 0x8000ul));
        ASSERT_TRUE(kovtest::eventually([&] { return ham->RelayoutInProgress(); }));
        EXPECT_NE(sense(0x09).be32(4) & 0x200u, 0u);
        ASSERT_TRUE(events->NewEvent(eRebuild, false, 0x7FFFul));
        EXPECT_TRUE(kovtest::eventually([&] { return !ham->RelayoutInProgress(); }));
    });
}

TEST_F(MgmtPagesTest, DiskPackInfoMarksTheFirstEmptySlotsForTheMissingMembers) {
    // A pack over slots 0 and 2 (LDs 0 and 1) whose disk in slot 2 is power-cycled twice: each time
    // its member stays without a disk and the disk comes back as a new one (LDs 2, then 3). The
    // DIS goes onto the process's box: the images are kept and put back for the tests after.
    std::string const images[2] = {box::slotImage(mBox, 0), box::slotImage(mBox, 2)};
    for (std::string const& image : images) {
        std::filesystem::copy_file(image, image + ".kept", std::filesystem::copy_options::overwrite_existing);
    }
    std::optional<kovtest::SmallRegionMembers> pack;
    pack.emplace().start({0, 2});
    sataPowerEventsSet(false);  // the disk comes back through this test's hot plug ADD alone
    timeScaleSet(10);           // the slot's power stays off for seconds
    for (unsigned short expected : {2, 3}) {
        dpm->hotPlug(2, DiskPackManager::POWER_CYCLE);
        EXPECT_EQ(pack->rejoin(2), expected);
    }
    sataPowerEventsSet(true);
    EXPECT_EQ(dpm->getNumberOfMissingDisks(), 2);  // the images are put back in any case
    uint32_t const generation = dpm->packGeneration();

    Answer const a = sense(0x11);
    ASSERT_EQ(a.data.size(), 233u);
    EXPECT_EQ(a[4], 4);
    uint8_t const flags[4] = {0x00, 0x91, 0x02, 0x93};
    for (int slot = 0; slot < 4; ++slot) {
        size_t const at = 5 + 57 * size_t(slot);
        EXPECT_EQ(a[at + 2], flags[slot]) << slot;
        bool const present = slot % 2 == 0;
        EXPECT_EQ(bytes(a, at, 2), (std::vector<uint8_t>{0, uint8_t(present ? 57 : 0)})) << slot;
        if (present) {
            EXPECT_EQ(a.be32(at + 11), generation) << "the member's DIS, slot " << slot;
            EXPECT_EQ(std::string(reinterpret_cast<char const*>(&a.data[at + 15])), "Tykel disk pack")
                << slot;
        } else {
            EXPECT_EQ(bytes(a, at + 3, 54), std::vector<uint8_t>(54, 0)) << "an empty slot " << slot;
        }
    }
    pack.reset();
    for (std::string const& image : images) {
        std::filesystem::copy_file(image + ".kept", image, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(image + ".kept");
    }
}

TEST_F(MgmtPagesTest, DiskOpRefusesAnOutOfRangeSlotAndWorksOnlyWithAPack) {
    struct Case {
        uint8_t page, slot;
        bool loaded;
        uint8_t outcome;
    } const cases[] = {
        {0xE2, 4, true, 1},
        {0xE2, 2, false, 1},
        {0xE1, 2, true, 0},  // powered already: switching it on again is done
    };
    for (auto const& c : cases) {
        ASSERT_EQ(c.loaded ? ham->LoadDiskPack() : ham->UnloadDiskPack(), StatusCode::Success);
        Answer const a = sense(c.page, c.slot);
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_EQ(a.data, (std::vector<uint8_t>{0x7A, c.page, 0, 4, c.outcome, 0, 0, 0})) << int(c.slot);
    }
}

TEST_F(MgmtPagesTest, RequestDelayHoldsEveryAnswerBack) {
    timeScaleSet(10);
    char name[] = "setRequestDelay", three[] = "3";
    char* argv[] = {name, three};
    std::ostringstream out;
    ASSERT_EQ(ConsoleCommand::ExecuteCommand(2, argv, out), 0);
    EXPECT_THAT(out.str(), testing::HasSubstr("Setting Request Delay = 3"));
    ASSERT_EQ(ConsoleCommand::ExecuteCommand(1, argv, out), 0);
    EXPECT_EQ(ham->RequestDelay(), 3u) << "without an argument nothing changes";
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(sense(0x06).code, code(StatusCode::Success));
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, 0.3 * 0.9) << "3 s at ten times speed";
    EXPECT_LT(seconds, 3.0);
}

TEST_F(MgmtPagesTest, ScheduledOperationRunsOnAPlatformThreadAfterItsDelay) {
    timeScaleSet(10);
    static std::atomic<int> seen{-1};
    seen = -1;
    timer_t timer = nullptr;
    ham->scheduleOperation(
        2, [](int argument) { seen = argument; }, 77, &timer);
    taskDelay(sysClkRateGet() / 10);
    EXPECT_EQ(seen, -1) << "not before its time";
    EXPECT_TRUE(kovtest::eventually([] { return seen == 77; }, 5));
    os::timer_delete(timer);
}

}  // namespace

namespace {

TEST_F(MgmtPagesTest, ReportsShowThePoolTheDelayAndTheTimingsInTheirOrder) {
    ham->PerfInfo(std::cout, true, true);
    sense(0x09);
    sense(0x02);
    std::ostringstream perf;
    ham->PerfInfo(perf, true, false);
    std::string const text = perf.str();
    std::vector<std::string> const headings = {
        "HAManager Request timings:", "All HAM request timings:", "HAM GetStatus timings:",
        "HAM GetCapacity timings:",   "HAM GetSystem timings:",   "HAM GetSlot timings:",
        "HAM GetConfig timings:",     "HAM DiskPack timings:"};
    size_t at = 0;
    for (std::string const& heading : headings) {
        size_t const found = text.find(heading + "\n", at);
        ASSERT_NE(found, std::string::npos) << heading << "\n" << text;
        at = found + heading.size();
    }
    EXPECT_EQ(ham->AllRequestTimings().mSamples, 2u);
    EXPECT_EQ(ham->StatusTimings().mSamples, 1u);
    EXPECT_EQ(ham->SystemTimings().mSamples, 0u);
    ham->PerfInfo(perf, true, true);
    EXPECT_EQ(ham->AllRequestTimings().mSamples, 0u);

    std::ostringstream dump;
    ham->Dump(dump, true);
    EXPECT_THAT(dump.str(), testing::HasSubstr("Tool pool size: 10 Entry size: 512 "));
    EXPECT_THAT(dump.str(), testing::EndsWith("formatFat32CommandStatus: 0\nrequestDelay:             0\n"));
}

}  // namespace
