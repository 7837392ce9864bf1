// The cold start: with no pack loaded, the DIS records of every present disk are read, one pack is
// chosen from them (or a new one made over blank disks, or over all disks at a clear-disk request),
// proved loadable, committed to, given the remaining usable disks as new members and written to
// every member; the system manager's second stage then loads the rest, and diskPackLoadStatus ends
// the load. Everything before the commit point writes nothing to a disk, except the fresh region
// metadata of the disks a new pack takes over.
#include <cstring>
#include <ios>
#include <memory>
#include <ostream>
#include <sstream>
#include <utility>

#include "disk/DiskHooks.h"
#include "disk/DiskManager.h"
#include "diskpack/DiskPackColdStart.h"
#include "diskpack/DiskPackManager.h"
#include "diskpack/DiskRegions.h"
#include "diskpack/DpmInternal.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DrivePackInfo.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

namespace {

// The same event prefix serves several messages below, so a changed text here changes all of them
// together.
constexpr char kColdStart[] = "DPM::doColdStart: ";
constexpr char kChoose[] = "DPM::chooseCandidatePack: ";
// seatMember writes this into a member's expunge reason, where an earlier expunge may have left
// its own text.
constexpr char kNotExpunged[] = "NOT EXPUNGED";
// understandLayout accepts these in addition to DIS::kCurrentLayout: a pack at layout 6 or 13 can
// load, one at 5 is refused unless 5 is the current layout. markLoaded raises an accepted older
// layout to the current one once the load has succeeded.
constexpr uint32_t kAcceptedOlderLayouts[] = {6, 7, 8, 9, 10, 11, 12, 13};

using Container = DIS::LogicalDiskContainer;
using ExclusiveHold = ExtendingLockObject::ExclusiveLockInstance;

// A pack id as its two words in hexadecimal, one after the other.
std::string idText(DiskPackId const& id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

// The id gets a stream of its own in idText, so std::hex here affects the generation alone.
// Generation 26 is printed as "/1a", without the "0x" that releaseLoser puts before it.
std::string idAndGeneration(DIS const& dis) {
    std::ostringstream text;
    text << idText(dis.globalDis.packId) << "/" << std::hex << uint32_t(dis.globalDis.generation);
    return text.str();
}

// Compares the id and not the generation, so two records of one pack from different times still
// match. Callers that need the same state of the pack compare the generation as well.
bool samePack(DIS const& a, DIS const& b) {
    return a.globalDis.packId == b.globalDis.packId;
}

// Four bytes of a serial-number string from `from`, as one little-endian word (missing bytes 0).
uint32_t serialWord(DiskIdentifier const* identity, size_t from) {
    // Starting from zeros makes a missing identity or a short serial number give a defined word.
    // For "AB12CD", from 0 yields 0x32314241 and from 4 yields 0x00004443.
    uint8_t bytes[4] = {};
    if (identity != nullptr) {
        char const* const serial = identity->GetSerialNumString();
        // The cap at from + 4 keeps the index below at 3 or less. A string that ends before `from`
        // gives a length no greater than `from`, so the loop does not run and the word is 0.
        size_t const length = strnlen(serial, from + 4);
        for (size_t i = from; i < length; ++i) {
            bytes[i - from] = uint8_t(serial[i]);
        }
    }
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

std::string dpm::sizeText(unsigned short slot) {
    uint64_t const sectors = DiskManager::GetInstance()->GetDriveCapacity(slot);
    std::ostringstream text;
    SizeDumper(uint64_t(uint32_t(sectors)) * DIS::kSectorBytes).dump(text, 2);
    return text.str();
}

// Returns an empty string for a slot without an identity, so an event about such a disk still goes
// out and simply ends after "WWN=>".
std::string dpm::identityText(unsigned short slot) {
    std::ostringstream text;
    if (DiskIdentifier const* const identity = DiskManager::GetInstance()->GetDiskWWN(slot)) {
        text << *identity;
    }
    return text.str();
}

// ---- The pack's forms ----

void DiskPackManager::doColdStart(bool clearDisk) {
    mColdStart->doColdStart(clearDisk);
}

void DiskPackManager::diskPackLoadStatus(StatusCode status) {
    mColdStart->diskPackLoadStatus(status);
}

DiskPackColdStart::SlotMap DiskPackColdStart::presentDisks() {
    // The map holds pointers to the identities, not copies of them, so it is meant for use during
    // one sequence and not for keeping.
    SlotMap slots;
    for (auto const& [slot, identity] : DiskManager::GetInstance()->GetDiskWWNMap()) {
        slots.emplace(slot, identity);
    }
    return slots;
}

// ---- The sequence ----

void DiskPackColdStart::doColdStart(bool clearDisk) {
    dpmTraceVrbmFlow << ">>>> DPM::doColdStart: "
                     << "clearDisk is " << dpm::truth(clearDisk) << std::endl;
    // A load that failed after the commit point sets this mark in diskPackLoadStatus. It is tested
    // before the lock is taken, so this return has nothing to release.
    if (mLoad.lockedOut) {
        printLockOutBanner();
        return;
    }
    mHotPlugLock.LockExclusive();
    // Tested under the hot plug lock, so two callers cannot both find the pack idle and start.
    // From here on the lock is released by hand, and every return has to do so.
    if (mLoad.loaded || mLoad.loading) {
        dpm::postEvent(std::string(kColdStart) + "CALLED ON LOADED, OR LOADING, PACK!");
        mHotPlugLock.LockRelease();
        return;
    }
    startLoading();
    SystemContext* const system = SystemContext::GetInstance();
    // One snapshot of the slots serves the cache clearing, the discovery and the new pack's id, so
    // all three work on the same set of disks.
    SlotMap const slots = presentDisks();
    if (DiskLBAMetaDataTracker* const cache = system->diskLBAMetaDataTracker()) {
        for (auto const& entry : slots) {
            cache->ClearSet(entry.first);  // the DIS is read from the disks themselves
        }
    }
    system->bootCheckpoint("DLBAT flushed", false);

    // Discovery appends to the record list and pushes onto the available list without emptying
    // them, so nodes left from an earlier run would be taken for disks found now.
    emptyLists();
    discoverAllDisRecords(slots, clearDisk);
    system->bootCheckpoint("DIS discovery complete", false);
    // This return also protects the choice that follows: with both lists empty chooseCandidatePack
    // would go on to chooseExistingPack, which takes the first record without testing for null.
    if (disList == nullptr && availableDiskList == nullptr) {
        dpm::postEvent(std::string(kColdStart) + "NO DISKS FOUND DURING PACK DISCOVERY");
        mLoad.notLoadedReason = DiskPackManager::kNoSpecificError;
        mLoad.loading = false;
        mHotPlugLock.LockRelease();
        return;
    }
    bool const newPack = chooseCandidatePack(slots, clearDisk);
    system->bootCheckpoint("Candidate pack chosen for load", false);
    bool updateNeeded = false;
    // The order counts: packViable runs only on a layout that was understood, and it alone can set
    // updateNeeded here. A new pack skips both tests.
    if (!newPack && !(understandLayout() && mMaster.packViable(updateNeeded, mLoad))) {
        refuseLoad();
        mHotPlugLock.LockRelease();
        return;
    }
    if (newPack) {
        // A pack made here has every member present and nothing on its disks for a trial load to
        // read; its start still passes the viability checkpoints, so that it fills the bar.
        system->bootCheckpoint("READ-ONLY load complete", false);
        system->bootCheckpoint("LD critical check complete", false);
    }
    commitToLoad(newPack, updateNeeded);
    // Released before the second stage starts. The loading mark stays set, so a second cold start
    // arriving in the meantime is still turned away by the check at the top.
    mHotPlugLock.LockRelease();
    mPack.checkDisRepair();
    system->LoadDiskPack2();
    dpmTraceVrbmFlow << "<<<< DPM::doColdStart: " << std::endl;
}

void DiskPackColdStart::printLockOutBanner() const {
    char const stars[] =
        " *******************************************"
        "*************************** ";
    coutTrace << stars << std::endl
              << std::endl
              << " DISK PACK LOADING HAS BEEN LOCKED OUT DUE "
              << "TO EARLIER FAILURE" << std::endl
              << "                 REBOOT TO CLEAR "
              << "THIS CONDITION" << std::endl
              << std::endl
              << stars << std::endl;
}

// Runs under the caller's hot plug lock. The lockout mark is left alone and loading is cleared, so
// a later cold start may try again, unlike after a failure past the commit point.
void DiskPackColdStart::refuseLoad() {
    dpm::postEvent(std::string(kColdStart) + "NO LOADABLE DISK PACK FOUND");
    while (availableDiskList != nullptr) {
        AvailableDiskList* const node = availableDiskList;
        availableDiskList = node->next;
        delete node;
    }
    DiskHooks::GetInstance()->PolicyNoLoadablePack();
    mLoad.loading = false;
}

// From the commit point on the candidate in the master DIS is the pack: the journal is loaded for it, the
// disks on the available list join it and the DIS goes to every member when anything changed.
void DiskPackColdStart::commitToLoad(bool newPack, bool updateNeeded) {
    dpm::postEvent(std::string(kColdStart) + "COMMITTING TO LOAD disk pack " + idAndGeneration(mMaster));
    // createAndTakeOver has already made this call for a new pack, because it had to come before
    // the region metadata was laid.
    if (!newPack) {
        SystemContext::GetInstance()->prepForPackLoad();
    }
    for (unsigned short ld = 0; ld < DiskPackManager::kLogicalDisks; ++ld) {
        if (Container const* const container = mMaster.ldTable[ld]) {
            dpm::postEvent("DPM: slot " + std::to_string(container->slot) + " contains LD #" +
                           std::to_string(ld) + " (" + dpm::sizeText(container->slot) + ")" + " WWN=>" +
                           dpm::identityText(container->slot));
        }
    }
    // Marked before the remaining disks join and before the DIS is written, so the mark already
    // stands when the members start to change. diskPackLoadStatus insists on it.
    passCommitPoint();
    // The disks join before the DIS is written, so that a single write carries both the viability
    // check's changes and the new members.
    if (absorbAvailableDisks()) {
        updateNeeded = true;
    }
    if (updateNeeded || newPack) {
        (void)writeEveryMember();  // a copy that failed is marked for repair
    }
}

StatusCode DiskPackColdStart::writeEveryMember() {
    {
        // The inner block ends the exclusive hold before updateDis is called; markLoaded follows
        // the same pattern.
        ExclusiveHold hold(&mMaster.globalDISLock);
        mMaster.flags |= DIS::DIS_UPDATE_GLOBAL;
    }
    return mMaster.updateDis(nullptr, true);
}

// Empties the available list in either case: an accepted container passes to the master DIS, a
// refused one is deleted. The exclusive lock is held over the whole loop. Returns true if at least
// one disk joined, which makes commitToLoad write the DIS.
bool DiskPackColdStart::absorbAvailableDisks() {
    bool absorbed = false;
    ExclusiveHold hold(&mMaster.globalDISLock);
    while (availableDiskList != nullptr) {
        AvailableDiskList* const node = availableDiskList;
        availableDiskList = node->next;
        Container* const container = node->ld;
        // Detaches the container from its node. Without this, deleting the node at the end of the
        // loop would take along a container that the master may now hold.
        node->ld = nullptr;
        unsigned short const slot = container->slot;
        if (mMaster.addLogicalDisk(container, mLoad.loaded) == StatusCode::Success) {
            absorbed = true;
            // Posted after addLogicalDisk, since a disk from the available list has no number in
            // this pack until it has joined.
            dpm::postEvent("DPM::doColdStart: ABSORBING the disk in slot " + std::to_string(slot) + " LD #" +
                           std::to_string(container->ldNumber()) + " (" + dpm::sizeText(slot) + ")" +
                           " WWN=>" + dpm::identityText(slot));
        } else {
            dpm::postEvent("DPM::doColdStart: ABSORBTION OF DISK IN SLOT " + std::to_string(slot) +
                           " FAILED");
            delete container;
        }
        delete node;
    }
    return absorbed;
}

// Ends the load that doColdStart began. The load must be under way, past its commit point and not
// yet marked as loaded; each of these is checked separately, so that the report names the one that
// was broken.
void DiskPackColdStart::diskPackLoadStatus(StatusCode status) {
    dpmTraceVrbmFlow << ">>>> DiskPackManager::diskPackLoadStatus: " << status << std::endl;
    if (mLoad.loaded) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "!mPack.diskPackLoaded");
    }
    if (!mLoad.loading) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "mPack.diskPackLoading");
    }
    if (!mLoad.pastCommitPoint) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "mPack.loadPastCommitPoint");
    }
    if (status == StatusCode::Success) {
        markLoaded();
    } else {
        // Posted before the unload, because the text takes the pack id and generation from the
        // master DIS.
        dpm::postEvent(std::string("DiskPackManager::diskPackLoadStatus: ") +
                       "load failed, clearing down master DIS on " + idAndGeneration(mMaster));
        (void)mPack.UnloadDiskPack();  // undoing a failed load: what cannot be unloaded is traced there
        mLoad.notLoadedReason = DiskPackManager::kMetadataBad;
        // Makes further calls of doColdStart stop at the banner, which tells the operator to
        // reboot.
        mLoad.lockedOut = true;
    }
    dpmTraceVrbmFlow << "<<<< DiskPackManager::diskPackLoadStatus:" << std::endl;
}

// The layout is raised here and not at the commit point, so a pack whose second stage fails does
// not get the current layout number from this load.
void DiskPackColdStart::markLoaded() {
    uint32_t oldLayout = DIS::kCurrentLayout;
    {
        ExclusiveHold hold(&mMaster.globalDISLock);
        mLoad.notLoadedReason = DiskPackManager::kPackLoaded;
        // The old number is kept in a local because the master is overwritten next, while both the
        // decision to write and the event text still need it after the lock is released.
        oldLayout = mMaster.globalDis.layout;
        if (oldLayout != DIS::kCurrentLayout) {
            mMaster.globalDis.layout = DIS::kCurrentLayout;
            mMaster.flags |= DIS::DIS_UPDATE_GLOBAL;
        }
    }
    if (oldLayout != DIS::kCurrentLayout) {
        dpm::postEvent(std::string("DiskPackManager::diskPackLoadStatus: ") + "updating pack layout from " +
                       std::to_string(oldLayout) + " to " + std::to_string(DIS::kCurrentLayout));
        (void)mMaster.updateDis(nullptr, true);  // a copy that failed is marked for repair
    }
    // Setting loaded before clearing loading leaves no step in between where both are false, the
    // state in which doColdStart would begin another load.
    mLoad.loaded = true;
    mLoad.loading = false;
    mPack.checkDisRepair();
    mPack.updateCriticalDiskMap();
}

void DiskPackColdStart::startLoading() {
    mLoad.loading = true;
}

void DiskPackColdStart::passCommitPoint() {
    mLoad.pastCommitPoint = true;
}

// ---- Discovery ----

namespace {

// Unlinks the head and hands it to the caller, or returns null and leaves an empty list as it is.
// The node's own next pointer is not reset, so the new owner must not follow it.
template <class Node>
Node* takeHead(Node*& list) {
    Node* const node = list;
    if (node != nullptr) {
        list = node->next;
    }
    return node;
}

// Each node is unlinked before it is deleted, so the head does not point at freed memory, and it
// ends as null, ready for reuse.
template <class Node>
void deleteAll(Node*& list) {
    while (Node* const node = takeHead(list)) {
        delete node;
    }
}

}  // namespace

DiskPackFound::~DiskPackFound() {
    deleteAll(mRecords);
    deleteAll(mAvailable);
}

DiskPackManager::DISList* DiskPackFound::takeRecord() {
    return takeHead(mRecords);
}

DiskPackManager::AvailableDiskList* DiskPackFound::takeAvailable() {
    return takeHead(mAvailable);
}

void DiskPackColdStart::emptyLists() {
    deleteAll(disList);
    deleteAll(availableDiskList);
}

void DiskPackColdStart::discoverPresent(SlotMap const& slots, DiskPackFound& found) {
    emptyLists();
    discoverAllDisRecords(slots, false);
    // What the caller's object still held is deleted before its pointers are overwritten, so one
    // DiskPackFound can be used for repeated discoveries.
    deleteAll(found.mRecords);
    deleteAll(found.mAvailable);
    found.mRecords = std::exchange(disList, nullptr);
    found.mAvailable = std::exchange(availableDiskList, nullptr);
}

// Sorts each disk into one of three outcomes: refused, available as blank, or filed under its pack
// and generation. Refused disks are reported to the policy hook and appear in neither list.
void DiskPackColdStart::discoverAllDisRecords(SlotMap const& slots, bool clearDisk) {
    dpmTraceVrbmFlow << ">>>> DPM::discoverAllDisRecords: " << std::endl;
    for (auto const& entry : slots) {
        unsigned short const slot = entry.first;
        Container* container = nullptr;
        // The container describes the disk itself and is used below even when no DIS comes back.
        // When there is a DIS, it owns the container, and the unique_ptr frees both on every path
        // that does not release it.
        std::unique_ptr<DIS> found(mPack.discoverDis(slot, &container));
        // The comparison with the whole mask demands that every range is bad; a disk with one
        // readable range left goes on. The test comes before clearDisk is considered, so a clear
        // request does not bring such a disk back.
        if ((container->getFlags() & DIS::DIS_RANGE_BAD_MASK) == DIS::DIS_RANGE_BAD_MASK) {
            dpm::postEvent("DPM::discoverAllDisRecords: all DIS ranges on disk in slot " +
                           std::to_string(slot) + " are bad, refusing! WWN=>" + dpm::identityText(slot));
            DiskHooks::GetInstance()->PolicyDiskFailed(slot);
            // With a DIS present the container goes with it, and deleting it here too would free
            // it twice. Without one nobody else owns it.
            if (found == nullptr) {
                delete container;
            }
            continue;
        }
        if (found == nullptr) {
            availableDiskList = new AvailableDiskList(availableDiskList, container);
            dpm::postEvent("DPM: No DIS on disk in slot " + std::to_string(slot) +
                           " making available for re-use" + " WWN=>" + dpm::identityText(slot));
            continue;
        }
        // A clear request lets expunged disks through, since they are to be taken over anyway;
        // seatMember then wipes the flag and the reason.
        if (container->hasFlags(DIS::DIS_EXPUNGED) && !clearDisk) {
            dpm::postEvent("DPM: Refusing EXPUNGED slot " + std::to_string(slot) + " [" +
                           Container::bounded(container->extension.expungeReason, DIS::kReasonChars) + "] " +
                           "WWN=>" + dpm::identityText(slot));
            DiskHooks::GetInstance()->PolicyDiskFailed(slot);
            continue;
        }
        fileDiscovered(found.release(), container);
    }
    dpmTraceVrbmFlow << "<<<< DPM::discoverAllDisRecords: " << std::endl;
}

// A disk's DIS joins the record of its pack and generation, or becomes a new one at the tail.
void DiskPackColdStart::fileDiscovered(DIS* found, Container* container) {
    // Points at the link to fill, first the list head and then each node's next, so appending to
    // an empty list needs no special case. With slots 0 and 1 at P/5 and slot 2 at P/4, the result
    // is P/5 holding two disks, then P/4 holding one.
    DISList** tail = &disList;
    for (DISList* node = disList; node != nullptr; node = node->next) {
        DIS& record = *node->dis;
        if (samePack(record, *found) && record.globalDis.generation == found->globalDis.generation) {
            unsigned short const ld = container->ldNumber();
            // The container moves to the existing record, so its old entry is emptied first;
            // otherwise deleting `found` below would delete the container as well.
            found->ldTable[ld] = nullptr;
            delete record.ldTable[ld];  // two disks claiming one LD: the later one stands
            record.ldTable[ld] = container;
            // The masks are united, so an LD known to just one of the copies still counts as a
            // member: 0x3 and 0x6 give 0x7.
            record.globalDis.logicalDisks =
                uint32_t(record.globalDis.logicalDisks) | found->globalDis.logicalDisks;
            record.globalDis.criticalDisks =
                uint32_t(record.globalDis.criticalDisks) | found->globalDis.criticalDisks;
            record.flags |= found->flags;
            delete found;
            return;
        }
        tail = &node->next;
    }
    *tail = new DISList(nullptr, found);
}

// ---- The choice ----

bool DiskPackColdStart::chooseCandidatePack(SlotMap const& slots, bool clearDisk) {
    dpmTraceVrbmFlow << ">>>> DPM::chooseCandidatePack: "
                     << "clearDisk is " << dpm::truth(clearDisk) << std::endl;
    bool newPack = false;
    // Blank disks lead to a new pack without being asked. As soon as one disk carries a record, a
    // new pack needs the clear request.
    bool const onlyBlank = disList == nullptr && availableDiskList != nullptr;
    bool const clearing = clearDisk && (disList != nullptr || availableDiskList != nullptr);
    if (onlyBlank || clearing) {
        newPack = createAndTakeOver(slots, clearDisk);
    } else {
        chooseExistingPack();
    }
    // After a take-over the records' tables are already empty and just the shells go. After a pack
    // conflict, records not yet looked at are deleted here with their containers.
    while (disList != nullptr) {
        DISList* const node = disList;
        disList = node->next;
        delete node;
    }
    dpmTraceVrbmFlow << "<<<< DPM::chooseCandiatePack: " << std::endl;
    return newPack;
}

bool DiskPackColdStart::createAndTakeOver(SlotMap const& slots, bool clearDisk) {
    dpm::postEvent(std::string(kChoose) + "CREATING A NEW DISK PACK, cleardisk is " +
                   (clearDisk ? "true" : "false"));
    // The master must carry the new pack's id before the journal is prepared, and both must be
    // done before takeOver lays region metadata.
    installNewPack(slots);
    SystemContext::GetInstance()->prepForPackLoad();
    bool newPack = false;
    unsigned short nextLd = 0;
    for (DISList* node = disList; node != nullptr; node = node->next) {
        // Walks the disks of all records, whatever pack they came from, and numbers them anew from
        // 0. Taking the entry by reference allows it to be emptied, which leaves the container
        // with a single owner.
        for (Container*& held : node->dis->ldTable) {
            if (held == nullptr) {
                continue;
            }
            Container* const container = held;
            held = nullptr;
            if (takeOver(container, nextLd)) {
                // Advances on success alone, so a disk that fails leaves no gap: if the second of
                // three fails, the third becomes LD 1.
                ++nextLd;
                newPack = true;
            }
        }
    }
    // Blank disks alone also count as a new pack, although none is seated yet;
    // absorbAvailableDisks adds them after the commit point.
    return newPack || availableDiskList != nullptr;
}

void DiskPackColdStart::installNewPack(SlotMap const& slots) {
    std::unique_ptr<DIS> const created(createNewDiskPack(slots));
    ExclusiveHold hold(&mMaster.globalDISLock);
    mMaster.clear();
    mMaster.globalDis = created->globalDis;
}

void DiskPackColdStart::seatMember(Container* container, unsigned short ld) {
    ExclusiveHold hold(&mMaster.globalDISLock);
    mMaster.ldTable[ld] = container;
    // Bit `ld` marks the membership and must agree with the table entry set above: LD 2 adds 0x4.
    mMaster.globalDis.logicalDisks = uint32_t(mMaster.globalDis.logicalDisks) | (1u << ld);
    container->localDis.flags = 0;
    // Clearing the whole field first removes the rest of a longer old reason and, with the copy
    // stopping one character short, leaves the text terminated.
    std::memset(container->extension.expungeReason, 0, DIS::kReasonChars);
    std::strncpy(container->extension.expungeReason, kNotExpunged, DIS::kReasonChars - 1);
    container->setLdNumber(ld);
}

bool DiskPackColdStart::takeOver(Container* container, unsigned short ld) {
    // The disk is seated first because CreateDisk is given nothing but the LD number. The
    // exclusive lock is not held during that call and is taken again to store its results.
    seatMember(container, ld);
    unsigned long lba0 = 0;
    unsigned long lba1 = 0;
    bool fastResync = false;
    if (DiskRegions::GetInstance()->CreateDisk(ld, lba0, lba1, fastResync) == StatusCode::Success) {
        ExclusiveHold hold(&mMaster.globalDISLock);
        container->localDis.rmLBA[0] = uint32_t(lba0);
        container->localDis.rmLBA[1] = uint32_t(lba1);
        // Nothing cached for an earlier disk under this LD number may stand for the new one.
        DiskRegions::GetInstance()->ClearCachedDisk(ld);
        return true;
    }
    dpm::postEvent(std::string(kChoose) + "RM failed to install on old disk in slot " +
                   std::to_string(container->slot));
    // Undoes seatMember: the entry and its bit are both cleared, so that the caller can give the
    // same number to the next disk.
    ExclusiveHold hold(&mMaster.globalDISLock);
    mMaster.ldTable[ld] = nullptr;
    mMaster.globalDis.logicalDisks = uint32_t(mMaster.globalDis.logicalDisks) & ~(1u << ld);
    delete container;
    return false;
}

// Keeps a running winner in the master: the first record is adopted at once, and each further one
// either replaces it or gives up its disks. It needs at least one record in the list.
void DiskPackColdStart::chooseExistingPack() {
    {
        DISList* const first = disList;
        disList = first->next;
        adoptRecord(*first->dis, 0);
        delete first;
    }
    while (disList != nullptr) {
        DISList* const node = disList;
        disList = node->next;
        // Frees the node on every way out of this pass, including the return at a conflict.
        std::unique_ptr<DISList> const owned(node);
        DIS& record = *node->dis;
        // Tested before the generations, so a second pack blocks the load however old it is.
        if (!samePack(record, mMaster)) {
            dpm::postEvent(std::string(kChoose) + "Conflicting packs prevent load " +
                           idText(mMaster.globalDis.packId) + " and " + idText(record.globalDis.packId));
            mLoad.notLoadedReason = DiskPackManager::kConflictingPacks;
            ExclusiveHold hold(&mMaster.globalDISLock);
            mMaster.clear();
            return;
        }
        // Equal generations do not arise here, since fileDiscovered has merged the records that
        // share both id and generation.
        if (uint32_t(record.globalDis.generation) > uint32_t(mMaster.globalDis.generation)) {
            // The newer record becomes the candidate; the one it replaces is released.
            DIS loser;
            moveRecord(mMaster, loser, 0);
            // The replaced candidate's flags are carried over, so an update noted on the older
            // record is not lost with it.
            adoptRecord(record, loser.flags);
            releaseLoser(loser);
        } else {
            releaseLoser(record);
        }
    }
    // Comes after the last comparison, because the check works by LD number and needs the final
    // members in the master.
    verifyRegionMetadata();
}

// Transfers the containers and leaves `from` with an empty table, so whoever deletes it cannot
// free them. The global part stays readable in `from`, which lets releaseLoser still name the pack
// in its events.
void DiskPackColdStart::moveRecord(DIS& from, DIS& to, uint32_t extraFlags) {
    to.clear();
    to.globalDis = from.globalDis;
    to.flags = from.flags | extraFlags;
    for (unsigned short ld = 0; ld < DiskPackManager::kLogicalDisks; ++ld) {
        to.ldTable[ld] = from.ldTable[ld];
        from.ldTable[ld] = nullptr;
    }
}

void DiskPackColdStart::adoptRecord(DIS& record, uint32_t keptFlags) {
    ExclusiveHold hold(&mMaster.globalDISLock);
    moveRecord(record, mMaster, keptFlags);
}

void DiskPackColdStart::releaseLoser(DIS& loser) {
    for (unsigned short ld = 0; ld < DiskPackManager::kLogicalDisks; ++ld) {
        Container* const container = loser.ldTable[ld];
        if (container == nullptr) {
            continue;
        }
        loser.ldTable[ld] = nullptr;
        std::ostringstream text;
        text << kChoose << "Marking LD #" << ld << " from pack " << idText(loser.globalDis.packId) << "/0x"
             << std::hex << uint32_t(loser.globalDis.generation) << " for re-use";
        dpm::postEvent(text.str());
        // Pushed at the head, so the disks are later absorbed in reverse: LD 1 and then LD 4
        // released means LD 4 is offered first.
        availableDiskList = new AvailableDiskList(availableDiskList, container);
    }
}

// A member whose region metadata cannot be read stays a member without a disk; the disk is offered
// again as a new member.
void DiskPackColdStart::verifyRegionMetadata() {
    for (unsigned short ld = 0; ld < DiskPackManager::kLogicalDisks; ++ld) {
        if (mMaster.ldTable[ld] == nullptr) {
            continue;
        }
        unsigned long padding = 0;
        if (DiskRegions::GetInstance()->CheckRMMetaData(ld, padding) == StatusCode::Success) {
            continue;
        }
        dpm::postEvent("DPM::chooseCandiatePack: RM failed metadata verification on LD #" +
                       std::to_string(ld));
        ExclusiveHold hold(&mMaster.globalDISLock);
        Container* const container = mMaster.ldTable[ld];
        mMaster.ldTable[ld] = nullptr;
        // The bit stays set although the entry is now empty, which is what records the LD as a
        // member without its disk. takeOver does the opposite, because there the number is to be
        // given out again.
        mMaster.globalDis.logicalDisks = uint32_t(mMaster.globalDis.logicalDisks) | (1u << ld);
        availableDiskList = new AvailableDiskList(availableDiskList, container);
    }
}

DIS* DiskPackColdStart::createNewDiskPack(SlotMap const& slots) {
    dpmTraceVrbmFlow << ">>>> DPM::createNewDiskPack: " << std::endl;
    auto* const dis = new DIS;
    uint32_t first = 0;
    uint32_t second = 0;
    for (auto const& entry : slots) {
        // Exclusive-or makes the result independent of the disks' order: words 0x11 and 0x22 give
        // 0x33 either way. Equal words cancel out, and the time base mixed in below keeps the id
        // from resting on the serial numbers alone.
        first ^= serialWord(entry.second, 0);
        second ^= serialWord(entry.second, 4);
    }
    first ^= uint32_t(getTimebase());
    second ^= uint32_t(getTimebase());
    dis->globalDis.packId = DiskPackId(first, second);
    dpmTraceVrbmFlow << "DPM::createNewDiskPack: "
                     << "created pack ID = " << idText(dis->globalDis.packId) << std::endl;
    dpm::postEvent("DPM: created new diskpack ID = " + idAndGeneration(*dis));
    dpm::postEvent("DPM: creating DIS version " + std::to_string(DIS::kVersion) +
                   " global metadata version " + std::to_string(DIS::kCurrentLayout) +
                   " diskpack name: " + Container::bounded(dis->globalDis.name, DIS::kNameChars));
    return dis;
}

bool DiskPackColdStart::understandLayout() {
    uint32_t const layout = mMaster.globalDis.layout;
    bool understood = layout == DIS::kCurrentLayout;
    for (uint32_t const older : kAcceptedOlderLayouts) {
        understood = understood || layout == older;
    }
    dpmTraceAllInfo << "DPM::understandLayout: "
                    << "disk pack layout " << layout << " is "
                    << (understood ? "UNDERSTOOD" : "NOT UNDERSTOOD") << std::endl;
    // The reason is written on refusal only, so an accepted layout leaves an earlier reason in
    // place for the steps that follow.
    if (!understood) {
        dpm::postEvent("DPM::understandLayout: layout " + std::to_string(layout) + " is NOT UNDERSTOOD");
        mLoad.notLoadedReason = DiskPackManager::kUnknownMetadataVersion;
    }
    return understood;
}
