// The event log's record on the disk pack: a ring of 1600 slots behind a 512-byte header with a
// CRC, in one entry of the zone-0 directory, read and written through the zone metadata cache.
// Called with the event log's writer lock held (load, the writer, ClearLog, DumpLog).
#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "services/Zone0Store.h"
#include "util/CRC.h"
#include "util/DataWindow.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint16_t kVersion = 2;
constexpr uint32_t kEntrySectors = EventLogManager::kZone0EntrySize / kSector;  // 389
static_assert(EventLogManager::kZone0EntrySize % kSector == 0);

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// "%s:%u " with the unit and the line, then the message, on the error trace.
void traceError(unsigned line, char const* message) {
    tracef(ELTraceErrorFlow, "%s:%u %s", "EventLog", line, message);
}

// Copies `length` bytes between `flat` and `window` from the window's byte `offset` on, piece by
// piece along the window's segments. False when the window ends first.
bool copyThroughWindow(DataWindow& window, unsigned long offset, unsigned char* flat, unsigned long length,
                       bool intoWindow) {
    unsigned char* segment = nullptr;
    unsigned long segmentLength = 0;
    DataWindow::iterator at = window.begin(segment, segmentLength);
    unsigned long remaining = length;
    while (remaining > 0) {
        if (at.AtEnd()) {
            return false;
        }
        if (offset >= segmentLength) {
            offset -= segmentLength;
        } else {
            unsigned long const piece = std::min(remaining, segmentLength - offset);
            if (intoWindow && tracing(ELTraceVRBLFlow)) {
                ELTraceVRBLFlow << "Copying data chunk from cache: remaining " << remaining << ", toCopy "
                                << piece << ", available blockLen " << segmentLength - offset << std::endl;
            }
            if (intoWindow) {
                std::memcpy(segment + offset, flat, piece);
            } else {
                std::memcpy(flat, segment + offset, piece);
            }
            flat += piece;
            remaining -= piece;
            offset = 0;
        }
        at.GetNext(segment, segmentLength);
    }
    return true;
}

}  // namespace

Zone0UserInfo* EventLogManager::GetELMZone0InfoTable(bool& created, bool readOnly) {
    created = false;
    Zone0Store* const directory = Zone0Store::GetInstance();
    Zone0UserInfo* entry = directory->GetEntry(mZone0Id);
    if (entry->length != 0 && (entry->version == 1 || entry->version == 2)) {
        mZone = entry->zone;
        mZoneOffset = entry->startOffset;
        return entry;
    }
    if (readOnly) {
        return entry;
    }
    StatusCode committed;
    {
        IOTracker transaction(IOTracker::ReadWrite);
        entry = directory->CreateEntry(mZone0Id, kVersion, kZone0EntrySize,
                                       reinterpret_cast<unsigned char const*>(mSignature), transaction);
        committed = transaction.commitIfDirty();
    }
    mZone = entry->zone;
    mZoneOffset = entry->startOffset;
    if (committed != StatusCode::Success) {
        // The entry is not on the pack: it is created again at the next load.
        traceError(__LINE__, "0. Error: EventLogManager committing event log zone 0 entry failed!\n");
        return entry;
    }
    if (clearEntry(*entry) != StatusCode::Success) {
        traceError(478, "1. Error: EventLogManager writing event log zone config meta data failed!\n");
        return entry;
    }
    IOTracker transaction(IOTracker::ReadWrite);
    buildFreshHeader();
    if (WriteELMZoneHeaderData(transaction) != StatusCode::Success) {
        traceError(489, "2. Error: EventLogManager writing event log zone config meta data failed!\n");
        (void)transaction.commitIfDirty();  // releases the locks; the header write already failed
        return entry;
    }
    if (transaction.commitIfDirty() != StatusCode::Success) {
        traceError(__LINE__,
                   "3. Error: EventLogManager committing event log zone config meta data failed!\n");
        return entry;
    }
    created = true;
    return entry;
}

StatusCode EventLogManager::clearEntry(Zone0UserInfo const& entry) {
    IOTracker transaction(IOTracker::ReadOnly);
    StatusCode const status = Zone0Store::GetInstance()->ClearZoneSection(
        *mZoneMetaDataTracker, entry.zone, entry.startOffset / kSector, kEntrySectors, transaction);
    return firstFailure(status, transaction.commitIfDirty());
}

void EventLogManager::buildFreshHeader() {
    *mHeader = ELMZoneHeader{};
    std::memcpy(mHeader->signature, mSignature, sizeof mHeader->signature);
    mHeader->version = kVersion;
    mHeader->recordStart = kHeaderSize;
    mHeader->capacity = kZone0Records;
    mHeader->recordSize = kRecordSize;
}

StatusCode EventLogManager::writeFreshHeader() {
    IOTracker transaction(IOTracker::ReadWrite);
    buildFreshHeader();
    StatusCode const written = WriteELMZoneHeaderData(transaction);
    StatusCode const updated = firstFailure(
        written, Zone0Store::GetInstance()->UpdateVersionNumber(mZone0Id, kVersion, transaction));
    return firstFailure(updated, transaction.commitIfDirty());
}

// Every position and size of the header must lie inside the entry, and the slots must be the size
// the writer writes; anything else would read or write outside the ring.
bool EventLogManager::headerInRange(Zone0UserInfo const& entry) const {
    uint64_t const capacity = mHeader->capacity;
    uint64_t const recordStart = mHeader->recordStart;
    bool const inRange = recordStart >= kHeaderSize && mHeader->recordSize == kRecordSize && capacity >= 2 &&
                         recordStart + capacity * kRecordSize <= entry.length && mHeader->next < capacity &&
                         mHeader->oldest < capacity;
    if (!inRange) {
        tracef(
            ELTraceErrorFlow,
            "%s:%u ELM: header out of range: next %u oldest %u record start %u capacity %u record size %u\n",
            "EventLog", __LINE__, unsigned(mHeader->next), unsigned(mHeader->oldest),
            unsigned(mHeader->recordStart), unsigned(mHeader->capacity), unsigned(mHeader->recordSize));
    }
    return inRange;
}

bool EventLogManager::headerCrcMatches() {
    uint32_t const stored = mHeader->crc;
    mHeader->crc = 0;
    uint32_t const actual = GetCRC(mHeader, mHeaderSize);
    mHeader->crc = stored;
    if (actual != stored) {
        tracef(ELTraceErrorFlow, "%s:%u ELM: Bad checksum, actual 0x%08lx stored 0x%08lx\n", "EventLog", 557,
               static_cast<unsigned long>(actual), static_cast<unsigned long>(stored));
    }
    return actual == stored;
}

// The header just read: Success when it can be used as it is, else why it must be recreated. A
// version-1 header is upgraded in place unless readOnly.
StatusCode EventLogManager::checkHeader(Zone0UserInfo const& entry, bool readOnly) {
    StatusCode noted = StatusCode::Success;
    if (std::memcmp(mHeader->signature, mSignature, sizeof mSignature) != 0) {
        traceError(538, "Corrupted event log zone 0 table\n");
        noted = StatusCode::CorruptedZone0Entry;
    }
    if (mHeader->version != 1 && !headerCrcMatches()) {
        return StatusCode::BadMetadataCRC;
    }
    if (noted != StatusCode::Success) {
        return noted;
    }
    if (!headerInRange(entry)) {
        return StatusCode::CorruptedZone0Entry;
    }
    if (mHeader->version == 1 && !readOnly) {
        (void)PostEvent("ELM: update version number from 1 to 2");  // never fails
        IOTracker upgrade(IOTracker::ReadWrite);
        mHeader->version = kVersion;
        StatusCode const written = WriteELMZoneHeaderData(upgrade);
        StatusCode const updated = firstFailure(
            written, Zone0Store::GetInstance()->UpdateVersionNumber(mZone0Id, kVersion, upgrade));
        // The header in memory is usable either way; a version 1 left on the pack is upgraded at
        // the next load.
        if (firstFailure(updated, upgrade.commitIfDirty()) != StatusCode::Success) {
            traceError(__LINE__, "Error: EventLogManager upgrading the event log header failed!\n");
        }
    }
    return StatusCode::Success;
}

StatusCode EventLogManager::ReadELMZoneInfoData(IOTracker& transaction, bool readOnly) {
    bool created = false;
    Zone0UserInfo* const entry = GetELMZone0InfoTable(created, readOnly);
    if (readOnly && (entry->length == 0 || (entry->version != 1 && entry->version != 2))) {
        return StatusCode::ReadOnlyMode;
    }
    if (entry->length < kZone0EntrySize || entry->startOffset % kSector != 0) {
        tracef(ELTraceErrorFlow,
               "%s:%u ELM: zone 0 entry too small or misplaced: offset 0x%08x length 0x%08x\n", "EventLog",
               __LINE__, unsigned(entry->startOffset), unsigned(entry->length));
        return StatusCode::CorruptedZone0Entry;
    }
    StatusCode const status = Zone0Store::GetInstance()->ReadThroughCache(*mZoneMetaDataTracker, mHeader, 1,
                                                                          mZone, mZoneOffset, transaction);
    if (status != StatusCode::Success) {
        traceError(532, "Error: EventLogManager reading event log zone config meta data failed!\n");
        return status;
    }
    if (StatusCode const noted = checkHeader(*entry, readOnly); noted != StatusCode::Success) {
        // A look at a pack that is not loaded changes nothing on it.
        if (readOnly) {
            return noted;
        }
        created = true;
        // The fresh header serves this run either way; one not on the pack is recreated next load.
        if (writeFreshHeader() != StatusCode::Success) {
            traceError(__LINE__, "Error: EventLogManager recreating the event log header failed!\n");
        }
        std::ostringstream line;
        line << "ELM: Corrupted ELM Header - recreated (error : " << noted << ")";
        (void)PostEvent(line.str().c_str());  // never fails
    }
    if (created) {
        postCreationLine(*entry);
    }
    fillCacheFromZone0();
    if (!readOnly) {
        mZone0Writable = true;
        ProcessEvents();
    }
    return status;
}

void EventLogManager::postCreationLine(Zone0UserInfo const& entry) {
    uint32_t const capacity = mHeader->capacity;
    uint32_t const recordSize = mHeader->recordSize;
    std::ostringstream line;
    line << "ELM: created metadata in zone " << mZone << " offset " << HexPrint(uint32_t(entry.startOffset))
         << " " << capacity << " records @ " << recordSize << " bytes = " << HexPrint(capacity * recordSize)
         << " version " << mHeader->version;
    (void)PostEvent(line.str().c_str());  // never fails
}

StatusCode EventLogManager::WriteELMZoneHeaderData(IOTracker& transaction) {
    mHeader->crc = 0;
    mHeader->crc = GetCRC(mHeader, mHeaderSize);
    StatusCode const status = WriteThroughCache(mHeader, mHeaderSize, mZone, mZoneOffset, transaction);
    if (status != StatusCode::Success) {
        traceError(635, "Error: EventLogManager writing ELM zone header meta data failed!\n");
    }
    return status;
}

StatusCode EventLogManager::WriteThroughCache(void* data, unsigned long length, unsigned long zone,
                                              unsigned long byteOffset, IOTracker& transaction) {
    if (tracing(ELTraceVRBLFlow)) {
        ELTraceVRBLFlow << "Writing data through cache from Zone " << zone << " offset "
                        << HexPrint(uint32_t(byteOffset)) << " length " << length << std::endl;
    }
    unsigned long const first = byteOffset / kSector;
    unsigned long const count = (byteOffset + length) / kSector - first + 1;
    Zone0Store* const store = Zone0Store::GetInstance();
    CacheTrackerObject* range = nullptr;
    StatusCode status =
        store->LockAndLookupRange(*mZoneMetaDataTracker, zone, first, count, range, transaction);
    if (status != StatusCode::Success) {
        ELTraceErrorFlow << "Error during cache lookup" << std::endl;
        return status;
    }
    copyThroughWindow(store->WindowOf(*range), byteOffset % kSector, static_cast<unsigned char*>(data),
                      length, true);
    status = store->WriteRange(*mZoneMetaDataTracker, *range, transaction);
    if (tracing(ELTraceVRBLFlow)) {
        ELTraceVRBLFlow << "Unlocking data chunk in cache" << std::endl;
    }
    store->UnlockRange(*mZoneMetaDataTracker, *range);
    return status;
}

StatusCode EventLogManager::readRecord(uint32_t slot, EVENT_LOG_RECORD& record) {
    IOTracker transaction(IOTracker::ReadOnly);
    unsigned long const byteOffset = mZoneOffset + mHeader->recordStart + slot * mHeader->recordSize;
    Zone0Store* const store = Zone0Store::GetInstance();
    CacheTrackerObject* range = nullptr;
    StatusCode const status =
        store->LockAndLookupRange(*mZoneMetaDataTracker, mZone, byteOffset / kSector, 2, range, transaction);
    if (status != StatusCode::Success) {
        return status;
    }
    bool const copied = copyThroughWindow(store->WindowOf(*range), byteOffset % kSector,
                                          reinterpret_cast<unsigned char*>(&record), sizeof record, false);
    store->UnlockRange(*mZoneMetaDataTracker, *range);
    return copied ? StatusCode::Success : StatusCode::InternalError;
}

// Under the writer lock only: a read that fails on one copy of zone 0 posts the region it marks,
// and posting takes the pending queue's lock.
void EventLogManager::fillCacheFromZone0() {
    uint32_t const capacity = mHeader->capacity;
    for (uint32_t slot = mHeader->oldest; slot != mHeader->next; slot = (slot + 1) % capacity) {
        EVENT_LOG_RECORD record;
        if (readRecord(slot, record) != StatusCode::Success) {
            ELTraceErrorFlow << "Error during cache lookup" << std::endl;
            return;
        }
        cacheRecord(record);
    }
}
