/*
 * Keeps, for each LUN, the LBA ranges that have been deallocated and wait for the scavenger, in
 * memory and as an image in the on-disk store. Each change is made to the list in memory first,
 * then the image is rewritten from it in the caller's transaction, which the caller commits.
 * Additions also wake the scavenger, which takes ranges from the front and removes them once dealt
 * with. The container holds one table per LUN, and its lock is taken before a table's own. The
 * methods that change ranges take no lock themselves, so callers hold the table's lock around
 * them. The "dst" console command lists the tables or edits one by hand.
 */
#include "snoop/DeallocatedSpaceTable.h"

#include <cstdlib>
#include <ostream>
#include <string>

#include "cat/CATManager.h"
#include "services/IOTracker.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/CsTraceLine.h"
#include "snoop/OnDiskMetaStore.h"
#include "snoop/SpaceRange.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"

namespace {

std::string lockName(unsigned long lun) {
    return "eDstLock" + std::to_string(lun);
}

}  // namespace

// ---- DeallocatedSpaceTable

DeallocatedSpaceTable::DeallocatedSpaceTable(unsigned long lun)
    : mLock(lockName(lun).c_str()),
      mLun(uint32_t(lun)),
      mStore(OnDiskStore::GetInstance()),
      mScavenger(ClusterScavenger::GetInstance()) {}

// Loads the table if the store has an entry for this LUN, otherwise creates one. Neither failure
// reaches the caller: it is traced, and after a failed read the table starts empty.
void DeallocatedSpaceTable::Initialise(IOTracker& iot) {
    if (mStore->GetIndex().DstIsInUse(mLun)) {
        ExtendingLockObject::ExclusiveLockInstance hold(&mLock);
        csTraceLine(csTraceVrbmFlow, "DST::Initialise: reading dst from disk on lun ", mLun);
        if (ReadFromStore(mLun, iot) != StatusCode::Success) {
            mRanges = LbaRangesList();
        }
        return;
    }
    // Adding the entry writes to the store, so the transaction becomes read-write here; the read
    // path above leaves its mode alone.
    iot.setReadWrite();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mLock, iot);
    csTraceLine(csTraceVrbmFlow, "DST:Initialise: creating dst at lun ", mLun, " and writing to disk");
    if (StatusCode const status = mStore->AddDst(mLun, iot); status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error adding Dst to disk at lun ", mLun, ": code ", status);
    }
}

// Gate for ranges entering the list, whether from a caller or from the store. An unusable range of
// 0 blocks is refused silently, another one with a trace, which says AddLbaRange whichever method
// called.
bool DeallocatedSpaceTable::insert(LbaRange const& range) {
    if (!spaceRange::IsUsable(range)) {
        if (range.numBlocks != 0) {
            csTraceLine(csTraceAllError, "DST::", "AddLbaRange", " lun ", mLun, " lba ", range.start,
                        " num blocks ", range.numBlocks, " passes the last LBA: not added");
        }
        return false;
    }
    mRanges.insert(range);
    return true;
}

void DeallocatedSpaceTable::AddLbaRange(LbaRange const& range, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "DST::", "AddLbaRange", " lun ", mLun, " lba ", range.start, " num blocks ",
                range.numBlocks);
    // A refused range changes nothing, so it causes neither a store write nor a wake-up.
    if (insert(range)) {
        // A failure leaves the image stale in the store, which the scavenger rewrites before it uses the
        // table.
        (void)WriteToStore(mLun, iot);
        mScavenger->WakeUp();
    }
}

// Inserts the whole batch before a single store write, rather than rewriting the image per range.
// Refused ranges are skipped, and the write and wake-up follow even if none was accepted.
void DeallocatedSpaceTable::AddLbaRanges(std::list<LbaRange> const& ranges, IOTracker& iot) {
    for (LbaRange const& range : ranges) {
        csTraceLine(csTraceVrbmFlow, "DST::", "AddLbaRanges", " lun ", mLun, " lba ", range.start,
                    " num blocks ", range.numBlocks);
        insert(range);
    }
    // A failure leaves the image stale in the store, which the scavenger rewrites before it uses the table.
    (void)WriteToStore(mLun, iot);
    mScavenger->WakeUp();
}

void DeallocatedSpaceTable::Clear(IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "DST::", "Clear", " lun ", mLun);
    mRanges = LbaRangesList();
    // A failure leaves the image stale in the store, which the scavenger rewrites before it uses the table.
    (void)WriteToStore(mLun, iot);
}

// Returns 1 when the list gave something up and 2 when there was nothing to erase.
unsigned int DeallocatedSpaceTable::RemoveLbaRange(LbaRange const& range, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "DST::", "RemoveLbaRange", " lun ", mLun, " lba ", range.start,
                " num blocks ", range.numBlocks);
    if (!mRanges.erase(range)) {
        // The store may still hold a range memory lost in a refused commit: it goes now.
        // A failure leaves the image stale, for the scavenger to rewrite before it uses the table.
        (void)RewriteIfStale(iot);
        return 2;
    }
    // A failure leaves the image stale in the store, which the scavenger rewrites before it uses the table.
    (void)WriteToStore(mLun, iot);
    return 1;
}

// The table must not be empty; scavengeDst checks that under the same lock. The reference points
// into the list, so copy the range before removing anything, as scavengeDst does.
LbaRange& DeallocatedSpaceTable::GetLbaRange() {
    if (mRanges.empty()) {
        reportUnaryAssertion("DeallocatedSpaceTable", __LINE__, "GetLbaRange", "!rangesList.empty()");
    }
    return *mRanges.begin();
}

void DeallocatedSpaceTable::LockExtending(IOTracker& iot) {
    mLock.LockExclusiveExtending(iot);
}

void DeallocatedSpaceTable::LockReleaseExtending() {
    mLock.LockReleaseExtending();
}

// Replaces the LUN's stored image with the list in memory, turning the transaction read-write
// whatever mode it came in. Success means the write was accepted into the transaction, not that it
// is committed.
StatusCode DeallocatedSpaceTable::WriteToStore(unsigned long lun, IOTracker& iot) const {
    iot.setReadWrite();
    std::list<LbaRange> stored;
    for (LbaRange const& range : mRanges) {
        // The store takes a fixed number of records. With a limit of N and N + 3 ranges, the first
        // N are written and the loop stops at the next; once three ranges have gone from memory, a
        // later write stores all the rest. A restart before that reads back only the stored ones.
        if (stored.size() == OnDiskStore::NumRecordsPerLun) {
            csTraceLine(csTraceAllError, "DST of lun ", lun, " holds ", mRanges.size(), " ranges: the first ",
                        OnDiskStore::NumRecordsPerLun, " are stored, the rest is kept in memory only");
            break;
        }
        stored.push_back(range);
    }
    StatusCode const status = mStore->WriteDstToStore(lun, stored, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error writing Dst to disk at lun ", lun, ": code ", status);
    }
    return status;
}

// Writes nothing when the image is current. After a rewrite the caller still has to commit, which
// is why storedAsInMemory asks for staleness again afterwards.
StatusCode DeallocatedSpaceTable::RewriteIfStale(IOTracker& iot) const {
    if (!mStore->DstIsStale(mLun)) {
        return StatusCode::Success;
    }
    csTraceLine(csTraceVrbmFlow, "DST::", "RewriteIfStale", " lun ", mLun, ": the stored image is stale");
    return WriteToStore(mLun, iot);
}

// Adds the stored ranges to what the list already holds. Nothing is inserted unless the whole read
// succeeded.
StatusCode DeallocatedSpaceTable::ReadFromStore(unsigned long lun, IOTracker& iot) {
    std::list<LbaRange> stored;
    StatusCode const status = mStore->ReadDstFromStore(lun, stored, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error reading Dst from disk at lun ", lun, ": code ", status);
        return status;
    }
    for (LbaRange const& range : stored) {
        // An unusable record is dropped without failing the load; it also leaves the store at the
        // next write, since the image is built from memory.
        if (!insert(range)) {
            csTraceLine(csTraceAllError, "DST::", "ReadFromStore", " lun ", lun, " dropping stored lba ",
                        range.start, " num blocks ", range.numBlocks);
        }
    }
    return StatusCode::Success;
}

std::ostream& operator<<(std::ostream& out, DeallocatedSpaceTable const& table) {
    return out << table.mRanges;
}

// ---- DeallocatedSpaceTableContainer

// Never destroyed: tasks may use it until the process ends.
DeallocatedSpaceTableContainer* DeallocatedSpaceTableContainer::GetInstance() {
    static DeallocatedSpaceTableContainer* const instance = new DeallocatedSpaceTableContainer;
    // The command is registered on the first call of GetInstance, together with the container.
    static ConsoleCommand dstCommand("dst", "show all current DSTs", ShowDstCommandHandler);
    return instance;
}

DeallocatedSpaceTableContainer::DeallocatedSpaceTableContainer() : mTables(NumSupportedLuns) {}

// A table already in the slot is destroyed and replaced, hence the exclusive lock: pointers from
// GetDeallocatedSpaceTable hold only while the container is locked.
void DeallocatedSpaceTableContainer::LockAndAddDeallocatedSpaceTable(unsigned long lun, IOTracker& iot) {
    if (lun >= NumSupportedLuns) {
        csTraceLine(csTraceAllError, "DSTC::", "LockAndAddDeallocatedSpaceTable", " lun ", lun,
                    " has no slot");
        return;
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mLock, iot);
    mTables[lun] = std::make_unique<DeallocatedSpaceTable>(lun);
    mTables[lun]->Initialise(iot);
}

bool DeallocatedSpaceTableContainer::HasDeallocatedSpaceTable(unsigned long lun) const {
    // The bounds test must come first, as it guards the index.
    return lun < NumSupportedLuns && mTables[lun] != nullptr;
}

// A LUN without a table counts as empty.
bool DeallocatedSpaceTableContainer::DeallocatedSpaceTableIsEmpty(unsigned long lun) const {
    ExtendingLockObject::SharedLockInstance hold(&mLock);
    return !HasDeallocatedSpaceTable(lun) || mTables[lun]->TableIsEmpty();
}

void DeallocatedSpaceTableContainer::LockExtending(IOTracker& iot) {
    mLock.LockExclusiveExtending(iot);
}

void DeallocatedSpaceTableContainer::LockReleaseExtending() {
    mLock.LockReleaseExtending();
}

void DeallocatedSpaceTableContainer::LockShared() const {
    mLock.LockShared();
}

void DeallocatedSpaceTableContainer::LockRelease() const {
    mLock.LockRelease();
}

DeallocatedSpaceTable* DeallocatedSpaceTableContainer::GetDeallocatedSpaceTable(unsigned long lun) {
    return HasDeallocatedSpaceTable(lun) ? mTables[lun].get() : nullptr;
}

// ---- diagnostics and "dst"

void DisplayDstDiagnostics(std::ostream& out) {
    DeallocatedSpaceTableContainer* const container = DeallocatedSpaceTableContainer::GetInstance();
    // Held for the whole listing so that no table is replaced while it is printed.
    container->LockShared();
    out << "showing DSTs for all active LUNs\n";
    CATManager* const cat = CATManager::GetInstance();
    for (unsigned long lun = 0; lun < cat->GetNumLuns(); ++lun) {
        if (cat->GetCATLookupTable()->HasLunBeenUsed(lun) && container->HasDeallocatedSpaceTable(lun)) {
            out << "Lun " << lun << "\n" << *container->GetDeallocatedSpaceTable(lun);
        }
    }
    out << "done\n";
    container->LockRelease();
}

namespace {

// Base 0 accepts prefixes: "0x10" is 16, "010" is 8 and "10" is 10. Text that is no number gives
// 0.
unsigned long long number(char const* text) {
    return std::strtoull(text, nullptr, 0);
}

// "dst add|rm L S N": the change in a transaction of its own, under the container lock shared.
void changeFromConsole(bool add, char** argv, std::ostream& out) {
    unsigned long const lun = (unsigned long)number(argv[2]);
    LbaRange const range(number(argv[3]), number(argv[4]));
    DeallocatedSpaceTableContainer* const container = DeallocatedSpaceTableContainer::GetInstance();
    container->LockShared();
    DeallocatedSpaceTable* const table = container->GetDeallocatedSpaceTable(lun);
    if (table == nullptr) {
        out << "lun " << lun << " not present\n";
        container->LockRelease();
        return;
    }
    out << (add ? "adding lba range " : "removing lba range ") << range.start << "-" << range.GetLastBlock()
        << (add ? " to lun " : " from lun ") << lun << "\n";
    IOTracker iot(IOTracker::ReadWrite);
    table->LockExtending(iot);
    if (add) {
        table->AddLbaRange(range, iot);
    } else {
        (void)table->RemoveLbaRange(range, iot);  // whether the range was there
    }
    table->LockReleaseExtending();
    if (StatusCode const committed = iot.commitIfDirty(); committed != StatusCode::Success) {
        out << "change not committed: " << committed << "\n";
    }
    // Prints the list in memory, which shows the change even when the commit was refused.
    out << "DST:\n" << *table;
    container->LockRelease();
}

}  // namespace

// Five arguments are the command, the verb and three numbers. An unknown verb or a wrong count
// prints nothing and still returns 0.
int ShowDstCommandHandler(int argc, char** argv, std::ostream& out) {
    std::string const verb = argc > 1 ? argv[1] : "";
    if (argc == 1) {
        DisplayDstDiagnostics(out);
    } else if ((verb == "add" || verb == "rm") && argc == 5) {
        changeFromConsole(verb == "add", argv, out);
    } else if (verb == "help") {
        out << "kov dst shows all current DSTs\n"
            << "kov dst help shows this\n"
            << "kov dst add <lun> <lba> <numblocks>\n"
            << "kov dst rm <lun> <lba> <numblocks>\n";
    }
    return 0;
}
