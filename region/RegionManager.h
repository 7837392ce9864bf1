// The region manager: the regions of the logical disks and their metadata. This is its least form,
// for the debug console and the error policy: no pack is loaded, so its dump and its checks answer
// as for an unloaded pack; the logical disks the error policy and the zone table may ask about are
// those a test declares (SetLogicalDisk), each with the set of its allocated regions in memory, and
// the newest errors it is handed are kept in order (also printed on the console trace). The region
// subsystem completes it. One instance (GetInstance); any task may call it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ErrorMan.h"
#include "util/CallRecord.h"
#include "util/ManagerBase.h"

class IOTracker;

class RegionManager : public ManagerBase {
  public:
    static RegionManager* GetInstance();

    RegionManager(RegionManager const&) = delete;
    RegionManager& operator=(RegionManager const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Nothing to find without a pack: Success.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

    // ---- Errors (the error policy) ----

    // Which region of the logical disk holds the LBA, and the offset (sectors) in it: Success, or
    // DiskNotPresent when the logical disk is absent. In this form a declared logical disk is cut
    // into regions of kLeastRegionSectors.
    StatusCode getRegionNumber(unsigned short ld, unsigned long lba, unsigned long& region,
                               unsigned long& offset, IOTracker* tracker);
    // Which layers own the region (bits 1 zone data, 2 region metadata, 4 disk-pack metadata):
    // Success, DiskNotPresent for an absent logical disk, or RM_NoDPMMetaData when its metadata is
    // inconsistent (declared owners 0 in this form).
    StatusCode getRegionOwner(unsigned short ld, unsigned long region, unsigned char& owners);
    // An error in one of the region layer's metadata copies; this form only records it.
    void outOfBandError(unsigned short ld, unsigned long region, unsigned long lba,
                        ErrorPolicy::errorType type, StatusCode status);

    // ---- Allocation (the zone table) ----
    // The transaction is not used in this form: each change takes effect at once.

    // Marks the region allocated: Success, or DiskNotPresent for an absent logical disk.
    StatusCode SetAsAllocated(unsigned short disk, unsigned long region, IOTracker& tracker);
    // Whether the region is allocated: Success, or DiskNotPresent for an absent logical disk.
    StatusCode IsAllocated(unsigned short disk, unsigned long region, bool& allocated, IOTracker& tracker);
    // Marks `count` regions of the logical disk free: Success, DiskNotPresent for an absent disk, or
    // RM_RegionNotAllocated when one of them is free; nothing is freed on a failure.
    StatusCode FreeRegions(unsigned short disk, unsigned short count, unsigned long* regions,
                           IOTracker& tracker);

    // ---- This form's view for tests ----

    static constexpr unsigned long kLeastRegionSectors = 2048;
    static constexpr unsigned short kLogicalDisks = 16;

    // Declares logical disk `ld` present (every region owned by `owners`) or absent, with no region
    // allocated.
    void SetLogicalDisk(unsigned short ld, bool present, unsigned char owners = 1);
    // The errors received, oldest first: "outOfBandError LD REGION LBA TYPE STATUS" (numbers in
    // decimal, the status by name).
    std::vector<std::string> Calls() const;
    void ClearCalls();

  private:
    RegionManager() = default;

    void record(std::string call);

    bool IsPresent(unsigned short ld) const { return ld < kLogicalDisks && mPresent[ld]; }

    mutable std::mutex mLeastLock;  // guards the declared disks and their allocations
    bool mPresent[kLogicalDisks] = {};
    std::set<unsigned long> mAllocated[kLogicalDisks];
    unsigned char mOwners[kLogicalDisks] = {};
    CallRecord mCalls{"RegionManager"};
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, RegionManager& manager);
