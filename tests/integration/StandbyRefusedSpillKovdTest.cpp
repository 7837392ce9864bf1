// A standby while a disk refuses every write, on a whole box with a loaded pack: the journal holds
// a commit whose spill the disk refuses. A disk the pack can do without has what it refused
// deferred and its journal emptied, so the standby finds the journals clean and turns the battery
// off; a disk the pack cannot do without keeps its journal, so each of the standby's flushes is
// refused, the standby tries again before it gives up, and it leaves the battery on for what NVRAM
// still holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "platform/Kernel.h"
#include "platform/SataDriver.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DataWindow.h"

using kovtest::Child;
using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

namespace {
// The sector journalled: written back as it was read.
constexpr unsigned long kSector = 4096;
}  // namespace

// argv: the box, the slot whose disk is to refuse writes, and "critical" when the journal is to
// hold that slot as one the pack cannot do without. The array started with its pack loaded; the
// disk then refuses every write, a sector of it is journalled again as it stands and committed, and
// a standby without grace runs on this task, then its resume. Prints whether the journals were
// clean at each step; 0 when the standby slept.
KOV_TEST_HELPER(standbyWhileADiskRefusesWrites) {
    if (argc < 3 || kernelBind(argv[0]) != OK ||
        !SystemManager::GetInstance()->Initialize(false, false, false)) {
        return 2;
    }
    SystemManager* const system = SystemManager::GetInstance();
    if (!system->diskPackLoaded()) {
        return 6;
    }
    auto const slot = uint16_t(std::atoi(argv[1]));
    J2Manager* const journal = J2Manager::GetInstance();
    if (std::string(argv[2]) == "critical") {
        journal->updateCriticalDiskMap(1u << slot);
    }
    unsigned short ld = 0;
    if (DiskPackManager::GetInstance()->getLdNum(slot, ld) != StatusCode::Success) {
        return 8;
    }
    DataWindow window(1, 512, 0, 512);
    {
        IOTracker read(IOTracker::ReadOnly);
        unsigned long lba = kSector;
        if (DiskPackManager::GetInstance()->readData(ld, window, lba, read) != StatusCode::Success) {
            return 9;
        }
    }
    SataFault refused;
    refused.status = kSataMediaError;
    refused.commands = {kSataCmdWriteSg};
    if (!sataFaultInject(slot, refused)) {
        return 10;
    }
    {
        IOTracker write(IOTracker::ReadWrite);
        write.setMetaData();
        if (journal->writeData(slot, window, kSector, write) != StatusCode::Success ||
            write.commit() != StatusCode::Success) {
            return 11;
        }
    }
    std::printf("critical slots 0x%x, journals clean before the standby %d\n", journal->criticalSlotMap(),
                int(journal->journalsClean()));
    std::fflush(stdout);
    bool const slept = system->standby(false, true);
    std::printf("journals clean in standby %d\n", int(journal->journalsClean()));
    std::fflush(stdout);
    sataFaultClear(slot);
    system->resume(false);
    journal->forceFlush(false);
    std::printf("journals clean after the resume and a flush %d\n", int(journal->journalsClean()));
    std::fflush(stdout);
    std::_Exit(slept ? 0 : 7);  // the process ends here: its tasks would hold an orderly exit
}

namespace {

constexpr uint64_t kDiskBytes = 1ull << 30;
constexpr int kTimeScale = 10;
char const kComplete[] = "***** SYSTEM STANDBY COMPLETE *****";
char const kRefusedSpill[] = "IS CRITICAL AND REFUSED A WRITE, keeping its journalette";

// The helper's run on a fresh box: its output; its exit status in *status.
std::string standbyOn(char const* critical, int* status) {
    std::string const box = kovtest::makeBox(4, kDiskBytes);
    kovtest::useSmallRegions(box);
    std::ofstream(box::kernelFile(box, "timescale")) << kTimeScale << "\n";
    std::string const out = box + "/../helper.out";
    Child helper;
    EXPECT_TRUE(helper.start(
        {kovtest::selfPath(), "--kov-helper", "standbyWhileADiskRefusesWrites", box, "1", critical}, {},
        out));
    *status = helper.wait(300);
    if (*status == -1) {
        helper.signal(SIGKILL);
        (void)helper.wait(60);  // the time-out above is the failure
    }
    std::string const printed = readText(out);
    kovtest::removeBox(box);
    return printed;
}

size_t countOf(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The disk's refusal is deferred and its journal emptied: the standby finds the journals clean
// and turns the battery off.
TEST(StandbyRefusedSpill, ADiskThePackCanDoWithoutLeavesTheJournalsCleanAndTheBatteryOff) {
    int status = -1;
    std::string const printed = standbyOn("plain", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed;
    EXPECT_THAT(printed,
                HasSubstr("J2Manager::doSpill: keeping the sectors disk 1 refused, for the next spill"));
    size_t const off = printed.find("*** TURNING PSRAM BATTERY POWER OFF ***");
    size_t const complete = printed.find(kComplete);
    ASSERT_NE(complete, std::string::npos) << printed;
    EXPECT_LT(off, complete) << printed;
    EXPECT_THAT(printed, Not(HasSubstr("J2 has DIRTY journals")));
    EXPECT_THAT(printed, HasSubstr("journals clean in standby 1\n"));
}

// Every flush the standby makes is refused: the one before the pack is locked and each of the
// attempts to lock it clean, of which there are three before it gives up; the journal is kept, and
// the battery with it, until the disk takes writes again.
TEST(StandbyRefusedSpill, ACriticalDiskKeepsItsJournalThroughEveryAttemptAndTheBatteryOn) {
    int status = -1;
    std::string const printed = standbyOn("critical", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed;
    size_t const drained = printed.find("System standby has cleaned J1");
    size_t const dirty = printed.find("J2 has DIRTY journals, leaving battery on");
    size_t const complete = printed.find(kComplete);
    ASSERT_NE(drained, std::string::npos) << printed;
    ASSERT_NE(dirty, std::string::npos) << printed;
    ASSERT_NE(complete, std::string::npos) << printed;
    EXPECT_LT(drained, dirty);
    EXPECT_LT(dirty, complete);
    // The journal's own idle flusher may spill between them too: a lower bound.
    EXPECT_GE(countOf(printed.substr(drained, dirty - drained), kRefusedSpill), 4u) << printed;
    EXPECT_THAT(printed, Not(HasSubstr("TURNING PSRAM BATTERY POWER OFF")));
    EXPECT_THAT(printed, HasSubstr("journals clean in standby 0\n"));
    EXPECT_THAT(printed, HasSubstr("journals clean after the resume and a flush 1\n"));
}

}  // namespace
