// Error intake, the drain and its actions, on the real disk layer. Reports are made while no pack
// is loaded for the policy, so they only queue until the test drains them itself.
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ErrorPolicyFixture.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "platform/Tasks.h"
#include "support/BlockErrors.h"
#include "support/ConsoleTap.h"
#include "util/Diagnostics.h"
#include "util/Traces.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// The zone layer's trace of an error in a region no zone uses (no pack is loaded for it).
std::string notInUse(unsigned disk, unsigned region, unsigned type) {
    return "ZM:outOfBandError: disk=" + std::to_string(disk) + ", Region=" + std::to_string(region) +
           ", type=" + std::to_string(type) +
           ", status=StatusCode::DM_MediaError : not found in use by any Zone";
}

TEST_F(ErrorPolicyTest, TwoHardReadsInOneRegionCountAsOneDistinctBadBlock) {
    report(ErrorPolicy::HARD_READ, 0, 3 * mRegion + 5);
    report(ErrorPolicy::HARD_READ, 0, 3 * mRegion + 900);
    drain();
    ErrorTracker& et = tracker(0);
    EXPECT_EQ(et.getBlockErrors(), 2u);
    EXPECT_EQ(et.getBlockDuplicates(), 1u);
    ASSERT_EQ(et.getRegionList().size(), 1u);
    EXPECT_EQ(et.getRegionList().front()->regionNumber, 3u);
    unsigned short errors = 0;
    EXPECT_EQ(policy->GetErrorCount(0, errors), StatusCode::Success);
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(zoneErrors.size(), 2u) << "both handed to the zone layer";
    EXPECT_THAT(requests().taken(), IsEmpty()) << "no limit reached";
}

TEST_F(ErrorPolicyTest, TenDistinctRegionsWithinTheHourExpungeTheLogicalDisk) {
    for (unsigned long region = 1; region <= 10; ++region) {
        report(ErrorPolicy::HARD_WRITE, 1, region * mRegion);
    }
    drain();
    EXPECT_EQ(count(eventLog(), "EPM: HARD RATE LIMIT on " + name(1) + " err=10 lim=10 av rate=0s / block\n"),
              1u)
        << eventLog();
    EXPECT_THAT(requests().awaited(1), ElementsAre("expungeLogicalDisk 1 HARD ERROR RATE"));
    EXPECT_EQ(tracker(1).getRegionList().size(), 10u);
}

// The first full time-out of a run power-cycles the slot once the queue is drained, and the owners
// do not hear of it; the second within seven days expunges the logical disk.
TEST_F(ErrorPolicyTest, FullTimeoutsPowerCycleTheSlotThenExpungeTheLogicalDisk) {
    report(ErrorPolicy::FULL_TIMEOUT, 1, mRegion + 77, StatusCode::DM_DeviceTimeout);
    EXPECT_THAT(eventLog(), Not(HasSubstr("DPM::hotPlug: "))) << "nothing happens before the drain";
    drain();
    EXPECT_THAT(eventLog(), HasSubstr(": EPM::trackAndDispatchError: power cycling slot 1\n"));
    EXPECT_EQ(count(eventLog(), "DPM::hotPlug: SlotNumber = 1, op = POWER_CYCLE\n"), 1u) << eventLog();
    EXPECT_THAT(zoneErrors, IsEmpty());
    EXPECT_TRUE(kovtest::eventually([] { return logged(1, kSataCmdSlotPower).size() >= 1; }))
        << "the slot's power is switched off";
    EXPECT_EQ(tracker(1).getFullTimeouts(), 1u);

    // The power cycle took the member out of the pack and the region layer; hot plug adds the disk
    // back as a new member.
    unsigned short const ld = mMembers->rejoin(1);
    EXPECT_EQ(ld, 3) << "LD 1 stays a member without its disk";
    report(ErrorPolicy::FULL_TIMEOUT, 1, mRegion + 77, StatusCode::DM_DeviceTimeout);
    drain();
    EXPECT_THAT(requests().awaited(1),
                ElementsAre("expungeLogicalDisk " + std::to_string(ld) + " FULL TIMEOUTS"));
    EXPECT_EQ(count(eventLog(), "DPM::hotPlug: SlotNumber = 1, op = POWER_CYCLE\n"), 1u)
        << "no second power cycle";
    EXPECT_EQ(tracker(1).getFullTimeouts(), 2u);
    EXPECT_EQ(zoneErrors.size(), 1u) << "a later full time-out is handed on";
}

TEST_F(ErrorPolicyTest, ASecondPowerCycledSlotAsksAtOnceForADelayedExpunge) {
    report(ErrorPolicy::SLOT_POWER_CYCLED, 2, 0, StatusCode::DM_DeviceTimeout, false);
    EXPECT_FALSE(dpm->IsDelayedExpunge(2));
    report(ErrorPolicy::SLOT_POWER_CYCLED, 2, 0, StatusCode::DM_DeviceTimeout, false);
    EXPECT_TRUE(dpm->IsDelayedExpunge(2));
    EXPECT_THAT(requests().awaited(1), ElementsAre("expungePhysicalDisk 2 SLOT POWER CYCLE"));
    EXPECT_EQ(tracker(2).getFullTimeouts(), 2u);
    drain();
    EXPECT_THAT(requests().awaited(2, 1), ElementsAre("expungePhysicalDisk 2 SLOT POWER CYCLE"))
        << "counted when reported, not again";
    EXPECT_EQ(tracker(2).getFullTimeouts(), 2u);
}

// A transaction holds the DIS lock from its updateRMLBA until it commits, and a commit may wait for a
// spill whose disk errors come here: the second power cycle's delayed expunge must not wait for the
// lock. The mark is queued at once, on the slot (the expunge worker moves it onto the member).
TEST_F(ErrorPolicyTest, ASecondPowerCycleWhileATransactionHoldsTheDISLockReturnsAtOnce) {
    auto* const sectors = new DiskLBAMetaDataTracker;
    SystemManager::GetInstance()->setDiskLBAMetaDataTracker(sectors);
    IOTracker holder(IOTracker::ReadWrite);
    ASSERT_EQ(dpm->updateRMLBA(holder, 2, 0x100, 0x200), StatusCode::Success);
    std::atomic<bool> reported{false};
    kovtest::spawnTask("tReporter", [&] {
        report(ErrorPolicy::SLOT_POWER_CYCLED, 2, 0, StatusCode::DM_DeviceTimeout, false);
        report(ErrorPolicy::SLOT_POWER_CYCLED, 2, 0, StatusCode::DM_DeviceTimeout, false);
        reported = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return reported.load(); }));
    EXPECT_TRUE(dpm->IsDelayedExpunge(2));
    EXPECT_THAT(requests().awaited(1), ElementsAre("expungePhysicalDisk 2 SLOT POWER CYCLE"));
    ASSERT_EQ(holder.commit(), StatusCode::Success);
    J2Manager::GetInstance()->forceFlush(false);  // the journal lets go of the cache's ranges
    SystemManager::GetInstance()->setDiskLBAMetaDataTracker(nullptr);
    delete sectors;
}

TEST_F(ErrorPolicyTest, StartFailuresOfADiskOutsideThePackPowerCycleThenExpungeBySlot) {
    ASSERT_EQ(dpm->deleteLogicalDisk(2), StatusCode::Success);  // the slot's disk leaves the pack
    report(ErrorPolicy::DISK_START_FAILURE, 2, 0, StatusCode::DiskError, false);
    drain();
    EXPECT_EQ(count(eventLog(), "DPM::hotPlug: SlotNumber = 2, op = POWER_CYCLE\n"), 1u) << eventLog();
    EXPECT_EQ(tracker(2).getDiskStartErrors(), 1u);
    EXPECT_THAT(requests().taken(), IsEmpty());
    report(ErrorPolicy::DISK_START_FAILURE, 2, 0, StatusCode::DiskError, false);
    drain();
    EXPECT_THAT(requests().awaited(1), ElementsAre("expungePhysicalDisk 2 DISK START FAILURES"));
    EXPECT_EQ(count(eventLog(), "DPM::hotPlug: "), 1u) << "no second power cycle";
    EXPECT_EQ(tracker(2).getDiskStartErrors(), 2u);
}

// What each kind of error counts, and whether the owners hear of it.
TEST_F(ErrorPolicyTest, EachTypeCountsItsOwnWayAndDeferredOnesAreHandedOn) {
    struct Case {
        ErrorPolicy::errorType type;
        StatusCode status;
        bool deferred;
        uint32_t blocks, recovered;
        size_t handedOn;
    } const cases[] = {
        {ErrorPolicy::HARD_READ, StatusCode::DM_MediaError, true, 1, 0, 1},
        {ErrorPolicy::HARD_READ, StatusCode::DM_MediaError, false, 1, 0, 0},
        // Failed only because the slot's queue was flushed: judged and handed on, no bad block.
        {ErrorPolicy::HARD_READ, StatusCode::DM_DeviceTimeoutFlush, true, 0, 0, 1},
        {ErrorPolicy::SOFT_WRITE, StatusCode::DM_RecoveredError, true, 0, 0, 1},
        {ErrorPolicy::SOFT_READ, StatusCode::DM_RecoveredError, false, 0, 0, 0},
        {ErrorPolicy::RECOVERED_TIMEOUT, StatusCode::Success, false, 0, 1, 0},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);  // forgets the trackers
        zoneErrors.clear();
        report(c.type, 0, mRegion + 10, c.status, c.deferred);
        drain();
        EXPECT_EQ(tracker(0).getBlockErrors(), c.blocks) << c.type << " " << c.status;
        EXPECT_EQ(tracker(0).getRecoveredTimeouts(), c.recovered) << c.type;
        EXPECT_EQ(tracker(0).getSlot(), 0);
        EXPECT_EQ(zoneErrors.size(), c.handedOn) << c.type << " " << c.status;
    }
}

TEST_F(ErrorPolicyTest, ReportsQueuedBeforeTheDrainAreProcessedNewestFirst) {
    report(ErrorPolicy::HARD_READ, 0, 1 * mRegion);
    report(ErrorPolicy::HARD_READ, 0, 5 * mRegion);
    drain();
    EXPECT_THAT(zoneErrors, ElementsAre(notInUse(0, 5, 0), notInUse(0, 1, 0)));
}

// A reporter tells from the two counts whether its report was dealt with: only a drain that took
// it and handed it on raises the second, and a report queued after that drain waits for the next.
TEST_F(ErrorPolicyTest, AReportCountsAsHandledOnceADrainHandedItOn) {
    report(ErrorPolicy::HARD_WRITE, 0, 2 * mRegion + 10);
    uint64_t const first = policy->reportsQueued();
    EXPECT_LT(policy->reportsHandled(), first);
    drain();
    EXPECT_EQ(zoneErrors.size(), 1u);
    EXPECT_GE(policy->reportsHandled(), first);

    report(ErrorPolicy::HARD_WRITE, 1, 3 * mRegion + 10);
    uint64_t const second = policy->reportsQueued();
    EXPECT_EQ(second, first + 1);
    EXPECT_LT(policy->reportsHandled(), second);
    drain();
    EXPECT_EQ(zoneErrors.size(), 2u);
    EXPECT_GE(policy->reportsHandled(), second);
}

// A zone cache whose writes wait while held: a drain saving its list stops there, its reports
// taken and dealt with but the drain not ended.
class HeldZoneCache : public kovtest::MemoryZoneCache {
  public:
    std::atomic<bool> held{false};
    std::atomic<bool> waiting{false};

  protected:
    StatusCode writeZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data, IOTracker& iot) override {
        while (held.load()) {
            waiting.store(true);
            taskDelay(1);
        }
        return MemoryZoneCache::writeZone(zone, zoneOffset, data, iot);
    }
};

// The load's drain and the event task's may run at once: one that finds the queue empty because
// the other took the report must not count that report as handled before the other has ended.
TEST_F(ErrorPolicyTest, ADrainFindingTheQueueEmptyDoesNotCountAnotherDrainsReport) {
    HeldZoneCache held;
    SystemManager::GetInstance()->setMetaDataTracker(&held);
    ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
    held.held.store(true);
    report(ErrorPolicy::HARD_WRITE, 0, 2 * mRegion + 10);
    uint64_t const queued = policy->reportsQueued();
    std::thread first([&] { policy->trackAndDispatchError(); });
    EXPECT_TRUE(kovtest::eventually([&] { return held.waiting.load(); }));
    policy->trackAndDispatchError();
    EXPECT_LT(policy->reportsHandled(), queued);
    held.held.store(false);
    first.join();
    EXPECT_TRUE(kovtest::eventually([&] { return policy->reportsHandled() >= queued; }));
    SystemManager::GetInstance()->setMetaDataTracker(mZone);
}

// The first region holds the disk's first DIS copy and the region manager's first metadata copy:
// an error there goes to the region manager, then to the disk pack, and not to the zone layer.
TEST_F(ErrorPolicyTest, TheOwnersOfAMetadataRegionHearOfAnErrorRegionManagerFirstThenTheDiskPack) {
    unsigned long const lba = mRegion - 2;  // the region's last data sector: neither copy
    report(ErrorPolicy::HARD_WRITE, 0, lba);
    drain();
    std::string const printed = drained;
    size_t const regions = printed.find("but error not in our metadata.\n");
    std::ostringstream hex;
    hex << std::hex << lba;
    size_t const pack = printed.find("DPM::outOfBandError: ignoring error on LBA 0x" + hex.str() +
                                     " because it's not a DIS\n");
    ASSERT_NE(regions, std::string::npos) << printed;
    ASSERT_NE(pack, std::string::npos) << printed;
    EXPECT_LT(regions, pack);
    EXPECT_THAT(zoneErrors, IsEmpty());
    EXPECT_EQ(tracker(0).getBlockErrors(), 1u);
}

TEST_F(ErrorPolicyTest, ANinthShortTimeoutExpungesAndIsNotHandedOn) {
    for (int i = 0; i < 9; ++i) {
        report(ErrorPolicy::SHORT_TIMEOUT, 0, mRegion + 10, StatusCode::DM_DeviceTimeout);
    }
    drain();
    EXPECT_THAT(requests().awaited(1), ElementsAre("expungeLogicalDisk 0 SHORT TIMEOUTS"));
    EXPECT_THAT(eventLog(), HasSubstr("EPM: SHORT TIMEOUT LIMIT on " + name(0) + " err=9 lim=8 av rate= "));
    EXPECT_EQ(zoneErrors.size(), 8u);
}

TEST_F(ErrorPolicyTest, ReportsThatCannotBeAttributedAreDropped) {
    {
        kovtest::ConsoleTap console;
        report(ErrorPolicy::HARD_READ, 0, 10, StatusCode::DiskNotPresent);  // the drive was gone
        report(ErrorPolicy::HARD_READ, 3, 10);                              // no disk in the slot
        ASSERT_EQ(dpm->deleteLogicalDisk(1), StatusCode::Success);          // no member: "removed"
        report(ErrorPolicy::HARD_READ, 1, 10);
        ASSERT_EQ(rm->RemoveDisk(2), StatusCode::Success);  // its region cannot be found
        report(ErrorPolicy::HARD_READ, 2, 10);
        EXPECT_EQ(kovtest::blockErrors(console.text()).size(), 4u) << "every report is seen";
    }
    drain();
    for (unsigned short slot = 0; slot < 4; ++slot) {
        unsigned short errors = 7;
        EXPECT_EQ(policy->GetErrorCount(slot, errors), StatusCode::DiskNotPresent) << slot;
        EXPECT_EQ(errors, 0);
    }
    for (unsigned short slot = 0; slot < kDisks; ++slot) {
        EXPECT_FALSE(tracked(slot)) << slot;
    }
    EXPECT_THAT(zoneErrors, IsEmpty());
}

TEST_F(ErrorPolicyTest, ABadSlotOrTypeIsFatal) {
    EXPECT_DEATH(
        {
            dup2(2, 1);
            policy->blockError(ErrorPolicy::HARD_READ, StatusCode::DM_MediaError, 4, 0, 1, 0, false);
        },
        "slot");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            policy->blockError(ErrorPolicy::errorType(8), StatusCode::DM_MediaError, 0, 0, 1, 0, false);
        },
        "UKNOWN ERROR TYPE.*type != type");
}

TEST_F(ErrorPolicyTest, DumpShowsTheLimitsTheTrackersAndThePresentDisksWithout) {
    report(ErrorPolicy::HARD_READ, 1, 10);
    drain();
    std::ostringstream out;
    policy->Dump(out, false, false);
    std::string const text = out.str();
    EXPECT_EQ(text.rfind("\nLimits are SET. Metadata sig is 0xed03\n"
                         "--------------\n"
                         "Block Limit\t\t\t: 100\n"
                         "Block Rate Limit\t\t: 10 / 1Hrs\n"
                         "Short timeout Limit\t\t: 8 / 8Hrs\n"
                         "\n"
                         "Error counts (historical NOT included)\n\n"
                         "disk:\n"
                         "-----\n" +
                             name(1) + "\n  => slot\t\t\t: 1\n  => block\t\t\t: 1\n",
                         0),
              0u)
        << text;
    EXPECT_EQ(count(text, "nothing tracked on:"), 1u) << text;
    EXPECT_THAT(text, HasSubstr("nothing tracked on:\n-------------------\n0 => " + name(0) + "\n2 => " +
                                name(2) + "\n\n"));
    std::ostringstream diags;
    ErrorPolicyDiags(diags);
    EXPECT_EQ(diags.str().rfind("These are the diags for the Error Policy Manager\n\n\nLimits are SET.", 0),
              0u);
    EXPECT_THAT(diags.str(), Not(HasSubstr("nothing tracked on:")));
}

// Several tasks report at once while others read the counts and dumps and the event task drains:
// every report is counted exactly once. The full time-outs are counted by the drain and, for the
// power-cycled slots, by the reporting tasks themselves, on the same counters.
TEST_F(ErrorPolicyTest, ConcurrentReportersLeaveTheCountsExact) {
    ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
    // The counts are the point: the pack does not act on the power cycles (hot plug held off).
    SystemManager::GetInstance()->setInStandby(true);
    // A line per report and per expunge otherwise.
    epTraceAllError.SetTracing(false);
    coutTrace.SetTracing(false);
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<uint32_t> counted[kDisks] = {};
    std::atomic<bool> monotonic{true};
    // Each reporter stops after a bounded number of reports, so that no count reaches its cap
    // however fast the machine runs: five tasks spread over the disks stay below 65,535 a disk.
    constexpr uint32_t kReportsPerTask = 40000;
    auto reporter = [&](char const* name, std::function<void(uint32_t)> body, uint32_t limit) {
        ++running;
        kovtest::spawnTask(name, [&, body, limit] {
            for (uint32_t i = 0; !stop && i < limit; ++i) {
                body(i);
                if (i % 64 == 0) {
                    taskDelay(0);
                }
            }
            --running;
        });
    };
    for (uint32_t t = 0; t < 4; ++t) {
        reporter(
            "tReporter",
            [&, t](uint32_t i) {
                unsigned short const slot = uint16_t((t + i) % kDisks);
                // Five regions per disk: duplicates, never a block limit.
                bool const full = i % 8 == 0;
                report(full ? ErrorPolicy::FULL_TIMEOUT : ErrorPolicy::HARD_READ, slot, (i % 5 + 1) * mRegion,
                       StatusCode::DM_MediaError, false);
                ++counted[slot];
            },
            kReportsPerTask);
    }
    reporter(
        "tCycler",
        [&](uint32_t i) {
            unsigned short const slot = uint16_t(i % kDisks);
            report(ErrorPolicy::SLOT_POWER_CYCLED, slot, 0, StatusCode::DM_DeviceTimeout, false);
            ++counted[slot];
        },
        kReportsPerTask);
    reporter(
        "tReader",
        [&](uint32_t i) {
            static unsigned short last[kDisks] = {};
            unsigned short const slot = uint16_t(i % kDisks);
            unsigned short errors = 0;
            // DiskNotPresent (errors 0) until the slot's first report makes its tracker.
            (void)policy->GetErrorCount(slot, errors);
            monotonic = monotonic && errors >= last[slot];
            last[slot] = errors;
            std::ostringstream out;
            policy->Dump(out, false, false);
        },
        UINT32_MAX);
    taskDelay(3 * sysClkRateGet());
    stop = true;
    ASSERT_TRUE(kovtest::eventually([&] { return running == 0; }, 60));
    for (unsigned short slot = 0; slot < kDisks; ++slot) {
        uint32_t const expected = counted[slot];
        ASSERT_LT(expected, 65535u) << "the count would be capped";
        unsigned short errors = 0;
        EXPECT_TRUE(kovtest::eventually(
            [&] {
                EXPECT_EQ(policy->GetErrorCount(slot, errors), StatusCode::Success);
                return errors == expected;
            },
            60))
            << slot << ": " << errors << " of " << expected;
    }
    EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
    coutTrace.SetTracing(true);
    epTraceAllError.SetTracing(true);
    EXPECT_TRUE(monotonic);
}

// "lockeddiags" runs every diagnostics handler while all other tasks run on: the policy's dump and
// error count walk the trackers that reports, drains and an unload make and free meanwhile.
TEST_F(ErrorPolicyTest, LockedDiagnosticsWalkTheTrackersSafelyWhileTheyChange) {
    epTraceAllError.SetTracing(false);
    coutTrace.SetTracing(false);
    std::atomic<bool> stop{false};
    std::atomic<int> running{2};
    kovtest::spawnTask("tDiags", [&] {
        while (!stop) {
            std::ostringstream out;
            DiagnosticsManager::GetInstance()->GenerateDiagnostics(out);
        }
        --running;
    });
    kovtest::spawnTask("tCounter", [&] {
        while (!stop) {
            unsigned short errors = 0;
            // DiskNotPresent (errors 0) while no tracker has the slot: the walk beside the changes is
            // what counts.
            (void)policy->GetErrorCount(uint16_t(errors % kDisks), errors);
            taskDelay(0);
        }
        --running;
    });
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
        for (unsigned short slot = 0; slot < kDisks; ++slot) {
            report(ErrorPolicy::HARD_READ, slot, (round % 10 + 1) * mRegion, StatusCode::DM_MediaError,
                   false);
        }
        drain();
        ASSERT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
    }
    stop = true;
    ASSERT_TRUE(kovtest::eventually([&] { return running == 0; }, 60));
    coutTrace.SetTracing(true);
    epTraceAllError.SetTracing(true);
}

}  // namespace
