// The CAT entry, one per cluster-sized slice of a LUN (8 host LBAs), 7 packed bytes with the same
// layout on disk and in memory: zoneNumber in bits 0-13 (0: no cluster), clusterNumber in bits
// 14-31, then state, changeTick and timestamp bytes. 73 entries fill a 512-byte CAT sector, whose
// last byte is a pad. Also the caller-owned working sets of the lookup: CATEntries (one request's
// run of entries and the cache ranges that lock their sectors) and ActiveCATEntries (a scan
// position). Plain values: their owner serialises their use.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/DataWindow.h"
#include "util/StatusCode.h"

class CacheTrackerObject;

struct __attribute__((packed)) CATEntry {
    enum State : uint8_t { NeverUsed = 0, Allocated = 1, Reused = 2, Freed = 3, Moved = 4 };
    static constexpr uint32_t kZoneLimit = 1u << 14;

    uint8_t bytes[7];

    uint32_t GetZoneNumber() const { return bytes[0] | uint32_t(bytes[1] & 0x3F) << 8; }
    uint32_t GetClusterNumber() const {
        return uint32_t(bytes[1] >> 6) | uint32_t(bytes[2]) << 2 | uint32_t(bytes[3]) << 10;
    }
    void SetZoneNumber(uint32_t zoneNumber);
    void SetClusterNumber(uint32_t cluster) {
        bytes[1] = uint8_t((bytes[1] & 0x3F) | (cluster & 3) << 6);
        bytes[2] = uint8_t(cluster >> 2);
        bytes[3] = uint8_t(cluster >> 10);
    }
    uint8_t GetState() const { return bytes[4]; }
    void SetState(uint8_t state) { bytes[4] = state; }
    uint8_t GetChangeTick() const { return bytes[5]; }
    void SetChangeTick(uint8_t tick) { bytes[5] = tick; }
    uint8_t GetTimestamp() const { return bytes[6]; }
    void SetTimestamp(uint8_t tick) { bytes[6] = tick; }
    // Whether the four address bytes are all zero: no cluster.
    bool HasNoCluster() const { return (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0; }

    // Whether it maps a host cluster: a zone other than 0, allocated or moved by the compactor.
    bool IsAllocated() const { return GetZoneNumber() != 0 && (bytes[4] == Allocated || bytes[4] == Moved); }
    // Same zone, and other's cluster this one's plus 1.
    bool IsContiguous(CATEntry const& other) const {
        return GetZoneNumber() == other.GetZoneNumber() && other.GetClusterNumber() == GetClusterNumber() + 1;
    }
    // "Zone: z Cluster: 0x.. HashKey: 0x.. Timestamp: 0x.." and a line end.
    void Dump(std::ostream& out) const;
};
// Layout, bytes:
//   offset  size  field        meaning
//        0     4  bytes[0..3]  bits 0-13 zoneNumber (0: no cluster), bits 14-31 clusterNumber
//        4     1  bytes[4]     state, a State
//        5     1  bytes[5]     changeTick, the scavenger's 8-bit tick at the entry's last change
//        6     1  bytes[6]     timestamp, the 8-bit tick of the write that stamped the entry
static_assert(sizeof(CATEntry) == 7);

std::ostream& operator<<(std::ostream& out, CATEntry const& entry);

// One request's consecutive entries of one LUN, at most 258 (2048 host sectors widened to whole
// clusters), running over at most one CAT-zone boundary. GetCATEntry fills it; Complete empties it.
struct CATEntries {
    static constexpr uint32_t kMaxEntries = 258;

    CATEntries() = default;
    CATEntries(CATEntries const&) = delete;
    CATEntries& operator=(CATEntries const&) = delete;

    uint32_t catEntryOffset = 0;          // slot of the first entry within its sector
    uint32_t numCATEntries = 0;           // entries asked for
    CacheTrackerObject* pCto = nullptr;   // the first CAT zone's locked sectors, or null
    CacheTrackerObject* pCto2 = nullptr;  // the following CAT zone's, or null
    DataWindow window;                    // the locked sectors, first zone's then the next zone's
    CATEntry entries[kMaxEntries] = {};
    bool catEntriesCrossZones = false;
    bool filled = false;
    uint32_t lun = 0;
    uint32_t secondZoneBytes = 0;  // bytes of sectors needed in the next CAT zone
    uint32_t firstSector = 0;      // in the first CAT zone
    uint32_t firstZoneSectors = 0;
    uint32_t catZoneIndex = 0;
};

// A scan position and run of a LUN's LBA space: a scan starts at {lun, lba, 0}; each call of
// FindCATEntryRuns continues from lba + count.
struct ActiveCATEntries {
    uint32_t lun = 0;
    uint64_t lba = 0;
    uint32_t count = 0;
};
