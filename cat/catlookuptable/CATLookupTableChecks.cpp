// The CAT's external consistency check: every zeroed CAT sector of every LUN read through the cache,
// every entry tested against the zone and cluster managers, and the allocated entries compared with
// the cluster manager's count. It changes nothing and uses read-only transactions only.
#include <cstring>
#include <iomanip>
#include <ostream>
#include <vector>

#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "journal/IOTracker.h"
#include "platform/Tasks.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/StreamFormatGuard.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr uint32_t kErrorLimit = 100;
constexpr uint32_t kYieldSectors = 20;
constexpr uint64_t kLunTail = 0x80;

}  // namespace

// What one check keeps: the first error, the damaged entries, the allocated ones.
struct CATLookupTable::CheckTally {
    StatusCode first = StatusCode::Success;
    uint32_t errors = 0;
    uint32_t allocated = 0;

    void record(StatusCode status) {
        if (first == StatusCode::Success) {
            first = status;
        }
    }
    bool overLimit() const { return errors > kErrorLimit; }
    // The line, VerifyFailure when nothing was recorded, and the first error.
    StatusCode abort(std::ostream& out, char const* lead) {
        out << lead << "Aborted - error count exceeds 100\n";
        record(StatusCode::VerifyFailure);
        return first;
    }
};

namespace {

using Tally = CATLookupTable::CheckTally;

bool soundAllocatedState(uint8_t state) {
    return state == CATEntry::Allocated || state == CATEntry::Moved;
}

uint16_t hashOf(CATEntry const& entry) {
    return uint16_t(entry.bytes[4] | entry.bytes[5] << 8);
}

StatusCode checkZone(uint32_t zone, IOTracker& iot) {
    if (zone == 0) {
        return StatusCode::Success;
    }
    unsigned long checked = zone;
    return ZoneManager::GetInstance()->CheckZoneValid(checked, iot);
}

CATEntry entryAt(uint8_t const* sector, uint32_t k) {
    CATEntry entry;
    std::memcpy(entry.bytes, sector + k * sizeof(CATEntry), sizeof entry.bytes);
    return entry;
}

// The external check's tests of one sector's entries, entry k standing for firstLba + k × lbasPerEntry;
// each entry counts at most one error.
void testSectorByLba(uint8_t const* sector, uint32_t entries, uint64_t firstLba, uint32_t lbasPerEntry,
                     std::ostream& out, Tally& tally) {
    ClusterManager* const clusters = ClusterManager::GetInstance();
    StreamFormatGuard guard(out);
    for (uint32_t k = 0; k < entries; ++k) {
        CATEntry const entry = entryAt(sector, k);
        uint64_t const lba = firstLba + uint64_t(k) * lbasPerEntry;
        uint32_t const zone = entry.GetZoneNumber();
        uint32_t const cluster = entry.GetClusterNumber();
        auto const where = [&](bool withCluster) -> std::ostream& {
            out << "(CLT entry for LBA = " << std::hex << lba << std::dec << " zoneNumber = " << zone;
            if (withCluster) {
                out << " clusterNumber = " << std::hex << cluster << std::dec;
            }
            return out;
        };
        bool bad = false;
        IOTracker iot(IOTracker::ReadOnly);
        if (StatusCode const status = checkZone(zone, iot); status != StatusCode::Success) {
            out << " CLT entry bad zone value ";
            where(false) << ")\n";
            tally.record(status);
            bad = true;
        }
        if (zone == 0) {
            if (cluster != 0) {
                out << " Unallocated CLT entry with invalid cluster number ";
                where(true) << ")\n";
                tally.record(StatusCode::CLT_InvalidRecord);
                bad = true;
            }
        } else {
            bool allocated = false;
            StatusCode const status = clusters->GetClusterState(zone, cluster, allocated, iot);
            if (status != StatusCode::Success) {
                out << " CLT entry using cluster unrecognized by CM ";
                where(true) << ") error: " << status << "\n";
                tally.record(status);
                bad = true;
            } else if (!allocated) {
                out << " CLT entry using cluster not allocated by CM ";
                where(true) << ")\n";
                tally.record(StatusCode::CLT_InvalidRecord);
                bad = true;
            } else {
                ++tally.allocated;
            }
            if (!soundAllocatedState(entry.GetState())) {
                out << " CLT entry bad hash value ";
                where(true) << " hash = " << hashOf(entry) << ")\n";
                tally.record(StatusCode::CLT_BadHash);
                bad = true;
            }
        }
        tally.errors += bad ? 1 : 0;
    }
}

}  // namespace

StatusCode CATLookupTable::externalConsistencyCheck(std::ostream& out) {
    if (!diskPackLoaded) {
        return StatusCode::DiskPackNotLoaded;
    }
    Tally tally;
    uint64_t const lbasPerZone = uint64_t(entriesPerCATZone) * lbasPerEntry;
    uint64_t const lbasPerSector = uint64_t(entriesPerSector) * lbasPerEntry;
    uint32_t const luns = std::min<uint32_t>(GetNumLuns(), maxLuns);
    for (uint32_t lun = 0; lun < luns; ++lun) {
        uint64_t const last = GetMaxLbaSupported(lun);
        uint64_t lba = 0;
        for (uint32_t z = 0; z < maxCATZonesPerLun && last > kLunTail && lba < last - kLunTail;
             ++z, lba += lbasPerZone) {
            uint32_t const zone = GetCATZone(lun, z);
            if (zone == 0) {
                continue;
            }
            {
                IOTracker iot(IOTracker::ReadOnly);
                if (StatusCode const status = checkZone(zone, iot); status != StatusCode::Success) {
                    StreamFormatGuard guard(out);
                    out << "Error: CLT zone entry " << z << " set to invalid zone " << zone
                        << " LBA = " << std::hex << lba << std::dec << "\n";
                    tally.record(status);
                    break;
                }
            }
            {
                StreamFormatGuard guard(out);
                out << "LUN#" << lun << " CLT#" << z << " checking zone " << zone << " LBA = " << std::hex
                    << lba << std::dec << " ";
            }
            uint32_t previousChunk = ~0u;
            uint32_t inChunk = 0;
            for (uint32_t sector = 0; sector < sectorsPerCATZone; ++sector) {
                uint32_t const chunk = chunkOf(z, sector);
                if (!IsChunkZeroed(lun, chunk)) {
                    continue;  // never written: nothing to read
                }
                if (chunk != previousChunk) {
                    out << ":";
                    previousChunk = chunk;
                    inChunk = 0;
                }
                if (inChunk++ % kYieldSectors == 0) {
                    out << ".";
                    taskDelay(1);
                }
                IOTracker iot(IOTracker::ReadOnly);
                CacheTrackerObject* cto = nullptr;
                StatusCode const status = mCache->LockAndLookupRange(zone, sector, 1, cto, iot, 0);
                if (status != StatusCode::Success) {
                    out << ".CATLookupTable: extConstCheck: failed to read zone " << zone << " offset "
                        << sector << " (status = " << status << ")\n";
                    tally.record(status);
                    ++tally.errors;
                } else {
                    uint8_t bytes[kSectorBytes];
                    DataBuffer flat{kSectorBytes, bytes};
                    cto->mWindow.Read(flat);
                    mCache->UnlockRange(*cto);
                    testSectorByLba(bytes, entriesPerSector, lba + sector * lbasPerSector, lbasPerEntry, out,
                                    tally);
                }
                if (tally.overLimit()) {
                    return tally.abort(out, " ");
                }
            }
            out << " COMPLETE\n";
        }
    }
    uint64_t const cmAllocated = ClusterManager::GetInstance()->m_allocated_clusters;
    StreamFormatGuard guard(out);
    out << "Allocated entries in CLT: " << std::hex << tally.allocated << std::dec
        << " errored CLT entries: " << tally.errors << "\n";
    out << "Allocated clusters in CM: " << std::hex << cmAllocated << std::dec << "\n";
    if (tally.allocated != cmAllocated) {
        out << "**** WARNING: Allocated cluster count mismatch between CATM and CM ****\n";
    }
    return tally.first;
}
