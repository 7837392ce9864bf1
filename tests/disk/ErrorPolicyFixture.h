// The error policy's tests: the real disk layer over a box with disks in slots 0 to 2, each a
// member of the pack under the logical disk of its slot number with real region metadata (small
// regions: the first, middle and last regions hold the pack's metadata, the rest are the zone
// layer's); a zone-0 directory and zone cache of the test's own; a fresh event log whose lines
// wait as pending (no pack loaded for it); the journal loaded, as a pack load loads it, so the
// error list's transactions commit; the policy joined once per process, and the disk pack's expunge
// requests recorded as its handler would take them. Power cycles leave the drives in service (no hot-plug
// events).
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "disk/ErrorMan.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "support/DiskLayerFixture.h"
#include "support/ExpungeRequests.h"
#include "support/MemoryZoneCache.h"
#include "support/RegionDisks.h"
#include "util/ThreadSafety.h"
#include "util/TimeBase.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

class ErrorPolicyTest : public DiskLayerTest {
  protected:
    static constexpr unsigned short kDisks = 3;

    ErrorPolicyTest() : DiskLayerTest(0x7) {}

    void SetUp() override {
        DiskLayerTest::SetUp();
        // A time of 0 means "none" to a tracker: start once the first second of uptime is over.
        while (getTimeSecond() == 0) {
            taskDelay(1);
        }
        joinOnce();
        sataPowerEventsSet(false);
        kovtest::journalInitialize();
        load();
        for (unsigned short slot = 0; slot < kDisks; ++slot) {
            mId[slot] = *dm->GetDiskWWN(slot);
        }
        zoneErrors.clear();
        requests().clear();
        ASSERT_EQ(J2Manager::GetInstance()->LoadDiskPack(), StatusCode::Success);
        mMembers.emplace().start({0, 1, 2});
        mRegion = kovtest::regionStride();
        mZone = new kovtest::MemoryZoneCache;
        SystemManager::GetInstance()->setMetaDataTracker(mZone);
        emptyDirectory();
        mLog = new EventLogManager;  // event logs are never destroyed
        SystemManager::GetInstance()->setEventLogManager(mLog);
    }

    void TearDown() override {
        EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        mMembers.reset();
        SystemManager::GetInstance()->setEventLogManager(nullptr);
        SystemManager::GetInstance()->setMetaDataTracker(nullptr);
        sataPowerEventsSet(true);
        kovtest::journalEnd();
        DiskLayerTest::TearDown();
        delete mZone;
    }

    static void joinOnce() {
        static bool joined = false;
        if (!joined) {
            joined = true;
            // Refused (InitFailed) once another fixture of this binary ran it: the policy lives on.
            (void)SystemPolicy::GetInstance()->Initialize();
            // The pack's event handler is not joined: the tests' recorder takes its expunge requests.
            ASSERT_EQ(ErrorPolicy::GetInstance()->Initialize(), StatusCode::Success);
        }
    }

    // A loaded directory with no entry in use.
    static void emptyDirectory() {
        Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
        ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
        IOTracker iot(IOTracker::ReadWrite);
        for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
            ASSERT_EQ(directory->EraseEntry(id, iot), StatusCode::Success);
        }
    }

    void report(ErrorPolicy::errorType type, unsigned short slot, unsigned long long lba = 0,
                StatusCode status = StatusCode::DM_MediaError, bool deferred = true) {
        policy->blockError(type, status, slot, lba, 1, 0, deferred);
    }
    // Drains the queue; what it printed is kept in drained, and the zone layer's out-of-band
    // traces ("ZM:outOfBandError: ..." to the end of the line) are added to zoneErrors.
    void drain() {
        testing::internal::CaptureStdout();
        policy->trackAndDispatchError();
        drained = testing::internal::GetCapturedStdout();
        std::istringstream lines(drained);
        for (std::string line; std::getline(lines, line);) {
            size_t const at = line.find("ZM:outOfBandError: ");
            if (at != std::string::npos) {
                zoneErrors.push_back(line.substr(at));
            }
        }
    }

    // The slot's disk's tracker; only while no other task reports or drains (so without the lock).
    ErrorTracker& tracker(unsigned short slot) NO_THREAD_SAFETY_ANALYSIS {
        return *policy->getErrorTracker(mId[slot]);
    }
    // Whether the disk has a tracker, without making one.
    bool tracked(unsigned short slot) {
        std::ostringstream out;
        policy->Dump(out, false, true);
        std::ostringstream id;
        id << mId[slot] << "\n";
        return out.str().find(id.str()) != std::string::npos;
    }

    std::string eventLog() {
        std::ostringstream out;
        mLog->DumpLog(out, false);
        return out.str();
    }
    static size_t count(std::string const& text, std::string const& piece) {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string name(unsigned short slot) const {
        std::ostringstream out;
        out << mId[slot];
        return out.str();
    }

    ErrorPolicy* policy = ErrorPolicy::GetInstance();
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    RegionManager* rm = RegionManager::GetInstance();
    // The pack's expunge requests, as its event handler would take them (joined once the event
    // tasks run).
    kovtest::ExpungeRequests& requests() { return kovtest::ExpungeRequests::joined(); }
    std::string drained;
    std::vector<std::string> zoneErrors;
    std::optional<kovtest::SmallRegionMembers> mMembers;
    unsigned long mRegion = 0;  // sectors from one region's start to the next
    DiskIdentifier mId[kDisks];
    kovtest::MemoryZoneCache* mZone = nullptr;
    EventLogManager* mLog = nullptr;
};
