// AlignmentManager::OnDiskStore and its two table readers: zone-0 entry 2, read and written through
// the zone metadata cache in whole sectors.
#include <algorithm>
#include <cstring>
#include <ostream>

#include "cat/ClusterScavengerTraces.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "snoop/AlignmentManager.h"
#include "util/Assert.h"
#include "util/Trace.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

using AdjustmentRecord = AlignmentManager::AdjustmentRecord;
using AdjustmentTable = AlignmentManager::AdjustmentTable;

// Transfers through the zone metadata cache are counted in these sectors, while the place of a
// table or of the header is given in bytes.
constexpr uint32_t kSector = 512;
// Largest value a 32-bit field can hold, so a start of 0xFFFFFFFF still fits version 1 and
// 0x100000000 does not.
constexpr uint64_t kNarrowMax = 0xFFFFFFFF;

// The slots of one LUN's stored table; a record of numBlocks 0 ends the table.
template <class Packed>
struct OnDiskTableOf {
    // A table that uses all 128 slots has no ending record, so a reader must also stop at the end
    // of the array.
    Packed records[AlignmentManager::MaxRecordsPerLun];
    // Zeroing gives every slot a numBlocks of 0, so an image with nothing copied in reads back as
    // an empty table.
    void Reset() { std::memset(static_cast<void*>(records), 0, sizeof records); }
};

// Whether every value of the table fits the 32-bit fields of a version-1 record.
bool fitsVersion1(AdjustmentTable const& table) {
    // Start and length are tested separately because those are the fields stored: a range starting
    // at 0xFFFFFFF8 with 16 blocks passes although it ends beyond 32 bits. The adjustment needs no
    // test, being 32 bits wide in both versions. An empty table fits.
    return std::all_of(table.begin(), table.end(), [](AdjustmentRecord const& record) {
        return record.lbaRange.start <= kNarrowMax && record.lbaRange.numBlocks <= kNarrowMax;
    });
}

}  // namespace

// ---- the readers

// One stored version's tables: where each LUN's lies in the entry and how its records read.
// Holds the store's copy of the entry and the zone metadata cache, both outliving it.
class AlignmentManager::OnDiskStore::TableReaderBase {
  public:
    TableReaderBase(Zone0UserInfo const& entry, ZoneMetaDataTracker& zone) : mEntry(entry), mZone(zone) {}
    // The store owns its reader through a pointer to this base, so deleting it must reach the
    // derived class.
    virtual ~TableReaderBase() = default;
    TableReaderBase(TableReaderBase const&) = delete;
    TableReaderBase& operator=(TableReaderBase const&) = delete;

    // Appends the LUN's stored records to cache; the read's status (nothing appended on failure).
    virtual StatusCode ReadIntoCache(unsigned long lun, AdjustmentTable& cache) const = 0;
    // Writes the LUN's table, in its own committed transaction; the write's status.
    virtual StatusCode WriteToStore(unsigned long lun, AdjustmentTable const& table) const = 0;

  protected:
    // A reference to the store's mZone0Info and not a copy: every offset is worked out from what
    // that member holds at the time of the access. LoadDiskPack therefore drops the reader before
    // it assigns a new entry.
    Zone0UserInfo const& mEntry;
    ZoneMetaDataTracker& mZone;
};

// The reader of one record form: Traits names the packed record, its conversions and its traces.
template <class Traits>
class TableReaderOf : public AlignmentManager::OnDiskStore::TableReaderBase {
  public:
    using Packed = typename Traits::Packed;
    using OnDiskTable = OnDiskTableOf<Packed>;
    // 128 records of 20 bytes make 2560 bytes, 5 sectors; 128 records of 12 bytes make 1536 bytes,
    // 3 sectors. The cache moves whole sectors only, hence the check that nothing is left over.
    static constexpr uint32_t kTableBytes = sizeof(OnDiskTable);
    static constexpr uint32_t kTableSectors = kTableBytes / kSector;
    static_assert(kTableBytes % kSector == 0);

    using TableReaderBase::TableReaderBase;

    // Reads the whole table image in a read-only transaction of its own, then unpacks it slot by
    // slot. Records are appended without clearing what cache already holds, so callers pass an
    // empty table.
    StatusCode ReadIntoCache(unsigned long lun, AdjustmentTable& cache) const override {
        IOTracker iot(IOTracker::ReadOnly);
        uint32_t const offset = tableOffset(lun);
        traceAccess("ReadIntoCache", lun, offset);
        OnDiskTable image;
        StatusCode const status = mZone.ReadThroughCache(&image, kTableSectors, mEntry.zone, offset, iot);
        if (status != StatusCode::Success) {
            if (csTracing(csTraceAllError)) {
                csTraceAllError << " error reading alignment table for lun " << lun << " from disk\n";
            }
            return status;
        }
        for (Packed const& packed : image.records) {
            AdjustmentRecord const record = Traits::Unpack(packed);
            // The first zero-length record ends the table; slots behind it are not looked at,
            // whatever they contain.
            if (record.lbaRange.numBlocks == 0) {
                break;
            }
            if (csTracing(csTraceVrbmFlow)) {
                csTraceVrbmFlow << "ReadIntoCache"
                                << " loading record lba " << record.lbaRange.start << " num blocks "
                                << record.lbaRange.numBlocks << "\n";
            }
            cache.push_back(record);
        }
        return status;
    }

    // Packs the table before the transaction opens, then writes the image and commits. The commit
    // runs whatever the write answered, and the two statuses are combined into one.
    StatusCode WriteToStore(unsigned long lun, AdjustmentTable const& table) const override {
        OnDiskTable const image = pack(table);
        IOTracker iot(IOTracker::ReadWrite);
        StatusCode const status = writeImage("WriteToStore", lun, image, iot);
        return firstFailure(status, iot.commitIfDirty());
    }

    // The table's image: its records from slot 0 on, zeros after them.
    OnDiskTable pack(AdjustmentTable const& table) const {
        // The image has exactly MaxRecordsPerLun slots, so a longer table would be copied past its
        // end.
        if (table.size() > AlignmentManager::MaxRecordsPerLun) {
            reportBinaryAssertion(__FILE__, __LINE__, "WriteToStore", "table.size()", table.size(),
                                  "asserted to be ", "<=", "MaxRecordsPerLun",
                                  AlignmentManager::MaxRecordsPerLun);
        }
        OnDiskTable image;
        // The zeros behind the last record are what end the table on disk: with 3 records, slot 3
        // keeps numBlocks 0. As the whole image is written each time, they also wipe the records
        // left by a longer earlier table.
        image.Reset();
        for (size_t slot = 0; slot < table.size(); ++slot) {
            Traits::TraceCopy(slot, table[slot]);
            image.records[slot] = Traits::Pack(table[slot]);
        }
        return image;
    }

    // Writes one image within the caller's transaction; the write's status.
    StatusCode writeImage(char const* function, unsigned long lun, OnDiskTable const& image,
                          IOTracker& iot) const {
        uint32_t const offset = tableOffset(lun);
        traceAccess(function, lun, offset);
        // The cache is given a local copy, so the caller's image stays as it was; InitialiseStore
        // relies on that when it writes one zeroed image for all LUNs.
        OnDiskTable copy = image;
        StatusCode const status = mZone.WriteThroughCache(&copy, kTableSectors, mEntry.zone, offset, iot);
        if (status != StatusCode::Success && csTracing(csTraceAllError)) {
            csTraceAllError << " error writing alignment table for lun " << lun << " back to disk\n";
        }
        // Nothing is committed here, which lets InitialiseStore and convertToVersion2 gather many
        // tables and the header in one transaction.
        return status;
    }

  private:
    uint32_t tableOffset(unsigned long lun) const {
        // Tables follow the header in LUN order. LUN 3 lies at 512 + 3 * 2560 = 8192 bytes into
        // the entry in version 2, and at 512 + 3 * 1536 = 5120 in version 1. The entry's own start
        // is added, so the result counts from the start of the zone.
        return mEntry.startOffset + AlignmentManager::OnDiskStore::HeaderBytes + uint32_t(lun) * kTableBytes;
    }
    // Takes the offset in bytes but prints it in sectors, with the entry's start included.
    void traceAccess(char const* function, unsigned long lun, uint32_t offset) const {
        if (csTracing(csTraceVrbmFlow)) {
            csTraceVrbmFlow << Traits::kPrefix << function << " lun " << lun << " offset " << offset / kSector
                            << " blocks\n";
        }
    }
};

namespace {

// Conversions for the 20-byte records. Both directions use the operators of AdjustmentRecord
// itself, and since start and length are kept as a PackedLbaRange no value has to be narrowed.
struct DefaultRecords {
    using Packed = AlignmentManager::PackedAdjustmentRecord;
    static constexpr char const* kPrefix = "AM::ODS::RdrDef::";
    static AdjustmentRecord Unpack(Packed const& packed) { return AdjustmentRecord(packed); }
    static Packed Pack(AdjustmentRecord const& record) { return record; }
    // Empty, but needed: the shared pack() calls it for either record form.
    static void TraceCopy(size_t, AdjustmentRecord const&) {}
};

// Conversions for the 12-byte records, which go through LbaRange32 to widen values on reading and
// narrow them on writing.
struct Version1Records {
    using Packed = AlignmentManager::OnDiskStore::PackedAdjustmentRecordV1;
    static constexpr char const* kPrefix = "AM::ODS::RdrV1::";
    static AdjustmentRecord Unpack(Packed const& packed) {
        LbaRange32 narrow;
        narrow.start = packed.start;
        narrow.numBlocks = packed.numBlocks;
        return AdjustmentRecord(LbaRange(narrow), packed.adjustment);
    }
    // The store converts itself to version 2 before a wider value reaches here.
    static Packed Pack(AdjustmentRecord const& record) {
        // Narrowing keeps the values only if start and length fit 32 bits.
        // OnDiskStore::WriteToStore checks this with fitsVersion1 before it uses a version-1
        // reader.
        LbaRange32 narrow;
        narrow = record.lbaRange;
        return {narrow.start, narrow.numBlocks, record.adjustment};
    }
    static void TraceCopy(size_t slot, AdjustmentRecord const& record) {
        if (csTracing(csTraceVrbmFlow)) {
            csTraceVrbmFlow << "WriteToStore"
                            << " copying back record " << slot << ": lba " << record.lbaRange.start
                            << " num blocks " << record.lbaRange.numBlocks << " adj " << record.adjustment
                            << "\n";
        }
    }
};

}  // namespace

// Version 2: 128 records of 20 bytes per LUN.
class AlignmentManager::OnDiskStore::TableReaderDefault : public TableReaderOf<DefaultRecords> {
  public:
    using TableReaderOf::TableReaderOf;

    // A zeroed table for every LUN, within the caller's transaction; the last failed write's
    // status, else Success.
    StatusCode InitialiseStore(IOTracker& iot) const {
        // One zeroed image serves every LUN, since an empty table looks the same for all of them.
        OnDiskTable zeroed;
        zeroed.Reset();
        StatusCode worst = StatusCode::Success;
        for (unsigned long lun = 0; lun < CurrSupportedLuns; ++lun) {
            StatusCode const status = writeImage("InitialiseStore", lun, zeroed, iot);
            // A failed write does not end the loop, so the remaining LUNs are still written. If
            // LUN 2 and LUN 5 fail, the status of LUN 5 is returned.
            worst = status != StatusCode::Success ? status : worst;
        }
        return worst;
    }
};
// Layout, bytes: offset 20 * n, size 20, records[n], PackedAdjustmentRecord n (n from 0 to 127).
static_assert(sizeof(AlignmentManager::OnDiskStore::TableReaderDefault::OnDiskTable) == 2560);

// Version 1: 128 records of 12 bytes per LUN, every value in 32 bits.
class AlignmentManager::OnDiskStore::TableReaderV1 : public TableReaderOf<Version1Records> {
  public:
    using TableReaderOf::TableReaderOf;
};
// Layout, bytes: offset 12 * n, size 12, records[n], PackedAdjustmentRecordV1 n (n from 0 to 127).
static_assert(sizeof(AlignmentManager::OnDiskStore::TableReaderV1::OnDiskTable) == 1536);
// Version 2 needs 512 + 16 * 2560 = 41472 bytes of the 82432 in the entry. The narrower version-1
// tables end earlier, so this one check covers both, and a conversion never needs a larger entry.
static_assert(AlignmentManager::OnDiskStore::HeaderBytes +
                  AlignmentManager::OnDiskStore::CurrSupportedLuns * 2560 <=
              AlignmentManager::OnDiskStore::Zone0EntryBytes);

// ---- the header

bool AlignmentManager::OnDiskStore::Signature::IsCorrect() const {
    // Seven bytes are compared, the six characters and their NUL, so "AM-ODS2" is refused. The
    // bound also keeps the comparison inside the array when the bytes on disk hold no NUL.
    return std::strncmp(bytes, ExpectedSignature, sizeof bytes - 1) == 0;
}

// Sets only the seven signature bytes, NUL included, and the version. The other bytes keep their
// values, so writeFreshStore starts from a newly constructed header to have them zero.
void AlignmentManager::OnDiskStore::OnDiskHeader::Initialise() {
    std::memcpy(signature.bytes, Signature::ExpectedSignature, sizeof Signature::ExpectedSignature);
    version.value = LatestVersion;
}

// ---- the store

AlignmentManager::OnDiskStore::OnDiskStore()
    : mCache(CurrSupportedLuns), mZone0InfoTable(Zone0InfoTable::GetInstance()) {}

// Defined here because destroying mReader needs the complete TableReaderBase, which the header
// only declares.
AlignmentManager::OnDiskStore::~OnDiskStore() = default;

// The tracker is looked up on each call and not kept in the store, so constructing the store does
// not need it yet. Readers keep the reference they were built with.
ZoneMetaDataTracker& AlignmentManager::OnDiskStore::zoneCache() const {
    ZoneMetaDataTracker* const zone = SystemContext::GetInstance()->metaDataTracker();
    if (zone == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, "OnDiskStore", "pMetaDataTracker");
    }
    return *zone;
}

// Takes one of three ways: an unknown entry is created and filled afresh, an entry with an
// unusable header is filled afresh, and otherwise the stored tables are read into the cache.
StatusCode AlignmentManager::OnDiskStore::LoadDiskPack() {
    // Records left from an earlier load must go, or partitions of the new pack starting at the
    // same LBA would be given their adjustments.
    mCache.assign(CurrSupportedLuns, AdjustmentTable());
    mReader.reset();  // no writes until this load has chosen the reader
    mZone0Info = *mZone0InfoTable->GetEntry(Zone0Id);
    if (csTracing(csTraceVrbmFlow)) {
        csTraceVrbmFlow << "AM::ODS::LDP: zone0Info start byte " << mZone0Info.startOffset << " start block "
                        << mZone0Info.startOffset / kSector << " len " << mZone0Info.length << "\n";
    }
    IOTracker iot(IOTracker::ReadOnly);
    // Both must match. The version compared here is that of the zone-0 entry; the alignment header
    // has a version of its own, which is 1 or 2.
    bool const recognised =
        std::memcmp(mZone0Info.userSignature, Zone0Signature, sizeof Zone0Signature) == 0 &&
        mZone0Info.version == Zone0EntryVersion;
    if (!recognised) {
        if (csTracing(csTraceVrbmFlow)) {
            csTraceVrbmFlow << "AM::ODS::LDP: Z0 signature and version not recognised, creating record ("
                            << Zone0EntryBytes << " bytes)\n";
        }
        // The transaction was opened read-only and must allow writes before CreateEntry uses it.
        // writeFreshStore goes on with the same transaction and commits it.
        iot.setReadWrite();
        mZone0Info =
            *mZone0InfoTable->CreateEntry(Zone0Id, Zone0EntryVersion, Zone0EntryBytes, Zone0Signature, iot);
        return writeFreshStore(iot);
    }
    if (csTracing(csTraceVrbmFlow)) {
        csTraceVrbmFlow << "AM::ODS::LDP: Z0 signature and version recognised on disk\n";
    }
    bool usable = false;
    StatusCode const status = loadExistingHeader(iot, usable);
    // A header that cannot be read is treated differently from one that was read and not
    // recognised: nothing is written over it. mReader stays null, so later calls to WriteToStore
    // answer DiskPackNotLoaded and leave the stored tables alone.
    if (status != StatusCode::Success) {
        return status;
    }
    return usable ? readTables() : writeFreshStore(iot);
}

// Reads the header; usable when its signature and version are ones this store reads.
StatusCode AlignmentManager::OnDiskStore::loadExistingHeader(IOTracker& iot, bool& usable) {
    // The header fills exactly one sector and is read straight into mHeader, so an unrecognised
    // one stays there until writeFreshStore replaces it.
    StatusCode const status =
        zoneCache().ReadThroughCache(&mHeader, 1, mZone0Info.zone, mZone0Info.startOffset, iot);
    if (status != StatusCode::Success) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "error reading AM::onDiskHeader: code " << status << std::endl;
        }
        return status;
    }
    uint32_t const version = mHeader.version.Get();
    if (!mHeader.signature.IsCorrect()) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "AM::ODS::LDP: signature of header is not correct\n";
        }
    } else if (version != 1 && version != LatestVersion) {
        // Any other version, such as 0 or 3, leaves usable false, and LoadDiskPack then writes a
        // fresh store in its place.
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "AM::ODS::LDP: version of header (" << version << ") is not supported\n";
        }
    } else {
        usable = true;
        if (csTracing(csTraceVrbmFlow)) {
            csTraceVrbmFlow << "AM::ODS::LDP: signature and version of AM header ok\n";
        }
    }
    // Success says only that the header was read; whether it can be used is told by usable alone.
    return StatusCode::Success;
}

// A new version-2 header and 16 zeroed tables, committed together; the cache keeps nothing, so
// every partition of this load is aligned afresh.
StatusCode AlignmentManager::OnDiskStore::writeFreshStore(IOTracker& iot) {
    if (csTracing(csTraceVrbmFlow)) {
        csTraceVrbmFlow << "AM::ODS::LDP: writing new header\n";
    }
    mHeader = OnDiskHeader();
    mHeader.Initialise();
    // Needed when an existing entry has an unusable header, as the transaction is still read-only
    // then.
    iot.setReadWrite();
    StatusCode const headerStatus =
        zoneCache().WriteThroughCache(&mHeader, 1, mZone0Info.zone, mZone0Info.startOffset, iot);
    auto reader = std::make_unique<TableReaderDefault>(mZone0Info, zoneCache());
    StatusCode const tablesStatus = reader->InitialiseStore(iot);
    // The reader is installed before any status is examined, so later table writes go through it
    // in version 2 even if this function answers a failure.
    mReader = std::move(reader);
    StatusCode const committed = iot.commitIfDirty();
    // The commit's status takes precedence, then the header write's, then the tables'.
    if (committed != StatusCode::Success) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "error committing AM::ODS::LDP: status " << committed << std::endl;
        }
        return committed;
    }
    if (headerStatus != StatusCode::Success) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "error writing AM::ODS::LDP: hdr status " << headerStatus << std::endl;
        }
        return headerStatus;
    }
    if (tablesStatus != StatusCode::Success && csTracing(csTraceAllError)) {
        csTraceAllError << "error writing AM::ODS::LDP: worst table status " << tablesStatus << std::endl;
    }
    return tablesStatus;
}

// Every LUN's stored table into its cache table, through the reader of the header's version.
StatusCode AlignmentManager::OnDiskStore::readTables() {
    bool const version1 = mHeader.version.Get() == 1;
    if (csTracing(csTraceVrbmFlow)) {
        csTraceVrbmFlow << "AM::ODS::LDP found "
                        << (version1 ? "v1 metadata, 32 bit reader\n"
                                     : "latest metadata, using default reader\n");
    }
    // The reader chosen here also does the writing: a version-1 store goes on being written in
    // version 1 until a table no longer fits.
    if (version1) {
        mReader = std::make_unique<TableReaderV1>(mZone0Info, zoneCache());
    } else {
        mReader = std::make_unique<TableReaderDefault>(mZone0Info, zoneCache());
    }
    StatusCode result = StatusCode::Success;
    for (unsigned long lun = 0; lun < CurrSupportedLuns; ++lun) {
        // A LUN whose table cannot be read keeps an empty cache table, so GetFromCache finds
        // nothing for it, and the loop continues with the others. The last failure is what gets
        // returned.
        StatusCode const status = mReader->ReadIntoCache(lun, mCache[lun]);
        result = status != StatusCode::Success ? status : result;
    }
    return result;
}

StatusCode AlignmentManager::OnDiskStore::WriteToStore(unsigned long lun, AdjustmentTable const& table) {
    if (mReader == nullptr) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "WriteToStore"
                            << " lun " << lun << " no store loaded\n";
        }
        return StatusCode::DiskPackNotLoaded;
    }
    // Only a version-1 store has to be checked. After a successful conversion mHeader says version
    // 2 and later writes go directly to the reader.
    if (mHeader.version.Get() == 1 && !fitsVersion1(table)) {
        return convertToVersion2(lun, table);
    }
    return mReader->WriteToStore(lun, table);
}

// A version-1 store meets a value its 32-bit fields cannot hold: every LUN's table as it is now
// stored (this LUN's as given) is rewritten in the version-2 form, then the header says version 2,
// all in one transaction. A table that cannot be read first leaves the store as it was.
StatusCode AlignmentManager::OnDiskStore::convertToVersion2(unsigned long lun, AdjustmentTable const& table) {
    coutTrace << "AM::ODS::WriteToStore lun " << lun
              << " holds a value beyond 32 bits: converting the alignment store from version 1 to 2"
              << std::endl;
    // The other tables are read from disk again and not taken from mCache, because GetFromCache
    // removes records from the cache and ClearCache empties it, so it need not match what is
    // stored.
    std::vector<AdjustmentTable> tables(CurrSupportedLuns);
    // All reads must come before the first write, as the two layouts overlap: the version-2 table
    // of LUN 0 covers bytes 512 to 3071 of the entry, while the version-1 table of LUN 1 begins at
    // byte 2048.
    for (unsigned long other = 0; other < CurrSupportedLuns; ++other) {
        // This LUN's stored table is about to be replaced by the one given, so it is not read and
        // cannot hold up the conversion.
        StatusCode const status =
            other == lun ? StatusCode::Success : mReader->ReadIntoCache(other, tables[other]);
        if (status != StatusCode::Success) {
            return conversionFailed(lun, "abandoned", status);
        }
    }
    tables[lun] = table;
    auto next = std::make_unique<TableReaderDefault>(mZone0Info, zoneCache());
    IOTracker iot(IOTracker::ReadWrite);
    StatusCode status = StatusCode::Success;
    for (unsigned long n = 0; n < CurrSupportedLuns && status == StatusCode::Success; ++n) {
        status = next->writeImage("WriteToStore", n, next->pack(tables[n]), iot);
    }
    // The version is raised in a copy. mHeader and mReader change together, and only after the
    // commit has succeeded; until then the store in memory remains version 1 with its version-1
    // reader.
    OnDiskHeader header = mHeader;
    header.version.value = LatestVersion;
    if (status == StatusCode::Success) {
        status = zoneCache().WriteThroughCache(&header, 1, mZone0Info.zone, mZone0Info.startOffset, iot);
    }
    status = firstFailure(status, iot.commitIfDirty());
    if (status != StatusCode::Success) {
        return conversionFailed(lun, "failed", status);
    }
    mHeader = header;
    mReader = std::move(next);
    return status;
}

// Checked access to one LUN's cached records. mCache has 16 tables from construction on, so an
// index below that is valid even before the first load.
AdjustmentTable& AlignmentManager::OnDiskStore::cacheOf(unsigned long lun) {
    if (lun >= mCache.size()) {
        reportBinaryAssertion(__FILE__, __LINE__, "OnDiskStore", "lun", lun, "asserted to be ", "<",
                              "CurrSupportedLuns", mCache.size());
    }
    return mCache[lun];
}

// Traces the failure and hands the status back unchanged, so the caller can return it in one step.
// "abandoned" stands for a failed read before anything was written, "failed" for an error while
// writing or committing.
StatusCode AlignmentManager::OnDiskStore::conversionFailed(unsigned long lun, char const* how,
                                                           StatusCode status) {
    if (csTracing(csTraceAllError)) {
        csTraceAllError << "WriteToStore"
                        << " lun " << lun << " conversion to version 2 " << how << ": code " << status
                        << std::endl;
    }
    return status;
}

bool AlignmentManager::OnDiskStore::GetFromCache(unsigned long lun, uint64_t const& lba,
                                                 AdjustmentRecord& record) {
    AdjustmentTable& cache = cacheOf(lun);
    // Only an exact start matches: with records starting at 0, 63 and 2048, asking for 63 finds
    // the second, while 64 finds none although it lies inside that range.
    auto found = std::find_if(cache.begin(), cache.end(),
                              [&](AdjustmentRecord const& stored) { return stored.lbaRange.start == lba; });
    if (found == cache.end()) {
        return false;
    }
    // The copy has to come first, since erasing invalidates the iterator. Removal means a stored
    // record is handed out once, and what remains are the records no partition has claimed.
    record = *found;
    cache.erase(found);
    return true;
}

// Empties the copy in memory only; the table on disk is not touched.
void AlignmentManager::OnDiskStore::ClearCache(unsigned long lun) {
    cacheOf(lun).clear();
}
