// The four kinds of registered volume: each holds the 512-byte copy of its volume's boot sector,
// volume header or superblock and the file-system manager's shared allocation-block parser of its
// format, and answers the volume's geometry from the copy. The ext2 kind also holds the volume's
// bitmap locator. Each class counts its live objects (numInstances), read without a lock.
// Owned by the file-system manager's registry and used under its lock.
#pragma once

#include <atomic>
#include <iosfwd>

#include "hostfs/BitmapBlockParser.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/Ext2SuperBlock.h"
#include "hostfs/FatBlockParser.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/PartitionBootSector.h"

// What every kind shares: the copy of the view, its format, identity and dump, and the count of
// the kind's live objects.
// One instantiation per kind, so each kind has its own count.
template <class View, FilesystemManager::FsFormat Format>
class VolParserOf : public FilesystemManager::VolParserBase {
  public:
    ~VolParserOf() override { --numInstances; }

    FilesystemManager::FsFormat GetFsFormat() const override { return Format; }
    // One class per format: the same format means the same class.
    bool IsIdentical(VolParserBase const& other) const override {
        return other.GetFsFormat() == Format && static_cast<VolParserOf const&>(other).mView == mView;
    }
    void Dump(std::ostream& out) const override { mView.Dump(out); }

    View const& GetView() const { return mView; }

    static inline std::atomic<unsigned> numInstances{0};

  protected:
    VolParserOf(View const& view, AllocBlockParser* parser) : VolParserBase(parser), mView(view) {
        ++numInstances;
    }

    View mView;
};

class NtfsVolParser : public VolParserOf<NtfsPartitionBootSector, FilesystemManager::FsFormat_Ntfs> {
  public:
    NtfsVolParser(NtfsPartitionBootSector const& bootSector, NtfsBitmapBlockParser& parser)
        : VolParserOf(bootSector, &parser) {}

    // The partition's first LBA: the bitmap's units count from the volume's start.
    unsigned long long GetFirstCluster(unsigned long long firstLba) const override { return firstLba; }
    unsigned long GetNumBlocksInCluster() const override { return mView.GetNumBlocksPerCluster(); }
    AllocBlockParser* GetAllocBlockParser(unsigned long long firstClusterLba, VolumeUpdateBitmap const& abub,
                                          unsigned long blocksPerCluster) const override;
};

class HfsPlusVolParser : public VolParserOf<HfsPlusVolumeHeader, FilesystemManager::FsFormat_HfsPlus> {
  public:
    HfsPlusVolParser(HfsPlusVolumeHeader const& header, HfsPlusBitmapBlockParser& parser)
        : VolParserOf(header, &parser) {}

    unsigned long long GetFirstCluster(unsigned long long firstLba) const override { return firstLba; }
    // Allocation block size / 512.
    unsigned long GetNumBlocksInCluster() const override { return mView.GetBlockSize() / 512; }
    AllocBlockParser* GetAllocBlockParser(unsigned long long firstClusterLba, VolumeUpdateBitmap const& abub,
                                          unsigned long blocksPerCluster) const override;
};

class Fat32VolParser : public VolParserOf<Fat32PartitionBootSector, FilesystemManager::FsFormat_Fat32> {
  public:
    Fat32VolParser(Fat32PartitionBootSector const& bootSector, Fat32BlockParser& parser)
        : VolParserOf(bootSector, &parser) {}

    // Where the data area (cluster 2) begins.
    unsigned long long GetFirstCluster(unsigned long long firstLba) const override {
        return firstLba + mView.GetBlockOffsetOfFirstCluster();
    }
    unsigned long GetNumBlocksInCluster() const override { return mView.GetNumBlocksPerCluster(); }
    AllocBlockParser* GetAllocBlockParser(unsigned long long firstClusterLba, VolumeUpdateBitmap const& abub,
                                          unsigned long blocksPerCluster) const override;
};

class Ext2VolParser : public VolParserOf<Ext2SuperBlock, FilesystemManager::FsFormat_Ext2> {
  public:
    // Takes over the locator built for the superblock.
    Ext2VolParser(Ext2SuperBlock const& superBlock, Ext2BitmapLocator const& locator,
                  Ext2BitmapBlockParser& parser)
        : VolParserOf(superBlock, &parser), mLocator(locator) {}

    unsigned long long GetFirstCluster(unsigned long long firstLba) const override { return firstLba; }
    unsigned long GetNumBlocksInCluster() const override { return mView.GetNumBlocksInAllocBlock(); }
    // The ext2 parser takes the volume's own locator; `abub` is not used.
    AllocBlockParser* GetAllocBlockParser(unsigned long long firstClusterLba, VolumeUpdateBitmap const& abub,
                                          unsigned long blocksPerCluster) const override;
    // The superblock, then the locator.
    void Dump(std::ostream& out) const override;

    // Takes the superblock when it differs from the stored one in what places the bitmaps, and
    // rebuilds the locator from it, with the descriptors `carried` holds: true. Otherwise nothing
    // changes: false.
    bool Update(Ext2SuperBlock const& superBlock, CarriedBlocks const& carried);
    // The descriptors a write carries taken into the locator: true when a bitmap moved.
    bool UpdateDescriptors(CarriedBlocks const& carried) { return mLocator.UpdateDescriptors(carried); }

    Ext2BitmapLocator const& GetLocator() const { return mLocator; }

  private:
    Ext2BitmapLocator mLocator;
};
