// The region layer's side of the disk pack's calls (diskpack/DiskRegions.h).
#include "diskpack/DiskRegions.h"

#include "region/RegionManager.h"
#include "region/RegionMetaData.h"
#include "region/RegionMetaDataTracker.h"
#include "services/SystemContext.h"

namespace {

// Passes the disk pack's region calls on to the RegionManager singleton and its cache clearing to
// the metadata tracker, holding no state of its own. The two asserts stop the build if the
// interface's constants and the region layer's drift apart.
static_assert(DiskRegions::kSectorBytes == rmmd::kSectorBytes);
static_assert(DiskRegions::kRelocationStep == RegionManager::kRelocationStep);

class DiskPackRegions final : public DiskRegions {
  public:
    StatusCode CreateDisk(unsigned short ld, unsigned long& mdLBA0, unsigned long& mdLBA1,
                          bool& fastResync) override {
        return RegionManager::GetInstance()->CreateDisk(ld, mdLBA0, mdLBA1, fastResync);
    }
    StatusCode LoadDisk(unsigned short ld) override { return RegionManager::GetInstance()->LoadDisk(ld); }
    StatusCode RemoveDisk(unsigned short ld) override { return RegionManager::GetInstance()->RemoveDisk(ld); }
    StatusCode CheckRMMetaData(unsigned short ld, unsigned long& padding) override {
        return RegionManager::GetInstance()->CheckRMMetaData(ld, padding);
    }
    void ClearCachedDisk(unsigned short ld) override {
        // With no tracker there is nothing cached to clear, so the call does nothing.
        if (RegionMetaDataTracker* const rmdt = SystemContext::GetInstance()->regionMetaDataTracker()) {
            rmdt->ClearSet(ld);
        }
    }

    uint32_t NewDiskRegionSize() const override { return RegionManager::GetInstance()->newDiskRegionSize(); }
    uint32_t NewDiskPadding() const override { return RegionManager::GetInstance()->newDiskPadding(); }
    uint32_t DefaultRegionBytes() const override { return rmmd::kDefaultRegionBytes; }
    uint64_t MetadataSectors(uint32_t capacity, uint32_t size, uint32_t padding) const override {
        // One header sector plus the bitmap's sectors: the same sum CreateDisk uses to place the
        // copies, so the two must change together.
        return 1 + rmmd::bitmapBytes(rmmd::regionCount(capacity, size, padding)) / rmmd::kSectorBytes;
    }
};

}  // namespace

DiskRegions* DiskRegions::GetInstance() {
    // Built on the first call and kept until the program ends; callers must not delete it.
    static DiskPackRegions regions;
    return &regions;
}
