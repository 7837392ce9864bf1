// CAT zones: their creation, the lazy zeroing of their chunks, the pre-creation of every LUN's
// zones, and the console command "clearclt".
#include <algorithm>
#include <ostream>
#include <sstream>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "platform/Tasks.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/CommandArgs.h"
#include "util/ConsoleCommand.h"
#include "util/DrivePackInfo.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

char const kTag[] = ".CATLookupTable";
constexpr int kClearPriority = 120;

int ClearCLTCommandHandler(int argc, char** argv, std::ostream& out);

ConsoleCommand const clearCLTAccessCommand(
    "clearclt", "ensure a section of the CLT has been initialized. Takes LUN, LBA and numSectors",
    ClearCLTCommandHandler);

}  // namespace

StatusCode CATLookupTable::writeOwnership(uint32_t zone, uint32_t catZoneIndex, uint32_t lun,
                                          IOTracker& tracker) {
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner{};
    owner.kind = kOwnerKind;
    owner.index = catZoneIndex;
    owner.lun = lun;
    return ZoneManager::GetInstance()->SetZoneOwnership(zone, owner, tracker);
}

StatusCode CATLookupTable::CreateCATZone(unsigned long lun, unsigned long catZoneIndex, IOTracker& tracker) {
    unsigned long zone = 0;
    if (StatusCode const status = ZoneManager::GetInstance()->AllocateMetadataZone(zone, tracker);
        status != StatusCode::Success) {
        dbgPrintf(kTag, "Error: Creating a new CAT zone failed\n");
        return status;
    }
    // Every write is made even after one failed, so that the transaction holds all the zone's
    // metadata it can; the first failure is the answer.
    StatusCode status = writeOwnership(uint32_t(zone), uint32_t(catZoneIndex), uint32_t(lun), tracker);
    {
        ReentrantLockObject::LockInstance hold(&rCLTLock);
        setCATZone(lun, catZoneIndex, uint32_t(zone));
    }
    notePending({tracker.getID(), 0, 0, uint32_t(lun), uint32_t(catZoneIndex), uint32_t(zone)});
    status = firstFailure(status, WriteCATZoneHeaderData(tracker));
    // The list entry goes with this transaction too, so that entries written into the zone in it
    // are never stranded by a crash.
    uint32_t const listEntry = lunAreaOffset(lun) + 4 * uint32_t(catZoneIndex);
    status = firstFailure(status, writeRecordBytes(listEntry, listEntry + 3, tracker));
    if (status != StatusCode::Success) {
        return status;
    }
    uint64_t const lbas = uint64_t(entriesPerCATZone) * lbasPerEntry;
    std::ostringstream text;
    text << "CLT: created CAT zone " << catZoneIndex << "(ZN:" << zone << ") for LUN " << lun
         << " (covers LBA range 0x" << std::hex << std::uppercase << catZoneIndex * lbas << " - 0x"
         << (catZoneIndex + 1) * lbas - 1 << ")";
    if (EventLogManager* const log = SystemContext::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(text.str().c_str());  // posting never fails
    }
    return StatusCode::Success;
}

StatusCode CATLookupTable::CleanCATZone(unsigned long lun, unsigned long catZoneIndex,
                                        unsigned long firstSector, unsigned long sectorCount,
                                        IOTracker& tracker) {
    uint32_t const base = uint32_t(catZoneIndex) * chunksPerZone;
    uint32_t const first = chunkOf(catZoneIndex, firstSector);
    uint32_t const last = chunkOf(catZoneIndex, firstSector + sectorCount - 1);
    uint32_t const zone = GetCATZone(lun, catZoneIndex);
    bool changed = false;
    for (uint32_t chunk = first; chunk <= last; ++chunk) {
        if (IsChunkZeroed(lun, chunk)) {
            continue;
        }
        uint32_t const start = (chunk - base) * numberOfSectorsPerChunk;
        // The zone's last chunk runs to its end.
        uint32_t const length = chunk - base == chunksPerZone - 1
                                    ? sectorsPerCATZone - start
                                    : std::min<uint32_t>(numberOfSectorsPerChunk, sectorsPerCATZone - start);
        ScopedTiming const timed(mChunkZeroingPerf);
        if (StatusCode const status = mCache->ClearZoneSection(zone, start, length, tracker);
            status != StatusCode::Success) {
            dbgPrintf(kTag, "Cleaning CAT Entries Zone failed\n");
            return status;
        }
        {
            ReentrantLockObject::LockInstance hold(&rCLTLock);
            setChunkZeroed(lun, chunk);
        }
        changed = true;
    }
    if (changed) {
        uint32_t const bitmap = lunAreaOffset(lun) + 4 * maxCATZonesPerLun;
        return writeRecordBytes(bitmap + first / 8, bitmap + last / 8, tracker);
    }
    return StatusCode::Success;
}

StatusCode CATLookupTable::EnsureLUNsInit(unsigned long maxLun) {
    if (maxLun >= maxLuns) {
        return StatusCode::NoMoreLuns;
    }
    if (!diskPackLoaded) {
        mUsedLuns.fetch_or(uint32_t((uint64_t{2} << maxLun) - 1), std::memory_order_acq_rel);
        return StatusCode::Success;
    }
    if (demoMode != 0) {
        return StatusCode::Success;
    }
    // The CAT's changes are serialised by its manager's lock, which comes before the zone table's.
    LockObject::ExclusiveLockInstance changes(&CATManager::GetInstance()->mCATMLock);
    StatusCode status = StatusCode::Success;
    bool attempted = false;
    // The first failure ends the making of zones; the zones made before it stay.
    for (unsigned long lun = 0; lun <= maxLun && status == StatusCode::Success; ++lun) {
        for (unsigned long z = 0; z < maxCATZonesPerLun && status == StatusCode::Success; ++z) {
            if (!zoneMissing(lun, z)) {
                continue;
            }
            IOTracker tracker(IOTracker::ReadWrite);
            StatusCode const made = CreateCATZone(lun, z, tracker);
            status = firstFailure(made, tracker.commitIfDirty());
            attempted = true;
        }
    }
    StatusCode const recorded = attempted ? WriteCATZoneInfoData() : StatusCode::Success;
    // A pack too small (or too full) to make every CAT zone up front still loads: the first write
    // that reaches a missing zone makes it, as in demo mode.
    if (status == StatusCode::OutOfSpace) {
        dbgPrintf(kTag,
                  "Not enough space to make every CAT zone now: the rest come with their first write\n");
        status = StatusCode::Success;
    }
    return firstFailure(status, recorded);
}

namespace {

void usage(std::ostream& out) {
    out << "You must specify the LUN, LBA & number of sectors\n"
        << "clearclt <LUN> <LBA> [<numSectors>=1]" << std::endl;
}

using debugcmd::parseNumber;

int ClearCLTCommandHandler(int argc, char** argv, std::ostream& out) {
    CATLookupTable* const table = CATManager::GetInstance()->GetCATLookupTable();
    if (!SystemContext::GetInstance()->diskPackLoaded() || !table->IsLoaded()) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    unsigned long long lun = 0;
    unsigned long long lba = 0;
    unsigned long long count = 1;
    uint64_t const highest = SystemDrivePackInfo.mMaxLBA;
    if (argc < 3 || argc > 4 || !parseNumber(argv[1], lun) || !parseNumber(argv[2], lba) ||
        (argc == 4 && !parseNumber(argv[3], count)) || lun >= CATLookupTable::maxLuns || lba > highest) {
        usage(out);
        return -1;
    }
    if (lba + count > highest) {
        count = highest - lba;
        out << "Too many sectors requested; limiting request to " << count << " sectors" << std::endl;
    }
    return table->ClearRange(unsigned(lun), lba, count, out);
}

}  // namespace

int CATLookupTable::ClearRange(unsigned long lun, unsigned long long lba, unsigned long long count,
                               std::ostream& out) {
    uint64_t const entries = count / lbasPerEntry;
    uint32_t const perZone = sectorsPerCATZone;
    uint64_t const entry = lba / lbasPerEntry;
    uint64_t zoneIndex = entry / (uint64_t(perZone) * entriesPerSector);
    uint64_t const inZone = entry % (uint64_t(perZone) * entriesPerSector);
    uint64_t sector = inZone / entriesPerSector;
    uint64_t remaining = (inZone % entriesPerSector + entries + entriesPerSector - 1) / entriesPerSector;

    int priority = 0;
    TASK_ID const self = taskIdSelf();
    // The caller's own task and a priority in range: neither can fail.
    (void)taskPriorityGet(self, &priority);
    (void)taskPrioritySet(self, kClearPriority);  // a priority in range
    LockObject& catm = CATManager::GetInstance()->mCATMLock;
    StatusCode status = StatusCode::Success;
    {
        IOTracker tracker(IOTracker::ReadWrite);
        catm.LockExclusive();
        while (remaining > 0 && status == StatusCode::Success) {
            if (zoneIndex >= maxCATZonesPerLun) {
                status = StatusCode::CLT_ZoneIndexOutOfRange;
                break;
            }
            uint64_t const length = std::min<uint64_t>(remaining, perZone - sector);
            if (zoneMissing(lun, zoneIndex)) {
                out << "Creating CLT zone " << zoneIndex << std::endl;
                status = CreateCATZone(lun, zoneIndex, tracker);
            }
            if (status == StatusCode::Success) {
                out << "Clearing CLT zone " << zoneIndex << " from sector 0x" << std::hex << sector
                    << " to sector 0x" << sector + length << std::dec << std::endl;
                status = CleanCATZone(lun, zoneIndex, sector, length, tracker);
            }
            remaining -= length;
            sector = 0;
            ++zoneIndex;
        }
        status = firstFailure(status, tracker.commitIfDirty());
        catm.LockRelease();
    }
    taskDelay(0);
    (void)taskPrioritySet(self, priority);  // the priority read above, so in range
    out << "CLT cleared. Status code " << status << std::endl;
    return 0;
}
