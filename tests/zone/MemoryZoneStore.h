// A zone table store over disks held in memory: regions of the pack's region size R (region 0 never
// handed out), a metadata cache of 512-byte blocks that keeps what it read until it is invalidated
// (as the region metadata cache does), the saved slots, free counts a test may pin, missing disks,
// the posted event lines and a few failures to arm.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zone/ZoneTableStore.h"

// Disk::bytes holds what is on a disk, and mCache holds separate copies of its blocks. ReadCached
// and UpdateCached work through the copies; ReadData, WriteData and ReadDisk use the bytes
// directly. WriteData leaves the copies alone, so a cached read after it still gives the old block
// until InvalidateCached or poke() drops it, which lets a test notice a forgotten invalidation.
// Cached and direct transfers pass reach() first and are logged only when it accepts them. There
// is no locking.
class MemoryZoneStore : public ZoneTableStore {
  public:
    struct Disk {
        unsigned long regions = 0;
        // Kept apart from `bytes`: freeing a region leaves its contents in place, and a region can
        // be read or written without being allocated.
        std::set<unsigned long> allocated;
        std::map<unsigned long, std::vector<uint8_t>> bytes;  // region -> R bytes, made on first use
        long pinnedFree = -1;                                 // a count the test set, or -1
    };

    // Disks are numbered from 0. The region size should be a multiple of 512, because cache blocks
    // and sector numbers divide regions into 512-byte pieces.
    MemoryZoneStore(unsigned long regionSize, unsigned short disks, unsigned long regionsPerDisk)
        : mRegionSize(regionSize) {
        for (unsigned short d = 0; d < disks; ++d) {
            mDisks[d].regions = regionsPerDisk;
        }
    }

    // ---- What tests look at and arm ----

    std::vector<uint8_t>& region(unsigned short disk, unsigned long region) {
        auto& bytes = mDisks.at(disk).bytes[region];
        // An empty vector means the region was never touched, so it gets its full size in zeros
        // here. An unknown disk has already thrown from at().
        if (bytes.empty()) {
            bytes.assign(mRegionSize, 0);
        }
        return bytes;
    }
    void pinFree(unsigned short disk, long count) { mDisks.at(disk).pinnedFree = count; }
    // Naming a disk that exists changes only its region count; its contents and allocations stay.
    void addDisk(unsigned short disk, unsigned long regions) { mDisks[disk].regions = regions; }
    void allocate(unsigned short disk, unsigned long region) { mDisks.at(disk).allocated.insert(region); }
    bool allocated(unsigned short disk, unsigned long region) const {
        return mDisks.at(disk).allocated.count(region) != 0;
    }
    // Overwrites bytes of a region behind the cache's back, and drops what it cached of them.
    void poke(unsigned short disk, unsigned long region, unsigned long offset, void const* data,
              unsigned long length) {
        std::memcpy(this->region(disk, region).data() + offset, data, length);
        // Starts at the block that holds the first byte. With offset 700 and length 400 it drops
        // the blocks at 512 and 1024, the two that overlap bytes 700 to 1099.
        for (unsigned long at = offset / 512 * 512; at < offset + length; at += 512) {
            mCache.erase(key(disk, region, at));
        }
    }
    // Whether the cache holds any sector of the region.
    bool cached(unsigned short disk, unsigned long region) const {
        // Keys sort by disk, then region, then offset, so the first key not below the region's
        // offset 0 is one of its blocks if it has any.
        auto const first = mCache.lower_bound(key(disk, region, 0));
        return first != mCache.end() && first->first.first == disk && (first->first.second >> 32) == region;
    }
    // Only membership in mMissing changes. Contents, allocations and cached blocks survive and are
    // there again once the disk is back.
    void setMissing(unsigned short disk, bool missing) {
        if (missing) {
            mMissing.insert(disk);
        } else {
            mMissing.erase(disk);
        }
    }
    // Byte ranges of cached writes, one entry per write-through: (disk, region, offset, length).
    struct Write {
        unsigned short disk;
        unsigned long region;
        unsigned long offset;
        unsigned long length;
    };
    // The four logs share one record type and grow in call order; a cached read is logged even
    // when the cache already held its blocks.
    std::vector<Write> cachedWrites;
    std::vector<Write> directReads;
    std::vector<Write> directWrites;
    std::vector<Write> cachedReads;
    std::vector<std::string> events;
    // reach() turns a match into ReadError, for writes as well as reads. Calls that do not use
    // reach(), such as ReadDisk and the allocation calls, take no notice of it.
    std::set<std::pair<unsigned short, unsigned long>> failingRegions;  // every access fails
    unsigned spills = 0;
    bool relayout = false;

    // ---- The store ----

    StatusCode ReadCached(unsigned short disk, unsigned long region, unsigned long offset, void* data,
                          unsigned long length, IOTracker&) override {
        if (StatusCode bad = reach(disk, region, offset, length); bad != StatusCode::Success) {
            return bad;
        }
        cachedReads.push_back({disk, region, offset, length});
        // lookup() copies whole 512-byte blocks, so offset and length must be multiples of 512; a
        // length of 700 would fill 1024 bytes of `data`.
        lookup(disk, region, offset, length, static_cast<uint8_t*>(data));
        return StatusCode::Success;
    }
    StatusCode UpdateCached(unsigned short disk, unsigned long region, unsigned long offset,
                            unsigned long length, std::function<void(uint8_t*)> const& edit, IOTracker&,
                            CacheStep& failedAt) override {
        // Set before the check so that a refusal names the lookup step; no later step reports a
        // failure here.
        failedAt = CacheStep::Lookup;
        if (StatusCode bad = reach(disk, region, offset, length); bad != StatusCode::Success) {
            return bad;
        }
        std::vector<uint8_t> bytes(length);
        // The edit starts from cached bytes, not from the region. If WriteData changed the region
        // and the block was not invalidated, the copy below puts the older contents back over it.
        lookup(disk, region, offset, length, bytes.data());
        edit(bytes.data());
        // Cache and region both receive the edited bytes, so no block waits to be written and
        // InvalidateCached can simply forget it.
        for (unsigned long at = 0; at < length; at += 512) {
            std::vector<uint8_t> block(bytes.begin() + long(at), bytes.begin() + long(at + 512));
            mCache[key(disk, region, offset + at)] = block;
        }
        std::memcpy(this->region(disk, region).data() + offset, bytes.data(), length);
        cachedWrites.push_back({disk, region, offset, length});
        return StatusCode::Success;
    }
    void InvalidateCached(unsigned short disk, unsigned long region, unsigned long offset,
                          unsigned long length, IOTracker&) override {
        // Blocks are erased without asking reach(), so this works for a missing disk too. Steps
        // count from `offset` itself, not rounded down as in poke(), so it must lie on a block
        // boundary.
        for (unsigned long at = 0; at < length; at += 512) {
            mCache.erase(key(disk, region, offset + at));
        }
    }
    StatusCode ReadData(unsigned short disk, unsigned long region, unsigned long offset, void* data,
                        unsigned long length, IOTracker&) override {
        if (StatusCode bad = reach(disk, region, offset, length); bad != StatusCode::Success) {
            return bad;
        }
        directReads.push_back({disk, region, offset, length});
        std::memcpy(data, this->region(disk, region).data() + offset, length);
        return StatusCode::Success;
    }
    StatusCode WriteData(unsigned short disk, unsigned long region, unsigned long offset, void const* data,
                         unsigned long length, IOTracker&) override {
        if (StatusCode bad = reach(disk, region, offset, length); bad != StatusCode::Success) {
            return bad;
        }
        directWrites.push_back({disk, region, offset, length});
        std::memcpy(this->region(disk, region).data() + offset, data, length);
        return StatusCode::Success;
    }
    StatusCode Flush(unsigned short, IOTracker&) override { return StatusCode::Success; }

    StatusCode GetMetaData(unsigned short slot, unsigned short& disk, unsigned long& region,
                           IOTracker&) override {
        if (slot > 3) {
            return StatusCode::RM_BadOffset;
        }
        // Filled before the test, so an unset slot hands back zeros along with the error. Region 0
        // is never handed out, which lets (0, 0) mean unset; disk 0 with region 5 is a normal
        // entry.
        disk = mSlots[slot].first;
        region = mSlots[slot].second;
        if (disk == 0 && region == 0) {
            return StatusCode::RM_ZISInvalidRegion;
        }
        return StatusCode::Success;
    }
    StatusCode SetMetaData(unsigned short slot, unsigned short disk, unsigned long region,
                           IOTracker&) override {
        mSlots[slot] = {disk, region};
        return StatusCode::Success;
    }
    // One store stands for every disk's header: one choice per slot.
    StatusCode GetMetaDataChoices(unsigned short slot,
                                  std::vector<std::pair<unsigned short, unsigned long>>& choices,
                                  IOTracker&) override {
        choices.clear();
        if (slot > 3) {
            return StatusCode::RM_BadOffset;
        }
        // An unset slot is no error here, unlike in GetMetaData: the answer is success with no
        // choices.
        if (mSlots[slot].first != 0 || mSlots[slot].second != 0) {
            choices.push_back(mSlots[slot]);
        }
        return StatusCode::Success;
    }
    std::pair<unsigned short, unsigned long> slot(unsigned s) const { return mSlots[s]; }

    StatusCode GetFreeRegionCount(unsigned short disk, unsigned long& count, IOTracker&) override {
        auto const found = mDisks.find(disk);
        if (found == mDisks.end() || mMissing.count(disk) != 0) {
            count = 0;
            return StatusCode::DiskNotPresent;
        }
        Disk const& d = found->second;
        // Region 0 is taken off too: 10 regions with 3 allocated leave 10 - 1 - 3 = 6. A pinned
        // count changes only this answer; AllocateRegions still goes by the real set.
        count =
            d.pinnedFree >= 0 ? static_cast<unsigned long>(d.pinnedFree) : d.regions - 1 - d.allocated.size();
        return StatusCode::Success;
    }
    StatusCode AllocateRegions(unsigned short disk, unsigned short count, unsigned long* regions, bool,
                               IOTracker&) override {
        Disk& d = mDisks.at(disk);
        for (unsigned short i = 0; i < count; ++i) {
            // Takes the lowest free number, searching again from 1 for each region. With 1 and 3
            // allocated, a request for two gives 2 and 4.
            unsigned long r = 1;
            while (r < d.regions && d.allocated.count(r) != 0) {
                ++r;
            }
            if (r >= d.regions) {
                return StatusCode::RM_NotEnoughFree;
            }
            d.allocated.insert(r);
            regions[i] = r;
        }
        return StatusCode::Success;
    }
    StatusCode FreeRegions(unsigned short disk, unsigned short count, unsigned long* regions,
                           IOTracker&) override {
        Disk& d = mDisks.at(disk);
        for (unsigned short i = 0; i < count; ++i) {
            if (d.allocated.erase(regions[i]) == 0) {
                return StatusCode::RM_RegionNotAllocated;
            }
        }
        return StatusCode::Success;
    }
    StatusCode IsAllocated(unsigned short disk, unsigned long region, bool& allocated, IOTracker&) override {
        auto const found = mDisks.find(disk);
        if (found == mDisks.end()) {
            return StatusCode::DiskNotPresent;
        }
        allocated = found->second.allocated.count(region) != 0;
        return StatusCode::Success;
    }
    StatusCode SetAsAllocated(unsigned short disk, unsigned long region, IOTracker&) override {
        auto const found = mDisks.find(disk);
        if (found == mDisks.end()) {
            return StatusCode::DiskNotPresent;
        }
        // insert() tells whether the region was new, so claiming one twice is an error here, while
        // the helper allocate() accepts it silently.
        return found->second.allocated.insert(region).second ? StatusCode::Success
                                                             : StatusCode::RM_RegionNumberInvalid;
    }
    // In keeping with this answer, the recovery writes below succeed without storing anything and
    // ReadRecoveryBlock finds no block.
    bool HasRecoveryBlocks() override { return false; }
    StatusCode WriteZISRecoveryBlock(unsigned short, unsigned long, IOTracker&) override {
        return StatusCode::Success;
    }
    StatusCode WriteZoneRecoveryBlock(unsigned short, unsigned long, uint32_t, uint16_t, uint32_t, uint32_t,
                                      IOTracker&) override {
        return StatusCode::Success;
    }
    StatusCode IncrementRecoveryGeneration(IOTracker&) override { return StatusCode::Success; }
    StatusCode ReadRecoveryBlock(unsigned short, unsigned long, RecoveryBlock&, IOTracker&) override {
        return StatusCode::DiskNotPresent;
    }
    void GetPackId(uint32_t& high, uint32_t& low) override {
        high = 0;
        low = 0;
    }

    StatusCode GetAvailableDisks(std::vector<unsigned short>& disks) override {
        disks.clear();
        for (auto const& [d, disk] : mDisks) {
            if (mMissing.count(d) == 0) {
                disks.push_back(d);
            }
        }
        return StatusCode::Success;
    }
    StatusCode GetMissingDisks(std::vector<unsigned short>& disks) override {
        disks.assign(mMissing.begin(), mMissing.end());
        return StatusCode::Success;
    }
    // The difference is right only if each missing disk is also in mDisks, so setMissing() expects
    // a disk that exists.
    int NumberOfAvailableDisks() override { return int(mDisks.size() - mMissing.size()); }
    StatusCode GetCapacity(unsigned short disk, unsigned long& sectors) override {
        sectors = mDisks.at(disk).regions * (mRegionSize / 512);
        return StatusCode::Success;
    }
    StatusCode ReadDisk(unsigned short disk, unsigned long lba, void* data, unsigned long sectors,
                        IOTracker&) override {
        unsigned long const perRegion = mRegionSize / 512;
        auto* out = static_cast<uint8_t*>(data);
        for (unsigned long s = 0; s < sectors; ++s) {
            // Sectors count from the start of the disk, region 0 included. With 4096-byte regions
            // there are 8 per region, so sector 19 lies in region 2 at byte 3 * 512 = 1536.
            unsigned long const at = lba + s;
            auto const& bytes = mDisks.at(disk).bytes;
            auto const found = bytes.find(at / perRegion);
            if (found == bytes.end()) {
                std::memset(out + s * 512, 0, 512);
            } else {
                std::memcpy(out + s * 512, found->second.data() + (at % perRegion) * 512, 512);
            }
        }
        return StatusCode::Success;
    }
    void SpillJournal() override { ++spills; }
    void PostEvent(char const* text) override { events.emplace_back(text); }
    bool RelayoutInProgress() override { return relayout; }

  private:
    static std::pair<unsigned short, unsigned long long> key(unsigned short disk, unsigned long region,
                                                             unsigned long offset);
    StatusCode reach(unsigned short disk, unsigned long region, unsigned long offset, unsigned long length) {
        // The order decides the answer: an absent disk comes before an armed failure, and that
        // comes before a bad region number or range.
        auto const found = mDisks.find(disk);
        if (found == mDisks.end() || mMissing.count(disk) != 0) {
            return StatusCode::DiskNotPresent;
        }
        if (failingRegions.count({disk, region}) != 0) {
            return StatusCode::ReadError;
        }
        if (region >= found->second.regions || region == 0) {
            return StatusCode::RM_RegionNumberInvalid;
        }
        if (offset + length > mRegionSize) {
            return StatusCode::RM_BadOffset;
        }
        return StatusCode::Success;
    }
    // Fills `out` from the cache, reading (and keeping) what it does not hold.
    void lookup(unsigned short disk, unsigned long region, unsigned long offset, unsigned long length,
                uint8_t* out) {
        for (unsigned long at = 0; at < length; at += 512) {
            // operator[] adds an empty vector for a new key, and a loaded block has 512 bytes, so
            // empty means not yet read.
            auto& block = mCache[key(disk, region, offset + at)];
            if (block.empty()) {
                auto const& bytes = this->region(disk, region);
                block.assign(bytes.begin() + long(offset + at), bytes.begin() + long(offset + at + 512));
            }
            std::memcpy(out + at, block.data(), 512);
        }
    }

    unsigned long mRegionSize;
    std::map<unsigned short, Disk> mDisks;
    std::set<unsigned short> mMissing;
    std::pair<unsigned short, unsigned long> mSlots[4] = {};
    std::map<std::pair<unsigned short, unsigned long long>, std::vector<uint8_t>> mCache;
};

// Puts the region in the upper 32 bits and the offset in the lower: region 3 with offset 1024
// gives 0x300000400. Offsets must stay below 2^32 or they would run into the region number, on
// which cached() relies. The cast comes before the shift because unsigned long may have only 32
// bits.
inline std::pair<unsigned short, unsigned long long> MemoryZoneStore::key(unsigned short disk,
                                                                          unsigned long region,
                                                                          unsigned long offset) {
    return {disk, (static_cast<unsigned long long>(region) << 32) | offset};
}
