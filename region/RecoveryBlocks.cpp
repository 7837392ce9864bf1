// Recovery blocks: each region's padding sector, read and written one sector at a time through the
// disk-sector cache inside the caller's transaction (so journalled with it), and the raw scan of
// whole disks for blocks, which reads the disks directly and needs no loaded region metadata.
#include <cstring>
#include <ostream>

#include "diskpack/DiskPackAccess.h"
#include "region/RecoveryBlock.h"
#include "region/RedundancyNames.h"
#include "region/RegionManager.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/IOTracker.h"
#include "util/CRC.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/Traces.h"

namespace {

using Shared = ExtendingLockObject::SharedLockInstance;
// Keeps a recovery block for each region and can search disks for such blocks. The block methods
// take the shared map lock, get the sector's address from recoveryBlockLBA, and read or write that
// sector under the caller's IOTracker; none of them commits, so a change stands or falls with the
// caller's transaction. Changing a block means reading the sector, altering it in memory and
// writing it back to the same LBA. The scan shares only the block format and its CRC with them: it
// works out addresses from a region size given by the caller.
constexpr uint32_t kSector = 512;

// One padding sector; the block is its first 136 bytes.
union PaddingSector {
    RecoveryBlock block;
    uint8_t bytes[kSector];
    // Zeroes the whole sector, so that fields a writer leaves unset, and the bytes after the
    // block, go to disk as 0.
    PaddingSector() : bytes{} {}
};

void traceRefusal(char const* operation, unsigned short ld, uint32_t region, char const* why) {
    rmTraceErrorFlow << "<<<< RM::" << operation << ": logicalDisk " << ld << " region " << region << why
                     << std::endl;
}

}  // namespace

// Works on a copy with the CRC field cleared, so the stored value does not affect the result and
// the block itself is not changed. The same call therefore serves to stamp a block and to check
// one.
uint32_t RecoveryBlock::computeCrc() const {
    RecoveryBlock copy = *this;
    copy.crc = 0;
    return GetCRC(&copy, sizeof copy);
}

// Turns disk and region into the LBA of the region's padding sector. It reads the map entry
// without locking, so callers take the map lock first. lba is set on success only.
StatusCode RegionRecoveryBlocks::recoveryBlockLBA(char const* operation, unsigned short ld, uint32_t region,
                                                  unsigned long& lba) {
    LogicalDiskMap const* const map = mDisks(ld);
    if (map == nullptr) {
        traceRefusal(operation, ld, region, " : Disk not present!");
        return StatusCode::DiskNotPresent;
    }
    rmmd::HeaderSector const& header = map->rMMDHeader->sector;
    // Both must hold: the pack has recovery space, and this disk has a padding sector to put the
    // block in.
    if (!mHasRecoverySpace || uint32_t(header.regionPadding) == 0) {
        traceRefusal(operation, ld, region, " : RecoveryBlock not available");
        return StatusCode::InternalError;
    }
    uint32_t const size = header.regionSize;
    // The first size sectors are region 0's data, and each further region adds one stride. With
    // size 2048 and padding 1, region 0 gives LBA 2048 and region 3 gives 2048 + 3 * 2049 = 8195.
    lba = size + (size + uint32_t(header.regionPadding)) * region;  // the region's padding sector
    return StatusCode::Success;
}

// Reads the sector and also returns its LBA, so that a caller can write it back to the same place.
// The buffer must hold 512 bytes. Signature and CRC are not checked here, so an invalidated block
// is returned like any other.
StatusCode RegionRecoveryBlocks::readRecoveryBlock(char const* operation, unsigned short ld, uint32_t region,
                                                   unsigned long& lba, void* sector, IOTracker& iot) {
    StatusCode status = recoveryBlockLBA(operation, ld, region, lba);
    if (status != StatusCode::Success) {
        return status;
    }
    status = mDiskPack.readThroughCache(sector, 1, ld, lba, iot);
    if (status != StatusCode::Success) {
        traceRefusal(operation, ld, region, " : RecoveryBlock not readable");
    }
    return status;
}

// Builds a new block from scratch and replaces the sector. zone and chain may each be null; their
// part then stays zero, apart from the redundancy type.
StatusCode RegionRecoveryBlocks::WriteRecoveryBlock(unsigned short ld, uint32_t region,
                                                    RecoveryBlock::_RegionType type,
                                                    RecoveryBlock::_ZISRecovery const* zone,
                                                    RecoveryBlock::_RISRecovery const* chain,
                                                    IOTracker& iot) {
    if (!mReadWriteMode) {
        return StatusCode::ReadOnlyMode;
    }
    Shared hold(&mMapLock, iot);
    unsigned long lba = 0;
    if (StatusCode const status = recoveryBlockLBA("WriteRecoveryBlock", ld, region, lba);
        status != StatusCode::Success) {
        return status;
    }
    PaddingSector sector;  // written blind: what the sector held is not read
    RecoveryBlock& block = sector.block;
    DiskPackId const pack = mDiskPack.getDiskPackId();
    block.signature = RecoveryBlock::kSignature;
    block.version = RecoveryBlock::kVersion;
    block.packId[0] = pack.getHigh();
    block.packId[1] = pack.getLow();
    block.logicalDisk = ld;
    block.regionSize = SystemDrivePackInfo.GetRegionSize();
    block.regionType = type;
    // Set before the zone part is copied, so it remains only in a block without one.
    block.zis.redundancyType = RecoveryBlock::kNoRedundancy;
    if (chain != nullptr) {
        block.ris = *chain;
    }
    if (zone != nullptr) {
        block.zis = *zone;
        // Has to follow the copy, which brings along whatever generation the caller's record held.
        block.zis.recoveryGeneration = mRecoveryGeneration;
    }
    // Computed last, as it covers the fields set above.
    block.crc = block.computeCrc();
    return mDiskPack.writeThroughCache(sector.bytes, 1, ld, lba, iot);
}

// Clears the CRC and keeps the signature, so FindRecoveryBlocks can still find and print the
// block.
StatusCode RegionRecoveryBlocks::InvalidateRecoveryBlock(unsigned short ld, uint32_t region, IOTracker& iot) {
    if (!mReadWriteMode) {
        return StatusCode::ReadOnlyMode;
    }
    Shared hold(&mMapLock, iot);
    unsigned long lba = 0;
    PaddingSector sector;
    if (StatusCode const status =
            readRecoveryBlock("InvalidateRecoveryBlock", ld, region, lba, sector.bytes, iot);
        status != StatusCode::Success) {
        return status;
    }
    sector.block.crc = 0;  // the rest stays readable for the scan
    return mDiskPack.writeThroughCache(sector.bytes, 1, ld, lba, iot);
}

// Does not ask for read-write mode, unlike the other block methods. block is filled on success
// only.
StatusCode RegionRecoveryBlocks::ReadRecoveryBlock(unsigned short ld, uint32_t region, RecoveryBlock& block,
                                                   IOTracker& iot) {
    Shared hold(&mMapLock, iot);
    unsigned long lba = 0;
    PaddingSector sector;
    StatusCode const status = readRecoveryBlock("ReadRecoveryBlock", ld, region, lba, sector.bytes, iot);
    if (status == StatusCode::Success) {
        block = sector.block;
    }
    return status;
}

StatusCode RegionRecoveryBlocks::GetZoneOwnership(unsigned short ld, uint32_t region,
                                                  RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                                  IOTracker& iot) {
    if (!mReadWriteMode) {
        return StatusCode::ReadOnlyMode;
    }
    Shared hold(&mMapLock, iot);
    unsigned long lba = 0;
    PaddingSector sector;
    StatusCode const status = readRecoveryBlock("GetZoneOwnership", ld, region, lba, sector.bytes, iot);
    // The owner is handed over whatever the region type says; the caller has to know that the
    // region belongs to a zone.
    if (status == StatusCode::Success) {
        owner = sector.block.zis.owner;
    }
    return status;
}

StatusCode RegionRecoveryBlocks::SetZoneOwnership(unsigned short ld, uint32_t region,
                                                  RecoveryBlock::_ZISRecovery::_ZoneOwnership const& owner,
                                                  IOTracker& iot) {
    if (!mReadWriteMode) {
        return StatusCode::ReadOnlyMode;
    }
    Shared hold(&mMapLock, iot);
    unsigned long lba = 0;
    PaddingSector sector;
    if (StatusCode const status = readRecoveryBlock("SetZoneOwnership", ld, region, lba, sector.bytes, iot);
        status != StatusCode::Success) {
        return status;
    }
    sector.block.zis.owner = owner;  // the rest is kept as read, whatever it holds
    // The CRC covers the owner, so it must be computed after the change. This also gives an
    // invalidated block a matching CRC again.
    sector.block.crc = sector.block.computeCrc();
    return mDiskPack.writeThroughCache(sector.bytes, 1, ld, lba, iot);
}

// ---- The raw scan ----

namespace {

char const* typeName(uint32_t type) {
    switch (type) {
        case RecoveryBlock::ZIS:
            return "ZIS";
        case RecoveryBlock::ZONE:
            return "ZONE";
        case RecoveryBlock::RIS:
            return "RIS";
        default:
            // An unknown type yields null, and reportCandidate then leaves out the type line.
            return nullptr;
    }
}

char const* ownerName(uint32_t kind) {
    // The order must follow the values of _ZoneOwnership::Kind, which serve as the index; the
    // range test keeps a damaged kind read from disk inside the array.
    static char const* const names[] = {"None", "Z0IT", "CATM", "CM"};
    return kind < 4 ? names[kind] : "None";
}

void printZonePart(RecoveryBlock::_ZISRecovery const& zone, std::ostream& out) {
    using Owner = RecoveryBlock::_ZISRecovery::_ZoneOwnership;
    out << "  ZoneNumber               : " << zone.zoneNumber << "\n"
        << "  ArrayIndex               : " << zone.arrayIndex << "\n"
        << "  ZoneFlags                : not decoded yet\n"
        << "  RedundancyType           : ";
    RedundancyNames::Write(out, uint32_t(zone.redundancyType));
    out << "\n"
        << "  RecoveryGen#             : " << zone.recoveryGeneration << "\n"
        << "  ZoneOwner                : " << ownerName(zone.owner.kind) << "\n";
    // The index has a meaning for Z0IT and CATM and the LUN for CATM alone, so other owners get no
    // further lines.
    if (uint32_t(zone.owner.kind) == Owner::Z0IT) {
        out << "   Z0IT Blob : Index#      : " << zone.owner.index << "\n";
    } else if (uint32_t(zone.owner.kind) == Owner::CATM) {
        out << "   CATM Blob : Index#      : " << zone.owner.index << "\n"
            << "   CATM Blob : LUN#        : " << zone.owner.lun << "\n";
    }
}

// Prints one sector that carries the signature. A CRC mismatch is reported but does not stop the
// output, so invalidated or damaged blocks are shown too; an unknown version does stop it, because
// the fields could then mean something else.
void reportCandidate(RecoveryBlock const& block, unsigned short ld, uint64_t lba, std::ostream& out) {
    out << "FindRecoveryBlocks: Found possible RecoveryBlock on LD#" << ld << " at LBA " << lba << "\n";
    uint32_t const computed = block.computeCrc();
    if (computed == uint32_t(block.crc)) {
        out << "FindRecoveryBlocks: Checksum validation PASSED\n";
    } else {
        out << "FindRecoveryBlocks: Checksum validation FAILED (expected = " << std::hex << block.crc
            << ", actual = " << computed << std::dec << ")\n";
    }
    out << "Found RecoveryBlock version " << block.version << "\n";
    if (uint32_t(block.version) != RecoveryBlock::kVersion) {
        rmTraceErrorFlow << "Unsupported RecoveryBlock version number = " << block.version << std::endl;
        return;
    }
    // The region number is worked out from the block's own region size and a padding of 1: 1048576
    // bytes make a stride of 2049, so LBA 8195 is region 3, the reverse of recoveryBlockLBA.
    out << "RecoveryBlock : \n"
        << " DiskPackID                : 0x" << std::hex << block.packId[0] << block.packId[1] << std::dec
        << "\n"
        << " LogicalDisk               : " << block.logicalDisk << "\n"
        << " RegionSize                : " << block.regionSize << "\n"
        << " RegionNumber(calculated)  : " << lba / (uint32_t(block.regionSize) / kSector + 1) << "\n";
    uint32_t const type = block.regionType;
    if (char const* const name = typeName(type)) {
        out << " Region Type               : " << name << "\n";
    }
    if (type == RecoveryBlock::ZONE) {
        printZonePart(block.zis, out);
    } else if (type == RecoveryBlock::RIS) {
        out << "  Next Metadata Region#    : " << block.ris.nextMetadataRegion << "\n"
            << "  Next Userdata Region#    : " << block.ris.nextUserDataRegion << "\n";
    }
    out << "\n";
}

}  // namespace

// Searches the available disks in one of two ways. With a region size it reads one sector per
// region, where a padding of 1 would put the block. With 0 it reads successive sectors in 64 KiB
// pieces. An error on one disk ends the whole search.
StatusCode RegionRecoveryBlocks::FindRecoveryBlocks(uint32_t regionBytes, std::ostream& out) {
    // Returned as it stands when the disk list is empty.
    StatusCode result = StatusCode::LastStatusCode;
    uint32_t const bufferBytes = regionBytes == 0 ? 65536 : kSector;
    DataWindow window(1, bufferBytes, 0, bufferBytes);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    window.begin(buffer, length);
    // For regionBytes 0 this is 1, so neighbouring sectors are examined; for 1048576 it is 2049,
    // one region's stride.
    uint64_t const step = regionBytes / kSector + 1;
    uint64_t checked = 0;
    std::vector<unsigned short> disks;
    (void)mDiskPack.getAvailableDiskList(disks);  // the list is all the answer
    for (unsigned short ld : disks) {
        out << "FindRecoveryBlocks: Searching for RecoveryBlocks on LD#" << ld << "\n";
        unsigned long capacity = 0;
        result = mDiskPack.getCapacity(ld, &capacity);
        if (result != StatusCode::Success) {
            rmTraceErrorFlow << "FindRecoveryBlocks: Error getting disk capacity" << std::endl;
            return result;
        }
        // Without a region size only the first twentieth of the disk is searched; with one above
        // 512 bytes the search covers the full capacity.
        uint64_t const limit = regionBytes <= kSector ? capacity / 20 : capacity;
        // The first region's padding sector, or LBA 0 when no region size is given.
        uint64_t lba = regionBytes / kSector;
        while (lba < limit) {
            IOTracker reader(IOTracker::ReadOnly);
            unsigned long at = static_cast<unsigned long>(lba);
            result = mDiskPack.readData(ld, window, at, reader);
            if (result != StatusCode::Success) {
                rmTraceErrorFlow << "FindRecoveryBlocks: Error reading from disk" << std::endl;
                return result;
            }
            // A 64 KiB buffer gives 128 passes and a single sector gives one. lba moves on with
            // each pass, so it names the sector being examined and, after the loop, the start of
            // the next read.
            for (uint32_t offset = 0; offset < bufferBytes; offset += kSector) {
                if (++checked % 1000000 == 0) {
                    out << "FindRecoveryBlocks: checking lba " << lba << "\n";
                }
                RecoveryBlock block;
                // Copied out because the next read reuses the same buffer.
                std::memcpy(&block, buffer + offset, sizeof block);
                if (uint32_t(block.signature) == RecoveryBlock::kSignature) {
                    reportCandidate(block, ld, lba, out);
                }
                lba += step;
            }
        }
    }
    return result;
}
