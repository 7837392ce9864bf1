// The range cache's internal consistency check: each clean cached range against a fresh read of
// the data it caches.
#include <cstdint>
#include <ostream>
#include <vector>

#include "journal/CacheRangeTracker.h"
#include "journal/IOTracker.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DataWindowCursor.h"
#include "util/HexPrint.h"
#include "util/LockObjectBase.h"

using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

namespace {

CacheRangeObject* nextOf(CacheRangeObject& cro) {
    return static_cast<CacheRangeObject*>(cro.pNext);
}

// The first `length` bytes of the store, flat.
std::vector<unsigned char> bytesOf(DataStore& store, unsigned long length) {
    std::vector<unsigned char> bytes;
    bytes.reserve(length);
    DataWindow window(store, 0, length);
    for (DataWindowCursor cursor(window); !cursor.AtEnd(); cursor.Advance(cursor.Available())) {
        bytes.insert(bytes.end(), cursor.Data(), cursor.Data() + cursor.Available());
    }
    return bytes;
}

void keepFirst(StatusCode& result, StatusCode status) {
    if (result == StatusCode::Success) {
        result = status;
    }
}

}  // namespace

StatusCode CacheRangeTracker::internalConsistencyCheck(std::ostream& out, bool verbose) {
    StatusCode result = StatusCode::Success;
    IOTracker iot(IOTracker::ReadOnly);
    mLock.LockExclusive();
    for (uint32_t set = 0; set < mSets.size(); ++set) {
        if (mSets[set].pHead == nullptr) {
            continue;
        }
        out << "Checking Set " << set << " ";
        for (auto* cro = static_cast<CacheRangeObject*>(mSets[set].pHead); cro != nullptr;
             cro = nextOf(*cro)) {
            out << "\nRange " << HexPrint(cro->mStoredBase) << "-"
                << HexPrint(cro->mStoredBase + cro->mStoredLen);
            if (cro->mStore == nullptr) {
                out << " has no store";
            } else if (LockObjectBase::bypass || cro->mLock.isLocked()) {
                out << " is LOCKED... skipping";
            } else if (cro->mDirtyCount != 0 || cro->IsPinned()) {
                out << " is dirty";  // its newer data is not on the disk yet
            } else if (StatusCode const checked = checkRange(set, *cro, iot, out, verbose);
                       checked != StatusCode::Success) {
                keepFirst(result, checked);
                if (checked != StatusCode::CLT_CachedDataNotConsistent) {
                    break;  // a failed read ends the set's check
                }
            }
        }
        out << "\n";
    }
    mLock.LockRelease();
    return result;
}

StatusCode CacheRangeTracker::checkRange(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                         std::ostream& out, bool verbose) {
    // Held for the check's own transaction, the range stays put without the tracker lock: every
    // other locker meets a range of another transaction and backs off.
    cro.mLock.LockExclusiveExtending(iot);
    mLock.LockRelease();

    char name[kSemNameSize];
    buildSemName(name, set, cro.mStoredBase, cro.mStoredLen, iot.getID());
    auto* const scratch = new CacheRangeObject(*cro.mSetList, this, *cro.mSplayRoot, mMemPool,
                                               cro.mStoredBase, cro.mStoredLen, name);
    // Locked, the scratch range is passed over by the pool's eviction while it is on the LRU list:
    // it is in no set to be unlinked from.
    (void)scratch->mLock.LockExclusive();
    StatusCode status = ReadRangeNotPresent(set, *scratch, iot, false);
    if (status != StatusCode::Success) {
        out << "ERROR: reading range " << HexPrint(cro.mStoredBase) << "-"
            << HexPrint(cro.mStoredBase + cro.mStoredLen) << " from disk";
    } else {
        unsigned long const length = static_cast<unsigned long>(uint64_t{cro.mStoredLen} * GetElementSize());
        std::vector<unsigned char> disk = bytesOf(*scratch->mStore, length);
        std::vector<unsigned char> cached = bytesOf(*cro.mStore, length);
        if (disk == cached) {
            out << (verbose ? " checked ok" : ".");
        } else {
            out << " INCONSISTENT ERROR entries on disk != cache (set, rangestart, length)=(" << set << ", "
                << HexPrint(cro.mStoredBase) << ", " << cro.mStoredLen << ") ERROR: cache != disk";
            if (verbose) {
                out << "\nDISK COPY\n";
                hexDump(disk.data(), length, out);
                out << "CACHE COPY\n";
                hexDump(cached.data(), length, out);
            }
            status = StatusCode::CLT_CachedDataNotConsistent;
        }
    }

    mLock.LockExclusive();
    DropData(*scratch);
    delete scratch;
    cro.mLock.UnextendLock(iot);
    cro.mLock.LockReleaseExtending();
    return status;
}
