// What the disk layer asks of the layers above it: a metadata transaction's writes go through the
// metadata journal, which also hears of the start and of a disk that came or went; the disk pack
// judges a disk that came and takes it in or lets it go; the system policy shows a failed or removed
// disk and the over-temperature LED. The system provides the one instance (GetInstance is defined in
// system/).
#pragma once

#include "disk/ErrorMan.h"
#include "util/StatusCode.h"

class DataWindow;
class IOTracker;

class DiskHooks {
  public:
    static DiskHooks* GetInstance();

    DiskHooks(DiskHooks const&) = delete;
    DiskHooks& operator=(DiskHooks const&) = delete;

    // The journal's part.
    virtual StatusCode JournalWrite(unsigned short slot, DataWindow& window, unsigned long long lba,
                                    IOTracker& tracker) = 0;
    virtual void JournalStart() = 0;
    virtual void JournalDiskAdded(unsigned short slot) = 0;
    virtual void JournalDiskRemoved(unsigned short slot) = 0;
    // The disk pack's part.
    virtual bool PackFindsDiskUsable(unsigned short slot) = 0;
    virtual void PackDiskAdded(unsigned short slot) = 0;
    virtual void PackDiskRemoved(unsigned short slot) = 0;
    // The error policy's part: where an error lies (the slot's logical disk, the region holding the
    // LBA and which layers own it), the owners told of it, and the disk expunged or power-cycled.
    virtual StatusCode PackLogicalDiskOf(unsigned short slot, unsigned short& ld) = 0;
    virtual StatusCode PackExpungeLogicalDisk(unsigned short ld, char const* reason) = 0;
    virtual StatusCode PackExpungePhysicalDisk(unsigned short slot, char const* reason) = 0;
    virtual StatusCode PackExpungePhysicalDiskWithDelay(unsigned short slot, char const* reason) = 0;
    virtual void PackPowerCycle(unsigned short slot) = 0;
    virtual void PackOutOfBandError(unsigned short ld, unsigned long lba, ErrorPolicy::errorType type,
                                    StatusCode status) = 0;
    virtual StatusCode RegionOf(unsigned short ld, unsigned long lba, unsigned long& region,
                                unsigned long& offset, IOTracker* tracker) = 0;
    virtual StatusCode RegionOwners(unsigned short ld, unsigned long region, unsigned char& owners) = 0;
    virtual void RegionOutOfBandError(unsigned short ld, unsigned long region, unsigned long lba,
                                      ErrorPolicy::errorType type, StatusCode status) = 0;
    virtual void ZoneOutOfBandError(unsigned short ld, unsigned long region, ErrorPolicy::errorType type,
                                    StatusCode status) = 0;
    // The system policy's part, asked by the disk pack too.
    virtual void PolicyOverTemperature() = 0;
    virtual void PolicyDiskFailed(unsigned short slot) = 0;
    virtual void PolicyDiskRemoved(unsigned short slot) = 0;
    // The disk pack's cold start found no pack it can load.
    virtual void PolicyNoLoadablePack() = 0;

  protected:
    DiskHooks() = default;
    ~DiskHooks() = default;
};
