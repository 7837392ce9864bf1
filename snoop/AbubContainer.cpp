/*
 * Keeps the update bitmaps of the loaded pack in a hash map and matches them with the records of
 * the on-disk store. LoadDiskPack lists the keys the store knows, the three adds strike their key
 * off that list as volumes turn up, and RemoveUnloadedRecords frees what is left, so they have to
 * run in that order. The adds also note what Initialise answered, which decides the flag handling
 * of a version-3 store. A removed bitmap moves to a second map, under its transaction, until
 * LockAndEraseAbub. The console commands reach a bitmap through the same lookups, under the shared
 * container lock.
 */
#include "snoop/AbubContainer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <string>

#include "cat/CATManager.h"
#include "hostfs/PartitionManager.h"
#include "services/IOTracker.h"
#include "snoop/Cabub.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/CsTraceLine.h"
#include "snoop/Ebub.h"
#include "snoop/Fcub.h"
#include "snoop/OnDiskMetaStore.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/StreamFormatGuard.h"

namespace {

// The factor that packs a LUN and a partition into one key: the partition fills the low 16 bits,
// the LUN the bits above.
constexpr unsigned long kPartitionsPerLun = 65536;

// Key 131075 gives LUN 2, as 131075 / 65536 is 2, and partitionOf gives the remainder, partition
// 3.
unsigned long lunOf(unsigned long key) {
    return key / kPartitionsPerLun;
}

unsigned int partitionOf(unsigned long key) {
    return unsigned(key % kPartitionsPerLun);
}

int AbubCommandHandler(int argc, char** argv, std::ostream& out);
int BbubCommandHandler(int argc, char** argv, std::ostream& out);

}  // namespace

// Never destroyed: tasks may use it until the process ends.
AbubContainer* AbubContainer::GetInstance() {
    // Function-local statics are set up once, on the first call, even when several tasks race to
    // it. The handlers call GetInstance again, but only when a command runs.
    static AbubContainer* const instance = new AbubContainer;
    static ConsoleCommand abubCommand("abub", "display current ABUBs", AbubCommandHandler);
    static ConsoleCommand bbubCommand("bbub", "deprecated command", BbubCommandHandler);
    return instance;
}

AbubContainer::AbubContainer() : mStore(OnDiskStore::GetInstance()) {}

unsigned long AbubContainer::MakeLunPartitionHash(unsigned long lun, unsigned int partition) {
    // Without this check two bitmaps could share a key: partition 65536 of LUN 0 would give 65536,
    // which is also partition 0 of LUN 1.
    if (partition >= kPartitionsPerLun) {
        reportBinaryAssertion(__FILE__, __LINE__, "MakeLunPartitionHash", "partitionNum", partition,
                              "asserted to be ", "<", "65536", kPartitionsPerLun);
    }
    return lun * kPartitionsPerLun + partition;
}

void AbubContainer::GetLunandPartitionFromHash(unsigned long key, unsigned long& lun,
                                               unsigned int& partition) {
    lun = lunOf(key);
    partition = partitionOf(key);
}

// ---- pack load and unload

void AbubContainer::clear() {
    // Destroys the bitmaps themselves, since the map owns them; the next line does the same for
    // removed ones whose transaction has not called LockAndEraseAbub.
    mAbubsMap.clear();
    mRemovedMap.clear();
    mUnloadedRecords.clear();
    mLoaded.clear();
    // The mark belongs to one pack: left set, it would make RemoveUnloadedRecords set the flags of
    // every loaded bitmap of the next version-3 pack.
    mCorruptionDetected = false;
}

StatusCode AbubContainer::LoadDiskPack() {
    csTraceLine(csTraceVrbmFlow, "AbubContainer::LDP ");
    clear();
    unsigned long lun = 0;
    unsigned int partition = 0;
    // The loop has no step of its own: GetNextAbub moves the cursor n on and fills in lun and
    // partition, and its false answer ends the walk.
    for (unsigned int n = 0xFFFFFFFF; mStore->GetIndex().GetNextAbub(n, lun, partition);) {
        csTraceLine(csTraceVrbmFlow, "AbubContainer::LDP adding lun ", lun, " partition ", partition,
                    " to unloaded records list");
        mUnloadedRecords.push_back(MakeLunPartitionHash(lun, partition));
    }
    return StatusCode::Success;
}

void AbubContainer::UnloadDiskPack() {
    csTraceLine(csTraceVrbmFlow, "AbubContainer::", "UnloadDiskPack");
    clear();
}

// Works from mLoaded, so bitmaps newly placed in the store during this load are left as Initialise
// made them.
void AbubContainer::setAllLoaded(bool allLuns, unsigned long lun, IOTracker& iot) {
    iot.setReadWrite();
    for (unsigned long key : mLoaded) {
        if (!allLuns && lunOf(key) != lun) {
            continue;
        }
        // RemoveAbub does not edit mLoaded, so a listed key may have no bitmap any more. It is
        // looked up with find, because operator[] would enter a null pointer under the key.
        if (auto it = mAbubsMap.find(key); it != mAbubsMap.end()) {
            // The bitmap's own lock is taken after the container lock, which RemoveUnloadedRecords
            // has asserted, and is extended to the transaction.
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&it->second->Lock(), iot);
            it->second->SetAllFlags(iot);
        }
        csTraceLine(csTraceAllError, "setting all bits in ABUB lun ", lunOf(key), " partition ",
                    partitionOf(key));
    }
}

StatusCode AbubContainer::RemoveUnloadedRecords(IOTracker& iot) {
    mLock.assertHeld(iot);
    csTraceLine(csTraceVrbmFlow, "AbubContainer::", "RemoveUnloadedRecords");
    // The flags are set before the migration. A bitmap placed all set during the load makes every
    // loaded bitmap distrusted; otherwise only LUN 1 can be affected.
    if (mStore->GetIndex().GetVersion() == 3) {
        if (mCorruptionDetected) {
            // The LUN argument is ignored when allLuns is true.
            setAllLoaded(true, 0, iot);
        } else if (!mLoaded.empty() && lunOf(mLoaded.back()) == 1) {
            setAllLoaded(false, 1, iot);
        }
        // A failed migration is traced but does not reach the caller: the result below covers the
        // removals only, and these run either way.
        if (StatusCode const status = mStore->MigrateV3Meta2V4Meta(iot); status != StatusCode::Success) {
            csTraceLine(csTraceAllError, "RemoveUnloadedRecords", " couldnt upgrade ODS to v4, status ",
                        status);
        }
    }
    StatusCode result = StatusCode::Success;
    for (unsigned long key : mUnloadedRecords) {
        iot.setReadWrite();
        csTraceLine(csTraceVrbmFlow, "AbubContainer::", "RemoveUnloadedRecords", " removing Abub for lun ",
                    lunOf(key), " partition ", partitionOf(key));
        StatusCode const status = mStore->RemoveAbub(lunOf(key), partitionOf(key), iot);
        // Keeps the first failure and goes on, so one record that cannot be removed does not hold
        // back the rest.
        if (status != StatusCode::Success && result == StatusCode::Success) {
            result = status;
        }
    }
    // Emptied after failures too, so a record whose removal failed is not tried again from this
    // list.
    mUnloadedRecords.clear();
    return result;
}

// ---- adding

bool AbubContainer::claim(char const* function, unsigned long key, unsigned long lun,
                          unsigned int partition) {
    // Checked before anything is changed: the adds assign to mAbubsMap[key], which would destroy a
    // bitmap already there while another task may still refer to it.
    if (mAbubsMap.count(key) != 0) {
        csTraceLine(csTraceAllError,
                    "unexpected CS: trying to add abub to container where we already have one");
        return false;
    }
    csTraceLine(csTraceVrbmFlow, "AbubContainer::", function, " removing lun ", lun, " partition ", partition,
                " from list");
    // Does nothing when the key is not listed, as for a volume that had no record in the store at
    // load time. A key left on the list would have its store area freed by RemoveUnloadedRecords.
    mUnloadedRecords.remove(key);
    return true;
}

int AbubContainer::initialise(Abub& abub, unsigned long key, bool setAll, IOTracker& iot) {
    // Three outcomes are folded into the add's 0 or 1. Only kLoaded gives 0; the default case
    // answers 1 like a new placement, but leaves both the corruption mark and mLoaded alone.
    switch (abub.Initialise(setAll, iot)) {
        case Abub::kPlacedAllSet:
            mCorruptionDetected = true;
            return 1;
        case Abub::kLoaded:
            // Appended in load order, which matters because RemoveUnloadedRecords judges by the
            // last entry.
            mLoaded.push_back(key);
            return 0;
        default:
            return 1;
    }
}

int AbubContainer::AddBbub(unsigned long lun, unsigned int partition, LbaRangesList const& ranges,
                           bool setAll, IOTracker& iot) {
    mLock.assertHeld(iot);
    unsigned long const key = MakeLunPartitionHash(lun, partition);
    if (!claim("AddBbub", key, lun, partition)) {
        return 0;
    }
    // The map holds base pointers, while the mapping update is called on the derived type. The
    // cast is valid because the object was made as a Bbub in this same expression.
    auto& abub = static_cast<Bbub&>(*(mAbubsMap[key] = std::make_unique<Bbub>(lun, partition)));
    {
        // The ranges go in before Initialise, under a hold that ends with this block, so the
        // bitmap knows its map when it is bound to the store.
        Abub::FreshLock hold(abub);
        (void)abub.UpdateBlock2BitMapping(ranges, iot);  // the kind of size change, not a status
    }
    return initialise(abub, key, setAll, iot);
}

int AbubContainer::AddFcub(unsigned long lun, unsigned int partition, LbaRangesList const& ranges,
                           unsigned long clusterSize, bool setAll, IOTracker& iot) {
    mLock.assertHeld(iot);
    unsigned long const key = MakeLunPartitionHash(lun, partition);
    if (!claim("AddFcub", key, lun, partition)) {
        return 0;
    }
    // Same steps as AddBbub, but the cluster size goes to the constructor and so is known before
    // the ranges are.
    auto& abub = static_cast<Fcub&>(*(mAbubsMap[key] = std::make_unique<Fcub>(lun, partition, clusterSize)));
    {
        Abub::FreshLock hold(abub);
        (void)abub.UpdateBlock2BitMapping(ranges, iot);  // the kind of size change, not a status
    }
    return initialise(abub, key, setAll, iot);
}

int AbubContainer::AddEbub(unsigned long lun, unsigned int partition, unsigned long numBitmapSectors,
                           bool setAll, IOTracker& iot) {
    mLock.assertHeld(iot);
    unsigned long const key = MakeLunPartitionHash(lun, partition);
    if (!claim("AddEbub", key, lun, partition)) {
        return 0;
    }
    auto& abub = static_cast<Ebub&>(*(mAbubsMap[key] = std::make_unique<Ebub>(lun, partition)));
    {
        Abub::FreshLock hold(abub);
        // This kind is sized by a sector count instead of LBA ranges; as in the other adds, that
        // comes before Initialise.
        abub.Update(numBitmapSectors, iot);
    }
    return initialise(abub, key, setAll, iot);
}

// ---- removing and renumbering

void AbubContainer::RemoveAbub(unsigned long lun, unsigned int partition, IOTracker& iot) {
    mLock.assertHeld(iot);
    auto it = mAbubsMap.find(MakeLunPartitionHash(lun, partition));
    if (it == mAbubsMap.end()) {
        return;
    }
    // The area is freed while the map still owns the bitmap, because the next line moves the
    // pointer out and leaves it->second null.
    freeArea(lun, *it->second, iot);
    // Filed under the address of the transaction, so LockAndEraseAbub has to be given the same
    // IOTracker object, not an equal one. One transaction may remove several bitmaps.
    mRemovedMap[&iot].push_back(std::move(it->second));
    mAbubsMap.erase(it);
}

void AbubContainer::freeArea(unsigned long lun, Abub& abub, IOTracker& iot) {
    mLock.assertHeld(iot);
    // The store knows the bitmap by its own partition number (a failed remap kept the old one).
    if (abub.GetLocation() != Abub::kNoLocation && mStore->GetIndex().AbubIsInUse(lun, abub.GetPartition())) {
        iot.setReadWrite();
        // The index change stands in memory; a failed write leaves the index stale, written whole next time.
        (void)mStore->RemoveAbub(lun, abub.GetPartition(), abub.GetLocation(),
                                 abub.GetCapacityOfMapInBlocks(), iot);
        // Comes last, as the store call above still needs the location and capacity. Afterwards
        // the bitmap, which lives on until LockAndEraseAbub, no longer claims an area that may go
        // to another.
        abub.ForgetArea();
    }
}

void AbubContainer::LockAndEraseAbub(IOTracker const& iot) {
    // Erasing destroys the bitmaps filed under this transaction; one that removed none has no
    // entry, and nothing happens.
    ExtendingLockObject::ExclusiveLockInstance hold(&mLock);
    mRemovedMap.erase(&iot);
}

void AbubContainer::RemapAbub(unsigned long lun, unsigned int oldPartition, unsigned int newPartition,
                              IOTracker& iot) {
    mLock.assertHeld(iot);
    unsigned long const oldKey = MakeLunPartitionHash(lun, oldPartition);
    unsigned long const newKey = MakeLunPartitionHash(lun, newPartition);
    auto it = mAbubsMap.find(oldKey);
    // Equal keys have to leave here: otherwise the removal below would take out the very bitmap
    // that is being renumbered.
    if (it == mAbubsMap.end() || oldKey == newKey) {
        return;
    }
    // A bitmap under the new number would be lost, its store record left behind: it goes first.
    RemoveAbub(lun, newPartition, iot);
    // The iterator is still valid although RemoveAbub may have erased another entry, since an
    // unordered_map erase invalidates only iterators to the erased element.
    std::unique_ptr<Abub> abub = std::move(it->second);
    mAbubsMap.erase(it);
    abub->Remap(newPartition, iot);
    // Entered only after the old entry is gone. An insertion may rehash the map, so no iterator
    // from before it should be used after this line.
    mAbubsMap[newKey] = std::move(abub);
}

// ---- lookups and locks

Abub* AbubContainer::GetAbub(unsigned long lun, unsigned int partition) {
    auto it = mAbubsMap.find(MakeLunPartitionHash(lun, partition));
    if (it == mAbubsMap.end()) {
        reportUnaryAssertion(__FILE__, __LINE__, "GetAbub",
                             "abubsMap.find( MakeLunPartitionHash(lun,partitionNum) ) != abubsMap.end()");
    }
    return it->second.get();
}

bool AbubContainer::HasAbub(unsigned long lun, unsigned int partition) const {
    ExtendingLockObject::SharedLockInstance hold(&mLock);
    return HasAbubNoLock(lun, partition);
}

bool AbubContainer::HasAbubNoLock(unsigned long lun, unsigned int partition) const {
    // The range test comes first because MakeLunPartitionHash treats a partition of 65536 or more
    // as fatal; here such a number simply answers false, which suits numbers typed at the console.
    return partition < kPartitionsPerLun && mAbubsMap.count(MakeLunPartitionHash(lun, partition)) != 0;
}

void AbubContainer::LockExtending(IOTracker& iot) {
    mLock.LockExclusiveExtending(iot);
}

void AbubContainer::LockReleaseExtending() {
    mLock.LockReleaseExtending();
}

void AbubContainer::LockShared() const {
    mLock.LockShared();
}

void AbubContainer::LockRelease() const {
    mLock.LockRelease();
}

// ---- diagnostics and the console

// Looked up under the container lock held for the bitmap's dump, so a bitmap removed meanwhile is
// simply not shown; the bitmap's lock shared keeps a console change out of the dump.
void DisplayAbubDiagnostics(std::ostream& out) {
    StreamFormatGuard keep(out);
    out << std::dec << "showing all current ABUBs\n";
    AbubContainer* const container = AbubContainer::GetInstance();
    PartitionManager const& partitions = PartitionManager::GetInstance();
    unsigned long const luns = CATManager::GetInstance()->GetNumLuns();
    for (unsigned long lun = 0; lun < luns; ++lun) {
        unsigned const count = partitions.GetNumPartitions(lun);
        for (unsigned int partition = 0; partition < count; ++partition) {
            // Taken and released once per partition, so tasks waiting to change bitmaps can get in
            // between two dumps. The list is therefore not a snapshot of one moment.
            container->LockShared();
            if (container->HasAbubNoLock(lun, partition)) {
                out << "Lun " << lun << " partition " << partition << "\n";
                Abub const& abub = *container->GetAbub(lun, partition);
                // Released at the end of the if block, before the container lock, which keeps the
                // order of the two locks.
                ExtendingLockObject::SharedLockInstance look(&abub.Lock());
                abub.Dump(out);
            }
            container->LockRelease();
        }
    }
    out << "done\n";
}

namespace {

// The console's numbers as a 32-bit strtol with base 0 reads them (saturating at its range).
long number(char const* text) {
    // Base 0 takes hexadecimal and octal too: "0x10" gives 16 and "010" gives 8. Text without
    // digits gives 0, and 99999999999 is cut to 2147483647.
    long long const value = std::strtoll(text, nullptr, 0);
    return long(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The bitmap of the console's LUN and partition under the container lock shared, with a read-write
// transaction of its own committed before the lock is released; nothing when it has no bitmap.
template <class Change>
void changeFromConsole(long lun, long partition, std::ostream& out, Change&& change) {
    AbubContainer* const container = AbubContainer::GetInstance();
    container->LockShared();
    // The sign is tested before the casts, as -1 would otherwise turn into a huge LUN or partition
    // number.
    if (lun >= 0 && partition >= 0 && container->HasAbubNoLock((unsigned long)lun, unsigned(partition))) {
        IOTracker iot(IOTracker::ReadWrite);
        change(*container->GetAbub((unsigned long)lun, unsigned(partition)), iot);
        // A failed commit is only reported on the console; the change made to the bitmap in memory
        // is not undone here.
        if (StatusCode const committed = iot.commitIfDirty(); committed != StatusCode::Success) {
            out << "change not committed: " << committed << "\n";
        }
    }
    container->LockRelease();
}

void setBit(long lun, long partition, long bit, std::ostream& out) {
    out << "setting bit " << bit << " in abub for lun " << lun << " partition " << partition << "\n";
    changeFromConsole(lun, partition, out, [&](Abub& abub, IOTracker& iot) {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&abub.Lock(), iot);
        // With 100 bits the last one accepted is 99. The sign test comes first, since the cast
        // would make a negative offset large.
        if (bit < 0 || (unsigned long)bit >= abub.GetNumBits()) {
            out << "bit " << bit << " is past the " << abub.GetNumBits() << " bits of the abub: not set\n";
            return;
        }
        (void)abub.SetFlag(unsigned(bit));  // whether it was set already
        // A failed write leaves the map stale in the store, written whole at its next write; one
        // without a store area keeps its flags in memory only.
        (void)abub.WriteToDisk(unsigned(bit), 1, iot);
        ClusterScavenger::GetInstance()->WakeUp();
    });
}

// argv[0] is the command itself, so an option with three numbers has argc 5 and one with two has
// argc 4. Bad syntax prints the usage and returns 0 as well.
int AbubCommandHandler(int argc, char** argv, std::ostream& out) {
    StreamFormatGuard keep(out);
    out << std::dec;
    std::string const option = argc > 1 ? argv[1] : "";
    if (argc == 1) {
        DisplayAbubDiagnostics(out);
    } else if (argc == 5 && option == "setbit") {
        setBit(number(argv[2]), number(argv[3]), number(argv[4]), out);
    } else if (argc == 4 && option == "clearbits") {
        long const lun = number(argv[2]);
        long const partition = number(argv[3]);
        out << "clearing all the bits in the abub of lun " << lun << " partition " << partition << "\n";
        changeFromConsole(lun, partition, out, [](Abub& abub, IOTracker& iot) { abub.ClearAllFlags(iot); });
    } else if (argc == 4 && option == "setbits") {
        long const lun = number(argv[2]);
        long const partition = number(argv[3]);
        out << "setting all the bits in the abub of lun " << lun << " partition " << partition << "\n";
        // Under the bitmap's lock too: the scavenger copies the counts under the container's shared
        // hold and the bitmap's.
        changeFromConsole(lun, partition, out, [](Abub& abub, IOTracker& iot) {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&abub.Lock(), iot);
            abub.SetAllFlags(iot);
        });
    } else {
        out << "unsupported syntax, only supported options are \"setbit\" and \"clearbits\"\n"
            << "setbit takes 3 further numeric args: a LUN, a partition, and a bit offset\n"
            << "clearbits takes 2 further numeric args: a LUN and a partition\n";
    }
    return 0;
}

int BbubCommandHandler(int, char**, std::ostream& out) {
    out << "this command is deprecated, use 'kov abub' instead\n";
    return 0;
}

}  // namespace
