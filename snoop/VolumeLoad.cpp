// Volume recognition at pack load: a supported partition's first block (NTFS or FAT32 boot sector)
// and its block 2 (HFS+ volume header, ext2/3 superblock) read back by host LBA, the volume
// registered, its allocation map watched and its update bitmap made or re-attached from the store.
// On the loading task, inside the LUN's transaction, with the four shared structures held
// extended to it. A volume the registry refuses (its geometry cannot be computed with) is treated
// as no volume: nothing of it is watched.
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include "host/LuAccessor.h"
#include "hostfs/ApmRecord.h"
#include "hostfs/Ext2SuperBlock.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionBootSector.h"
#include "hostfs/PartitionManager.h"
#include "services/IOTracker.h"
#include "snoop/AbubContainer.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/CsTraceLine.h"
#include "snoop/ExtendedLockInstance.h"
#include "snoop/MonitorSupport.h"
#include "snoop/VolumeParsers.h"
#include "util/DataAssert.h"
#include "util/SharedLockInstance.h"

namespace {

constexpr unsigned long kBlockBytes = 512;
// Both the HFS+ volume header and the ext2/3 superblock start 1024 bytes into the volume, which is
// two blocks of 512 bytes.
constexpr unsigned long long kVolumeHeaderOffset = 2;

// One 512-byte view of the LUN at a host LBA.
template <class View>
StatusCode readView(unsigned long lun, unsigned long long lba, View& view) {
    // The read below moves exactly one block into the view. A smaller type would be overrun and a
    // larger one would keep an unfilled tail, so another size must not compile.
    static_assert(sizeof(View) == kBlockBytes);
    // The buffer points straight at the caller's object, so no copy is made, and the view's
    // contents mean something only when Success is returned.
    DataBuffer buffer{uint32_t(kBlockBytes), reinterpret_cast<uint8_t*>(&view)};
    return LuAccessor(lun).Read(buffer, lba);
}

// The record's host first block: a logical partition's counts from its header record.
template <class Record>
unsigned long long firstBlockOf(unsigned long lun, unsigned p, Record const& record, bool logical) {
    // For a logical partition this value is relative: with the header record at LBA 10000 and a
    // first block of 63, the result is 10063. For the others it is already the host LBA.
    unsigned long long const first = record.GetFirstBlockOfPartition();
    if (!logical) {
        return first;
    }
    FltContainer& container = FltContainer::GetInstance();
    // Two shared locks are nested here, the container's first and then the one of the LUN's own
    // table. The outer one is released by scope, the inner one by hand.
    SharedLockInstance<FltContainer> hold(container);
    Flt& flt = container.GetFlt(lun);
    flt.LockShared();
    auto const it = flt.FindFirstByRoleAndPartitionNum(FltRecord::LogPartitionHeaderRole, p);
    // Precondition for logical partitions: the header record must already be in the LUN's table
    // under this partition number, so it has to be added before the volume is loaded.
    DATA_ASSERT(it != flt.End());
    // Copied out while the lock is still held, because the iterator refers into the table and must
    // not be used after the release.
    unsigned long long const header = it->lbaRange.start;
    flt.LockRelease();
    return header + first;
}

// The hex switch comes after the LUN number, so only the LBA is affected: LUN 3 and block 2048
// give "lun 3 lba 0x800".
void postFound(char const* kind, unsigned long lun, unsigned long long first) {
    std::ostringstream text;
    text << "CS: " << kind << " volume found: lun " << lun << " lba " << std::hex << std::showbase << first;
    postCsEvent(text.str());
}

}  // namespace

// Probes in a fixed order: NTFS, then FAT32 in the first block, then HFS+ and ext2/3 in block 2.
// The first match picks the loader and its status is returned as it is. The probe only chooses:
// each loader reads its block again and makes its own validity check before registering anything.
// With no match the result is CS_HostMetadataNotFound, which differs from ReadError, where the
// contents stay unknown.
template <class Record>
StatusCode VolumeParsers::LoadVolume(unsigned long lun, unsigned int p, Record const& record, IOTracker& iot,
                                     bool logical) {
    csTraceLine(csTraceVrbmFlow, "LoadVolume", " lun ", lun, " partition ", p, " ",
                "reading the partition boot sector");
    unsigned long long const first = firstBlockOf(lun, p, record, logical);
    uint8_t block[kBlockBytes];
    // The original status survives only in the trace; callers see ReadError for a failure at
    // either of the two reads.
    auto const failed = [&](StatusCode status) {
        csTraceLine(csTraceAllError, "BitmapBlockUpdatesMonitor.h", ":", "LoadVolume", " lun ", lun,
                    " partition ", p, " ", ": read of boot block for partition failed. status code ", status);
        return StatusCode::ReadError;
    };
    DataBuffer buffer{uint32_t(kBlockBytes), block};
    if (StatusCode const status = LuAccessor(lun).Read(buffer, first); status != StatusCode::Success) {
        return failed(status);
    }
    NtfsPartitionBootSector ntfs;
    // The bytes are copied into a typed object instead of casting the pointer, since a plain byte
    // array guarantees neither the alignment nor the type that the view needs.
    std::memcpy(static_cast<void*>(&ntfs), block, sizeof ntfs);
    if (ntfs.IsOemLabelValid()) {
        csTraceLine(csTraceVrbmFlow, " volume looks like NTFS");
        return LoadNtfsPartition(lun, p, iot);
    }
    Fat32PartitionBootSector fat;
    std::memcpy(static_cast<void*>(&fat), block, sizeof fat);
    if (fat.IsFatTypeValid()) {
        csTraceLine(csTraceVrbmFlow, " volume looks like FAT32");
        return LoadFat32Partition(lun, p, iot);
    }
    csTraceLine(csTraceVrbmFlow, "boot sector neither NTFS nor FAT32, trying the volume header");
    // Reuses the same buffer, so the boot sector's bytes are overwritten here. Both boot-sector
    // probes must therefore be finished before this read.
    if (StatusCode const status = LuAccessor(lun).Read(buffer, first + kVolumeHeaderOffset);
        status != StatusCode::Success) {
        return failed(status);
    }
    HfsPlusVolumeHeader hfs;
    std::memcpy(static_cast<void*>(&hfs), block, sizeof hfs);
    if (hfs.IsFormatted()) {
        csTraceLine(csTraceVrbmFlow, " volume looks like HFS+");
        return LoadHfsPlusVolumeHeader<Record>(lun, p, record, iot, logical);
    }
    // Tests the same block 2 that the HFS+ probe has just rejected, so no third read is needed.
    if (isExt2SuperBlock(block)) {
        csTraceLine(csTraceVrbmFlow, " volume looks like Ext2/3");
        return LoadExt2SuperBlock<Record>(lun, p, record, iot, logical);
    }
    return StatusCode::CS_HostMetadataNotFound;
}

// ---- NTFS

StatusCode VolumeParsers::LoadNtfsPartition(unsigned long lun, unsigned int p, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "LoadNtfsPartition", " lun ", lun, " partition ", p, " ",
                "NTFS partition at lba ", mPartitionManager->GetFirstBlockOfPartition(lun, p), " containing ",
                mPartitionManager->GetNumBlocksInPartition(lun, p), " blocks");
    // Order matters: the first step registers the volume and sets the location of the bitmap
    // record, and only then is that record loaded. A failure in the first step is returned
    // unchanged and the second is skipped.
    StatusCode const status = LoadNtfsPartitionBootSector(lun, p, iot);
    return status == StatusCode::Success ? LoadNtfsBitmapRecord(lun, p, iot) : status;
}

// Takes the partition's place from the partition manager and not from a table record, which is why
// it needs neither the record type nor the logical flag. The partition must therefore be known to
// the manager before its volume is loaded.
StatusCode VolumeParsers::LoadNtfsPartitionBootSector(unsigned long lun, unsigned int p, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "LoadNtfsPartitionBootSector", " lun ", lun, " partition ", p, " ",
                "reading the partition boot sector");
    NtfsPartitionBootSector bootSector;
    if (StatusCode const status =
            readView(lun, mPartitionManager->GetFirstBlockOfPartition(lun, p), bootSector);
        status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "BitmapBlockUpdatesMonitor.cpp", ":", "LoadNtfsPartitionBootSector",
                    " lun ", lun, " partition ", p, " ",
                    ": read of boot block for partition failed. status code ", status);
        return StatusCode::ReadError;
    }
    // A false answer from AddNtfsPartitionBootSector is not final: the sector is still accepted
    // when the registry holds this partition as an NTFS volume. Only an unformatted sector, or one
    // that leaves no NTFS volume registered, is turned away.
    if (!bootSector.IsFormatted() || !(mFilesystemManager->AddNtfsPartitionBootSector(lun, p, bootSector) ||
                                       mFilesystemManager->IsNtfsVolume(lun, p))) {
        csTraceLine(csTraceVrbmFlow, "LoadNtfsPartitionBootSector", " lun ", lun, " partition ", p, " ",
                    "partition boot block does not appear to be valid");
        return StatusCode::CS_HostMetadataNotFound;
    }
    // Reached only with an accepted volume, so no bitmap record location is set for a refused one.
    SetNtfsBitmapRecordLocation(lun, p, iot);
    return StatusCode::Success;
}

// ---- FAT32

StatusCode VolumeParsers::LoadFat32Partition(unsigned long lun, unsigned int p, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "LoadFat32Partition", " lun ", lun, " partition ", p, " ",
                "FAT32 partition at lba ", mPartitionManager->GetFirstBlockOfPartition(lun, p),
                " containing ", mPartitionManager->GetNumBlocksInPartition(lun, p), " blocks");
    // One step is enough, unlike NTFS: a FAT32 boot sector itself tells where the allocation table
    // lies, with no further record to read.
    return LoadFat32PartitionBootSector(lun, p, iot);
}

// Reads the sector, registers the volume, sets the location of its FAT and only then posts the
// event. Each early return leaves the later steps undone, so a posted FAT32 event means that the
// registry accepted the volume.
StatusCode VolumeParsers::LoadFat32PartitionBootSector(unsigned long lun, unsigned int p, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "LoadFat32PartitionBootSector", " lun ", lun, " partition ", p, " ",
                "reading the partition boot sector");
    unsigned long long const first = mPartitionManager->GetFirstBlockOfPartition(lun, p);
    Fat32PartitionBootSector bootSector;
    if (StatusCode const status = readView(lun, first, bootSector); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "BitmapBlockUpdatesMonitor.cpp", ":", "LoadFat32PartitionBootSector",
                    " lun ", lun, " partition ", p, " ",
                    ": read of boot block for partition failed. status code ", status);
        return StatusCode::ReadError;
    }
    // The partition's size goes to the registry together with the boot sector, which the NTFS path
    // does not need.
    unsigned long long const n = mPartitionManager->GetNumBlocksInPartition(lun, p);
    if (!bootSector.IsFatTypeValid() ||
        !(mFilesystemManager->AddFat32PartitionBootSector(lun, p, n, bootSector) ||
          mFilesystemManager->IsFat32Volume(lun, p))) {
        csTraceLine(csTraceVrbmFlow, "LoadFat32PartitionBootSector", " lun ", lun, " partition ", p, " ",
                    "partition boot block does not appear to be valid");
        return StatusCode::CS_HostMetadataNotFound;
    }
    {
        // The inner block limits this hold to the SetFatLocation call, so the event below is
        // posted outside it. Passing iot ties the lock to the transaction.
        ExtendedLockInstance<AbubContainer> hold(mAbubContainer, iot);
        (void)SetFatLocation(lun, p, first, bootSector, iot);  // new, updated or unchanged: not a status
    }
    postFound("FAT32", lun, first);
    return StatusCode::Success;
}

// ---- HFS+ and ext2/3

template <class Record>
StatusCode VolumeParsers::LoadHfsPlusVolumeHeader(unsigned long lun, unsigned int p, Record const& record,
                                                  IOTracker& iot, bool logical) {
    // Worked out again from the record, because LoadVolume does not pass on the LBA it found. The
    // record and the logical flag must be the same ones, or another block would be read than the
    // one probed.
    unsigned long long const first = firstBlockOf(lun, p, record, logical);
    csTraceLine(csTraceVrbmFlow, "LoadHfsPlusVolumeHeader", " lun ", lun, " ", "HFS+ partition at lba ",
                first, " containing ", record.GetNumBlocksInPartition(), " blocks");
    csTraceLine(csTraceVrbmFlow, "LoadHfsPlusVolumeHeader", " lun ", lun, " ", "reading the volume header");
    HfsPlusVolumeHeader header;
    if (StatusCode const status = readView(lun, first + kVolumeHeaderOffset, header);
        status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "BitmapBlockUpdatesMonitor.h", ":", "LoadHfsPlusVolumeHeader", " lun ",
                    lun, " partition ", p, " ", ": read of vol header for partition ", p,
                    " failed. status code ", status);
        return StatusCode::ReadError;
    }
    // The registry is asked twice, as for the boot sectors: a refused add still passes if an HFS+
    // volume is registered for the partition. Otherwise the answer is Success and not
    // CS_HostMetadataNotFound, with no bitmap location set and no event posted, so a caller cannot
    // tell from the status alone that a volume was registered.
    if (!header.IsFormatted() || !(mFilesystemManager->AddHfsPlusVolumeHeader(lun, p, header) ||
                                   mFilesystemManager->IsHfsPlusVolume(lun, p))) {
        csTraceLine(csTraceVrbmFlow, "LoadHfsPlusVolumeHeader", " lun ", lun, " partition ", p, " ",
                    "volume header does not appear to be valid");
        return StatusCode::Success;
    }
    (void)SetBitmapLocation(lun, p, header, iot);  // new, updated or unchanged: not a status
    postFound("HFS+", lun, first);
    return StatusCode::Success;
}

// Registers the volume, has its blocks watched, and then has the update bitmap added, sized by the
// superblock's own count. Every step after the read depends on the registry's acceptance, so a
// refused superblock leaves no watch and no bitmap behind.
template <class Record>
StatusCode VolumeParsers::LoadExt2SuperBlock(unsigned long lun, unsigned int p, Record const& record,
                                             IOTracker& iot, bool logical) {
    unsigned long long const first = firstBlockOf(lun, p, record, logical);
    unsigned long long const n = record.GetNumBlocksInPartition();
    csTraceLine(csTraceVrbmFlow, "LoadExt2SuperBlock", " lun ", lun, " ", "Ext2/3 partition at lba ", first,
                " containing ", n, " blocks");
    csTraceLine(csTraceVrbmFlow, "LoadExt2SuperBlock", " lun ", lun, " ", "reading the superblock");
    Ext2SuperBlock superBlock;
    if (StatusCode const status = readView(lun, first + kVolumeHeaderOffset, superBlock);
        status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "BitmapBlockUpdatesMonitor.h", ":", "LoadExt2SuperBlock", " lun ", lun,
                    " partition ", p, " ", ": read of superblock for partition ", p, " failed. status code ",
                    status);
        return StatusCode::ReadError;
    }
    // The registry gets the partition's first block and length along with the superblock, whereas
    // the HFS+ call passes the header alone. As in that loader, a refusal ends in Success.
    if (!isExt2SuperBlock(&superBlock) ||
        !(mFilesystemManager->AddExt2SuperBlock(lun, p, first, n, superBlock) ||
          mFilesystemManager->IsExt2Volume(lun, p))) {
        csTraceLine(csTraceVrbmFlow, "LoadExt2SuperBlock", " lun ", lun, " partition ", p, " ",
                    "superblock does not appear to be valid");
        return StatusCode::Success;
    }
    csTraceLine(csTraceVrbmFlow, "LoadExt2SuperBlock", " lun ", lun, " partition ", p, " ",
                "superblock looks good");
    watchExt2Volume(lun, p, first, n, superBlock);
    // Taken after watchExt2Volume has returned and kept to the end of the function, so it covers
    // both AddEbub and the posting of the event.
    ExtendedLockInstance<AbubContainer> hold(mAbubContainer, iot);
    csTraceLine(csTraceVrbmFlow, "LoadExt2SuperBlock", " lun ", lun, " partition ", p, " ",
                "creating new ABUB");
    // How the bitmap was placed (0: kept or taken), not a status.
    (void)mAbubContainer->AddEbub(lun, p, superBlock.GetNumBlocksInBitmap(), partitionAllocated(lun, first),
                                  iot);
    postFound("Ext2/3", lun, first);
    return StatusCode::Success;
}

// The template bodies live in this source file, so other files can link only against the instances
// named here. A new member template that is called from elsewhere needs its own entry in the
// macro.
#define KOV_VOLUME_LOAD_INSTANCES(Record)                                                                \
    template StatusCode VolumeParsers::LoadVolume<Record>(unsigned long, unsigned int, Record const&,    \
                                                          IOTracker&, bool);                             \
    template StatusCode VolumeParsers::LoadHfsPlusVolumeHeader<Record>(unsigned long, unsigned int,      \
                                                                       Record const&, IOTracker&, bool); \
    template StatusCode VolumeParsers::LoadExt2SuperBlock<Record>(unsigned long, unsigned int,           \
                                                                  Record const&, IOTracker&, bool);
// One expansion for each kind of partition table. Another record type would compile in its callers
// but fail to link until it is added to this list.
KOV_VOLUME_LOAD_INSTANCES(MptRecord)
KOV_VOLUME_LOAD_INSTANCES(ApmRecord)
KOV_VOLUME_LOAD_INSTANCES(GptRecord)
#undef KOV_VOLUME_LOAD_INSTANCES
