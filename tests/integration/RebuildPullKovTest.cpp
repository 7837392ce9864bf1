// A disk pulled from a running array under writer tasks: a child process starts the array on a box
// as kovd starts it, writes clusters to a Mirrored and an HStripe4 zone from two tasks and takes a
// disk of both zones out of its slot mid-write. Without an operator the rebuild relays the degraded
// zones out on the three disks left; every answered write then reads back and verifies.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "disk/DiskManager.h"
#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "layout/LayoutManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/CrashBox.h"
#include "support/Helpers.h"
#include "support/PullDisk.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "zone/ZoneManager.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
constexpr unsigned long kCluster = 4096;
constexpr uint32_t kClusters = 256;  // of each zone

// Write `round` of a cluster: its words follow from the zone, the cluster and the round.
std::vector<uint8_t> clusterBytes(uint32_t zone, uint32_t cluster, uint32_t round) {
    std::vector<uint8_t> bytes(kCluster);
    uint32_t x = zone * 2654435761u ^ cluster * 40503u ^ round * 97u;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        x = x * 1103515245u + 12345u;
        std::memcpy(&bytes[i], &x, 4);
    }
    return bytes;
}

StatusCode writeCluster(uint32_t zone, uint32_t cluster, std::vector<uint8_t>& bytes) {
    DataStore store(bytes.data(), kCluster);
    DataWindow window(store, 0, kCluster);
    IOTracker iot(IOTracker::ReadOnly);
    return ZoneManager::GetInstance()->WriteData(zone, cluster * kCluster, window, iot);
}

StatusCode readCluster(uint32_t zone, uint32_t cluster, std::vector<uint8_t>& bytes) {
    DataStore store(bytes.data(), kCluster);
    DataWindow window(store, 0, kCluster);
    IOTracker iot(IOTracker::ReadOnly);
    return ZoneManager::GetInstance()->ReadData(zone, cluster * kCluster, window, iot);
}

Entry lookup(unsigned long zone) {
    Entry entry;
    ExtendingLockObject::SharedLockInstance hold(&ZoneManager::GetInstance()->TableLock());
    if (StatusCode const found = ZoneManager::GetInstance()->Table().LookupZone(zone, entry);
        found != StatusCode::Success) {
        kovtest::say("zone " + std::to_string(zone) + " not found: " + found.Dump());
        kovtest::exitChild(20);
    }
    return entry;
}

// Whether the rebuild is over: neither zone degraded, no missing disk left in the pack.
bool rebuilt(uint32_t const (&zones)[2]) {
    std::vector<unsigned short> missing;
    if (DiskPackManager::GetInstance()->getMissingDiskList(missing) != StatusCode::Success) {
        return false;
    }
    return missing.empty() && !lookup(zones[0]).IsDegraded() && !lookup(zones[1]).IsDegraded() &&
           !LayoutManager::GetInstance()->RelayoutInProgress();
}

}  // namespace

// argv: box. Starts the array, makes the two zones, writes from two tasks, pulls the Mirrored
// zone's first disk ("pulled LD N") once writes were answered, waits for the rebuild, stops the
// writers and prints "acked N", "readback N" (answered writes that read back otherwise), "verify N"
// (written clusters whose redundancy does not verify), "rebuilt 0|1", then takes a second disk
// from under the data path and prints "second pull N" (answered writes that no longer read back).
KOV_TEST_HELPER(pullMidWrite) {
    if (argc < 1 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    ZoneManager* const zm = ZoneManager::GetInstance();
    uint32_t zones[2] = {};
    {
        unsigned long mirrored = 0;
        unsigned long striped = 0;
        IOTracker iot(IOTracker::ReadWrite);
        if (zm->AllocateMirrorZone(mirrored, iot) != StatusCode::Success) {
            return 3;
        }
        uint8_t const threshold = zm->stripingThreshold();
        zm->setStripingThreshold(0);
        StatusCode const created = zm->CreateZone(striped, iot, false, false);
        zm->setStripingThreshold(threshold);
        if (created != StatusCode::Success) {
            return 4;
        }
        if (iot.commit() != StatusCode::Success) {
            return 9;
        }
        zones[0] = uint32_t(mirrored);
        zones[1] = uint32_t(striped);
    }
    kovtest::say("kinds " + std::to_string(unsigned(lookup(zones[0]).GetRedundancy())) + " " +
                 std::to_string(unsigned(lookup(zones[1]).GetRedundancy())));

    std::mutex lock;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> acked;  // (zone, cluster): last answered round
    std::atomic<bool> stop{false};
    std::atomic<unsigned> running{0};
    for (uint32_t w = 0; w < 2; ++w) {
        ++running;
        kovtest::spawnTask("tPullWriter", [&, w] {
            std::mt19937 random(w + 11);
            for (uint32_t round = 1; !stop; ++round) {
                // Writer w owns the clusters c with c % 2 == w: no two writes race for one.
                uint32_t const zone = zones[random() % 2];
                uint32_t const cluster = uint32_t(random() % (kClusters / 2) * 2 + w);
                std::vector<uint8_t> bytes = clusterBytes(zone, cluster, round);
                if (writeCluster(zone, cluster, bytes) == StatusCode::Success) {
                    std::lock_guard<std::mutex> hold(lock);
                    acked[{zone, cluster}] = round;
                }
                taskDelay(0);
            }
            --running;
        });
    }
    auto answered = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return acked.size();
    };
    // The pull lands after the load's own rebuild passes, so the removal's rebuild is the one seen.
    LayoutManager* const lm = LayoutManager::GetInstance();
    if (!kovtest::eventually(
            [&] { return answered() >= 64 && !lm->RebuildRunning() && !lm->RelayoutInProgress(); }, 60)) {
        return 5;
    }
    unsigned short const ld = uint16_t(lookup(zones[0]).LogicalDisk[0]);
    unsigned short slot = 0;
    if (DiskPackManager::GetInstance()->getSlotNum(ld, slot) != StatusCode::Success) {
        return 6;
    }
    kovtest::say("pulled LD " + std::to_string(ld));
    if (DiskManager::GetInstance()->RemoveDisk(slot) != StatusCode::Success) {
        return 7;
    }
    size_t const before = answered();
    kovtest::eventually([&] { return answered() >= before + 64; }, 60);  // writes to the degraded zones
    bool const done = kovtest::eventually([&] { return rebuilt(zones); }, 240);
    stop = true;
    kovtest::eventually([&] { return running == 0; }, 60);

    unsigned mismatched = 0;
    unsigned unverified = 0;
    for (auto const& [key, round] : acked) {
        std::vector<uint8_t> bytes(kCluster);
        if (readCluster(key.first, key.second, bytes) != StatusCode::Success ||
            bytes != clusterBytes(key.first, key.second, round)) {
            ++mismatched;
        }
        IOTracker iot(IOTracker::ReadOnly);
        if (zm->LockAndVerifyRedundancy(key.first, key.second * kCluster, (key.second + 1) * kCluster,
                                        nullptr, iot) != StatusCode::Success) {
            ++unverified;
        }
    }
    // Full redundancy again: with a second disk gone every answered write still reads back.
    std::vector<unsigned short> left;
    if (DiskPackManager::GetInstance()->getAvailableDiskList(left) != StatusCode::Success) {
        return 8;
    }
    unsigned short second = 0;
    unsigned lost = 0;
    if (!left.empty() &&
        DiskPackManager::GetInstance()->getSlotNum(left.front(), second) == StatusCode::Success) {
        kovtest::pullUnderThePack(second);
        for (auto const& [key, round] : acked) {
            std::vector<uint8_t> bytes(kCluster);
            if (readCluster(key.first, key.second, bytes) != StatusCode::Success ||
                bytes != clusterBytes(key.first, key.second, round)) {
                ++lost;
            }
        }
    }
    kovtest::say("acked " + std::to_string(acked.size()));
    kovtest::say("readback " + std::to_string(mismatched));
    kovtest::say("verify " + std::to_string(unverified));
    kovtest::say(std::string("rebuilt ") + (done ? "1" : "0"));
    kovtest::say("second pull " + std::to_string(left.empty() ? ~0u : lost));
    SystemManager::GetInstance()->UnloadDiskPack();
    kovtest::exitChild(0);
}

// argv: box. Starts the array with its rebuild passes held, fills the pack with Mirrored zones,
// writes a cluster to two of them that share a disk and, later, to a third one there whose flush
// is that disk's last, lets the passes run and pulls that disk
// ("pulled LD N zones A B"); then writes B again, waits for the rebuild, says "degraded A B" (0|1
// each) while the three disks left are too full, puts the disk back and says "degraded A B" once
// the rebuild ended, and "readback N" (written clusters that read back otherwise).
KOV_TEST_HELPER(pullTooFull) {
    if (argc < 1 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    LayoutManager* const lm = LayoutManager::GetInstance();
    ZoneManager* const zm = ZoneManager::GetInstance();
    lm->HoldRebuild();
    std::vector<uint32_t> filled;
    for (;;) {
        unsigned long zone = 0;
        IOTracker iot(IOTracker::ReadWrite);
        StatusCode const made = zm->AllocateMirrorZone(zone, iot);
        StatusCode const committed = iot.commit();
        if (made != StatusCode::Success) {
            break;  // the pack is full: the failed allocation had nothing to commit
        }
        if (committed != StatusCode::Success) {
            return 9;
        }
        filled.push_back(uint32_t(zone));
    }
    // Two zones with a copy on one disk: A written before the pull only, B after it too.
    uint32_t a = 0, b = 0;
    unsigned short ld = 0;
    for (size_t i = 0; i < filled.size() && b == 0; ++i) {
        for (size_t j = i + 1; j < filled.size() && b == 0; ++j) {
            Entry const first = lookup(filled[i]);
            Entry const second = lookup(filled[j]);
            for (unsigned short disk : {uint16_t(first.LogicalDisk[0]), uint16_t(first.LogicalDisk[24])}) {
                if (b == 0 && second.UsesDisk(disk)) {
                    a = filled[i];
                    b = filled[j];
                    ld = disk;
                }
            }
        }
    }
    if (b == 0) {
        return 3;
    }
    std::vector<uint8_t> bytesA = clusterBytes(a, 0, 1);
    std::vector<uint8_t> bytesB = clusterBytes(b, 0, 1);
    if (writeCluster(a, 0, bytesA) != StatusCode::Success ||
        writeCluster(b, 0, bytesB) != StatusCode::Success) {
        return 4;
    }
    J2Manager::GetInstance()->sync();
    // A later write to a third zone on the disk, flushed: the disk's last flush follows A's write.
    taskDelay(2 * sysClkRateGet());
    uint32_t c = 0;
    for (uint32_t zone : filled) {
        if (c == 0 && zone != a && zone != b && lookup(zone).UsesDisk(ld)) {
            c = zone;
        }
    }
    std::vector<uint8_t> bytesC = clusterBytes(c, 0, 1);
    if (c == 0 || writeCluster(c, 0, bytesC) != StatusCode::Success) {
        return 7;
    }
    {
        IOTracker iot(IOTracker::ReadWrite);
        unsigned long zone = c;
        StatusCode const flushed = zm->FlushZone(zone, iot);
        if (iot.commitIfDirty() != StatusCode::Success) {
            return 9;
        }
        if (flushed != StatusCode::Success) {
            return 8;
        }
    }
    lm->ReleaseRebuild();
    unsigned short slot = 0;
    if (DiskPackManager::GetInstance()->getSlotNum(ld, slot) != StatusCode::Success) {
        return 5;
    }
    kovtest::say("pulled LD " + std::to_string(ld) + " zones " + std::to_string(a) + " " + std::to_string(b));
    if (DiskManager::GetInstance()->RemoveDisk(slot) != StatusCode::Success) {
        return 10;
    }
    taskDelay(2 * sysClkRateGet());
    bytesB = clusterBytes(b, 0, 2);
    if (writeCluster(b, 0, bytesB) != StatusCode::Success) {
        return 6;
    }
    auto idle = [&] { return !lm->RebuildRunning() && !lm->RelayoutInProgress(); };
    taskDelay(5 * sysClkRateGet());
    kovtest::eventually(idle, 120);
    auto sayDegraded = [&] {
        kovtest::say("degraded " + std::to_string(lookup(a).IsDegraded() ? 1 : 0) + " " +
                     std::to_string(lookup(b).IsDegraded() ? 1 : 0));
    };
    sayDegraded();
    kovtest::say("putting back");
    if (DiskManager::GetInstance()->AddDisk(slot) != StatusCode::Success) {
        return 11;
    }
    kovtest::eventually([&] { return !lookup(a).IsDegraded() && !lookup(b).IsDegraded() && idle(); }, 240);
    sayDegraded();
    unsigned mismatched = 0;
    for (auto& [zone, bytes] : {std::pair{a, &bytesA}, std::pair{b, &bytesB}}) {
        std::vector<uint8_t> back(kCluster);
        IOTracker iot(IOTracker::ReadOnly);
        if (readCluster(zone, 0, back) != StatusCode::Success || back != *bytes ||
            zm->LockAndVerifyRedundancy(zone, 0, kCluster, nullptr, iot) != StatusCode::Success) {
            ++mismatched;
        }
    }
    kovtest::say("readback " + std::to_string(mismatched));
    SystemManager::GetInstance()->UnloadDiskPack();
    kovtest::exitChild(0);
}

namespace {

size_t count(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A demo box per test, and the helper's run on it.
class RebuildPullKov : public testing::Test {
  protected:
    void SetUp() override { mBox = kovtest::makeDemoBox(); }
    void TearDown() override { kovtest::removeBox(mBox); }

    // The helper run to its end on the box: whether it exited 0; its output, from a newline.
    bool run(char const* helper, std::string& printed) {
        std::string const out = mBox + "/../" + helper + ".out";
        kovtest::Child child;
        EXPECT_TRUE(child.start({kovtest::selfPath(), "--kov-helper", helper, mBox}, {}, out));
        int const status = child.wait(400);
        printed = "\n" + kovtest::readText(out);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string mBox;
};

TEST_F(RebuildPullKov, ADiskPulledMidWriteIsRebuiltOnTheThreeLeftAndEveryAnsweredWriteReadsBack) {
    std::string printed;
    ASSERT_TRUE(run("pullMidWrite", printed)) << printed;
    EXPECT_NE(printed.find("\nkinds " + std::to_string(unsigned(Entry::Mirrored)) + " " +
                           std::to_string(unsigned(Entry::HStripe4)) + "\n"),
              std::string::npos)
        << printed;
    size_t const pulled = printed.find("\npulled LD ");
    ASSERT_NE(pulled, std::string::npos) << printed;
    std::string const ld = std::to_string(std::stoul(printed.substr(pulled + 11)));

    size_t const initiated = printed.find("LM: rebuild initiated as logical disk " + ld + " removed");
    // A zone written between the pull and the pack's hearing of it has the regions its disk missed
    // marked unusable: it is relaid out for those.
    size_t const relayout =
        std::min(printed.find(" uses a missing disk"), printed.find(" has one or more unusable Region"));
    size_t const finished = printed.find("LM: Degraded relayout finished");
    // Another task's console line can run through the start line; its place is checked when it
    // came through whole.
    EXPECT_EQ(count(printed, "LM: Relayout initiated as Zone "), 1u) << "once, for the first zone";
    if (initiated != std::string::npos) {
        EXPECT_LT(initiated, relayout) << printed;
    }
    // A call cut short by a restart leaves the rest to the next call, which may find nothing left to
    // repair and so announces no end: the end line is not required, only its place when present.
    EXPECT_LT(relayout, finished);
    EXPECT_NE(printed.find("\nrebuilt 1\n"), std::string::npos) << "no degraded zone, the missing LD deleted";
    EXPECT_NE(printed.find("\nreadback 0\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nverify 0\n"), std::string::npos);
    EXPECT_NE(printed.find("\nsecond pull 0\n"), std::string::npos) << "full redundancy again";
    // The slots are marked rebuilding from the rebuild's start until the last relayout has ended.
    size_t const marked = printed.find("SPMM::Rebuild(): event flag = 0x8000", pulled);
    size_t const cleared = printed.find("SPMM::Rebuild(): event flag = 0x7fff", pulled);
    EXPECT_LT(marked, relayout);
    EXPECT_LT(printed.rfind("Relayout of Zone ", finished), cleared) << printed;
    EXPECT_NE(cleared, std::string::npos);
}

// Disks too full for the three left: the zones stay degraded until the disk is put back; then the
// zone last written before the disk's last flush is fast-resynced, the one written since relaid out.
TEST_F(RebuildPullKov, TooFullToRelayOutTheZonesWaitForTheDiskAndAreThenResyncedOrRelaidOut) {
    std::string printed;
    ASSERT_TRUE(run("pullTooFull", printed)) << printed;
    size_t const pulled = printed.find("\npulled LD ");
    ASSERT_NE(pulled, std::string::npos) << printed;
    unsigned ld = 0, a = 0, b = 0;
    ASSERT_EQ(std::sscanf(printed.c_str() + pulled, "\npulled LD %u zones %u %u", &ld, &a, &b), 3);
    size_t const back = printed.find("\nputting back\n");
    ASSERT_NE(back, std::string::npos) << printed;
    EXPECT_NE(printed.find("\ndegraded 1 1\n"), std::string::npos) << "too full: both wait";
    for (unsigned zone : {a, b}) {
        // Tried on the three left, the relayouts find no room.
        EXPECT_GT(printed.find("Relayout of Zone " + std::to_string(zone) + " complete"), back) << zone;
    }
    EXPECT_NE(printed.find("Zone " + std::to_string(a) + " is degraded - doing fast resync", back),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Zone " + std::to_string(b) + " is degraded - doing relayout", back),
              std::string::npos);
    EXPECT_NE(printed.find(" Zones were repaired using fast resync", back), std::string::npos);
    EXPECT_NE(printed.find("\ndegraded 0 0\n", back), std::string::npos);
    EXPECT_NE(printed.find("\nreadback 0\n"), std::string::npos);
}

}  // namespace
