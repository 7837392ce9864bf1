// The zone metadata cache over zones kept in memory, for tests whose box loads no zone manager: a
// sector never written reads as zero, writes land at once (journalling nothing, so a commit finds
// no open set), flushes do nothing. It also stands in for the media errors of the zones' disks,
// which a test sets on a sector range: like a disk's, they fail only the reads and writes that
// reach the zone, not data already cached; and for a transfer that fails on one copy of a mirrored
// zone and goes on with the other, the line the zone layer posts as it marks the bad copy's region,
// on the transferring task. Any task may call it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "system/SystemManager.h"
#include "util/DataWindow.h"
#include "util/DataWindowCursor.h"
#include "zone/ZoneMetaDataTracker.h"

namespace kovtest {

class MemoryZoneCache : public ZoneMetaDataTracker {
  public:
    // Which accesses a media fault fails.
    enum FaultKind : unsigned { ReadFault = 1, WriteFault = 2 };

    // A read or write (as `kinds` says) touching [firstSector, firstSector + sectors) of the zone
    // answers MediaError and transfers nothing, until the faults are cleared.
    void SetMediaFault(unsigned long zone, unsigned long long firstSector, unsigned long sectors,
                       unsigned kinds) {
        std::lock_guard<std::mutex> hold(mStoreLock);
        mFaults.push_back(Fault{uint32_t(zone), firstSector, firstSector + sectors, kinds});
    }
    void ClearMediaFaults() {
        std::lock_guard<std::mutex> hold(mStoreLock);
        mFaults.clear();
        mNotices.clear();
    }
    // The next read or write (as `kinds` says) reaching [firstSector, firstSector + sectors) of the
    // zone first posts `line` to the system's event log, then succeeds; once, as a region is
    // marked once.
    void SetCopyLostNotice(unsigned long zone, unsigned long long firstSector, unsigned long sectors,
                           unsigned kinds, std::string line) {
        std::lock_guard<std::mutex> hold(mStoreLock);
        mNotices.push_back(
            Notice{Fault{uint32_t(zone), firstSector, firstSector + sectors, kinds}, std::move(line)});
    }

  protected:
    StatusCode readZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data, IOTracker&) override {
        postNotices(zone, zoneOffset, data, ReadFault);
        return transfer(zone, zoneOffset, data, false);
    }
    StatusCode writeZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data, IOTracker&) override {
        postNotices(zone, zoneOffset, data, WriteFault);
        return transfer(zone, zoneOffset, data, true);
    }
    StatusCode flushZone(uint32_t, IOTracker&) override { return StatusCode::Success; }

  private:
    struct Fault {
        uint32_t zone;
        uint64_t first;
        uint64_t end;
        unsigned kinds;
    };
    struct Notice {
        Fault range;
        std::string line;
    };
    using Sector = std::array<uint8_t, kSectorSize>;

    static bool touches(Fault const& fault, uint32_t zone, uint64_t lba, uint64_t count, unsigned kind) {
        return (fault.kinds & kind) != 0 && fault.zone == zone && lba < fault.end &&
               fault.first < lba + count;
    }
    static uint64_t sectorsOf(DataWindow& window) {
        return (window.GetLength() + kSectorSize - 1) / kSectorSize;
    }

    // Posted outside the store's lock, as the zone layer posts: the poster may take locks of its own.
    void postNotices(uint32_t zone, uint32_t zoneOffset, DataWindow& window, unsigned kind) {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> hold(mStoreLock);
            for (auto notice = mNotices.begin(); notice != mNotices.end();) {
                if (touches(notice->range, zone, zoneOffset / kSectorSize, sectorsOf(window), kind)) {
                    lines.push_back(std::move(notice->line));
                    notice = mNotices.erase(notice);
                } else {
                    ++notice;
                }
            }
        }
        for (std::string const& line : lines) {
            SystemManager::postEvent(line);
        }
    }

    // Moves the window sector by sector between it and the zone.
    StatusCode transfer(uint32_t zone, uint32_t zoneOffset, DataWindow& window, bool toZone) {
        std::lock_guard<std::mutex> hold(mStoreLock);
        uint64_t const lba = zoneOffset / kSectorSize;
        uint64_t const count = sectorsOf(window);
        unsigned const kind = toZone ? WriteFault : ReadFault;
        if (std::any_of(mFaults.begin(), mFaults.end(),
                        [&](Fault const& fault) { return touches(fault, zone, lba, count, kind); })) {
            return StatusCode::MediaError;
        }
        DataWindowCursor cursor(window);
        for (uint64_t sector = lba; sector < lba + count; ++sector) {
            Sector zeros{};
            Sector* stored = &zeros;
            if (toZone) {
                stored = &mSectors[{zone, sector}];
            } else if (auto found = mSectors.find({zone, sector}); found != mSectors.end()) {
                stored = &found->second;
            }
            for (uint32_t done = 0; done < kSectorSize && !cursor.AtEnd();) {
                unsigned long const n = std::min<unsigned long>(cursor.Available(), kSectorSize - done);
                if (toZone) {
                    std::memcpy(stored->data() + done, cursor.Data(), n);
                } else {
                    std::memcpy(cursor.Data(), stored->data() + done, n);
                }
                done += uint32_t(n);
                cursor.Advance(n);
            }
        }
        return StatusCode::Success;
    }

    std::mutex mStoreLock;  // guards the sectors, the faults and the notices
    std::map<std::pair<uint32_t, uint64_t>, Sector> mSectors;
    std::vector<Fault> mFaults;
    std::vector<Notice> mNotices;
};

}  // namespace kovtest
