// The pack's cold start: with no pack loaded, the DIS records of every present disk are gathered
// (the discovery), one pack is chosen from them or a new one made, proved loadable, committed to and
// given the remaining usable disks; diskPackLoadStatus ends the load. It owns the discovery's two
// lists (the records found, one per pack id and generation, and the disks without a usable DIS); the
// checks of a loaded pack are handed a discovery's lists (DiskPackFound) and work only those. One
// discovery runs at a time: the cold start and the consistency check hold the pack's hotPlugLock
// ("lDPMhotPlug") over it, hot plug's resume check the exclusive DIS lock that standby takes. The
// master DIS it fills is the pack's, changed under the exclusive DIS lock (its globalDISLock), which
// comes after hotPlugLock.
#pragma once

#include "diskpack/DiskPackAccess.h"
#include "diskpack/DiskPackManager.h"

// The lists of one discovery, handed over to a check of the loaded pack: the records found (one per
// pack id and generation, in order of discovery) and the disks without a usable DIS. Deletes the
// nodes the caller did not take.
class DiskPackFound {
  public:
    using DISList = DiskPackManager::DISList;
    using AvailableDiskList = DiskPackManager::AvailableDiskList;

    DiskPackFound() = default;
    ~DiskPackFound();
    DiskPackFound(DiskPackFound const&) = delete;
    DiskPackFound& operator=(DiskPackFound const&) = delete;

    // The lists as they stand (null when empty).
    DISList const* records() const { return mRecords; }
    AvailableDiskList const* available() const { return mAvailable; }
    // The head node, unlinked: the caller owns it. Null when the list is empty.
    DISList* takeRecord();
    AvailableDiskList* takeAvailable();

  private:
    friend class DiskPackColdStart;
    DISList* mRecords = nullptr;
    AvailableDiskList* mAvailable = nullptr;
};

class DiskPackColdStart {
  public:
    using SlotMap = DiskPackManager::SlotMap;
    using DISList = DiskPackManager::DISList;
    using AvailableDiskList = DiskPackManager::AvailableDiskList;
    using Container = DIS::LogicalDiskContainer;

    // The pack's master DIS, its hotPlugLock and load state, and the services the load calls.
    DiskPackColdStart(DIS& master, LockObject& hotPlugLock, DiskPackLoadState load, DiskPackServices& pack)
        : mMaster(master), mHotPlugLock(hotPlugLock), mLoad(load), mPack(pack) {}
    DiskPackColdStart(DiskPackColdStart const&) = delete;
    DiskPackColdStart& operator=(DiskPackColdStart const&) = delete;

    // DiskPackManager's forms of the same names.
    void doColdStart(bool clearDisk);
    void diskPackLoadStatus(StatusCode status);
    // The load's marks: it has begun (the pack answers its look-ups from the master DIS from here
    // on), and it has passed its commit point (the members' DIS will be written).
    void startLoading();
    void passCommitPoint();

    // The present disks, slot -> identity, in ascending slot order.
    static SlotMap presentDisks();
    // What the disks of the map hold now, for a check of the loaded pack: a discovery (expunged
    // disks refused) whose lists replace found's, the cold start's own left empty.
    void discoverPresent(SlotMap const& slots, DiskPackFound& found);
    // The cold start's lists as they stand (null when empty).
    DISList const* records() const { return disList; }
    AvailableDiskList const* available() const { return availableDiskList; }

    // Leaves the candidate in the master DIS and empties the record list: a new pack (loading the
    // journal and laying fresh region metadata on every disk it takes over) for blank disks only or
    // `clearDisk`, else the newest generation of the one pack the disks carry (older members and
    // members with unreadable region metadata offered again as new members; a second pack id clears
    // the master with notLoadedReason 4). True for a new pack with members to come.
    bool chooseCandidatePack(SlotMap const& slots, bool clearDisk);
    // A cleared record with a new pack id from the disks' serial numbers and the time base; the
    // caller owns it.
    DIS* createNewDiskPack(SlotMap const& slots);
    // Whether the master's layout is the current one or an accepted older one; notLoadedReason 2
    // when not.
    bool understandLayout();

    // The steps of a new pack's making, as chooseCandidatePack and the commit run them. The master
    // cleared and given the global part of a new pack over the disks of the map, no members yet.
    void installNewPack(SlotMap const& slots);
    // A disk's container (the master owns it from here) becomes LD `ld` (below 16) of the new
    // pack: its flags cleared, its expunge reason "NOT EXPUNGED". Its region metadata is not made
    // here: takeOver's next step lays it and puts its two LBAs in the container.
    void seatMember(Container* container, unsigned short ld);
    // A disk becomes LD `ld` (below 16) of the new pack (seatMember) with fresh region metadata;
    // false (the container deleted, the LD free again) when the region manager cannot install it.
    bool takeOver(Container* container, unsigned short ld);
    // DIS_UPDATE_GLOBAL set and the DIS written to every member with the next generation; a copy
    // that failed is marked for repair.
    StatusCode writeEveryMember();

  private:
    // Fills the record list (one record per pack id and generation, in order of discovery) and the
    // available list (disks without a valid DIS) from the disks of the map; refuses disks whose three
    // ranges are bad, and expunged disks unless `clearDisk`. The caller emptied both lists.
    void discoverAllDisRecords(SlotMap const& slots, bool clearDisk);
    // Deletes both lists' nodes with what they hold.
    void emptyLists();
    void printLockOutBanner() const;
    void refuseLoad();
    void commitToLoad(bool newPack, bool updateNeeded);
    bool absorbAvailableDisks();
    void markLoaded();
    void fileDiscovered(DIS* found, Container* container);
    bool createAndTakeOver(SlotMap const& slots, bool clearDisk);
    void chooseExistingPack();
    static void moveRecord(DIS& from, DIS& to, uint32_t extraFlags);
    void adoptRecord(DIS& record, uint32_t keptFlags);
    void releaseLoser(DIS& loser);
    void verifyRegionMetadata();

    DIS& mMaster;
    LockObject& mHotPlugLock;
    DiskPackLoadState const mLoad;
    DiskPackServices& mPack;
    DISList* disList = nullptr;
    AvailableDiskList* availableDiskList = nullptr;
};
