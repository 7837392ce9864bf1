// The saved system state in zone-0 entry 11 and the disk pack's membership notices, on the zone-0
// fixture: a directory and a zone metadata cache of the test's own and a loaded event log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/ZoneZeroFixture.h"
#include "system/SavedSystemState.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

namespace {

// Each test goes through saveState and loadSavedState of the one SystemManager, then looks at or
// alters the same zone-0 entry directly with entry(), readEntry and writeEntry. Media faults are
// set on mZone by zone and 512-byte sector, so a test needs a saved entry before it can aim one.
class SavedState : public zonezero::ZoneZeroTest {
  protected:
    // The event log is loaded last, on top of the base fixture, because logged() reads it back
    // through the eventlog command.
    void SetUp() override {
        ZoneZeroTest::SetUp();
        (void)SystemPolicy::GetInstance()->Initialize();  // refused once it ran: the policy lives on
        loadEventLog();
    }
    // Faults go before the base fixture is torn down, so that nothing it still does with the zone
    // can hit one. This also covers the failed-read test, which leaves its fault set, and a test
    // that an ASSERT ends early.
    void TearDown() override {
        mZone->ClearMediaFaults();
        ZoneZeroTest::TearDown();
    }

    struct Loaded {
        SystemManager::MountState mount;
        SystemManager::BatState battery;
        std::string printed;
    };
    // Captures just the one call, so `printed` holds what loadSavedState itself wrote. googletest
    // allows one stdout capture at a time, so this must not be called inside another.
    Loaded load() {
        Loaded answer{};
        testing::internal::CaptureStdout();
        sm->loadSavedState(answer.mount, answer.battery);
        answer.printed = testing::internal::GetCapturedStdout();
        return answer;
    }
    // Whether the event log comes to hold the line `times` times (posts are delivered by a task).
    bool logged(std::string const& line, size_t times = 1) {
        // Asks for at least `times` lines, not exactly that many. A caller expecting a repeat must
        // count first and pass the old count plus one.
        return kovtest::eventually([&] { return zonezero::count(run("eventlog"), line) >= times; }, 10);
    }
    // Answers a copy, so an entry taken before a save can still be compared with the table after
    // it. GetEntry must not answer null here.
    static Zone0UserInfo entry() { return *Zone0InfoTable::GetInstance()->GetEntry(savedstate::kZone0Entry); }

    SystemManager* sm = SystemManager::GetInstance();
};

TEST_F(SavedState, AFreshPackHasNothingSavedAndTheFirstSaveCreatesTheEntryOnce) {
    Loaded const before = load();
    EXPECT_EQ(before.mount, SystemManager::MOUNT_NOTHING_SAVED);
    EXPECT_EQ(before.battery, SystemManager::BAT_NOTHING_SAVED);
    EXPECT_THAT(before.printed, HasSubstr("SM: No Z0it!\n"));

    sm->saveState(SystemManager::BOOTING, SystemManager::ON);
    Zone0UserInfo const created = entry();
    // Both strings are given the length 8 so that the closing zero byte is compared too; built
    // from the bare literal, the expected string would stop after seven characters.
    EXPECT_EQ(std::string(created.userSignature, 8), std::string("SM-Z0IT\0", 8));
    EXPECT_EQ(uint32_t(created.version), 1u);
    EXPECT_EQ(uint32_t(created.length), 4096u);
    // The record as it lies in zone 0: tag, version, mount and battery state, little-endian, then zeros.
    std::vector<uint8_t> const bytes = readEntry(savedstate::kZone0Entry, 0, savedstate::kSectors);
    // Four 32-bit words whose values all fit in their low byte, so setting one byte each is
    // enough: 11 at 0, 1 at 4, then 0 at 8 for BOOTING and 1 at 12 for ON.
    std::vector<uint8_t> expected(4096, 0);
    for (auto [at, value] : {std::pair{0, 11}, {4, 1}, {8, 0}, {12, 1}}) {
        expected[size_t(at)] = uint8_t(value);
    }
    EXPECT_EQ(bytes, expected);

    // Both states differ from the first save, so the load below cannot pass by reading the older
    // record.
    sm->saveState(SystemManager::IN_STANDBY, SystemManager::OFF);
    EXPECT_EQ(uint32_t(entry().startOffset), uint32_t(created.startOffset)) << "written in place";
    Loaded const after = load();
    EXPECT_EQ(after.mount, SystemManager::IN_STANDBY);
    EXPECT_EQ(after.battery, SystemManager::OFF);
    EXPECT_EQ(after.printed, "");
}

TEST_F(SavedState, AnOddStateIsAnsweredAsStoredAndAForeignRecordAsNothingSaved) {
    sm->saveState(SystemManager::RUNNING, SystemManager::ON);
    std::vector<uint8_t> record = readEntry(savedstate::kZone0Entry, 0, savedstate::kSectors);
    // Byte 8 is the low byte of the mount word. Tag and version stay valid, so the record is
    // accepted and the 7 comes back as it is.
    record[8] = 7;
    writeEntry(savedstate::kZone0Entry, 0, record);
    EXPECT_EQ(load().mount, SystemManager::MountState(7));

    // Only the tag changes, from 11 to 0x2a, while the version stays 1; the log line shows both.
    // The 7 still in the mount word must not reach the caller.
    record[0] = 0x2A;  // another record's tag
    writeEntry(savedstate::kZone0Entry, 0, record);
    Loaded const foreign = load();
    EXPECT_EQ(foreign.mount, SystemManager::MOUNT_NOTHING_SAVED);
    EXPECT_EQ(foreign.battery, SystemManager::BAT_NOTHING_SAVED);
    EXPECT_TRUE(logged(": SM::loadSavedState: FAILURE: Zone0 content weird, sig = 0x2a, ver = 0x1\n"))
        << run("eventlog");
}

TEST_F(SavedState, AFailedSaveErasesTheEntrySoTheNextLoadFindsNothing) {
    sm->saveState(SystemManager::RUNNING, SystemManager::ON);
    Zone0UserInfo const saved = entry();
    // The table keeps the start in bytes and the fault wants a sector: an offset of 8192 would be
    // sector 16. The fault spans the whole entry, so the rewrite in place must meet it.
    mZone->SetMediaFault(saved.zone, saved.startOffset / 512, savedstate::kSectors,
                         kovtest::MemoryZoneCache::WriteFault);
    sm->saveState(SystemManager::BOOTING, SystemManager::ON);
    // A length of 0 is how an erased entry shows in the table.
    EXPECT_EQ(uint32_t(entry().length), 0u);
    EXPECT_TRUE(logged(": SM::saveState: FAILED TO WRITE TO ZONE 0, StatusCode::MediaError\n"))
        << run("eventlog");
    Loaded const after = load();
    EXPECT_EQ(after.mount, SystemManager::MOUNT_NOTHING_SAVED) << "not the older RUNNING";
    EXPECT_EQ(after.battery, SystemManager::BAT_NOTHING_SAVED);

    // The fault has to go first, since the new entry may be given the same sectors. OFF was not
    // saved before in this test, so it can only come from this save.
    mZone->ClearMediaFaults();
    sm->saveState(SystemManager::RUNNING, SystemManager::OFF);
    EXPECT_EQ(load().battery, SystemManager::OFF) << "the next save creates the entry afresh";
}

TEST_F(SavedState, AFailedReadIsPrintedAndAnsweredAsNothingSaved) {
    sm->saveState(SystemManager::RUNNING, SystemManager::ON);
    Zone0UserInfo const saved = entry();
    // Without the flush the load could be served from the cache, and the fault set next would
    // never be met.
    mZone->Flush(true);  // the next read reaches the zone
    // One sector is enough, as the tag, version and both states lie in the first 16 bytes.
    mZone->SetMediaFault(saved.zone, saved.startOffset / 512, 1, kovtest::MemoryZoneCache::ReadFault);
    Loaded const failed = load();
    EXPECT_EQ(failed.mount, SystemManager::MOUNT_NOTHING_SAVED);
    EXPECT_THAT(failed.printed,
                HasSubstr("SM::loadSavedState: FAILURE: READING ZONE0, StatusCode::MediaError\n"));
}

// Each notice: its event line with the slot first and the logical disk in brackets, the layout
// manager asked once, the policy told about the slot.
TEST_F(SavedState, TheMembershipNoticesAreLoggedAndPassedOn) {
    // The calls are lambdas without captures, as a plain function pointer requires, so they fetch
    // the manager themselves and not through the fixture's `sm`.
    struct Notice {
        void (*call)();
        char const* line;
        bool adds;
        // A regular expression, hence the escaped parentheses. 0x[15] takes 0x1 for mounted alone
        // or 0x5 with the rebuilding flag added.
        char const* slotStatus;
    } const notices[] = {
        {[] { SystemManager::GetInstance()->AddDisk(5, 2); }, ": SM: add physical disk 2 (logical disk 5)\n",
         true, "SlotStatus: 0x1 \\( SLOT_MOUNTED \\)"},
        {[] { SystemManager::GetInstance()->RemoveDisk(5, 2); },
         ": SM: remove physical disk 2 (logical disk 5)\n", false, "SlotStatus: 0x0 \\( EMPTY/REMOVED \\)"},
        // The removal's rebuild event (the layout manager's) has the slots flash as rebuilding until
        // the repair task's passes end, which may already have happened.
        {[] { SystemManager::GetInstance()->AddDisk(5, 2); }, ": SM: add physical disk 2 (logical disk 5)\n",
         true, "SlotStatus: 0x[15] \\( SLOT_MOUNTED( SLOT_REBUILDING)? \\)"},
        {[] { SystemManager::GetInstance()->ExpungeDisk(5, 2); },
         ": SM: expunge physical disk 2 (logical disk 5)\n", false, "SlotStatus: 0x2 \\( SLOT_BAD_DISK \\)"},
    };
    // The order of the rows matters: the third adds back the disk that the second removed, so that
    // the fourth has one to expunge.
    for (Notice const& notice : notices) {
        // The add line is posted by two rows, so the count is taken before the call. Otherwise the
        // third row would pass on the line left by the first.
        size_t const posted = zonezero::count(run("eventlog"), notice.line);
        testing::internal::CaptureStdout();
        notice.call();
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("SM: AddDisk\n") != std::string::npos, notice.adds) << notice.line;
        EXPECT_TRUE(logged(notice.line, posted + 1)) << notice.line << run("eventlog");
        EXPECT_EQ(zonezero::count(printed, "Requesting restart of relayout due to InitiateAddDisk()"),
                  notice.adds ? 1u : 0u)
            << notice.line << printed;
        EXPECT_EQ(zonezero::count(printed, "Requesting restart of relayout due to InitiateRemoveDisk()"),
                  notice.adds ? 0u : 1u)
            << notice.line << printed;
        std::ostringstream slots;
        listSlotsCommandHandler(1, nullptr, slots);
        std::string const text = slots.str();
        // Only the text from "Slot 2:" up to "Slot 3:" is matched, so another slot's status cannot
        // satisfy the pattern. Were there no "Slot 3:", the length would be so large that substr
        // runs to the end.
        size_t const slot2 = text.find("Slot 2:");
        ASSERT_NE(slot2, std::string::npos) << text;
        EXPECT_THAT(text.substr(slot2, text.find("Slot 3:") - slot2), ContainsRegex(notice.slotStatus))
            << notice.line;
    }
}

}  // namespace
