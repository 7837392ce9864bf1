// The zone table in memory: construction, the records and their counters, lookups and the dump.

#include <algorithm>
#include <iterator>
#include <ostream>

#include "services/IOTracker.h"
#include "util/DrivePackInfo.h"
#include "util/StreamFormatGuard.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTableStore.h"

using Entry = ZoneTable::ZoneTableEntry;

// Binds the table to the pack's own store; the other constructor accepts any store.
ZoneTable::ZoneTable() : ZoneTable(RegionStore()) {}

// Keeps only the address of the store, so the store must outlive the table. The table lock is held
// while the fields are set to their empty state.
ZoneTable::ZoneTable(ZoneTableStore& store) : mStore(&store) {
    ExtendingLockObject::ExclusiveLockInstance hold(&eZoneTableLock);
    (void)UnloadZoneTable();  // Success: it only clears the table in memory
    declareInjectionPoints();
}

ZoneTable::~ZoneTable() = default;

void ZoneTable::declareInjectionPoints() {
    // The row position is the id given to the injection point, so ZoneTable0.WriteRangeFail has id
    // 4 and ZoneTable2.WriteFail has id 6. Inserting or reordering rows would renumber the points
    // after them; a new one belongs at the end.
    static char const* const points[][2] = {
        {"ZoneTable0.WriteFail", "Writes to Zone Table (ZIS) 0 fail"},
        {"ZoneTable1.WriteFail", "Writes to Zone Table (ZIS) 1 fail"},
        {"ZoneTable0.Bad", "Forces the primary ZIS to be relocated"},
        {"ZoneTable1.Bad", "Forces the secondary ZIS to be relocated"},  // declared only
        {"ZoneTable0.WriteRangeFail", "Calls to WriteRange on the Primary ZIS fail"},
        {"ZoneTable1.WriteRangeFail", "Calls to WriteRange on the Secondary ZIS fail"},
        {"ZoneTable2.WriteFail", "Writes to Zone Table (ZIS) 2 fail"},
    };
    for (unsigned long id = 0; id < std::size(points); ++id) {
        mErrorInjection.declareAPIInjectionPoint(points[id][0], id, points[id][1]);
    }
}

// Gives 0 until the pack's region size has been set, so a length or limit taken from it before
// then is 0 too.
uint64_t ZoneTable::regionSize() {
    return SystemDrivePackInfo.mRegionSet ? SystemDrivePackInfo.mRegionSize : 0;
}

// Works on memory alone and writes nothing to the copies. The entry guard covers just the records;
// for the other fields the caller holds the table lock, as the constructor does.
StatusCode ZoneTable::UnloadZoneTable() {
    {
        PlainMutexHold hold(mEntryGuard);
        mEntries.clear();
    }
    mMirrorOnlyPool.clear();
    // Zero stands for no transaction noted, which makes keepOld return at once.
    mPending.transaction.store(0);
    mPending.changed.clear();
    mEntriesCreated = 0;
    mEntriesInUse = 0;
    mEntriesInitialized = 0;
    for (unsigned copy = 0; copy < 2; ++copy) {
        mZISDisk[copy] = 0;
        mZISRegion[copy] = 0;
    }
    for (bool& stale : mStale) {
        stale = false;
    }
    mTableOffset = 0;
    mSelfMirroring = 0;
    mVersion = 0;
    return StatusCode::Success;
}

// ---- Records ----

void ZoneTable::countChange(Entry const& before, Entry const& after) {
    // Must run before the new record is stored, since its callers read the old one from the table.
    // A change from in use to not in use adds 0 - 1 in unsigned arithmetic, which wraps and takes
    // one off a counter of the same width; no change adds 0.
    bool const wasUsed = before.HasState(Entry::InUse);
    bool const isUsed = after.HasState(Entry::InUse);
    mEntriesInUse += unsigned(isUsed) - unsigned(wasUsed);
    bool const wasPool = before.HasState(Entry::Preinitialized);
    bool const isPool = after.HasState(Entry::Preinitialized);
    mEntriesInitialized += unsigned(isPool) - unsigned(wasPool);
}

// The old record is saved before it is overwritten, and before the guard is taken, because keepOld
// reads it through entryAt, which takes the same guard. The zone must already have a record.
void ZoneTable::storeEntry(unsigned long zone, Entry const& entry) {
    keepOld(zone);
    PlainMutexHold hold(mEntryGuard);
    mEntries[zone] = entry;
}

// ---- A refused commit ----

void ZoneTable::beginChange(IOTracker& iot) {
    // Only a transaction that holds the lock extended to it until it commits can be taken back;
    // the others (region loss under a reader's hold, the load) write what they change at once.
    if (mPending.transaction.load() == iot.getID() || eZoneTableLock.GetTransID() != iot.getID()) {
        return;
    }
    // Counters, places and stale marks are few and are copied whole; records are saved one by one
    // in keepOld when they first change. A second call in the same transaction returned above, so
    // the note keeps the state from before the first change.
    mPending.created = mEntriesCreated;
    mPending.inUse = mEntriesInUse;
    mPending.initialized = mEntriesInitialized;
    {
        PlainMutexHold hold(mEntryGuard);
        // Remembers how many records existed. Those appended later need no saved copy, as taking
        // back the transaction cuts the vector to this size.
        mPending.records = mEntries.size();
    }
    std::copy(std::begin(mZISDisk), std::end(mZISDisk), mPending.disk);
    std::copy(std::begin(mZISRegion), std::end(mZISRegion), mPending.region);
    std::copy(std::begin(mStale), std::end(mStale), mPending.stale);
    mPending.version = mVersion;
    mPending.generation = mGeneration;
    mPending.mirrorOnlyPool = mMirrorOnlyPool;
    mPending.changed.clear();
    // Set last, once the note is complete: from here on keepOld saves records and CommitEnded
    // accepts this transaction.
    mPending.transaction.store(iot.getID());
}

void ZoneTable::keepOld(unsigned long zone) {
    // Only the changes of a transaction are taken back (the load and the in-memory updates are none).
    uint32_t const pending = mPending.transaction.load();
    if (pending == 0 || eZoneTableLock.GetTransID() != pending || zone >= mPending.records) {
        return;
    }
    // Only the first old value may be kept. If zone 7 goes from A to B to C, A is saved; saving B
    // as well would leave B in the table, because the values are put back in the order they were
    // noted.
    for (auto const& kept : mPending.changed) {
        if (kept.first == zone) {
            return;
        }
    }
    mPending.changed.emplace_back(zone, entryAt(zone));
}

void ZoneTable::CommitEnded(IOTracker& iot, bool refused) {
    // Not noted, or the lock given up before the commit (so another transaction may be changing
    // the table): nothing to take back here.
    if (mPending.transaction.load() != iot.getID() || eZoneTableLock.GetTransID() != iot.getID()) {
        return;
    }
    // A successful commit skips this block and merely drops the note below. Only memory is put
    // back here.
    if (refused) {
        ZONE_ERROR_TRACE("Commit of transaction 0x%x refused: the zone table is taken back\n",
                         unsigned(iot.getID()));
        {
            PlainMutexHold hold(mEntryGuard);
            for (auto const& [zone, old] : mPending.changed) {
                Entry restored = old;
                // The write path's timestamp is memory's only: it stays.
                restored.LastWrittenTimestamp = mEntries[zone].LastWrittenTimestamp;
                mEntries[zone] = restored;
            }
            // Removes the records appended by the transaction. With 12 at its start and 2 added,
            // the size goes from 14 back to 12; the saved records all have numbers below 12, so
            // none is lost.
            mEntries.resize(mPending.records);
        }
        mEntriesCreated = mPending.created;
        mEntriesInUse = mPending.inUse;
        mEntriesInitialized = mPending.initialized;
        std::copy(std::begin(mPending.disk), std::end(mPending.disk), mZISDisk);
        std::copy(std::begin(mPending.region), std::end(mPending.region), mZISRegion);
        std::copy(std::begin(mPending.stale), std::end(mPending.stale), mStale);
        mVersion = mPending.version;
        mGeneration = mPending.generation;
        mMirrorOnlyPool = mPending.mirrorOnlyPool;
    }
    // Done for both outcomes. Without the reset to 0, a later beginChange under the same
    // transaction id would take this note as its own and save nothing.
    mPending.changed.clear();
    mPending.mirrorOnlyPool.clear();
    mPending.transaction.store(0);
}

// Returns a copy made under the guard, so callers can examine it without holding the guard while
// timestamps are being written. There is no bounds check: the zone must have a record.
Entry ZoneTable::entryAt(unsigned long zone) const {
    PlainMutexHold hold(mEntryGuard);
    return mEntries[zone];
}

// Leaves out metadata zones and zone 1. It appends without looking for the number, so noting a
// zone twice lists it twice.
void ZoneTable::noteMirrorOnly(Entry const& entry) {
    if (entry.HasState(Entry::InUse | Entry::MirrorOnly) && !entry.HasState(Entry::Metadata) &&
        entry.ZoneNumber != 1) {
        mMirrorOnlyPool.push_back(entry.ZoneNumber);
    }
}

// Appends strictly in number order, which keeps a record's index equal to its zone number. With
// records 0 to 4 present, only number 5 is accepted; another number gives BadMetadata and changes
// nothing. No old state is noted here, unlike in InsertEntry.
StatusCode ZoneTable::AddEntry(Entry& entry) {
    if (entry.ZoneNumber != mEntriesCreated) {
        ZONE_ERROR_TRACE("Error adding entry:");
        if (Trace::IsEnabled() && zoneTraceErrorFlow.IsTracing()) {
            zoneTraceErrorFlow << entry << std::endl;
        }
        return StatusCode::BadMetadata;
    }
    {
        PlainMutexHold hold(mEntryGuard);
        mEntries.push_back(entry);
    }
    // Raised after the record is in the vector, so a number below the count has a record behind
    // it.
    ++mEntriesCreated;
    if (entry.HasState(Entry::InUse)) {
        ++mEntriesInUse;
        mEntriesInitialized += entry.HasState(Entry::Preinitialized) ? 1 : 0;
    }
    zoneTraceVRBHFlow << entry << std::endl;
    return StatusCode::Success;
}

// Picks a place in three steps: the first record neither in use nor holding regions, then the
// first whose initialization is neither complete nor running, and last a new record at the end.
// With records 0 to 4 and only 2 empty, the entry becomes zone 2; if none can be reused, it
// becomes zone 5.
StatusCode ZoneTable::InsertEntry(Entry& entry, IOTracker& iot) {
    if (mReadOnly) {
        ZONE_ERROR_TRACE("InsertEntry: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    unsigned long zone = mEntriesCreated;
    // When every record is in use the first search can't succeed, so it is skipped.
    if (mEntriesInUse < mEntriesCreated) {
        for (unsigned long z = 0; z < mEntriesCreated; ++z) {
            Entry const held = entryAt(z);
            if (!held.HasState(Entry::InUse) && !held.HasRegions()) {
                zone = z;
                break;
            }
        }
    }
    // The zone still equals the count only if the first search found nothing.
    if (zone == mEntriesCreated) {
        for (unsigned long z = 0; z < mEntriesCreated; ++z) {
            Entry held = entryAt(z);
            if (!held.HasState(Entry::InitializationComplete) && !held.HasState(Entry::Initializing)) {
                if (held.HasRegions()) {
                    // A zone cut short gives its regions back; one not freed is only space lost.
                    (void)held.FreeAllRegions(iot);
                }
                zone = z;
                break;
            }
        }
    }
    // This is how the caller learns the number chosen. It is written before the size check, so it
    // is changed even when OutOfSpace is returned.
    entry.ZoneNumber = static_cast<uint32_t>(zone);
    // Has to come before the table changes, or the note would count the new record as an old one
    // and a refused commit would leave it in place.
    beginChange(iot);
    if (zone == mEntriesCreated) {
        // A number past what an entry update can write into the copies' regions is refused here,
        // before anything is stored.
        if (!zis::EntryFits(mTableOffset, zone, regionSize())) {
            ZONE_ERROR_TRACE("InsertEntry: Zone %lu would not fit the ZIS region\n", zone);
            return StatusCode::OutOfSpace;
        }
        {
            PlainMutexHold hold(mEntryGuard);
            mEntries.push_back(entry);
        }
        ++mEntriesCreated;
        mEntriesInUse += entry.HasState(Entry::InUse) ? 1 : 0;
    } else {
        // The counters are adjusted first, while entryAt still gives the record being replaced.
        countChange(entryAt(zone), entry);
        storeEntry(zone, entry);
    }
    zoneTraceVRBHFlow << entry << std::endl;
    return StatusCode::Success;
}

// Stores the entry at the given index without comparing its ZoneNumber. It has no tracker and
// notes no transaction itself, so a refused commit takes the change back only if beginChange ran
// earlier in that transaction.
StatusCode ZoneTable::UpdateZoneTableEntryInMemory(unsigned long& zone, Entry& entry) {
    if (zone >= mEntriesCreated) {
        ZONE_ERROR_TRACE("Zone Number out of bounds\n");
        return StatusCode::InvalidZoneNumber;
    }
    countChange(entryAt(zone), entry);
    storeEntry(zone, entry);
    return StatusCode::Success;
}

StatusCode ZoneTable::LookupZone(unsigned long& zone, Entry& entry) const {
    if (zone >= mEntriesCreated) {
        ZONE_ERROR_TRACE("Zone Number %u out of bounds\n", unsigned(zone));
        return StatusCode::InvalidZoneNumber;
    }
    // One copy is both tested and returned, so the state checked belongs to the data handed out.
    // On failure the caller's entry is not touched.
    Entry const held = entryAt(zone);
    if (!held.HasState(Entry::InUse)) {
        ZONE_ERROR_TRACE("Zone Number %u not currently in use\n", unsigned(zone));
        return StatusCode::InvalidZoneNumber;
    }
    entry = held;
    return StatusCode::Success;
}

StatusCode ZoneTable::CheckZoneValid(unsigned long& zone) const {
    // The bound is tested first because entryAt doesn't check it. Unlike LookupZone, a bad number
    // is not traced.
    if (zone >= mEntriesCreated || !entryAt(zone).HasState(Entry::InUse)) {
        return StatusCode::InvalidZoneNumber;
    }
    return StatusCode::Success;
}

// Also returns records that are not in use, which LookupZone refuses; the caller must check the
// state itself.
StatusCode ZoneTable::RawLookupZone(unsigned long zone, Entry& entry) const {
    if (zone >= mEntriesCreated) {
        ZONE_ERROR_TRACE("Zone Number %u out of bounds\n", unsigned(zone));
        return StatusCode::InvalidZoneNumber;
    }
    entry = entryAt(zone);
    return StatusCode::Success;
}

bool ZoneTable::ZoneOneHasRegions() const {
    // More than one record created means that index 1 exists and can be read.
    return mEntriesCreated > 1 && entryAt(1).HasRegions();
}

// Relies on the entry guard alone, so the bound is the vector's size read under that guard rather
// than mEntriesCreated. It doesn't save the old record through keepOld, which fits CommitEnded
// keeping the newest timestamp when it restores a record.
void ZoneTable::StoreLastWrittenTimestamp(unsigned long zone, uint32_t seconds) {
    PlainMutexHold hold(mEntryGuard);
    if (zone < mEntries.size()) {
        mEntries[zone].LastWrittenTimestamp = seconds;
    }
}

void ZoneTable::Dump(std::ostream& out, bool entries) const {
    StreamFormatGuard guard(out);
    out << std::dec << "\nZoneTable : \n"
        << " Number of Entries created : " << mEntriesCreated << "\n"
        << " Number of Entries in use  : " << mEntriesInUse << "\n"
        << " Number of Entries Init'd  : " << mEntriesInitialized << "\n"
        << " Primary ZIS disk          : " << mZISDisk[0] << "\n"
        << " Primary ZIS region        : " << mZISRegion[0] << "\n"
        << " Secondary ZIS disk        : " << mZISDisk[1] << "\n"
        << " Secondary ZIS region      : " << mZISRegion[1] << "\n"
        << " Tertiary ZIS disk         : " << mZISDisk[2] << "\n"
        << " Tertiary ZIS region       : " << mZISRegion[2] << "\n"
        << " Table offset into region  : " << mTableOffset << "\n"
        << " Use of self-mirroring     : "
        << (mSelfMirroring == ZoneInfoStructureHeader::kSelfMirroringOn ? "On" : "Off") << "\n"
        << " Zone Size                 : " << SystemDrivePackInfo.mZoneSize << "\n"
        << " Zone Table version        : " << mVersion << "\n"
        << " Zone Table generation     : " << mGeneration << "\n"
        << " MirrorOnly pool Zones     :";
    for (uint32_t zone : mMirrorOnlyPool) {
        out << " " << zone;
    }
    out << "\n\n";
    if (entries) {
        // Prints unused records too. Each is copied under the guard and written to the stream
        // after the guard is released, so slow output doesn't hold up timestamp updates.
        for (unsigned long zone = 0; zone < mEntriesCreated; ++zone) {
            out << entryAt(zone) << "\n";
        }
    }
}
