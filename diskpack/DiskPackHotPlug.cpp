// Run-time membership: a disk arriving in a slot, leaving it, power-cycled or expunged (hotPlug),
// the gate an inserted disk passes first (isDiskUsable with its write-and-read-back test), and the
// check on resume that the disks present are still the loaded pack (diskPackChanged).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

#include "disk/DiskHooks.h"
#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "diskpack/CriticalDisk.h"
#include "diskpack/DiskPackColdStart.h"
#include "diskpack/DiskPackHotPlug.h"
#include "diskpack/DiskPackManager.h"
#include "diskpack/DiskRegions.h"
#include "diskpack/DpmInternal.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DrivePackInfo.h"
#include "util/StreamFormatGuard.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

namespace {

using Container = DIS::LogicalDiskContainer;
using SharedHold = ExtendingLockObject::SharedLockInstance;
using ExclusiveHold = ExtendingLockObject::ExclusiveLockInstance;
using HotPlugHold = LockObject::ExclusiveLockInstance;

constexpr char kHotPlug[] = "DPM::hotPlug: ";
constexpr char kHotplug[] = "DPM::hotplug: ";  // the removal's messages spell it so
constexpr char kUsable[] = "DPM::isDiskUsable: ";
constexpr char kChanged[] = "DPM::diskPackChanged: ";
constexpr char kNonViable[] = "Loaded diskpack has become non-viable";

constexpr unsigned short kLogicalDisks = DiskPackManager::kLogicalDisks;
constexpr unsigned short kSlots = DiskPackManager::kSlots;
// The LD number that stands for no disk. hotRemove starts its lookup from it, and absorbArrival
// writes it into the resync record when that record is cleared down.
constexpr unsigned short kNoLogicalDisk = DiskPackManager::kNoLogicalDisk;
using enum DiskPackManager::hotOperation;

constexpr uint32_t kTestSectors = DIS::kRangeSectors;
// The buffer size, the pattern and the comparison in qualifyDisk all count in these words, so they
// cover exactly the kTestSectors sectors that are transferred.
constexpr uint32_t kTestWords = kTestSectors * DIS::kSectorBytes / sizeof(uint32_t);

char const* operationName(uint32_t operation) {
    switch (operation) {
        case DiskPackManager::ADD:
            return "ADD";
        case DiskPackManager::REMOVE:
            return "REMOVE";
        case DiskPackManager::EXPUNGE:
            return "EXPUNGE";
        default:
            return "POWER_CYCLE";
    }
}

std::string idText(DiskPackId const& id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

std::string identityOf(DiskIdentifier const& identity) {
    std::ostringstream text;
    text << identity;
    return text.str();
}

// One extent of sectors, [start, end).
struct Extent {
    uint64_t start;
    uint64_t end;
    // The other extent may share either edge: [10, 20) holds [15, 20).
    bool holds(Extent const& other) const { return start <= other.start && other.end <= end; }
    // Extents that only touch do not meet, because the end is exclusive: for [10, 20) and [20, 30)
    // the test 20 < 20 fails.
    bool meets(Extent const& other) const { return other.start < end && start < other.end; }
};

}  // namespace

// ---- The pack's forms ----

bool DiskPackManager::isDiskUsable(unsigned short slot) {
    return mHotPlugs->isDiskUsable(slot);
}

bool DiskPackManager::diskPackChanged() {
    return mHotPlugs->diskPackChanged();
}

void DiskPackManager::hotPlug(unsigned short slot, hotOperation operation) {
    mHotPlugs->hotPlug(slot, operation);
}

StatusCode DiskPackManager::getResyncDisk(unsigned short& oldLD, unsigned short& newLD,
                                          unsigned long& flushTime) {
    return mHotPlugs->getResyncDisk(oldLD, newLD, flushTime);
}

DiskPackHotPlug::DiskPackHotPlug(DIS& master, LockObject& hotPlugLock, DiskPackLoadState load,
                                 DiskPackServices& pack, DiskPackColdStart& coldStart,
                                 PerfAccumulator& timings)
    : mMaster(master),
      mHotPlugLock(hotPlugLock),
      mLoad(load),
      mPack(pack),
      mColdStart(coldStart),
      mTimings(timings) {
    // recordArrival compares arriving disks with this identity, so it has to be in its reset state
    // before the first removal fills it in.
    mResync.lastRemovedWWN.Reset();
}

// ---- The fast-resync record ----

StatusCode DiskPackHotPlug::getResyncDisk(unsigned short& oldLD, unsigned short& newLD,
                                          unsigned long& flushTime) {
    // absorbArrival and hotRemove change the record under the exclusive hold, so the shared hold
    // makes the three values belong to the same record.
    ExtendingLockObject::SharedLockInstance hold(&mMaster.globalDISLock);
    // The record becomes available only when the awaited disk has been added again, not when it
    // leaves. Until then the caller's three variables are left untouched.
    if (!mResync.resyncAvailable) {
        return StatusCode::NoMoreLogicalDisks;
    }
    oldLD = mResync.lastRemovedLD;
    newLD = mResync.resyncLD;
    flushTime = mResync.lastFlushTime;
    return StatusCode::Success;
}

// ---- isDiskUsable and qualifyDisk ----

void dpm::clearCachedSet(unsigned short slot) {
    // The context may have no tracker, and then there is nothing to clear. Callers here do this
    // just before they read a DIS from the slot.
    if (DiskLBAMetaDataTracker* const cache = SystemContext::GetInstance()->diskLBAMetaDataTracker()) {
        cache->ClearSet(slot);
    }
}

bool DiskPackHotPlug::isRefusedRanges(Container const& container) {
    // Every bit of the mask must be set. A disk with only DIS0_BAD and DIS1_BAD gives a masked
    // value different from the mask and is not refused.
    return (container.getFlags() & DIS::DIS_RANGE_BAD_MASK) == DIS::DIS_RANGE_BAD_MASK;
}

// The result is true only if at least one DIS range is good and each tested area passes. A disk
// that fails either check also has its slot failed through DiskHooks; a slot that already holds a
// member gets false without that.
bool DiskPackHotPlug::isDiskUsable(unsigned short slot) {
    // The hot plug lock is taken before the DIS lock, here as in hotAdd and hotRemove. Keep that
    // order, since taking them the other way round could deadlock against those paths.
    HotPlugHold hotPlug(&mHotPlugLock);
    // Held across the test's I/O: the pack must not change under the membership check.
    SharedHold hold(&mMaster.globalDISLock);
    if (mLoad.loaded || mLoad.loading) {
        if (Container const* const member = mMaster.containerInSlot(slot)) {
            dpm::postEvent(std::string(kUsable) + "physical disk #" + std::to_string(slot) +
                           " is already in the disk pack with ld #" + std::to_string(member->ldNumber()));
            return false;
        }
    }
    dpm::clearCachedSet(slot);
    Container* container = nullptr;
    // The container is used below even when no DIS is returned, so this relies on discoverDis
    // setting it in both cases.
    DIS* const found = mPack.discoverDis(slot, &container);
    bool usable = true;
    if (isRefusedRanges(*container)) {
        dpm::postEvent(std::string(kUsable) + "all DIS ranges on disk in slot " + std::to_string(slot) +
                       " are bad, refusing!");
        usable = false;
    } else {
        // Only the first two ranges are tested, and the loop ends at the first failure. An area of
        // 0 means there was no room to test, which does not count against the disk.
        for (unsigned range = 0; range < 2 && usable; ++range) {
            uint32_t const area = qualificationArea(*container, range);
            if (area != 0 && qualifyDisk(slot, area) != StatusCode::Success) {
                dpm::postEvent(std::string(kUsable) + "disk in slot #" + std::to_string(slot) +
                               " fails qualification, refusing");
                usable = false;
            }
        }
    }
    if (!usable) {
        DiskHooks::GetInstance()->PolicyDiskFailed(slot);
    }
    // A found DIS owns its container, so exactly one of the two is deleted. Deleting both would
    // free the container twice.
    if (found != nullptr) {
        delete found;  // with the container
    } else {
        delete container;
    }
    return usable;
}

// Past the DIS range when that stays inside the range's reserved region, else just before it, else
// past the region metadata copy there: never in a region the pack may hold data in, and never over
// a metadata copy a returning member may still need. 0 when the region has no room (the area is not
// tested). The region geometry is the one a new member gets.
uint32_t DiskPackHotPlug::qualificationArea(Container const& container, unsigned range) const {
    DiskRegions const* const regions = DiskRegions::GetInstance();
    // The region size comes from the pack when it has set one, otherwise from what a new disk
    // would get, and from the default when that answer is 0.
    uint32_t bytes =
        SystemDrivePackInfo.mRegionSet ? SystemDrivePackInfo.GetRegionSize() : regions->NewDiskRegionSize();
    if (bytes == 0) {
        bytes = regions->DefaultRegionBytes();
    }
    uint64_t const size = bytes / DiskRegions::kSectorBytes;
    // The end of the third range serves as the disk's capacity in sectors.
    uint64_t const capacity = container.disRangeEnd[2];
    Extent const dis{container.rangeStart(range), container.disRangeEnd[range]};
    // A region size below one sector rounds down to 0 and leaves no geometry to work with. Leaving
    // here also keeps a zero stride out of the divisions below.
    if (size == 0) {
        return 0;
    }
    uint64_t const padding = regions->NewDiskPadding();
    uint64_t const stride = size + padding;
    uint64_t const first = dis.start / stride;
    // The end is exclusive, so the last sector is end - 1. With a stride of 1024, a range ending
    // at 2048 still belongs to region 1, as 2047 / 1024 = 1.
    uint64_t const last = (dis.end - 1) / stride;
    // Runs from the start of the first region touched to the end of the last, without its trailing
    // padding and cut at the capacity. With size 1000, padding 24 and a range of [2100, 2200),
    // both indexes are 2 and the result is [2048, 3048).
    Extent const reserved{first * stride, std::min(capacity, last * stride + size)};
    uint64_t const metadata = regions->MetadataSectors(uint32_t(capacity), uint32_t(size), uint32_t(padding));
    // Where a new member's copy goes (offset 0, or past the area with one relocation step), one
    // relocation further, and where the disk's own DIS says its copy is.
    uint64_t const past = dis.end + DiskRegions::kRelocationStep;
    std::vector<Extent> avoid{
        dis,
        {reserved.start, reserved.start + metadata},
        {past, past + metadata},
        {past + DiskRegions::kRelocationStep, past + DiskRegions::kRelocationStep + metadata}};
    // A recorded position of 0 means the disk's own DIS names no copy for this range, so there is
    // nothing more to avoid.
    if (uint32_t const own = container.localDis.rmLBA[range]; own != 0) {
        avoid.push_back({own, own + metadata});
    }
    // The order of the candidates is the order of preference, because the first one that fits is
    // returned. Each leaves one sector free next to the extent it follows or precedes.
    std::vector<uint64_t> candidates{dis.end + 1};
    // Keeps the unsigned subtraction from wrapping, and the result above 0, which means no room. A
    // start of kTestSectors + 2 gives candidate 1, while kTestSectors + 1 would give 0.
    if (dis.start > kTestSectors + 1) {
        candidates.push_back(dis.start - kTestSectors - 1);
    }
    for (Extent const& copy : avoid) {
        candidates.push_back(copy.end + 1);
    }
    // Illustration with a DIS range of [2100, 2200), reserved region [2048, 3048), 100 test
    // sectors, 50 metadata sectors, a step of 20 and no recorded copy. 2201 meets the copy at
    // [2220, 2270), 1999 lies before the region, 2099 meets the DIS range and 2271 meets the
    // second copy at [2240, 2290). 2291 is clear of them all and is returned.
    for (uint64_t const start : candidates) {
        Extent const area{start, start + kTestSectors};
        if (reserved.holds(area) &&
            std::none_of(avoid.begin(), avoid.end(), [&](Extent const& e) { return e.meets(area); })) {
            return uint32_t(start);
        }
    }
    return 0;
}

// Reads the area, writes a pattern, flushes, reads it back and compares. The old contents are not
// put back, so the caller must pass an area whose data may be lost, which is what
// qualificationArea picks.
StatusCode DiskPackHotPlug::qualifyDisk(unsigned short slot, unsigned long lba) {
    auto* const words = static_cast<uint32_t*>(std::aligned_alloc(32, kTestWords * sizeof(uint32_t)));
    if (words == nullptr) {
        return StatusCode::OutOfSpace;
    }
    DiskManager* const disks = DiskManager::GetInstance();
    // The shared exit for every failed step: it logs, frees the buffer and chooses the result. A
    // missing disk keeps its own code, so a disk pulled during the test is not reported as a read,
    // write or media error.
    auto failed = [&](char const* step, StatusCode status, StatusCode otherwise) {
        std::ostringstream text;
        text << "DPM::qualifyDisk: " << step << " failed, " << status;
        dpm::postEvent(text.str());
        std::free(words);
        return status == StatusCode::DiskNotPresent ? StatusCode::DiskNotPresent : otherwise;
    };
    // Only the status matters here, since the pattern overwrites what was read. A disk that cannot
    // read the area is turned away before anything is written to it.
    StatusCode status = disks->ReadData(slot, words, lba, kTestSectors);
    if (status != StatusCode::Success) {
        return failed("first read", status, StatusCode::ReadError);
    }
    // Each word holds its own index, so a sector that comes back from the wrong place within the
    // area is noticed as well as a damaged one.
    for (uint32_t i = 0; i < kTestWords; ++i) {
        words[i] = i;
    }
    if ((status = disks->WriteData(slot, words, lba, kTestSectors)) != StatusCode::Success) {
        return failed("write", status, StatusCode::WriteError);
    }
    // Asks the disk to commit the write before it is read back, and a failed flush counts as a
    // write error.
    if ((status = disks->Flush(slot)) != StatusCode::Success) {
        return failed("flush", status, StatusCode::WriteError);
    }
    // Wipes the pattern from memory. Otherwise a read that reported success without filling the
    // buffer would pass the comparison on leftover words.
    std::memset(words, 0xA5, kTestWords * sizeof(uint32_t));
    if ((status = disks->ReadData(slot, words, lba, kTestSectors)) != StatusCode::Success) {
        return failed("second read", status, StatusCode::ReadError);
    }
    for (uint32_t i = 0; i < kTestWords; ++i) {
        if (words[i] != i) {
            // The status is still Success at this point, so the result is the MediaError passed as
            // the last argument.
            return failed("verify", status, StatusCode::MediaError);
        }
    }
    std::free(words);
    return StatusCode::Success;
}

// ---- diskPackChanged ----

bool DiskPackHotPlug::diskPackChanged() {
    // With no pack loaded there is nothing to compare against, and the answer is that the pack has
    // changed.
    if (!mLoad.loaded) {
        dpmTraceAllError << "DPM::diskPackChanged:"
                         << "DISK PACK NOT LOADED" << std::endl;
        return true;
    }
    DiskPackColdStart::SlotMap const slots = DiskPackColdStart::presentDisks();
    // All present slots are cleared before discovery starts, so that none of the DIS reads below
    // follows an uncleared set.
    for (auto const& entry : slots) {
        dpm::clearCachedSet(entry.first);
    }
    DiskPackFound discovery;
    mColdStart.discoverPresent(slots, discovery);
    // Starts as true so that each mismatch branch can simply fall through. Only a matching pack ID
    // and generation set it to false, and then a single changed member sets it back.
    bool changed = true;
    DiskPackManager::DISList const* const records = discovery.records();
    // The unchanged pack must show up as exactly one record with no available disk beside it. The
    // null test comes first because the others, and the branch below, follow the pointer.
    if (records == nullptr || records->next != nullptr || discovery.available() != nullptr) {
        dpmTraceAllError << kChanged << "PHYSICAL CONFIGURATION HAS CHANGED" << std::endl;
    } else {
        DIS const& found = *records->dis;
        // Both must match. A pack with the same ID but another generation also counts as changed,
        // and the trace then shows two equal IDs.
        if (!(found.globalDis.packId == mMaster.globalDis.packId) ||
            found.globalDis.generation != mMaster.globalDis.generation) {
            dpmTraceAllError << kChanged
                             << "DISK PACK ID CHANGED, new ID = " << idText(found.globalDis.packId)
                             << ", old ID = " << idText(mMaster.globalDis.packId) << std::endl;
        } else {
            dpmTraceVrbmFlow << "found loaded pack with ID " << idText(found.globalDis.packId) << std::endl;
            changed = false;
            for (unsigned short ld = 0; ld < kLogicalDisks && !changed; ++ld) {
                changed = mMaster.ldTable[ld] != nullptr && memberChanged(ld, found);
            }
        }
    }
    dpmTraceVrbmFlow << "<<<< DPM::diskPackChanged: " << (changed ? "PACK CHANGED" : "PACK NOT CHANGED")
                     << std::endl;
    return changed;
}

// A member is unchanged when it is found on disk with the same iteration and in the same slot. The
// tests run in that order and the first mismatch supplies the traced reason.
bool DiskPackHotPlug::memberChanged(unsigned short ld, DIS const& found) {
    Container& master = *mMaster.ldTable[ld];
    Container const* const disk = found.ldTable[ld];
    std::ostringstream why;
    why << kChanged << "LD #" << ld;
    if (disk == nullptr) {
        why << " wasn't found in on-disk DIS => PACK CHANGED.";
    } else if (uint32_t(master.localDis.iteration) != uint32_t(disk->localDis.iteration)) {
        why << " doesn't match in-core copy iteration in/out " << uint32_t(master.localDis.iteration) << "/"
            << uint32_t(disk->localDis.iteration);
    } else if (master.slot != disk->slot) {
        why << " has moved from slot " << master.slot << " to slot " << disk->slot
            << " NOT ALLOWING THIS CHANGE!";
    } else {
        // An unchanged member still hands over what discovery learned: its repair flag and
        // bad-range bits go into the in-core copy, and the master is marked too, so the need for
        // repair is not lost with the discovery result.
        if (disk->hasFlags(DIS::DIS_NEEDS_REPAIR)) {
            master.setFlags(DIS::DIS_NEEDS_REPAIR |
                            (disk->getFlags() & (DIS::DIS0_BAD | DIS::DIS1_BAD | DIS::DIS2_BAD)));
            mMaster.flags |= DIS::DIS_NEEDS_REPAIR;
        }
        return false;
    }
    dpmTraceAllError << why.str() << std::endl;
    return true;
}

// ---- hotPlug ----

void DiskPackHotPlug::hotPlug(unsigned short slot, hotOperation operation) {
    dpm::postEvent(std::string(kHotPlug) + "SlotNumber = " + std::to_string(slot) +
                   ", op = " + operationName(operation));
    if (!(slot < kSlots)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "sn", slot, "asserted to be ", "<", "(4)", 4);
    }
    // A refused operation is dropped after the event is posted; nothing is kept for a later try.
    if (!SystemContext::GetInstance()->hotPlugAllowed()) {
        dpm::postEvent(std::string(kHotPlug) + "SM says no hotplugs allowed!");
        return;
    }
    uint64_t const started = getTimebase();
    switch (operation) {
        case ADD:
            hotAdd(slot);
            break;
        case REMOVE:
        case POWER_CYCLE:
            // A removal need not wait for the whole cold start, only until it is past its commit
            // point. The wait comes before hotRemove takes its locks.
            waitForLoad(true);
            // With no pack loaded or loading there is no member to remove, so a cold start is
            // tried with the disks now present. This way out records no timing sample.
            if (!mLoad.loaded && !mLoad.loading) {
                mColdStart.doColdStart(false);
                return;
            }
            hotRemove(slot, operation);
            break;
        case EXPUNGE:
            // Unlike a removal, an expunge neither waits for a load nor tries a cold start.
            hotRemove(slot, operation);
            break;
        default:
            dpm::postEvent(std::string(kHotPlug) +
                           "Unknown hot operation = " + std::to_string(int32_t(operation)));
            return;
    }
    // The sample holds 32 bits, so longer times are capped instead of wrapping: 5,000,000,000
    // microseconds is recorded as 4,294,967,295. Time spent waiting for a load is included.
    mTimings.AddSample(uint32_t(std::min<uint64_t>(microsecondsSinceTimebase(started), UINT32_MAX)));
}

// Polls once a tick, holding nothing: until the cold start ends, or (for a removal) has committed.
void DiskPackHotPlug::waitForLoad(bool commitPointEnough) const {
    // With commitPointEnough false only the end of loading stops the wait; with true, passing the
    // commit point does so as well.
    while (mLoad.loading && !(commitPointEnough && mLoad.pastCommitPoint)) {
        taskDelay(1);
    }
}

void DiskPackHotPlug::hotAdd(unsigned short slot) {
    // The disk may have left again by the time its arrival is handled, so its presence is checked
    // before anything waits or locks.
    auto const disks = DiskManager::GetInstance()->GetDiskWWNMap();
    if (disks.find(slot) == disks.end()) {
        dpm::postEvent(std::string(kHotPlug) + "NO DISK in slot " + std::to_string(slot) + "during ADD");
        return;
    }
    // An addition needs the finished pack, so the commit point is not enough here. If the load
    // ended without a pack, the disk is left to a new cold start.
    waitForLoad(false);
    if (!mLoad.loaded) {
        mColdStart.doColdStart(false);
        return;
    }
    // Taken only after the wait and the cold start branch, neither of which runs under it, and
    // then kept until the arrival has been fully absorbed.
    HotPlugHold hotPlug(&mHotPlugLock);
    {
        SharedHold hold(&mMaster.globalDISLock);
        if (Container const* const member = mMaster.containerInSlot(slot)) {
            dpm::postEvent(std::string(kHotPlug) + "LD #" + std::to_string(member->ldNumber()) +
                           " is ALREADY in slot " + std::to_string(slot));
            return;
        }
    }
    dpm::clearCachedSet(slot);
    Container* container = nullptr;
    DIS* const found = mPack.discoverDis(slot, &container);
    // When this returns true the DIS and the container have been deleted, so neither pointer may
    // be used afterwards.
    if (refuseArrival(slot, found, container)) {
        mPack.checkDisRepair();
        return;
    }
    DiskPackId foundId{};
    if (found != nullptr) {
        // The ID has to be copied out before the DIS is deleted. Emptying the table first keeps
        // the DIS from taking the container with it, as that is still to be added to the pack.
        foundId = found->globalDis.packId;
        std::fill(std::begin(found->ldTable), std::end(found->ldTable), nullptr);  // the container stays
        delete found;
    }
    // This must come before absorbArrival, which reads the fastResync mark set here and may delete
    // the container.
    recordArrival(container, foundId, slot);
    absorbArrival(container, slot);
    mPack.checkDisRepair();
    dpmTraceVrbmFlow << "<<<< DPM::hotPlug: " << std::endl;
}

// An arrival whose three ranges are bad, or that was expunged, fails its slot and is dropped.
bool DiskPackHotPlug::refuseArrival(unsigned short slot, DIS* found, Container* container) {
    if (isRefusedRanges(*container)) {
        dpm::postEvent(std::string(kHotPlug) + "all DIS ranges on disk in slot " + std::to_string(slot) +
                       " are bad, refusing!");
    } else if (container->hasFlags(DIS::DIS_EXPUNGED)) {
        // The reason comes from the disk's own DIS, so its length is limited to kReasonChars
        // before it is put into the message.
        dpm::postEvent(std::string(kHotPlug) + "Refusing EXPUNGED slot " + std::to_string(slot) + " [" +
                       Container::bounded(container->extension.expungeReason, DIS::kReasonChars) + "] " +
                       "WWN=>" + dpm::identityText(slot));
    } else {
        return false;
    }
    DiskHooks::GetInstance()->PolicyDiskFailed(slot);
    if (found != nullptr) {
        delete found;
    } else {
        delete container;
    }
    return true;
}

// The awaited disk coming back with this pack's id is marked for fast resync.
void DiskPackHotPlug::recordArrival(Container* container, DiskPackId const& foundId, unsigned short slot) {
    DiskIdentifier const* const identity = DiskManager::GetInstance()->GetDiskWWN(slot);
    SharedHold hold(&mMaster.globalDISLock);
    // A disk without an identity, or with one other than the last removed disk's, is an ordinary
    // arrival and needs no mark.
    if (identity == nullptr || !(*identity == mResync.lastRemovedWWN)) {
        return;
    }
    // The right disk alone is not enough: if it now carries another pack's ID it has been used
    // elsewhere, so it is logged and then added as an ordinary arrival.
    if (foundId == mMaster.globalDis.packId) {
        container->fastResync = true;
    } else {
        dpm::postEvent("DPM: LD " + std::to_string(mResync.lastRemovedLD) +
                       " was last disk removed but has been used elsewhere and now has pack ID " +
                       idText(foundId));
    }
}

// Adds the container to the master, writes the DIS out, then settles the resync record and tells
// the system context. The DIS write and the events happen between or after the exclusive holds,
// not inside them.
void DiskPackHotPlug::absorbArrival(Container* container, unsigned short slot) {
    StatusCode added;
    {
        ExclusiveHold hold(&mMaster.globalDISLock);
        mMaster.flags |= DIS::DIS_UPDATE_GLOBAL;
        added = mMaster.addLogicalDisk(container, mLoad.loaded);
        if (container->hasFlags(DIS::DIS_NEEDS_REPAIR)) {
            mMaster.flags |= DIS::DIS_NEEDS_REPAIR;
        }
    }
    (void)mMaster.updateDis(nullptr, true);  // handles its own failures
    // The pack did not take the container, so it is still owned here and must be deleted, and the
    // slot is failed. The resync record stays as it was.
    if (added != StatusCode::Success) {
        delete container;
        DiskHooks::GetInstance()->PolicyDiskFailed(slot);
        return;
    }
    // Read only after a successful add, since this is the number the disk has in the pack.
    unsigned short const ld = container->ldNumber();
    bool candidate = false;
    std::string clearedDown;
    {
        ExclusiveHold hold(&mMaster.globalDISLock);
        if (container->fastResync) {
            mResync.resyncLD = ld;
            mResync.resyncAvailable = true;
            candidate = true;
        }
        // An ordinary arrival ends the wait for the removed disk. If LD 2 was pulled and a
        // different disk is added, the record is cleared, and the old disk gets no fast resync
        // when it returns later. A candidate already available is left alone.
        if (!mResync.resyncAvailable) {
            if (mResync.lastRemovedLD != kNoLogicalDisk) {
                clearedDown = "DPM: Clearing down LD #" + std::to_string(mResync.lastRemovedLD) + " [" +
                              identityOf(mResync.lastRemovedWWN) + "]" + " as fast sync disk";
            }
            mResync.lastRemovedWWN.Reset();
            mResync.lastRemovedLD = kNoLogicalDisk;
            mResync.resyncLD = kNoLogicalDisk;
        }
    }
    if (candidate) {
        dpm::postEvent("DPM: LD " + std::to_string(ld) + " identified as a candidate for fast resync");
    }
    if (!clearedDown.empty()) {
        dpm::postEvent(clearedDown);
    }
    SystemContext::GetInstance()->AddDisk(ld, slot);
}

// Finds the member, decides whether the pack can live without it, takes it out of the master and
// records it for fast resync, then writes the DIS and informs the other layers. The hot plug lock
// is held throughout.
void DiskPackHotPlug::hotRemove(unsigned short slot, hotOperation operation) {
    HotPlugHold hotPlug(&mHotPlugLock);
    unsigned short ld = kNoLogicalDisk;
    bool cached = false;
    {
        SharedHold hold(&mMaster.globalDISLock);
        if (Container const* const member = mMaster.containerInSlot(slot)) {
            ld = member->ldNumber();
            // One bit per LD: with a map of binary 1010, LD 3 tests 1 << 3 = 8 and is critical,
            // while LD 2 tests 4 and is not.
            cached = (mPack.criticalLds() & (1u << ld)) != 0;
        }
    }
    // A slot without a member needs no change to the pack; only the disk policy hears that the
    // disk has gone.
    if (ld == kNoLogicalDisk) {
        dpm::postEvent(std::string(kHotplug) + "disk REMOVED from slot " + std::to_string(slot) +
                       " has no associated LD, probably expunged");
        DiskHooks::GetInstance()->PolicyDiskRemoved(slot);
        return;
    }
    dpm::postEvent(std::string(kHotplug) + "LD #" + std::to_string(ld) + " matches disk in slot " +
                   std::to_string(slot) + " WWN=>" + dpm::identityText(slot));
    IOTracker trans(IOTracker::ReadOnly);
    // Decided while the member is still in the master, and without the DIS lock held.
    if (departureIsCritical(slot, ld, cached, trans)) {
        SystemContext::GetInstance()->Reboot(kNonViable);
    }
    DiskObject const* const disk = DiskManager::GetInstance()->GetDiskObject(slot);
    DiskIdentifier const* const identity = DiskManager::GetInstance()->GetDiskWWN(slot);
    {
        ExclusiveHold hold(&mMaster.globalDISLock);
        mMaster.flags |= DIS::DIS_UPDATE_GLOBAL;
        // The shared hold was released after the lookup, so the slot may no longer hold the
        // member. In that case nothing is recorded for fast resync.
        if (mMaster.removeDiskInSlot(slot) != StatusCode::Success) {
            char const* const what = operation == REMOVE    ? "REMOVE"
                                     : operation == EXPUNGE ? "EXPUNGE"
                                                            : "POWER CYCLE";
            dpm::postEvent(std::string(kHotplug) + "NO DISK IN SLOT " + std::to_string(slot) + " during " +
                           what);
            return;
        }
        // The latest removal replaces any earlier record. The disk becomes available for resync
        // only when it comes back and is added again.
        mResync.resyncAvailable = false;
        if (identity != nullptr) {
            mResync.lastRemovedWWN = *identity;
        } else {
            mResync.lastRemovedWWN.Reset();
        }
        // The flush time is 0 when the slot has no disk object.
        mResync.lastFlushTime = disk != nullptr ? disk->GetLastFlushTime() : 0;
        mResync.lastRemovedLD = ld;
    }
    // The set of critical LDs depends on the members, so it is refreshed now that one has left.
    mPack.updateCriticalDiskMap();
    // The power cycle is started only after the member has been taken out of the master.
    if (operation == POWER_CYCLE) {
        DiskManager::GetInstance()->SlotPowerCycleAsync(slot);
    }
    // A failed write is only logged; the removal goes on, because the member has already left the
    // in-core pack.
    if (mMaster.updateDis(nullptr, true) != StatusCode::Success) {
        dpm::postEvent(std::string(kHotplug) + "Error during DIS update");
    }
    (void)DiskRegions::GetInstance()->RemoveDisk(ld);  // the region layer traces a disk it cannot remove
    if (operation == EXPUNGE) {
        SystemContext::GetInstance()->ExpungeDisk(ld, slot);
    } else {
        SystemContext::GetInstance()->RemoveDisk(ld, slot);
    }
    mPack.checkDisRepair();
    dpmTraceVrbmFlow << "<<<< DPM::hotPlug: " << std::endl;
}

bool DiskPackHotPlug::departureIsCritical(unsigned short slot, unsigned short ld, bool cached,
                                          IOTracker& trans) {
    // The cached bit settles the question by itself, and the full check runs only when that bit is
    // clear. The isCritical value in the message is the cached bit, so it can be false for a disk
    // the full check found critical.
    bool const critical = cached || IsCriticalLogicalDisk(ld, true, trans);
    std::string const line =
        std::string(kHotplug) + "DISK REMOVED FROM SLOT " + std::to_string(slot) + " LD #" +
        std::to_string(ld) +
        (critical ? std::string(" WAS CRITICAL, isCritical = ") + dpm::truth(cached) + " REBOOTING"
                  : std::string(" WAS NOT CRITICAL."));
    if (critical) {
        dpm::postEvent(line);
    }
    dpmTraceAllInfo << line << std::endl;
    return critical;
}
