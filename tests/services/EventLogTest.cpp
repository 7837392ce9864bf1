/*
 * Checks an event log that keeps its records in a memory cache, in a ring file in flash and in a
 * larger ring in entry 4 of zone 0 on the disk pack. A test posts lines, has them written by
 * ProcessEvents or by a load, and reads them back through the dump, the console commands or the
 * raw bytes. A posted line stays pending until such a step, so checks on the stored rings come
 * after one. Header damage is written to the zone first and takes effect when the pack is unloaded
 * and loaded again.
 */
#include "services/EventLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/Kernel.h"
#include "platform/Process.h"
#include "platform/Tasks.h"
#include "support/ZoneZeroFixture.h"
#include "util/CRC.h"
#include "util/Diagnostics.h"

using testing::HasSubstr;
using testing::Not;
using zonezero::count;
using zonezero::setClock;
using zonezero::shown;

namespace {

constexpr long kPosted = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC

// The line of `what` as `text` shows it, stamped with a second from `from` to now: posting many
// records can take the clock past a second. The earliest form when the text has none.
std::string shownSince(std::string const& text, long from, std::string const& what) {
    for (long when = from; when <= zonezero::clockNow(); ++when) {
        if (text.find(shown(when, what)) != std::string::npos) {
            return shown(when, what);
        }
    }
    return shown(from, what);
}

// One record written as the writer writes it, without the writer lock: nothing else writes the log
// while the test runs (no event is posted meanwhile).
StatusCode writeAsTheWriter(EventLogManager& log, EVENT_LOG_RECORD& record,
                            IOTracker& transaction) NO_THREAD_SAFETY_ANALYSIS {
    return log.PostEventToLog(record, transaction);
}

// Adds raw access to the log's stored form, so that a test can inspect or damage bytes directly.
// The number 4 used throughout is the log's entry in the zone-0 table, the same one that
// Initialize receives.
class EventLog : public zonezero::ZoneZeroTest {
  protected:
    std::string flashFile() const { return mBox + "/flash/eventLog"; }

    // Reads the entry's first sector anew on each call. The result is a snapshot, so call it again
    // after a post to see the cursor move.
    ELMZoneHeader header() {
        ELMZoneHeader h;
        std::vector<uint8_t> bytes = readEntry(4, 0, 1);
        std::memcpy(&h, bytes.data(), sizeof h);
        return h;
    }
    // The CRC is computed with its own field set to zero, so the field is cleared first and filled
    // afterwards. With withCrc false the CRC goes out as the caller left it, which is how a test
    // produces a mismatch. The caller's header is not changed.
    void writeHeader(ELMZoneHeader const& h, bool withCrc) {
        ELMZoneHeader copy = h;
        if (withCrc) {
            copy.crc = 0;
            copy.crc = GetCRC(&copy, sizeof copy);
        }
        std::vector<uint8_t> bytes(512);
        std::memcpy(bytes.data(), &copy, sizeof copy);
        writeEntry(4, 0, bytes);
    }
    // The sectors of zone 0 that hold slot i of the ring.
    unsigned long long slotSector(uint32_t slot) {
        // Slots start 512 bytes into the entry and take 124 bytes each. For an entry at offset
        // 4096, slot 7 starts at 4096 + 512 + 868 = 5476, in sector 10. The result is the sector
        // of the slot's first byte; slot 4 starts at 5104 in sector 9 and runs on past 5120 into
        // sector 10.
        return (Zone0InfoTable::GetInstance()->GetEntry(4)->startOffset + 512 + slot * 124) / 512;
    }
    // Posts and writes at once, as the event task would.
    void post(char const* text) {
        EXPECT_EQ(mLog->PostEvent(text), StatusCode::Success);
        mLog->ProcessEvents();
    }
    // Dumps the fixture's log unless a test passes a manager of its own.
    std::string dump(EventLogManager* log = nullptr) {
        std::ostringstream out;
        (log != nullptr ? log : mLog)->DumpLog(out, false);
        return out.str();
    }
};

TEST_F(EventLog, TheFirstLoadCreatesTheFlashRingAndWritesWhatWasPostedBeforeItEverywhere) {
    setClock(kPosted);
    // No pack is loaded yet, so the line is still held in memory, and the dump says that the pack
    // is missing.
    EXPECT_EQ(mLog->PostEvent("TEST: posted before the load"), StatusCode::Success);
    std::string const before = dump();
    EXPECT_THAT(before, HasSubstr("=====================================\nDISK PACK NOT LOADED\n"));
    EXPECT_THAT(before, HasSubstr(shown(kPosted, "TEST: posted before the load")));

    // The clock moves on by an hour before the load, so the checks below show that a line keeps
    // the time of its posting and not the time of its writing.
    setClock(kPosted + 3600);
    std::string const printed = loadEventLog();
    EXPECT_THAT(printed, HasSubstr("Unable to open the eventLog file in flash - creating: /VLT/eventLog\n"));
    struct stat st {};
    ASSERT_EQ(::stat(flashFile().c_str(), &st), 0);
    // 4 bytes of cursor plus 200 slots of 124 bytes make 24804, so the file has its full size from
    // the start.
    EXPECT_EQ(st.st_size, 24804);

    // 0x00030700 is 198400, which is 1600 records times 124 bytes.
    std::string const creation =
        "ELM: created metadata in zone 0 offset 0x00001000 1600 records @ 124 bytes = 0x00030700 version 2";
    for (char const* command : {"eventlog", "eventlog cache", "eventlog flash"}) {
        std::string const text = run(command);
        // A count of one also rules out that the load stores the early line a second time.
        EXPECT_EQ(count(text, shown(kPosted, "TEST: posted before the load")), 1u) << command << "\n" << text;
        EXPECT_THAT(text, HasSubstr(": ELM: Boot ")) << command;
        EXPECT_THAT(text, HasSubstr(creation)) << command;
        EXPECT_THAT(text, Not(HasSubstr("DISK PACK NOT LOADED"))) << command;
    }
    std::string const heading =
        "tykel Event Log Generated on [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4}\n";
    EXPECT_THAT(dump(), testing::ContainsRegex("^" + heading + "=====================================\n"));
    EXPECT_THAT(dump(), testing::ContainsRegex("\n=====================================\n" + heading + "$"));

    std::ostringstream diagnostics;
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(diagnostics);
    EXPECT_THAT(diagnostics.str(), HasSubstr("Cached EventLog:\n"));
    EXPECT_THAT(diagnostics.str(),
                HasSubstr("\nFlash EventLog: (N.B. This may not all relate to the current DiskPack)\n"));
}

TEST_F(EventLog, TheBootLineNamesThePlatformSerialBatteryAndVersion) {
    EXPECT_THAT(dump(), testing::ContainsRegex(": ELM: Boot Sorvale KOV[0-9A-Fa-f]+, bat ON, ver: [^\n]*\n"));

    // The boot line is composed when a manager is initialized, so the kernel files are changed
    // first and a new manager is built for each variant. A battery file holding 0 reads as OFF,
    // while a missing one reads as STATE UNKNOWN.
    std::ofstream(box::kernelFile(mBox, "platform-index")) << "2\n";
    std::ofstream(box::kernelFile(mBox, "battery-at-boot")) << "0\n";
    ::unlink(box::kernelFile(mBox, "serial").c_str());
    SystemManager* const sm = SystemManager::GetInstance();
    sm->ReportDateAndFeatures();  // the version, as the start-up composes it
    // The expected line goes through the same cut, since a long version string could push it past
    // the limit.
    auto cut = [](std::string text) { return text.substr(0, 119); };  // as every posted text is
    ASSERT_FALSE(sm->version().empty());
    auto* other = new EventLogManager;
    EXPECT_EQ(other->Initialize(4, ELSignature, ELFlashFile), StatusCode::Success);
    EXPECT_THAT(
        dump(other),
        HasSubstr(": " + cut("ELM: Boot UNKNOWN [ NO SERIAL ], bat OFF, ver: " + sm->version()) + "\n"));
    ::unlink(box::kernelFile(mBox, "battery-at-boot").c_str());
    auto* third = new EventLogManager;
    EXPECT_EQ(third->Initialize(4, ELSignature, ELFlashFile), StatusCode::Success);
    EXPECT_THAT(
        dump(third),
        HasSubstr(": " + cut("ELM: Boot UNKNOWN [ NO SERIAL ], bat STATE UNKNOWN, ver: " + sm->version()) +
                  "\n"));
}

TEST_F(EventLog, TextsAreCutTo119CharactersAndAnEmptyOneIsShownOnlyByTheZoneZeroLog) {
    setClock(kPosted);
    loadEventLog();
    std::string const longText(150, 'x');
    // A record is 124 bytes: 4 for the time and 120 for the text with its closing zero, which
    // leaves 119 characters.
    post(longText.c_str());
    post("");
    post("TEST: last");
    std::string const zone0 = dump();
    EXPECT_THAT(zone0, HasSubstr(shown(kPosted, std::string(119, 'x'))));
    EXPECT_THAT(zone0, Not(HasSubstr(std::string(120, 'x'))));
    // The empty text takes a slot in the zone-0 ring and prints as a bare time stamp. In the cache
    // and flash dumps below, its two neighbours must follow one another directly.
    EXPECT_THAT(zone0, HasSubstr(shown(kPosted, "") + shown(kPosted, "TEST: last")));
    for (char const* command : {"eventlog cache", "eventlog flash"}) {
        std::string const text = run(command);
        EXPECT_THAT(text, HasSubstr(shown(kPosted, std::string(119, 'x')) + shown(kPosted, "TEST: last")))
            << command;
    }
}

TEST_F(EventLog, CommandsPostClearAndRefuseBadArguments) {
    EXPECT_EQ(mLog->PostEvent("TEST: pending"), StatusCode::Success);
    run("eventclear");  // no pack: nothing happens
    EXPECT_THAT(dump(), HasSubstr("DISK PACK NOT LOADED\n"));
    loadEventLog();
    // The three arguments come back as one text, joined by blanks.
    run("eventpost a b c");
    run("eventpost");
    mLog->ProcessEvents();
    EXPECT_THAT(dump(), testing::ContainsRegex("[0-9]{4}: a b c\n"));
    EXPECT_THAT(run("eventlog cache flash", -1), HasSubstr("eventlog [cache|flash]\n"));
    EXPECT_THAT(run("eventlog other", -1), HasSubstr("eventlog [cache|flash]\n"));

    run("eventclear");
    // Equal cursors mean an empty ring, so the two rules of the dump meet with nothing between
    // them. The clear leaves the cache alone, and both cache commands still show the line.
    EXPECT_EQ(header().next, 0u);
    EXPECT_EQ(header().oldest, 0u);
    EXPECT_THAT(run("eventlog"),
                HasSubstr("=====================================\n=====================================\n"));
    EXPECT_THAT(run("eventlog cache"), HasSubstr(": a b c\n"));
    EXPECT_THAT(run("cachedlog"), HasSubstr(": a b c\n"));
}

TEST_F(EventLog, TheZoneZeroHeaderCarriesItsCrcAndABadHeaderIsRecreatedAtTheNextLoad) {
    loadEventLog();
    post("TEST: before the damage");
    ELMZoneHeader h = header();
    EXPECT_EQ(std::string(h.signature, 8), "EventLog");
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.recordStart, 512u);
    EXPECT_EQ(h.capacity, 1600u);
    EXPECT_EQ(h.recordSize, 124u);
    std::vector<uint8_t> bytes = readEntry(4, 0, 1);
    uint32_t const stored = h.crc;
    // The CRC field lies at byte 36. With its four bytes zeroed, the CRC over the whole sector
    // must give the stored value, the same rule that writeHeader follows.
    std::memset(bytes.data() + 36, 0, 4);
    EXPECT_EQ(GetCRC(bytes.data(), 512), stored);

    // Rows with withCrc true carry a matching CRC, so they get past that check and have to be
    // caught by the field checks. The limits are tight where it matters: the last slot is 1599, so
    // a next of 1600 is one too far, and 1700 slots would need 210800 bytes where 1600 take
    // 198400.
    struct Case {
        char const* what;
        void (*damage)(ELMZoneHeader&);
        bool withCrc;
        char const* error;
    } const cases[] = {
        {"a reserved byte", [](ELMZoneHeader& x) { x.reserved2[100] ^= 1; }, false,
         "StatusCode::BadMetadataCRC"},
        {"the signature", [](ELMZoneHeader& x) { x.signature[0] = 'X'; }, true,
         "StatusCode::CorruptedZone0Entry"},
        {"next past the ring", [](ELMZoneHeader& x) { x.next = 1600; }, true,
         "StatusCode::CorruptedZone0Entry"},
        {"oldest past the ring", [](ELMZoneHeader& x) { x.oldest = 0xFFFFFFF0; }, true,
         "StatusCode::CorruptedZone0Entry"},
        {"a ring larger than the entry", [](ELMZoneHeader& x) { x.capacity = 1700; }, true,
         "StatusCode::CorruptedZone0Entry"},
        {"a record start inside the header", [](ELMZoneHeader& x) { x.recordStart = 100; }, true,
         "StatusCode::CorruptedZone0Entry"},
        {"a record size the writer does not write", [](ELMZoneHeader& x) { x.recordSize = 128; }, true,
         "StatusCode::CorruptedZone0Entry"},
        {"a version-1 header with next past the ring",
         [](ELMZoneHeader& x) {
             // The CRC of a version-1 header is not checked, so the range check has to catch this
             // one.
             x.version = 1;
             x.next = 5000;
         },
         false, "StatusCode::CorruptedZone0Entry"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Posted again in each round, because the recreated header of the round before left the
        // ring empty. Its absence after the load shows that the old records were dropped.
        post("TEST: before the damage");
        ELMZoneHeader damaged = header();
        c.damage(damaged);
        // Nothing may be posted between this write and the unload, as the log's own header write
        // would cover the damage.
        writeHeader(damaged, c.withCrc);
        unloadEventLog();
        loadEventLog();
        std::string const text = dump();
        EXPECT_THAT(text, HasSubstr(std::string(": ELM: Corrupted ELM Header - recreated (error : ") +
                                    c.error + ")\n"));
        EXPECT_THAT(
            text, HasSubstr(": ELM: created metadata in zone 0 offset 0x00001000 1600 records @ 124 bytes"));
        EXPECT_THAT(text, Not(HasSubstr("TEST: before the damage")));
        EXPECT_EQ(header().next, 2u) << "the ring starts empty, then holds the two lines";
        EXPECT_EQ(Zone0InfoTable::GetInstance()->GetEntry(4)->version, 2u);
    }
}

TEST_F(EventLog, AVersionOneHeaderIsUpgradedWithItsRecords) {
    loadEventLog();
    post("TEST: kept through the upgrade");
    ELMZoneHeader old = header();
    old.version = 1;
    old.crc = 0x12345678;  // not checked in version 1
    writeHeader(old, false);
    IOTracker iot(IOTracker::ReadWrite);
    // The version is kept in the header and in the zone-0 table, so both are set back to 1 and
    // both must read 2 after the load.
    ASSERT_EQ(Zone0InfoTable::GetInstance()->UpdateVersionNumber(4, 1, iot), StatusCode::Success);
    unloadEventLog();
    loadEventLog();
    std::string const text = dump();
    EXPECT_THAT(text, HasSubstr(": TEST: kept through the upgrade\n"));
    EXPECT_THAT(text, HasSubstr(": ELM: update version number from 1 to 2\n"));
    EXPECT_THAT(text, Not(HasSubstr("Corrupted")));
    EXPECT_EQ(header().version, 2u);
    EXPECT_EQ(Zone0InfoTable::GetInstance()->GetEntry(4)->version, 2u);
    // The upgrade also has to replace the bogus CRC, since a version-2 header is refused when its
    // CRC does not match.
    std::vector<uint8_t> bytes = readEntry(4, 0, 1);
    std::memset(bytes.data() + 36, 0, 4);
    EXPECT_EQ(GetCRC(bytes.data(), 512), header().crc);
}

// The upgrade's new version number cannot reach the zone-0 directory: the update answers the
// failure, and the load says the upgrade failed.
TEST_F(EventLog, AVersionNumberTheDirectoryCannotTakeFailsTheUpgrade) {
    loadEventLog();
    ELMZoneHeader old = header();
    old.version = 1;
    writeHeader(old, false);
    IOTracker iot(IOTracker::ReadWrite);
    ASSERT_EQ(Zone0InfoTable::GetInstance()->UpdateVersionNumber(4, 1, iot), StatusCode::Success);
    unloadEventLog();

    // The fault is set after the unload, so the steps that prepare the version-1 state still reach
    // the zone.
    mZone->SetMediaFault(0, 0, 1, kovtest::MemoryZoneCache::WriteFault);  // the directory's block
    IOTracker refused(IOTracker::ReadWrite);
    // The direct call shows that the write failure is returned to the caller; the load below must
    // then report it as a failed upgrade.
    EXPECT_EQ(Zone0InfoTable::GetInstance()->UpdateVersionNumber(4, 1, refused), StatusCode::MediaError);
    std::string const printed = loadEventLog();
    EXPECT_THAT(printed, HasSubstr("Error: EventLogManager upgrading the event log header failed!"));
    mZone->ClearMediaFaults();
}

TEST_F(EventLog, ARecordWhoseZoneZeroWriteFailedDoesNotTakeItsSlot) {
    loadEventLog();
    // For an entry at offset 4096 the header is in sector 8 and slots 0 to 4 start in sector 9.
    // The loop then posts until next is 5, the first slot that starts in sector 10.
    unsigned long long const headerSector = Zone0InfoTable::GetInstance()->GetEntry(4)->startOffset / 512;
    // A slot whose sector the header's write does not touch.
    while (slotSector(header().next) <= headerSector + 1) {
        post("TEST: written");
    }
    uint32_t const failing = header().next;
    mZone->SetMediaFault(0, slotSector(failing), 1, kovtest::MemoryZoneCache::WriteFault);
    post("TEST: lost on zone 0");
    EXPECT_EQ(header().next, failing) << "next did not move past the failed slot";
    // The cache and the flash ring do not depend on the zone, so the line is kept there.
    EXPECT_THAT(run("eventlog cache"), HasSubstr(": TEST: lost on zone 0\n"));
    EXPECT_THAT(run("eventlog flash"), HasSubstr(": TEST: lost on zone 0\n"));

    mZone->ClearMediaFaults();
    post("TEST: newest");
    std::string const text = dump();
    EXPECT_THAT(text, HasSubstr(": TEST: written\n" + std::string()));
    EXPECT_THAT(text, Not(HasSubstr("TEST: lost on zone 0")));
    // An unwritten slot has time 0 and would print as a date in 1970. Such a line would appear if
    // next had moved past the failed slot.
    EXPECT_THAT(text, Not(HasSubstr(" 1970: "))) << "no slot that was never written is shown";
    // The newest line takes the slot that the lost one failed to fill, so next is one further than
    // before the fault.
    EXPECT_EQ(header().next, failing + 1);
    EXPECT_THAT(text, HasSubstr(": TEST: newest\n=====")) << "the newest record is the last one shown";
}

TEST_F(EventLog, PostEventToLogAnswersTheFirstFailure) {
    loadEventLog();
    uint32_t const next = header().next;
    unsigned long long const headerSector = Zone0InfoTable::GetInstance()->GetEntry(4)->startOffset / 512;
    // The rows depend on their order: the sector of the next slot is worked out once, before the
    // loop, so the record fault has to come first, while next still has that value. Sector 0
    // stands for no fault.
    struct Case {
        char const* what;
        unsigned long long sector;
        StatusCode expected;
    } const cases[] = {
        {"the record write", slotSector(next), StatusCode::MediaError},
        {"the header write", headerSector, StatusCode::MediaError},
        {"no failure", 0, StatusCode::Success},
    };
    for (Case const& c : cases) {
        mZone->ClearMediaFaults();
        if (c.sector != 0) {
            mZone->SetMediaFault(0, c.sector, 1, kovtest::MemoryZoneCache::WriteFault);
        }
        EVENT_LOG_RECORD record{};
        record.time = 1;
        std::strcpy(record.text, c.what);
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(writeAsTheWriter(*mLog, record, iot), c.expected) << c.what;
    }
    mZone->ClearMediaFaults();
    // The failed record took no slot; the one whose header write failed is on disk, and the next
    // header write covers it.
    EXPECT_EQ(header().next, next + 2);
}

TEST_F(EventLog, TheRingsWrapOverTheirOldestRecords) {
    setClock(kPosted);
    loadEventLog();  // the boot line and the two creation lines take slots 0 to 2 of both rings
    for (int i = 3; i < 1601; ++i) {
        EXPECT_EQ(mLog->PostEvent(("TEST: record " + std::to_string(i)).c_str()), StatusCode::Success);
    }
    mLog->ProcessEvents();
    ELMZoneHeader const h = header();
    EXPECT_EQ(h.next, 1601u % 1600);
    EXPECT_EQ(h.oldest, 2u);
    std::string const zone0 = dump();
    EXPECT_EQ(count(zone0, ": TEST: record "), 1598u) << "the full ring holds capacity - 1 records";
    std::string const created = shown(kPosted, "ELM: created metadata");
    // The final line feed is cut off because the stored line goes on after these words.
    EXPECT_THAT(zone0, HasSubstr("=====\n" + created.substr(0, created.size() - 1)));
    EXPECT_THAT(zone0, HasSubstr(shown(kPosted, "TEST: record 3")));
    EXPECT_THAT(zone0, HasSubstr(shownSince(zone0, kPosted, "TEST: record 1600") + "====="));

    // 1601 records: the flash cursor is at 1, so its dump starts with slot 1.
    std::ifstream flash(flashFile(), std::ios::binary);
    uint32_t cursor = 0;
    flash.read(reinterpret_cast<char*>(&cursor), 4);
    EXPECT_EQ(cursor, 1u);
    std::string const flashed = run("eventlog flash");
    // The flash ring shows its full 200 slots, with none kept free. Record 1600 is in slot 0, as
    // 1600 is a multiple of 200, and slot 1 holds record 1401, the oldest one left.
    EXPECT_EQ(count(flashed, ": TEST: record "), 200u);
    EXPECT_THAT(flashed, HasSubstr("\n" + shownSince(flashed, kPosted, "TEST: record 1401")));
    EXPECT_THAT(flashed, testing::EndsWith(shownSince(flashed, kPosted, "TEST: record 1600")));
    std::string const cached = run("eventlog cache");
    EXPECT_THAT(cached, HasSubstr("Cached EventLog:\n" + shownSince(cached, kPosted, "TEST: record 1401")));
    EXPECT_THAT(cached, testing::EndsWith(shownSince(cached, kPosted, "TEST: record 1600")));
}

TEST_F(EventLog, RecordsWhoseTimesGoBackAreSeparatedByTheResetLine) {
    loadEventLog();
    setClock(kPosted);
    post("TEST: later");
    // The clock goes back by one day between the two posts. The dump keeps the order of writing
    // and marks the step back with a line of its own; it does not sort by time.
    setClock(kPosted - 86400);
    post("TEST: earlier");
    EXPECT_THAT(dump(), HasSubstr(shown(kPosted, "TEST: later") + std::string(26, ' ') +
                                  "**** TIMESTAMP RESET BEFORE PREVIOUS TIMESTAMP ****\n" +
                                  shown(kPosted - 86400, "TEST: earlier")));
}

TEST_F(EventLog, AnUnreadableOrOutOfRangeFlashCursorRestartsTheRingAtSlotZero) {
    // The first file is two bytes long, too short for the four-byte cursor. The second has a
    // complete cursor of 500, far past the last slot, 199.
    struct Case {
        std::string cursorBytes;
        char const* line;
    } const cases[] = {
        {std::string("\x02\x00", 2),
         "Unable to read cursor value from the eventLog file in flash: /VLT/eventLog\n"},
        {std::string("\xF4\x01\x00\x00", 4),
         "Invalid cursor value 500 in the eventLog file in flash - using 0: /VLT/eventLog\n"},
    };
    loadEventLog();  // the boot and creation lines are written
    for (Case const& c : cases) {
        unloadEventLog();
        std::string file = c.cursorBytes;
        // The file with a complete cursor also gets its slots: seven empty ones, the old record in
        // slot 7 and 192 more, 200 in all. Its length is therefore right and the cursor alone is
        // wrong.
        if (file.size() == 4) {
            EVENT_LOG_RECORD old{};
            old.time = uint32_t(kPosted);
            std::strcpy(old.text, "TEST: left in slot 7");
            file += std::string(7 * 124, '\0') + std::string(reinterpret_cast<char*>(&old), 124) +
                    std::string(192 * 124, '\0');
        }
        std::ofstream(flashFile(), std::ios::binary | std::ios::trunc) << file;
        std::string const printed = loadEventLog();
        EXPECT_THAT(printed, HasSubstr(c.line));
        // The boot and creation lines were written by the first load, so nothing else is pending
        // and this text must land in slot 0.
        post("TEST: after the restart");
        std::ifstream flash(flashFile(), std::ios::binary);
        char record[4 + 124];
        flash.read(record, sizeof record);
        // The text of slot 0 starts at byte 8 of the file, behind four bytes of cursor and four
        // bytes of time.
        EXPECT_STREQ(record + 8, "TEST: after the restart") << "slot 0 is written first";
        if (c.cursorBytes.size() == 4) {
            // Restarting at slot 0 does not wipe the ring: the record in slot 7 is still shown.
            EXPECT_THAT(run("eventlog flash"), HasSubstr(shown(kPosted, "TEST: left in slot 7")));
        }
    }
}

TEST_F(EventLog, AReadOnlyLookChangesNothingOnThePack) {
    testing::internal::CaptureStdout();
    // With no log on the pack, the look reports that it has nothing to show and, unlike a normal
    // load, creates no ring.
    mLog->DisplayEventLogReadOnly();
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Can't load ELM metadata, so can't display event log\n"));
    // Loads the zone-0 table by itself. Loading the log as well would create the ring and hide
    // what is being checked.
    ASSERT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
    EXPECT_EQ(Zone0InfoTable::GetInstance()->GetEntry(4)->length, 0u) << "no log was created";
    EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);

    loadEventLog();
    post("TEST: on the pack");
    ELMZoneHeader const good = header();
    ELMZoneHeader damaged = good;
    // The field is changed without renewing the CRC, so the header fails its check. The value 7
    // also serves as a mark that would be lost if the look repaired the header.
    damaged.reserved1 = 7;
    writeHeader(damaged, false);
    unloadEventLog();
    testing::internal::CaptureStdout();
    mLog->DisplayEventLogReadOnly();
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Can't load ELM metadata, so can't display event log\n"));
    ASSERT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
    EXPECT_EQ(header().reserved1, 7u) << "the bad header was not rewritten";
    // `good` still carries its matching CRC, so it is put back as it was read.
    writeHeader(good, false);
    EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);

    testing::internal::CaptureStdout();
    mLog->DisplayEventLogReadOnly();
    std::string const shownLog = testing::internal::GetCapturedStdout();
    EXPECT_THAT(shownLog, HasSubstr(": TEST: on the pack\n"));
    EXPECT_THAT(shownLog, Not(HasSubstr("DISK PACK NOT LOADED")));
    EXPECT_THAT(run("eventlog cache"), Not(HasSubstr("TEST: on the pack"))) << "the look leaves no cache";
}

TEST_F(EventLog, LinesPostedWhileThePackIsUnloadedAndLoadedAgainAreAllWrittenOnce) {
    constexpr int kTasks = 3;
    constexpr int kLines = 150;
    loadEventLog();
    std::atomic<int> finished{0};
    for (int t = 0; t < kTasks; ++t) {
        kovtest::spawnTask("tPoster", [&, t] {
            for (int i = 0; i < kLines; ++i) {
                EXPECT_EQ(mLog->PostEvent(
                              ("TEST: task " + std::to_string(t) + " line " + std::to_string(i)).c_str()),
                          StatusCode::Success);
            }
            ++finished;
        });
    }
    // Unloads and loads for as long as the tasks post, so lines arrive at different moments of
    // both steps. The loop also holds the test until the tasks have finished with `finished`, a
    // local they refer to.
    while (finished < kTasks) {
        unloadEventLog();
        loadEventLog();
    }
    // Writes what was posted after the last load had taken its lines.
    mLog->ProcessEvents();
    std::string const text = dump();
    // The 450 lines fit into the 1600 slots, so wrapping does not account for a missing one. An
    // exact count catches lost lines and doubled ones.
    EXPECT_EQ(count(text, ": TEST: task "), size_t(kTasks * kLines));
    for (int t = 0; t < kTasks; ++t) {
        std::string const last =
            ": TEST: task " + std::to_string(t) + " line " + std::to_string(kLines - 1) + "\n";
        EXPECT_EQ(count(text, last), 1u) << last;
        // Order is checked within one task; lines of different tasks may be mixed freely.
        EXPECT_LT(text.find(": TEST: task " + std::to_string(t) + " line 0\n"), text.find(last));
    }
}

// A zone-0 read or write that fails on one copy and goes on with the other posts, on the same task,
// the region the zone layer marks: the load reads every record past it, and "eventlog" and
// "eventclear" finish too; the marking line is written to the log afterwards.
TEST_F(EventLog, AZoneZeroTransferThatMarksACopysRegionHoldsUpNeitherTheLoadNorTheCommands) {
    loadEventLog();
    // The lines of the first load take slots 0 to 2, so these records fill slots 3 to 14. Slots 7
    // and 8 hold records 4 and 5, and the next write goes to slot 15.
    for (int i = 0; i < 12; ++i) {
        post(("TEST: record " + std::to_string(i)).c_str());
    }
    unsigned long long const first = Zone0InfoTable::GetInstance()->GetEntry(4)->startOffset / 512;
    ASSERT_EQ(slotSector(7), first + 2);
    ASSERT_EQ(slotSector(8), first + 2);
    unloadEventLog();
    std::string const marked = "ZM: Marking region 0(0:1) unusable in zone 0 (offset 0x00000000 copy #0";
    // The ring's sectors dropped from the cache so that the step reaches the zone, and one copy
    // of `sector` lost there: a sector of slots 7 and 8, which the writes of newer records and of
    // the header do not touch, or the header's.
    auto const aCopyLost = [&](unsigned long long sector, unsigned kind) {
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(mZone->InvalidateRange(0, first, EventLogManager::kZone0EntrySize / 512, iot),
                  StatusCode::Success);
        mZone->SetCopyLostNotice(0, sector, 1, kind, marked);
    };
    // Each step on a task of its own: one that locks up ends the process with what it is.
    auto const finishes = [](char const* step, std::function<void()> body) {
        std::atomic<bool> done{false};
        kovtest::spawnTask("tStep", [&] {
            body();
            done = true;
        });
        if (!kovtest::eventually([&] { return done.load(); }, 120)) {
            // The process ends here instead of returning, because the stuck task still refers to
            // `done` and `body`, which would go out of scope.
            std::fprintf(stderr, "%s did not finish: a zone-0 transfer that posts locked it up\n", step);
            std::_Exit(1);
        }
    };

    aCopyLost(first + 2, kovtest::MemoryZoneCache::ReadFault);
    // Starts as an error, so a step that did not assign it could not pass for a success.
    StatusCode loaded = StatusCode::InternalError;
    // The zone-0 table is loaded first, since the log finds its entry through it.
    finishes("the load", [&] {
        EXPECT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
        loaded = mLog->LoadDiskPack(false);
    });
    EXPECT_EQ(loaded, StatusCode::Success);
    std::string const cached = run("eventlog cache");
    for (int i = 0; i < 12; ++i) {
        EXPECT_THAT(cached, HasSubstr(": TEST: record " + std::to_string(i) + "\n")) << "read from the zone";
    }
    // The marking line is posted in the middle of the transfer and written later, so the dump is
    // polled until it shows up.
    EXPECT_TRUE(kovtest::eventually([&] { return dump().find(marked) != std::string::npos; }, 60)) << dump();

    aCopyLost(first + 2, kovtest::MemoryZoneCache::ReadFault);
    std::string shown;
    finishes("eventlog", [&] { shown = run("eventlog"); });
    EXPECT_THAT(shown, HasSubstr(": TEST: record 11\n"));
    // Two faults so far, hence two marking lines.
    EXPECT_TRUE(kovtest::eventually([&] { return count(dump(), marked) == 2; }, 60)) << dump();

    // The clear rewrites the header, so this time the fault is a write fault on the header's
    // sector.
    aCopyLost(first, kovtest::MemoryZoneCache::WriteFault);
    StatusCode cleared = StatusCode::InternalError;
    finishes("eventclear", [&] { cleared = mLog->ClearLog(); });
    EXPECT_EQ(cleared, StatusCode::Success);
    EXPECT_TRUE(kovtest::eventually([&] { return count(dump(), marked) == 1; }, 60))
        << "only the third marking line, written after the clear\n"
        << dump();
    EXPECT_THAT(dump(), Not(HasSubstr(": TEST: record 0\n")));
}

}  // namespace

// The first process on a box posts and loads; a second one finds the line in the flash ring.
KOV_TEST_HELPER(eventLogFirstBoot) {
    // Exit code 2 means that the box could not be bound, 1 that a later step failed, so the status
    // printed by the parent tells them apart.
    if (kernelBind(argv[0]) != OK) {
        return 2;
    }
    kovtest::startEvents();
    // This zone belongs to the child process and is not shared with the parent, so the flash file
    // under the box directory is what carries the line over.
    SystemManager::GetInstance()->setMetaDataTracker(new kovtest::MemoryZoneCache);
    auto* log = new EventLogManager;
    SystemManager::GetInstance()->setEventLogManager(log);
    if (log->Initialize(4, ELSignature, ELFlashFile) != StatusCode::Success ||
        log->PostEvent("TEST: from the first process") != StatusCode::Success ||
        Zone0InfoTable::GetInstance()->LoadDiskPack(false) != StatusCode::Success) {
        return 1;
    }
    // The load also writes the line posted before it, so exit code 0 stands for a load that went
    // through.
    os::exit(log->LoadDiskPack(false) == StatusCode::Success ? 0 : 1);
}

TEST_F(EventLog, TheFlashRingKeepsItsRecordsAcrossARestart) {
    kovtest::Child first;
    // The child works on the same box directory as this fixture; the path reaches the helper as
    // argv[0].
    ASSERT_TRUE(first.start({kovtest::selfPath(), "--kov-helper", "eventLogFirstBoot", mBox}));
    int const status = first.wait(60);
    // WIFEXITED is false when a signal ended the child, so a crash is not taken for exit code 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string const printed = loadEventLog();
    // The message would mean that the load found no ring file and created a new one.
    EXPECT_THAT(printed, Not(HasSubstr("Unable to open the eventLog file in flash")));
    std::string const flashed = run("eventlog flash");
    EXPECT_THAT(flashed, HasSubstr(": TEST: from the first process\n"));
    // The ring holds a boot line from each process. rfind picks the later one, which belongs to
    // this process.
    EXPECT_LT(flashed.find(": TEST: from the first process\n"), flashed.rfind(": ELM: Boot "))
        << "the first process's records come before this one's";
}
