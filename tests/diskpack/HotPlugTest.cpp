// Run-time membership on a loaded pack of four real images: disks leaving and coming back, the
// critical disks and the journal's map of them, the fast-resync record, expunge, the DIS repair
// through the pack's events, the consistency check and the qualification areas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cat/ClusterManager.h"
#include "disk/DiskObject.h"
#include "diskpack/DiskPackColdStart.h"
#include "diskpack/DiskPackExpunge.h"
#include "diskpack/DiskPackHotPlug.h"
#include "diskpack/PackLists.h"
#include "journal/J2Manager.h"
#include "platform/Process.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "support/ColdStartFixture.h"
#include "support/ConsoleLine.h"
#include "support/Helpers.h"
#include "support/LoneCopyZone.h"
#include "util/DataWindow.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

using testing::HasSubstr;
using testing::Not;

using coldstart::kCopies;

namespace {

class HotPlugTest : public coldstart::ColdStartTest {
  protected:
    void SetUp() override {
        ColdStartTest::SetUp();
        (void)dpm->Initialize();  // the pack's event handler, whether or not an earlier test registered it
        mOut = start();
        ASSERT_TRUE(dpm->IsLoaded()) << mOut;
    }

    // What a step printed.
    static std::string printed(std::function<void()> const& step) {
        testing::internal::CaptureStdout();
        step();
        return testing::internal::GetCapturedStdout();
    }
    // The copy in range 0 of the slot's disk as it is on the image once the journal has spilled.
    DIS::Sector onDisk(int slot, uint32_t lba = 0) {
        J2Manager::GetInstance()->forceFlush(false);
        return copy(slot, lba);
    }
    static DiskPackManager::MemberFacts member(unsigned short ld) { return kovtest::member(ld); }
    bool repairIdle() const {
        uint32_t const busy = DIS::DIS_UNDER_REPAIR | DIS::DIS_NEEDS_REPAIR | DIS::DIS_ROLLED_BACK;
        return (dpm->disFlags() & busy) == 0;
    }

    DiskManager* const dm = DiskManager::GetInstance();
    std::string mOut;
};

// A non-critical member leaves (the pack goes on with it missing), then the same disk comes back: it
// is absorbed under a new LD and recorded as the fast-resync candidate; the record survives the
// return of another disk.
TEST_F(HotPlugTest, ARemovedMemberComesBackAsTheFastResyncCandidate) {
    unsigned short const slot = slotOf(1);
    uint32_t const before = generation();
    std::string const removed = printed([&] { EXPECT_EQ(dm->RemoveDisk(slot), StatusCode::Success); });
    EXPECT_THAT(removed, HasSubstr("DPM::hotPlug: SlotNumber = " + std::to_string(slot) + ", op = REMOVE"));
    EXPECT_THAT(removed, HasSubstr("DPM::hotplug: LD #1 matches disk in slot " + std::to_string(slot)));
    EXPECT_THAT(removed, HasSubstr("LD #1 WAS NOT CRITICAL."));
    EXPECT_EQ(generation(), before + 1);
    EXPECT_FALSE(kovtest::ldPresent(1));
    EXPECT_EQ(dpm->getNumberOfMissingDisks(), 1);
    unsigned short oldLD = 99, newLD = 99;
    unsigned long flushTime = 0;
    EXPECT_EQ(dpm->getResyncDisk(oldLD, newLD, flushTime), StatusCode::NoMoreLogicalDisks);

    std::string const added = printed([&] { EXPECT_EQ(dm->AddDisk(slot), StatusCode::Success); });
    EXPECT_THAT(added, HasSubstr("DPM: LD 4 identified as a candidate for fast resync"));
    EXPECT_THAT(added, Not(HasSubstr("Clearing down")));
    ASSERT_EQ(dpm->getResyncDisk(oldLD, newLD, flushTime), StatusCode::Success);
    EXPECT_EQ(oldLD, 1);
    EXPECT_EQ(newLD, 4);
    EXPECT_EQ(flushTime, dpm->hotPlugger().resyncRecord().lastFlushTime);
    EXPECT_EQ(generation(), before + 2);
    EXPECT_EQ(slotOf(4), slot);
    EXPECT_EQ(uint16_t(onDisk(slot).local.ldNumber), 4);
    EXPECT_EQ(uint32_t(onDisk(slotOf(0)).global.generation), before + 2) << "every member rewritten";

    // The same disk again: already a member, nothing written. Its time is kept in microseconds (of
    // the box's clock, which runs timeScaleGet() times as fast).
    {
        std::ostringstream cleared;
        dpm->PerfInfo(cleared, true, true);
    }
    auto const called = std::chrono::steady_clock::now();
    std::string const again = printed([&] { dpm->hotPlug(slot, DiskPackManager::ADD); });
    double const micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - called).count();
    ASSERT_EQ(dpm->hotPlugTimings().mSamples, 1u);
    EXPECT_LE(double(dpm->hotPlugTimings().mMax), micros * timeScaleGet() + 1)
        << "microseconds, not time-base ticks";
    EXPECT_THAT(again, HasSubstr("DPM::hotPlug: LD #4 is ALREADY in slot " + std::to_string(slot)));
    EXPECT_EQ(generation(), before + 2);
    EXPECT_FALSE(dpm->isDiskUsable(slot));
}

// The fast-resync record takes the returning disk's last flush that succeeded: a zone written after
// it is not taken as on that disk. A flush refused by the drive leaves the time where it was.
TEST_F(HotPlugTest, TheResyncRecordKeepsTheLastFlushThatSucceeded) {
    unsigned short const slot = slotOf(1);
    std::vector<uint8_t> sector(512);
    constexpr unsigned long long kLba = 200000;  // rewritten as it stands
    auto writeThenWaitASecond = [&] {
        ASSERT_EQ(dm->ReadData(slot, sector.data(), kLba, 1), StatusCode::Success);
        ASSERT_EQ(dm->WriteData(slot, sector.data(), kLba, 1), StatusCode::Success);
        int const now = getTimeSecond();
        ASSERT_TRUE(kovtest::eventually([&] { return getTimeSecond() > now; }));
    };
    writeThenWaitASecond();
    EXPECT_EQ(dm->FlushAllDrives(), StatusCode::Success);
    writeThenWaitASecond();
    {
        // The pack's own spills flush the drives too: they are kept out while the drive refuses.
        LockObject::SharedLockInstance noSpills(&J2Manager::GetInstance()->flushLockRef());
        uint32_t const before = dm->GetDiskObject(slot)->GetLastFlushTime();
        SataFault refused;
        refused.status = kSataMediaError;
        refused.remaining = 1;
        refused.commands = {kSataCmdFlushCache};
        ASSERT_TRUE(sataFaultInject(slot, refused));
        (void)dm->FlushAllDrives();  // Success whatever a drive answers: the flush time shows the refusal
        sataFaultClear(slot);
        EXPECT_EQ(dm->GetDiskObject(slot)->GetLastFlushTime(), before);
    }
    // A spill's flush may succeed until the disk goes: the record takes the last one that did.
    DiskObject* const pulled = dm->GetDiskObject(slot);
    (void)printed([&] { EXPECT_EQ(dm->RemoveDisk(slot), StatusCode::Success); });
    uint32_t const good = pulled->GetLastFlushTime();
    (void)printed([&] { EXPECT_EQ(dm->AddDisk(slot), StatusCode::Success); });
    unsigned short oldLD = 99, newLD = 99;
    unsigned long flushTime = 0;
    ASSERT_EQ(dpm->getResyncDisk(oldLD, newLD, flushTime), StatusCode::Success);
    EXPECT_EQ(oldLD, 1);
    EXPECT_EQ(flushTime, good);
}

// The awaited disk does not come back: another one does, and the record is cleared down.
TEST_F(HotPlugTest, ADifferentDiskClearsDownTheAwaitedMember) {
    // Two members go: the cluster manager's first zone, which may lie on both, goes back first.
    ClusterManager* const clusters = ClusterManager::GetInstance();
    ASSERT_TRUE(kovtest::eventually([&] { return clusters->FirstScanDone() && !clusters->Parsing(); }, 60));
    ASSERT_EQ(clusters->ReleaseAllClusters(), StatusCode::Success);
    unsigned short const first = slotOf(1);
    unsigned short const second = slotOf(2);
    std::ostringstream identity;
    identity << *dm->GetDiskWWN(second);
    ASSERT_EQ(dm->RemoveDisk(first), StatusCode::Success);
    ASSERT_EQ(dm->RemoveDisk(second), StatusCode::Success);
    std::string const added = printed([&] { EXPECT_EQ(dm->AddDisk(first), StatusCode::Success); });
    EXPECT_THAT(added, HasSubstr("DPM: Clearing down LD #2 [" + identity.str() + "] as fast sync disk"));
    EXPECT_THAT(added, Not(HasSubstr("candidate for fast resync")));
    unsigned short oldLD = 99, newLD = 99;
    unsigned long flushTime = 0;
    EXPECT_EQ(dpm->getResyncDisk(oldLD, newLD, flushTime), StatusCode::NoMoreLogicalDisks);
    EXPECT_EQ(dpm->hotPlugger().resyncRecord().lastRemovedLD, DiskPackManager::kNoLogicalDisk);
    EXPECT_EQ(slotOf(4), first) << "LDs 1 and 2 stay members, missing";
}

// Pulling a member the zone manager cannot do without reboots, whether or not the cached map knew.
TEST_F(HotPlugTest, ARemovalOfACriticalMemberReboots) {
    unsigned short const slot = slotOf(1);
    kovtest::loneCopyZone(1, 0);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)dm->RemoveDisk(slot);  // reboots: it never returns
            kovtest::exitChild(0);
        },
        testing::ExitedWithCode(kExitReboot), "LD #1 WAS CRITICAL, isCritical = FALSE REBOOTING");
}

// The critical map reaches the journal by slot, once per change.
TEST_F(HotPlugTest, TheJournalHearsTheCriticalSlotsOncePerChange) {
    J2Manager* const j2 = J2Manager::GetInstance();
    dpm->updateCriticalDiskMap();
    ASSERT_EQ(dpm->criticalLds(), 0u) << "a new pack has no disk it cannot lose";
    unsigned long const first = kovtest::loneCopyZone(1, 0);
    dpm->updateCriticalDiskMap();
    EXPECT_EQ(dpm->criticalLds(), 0x2u);
    EXPECT_EQ(dpm->getNumberOfCriticalDisks(), 1);
    EXPECT_EQ(j2->criticalSlotMap(), 1u << slotOf(1));

    j2->updateCriticalDiskMap(0xF0);  // what a second telling would overwrite
    dpm->updateCriticalDiskMap();
    EXPECT_EQ(j2->criticalSlotMap(), 0xF0u);

    kovtest::releaseZone(first);
    unsigned long const second = kovtest::loneCopyZone(3, 2);
    dpm->updateCriticalDiskMap();
    EXPECT_EQ(dpm->criticalLds(), 0x8u);
    EXPECT_EQ(j2->criticalSlotMap(), 1u << slotOf(3));
    kovtest::releaseZone(second);
    dpm->updateCriticalDiskMap();
    EXPECT_EQ(dpm->criticalLds(), 0u);
    EXPECT_EQ(j2->criticalSlotMap(), 0u);
}

// A disk pulled from under a non-critical LD answers DiskNotPresent; under a critical LD the
// transfer reboots the system. In a child process, both disks go while nothing is critical (the
// journal would reboot at once for a critical slot), then LD 1 is found critical; the pack still
// maps LD 1 to its slot.
TEST_F(HotPlugTest, AWriteToAPulledLDAnswersDiskNotPresentOrRebootsWhenItIsCritical) {
    unsigned long const lone = kovtest::loneCopyZone(1, 2);
    J2Manager::GetInstance()->forceFlush(false);  // nothing left to spill to the disks pulled
    unsigned short const first = slotOf(0);
    unsigned short const second = slotOf(1);
    std::vector<uint8_t> data(512, 0x5A);
    DataWindow window(1, 512, 0, 512);
    DataBuffer buffer{512, data.data()};
    ASSERT_EQ(window.Write(buffer), StatusCode::Success);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            dpmTraceAllInfo.SetTracing(true);
            kovtest::pullUnderThePack(first);
            kovtest::pullUnderThePack(second);
            dpm->updateCriticalDiskMap();
            unsigned long lba = 0x100;
            IOTracker t(IOTracker::ReadWrite);
            if (dpm->criticalLds() != 0x2u ||
                dpm->writeData(0, window, lba, t) != StatusCode::DiskNotPresent) {
                kovtest::exitChild(1);
            }
            (void)dpm->writeData(1, window, lba, t);  // reboots before it answers
            kovtest::exitChild(0);
        },
        testing::ExitedWithCode(kExitReboot),
        "DPM::rebootIfCritical: LD #1 IS CRITICAL AND MISSING REBOOTING");
    kovtest::releaseZone(lone);
}

// The expunge worker marks the member's own disk with the reason (31 characters of 40 kept) and
// takes it out of the pack; the next cold start refuses it. A critical LD is declined.
TEST_F(HotPlugTest, AnExpungedDiskCarriesItsReasonAndIsRefusedAtTheNextStart) {
    unsigned long const lone = kovtest::loneCopyZone(2, 0);
    DiskPackManager::ExpungeParams critical(2, 0, "declined");
    EXPECT_EQ(dpm->expunger().expungeLogicalDisk(&critical), StatusCode::ExpungeDeclined);
    kovtest::releaseZone(lone);

    unsigned short const slot = slotOf(1);
    std::string const reason = "0123456789012345678901234567890123456789";
    DiskPackManager::ExpungeParams params(0, slot, reason.c_str());
    EXPECT_EQ(std::string(params.reason), reason.substr(0, 31));
    std::string const expunged =
        printed([&] { EXPECT_EQ(dpm->expunger().expungePhysicalDisk(&params), StatusCode::Success); });
    EXPECT_THAT(expunged, HasSubstr("DPM: Expunging LD #1 in slot " + std::to_string(slot) + " [" +
                                    reason.substr(0, 31) + "]"));
    EXPECT_THAT(expunged, HasSubstr("DPM::hotPlug: SlotNumber = " + std::to_string(slot) + ", op = EXPUNGE"));
    EXPECT_FALSE(kovtest::ldPresent(1));
    DIS::Sector const mark = copy(slot, kCopies[0]);  // written past the journal
    EXPECT_NE(uint32_t(mark.local.flags) & DIS::DIS_EXPUNGED, 0u);
    EXPECT_EQ(std::string(mark.extension.expungeReason), reason.substr(0, 31));

    DiskPackManager::ExpungeParams gone(0, slot, "again");
    EXPECT_EQ(dpm->expunger().expungePhysicalDisk(&gone), StatusCode::DiskNotPresent)
        << "no member in the slot any more";

    stop();
    std::string const next = start();
    ASSERT_TRUE(dpm->IsLoaded()) << next;
    EXPECT_THAT(next,
                HasSubstr("Refusing EXPUNGED slot " + std::to_string(slot) + " [" + reason.substr(0, 31)));
}

// An expunge beside a task that holds the journal's flush lock while it reads through the pack, as
// a relayout's chunks do: the DIS lock shared for its transaction first, then the flush lock. The
// reader keeps both until the expunger waits (for the DIS lock or inside the journal's flush) and
// only then reads, so both go on. The mark still lands after the member's older journalled DIS
// copy. The expunges that follow find the LD gone, over and over.
TEST_F(HotPlugTest, AnExpungeBesideReadsUnderTheJournalsFlushLockFinishes) {
    unsigned short const slot = slotOf(1);
    {
        IOTracker older(IOTracker::ReadWrite);
        DiskPackManager::MemberFacts const ld1 = member(1);
        ASSERT_EQ(dpm->updateRMLBA(older, 1, ld1.rmLBA[0], ld1.rmLBA[1]), StatusCode::Success);
        ASSERT_EQ(older.commit(), StatusCode::Success);  // journalled, not spilled
    }
    J2Manager* const journal = J2Manager::GetInstance();
    std::atomic<bool> stop{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> running{true};
    std::atomic<TASK_ID> expunger{0};
    std::atomic<unsigned> reads{0};
    std::atomic<unsigned> failures{0};
    auto const expungerWaits = [&] {
        TASK_ID const task = expunger.load();
        return task != 0 && taskIsPended(task) == TRUE;
    };
    kovtest::spawnTask("tFlushHolder", [&] {
        while (!stop) {
            {
                IOTracker iot(IOTracker::ReadOnly);
                dpm->disLock().LockShared(iot);
                journal->flushLockRef().LockShared();
                holding = true;
                while (!stop && !expungerWaits()) {
                    taskDelay(0);
                }
                DataWindow window(1, 512, 0, 512);
                unsigned long lba = 4096;
                failures += dpm->readData(0, window, lba, iot) == StatusCode::Success ? 0 : 1;
                ++reads;
                journal->flushLockRef().LockRelease();
                dpm->disLock().LockRelease(iot);
            }
            taskDelay(1);  // the expunger waiting for a lock takes it
        }
        running = false;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return holding.load(); }));
    std::atomic<bool> expunged{false};
    std::atomic<unsigned> rounds{0};
    testing::internal::CaptureStdout();
    expunger = kovtest::spawnTask("tExpunger", [&] {
        DiskPackManager::ExpungeParams params(1, slot, "BESIDE READS");
        EXPECT_EQ(dpm->expunger().expungeLogicalDisk(&params), StatusCode::Success);
        for (int again = 0; again < 200; ++again) {
            DiskPackManager::ExpungeParams gone(1, slot, "AGAIN");
            EXPECT_EQ(dpm->expunger().expungeLogicalDisk(&gone), StatusCode::DiskNotPresent);
            ++rounds;
        }
        expunged = true;
    });
    bool const finished = kovtest::eventually([&] { return expunged.load(); }, 60);
    stop = true;
    bool const readerEnded = kovtest::eventually([&] { return !running.load(); }, 60);
    std::string const captured = testing::internal::GetCapturedStdout();
    kovtest::exitIfLockedUp(finished && readerEnded, "expunges done " + std::to_string(finished) + " (" +
                                                         std::to_string(rounds) + " rounds), reader ended " +
                                                         std::to_string(readerEnded) + "\n" + captured);
    EXPECT_GE(reads, 1u) << "the read waited for the expunger's flush";
    EXPECT_EQ(failures, 0u);
    EXPECT_FALSE(kovtest::ldPresent(1));
    DIS::Sector const mark = onDisk(slot, kCopies[0]);  // the journal spilled once more
    EXPECT_NE(uint32_t(mark.local.flags) & DIS::DIS_EXPUNGED, 0u) << captured;
}

// The console's expunge that cannot be queued says so and answers the failure: the disk was not
// expunged, so the line that says it was is not shown. The requests that filled the queue expunge
// the same disk once the events run again.
TEST_F(HotPlugTest, AConsoleExpungeThatCannotBeQueuedAnswersTheFailure) {
    unsigned short const slot = slotOf(1);
    EventManager* const events = EventManager::GetInstance();
    events->DisableEventHandling();
    for (int i = 0; i < 40; ++i) {
        auto* const filler = new DiskPackManager::ExpungeParams(0, slot, "filler");
        if (!events->NewEventReported(ePhyExpung, filler)) {
            delete filler;
            break;
        }
    }
    int answer = 99;
    std::string const written = kovtest::runConsoleLine("expungeDisk " + std::to_string(slot), answer);
    bool const stayed = kovtest::ldPresent(1);
    events->EnableEventHandling();
    EXPECT_EQ(answer, -1) << written;
    EXPECT_THAT(written, HasSubstr("Expunging Disk: " + std::to_string(slot) + " ...\n"));
    EXPECT_THAT(written, HasSubstr(">>>> SM::expungeDiskCommand: expunge not queued, status "));
    EXPECT_THAT(written, Not(HasSubstr("Expunged Disk")));
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(kovtest::eventually([&] { return !kovtest::ldPresent(1); }, 60));
}

// With the events' queue full an expunge is refused (its record freed) and a DIS repair stays due:
// the next check queues it, and the repair rewrites the marked copy one sector on.
TEST_F(HotPlugTest, RequestsThatFindTheEventQueueFullAreNotLost) {
    EventManager* const events = EventManager::GetInstance();
    events->DisableEventHandling();
    auto fill = [&](EVENT_TYPE type, auto word) {
        for (int i = 0; i < 40 && events->NewEventReported(type, word()); ++i) {
        }
    };
    fill(eLogExpung, [] { return static_cast<void*>(new DiskPackManager::ExpungeParams(15, 0, "filler")); });
    EXPECT_EQ(dpm->expungeLogicalDisk(1, "lost"), StatusCode::InternalError);
    fill(eDISRepair, [] { return 0ul; });
    unsigned short const slot = slotOf(0);
    std::string const marked =
        printed([&] { dpm->outOfBandError(0, kCopies[0], ErrorPolicy::HARD_READ, StatusCode::MediaError); });
    EXPECT_THAT(marked, HasSubstr("DPM::outOfBandError: bad block LBA 0x0 matches DIS in range 0"));
    EXPECT_EQ(dpm->disFlags() & DIS::DIS_UNDER_REPAIR, 0u) << "not queued, so not marked queued";
    EXPECT_NE(dpm->disFlags() & DIS::DIS_NEEDS_REPAIR, 0u);
    events->EnableEventHandling();

    uint32_t const before = generation();
    ASSERT_TRUE(kovtest::eventually([&] {
        dpm->checkDisRepair();
        return repairIdle() && member(0).disLBA[0] == kCopies[0] + 1;
    }));
    // The filler words ran repairs too: the one that moved the copy may still be writing it.
    EXPECT_TRUE(kovtest::eventually([&] {
        DIS::Sector const moved = onDisk(slot, kCopies[0] + 1);
        return uint16_t(moved.local.ldNumber) == 0 && uint32_t(moved.local.sig1) == DIS::kSig1 &&
               uint32_t(moved.local.iteration) == member(0).iteration;
    }));
    EXPECT_EQ(generation(), before) << "a repair of one member keeps the generation";
    EXPECT_TRUE(kovtest::ldPresent(1)) << "the lost expunge did nothing";
}

// Errors the repair ignores or handles without relocating.
TEST_F(HotPlugTest, SoftErrorsAndOtherSectorsChangeNothingAndAFlushTimeoutRewritesInPlace) {
    uint32_t const iteration = member(0).iteration;
    dpm->outOfBandError(0, kCopies[0], ErrorPolicy::SOFT_READ, StatusCode::MediaError);
    dpm->outOfBandError(0, kCopies[0] + 5, ErrorPolicy::HARD_READ, StatusCode::MediaError);
    EXPECT_TRUE(repairIdle());
    EXPECT_EQ(member(0).iteration, iteration);
    dpm->outOfBandError(0, 0x1234, ErrorPolicy::HARD_WRITE, StatusCode::DM_DeviceTimeoutFlush);
    EXPECT_EQ(member(0).iteration, iteration + 1);
    EXPECT_EQ(member(0).disLBA[0], kCopies[0]);
    EXPECT_TRUE(repairIdle());
}

// A copy changed on the disk behind the pack's back (its cached sectors dropped) is reported and
// rewritten; a pack whose disks agree reports nothing.
TEST_F(HotPlugTest, TheConsistencyCheckFindsAndRewritesAStaleCopy) {
    std::ostringstream clean;
    EXPECT_EQ(dpm->externalConsistencyCheck(clean), StatusCode::Success);
    EXPECT_EQ(clean.str(), "");

    unsigned short const slot = slotOf(2);
    uint32_t const iteration = member(2).iteration;
    J2Manager::GetInstance()->forceFlush(false);
    mCache.ClearSet(slot);
    rewriteCopies(slot,
                  [](DIS::Sector& sector) { sector.local.iteration = uint32_t(sector.local.iteration) - 1; });
    std::ostringstream found;
    EXPECT_EQ(dpm->internalConsistencyCheck(found), StatusCode::Success);
    EXPECT_THAT(found.str(),
                HasSubstr("DPM::externalConsistencyCheck: LD #2 doesn't match in-core copy iteration "
                          "in/out " +
                          std::to_string(iteration) + "/" + std::to_string(iteration - 1)));
    ASSERT_TRUE(kovtest::eventually([&] { return repairIdle(); }));
    EXPECT_EQ(member(2).disLBA[0], kCopies[0] + 1) << "each marked copy moves one sector on";
    EXPECT_EQ(uint32_t(onDisk(slot, kCopies[0] + 1).local.iteration), member(2).iteration);
    EXPECT_GT(member(2).iteration, iteration);
}

TEST_F(HotPlugTest, TheStateReportShowsTheTranslationsAndTheResyncRecord) {
    // The disk's flush time is 0 until the box's clock has passed a second: a sector rewritten as it
    // stands and flushed after that gives the record one to show.
    unsigned short const slot = slotOf(1);
    std::vector<uint8_t> sector(512);
    constexpr unsigned long long kLba = 200000;
    ASSERT_EQ(dm->ReadData(slot, sector.data(), kLba, 1), StatusCode::Success);
    ASSERT_EQ(dm->WriteData(slot, sector.data(), kLba, 1), StatusCode::Success);
    ASSERT_TRUE(kovtest::eventually([] { return getTimeSecond() > 0; }));
    ASSERT_EQ(dm->FlushAllDrives(), StatusCode::Success);
    ASSERT_EQ(dm->RemoveDisk(slot), StatusCode::Success);
    uint32_t const flushed = dpm->hotPlugger().resyncRecord().lastFlushTime;
    ASSERT_GT(flushed, 0u);
    std::ostringstream state;
    dpm->Dump(state, true);
    for (std::string const& line : std::vector<std::string>{
             "Max Logical Disks = 16", "Number of missing disks\t\t: 1", "Missing logical disk list\t: 1",
             " -> Logical 0 is deemed NonCritical by ZM",
             "Logical To Physical Translation\t:", "Stored resync disk info:", " Last removed LD  = 1",
             " Last flush time  = " + std::to_string(flushed), "Master DIS"}) {
        EXPECT_THAT(state.str(), HasSubstr(line));
    }
    stop();
    std::ostringstream none;
    dpm->Dump(none, true);
    EXPECT_EQ(none.str(),
              "DISK PACK IS NOT LOADED, DPM HAS NO STATE\nNOT LOADED BECAUSE OF NO SPECIFIC ERROR\n");
    EXPECT_EQ(dpm->externalConsistencyCheck(none), StatusCode::DiskPackNotLoaded);
    std::ostringstream perf;
    dpm->PerfInfo(perf, true, true);
    EXPECT_EQ(perf.str(), "");
    EXPECT_EQ(dpm->hotPlugTimings().mSamples, 0u);
}

// The resume check, under the DIS lock as standby holds it: the same disks are the same pack; a
// member's copy moved on behind the pack's back, or a member gone, is a changed pack.
TEST_F(HotPlugTest, TheResumeCheckSeesWhetherTheDisksAreStillThePack) {
    auto changed = [&] {
        ExtendingLockObject::ExclusiveLockInstance hold(&dpm->disLock());
        return dpm->diskPackChanged();
    };
    J2Manager::GetInstance()->forceFlush(false);
    EXPECT_FALSE(changed());
    EXPECT_EQ(dpm->coldStarter().records(), nullptr);

    unsigned short const slot = slotOf(2);
    rewriteCopies(slot,
                  [](DIS::Sector& sector) { sector.local.iteration = uint32_t(sector.local.iteration) + 1; });
    EXPECT_TRUE(changed());
    rewriteCopies(slot,
                  [](DIS::Sector& sector) { sector.local.iteration = uint32_t(sector.local.iteration) - 1; });
    EXPECT_FALSE(changed());

    pull({slot});  // during standby: the pack does not hear of it
    EXPECT_TRUE(changed()) << "the found record has no container for its LD";
}

// The test areas stay inside the regions reserved for the DIS areas and clear of the region
// metadata copies, for disks whose middle DIS range ends a region (22,364,160 to 22,417,920 sectors
// with the default regions) as for others.
TEST(QualificationArea, StaysInsideTheReservedRegionsAndClearOfTheMetadataCopies) {
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    uint64_t const size = rmmd::kDefaultRegionBytes / 512;
    for (uint32_t capacity : {22364160u, 22400000u, 22417919u, 300000u, 500000000u}) {
        DIS::LogicalDiskContainer container;
        container.placeRanges(capacity);
        for (unsigned range = 0; range < 2; ++range) {
            uint64_t const area = dpm->hotPlugger().qualificationArea(container, range);
            ASSERT_NE(area, 0u) << capacity;
            uint64_t const start = container.rangeStart(range);
            uint64_t const stride = size + RegionManager::GetInstance()->newDiskPadding();
            uint64_t const region = start / stride;
            EXPECT_GE(area, region * stride) << capacity << " range " << range;
            EXPECT_LE(area + 128, region * stride + size) << capacity << " range " << range;
            EXPECT_NE(area, region * stride) << "where a metadata copy goes";
            EXPECT_TRUE(area + 128 <= start || area >= container.disRangeEnd[range]) << "over the DIS";
        }
    }
    DIS::LogicalDiskContainer usual;
    usual.placeRanges(22400000u + 2 * 26880u);
    EXPECT_EQ(dpm->hotPlugger().qualificationArea(usual, 0), 129u) << "past range 0, as usual";
    EXPECT_EQ(dpm->hotPlugger().qualificationArea(usual, 1), usual.disRangeEnd[1] + 1u);
}

}  // namespace
