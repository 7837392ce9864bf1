// A fresh box with what the event log, the calendar and the saved system state keep their records
// in: a zone metadata cache over zones in memory (kovtest::MemoryZoneCache, for its media faults),
// the system manager's zone-0 buffer, an empty zone-0 directory, the event tasks delivering, and a
// new event log reached through the system manager as every poster reaches it. The journal is
// started and loaded first (no disk is up, so none is bound), as a pack load loads it, so the
// records' transactions commit (their zone writes stay in memory, so each commit finds no open set
// and answers UnknownTransaction, which the owners ignore). The records on a pack of images are
// ZoneZeroStoreTest's and the kovd tests'.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "journal/J2Manager.h"
#include "platform/Clock.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "support/JournalBox.h"
#include "support/MemoryZoneCache.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/LocalTime.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace zonezero {

// Sets the virtual wall clock.
inline void setClock(long seconds) {
    timespec const when{std::time_t(seconds), 0};
    ASSERT_EQ(os::clock_settime(CLOCK_REALTIME, &when), 0);
}

inline long clockNow() {
    return long(os::time(nullptr));
}

// A record's stamp as the displays print it.
inline std::string shown(long when, std::string const& text) {
    return formatLocalTime(std::time_t(when), "%a %b %d %H:%M:%S %Y") + ": " + text + "\n";
}

inline size_t count(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

class ZoneZeroTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        kovtest::startEvents();
        kovtest::journalInitialize();
        ASSERT_EQ(J2Manager::GetInstance()->LoadDiskPack(), StatusCode::Success);
        mZone = new kovtest::MemoryZoneCache;
        SystemManager::GetInstance()->setMetaDataTracker(mZone);
        ASSERT_TRUE(SystemManager::GetInstance()->allocateZone0Buffer());  // kept, as the start-up's is
        emptyDirectory();
        // Event logs are never destroyed once initialised (their handler stays registered).
        mLog = new EventLogManager;
        SystemManager::GetInstance()->setEventLogManager(mLog);
        ASSERT_EQ(mLog->Initialize(4, ELSignature, ELFlashFile), StatusCode::Success);
    }

    void TearDown() override {
        EXPECT_EQ(mLog->UnloadDiskPack(), StatusCode::Success);
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        SystemManager::GetInstance()->setEventLogManager(nullptr);
        SystemManager::GetInstance()->setMetaDataTracker(nullptr);
        delete mZone;
        kovtest::journalEnd();
        BoxTest::TearDown();
    }

    // The pack of this test: no entry in its directory.
    static void emptyDirectory() {
        Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
        ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
        IOTracker iot(IOTracker::ReadWrite);
        for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
            ASSERT_EQ(directory->EraseEntry(id, iot), StatusCode::Success);
        }
        EXPECT_EQ(directory->UnloadDiskPack(), StatusCode::Success);
    }

    // Loads the directory and the event log, as the pack load's second stage does; the console
    // output of the load.
    std::string loadEventLog(StatusCode expected = StatusCode::Success) {
        EXPECT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
        testing::internal::CaptureStdout();
        StatusCode const status = mLog->LoadDiskPack(false);
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, expected) << printed;
        return printed;
    }

    void unloadEventLog() {
        EXPECT_EQ(mLog->UnloadDiskPack(), StatusCode::Success);
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
    }

    // Runs a console command line; its output.
    static std::string run(std::string line, int expected = 0) {
        int argc = 0;
        char* argv[kMaxCommandWords] = {};
        parseCommandLine(line.data(), argc, argv);
        std::ostringstream out;
        EXPECT_EQ(ConsoleCommand::ExecuteCommand(argc, argv, out), expected) << line;
        for (int i = 0; i < argc; ++i) {
            delete[] argv[i];
        }
        return out.str();
    }

    // Bytes of zone 0 at an entry's offset.
    std::vector<uint8_t> readEntry(unsigned long id, unsigned long offset, unsigned long sectors) {
        Zone0UserInfo const* entry = Zone0InfoTable::GetInstance()->GetEntry(id);
        std::vector<uint8_t> bytes(sectors * 512);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(
            mZone->ReadThroughCache(bytes.data(), sectors, entry->zone, entry->startOffset + offset, iot),
            StatusCode::Success);
        return bytes;
    }

    void writeEntry(unsigned long id, unsigned long offset, std::vector<uint8_t> bytes) {
        Zone0UserInfo const* entry = Zone0InfoTable::GetInstance()->GetEntry(id);
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(mZone->WriteThroughCache(bytes.data(), bytes.size() / 512, entry->zone,
                                           entry->startOffset + offset, iot),
                  StatusCode::Success);
    }

    kovtest::MemoryZoneCache* mZone = nullptr;
    EventLogManager* mLog = nullptr;
};

}  // namespace zonezero
