// A volume made by the host's mkfs tool in partition 0 of LUN 0 (256 MiB at LBA 2048, 4 KiB
// allocation units): FAT32, NTFS or ext2, its blocks landed through the host write monitor and
// written through the host-data cache and the CAT as host writes. A file's units marked allocated in the
// volume's map (a FAT32 cluster chain in both FATs, bits of NTFS's $Bitmap or of an ext2 group's block
// bitmap) and the CAT mapped behind them, then marked free again, the rewritten map blocks flagged as the
// monitor flags them once they are on the disks.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>

#include "ScavengerFixture.h"
#include "cat/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "snoop/AlignmentManager.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "support/ToolImage.h"
#include "support/Tools.h"
#include "util/DataStore.h"

namespace scavtest {

// What makes each kind of volume.
struct VolumeKind {
    char const* name;
    char const* tool;
    char const* package;
    uint8_t sysId;
    char const* command;
    FilesystemManager::FsFormat format;
};

inline std::ostream& operator<<(std::ostream& out, VolumeKind const& kind) {
    return out << kind.name;
}

class HostVolume : public ScavengerPack, public testing::WithParamInterface<VolumeKind> {
  protected:
    static constexpr uint64_t kStart = 2048;
    static constexpr uint64_t kBlocks = 524288;   // 256 MiB
    static constexpr uint32_t kFileUnits = 2560;  // 10 MiB

    VolumeKind const& kind() const { return GetParam(); }

    void SetUp() override {
        ScavengerPack::SetUp();
        if (!kovtest::HaveTool(kind().tool)) {
            GTEST_SKIP() << kind().tool << " is not installed (Debian package " << kind().package
                         << "); skipping";
        }
        // The host-data cache as start-up makes it: the LUN's blocks go through the CAT.
        mCache = new HostLbaTracker;
        sm->setHostLbaCacheTracker(mCache);
        flts.LockAndAddFlt(0);
        mFlt = true;
        // The CAT of LUN 0 in use (the volume's blocks are host writes).
        std::ostringstream out;
        table().ClearRange(0, 0, 8, out);
        std::vector<uint8_t> mbr(512, 0);
        mbr[446 + 4] = kind().sysId;
        uint32_t const first = uint32_t(kStart);
        uint32_t const count = uint32_t(kBlocks);
        std::memcpy(&mbr[446 + 8], &first, 4);
        std::memcpy(&mbr[446 + 12], &count, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        land(0, mbr);
        image.emplace(mBox, kBlocks);
        image->Run(kind().command);
        replay(false);
        ASSERT_EQ(fsm.GetVolumeFormat(0, 0), kind().format);
        ASSERT_TRUE(abubs->HasAbub(0, 0));
        ASSERT_EQ(fsm.GetNumBlocksInCluster(0, 0), 8u);
        std::vector<uint8_t> const boot = image->Blocks(0, 1);
        uint16_t reserved = 0;
        uint32_t fatBlocks = 0;
        std::memcpy(&reserved, &boot[14], 2);
        std::memcpy(&fatBlocks, &boot[36], 4);
        mFatStart = reserved;
        mFatBlocks = fatBlocks;
        mDataStart = kStart + reserved + 2ull * fatBlocks;
        mFirstFileUnit = kind().format == FilesystemManager::FsFormat_Fat32 ? 3 : 49152;
        if (kind().format == FilesystemManager::FsFormat_Ext2) {
            // The locator found group 0's bitmap where the descriptor table (block 1) says.
            std::vector<uint8_t> const table = image->Blocks(8, 1);
            uint32_t bitmap = 0;
            std::memcpy(&bitmap, &table[0], 4);
            ASSERT_EQ(fsm.GetExt2BitmapLocator(0, 0).GetLba(0), kStart + uint64_t(bitmap) * 8);
        }
    }
    void TearDown() override {
        if (mFlt) {
            flts.LockAndRemoveFlt(0);
            forgetVolume();
        }
        image.reset();
        sm->setHostLbaCacheTracker(nullptr);
        delete mCache;
        ScavengerPack::TearDown();
    }

    bool isFat() const { return kind().format == FilesystemManager::FsFormat_Fat32; }
    // The host LBA of an allocation unit: a FAT32 cluster from cluster 2 at the data area, an
    // NTFS cluster or an ext2 block from the partition's start.
    uint64_t unitLba(uint32_t unit) const {
        return isFat() ? mDataStart + uint64_t(unit - 2) * 8 : kStart + uint64_t(unit) * 8;
    }
    uint64_t adjusted(uint64_t lba) const { return AlignmentManager::GetInstance()->GetAdjustedLba(0, lba); }

    // The file's units allocated in the volume's map of the image (or free again), landed and
    // flagged.
    void writeFile(bool allocate) {
        std::vector<uint8_t> bytes = image->Bytes();
        for (uint32_t u = mFirstFileUnit; u < mFirstFileUnit + kFileUnits; ++u) {
            if (isFat()) {
                uint32_t const next = !allocate                              ? 0
                                      : u + 1 == mFirstFileUnit + kFileUnits ? 0x0FFFFFFF
                                                                             : u + 1;
                for (unsigned fat = 0; fat < 2; ++fat) {
                    std::memcpy(&bytes[(mFatStart + fat * mFatBlocks) * 512 + 4ull * u], &next, 4);
                }
            } else {
                auto const [offset, bit] = bitOf(u);
                ASSERT_EQ((bytes[offset] >> bit & 1) != 0, !allocate) << "unit " << u;
                bytes[offset] = uint8_t(allocate ? bytes[offset] | 1u << bit : bytes[offset] & ~(1u << bit));
            }
        }
        std::fstream out(image->Path(), std::ios::binary | std::ios::in | std::ios::out);
        out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        replay(true);
    }
    // Where a bitmap volume keeps a unit's bit in the image: byte offset and bit (least significant
    // first in both kinds).
    std::pair<uint64_t, unsigned> bitOf(uint32_t unit) {
        uint64_t lba = 0;
        uint64_t byte = 0;
        if (kind().format == FilesystemManager::FsFormat_Ext2) {
            Ext2BitmapLocator const& locator = fsm.GetExt2BitmapLocator(0, 0);
            uint64_t const perGroup = locator.GetNumAllocBlocksInGroup();
            uint64_t const inGroup = unit % perGroup;
            lba = locator.GetLba((unit / perGroup) * locator.GetNumBlocksInAllocBlock() + inGroup / 8 / 512);
            byte = inGroup / 8 % 512;
        } else {
            abubs->LockShared();
            LbaRangesList const map = static_cast<Cabub*>(abubs->GetAbub(0, 0))->GetBlock2BitMapping();
            abubs->LockRelease();
            uint64_t block = unit / 8 / 512;
            for (LbaRange const& range : map) {
                if (block < range.numBlocks) {
                    lba = range.start + block;
                    break;
                }
                block -= range.numBlocks;
            }
            byte = unit / 8 % 512;
        }
        EXPECT_GE(lba, kStart);
        return {(lba - kStart) * 512 + byte, unit % 8};
    }
    // The CAT clusters wholly inside the file's host LBAs, in the CAT's LBA space: first and count.
    std::pair<uint64_t, uint64_t> fileCatClusters() const {
        uint64_t const first = adjusted(unitLba(mFirstFileUnit));
        uint64_t const end = first + uint64_t(kFileUnits) * 8;
        uint64_t const start = (first + 7) / 8 * 8;
        return {start, end / 8 - start / 8};
    }

    // Every block of the image that changed since the last replay, landed through the monitor, the
    // volume's first four blocks last (its boot sector or superblock, after the tables they point
    // to, as the tools' writes reach a volume); with `flag`, handed to its map check as well once on
    // the disks.
    void replay(bool flag) {
        std::vector<monitortest::BlockRun> runs;
        for (monitortest::BlockRun& run : image->Changes()) {
            for (uint64_t b = 0; b < run.bytes.size() / 512; ++b) {
                if (run.lba + b < 4 || b == 0 || run.lba + b == 4) {
                    runs.push_back({run.lba + b, {}});
                }
                runs.back().bytes.insert(runs.back().bytes.end(), run.bytes.begin() + long(b * 512),
                                         run.bytes.begin() + long((b + 1) * 512));
            }
        }
        std::stable_partition(runs.begin(), runs.end(),
                              [](monitortest::BlockRun const& r) { return r.lba >= 4; });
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
        {
            ExtendingLockObject::SharedLockInstance look(&abub->Lock());
            for (unsigned bit = 0; bit < abub->GetNumBits() && !set; ++bit) {
                set = abub->IsFlagSet(bit);
            }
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
    uint32_t mFirstFileUnit = 0;
    bool mFlt = false;
    HostLbaTracker* mCache = nullptr;
};

}  // namespace scavtest
