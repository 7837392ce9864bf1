// A FAT32 volume made by mkfs.fat in partition 0 of LUN 0 (256 MiB at LBA 2048, 4 KiB clusters),
// its blocks landed through the host write monitor as host writes; a file's cluster chain written
// into both FATs and the CAT mapped behind it, then the chain freed again, the rewritten FAT
// blocks flagged as the monitor flags them once they are on the disks.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>

#include "ScavengerFixture.h"
#include "host/HostRequest.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "snoop/AlignmentManager.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/ToolImage.h"
#include "support/Tools.h"
#include "util/DataStore.h"

namespace scavtest {

class FatVolume : public ScavengerPack {
  protected:
    static constexpr uint64_t kStart = 2048;
    static constexpr uint64_t kBlocks = 524288;  // 256 MiB
    static constexpr uint32_t kFirstFileCluster = 3;
    static constexpr uint32_t kFileClusters = 2560;  // 10 MiB

    void SetUp() override {
        ScavengerPack::SetUp();
        if (!kovtest::HaveTool("mkfs.fat")) {
            GTEST_SKIP() << "mkfs.fat is not installed (Debian package dosfstools); skipping";
        }
        flts.LockAndAddFlt(0);
        mFlt = true;
        // The CAT of LUN 0 in use (the volume's blocks are host writes).
        std::ostringstream out;
        table().ClearRange(0, 0, 8, out);
        std::vector<uint8_t> mbr(512, 0);
        mbr[446 + 4] = 0x0C;
        uint32_t const first = uint32_t(kStart);
        uint32_t const count = uint32_t(kBlocks);
        std::memcpy(&mbr[446 + 8], &first, 4);
        std::memcpy(&mbr[446 + 12], &count, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        land(0, mbr);
        image.emplace(mBox, kBlocks);
        image->Run("mkfs.fat -F 32 -s 8 IMG");
        replay(false);
        ASSERT_TRUE(fsm.HasVolume(0, 0));
        ASSERT_TRUE(abubs->HasAbub(0, 0));
        std::vector<uint8_t> const boot = image->Blocks(0, 1);
        uint16_t reserved = 0;
        uint32_t fatBlocks = 0;
        std::memcpy(&reserved, &boot[14], 2);
        std::memcpy(&fatBlocks, &boot[36], 4);
        mFatStart = reserved;
        mFatBlocks = fatBlocks;
        mDataStart = kStart + reserved + 2ull * fatBlocks;
    }
    void TearDown() override {
        if (mFlt) {
            flts.LockAndRemoveFlt(0);
            fsm.Remove(0, 0);
            IOTracker iot(IOTracker::ReadWrite);
            abubs->LockExtending(iot);
            abubs->RemoveAbub(0, 0, iot);
            abubs->LockReleaseExtending();
            (void)iot.commitIfDirty();
            abubs->LockAndEraseAbub(iot);
            if (PartitionManager::GetInstance().GetPartitionScheme(0) == PartitionScheme_Mpt) {
                PartitionManager::GetInstance().RemoveMpt(0);
            }
        }
        image.reset();
        ScavengerPack::TearDown();
    }

    // The host LBA of a FAT cluster.
    uint64_t clusterLba(uint32_t cluster) const { return mDataStart + uint64_t(cluster - 2) * 8; }
    uint64_t adjusted(uint64_t lba) const { return AlignmentManager::GetInstance()->GetAdjustedLba(0, lba); }

    // The file's chain in both FATs of the image (or every entry free again), landed and flagged.
    void writeChain(bool allocate) {
        std::vector<uint8_t> bytes = image->Bytes();
        for (unsigned fat = 0; fat < 2; ++fat) {
            uint8_t* const entries = &bytes[(mFatStart + uint64_t(fat) * mFatBlocks) * 512];
            for (uint32_t c = kFirstFileCluster; c < kFirstFileCluster + kFileClusters; ++c) {
                uint32_t const next = !allocate                                    ? 0
                                      : c + 1 == kFirstFileCluster + kFileClusters ? 0x0FFFFFFF
                                                                                   : c + 1;
                std::memcpy(entries + 4ull * c, &next, 4);
            }
        }
        std::ofstream out(image->Path(), std::ios::binary | std::ios::in | std::ios::out);
        out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        replay(true);
    }
    // The CAT clusters wholly inside the file's host LBAs, in the CAT's LBA space.
    std::pair<uint64_t, uint64_t> fileCatClusters() const {
        uint64_t const first = adjusted(clusterLba(kFirstFileCluster));
        uint64_t const end = first + uint64_t(kFileClusters) * 8;
        uint64_t const start = (first + 7) / 8 * 8;
        return {start, end / 8 - start / 8};
    }

    // Every block of the image that changed since the last replay, landed through the monitor (the
    // first 16 last, as the tools' writes reach a volume); with `flag`, handed to its map check
    // as well once on the disks.
    void replay(bool flag) {
        std::vector<monitortest::BlockRun> runs = image->Changes();
        std::stable_partition(runs.begin(), runs.end(),
                              [](monitortest::BlockRun const& r) { return r.lba >= 16; });
        for (monitortest::BlockRun const& run : runs) {
            land(kStart + run.lba, run.bytes);
            if (flag) {
                onDisks(kStart + run.lba, run.bytes);
            }
        }
    }
    void land(uint64_t lba, std::vector<uint8_t> bytes) {
        DataStore store(bytes.data(), bytes.size());
        ClientRequest request;
        request.mLun = 0;
        request.mLba = lba;
        request.mLength = uint32_t(bytes.size() / 512);
        request.mFlags = ClientRequest::kValid | ClientRequest::kWrite;
        request.mDataStore = &store;
        testing::internal::CaptureStdout();
        monitor->PartitionsCheckAndAdjust(request);
        testing::internal::GetCapturedStdout();
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        EXPECT_EQ(LuAccessor(0).Write(buffer, lba), StatusCode::Success);
    }
    void onDisks(uint64_t lba, std::vector<uint8_t> bytes) {
        DataStore store(bytes.data(), bytes.size());
        ClientRequest request;
        request.mLun = 0;
        request.mLba = adjusted(lba);
        request.mLength = uint32_t(bytes.size() / 512);
        request.mDataStore = &store;
        testing::internal::CaptureStdout();
        monitor->AllocBlockCheck(request);
        testing::internal::GetCapturedStdout();
    }
    // Passes until one finds nothing (at most `most`).
    void scavengeAll(unsigned most = 200) {
        uint32_t result = ClusterScavenger::kFoundWork;
        for (unsigned n = 0; n < most && result == ClusterScavenger::kFoundWork; ++n) {
            bitmapPass(&result);
        }
        EXPECT_EQ(result, ClusterScavenger::kNoWork);
    }
    bool anyFlagSet() {
        abubs->LockShared();
        Abub* const abub = abubs->GetAbub(0, 0);
        bool set = false;
        for (unsigned bit = 0; bit < abub->GetNumBits() && !set; ++bit) {
            set = abub->IsFlagSet(bit);
        }
        abubs->LockRelease();
        return set;
    }

    std::optional<monitortest::ToolImage> image;
    FltContainer& flts = FltContainer::GetInstance();
    BitmapBlockUpdatesMonitor* const monitor = BitmapBlockUpdatesMonitor::GetInstance();
    uint64_t mFatStart = 0;
    uint64_t mFatBlocks = 0;
    uint64_t mDataStart = 0;
    bool mFlt = false;
};

}  // namespace scavtest
