// The drive-pack geometry shared by all layers, and SizeDumper, which prints a byte count in units of
// 1024 for the geometry dump, the statistics printers and the managers' state dumps.
// SystemDrivePackInfo has no lock: each value is set and cleared by the layer that owns it during
// pack load and unload, which system control runs one at a time, and is read freely otherwise.
#pragma once

#include <cstdint>
#include <iosfwd>

class SizeDumper {
  public:
    // The unit is the smallest multiple of 10 bits that leaves bytes >> shift below 1024.
    explicit SizeDumper(uint64_t bytes);

    // Prints the count in its unit ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "XiB") with `decimals`
    // truncated decimals, none for plain bytes, and no space before the unit: 1536 bytes with 2
    // decimals print 1.50KiB. The stream's format is restored afterwards, so a field width set before
    // the call applies to the whole number and again to whatever the caller prints next.
    void dump(std::ostream& out, unsigned int decimals) const;

    uint64_t mBytes;
    uint32_t mShift;
};

// The geometry of the loaded pack. Each value is set once per pack by its owner (a second set is
// allowed and says so); reading the region size or unsetting the highest LBA, cluster size or zone
// size before they are set is a fatal assertion. Every message goes to coutTrace.
struct SYSTEM_DRIVE_PACK_INFO {
    void SetMaxLBA(uint64_t maxLba);
    void SetZoneSize(uint32_t bytes);
    void SetRegionSize(uint32_t bytes);
    // The cluster size as a power of two (at least 9: 512 bytes), with its derived values.
    void SetClusterSizeBits(uint32_t bits);

    // The region size; asserts that it is set.
    uint32_t GetRegionSize() const;

    void UnsetMaxLBA();
    void UnsetClusterSizeBits();
    void UnsetZoneSize();
    // Only warns when the region size is not set.
    void UnsetRegionSize();

    // " ZoneSize : ", " RegionSize : ", " ClusterSize : ", " MAXLBA : " on one line, each value or
    // "NOT SET".
    void Dump(std::ostream& out) const;

    uint64_t mMaxLBA = 0;  // the highest LBA of the pack's logical space, in 512-byte sectors
    bool mMaxLBASet = false;
    uint32_t mClusterSizeBits = 0;
    uint32_t mClusterSize = 0;  // bytes
    uint32_t mSectorsPerCluster = 0;
    uint32_t mClusterToSectorShift = 0;
    bool mClusterSet = false;
    uint32_t mZoneSize = 0;  // bytes
    bool mZoneSet = false;
    uint32_t mRegionSize = 0;  // bytes
    bool mRegionSet = false;
};

extern SYSTEM_DRIVE_PACK_INFO SystemDrivePackInfo;
