// The two copies of a disk's region-manager metadata: writing them (header and changed bitmap
// sectors, journalled in the caller's transaction), reading and checking one, reading both and
// keeping the newer good one with repair, moving a copy after write errors, and comparing two.
#include <cstring>
#include <ostream>

#include "disk/DiskManager.h"
#include "diskpack/DiskPackAccess.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataIO.h"
#include "region/RmInternal.h"
#include "services/IOTracker.h"
#include "util/CRC.h"
#include "util/DrivePackInfo.h"
#include "util/StreamFormatGuard.h"
#include "util/Traces.h"

namespace {

// Stands for the whole bitmap: writeCopy cuts a count down to the sectors that exist, so 0xFFFF
// from sector 0 covers an image of up to 65,535 sectors without the caller knowing its length.
constexpr unsigned short kAllSectors = 0xFFFF;

// GetCRC over the header sector with its CRC field 0.
uint32_t headerCrc(rmmd::HeaderSector& sector) {
    sector.crc = 0;
    return GetCRC(&sector, sizeof sector);
}

// Leaves the CRC word in the image at 0, so a caller must put a value back: writeCopy stores the
// new CRC, readBitmap restores the one it read. The sum runs over the whole image, zero fill
// included, so a change of one bit in a late sector also changes the CRC word in the first.
uint32_t bitmapCrc(rABitmap& bitmap) {
    bitmap.setCrc(0);
    return GetCRC(bitmap.data(), bitmap.bytes());
}

// A stored CRC of 0 matches anything.
bool crcMatches(uint32_t stored, uint32_t computed) {
    // Because 0 means unchecked, the tests of signature, version and sizes that follow a CRC check
    // still matter. A sector full of zeros passes here and is turned away only by its signature.
    return stored == 0 || stored == computed;
}

char const* const kReadPrefix = "<<<< RM::ReadRMMDn from logical disk: ";

}  // namespace

// ---- Writing ----

StatusCode RegionMetaDataIO::writeCopy(LogicalDiskMap* map, int copy, unsigned short bitmapStart,
                                       unsigned short bitmapCount, IOTracker& iot) {
    // Stamps the one in-memory header for this copy, then writes it at the copy's LBA and the
    // bitmap sectors right behind it. Both copies come from the same header and bitmap objects, so
    // the stamped fields hold whichever copy was written last. The map's LBAs must be right before
    // the call, since they decide both where the copy goes and what copy0LBA says.
    RMMDHeader& header = *map->rMMDHeader;
    rmmd::HeaderSector& sector = header.sector;
    unsigned long const lba = copy == 0 ? map->mdLBA0 : map->mdLBA1;
    sector.copyNumber = uint32_t(copy);
    sector.copy0LBA = map->mdLBA0;
    // The generation is raised in the pass for copy 0 only, and copy 1 then carries the same
    // number: 41 becomes 42 in both. A pair found later as 42 and 41 tells keepNewerCopy which one
    // missed the write. Raising it for each copy would make every healthy pair disagree.
    if (copy == 0 && !mErrorInjection.injectSkip(RegionManager::kGenNumPrimaryPoint, StatusCode::Success)) {
        sector.generation = uint32_t(sector.generation) + 1;
        // An older header is brought up to the current version by its first write. The padding
        // stays valid, as a version 3 header was only accepted with padding 0, which later
        // versions allow too.
        sector.version = rmmd::kVersion;
    }
    // The CRC comes after all other header changes, since it covers copy number, generation and
    // LBA. Each copy needs its own, because the copy numbers differ. If the injection point skips
    // this step, the sector goes out with the CRC left from before.
    if (!mErrorInjection.injectSkip(
            copy == 0 ? RegionManager::kGenPrimCRCPoint : RegionManager::kGenSecCRCPoint,
            StatusCode::Success)) {
        sector.crc = headerCrc(sector);
    }
    mErrorInjection.ioErrorInject(
        copy == 0 ? RegionManager::kWriteMetaDataPHPoint : RegionManager::kWriteMetaDataSHPoint, iot);
    char const* const which = copy == 0 ? "first" : "second";
    StatusCode status = mDiskPack.writeThroughCache(&sector, 1, map->logicalDisk, lba, iot);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << "<<<< RM::WriteRMMD: Failed to write " << which << " header: " << map->logicalDisk
                         << " status: " << status << std::endl;
        return status;
    }
    // A count of 0 means a header-only write. It suits callers that changed no bits, as a changed
    // bitmap would stay in memory only.
    if (bitmapCount == 0) {
        return StatusCode::Success;
    }
    rABitmap& bitmap = *header.bitmap;
    uint32_t const crc = bitmapCrc(bitmap);
    // The complement is put in first so that, when the injection point skips the next step, the
    // image goes out with a CRC word that does not match its bits. Otherwise the right value
    // replaces it at once.
    bitmap.setCrc(~crc);
    if (!mErrorInjection.injectSkip(
            copy == 0 ? RegionManager::kBitmapCRCPrimFailPoint : RegionManager::kBitmapCRCSecFailPoint,
            StatusCode::Success)) {
        bitmap.setCrc(crc);
    }
    uint32_t const sectors = bitmap.sectors();
    // The range is clamped, not refused. With 3 sectors, a start of 1 and a count of 0xFFFF give
    // sectors 1 and 2, and a start of 9 falls back to the last sector. The image must have at
    // least one sector, or the subtraction would wrap.
    uint32_t const start = std::min<uint32_t>(bitmapStart, sectors - 1);
    uint32_t const count = std::min<uint32_t>(bitmapCount, sectors - start);
    // The bitmap's CRC word lies in its first sector and has just changed with the bits. When the
    // range starts later, that sector has to be written on its own, or the next read of this copy
    // would find a CRC mismatch. When the range starts at 0, the write below already includes it.
    if (start != 0) {
        unsigned long const first = lba + 1;
        status = mDiskPack.writeThroughCache(bitmap.data(), 1, map->logicalDisk, first, iot);
        if (status != StatusCode::Success) {
            rmTraceErrorFlow << "<<<< RM::WriteRMMD: Failed to write " << which << " bitmap first sector: "
                             << " status: " << status << std::endl;
            return status;
        }
    }
    mErrorInjection.ioErrorInject(
        copy == 0 ? RegionManager::kWriteMetaDataPBPoint : RegionManager::kWriteMetaDataSBPoint, iot);
    // The header takes the sector at lba, so bitmap sector n lies at lba + 1 + n. For a start of
    // 2, the data comes from byte 1024 of the image and goes to lba + 3.
    unsigned long const at = lba + 1 + start;
    status = mDiskPack.writeThroughCache(bitmap.data() + start * rmmd::kSectorBytes, int(count),
                                         map->logicalDisk, at, iot);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << "<<<< RM::WriteRMMD: Failed to write " << which << " bitmap: "
                         << " status: " << status << std::endl;
    }
    return status;
}

// Writes copy 0 and then copy 1 under the caller's tracker, which the caller has to commit. With
// force, the write goes ahead even when the manager is not in read-write mode.
StatusCode RegionMetaDataIO::WriteRMMD(LogicalDiskMap* map, unsigned short bitmapStart,
                                       unsigned short bitmapCount, IOTracker& iot, bool force) {
    if (!force && !mReadWriteMode) {
        return StatusCode::ReadOnlyMode;
    }
    if (rm::tracing(rmTraceVRBMFlow)) {
        rmTraceVRBMFlow << ">>>> RM::WriteRMMD to logical disk: " << map->logicalDisk
                        << " bitmapLBAStart=" << bitmapStart << " bitmapLBACount=" << bitmapCount
                        << std::endl;
    }
    // The order matters: the pass for copy 0 raises the generation and sets the version that copy
    // 1 repeats. The first failure ends the loop, so copy 1 may not have been written while the
    // header in memory already has the raised generation.
    for (int copy = 0; copy < 2; ++copy) {
        StatusCode const status = writeCopy(map, copy, bitmapStart, bitmapCount, iot);
        if (status != StatusCode::Success) {
            return status;
        }
    }
    if (rm::tracing(rmTraceVRBMFlow)) {
        rmTraceVRBMFlow << "<<<< RM::WriteRMMD: Wrote RMMD to logical disk: " << map->logicalDisk
                        << " status: " << StatusCode(StatusCode::Success) << std::endl;
    }
    return StatusCode::Success;
}

// ---- Reading one copy ----

StatusCode RegionMetaDataIO::systemRegionSize(uint32_t own, uint32_t& size, unsigned short ld) {
    // With no logical disks counted yet there is nothing to compare with, so the disk's own region
    // size becomes the system's and the caller's comparison holds by itself. After that, the first
    // disk's header sets the size the others must match.
    if (mLdCount == 0) {
        size = own;
        return StatusCode::Success;
    }
    LogicalDiskMap const* const first = mFirstDisk();
    if (first == nullptr) {
        rmTraceErrorFlow << kReadPrefix << ld
                         << ". Could not find first logical disk even though we have: " << mLdCount
                         << "logical disks!" << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    size = first->rMMDHeader->sector.regionSize;
    return StatusCode::Success;
}

// Reads one copy into a header of its own and runs the checks in order, each only if those before
// it succeeded. The order is needed: the region size and padding give the expected bitmap size,
// that size gives the buffer, and the bitmap gives the free counts. On failure the new header is
// dropped and out is left as it was. The two LBAs in out are not set here.
StatusCode RegionMetaDataIO::ReadRMMDn(unsigned short ld, unsigned long lba, LogicalDiskMap& out) {
    if (rm::tracing(rmTraceVRBMFlow)) {
        StreamFormatGuard guard(rmTraceVRBMFlow);
        rmTraceVRBMFlow << ">>>> RM::ReadRMMDn " << std::hex << lba << std::dec
                        << " from logical disk: " << ld << std::endl;
    }
    IOTracker reader(IOTracker::ReadOnly);
    auto header = std::make_unique<RMMDHeader>();
    rmmd::HeaderSector& sector = header->sector;
    CopyGeometry geometry;
    StatusCode status = readHeaderSector(ld, lba, reader, sector);
    if (status == StatusCode::Success) {
        status = checkRegionSize(ld, sector, geometry);
    }
    if (status == StatusCode::Success) {
        status = checkBitmapSize(ld, sector, geometry);
    }
    if (status == StatusCode::Success) {
        status = readBitmap(ld, lba + 1, geometry, reader, *header);
    }
    if (status == StatusCode::Success) {
        status = countFreeRegions(ld, geometry, *header);
    }
    if (status == StatusCode::Success) {
        status = checkSavedMetaData(ld, sector);
    }
    if (status != StatusCode::Success) {
        return status;
    }
    out.rMMDHeader = std::move(header);
    out.logicalDisk = ld;
    return StatusCode::Success;
}

// Reads the sector and accepts it only if CRC, signature and version all hold. The sizes in it are
// not judged here; checkRegionSize and checkBitmapSize do that before they are used.
StatusCode RegionMetaDataIO::readHeaderSector(unsigned short ld, unsigned long lba, IOTracker& reader,
                                              rmmd::HeaderSector& sector) {
    StatusCode const status = mDiskPack.readThroughCache(&sector, 1, ld, lba, reader);
    if (status != StatusCode::Success) {
        StreamFormatGuard guard(rmTraceErrorFlow);
        rmTraceErrorFlow << "<<<< RM::ReadRMMDn from logical disk: " << ld
                         << ". Unable to read MD Header 0 from LBA " << std::hex << lba << std::dec
                         << " status " << status << std::endl;
        return status;
    }
    // The stored CRC has to be saved first, because headerCrc sets the field to 0 while it
    // computes. It is put back after the comparison, and ConsistencyCheckMD later relies on it to
    // tell a zero CRC from a real one.
    uint32_t const storedCrc = sector.crc;
    uint32_t const computedCrc = headerCrc(sector);
    if (!crcMatches(storedCrc, computedCrc)) {
        rmTraceErrorFlow << "RM::ReadRMMDn from logical disk: " << ld
                         << ". Header CRC mismatch. OnDisk = " << storedCrc << " Actual: " << computedCrc
                         << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    sector.crc = storedCrc;
    if (sector.signature != rmmd::kHeaderSignature) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Header signature bad: " << sector.signature << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    uint32_t const version = sector.version;
    if (version < rmmd::kOldestVersion || version > rmmd::kVersion) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Header version bad: " << version << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    return StatusCode::Success;
}

// Fills in the region size and padding that the later steps calculate with, and only once both
// have been accepted.
StatusCode RegionMetaDataIO::checkRegionSize(unsigned short ld, rmmd::HeaderSector const& sector,
                                             CopyGeometry& geometry) {
    uint32_t regionSize = 0;
    StatusCode const status = systemRegionSize(sector.regionSize, regionSize, ld);
    if (status != StatusCode::Success) {
        return status;
    }
    // The test for 0 matters for the first disk, where the size is compared with itself and a 0
    // would match. The region count would then divide by a stride of 0 when the padding is 0 as
    // well.
    if (uint32_t(sector.regionSize) != regionSize || regionSize == 0) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Region Size " << uint64_t(sector.regionSize) * 512
                         << " does not match system region size " << uint64_t(regionSize) * 512 << "."
                         << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    uint32_t const version = sector.version;
    uint32_t const padding = sector.regionPadding;
    // Padding is 0 or 1 sector, and version 3 allows only 0. So version 3 with padding 1 fails,
    // version 4 with padding 1 passes, and version 6 with padding 2 fails.
    if ((version == 3 && padding != 0) || padding > 1) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Region Padding " << padding
                         << " is not consistent with version number: " << version
                         << ". It must be 0 for a v3 header and no more than 1 for a v4+ header."
                         << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    geometry.regionSize = regionSize;
    geometry.padding = padding;
    return StatusCode::Success;
}

// Works out the bitmap size from the disk's capacity and requires the header to name exactly that,
// so the buffer is never sized from the header's word alone.
StatusCode RegionMetaDataIO::checkBitmapSize(unsigned short ld, rmmd::HeaderSector const& sector,
                                             CopyGeometry& geometry) {
    unsigned long capacity = 0;
    StatusCode const status = mDiskPack.getCapacity(ld, &capacity);
    if (status != StatusCode::Success) {
        return status;
    }
    uint32_t const regionSize = geometry.regionSize;
    // A partial region at the end of the disk counts as one. For example, 1,000,000 sectors in
    // regions of 2,688 without padding give 373 regions; their bits take 47 bytes, 59 with the
    // bitmap header, which rounds up to one sector of 512 bytes.
    uint32_t const regions = rmmd::regionCount(uint32_t(capacity), regionSize, geometry.padding);
    uint32_t const bitmapBytes = rmmd::bitmapBytes(regions);
    if (uint32_t(sector.bitmapSize) != bitmapBytes) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Bitmap size bad." << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    // A copy lies inside one region: this also bounds what a damaged region size could make us read.
    if (1 + bitmapBytes / rmmd::kSectorBytes > regionSize) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Region Size " << regionSize
                         << " LBAs is too small for its metadata of " << 1 + bitmapBytes / rmmd::kSectorBytes
                         << " LBAs." << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    geometry.capacity = capacity;
    geometry.bitmapBytes = bitmapBytes;
    return StatusCode::Success;
}

// Reads the image that lies right behind the header and checks its CRC, signature and region
// count. The image belongs to the header from the start, so a failure here releases it together
// with the header that ReadRMMDn drops.
StatusCode RegionMetaDataIO::readBitmap(unsigned short ld, unsigned long bitmapLba,
                                        CopyGeometry const& geometry, IOTracker& reader, RMMDHeader& header) {
    uint32_t const bitmapBytes = geometry.bitmapBytes;
    header.bitmap = std::make_unique<rABitmap>(bitmapBytes);
    rABitmap& bitmap = *header.bitmap;
    StatusCode const status =
        mDiskPack.readThroughCache(bitmap.data(), int(bitmap.sectors()), ld, bitmapLba, reader);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Unable to read bitmap from disk!" << status << std::endl;
        return status;
    }
    uint32_t const storedBitmapCrc = bitmap.crc();
    uint32_t const computedBitmapCrc = bitmapCrc(bitmap);
    if (!crcMatches(storedBitmapCrc, computedBitmapCrc)) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Bitmap CRC mismatch. OnDisk = " << storedBitmapCrc
                         << " Actual: " << computedBitmapCrc << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    // bitmapCrc cleared the word in the image. Without this line the copy in memory would differ
    // from the disk, and the byte comparison of two copies could no longer see a difference in
    // their CRC words.
    bitmap.setCrc(storedBitmapCrc);
    if (bitmap.signature() != rmmd::kBitmapSignature) {
        rmTraceErrorFlow << kReadPrefix << ld << ". Bitmap signature bad." << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    // Every bit the count names must lie inside the image.
    if (bitmap.regionCount() > (bitmapBytes - rmmd::kBitmapHeaderBytes) * 8) {
        // An image of 512 bytes has 500 left after its 12-byte header, enough for 4,000 bits. A
        // count of 4,000 passes and 4,001 is refused.
        rmTraceErrorFlow << kReadPrefix << ld << ". Bitmap region count bad: " << bitmap.regionCount()
                         << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    return StatusCode::Success;
}

// Fills in the values that are worked out at load time rather than taken from the disk as they
// are. mFreeCount gets the region size in bytes, though the geometry keeps it in sectors.
StatusCode RegionMetaDataIO::countFreeRegions(unsigned short ld, CopyGeometry const& geometry,
                                              RMMDHeader& header) {
    unsigned long firstFree = 0;
    unsigned long freeRegions = 0;
    unsigned long dpmAreas = 0;
    StatusCode const status = mFreeCount(geometry.regionSize * rmmd::kSectorBytes, geometry.padding, ld,
                                         header.bitmap.get(), firstFree, freeRegions, dpmAreas);
    if (status != StatusCode::Success) {
        return status;
    }
    rmmd::HeaderSector& sector = header.sector;
    // This changes the header after its CRC was checked, so the CRC in memory may no longer fit
    // the sector. That does no harm to later writes, since writeCopy computes it anew for each
    // copy.
    sector.unavailRegions = uint32_t(dpmAreas);
    header.firstFree = uint32_t(firstFree);
    header.freeRegions = uint32_t(freeRegions);
    header.firstFreeMD = sector.metadataAllocBase;
    header.diskCapacity = uint32_t(geometry.capacity);
    return StatusCode::Success;
}

// Looks at the first two slots only. A slot naming a logical disk but region 0 is bad, so (3, 0)
// fails while (3, 7) and the empty (0, 0) pass. A slot with disk 0 passes whatever its region.
StatusCode RegionMetaDataIO::checkSavedMetaData(unsigned short ld, rmmd::HeaderSector const& sector) {
    for (int index = 0; index < 2; ++index) {
        rmmd::SavedMetaData const& saved = sector.saved[index];
        if (uint32_t(saved.logicalDisk) != 0 && uint32_t(saved.region) == 0) {
            rmTraceErrorFlow << kReadPrefix << ld << ". Saved metadata " << index << " bad. LD != 0 ("
                             << saved.logicalDisk << "), RN" << (index == 0 ? " == 0 (" : ": 0 (")
                             << saved.region << ")" << std::endl;
            return StatusCode::RM_MetaDataBad;
        }
    }
    return StatusCode::Success;
}

// ---- Reading both copies ----

StatusCode RegionMetaDataIO::ReadRMMD(unsigned short ld, LogicalDiskMap& out, bool repair) {
    rmTraceVRBMFlow << ">>>> RM::ReadRMMD from logical disk: " << ld << std::endl;
    unsigned long lba0 = 0;
    unsigned long lba1 = 0;
    StatusCode status = mDiskPack.getRMLBA(ld, lba0, lba1);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << ">>>> RM::ReadRMMD from logical disk: " << ld
                         << ". Error getting RM MetaData locations! Status: " << status << std::endl;
        return status;
    }
    rmTraceVRBMFlow << "LogicalDisk: " << ld << ", mdLBA0: " << lba0 << ", mdLBA1: " << lba1 << std::endl;
    // Both copies are read into local maps, and out is touched only after one has been chosen. A
    // header that is not kept is freed with these maps when the method returns.
    LogicalDiskMap copies[2];
    bool bad[2] = {false, false};
    readCopies(ld, lba0, lba1, copies, bad);
    // This has to come before the verdicts below, because it can turn two readable copies into one
    // good and one bad. From here on, a stale copy is handled just like an unreadable one.
    keepNewerCopy(ld, copies, bad);
    // Without repair the call only gives a verdict on the disk: out is not filled, the copies are
    // not compared in detail and nothing is written. A single good copy is enough for Success.
    if (!repair) {
        return judgeUnrepaired(ld, bad);
    }
    if (bad[0] && bad[1]) {
        rmTraceErrorFlow << ">>>> RM::ReadRMMD from logical disk: " << ld
                         << ". Both sets of metadata bad! Bailing " << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    bool const repairNeeded = bad[0] || bad[1];
    // The comparison makes sense only when both copies are good, and by now their generations are
    // equal. If they still differ there is no telling which is right, so the load fails instead of
    // choosing one.
    if (!repairNeeded) {
        status = ConsistencyCheckMD(ld, copies[0], copies[1]);
        if (status != StatusCode::Success) {
            rmTraceErrorFlow
                << ">>>> RM::ReadRMMD from logical disk: " << ld
                << ". Both copies are read succesfully, but they are not consistent with each other."
                << std::endl;
            return status;
        }
    }
    // The first copy is taken unless it is bad. The LBAs and the disk number must be in out before
    // the rewrite below, because writeCopy takes its targets from them. If the second copy was
    // kept, its copy number of 1 is replaced when copy 0 is written.
    out.rMMDHeader = std::move(copies[bad[0] ? 1 : 0].rMMDHeader);
    out.mdLBA0 = uint32_t(lba0);
    out.mdLBA1 = uint32_t(lba1);
    out.logicalDisk = ld;
    status = StatusCode::Success;
    // A rewrite also happens with two good copies when mRewriteNeeded is set. Outside read-write
    // mode it is skipped and the caller still gets Success, with out holding the good copy and the
    // disk unchanged.
    if (repairNeeded || mRewriteNeeded) {
        if (!mReadWriteMode) {
            rmTraceErrorFlow
                << "Not in RM write mode.  Not allowed to repair.  Return success since we are doing "
                << "a speculative load." << std::endl;
            return StatusCode::Success;
        }
        status = rewriteCopies(ld, out, bad[0]);
        if (status != StatusCode::Success) {
            return status;
        }
    }
    rmTraceVRBMFlow << "<<<< RM::ReadRMMD from logical disk: " << ld << " Status: " << status << std::endl;
    return status;
}

// Tries the second copy even when the first has failed, and records the outcome in bad instead of
// returning it. An entry of copies has a header to look at only if its read succeeded, so bad must
// be checked before the header is used.
void RegionMetaDataIO::readCopies(unsigned short ld, unsigned long lba0, unsigned long lba1,
                                  LogicalDiskMap (&copies)[2], bool (&bad)[2]) {
    for (int copy = 0; copy < 2; ++copy) {
        StatusCode read = ReadRMMDn(ld, copy == 0 ? lba0 : lba1, copies[copy]);
        mErrorInjection.injectInline(
            copy == 0 ? RegionManager::kReadRMMetaData1Point : RegionManager::kReadRMMetaData2Point,
            StatusCode::RM_MetaDataBad, read);
        if (read != StatusCode::Success) {
            bad[copy] = true;
            rmTraceErrorFlow << ">>>> RM::ReadRMMD from logical disk: " << ld
                             << (copy == 0 ? ". Primary metadata bad! Status: "
                                           : ". Secondary metadata bad! Status: ")
                             << read << std::endl;
        }
    }
}

// Of two good copies whose generations disagree, the older one is marked bad.
void RegionMetaDataIO::keepNewerCopy(unsigned short ld, LogicalDiskMap (&copies)[2], bool (&bad)[2]) {
    if (!bad[0] && !bad[1]) {
        uint32_t const g0 = copies[0].rMMDHeader->sector.generation;
        uint32_t const g1 = copies[1].rMMDHeader->sector.generation;
        if (g0 != g1) {
            coutTrace << "RM::ReadRMMD: Generation numbers disagree between first and second RM metadata for "
                         "logical disk: "
                      << ld << "." << std::endl
                      << "Figuring out which is more recent!" << std::endl;
            // The signed difference keeps the order right when the counter wraps. With g0 =
            // 0xFFFFFFFF and g1 = 0, g1 - 0xFFFFFFFF is 1, so the second copy is newer, where a
            // plain comparison would pick the first. With 42 and 41 the difference is -1 and the
            // first copy is kept.
            bool const secondNewer = int32_t(g1 - g0) > 0;
            bad[secondNewer ? 0 : 1] = true;
            coutTrace << (secondNewer
                              ? "RM::ReadRMMD: Generation number for second metadata is newest - making "
                                "first metadata match"
                              : "RM::ReadRMMD: Generation number for first metadata is newest - making "
                                "second metadata match")
                      << std::endl;
        }
    }
}

// Success here means at least one usable copy. One bad copy is only logged, and its repair waits
// for a call that allows it.
StatusCode RegionMetaDataIO::judgeUnrepaired(unsigned short ld, bool const (&bad)[2]) {
    if (bad[0] && bad[1]) {
        rmTraceErrorFlow << ">>>> RM::ReadRMMD from logical disk: " << ld
                         << ". All metadata bad and not allowed to repair." << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    if (bad[0] || bad[1]) {
        rmTraceErrorFlow << ">>>> RM::ReadRMMD from logical disk: " << ld
                         << ". Some, but not both sets of metadata bad but repair deferred!" << std::endl;
    }
    return StatusCode::Success;
}

// Both copies written from `out` in a transaction of their own: Success, or RM_MetaDataBad with
// out's header released.
StatusCode RegionMetaDataIO::rewriteCopies(unsigned short ld, LogicalDiskMap& out, bool primaryBad) {
    IOTracker tracker(IOTracker::ReadWrite);
    // Both copies are written in full, the good one too. That gives the pair one new generation,
    // and the whole bitmap is sent because nothing in the bad copy can be relied on.
    StatusCode status = WriteRMMD(&out, 0, kAllSectors, tracker, false);
    status = firstFailure(status, tracker.commitIfDirty());
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << ">>>> RM::ReadRMMD from logical disk: " << ld
                         << ". Unable to repair metadata! Status: " << status << ". Bailing " << std::endl;
        // The metadata was sound in memory, but the disk could not be brought into line with it.
        // Releasing the header keeps the caller from working with it, and the cause is logged
        // because the caller sees only RM_MetaDataBad.
        out.rMMDHeader.reset();
        return StatusCode::RM_MetaDataBad;
    }
    mRewriteNeeded = false;
    rmTraceErrorFlow << "Repaired metadata in memory and on disk for logical disk " << ld << std::endl;
    rm::postEvent(std::string("RM::ReadRMMD:  repaired ") + (primaryBad ? "primary" : "secondary") +
                  " (metadata for logical disk " + std::to_string(ld));
    return StatusCode::Success;
}

// ---- Relocation ----

StatusCode RegionMetaDataIO::RelocateMetaData(unsigned long copy, unsigned short ld, LogicalDiskMap* map) {
    // Moves one copy further along inside its own region, past the DPM area if that is in the way,
    // and then writes both copies and records the new location. The map must hold a loaded header
    // and bitmap, as the padding and bitmap size come from there and the write sends them.
    rmTraceVRBMFlow << ">>>> RM::RelocateMetaData " << copy << " for logical disk: " << ld << std::endl;
    StatusCode status;
    if (mErrorInjection.injectReturn(RegionManager::kRelocateMDFailPoint, StatusCode::InternalError,
                                     status)) {
        return status;
    }
    unsigned long lba0 = 0;
    unsigned long lba1 = 0;
    status = mDiskPack.getRMLBA(ld, lba0, lba1);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << ">>>> RM::RelocateMetaData for logical disk: " << ld
                         << ". Error getting RM MetaData locations! Status: " << status << std::endl;
        return status;
    }
    rmmd::HeaderSector const& sector = map->rMMDHeader->sector;
    uint64_t const size = SystemDrivePackInfo.GetRegionSize() / rmmd::kSectorBytes;
    uint64_t const stride = size + uint32_t(sector.regionPadding);
    uint64_t const current = copy == 0 ? lba0 : lba1;
    // Regions repeat every size + padding sectors, so a division by the stride finds the region
    // the copy lies in. With a size of 2,688 and padding 1, LBA 2,700 lies in region 1, which
    // starts at 2,689.
    uint64_t const region = current / stride;
    unsigned long areaStart = 0;
    unsigned long areaLength = 0;
    status = mDiskPack.getDPMMetaDataLBA(ld, (unsigned short)copy, areaStart, areaLength);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << ">>>> RM::RelocateMetaData for logical disk: " << ld
                         << ". Error getting DMP Metadata location co-located with our metadata! Status: "
                         << status << std::endl;
        return status;
    }
    // The copy's full length in sectors, header included: a bitmap of 512 bytes gives 2.
    uint64_t const length = 1 + uint32_t(sector.bitmapSize) / rmmd::kSectorBytes;
    uint64_t const start = areaStart;
    uint64_t const end = areaStart + areaLength;
    uint64_t candidate = current + RegionManager::kRelocationStep;
    // Tests whether the copy, at candidate and length sectors long, would touch the DPM area from
    // start up to but not including end. The three cases are a first sector inside the area, a
    // last sector inside it, and a copy that encloses it. On overlap the candidate jumps behind
    // the area, so a second test against it is not needed.
    if ((start <= candidate && candidate < end) ||
        (start < candidate + length && candidate + length <= end) ||
        (candidate < start && end < candidate + length)) {
        candidate = end + RegionManager::kRelocationStep;
    }
    // The limit is the end of the region's own sectors, without the padding sector after it. In
    // the example of region 1 above it is 2,689 + 2,688 = 5,377, and the copy's end must stay
    // below that. Nothing has been changed yet, so OutOfSpace leaves the map and the disk as they
    // were.
    if (!(candidate + length < stride * region + size)) {
        rmTraceErrorFlow << ">>>> RM::RelocateMetaData for logical disk: " << ld
                         << ". Exhausted all possible metadata locations in region!" << std::endl;
        return StatusCode::OutOfSpace;
    }
    (copy == 0 ? map->mdLBA0 : map->mdLBA1) = uint32_t(candidate);
    coutTrace << "RM::RelocateMetadata. New location is " << ld << ":" << candidate << std::endl;
    IOTracker tracker(IOTracker::ReadWrite);
    mErrorInjection.ioErrorInject(RegionManager::kWriteMetaDataRelocPoint, tracker);
    // The map already holds the new LBA, so this writes the moved copy to its new place and the
    // other copy where it was. Both are needed because the generation is raised and copy0LBA may
    // have changed. The length counts the header, one more than the bitmap has, and writeCopy
    // trims the excess.
    status = WriteRMMD(map, 0, uint16_t(length), tracker, false);
    if (status == StatusCode::Success) {
        // The new locations go into the same tracker as the copies themselves, so that data and
        // pointer are committed together. They are recorded only after the write succeeded, or the
        // record could name a place without valid metadata.
        status = mDiskPack.updateRMLBA(tracker, ld, map->mdLBA0, map->mdLBA1);
        if (status != StatusCode::Success) {
            rmTraceErrorFlow << ">>>> RM::RelocateMetaData " << copy << " for logical disk: " << ld
                             << ". Failed to update metadata locations! " << status << std::endl;
        }
    }
    status = firstFailure(status, tracker.commitIfDirty());
    if (status != StatusCode::Success) {
        // The move did not reach the pack whole: the copy stays where it was, untouched by it, in
        // the map and in the disk's record, whose rewrite only repeats what the pack holds.
        (copy == 0 ? map->mdLBA0 : map->mdLBA1) = uint32_t(current);
        // A tracker of its own, since the first one belongs to the failed move. The map has to be
        // set back before this, as its LBAs are what gets recorded. The caller still receives the
        // move's own failure, whether or not this step succeeds.
        IOTracker back(IOTracker::ReadWrite);
        StatusCode const rewritten = mDiskPack.updateRMLBA(back, ld, map->mdLBA0, map->mdLBA1);
        StatusCode const restored = firstFailure(rewritten, back.commitIfDirty());
        if (restored != StatusCode::Success) {
            rmTraceErrorFlow << ">>>> RM::RelocateMetaData " << copy << " for logical disk: " << ld
                             << ". Failed to write back the old metadata locations! " << restored
                             << std::endl;
        }
    }
    rmTraceVRBMFlow << ">>>> RM::RelocateMetaData " << copy << " for logical disk: " << ld
                    << ". Status: " << status << std::endl;
    return status;
}

// ---- Raw copies (the state dump) ----

StatusCode RegionMetaDataIO::ReadRMMDnPhys(unsigned long lba, unsigned short slot, LogicalDiskMap& out) {
    // Reads one copy straight from a drive slot through DiskManager, without the pack's cache or a
    // tracker. CRC, signature and version are not checked, so that damaged metadata can be looked
    // at too. Only the sizes are tested, and the result should not be taken for validated
    // metadata.
    rmTraceErrorFlow << ">>>> RM::ReadRMMDnPhys from Slot: " << slot << " LBA: " << lba << std::endl;
    DiskManager* const disks = DiskManager::GetInstance();
    auto header = std::make_unique<RMMDHeader>();
    StatusCode status = disks->ReadData(slot, &header->sector, lba, 1);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << "<<<< RM::ReadRMMDnPhys "
                         << " from Slot: " << slot << ". Unable to read MD Header from LBA " << lba
                         << " status " << status << std::endl;
        return status;
    }
    uint32_t const capacity = uint32_t(disks->GetDriveCapacity(slot));
    uint32_t const size = header->sector.regionSize;
    uint32_t const padding = header->sector.regionPadding;
    uint32_t const bitmapSize = header->sector.bitmapSize;
    // Garbage must not size the buffer: no region size, or a bitmap larger than the disk's.
    uint32_t const room = size == 0 ? 0 : rmmd::bitmapBytes(rmmd::regionCount(capacity, size, padding));
    if (room == 0 || bitmapSize > room) {
        rmTraceErrorFlow << "<<<< RM::ReadRMMDn "
                         << " from sn: " << slot << ". Unable to read bitmap from disk!" << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    // The buffer has the size the disk's capacity calls for, not the one the header names. If the
    // header names less, the rest stays zero. As room is a multiple of 512, rounding bitmapSize up
    // to whole sectors cannot pass its end.
    header->bitmap = std::make_unique<rABitmap>(room);
    uint32_t const sectors = (bitmapSize + rmmd::kSectorBytes - 1) / rmmd::kSectorBytes;
    // A header with a bitmap size of 0 is accepted and yields an image of zeros, without a read of
    // zero sectors.
    if (sectors != 0) {
        status = disks->ReadData(slot, header->bitmap->data(), lba + 1, sectors);
        if (status != StatusCode::Success) {
            rmTraceErrorFlow << "<<<< RM::ReadRMMDn "
                             << " from sn: " << slot << ". Unable to read bitmap from disk!" << std::endl;
            return status;
        }
    }
    // The free counts are not worked out for a raw copy, so these fields are set to 0 and say
    // nothing about the disk.
    header->sector.unavailRegions = 0;
    header->diskCapacity = capacity;
    header->freeRegions = 0;
    header->firstFree = 0;
    out.rMMDHeader = std::move(header);
    // Holds the slot number here, not a logical disk number as after ReadRMMDn.
    out.logicalDisk = slot;
    return StatusCode::Success;
}

// ---- Comparing the copies ----

StatusCode RegionMetaDataIO::ConsistencyCheckMD(unsigned short ld, LogicalDiskMap& copy0,
                                                LogicalDiskMap& copy1) {
    StatusCode result = StatusCode::Success;
    // Logs one difference and marks the result bad without returning, so a single run lists the
    // mismatching fields together instead of stopping at the first. Both maps must hold a header
    // and a bitmap.
    auto fail = [&](auto&&... text) {
        ((rmTraceErrorFlow << ">>>> RM::ConsistencyCheckMD for logical disk: " << ld) << ... << text)
            << std::endl;
        result = StatusCode::RM_MetaDataBad;
    };
    rmmd::HeaderSector const& h0 = copy0.rMMDHeader->sector;
    rmmd::HeaderSector const& h1 = copy1.rMMDHeader->sector;
    rABitmap const& b0 = *copy0.rMMDHeader->bitmap;
    rABitmap const& b1 = *copy1.rMMDHeader->bitmap;
    if (h0.signature != h1.signature) {
        fail(". Header signatures do not match. ");
    }
    if (h0.version != h1.version) {
        fail(". Header version numbers do not match. ");
    }
    if (h0.headerSize != h1.headerSize) {
        fail(". Header sizes do not match. ");
    }
    if (h0.regionSize != h1.regionSize) {
        fail(". Region sizes do not match. ");
    }
    // The copy number is a field that has to differ. The test asks for consecutive numbers, so 0
    // and 1 pass, while 0 and 0, or the two copies in swapped order, fail.
    if (uint32_t(h0.copyNumber) + 1 != uint32_t(h1.copyNumber)) {
        fail(". Copy numbers not consecutive. Copy 0:", uint32_t(h0.copyNumber),
             " Copy 1: ", uint32_t(h1.copyNumber));
    }
    if (h0.generation != h1.generation) {
        fail(". Generation numbers do not match. ");
    }
    if (h0.bitmapSize != h1.bitmapSize) {
        fail(". Bitmap sizes do not match. ");
    }
    // The CRC values themselves cannot be compared, because the copy number is part of the sum.
    // What must agree is whether a CRC is present at all, with 0 standing for none.
    if ((uint32_t(h0.crc) == 0) != (uint32_t(h1.crc) == 0)) {
        fail(". Header CRCs should both be nonZero or both Zero. ");
    }
    // Compares the first three slots, logical disk and region both. The second log line gives the
    // values from each copy.
    for (int slot = 0; slot < 3; ++slot) {
        rmmd::SavedMetaData const& s0 = h0.saved[slot];
        rmmd::SavedMetaData const& s1 = h1.saved[slot];
        if (s0.logicalDisk != s1.logicalDisk || s0.region != s1.region) {
            fail(" metadata instance ", slot, " is not consistent between copies!");
            rmTraceErrorFlow << ">>>> Copy 0: ld: " << s0.logicalDisk << " rn: " << s0.region
                             << " Copy 1: ld: " << s1.logicalDisk << " rn: " << s1.region << std::endl;
        }
    }
    if (h0.regionPadding != h1.regionPadding) {
        fail(". RegionPadding sizes sizes do not match. ");
    }
    if (b0.signature() != b1.signature()) {
        fail(". Bitmap signatures do not match. ");
    }
    if (b0.regionCount() != b1.regionCount()) {
        fail(". Bitmap region counts do not match. ");
    }
    if (b0.bytes() != b1.bytes()) {
        fail(". Bitmap sizes do not match. rmmd[0] size is ", b0.bytes(), "rmmd[1] size is ", b1.bytes());
    }
    // Images of different length have already been reported above. The shorter length keeps the
    // loop inside both buffers.
    uint32_t const common = std::min(b0.bytes(), b1.bytes());
    for (uint32_t at = 0; at < common; ++at) {
        if (b0.data()[at] != b1.data()[at]) {
            // The offset counts from the start of the image. Bytes 0 to 11 are the signature,
            // region count and CRC, and the bit of region r is in byte 12 + r / 8, so a mismatch
            // at byte 20 concerns regions 64 to 71. The loop stops at the first one to keep the
            // log short.
            fail(". Bitmaps do not match at byte ", at);
            break;
        }
    }
    return result;
}
