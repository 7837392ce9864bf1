/*
 * Answers questions about the disk pack (members, missing and critical disks, slots, name, raw
 * records) and carries out pack-wide changes such as unloading, deleting a logical disk and
 * renaming. Queries read the master DIS, diskInfo, under a shared hold of its globalDISLock and
 * reach a disk through presentContainer or forEachDisk. Deleting and renaming alter it under an
 * exclusive hold, set DIS_UPDATE_GLOBAL, let the hold go and then call updateDis. Where both locks
 * are needed, hotPlugLock is taken before the DIS lock. Cold start, hot plug and expunge are
 * helper objects working on the same master DIS.
 */
#include "diskpack/DiskPackManager.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>

#include "disk/DiskManager.h"
#include "diskpack/DiskPackColdStart.h"
#include "diskpack/DiskPackExpunge.h"
#include "diskpack/DiskPackHotPlug.h"
#include "diskpack/DpmInternal.h"
#include "services/ConsistencyCheck.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/Traces.h"

// While no event log exists the text is dropped, so this may be called early in start-up.
void dpm::postEvent(std::string const& text) {
    if (EventLogManager* log = SystemContext::GetInstance()->eventLogManager()) {
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

// Never destroyed: tasks may use it until the process ends.
DiskPackManager* DiskPackManager::GetInstance() {
    // The language initialises a local static once, even when several tasks arrive here together
    // for the first time.
    static DiskPackManager* const instance = new DiskPackManager;
    return instance;
}

namespace {
// The pack's row of the debug console's consistency checks.
ConsistencyCheck const diskPackCheck(kCheckDiskPackManager, "dpm", "DiskPackManager:", 16,
                                     ConsistencyCheck::Of<DiskPackManager>::internal,
                                     ConsistencyCheck::Of<DiskPackManager>::external);

using SharedHold = ExtendingLockObject::SharedLockInstance;
using ExclusiveHold = ExtendingLockObject::ExclusiveLockInstance;

// Bit n stands for LD n: with 0x0005, LDs 0 and 2 are members. The caller must bound ld first,
// because shifting by the width of the word or more is undefined.
bool isMember(DIS const& dis, unsigned short ld) {
    return (uint32_t(dis.globalDis.logicalDisks) & (1u << ld)) != 0;
}

// The field is little-endian on disk, so it is read into a native word, masked and stored back.
// Clearing 0x0004 in 0x000D leaves 0x0009.
void clearBits(LE32& bitmap, uint32_t bits) {
    bitmap = uint32_t(bitmap) & ~bits;
}

// A name holding a character below 0x20 or 0x7F, within what would be stored.
bool hasControlCharacter(char const* name) {
    for (size_t i = 0; i < DIS::kNameChars - 1 && name[i] != '\0'; ++i) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed, would
        // compare below 0x20, and every name with non-ASCII text would be refused.
        unsigned char const c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

// mHotPlugs is given *mColdStart, and mExpunge is given *mHotPlugs. Members are built in the order
// the class declares them, so that order must stay cold start, hot plug, expunge; otherwise a null
// pointer would be dereferenced here.
DiskPackManager::DiskPackManager()
    : mColdStart(std::make_unique<DiskPackColdStart>(diskInfo, hotPlugLock, loadState(), services())),
      mHotPlugs(std::make_unique<DiskPackHotPlug>(diskInfo, hotPlugLock, loadState(), services(), *mColdStart,
                                                  mHotPlug)),
      mExpunge(std::make_unique<DiskPackExpunge>(diskInfo, mErrorInjection, *mHotPlugs)) {
    declareInjectionPoints();
    mErrorInjection.RegisterModule("dpm");
    diskInfo.mErrorInjection.RegisterModule("dis");
}

// Defined here because unique_ptr needs the complete helper classes to delete them, and this file
// includes their headers.
DiskPackManager::~DiskPackManager() = default;

// The braces fill DiskPackLoadState by position. The two load flags next to each other would swap
// without a complaint from the compiler if the order here changed.
DiskPackLoadState DiskPackManager::loadState() {
    return {diskPackLoaded, diskPackLoading, loadPastCommitPoint, loadLockedOut, notLoadedReason};
}

void DiskPackManager::declareInjectionPoints() {
    mErrorInjection.declareIOInjectionPoint("findDisInRange", kFindDisInRangePoint,
                                            "Cause a DIS read to fail");
    mErrorInjection.declareIOInjectionPoint("expungeError", kExpungeErrorPoint,
                                            "DIS update during expunge fails");
    static char const* const apiPoints[][2] = {
        {"updateRMLBA.DNP", "RM LBA change gets a DNP"},
        {"getRMLBA.DNP", "RM LBA retrieval gets a DNP"},
        {"writeData.DNP", "writeData gets a DNP"},
        {"readData.DNP", "readData gets a DNP"},
        {"getCapacity.DNP", "getCapacity gets a DNP"},
        {"deleteLogicalDisk.DNP", "deleteLogicalDisk gets a DNP"},
        {"getTotalDiskList.DNP", "getTotalDiskList gets a DNP"},
        {"getDPMMetaDataLBA.DNP", "getDPMMetaDataLBA gets a DNP"},
        {"flush.DNP", "flush gets a DNP"},
        {"getSlotNum.DNP", "getSlotNum gets a DNP"},
        {"getSlotNum.DPNL", "getSlotNum returns DiskPackNotLoaded"},
        {"getLdNum.DNP", "getLdNum gets a DNP"},
        {"getLdNum.DPNL", "getLdNum returns DiskPackNotLoaded"},
        {"readThroughCache.DNP", "readThroughCache gets a DNP"},
        {"writeThroughCache.DNP", "writeThroughCache gets a DNP"},
        {"getRawDisInfo.DNP", "getRawDisInfo gets a DNP"},
        {"writeDataParallel.NE", "writeDataParallel returns NotExecuted"},
        {"readDataParallel.NE", "readDataParallel returns NotExecuted"},
    };
    // A row's index is the id it is declared under: "writeData.DNP" is 2 and "readData.DNP" is 3.
    // The methods ask for their points by constant, so a row added in the middle shifts every id
    // after it; rows and constants must change together.
    for (unsigned long id = 0; id < std::size(apiPoints); ++id) {
        mErrorInjection.declareAPIInjectionPoint(apiPoints[id][0], id, apiPoints[id][1]);
    }
}

// ---- Life ----

StatusCode DiskPackManager::Initialize() {
    dpmTraceVrbmFlow << ">>>> DPM::Initialize: " << std::endl;
    // exchange sets the flag and returns its old value in one step, so of two callers at the same
    // moment only one registers the handlers. The flag is never cleared here, and each later call
    // ends in InitFailed.
    if (initialized.exchange(true)) {
        dpm::postEvent("DPM::initialize: ERROR, called > 1 times!");
        return StatusCode::InitFailed;
    }
    EventManager* const events = EventManager::GetInstance();
    // All these event types share one callback, doDpmEvent, which is registered with this manager
    // as its argument.
    for (EVENT_TYPE type : {eLogExpung, ePhyExpung, eDISRepair, eQAInsertD, eQARemoveD}) {
        events->AddHandlerStart(type, this, doDpmEvent);
    }
    return StatusCode::Success;
}

StatusCode DiskPackManager::LoadDiskPack() {
    return StatusCode::Success;
}

StatusCode DiskPackManager::UnloadDiskPack() {
    dpmTraceVrbmFlow << ">>>> DPM::UnloadDiskPack: " << std::endl;
    // getSlotNum and getLdNum accept a pack that is loaded or loading, so this flag has to go down
    // as well as diskPackLoaded before they answer DiskPackNotLoaded.
    diskPackLoading = false;
    loadPastCommitPoint = false;
    {
        // The table, the loaded flag, the reason and the cached critical map change under one
        // exclusive hold, so a query under the shared lock sees the whole pack or none of it.
        ExclusiveHold hold(&diskInfo.globalDISLock);
        diskInfo.clear();
        diskPackLoaded = false;
        notLoadedReason = kNoSpecificError;
        cachedCriticalDisks = 0;
    }
    dpmTraceVrbmFlow << "<<<< DPM::UnloadDiskPack: " << std::endl;
    return StatusCode::Success;
}

// ---- Pack queries ----

DIS::LogicalDiskContainer* DiskPackManager::presentContainer(unsigned short ld, bool addressable) const {
    // The caller must hold the DIS lock and keep it for as long as it uses the pointer, since
    // deleteLogicalDisk frees containers under the exclusive hold. The range test comes first
    // because the number indexes the table.
    if (ld >= kLogicalDisks) {
        return nullptr;
    }
    DIS::LogicalDiskContainer* const container = diskInfo.ldTable[ld];
    // Transfers and getCapacity ask for an addressable disk and get null for an expunged one.
    // Lookups of its slot, facts or metadata LBAs pass false and still find it.
    if (container == nullptr || (addressable && container->hasFlags(DIS::DIS_EXPUNGED))) {
        return nullptr;
    }
    return container;
}

// Offers each LD, in ascending order, to the rule with two facts: whether its member bit is set
// and whether the table holds a container for it. The visitor runs for those the rule accepts,
// with the shared hold still in place, so it must not ask for the DIS lock exclusively.
template <class Rule, class Visit>
void DiskPackManager::forEachDisk(Rule rule, Visit visit) {
    SharedHold hold(&diskInfo.globalDISLock);
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        if (rule(isMember(diskInfo, ld), diskInfo.ldTable[ld] != nullptr)) {
            visit(ld);
        }
    }
}

// Appends in ascending LD order; whatever the caller already has in the vector stays there.
template <class Rule>
void DiskPackManager::listDisks(std::vector<unsigned short>& disks, Rule rule) {
    forEachDisk(rule, [&disks](unsigned short ld) { disks.push_back(ld); });
}

template <class Rule>
int DiskPackManager::countDisks(Rule rule) {
    int count = 0;
    forEachDisk(rule, [&count](unsigned short) { ++count; });
    return count;
}

namespace {
// The two facts can differ. With member bits 0x0007 and containers for LDs 0 and 2 only, members
// selects 0, 1 and 2, present selects 0 and 2, and missing selects 1.
auto const members = [](bool member, bool) { return member; };
auto const present = [](bool, bool hasDisk) { return hasDisk; };
auto const missing = [](bool member, bool hasDisk) { return member && !hasDisk; };
}  // namespace

int DiskPackManager::getNumberOfLogicalDisks() {
    return countDisks(members);
}

int DiskPackManager::getNumberOfCriticalDisks() {
    SharedHold hold(&diskInfo.globalDISLock);
    // Counts the cached map, not the record's criticalDisks that getCriticalDiskList reads. The
    // mask keeps the low 16 bits: 0x0005 gives 2.
    return std::popcount(cachedCriticalDisks & 0xFFFFu);
}

StatusCode DiskPackManager::getCriticalDiskList(std::vector<unsigned short>& disks) {
    SharedHold hold(&diskInfo.globalDISLock);
    // Read once into a native word for the loop. An LD is listed on its critical bit alone,
    // whether or not its disk is there.
    uint32_t const critical = diskInfo.globalDis.criticalDisks;
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        if ((critical & (1u << ld)) != 0) {
            disks.push_back(ld);
        }
    }
    return StatusCode::Success;
}

// The rule looks only at the table, so an expunged disk that still has a container is counted as
// available.
int DiskPackManager::getNumberOfAvailableDisks() {
    return countDisks(present);
}

StatusCode DiskPackManager::getAvailableDiskList(std::vector<unsigned short>& disks) {
    listDisks(disks, present);
    return StatusCode::Success;
}

int DiskPackManager::getNumberOfMissingDisksWithLock() {
    // For callers already inside a hold: the count then belongs to the same state of the pack as
    // the rest of their work. getNumberOfMissingDisks gives the same count but takes the lock
    // itself.
    if (!diskInfo.globalDISLock.OwnsLock()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "diskInfo.globalDISLock.OwnsLock ()");
    }
    int count = 0;
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        // The && binds tighter than the conditional, so 1 is added only for a member without a
        // container.
        count += isMember(diskInfo, ld) && diskInfo.ldTable[ld] == nullptr ? 1 : 0;
    }
    return count;
}

int DiskPackManager::getNumberOfMissingDisks() {
    return countDisks(missing);
}

StatusCode DiskPackManager::getMissingDiskList(std::vector<unsigned short>& disks) {
    listDisks(disks, missing);
    return StatusCode::Success;
}

StatusCode DiskPackManager::getTotalDiskList(std::vector<unsigned short>& disks) {
    StatusCode injected;
    if (mErrorInjection.injectReturn(kGetTotalDiskListPoint, StatusCode::DiskNotPresent, injected)) {
        return injected;
    }
    listDisks(disks, members);
    return StatusCode::Success;
}

StatusCode DiskPackManager::getDPMMetaDataLBA(unsigned short ld, unsigned short index, unsigned long& lba,
                                              unsigned long& count) {
    StatusCode injected;
    if (mErrorInjection.injectReturn(kGetDPMMetaDataLBAPoint, StatusCode::DiskNotPresent, injected)) {
        return injected;
    }
    SharedHold hold(&diskInfo.globalDISLock);
    DIS::LogicalDiskContainer const* const container = presentContainer(ld, false);
    if (container == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    // Tested after the container, so an absent disk answers DiskNotPresent even when the index is
    // wrong too. InternalError means the disk is there but has no such range.
    if (index >= DIS::kRanges) {
        return StatusCode::InternalError;
    }
    lba = container->rangeStart(index);
    count = DIS::kRangeSectors;
    return StatusCode::Success;
}

StatusCode DiskPackManager::flush(unsigned short ld) {
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << ">>>> DiskPackManager::flush: "
                         << "LD #" << ld << std::endl;
    }
    StatusCode injected;
    if (mErrorInjection.injectReturn(kFlushPoint, StatusCode::DiskNotPresent, injected)) {
        return injected;
    }
    unsigned short slot = 0;
    {
        SharedHold hold(&diskInfo.globalDISLock);
        DIS::LogicalDiskContainer const* const container = presentContainer(ld, false);
        if (container == nullptr) {
            return StatusCode::DiskNotPresent;
        }
        slot = container->slot;
    }
    // Not under the DIS lock: a failed flush reports to the error policy.
    (void)DiskManager::GetInstance()->Flush(slot);  // a failed flush reports to the error policy
    return StatusCode::Success;
}

StatusCode DiskPackManager::getSlotNum(unsigned short ld, unsigned short& slot) {
    StatusCode injected;
    // The second point is asked only if the first did not fire, so DiskNotPresent wins when both
    // are armed.
    if (mErrorInjection.injectReturn(kGetSlotNumDNPPoint, StatusCode::DiskNotPresent, injected) ||
        mErrorInjection.injectReturn(kGetSlotNumDPNLPoint, StatusCode::DiskPackNotLoaded, injected)) {
        return injected;
    }
    SharedHold hold(&diskInfo.globalDISLock);
    // A pack still loading is accepted, so slots can be looked up before the load is complete; an
    // LD not yet in the table then gives DiskNotPresent.
    if (!diskPackLoaded && !diskPackLoading) {
        return StatusCode::DiskPackNotLoaded;
    }
    DIS::LogicalDiskContainer const* const container = presentContainer(ld, false);
    if (container == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    slot = container->slot;
    return StatusCode::Success;
}

StatusCode DiskPackManager::getLdNum(unsigned short slot, unsigned short& ld) {
    StatusCode injected;
    if (mErrorInjection.injectReturn(kGetLdNumDNPPoint, StatusCode::DiskNotPresent, injected) ||
        mErrorInjection.injectReturn(kGetLdNumDPNLPoint, StatusCode::DiskPackNotLoaded, injected)) {
        return injected;
    }
    SharedHold hold(&diskInfo.globalDISLock);
    if (!diskPackLoaded && !diskPackLoading) {
        return StatusCode::DiskPackNotLoaded;
    }
    // The table is indexed by LD, so finding a slot means a scan. Entries without a disk are
    // skipped, and an expunged disk is still found.
    for (unsigned short candidate = 0; candidate < kLogicalDisks; ++candidate) {
        DIS::LogicalDiskContainer const* const container = diskInfo.ldTable[candidate];
        if (container != nullptr && container->slot == slot) {
            ld = candidate;
            return StatusCode::Success;
        }
    }
    // Set only after a full scan without a match. On DiskPackNotLoaded or an injected status the
    // caller's variable keeps its old value.
    ld = kNoLogicalDisk;
    return StatusCode::DiskNotPresent;
}

void DiskPackManager::flushDisks() {
    (void)DiskManager::GetInstance()->FlushAllDrives();  // a failed flush reports to the error policy
}

DiskPackId DiskPackManager::getDiskPackId() {
    SharedHold hold(&diskInfo.globalDISLock);
    return diskInfo.globalDis.packId;
}

uint32_t DiskPackManager::packGeneration() {
    SharedHold hold(&diskInfo.globalDISLock);
    return diskInfo.globalDis.generation;
}

std::string DiskPackManager::packName() {
    SharedHold hold(&diskInfo.globalDISLock);
    // The returned string is built before the hold is released, so a rename cannot change the
    // field halfway through the copy.
    return DIS::LogicalDiskContainer::bounded(diskInfo.globalDis.name, DIS::kNameChars);
}

uint32_t DiskPackManager::disFlags() {
    SharedHold hold(&diskInfo.globalDISLock);
    return diskInfo.flags;
}

namespace {

// Copies plain values out of the container, so the caller can use them after the lock is gone,
// even if the disk is deleted meanwhile. Must run under the DIS lock.
DiskPackManager::MemberFacts factsOf(DIS::LogicalDiskContainer const& container) {
    DiskPackManager::MemberFacts facts{};
    facts.ld = container.ldNumber();
    facts.slot = container.slot;
    facts.flags = container.getFlags();
    facts.iteration = container.localDis.iteration;
    facts.rmLBA[0] = container.localDis.rmLBA[0];
    facts.rmLBA[1] = container.localDis.rmLBA[1];
    std::copy(std::begin(container.disLBA), std::end(container.disLBA), std::begin(facts.disLBA));
    return facts;
}

}  // namespace

std::optional<DiskPackManager::MemberFacts> DiskPackManager::memberFacts(unsigned short ld) {
    SharedHold hold(&diskInfo.globalDISLock);
    DIS::LogicalDiskContainer const* const container = presentContainer(ld, false);
    if (container == nullptr) {
        return std::nullopt;
    }
    return factsOf(*container);
}

// Unlike getLdNum, it does not look at the load state: with no pack loaded, the slot simply has no
// container and the result is empty.
std::optional<DiskPackManager::MemberFacts> DiskPackManager::memberInSlot(unsigned short slot) {
    SharedHold hold(&diskInfo.globalDISLock);
    DIS::LogicalDiskContainer const* const container = diskInfo.containerInSlot(slot);
    if (container == nullptr) {
        return std::nullopt;
    }
    return factsOf(*container);
}

uint32_t DiskPackManager::capacityOf(unsigned short slot) {
    uint64_t const sectors = DiskManager::GetInstance()->GetDriveCapacity(slot);
    // Capped, not cut: a drive of 0x100000000 sectors reports 0xFFFFFFFF, where a bare cast would
    // give 0.
    return uint32_t(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
}

// ---- Pack changes ----

StatusCode DiskPackManager::deleteLogicalDisk(unsigned short ld) {
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << ">>>> DiskPackManager::deleteLogicalDisk: LD #" << ld << std::endl;
    }
    StatusCode injected;
    if (mErrorInjection.injectReturn(kDeleteLogicalDiskPoint, StatusCode::DiskNotPresent, injected)) {
        return injected;
    }
    updateCriticalDiskMap();
    {
        ExclusiveHold hold(&diskInfo.globalDISLock);
        // The range test must stand before isMember, which shifts by ld. Membership is what
        // counts, not a present disk, so a missing member can be deleted too.
        if (ld >= kLogicalDisks || !isMember(diskInfo, ld)) {
            dpm::postEvent("DiskPackManager::deleteLogicalDisk: UNKNOWN LOGICAL DISK");
            return StatusCode::DiskNotPresent;
        }
        // Both bits and the container go under one exclusive hold. If the member bit outlived the
        // container, the LD would be listed as missing.
        clearBits(diskInfo.globalDis.logicalDisks, 1u << ld);
        clearBits(diskInfo.globalDis.criticalDisks, 1u << ld);
        // Null for a missing member, which delete accepts. The entry is cleared at once so that
        // presentContainer cannot hand out a freed container.
        delete diskInfo.ldTable[ld];
        diskInfo.ldTable[ld] = nullptr;
        dpm::postEvent("DPM::deleteLogicalDisk: LD #" + std::to_string(ld) + " REMOVED from disk pack");
        diskInfo.flags |= DIS::DIS_UPDATE_GLOBAL;
    }
    // Runs after the exclusive hold has ended. Its status is the method's result, so on a failure
    // the LD is already out of the pack in memory.
    StatusCode const status = diskInfo.updateDis(nullptr, true);
    dpmTraceVrbmFlow << "<<<< DiskPackManager::deleteLogicalDisk:" << std::endl;
    return status;
}

StatusCode DiskPackManager::getDiskPackName(char* buffer, int length) {
    // Taken before the DIS lock, as in the other methods here that need both; the reverse order in
    // one place could deadlock with them.
    LockObject::ExclusiveLockInstance hotPlug(&hotPlugLock);
    SharedHold hold(&diskInfo.globalDISLock);
    if (!diskPackLoaded) {
        return StatusCode::DiskPackNotLoaded;
    }
    // A negative length counts as 0 and a long one is limited to the field: -1 copies nothing, 100
    // copies kNameChars bytes.
    size_t const bytes = std::min<size_t>(size_t(std::max(length, 0)), DIS::kNameChars);
    std::strncpy(buffer, diskInfo.globalDis.name, bytes);
    return StatusCode::Success;
}

StatusCode DiskPackManager::setDiskPackName(char const* name) {
    // Kept until the method returns, so no membership change comes between the new name in memory
    // and its write by updateDis.
    LockObject::ExclusiveLockInstance hotPlug(&hotPlugLock);
    std::string text = "DPM: Changing diskpack name from [";
    {
        ExclusiveHold hold(&diskInfo.globalDISLock);
        if (!diskPackLoaded) {
            return StatusCode::DiskPackNotLoaded;
        }
        // Tested after the load state, so with no pack loaded even a bad name answers
        // DiskPackNotLoaded. An empty name passes and leaves the field all zero.
        if (name == nullptr || hasControlCharacter(name)) {
            return StatusCode::BadCommand;
        }
        char* const field = diskInfo.globalDis.name;
        // The old name has to be taken for the event text before the field is cleared below.
        text += DIS::LogicalDiskContainer::bounded(field, DIS::kNameChars) + "] to [";
        // At most 31 characters, the rest of the field zero.
        size_t const length = strnlen(name, DIS::kNameChars - 1);
        // Clearing first removes the tail of a longer old name: "AB" over "WXYZ" would otherwise
        // read "ABYZ". It also leaves the last byte zero, which the std::string made from the
        // field needs to find its end.
        std::memset(field, 0, DIS::kNameChars);
        std::memcpy(field, name, length);
        text += std::string(field) + "]";
        diskInfo.flags |= DIS::DIS_UPDATE_GLOBAL;
    }
    // A failed write leaves the copies it missed marked for repair; the name stands.
    (void)diskInfo.updateDis(nullptr, true);
    dpm::postEvent(text);
    return StatusCode::Success;
}

// Describes the record found on the disk in the slot, not the pack's own copy. It therefore does
// not ask whether a pack is loaded, and the disk may belong to another pack.
StatusCode DiskPackManager::getRawDisInfo(unsigned short slot, KOVDiskPackInfoStruct& info,
                                          unsigned long& rmLba0, unsigned long& rmLba1) {
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << ">>>> DPM::getRawDisInfo: "
                         << "slot = " << slot << std::endl;
    }
    StatusCode injected;
    if (mErrorInjection.injectReturn(kGetRawDisInfoPoint, StatusCode::DiskNotPresent, injected)) {
        return injected;
    }
    auto const disks = DiskManager::GetInstance()->GetDiskWWNMap();
    // The slot shares this byte with the flags that are ORed in later. It is set before the
    // presence test, so the reply names its slot even when there is no disk.
    info.slotAndFlags = uint8_t(slot);
    if (disks.find(slot) == disks.end()) {
        info.slotAndFlags |= KOVDiskPackInfoStruct::kNoDisk;
        return StatusCode::DiskNotPresent;
    }
    LockObject::ExclusiveLockInstance hotPlug(&hotPlugLock);
    SharedHold hold(&diskInfo.globalDISLock);
    DIS::LogicalDiskContainer* container = nullptr;
    // Both results belong to this method. A found DIS owns its container, so deleting the DIS
    // frees both; without one, the container is freed by itself and may be null.
    DIS* const found = discoverDis(slot, &container);
    if (found != nullptr) {
        info.packId = found->globalDis.packId;
        info.generation = found->globalDis.generation;
        std::memcpy(info.name, found->globalDis.name, DIS::kNameChars);
        info.capacity = DiskManager::GetInstance()->GetDriveCapacity(slot);
        if (container->hasFlags(DIS::DIS_EXPUNGED)) {
            info.slotAndFlags |= KOVDiskPackInfoStruct::kExpunged;
        }
        rmLba0 = container->localDis.rmLBA[0];
        rmLba1 = container->localDis.rmLBA[1];
        delete found;  // with its container
    } else {
        // A disk without a valid record still ends in Success. The caller has to test this flag
        // before using the pack fields or the two LBAs, which are left as they were.
        info.slotAndFlags |= KOVDiskPackInfoStruct::kNoValidDis;
        delete container;
    }
    dpmTraceVrbmFlow << "<<<< DPM::getRawDisInfo: " << std::endl;
    return StatusCode::Success;
}
