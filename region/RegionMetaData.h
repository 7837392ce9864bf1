// The region-manager metadata as it lies on a member disk: the RMMD header sector and the RABM
// allocation bitmap that follows it, one bit per region. Every disk carries two copies, alike but
// for their copy number (and so their header CRC). The header is big-endian except its Region
// Padding word, which is little-endian; the bitmap's three words are big-endian. Plain records:
// whoever holds the disk's lock (region/RegionManager.h) reads and changes them.
#pragma once

#include <cstdint>
#include <vector>

#include "util/ByteOrder.h"

namespace rmmd {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kHeaderSignature = 0x524D4D44;  // "RMMD"
constexpr uint32_t kBitmapSignature = 0x5241424D;  // "RABM"
constexpr uint32_t kVersion = 6;                   // written
constexpr uint32_t kOldestVersion = 3;             // the oldest read
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kSavedSlots = 10;
constexpr uint32_t kBitmapHeaderBytes = 12;

// Default region sizes in bytes, and in sectors 87,360 and 2,688.
constexpr uint32_t kDefaultRegionBytes = 44728320;
constexpr uint32_t kDemoRegionBytes = 1376256;

// The regions of a disk of `capacity` sectors cut into regions of `size` sectors plus `padding`.
constexpr uint32_t regionCount(uint32_t capacity, uint32_t size, uint32_t padding) {
    uint64_t const stride = uint64_t(size) + padding;
    return uint32_t((uint64_t(capacity) + stride - 1) / stride);
}

// The bitmap image's length: its header and one bit per region, rounded up to whole sectors.
constexpr uint32_t bitmapBytes(uint32_t regions) {
    uint32_t const bytes = kBitmapHeaderBytes + (regions + 7) / 8;
    return (bytes + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
}

// The bitmap sector that holds region r's bit.
constexpr uint16_t bitmapSectorOf(uint32_t region) {
    return uint16_t((kBitmapHeaderBytes + region / 8) / kSectorBytes);
}

// Where the zone layer's records lie: (0, 0) is an empty slot.
struct SavedMetaData {
    BE16 logicalDisk;
    uint8_t zero[2];
    BE32 region;
};
// Layout, bytes (big-endian):
//   offset  size  field        meaning
//        0     2  logicalDisk  logical disk of the record
//        2     2  zero         0
//        4     4  region       region of the record on that disk
static_assert(sizeof(SavedMetaData) == 8);

struct HeaderSector {
    BE32 signature;
    BE32 version;
    BE32 headerSize;
    BE32 regionSize;  // sectors
    BE32 copyNumber;
    BE32 generation;  // raised at each write of the pair
    BE32 copy0LBA;
    BE32 bitmapSize;  // bytes, a multiple of 512
    SavedMetaData saved[kSavedSlots];
    BE32 crc;  // GetCRC over the sector with this field 0; 0 matches any
    BE32 unavailRegions;
    LE32 regionPadding;  // the controller's own order
    BE64 recoveryGeneration;
    BE32 metadataAllocBase;
    uint8_t zero[376];
};
// Layout, bytes (big-endian but regionPadding):
//   offset  size  field               meaning
//        0     4  signature           kHeaderSignature
//        4     4  version             kOldestVersion to kVersion
//        8     4  headerSize          kHeaderSize
//       12     4  regionSize          sectors
//       16     4  copyNumber          0 or 1, this copy's
//       20     4  generation          raised at each write of the pair
//       24     4  copy0LBA            LBA of copy 0
//       28     4  bitmapSize          bytes of the bitmap image, a multiple of 512
//       32    80  saved[10]           SavedMetaData, 8 bytes each
//      112     4  crc                 GetCRC over the sector with this field 0; 0 matches any
//      116     4  unavailRegions      regions taken by the disk's DPM areas
//      120     4  regionPadding       sectors after each region, 0 or 1; little-endian
//      124     8  recoveryGeneration  the pack's recovery-block generation
//      132     4  metadataAllocBase   region where metadata allocation starts
//      136   376  zero                0
static_assert(sizeof(HeaderSector) == kSectorBytes);

}  // namespace rmmd

// The RABM image: signature, region count and CRC, then the bits (1 = allocated), zero up to its
// whole sectors.
class rABitmap {
  public:
    // A zeroed image of `bytes` (a multiple of 512).
    explicit rABitmap(uint32_t bytes) : mImage(bytes, 0) {}
    rABitmap(rABitmap const&) = delete;
    rABitmap& operator=(rABitmap const&) = delete;

    uint8_t* data() { return mImage.data(); }
    uint8_t const* data() const { return mImage.data(); }
    uint32_t bytes() const { return uint32_t(mImage.size()); }
    uint32_t sectors() const { return bytes() / rmmd::kSectorBytes; }

    uint32_t signature() const { return field(0); }
    uint32_t regionCount() const { return field(1); }
    uint32_t crc() const { return field(2); }
    void setSignature(uint32_t value) { setField(0, value); }
    void setRegionCount(uint32_t value) { setField(1, value); }
    void setCrc(uint32_t value) { setField(2, value); }

    bool isSet(uint32_t region) const { return (bitsByte(region) & bitOf(region)) != 0; }
    void set(uint32_t region) { bitsByte(region) |= bitOf(region); }
    void clear(uint32_t region) { bitsByte(region) &= uint8_t(~bitOf(region)); }

  private:
    uint32_t field(int index) const { return reinterpret_cast<BE32 const*>(mImage.data())[index]; }
    void setField(int index, uint32_t value) { reinterpret_cast<BE32*>(mImage.data())[index] = value; }
    uint8_t& bitsByte(uint32_t region) { return mImage[rmmd::kBitmapHeaderBytes + region / 8]; }
    uint8_t bitsByte(uint32_t region) const { return mImage[rmmd::kBitmapHeaderBytes + region / 8]; }
    static uint8_t bitOf(uint32_t region) { return uint8_t(1u << (region % 8)); }

    std::vector<uint8_t> mImage;
};
