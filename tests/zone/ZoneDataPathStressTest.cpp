// The zone data path under concurrent writers: a disk pulled part-way through writes to a Mirrored,
// an HStripe3 and an HStripe4 zone loses nothing that was answered Success, and writers to
// different columns of the same lines keep every line's parity.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "support/PullDisk.h"
#include "support/ZoneDataPathFixture.h"

namespace {

using namespace zonedata;

// Unit of the shadow bookkeeping: writes start and end on multiples of it, so a cluster is either
// wholly covered by a write or untouched by it.
constexpr unsigned long kCluster = 4096;
constexpr unsigned kTasks = 4;

class ZoneDataPathStress : public ZoneDataPathTest {};

// Each task owns 2R of every zone around a region boundary of every kind (3R and 4R of its
// quarter), writes runs of 1 to 64 clusters there and keeps what was answered Success.
struct Owned {
    unsigned long base;
    std::vector<uint8_t> shadow;
    // False until a first Success, and false again after a failed write, because such a write may
    // have reached the disks in part; a later Success over the cluster makes it comparable again.
    std::vector<bool> known;  // per cluster: the shadow holds what the zone must hold
};

TEST_F(ZoneDataPathStress, ADiskPulledMidWriteLosesNoWriteAnsweredSuccess) {
    unsigned long const zones[] = {build(Entry::Mirrored), build(Entry::HStripe3), build(Entry::HStripe4)};
    unsigned long const span = 2 * R;
    std::vector<std::vector<Owned>> owned(kTasks);
    for (unsigned t = 0; t < kTasks; ++t) {
        for (unsigned z = 0; z < 3; ++z) {
            // Task 0 gets 5R/2 to 9R/2, task 1 gets 17R/2 to 21R/2. The stride of 6R is a multiple
            // of both 2R and 3R, where HStripe3 and HStripe4 change regions, so the stretches meet
            // those boundaries alike and never overlap.
            owned[t].push_back(
                {t * 6 * R + 5 * R / 2, std::vector<uint8_t>(span), std::vector<bool>(span / kCluster)});
        }
    }
    std::atomic<unsigned> writes{0};
    std::atomic<unsigned> finished{0};
    std::atomic<unsigned> failed{0};
    constexpr unsigned kWritesPerTask = 60;
    for (unsigned t = 0; t < kTasks; ++t) {
        kovtest::spawnTask("tZoneWriter", [&, t] {
            std::mt19937 random(t + 1);
            for (unsigned i = 0; i < kWritesPerTask; ++i) {
                unsigned const z = random() % 3;
                // No lock is needed: a task touches its own row of owned alone, and the main
                // thread looks at the rows after all tasks have counted themselves finished.
                Owned& mine = owned[t][z];
                unsigned long const clusters = 1 + random() % 64;
                // The start is drawn so that the run ends inside the span; with 64 clusters the
                // last possible start is 64 clusters before its end.
                unsigned long const first = random() % (span / kCluster - clusters + 1);
                std::vector<uint8_t> data = pattern(clusters * kCluster, random());
                StatusCode const status = write(zones[z], mine.base + first * kCluster, data);
                for (unsigned long c = 0; c < clusters; ++c) {
                    mine.known[first + c] = status == StatusCode::Success;
                }
                if (status == StatusCode::Success) {
                    std::memcpy(mine.shadow.data() + first * kCluster, data.data(), data.size());
                } else {
                    ++failed;
                }
                ++writes;
            }
            ++finished;
        });
    }
    // The disk goes after 80 of the 240 writes have been answered, so the tasks have written with
    // all disks present and still have many writes to do without it.
    ASSERT_TRUE(kovtest::eventually([&] { return writes.load() >= kTasks * kWritesPerTask / 3; }, 120));
    ASSERT_TRUE(sataRemove(1));
    kovtest::pullUnderThePack(1);
    ASSERT_TRUE(kovtest::eventually([&] { return finished.load() == kTasks; }, 300));
    EXPECT_EQ(failed.load(), 0u) << "one disk lost is within every kind's tolerance";

    for (unsigned t = 0; t < kTasks; ++t) {
        for (unsigned z = 0; z < 3; ++z) {
            Owned const& mine = owned[t][z];
            std::vector<uint8_t> back(span);
            ASSERT_EQ(read(zones[z], mine.base, back), StatusCode::Success) << z;
            // Clusters that were never written, or whose last write failed, are skipped, since the
            // test has no claim about their content.
            for (unsigned long c = 0; c < span / kCluster; ++c) {
                if (mine.known[c]) {
                    ASSERT_EQ(
                        std::memcmp(back.data() + c * kCluster, mine.shadow.data() + c * kCluster, kCluster),
                        0)
                        << "zone kind " << z << " task " << t << " cluster " << c;
                }
            }
        }
    }
}

TEST_F(ZoneDataPathStress, WritersToDifferentColumnsOfTheSameLinesKeepEveryLinesParity) {
    unsigned long const zone = build(Entry::HStripe3);
    constexpr unsigned long kLines = 64;
    std::atomic<unsigned> finished{0};
    for (unsigned column = 0; column < 2; ++column) {
        kovtest::spawnTask("tColumnWriter", [&, column] {
            std::mt19937 random(column + 7);
            for (unsigned i = 0; i < 200; ++i) {
                unsigned long const line = random() % kLines;
                std::vector<uint8_t> chunk = pattern(kCluster, random());
                // Each write covers 4096 bytes of an 8192-byte line, so the parity depends on the
                // other column too. If both writers computed it from old data at once, the later
                // parity would miss one of the two new chunks.
                EXPECT_EQ(write(zone, line * 8192 + column * kCluster, chunk), StatusCode::Success);
            }
            ++finished;
        });
    }
    ASSERT_TRUE(kovtest::eventually([&] { return finished.load() == 2; }, 300));
    Entry const entry = record(zone);
    auto region = [&](unsigned s) {
        return onDisk(uint16_t(entry.LogicalDisk[s]), uint32_t(entry.Region[s]), 0, kLines * kCluster);
    };
    // Slots 0 and 12 hold the two data columns and slot 24 the parity. Line n lies at n * 4096 in
    // each of them, so equal indexes belong to the same line.
    std::vector<uint8_t> const zero = region(0), one = region(12), parity = region(24);
    for (unsigned long i = 0; i < zero.size(); ++i) {
        ASSERT_EQ(uint8_t(zero[i] ^ one[i]), parity[i]) << "line " << i / kCluster;
    }
}

}  // namespace
