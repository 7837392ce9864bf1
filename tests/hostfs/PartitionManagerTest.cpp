#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>

#include "HostTables.h"
#include "hostfs/PartitionManager.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "util/ConsoleCommand.h"
#include "util/DrivePackInfo.h"

using hosttables::MakeApmEntry;
using hosttables::MakeMpt;
using hosttables::MakeMptRecord;
using hosttables::RunCommand;
using hosttables::Sector;
using hosttables::ViewOf;
using testing::HasSubstr;

class PartitionManagerTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        ASSERT_EQ(pm.LoadDiskPack(), StatusCode::Success);
    }
    void TearDown() override {
        EXPECT_EQ(pm.LoadDiskPack(), StatusCode::Success);
        hosttables::ClearHighestLba();
        BoxTest::TearDown();
    }

    PartitionManager& pm = PartitionManager::GetInstance();
};

TEST_F(PartitionManagerTest, ALoadHoldsOneEmptyEntryPerLunWhateverItHeldBefore) {
    pm.AddMpt(3, MakeMpt({MakeMptRecord(0x07, 63, 100)}));
    pm.AddPriMptRecord(3, 0, MakeMptRecord(0x07, 63, 100));
    pm.AddGpt(15, GptHeader());
    EXPECT_EQ(pm.GetNumPartitions(), 129u);
    ASSERT_EQ(pm.LoadDiskPack(), StatusCode::Success);
    for (unsigned long lun = 0; lun < 16; ++lun) {
        EXPECT_EQ(pm.GetPartitionScheme(lun), PartitionScheme_NoScheme) << lun;
        EXPECT_EQ(pm.GetNumPartitions(lun), 0u) << lun;
        EXPECT_FALSE(pm.IsPartitionPresent(lun, 0));
        EXPECT_EQ(pm.GetFirstBlockOfPartition(lun, 0), 0u);
        EXPECT_EQ(pm.GetNumBlocksInPartition(lun, 0), 0u);
        EXPECT_FALSE(pm.IsApmRecordPresent(lun, 0));
    }
    EXPECT_EQ(pm.GetNumPartitions(), 0u);
    EXPECT_EQ(pm.GetPartitionScheme(16), PartitionScheme_NoScheme) << "past the store: neutral";
    pm.AddApm(15, 0, MakeApmEntry("Apple_partition_map", 0, 2, 1, 63));
    EXPECT_EQ(pm.GetPartitionScheme(15), PartitionScheme_Apm);
    EXPECT_DEATH(pm.AddMpt(16, Mpt()), "") << "16 entries, no more";
}

TEST_F(PartitionManagerTest, ThePartitionsCommandListsEveryTable) {
    std::string const empty = RunCommand("partitions");
    EXPECT_THAT(empty, HasSubstr("showing all partition tables\nhost partition data\n"
                                 "total number of partitions known 0\ndone\n"));

    pm.AddMpt(2, MakeMpt({MakeMptRecord(0x07, 63, 100)}));
    pm.AddPriMptRecord(2, 0, MakeMptRecord(0x07, 63, 100));
    pm.AddApm(5, 0, MakeApmEntry("Apple_partition_map", 0, 2, 1, 63));
    std::ostringstream out;
    out << std::hex;
    DisplayPartitions(out);
    out << 255;
    std::string const text = out.str();
    EXPECT_THAT(text, HasSubstr("total number of partitions known 3\nlun 2\npartition scheme is MBR"));
    EXPECT_THAT(text, HasSubstr("lun 5\npartition scheme is APM"));
    EXPECT_THAT(text, testing::EndsWith("done\nff"));
}

TEST_F(PartitionManagerTest, MbrTablesNumberTheirPartitionsAcrossTheChain) {
    pm.AddMpt(0, MakeMpt({MakeMptRecord(0x07, 63, 900), MakeMptRecord(0x05, 1000, 20000),
                          MakeMptRecord(0x83, 30000, 500)}));
    pm.AddPriMptRecord(0, 0, MakeMptRecord(0x07, 63, 900));
    pm.AddPriMptRecord(0, 1, MakeMptRecord(0x05, 1000, 20000));
    pm.AddPriMptRecord(0, 2, MakeMptRecord(0x83, 30000, 500));
    EXPECT_EQ(pm.GetPartitionNumFromMptPri(0, 2), 2u) << "without extended boot records";
    pm.AddLogMpt(0, MakeMpt({MakeMptRecord(0x83, 63, 100), MakeMptRecord(0x05, 5000, 1000)}), 0);
    pm.AddLogMpt(0, MakeMpt({MakeMptRecord(0x83, 63, 100), MakeMptRecord(0x05, 8000, 1000)}), 1);
    pm.AddLogMpt(0, MakeMpt({MakeMptRecord(0x0B, 63, 100)}), 2);
    EXPECT_EQ(pm.GetNumPartitions(0), 5u);
    EXPECT_EQ(pm.GetPartitionNumFromMptPri(0, 0), 0u);
    EXPECT_EQ(pm.GetPartitionNumFromMptPri(0, 1), 1u);
    EXPECT_EQ(pm.GetPartitionNumFromMptPri(0, 2), 4u);
    EXPECT_EQ(pm.GetNumOfFirstLogPartition(0), 1u);
    EXPECT_EQ(pm.GetNumLogMpts(0), 3u);
    EXPECT_TRUE(pm.IsLogMptPresent(0, 2));
    EXPECT_FALSE(pm.IsLogMptPresent(0, 3));
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 3), 1000u + 8000 + 63);
    EXPECT_EQ(pm.GetFirstBlockOfExtendedPartition(0), 1000u);
    EXPECT_EQ(pm.GetFirstBlockOfMptPriPartition(0, 2), 30000u);
    EXPECT_TRUE(pm.IsMptPriPartitionPresent(0, 2));
    EXPECT_FALSE(pm.IsMptPriPartitionPresent(0, 3));
    EXPECT_EQ(pm.GetNumMptPriPartitions(0), 3u);
    EXPECT_TRUE(pm.GetLogMpt(0, 2).GetMptRecord(0) == MakeMptRecord(0x0B, 63, 100));

    // A new master table changes neither the count nor any number.
    Mpt const changed = MakeMpt({MakeMptRecord(0x0B, 63, 900)});
    pm.UpdateMpt(0, changed);
    EXPECT_TRUE(pm.GetMpt(0) == changed);
    EXPECT_EQ(pm.GetNumPartitions(0), 5u);
    pm.UpdatePriMptRecord(0, 0, MakeMptRecord(0x0B, 63, 900));
    EXPECT_TRUE(pm.GetPriMptRecord(0, 0) == MakeMptRecord(0x0B, 63, 900));
    pm.UpdateLogMpt(0, MakeMpt({MakeMptRecord(0x07, 63, 100)}), 2);
    pm.RemoveLogMpt(0, 2);
    EXPECT_EQ(pm.GetNumPartitions(0), 4u);
    pm.RemovePriMptRecord(0, 1);
    EXPECT_EQ(pm.GetNumLogMpts(0), 0u) << "the chain goes with the extended entry";

    // A fresh table after a removal starts with a zero previous table.
    pm.RemoveMpt(0);
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    pm.AddMpt(0, MakeMpt({}));
    EXPECT_TRUE(pm.GetMpt(0) == Mpt());
    EXPECT_EQ(pm.GetNumPartitions(0), 0u);
}

TEST_F(PartitionManagerTest, GptAndApmTablesForwardToTheirSlots) {
    GptRecord const a(GptRecord::CommonDataGuid, 100, 199, nullptr);
    GptRecord const b(GptRecord::HfsPlusGuid, 200, 299, nullptr);
    pm.AddGpt(1, a);
    EXPECT_EQ(pm.GetNumPartitions(1), 128u);
    EXPECT_EQ(pm.GetNumBlocksInGpt(1), 32u);
    EXPECT_TRUE(pm.GetGptRecord(1, 0) == a);
    pm.AddGptRecord(1, 0, b);
    EXPECT_TRUE(pm.GetGptRecord(1, 1) == a);
    pm.UpdateGptRecord(1, 1, b);
    pm.RemoveGptRecord(1, 0, true);
    EXPECT_FALSE(pm.IsPartitionPresent(1, 0));
    EXPECT_EQ(pm.GetNumBlocksInPartition(1, 1), 100u);
    pm.UpdateGptHeader(1, GptHeader(1000, nullptr, 0));
    EXPECT_FALSE(pm.IsApmRecordPresent(1, 500)) << "no check of the number on a GPT";
    pm.RemoveGpt(1);
    pm.AddGpt(1, GptHeader(1000, nullptr, 0));
    EXPECT_EQ(pm.GetNumPartitions(), 128u);

    pm.AddApm(4, 0, MakeApmEntry("Apple_partition_map", 0, 3, 1, 63));
    pm.AddApmRecord(4, 1, MakeApmEntry("Apple_HFS", 0x7F, 3, 64, 1000));
    EXPECT_EQ(pm.GetNumPartitions(4), 3u);
    EXPECT_EQ(pm.GetNumBlocksInApm(4), 63u);
    EXPECT_TRUE(pm.IsApmRecordPresent(4, 1));
    EXPECT_TRUE(pm.IsPartitionPresent(4, 1));
    EXPECT_TRUE(pm.GetApmRecord(4, 1).HasHfsFormat());
    pm.RemoveApmRecord(4, 0);
    EXPECT_TRUE(pm.GetApmRecord(4, 0).HasHfsFormat());
    pm.RemoveApm(4);
    EXPECT_EQ(pm.GetNumPartitions(), 128u);
}

TEST_F(PartitionManagerTest, NoAnswerReachesPastTheLunsHighestLba) {
    hosttables::SetHighestLba(99999);
    pm.AddGpt(0, GptRecord(GptRecord::CommonDataGuid, 90000, 200000, nullptr));
    pm.AddGptRecord(0, 1, GptRecord(GptRecord::CommonDataGuid, 100000, 100010, nullptr));
    pm.AddGptRecord(0, 2, GptRecord(GptRecord::CommonDataGuid, 0, ~0ull, nullptr));
    pm.AddGptRecord(0, 3, GptRecord(GptRecord::CommonDataGuid, 99999, 99999, nullptr));
    pm.AddMpt(
        1, MakeMpt({MakeMptRecord(0x07, 0xFFFFFFFFu, 0xFFFFFFFFu), MakeMptRecord(0x83, 50000, 0xFFFFFFFFu)}));
    pm.AddPriMptRecord(1, 0, MakeMptRecord(0x07, 0xFFFFFFFFu, 0xFFFFFFFFu));
    pm.AddPriMptRecord(1, 1, MakeMptRecord(0x83, 50000, 0xFFFFFFFFu));
    pm.AddApm(2, 0, MakeApmEntry("Apple_HFS", 3, 1, 0xFFFFFFFFu, 10));
    struct Case {
        unsigned long lun;
        unsigned partition;
        bool present;
        uint64_t first, count;
    } const cases[] = {
        {0, 0, true, 90000, 10000}, {0, 1, false, 0, 0}, {0, 2, true, 0, 100000},
        {0, 3, true, 99999, 1},     {1, 0, false, 0, 0}, {1, 1, true, 50000, 50000},
        {2, 0, false, 0, 0},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(pm.IsPartitionPresent(c.lun, c.partition), c.present) << c.lun << "/" << c.partition;
        EXPECT_EQ(pm.GetFirstBlockOfPartition(c.lun, c.partition), c.first) << c.lun << "/" << c.partition;
        EXPECT_EQ(pm.GetNumBlocksInPartition(c.lun, c.partition), c.count) << c.lun << "/" << c.partition;
    }
}

TEST_F(PartitionManagerTest, QueriesOnOtherTasksNeverSeeATableBeingReplaced) {
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    TASK_ID const reader = kovtest::spawnTask("tPMReader", [&] {
        while (!stop.load()) {
            for (unsigned long lun = 0; lun < 2; ++lun) {
                unsigned const count = pm.GetNumPartitions(lun);
                for (unsigned p = 0; p < std::min(count, 4u); ++p) {
                    pm.IsPartitionPresent(lun, p);
                    pm.GetFirstBlockOfPartition(lun, p);
                    pm.GetNumBlocksInPartition(lun, p);
                }
            }
            std::ostringstream out;
            pm.Dump(out);
            reads.fetch_add(1);
        }
    });
    ASSERT_TRUE(kovtest::eventually([&] { return reads.load() > 0; }));
    GptRecord const entry(GptRecord::CommonDataGuid, 100, 199, nullptr);
    for (int round = 0; round < 300; ++round) {
        pm.AddGpt(0, entry);
        pm.AddMpt(1, MakeMpt({MakeMptRecord(0x07, 63, 100)}));
        pm.AddPriMptRecord(1, 0, MakeMptRecord(0x07, 63, 100));
        pm.RemoveGpt(0);
        pm.RemoveMpt(1);
        pm.AddApm(0, 0, MakeApmEntry("Apple_partition_map", 0, 4, 1, 63));
        pm.RemoveApm(0);
    }
    int const seen = reads.load();
    ASSERT_TRUE(kovtest::eventually([&] { return reads.load() > seen; })) << "the reader still runs";
    stop = true;
    ASSERT_TRUE(kovtest::eventually([&] { return taskIdVerify(reader) != OK; }));
}

TEST_F(PartitionManagerTest, CallerErrorsAreFatal) {
    pm.AddMpt(0, Mpt());
    pm.AddGpt(1, GptHeader());
    EXPECT_DEATH(pm.AddGpt(0, GptHeader()), "") << "a table is there";
    EXPECT_DEATH(pm.AddApm(1, 0, MakeApmEntry("Apple_HFS", 3, 1, 1, 1)), "");
    EXPECT_DEATH(pm.GetMpt(1), "") << "another scheme";
    EXPECT_DEATH(pm.GetGptRecord(0, 0), "");
    EXPECT_DEATH(pm.RemoveApm(2), "") << "no table";
    EXPECT_DEATH(pm.UpdateMpt(2, Mpt()), "");
    EXPECT_DEATH(pm.GetPriMptRecord(0, 0), "") << "no entry";
    EXPECT_DEATH(pm.RemoveMpt(16), "") << "past the store";
}
