// The registry of the host volumes the system understands: for every (LUN, partition) holding an
// NTFS, HFS+/HFSX, FAT32 or ext2/ext3 volume, a volume parser with a copy of the volume's boot
// sector, volume header or superblock. It answers what the rest of the system asks of a volume (its
// format, where its clusters begin, how large a cluster is, where the NTFS MFT or the ext2 bitmaps
// lie) and configures for a volume the shared allocation-block parser of its format. In memory
// only: the host-write monitor rebuilds it from the disks after every pack load.
//
// The monitor is its only writer (on the request handler task, or the task running an auto-format,
// under the monitor's own lock); the cluster scavenger, its cluster check, the locator tables and
// system control read it. Every operation that reads or changes the map holds
// "lFilesystemsManagerLock" exclusively, readers included. Under it the manager takes no other lock
// of the host model; adding an ext2 volume reads host blocks through the LUN accessor while holding
// it. The live-volume counts are single words read without the lock.
//
// A caller's broken contract (asking for a volume that is not held, an NTFS or ext2 question of a
// volume of another kind, adding a volume of another format under an occupied key) is a fatal
// assertion. A volume whose geometry the model cannot compute with is host data and is refused.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>

#include "hostfs/BitmapBlockParser.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/FatBlockParser.h"
#include "util/LbaRange.h"
#include "util/LockObject.h"

class VolumeUpdateBitmap;
class AllocBlockParser;
class Ext2BitmapLocator;
class Ext2SuperBlock;
class Fat32PartitionBootSector;
class HfsPlusVolumeHeader;
class NtfsPartitionBootSector;

class FilesystemManager {
  public:
    // The kind of a host volume. CodeUnused and EOR only bound the range.
    enum FsFormat : uint32_t {
        FsFormat_CodeUnused = 0,
        FsFormat_None = 1,
        FsFormat_Ntfs = 2,
        FsFormat_HfsPlus = 3,  // HFS+ and HFSX
        FsFormat_Fat32 = 4,
        FsFormat_Ext2 = 5,  // ext2 and ext3
        FsFormat_EOR = 6,
    };

    // One registered volume: the copy of its first sector and what follows from it. The four kinds
    // are in VolParsers.h. Not copyable; owned by the registry.
    class VolParserBase {
      public:
        virtual ~VolParserBase() = default;
        VolParserBase(VolParserBase const&) = delete;
        VolParserBase& operator=(VolParserBase const&) = delete;

        // The host LBA of allocation unit 0 (of cluster 2 for FAT32) of a volume at `firstLba`.
        virtual unsigned long long GetFirstCluster(unsigned long long firstLba) const = 0;
        // Host blocks per allocation unit.
        virtual unsigned long GetNumBlocksInCluster() const = 0;
        virtual FsFormat GetFsFormat() const = 0;
        // The manager's shared parser of the format, configured for the volume: unit 0 at
        // `firstClusterLba`, `blocksPerCluster` host blocks per unit, and for the bitmap and FAT
        // kinds the map's ranges from `abub` (a Cabub). Valid until the next configuration.
        virtual AllocBlockParser* GetAllocBlockParser(unsigned long long firstClusterLba,
                                                      VolumeUpdateBitmap const& abub,
                                                      unsigned long blocksPerCluster) const = 0;
        // The view's own dump.
        virtual void Dump(std::ostream& out) const = 0;
        // The same format and the same 512 bytes.
        virtual bool IsIdentical(VolParserBase const& other) const = 0;

      protected:
        explicit VolParserBase(AllocBlockParser* parser) : mAllocBlockParser(parser) {}

        // The manager's shared parser of the format (not owned).
        AllocBlockParser* mAllocBlockParser;
    };

    // The manager, built on the first call together with the console command "filesystems"; it
    // lives until the process ends.
    static FilesystemManager& GetInstance();

    FilesystemManager(FilesystemManager const&) = delete;
    FilesystemManager& operator=(FilesystemManager const&) = delete;

    // Registration, the monitor's operations. Each answers true when the registry changed. A
    // volume whose view fails its geometry test is not registered: false, with a line on the error
    // trace, and whatever the key held stays. LUN and partition numbers below 0x10000.
    bool AddNtfsPartitionBootSector(unsigned long lun, unsigned partitionNum,
                                    NtfsPartitionBootSector const& bootSector);
    bool AddHfsPlusVolumeHeader(unsigned long lun, unsigned partitionNum, HfsPlusVolumeHeader const& header);
    // The partition's block count bounds where the data area may begin.
    bool AddFat32PartitionBootSector(unsigned long lun, unsigned partitionNum,
                                     unsigned long long const& numBlocksInPartition,
                                     Fat32PartitionBootSector const& bootSector);
    // An ext2 volume already held is updated: only a superblock that differs in what places the
    // bitmaps is taken, and the locator is rebuilt from it (true); otherwise nothing changes, the
    // stored bytes included (false). A new volume's locator reads the group descriptor table of
    // the partition at `firstLba` of `numBlocksInPartition` blocks through the LUN accessor, but
    // for the sectors `carried` holds: those of the write that brings the superblock, not on the
    // LUN yet. A read error still registers it, the groups from the error on not followed.
    bool AddExt2SuperBlock(unsigned long lun, unsigned partitionNum, unsigned long long const& firstLba,
                           unsigned long long const& numBlocksInPartition, Ext2SuperBlock const& superBlock,
                           CarriedBlocks const& carried = {});
    // A write's blocks of an ext2 volume's descriptor table taken into its locator: true when a
    // bitmap moved or a group became followed or unfollowed; false too when (lun, partitionNum)
    // holds no ext2 volume.
    bool UpdateExt2Descriptors(unsigned long lun, unsigned partitionNum, CarriedBlocks const& carried);
    // Stores the parser under the key: true when the key was free or held a different volume of
    // the same format (replaced); false when it held an identical one (the new parser is
    // destroyed). A volume of another format under the key is a fatal assertion.
    bool AddVolParser(unsigned long lun, unsigned partitionNum, std::unique_ptr<VolParserBase> parser);
    // Deletes the volume; false when there is none.
    bool Remove(unsigned long lun, unsigned partitionNum);
    // Moves the volume of (lun, oldNum) to (lun, newNum). False when there is none, and when
    // (lun, newNum) already holds a volume: the move is refused (traced) and both stay.
    bool RemapPartition(unsigned long lun, unsigned oldNum, unsigned newNum);

    // Queries.
    bool HasVolume(unsigned long lun) const;
    bool HasVolume(unsigned long lun, unsigned partitionNum) const;
    // FsFormat_None when there is no volume.
    FsFormat GetVolumeFormat(unsigned long lun, unsigned partitionNum) const;
    // The volume must be held (the callers ask HasVolume first).
    unsigned long GetNumBlocksInCluster(unsigned long lun, unsigned partitionNum) const;
    unsigned long long GetFirstCluster(unsigned long lun, unsigned partitionNum,
                                       unsigned long long const& firstLba) const;
    // The MFT's block offset from the start of the partition; the volume must be NTFS.
    unsigned long long GetBlockOffsetOfMft(unsigned long lun, unsigned partitionNum) const;
    // Whether `range` touches a block bitmap of the volume, which must be ext2: the part of the
    // range inside the first bitmap block it touches goes to `out`.
    bool IsExt2Bitmap(unsigned long lun, unsigned partitionNum, LbaRange const& range, LbaRange& out) const;
    // The same for a key that may hold no ext2 volume (false then), for the locator tables, which
    // search on other tasks than the monitor's and may hold a record of a volume just removed.
    bool FindExt2Bitmap(unsigned long lun, unsigned partitionNum, LbaRange const& range, LbaRange& out) const;
    // The stored superblock and locator of an ext2 volume, valid until it is updated or removed.
    Ext2SuperBlock const& GetExt2SuperBlock(unsigned long lun, unsigned partitionNum) const;
    Ext2BitmapLocator const& GetExt2BitmapLocator(unsigned long lun, unsigned partitionNum) const;
    // The volume's GetAllocBlockParser, configured under the lock. The shared parser serves one
    // user at a time: its users (the scavenger's map pass and the cluster check) exclude each other
    // through the bitmap container's lock.
    AllocBlockParser* GetParser(unsigned long lun, unsigned partitionNum, unsigned long long firstClusterLba,
                                VolumeUpdateBitmap const& abub, unsigned long blocksPerCluster);

    // The live volumes of each kind.
    static unsigned GetNumNtfsVolumes();
    static unsigned GetNumHfsPlusVolumes();
    static unsigned GetNumFat32Volumes();
    static unsigned GetNumExt2Volumes();

    bool IsNtfsVolume(unsigned long lun, unsigned partitionNum) const;
    bool IsHfsPlusVolume(unsigned long lun, unsigned partitionNum) const;
    bool IsFat32Volume(unsigned long lun, unsigned partitionNum) const;
    bool IsExt2Volume(unsigned long lun, unsigned partitionNum) const;

    // The four counts, then every volume in ascending key order with its LUN and partition.
    void Dump(std::ostream& out) const;
    // "showing all filesystems", Dump, "done"; the console command "filesystems" prints it.
    void DisplayFilesystems(std::ostream& out) const;

  private:
    using VolParserMap = std::map<uint32_t, std::unique_ptr<VolParserBase>>;

    FilesystemManager();

    // (lun << 16) | partition; both below 0x10000 (a fatal assertion).
    static uint32_t KeyOf(unsigned long lun, unsigned partitionNum);
    // The volume of a key that must be held, of `format` unless that is FsFormat_None; the
    // caller holds the lock.
    VolParserBase const& Require(unsigned long lun, unsigned partitionNum, FsFormat format,
                                 char const* function) const;
    FsFormat FormatOf(unsigned long lun, unsigned partitionNum) const;
    // Traces a view that failed its geometry test; answers false.
    static bool Refuse(char const* function, unsigned long lun, unsigned partitionNum);
    // AddVolParser's work, for a caller that holds the lock.
    bool Store(uint32_t key, std::unique_ptr<VolParserBase> parser);

    VolParserMap volParserMap;
    Fat32BlockParser mFat32Parser;
    HfsPlusBitmapBlockParser mHfsPlusParser;
    NtfsBitmapBlockParser mNtfsParser;
    Ext2BitmapBlockParser mExt2Parser;
    mutable LockObject lFilesystemsManagerLock{"lFilesystemsManagerLock", 13};
};

// The format's text ("NTFS", "fs format none", ...); nothing for a value above 6.
std::ostream& operator<<(std::ostream& out, FilesystemManager::FsFormat format);
