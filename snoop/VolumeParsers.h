// The volume parsers of the host write monitor: a partition's boot sector and volume header
// recognised (NTFS, FAT32, HFS+, ext2/3), its allocation map located and watched, its bitmap made or
// re-mapped, and the writes to that map flagged in the bitmap; at pack load the same from the LUN's
// blocks. The monitor makes it with the model it changes (the partition manager, the volume
// registry, the bitmaps' container, the alignment table, the AST, the DSTs) and calls it under its
// main lock. The bytes parsed are the host's: every field is checked before it changes the model.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "hostfs/FilesystemManager.h"
#include "util/LbaRange.h"
#include "util/StatusCode.h"

class AbubContainer;
class AlignmentManager;
class AllocatedSpaceTable;
class ClientRequest;
class DataWindow;
class DeallocatedSpaceTableContainer;
class Ext2SuperBlock;
class Fat32PartitionBootSector;
class HfsPlusVolumeHeader;
class IOTracker;
class NtfsPartitionBootSector;
class PartitionManager;
struct PerfAccumulator;
class SharedStructuresHold;

class VolumeParsers {
  public:
    // The model is the monitor's; packLoadInProgress and sharedLocksWait are its members, living as
    // long as it.
    VolumeParsers(AbubContainer* abubs, DeallocatedSpaceTableContainer* dsts, FilesystemManager* volumes,
                  PartitionManager* partitions, AlignmentManager* alignment, AllocatedSpaceTable* ast,
                  std::atomic<bool> const& packLoadInProgress, PerfAccumulator& sharedLocksWait)
        : mAbubContainer(abubs),
          mDstContainer(dsts),
          mFilesystemManager(volumes),
          mPartitionManager(partitions),
          mAlignmentManager(alignment),
          mAst(ast),
          mPackLoadInProgress(packLoadInProgress),
          mSharedLocksWait(sharedLocksWait) {}

    VolumeParsers(VolumeParsers const&) = delete;
    VolumeParsers& operator=(VolumeParsers const&) = delete;

    // A write to a partition's first block (lba the partition's start) or to its block 2.
    void ParsePartitionBootSectorUpdate(unsigned long lun, unsigned int partition,
                                        unsigned long long const& lba, void const* data, IOTracker& iot);
    // `request` is the write, whose other blocks (an ext2 descriptor table) the parse may need.
    void ParseVolumeHeaderUpdate(unsigned long lun, unsigned int partition, unsigned long long const& lba,
                                 void const* data, ClientRequest const& request, IOTracker& iot);
    // A write to an ext2 volume's descriptor table (`range`, cut to the write): the descriptors it
    // carries taken into the volume's locator, and the volume's bitmap given the new locator.
    void ParseExt2DescriptorsUpdate(unsigned long lun, unsigned int partition, LbaRange const& range,
                                    ClientRequest const& request, IOTracker& iot);
    // A write to the $Bitmap record's first block; `length` the bytes the write holds from there.
    // Only a record written whole (1,024 bytes) is read.
    void ParseNtfsBitmapRecordUpdate(unsigned long lun, unsigned int partition, unsigned long long const& lba,
                                     void const* data, unsigned long length, IOTracker& iot);
    // Writes to a volume's allocation map on the disks: the map pieces under the range flagged.
    void ParseBitmapUpdate(unsigned long lun, unsigned int partition, LbaRange const& range,
                           DataWindow& window, IOTracker& iot);
    void ParseFatUpdate(unsigned long lun, unsigned int partition, LbaRange const& range, DataWindow& window,
                        IOTracker& iot);
    // The volume of a supported partition recognised and its allocation map located:
    // CS_HostMetadataNotFound when none of the four kinds is there, ReadError when a block cannot
    // be read.
    template <class Record>
    StatusCode LoadVolume(unsigned long lun, unsigned int partition, Record const& record, IOTracker& iot,
                          bool logical);

  private:
    // What SetFatLocation and SetBitmapLocation did to the volume's bitmap.
    enum AbubStatus : unsigned { AbubStatus_NoChange = 1, AbubStatus_New = 2, AbubStatus_Updated = 3 };
    void ParseNtfsPartitionBootSectorUpdate(unsigned long lun, unsigned int partition,
                                            unsigned long long const& lba,
                                            NtfsPartitionBootSector const& bootSector, IOTracker& iot);
    void ParseFat32PartitionBootSectorUpdate(unsigned long lun, unsigned int partition,
                                             unsigned long long const& lba,
                                             Fat32PartitionBootSector const& bootSector, IOTracker& iot);
    void ParseHfsPlusVolumeHeaderUpdate(unsigned long lun, unsigned int partition,
                                        unsigned long long const& lba, HfsPlusVolumeHeader const& header,
                                        IOTracker& iot);
    // The volume's descriptor table is taken from the write where it carries it: those blocks are
    // not on the LUN before the write is staged.
    void ParseExt2SuperBlockUpdate(unsigned long lun, unsigned int partition, unsigned long long const& lba,
                                   Ext2SuperBlock const& superBlock, ClientRequest const& request,
                                   IOTracker& iot);
    // The NTFS volume's $Bitmap record watched where its MFT puts it.
    void SetNtfsBitmapRecordLocation(unsigned long lun, unsigned int partition, IOTracker& iot);
    // The primary FAT watched and its bitmap made or re-mapped. The caller holds the bitmaps'
    // container extended to the transaction.
    AbubStatus SetFatLocation(unsigned long lun, unsigned int partition, unsigned long long const& start,
                              Fat32PartitionBootSector const& bootSector, IOTracker& iot);
    // The allocation bitmap's blocks watched and its bitmap made or re-mapped (BitmapRecord for
    // NTFS, HfsPlusVolumeHeader for HFS+). The caller holds the container extended.
    template <class T>
    AbubStatus SetBitmapLocation(unsigned long lun, unsigned int partition, T const& source, IOTracker& iot);
    // Reads the NTFS volume's $Bitmap record from the LUN and sets the bitmap's location.
    StatusCode LoadNtfsBitmapRecord(unsigned long lun, unsigned int partition, IOTracker& iot);
    // The volume's model, records (but the two watched blocks) and bitmap dropped; the partition
    // counts as wholly in use.
    void RemoveVolume(unsigned long lun, unsigned int partition, unsigned long long const& start,
                      unsigned long long const& numBlocks, FilesystemManager::FsFormat format,
                      IOTracker& iot);
    StatusCode LoadNtfsPartition(unsigned long lun, unsigned int partition, IOTracker& iot);
    StatusCode LoadNtfsPartitionBootSector(unsigned long lun, unsigned int partition, IOTracker& iot);
    StatusCode LoadFat32Partition(unsigned long lun, unsigned int partition, IOTracker& iot);
    StatusCode LoadFat32PartitionBootSector(unsigned long lun, unsigned int partition, IOTracker& iot);
    template <class Record>
    StatusCode LoadHfsPlusVolumeHeader(unsigned long lun, unsigned int partition, Record const& record,
                                       IOTracker& iot, bool logical);
    template <class Record>
    StatusCode LoadExt2SuperBlock(unsigned long lun, unsigned int partition, Record const& record,
                                  IOTracker& iot, bool logical);
    // The blocks of `range` the write carries, copied into `bytes` (which the answer points into);
    // empty when it carries none.
    static CarriedBlocks carriedOf(ClientRequest const& request, LbaRange const& range,
                                   std::vector<uint8_t>& bytes);
    // The map pieces under a write to a volume's allocation map flagged in its bitmap.
    void flagMapUpdate(char const* parser, unsigned long lun, unsigned int p, LbaRange const& range,
                       IOTracker& iot);
    // The four structures shared with the cluster scavenger, held for a parse.
    SharedStructuresHold holdShared(unsigned long lun, IOTracker& iot);

    AbubContainer* const mAbubContainer;
    DeallocatedSpaceTableContainer* const mDstContainer;
    FilesystemManager* const mFilesystemManager;
    PartitionManager* const mPartitionManager;
    AlignmentManager* const mAlignmentManager;
    AllocatedSpaceTable* const mAst;
    std::atomic<bool> const& mPackLoadInProgress;
    PerfAccumulator& mSharedLocksWait;
};
