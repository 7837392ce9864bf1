// Redundancy across crashes: a child process starts the array on a box as kovd starts it and writes
// whole clusters at random to a Mirrored and a striped zone until it is killed (SIGKILL); the next
// start finds every answered write (the one in flight old or new, sector by sector: the kill can
// stop the image write between pages), and verifying each written cluster answers Success or
// repairs what the kill left stale, after which a second pass answers Success everywhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "layout/LayoutManager.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/CrashBox.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "zone/ZoneManager.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
constexpr unsigned long kCluster = 4096;
constexpr unsigned long kClusters = 192;  // of each zone: enough lines, and overwrites

// A cluster of write `round`: its first words name the zone, the cluster and the round, the rest
// follows from them, so a read tells which write it holds.
void fill(std::vector<uint8_t>& bytes, uint32_t zone, uint32_t cluster, uint32_t round) {
    uint32_t x = zone * 2654435761u ^ cluster * 40503u ^ round * 97u;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t const word = i == 0   ? zone
                              : i == 4 ? cluster
                              : i == 8 ? round
                                       : (x = x * 1103515245u + 12345u);
        std::memcpy(&bytes[i], &word, 4);
    }
}

// The round a cluster holds: 0 when never written, ~0u when it is no write's.
uint32_t roundIn(std::vector<uint8_t> const& bytes, uint32_t zone, uint32_t cluster) {
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) {
        return 0;
    }
    uint32_t round = 0;
    std::memcpy(&round, &bytes[8], 4);
    std::vector<uint8_t> expected(bytes.size());
    fill(expected, zone, cluster, round);
    return expected == bytes ? round : ~0u;
}

std::string hex(std::vector<uint8_t> const& bytes) {
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// Whether each 512-byte sector of a cluster (as hex) holds that sector of one of `rounds`; the
// rounds found go to `held`.
bool sectorsHeldBy(std::string const& hexBytes, uint32_t zone, uint32_t cluster,
                   std::set<uint32_t> const& rounds, std::set<uint32_t>& held) {
    if (hexBytes.size() != 2 * kCluster) {
        return false;
    }
    std::vector<uint8_t> bytes(kCluster);
    for (size_t i = 0; i < kCluster; ++i) {
        bytes[i] = uint8_t(std::stoul(hexBytes.substr(2 * i, 2), nullptr, 16));
    }
    std::vector<uint8_t> expected(kCluster);
    for (size_t at = 0; at < kCluster; at += 512) {
        bool found = false;
        for (uint32_t round : rounds) {
            if (round == 0) {
                std::fill(expected.begin(), expected.end(), 0);
            } else {
                fill(expected, zone, cluster, round);
            }
            if (std::equal(&bytes[at], &bytes[at] + 512, &expected[at])) {
                held.insert(round);
                found = true;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

}  // namespace

// argv: box. Starts the array, makes a Mirrored zone and a striped one, prints "zones A B" and the
// kinds, and stops.
KOV_TEST_HELPER(redundancyPrepare) {
    if (argc < 1 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    ZoneManager* const zm = ZoneManager::GetInstance();
    unsigned long mirrored = 0;
    unsigned long striped = 0;
    IOTracker iot(IOTracker::ReadWrite);
    if (zm->AllocateMirrorZone(mirrored, iot) != StatusCode::Success) {
        return 3;
    }
    zm->setStripingThreshold(0);
    if (zm->CreateZone(striped, iot, false, false) != StatusCode::Success) {
        return 4;
    }
    if (iot.commit() != StatusCode::Success) {
        return 9;
    }
    Entry a;
    Entry b;
    if (zm->Table().LookupZone(mirrored, a) != StatusCode::Success ||
        zm->Table().LookupZone(striped, b) != StatusCode::Success) {
        return 5;
    }
    kovtest::say("zones " + std::to_string(mirrored) + " " + std::to_string(striped) + " kinds " +
                 std::to_string(unsigned(a.GetRedundancy())) + " " +
                 std::to_string(unsigned(b.GetRedundancy())));
    SystemManager::GetInstance()->UnloadDiskPack();
    kovtest::exitChild(0);
}

// argv: box, zone A, zone B, first round. Writes clusters at random, saying "try Z C R" before and
// "ack Z C R" after each answered write, until killed.
KOV_TEST_HELPER(redundancyWriteAndDie) {
    if (argc < 4 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    uint32_t const zones[2] = {uint32_t(std::stoul(argv[1])), uint32_t(std::stoul(argv[2]))};
    uint32_t round = uint32_t(std::stoul(argv[3]));
    std::mt19937 random(round);
    std::vector<uint8_t> bytes(kCluster);
    DataStore store(bytes.data(), kCluster);
    DataWindow window(store, 0, kCluster);
    kovtest::say("running");
    for (;; ++round) {
        uint32_t const zone = zones[random() % 2];
        uint32_t const cluster = uint32_t(random() % kClusters);
        fill(bytes, zone, cluster, round);
        std::string const which =
            std::to_string(zone) + " " + std::to_string(cluster) + " " + std::to_string(round);
        kovtest::say("try " + which);
        IOTracker iot(IOTracker::ReadOnly);
        if (ZoneManager::GetInstance()->WriteData(zone, cluster * kCluster, window, iot) ==
            StatusCode::Success) {
            kovtest::say("ack " + which);
        }
    }
}

// argv: box, zone A, zone B. Prints "held Z C R S" for every cluster (its round, 0 never written,
// 4294967295 no one write's, then the read's status and for no one write's the bytes), then "verify N M": the
// clusters whose first and second verification failed.
KOV_TEST_HELPER(redundancyCheck) {
    if (argc < 3 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    // The start's own relayouts wait, so the zones read and verified keep the layout they were
    // killed in; the writers' starts still run them.
    LayoutManager::GetInstance()->HoldRebuild();
    ZoneManager* const zm = ZoneManager::GetInstance();
    std::vector<uint8_t> bytes(kCluster);
    DataStore store(bytes.data(), kCluster);
    DataWindow window(store, 0, kCluster);
    unsigned failed[2] = {};
    for (int a = 1; a <= 2; ++a) {
        uint32_t const zone = uint32_t(std::stoul(argv[a]));
        for (uint32_t cluster = 0; cluster < kClusters; ++cluster) {
            IOTracker read(IOTracker::ReadOnly);
            std::fill(bytes.begin(), bytes.end(), 0xEE);
            StatusCode const status = zm->ReadData(zone, cluster * kCluster, window, read);
            uint32_t const round = status == StatusCode::Success ? roundIn(bytes, zone, cluster) : ~0u;
            kovtest::say("held " + std::to_string(zone) + " " + std::to_string(cluster) + " " +
                         std::to_string(round) + " " + status.Dump() +
                         (status == StatusCode::Success && round == ~0u ? " " + hex(bytes) : ""));
            for (unsigned pass = 0; pass < 2; ++pass) {
                IOTracker iot(IOTracker::ReadOnly);
                if (zm->LockAndVerifyRedundancy(zone, cluster * kCluster, (cluster + 1) * kCluster, nullptr,
                                                iot) != StatusCode::Success) {
                    ++failed[pass];
                }
            }
        }
    }
    kovtest::say("verify " + std::to_string(failed[0]) + " " + std::to_string(failed[1]));
    SystemManager::GetInstance()->UnloadDiskPack();
    kovtest::exitChild(0);
}

namespace {

class CrashZoneRedundancy : public testing::Test {
  protected:
    void SetUp() override { mBox = kovtest::makeDemoBox(); }
    void TearDown() override { kovtest::removeBox(mBox); }

    std::string run(std::vector<std::string> args, int& status) {
        args.insert(args.begin(), {kovtest::selfPath(), "--kov-helper"});
        std::string const out = mBox + "/../child." + std::to_string(mRuns++) + ".out";
        kovtest::Child child;
        EXPECT_TRUE(child.start(args, {}, out));
        status = child.wait(300);
        return "\n" + kovtest::readText(out);
    }

    std::string mBox;
    int mRuns = 0;
};

TEST_F(CrashZoneRedundancy, KilledWritersLeaveEveryAnsweredClusterAndRedundancyThatVerifies) {
    int status = 0;
    std::string const prepared = run({"redundancyPrepare", mBox}, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << prepared;
    unsigned long a = 0, b = 0;
    unsigned ka = 0, kb = 0;
    size_t const at = prepared.find("\nzones ");
    ASSERT_NE(at, std::string::npos) << prepared;
    ASSERT_EQ(std::sscanf(prepared.c_str() + at, "\nzones %lu %lu kinds %u %u", &a, &b, &ka, &kb), 4)
        << prepared;
    EXPECT_EQ(ka, unsigned(Entry::Mirrored));
    EXPECT_EQ(kb, unsigned(Entry::HStripe4)) << "four disks and no striping threshold";

    // What each cluster may hold: the rounds of its last answered write and of any write in flight
    // after it.
    std::map<std::pair<unsigned long, unsigned>, std::set<uint32_t>> allowed;
    std::mt19937 random(20261227);
    for (unsigned kill = 1; kill <= 4; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        std::string const out = mBox + "/../writer." + std::to_string(kill) + ".out";
        {
            kovtest::Child child;
            ASSERT_TRUE(child.start({kovtest::selfPath(), "--kov-helper", "redundancyWriteAndDie", mBox,
                                     std::to_string(a), std::to_string(b), std::to_string(kill * 1000000)},
                                    {}, out));
            ASSERT_TRUE(kovtest::eventually(
                [&] { return kovtest::readText(out).find("\nack ") != std::string::npos; }, 60))
                << kovtest::readText(out);
            ::usleep(useconds_t(50000 + random() % 300000));
            child.signal(SIGKILL);
            child.wait(30);
        }
        std::istringstream lines(kovtest::readText(out));
        for (std::string line; std::getline(lines, line);) {
            char word[4] = {};
            unsigned long zone = 0;
            unsigned cluster = 0;
            uint32_t round = 0;
            if (std::sscanf(line.c_str(), "%3s %lu %u %u", word, &zone, &cluster, &round) != 4 ||
                (std::strcmp(word, "try") != 0 && std::strcmp(word, "ack") != 0)) {
                continue;
            }
            std::set<uint32_t>& rounds =
                allowed.try_emplace({zone, cluster}, std::set<uint32_t>{0}).first->second;
            if (std::strcmp(word, "ack") == 0) {
                rounds = {round};  // answered: nothing older may be read
            } else {
                rounds.insert(round);  // in flight: old or new
            }
        }

        std::string const checked =
            run({"redundancyCheck", mBox, std::to_string(a), std::to_string(b)}, status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << checked;
        std::istringstream report(checked);
        unsigned clusters = 0;
        bool verified = false;
        for (std::string line; std::getline(report, line);) {
            // Another task's trace may have begun the line: the check's own words are one write.
            for (char const* word : {"verify ", "held "}) {
                if (size_t const start = line.find(word); start != std::string::npos) {
                    line.erase(0, start);
                }
            }
            unsigned first = 0, second = 0;
            if (std::sscanf(line.c_str(), "verify %u %u", &first, &second) == 2) {
                verified = true;
                EXPECT_EQ(second, 0u) << "the first pass repaired what the kill left stale (" << first << ")";
                continue;
            }
            unsigned long zone = 0;
            unsigned cluster = 0;
            uint32_t round = 0;
            if (std::sscanf(line.c_str(), "held %lu %u %u", &zone, &cluster, &round) != 3) {
                continue;
            }
            ++clusters;
            auto const found = allowed.find({zone, cluster});
            std::set<uint32_t> const rounds = found == allowed.end() ? std::set<uint32_t>{0} : found->second;
            std::set<uint32_t> held{round};
            if (rounds.count(round) == 0) {
                // A write in flight may have reached some sectors only.
                held.clear();
                EXPECT_TRUE(rounds.size() > 1 && sectorsHeldBy(line.substr(line.rfind(' ') + 1),
                                                               uint32_t(zone), cluster, rounds, held))
                    << "zone " << zone << " cluster " << cluster << " holds round " << round << ", allowed "
                    << testing::PrintToString(rounds) << " (" << line.substr(0, 80) << ")";
            }
            if (found != allowed.end()) {
                found->second = held;  // what it holds now is what the next start must find
            }
        }
        EXPECT_TRUE(verified) << checked;
        EXPECT_EQ(clusters, 2 * kClusters) << checked;
    }
}

}  // namespace
