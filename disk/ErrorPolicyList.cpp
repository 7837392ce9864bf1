// The error list in zone 0: directory entry 8 "EPM-Z0IT", one 16384-byte record of a u16 signature
// 0xED03, a u16 count and the trackers' 164-byte images, little-endian, zero after the last image.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>

#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "disk/ErrorPolicyLog.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "services/Zone0Store.h"
#include "util/Assert.h"
#include "util/LockSupport.h"
#include "util/Mutex.h"
#include "util/Traces.h"

namespace {

constexpr char kEntrySignature[8] = {'E', 'P', 'M', '-', 'Z', '0', 'I', 'T'};
constexpr unsigned long kRecordSectors = ErrorPolicy::epmZone0Size / 512;

struct RecordHeader {
    LE16 signature;
    LE16 count;
};
// Layout, bytes (the trackers' 164-byte images follow from offset 4):
//   offset  size  field      meaning
//        0     2  signature  0xED03
//        2     2  count      tracker images that follow
static_assert(sizeof(RecordHeader) == 4);

constexpr size_t kMaxImages =
    (ErrorPolicy::epmZone0Size - sizeof(RecordHeader)) / sizeof(ErrorTracker::Metadata);
static_assert(kMaxImages == 99);

bool ours(Zone0UserInfo const& entry) {
    return std::memcmp(entry.userSignature, kEntrySignature, sizeof kEntrySignature) == 0;
}

// Holds the record lock for a scope.
using RecordHold = lockfamily::ScopedHold<Mutex, &Mutex::Lock, &Mutex::Unlock>;

std::string foundLine(DiskIdentifier const& id, unsigned short slot) {
    std::ostringstream line;
    line << "found WWN " << id << " in slot " << slot;
    return line.str();
}

}  // namespace

// ---- Save ----

StatusCode ErrorPolicy::saveErrorList() {
    RecordHold record(mRecordLock);
    {
        LockObject::SharedLockInstance hold(&mLock);
        if (!mLoaded) {
            epm::traceLine(epTraceVrmbFlow, "<<<< EPM::saveErrorList: disk pack not loaded, skipping");
            return StatusCode::Success;
        }
        if (mTrackers.empty()) {
            epm::traceLine(epTraceAllError, ">>>> EPM::saveErrorList: ErrorTracker list is empty!");
            return StatusCode::Success;
        }
    }
    ZoneMetaDataTracker* cache = SystemContext::GetInstance()->metaDataTracker();
    if (cache == nullptr) {
        epm::traceLine(epTraceAllError, "EPM::saveErrorList: FAILED TO WRITE TO ZONE 0, no zone cache");
        return StatusCode::InternalError;
    }
    IOTracker iot(IOTracker::ReadWrite);
    Zone0UserInfo* entry = recordEntry(iot);
    std::memset(mRecordImage, 0, sizeof mRecordImage);
    DiskMap const present = DiskManager::GetInstance()->GetDiskWWNMap();
    uint16_t count = 0;
    {
        LockObject::ExclusiveLockInstance hold(&mLock);
        if (mLoaded && !mTrackers.empty()) {  // else unloaded meanwhile
            trimTrackers(present);
            count = writeImages();
        }
    }
    if (count == 0) {
        // A new entry with nothing in it yet; the next save writes it again if this commit failed.
        return iot.commitIfDirty();
    }
    if (epm::tracing(epTraceVrmbFlow)) {
        epm::traceLine(epTraceVrmbFlow, "saving " + std::to_string(count) + " ErrorTrackers");
    }
    StatusCode status = StatusCode::CorruptedZone0Entry;
    if (entry != nullptr) {
        status = Zone0Store::GetInstance()->WriteThroughCache(*cache, mRecordImage, kRecordSectors,
                                                              entry->zone, entry->startOffset, iot);
    }
    if (status != StatusCode::Success) {
        std::ostringstream line;
        line << "EPM::saveErrorList: "
             << "FAILED TO WRITE TO ZONE 0, " << status;
        epm::traceLine(epTraceAllError, line.str());
        // the failed write is the answer; the next save creates the entry again
        (void)Zone0Store::GetInstance()->EraseEntry(kZone0Entry, iot);
    }
    status = firstFailure(status, iot.commitIfDirty());
    std::ostringstream line;
    line << "<<<< EPM::saveErrorList: " << status;
    epm::traceLine(epTraceVrmbFlow, line.str());
    return status;
}

// Entry 8 as the record needs it: ours, version 2 and long enough for the record. An entry found
// in another state is erased and created again (never written past its length); null when even a
// new entry cannot hold the record.
Zone0UserInfo* ErrorPolicy::recordEntry(IOTracker& iot) {
    Zone0Store* table = Zone0Store::GetInstance();
    Zone0UserInfo* entry = table->GetEntry(kZone0Entry);
    bool const usable = ours(*entry) && entry->version == kZone0Version && entry->length >= epmZone0Size;
    if (!usable) {
        if (entry->length != 0) {
            (void)table->EraseEntry(kZone0Entry, iot);  // the entry is created afresh below either way
        }
        epm::traceLine(epTraceVrmbFlow, "EPM::saveErrorList: allocting ZONE 0 user structure");
        entry = table->CreateEntry(kZone0Entry, kZone0Version, epmZone0Size,
                                   reinterpret_cast<unsigned char const*>(kEntrySignature), iot);
    }
    if (entry == nullptr || !ours(*entry) || entry->length < epmZone0Size) {
        return nullptr;
    }
    return entry;
}

// Keeps at most ten trackers: the present disks' move to the front; of the absent ones, the first
// met are dropped until ten remain and the rest are marked not present. The caller holds the lock.
void ErrorPolicy::trimTrackers(DiskMap const& present) {
    size_t const length = size_t(std::distance(mTrackers.begin(), mTrackers.end()));
    if (length <= kTrackersKept) {
        return;
    }
    size_t surplus = length - kTrackersKept;
    epm::traceLine(epTraceAllInfo,
                   "EPM::saveErrorList: dropping " + std::to_string(surplus) + " error trackers");
    std::forward_list<std::unique_ptr<ErrorTracker>> front;  // each present one put before the last
    std::forward_list<std::unique_ptr<ErrorTracker>> rest;
    auto restEnd = rest.before_begin();
    while (!mTrackers.empty()) {
        std::unique_ptr<ErrorTracker> tracker = std::move(mTrackers.front());
        mTrackers.pop_front();
        unsigned short slot = 0;
        bool found = false;
        for (auto const& [at, id] : present) {
            if (id != nullptr && *id == tracker->getDiskId()) {
                slot = at;
                found = true;
            }
        }
        if (found) {
            epm::traceLine(epTraceVrmbFlow, foundLine(tracker->getDiskId(), slot));
            tracker->setSlot(slot);
            front.push_front(std::move(tracker));
        } else if (surplus > 0) {
            --surplus;
        } else {
            tracker->setSlot(ErrorTracker::kNotPresent);
            restEnd = rest.insert_after(restEnd, std::move(tracker));
        }
    }
    // The present ones, each moved to the front as it was met, go before the rest.
    mTrackers = std::move(rest);
    mTrackers.splice_after(mTrackers.before_begin(), front);
}

// The signature, the images in list order and their count; answers the count. The caller holds the
// lock and the record.
uint16_t ErrorPolicy::writeImages() {
    auto* header = reinterpret_cast<RecordHeader*>(mRecordImage);
    header->signature = kRecordSignature;
    auto* md = reinterpret_cast<ErrorTracker::Metadata*>(mRecordImage + sizeof(RecordHeader));
    uint8_t const* const scratch = mRecordImage;
    uint16_t count = 0;
    for (auto const& tracker : mTrackers) {
        if (!(reinterpret_cast<uint8_t const*>(md + 1) <= scratch + epmZone0Size)) {
            reportPtrAssertion(__FILE__, __LINE__, __func__, "(uint8 *)(md + 1)", md + 1, "asserted to be ",
                               "<", "scratch + epmZone0Size", scratch + epmZone0Size);
        }
        tracker->saveMetaData(md);
        ++md;
        ++count;
    }
    header->count = count;
    return count;
}

// ---- Load ----

StatusCode ErrorPolicy::loadErrorList() {
    RecordHold record(mRecordLock);
    Zone0UserInfo const entry = *Zone0Store::GetInstance()->GetEntry(kZone0Entry);
    if (!ours(entry) || entry.version != kZone0Version || entry.length < epmZone0Size) {
        epm::traceLine(epTraceVrmbFlow, "EPM::loadErrorList: no zone0 user data");
        return StatusCode::Success;
    }
    ZoneMetaDataTracker* cache = SystemContext::GetInstance()->metaDataTracker();
    std::memset(mRecordImage, 0, sizeof mRecordImage);
    StatusCode status = StatusCode::InternalError;
    {
        IOTracker iot(IOTracker::ReadOnly);
        if (cache != nullptr) {
            status = Zone0Store::GetInstance()->ReadThroughCache(*cache, mRecordImage, kRecordSectors,
                                                                 entry.zone, entry.startOffset, iot);
        }
    }
    if (status != StatusCode::Success) {
        std::ostringstream line;
        line << "EPM::loadErrorList: "
             << "failed to read from Zone0 " << status;
        epm::traceLine(epTraceAllError, line.str());
        return status;
    }
    auto const* header = reinterpret_cast<RecordHeader const*>(mRecordImage);
    if (header->signature != kRecordSignature) {
        std::ostringstream line;
        line << "EPM::loadErrorList: "
             << "sig is invalid, expected " << std::hex << kRecordSignature;
        epm::traceLine(epTraceVrmbFlow, line.str());
        return StatusCode::Success;
    }
    uint16_t const count = std::min<uint16_t>(header->count, kMaxImages);
    DiskMap const present = DiskManager::GetInstance()->GetDiskWWNMap();
    LockObject::ExclusiveLockInstance hold(&mLock);
    mergeImages(present, count);
    return StatusCode::Success;
}

// Builds a tracker from each image; one of a disk already tracked is merged into it. The caller
// holds the lock and the record.
void ErrorPolicy::mergeImages(DiskMap const& present, uint16_t count) {
    auto const* md = reinterpret_cast<ErrorTracker::Metadata const*>(mRecordImage + sizeof(RecordHeader));
    for (uint16_t i = 0; i < count; ++i, ++md) {
        unsigned short slot = ErrorTracker::kNotPresent;
        for (auto const& [at, id] : present) {
            if (id != nullptr && *id == md->diskId) {
                slot = at;
            }
        }
        if (slot != ErrorTracker::kNotPresent) {
            epm::traceLine(epTraceVrmbFlow, foundLine(md->diskId, slot));
        }
        auto restored = std::make_unique<ErrorTracker>(*md, slot, &limit);
        ErrorTracker* existing = nullptr;
        for (auto& tracker : mTrackers) {
            if (tracker->getDiskId() == md->diskId) {
                existing = tracker.get();
            }
        }
        if (existing != nullptr) {
            existing->merge(*restored);
        } else {
            mTrackers.push_front(std::move(restored));
        }
    }
}
