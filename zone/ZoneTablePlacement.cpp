// Where the zone table's copies go: the disk choice, the protection pass that keeps the copies on
// present, separate disks outside the free-region reserve, and the self-mirroring mode.

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "services/IOTracker.h"
#include "util/DataAssert.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTableStore.h"

namespace {

// Both name tables are indexed by copy number, the same index used for mZISDisk, mZISRegion and
// mStale: 0 is primary, 1 secondary, 2 tertiary. Reordering one of them would make the traces and
// events name the wrong copy.
char const* const kCopyName[3] = {"Primary", "Secondary", "Tertiary"};
char const* const kCopyWord[3] = {"primary", "secondary", "tertiary"};

using FreeList = std::vector<std::pair<unsigned short, unsigned long>>;

// The first disk of the ordered list that is neither other and has minFree regions; with
// fallback, the first other, then the second, that has them. False when none qualifies.
bool chooseDisk(FreeList const& list, unsigned short firstOther, unsigned short secondOther, bool fallback,
                unsigned long minFree, unsigned short& disk) {
    // The list comes ordered by free count, largest first, so the first match is also the roomiest
    // allowed disk. With disks 4, 2 and 7 holding 90, 60 and 60 free regions, others 4 and 2 and
    // minFree 50, the answer is 7.
    for (auto const& [candidate, count] : list) {
        if (candidate != firstOther && candidate != secondOther && count >= minFree) {
            disk = candidate;
            return true;
        }
    }
    if (!fallback) {
        return false;
    }
    // Here the order of the two arguments decides, not the free count: firstOther wins if it has
    // minFree regions, even when secondOther has more. In the example above with minFree 70, no
    // separate disk qualifies and the fallback gives disk 4.
    for (unsigned short other : {firstOther, secondOther}) {
        auto const found =
            std::find_if(list.begin(), list.end(), [&](auto const& e) { return e.first == other; });
        // An other disk may be absent from the list, since the list holds only the disks the store
        // reports as available; such a disk is passed over.
        if (found != list.end() && found->second >= minFree) {
            disk = other;
            return true;
        }
    }
    return false;
}

// A step of the protection pass: the caller's transaction, or one of its own with the table lock
// held exclusively and extended to it until end().
class OwnStep {
  public:
    // With a given tracker this class neither locks nor commits, so the table lock and the commit
    // stay the caller's duty. The lock is taken only for a transaction created here.
    OwnStep(ExtendingLockObject& lock, IOTracker* given) : mLock(lock), mGiven(given) {
        if (mGiven == nullptr) {
            mOwn = std::make_unique<IOTracker>(IOTracker::ReadWrite);
            mLock.LockExclusiveExtending(*mOwn);
        }
    }
    ~OwnStep() { end(); }
    OwnStep(OwnStep const&) = delete;
    OwnStep& operator=(OwnStep const&) = delete;

    IOTracker& iot() { return mGiven != nullptr ? *mGiven : *mOwn; }
    // Does nothing for a caller's transaction, and mEnded makes a second call harmless, so a
    // method may end its step early and still let the destructor run. The lock release comes
    // before the commit, and a refused commit is only traced, so the caller of the step is not
    // told of it.
    void end() {
        if (mOwn && !mEnded) {
            mEnded = true;
            mLock.LockReleaseExtending();
            // The step's own answer stands; a copy not committed is left to the protection pass.
            if (StatusCode const committed = mOwn->commitIfDirty(); committed != StatusCode::Success) {
                ZONE_ERROR_TRACE("ZIS placement step not committed, status=%s\n", committed.Dump().c_str());
            }
        }
    }

  private:
    ExtendingLockObject& mLock;
    IOTracker* mGiven;
    std::unique_ptr<IOTracker> mOwn;
    bool mEnded = false;
};

// A read-only query tracker of its own when the pass has none.
class OwnQuery {
  public:
    // Takes no lock. Its users keep it in a small block, so that a tracker made here is gone
    // before the pass opens a writing transaction.
    explicit OwnQuery(IOTracker* given) : mGiven(given) {
        if (mGiven == nullptr) {
            mOwn = std::make_unique<IOTracker>(IOTracker::ReadOnly);
        }
    }
    IOTracker& iot() { return mGiven != nullptr ? *mGiven : *mOwn; }

  private:
    IOTracker* mGiven;
    std::unique_ptr<IOTracker> mOwn;
};

}  // namespace

// Appends to the list, so it must be passed in empty. The result is what chooseDisk and SelectDisk
// rely on: the disk with the most free regions first.
void ZoneTable::gatherFreeCounts(FreeList& list, IOTracker& iot) {
    std::vector<unsigned short> disks;
    (void)mStore->GetAvailableDisks(disks);  // the list is all the answer
    std::sort(disks.begin(), disks.end());
    for (unsigned short disk : disks) {
        unsigned long count = 0;
        // A disk whose count can't be read stays in the list with 0 free regions, so it sorts last
        // and fails any request for one region or more.
        if (mStore->GetFreeRegionCount(disk, count, iot) != StatusCode::Success) {
            count = 0;
        }
        list.emplace_back(disk, count);
    }
    // The earlier sort by disk number together with a stable sort here settles ties: the lower
    // number wins. Disks 3, 1 and 2 with 50, 80 and 80 free regions come out as 1, 2, 3.
    std::stable_sort(list.begin(), list.end(),
                     [](auto const& a, auto const& b) { return a.second > b.second; });
}

// Only the front needs testing, because no later disk has more free regions. On OutOfSpace the
// caller's disk is left unchanged.
StatusCode ZoneTable::SelectDisk(unsigned short& disk, unsigned short minFree, IOTracker& iot) {
    FreeList list;
    gatherFreeCounts(list, iot);
    if (list.empty() || list.front().second < minFree) {
        return StatusCode::OutOfSpace;
    }
    disk = list.front().first;
    return StatusCode::Success;
}

// The two other disks are only read here, though they are taken by reference. On OutOfSpace disk
// keeps the value it came in with.
StatusCode ZoneTable::SelectDiskWithPreference(unsigned short& disk, unsigned short& firstOther,
                                               unsigned short& secondOther, bool fallback,
                                               unsigned short minFree, IOTracker& iot) {
    FreeList list;
    gatherFreeCounts(list, iot);
    return chooseDisk(list, firstOther, secondOther, fallback, minFree, disk) ? StatusCode::Success
                                                                              : StatusCode::OutOfSpace;
}

// Gives two answers. The return value tells whether the copy was rebuilt elsewhere; freed tells
// whether its old region was given back, and is set only when the rebuild succeeded. The old place
// is saved first because the repair changes mZISDisk and mZISRegion.
StatusCode ZoneTable::moveCopy(unsigned copy, IOTracker& iot, StatusCode& freed) {
    unsigned short const oldDisk = mZISDisk[copy];
    unsigned long oldRegion = mZISRegion[copy];
    // A false flag marks the copy to be rebuilt. Only the one being moved is marked, so the repair
    // is told that the other two are good.
    bool ok[3] = {true, true, true};
    ok[copy] = false;
    StatusCode const repaired = RepairZoneTable(ok[0], ok[1], ok[2], iot);
    if (repaired != StatusCode::Success) {
        return repaired;
    }
    // Blocks of the old copy still in the journal would otherwise be spilled over the region's
    // next owner.
    mStore->SpillJournal();
    freed = freeOldCopy(oldDisk, oldRegion, iot);
    return StatusCode::Success;
}

// The cached blocks are dropped while the region still belongs to the table. Once it is freed it
// may be allocated again, and old table blocks must not be found in the cache for its next owner.
// Callers spill the journal before coming here.
StatusCode ZoneTable::freeOldCopy(unsigned short disk, unsigned long region, IOTracker& iot) {
    mStore->InvalidateCached(disk, region, 0, regionSize(), iot);
    return mStore->FreeRegions(disk, 1, &region, iot);
}

StatusCode ZoneTable::recreateLostCopies(IOTracker* iot) {
    std::vector<unsigned short> missing;
    (void)mStore->GetMissingDisks(missing);  // the list is all the answer
    // A copy is rebuilt for either of two reasons, a missing disk or a missed update. onMissing
    // keeps the first apart, because a region on an absent disk is not freed below.
    bool ok[3] = {true, true, true};
    bool onMissing[3] = {false, false, false};
    for (unsigned short disk : missing) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            if (mZISDisk[copy] == disk) {
                ZONE_ERROR_TRACE("Missing LogicalDisk %u contains the %s ZoneTable\n", unsigned(disk),
                                 kCopyName[copy]);
                ok[copy] = false;
                onMissing[copy] = true;
            }
        }
    }
    unsigned short oldDisk[3];
    unsigned long oldRegion[3];
    // The places are saved for all three copies before the repair, so that the loop after it can
    // tell which ones have moved.
    for (unsigned copy = 0; copy < 3; ++copy) {
        oldDisk[copy] = mZISDisk[copy];
        oldRegion[copy] = mZISRegion[copy];
        if (mStale[copy]) {
            ZONE_ERROR_TRACE("The %s ZoneTable missed an update\n", kCopyName[copy]);
            ok[copy] = false;
        }
    }
    if (ok[0] && ok[1] && ok[2]) {
        return StatusCode::Success;
    }
    // Opened only once there is something to repair, so a pass over sound copies takes no
    // exclusive lock and starts no transaction here.
    OwnStep step(eZoneTableLock, iot);
    StatusCode const repaired = RepairZoneTable(ok[0], ok[1], ok[2], step.iot());
    // A stale copy on a present disk leaves its region as a move does.
    bool spilled = false;
    for (unsigned copy = 0; copy < 3; ++copy) {
        // A copy that kept both disk and region was rewritten in place or left alone, and freeing
        // its region would give away a live copy. If a stale copy moves from disk 5 region 40 to
        // disk 7 region 3, region 40 on disk 5 is freed.
        if (onMissing[copy] || (mZISDisk[copy] == oldDisk[copy] && mZISRegion[copy] == oldRegion[copy])) {
            continue;
        }
        // One spill before the first free is enough for the old regions freed in this loop, and it
        // is skipped when no region is to be freed.
        if (!spilled) {
            mStore->SpillJournal();
            spilled = true;
        }
        // The repair's status is the answer; the old region stays allocated to no one.
        if (StatusCode const freed = freeOldCopy(oldDisk[copy], oldRegion[copy], step.iot());
            freed != StatusCode::Success) {
            ZONE_ERROR_TRACE("Unable to free the region of the old %s zone table. Reason: %s\n",
                             kCopyName[copy], freed.Dump().c_str());
        }
    }
    return repaired;
}

// A failed move ends the method with the table's other copies still in service; a failed free is
// reported, but the move stands and freed becomes the return value.
StatusCode ZoneTable::separateShared(unsigned copy, IOTracker* iot) {
    ZONE_ERROR_TRACE("Moving %s copy of the ZIS to another disk to improve redundancy\n", kCopyWord[copy]);
    unsigned long const oldRegion = mZISRegion[copy];
    OwnStep step(eZoneTableLock, iot);
    StatusCode freed = StatusCode::Success;
    StatusCode const moved = moveCopy(copy, step.iot(), freed);
    if (moved != StatusCode::Success) {
        std::ostringstream line;
        line << "LM: Unable to relocate " << kCopyWord[copy]
             << " zone table to provide redundancy: " << moved;
        mStore->PostEvent(line.str().c_str());
        zoneTraceVRBHFlow << "Unable to relocate " << kCopyWord[copy]
                          << " zone table to provide redundancy: " << moved << std::endl;
        return moved;
    }
    if (freed != StatusCode::Success) {
        std::ostringstream line;
        line << "LM: Unable to free region " << oldRegion << " after relocating " << kCopyWord[copy]
             << " zone table. Reason: " << freed;
        mStore->PostEvent(line.str().c_str());
        ZONE_ERROR_TRACE("Unable to free region after relocating %s zone table. Reason: %s\n",
                         kCopyWord[copy], freed.Dump().c_str());
    }
    // Ended here so that a step with its own transaction has released the lock and tried its
    // commit before the move is announced.
    step.end();
    std::ostringstream line;
    line << "LM: Moved " << kCopyWord[copy] << " copy of the ZIS to : " << mZISDisk[copy];
    mStore->PostEvent(line.str().c_str());
    return freed;
}

// Leaves a copy where it is unless its disk is below the reserve and another disk, holding neither
// of the other copies, has kTargetFree regions. Disk and region are saved at the start because the
// messages after the move need the old place.
StatusCode ZoneTable::keepReserve(unsigned copy, IOTracker* iot) {
    unsigned short const disk = mZISDisk[copy];
    unsigned long const region = mZISRegion[copy];
    unsigned long count = 0;
    StatusCode status;
    {
        OwnQuery query(iot);
        status = mStore->GetFreeRegionCount(disk, count, query.iot());
    }
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Unable to get free region count for the %s ZIS drive. Reason: %s. Ignored\n",
                         kCopyWord[copy], status.Dump().c_str());
        return status;
    }
    // A disk with exactly kReserveRegions free regions still meets the reserve.
    if (count >= kReserveRegions) {
        return status;
    }
    ZONE_ERROR_TRACE(
        "Trying to relocate the %s ZIS as it is on a disk with less that the reserve count of free regions\n",
        kCopyWord[copy]);
    // Row n holds the disks of the two copies other than n, so for the secondary that is the
    // primary's and the tertiary's. The order within a row has no effect, as no fallback is asked
    // for below.
    unsigned short others[3][2] = {
        {mZISDisk[1], mZISDisk[2]}, {mZISDisk[0], mZISDisk[2]}, {mZISDisk[1], mZISDisk[0]}};
    unsigned short target = disk;
    {
        // This is a test that a suitable disk exists, made before the exclusive lock is taken. The
        // disk number found is not handed to moveCopy, which leaves the placement to the repair.
        OwnQuery query(iot);
        status = SelectDiskWithPreference(target, others[copy][0], others[copy][1], false, kTargetFree,
                                          query.iot());
    }
    if (status != StatusCode::Success) {
        zoneTraceVRBHFlow << "Unable to relocate " << (copy == 1 ? "seconary" : kCopyWord[copy])
                          << " ZIS to drive with more than reserve count of regions. Ignored" << std::endl;
        return status;
    }
    OwnStep step(eZoneTableLock, iot);
    StatusCode freed = StatusCode::Success;
    StatusCode const moved = moveCopy(copy, step.iot(), freed);
    if (moved != StatusCode::Success) {
        std::ostringstream line;
        line << "LM: Unable to relocate the " << kCopyWord[copy] << " ZIS from LD: " << disk
             << " RN: " << region << " to another disk, even though one is available. Reason: " << moved;
        mStore->PostEvent(line.str().c_str());
        return moved;
    }
    if (freed != StatusCode::Success) {
        std::ostringstream line;
        line << "LM: Unable to free region (LD: " << disk << " RN: " << region << ") after relocating "
             << kCopyWord[copy] << " zone table. Reason: " << freed;
        mStore->PostEvent(line.str().c_str());
        ZONE_ERROR_TRACE("Unable to free region after relocating %s zone table. Reason: %s\n",
                         kCopyWord[copy], freed.Dump().c_str());
    }
    return freed;
}

// The steps build on each other: lost or stale copies are rebuilt first, then copies sharing a
// disk are separated, and last the free-region reserve is checked on the resulting places. With a
// null tracker each step commits by itself, so a later failure leaves earlier moves in place. With
// a given one they share the caller's transaction and need its table lock.
StatusCode ZoneTable::ZoneTableProtected(IOTracker* iot) {
    StatusCode result = StatusCode::Success;
    (void)recreateLostCopies(iot);  // its status is not kept: the next pass looks again
    int const available = mStore->NumberOfAvailableDisks();
    // Each test reads mZISDisk anew and so sees the moves before it. With three disks and the
    // copies on 3, 3, 3, the secondary may go to 5; the tertiary still shares 3 and is moved next.
    if (mZISDisk[0] == mZISDisk[1] && available > 1) {
        result = separateShared(1, iot);
    }
    if (mZISDisk[0] == mZISDisk[2] && available > 1) {
        result = separateShared(2, iot);
    }
    // Three copies can't be apart on two disks, so there the secondary and tertiary may share: 3,
    // 5, 5 is left alone with two disks available and changed only with three or more.
    if (mZISDisk[1] == mZISDisk[2] && available > 2) {
        result = separateShared(2, iot);
    }
    // A relayout holds back only the reserve moves; rebuilding and separating copies go on during
    // it.
    if (!mStore->RelayoutInProgress()) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            result = keepReserve(copy, iot);
        }
    }
    return result;
}

void ZoneTable::SetProtectionMode(bool on) {
    coutTrace << "ZoneManager use of self-mirrored Zones is being " << (on ? "enabled" : "disabled")
              << std::endl;
    bool const prot_mode = on;
    DATA_ASSERT(prot_mode);
    // Declared outside the block because it must outlive the lock instance bound to it: the
    // block's end gives up the hold, and the commit follows, the same order as in OwnStep::end.
    IOTracker iot(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&eZoneTableLock, iot);
        mSelfMirroring = ZoneInfoStructureHeader::kSelfMirroringOn;
        (void)WriteZIS(false, iot);  // a copy that fails is left to the protection pass
    }
    // As for a failed copy: the protection pass writes the table again.
    if (StatusCode const committed = iot.commitIfDirty(); committed != StatusCode::Success) {
        ZONE_ERROR_TRACE("Self-mirroring ZIS write not committed, status=%s\n", committed.Dump().c_str());
    }
}
