// The monitor's volume parsing: the two watched blocks of every supported partition (its first
// block, an NTFS or FAT32 boot sector; its block 2, an HFS+ volume header or ext2/3 superblock) and
// the NTFS $Bitmap record recognise the volume the host creates, changes or destroys there, tell the
// locator table where its allocation map lies and make or re-map its update bitmap. Writes to the
// maps themselves, once on the disks, flag the map pieces for the scavenger. An ext2 volume's
// descriptor table is watched too: the parse runs before the write is on the LUN, so the table is
// taken from the write where it carries it, and a later write of it moves the volume's bitmaps.
//
// The volume parsers take the four structures shared with the scavenger in the partition parsers'
// order, not the bitmaps' container alone: a write may carry both kinds of watched block, and every
// transaction then takes them from the first in the same order.
//
// A volume whose map anchor moves (another MFT, FAT or group descriptor table place) has its
// records of that role replaced and its bitmap re-mapped; a $Bitmap record is read only when the
// write holds it whole. Every range taken from the host's metadata lies inside the partition.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "hostfs/BitmapRecord.h"
#include "hostfs/Ext2SuperBlock.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/PartitionBootSector.h"
#include "hostfs/PartitionManager.h"
#include "services/IOTracker.h"
#include "snoop/AbubContainer.h"
#include "snoop/AlignmentManager.h"
#include "snoop/AllocatedSpaceTable.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/Cabub.h"
#include "snoop/CsTraceLine.h"
#include "snoop/Ebub.h"
#include "snoop/ExtendedLockInstance.h"
#include "snoop/MonitorSupport.h"
#include "snoop/SharedStructuresHold.h"
#include "snoop/VolumeParsers.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/LbaRangesList.h"

namespace {

// LBAs, offsets and lengths in this code count these 512-byte blocks. Sizes are multiplied by this
// constant when host data is copied out of a write, so a range of 4 blocks becomes 2,048 bytes.
constexpr unsigned long kBlockBytes = 512;
// HFS+ volume headers and ext2 superblocks both begin 1,024 bytes into the volume, which is two
// 512-byte blocks. The parsers subtract this offset to get back from the written block to the
// partition's start.
constexpr unsigned long long kVolumeHeaderOffset = 2;
// Byte offset of the two-byte magic within an ext2 superblock, counted from the superblock's own
// first byte and not from the volume's.
constexpr size_t kExt2MagicOffset = 56;

// Copies the bytes into a properly aligned object instead of casting the pointer, as the write's
// buffer need not be aligned for the view type. The caller must supply at least sizeof(View)
// bytes, because no length is passed or checked here.
template <class View>
View viewOf(void const* data) {
    View view;
    std::memcpy(static_cast<void*>(&view), data, sizeof view);
    return view;
}

// The partition's records of the role made to be exactly `ranges`: none of the role is left
// elsewhere. The caller holds the table exclusively.
void replaceRecords(Flt& flt, unsigned p, FltRecord::Role role, LbaRangesList const& ranges) {
    // The old records go first, because removal is by role and partition and would take the new
    // ones too if it came after the adds. An empty list leaves the partition with no record of
    // this role.
    flt.RemoveByRoleAndPartition(role, p);
    for (LbaRange const& range : ranges) {
        flt.Add(FltRecord(range, p, role));
    }
}

// Returns the places now watched for the role. An empty list means either that the LUN has no
// table or that the partition has no such record, and the location setters read both as a volume
// whose map was not known before.
LbaRangesList rangesOf(unsigned long lun, unsigned p, FltRecord::Role role) {
    FltChange table(lun);
    return table.flt() != nullptr ? table.flt()->FindLBAsByRoleAndPartitionNum(role, p) : LbaRangesList();
}

template <class T>
LbaRangesList bitmapBlocksOf(T const& source, unsigned long blocksPerCluster, unsigned long long first,
                             unsigned long long count) {
    return source.GetBlocksOfBitmap(blocksPerCluster, first, count);
}

}  // namespace

// Cuts the wanted range to the blocks of the write. With a write at LBA 100 of 8 blocks and a
// wanted range of 8 blocks from 104, from is 104 and to is 108, so 4 blocks are copied from byte
// 2,048 of the write's data.
CarriedBlocks VolumeParsers::carriedOf(ClientRequest const& request, LbaRange const& range,
                                       std::vector<uint8_t>& bytes) {
    uint64_t const from = std::max<uint64_t>(range.start, request.mLba);
    // The end is exclusive, so to minus from is the block count. The request's LBA is widened
    // before the addition so that the sum is formed in 64 bits.
    uint64_t const to = std::min<uint64_t>(range.GetEnd(), uint64_t(request.mLba) + request.mLength);
    bytes.clear();
    // The test for an empty overlap must precede the subtraction below, which would wrap when from
    // exceeds to. A data store holding fewer bytes than the overlap needs also yields nothing,
    // rather than a partial table.
    if (request.mDataStore == nullptr || from >= to ||
        to > request.mLba + request.mDataStore->GetLength() / kBlockBytes) {
        return {};
    }
    bytes.resize((to - from) * kBlockBytes);
    DataWindow window(*request.mDataStore, (unsigned long)((from - request.mLba) * kBlockBytes),
                      (unsigned long)bytes.size());
    DataBuffer into{uint32_t(bytes.size()), bytes.data()};
    // A failed read gives the same answer as a write that does not carry the range, so the caller
    // sees either all the overlapping blocks or none.
    if (window.Read(into) != StatusCode::Success) {
        bytes.clear();
        return {};
    }
    // The pointer is good only while the caller's vector lives and is not resized, which is why
    // callers declare the vector beside the result and keep both until the model has taken the
    // descriptors.
    return {from, to - from, bytes.data()};
}

// The hold belongs to the returned object, so a caller must keep it in a named local until its
// last change to the shared structures. A discarded result would be destroyed at the end of the
// statement.
SharedStructuresHold VolumeParsers::holdShared(unsigned long lun, IOTracker& iot) {
    return SharedStructuresHold(mDstContainer, mAst, mAbubContainer, mSharedLocksWait, lun, iot);
}

// ---- shared with the pack load

bool isExt2SuperBlock(void const* data) {
    // The magic is stored low byte first and is assembled byte by byte, so the result depends
    // neither on the processor's byte order nor on alignment: bytes 0x53 and 0xEF give 0xEF53. The
    // caller must supply at least 58 bytes.
    auto const* bytes = static_cast<unsigned char const*>(data);
    return (bytes[kExt2MagicOffset] | bytes[kExt2MagicOffset + 1] << 8) == Ext2SuperBlock::Magic;
}

// The allocated space table is asked by adjusted LBA, the same form RemoveVolume uses when it adds
// a partition's range. Looking up the raw partition start could miss a range stored that way. The
// answer is handed on when a volume's bitmap is made.
bool partitionAllocated(unsigned long lun, unsigned long long start) {
    return AllocatedSpaceTable::GetInstance()->FindRange(
        lun, AlignmentManager::GetInstance()->GetAdjustedLba(lun, start));
}

// Here s is the partition's start and n its block count. For s 2048, a descriptor table at offset
// 8, a claimed size of 1,000 blocks and n 900, the volume record covers 892 blocks from LBA 2056,
// and the descriptor record begins at that same LBA.
void watchExt2Volume(unsigned long lun, unsigned p, unsigned long long s, unsigned long long n,
                     Ext2SuperBlock const& superBlock) {
    unsigned long long const g = superBlock.GetBlockOffsetOfGdt();
    // The size in the superblock is the host's claim, so it is cut to the partition. The test that
    // follows then guarantees that volume minus g, used for both records, is at least 1 and cannot
    // wrap.
    unsigned long long const volume = std::min<unsigned long long>(superBlock.GetNumBlocksInVolume(), n);
    if (g >= volume) {
        return;
    }
    FltChange table(lun);
    if (table.flt() == nullptr) {
        return;
    }
    auto const it = table.flt()->FindFirstByRoleAndPartitionNum(FltRecord::Ext2VolRole, p);
    if (it == table.flt()->End() || it->lbaRange.start != s + g) {
        replaceRecords(*table.flt(), p, FltRecord::Ext2VolRole,
                       LbaRangesList(1, LbaRange(s + g, volume - g)));
    }
    LbaRange const descriptors(s + g,
                               std::min<unsigned long long>(superBlock.GetNumBlocksInGdt(), volume - g));
    // The whole list is compared, not just its first start, so a descriptor table that keeps its
    // place but changes length is watched anew. The length is again cut to the end of the volume.
    if (!(table.flt()->FindLBAsByRoleAndPartitionNum(FltRecord::Ext2GdtRole, p) ==
          LbaRangesList(1, descriptors))) {
        replaceRecords(*table.flt(), p, FltRecord::Ext2GdtRole, LbaRangesList(1, descriptors));
    }
}

// ---- boot sectors and volume headers

void VolumeParsers::ParsePartitionBootSectorUpdate(unsigned long lun, unsigned int p,
                                                   unsigned long long const& lba, void const* data,
                                                   IOTracker& iot) {
    csTraceLine(csTraceVrblFlow, "ParsePartitionBootSectorUpdate", " lun ", lun, " partition ", p, " ");
    // The format and size known before this write are read first, because they decide whether an
    // old volume must be removed and RemoveVolume needs both.
    FilesystemManager::FsFormat const f = mFilesystemManager->GetVolumeFormat(lun, p);
    unsigned long long const n = mPartitionManager->GetNumBlocksInPartition(lun, p);
    // Both views are taken from the same bytes before either is judged. NTFS is tested first, so a
    // sector that passes both tests is treated as NTFS.
    auto const ntfs = viewOf<NtfsPartitionBootSector>(data);
    auto const fat = viewOf<Fat32PartitionBootSector>(data);
    if (ntfs.IsFormatted()) {
        // A volume of another kind is removed before the new one is parsed, so its watched records
        // and bitmap cannot be taken for the new volume's. A rewrite of the same kind skips this
        // and goes on to compare locations.
        if (f != FilesystemManager::FsFormat_None && f != FilesystemManager::FsFormat_Ntfs) {
            RemoveVolume(lun, p, lba, n, f, iot);
        }
        ParseNtfsPartitionBootSectorUpdate(lun, p, lba, ntfs, iot);
    } else if (fat.IsFatTypeValid()) {
        if (f != FilesystemManager::FsFormat_None && f != FilesystemManager::FsFormat_Fat32) {
            RemoveVolume(lun, p, lba, n, f, iot);
        }
        ParseFat32PartitionBootSectorUpdate(lun, p, lba, fat, iot);
    } else if (f == FilesystemManager::FsFormat_Ntfs || f == FilesystemManager::FsFormat_Fat32) {
        csTraceLine(csTraceVrblFlow, "boot sector update not formatted but ", f, " previously present");
        RemoveVolume(lun, p, lba, n, f, iot);
    } else {
        // A known HFS+ or ext2 volume also ends here and is left alone, because those kinds are
        // recognised by block 2 and not by the first block.
        csTraceLine(csTraceVrblFlow, "boot sector update is not NTFS or FAT32, ignoring");
    }
}

void VolumeParsers::ParseVolumeHeaderUpdate(unsigned long lun, unsigned int p, unsigned long long const& lba,
                                            void const* data, ClientRequest const& request, IOTracker& iot) {
    // Protects the subtraction below: for an LBA of 0 or 1 the unsigned result would wrap to a
    // huge partition start.
    if (lba < kVolumeHeaderOffset) {
        return;
    }
    // The partition's start, which removal works with: a header written at LBA 2050 belongs to a
    // partition starting at 2048. The parsers called below are given the header's own LBA and
    // subtract the offset themselves where they need it.
    unsigned long long const s = lba - kVolumeHeaderOffset;
    FilesystemManager::FsFormat const f = mFilesystemManager->GetVolumeFormat(lun, p);
    unsigned long long const n = mPartitionManager->GetNumBlocksInPartition(lun, p);
    auto const hfs = viewOf<HfsPlusVolumeHeader>(data);
    if (hfs.IsFormatted()) {
        if (f != FilesystemManager::FsFormat_None && f != FilesystemManager::FsFormat_HfsPlus) {
            RemoveVolume(lun, p, s, n, f, iot);
        }
        ParseHfsPlusVolumeHeaderUpdate(lun, p, lba, hfs, iot);
    } else if (isExt2SuperBlock(data)) {
        if (f != FilesystemManager::FsFormat_None && f != FilesystemManager::FsFormat_Ext2) {
            RemoveVolume(lun, p, s, n, f, iot);
        }
        ParseExt2SuperBlockUpdate(lun, p, lba, viewOf<Ext2SuperBlock>(data), request, iot);
    } else if (f == FilesystemManager::FsFormat_Ext2 || f == FilesystemManager::FsFormat_HfsPlus) {
        csTraceLine(csTraceVrblFlow, "vol header update not formatted but ", f, " previously present");
        // Reached when the header block no longer holds either magic although one of these two
        // kinds was known here, as after a wipe. NTFS and FAT32 volumes fall through to the branch
        // that ignores the write.
        RemoveVolume(lun, p, s, n, f, iot);
    } else {
        csTraceLine(csTraceVrblFlow,
                    "vol header update not formatted and no format already known - ignoring");
    }
}

// ---- NTFS

void VolumeParsers::ParseNtfsPartitionBootSectorUpdate(unsigned long lun, unsigned int p,
                                                       unsigned long long const&,
                                                       NtfsPartitionBootSector const& bootSector,
                                                       IOTracker& iot) {
    csTraceLine(csTraceVrblFlow, "ParseNtfsPartitionBootSectorUpdate", " lun ", lun, " partition ", p, " ");
    csTraceLine(csTraceVrblFlow, "lun ", lun, " partition ", p,
                " incoming partition boot sector format looks ok");
    // The boot sector must be stored before the next steps, because both ask the manager for the
    // MFT's offset. On false, neither the watched record nor the bitmap is touched.
    if (!mFilesystemManager->AddNtfsPartitionBootSector(lun, p, bootSector)) {
        return;
    }
    SetNtfsBitmapRecordLocation(lun, p, iot);
    SharedStructuresHold hold = holdShared(lun, iot);
    // Fails only on a read of the record's block (traced): the record is watched, so its next write
    // places the volume's bitmap.
    (void)LoadNtfsBitmapRecord(lun, p, iot);
}

void VolumeParsers::SetNtfsBitmapRecordLocation(unsigned long lun, unsigned int p, IOTracker&) {
    unsigned long long const first = mPartitionManager->GetFirstBlockOfPartition(lun, p);
    unsigned long long const count = mPartitionManager->GetNumBlocksInPartition(lun, p);
    // The offset is relative to the partition's start and comes from the host's boot sector. The
    // check below tests the count against 14 first, so that count minus 14 cannot wrap: in a
    // partition of 100 blocks an offset of 86 is accepted and 87 is refused.
    unsigned long long const offset = mFilesystemManager->GetBlockOffsetOfMft(lun, p);
    // The record's two blocks must lie inside the partition.
    if (count < 14 || offset > count - 14) {
        csTraceLine(csTraceAllError, "SetNtfsBitmapRecordLocation", " lun ", lun, " partition ", p, " ",
                    "MFT at block offset ", offset, " lies past the partition's ", count,
                    " blocks, not watched");
        return;
    }
    unsigned long long const m = first + offset;
    unsigned long long const r = Mft::GetStartingBlockOfBitmapRecord(m);
    csTraceLine(csTraceVrbmFlow, "SetNtfsBitmapRecordLocation", " lun ", lun, " partition ", p, " ",
                "MFT begins at LBA ", m, " and the bitmap record starts at ", r);
    FltChange table(lun);
    if (table.flt() == nullptr) {
        return;
    }
    // If the record is already watched at this LBA the table stays as it is, so a boot sector
    // rewritten with the same MFT place causes no change here.
    auto const it = table.flt()->FindFirstByRoleAndPartitionNum(FltRecord::BitmapRecordRole, p);
    if (it != table.flt()->End() && it->lbaRange.start == r) {
        return;
    }
    // A new volume, or an MFT placed elsewhere: the record is watched where it now lies.
    replaceRecords(*table.flt(), p, FltRecord::BitmapRecordRole, LbaRangesList(1, LbaRange(r, 1)));
}

StatusCode VolumeParsers::LoadNtfsBitmapRecord(unsigned long lun, unsigned int p, IOTracker& iot) {
    unsigned long long const first = mPartitionManager->GetFirstBlockOfPartition(lun, p);
    unsigned long long const r =
        Mft::GetStartingBlockOfBitmapRecord(first + mFilesystemManager->GetBlockOffsetOfMft(lun, p));
    BitmapRecord record;
    // The buffer points at the record's own storage, so the read fills the record directly and no
    // copy follows.
    DataBuffer buffer{BitmapRecord::RecordSize, static_cast<uint8_t*>(record.Address())};
    if (StatusCode const status = LuAccessor(lun).Read(buffer, r); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "BitmapBlockUpdatesMonitor.cpp", ":", "LoadNtfsBitmapRecord", " lun ",
                    lun, " partition ", p, " ", ": read of bitmap record block failed. status code ", status);
        return StatusCode::ReadError;
    }
    if (!record.IsBitmapRecord()) {
        csTraceLine(csTraceVrbmFlow, "LoadNtfsBitmapRecord", " lun ", lun, " partition ", p, " ",
                    "bitmap record magic is not present");
        // A record without its magic is no failure: the host may write the boot sector before it
        // writes $Bitmap. The later write of the watched record then reaches
        // ParseNtfsBitmapRecordUpdate, which sets the location.
        return StatusCode::Success;
    }
    csTraceLine(csTraceVrblFlow, "LoadNtfsBitmapRecord", " lun ", lun, " partition ", p, " ",
                "$bitmap record magic is present (on disk)");
    AbubStatus const status = SetBitmapLocation(lun, p, record, iot);
    // During a pack load the event is posted for each volume that gets this far, whatever happened
    // to its bitmap. Outside a pack load it is posted only when a bitmap was newly made, so
    // re-mapping a known volume is not announced as a creation.
    if (mPackLoadInProgress || status == AbubStatus_New) {
        std::ostringstream text;
        text << "CS: NTFS volume " << (mPackLoadInProgress ? "found" : "created") << ": lun " << lun
             << " lba " << std::hex << std::showbase << first;
        postCsEvent(text.str());
    }
    return StatusCode::Success;
}

void VolumeParsers::ParseNtfsBitmapRecordUpdate(unsigned long lun, unsigned int p,
                                                unsigned long long const& lba, void const* data,
                                                unsigned long length, IOTracker& iot) {
    BitmapRecord record;
    // The record spans two blocks, so a write that carries only the first, 512 bytes, is ignored.
    // The test also guards the copy, which would otherwise run past the end of the write's data.
    bool const whole = length >= sizeof record;
    if (whole) {
        std::memcpy(record.Address(), data, sizeof record);
    }
    // The order matters: the record is examined only once it is known to have been filled. A
    // well-formed record is still ignored when the partition is not known as NTFS, since the
    // cluster size needed to place the bitmap comes from the stored volume.
    if (!whole || !record.IsBitmapRecord() || !mFilesystemManager->IsNtfsVolume(lun, p)) {
        csTraceLine(csTraceVrblFlow, "ParseNtfsBitmapRecordUpdate", " lun ", lun, " partition ", p, " ",
                    "bitmap record is blank or otherwise incomplete, ignoring");
        return;
    }
    csTraceLine(csTraceVrblFlow, "incoming $bitmap format looks ok");
    SharedStructuresHold hold = holdShared(lun, iot);
    if (SetBitmapLocation(lun, p, record, iot) == AbubStatus_New) {
        postCsEvent("CS: NTFS volume created: lun " + std::to_string(lun) + " lba " + std::to_string(lba));
    }
}

// ---- FAT32

void VolumeParsers::ParseFat32PartitionBootSectorUpdate(unsigned long lun, unsigned int p,
                                                        unsigned long long const& lba,
                                                        Fat32PartitionBootSector const& bootSector,
                                                        IOTracker& iot) {
    csTraceLine(csTraceVrblFlow, "ParseFat32PartitionBootSectorUpdate", " lun ", lun, " partition ", p, " ");
    // These two addresses serve the trace only. SetFatLocation works out the primary FAT's place
    // again from the same boot sector.
    unsigned long long const fat0 = bootSector.GetFirstLbaOfFat(lba, 0);
    unsigned long long const fat1 = bootSector.GetFirstLbaOfFat(lba, 1);
    csTraceLine(csTraceVrblFlow, "num FATs ", bootSector.GetNumFats(), " first LBA of FAT 0 ", fat0, " (",
                fat0, ")", " first LBA of FAT 1 ", fat1, " (", fat1, ")", " num blocks in FAT ",
                bootSector.GetNumBlocksPerFat());
    unsigned long long const n = mPartitionManager->GetNumBlocksInPartition(lun, p);
    if (!mFilesystemManager->AddFat32PartitionBootSector(lun, p, n, bootSector)) {
        return;
    }
    SharedStructuresHold hold = holdShared(lun, iot);
    if (SetFatLocation(lun, p, lba, bootSector, iot) == AbubStatus_New) {
        postCsEvent("CS: FAT32 volume created: lun " + std::to_string(lun) + " lba " + std::to_string(lba));
    }
}

// Three outcomes follow from comparing the watched FAT with the one the boot sector describes: the
// same range changes nothing, no earlier range makes a bitmap, and a different range re-maps the
// existing one.
VolumeParsers::AbubStatus VolumeParsers::SetFatLocation(unsigned long lun, unsigned int p,
                                                        unsigned long long const& s,
                                                        Fat32PartitionBootSector const& bootSector,
                                                        IOTracker& iot) {
    LbaRangesList const fresh(1,
                              LbaRange(bootSector.GetFirstLbaOfFat(s, 0), bootSector.GetNumBlocksPerFat()));
    // The earlier location must be read before the records are replaced. Read afterwards, it would
    // equal the fresh one, and a new volume could not be told from a moved FAT.
    LbaRangesList const old = rangesOf(lun, p, FltRecord::PrimaryFatRole);
    if (old == fresh) {
        csTraceLine(csTraceVrblFlow, "SetFatLocation", " lun ", lun, " partition ", p, " ",
                    "no change in FAT location, no action required");
        return AbubStatus_NoChange;
    }
    {
        FltChange table(lun);
        if (table.flt() != nullptr) {
            replaceRecords(*table.flt(), p, FltRecord::PrimaryFatRole, fresh);
        }
    }
    if (old.empty()) {
        csTraceLine(csTraceVrbmFlow, "SetFatLocation", " lun ", lun, " partition ", p, " ",
                    "creating new ABUB");
        int const added = mAbubContainer->AddFcub(lun, p, fresh, bootSector.GetNumBlocksPerCluster(),
                                                  partitionAllocated(lun, s), iot);
        // Only an answer of 1 counts as a new bitmap. Any other answer is reported as no change,
        // and the caller then posts no creation event.
        return added == 1 ? AbubStatus_New : AbubStatus_NoChange;
    }
    // The partition had a watched FAT but has no bitmap, so there is nothing to re-map. The
    // records replaced above stay at the new place.
    if (!mAbubContainer->HasAbubNoLock(lun, p)) {
        return AbubStatus_NoChange;
    }
    csTraceLine(csTraceVrblFlow, "SetFatLocation", " lun ", lun, " partition ", p, " ",
                "updating the ABUB mapping");
    // The cast is unchecked and relies on the partition's bitmap being of the kind made for its
    // format. That holds because ParsePartitionBootSectorUpdate removes a volume of another
    // format, bitmap included, before this path is taken.
    static_cast<Cabub*>(mAbubContainer->GetAbub(lun, p))->LockAndUpdateBlock2BitMapping(fresh, iot);
    return AbubStatus_Updated;
}

// ---- HFS+ and ext2/3

void VolumeParsers::ParseHfsPlusVolumeHeaderUpdate(unsigned long lun, unsigned int p,
                                                   unsigned long long const& lba,
                                                   HfsPlusVolumeHeader const& header, IOTracker& iot) {
    csTraceLine(csTraceVrblFlow, "incoming hfs+ header");
    // Storing the header comes first because SetBitmapLocation asks the manager for the volume's
    // cluster size.
    if (!mFilesystemManager->AddHfsPlusVolumeHeader(lun, p, header)) {
        return;
    }
    SharedStructuresHold hold = holdShared(lun, iot);
    if (SetBitmapLocation(lun, p, header, iot) == AbubStatus_New) {
        postCsEvent("CS: HFS+ volume created: lun " + std::to_string(lun) + " lba " +
                    std::to_string(lba - kVolumeHeaderOffset));
    }
}

void VolumeParsers::ParseExt2SuperBlockUpdate(unsigned long lun, unsigned int p,
                                              unsigned long long const& lba, Ext2SuperBlock const& superBlock,
                                              ClientRequest const& request, IOTracker& iot) {
    unsigned long long const s = lba - kVolumeHeaderOffset;
    csTraceLine(csTraceVrblFlow, "looks like an Ext2/3 superblock");
    unsigned long long const n = mPartitionManager->GetNumBlocksInPartition(lun, p);
    std::vector<uint8_t> table;
    // The table's place and size come from a superblock not yet accepted, but carriedOf cuts the
    // range to the write, so the copy cannot grow beyond the write's own data.
    CarriedBlocks const carried = carriedOf(
        request, LbaRange(s + superBlock.GetBlockOffsetOfGdt(), superBlock.GetNumBlocksInGdt()), table);
    if (!mFilesystemManager->AddExt2SuperBlock(lun, p, s, n, superBlock, carried)) {
        return;
    }
    watchExt2Volume(lun, p, s, n, superBlock);
    SharedStructuresHold hold = holdShared(lun, iot);
    // The bitmap's own presence decides between making and re-mapping, not earlier records as in
    // SetFatLocation, since watchExt2Volume has already put this volume's records in the table.
    if (!mAbubContainer->HasAbubNoLock(lun, p)) {
        csTraceLine(csTraceVrbmFlow, "ParseExt2SuperBlockUpdate", " lun ", lun, " partition ", p, " ",
                    "creating new ABUB");
        // How the bitmap was placed (0: kept or taken), not a status.
        (void)mAbubContainer->AddEbub(lun, p, superBlock.GetNumBlocksInBitmap(), partitionAllocated(lun, s),
                                      iot);
        postCsEvent("CS: Ext2/3 volume created: lun " + std::to_string(lun) + " lba " + std::to_string(s));
        return;
    }
    csTraceLine(csTraceVrblFlow, "ParseExt2SuperBlockUpdate", " lun ", lun, " partition ", p, " ",
                "updating the ABUB mapping");
    // The sector count is passed again because a rewritten superblock may describe block bitmaps
    // of another size. As with the other formats, the cast relies on a volume of a different kind
    // having been removed before this point.
    static_cast<Ebub*>(mAbubContainer->GetAbub(lun, p))
        ->LockAndUpdate(superBlock.GetNumBlocksInBitmap(), iot);
}

void VolumeParsers::ParseExt2DescriptorsUpdate(unsigned long lun, unsigned int p, LbaRange const& range,
                                               ClientRequest const& request, IOTracker& iot) {
    std::vector<uint8_t> bytes;
    CarriedBlocks const carried = carriedOf(request, range, bytes);
    // On false the mapping is left alone and the shared structures are not taken, so descriptor
    // writes that move no bitmap stay cheap.
    if (!mFilesystemManager->UpdateExt2Descriptors(lun, p, carried)) {
        return;
    }
    csTraceLine(csTraceVrblFlow, "ParseExt2DescriptorsUpdate", " lun ", lun, " partition ", p, " ",
                "the descriptors moved bitmaps: updating the ABUB mapping");
    unsigned long const sectors = mFilesystemManager->GetExt2SuperBlock(lun, p).GetNumBlocksInBitmap();
    SharedStructuresHold hold = holdShared(lun, iot);
    // The lookup takes no lock itself, so it must come after the hold. If the volume has no
    // bitmap, the locator keeps the new descriptors and nothing is re-mapped.
    if (mAbubContainer->HasAbubNoLock(lun, p)) {
        static_cast<Ebub*>(mAbubContainer->GetAbub(lun, p))->LockAndUpdate(sectors, iot);
    }
}

// ---- the bitmap's location, shared with the pack load

template <class T>
VolumeParsers::AbubStatus VolumeParsers::SetBitmapLocation(unsigned long lun, unsigned int p, T const& source,
                                                           IOTracker& iot) {
    unsigned long long const first = mPartitionManager->GetFirstBlockOfPartition(lun, p);
    // The source gives the map's runs as a list, since an allocation bitmap can lie in several
    // pieces. The partition's start and length go in with the cluster size so the runs can be
    // expressed as LBAs of this LUN.
    LbaRangesList const fresh = bitmapBlocksOf(source, mFilesystemManager->GetNumBlocksInCluster(lun, p),
                                               first, mPartitionManager->GetNumBlocksInPartition(lun, p));
    LbaRangesList const old = rangesOf(lun, p, FltRecord::BitmapBlock);
    if (old == fresh) {
        csTraceLine(csTraceVrblFlow, "SetBitmapLocation", " lun ", lun, " partition ", p, " ",
                    "no change in the bitmap");
        return AbubStatus_NoChange;
    }
    // No usable location was found in the source, so the blocks already watched and the existing
    // bitmap stay as they are instead of being replaced by nothing.
    if (fresh.empty()) {
        return AbubStatus_NoChange;
    }
    csTraceLine(csTraceVrblFlow, "SetBitmapLocation", " lun ", lun, " partition ", p, " ",
                "updating the FLT:");
    csTraceLine(csTraceVrblFlow, "cluster bitmap is at:");
    {
        FltChange table(lun);
        if (table.flt() != nullptr) {
            replaceRecords(*table.flt(), p, FltRecord::BitmapBlock, fresh);
        }
    }
    for (LbaRange const& range : fresh) {
        csTraceLine(csTraceVrblFlow, "LBA ", range.start, " numBlocks ", range.numBlocks);
    }
    // No earlier records means the map is seen for the first time, so a bitmap is added. Otherwise
    // the existing one is re-mapped, which leaves the status at Updated and keeps the callers from
    // announcing a new volume.
    if (old.empty()) {
        csTraceLine(csTraceVrbmFlow, "SetBitmapLocation", " lun ", lun, " partition ", p, " ",
                    "creating new ABUB");
        return mAbubContainer->AddBbub(lun, p, fresh, partitionAllocated(lun, first), iot) == 1
                   ? AbubStatus_New
                   : AbubStatus_NoChange;
    }
    if (!mAbubContainer->HasAbubNoLock(lun, p)) {
        return AbubStatus_NoChange;
    }
    csTraceLine(csTraceVrblFlow, "SetBitmapLocation", " lun ", lun, " partition ", p, " ",
                "updating the ABUB mapping");
    static_cast<Cabub*>(mAbubContainer->GetAbub(lun, p))->LockAndUpdateBlock2BitMapping(fresh, iot);
    return AbubStatus_Updated;
}

// The template's body is in this source file, so other translation units can link only to the
// versions instantiated here. A further source type needs its own line, or its callers elsewhere
// fail to link.
template VolumeParsers::AbubStatus VolumeParsers::SetBitmapLocation<BitmapRecord>(unsigned long, unsigned int,
                                                                                  BitmapRecord const&,
                                                                                  IOTracker&);
template VolumeParsers::AbubStatus VolumeParsers::SetBitmapLocation<HfsPlusVolumeHeader>(
    unsigned long, unsigned int, HfsPlusVolumeHeader const&, IOTracker&);

// ---- removal and the post-write parsers

void VolumeParsers::RemoveVolume(unsigned long lun, unsigned int p, unsigned long long const& s,
                                 unsigned long long const& n, FilesystemManager::FsFormat f, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "RemoveVolume", " lun ", lun, " partition ", p, " ");
    csTraceLine(csTraceVrblFlow, "removing ", f, " filesystem at LBA ", s, " (", s, ") num blocks ", n, " (",
                n, ")");
    {
        FltChange table(lun);
        if (table.flt() != nullptr) {
            // The partition's records are dropped and the two watched blocks put back, for a
            // partition at LBA 2048 these being 2048 and 2050. Without them the next volume the
            // host creates there would not be recognised.
            table.flt()->RemoveByPartition(p, false);
            table.flt()->Add(FltRecord(s, 1, p, FltRecord::PartitionBootSectorRole));
            table.flt()->Add(FltRecord(s + kVolumeHeaderOffset, 1, p, FltRecord::VolumeHeaderRole));
        }
    }
    // The manager forgets the volume here, so the format needed for the closing event has to
    // arrive as a parameter and cannot be asked for afterwards.
    mFilesystemManager->Remove(lun, p);
    SharedStructuresHold hold = holdShared(lun, iot);
    iot.setReadWrite();
    // A failed write or a refused commit leaves the ASB stale in the store; its next change writes it whole.
    (void)mAst->AddRange(lun, mAlignmentManager->GetAdjustedLba(lun, s), n, iot);
    // The bitmap is dropped only after the partition's whole range has been added to the allocated
    // space table, both under the same hold. From then on no map tells which clusters are free.
    mAbubContainer->RemoveAbub(lun, p, iot);
    std::ostringstream text;
    text << "CS: " << f << " volume deleted: lun " << lun << " start " << s;
    postCsEvent(text.str());
}

// The parser name is used only in the trace. The traced end is exclusive: a range of 8 blocks from
// LBA 100 prints as 100-108, and block 108 is not part of it.
void VolumeParsers::flagMapUpdate(char const* parser, unsigned long lun, unsigned int p,
                                  LbaRange const& range, IOTracker& iot) {
    csTraceLine(csTraceVrblFlow, parser, " lun ", lun, " partition ", p, " ", "LBAs ", range.start, "-",
                range.start + range.numBlocks);
    // Only the bitmaps' container is taken, because flagging changes neither the allocated space
    // table nor the volume's location. It must be held before the lookup, which does no locking of
    // its own.
    ExtendedLockInstance<AbubContainer> hold(mAbubContainer, iot);
    // A write to a watched map whose partition has no bitmap is passed over, as there is nothing
    // in which to flag it.
    if (mAbubContainer->HasAbubNoLock(lun, p)) {
        mAbubContainer->GetAbub(lun, p)->FlagUpdatesAtLbaRange(range, iot);
    }
}

// The data window is left unnamed because the written bytes are not read here. Only the position
// of the write decides which map pieces are flagged.
void VolumeParsers::ParseBitmapUpdate(unsigned long lun, unsigned int p, LbaRange const& range, DataWindow&,
                                      IOTracker& iot) {
    flagMapUpdate("ParseBitmapUpdate", lun, p, range, iot);
}

// A FAT write takes the same path as a bitmap write. Any difference in how blocks map to pieces is
// left to the bitmap object found for the partition.
void VolumeParsers::ParseFatUpdate(unsigned long lun, unsigned int p, LbaRange const& range, DataWindow&,
                                   IOTracker& iot) {
    flagMapUpdate("ParseFatUpdate", lun, p, range, iot);
}
