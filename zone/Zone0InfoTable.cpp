#include "zone/Zone0InfoTable.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>

#include "services/ConsistencyCheck.h"
#include "util/Assert.h"

namespace {
constexpr uint32_t kSector = 512;
}  // namespace

// Never destroyed: tasks may use it until the process ends.
Zone0InfoTable* Zone0InfoTable::GetInstance() {
    static Zone0InfoTable* const instance = new Zone0InfoTable;
    return instance;
}

namespace {
// The zone-0 directory's row of the debug console's consistency checks.
ConsistencyCheck const directoryCheck(kCheckZone0InfoTable, "zoit", "Z0IT:", 5,
                                      ConsistencyCheck::Of<Zone0InfoTable>::internal,
                                      ConsistencyCheck::Of<Zone0InfoTable>::external);
}  // namespace

StatusCode Zone0InfoTable::Initialize() {
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::LoadDiskPack() {
    return LoadDiskPack(false);
}

StatusCode Zone0InfoTable::LoadDiskPack(bool readOnly) {
    std::lock_guard<std::mutex> hold(mLock);
    std::copy(std::begin(mStoredEntries), std::end(mStoredEntries), mEntries);
    mLoaded = true;
    mReadOnly = readOnly;
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::UnloadDiskPack() {
    std::lock_guard<std::mutex> hold(mLock);
    std::fill(std::begin(mEntries), std::end(mEntries), Zone0UserInfo{});
    mLoaded = false;
    return StatusCode::Success;
}

Zone0UserInfo& Zone0InfoTable::entry(unsigned long id, char const* function) {
    if (id >= kEntries) {
        reportBinaryAssertion(__FILE__, __LINE__, function, "id", id, "asserted to be ", "<", "MAX_ENTRIES",
                              kEntries);
    }
    return mEntries[id];
}

Zone0UserInfo* Zone0InfoTable::GetEntry(unsigned long id) {
    return &entry(id, "GetEntry");
}

Zone0UserInfo* Zone0InfoTable::CreateEntry(unsigned long id, unsigned long version, unsigned long size,
                                           unsigned char const* signature, IOTracker& /*iot*/) {
    std::lock_guard<std::mutex> hold(mLock);
    Zone0UserInfo& created = entry(id, "CreateEntry");
    if (created.length != 0) {
        return &created;
    }
    // After the end of the last entry in use, so that an erased entry's space is never handed out
    // over an entry placed behind it.
    uint32_t start = kFirstEntryOffset;
    for (Zone0UserInfo const& other : mEntries) {
        if (other.length != 0) {
            start = std::max<uint32_t>(start, other.startOffset + other.length);
        }
    }
    created.startOffset = start;
    created.length = uint32_t((size + kSector - 1) / kSector * kSector);
    created.version = uint32_t(version);
    std::memcpy(created.signature, signature, sizeof created.signature);
    created.zone = 0;
    rewriteDirectory();
    return &created;
}

StatusCode Zone0InfoTable::UpdateVersionNumber(unsigned long id, unsigned long version, IOTracker& /*iot*/) {
    std::lock_guard<std::mutex> hold(mLock);
    entry(id, "UpdateVersionNumber").version = uint32_t(version);
    rewriteDirectory();
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::EraseEntry(unsigned long id, IOTracker& /*iot*/) {
    std::lock_guard<std::mutex> hold(mLock);
    Zone0UserInfo& erased = entry(id, "EraseEntry");
    erased = Zone0UserInfo{};
    erased.version = kErasedVersion;
    return rewriteDirectory();
}

// Only a pack loaded for writing has its directory rewritten.
StatusCode Zone0InfoTable::rewriteDirectory() {
    if (!mLoaded || mReadOnly) {
        return StatusCode::Success;
    }
    std::copy(std::begin(mEntries), std::end(mEntries), mStoredEntries);
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

void Zone0InfoTable::StatsShow(std::ostream&, bool) const {}

void Zone0InfoTable::ClearStats() {}

void Zone0InfoTable::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, Zone0InfoTable const& manager) {
    manager.Dump(out, true);
    return out;
}
