// CAT entries across a crash: a child process starts the array on a box as kovd starts it, writes
// one entry of LUN 1 (its first write, which makes the LUN's CAT zone) in a committed transaction
// and is killed (SIGKILL) before the journal spills; the next start reads the entry back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/CrashBox.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"

namespace {

CATLookupTable* startWithTable(char const* box) {
    if (!kovtest::startArray(box)) {
        return nullptr;
    }
    CATLookupTable* const table = CATManager::GetInstance()->GetCATLookupTable();
    if (!table->IsLoaded() && table->LoadDiskPack() != StatusCode::Success) {
        return nullptr;
    }
    return table;
}

}  // namespace

// argv: box. Writes LUN 1's entry of LBA 0 as {zone 5, cluster 77, allocated}, commits, says
// "committed" and runs until killed.
KOV_TEST_HELPER(catWriteAndDie) {
    CATLookupTable* const table = argc < 1 ? nullptr : startWithTable(argv[0]);
    if (table == nullptr) {
        return 2;
    }
    IOTracker iot(IOTracker::ReadWrite);
    CATEntries entries;
    if (table->GetCATEntry(entries, 1, 0, 1, iot) != StatusCode::Success) {
        return 3;
    }
    entries.entries[0].SetZoneNumber(5);
    entries.entries[0].SetClusterNumber(77);
    entries.entries[0].SetState(CATEntry::Allocated);
    if (table->Complete(entries, iot, true) != StatusCode::Success || iot.commit() != StatusCode::Success) {
        return 4;
    }
    kovtest::say("committed");
    for (;;) {
        taskDelay(1);
    }
}

// argv: box. Prints LUN 1's entry of LBA 0 as "entry ZONE CLUSTER STATE".
KOV_TEST_HELPER(catReadEntry) {
    CATLookupTable* const table = argc < 1 ? nullptr : startWithTable(argv[0]);
    if (table == nullptr) {
        return 2;
    }
    IOTracker iot(IOTracker::ReadOnly);
    CATEntries entries;
    if (table->GetCATEntry(entries, 1, 0, 1, iot) != StatusCode::Success) {
        return 3;
    }
    CATEntry const entry = entries.entries[0];
    StatusCode const completed = table->Complete(entries, iot, false);
    if (iot.commitIfDirty() != StatusCode::Success) {
        return 9;
    }
    if (completed != StatusCode::Success) {
        return 4;
    }
    kovtest::say("entry " + std::to_string(entry.GetZoneNumber()) + " " +
                 std::to_string(entry.GetClusterNumber()) + " " + std::to_string(unsigned(entry.GetState())));
    kovtest::exitChild(0);
}

namespace {

TEST(CrashCat, AnEntryCommittedBeforeAKillIsReadBackAfterTheRestart) {
    std::string const box = kovtest::makeDemoBox();

    std::string const written = box + "/../write.out";
    ASSERT_TRUE(kovtest::killHelperOnceItSays("catWriteAndDie", box, "committed", written, 60))
        << kovtest::readText(written);
    std::string const read = box + "/../read.out";
    int const status = kovtest::runHelper("catReadEntry", box, read);
    std::string const printed = kovtest::readText(read);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed;
    EXPECT_NE(printed.find("\nentry 5 77 " + std::to_string(unsigned(CATEntry::Allocated)) + "\n"),
              std::string::npos)
        << printed;
    kovtest::removeBox(box);
}

}  // namespace
