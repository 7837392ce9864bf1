// A zone relayout across crashes: a child process starts the array on a box as kovd starts it,
// relays a Mirrored zone out through zone 1 and is killed (SIGKILL) at a random moment, while the
// array's own rebuild passes may relay other zones out too; the next start finds the zone whole in
// one layout, zone 1 empty, and the disks' bitmaps allocating exactly the regions the records hold
// and those outside every zone they held before, plus at most the one region the patch retired.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "layout/LayoutManager.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "support/CrashBox.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
constexpr unsigned long kChunk = 256 * 1024;

// What the zone holds at each offset: its place and the round.
void fillChunk(std::vector<uint8_t>& bytes, unsigned long offset) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t const word = uint32_t((offset + i) * 2654435761u) ^ 0x5a5a0000u;
        std::memcpy(&bytes[i], &word, 4);
    }
}

// Under the caller's shared hold of the table lock.
Entry lookup(unsigned long zone) {
    Entry entry;
    if (StatusCode const found = ZoneManager::GetInstance()->Table().LookupZone(zone, entry);
        found != StatusCode::Success) {
        kovtest::say("zone " + std::to_string(zone) + " not found: " + found.Dump());
        kovtest::exitChild(20);
    }
    return entry;
}

// Every allocated region of every available disk, as "LD:region".
std::set<std::string> allocatedRegions() {
    std::set<std::string> out;
    std::vector<unsigned short> disks;
    if (DiskPackManager::GetInstance()->getAvailableDiskList(disks) != StatusCode::Success) {
        kovtest::say("no disk list");
        kovtest::exitChild(21);
    }
    IOTracker iot(IOTracker::ReadOnly);
    for (unsigned short disk : disks) {
        bool allocated = false;
        for (unsigned long region = 0;
             RegionManager::GetInstance()->IsAllocated(disk, region, allocated, iot) == StatusCode::Success;
             ++region) {
            if (allocated) {
                out.insert(std::to_string(disk) + ":" + std::to_string(region));
            }
        }
    }
    return out;
}

std::string regionsOf(Entry const& entry) {
    std::string out;
    for (unsigned s = 0; s < entry.GetRegionCount(); ++s) {
        if (uint32_t(entry.Region[s]) != 0) {
            out += std::to_string(uint16_t(entry.LogicalDisk[s])) + ":" +
                   std::to_string(uint32_t(entry.Region[s])) + " ";
        }
    }
    return out;
}

// Prints the zone's regions ("<head> ..."), zone 1's ("one ..."), those of the other zones in use
// ("others ...": the pool's, the cluster manager's, and any the rebuild passes made) and every
// allocated region ("bitmap ..."), all under one shared hold of the table lock: every allocation and
// release of regions (the pool's refill, a relayout) holds it exclusively until it commits, so the
// records and the bitmaps are of one moment.
void sayRecords(unsigned long zone, std::string const& head) {
    ZoneManager* const zm = ZoneManager::GetInstance();
    ExtendingLockObject::SharedLockInstance hold(&zm->TableLock());
    kovtest::say(head + " " + regionsOf(lookup(zone)));
    kovtest::say("one " + regionsOf(lookup(1)));
    std::string others = "others ";
    for (unsigned long z = 0; z < zm->Table().EntriesCreated(); ++z) {
        if (z != zone && z != 1) {
            Entry const entry = lookup(z);
            if (entry.HasState(Entry::InUse)) {
                others += regionsOf(entry);
            }
        }
    }
    kovtest::say(others);
    std::string bitmap = "bitmap ";
    for (std::string const& region : allocatedRegions()) {
        bitmap += region + " ";
    }
    kovtest::say(bitmap);
}

}  // namespace

// argv: box. Starts the array with its rebuild passes held, allocates a Mirrored zone, fills it,
// prints "zone N" and the records (sayRecords, the zone's as "old ..."), and stops.
KOV_TEST_HELPER(relayoutPrepare) {
    if (argc < 1 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    LayoutManager::GetInstance()->HoldRebuild();
    ZoneManager* const zm = ZoneManager::GetInstance();
    unsigned long zone = 0;
    {
        IOTracker iot(IOTracker::ReadWrite);
        if (zm->AllocateMirrorZone(zone, iot) != StatusCode::Success) {
            return 3;
        }
        if (iot.commit() != StatusCode::Success) {
            return 9;
        }
    }
    std::vector<uint8_t> bytes(kChunk);
    DataStore store(bytes.data(), kChunk);
    DataWindow window(store, 0, kChunk);
    for (unsigned long o = 0; o < zonepath::zoneBytes(); o += kChunk) {
        fillChunk(bytes, o);
        IOTracker iot(IOTracker::ReadOnly);
        if (zm->WriteData(zone, o, window, iot) != StatusCode::Success) {
            return 4;
        }
    }
    J2Manager::GetInstance()->sync();
    kovtest::say("zone " + std::to_string(zone));
    kovtest::say("region " + std::to_string(zonepath::regionBytes()));
    sayRecords(zone, "old");
    SystemManager::GetInstance()->UnloadDiskPack();
    kovtest::exitChild(0);
}

// argv: box, zone, zone offset. Starts the array, has the data copy at the offset patched (which
// relays the zone out) and runs until killed.
KOV_TEST_HELPER(relayoutAndDie) {
    if (argc < 3 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    {
        IOTracker iot(IOTracker::ReadWrite);
        LayoutManager::GetInstance()->InitiateBackgroundPatch(std::stoul(argv[1]), std::stoul(argv[2]), 0,
                                                              iot);
        (void)iot.commit();  // the request journals nothing: the commit only releases the locks
    }
    kovtest::say("running");
    for (;;) {
        taskDelay(1);
    }
}

// argv: box, zone. Starts the array, holds its rebuild passes (a relayout they began at the load
// stops, zone 1 emptied) and prints what the checks need: "read ok" when every byte of the zone is
// what the fill wrote, and the records (sayRecords, the zone's as "new ...").
KOV_TEST_HELPER(relayoutCheck) {
    if (argc < 2 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    LayoutManager::GetInstance()->HoldRebuild();
    unsigned long const zone = std::stoul(argv[1]);
    ZoneManager* const zm = ZoneManager::GetInstance();
    std::vector<uint8_t> bytes(kChunk), expected(kChunk);
    DataStore store(bytes.data(), kChunk);
    DataWindow window(store, 0, kChunk);
    bool good = true;
    for (unsigned long o = 0; o < zonepath::zoneBytes() && good; o += kChunk) {
        IOTracker iot(IOTracker::ReadOnly);
        fillChunk(expected, o);
        good = zm->ReadData(zone, o, window, iot) == StatusCode::Success && bytes == expected;
    }
    kovtest::say(good ? "read ok" : "read bad");
    sayRecords(zone, "new");
    kovtest::exitChild(0);
}

namespace {

std::set<std::string> wordsAfter(std::string const& text, std::string const& head) {
    std::set<std::string> out;
    size_t const at = text.find("\n" + head + " ");
    if (at == std::string::npos) {
        return out;
    }
    std::istringstream line(
        text.substr(at + head.size() + 2, text.find('\n', at + 1) - at - head.size() - 2));
    for (std::string word; line >> word;) {
        out.insert(word);
    }
    return out;
}

class CrashRelayout : public testing::Test {
  protected:
    void SetUp() override { mBox = kovtest::makeDemoBox(); }
    void TearDown() override { kovtest::removeBox(mBox); }

    int run(std::vector<std::string> args, std::string* output, double seconds = 120) {
        args.insert(args.begin(), {kovtest::selfPath(), "--kov-helper"});
        std::string const out = mBox + "/../child." + std::to_string(mRuns++) + ".out";
        kovtest::Child child;
        EXPECT_TRUE(child.start(args, {}, out));
        int const status = child.wait(seconds);
        *output = "\n" + kovtest::readText(out);
        return status;
    }

    std::string mBox;
    int mRuns = 0;
};

bool exitedOk(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Rounds of: the relayout killed at a random moment, then a start that checks the zone, zone 1 and
// the bitmaps.
TEST_F(CrashRelayout, KilledAtRandomPointsTheZoneStaysWholeInOneLayout) {
    std::string prepared;
    ASSERT_TRUE(exitedOk(run({"relayoutPrepare", mBox}, &prepared))) << prepared;
    size_t const at = prepared.find("\nzone ");
    ASSERT_NE(at, std::string::npos) << prepared;
    std::string const zone = std::to_string(std::stoul(prepared.substr(at + 6)));
    std::set<std::string> old = wordsAfter(prepared, "old");
    std::set<std::string> others = wordsAfter(prepared, "others");
    std::set<std::string> bitmap = wordsAfter(prepared, "bitmap");
    ASSERT_FALSE(old.empty());
    size_t const sized = prepared.find("\nregion ");
    ASSERT_NE(sized, std::string::npos) << prepared;
    unsigned long const regionBytes = std::stoul(prepared.substr(sized + 8));
    std::mt19937 random(20261227);
    for (unsigned round = 1; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string const out = mBox + "/../relayout." + std::to_string(round) + ".out";
        {
            kovtest::Child child;
            ASSERT_TRUE(child.start({kovtest::selfPath(), "--kov-helper", "relayoutAndDie", mBox, zone,
                                     std::to_string((round - 1) * regionBytes)},
                                    {}, out));
            ASSERT_TRUE(kovtest::eventually(
                [&] { return kovtest::readText(out).find("running") != std::string::npos; }, 60))
                << kovtest::readText(out) << kovtest::threadStacks(child.pid());
            ::usleep(useconds_t(random() % 200000));
            child.signal(SIGKILL);
            child.wait(30);
        }
        std::string checked;
        ASSERT_TRUE(exitedOk(run({"relayoutCheck", mBox, zone}, &checked))) << checked;
        EXPECT_NE(checked.find("\nread ok"), std::string::npos) << checked;
        EXPECT_TRUE(wordsAfter(checked, "one").empty()) << "zone 1 is empty";
        std::set<std::string> const now = wordsAfter(checked, "new");
        std::set<std::string> const othersNow = wordsAfter(checked, "others");
        // The bitmaps: the regions outside every zone before (the zone table's, say), and those the
        // records hold now. Any zone may have been relaid out, so the others' old regions are freed
        // like the zone's own.
        std::set<std::string> expected(now.begin(), now.end());
        expected.insert(othersNow.begin(), othersNow.end());
        for (std::string const& region : bitmap) {
            if (old.count(region) == 0 && others.count(region) == 0) {
                expected.insert(region);
            }
        }
        std::set<std::string> const actual = wordsAfter(checked, "bitmap");
        std::vector<std::string> retired;
        for (std::string const& region : actual) {
            if (expected.count(region) == 0) {
                // Retired from the zone's record: one it held, or one it took since.
                EXPECT_TRUE(old.count(region) == 1 || bitmap.count(region) == 0)
                    << region << " was another zone's and stays allocated";
                retired.push_back(region);
            }
        }
        // The patched region stays allocated outside the records; a relayout that gave nothing back
        // would leave a whole layout's worth.
        EXPECT_LE(retired.size(), 1u)
            << testing::PrintToString(retired) << " are allocated but neither used nor retired";
        for (std::string const& region : expected) {
            EXPECT_EQ(actual.count(region), 1u) << region << " is used but free";
        }
        old = now;
        others = othersNow;
        bitmap = actual;
    }
}

}  // namespace
