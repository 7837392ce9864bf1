// The saved system state in zone-0 entry 11, and the disk pack's membership notices, which the
// system manager logs and passes on to the capacity daemon, the layout manager and the policy.
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include "layout/LayoutManager.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "system/SavedSystemState.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

bool holdsSavedState(Zone0UserInfo const& entry) {
    return std::memcmp(entry.userSignature, savedstate::kSignature, sizeof savedstate::kSignature) == 0;
}

// The record is built in the zone-0 buffer and moves through the zone metadata cache.
void requireBuffers(uint8_t const* buffer, ZoneMetaDataTracker const* cache, char const* function) {
    if (buffer == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "pZone0Buffer");
    }
    if (cache == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "pMetaDataTracker");
    }
}

}  // namespace

void SystemManager::saveState(MountState mount, BatState battery) const {
    PlainMutexHold hold(mZone0BufferLock);
    requireBuffers(pZone0Buffer, pMetaDataTracker, __func__);
    Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
    IOTracker iot(IOTracker::ReadWrite);
    Zone0UserInfo* entry = directory->GetEntry(savedstate::kZone0Entry);
    if (!holdsSavedState(*entry)) {
        smTraceVRBMFlow << "SM::saveState: alloc zone0 area" << std::endl;
        entry = directory->CreateEntry(savedstate::kZone0Entry, savedstate::kVersion, savedstate::kBytes,
                                       savedstate::kSignature, iot);
    }
    std::memset(pZone0Buffer, 0, savedstate::kBytes);
    auto* const record = new (pZone0Buffer) savedstate::Record;
    record->tag = savedstate::kTag;
    record->version = savedstate::kVersion;
    record->mountState = mount;
    record->batteryState = battery;
    StatusCode const status = pMetaDataTracker->WriteThroughCache(pZone0Buffer, savedstate::kSectors,
                                                                  entry->zone, entry->startOffset, iot);
    if (status != StatusCode::Success) {
        (void)directory->EraseEntry(savedstate::kZone0Entry, iot);  // the next save creates it afresh
        std::ostringstream text;
        text << "SM::saveState: FAILED TO WRITE TO ZONE 0, " << status;
        SystemManager::postEvent(text.str());
    }
    (void)iot.setFlushFlag();  // a set not spilled at once is spilled by the journal's flusher
    // The state on the pack stays the last one saved; the next change saves it again.
    if (StatusCode const committed = iot.commitIfDirty(); committed != StatusCode::Success) {
        std::ostringstream text;
        text << "SM::saveState: FAILED TO COMMIT, " << committed;
        SystemManager::postEvent(text.str());
    }
}

void SystemManager::loadSavedState(MountState& mount, BatState& battery) {
    mount = MOUNT_NOTHING_SAVED;
    battery = BAT_NOTHING_SAVED;
    PlainMutexHold hold(mZone0BufferLock);
    requireBuffers(pZone0Buffer, pMetaDataTracker, __func__);
    Zone0UserInfo const* const entry = Zone0InfoTable::GetInstance()->GetEntry(savedstate::kZone0Entry);
    if (!holdsSavedState(*entry) || entry->version != savedstate::kVersion) {
        coutTrace << "SM: No Z0it!" << std::endl;
        return;
    }
    std::memset(pZone0Buffer, 0, savedstate::kBytes);
    IOTracker iot(IOTracker::ReadOnly);
    StatusCode const status = pMetaDataTracker->ReadThroughCache(pZone0Buffer, savedstate::kSectors,
                                                                 entry->zone, entry->startOffset, iot);
    if (status != StatusCode::Success) {
        coutTrace << "SM::loadSavedState: FAILURE: READING ZONE0, " << status << std::endl;
        return;
    }
    auto const* const record = reinterpret_cast<savedstate::Record const*>(pZone0Buffer);
    if (record->tag == savedstate::kTag && record->version == savedstate::kVersion) {
        mount = MountState(uint32_t(record->mountState));
        battery = BatState(uint32_t(record->batteryState));
        return;
    }
    std::ostringstream text;
    text << std::hex << "SM::loadSavedState: FAILURE: Zone0 content weird, sig = 0x" << uint32_t(record->tag)
         << ", ver = 0x" << uint32_t(record->version);
    SystemManager::postEvent(text.str());
}

namespace {

// "SM: " VERB " physical disk " SLOT " (logical disk " LD ")", then the capacity line.
void postMembershipChange(char const* verb, unsigned short logicalDisk, unsigned short slot) {
    std::ostringstream text;
    text << "SM: " << verb << " physical disk " << slot << " (logical disk " << logicalDisk << ")";
    SystemManager::postEvent(text.str());
    DiskUtilizationDaemon::GetInstance()->PostEventCapacity();
}

}  // namespace

void SystemManager::AddDisk(unsigned short logicalDisk, unsigned short slot) {
    coutTrace << "SM: AddDisk\n" << std::flush;
    postMembershipChange("add", logicalDisk, slot);
    LayoutManager::GetInstance()->InitiateAddDisk(logicalDisk);
    SystemPolicy::GetInstance()->DiskMounted(slot);
}

void SystemManager::RemoveDisk(unsigned short logicalDisk, unsigned short slot) {
    SystemPolicy::GetInstance()->RemoveDisk(slot);
    postMembershipChange("remove", logicalDisk, slot);
    LayoutManager::GetInstance()->InitiateRemoveDisk(logicalDisk);
}

void SystemManager::ExpungeDisk(unsigned short logicalDisk, unsigned short slot) {
    SystemPolicy::GetInstance()->ExpungeDisk(slot);
    postMembershipChange("expunge", logicalDisk, slot);
    LayoutManager::GetInstance()->InitiateRemoveDisk(logicalDisk);
}
