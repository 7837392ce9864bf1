// The system operations through the port, those that do not reboot the process (the reboots are
// kovd's, tests/integration/MgmtSystemOpsKovdTest.cpp): the answers of each code, the payload
// checks, the flash keys, the host's used figure and capacity meter, the panel button's gate on what
// would clear the disks, LUN resizes that need no reboot, and the formatting jobs on "tMgmtAsync".
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <sstream>
#include "host/USBTransport.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/PartitionBootSector.h"
#include "platform/MessageQueues.h"
#include "platform/PanelButtons.h"
#include "platform/TransportDriver.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "support/Helpers.h"
#include "support/MgmtFixture.h"
#include "system/AsyncWorker.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/DrivePackInfo.h"

using mgmttest::Answer;
using mgmttest::code;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint64_t kTiB = uint64_t(1) << 31;  // blocks

std::vector<uint8_t> be32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(uint8_t(w >> shift));
        }
    }
    return bytes;
}

std::vector<uint8_t> text(std::string const& t) {
    std::vector<uint8_t> bytes(t.begin(), t.end());
    bytes.push_back(0);
    return bytes;
}

class MgmtSystemOpsTest : public mgmttest::MgmtTest {
  protected:
    void SetUp() override {
        MgmtTest::SetUp();
        ASSERT_EQ(flash()->DeleteConfigFile(), StatusCode::Success);
        ::unlink(marker().c_str());
        pressButton(false);
        if (SystemDrivePackInfo.mMaxLBASet) {
            SystemDrivePackInfo.UnsetMaxLBA();
        }
        AsyncWorker::GetInstance()->SetFormatCommandStatus(AsyncWorker::kStatusDone);
        sm->setEventLogManager(eventLog());
    }
    void TearDown() override {
        pressButton(false);
        sm->setEventLogManager(nullptr);
        if (SystemDrivePackInfo.mMaxLBASet) {
            SystemDrivePackInfo.UnsetMaxLBA();
        }
        EXPECT_EQ(flash()->DeleteConfigFile(), StatusCode::Success);
        MgmtTest::TearDown();
    }

    static FlashConfigData* flash() { return FlashConfigData::GetInstance(); }
    static std::string marker() { return mBox + "/flash/FormatOnStart"; }
    static bool exists(std::string const& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }
    static void pressButton(bool pressed) {
        ASSERT_EQ(
            kernelStateSet(panelButtonKey(PanelButton::Confirm), pressed ? panelButtonHeldFor(60) : "0"), OK);
    }
    // The flash key's value, or -1 when it is absent.
    static int64_t key(char const* name) {
        flash()->ResetConfigValues();
        uint32_t value = 0;
        return flash()->GetValueUint32(name, value) == StatusCode::Success ? int64_t(value) : -1;
    }

    static Answer sysop(uint8_t operation, std::vector<uint8_t> payload = {}) {
        return send({0xEA, 0x10, 0, operation, 0, 0, 0, 0, 0, 0}, std::move(payload));
    }
    // The answer with what the traces and the event log printed meanwhile.
    static Answer sysopPrinting(std::string& printed, uint8_t operation, std::vector<uint8_t> payload = {}) {
        testing::internal::CaptureStdout();
        Answer a = sysop(operation, std::move(payload));
        printed = testing::internal::GetCapturedStdout();
        return a;
    }
    static int formatStatus() {
        int status = -1;
        AsyncWorker::GetInstance()->GetFormatCommandStatus(status);
        return status;
    }

    SystemManager* sm = SystemManager::GetInstance();
};

TEST_F(MgmtSystemOpsTest, EachCodeThatOnlyAnswersAndTheUnknownOnes) {
    struct Case {
        uint8_t operation;
        StatusCode result;
    } const cases[] = {
        {0x05, StatusCode::Success},
        {0x80, StatusCode::Success},
        {0x11, StatusCode::Success},
        {0x12, StatusCode::UnknownScsiRequest},
        {0x6F, StatusCode::UnknownScsiRequest},
        {0x00, StatusCode::UnknownScsiRequest},
    };
    for (Case const& c : cases) {
        sm->markCleanShutdown(false);
        Answer const a = sysop(c.operation);
        EXPECT_EQ(a.code, code(c.result)) << int(c.operation);
        EXPECT_EQ(a.residual, 0u);
        EXPECT_TRUE(a.data.empty());
        EXPECT_EQ(sm->cleanShutdown(), c.operation == 0x11) << "only CLEAR_BAD_SHUTDOWN sets the flag";
    }
    sm->markCleanShutdown(true);
}

// Identify goes to the system policy's task, which flashes the slots; standby drops the host link
// once its answer has gone (the link is given back for the tests that follow).
TEST_F(MgmtSystemOpsTest, IdentifyReachesThePolicyAndStandbyDropsTheLinkAfterTheAnswer) {
    SystemPolicy* const policy = SystemPolicy::GetInstance();
    (void)policy->Initialize();  // refused when another test has started it
    ASSERT_NE(policy->Queue(), nullptr);
    auto identifying = [policy] {
        std::ostringstream dump;
        policy->Dump(dump, false);
        return dump.str().find("mIdentifyingKOV:        1\n") != std::string::npos;
    };
    EXPECT_EQ(sysop(0x06).code, code(StatusCode::Success));
    EXPECT_TRUE(kovtest::eventually(identifying));

    ASSERT_EQ(transport->fakeTransportEnable(true), StatusCode::Success);
    ASSERT_TRUE(transportDriverState().allowed);
    EXPECT_EQ(sysop(0x0D).code, code(StatusCode::Success));
    EXPECT_TRUE(kovtest::eventually([] { return !transportDriverState().allowed; })) << "the link went down";
    EXPECT_FALSE(ham->StandbyRequested());
    EXPECT_EQ(transport->fakeTransportEnable(true), StatusCode::Success);
}

TEST_F(MgmtSystemOpsTest, APayloadShorterThanWhatTheOperationReadsIsRefusedAndChangesNothing) {
    struct Case {
        uint8_t operation;
        size_t needed;
    } const cases[] = {{0x08, 2}, {0x09, 1}, {0x0B, 12}, {0x0C, 8}, {0x0F, 4}, {0x10, 12}};
    pressButton(true);
    for (Case const& c : cases) {
        for (size_t sent : {size_t(0), c.needed - 1}) {
            // Bytes that would act if they were read whole: FAT32 on LUN 0, a resize to 1 TiB.
            std::vector<uint8_t> payload(sent, 0);
            Answer const a = sysop(c.operation, payload);
            EXPECT_EQ(a.code, code(StatusCode::BadCommand)) << int(c.operation) << " with " << sent;
        }
    }
    EXPECT_EQ(formatStatus(), AsyncWorker::kStatusDone) << "no job was queued";
    EXPECT_EQ(key("maxlunsize"), -1);
    EXPECT_TRUE(dud->ManagingCapacityLEDs());
    EXPECT_FALSE(dud->ShowingHostCapacity());
}

TEST_F(MgmtSystemOpsTest, FlashConfigValuesAreTheNumberRightAfterTheKeysFirstOccurrence) {
    struct Case {
        char const* text;
        HAManager::ConfigValue found;
        uint32_t value;
    } const cases[] = {
        {"demomode 1", HAManager::ConfigValue::Read, 1},
        {"demomode   \t42 more", HAManager::ConfigValue::Read, 42},
        {"xdemomode7", HAManager::ConfigValue::Read, 7},
        {"demomode=1", HAManager::ConfigValue::Unreadable, 0},
        {"demomode", HAManager::ConfigValue::Unreadable, 0},
        {"demomode -1", HAManager::ConfigValue::Unreadable, 0},
        {"demomode x demomode 1", HAManager::ConfigValue::Unreadable, 0},
        {"demomode 4294967295", HAManager::ConfigValue::Read, 4294967295u},
        {"demomode 4294967296", HAManager::ConfigValue::Unreadable, 0},
        {"demomode 000000000000000000009", HAManager::ConfigValue::Read, 9},
        {"demo mode 1", HAManager::ConfigValue::Absent, 0},
        {"", HAManager::ConfigValue::Absent, 0},
    };
    for (Case const& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(HAManager::FindConfigValue(c.text, "demomode", value), c.found) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    uint32_t value = 0;
    EXPECT_EQ(HAManager::FindConfigValue("regionscalefactor 5", "scalefactor", value),
              HAManager::ConfigValue::Read)
        << "a plain substring search";
    EXPECT_EQ(value, 5u);
}

TEST_F(MgmtSystemOpsTest, SetFlashConfigStoresDemoModeAndEncryptDiagAndGatesAllowHostCommand) {
    struct Case {
        char const* text;
        bool button;
        StatusCode result;
        int64_t allow, demo, scale, clear, encrypt;  // -1: absent
        char const* printed;                         // null: nothing in particular
    } const cases[] = {
        {"demomode 1", false, StatusCode::Success, -1, 1, 300, -1, -1, "Setting ScaleFactor to: 300"},
        {"demomode 1 scalefactor 20", false, StatusCode::Success, -1, 1, 20, -1, -1, nullptr},
        {"demomode 1 scalefactor x", false, StatusCode::Success, -1, 1, 300, -1, -1, nullptr},
        {"demomode 0", false, StatusCode::Success, -1, 0, 1, 0, -1, "Setting DemoMode to: 0"},
        {"demomode 2 encryptdiag 0", false, StatusCode::InternalError, -1, -1, -1, -1, -1,
         "Wrong DemoMode value: 2"},
        {"demomode 99999999999", false, StatusCode::InternalError, -1, -1, -1, -1, -1,
         "Wrong DemoMode value: 0"},
        {"encryptdiag 0", false, StatusCode::Success, -1, -1, -1, -1, 0, "Setting EncryptDiag to: 0"},
        {"encryptdiag 3", false, StatusCode::InternalError, -1, -1, -1, -1, -1, "Wrong encryptDiag value: 3"},
        {"demomode 0 encryptdiag 7", false, StatusCode::InternalError, -1, 0, 1, 0, -1,
         "Wrong encryptDiag value: 7"},
        {"allowhostcommand 1 demomode 0", false, StatusCode::InternalError, -1, 0, 1, 0, -1,
         "HAM: Error.  Button not pressed, FlashConfig change not effective."},
        {"allowhostcommand 1", true, StatusCode::Success, 1, -1, -1, -1, -1,
         "Setting AllowHostCommand to: 1"},
        {"allowhostcommand no", true, StatusCode::InternalError, -1, -1, -1, -1, -1,
         "HAM: Error reading FlashConfig value."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        encryptDiag(true);  // its key goes with the file
        ASSERT_EQ(flash()->DeleteConfigFile(), StatusCode::Success);
        pressButton(c.button);
        std::string printed;
        Answer const a = sysopPrinting(printed, 0x09, text(c.text));
        EXPECT_EQ(a.code, code(c.result));
        EXPECT_EQ(key("allowhostcommand"), c.allow);
        EXPECT_EQ(key("demomode"), c.demo);
        EXPECT_EQ(key("scalefactor"), c.scale);
        EXPECT_EQ(key("cleardisk"), c.clear);
        EXPECT_EQ(key("encryptdiag"), c.encrypt);
        EXPECT_EQ(ham->EncryptDiag(), c.encrypt != 0) << "encryptdiag applies at once";
        if (c.printed != nullptr) {
            EXPECT_THAT(printed, HasSubstr(c.printed));
        }
    }
}

// The whole 512-byte block is text with no zero: the key at its very end has no number after it
// within the block, and nothing past the block is read (the sanitizer build sees any such read).
TEST_F(MgmtSystemOpsTest, AFlashConfigTextIsReadWithinItsBlockOnly) {
    std::vector<uint8_t> payload(512, 'z');
    std::memcpy(payload.data() + 512 - 8, "demomode", 8);
    std::string printed;
    Answer const a = sysopPrinting(printed, 0x09, payload);
    EXPECT_EQ(a.code, code(StatusCode::InternalError)) << "nothing was stored";
    EXPECT_THAT(printed, HasSubstr("Wrong DemoMode value: 0"));
    EXPECT_EQ(key("demomode"), -1);

    // A zero ends the text: a key after it is not seen.
    std::vector<uint8_t> cut = text("encryptdiag 1");
    std::string const after = "demomode 1";
    cut.insert(cut.end(), after.begin(), after.end());
    EXPECT_EQ(sysop(0x09, cut).code, code(StatusCode::Success));
    EXPECT_EQ(key("encryptdiag"), 1);
    EXPECT_EQ(key("demomode"), -1);
}

TEST_F(MgmtSystemOpsTest, TheHostsUsedFigureIsRefusedWhileNtfsAndHfsPlusVolumesCoexist) {
    uint8_t ntfs[512] = {};
    std::memcpy(ntfs + 3, "NTFS    ", 8);
    ntfs[11] = 0x00, ntfs[12] = 0x02, ntfs[13] = 8;  // 512-byte sectors, 8 per cluster
    ntfs[40] = 0xFF, ntfs[41] = 0xFF, ntfs[42] = 0x1F;
    ntfs[48] = 4;
    ntfs[510] = 0x55, ntfs[511] = 0xAA;
    uint8_t hfs[512] = {'H', '+', 0, 4};
    hfs[42] = 0x10;  // 4 KiB blocks
    hfs[46] = 0x03, hfs[47] = 0xE8;
    hfs[131] = 1, hfs[135] = 1;  // the allocation file's first extent
    NtfsPartitionBootSector ntfsView;
    std::memcpy(static_cast<void*>(&ntfsView), ntfs, sizeof ntfs);
    HfsPlusVolumeHeader hfsView;
    std::memcpy(static_cast<void*>(&hfsView), hfs, sizeof hfs);
    FilesystemManager& fs = FilesystemManager::GetInstance();
    ASSERT_TRUE(fs.AddNtfsPartitionBootSector(14, 0, ntfsView));
    ASSERT_TRUE(fs.AddHfsPlusVolumeHeader(15, 0, hfsView));

    std::vector<uint8_t> payload = be32({0, 0x40000000, 3});  // 1 GiB used, three partitions
    std::string printed;
    Answer a = sysopPrinting(printed, 0x0B, payload);
    EXPECT_EQ(a.code, code(StatusCode::InternalError));
    EXPECT_THAT(printed,
                HasSubstr("HAM: NTFS and HFS co-exists.  Reject request to use host view of used capacity."));
    EXPECT_FALSE(dud->ShowingHostCapacity()) << "the daemon keeps its own figure";
    EXPECT_EQ(dud->UsedClustersHost(), 0u);

    fs.Remove(15, 0);
    dud->StopManagingCapacityLEDs();
    a = sysop(0x0B, payload);
    EXPECT_EQ(a.code, code(StatusCode::Success));
    EXPECT_TRUE(dud->ShowingHostCapacity());
    EXPECT_EQ(dud->UsedClustersHost(), 0x40000000u / 4096) << "4 KiB clusters while no pack says otherwise";
    EXPECT_TRUE(dud->ManagingCapacityLEDs()) << "the meter goes back to the daemon";
    fs.Remove(14, 0);

    // More than 16 LUNs of 16 TiB hold: refused, the figure as it was.
    for (std::vector<uint8_t> const& figure :
         {be32({0x10000, 1, 1}), be32({0xFFFFFFFF, 0xFFFFFFFF, 1}), be32({0xFFFFFFFF, 0xFFFFF001, 1})}) {
        EXPECT_EQ(sysop(0x0B, figure).code, code(StatusCode::BadCommand));
        EXPECT_EQ(dud->UsedClustersHost(), 0x40000000u / 4096);
    }
    EXPECT_EQ(sysop(0x0B, be32({0x10000, 0, 1})).code, code(StatusCode::Success)) << "256 TiB";
}

TEST_F(MgmtSystemOpsTest, TheHostTakesTheCapacityMeterOver) {
    std::string printed;
    Answer const a = sysopPrinting(printed, 0x08, {0x01, 0x55});
    EXPECT_EQ(a.code, code(StatusCode::Success));
    EXPECT_THAT(printed, HasSubstr("Setting LEDs to: 3ff0155"));
    EXPECT_THAT(printed, HasSubstr("Capacity meter LEDs now under the control of the GUI"));
    EXPECT_FALSE(dud->ManagingCapacityLEDs());
    EXPECT_EQ(kernelStateGet("led.bar"), "*.*.*.*.*.") << "LEDs 0, 2, 4, 6 and 8";
}

// FORMAT and a RESIZE_LUNS that would clear the disks wipe the array at the next start: without the
// panel's button nothing changes and no reboot is scheduled (the test process would end).
TEST_F(MgmtSystemOpsTest, FormatAndAClearingResizeNeedTheButton) {
    ASSERT_EQ(flash()->SetValueUint32("demomode", 1), StatusCode::Success);
    ASSERT_EQ(flash()->SetValueUint32("maxlunsize", 2), StatusCode::Success);
    SystemDrivePackInfo.SetMaxLBA(2 * kTiB - 1);
    for (std::pair<uint8_t, std::vector<uint8_t>> const& request :
         {std::pair<uint8_t, std::vector<uint8_t>>{0x02, {}}, {0x0F, be32({1})}}) {
        std::string printed;
        Answer const a = sysopPrinting(printed, request.first, request.second);
        EXPECT_EQ(a.code, code(StatusCode::InternalError)) << int(request.first);
        EXPECT_THAT(printed, HasSubstr("HAM: Error.  Button not pressed, FlashConfig change not effective."));
        EXPECT_THAT(printed, Not(HasSubstr("HostAppManager")));
        EXPECT_EQ(key("demomode"), 1) << "the configuration is kept";
        EXPECT_EQ(key("maxlunsize"), 2);
        EXPECT_FALSE(exists(marker()));
    }
    EXPECT_EQ(ham->OperationScheduled(), false) << "no reboot was scheduled";
}

// The CAT lays out LUNs of 1 to 16 TiB: any other size, even with the button held, changes nothing
// (it would clear the disks at every request for a size no pack can have).
TEST_F(MgmtSystemOpsTest, AResizeToASizeNoLunCanHaveIsRefused) {
    SystemDrivePackInfo.SetMaxLBA(2 * kTiB - 137);
    pressButton(true);
    for (uint32_t const size : {0u, 17u, 0xFFFFFFFFu}) {
        std::string printed;
        Answer const a = sysopPrinting(printed, 0x0F, be32({size}));
        EXPECT_EQ(a.code, code(StatusCode::BadCommand)) << size;
        EXPECT_THAT(printed, Not(HasSubstr("HostAppManager")));
        EXPECT_EQ(key("maxlunsize"), -1) << size;
        EXPECT_FALSE(exists(marker()));
    }
    EXPECT_EQ(ham->OperationScheduled(), false) << "no reboot was scheduled";
}

TEST_F(MgmtSystemOpsTest, AResizeToThePacksOwnSizeChangesAtMostTheFlashValue) {
    SystemDrivePackInfo.SetMaxLBA(2 * kTiB - 137);  // rounds up to 2 TiB
    struct Case {
        int64_t stored;  // -1: absent
        uint32_t requested;
        char const* event;
    } const cases[] = {
        {2, 2, "HostAppManager: resize LUNs from 2TiB to 2TiB ignored because no change was required!"},
        {1, 2,
         "HostAppManager:: resize LUNs to 2TiB: Flash value updated from 1 TiB, but no reboot needed as "
         "diskpack "
         "correct!"},
        {-1, 2,
         "HostAppManager:: resize LUNs to 2TiB: Flash value updated from 0 TiB, but no reboot needed as "
         "diskpack "
         "correct!"},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(flash()->DeleteConfigFile(), StatusCode::Success);
        if (c.stored >= 0) {
            ASSERT_EQ(flash()->SetValueUint32("maxlunsize", uint32_t(c.stored)), StatusCode::Success);
        }
        std::string printed;
        Answer const a = sysopPrinting(printed, 0x0F, be32({c.requested}));
        EXPECT_EQ(a.code, code(StatusCode::Success)) << c.event;
        EXPECT_THAT(printed, HasSubstr(c.event));
        EXPECT_EQ(key("maxlunsize"), c.requested);
        EXPECT_FALSE(exists(marker()));
    }
    EXPECT_EQ(ham->OperationScheduled(), false) << "no reboot was scheduled";
}

// A key the flash cannot store is answered as a failure, and a resize that would clear the disks
// at the next start does not go on to do it for the old size.
TEST_F(MgmtSystemOpsTest, AFlashThatCannotStoreTheKeyFailsTheRequest) {
    SystemDrivePackInfo.SetMaxLBA(2 * kTiB - 1);
    pressButton(true);
    std::string const blocker = mBox + "/flash/FlashConfigData.tmp";  // the rewrite cannot open it
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    struct Case {
        uint8_t operation;
        std::vector<uint8_t> payload;
        char const* key;
    } const cases[] = {
        {0x0F, be32({1}), "maxlunsize"},          // would clear the disks and reboot
        {0x0F, be32({2}), "maxlunsize"},          // the pack's own size: the flash value only
        {0x09, text("demomode 1"), "demomode"},   // and the scale factor
        {0x09, text("demomode 0"), "cleardisk"},  // and the scale factor
        {0x09, text("encryptdiag 0"), "encryptdiag"},
        {0x09, text("allowhostcommand 1"), "allowhostcommand"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        std::string printed;
        Answer const a = sysopPrinting(printed, c.operation, c.payload);
        EXPECT_EQ(a.code, code(StatusCode::InternalError));
        EXPECT_THAT(printed, HasSubstr(std::string("HAM: Error storing FlashConfig key ") + c.key));
        EXPECT_THAT(printed, Not(HasSubstr("HostAppManager")));
        EXPECT_EQ(key(c.key), -1);
        EXPECT_FALSE(exists(marker()));
    }
    ::rmdir(blocker.c_str());
    EXPECT_EQ(ham->OperationScheduled(), false) << "no reboot was scheduled";
}

// A FORMAT or a clearing RESIZE_LUNS answered Success reboots into a start that clears the disks:
// when the flash refuses the marker, or the configuration's deletion, the request fails and
// changes nothing, so no reboot comes that would clear nothing (or keep the old keys).
TEST_F(MgmtSystemOpsTest, AFormatWhoseFlashStepIsRefusedFailsAndChangesNothing) {
    SystemDrivePackInfo.SetMaxLBA(2 * kTiB - 1);
    pressButton(true);
    struct Case {
        char const* what;
        std::string blocker;  // a folder where the flash would write or delete a file
        uint8_t operation;
        std::vector<uint8_t> payload;
        char const* printed;
    } const cases[] = {
        {"FORMAT, marker refused", marker(), 0x02, {}, "Creation of file /VLT/FormatOnStart failed"},
        {"RESIZE_LUNS, marker refused", marker(), 0x0F, be32({1}),
         "Creation of file /VLT/FormatOnStart failed"},
        {"FORMAT, configuration kept",
         mBox + "/flash/FlashConfigData",
         0x02,
         {},
         "the flash configuration was not deleted"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(flash()->DeleteConfigFile(), StatusCode::Success);
        ASSERT_EQ(flash()->SetValueUint32("maxlunsize", 2), StatusCode::Success);
        std::string const config = kovtest::readText(mBox + "/flash/FlashConfigData");
        std::string const moved = mBox + "/flash/FlashConfigData.kept";
        if (c.blocker != marker()) {
            ASSERT_EQ(::rename(c.blocker.c_str(), moved.c_str()), 0);
        }
        ASSERT_EQ(::mkdir(c.blocker.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((c.blocker + "/in").c_str(), 0755), 0);  // not empty: no unlink takes it
        std::string printed;
        Answer const a = sysopPrinting(printed, c.operation, c.payload);
        EXPECT_EQ(a.code, code(StatusCode::InternalError));
        EXPECT_THAT(printed, HasSubstr(c.printed));
        EXPECT_THAT(printed, Not(HasSubstr("HostAppManager")));
        EXPECT_EQ(::rmdir((c.blocker + "/in").c_str()), 0);
        EXPECT_EQ(::rmdir(c.blocker.c_str()), 0);
        if (c.blocker != marker()) {
            ASSERT_EQ(::rename(moved.c_str(), c.blocker.c_str()), 0);
        }
        EXPECT_FALSE(exists(marker())) << "no start clears the disks for it";
        EXPECT_EQ(kovtest::readText(mBox + "/flash/FlashConfigData"), config) << "the keys are kept";
        EXPECT_EQ(key("maxlunsize"), 2);
        EXPECT_EQ(ham->OperationScheduled(), false) << "no reboot was scheduled";
    }
}

// No pack is loaded here, so the auto-format's first write fails: each job ends with its failure's
// status. While a job runs (the status 16) every other format is refused.
TEST_F(MgmtSystemOpsTest, FormattingJobsAnswerAtOnceAndTheHostPollsTheirStatus) {
    AsyncWorker* const worker = AsyncWorker::GetInstance();
    std::vector<uint8_t> label = be32({0, 1, 0});
    std::string const name = "A LABEL LONGER THAN ELEVEN";
    label.insert(label.end(), name.begin(), name.end());
    EXPECT_EQ(sysop(0x10, label).code, code(StatusCode::Success));
    EXPECT_TRUE(kovtest::eventually([&] { return formatStatus() != AsyncWorker::kStatusRunning; }));
    Answer status = sysop(0x0E);
    EXPECT_EQ(status.code, code(StatusCode::Success));
    EXPECT_EQ(status.residual, 508u);
    EXPECT_EQ(status.data, (std::vector<uint8_t>{0, 0, 0, 2})) << "the partition table could not be written";

    worker->SetFormatCommandStatus(AsyncWorker::kStatusRunning);
    EXPECT_EQ(sysop(0x10, be32({0, 3, 8})).code, code(StatusCode::InternalError)) << "one job at a time";
    EXPECT_EQ(sysop(0x0C, be32({0, 0})).code, code(StatusCode::InternalError));
    EXPECT_EQ(sysop(0x0E).data, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x10}));

    struct Case {
        uint8_t operation;
        std::vector<uint8_t> payload;
        StatusCode result;
        int status;  // once the job has ended
    } const cases[] = {
        {0x10, be32({0, 3, 8}), StatusCode::Success, AsyncWorker::kStatusFormatFailed},
        {0x10, be32({0, 3, 4}), StatusCode::Success, AsyncWorker::kStatusFormatFailed},
        {0x0C, be32({0, 0}), StatusCode::Success, AsyncWorker::kStatusPartitionTableFailed},
        {0x10, be32({0, 1, 4}), StatusCode::FunctionNotImplemented, AsyncWorker::kStatusDone},
        {0x10, be32({0, 2, 0}), StatusCode::FunctionNotImplemented, AsyncWorker::kStatusDone},
        {0x0C, be32({4, 0}), StatusCode::FunctionNotImplemented, AsyncWorker::kStatusDone},
    };
    for (Case const& c : cases) {
        worker->SetFormatCommandStatus(AsyncWorker::kStatusDone);
        EXPECT_EQ(sysop(c.operation, c.payload).code, code(c.result)) << int(c.operation);
        EXPECT_TRUE(kovtest::eventually([&] { return formatStatus() != AsyncWorker::kStatusRunning; }));
        EXPECT_EQ(formatStatus(), c.status) << int(c.operation);
    }
    std::ostringstream dump;
    worker->SetFormatCommandStatus(AsyncWorker::kStatusFormatFailed);
    ham->Dump(dump, true);
    EXPECT_THAT(dump.str(), HasSubstr("formatFat32CommandStatus: 8\n"));
}

// One LUN is served here (LUN 0): a format of any other, by either operation and either table, is
// refused and no job runs. A job that ran would end with a failure (no pack is loaded here), so a
// status still 0 after the refusal shows that none was queued.
TEST_F(MgmtSystemOpsTest, AFormatOfALunTheHostIsNotServedIsRefusedAndQueuesNothing) {
    ASSERT_EQ(HAManager::ServedLuns(), 1u);
    AsyncWorker* const worker = AsyncWorker::GetInstance();
    for (uint32_t const lun : {1u, 15u, 16u, 17u, 0x80000000u, 0xFFFFFFFFu}) {
        for (std::pair<uint8_t, std::vector<uint8_t>> const& request :
             {std::pair<uint8_t, std::vector<uint8_t>>{0x0C, be32({0, lun})},
              {0x10, be32({lun, 1, 0})},
              {0x10, be32({lun, 3, 8})}}) {
            worker->SetFormatCommandStatus(AsyncWorker::kStatusDone);
            std::string printed;
            Answer const a = sysopPrinting(printed, request.first, request.second);
            EXPECT_EQ(a.code, code(StatusCode::BadCommand)) << int(request.first) << " lun " << lun;
            EXPECT_THAT(printed, HasSubstr("is not served, the host has 1 LUNs"));
            EXPECT_EQ(sysop(0x0E).data, (std::vector<uint8_t>{0, 0, 0, 0})) << "nothing queued";
        }
    }
    ::usleep(100 * 1000);  // a job queued in spite of the answer would have ended by now
    EXPECT_EQ(formatStatus(), AsyncWorker::kStatusDone);
    EXPECT_EQ(sysop(0x0C, be32({0, 0})).code, code(StatusCode::Success)) << "LUN 0 is served";
    EXPECT_TRUE(kovtest::eventually([&] { return formatStatus() != AsyncWorker::kStatusRunning; }));
    EXPECT_EQ(formatStatus(), AsyncWorker::kStatusPartitionTableFailed);
}

}  // namespace
