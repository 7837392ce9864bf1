// The host request manager's pack life cycle, LUNs, system-call wrappers, test hook and reports.
#include "host/HRManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "platform/Process.h"
#include "platform/Syscalls.h"
#include "support/HostPathFixture.h"
#include "support/RunCommand.h"

using namespace hostpath;
using testing::HasSubstr;

namespace {

using Flag = ClientRequest::Flag;

constexpr int kSetLunCountCall = sysno::kSetLunCount - sysno::kSetLunCount;
constexpr int kTransportStateCall = sysno::kTransportState - sysno::kSetLunCount;
constexpr int kSetLunSizeCall = sysno::kSetLunSize - sysno::kSetLunCount;

class HRManagerPackTest : public HostPathTest {
  protected:
    // A console command line that succeeds; its output after the line that announces it.
    static std::string run(std::string line) {
        auto const [result, text] = kovtest::runCommand(line);
        EXPECT_EQ(result, 0) << line;
        return text;
    }
    // What one call printed on standard output (the debug stream).
    template <class Call>
    static std::string printed(Call call) {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }
    static Zone0UserInfo const* record() {
        return Zone0InfoTable::GetInstance()->GetEntry(HRManager::kZone0Entry);
    }
};

// A first load makes the record of one LUN, tells the driver the LUN and its highest LBA and gives
// the host the media; an unload takes them back.
TEST_F(HRManagerPackTest, AFirstLoadCreatesTheRecordOfOneLunAndGrantsTheMedia) {
    TransportDriverState const before = transportDriverState();
    loadPack();
    Zone0UserInfo const* entry = record();
    EXPECT_EQ(std::string(entry->userSignature, 8), "HRM-Z0IT");
    EXPECT_EQ(uint32_t(entry->version), 1u);
    EXPECT_EQ(uint32_t(entry->length), 8192u);
    EXPECT_EQ(recordSector(), std::vector<uint8_t>(512, 0));
    TransportDriverState const after = transportDriverState();
    EXPECT_TRUE(after.lunCountSet);
    EXPECT_EQ(after.maxLun, 0u);
    EXPECT_EQ(after.maxLba[0], kPackMaxLba);
    EXPECT_EQ(after.calls[kSetLunCountCall], before.calls[kSetLunCountCall] + 1);
    EXPECT_EQ(after.calls[kSetLunSizeCall], before.calls[kSetLunSizeCall] + 1);
    EXPECT_TRUE(after.mediaAccessible);
    EXPECT_TRUE(hrm->packReady() && hrm->fastPathReady());

    EXPECT_EQ(hrm->UnloadDiskPack(), StatusCode::Success);
    EXPECT_FALSE(hrm->packReady() || hrm->fastPathReady());
    EXPECT_FALSE(transportDriverState().mediaAccessible);
}

// "createLun" presents LUN 1 of the default size (the pack's highest LBA, lower than 2 x 2^31 - 1)
// and the record keeps it for the next load; at 16 LUNs there is no more.
TEST_F(HRManagerPackTest, CreateLunPresentsOneMoreLunThatTheNextLoadPresentsAgain) {
    loadPack();
    EXPECT_EQ(run("createLun"), "Attempting to create LUN 1\nLUN creation returned StatusCode::Success\n");
    // The system has no pack loaded here, so no standby is turned into a reboot (a loaded pack's
    // is: StandbyKovd.ANewLunTurnsTheStandbyIntoAReboot).
    EXPECT_FALSE(SystemManager::GetInstance()->newLunCreated());
    EXPECT_EQ(hrm->maxLun(), 1u);
    EXPECT_EQ(transportDriverState().maxLun, 1u);
    EXPECT_EQ(transportDriverState().maxLba[1], kPackMaxLba);
    EXPECT_EQ(recordSector()[0], 1);

    // A load whose record cannot be read presents one LUN; the next one the record's two again.
    EXPECT_EQ(hrm->UnloadDiskPack(), StatusCode::Success);
    Zone0UserInfo const entry = *record();
    zone()->Flush(true);
    zone()->SetMediaFault(entry.zone, entry.startOffset / 512, 1, kovtest::MemoryZoneCache::ReadFault);
    testing::internal::CaptureStdout();
    loadPack();
    testing::internal::GetCapturedStdout();
    zone()->ClearMediaFaults();
    EXPECT_EQ(hrm->maxLun(), 0u);
    EXPECT_EQ(hrm->UnloadDiskPack(), StatusCode::Success);
    loadPack();
    EXPECT_EQ(hrm->maxLun(), 1u) << "two LUNs after a restart";
    EXPECT_EQ(transportDriverState().maxLun, 1u);

    for (unsigned lun = 2; lun <= HRManager::kMaxLunNumber; ++lun) {
        ASSERT_EQ(hrm->createLun(1), StatusCode::Success) << lun;
    }
    uint32_t const presented = transportDriverState().maxLun;
    EXPECT_EQ(presented, 15u);
    EXPECT_EQ(hrm->createLun(2), StatusCode::NoMoreLuns);
    EXPECT_EQ(run("createLun 2"), "Already at maximum LUN = 16\n");
    EXPECT_EQ(hrm->maxLun(), 15u);
    EXPECT_EQ(transportDriverState().maxLun, presented) << "nothing changed";
}

// A record that cannot be written is erased (the next load starts again with one LUN), and the
// LUN it was to keep is taken back before the host can write to it.
TEST_F(HRManagerPackTest, ALunTheRecordCannotKeepIsNotPresented) {
    loadPack();
    Zone0UserInfo const entry = *record();
    zone()->SetMediaFault(entry.zone, entry.startOffset / 512, 1, kovtest::MemoryZoneCache::WriteFault);
    StatusCode status = StatusCode::Success;
    EXPECT_THAT(printed([&] { status = hrm->createLun(1); }),
                HasSubstr("iosched: HRManager::saveMaxLun: Can't store max LUN in Z0IT!\n"));
    zone()->ClearMediaFaults();
    EXPECT_EQ(status, StatusCode::MediaError);
    EXPECT_EQ(hrm->maxLun(), 0u);
    EXPECT_EQ(transportDriverState().maxLun, 0u);
    EXPECT_EQ(uint32_t(record()->length), 0u) << "erased";
}

// A record that cannot be read leaves one LUN, and the load goes on.
TEST_F(HRManagerPackTest, ARecordThatCannotBeReadLeavesOneLun) {
    loadPack();
    ASSERT_EQ(hrm->createLun(2), StatusCode::Success);
    EXPECT_EQ(hrm->UnloadDiskPack(), StatusCode::Success);
    Zone0UserInfo const entry = *record();
    zone()->Flush(true);
    zone()->SetMediaFault(entry.zone, entry.startOffset / 512, 1, kovtest::MemoryZoneCache::ReadFault);
    EXPECT_THAT(printed([&] { loadPack(); }),
                HasSubstr("iosched: HRManager::LoadDiskPack: Error reading maxLun from Z0IT\n"));
    zone()->ClearMediaFaults();
    EXPECT_EQ(hrm->maxLun(), 0u);
    EXPECT_TRUE(hrm->packReady());
}

// With the transport enabled, the media change makes the host see the unit go for 5 seconds and
// come back; without, it is only reported.
TEST_F(HRManagerPackTest, MediaAccessTakesAnEnabledTransportDownForFiveSeconds) {
    timeScaleSet(30);
    for (bool enabled : {false, true}) {
        ASSERT_EQ(transport->transportEnable(enabled), StatusCode::Success);
        uint64_t const calls = transportDriverState().calls[kTransportStateCall];
        uint64_t const start = tick64Get();
        EXPECT_EQ(transport->mediaAccess(true), StatusCode::Success);
        uint64_t const ticks = tick64Get() - start;
        TransportDriverState const state = transportDriverState();
        EXPECT_TRUE(state.mediaAccessible);
        EXPECT_EQ(state.transportEnabled, enabled);
        EXPECT_EQ(transport->transportEnabled(), enabled);
        EXPECT_EQ(state.calls[kTransportStateCall], calls + (enabled ? 3 : 1));
        if (enabled) {
            EXPECT_GE(ticks, 5u * 60);
        } else {
            EXPECT_LT(ticks, 5u * 60);
        }
    }
}

TEST_F(HRManagerPackTest, TheSystemCallWrappersCheckWhatTheDriverCannotTake) {
    uint64_t const lunCalls = transportDriverState().calls[kSetLunCountCall];
    EXPECT_EQ(transport->setMaxLun(16), StatusCode::InternalError);
    EXPECT_EQ(transport->setMaxLba(16, 100), StatusCode::InternalError);
    EXPECT_EQ(transportDriverState().calls[kSetLunCountCall], lunCalls) << "not called";
    EXPECT_EQ(transport->setMaxLba(3, 1ull << 40), StatusCode::Success);
    EXPECT_EQ(transportDriverState().maxLba[3], kPackMaxLba) << "lowered to the pack's";
    EXPECT_EQ(transport->setMaxLba(3, 4096), StatusCode::Success);
    EXPECT_EQ(transportDriverState().maxLba[3], 4096u);
    EXPECT_EQ(transport->serSerial(0xC0FFEE), StatusCode::Success);
    EXPECT_EQ(transportDriverState().serialNumber, 0xC0FFEEu);

    ASSERT_EQ(transport->transportEnable(true), StatusCode::Success);
    EXPECT_EQ(transport->fakeTransportEnable(false), StatusCode::Success);
    EXPECT_FALSE(transportDriverState().allowed);
    EXPECT_TRUE(transport->transportEnabled()) << "not allowed is not disabled";
    EXPECT_EQ(transport->fakeTransportEnable(true), StatusCode::Success);
    // The link looked down and came back: the driver told the process so.
    EXPECT_TRUE(kovtest::eventually([&] { return hrm->transportsUp() == 1; }));
    ASSERT_TRUE(transportLinkNotice(false));
    EXPECT_TRUE(kovtest::eventually([&] { return hrm->transportsUp() == 0; }));
    EXPECT_EQ(transport->forceTransportEnable(false), StatusCode::Success);
    EXPECT_EQ(transportDriverState().forced, 1);
    EXPECT_FALSE(transport->transportEnabled());
    EXPECT_EQ(transport->forceTransportEnable(true), StatusCode::Success);
    EXPECT_EQ(transportDriverState().forced, 0);

    bool on = false;
    EXPECT_EQ(hrm->getBattBootState(on), StatusCode::Success);
    EXPECT_TRUE(on) << "kernel/battery-at-boot is 1";
}

// "hrm.corruptWrite N": the next N writes above 8 blocks are answered as written and dropped.
TEST_F(HRManagerPackTest, CorruptWriteAnswersLargeWritesAndDropsThem) {
    loadPack();
    EXPECT_EQ(run("hrm.corruptWrite"), "Usage: hrm.corruptWrite num_writes_to_corrupt\n");
    EXPECT_EQ(run("hrm.corruptWrite 1"), "HRM will corrupt the next 1 WRITES over 4k\n");
    uint64_t const returned = transportDriverState().buffersReturned;
    uint32_t const small = transportSubmit(write(TransportPath::Normal, 0, 8));
    serve(takeRequest());
    EXPECT_EQ(await(small).response.status, 0);
    uint32_t dropped = 0;
    EXPECT_THAT(printed([&] {
                    dropped = transportSubmit(write(TransportPath::Fast, 0, 16));
                    (void)await(dropped);
                }),
                HasSubstr("iosched: HostRequest::putRequest: corrupting write I/O, 0 left\n"));
    EXPECT_EQ(msgQNumMsgs(hrm->downQueue()), 0) << "never staged";
    EXPECT_EQ(hrm->writesToCorrupt(), 0);
    uint32_t const kept = transportSubmit(write(TransportPath::Fast, 0, 16));
    serve(takeRequest());
    EXPECT_EQ(await(kept).response.status, 0);
    EXPECT_EQ(transportDriverState().buffersReturned, returned + 3);
}

TEST_F(HRManagerPackTest, TheReportsShowTheStateAndTheTimings) {
    loadPack();
    hrm->setThrottleTicks(3);
    std::ostringstream state;
    hrm->Dump(state, true);
    for (char const* line :
         {"\nHRM Status\n==========\nDrive pack is READY\nHRM initialised TRUE\n",
          "HRM noSpace is TRUE\n\ndown queue\t= 0x", "up queue\t= 0x0\n", "HRM-up ID\t= 0x0\n",
          "Task pri\t= 100\nTask stack\t= 65536\nMSG Q depth\t= 300\nMGMT Q depth\t= 300\n"
          "MSG Q timeout\t= -1\nTransports up\t= 0\nThrottleTicks\t= 3\n\n"}) {
        EXPECT_THAT(state.str(), HasSubstr(line));
    }
    std::ostringstream diags;
    HRMDiags(diags);
    EXPECT_EQ(diags.str().rfind("These are the diags for the HRM\n\n\nHRM Status\n", 0), 0u) << diags.str();

    std::ostringstream perf;
    hrm->PerfInfo(perf, true, false);
    size_t at = 0;
    for (char const* heading :
         {"HRM Write (->J1) ClientRequest timings:\n", "HRM Write (->disk) ClientRequest timings:\n",
          "HRM Read ClientRequest timings:\n", "HRM Mgmt ClientRequest timings:\n", "J1 Flush timings:\n"}) {
        at = perf.str().find(heading, at);
        EXPECT_NE(at, std::string::npos) << heading << " in order in\n" << perf.str();
    }
    std::ostringstream reset;
    hrm->PerfInfo(reset, false, true);
    EXPECT_EQ(reset.str(), "");
    EXPECT_EQ(j1FlushPerfAccumulator.mSamples, 0u);
    EXPECT_EQ(hrm->Initialize(), StatusCode::InitFailed) << "once only";
}

// The manager's callers' broken preconditions are fatal.
TEST_F(HRManagerPackTest, BrokenPreconditionsAreFatal) {
    struct Case {
        char const* expression;
        void (*call)();
    } const cases[] = {
        {"resp.isHrmIo \\(\\)",
         [] {
             USBHostRequest r;
             HRManager::GetInstance()->putResponse(r);
         }},
        {"resp.isHold \\(\\)",
         [] {
             USBHostRequest r;
             r.mFlags = Flag::kRead | Flag::kHrmIo;
             HRManager::GetInstance()->releaseRequest(r);
         }},
        {"resp.isCache \\(\\)",
         [] {
             USBHostRequest r;
             r.mFlags = Flag::kRead | Flag::kHrmIo | Flag::kHold | Flag::kCache;
             HRManager::GetInstance()->releaseRequest(r);
         }},
        {"state", [] { HRManager::GetInstance()->transportChange(HRManager::transportState(2)); }},
    };
    for (Case const& c : cases) {
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                c.call();
            },
            testing::ExitedWithCode(kExitFatal), c.expression);
    }
}

}  // namespace
