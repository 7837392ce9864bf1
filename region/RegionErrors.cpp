// Repair of the region manager's own metadata after a disk error in one of a disk's two copies: a
// flush time-out rewrites the copies in place, any other error moves the copy on in its region, and
// a disk whose region has no place left is expunged from the pack.
#include <ostream>
#include <sstream>
#include <string>

#include "diskpack/DiskPackManager.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataIO.h"
#include "services/IOTracker.h"
#include "util/HexPrint.h"
#include "util/Traces.h"

namespace {
using Shared = ExtendingLockObject::SharedLockInstance;
}  // namespace

// Only the metadata copies' sectors matter here: the region and the error's type do not.
void RegionManager::outOfBandError(unsigned short ld, unsigned long /*region*/, unsigned long lba,
                                   ErrorPolicy::errorType /*type*/, StatusCode status) {
    Shared hold(&mLdMapLock);
    if (!mReadWriteMode) {
        rmTraceErrorFlow << "RM::outOfBandError: we are not in ReadWriteMode, ignoring!" << std::endl;
        return;
    }
    LogicalDiskMap* const map = FindLogicalDisk(ld);
    if (map == nullptr) {
        rmTraceErrorFlow << "RM::outOfBandError: LD=" << ld << " is not present, perhaps it went AWOL"
                         << std::endl;
        return;
    }
    // A copy is its header sector and its bitmap sectors.
    uint64_t const span = uint32_t(map->rMMDHeader->sector.bitmapSize) / rmmd::kSectorBytes + 1;
    unsigned long copy = 0;
    if (map->mdLBA0 <= lba && lba < map->mdLBA0 + span) {
        copy = 0;
    } else if (map->mdLBA1 <= lba && lba < map->mdLBA1 + span) {
        copy = 1;
    } else {
        std::ostringstream line;  // one write, so that another task's output cannot cut the line
        line << "RM::outOfBandError: LD=" << ld << ". Out of band error handler called for LBA"
             << HexPrint(uint32_t(lba)) << " but error not in our metadata.\n";
        rmTraceErrorFlow << line.str() << std::flush;
        return;
    }
    if (status == StatusCode::DM_DeviceTimeoutFlush) {
        IOTracker tracker(IOTracker::ReadWrite);
        StatusCode written = mMetaDataIO->WriteRMMD(map, 0, uint16_t(span), tracker, false);
        // A rewrite whose commit failed is not on the disk: relocate as for a failed write.
        written = firstFailure(written, tracker.commitIfDirty());
        if (written == StatusCode::Success) {
            rmTraceErrorFlow << "RM::outOfBandError: LD=" << ld
                             << ". ReWrote our first metadata region after a DeviceTimeoutFlush error."
                             << std::endl;
            return;
        }
    }
    StatusCode const moved = mMetaDataIO->RelocateMetaData(copy, ld, map);
    if (moved == StatusCode::OutOfSpace) {
        rmTraceErrorFlow << "RM::outOfBandError: LD=" << ld << " ran out of metadata space for MD location 0"
                         << std::endl;
        std::ostringstream reason;
        reason << "RM::outOfBandError: Unable to relocate metadata for logicalDisk: " << ld
               << ". Probably no more metadata areas available. Status: " << moved;
        // The expunge posts its own outcome.
        (void)mDiskPackManager->expungeLogicalDisk(ld, reason.str().c_str());
    }
}
