// The cluster scavenger on a loaded demo pack of four sparse 1 GiB disks: the CAT's table loaded,
// a deallocated-space table for LUN 0, and the scavenger's task held in its wait for work, so that
// the tests run the passes on their own task and look at what each one did. Helpers map host LBAs to clusters
// as host writes would, and give LUN 0 a partition with a volume whose bitmap the tests write.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterScavengerTraces.h"
#include "host/LuAccessor.h"
#include "hostfs/BitmapBlockParser.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionManager.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "snoop/AbubContainer.h"
#include "snoop/AllocBlockUpdatesBitmap.h"
#include "snoop/Cabub.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/ScavengerTicker.h"
#include "support/CATByHand.h"
#include "support/ClusterManagerFixture.h"
#include "support/Helpers.h"

namespace scavtest {

// A bitmap volume (NTFS's bit order) with the geometry the test gives.
class TestVolume : public FilesystemManager::VolParserBase {
  public:
    TestVolume(NtfsBitmapBlockParser& parser, unsigned long blocksPerUnit)
        : VolParserBase(&parser), mBlocksPerUnit(blocksPerUnit) {}
    unsigned long long GetFirstCluster(unsigned long long firstLba) const override { return firstLba; }
    unsigned long GetNumBlocksInCluster() const override { return mBlocksPerUnit; }
    FilesystemManager::FsFormat GetFsFormat() const override { return FilesystemManager::FsFormat_Ntfs; }
    AllocBlockParser* GetAllocBlockParser(unsigned long long firstClusterLba, VolumeUpdateBitmap const& abub,
                                          unsigned long blocksPerCluster) const override {
        auto* parser = static_cast<NtfsBitmapBlockParser*>(mAllocBlockParser);
        parser->SetParamsForLbaCalculation(
            firstClusterLba, static_cast<Cabub const&>(abub).GetBlock2BitMapping(), blocksPerCluster);
        return parser;
    }
    void Dump(std::ostream& out) const override { out << "test volume\n"; }
    bool IsIdentical(VolParserBase const&) const override { return false; }

  private:
    unsigned long mBlocksPerUnit;
};

class ScavengerPack : public cmtest::ClusterManagerTest {
  protected:
    // Partition 0 of LUN 0 and its bitmap block.
    static constexpr uint64_t kPartitionStart = 2048;
    static constexpr uint64_t kPartitionBlocks = 65536;
    static constexpr uint64_t kBitmapLba = kPartitionStart + 100;

    void SetUp() override {
        ClusterManagerTest::SetUp();
        ASSERT_TRUE(table().IsLoaded());
        // The load is done with the start-up's host-data cache; the passes here read and write the
        // host's blocks in the LUN accessor's own store, as the tests' volumes are written (a test
        // that needs the cache makes its own).
        SystemManager::GetInstance()->setHostLbaCacheTracker(nullptr);
        // The task waits for a wake-up: held there, it leaves the passes to the tests.
        ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(scavenger->GetTaskId()); }));
        ASSERT_EQ(taskSuspend(scavenger->GetTaskId()), OK);
        IOTracker iot(IOTracker::ReadWrite);
        dsts->LockAndAddDeallocatedSpaceTable(0, iot);
        (void)iot.commitIfDirty();
        dst = dsts->GetDeallocatedSpaceTable(0);
        ASSERT_NE(dst, nullptr);
        csTraceVrbmFlow.SetTracing(true);
    }
    void TearDown() override {
        csTraceVrbmFlow.SetTracing(false);
        if (mVolume) {
            forgetVolume();
        }
        LuAccessor::DropBlocks();
        taskResume(scavenger->GetTaskId());
        kovtest::unloadCATByHand();  // the unload's check must not meet the entries set by hand
        ClusterManagerTest::TearDown();
    }
    CATLookupTable& table() { return *CATManager::GetInstance()->GetCATLookupTable(); }
    // LUN 0's volume 0 leaves the bitmaps, the volume registry and the partition table.
    void forgetVolume() {
        IOTracker iot(IOTracker::ReadWrite);
        abubs->LockExtending(iot);
        abubs->RemoveAbub(0, 0, iot);
        abubs->LockReleaseExtending();
        (void)iot.commitIfDirty();
        abubs->LockAndEraseAbub(iot);
        fsm.Remove(0, 0);
        if (PartitionManager::GetInstance().GetPartitionScheme(0) == PartitionScheme_Mpt) {
            PartitionManager::GetInstance().RemoveMpt(0);
        }
    }

    // Initialises the CAT over the clusters and maps each to a new cluster, stamped `timestamp`,
    // as host writes would.
    void map(uint64_t lba, uint64_t clusters, uint8_t timestamp) {
        std::ostringstream out;
        table().ClearRange(0, lba, clusters * 8, out);
        while (clusters != 0) {
            unsigned long const n = std::min<uint64_t>(clusters, 256);
            IOTracker iot(IOTracker::ReadWrite);
            std::vector<ClusterRun> runs(n);
            unsigned long runCount = 0;
            ASSERT_EQ(cm->AllocateClusters(n, 0, runCount, runs.data(), iot), StatusCode::Success);
            CATEntries entries;
            ASSERT_EQ(table().GetCATEntry(entries, 0, lba, n, iot), StatusCode::Success) << out.str();
            unsigned long e = 0;
            for (unsigned long r = 0; r < runCount; ++r) {
                for (uint32_t c = 0; c < runs[r].numberOfClusters; ++c, ++e) {
                    CATEntry& entry = entries.entries[e];
                    entry.SetZoneNumber(runs[r].zoneNumber);
                    entry.SetClusterNumber(runs[r].startCluster + c);
                    entry.SetState(CATEntry::Allocated);
                    entry.SetTimestamp(timestamp);
                }
            }
            ASSERT_EQ(table().Complete(entries, iot, true), StatusCode::Success);
            (void)iot.commitIfDirty();
            lba += n * 8;
            clusters -= n;
        }
    }
    // The entry of the cluster holding lba.
    CATEntry entryAt(uint64_t lba) {
        IOTracker iot(IOTracker::ReadOnly);
        CATEntries entries;
        EXPECT_EQ(table().GetCATEntry(entries, 0, lba, 1, iot), StatusCode::Success);
        CATEntry const entry = entries.entries[0];
        EXPECT_EQ(table().Complete(entries, iot, false), StatusCode::Success);
        return entry;
    }
    void addDst(uint64_t start, uint64_t blocks) {
        IOTracker iot(IOTracker::ReadWrite);
        dsts->LockExtending(iot);
        dst->LockExtending(iot);
        dst->AddLbaRange(LbaRange(start, blocks), iot);
        dst->LockReleaseExtending();
        dsts->LockReleaseExtending();
        (void)iot.commitIfDirty();
    }
    std::string dstText() {
        std::ostringstream out;
        out << *dst;
        return out.str();
    }
    // A DST pass and the traces it wrote.
    std::string dstPass(uint32_t* result = nullptr) {
        testing::internal::CaptureStdout();
        uint32_t const r = scavenger->ScavengeFromDSTs();
        if (result != nullptr) {
            *result = r;
        }
        return testing::internal::GetCapturedStdout();
    }

    // LUN 0 gets partition 0 and a bitmap volume there (unit 0 at the partition's start) whose
    // map is the mapBlocks blocks from mapLba; every flag clear.
    void makeVolume(unsigned long blocksPerUnit = 8, uint64_t mapLba = kBitmapLba, uint64_t mapBlocks = 1) {
        mMapLba = mapLba;
        uint8_t bytes[16] = {0x00, 0, 0, 0, 0x07, 0, 0, 0};
        uint32_t const first = uint32_t(kPartitionStart);
        uint32_t const count = uint32_t(kPartitionBlocks);
        std::memcpy(bytes + 8, &first, 4);
        std::memcpy(bytes + 12, &count, 4);
        MptRecord records[4];
        std::memcpy(static_cast<void*>(&records[0]), bytes, sizeof bytes);
        PartitionManager::GetInstance().AddMpt(0, Mpt(records));
        PartitionManager::GetInstance().AddPriMptRecord(0, 0, records[0]);
        ASSERT_TRUE(fsm.AddVolParser(0, 0, std::make_unique<TestVolume>(mParser, blocksPerUnit)));
        LbaRangesList map;
        map.insert(LbaRange(mapLba, mapBlocks));
        IOTracker iot(IOTracker::ReadWrite);
        abubs->LockExtending(iot);
        abubs->AddBbub(0, 0, map, false, iot);
        abubs->LockReleaseExtending();
        (void)iot.commitIfDirty();
        mVolume = true;
    }
    // The bitmap block with units [free, free + n) clear and every other set, written to the LUN
    // and flagged as the host write monitor flags it.
    void writeBitmap(unsigned freeUnit, unsigned n) {
        std::vector<uint8_t> block(512, 0xFF);
        for (unsigned u = freeUnit; u < freeUnit + n; ++u) {
            block[u / 8] &= uint8_t(~(1u << (u % 8)));
        }
        DataBuffer buffer{512, block.data()};
        ASSERT_EQ(LuAccessor(0).Write(buffer, kBitmapLba), StatusCode::Success);
        flag();
    }
    void flag() {
        IOTracker iot(IOTracker::ReadWrite);
        abubs->LockExtending(iot);
        abubs->GetAbub(0, 0)->FlagUpdatesAtLbaRange(LbaRange(mMapLba, 1), iot);
        abubs->LockReleaseExtending();
        (void)iot.commitIfDirty();
    }
    bool flagged() {
        abubs->LockShared();
        Abub const& abub = *abubs->GetAbub(0, 0);
        bool set = false;
        {
            ExtendingLockObject::SharedLockInstance look(&abub.Lock());
            set = abub.IsFlagSet(0);
        }
        abubs->LockRelease();
        return set;
    }
    std::string bitmapPass(uint32_t* result = nullptr) {
        testing::internal::CaptureStdout();
        uint32_t const r = scavenger->ScavengeFromBitmaps();
        if (result != nullptr) {
            *result = r;
        }
        return testing::internal::GetCapturedStdout();
    }

    ClusterScavenger* const scavenger = ClusterScavenger::GetInstance();
    DeallocatedSpaceTableContainer* const dsts = DeallocatedSpaceTableContainer::GetInstance();
    AbubContainer* const abubs = AbubContainer::GetInstance();
    FilesystemManager& fsm = FilesystemManager::GetInstance();
    DeallocatedSpaceTable* dst = nullptr;
    NtfsBitmapBlockParser mParser;
    bool mVolume = false;
    uint64_t mMapLba = kBitmapLba;
};

}  // namespace scavtest
