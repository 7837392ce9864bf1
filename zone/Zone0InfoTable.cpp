/*
 * Keeps the directory of the areas in zone 0 as one image in memory, read from the first block of
 * the zone at load and written back whole on each later change. Loading reads, upgrades and marks
 * zone 0, then validates the image and, when it has no signature, makes a new one. Changes go
 * through the writeZ0IT template, which locks the cache range, edits the image under mLock,
 * recomputes the CRC and writes within the given transaction. Creating, updating and erasing
 * entries first save a copy of the image, which the journal's commit hook puts back if the commit
 * is refused.
 */
#include "zone/Zone0InfoTable.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

#include "journal/J2Manager.h"
#include "region/RecoveryBlock.h"
#include "services/ConsistencyCheck.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/CRC.h"
#include "util/Diagnostics.h"
#include "util/DrivePackInfo.h"
#include "util/ExtendingLockObject.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr uint32_t kSector = 512;
// Eight characters with no terminating zero, so it is compared and copied by sizeof, never as a C
// string.
constexpr char kSignature[8] = {'I', 'n', 'f', 'o', 'T', 'a', 'b', 'l'};
// The entries a version-2 directory did not have yet.
constexpr unsigned long kFirstVersion3Entry = 9;

// The zone-0 directory's row of the debug console's consistency checks.
ConsistencyCheck const directoryCheck(kCheckZone0InfoTable, "zoit", "Z0IT:", 5,
                                      ConsistencyCheck::Of<Zone0InfoTable>::internal,
                                      ConsistencyCheck::Of<Zone0InfoTable>::external);

ZoneMetaDataTracker* cache() {
    ZoneMetaDataTracker* const zmdt = SystemContext::GetInstance()->metaDataTracker();
    if (zmdt == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, "Zone0InfoTable", "pMetaDataTracker");
    }
    return zmdt;
}

// Leaves the length at 0, which is what CreateEntry takes as a free slot, and the version at the
// erased mark.
void makeFree(Zone0UserInfo& entry) {
    entry = Zone0UserInfo{};
    entry.version = Zone0InfoTable::kErasedVersion;
}

// "Z0IT: creating entry 9 for CALENDAR in zone 0 offset 0x00001000 entry size = ..." on the log.
void postCreated(unsigned long id, Zone0UserInfo const& entry, unsigned long version) {
    std::ostringstream text;
    text << "Z0IT: creating entry " << id << " for ";
    // The signature is a fixed-width field that may be padded with zeros; they are left out so
    // that none reaches the log text.
    for (char c : entry.userSignature) {
        if (c != 0) {
            text << c;
        }
    }
    text << " in zone " << uint32_t(entry.zone) << " offset " << HexPrint(uint32_t(entry.startOffset))
         << " entry size = " << HexPrint(uint32_t(entry.length)) << " version " << version;
    SystemContext::postEvent(text.str());
}

}  // namespace

void Z0ITDiags(std::ostream& out) {
    out << "These are the diags for the Zone0InfoTable" << std::endl;
    out << *Zone0InfoTable::GetInstance();
}

DiagnosticHandler Z0ITDiagnosticHandler(Z0ITDiags, 50);

// Never destroyed: tasks may use it until the process ends.
Zone0InfoTable* Zone0InfoTable::GetInstance() {
    // Initialisation of a local static runs once even when several tasks make the first call
    // together.
    static Zone0InfoTable* const instance = new Zone0InfoTable;
    return instance;
}

Zone0InfoTable::Zone0InfoTable() = default;

StatusCode Zone0InfoTable::Initialize() {
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::LoadDiskPack() {
    return LoadDiskPack(false);
}

StatusCode Zone0InfoTable::LoadDiskPack(bool readOnly) {
    J2Manager::GetInstance()->addCommitHook(&Zone0InfoTable::commitEnded);
    // Transaction 0 stands for "no change awaiting its commit", so mBefore is not used until
    // keepBefore fills it.
    mPendingTransaction.store(0);
    StatusCode status = loadZ0IT(readOnly);
    // ReadOnlyMode is no failure here: loadZ0IT answers it after filling the image, so the
    // directory is still validated.
    if (status != StatusCode::Success && status != StatusCode::ReadOnlyMode) {
        return status;
    }
    mTableValid = true;
    status = validate();
    if (status == StatusCode::BadMetadataCRC) {
        return status;
    }
    // A block without the signature is taken as a directory not made yet. A read-only load may not
    // make one, so it declares the table invalid instead.
    if (status == StatusCode::BadSignature) {
        if (readOnly) {
            mTableValid = false;
        } else if (StatusCode const written = initializeDiskPack(); written != StatusCode::Success) {
            // Still unsigned on the disk, so the next load makes it afresh.
            ZONE_ERROR_TRACE("Z0IT: new directory not written, status=%s\n", written.Dump().c_str());
        }
    }
    // ReadOnlyMode comes out only for an unsigned block under a read-only load; a signed directory
    // loaded read-only answers Success.
    return mTableValid ? StatusCode::Success : StatusCode::ReadOnlyMode;
}

StatusCode Zone0InfoTable::UnloadDiskPack() {
    mTableValid = false;
    mPendingTransaction.store(0);
    mImage = Image{};
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::loadZ0IT(bool readOnly) {
    uint8_t block[kBlockBytes];
    StatusCode status;
    {
        // The read has its own transaction, ended by this scope, so its locks are gone before
        // markZoneZero starts transactions of its own.
        IOTracker iot(IOTracker::ReadOnly);
        status = cache()->ReadThroughCache(block, kBlockSectors, 0, 0, iot);
        (void)iot.commit();  // a read-only transaction: the commit only releases its locks
    }
    if (status != StatusCode::Success) {
        return status;
    }
    std::memcpy(&mImage, block, kImageBytes);
    // The image is already filled at this point; the upgrade and the zone marks are skipped
    // because a read-only load must not change the pack.
    if (readOnly) {
        return StatusCode::ReadOnlyMode;
    }
    if (mImage.version == 2) {
        upgradeFromVersion2();
    }
    markZoneZero();
    return StatusCode::Success;
}

// Version 3 added entries 9 to 19; a stored CRC of 0 writes the result back (validate).
void Zone0InfoTable::upgradeFromVersion2() {
    std::ostringstream text;
    text << "Z0IT: upgrade Z0IT from v" << 2 << " to v" << 3;
    SystemContext::postEvent(text.str());
    // Entries 0 to 8 are kept as read. The bytes at slots 9 to 19 meant nothing in version 2, so
    // they are replaced by free entries rather than taken for areas in use.
    for (unsigned long id = kFirstVersion3Entry; id < kEntries; ++id) {
        makeFree(mImage.entries[id]);
    }
    mImage.version = kVersion;
    mImage.size = kImageBytes;
    mImage.numEntries = kEntries;
}

// Zone 0 holds metadata on mirrors only, and its regions name the directory as their owner.
void Zone0InfoTable::markZoneZero() {
    ZoneManager* const zones = ZoneManager::GetInstance();
    ZoneTable::ZoneTableEntry entry;
    unsigned long zone = 0;
    StatusCode found;
    {
        // Looks at the zone in a transaction of its own, and ends it before the read-write one
        // begins, so the setters below are not called with this task still holding the table lock.
        IOTracker look(IOTracker::ReadOnly);
        {
            ExtendingLockObject::SharedLockInstance held(&zones->TableLock(), look);
            found = zones->LookupZoneHeld(zone, entry);
        }
        (void)look.commit();  // a read-only transaction: the commit only releases its locks
    }
    IOTracker iot(IOTracker::ReadWrite);
    if (found == StatusCode::Success) {
        // Each mark is set only when absent, so a load of a zone that has both adds no change for
        // them to the transaction.
        if (!entry.HasState(ZoneTable::ZoneTableEntry::MirrorOnly)) {
            zones->SetMirrorOnly(zone, iot, true);
            SystemContext::postEvent("Z0IT: upgrade zone 0 to MirrorOnly/Metadata");
        }
        if (!entry.HasState(ZoneTable::ZoneTableEntry::Metadata)) {
            zones->SetMetadata(zone, iot, true);
            SystemContext::postEvent("Z0IT: upgrade zone 0 to MirrorOnly/Metadata");
        }
        RecoveryBlock::_ZISRecovery::_ZoneOwnership owner{};
        owner.kind = RecoveryBlock::_ZISRecovery::_ZoneOwnership::Z0IT;
        owner.index = 0;
        if (StatusCode const owned = zones->SetZoneOwnership(0, owner, iot); owned != StatusCode::Success) {
            ZONE_ERROR_TRACE("Z0IT: zone 0 ownership not set, status=%s\n", owned.Dump().c_str());
        }
    }
    // A zone already marked, on a pack without recovery blocks, journals nothing. A mark not
    // committed is made again at the next load.
    if (StatusCode const committed = iot.commitIfDirty(); committed != StatusCode::Success) {
        ZONE_ERROR_TRACE("Z0IT: zone 0 marks not committed, status=%s\n", committed.Dump().c_str());
    }
}

// The signature comes first, since without it the size and CRC fields mean nothing. A stored CRC
// of 0 means "not sealed yet": the directory is accepted and written back with a real CRC.
// Otherwise the stored CRC must match.
StatusCode Zone0InfoTable::validate() {
    if (std::memcmp(mImage.signature, kSignature, sizeof kSignature) != 0) {
        return StatusCode::BadSignature;
    }
    if (mImage.CRC == 0) {
        mImage.size = kImageBytes;
        // A directory not written back keeps its stored CRC of 0 and is written at the next load.
        if (StatusCode const written = writeZ0ITCommitted(); written != StatusCode::Success) {
            ZONE_ERROR_TRACE("Z0IT: directory not written back, status=%s\n", written.Dump().c_str());
        }
        return StatusCode::Success;
    }
    // Can be computed before the size is checked, because computeCRC limits the length itself.
    uint32_t const actual = computeCRC();
    // The CRC covers the 504-byte directory at most: a larger size is no directory of ours.
    if (mImage.size > kImageBytes || actual != mImage.CRC) {
        dbgPrintf("..Zone0InfoTable", "Z0IT: Bad checksum, actual 0x%08lx stored 0x%08lx\n",
                  static_cast<unsigned long>(actual), static_cast<unsigned long>(uint32_t(mImage.CRC)));
        return StatusCode::BadMetadataCRC;
    }
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::initializeDiskPack() {
    mImage = Image{};
    std::memcpy(mImage.signature, kSignature, sizeof kSignature);
    mImage.size = kImageBytes;
    mImage.CRC = 0;
    mImage.version = kVersion;
    mImage.numEntries = kEntries;
    // Zeroed entries are not enough: a free slot also carries the erased version.
    for (Zone0UserInfo& entry : mImage.entries) {
        makeFree(entry);
    }
    return writeZ0ITCommitted();
}

// Over min(size, 504) bytes with the CRC field 0.
uint32_t Zone0InfoTable::computeCRC() const {
    // Works on a copy so that the stored CRC survives for the comparison. The field must be 0
    // during the computation, as it is in writeZ0IT, or the two results would never agree. A
    // damaged size of 4096 still covers just 504 bytes, and validate then rejects it by its size.
    Image copy = mImage;
    copy.CRC = 0;
    return GetCRC(&copy, std::min<uint32_t>(mImage.size, kImageBytes));
}

// Runs change with mLock held exclusively, so change must not itself write the directory. It runs
// even if the range could not be locked: the image in memory then has the change, the disk does
// not, and the caller gets the failure code. With undoable, the image is saved before change
// touches it.
template <class Change>
StatusCode Zone0InfoTable::writeZ0IT(IOTracker& iot, bool undoable, Change change) {
    ZoneMetaDataTracker* const zmdt = cache();
    // The range first: a transaction holding it until its commit may write the directory again
    // meanwhile, which it could not while this task held "lZone0Lock" waiting for the range.
    CacheTrackerObject* cto = nullptr;
    // No read is needed, as the whole block is overwritten below.
    StatusCode status = zmdt->LockAndLookupRangeNoRead(0, 0, kBlockSectors, cto, iot, 0);
    mLock.LockExclusive();
    if (undoable) {
        keepBefore(iot);
    }
    change();
    if (status == StatusCode::Success) {
        // The CRC field lies within the bytes covered, so it is cleared before the sum is taken.
        mImage.CRC = 0;
        mImage.CRC = GetCRC(&mImage, std::min<uint32_t>(mImage.size, kImageBytes));
        // Starts as zeros, so the bytes behind the image are written as zeros and not as stack
        // contents.
        uint8_t block[kBlockBytes] = {};
        std::memcpy(block, &mImage, kImageBytes);
        DataBuffer flat{kBlockBytes, block};
        (void)cto->mWindow.Write(flat);  // the range is the block's size
    }
    mLock.LockRelease();
    if (status != StatusCode::Success) {
        return status;
    }
    // From here the data comes from the cache window, so mLock is no longer needed. The range is
    // unlocked whether or not the write succeeded.
    status = zmdt->WriteRange(*cto, iot);
    zmdt->UnlockRange(*cto);
    return status;
}

StatusCode Zone0InfoTable::writeZ0IT(IOTracker& iot) {
    return writeZ0IT(iot, false, [] {});
}

// Called with mLock held. Only the first change of a transaction saves the image: if one
// transaction creates an entry and then updates its version, the copy predates both, and a refused
// commit takes both back.
void Zone0InfoTable::keepBefore(IOTracker& iot) {
    if (mPendingTransaction.load() != iot.getID()) {
        mBefore = mImage;
        mPendingTransaction.store(iot.getID());
    }
}

// The hook is also called for transactions that never touched the directory; the first test turns
// them away without taking mLock. The test is repeated under the lock because another task may
// have changed the pending transaction in between.
void Zone0InfoTable::commitEnded(IOTracker& iot, bool refused) {
    Zone0InfoTable* const table = GetInstance();
    if (table->mPendingTransaction.load() != iot.getID()) {
        return;
    }
    LockObject::ExclusiveLockInstance hold(&table->mLock);
    if (table->mPendingTransaction.load() != iot.getID()) {
        return;
    }
    if (refused) {
        ZONE_ERROR_TRACE("Z0IT: commit of transaction 0x%x refused: the directory is taken back\n",
                         unsigned(iot.getID()));
        // Puts back the whole image in memory, not single entries; nothing is written to the disk
        // here.
        table->mImage = table->mBefore;
    }
    table->mPendingTransaction.store(0);
}

StatusCode Zone0InfoTable::writeZ0ITCommitted() {
    IOTracker iot(IOTracker::ReadWrite);
    StatusCode const status = writeZ0IT(iot);
    // The commit is attempted even after a failed write, so the transaction is ended either way.
    return firstFailure(status, iot.commitIfDirty());
}

// Valid ids are 0 to 19. The caller passes its own name so that the assertion report shows which
// operation got the bad id.
Zone0UserInfo& Zone0InfoTable::entry(unsigned long id, char const* function) {
    if (id >= kEntries) {
        reportBinaryAssertion(__FILE__, __LINE__, function, "id", id, "asserted to be ", "<", "MAX_ENTRIES",
                              kEntries);
    }
    return mImage.entries[id];
}

Zone0UserInfo* Zone0InfoTable::GetEntry(unsigned long id) {
    // Points into the live image, not a copy: later changes, and a directory taken back after a
    // refused commit, show through it.
    return &entry(id, "GetEntry");
}

// An entry already in use is returned as it stands, whatever version, size or signature was asked
// for. The signature must supply as many bytes as the entry's field holds; no terminator is
// needed.
Zone0UserInfo* Zone0InfoTable::CreateEntry(unsigned long id, unsigned long version, unsigned long size,
                                           unsigned char const* signature, IOTracker& iot) {
    Zone0UserInfo& created = entry(id, "CreateEntry");
    if (created.length != 0) {
        return &created;
    }
    // Tells an entry placed by this call from one found in use under the lock, so the event is
    // posted once, and after mLock is released.
    bool placed = false;
    StatusCode const written = writeZ0IT(iot, true, [&] {
        if (created.length != 0) {
            return;  // another task of the same owner was first
        }
        // After the highest end of the areas in use, so that the area of an erased entry is never
        // handed out again over one placed behind it.
        uint32_t start = kFirstEntryOffset;
        // With areas at 8192 of 512 bytes and at 16384 of 1024, the next starts at 17408; the gap
        // from 8704 stays unused.
        for (Zone0UserInfo const& other : mImage.entries) {
            if (other.length != 0) {
                start = std::max<uint32_t>(start, other.startOffset + other.length);
            }
        }
        // Rounds up to whole sectors: 1000 bytes give 1024, and 1024 stay 1024. A size of 0 gives
        // length 0, which leaves the slot counted as free.
        uint32_t const length = uint32_t((size + kSector - 1) / kSector * kSector);
        uint32_t const zoneSize = SystemDrivePackInfo.mZoneSize;
        // The sum is taken in 64 bits so that it cannot wrap. The area must end below the zone
        // size, not at it; a zone size of 0 skips the check.
        if (zoneSize != 0 && uint64_t(start) + length >= zoneSize) {
            reportBinaryAssertion("Zone0InfoTable", __LINE__, "CreateEntry", "(offset + entrySize)",
                                  uint64_t(start) + length, "asserted to be ", "<",
                                  "(SystemDrivePackInfo.mZoneSize)", zoneSize);
        }
        created.version = uint32_t(version);
        created.startOffset = start;
        created.length = length;
        created.zone = 0;
        std::memcpy(created.userSignature, signature, sizeof created.userSignature);
        placed = true;
    });
    // The entry stands in memory; the directory on the disk has it once a later write succeeds.
    if (written != StatusCode::Success) {
        ZONE_ERROR_TRACE("Z0IT: entry %lu not written, status=%s\n", id, written.Dump().c_str());
    }
    if (placed) {
        postCreated(id, created, version);
    }
    return &created;
}

StatusCode Zone0InfoTable::UpdateVersionNumber(unsigned long id, unsigned long version, IOTracker& iot) {
    Zone0UserInfo& updated = entry(id, "UpdateVersionNumber");
    return writeZ0IT(iot, true, [&] { updated.version = uint32_t(version); });
}

// Frees only the directory slot: the area's contents are not touched, and the other entries keep
// their offsets.
StatusCode Zone0InfoTable::EraseEntry(unsigned long id, IOTracker& iot) {
    Zone0UserInfo& erased = entry(id, "EraseEntry");
    return writeZ0IT(iot, true, [&] { makeFree(erased); });
}

StatusCode Zone0InfoTable::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

void Zone0InfoTable::StatsShow(std::ostream&, bool) const {}

void Zone0InfoTable::ClearStats() {}

void Zone0InfoTable::Dump(std::ostream& out, bool) const {
    out << std::endl
        << "Z0IT: size = " << uint32_t(mImage.size) << " CRC = " << HexPrint(uint32_t(mImage.CRC))
        << " version = " << uint32_t(mImage.version) << " numEntries = " << uint32_t(mImage.numEntries)
        << std::endl
        << std::endl
        << "Entry startOffset    length  version   userSignature" << std::endl
        << "---------------------------------------------------------" << std::endl;
    // The image holds 20 entries whatever a damaged block claims.
    unsigned long const shown = std::min<unsigned long>(mImage.numEntries, kEntries);
    for (unsigned long id = 0; id < shown; ++id) {
        Zone0UserInfo const& e = mImage.entries[id];
        uint64_t tag = 0;
        // Goes from the last byte to the first, so the first character lands in the lowest byte:
        // CALENDAR shows as 0x5241444e454c4143. The cast keeps a character above 0x7f from being
        // sign-extended over the others.
        for (int i = 7; i >= 0; --i) {
            tag = tag << 8 | uint8_t(e.userSignature[i]);
        }
        out << std::dec << std::setfill(' ') << std::setw(5) << id << std::hex << std::setfill('0') << " 0x"
            << std::setw(8) << uint32_t(e.startOffset) << " 0x" << std::setw(8) << uint32_t(e.length) << " 0x"
            << std::setw(8) << uint32_t(e.version) << " 0x" << std::setw(16) << tag << " (";
        // Written by length, since an eight-character signature has no terminator.
        out.write(e.userSignature, sizeof e.userSignature);
        // Base and fill character persist on a stream, so they are put back for whoever prints
        // next.
        out << ")" << std::dec << std::setfill(' ') << std::endl;
    }
    out << std::endl;
}

std::ostream& operator<<(std::ostream& out, Zone0InfoTable const& manager) {
    manager.Dump(out, true);
    return out;
}
