// Disk errors under the shared host write load, through a running kovd: write errors on one disk
// get it expunged while host reads and writes keep being answered, and every answered write reads
// back; a channel failure on a second disk during the repair that follows reboots the array, which
// loads the pack again once the disk is back and keeps every flushed write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/HostLoad.h"
#include "support/KovdRun.h"
#include "support/NbdClient.h"

using kovtest::eventually;
using kovtest::HostLoad;

namespace {

class DiskErrorKovd : public ::testing::Test {
  protected:
    // Sparse disks that hold the pack's pool of ready zones in small regions, so that relaying a
    // disk's zones out copies little.
    void SetUp() override {
        mBox = kovtest::makeBox(4, 16ull << 30);
        kovtest::useSmallRegions(mBox);
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.kill();
        }
        kovtest::removeBox(mBox);
    }

    std::string state() const { return mBox + "/../load.state"; }
    // Writes the load has had answered so far.
    size_t answered() const {
        std::string const journal = kovtest::readText(state());
        size_t count = journal.rfind("A ", 0) == 0 ? 1 : 0;
        for (size_t at = journal.find("\nA "); at != std::string::npos; at = journal.find("\nA ", at + 1)) {
            ++count;
        }
        return count;
    }
    // kovd's output, beside the box; under kovbox run too (mKovd knows the box only once started).
    std::string outputFile() const { return mBox + "/../kovd.out"; }
    std::string output() const { return kovtest::readText(outputFile()); }
    bool printed(std::string const& line) const { return kovtest::printedThrough(output(), line); }
    int fault(int slot, std::string const& rules) const {
        return kovtest::runProgram("kovbox", {"fault", mBox, std::to_string(slot), rules});
    }
    // The end of kovd's output, for a failure's message.
    std::string tail() const {
        std::string const text = output();
        return text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
    }
    // The end of kovd's output and, while it runs, its threads' stacks: what a locked-up array
    // was waiting for.
    std::string report() {
        pid_t const kovd = mKovd.running() ? mKovd.child().pid() : kovtest::firstChildOf(mKovboxRun);
        return tail() + (kovd > 0 ? kovtest::threadStacks(kovd) : std::string());
    }

    // Write errors on slot 1 under the load (one write in flight): once its disk is being expunged.
    // Every write fails until the rule is cleared: the error policy expunges once errors reach ten
    // regions, and a count of errors can run out on the few regions a loaded run writes.
    void expungeSlotOneUnderLoad(HostLoad& load) {
        HostLoad::Options options;
        options.inflight = 1;
        options.seed = 68;
        ASSERT_TRUE(load.start(options));
        ASSERT_TRUE(eventually([&] { return answered() >= 100; }, 120)) << load.output();
        ASSERT_EQ(fault(1, "status=2,cmd=11"), 0);
        ASSERT_TRUE(eventually([&] { return printed("in slot 1 [HARD ERROR RATE]"); }, 120)) << report();
    }

    // For a failed check: whether the mismatches stay once the rebuild has ended (on the disks, or
    // only read wrong while a zone was being relaid out), and the records of the zones from 160 up,
    // the CAT zones among them.
    std::string settledCheck(HostLoad& load) {
        bool const settled = eventually(
            [&] {
                std::string const lm = kovtest::runKov(mBox, {"state", "lm"});
                return lm.find("A re-layout is not in progress") != std::string::npos &&
                       lm.find("Rebuild running") == std::string::npos;
            },
            300);
        int const again = load.check("crash");
        return std::string(settled ? "once the rebuild ended" : "with the rebuild still running") +
               ", the check again: " + std::to_string(again) + "\n" + load.output() + "\n" +
               kovtest::runKov(mBox, {"dumpZoneTableEntry", "160", "224"});
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
    pid_t mKovboxRun = -1;  // kovbox run, where it starts kovd
};

// Media errors on every write to slot 1: the error policy expunges the disk and the pack relays its
// zones out on the other three. Until the disk has left the pack, each round a 4 KiB read on a
// second connection is answered and the load gets another write answered, each within 30 s; every
// write is answered with success and reads back.
TEST_F(DiskErrorKovd, WriteErrorsOnOneDiskExpungeItWhileHostIOGoesOn) {
    KOV_REQUIRE_HOSTLOAD();
    mKovd.start(mBox);
    HostLoad load(mBox, state());
    ASSERT_NO_FATAL_FAILURE(expungeSlotOneUnderLoad(load));

    kovtest::NbdClient probe;
    ASSERT_TRUE(probe.open(mBox, "lun0"));
    // As long as a write may take (below): a read of an LBA whose CAT sector a moving unit holds
    // waits until that unit's data, meeting the failing disk's errors, is written and committed.
    probe.setWaitSeconds(30);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (bool finished = false; !finished;) {
        finished = printed("REMOVED from disk pack");  // the last degraded zone is relaid out
        size_t const before = answered();
        std::vector<uint8_t> bytes;
        ASSERT_EQ(probe.call(kovtest::nbd::kCmdRead, 0, 4096, &bytes), 0u) << "a read was not answered\n"
                                                                           << report();
        ASSERT_TRUE(eventually([&] { return answered() > before; }, 30)) << "no write answered\n" << report();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the relayout did not finish\n" << report();
    }
    probe.close();
    load.stop();
    EXPECT_EQ(load.wait(120), HostLoad::kDone) << load.output();
    EXPECT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
    EXPECT_NE(load.lastLine().find(" 0 mismatches"), std::string::npos) << load.output();
}

// A few write errors on slot 1 under the load, 8 writes in flight: the first host write's error
// has the zone's region on that disk relaid out, and the region manager's and zone manager's
// metadata writes that follow meet the rest of them as the journal spills. The disk stays in the
// pack; what it refused is written again once it takes writes, so the stop at TERM finds what the
// caches hold on the disks, unloads everything and exits 0; every answered write reads back after
// the next start.
TEST_F(DiskErrorKovd, AStopAfterAWriteErrorRepairFindsTheRefusedMetadataWritten) {
    KOV_REQUIRE_HOSTLOAD();
    kovtest::useTimeScale(mBox, 20);
    mKovd.start(mBox);
    HostLoad load(mBox, state());
    HostLoad::Options options;
    options.seed = 45;
    ASSERT_TRUE(load.start(options));
    ASSERT_TRUE(eventually([&] { return answered() >= 100; }, 120)) << load.output();
    ASSERT_EQ(fault(1, "status=2,cmd=11,count=8"), 0);
    ASSERT_TRUE(eventually([&] { return printed("playJournallete: Error from dm.WriteData"); }, 120))
        << report();
    size_t const refused = answered();
    ASSERT_TRUE(eventually([&] { return answered() >= refused + 200; }, 120)) << report();
    ASSERT_EQ(fault(1, "clear"), 0);
    size_t const cleared = answered();
    ASSERT_TRUE(eventually([&] { return answered() >= cleared + 100; }, 120)) << report();
    load.stop();
    EXPECT_EQ(load.wait(120), HostLoad::kDone) << load.output();

    mKovd.child().signal(SIGTERM);
    int const status = mKovd.child().wait(120);
    mKovd.ended();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << tail();
    EXPECT_EQ(output().find("CLT_CachedDataNotConsistent"), std::string::npos) << tail();
    EXPECT_EQ(output().find("Assertion failed"), std::string::npos) << tail();
    EXPECT_TRUE(printed("UnloadDiskPack completed")) << tail();

    mKovd.start(mBox);
    EXPECT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
    EXPECT_NE(load.lastLine().find(" 0 mismatches"), std::string::npos) << load.output();
    mKovd.stop();
}

// A sector that refuses every write, the first copy of slot 0's DIS: the pack moves the copy on,
// but the sector the journal could not write stays in the disk-sector cache and never reaches the
// disk. The stop's check finds it, and the unload still runs to its end before the check's failure
// ends the process as a fatal assertion.
TEST_F(DiskErrorKovd, AStopWhoseCheckFailsReportsItAfterTheWholeUnload) {
    kovtest::useTimeScale(mBox, 20);
    ASSERT_EQ(fault(0, "status=2,cmd=11,lba=0-0"), 0);
    mKovd.start(mBox);
    mKovd.child().signal(SIGTERM);
    int const status = mKovd.child().wait(120);
    mKovd.ended();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFatal) << status << "\n" << tail();
    std::string const text = output();
    size_t const dropped = text.find("J2Manager: dropping sectors disk 0 refused, never written: lba = 0 ");
    size_t const found = text.find("Result = StatusCode::CLT_CachedDataNotConsistent", dropped);
    size_t const completed = text.find("UnloadDiskPack completed", found);
    size_t const fatal = text.find("Assertion failed: passed", completed);
    EXPECT_NE(dropped, std::string::npos) << tail();
    EXPECT_NE(found, std::string::npos) << tail();
    EXPECT_NE(completed, std::string::npos) << "the unload went on after the check\n" << tail();
    EXPECT_NE(fatal, std::string::npos) << tail();
}

// While slot 1's expunge drives the repair, channel failures on slot 2 make the driver power-cycle
// it. The pack cannot do without that disk while zones are degraded, and a disk that goes missing
// counts as missing while its slot is off: the array reboots ("Loaded diskpack has become
// non-viable"). Under kovbox run kovd starts again, the pack loads once slot 2 is back, and every
// write a completed FLUSH covered reads back.
//
// The reboot may land before slot 1's expunge mark is on its disk: the next start loads slot 1's
// disk as a member, with the region metadata writes it missed (the copies' locations, the bitmap of
// regions its zones were given), and still loads the pack.
//
// Writes answered early whose write-behind met both failures are lost; the FLUSH after them fails
// (an FUA write's own failure is not enough), and the load counts only what a successful FLUSH
// covered.
TEST_F(DiskErrorKovd, AChannelFailureOnASecondDiskDuringTheRepairRebootsAndKeepsTheData) {
    KOV_REQUIRE_HOSTLOAD();
    kovtest::Child run;
    // kovbox run passes TERM on to kovd; a kill would leave kovd running on the box.
    struct StopInOrder {
        kovtest::Child& run;
        ~StopInOrder() {
            run.signal(SIGTERM);
            run.wait(120);
        }
    };
    // Every console line on its output, as kovd's own run prints them.
    ASSERT_TRUE(run.start({kovtest::programPath("kovbox"), "run", mBox, "--verbose"}, {}, outputFile()));
    mKovboxRun = run.pid();
    StopInOrder const stopRun{run};
    ASSERT_TRUE(eventually([&] { return printed("Created relayout thread number"); }, 120)) << report();
    HostLoad load(mBox, state());
    ASSERT_NO_FATAL_FAILURE(expungeSlotOneUnderLoad(load));

    ASSERT_EQ(fault(2, "status=3,cmd=10+11,count=10"), 0);
    // A short failure: once it has power-cycled the slot, the channel works again. Slot 1's rule
    // goes too, so that the next start does not meet it anew (the box arms a rule at every start).
    ASSERT_TRUE(eventually([&] { return printed("channel_failed, doing power cycle"); }, 120)) << report();
    // The array may be going down for its reboot meanwhile: a clear it did not answer is sent again,
    // and one the next start finds written to the file only it applies as well.
    ASSERT_TRUE(eventually([&] { return fault(2, "clear") == 0; }, 120)) << report();
    ASSERT_TRUE(eventually([&] { return fault(1, "clear") == 0; }, 120)) << report();
    ASSERT_TRUE(eventually([&] { return printed("kovbox: kovd rebooted; starting it again"); }, 120))
        << report();
    // The journal, the pack's I/O or its hot plug, whichever meets the missing disk first.
    EXPECT_TRUE(printed("IS CRITICAL AND MISSING REBOOTING") || printed("WAS CRITICAL, isCritical"))
        << report();
    EXPECT_TRUE(printed("rebootReason='Loaded diskpack has become non-viable'")) << report();
    EXPECT_EQ(load.wait(120), HostLoad::kServerGone) << load.output();

    // The host is let in once the pack is loaded again; with both rules cleared the array stays up.
    kovtest::NbdClient host;
    ASSERT_TRUE(eventually([&] { return host.open(mBox, "lun0"); }, 300)) << report();
    host.close();
    int const checked = load.check("crash");
    EXPECT_EQ(checked, HostLoad::kDone) << load.output() << tail();
    EXPECT_NE(load.lastLine().find(" 0 mismatches"), std::string::npos) << load.output();
    if (checked == HostLoad::kMismatches) {
        ADD_FAILURE() << settledCheck(load);
    }
}

}  // namespace
