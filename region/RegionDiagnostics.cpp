// The region manager's read-only views: the dump of one disk's metadata, the state dump, and the
// consistency checks of both copies of every loaded disk and of the disks against each other.
#include <ostream>

#include "region/RegionDiagnostics.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataIO.h"
#include "services/IOTracker.h"
#include "util/Diagnostics.h"
#include "util/Traces.h"

namespace {
using Shared = ExtendingLockObject::SharedLockInstance;
}  // namespace

// ---- The manager's forms ----

void RegionManager::Dump(std::ostream& out, bool verbose) {
    // The view takes the map lock itself, so this form must not be called with that lock held
    // exclusively.
    mDiagnostics->Dump(out, verbose);
}

std::ostream& operator<<(std::ostream& out, RegionManager& manager) {
    manager.Dump(out, true);
    return out;
}

StatusCode RegionManager::internalConsistencyCheck(std::ostream& out) {
    return mDiagnostics->internalConsistencyCheck(out);
}

StatusCode RegionManager::externalConsistencyCheck(std::ostream& out) {
    return mDiagnostics->externalConsistencyCheck(out);
}

// ---- The views ----

StatusCode RegionDiagnostics::DumpRMMetaData(LogicalDiskMap const* map, bool, std::ostream& out) {
    // Both cases are answered before anything is written, so DiskNotPresent means that the stream
    // is untouched. The second one covers a map entry that exists but holds no metadata record.
    if (map == nullptr || map->rMMDHeader == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    // The printed values come from two places: the header sector itself, and the fields the record
    // keeps beside it, such as the capacity, the bitmap and the free counts.
    RMMDHeader const& header = *map->rMMDHeader;
    rmmd::HeaderSector const& sector = header.sector;
    // The number base of a stream stays set until it is changed, so each hex LBA is followed by a
    // return to decimal. An LBA of 256 prints as "256 0x100", and the bitmap size after it is
    // decimal again.
    out << "    Logical Disk #: " << map->logicalDisk << "\n"
        << "         Version #: " << sector.version << "\n"
        << "       Header Size: " << sector.headerSize << "\n"
        << "Reagion Size (LBA): " << sector.regionSize << "\n"
        << "       Copy Number: " << sector.copyNumber << "\n"
        << " Generation Number: " << sector.generation << "\n"
        << "Bitmap Offset(LBA): " << map->mdLBA0 << " 0x" << std::hex << map->mdLBA0 << std::dec << "\n"
        << "Bitmap Offset(LBA): " << map->mdLBA1 << " 0x" << std::hex << map->mdLBA1 << std::dec << "\n"
        << "   Bitmap Size (B): " << sector.bitmapSize << "\n"
        << "DiskCapacity (LBA): " << header.diskCapacity << "\n"
        << "  Physical Regions: " << (header.bitmap ? header.bitmap->regionCount() : 0) << "\n"
        << "      Free Regions: " << header.freeRegions << "\n"
        << "   Unavail Regions: " << sector.unavailRegions << "\n"
        << "  FirstFree Region: " << header.firstFree << "\n"
        << "             CRC32: " << sector.crc << "\n"
        << "    Region Padding: " << sector.regionPadding << "\n"
        << "RecoveryGeneration: " << sector.recoveryGeneration << "\n"
        << " MetadataAllocBase: " << sector.metadataAllocBase << "\n"
        << "FirstFreeMD Region: " << header.firstFreeMD << "\n";
    for (uint32_t slot = 0; slot < rmmd::kSavedSlots; ++slot) {
        rmmd::SavedMetaData const& saved = sector.saved[slot];
        // A slot is left out only when both numbers are zero. Disk 0 is a valid logical disk, so a
        // slot naming disk 0 and region 5 must still be printed.
        if (uint32_t(saved.logicalDisk) != 0 || uint32_t(saved.region) != 0) {
            out << "ZIS " << slot << " Logical Disk: " << saved.logicalDisk << "\n"
                << "    ZIS " << slot << " Region #: " << saved.region << "\n";
        }
    }
    out << "\n";
    return StatusCode::Success;
}

// The loaded-disk count chooses one of three outputs: the entries in memory when a disk is loaded,
// a one-line note when none is and a diagnostics run is in progress, and otherwise the copies read
// straight from the disks.
void RegionDiagnostics::Dump(std::ostream& out, bool verbose) {
    out << "\n"
        << "RegionManager : "
        << "\n"
        << "============="
        << "\n"
        << "\n"
        << "RegionAllocates: " << mRegionsAllocated << "\n"
        << "    RegionFrees: " << mRegionsFreed << "\n";
    if (mLdCount != 0) {
        // Held over the whole walk, because a load or unload replaces the headers that
        // DumpRMMetaData reads through the entries. The count was tested before the lock was
        // taken, so an unload in between leaves a printed count of 0 and no entries.
        Shared hold(&mMapLock);
        out << " Logical disks present : " << mLdCount << "\n";
        for (unsigned short ld = 0; ld < RegionManager::kLogicalDisks; ++ld) {
            if (mMap[ld].valid) {
                out << "logicalDiskMap[" << ld << "] is VALID"
                    << "\n"
                    << "-----------------"
                    << "\n";
                (void)DumpRMMetaData(&mMap[ld], verbose, out);  // a display: each dump prints what it can
            }
        }
    } else if (DiagnosticsManager::GetInstance()->m_inProgress) {
        out << "No LD's loaded, but can't read raw RM data from disk in diag handler"
            << "\n";
    } else {
        dumpRawCopies(out, verbose);
    }
    out << "\n";
}

// With no disk loaded, both copies of every slot's disk as the disk carries them.
void RegionDiagnostics::dumpRawCopies(std::ostream& out, bool verbose) {
    for (unsigned short slot = 0; slot < 4; ++slot) {
        unsigned long lba[2] = {};
        StatusCode status = mRawCopyLbas(slot, lba[0], lba[1]);
        // An empty slot is passed over and the walk goes on, while any other failure below ends
        // the walk, so the slots after it are not shown.
        if (status == StatusCode::DiskNotPresent) {
            continue;
        }
        if (status != StatusCode::Success) {
            rmTraceErrorFlow << "Error getting DiskPackInfo for slot " << slot << ": " << status << std::endl;
            return;
        }
        // Written before the copies are read, so when a read fails the output still tells where
        // that copy was looked for.
        out << "Region Manager MetaData for disk in slot: " << slot << "\n"
            << "  RM MD 0 LBA: " << lba[0] << "\n"
            << "  RM MD 1 LBA: " << lba[1] << "\n";
        LogicalDiskMap copies[2];
        char const* const failure[2] = {"Error getting first lot of metadata for slot ",
                                        "Error getting second lot of metadata for slot "};
        // Both copies are read before either is printed. If the second read fails, the first copy
        // is not shown either, and the trace tells which of the two failed.
        for (int copy = 0; copy < 2; ++copy) {
            status = mMetaDataIO.ReadRMMDnPhys(lba[copy], slot, copies[copy]);
            if (status != StatusCode::Success) {
                rmTraceErrorFlow << failure[copy] << slot << ": " << status << std::endl;
                return;
            }
        }
        for (LogicalDiskMap const& copy : copies) {
            (void)DumpRMMetaData(&copy, verbose, out);  // a display: each dump prints what it can
        }
    }
}

StatusCode RegionDiagnostics::internalConsistencyCheck(std::ostream&) {
    // A load or unload holds this lock exclusively, so the call waits for one in progress. No
    // contents are compared here.
    Shared hold(&mMapLock);
    return StatusCode::Success;
}

// Reads both copies of one disk afresh from the disk and lets ConsistencyCheckMD compare them.
// Pass lock as false only when the map lock is already held, as the check over all disks does: the
// entry found here is used until the end.
StatusCode RegionDiagnostics::externalConsistencyCheckOne(unsigned short ld, std::ostream& out, bool lock) {
    rmTraceErrorFlow << ">>>> RM::externalConsistencyCheck for logical disk: " << ld << std::endl;
    if (lock) {
        // Locked and released by hand because it is conditional. Every path must therefore reach
        // the release at the end: an early return added in between would leave the map locked.
        mMapLock.LockShared();
    }
    StatusCode result = StatusCode::Success;
    LogicalDiskMap* const map = mDisks(ld);
    if (map == nullptr) {
        result = StatusCode::DiskNotPresent;
    } else {
        // The exclusive hold below lives only inside its own braces. It waits until the present
        // holder of the disk's lock is done, and is gone again before the copies are read.
        IOTracker reader(IOTracker::ReadOnly);
        { ExtendingLockObject::ExtendingExclusiveLockInstance diskHold(&map->lock, reader); }
        LogicalDiskMap copies[2];
        char const* const bad[2] = {". Primary metadata bad! Status: ", ". Secondary metadata bad! Status: "};
        char const* const prefix[2] = {">>>> RM::externalConsistencyCheck for logical disk: ",
                                       ">>>> RM::externalConsistency for logical disk: "};
        // A bad first copy ends the loop, so the second is read only after the first gave Success.
        for (int copy = 0; copy < 2 && result == StatusCode::Success; ++copy) {
            StatusCode const read =
                mMetaDataIO.ReadRMMDn(ld, copy == 0 ? map->mdLBA0 : map->mdLBA1, copies[copy]);
            // A disk that has gone away is no inconsistency: the loop is left with the result
            // still Success, and only a trace tells of it.
            if (read == StatusCode::DiskNotPresent) {
                rmTraceErrorFlow << prefix[copy] << ld << ". DiskNotPresent." << std::endl;
                break;
            }
            if (read != StatusCode::Success) {
                rmTraceErrorFlow << prefix[copy] << ld << bad[copy] << read << std::endl;
                result = read;
            }
        }
        // The second copy is read last, so its header being there shows that both reads were done
        // and that there are two copies to compare.
        if (result == StatusCode::Success && copies[1].rMMDHeader != nullptr) {
            result = mMetaDataIO.ConsistencyCheckMD(ld, copies[0], copies[1]);
            // Both copies are printed only when they disagree, so a disk that passes writes
            // nothing to the stream.
            if (result != StatusCode::Success) {
                out << "\n"
                    << "First RM Metadata block"
                    << "\n"
                    << "======================="
                    << "\n";
                (void)DumpRMMetaData(&copies[0], true, out);  // a display: each dump prints what it can
                out << "\n"
                    << "Second RM Metadata block"
                    << "\n"
                    << "========================"
                    << "\n";
                (void)DumpRMMetaData(&copies[1], true, out);  // a display: each dump prints what it can
            }
        }
    }
    if (lock) {
        mMapLock.LockRelease();
    }
    return result;
}

// Works in two stages under one shared hold: each disk's two copies against each other, then each
// further disk's header in memory against the first disk's. A failure does not stop the walk, and
// the last one found is returned: if disk 0 fails its own check and disk 2 then disagrees on a
// slot, the answer is RM_MetaDataBad.
StatusCode RegionDiagnostics::externalConsistencyCheck(std::ostream& out) {
    Shared hold(&mMapLock);
    StatusCode result = StatusCode::Success;
    for (unsigned short ld = 0; ld < RegionManager::kLogicalDisks; ++ld) {
        if (mMap[ld].valid) {
            // The map lock is already held by this method, so the check of one disk is told not to
            // take it.
            StatusCode const status = externalConsistencyCheckOne(ld, out, false);
            if (status != StatusCode::Success) {
                result = status;
            }
        }
    }
    LogicalDiskMap* const first = mFirstDisk();
    // With no disk to compare against, the answer is what the first stage found.
    if (first == nullptr) {
        rmTraceErrorFlow << "RM::externalConsistency Check: Could not find first logical disk!" << std::endl;
        return result;
    }
    rmmd::HeaderSector const& reference = first->rMMDHeader->sector;
    for (LogicalDiskMap& entry : mMap) {
        if (!entry.valid || &entry == first) {
            continue;
        }
        rmmd::HeaderSector const& other = entry.rMMDHeader->sector;
        // These are the two slots that the pack load reconciles between the disks. The first
        // difference ends the loop, so a disk gives at most one trace line for its slots.
        for (int slot = 0; slot < 2; ++slot) {
            if (other.saved[slot].logicalDisk != reference.saved[slot].logicalDisk ||
                other.saved[slot].region != reference.saved[slot].region) {
                rmTraceErrorFlow << "RM::externalConsistency Check: saved ZM metadata on first logical disk: "
                                 << first->logicalDisk
                                 << " does not agree with logical disk: " << entry.logicalDisk << "!"
                                 << std::endl;
                result = StatusCode::RM_MetaDataBad;
                break;
            }
        }
        // Tested whatever the slots gave, so one disk can be traced for both reasons.
        if (other.regionPadding != reference.regionPadding) {
            rmTraceErrorFlow << "RM::externalConsistency Check: region padding (" << reference.regionPadding
                             << ") on first logical disk: " << first->logicalDisk
                             << " does not agree with padding (" << other.regionPadding
                             << ") on logical disk: " << entry.logicalDisk << "!" << std::endl;
            result = StatusCode::RM_MetaDataBad;
        }
    }
    return result;
}
