// The CAT's zone-0 record ("CATLooku", directory entry 3): geometry, load, checks, writes, release
// and dump.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

#include "cat/catlookuptable/CATLookupTable.h"
#include "journal/J2Manager.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/CRC.h"
#include "util/DataAssert.h"
#include "util/DrivePackInfo.h"
#include "util/Trace.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

// Eight characters with no terminating zero, so it has to be compared and copied by size, never as
// a C string.
char const kSignature[8] = {'C', 'A', 'T', 'L', 'o', 'o', 'k', 'u'};
char const kTag[] = ".CATLookupTable";

// Header fields (little-endian byte offsets).
constexpr uint32_t kCrcLengthAt = 8;
constexpr uint32_t kVersionAt = 10;
constexpr uint32_t kNumLunsAt = 12;
// One 16-byte record per LUN: the number of CAT zones at +0, the size of the LUN's area at +4, the
// low half of its offset at +6, the LUN number at +8 and the low half of the highest LBA at +12.
// There is room for 16 records before the flags at 0x110.
constexpr uint32_t kLunRecordsAt = 16;
constexpr uint32_t kLunRecordBytes = 16;
constexpr uint32_t kFlagsAt = 0x110;
// Kept in the record because the bitmap on disk is laid out by it. A later load must use the
// stored value and not the one it would choose for a new table.
constexpr uint32_t kChunksPerZoneAt = 0x114;
// The checksum covers its own field as zero, both when it is made in sealHeader and when it is
// tested in Validate.
constexpr uint32_t kCrcAt = 0x118;
// The high halves of the LBAs form an array of their own, 4 bytes per LUN, as the 16-byte LUN
// records have room for the low halves only.
constexpr uint32_t kMaxLbaHighAt = 0x11C;

// A region above this size gets 0xF00 chunks to a zone and a bitmap sized for 16 TiB. A region
// below it gets 0x18 chunks, and one of exactly this size gets 0x600 by default.
constexpr uint32_t kSmallRegion = 0xD20000;

uint32_t load32(uint8_t const* p) {
    // Put together byte by byte, so neither the alignment of p nor the host's byte order matters:
    // 78 56 34 12 reads as 0x12345678. The casts come before the shifts because a byte shifted by
    // 24 as an int could reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t load16(uint8_t const* p) {
    return uint16_t(p[0] | p[1] << 8);
}
void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
void store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void postEvent(std::string const& text) {
    // Without a log manager the text is dropped and the caller is not told.
    if (EventLogManager* const log = SystemContext::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(text.c_str());  // posting never fails
    }
}

}  // namespace

void CATLookupTable::AlignedFree::operator()(uint8_t* p) const {
    // The record comes from std::aligned_alloc, whose memory must go back through free and not
    // through delete.
    std::free(p);
}

CATLookupTable::CATLookupTable() {
    // The number 0 is the one ReadCATZoneInfoData passes when it asks whether to fail.
    mErrorInjection.declareAPIInjectionPoint("ReadCATZoneInfoData.CZ0E", 0,
                                             "ReadCATZoneInfoData returns corrupted zone 0 entry");
    mErrorInjection.RegisterModule("clt");
}

CATLookupTable::~CATLookupTable() {
    CATLookupTable* self = this;
    // Clears the hook only if it still points at this table, so destroying an old table does not
    // unhook one loaded after it.
    sHooked.compare_exchange_strong(self, nullptr);
}

StatusCode CATLookupTable::Initialize() {
    diskPackLoaded = false;
    record.reset();
    return StatusCode::Success;
}

// ---- geometry and fields

void CATLookupTable::computeGeometry() {
    maxLba = SystemDrivePackInfo.mMaxLBA;
    // Rounded up to whole TiB, 0x80000000 sectors of 512 bytes each: a maxLba of 0x80000000 gives
    // 1, and 0x80000001 gives 2.
    lunSizeTiB = uint32_t((maxLba + 0x7FFFFFFF) / 0x80000000);
    sectorsPerCATZone = mZoneSize / kSectorBytes;
    entriesPerCATZone = sectorsPerCATZone * entriesPerSector;
    // Needs chunksPerZone, which LoadDiskPack must have settled by now. The number of sectors per
    // chunk is rounded down.
    numberOfSectorsPerChunk = (mZoneSize / chunksPerZone) / kSectorBytes;
    lbasPerEntry = mClusterSize / kSectorBytes;
    uint64_t const perGiB = (0x40000000 / mClusterSize) & 0x3FFFFF;
    // Entries are counted in units of 1024 so that clusters per GiB times TiB comes out in the
    // same unit. A zone must hold at least 1024 entries, as this is the divisor below.
    uint64_t const perZoneK = entriesPerCATZone / 1024;
    // With 8 MiB zones and 1 MiB clusters, a zone holds 16384 × 73 entries, or 1168 units. A 2 TiB
    // LUN needs 1024 × 2 = 2048 units, and 2048 / 1168 + 1 gives 2 zones. The added 1 makes up for
    // the part the division drops.
    maxCATZonesPerLun = uint32_t(perGiB * lunSizeTiB / perZoneK + 1);
    uint32_t const zonesFor16TiB = uint32_t(perGiB * 16 / perZoneK + 1);
    // In a large region the bitmap has the size a 16 TiB LUN needs, whatever the LUN size in
    // force. The zone list is still sized by maxCATZonesPerLun.
    uint32_t const zones = mRegionSize > kSmallRegion ? zonesFor16TiB : maxCATZonesPerLun;
    // One bit for each chunk: 2 zones of 0x600 chunks take 3072 bits, or 384 bytes.
    chunkBitmapBytes = zones * chunksPerZone / 8;
    uint32_t const bytes = kHeaderBytes + uint32_t(maxLuns) * (4 * maxCATZonesPerLun + chunkBitmapBytes);
    // Rounded up to whole sectors, since the record is read and written by the sector.
    recordSize = (bytes + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
}

uint32_t CATLookupTable::lunAreaOffset(unsigned long lun) const {
    // The LUN areas follow the header one after another, each a list of 4-byte zone numbers and
    // then the chunk bitmap. With 2 zones and a 384-byte bitmap, LUN 1 starts 392 bytes after the
    // header.
    return kHeaderBytes + uint32_t(lun) * (4 * maxCATZonesPerLun + chunkBitmapBytes);
}

// With the table unloaded (a task still finishing as the pack goes) there is no zone to answer.
uint32_t CATLookupTable::GetCATZone(unsigned long lun, unsigned long catZoneIndex) const {
    uint8_t const* const fields = record.get();
    // Neither index is checked here: callers keep lun below maxLuns and catZoneIndex below
    // maxCATZonesPerLun. Takes no lock, which endPending relies on. A caller that needs the lock
    // goes through zoneMissing.
    return fields == nullptr ? 0 : load32(fields + lunAreaOffset(lun) + 4 * catZoneIndex);
}

bool CATLookupTable::zoneMissing(unsigned long lun, unsigned long catZoneIndex) const {
    ReentrantLockObject::LockInstance hold(&rCLTLock);
    return GetCATZone(lun, catZoneIndex) == 0;
}

bool CATLookupTable::chunksZeroed(unsigned long lun, unsigned long firstSector, unsigned long sectorCount,
                                  unsigned long catZoneIndex) const {
    // The locked way to ask GetCatEntryInitStatus, so that the answer is not taken in the middle
    // of a change made under rCLTLock.
    ReentrantLockObject::LockInstance hold(&rCLTLock);
    return GetCatEntryInitStatus(lun, firstSector, sectorCount, catZoneIndex);
}

void CATLookupTable::setCATZone(unsigned long lun, unsigned long catZoneIndex, uint32_t zone) {
    // Changes the copy in memory only, and the caller has to write the sector. With the table
    // unloaded there is no list left to change, so the call does nothing.
    uint8_t* const fields = record.get();
    if (fields == nullptr) {
        return;
    }
    store32(fields + lunAreaOffset(lun) + 4 * catZoneIndex, zone);
}

bool CATLookupTable::IsChunkZeroed(unsigned long lun, unsigned long chunk) const {
    // A chunk beyond the bitmap counts as never zeroed, which keeps the read below inside the
    // LUN's own area.
    if (chunk / 8 >= chunkBitmapBytes) {
        return false;
    }
    uint8_t const* bitmap = record.get() + lunAreaOffset(lun) + 4 * maxCATZonesPerLun;
    // Bits are counted from the low end of each byte: chunk 13 is bit 5 of byte 1.
    return (bitmap[chunk / 8] >> (chunk % 8) & 1) != 0;
}

void CATLookupTable::setChunkZeroed(unsigned long lun, unsigned long chunk) {
    uint8_t* bitmap = record.get() + lunAreaOffset(lun) + 4 * maxCATZonesPerLun;
    // Unlike the query, this checks no range: a chunk beyond the bitmap would alter the next LUN's
    // zone list. It changes memory only, and the bitmap lies behind the header, so the header's
    // checksum stays valid.
    bitmap[chunk / 8] = uint8_t(bitmap[chunk / 8] | 1u << (chunk % 8));
}

void CATLookupTable::SetMaxLbaSupported(unsigned long lun, unsigned long long lba) {
    // For 0x123456789 the LUN record gets 0x23456789 and the array of high halves gets 1. Both lie
    // in the header, which the caller must write for the change to reach the disks.
    store32(record.get() + kLunRecordsAt + kLunRecordBytes * lun + 12, uint32_t(lba));
    store32(record.get() + kMaxLbaHighAt + 4 * lun, uint32_t(lba >> 32));
}

uint64_t CATLookupTable::GetMaxLbaSupported(unsigned long lun) const {
    return load32(record.get() + kLunRecordsAt + kLunRecordBytes * lun + 12) |
           uint64_t(load32(record.get() + kMaxLbaHighAt + 4 * lun)) << 32;
}

uint32_t CATLookupTable::GetNumLuns() const {
    return load32(record.get() + kNumLunsAt);
}

bool CATLookupTable::HasLunBeenUsed(unsigned long lun) const {
    if (!diskPackLoaded) {
        // Before the load there is no zone list, so the answer comes from the bits in mUsedLuns.
        // The range test comes first because the LUN number is used as a shift count.
        return lun < maxLuns && (mUsedLuns.load(std::memory_order_acquire) >> lun & 1) != 0;
    }
    if (lun >= load32(record.get() + kNumLunsAt)) {
        return false;
    }
    // Locked and released by hand, so nothing between the two calls may return early.
    rCLTLock.Lock();
    bool used = false;
    uint32_t const zones = load32(record.get() + kLunRecordsAt + kLunRecordBytes * lun);
    // The zone count comes from the record, so it is also held to the size of the list. The loop
    // ends at the first zone found, as one is enough to call the LUN used.
    for (uint32_t z = 0; z < zones && z < maxCATZonesPerLun && !used; ++z) {
        used = GetCATZone(lun, z) != 0;
    }
    rCLTLock.LockRelease();
    return used;
}

// ---- load

StatusCode CATLookupTable::LoadDiskPack() {
    DATA_ASSERT_BINARY(diskPackLoaded, ==, false);
    // Set before the hook is added, because the static commitEnded finds its table only through
    // this pointer.
    sHooked = this;
    J2Manager::GetInstance()->addCommitHook(&CATLookupTable::commitEnded);
    // Must be set before the header is read below, which goes through the cache.
    mCache = SystemContext::GetInstance()->metaDataTracker();
    demoMode = 0;
    // A missing or unreadable key leaves demo mode off.
    (void)FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::DemoMode, demoMode);
    mustSucceed(CopyDrivePackData());
    // A first choice, used if the record turns out to be new. The value stored in an existing
    // record replaces it below.
    chunksPerZone = demoMode != 0 ? 0x18 : mRegionSize > kSmallRegion ? 0xF00 : 0x600;

    // The load takes two passes: the header alone first, because the full size depends on a value
    // stored in it, and then the whole record in a buffer of that size.
    record.reset(static_cast<uint8_t*>(std::aligned_alloc(32, kHeaderBytes)));
    std::memset(record.get(), 0, kHeaderBytes);
    recordSize = kHeaderBytes;
    {
        IOTracker tracker(IOTracker::ReadOnly);
        StatusCode const status = ReadCATZoneInfoHeader(tracker);
        // A read-only transaction journals nothing: this only lets its locks go.
        (void)tracker.commitIfDirty();
        if (status != StatusCode::Success) {
            record.reset();
            return status;
        }
    }
    // BadSignature is let through: the header read accepts only the signature or eight zero bytes,
    // so here it means that there is no record yet. The second pass then makes one.
    if (StatusCode const valid = Validate(); valid == StatusCode::BadMetadataCRC) {
        dbgPrintf(kTag, "CLT invalid\n");
        record.reset();
        return StatusCode::BadMetadataCRC;
    } else if (valid != StatusCode::Success && valid != StatusCode::BadSignature) {
        record.reset();
        return valid;  // the version upgrade could not be written
    }
    // Noted now, because the header buffer is replaced before the question is asked.
    bool const headerHeldRecord = std::memcmp(record.get(), kSignature, sizeof kSignature) == 0;
    if (record[0] != 0 && record[1] != 0) {
        // A stored 0 stands for 0x600.
        uint32_t const stored = load32(record.get() + kChunksPerZoneAt);
        chunksPerZone = stored != 0 ? stored : 0x600;
    }
    if (mRegionSize < kSmallRegion) {
        chunksPerZone = 0x18;
    }
    // Has to follow the last change to chunksPerZone and come before the second allocation, which
    // takes its size from recordSize.
    computeGeometry();
    record.reset(static_cast<uint8_t*>(std::aligned_alloc(32, recordSize)));
    std::memset(record.get(), 0, recordSize);
    {
        IOTracker tracker(IOTracker::ReadOnly);
        StatusCode status = StatusCode::Success;
        Zone0UserInfo const entry = *Zone0InfoTable::GetInstance()->GetEntry(kZone0Entry);
        if (entry.length != 0 && entry.length < recordSize && headerHeldRecord) {
            // A record made for a smaller LUN size: reading it at this size would reach into other
            // owners' areas of zone 0.
            dbgPrintf(kTag, "Corrupted CLT zone 0 table\n");
            status = StatusCode::CorruptedZone0Entry;
        } else {
            if (entry.length != 0 && entry.length < recordSize) {
                // An empty record too small for this size: made anew.
                IOTracker erase(IOTracker::ReadWrite);
                // Once erased, the entry has length 0, so ReadCATZoneInfoData creates it again
                // with the new recordSize. The erasure needs a writing transaction of its own, as
                // the outer one is read-only.
                StatusCode const erased = Zone0InfoTable::GetInstance()->EraseEntry(kZone0Entry, erase);
                status = firstFailure(erased, erase.commitIfDirty());
            }
            if (status == StatusCode::Success) {
                status = ReadCATZoneInfoData(tracker);
            }
        }
        // A read-only transaction journals nothing: this only lets its locks go.
        (void)tracker.commitIfDirty();
        if (status != StatusCode::Success) {
            record.reset();
            // Goes back to 0 together with the record, the same state UnloadDiskPack leaves.
            numberOfSectorsPerChunk = 0;
            return status;
        }
    }
    if (StatusCode const status = updateZones(); status != StatusCode::Success) {
        record.reset();
        numberOfSectorsPerChunk = 0;
        return status;
    }
    // From here on HasLunBeenUsed answers from the zone list, so the bits gathered while unloaded
    // are dropped.
    mUsedLuns = 0;
    // Set last, so a reader that tests it first does not meet a half-built record.
    diskPackLoaded = true;
    return StatusCode::Success;
}

StatusCode CATLookupTable::updateZones() {
    std::ostringstream mirrorOnly;
    std::ostringstream metadata;
    std::ostringstream owners;
    // Read once before the loop, so all zones of this pass are treated alike. When the flag is
    // set, a load only brings zone states up to date.
    bool const ownersWritten = (load32(record.get() + kFlagsAt) & kRecoverySectorWritten) != 0;
    uint32_t const luns = load32(record.get() + kNumLunsAt);
    ZoneManager* const zm = ZoneManager::GetInstance();
    StatusCode status = StatusCode::Success;
    for (unsigned long lun = 0; lun < luns && lun < maxLuns && status == StatusCode::Success; ++lun) {
        for (unsigned long z = 0; z < maxCATZonesPerLun && status == StatusCode::Success; ++z) {
            unsigned long zone = GetCATZone(lun, z);
            if (zone == 0) {
                continue;
            }
            // One transaction for each zone: its state changes and its ownership data are
            // committed together, and a failure leaves the zones before it done. The next load
            // takes up the rest, as the flag is then still unset.
            IOTracker tracker(IOTracker::ReadWrite);
            ZoneTable::ZoneTableEntry entry;
            // If the lookup fails, the two states are left alone, but the ownership data below is
            // still written.
            if (zm->Table().RawLookupZone(zone, entry) == StatusCode::Success) {
                if (!entry.HasState(ZoneTable::ZoneTableEntry::MirrorOnly)) {
                    zm->SetMirrorOnly(zone, tracker, true);
                    mirrorOnly << zone << " ";
                }
                if (!entry.HasState(ZoneTable::ZoneTableEntry::Metadata)) {
                    zm->SetMetadata(zone, tracker, true);
                    metadata << zone << " ";
                }
            }
            if (!ownersWritten) {
                status = writeOwnership(uint32_t(zone), uint32_t(z), uint32_t(lun), tracker);
                // Names a LUN once in the event, at its first CAT zone, rather than once for every
                // zone.
                if (z == 0) {
                    owners << lun << " ";
                }
            }
            // UnknownTransaction only when nothing was written, so there is nothing to spill.
            (void)tracker.setFlushFlag();
            status = firstFailure(status, tracker.commitIfDirty());
        }
    }
    // The flag says every owner is written: kept from the disks until they are.
    if (!ownersWritten && status == StatusCode::Success) {
        store32(record.get() + kFlagsAt, load32(record.get() + kFlagsAt) | kRecoverySectorWritten);
        IOTracker tracker(IOTracker::ReadWrite);
        StatusCode const written = WriteCATZoneHeaderData(tracker);
        status = firstFailure(written, tracker.commitIfDirty());
    }
    // The events are posted even when a later zone failed, so the log also tells of the zones
    // changed before the failure.
    if (!mirrorOnly.str().empty()) {
        postEvent("CLT: upgrade zones to MirrorOnly : " + mirrorOnly.str());
    }
    if (!metadata.str().empty()) {
        postEvent("CLT: upgrade zones to Metadata : " + metadata.str());
    }
    if (!owners.str().empty()) {
        postEvent("CLT: Wrote recovery sectors for LUN : " + owners.str());
    }
    return status;
}

StatusCode CATLookupTable::UnloadDiskPack() {
    {
        // The notes refer to sectors and slots of the record about to be freed. If they were kept,
        // a later load could write sectors owed by the old record.
        LockObject::ExclusiveLockInstance hold(&mPendingLock);
        mPendingWrites.clear();
        mOwedSectors.clear();
        mPendingCount = 0;
    }
    diskPackLoaded = false;  // before the record goes, for the readers that check it first
    record.reset();
    numberOfSectorsPerChunk = 0;
    return StatusCode::Success;
}

StatusCode CATLookupTable::Validate() {
    uint8_t* const header = record.get();
    if (std::memcmp(header, kSignature, sizeof kSignature) != 0) {
        return StatusCode::BadSignature;
    }
    // A version 1 header is accepted on its signature and version alone. Its checksum is not
    // tested, and the write below gives it a new one.
    if (load16(header + kVersionAt) == 1) {
        std::ostringstream text;
        text << "CLT: update version number from " << 1 << " to " << kVersion;
        postEvent(text.str());
        IOTracker tracker(IOTracker::ReadWrite);
        // Both fields must be set before the write, which computes the checksum over the header as
        // it then stands.
        store16(header + kVersionAt, kVersion);
        store16(header + kCrcLengthAt, kCrcLength);
        StatusCode status = WriteCATZoneHeaderData(tracker);
        // The directory keeps a version number of its own. It changes under the same transaction
        // as the header, so the two are committed together.
        status = firstFailure(
            status, Zone0InfoTable::GetInstance()->UpdateVersionNumber(kZone0Entry, kVersion, tracker));
        return firstFailure(status, tracker.commitIfDirty());
    }
    uint32_t const stored = load32(header + kCrcAt);
    // The field is zeroed for the calculation, as in sealHeader, and then restored, so the buffer
    // ends up as it was read.
    store32(header + kCrcAt, 0);
    uint32_t const actual = GetCRC(header, kCrcLength);
    store32(header + kCrcAt, stored);
    // The header buffer is one sector: any other length is a damaged header, never a reason to
    // read past it.
    if (load16(header + kCrcLengthAt) != kCrcLength || actual != stored) {
        dbgPrintf(kTag, "CLT: Bad checksum, actual 0x%08lx stored 0x%08lx\n", (unsigned long)actual,
                  (unsigned long)stored);
        return StatusCode::BadMetadataCRC;
    }
    return StatusCode::Success;
}

// ---- record I/O

Zone0UserInfo CATLookupTable::GetCLTZone0InfoTable(bool create) {
    Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
    Zone0UserInfo* entry = directory->GetEntry(kZone0Entry);
    // A length of 0 means that the directory has no such entry. Without create, the caller gets
    // the empty entry back and must test the length itself.
    if (entry->length == 0) {
        if (!create) {
            return *entry;
        }
        IOTracker tracker(IOTracker::ReadWrite);
        // Reserves recordSize bytes, so computeGeometry must have run. LoadDiskPack's first pass
        // therefore asks without create.
        entry = directory->CreateEntry(kZone0Entry, kVersion, recordSize,
                                       reinterpret_cast<unsigned char const*>(kSignature), tracker);
        // The entry stands in memory either way and the directory's next write takes it to the
        // disks; until then a crash only loses the fresh, empty record it places.
        (void)tracker.commitIfDirty();
        InitCLTZone0InfoHeader(*entry);
        return *entry;
    }
    uint32_t const version = entry->version;
    // Only traced here, and the entry is returned all the same. ReadCATZoneInfoHeader is the one
    // that refuses such a version.
    if (version != 1 && version != kVersion) {
        dbgPrintf(kTag,
                  "GetCLTZone0InfoTable: Incorrect CLT Zone 0 Info Table. Versions expected: %lu. Version "
                  "found: %lu.\n",
                  (unsigned long)kVersion, (unsigned long)version);
    }
    return *entry;
}

StatusCode CATLookupTable::ReadCATZoneInfoHeader(IOTracker& tracker) {
    Zone0UserInfo const entry = GetCLTZone0InfoTable(false);
    if (entry.length == 0) {
        // The buffer stays zeroed, which Validate reports as BadSignature and LoadDiskPack takes
        // as "make a new record".
        return StatusCode::Success;
    }
    uint32_t const version = entry.version;
    if (version != 1 && version != kVersion) {
        dbgPrintf(kTag, "Incorrect version Zone 0 version for CLT: %lu / %lu\n", (unsigned long)kVersion,
                  (unsigned long)version);
        return StatusCode::CorruptedZone0Entry;
    }
    if (StatusCode const status =
            mCache->ReadThroughCache(record.get(), 1, entry.zone, entry.startOffset, tracker);
        status != StatusCode::Success) {
        dbgPrintf(kTag, "Error: CATLookupTable reading CAT zone config meta data header failed!\n");
        return status;
    }
    static uint8_t const zeros[sizeof kSignature] = {};
    // Eight zero bytes are accepted beside the signature, because ReleaseAllLUNS leaves the header
    // zeroed. Anything else is taken as damage and ends the load.
    if (std::memcmp(record.get(), kSignature, sizeof kSignature) != 0 &&
        std::memcmp(record.get(), zeros, sizeof zeros) != 0) {
        dbgPrintf(kTag, "Corrupted CLT zone 0 table\n");
        return StatusCode::CorruptedZone0Entry;
    }
    return StatusCode::Success;
}

StatusCode CATLookupTable::ReadCATZoneInfoData(IOTracker& tracker) {
    bool fire = false;
    // Asked before anything is read or created, so an injected failure leaves zone 0 untouched.
    StatusCode const injected = mErrorInjection.apiErrorInject(0, StatusCode::CorruptedZone0Entry, fire);
    if (fire) {
        return injected;
    }
    // May create the entry and write a fresh record first. The read below then brings that same
    // record back through the cache.
    Zone0UserInfo const entry = GetCLTZone0InfoTable(true);
    if (StatusCode const status = mCache->ReadThroughCache(record.get(), recordSize / kSectorBytes,
                                                           entry.zone, entry.startOffset, tracker);
        status != StatusCode::Success) {
        dbgPrintf(kTag, "Error: CATLookupTable reading CAT zone config meta data failed!\n");
        return status;
    }
    if (std::memcmp(record.get(), kSignature, sizeof kSignature) != 0) {
        static uint8_t const zeros[sizeof kSignature] = {};
        if (std::memcmp(record.get(), zeros, sizeof zeros) != 0) {
            dbgPrintf(kTag, "Corrupted CLT zone 0 table\n");
            return StatusCode::CorruptedZone0Entry;
        }
        // A zeroed header under an existing entry: the entry keeps its place, and the record is
        // made anew in it.
        InitCLTZone0InfoHeader(entry);
    }
    return StatusCode::Success;
}

void CATLookupTable::InitCLTZone0InfoHeader(Zone0UserInfo const& entry) {
    uint8_t* const r = record.get();
    // Zeroing the whole record empties it: a zone number of 0 is a free slot, and a clear bit is a
    // chunk not yet zeroed. The flags start clear too, so updateZones still has its flag to set in
    // this load.
    std::memset(r, 0, recordSize);
    std::memcpy(r, kSignature, sizeof kSignature);
    store16(r + kCrcLengthAt, kCrcLength);
    store16(r + kVersionAt, kVersion);
    store32(r + kNumLunsAt, uint32_t(maxLuns));
    for (unsigned long lun = 0; lun < maxLuns; ++lun) {
        uint8_t* const rec = r + kLunRecordsAt + kLunRecordBytes * lun;
        store32(rec, maxCATZonesPerLun);
        store16(rec + 4, uint16_t(chunkBitmapBytes + 4 * maxCATZonesPerLun));
        store16(rec + 6, uint16_t(lunAreaOffset(lun)));  // the low 16 bits; never read back
        store32(rec + 8, uint32_t(lun));
        // Every LUN starts with the drive pack's highest LBA, split into two halves by the setter.
        SetMaxLbaSupported(lun, maxLba);
    }
    store32(r + kChunksPerZoneAt, chunksPerZone);
    // Comes after all fields are filled, because the call seals the header before it writes. A
    // failure here ends in the assertion and is not returned to the caller.
    if (StatusCode const status = WriteCATZoneInfoData(); status != StatusCode::Success) {
        coutTrace << "Unable to write our Zone 0 data ... " << status << ". Giving up." << std::endl;
        bool const recordWritten = false;
        DATA_ASSERT(recordWritten);
    }
    std::ostringstream created;
    created << "CLT: created metadata in zone " << uint32_t(entry.zone) << " offset 0x" << std::hex
            << std::uppercase << uint32_t(entry.startOffset) << " size 0x" << recordSize << std::dec
            << " version " << kVersion;
    postEvent(created.str());
    std::ostringstream geometry;
    geometry << "CLT: maxLuns " << maxLuns << " MAX_LBA 0x" << std::hex << std::uppercase << maxLba
             << std::dec << " num of zones for each CLT " << maxCATZonesPerLun;
    postEvent(geometry.str());
}

void CATLookupTable::sealHeader() {
    // The field must be zero while the checksum is computed, or Validate would arrive at a
    // different value. Any later change to the bytes covered needs a new seal before the header is
    // written.
    store32(record.get() + kCrcAt, 0);
    store32(record.get() + kCrcAt, GetCRC(record.get(), kCrcLength));
}

StatusCode CATLookupTable::WriteCATZoneHeaderData(IOTracker& tracker) {
    // Sectors owed from a refused commit go first, under the same transaction. The header is
    // sealed after them, so its final write carries the current fields.
    writeOwedSectors(tracker);
    sealHeader();
    Zone0UserInfo const entry = *Zone0InfoTable::GetInstance()->GetEntry(kZone0Entry);
    if (StatusCode const status =
            mCache->WriteThroughCache(record.get(), 1, entry.zone, entry.startOffset, tracker);
        status != StatusCode::Success) {
        dbgPrintf(kTag, "Error: CATLookupTable writing CAT zone header meta data failed!\n");
        return status;
    }
    // The zeros at the end include the zone, and zone 0 marks this as a write of record sectors.
    // If the commit is refused, endPending then owes sector 0 instead of clearing a slot of the
    // zone list.
    notePending({tracker.getID(), 0, 1, 0, 0, 0});
    return StatusCode::Success;
}

StatusCode CATLookupTable::WriteCATZoneInfoData() {
    sealHeader();
    Zone0UserInfo const entry = *Zone0InfoTable::GetInstance()->GetEntry(kZone0Entry);
    // The record is written in pieces, each with its own transaction, which keeps every
    // transaction small. If one fails, the pieces before it stay committed and the rest is not
    // written.
    for (unsigned long at = 0; at < recordSize; at += kWritePieceBytes) {
        unsigned long const bytes = std::min<unsigned long>(kWritePieceBytes, recordSize - at);
        IOTracker tracker(IOTracker::ReadWrite);
        StatusCode status = mCache->WriteThroughCache(record.get() + at, bytes / kSectorBytes, entry.zone,
                                                      entry.startOffset + at, tracker);
        if (status == StatusCode::Success) {
            // Must be noted before the commit: the commit hook looks for this transaction's notes,
            // and a note added later would not be matched.
            notePending(
                {tracker.getID(), uint32_t(at / kSectorBytes), uint32_t(bytes / kSectorBytes), 0, 0, 0});
        }
        // Called even after a failed write, so the transaction is ended either way. The write's
        // own error takes precedence over the commit's.
        StatusCode const committed = tracker.commitIfDirty();
        if (status == StatusCode::Success) {
            status = committed;
        }
        if (status != StatusCode::Success) {
            dbgPrintf(kTag, "Error: CATLookupTable writing CAT zone config meta data failed!\n");
            return status;
        }
    }
    return StatusCode::Success;
}

StatusCode CATLookupTable::WriteCATZoneInfoData(uint8_t const* from, unsigned long sectors,
                                                IOTracker& tracker) {
    Zone0UserInfo const entry = *Zone0InfoTable::GetInstance()->GetEntry(kZone0Entry);
    // The place on disk follows from the pointer's distance to the start of the record, so from
    // must point into the record and, as the note counts whole sectors, at the start of one.
    unsigned long const at = static_cast<unsigned long>(from - record.get());
    if (StatusCode const status = mCache->WriteThroughCache(const_cast<uint8_t*>(from), sectors, entry.zone,
                                                            entry.startOffset + at, tracker);
        status != StatusCode::Success) {
        dbgPrintf(kTag, "Error: CATLookupTable writing CAT zone config meta data failed!\n");
        return status;
    }
    notePending({tracker.getID(), uint32_t(at / kSectorBytes), uint32_t(sectors), 0, 0, 0});
    return StatusCode::Success;
}

StatusCode CATLookupTable::writeRecordBytes(uint32_t first, uint32_t last, IOTracker& tracker) {
    writeOwedSectors(tracker);
    // Widens a span of bytes, last included, to whole sectors: bytes 500 to 520 touch sectors 0
    // and 1, so two sectors are written from the start of sector 0.
    uint32_t const firstSector = first / kSectorBytes;
    uint32_t const lastSector = last / kSectorBytes;
    return WriteCATZoneInfoData(record.get() + firstSector * kSectorBytes, lastSector - firstSector + 1,
                                tracker);
}

// ---- refused commits

void CATLookupTable::commitEnded(IOTracker& iot, bool refused) {
    // The hook is static and has no table of its own, so it goes through sHooked. After the table
    // is destroyed the pointer is null and the call does nothing.
    if (CATLookupTable* const table = sHooked.load(); table != nullptr) {
        table->endPending(iot.getID(), refused);
    }
}

void CATLookupTable::notePending(PendingWrite const& write) {
    LockObject::ExclusiveLockInstance hold(&mPendingLock);
    mPendingWrites.push_back(write);
    // Kept equal to the list's size under the lock, so that endPending can tell from it alone that
    // there is nothing to do.
    mPendingCount = uint32_t(mPendingWrites.size());
}

void CATLookupTable::endPending(uint32_t transaction, bool refused) {
    // The hook also runs for transactions that never touched the record. With nothing noted they
    // leave here without taking the lock.
    if (mPendingCount == 0) {
        return;
    }
    LockObject::ExclusiveLockInstance hold(&mPendingLock);
    // Moves this transaction's notes to the back and keeps both groups in order, so they can be
    // handled and then erased in one piece.
    auto const ended =
        std::stable_partition(mPendingWrites.begin(), mPendingWrites.end(),
                              [&](PendingWrite const& w) { return w.transaction != transaction; });
    // With an accepted commit the loop does not run at all: the notes are just erased, as memory
    // and disks agree.
    for (auto it = ended; refused && it != mPendingWrites.end(); ++it) {
        // The sectors still hold their changes in memory, which the disks did not get. They are
        // owed, and the next write of the header or of record bytes takes them along.
        if (it->zone == 0) {
            // A note with a zone stands for a zone entered in the list. The slot is cleared only
            // if it still holds that zone, so a later entry is not lost.
            mOwedSectors.push_back(*it);
        } else if (GetCATZone(it->lun, it->catZoneIndex) == it->zone) {
            // Without rCLTLock, whose holder may wait for this transaction's sectors: the transaction
            // still holds the list's sector, so no writer copies it meanwhile; a reader sees the
            // zone or none.
            setCATZone(it->lun, it->catZoneIndex, 0);
            dbgPrintf(kTag, "CAT zone %lu of LUN %lu (zone %lu) not committed: taken out of the list\n",
                      (unsigned long)it->catZoneIndex, (unsigned long)it->lun, (unsigned long)it->zone);
        }
    }
    mPendingWrites.erase(ended, mPendingWrites.end());
    mPendingCount = uint32_t(mPendingWrites.size());
}

void CATLookupTable::writeOwedSectors(IOTracker& tracker) {
    std::vector<PendingWrite> owed;
    {
        LockObject::ExclusiveLockInstance hold(&mPendingLock);
        // Taken out under the lock and written after it is released, because the write calls
        // notePending, which takes the same lock.
        owed.swap(mOwedSectors);
    }
    for (PendingWrite const& w : owed) {
        // Noted again as this transaction's: a refusal owes them once more.
        if (WriteCATZoneInfoData(record.get() + w.firstSector * kSectorBytes, w.sectors, tracker) !=
            StatusCode::Success) {
            LockObject::ExclusiveLockInstance hold(&mPendingLock);
            // The write failed and left no note, so the sector is put back by hand for the next
            // attempt.
            mOwedSectors.push_back(w);
        }
    }
}

// ---- release and dump

StatusCode CATLookupTable::ReleaseAllLUNS() {
    if (!diskPackLoaded) {
        // With no table loaded no zone can be released, so forgetting the LUNs marked as used is
        // all there is to do.
        mUsedLuns = 0;
        return StatusCode::Success;
    }
    ZoneManager* const zm = ZoneManager::GetInstance();
    for (unsigned long lun = 0; lun < maxLuns; ++lun) {
        for (unsigned long z = 0; z < maxCATZonesPerLun; ++z) {
            uint32_t const zone = GetCATZone(lun, z);
            if (zone == 0) {
                continue;
            }
            dbgPrintf(kTag, "Releasing zone: %lu\n", (unsigned long)zone);
            // Each zone is released in its own transaction. A failure returns at once, with the
            // zones before it already released and the header not yet cleared.
            IOTracker tracker(IOTracker::ReadWrite);
            StatusCode status = zm->DeallocateZone(zone, tracker);
            StatusCode const committed = tracker.commitIfDirty();
            if (status == StatusCode::Success) {
                status = committed;
            }
            if (status != StatusCode::Success) {
                return status;
            }
            // The zone's entries cached must not outlive it: a new table may be given the same zone.
            mCache->ClearSet(zone);
        }
    }
    // Clears the header only. Without the signature the zone lists behind it no longer count, as a
    // load makes a new record over them.
    std::memset(record.get(), 0, kHeaderBytes);
    // The zeroed header and the erased directory entry share one transaction, so they are
    // committed together.
    IOTracker tracker(IOTracker::ReadWrite);
    Zone0UserInfo const entry = *Zone0InfoTable::GetInstance()->GetEntry(kZone0Entry);
    StatusCode status = mCache->WriteThroughCache(record.get(), 1, entry.zone, entry.startOffset, tracker);
    if (status == StatusCode::Success) {
        // The next load creates the record at the size then in force.
        status = Zone0InfoTable::GetInstance()->EraseEntry(kZone0Entry, tracker);
    }
    // Committed whatever the status, and the earlier failure is the one returned.
    StatusCode const committed = tracker.commitIfDirty();
    return status != StatusCode::Success ? status : committed;
}

void CATLookupTable::PerfInfo(std::ostream& out, bool brief, bool reset) {
    ReportTimings(out, {{"CLT Chunk Zeroing timings:", mChunkZeroingPerf}}, brief, reset);
}

void CATLookupTable::Dump(std::ostream& out, bool detail) const {
    if (!diskPackLoaded) {
        return;
    }
    uint8_t const* const r = record.get();
    out << "CAT Lookup Table Information:\n"
        << "Total supported number of LUNs = " << load32(r + kNumLunsAt) << "\n"
        << "Each LUN can use " << maxCATZonesPerLun << " CAT Zones\n"
        << "CAT entries per zone 0x" << std::hex << entriesPerCATZone << std::dec << "\n"
        << "Flags: "
        << ((load32(r + kFlagsAt) & kRecoverySectorWritten) != 0 ? "CAT_ZONE_INFO_RECOVERY_SECTOR_WRITTEN "
                                                                 : "")
        << "\n";
    // The lines above are the summary. The walk through every LUN's zone list is made only on
    // request, as it can print a line for each zone in use.
    if (!detail) {
        return;
    }
    for (unsigned long lun = 0; lun < maxLuns; ++lun) {
        for (unsigned long z = 0; z < maxCATZonesPerLun; ++z) {
            // Widened before the product for the starting LBA, which soon passes 32 bits: with 8
            // MiB zones and 1 MiB clusters a CAT zone covers 0x92000000 LBAs, so CAT zone 2 starts
            // at 0x124000000.
            if (uint32_t const zone = GetCATZone(lun, z); zone != 0) {
                out << "Zone " << zone << " is used for LUN "
                    << load32(r + kLunRecordsAt + kLunRecordBytes * lun + 8) << " CAT zone " << z
                    << " starting at LBA 0x" << std::hex << uint64_t(z) * entriesPerCATZone * lbasPerEntry
                    << std::dec << "\n";
            }
        }
    }
}
