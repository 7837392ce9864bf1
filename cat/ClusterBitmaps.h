// What the cluster manager keeps in zone 0, in directory entry 1 ("MretsulC"): the cluster
// information structure (CIS) in its first sector, the zone bitmap (zone owned) and the space
// bitmap (zone has free clusters) with one bit per zone, then one cluster bitmap per zone (bit set =
// cluster allocated). Every access goes through the zone metadata cache inside the caller's
// transaction. CMMetaData holds the CIS, CMClusterBitmapManager finds a zone's cluster bitmap and
// ZoneSpaceBitmap keeps both per-zone bitmaps in memory, writing each change through a sector at a
// time.
//
// Concurrency: the cluster manager's "eCMBucketLock" guards the cluster bitmaps and the CIS; the
// bitmap's own "eCMZoneSpaceBitmapLock", taken after it, guards the zone and space bitmaps, which
// the getters read without a lock (single bytes).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "util/ByteOrder.h"
#include "util/ExtendingLockObject.h"
#include "util/StatusCode.h"

class IOTracker;

namespace cm {
constexpr uint32_t kSector = 512;
constexpr uint32_t kCisMaxSize = 16384;
constexpr uint32_t kZoneSpaceBitmapSize = 32768;  // both per-zone bitmaps
constexpr uint32_t kPerZoneBitmapBytes = kZoneSpaceBitmapSize / 2;
constexpr uint32_t kMaxZones = kPerZoneBitmapBytes * 8;  // 131,072
constexpr uint32_t kClustersPerBitmapSector = kSector * 8;
constexpr uint32_t kZone0BitmapCount = 32000;
constexpr uint32_t kZone0BitmapCountDemo = 30000;
constexpr unsigned long kEntryId = 1;
constexpr uint32_t kVersion = 1;
extern char const kSignature[8];  // "MretsulC"

// Zone-0 reads and writes of whole sectors through the system manager's zone metadata cache; a
// failed lookup is traced.
StatusCode ReadThroughCache(unsigned long zone, unsigned long offset, unsigned long length,
                            unsigned char* buffer, IOTracker& iot);
StatusCode WriteThroughCache(unsigned long zone, unsigned long offset, unsigned long length,
                             unsigned char* buffer, IOTracker& iot);
}  // namespace cm

constexpr unsigned MAX_BITMAP_SEGMENT_COUNT = 10;

// The 152-byte CIS at the start of the entry's first sector.
struct ClusterInformationStructure {
    struct Segment {
        LE32 zone;
        LE32 offset;  // byte offset of the segment's first cluster bitmap in that zone
        LE32 count;   // cluster bitmaps held
    };
    char signature[8];
    LE32 reserved;
    LE32 cisSize;  // the whole entry
    LE32 version;
    LE32 zoneSpaceBitmapSize;
    LE32 clusterBitmapSize;  // one zone's cluster bitmap, a multiple of 512
    LE32 zoneBitmapSegmentCount;
    Segment segments[MAX_BITMAP_SEGMENT_COUNT];
};
// Layout, bytes (a Segment: zone at 0, offset at 4, count at 8):
//   offset  size  field                   meaning
//        0     8  signature               cm::kSignature
//        8     4  reserved                0
//       12     4  cisSize                 bytes of the whole entry
//       16     4  version                 cm::kVersion
//       20     4  zoneSpaceBitmapSize     bytes of the zone-space bitmap
//       24     4  clusterBitmapSize       bytes of one zone's cluster bitmap, a multiple of 512
//       28     4  zoneBitmapSegmentCount  segments in use
//       32   120  segments[10]            Segment: a zone, the byte offset of its first cluster
//                                         bitmap there, the cluster bitmaps it holds
static_assert(sizeof(ClusterInformationStructure) == 152);

// The CIS and where the entry lies. Its initialized state outlives an unload, so a reload of the
// same pack does not read the CIS again.
class CMMetaData {
  public:
    CMMetaData() = default;
    CMMetaData(CMMetaData const&) = delete;
    CMMetaData& operator=(CMMetaData const&) = delete;

    // Whether the pack holds the record (entry 1 with the signature and version 1), reading its CIS
    // on the first call; the read's status, Success for an absent record.
    StatusCode IsInitialized(bool& initialized);
    // Creates entry 1 and writes a CIS of no segments; initialized only when the write succeeded.
    StatusCode InitialCreate();
    // Appends a segment and rewrites the CIS sector (a full table or a failed write is fatal).
    StatusCode AddClusterBitmapSegmentZone(uint32_t zone, uint32_t offset, uint32_t count);
    void GetClusterBitmapSegmentZone(uint32_t index, uint32_t& zone, uint32_t& offset, uint32_t& count) const;

    // Set once at creation (each asserts the field is still 0).
    void SetZoneSpaceBitmapSize(uint32_t bytes);
    void SetZ0MaxZones(uint32_t count);
    void SetClusterBitmapSize(uint32_t bytes);
    uint32_t GetZ0ClusterBitmapOffset() const;
    uint32_t GetZ0MaxZones() const;
    uint32_t GetClusterBitmapSegmentCount() const;

    bool Initialized() const { return mInitialized; }
    uint32_t Zone() const { return mZone; }
    uint32_t Location() const { return mMetaDataLocation; }
    ClusterInformationStructure const& Cis() const { return mCis; }
    // Forgets the record, for a pack that is not the one read before (a fresh box in a test).
    void Forget();

  private:
    StatusCode writeCis(IOTracker& iot);

    uint32_t mZone0BitmapCount = 0;
    uint32_t mZone = 0;
    bool mInitialized = false;
    uint32_t mMetaDataLocation = 0;
    ClusterInformationStructure mCis{};
};

// Where each zone's cluster bitmap lies, and its sizes.
class CMClusterBitmapManager {
  public:
    CMClusterBitmapManager() = default;
    CMClusterBitmapManager(CMClusterBitmapManager const&) = delete;
    CMClusterBitmapManager& operator=(CMClusterBitmapManager const&) = delete;

    // The per-zone sizes from the pack geometry; unless fresh, the CIS's segment table. Success.
    StatusCode Initialize(CMMetaData* metadata, bool fresh);
    // Segment 0 of a new pack, recorded in the CIS: the CIS write's status.
    StatusCode InitialCreate();
    // The zone and byte offset of zone z's cluster bitmap; InvalidZoneNumber when it has none.
    StatusCode Locate(uint32_t zone, uint32_t& bitmapZone, uint32_t& offset) const;

    uint32_t ClustersPerZone() const { return mClustersPerZone; }
    uint32_t ClusterBitmapSize() const { return mClusterBitmapSize; }
    uint32_t BitmapBytes() const { return mBitmapBytes; }

  private:
    uint32_t mClustersPerZone = 0;  // rounded up to a multiple of 8
    uint32_t mClusterBitmapSize = 0;
    uint32_t mBitmapBytes = 0;
    uint32_t mClusterBitmapSegmentCount = 0;
    ClusterInformationStructure::Segment mSegments[MAX_BITMAP_SEGMENT_COUNT]{};
    CMMetaData* mMetaData = nullptr;
};

// The zone and space bitmaps, in memory while a pack is loaded.
class ZoneSpaceBitmap {
  public:
    ZoneSpaceBitmap() = default;
    ZoneSpaceBitmap(ZoneSpaceBitmap const&) = delete;
    ZoneSpaceBitmap& operator=(ZoneSpaceBitmap const&) = delete;

    // Creates (zeros written) or loads both bitmaps; the first failing status.
    StatusCode Initialize(CMMetaData* metadata, bool create);
    void Destroy();

    // Change one bit and write its sector. Setting a zone bit to the state it has is fatal; a
    // space bit already in its state writes nothing. CheckZoneValid's failure for a zone the zone
    // manager does not know.
    StatusCode SetZoneBitmapState(uint32_t zone, bool owned, IOTracker& iot);
    StatusCode SetSpaceBitmapState(uint32_t zone, bool hasFree, IOTracker& iot);
    // One bit, without lock or I/O; CM_InvalidZoneNumber past the bitmap's end.
    StatusCode GetZoneBitmapState(uint32_t zone, bool& owned) const;
    StatusCode GetSpaceBitmapState(uint32_t zone, bool& hasFree) const;
    // Both bitmaps read again inside iot (a refused commit left memory ahead of the disks); on a
    // failed read memory stays as it was. The caller holds the bitmap's lock.
    StatusCode Reload(IOTracker& iot);
    StatusCode ClearZoneBitmap(IOTracker& iot);
    StatusCode ClearSpaceBitmap(IOTracker& iot);
    // Sets or clears a bit; whether it changed.
    static bool SetBitmap(unsigned char* bitmap, uint32_t zone, bool value);

    uint32_t BitCount() const { return mBitmapSize * 8; }
    // The set bits of each bitmap.
    uint32_t CountZoneBits() const;
    uint32_t CountSpaceBits() const;
    // The zone bitmap's byte holding the zone (it must lie inside).
    unsigned char ZoneByte(uint32_t zone) const { return mZoneBitmap[zone / 8]; }
    unsigned char SpaceByte(uint32_t zone) const { return mSpaceBitmap[zone / 8]; }

    ExtendingLockObject m_zonespace_bitmap_lock{"eCMZoneSpaceBitmapLock"};

  private:
    friend std::ostream& operator<<(std::ostream& os, ZoneSpaceBitmap const& bitmap);

    StatusCode SaveZoneSpaceBitmap(unsigned char* data, uint32_t offset, uint32_t length, IOTracker& iot);
    StatusCode saveZoneRange(uint32_t offset, uint32_t length, IOTracker& iot);
    StatusCode saveSpaceRange(uint32_t offset, uint32_t length, IOTracker& iot);
    StatusCode LoadZoneBitmap(IOTracker& iot);
    StatusCode LoadSpaceBitmap(IOTracker& iot);
    StatusCode stateOf(unsigned char const* bitmap, uint32_t zone, bool& value) const;
    StatusCode create();
    StatusCode load();

    uint32_t mZoneBitmapWrites = 0;
    uint32_t mZoneBitmapReads = 0;
    uint32_t mSpaceBitmapWrites = 0;
    uint32_t mSpaceBitmapReads = 0;
    uint32_t mSpaceBitsCleared = 0;
    uint32_t mSpaceBitsSet = 0;
    uint32_t mZone = 0;
    uint32_t mBaseOffset = 0;
    std::unique_ptr<unsigned char[]> mZoneBitmap;
    std::unique_ptr<unsigned char[]> mSpaceBitmap;
    uint32_t mBitmapSize = 0;
    CMMetaData* mMetaData = nullptr;
};

std::ostream& operator<<(std::ostream& os, ZoneSpaceBitmap const& bitmap);
