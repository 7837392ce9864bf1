// The region manager's frame: construction, start-up geometry, pack load and unload with the saved
// slots' reconciliation, the map and the error callbacks.
#include "region/RegionManager.h"

#include <cstdio>
#include <ostream>
#include <sstream>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "region/RegionDiagnostics.h"
#include "region/RegionMetaDataIO.h"
#include "region/RegionRecoveryBlocks.h"
#include "region/RmInternal.h"
#include "services/ConsistencyCheck.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DrivePackInfo.h"
#include "util/Traces.h"

// Never destroyed: tasks may use it until the process ends.
RegionManager* RegionManager::GetInstance() {
    // Built by the first call. The language guarantees that tasks arriving at the same time wait
    // for that one construction and get the same instance.
    static RegionManager* const instance = new RegionManager;
    return instance;
}

namespace {
// The regions' row of the debug console's consistency checks (its underline one longer).
ConsistencyCheck const regionCheck(kCheckRegionManager, "rm", "RegionManager:", 15,
                                   ConsistencyCheck::Of<RegionManager>::internal,
                                   ConsistencyCheck::Of<RegionManager>::external);

using Exclusive = ExtendingLockObject::ExclusiveLockInstance;

constexpr uint32_t kStripeChunk = 4096;  // the block striped zones rotate over their regions

// A saved-metadata slot as (disk, region).
struct Slot {
    // Zero in both means that no region is named, which is also what a default slot holds.
    uint32_t disk = 0;
    uint32_t region = 0;
    bool operator==(Slot const&) const = default;
};

// Returns a copy, so the value stays as read when the header is changed or released afterwards.
Slot slotOf(RegionManager::LogicalDiskMap const& map, int index) {
    rmmd::SavedMetaData const& saved = map.rMMDHeader->sector.saved[index];
    return Slot{uint32_t(saved.logicalDisk), uint32_t(saved.region)};
}

// Changes the header in memory only. It reaches the disk through rewriteHeaders.
void setSlot(RegionManager::LogicalDiskMap& map, int index, Slot slot) {
    rmmd::SavedMetaData& saved = map.rMMDHeader->sector.saved[index];
    saved.logicalDisk = uint16_t(slot.disk);
    saved.region = slot.region;
}

}  // namespace

// The entry's lock, disk number and LBAs stay, and InsertLogicalDisk sets the last two anew when
// it fills the entry. The header is freed here, so no other task may still be reading through the
// entry.
void RegionManager::LogicalDiskMap::release() {
    rMMDHeader.reset();
    valid = false;
}

// The helpers get references to the manager's members and small look-up functions, so they see its
// present state without owning any of it. Members are initialised in the order the class declares
// them, not in the order written here: the disk pack pointer must be declared before the helpers
// that dereference it, and the metadata I/O before the diagnostics.
RegionManager::RegionManager()
    : mDiskPackManager(DiskPackManager::GetInstance()),
      mRecoveryBlocks(std::make_unique<RegionRecoveryBlocks>(
          [this](unsigned short ld) { return FindLogicalDisk(ld); }, mLdMapLock, mReadWriteMode,
          mHasRecoverySpace, mRecoveryGeneration, *mDiskPackManager)),
      mMetaDataIO(std::make_unique<RegionMetaDataIO>(
          mErrorInjection, *mDiskPackManager, mReadWriteMode, mLdCount, mRewriteNeeded,
          [this] { return FindFirstLogicalDisk(); },
          [this](unsigned long regionSizeBytes, unsigned long padding, unsigned short ld, rABitmap* bitmap,
                 unsigned long& firstFree, unsigned long& freeRegions, unsigned long& dpmAreas) {
              return FindFirstFreeRegion(regionSizeBytes, padding, ld, bitmap, firstFree, freeRegions,
                                         dpmAreas);
          })),
      mDiagnostics(std::make_unique<RegionDiagnostics>(
          ldMap, mLdMapLock, mLdCount, mRegionsAllocated, mRegionsFreed,
          [this](unsigned short ld) { return FindLogicalDisk(ld); },
          [this] { return FindFirstLogicalDisk(); }, *mMetaDataIO,
          [this](unsigned short slot, unsigned long& lba0, unsigned long& lba1) {
              // The call fills in the pack information as well, but the dump needs only the two
              // LBAs, so it is dropped.
              KOVDiskPackInfoStruct info{};
              return mDiskPackManager->getRawDisInfo(slot, info, lba0, lba1);
          })) {
    declareInjectionPoints();
    mErrorInjection.RegisterModule("rm");
}

RegionManager::~RegionManager() {
    releaseAll();
}

void RegionManager::declareInjectionPoints() {
    // A row's position is its id, so the constants used at the call sites depend on this order: a
    // row added in the middle would shift those after it. The four rows for writes to one disk
    // must stay together and in disk order, as must the four with a region, because the write path
    // adds the disk number to the first id of each run.
    static char const* const apiPoints[][2] = {
        {"rm.ReadMetaData_1", "RM API Error Injection for MetaData Reads"},
        {"rm.ReadUserData_1", "RM API Error Injection for UserData Reads"},
        {"rm.WriteMetaData_1", "RM API Error Injection for MetaData Writes"},
        {"rm.WriteUserData_1", "RM API Error Injection for UserData Writes"},
        {"rm.AllocateRegions_1", "RM API Error Injection for Allocate Regions"},
        {"rm.FreeRegions_1", "RM API Error Injection for Free Regions"},
        {"rm.ReadRMMetaData_1", "RM API Error Injection when Reading First Metadata"},
        {"rm.ReadRMMetaData_2", "RM API Error Injection when Reading Second Metadata"},
        {"rm.WriteData.LD0", "RM WriteData Error Injection for Logical Disk 0"},
        {"rm.WriteData.LD1", "RM WriteData Error Injection for Logical Disk 0"},
        {"rm.WriteData.LD2", "RM WriteData Error Injection for Logical Disk 0"},
        {"rm.WriteData.LD3", "RM WriteData Error Injection for Logical Disk 0"},
        {"rm.WriteData.LD0.Reg", "RM WriteData Error Injection for Logical Disk 0, Region x"},
        {"rm.WriteData.LD1.Reg", "RM WriteData Error Injection for Logical Disk 1, Region x"},
        {"rm.WriteData.LD2.Reg", "RM WriteData Error Injection for Logical Disk 2, Region x"},
        {"rm.WriteData.LD3.Reg", "RM WriteData Error Injection for Logical Disk 3, Region x"},
        {"rm.GenNumPrimary", "RM WriteRMMD skips updating generation # on first metadata"},
        {"rm.GenNumSecondary", "RM WriteRMMD skips updating generation # on second metadata"},
        {"rm.GenPrimCRC", "RM WriteRMMD skips generating the Primary Hdr CRC"},
        {"rm.GenSecCRC", "RM WriteRMMD skips generating the Secondary Hdr CRC"},
        {"rm.BitmapCRCPrimFail", "RM WriteRMMD fails to update the Primary HDR CRC"},
        {"rm.BitmapCRCSecFail", "RM WriteRMMD fails to update the Secondary HDR CRC"},
        {"rm.RelocateMDFail", "RM RelocateMetadata fails"},
    };
    for (unsigned long id = 0; id < std::size(apiPoints); ++id) {
        mErrorInjection.declareAPIInjectionPoint(apiPoints[id][0], id, apiPoints[id][1]);
    }
    // Numbered from 0 again, apart from the table above. Two names are in both tables with
    // different ids: rm.WriteUserData_1 is 3 there and 4 here.
    static char const* const ioPoints[][2] = {
        {"rm.WriteMetaData_PH", "RM IO Error Injection for Primary Header MetaData Writes"},
        {"rm.WriteMetaData_PB", "RM IO Error Injection for Primary Bitmap MetaData Writes"},
        {"rm.WriteMetaData_SH", "RM IO Error Injection for Secondary Header MetaData Writes"},
        {"rm.WriteMetaData_SB", "RM IO Error Injection for Secondary Bitmap MetaData Writes"},
        {"rm.WriteUserData_1", "RM IO Error Injection for User Data Writes"},
        {"rm.ReadUserData_1", "RM IO Error Injection for User Data Reads"},
        {"rm.WriteMetaData_RELOC", "RM IO Error Injection for MetaData Relocation"},
    };
    for (unsigned long id = 0; id < std::size(ioPoints); ++id) {
        mErrorInjection.declareIOInjectionPoint(ioPoints[id][0], id, ioPoints[id][1]);
    }
}

void rm::postEvent(std::string const& text) {
    // Without an event log in the system context the text is dropped.
    if (EventLogManager* log = SystemContext::GetInstance()->eventLogManager()) {
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

// ---- Start-up ----

StatusCode RegionManager::Initialize() {
    // Chooses the region geometry for new disks from the configuration and names the disks' locks.
    // Settings that are absent, unreadable or invalid leave the region size at 0, and start-up
    // still answers Success.
    rmTraceVRBMFlow << ">>>> RM::initialize: " << std::endl;
    FlashConfigData* const config = FlashConfigData::GetInstance();
    uint32_t demoMode = 0;
    StatusCode status = config->GetValueUint32(FlashConfigData::DemoMode, demoMode);
    uint32_t regionBytes = 0;
    // DiskNotPresent is let through: the value then keeps its initial 0, which counts as not set.
    // The scale factor below is treated the same way.
    if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
        rmTraceErrorFlow
            << ">>>> RM::initialize: Unable to retrieve DemoMode from FlashConfigData, assumed not set."
            << std::endl;
    } else if (demoMode != 1) {
        // Only an even factor other than 0 changes the region size. The quotient is rounded down
        // to whole chunks of 4096: if the default were 1,000,000 bytes, a factor of 6 would give
        // 166,666, which holds 40 chunks, so 163,840 bytes. A factor of 0 is even, so it passes
        // the parity test without a trace and changes nothing.
        uint32_t factor = 0;
        status = config->GetValueUint32(FlashConfigData::RegionScaleFactor, factor);
        if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
            rmTraceVRBMFlow
                << ">>>> RM::initialize: Unable to retrieve RegionScaleFactor from FlashConfigData. "
                   "Assumed not set."
                << std::endl;
        } else if (factor % 2 != 0) {
            rmTraceErrorFlow << ">>>> RM::Initialize: Invalid regionScaleFactor: " << factor << " Ignored!"
                             << std::endl;
        } else if (factor != 0) {
            // Whole stripe chunks: a striped zone's last chunk in each region must lie inside it.
            regionBytes = rmmd::kDefaultRegionBytes / factor / kStripeChunk * kStripeChunk;
        }
    }
    mNewDiskRegionSize = regionBytes;
    mNewDiskPadding = 1;
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        // Large enough for the prefix and any unsigned short.
        char name[32];
        std::snprintf(name, sizeof name, "logicalDisk.%u", unsigned(ld));
        ldMap[ld].lock.SetName(name);
    }
    return StatusCode::Success;
}

// ---- Pack load and unload ----

StatusCode RegionManager::LoadDiskPack() {
    return InternalLoadDiskPack(true);
}

StatusCode RegionManager::LoadDiskPackReadOnly() {
    return InternalLoadDiskPack(false);
}

// Clears the entries and the count together, since the look-ups test the count first and then the
// entry. The load and the unload call it with the map lock held exclusively.
void RegionManager::releaseAll() {
    for (LogicalDiskMap& entry : ldMap) {
        entry.release();
    }
    mLdCount = 0;
}

// Loads every available disk, brings their saved slots into line and, in read-only mode, publishes
// the geometry. It is all or nothing: once the disks start loading, a failure releases the ones
// already loaded, so the map is never left with part of a pack.
StatusCode RegionManager::InternalLoadDiskPack(bool writeMode) {
    // Set before any disk is loaded, because the metadata I/O and the recovery blocks were given a
    // reference to this flag.
    mReadWriteMode = writeMode;
    rmTraceVRBMFlow << ">>>> RM::LoadDiskPack " << std::endl;
    // Held exclusively to the end, disk reads and header rewrites included, so no transfer sees a
    // half-loaded pack.
    Exclusive hold(&mLdMapLock);
    mPending.transaction.store(0);
    J2Manager::GetInstance()->addCommitHook(&RegionManager::commitHook);
    std::vector<unsigned short> disks;
    (void)mDiskPackManager->getAvailableDiskList(disks);  // the list is all the answer
    if (disks.empty()) {
        rmTraceErrorFlow << "<<<< RM::LoadDiskPack failed, zero disks available to load " << std::endl;
        return StatusCode::RM_NoDisks;
    }
    uint32_t regionBytes = 0;
    uint32_t smallestPadding = 0;
    for (size_t i = 0; i < disks.size(); ++i) {
        unsigned short const ld = disks[i];
        StatusCode const status = LoadDiskInternal(ld);
        if (status != StatusCode::Success) {
            rmTraceErrorFlow << "<<<< RM::LoadDiskPack failed for logical disk: " << ld << std::endl;
            rmTraceErrorFlow << "<<<< RM::LoadDiskPack disks in set are: ";
            for (unsigned short disk : disks) {
                rmTraceErrorFlow << " " << disk;
            }
            rmTraceErrorFlow << std::endl;
            releaseAll();
            return status;
        }
        // The later steps use the entry without testing it again, so a disk that reported Success
        // but is not in the map must stop the load here.
        LogicalDiskMap* const map = FindLogicalDisk(ld);
        if (map == nullptr) {
            rmTraceErrorFlow << "<<<< RM::LoadDiskPack could not find logical disk entry for logical disk "
                             << ld << ". Bailing out" << std::endl;
            releaseAll();
            return StatusCode::RM_MetaDataBad;
        }
        uint32_t const padding = map->rMMDHeader->sector.regionPadding;
        regionBytes = uint32_t(map->rMMDHeader->sector.regionSize) * rmmd::kSectorBytes;
        // The first disk sets the starting value, since a minimum taken from the initial 0 would
        // stay 0. Paddings of 1, 0 and 1 give 0. The region size above is simply that of the last
        // disk.
        smallestPadding = i == 0 ? padding : std::min(smallestPadding, padding);
    }
    StatusCode status = StatusCode::Success;
    bool done = false;
    // A false answer means failure, with the reason in status. True with done set means that the
    // load is complete as it is, and only the closing traces are left out.
    if (!reconcileSavedSlots(disks, writeMode, status, done)) {
        releaseAll();
        return status;
    }
    // A read-only load that answers Success always sets the geometry: the zone layer's read-only
    // load that follows works on the pack's region size.
    if (!writeMode) {
        mNewDiskRegionSize = regionBytes;
        mNewDiskPadding = smallestPadding;
        SystemDrivePackInfo.SetRegionSize(regionBytes);
        // One disk without padding turns the recovery space off for the whole pack, as the
        // smallest padding is 0 then.
        mHasRecoverySpace = smallestPadding != 0;
        coutTrace << "RM::LoadDiskInternal: DiskPack has inter-Region recovery space "
                  << (mHasRecoverySpace ? "ENABLED" : "DISABLED") << std::endl;
        if (LogicalDiskMap const* const first = FindFirstLogicalDisk(); first != nullptr) {
            mRecoveryGeneration = first->rMMDHeader->sector.recoveryGeneration;
        }
    }
    // Tested after the geometry is set, so a read-only load that ends here has published it too.
    if (done) {
        return StatusCode::Success;
    }
    for (LogicalDiskMap& entry : ldMap) {
        if (!entry.valid) {
            continue;
        }
        RMMDHeader const& header = *entry.rMMDHeader;
        rmTraceErrorFlow << "RM::LoadDiskPack: Logical Disk: " << entry.logicalDisk
                         << " Total Regions: " << header.bitmap->regionCount()
                         << " Free Regions: " << header.freeRegions << " Saved Metadata: ";
        for (int index = 0; index < 3; ++index) {
            Slot const slot = slotOf(entry, index);
            rmTraceErrorFlow << (index == 0 ? "" : " ") << slot.disk << ":" << slot.region;
        }
        rmTraceErrorFlow << std::endl;
    }
    rmTraceVRBMFlow << "<<<< RM::LoadDiskPack " << std::endl;
    return StatusCode::Success;
}

// Every disk should name the same (slot 0, slot 1). A disk that names none takes the pack's set.
// Two different named sets are what a restart leaves when a disk missed a rewrite of the slots (its
// write failed, or it was away): the region headers cannot tell which set is the newer, so they are
// loaded as they stand and the zone table chooses by the generations of the copies each set names,
// writing its choice to every disk.
bool RegionManager::reconcileSavedSlots(std::vector<unsigned short> const& disks, bool writeMode,
                                        StatusCode& status, bool& done) {
    // Counts the changes of named set over the disks, starting from an empty one. With slots 1:5
    // and 2:7 on the first disk, none on the second and 1:5 and 2:7 on the third, the count is 1.
    // Had the third named 1:9 in slot 0, it would be 2. Every disk in the list must be in the map,
    // since the look-ups are used untested.
    Slot current0, current1;
    int sets = 0;
    for (unsigned short ld : disks) {
        LogicalDiskMap const& map = *FindLogicalDisk(ld);
        Slot const slot0 = slotOf(map, 0);
        Slot const slot1 = slotOf(map, 1);
        // A zero agrees with anything, so a disk that names nothing neither starts a new set nor
        // replaces the current one, wherever it stands in the list.
        bool const disk0Agrees = slot0.disk == current0.disk || slot0.disk == 0;
        bool const region0Agrees = slot0.region == current0.region || slot0.region == 0;
        if (disk0Agrees && region0Agrees) {
            // Slot 0 agrees but slot 1 names something else, which also counts as a new set. Slots
            // 1:5 and 0:0 followed by 1:5 and 2:7 therefore count as two.
            if ((slot1.disk != current1.disk && slot1.disk != 0) ||
                (slot1.region != current1.region && slot1.region != 0)) {
                current1 = slot1;
                ++sets;
            }
        } else {
            // Both slots are replaced together, so that slot 1 of one disk is not paired with a
            // differing slot 0 of another.
            current0 = slot0;
            current1 = slot1;
            ++sets;
        }
    }
    if (sets >= 2) {
        rmTraceErrorFlow << "==== RM::LoadDiskPack " << sets
                         << " sets of ZM metadata: loaded as they stand, for the zone table to choose"
                         << std::endl;
        for (size_t i = 0; i < disks.size(); ++i) {
            LogicalDiskMap const& map = *FindLogicalDisk(disks[i]);
            Slot const slot0 = slotOf(map, 0);
            Slot const slot1 = slotOf(map, 1);
            rmTraceErrorFlow << "==== RM::LoadDiskPack diskList#" << i << "LD#" << disks[i]
                             << " Saved MD 0: ld: " << slot0.disk << " rn: " << slot0.region << std::endl
                             << "                                               Saved MD 1: ld: "
                             << slot1.disk << " rn: " << slot1.region << std::endl;
        }
        // Counts as success with done left unset, and no header has been changed.
        return true;
    }
    // One named set: the disks that differ from it are brought into line. When no disk names
    // anything the count is 0, and neither branch runs.
    if (sets == 1 && (current0.region != 0 || current1.region != 0)) {
        for (unsigned short ld : disks) {
            LogicalDiskMap& map = *FindLogicalDisk(ld);
            // Compared exactly here, zeros included, so a disk that left a slot empty is rewritten
            // although it agreed above.
            if (slotOf(map, 0) == current0 && slotOf(map, 1) == current1) {
                continue;
            }
            // Nothing may be written in this mode, so the first disk that differs ends the work.
            // The pack stays loaded with the slots as they were read, and the caller still gets
            // Success.
            if (!writeMode) {
                rmTraceErrorFlow
                    << "<<<< RM::LoadDiskPack ZM metadata repairable, but we are in ReadOnly mode"
                    << ". Bailing out" << std::endl;
                done = true;
                return true;
            }
            rmTraceErrorFlow << "==== RM::LoadDiskPack Updating saved ZM metadata on LogicalDisk " << ld
                             << " to LD: " << current0.disk << ", RN: " << current0.region
                             << ", LD: " << current1.disk << ", RN: " << current1.region << std::endl;
            setSlot(map, 0, current0);
            setSlot(map, 1, current1);
            StatusCode const written = rewriteHeaders(map);
            if (written != StatusCode::Success) {
                rmTraceErrorFlow << "<<<< RM::LoadDiskPack could not write updated metadata to logical disk: "
                                 << ld << ": " << written << std::endl;
                // The write's own status goes to the trace, and the caller sees bad metadata. It
                // then releases the map, so the slots changed in memory do not outlive the
                // failure. Disks rewritten earlier in this loop keep the new slots.
                status = StatusCode::RM_MetaDataBad;
                return false;
            }
        }
    } else if (sets == 1) {
        rmTraceVRBMFlow << "==== RM::LoadDiskPack New disk pack found, not updating saved metadata!"
                        << std::endl;
    }
    return true;
}

StatusCode RegionManager::rewriteHeaders(LogicalDiskMap& map) {
    IOTracker tracker(IOTracker::ReadWrite);
    // Rewrites the disk's metadata headers from memory; the error handling passes the whole span
    // instead of the second 0 when the bitmap has to go out as well.
    StatusCode const status = mMetaDataIO->WriteRMMD(&map, 0, 0, tracker, false);
    // The commit is attempted whatever the write answered, and its status counts too: a write that
    // was accepted is not on the disk if its commit fails.
    return firstFailure(status, tracker.commitIfDirty());
}

StatusCode RegionManager::UnloadDiskPack() {
    // Waits for the transfers that hold the lock shared, because releasing the entries frees the
    // headers they read.
    Exclusive hold(&mLdMapLock);
    releaseAll();
    if (mReadWriteMode) {
        SystemDrivePackInfo.UnsetRegionSize();
    }
    return StatusCode::Success;
}

// ---- The map ----

RegionManager::LogicalDiskMap* RegionManager::FindLogicalDisk(unsigned short ld) {
    // The range is tested before the entry is indexed, so any number may be passed in. No lock is
    // taken here: the caller holds the map lock, shared or exclusive, for as long as it uses the
    // pointer.
    if (mLdCount == 0 || ld >= kLogicalDisks || !ldMap[ld].valid) {
        if (rm::tracing(rmTraceVRBLFlow)) {
            rmTraceVRBLFlow << "<<<< RM::FindLogicalDisk: " << ld << " not found!" << std::endl;
        }
        return nullptr;
    }
    // A disk's entry is always the one at its own number, as InsertLogicalDisk sets it. A valid
    // entry with another number means that the map is damaged, so this is reported as an assertion
    // and not as a missing disk.
    if (ldMap[ld].logicalDisk != ld) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "logicalDisk", ld, "asserted to be ",
                              "==", "ldMap[logicalDisk].logicalDisk", ldMap[ld].logicalDisk);
    }
    return &ldMap[ld];
}

RegionManager::LogicalDiskMap* RegionManager::FindFirstLogicalDisk() {
    if (mLdCount == 0) {
        return nullptr;
    }
    // Entries stand in disk order, so this finds the lowest loaded number, and the same disk each
    // time while the pack is unchanged.
    for (LogicalDiskMap& entry : ldMap) {
        if (entry.valid) {
            return &entry;
        }
    }
    return nullptr;
}

// Takes over a loaded header and makes the disk visible to the look-ups. The number is used as an
// index unchecked, so it must be below kLogicalDisks.
StatusCode RegionManager::InsertLogicalDisk(unsigned short ld, LogicalDiskMap& from) {
    LogicalDiskMap& entry = ldMap[ld];
    // A second insert is refused without touching either side: the loaded entry stays, and the
    // caller still owns the header it brought.
    if (entry.valid) {
        rmTraceVRBMFlow << "<<<< RM::InsertLogicalDisk: " << ld << " already exists" << std::endl;
        return StatusCode::RM_DiskExists;
    }
    // Moved, so the source is left without a header. The fields are taken one by one, and the
    // entry keeps its own lock, which carries the name given at start-up.
    entry.rMMDHeader = std::move(from.rMMDHeader);
    entry.mdLBA0 = from.mdLBA0;
    entry.mdLBA1 = from.mdLBA1;
    entry.logicalDisk = ld;
    entry.valid = true;
    // Needed for the disk to be found at all, as both look-ups answer null while the count is 0.
    ++mLdCount;
    rmTraceVRBMFlow << "<<<< RM::InsertLogicalDisk: " << ld << " inserted" << std::endl;
    return StatusCode::Success;
}
