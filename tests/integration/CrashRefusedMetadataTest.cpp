// A metadata write whose spill the disk of a zone's data copy refuses, and a crash before the error
// policy's repair of that copy is on the pack: a child process starts the array on a box as kovd
// starts it, writes a metadata zone's first sectors twice (the second time the disk of the copy read
// first refuses them), keeps the policy's repair from committing and is killed (SIGKILL). The next
// start must read the second write back: the disk's older sectors stand for nothing current.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "layout/LayoutManager.h"
#include "platform/Clock.h"
#include "platform/SataDriver.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "support/CrashBox.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DataWindow.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr unsigned long kSectors = 8;

std::vector<uint8_t> sectorsOf(uint32_t seed) {
    std::vector<uint8_t> bytes(kSectors * 512);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t const word = seed * 0x9E3779B1u + uint32_t(i / 4);
        std::memcpy(&bytes[i], &word, 4);
    }
    return bytes;
}

// The first sectors of the zone, written in one committed transaction.
bool writeZone(unsigned long zone, uint32_t seed) {
    std::vector<uint8_t> bytes = sectorsOf(seed);
    IOTracker iot(IOTracker::ReadWrite);
    return SystemManager::GetInstance()->metaDataTracker()->WriteThroughCache(bytes.data(), kSectors, zone, 0,
                                                                              iot) == StatusCode::Success &&
           iot.commit() == StatusCode::Success;
}

}  // namespace

// Where a copy of the zone's first sectors lies: its slot and disk sector.
struct Place {
    unsigned short slot = 0;
    uint64_t lba = 0;
};
bool placeOf(Entry const& entry, unsigned copy, Place& place) {
    unsigned index = 0;
    StatusCode const found =
        copy == 0 ? entry.CalculateDataRegion(0, index) : entry.CalculatePrimaryRedundancyRegion(0, index);
    auto const ld = uint16_t(entry.LogicalDisk[index]);
    return found == StatusCode::Success &&
           DiskPackManager::GetInstance()->getSlotNum(ld, place.slot) == StatusCode::Success &&
           RegionManager::GetInstance()->GetLBA(place.lba, ld, uint32_t(entry.Region[index]), 0) ==
               StatusCode::Success;
}

// Journals seed 2 to both copies with the zone table held shared, then waits to be killed: the
// lock is never let go, so the analysis cannot follow it.
int journalWithTheTableHeld(ZoneManager* zm, J2Manager* journal, unsigned long zone,
                            Place const (&places)[2]) NO_THREAD_SAFETY_ANALYSIS {
    zm->TableLock().LockShared();  // kept until the kill
    std::vector<uint8_t> bytes = sectorsOf(2);
    IOTracker iot(IOTracker::ReadWrite);
    for (Place const& place : places) {
        IOTracker copy(iot);
        copy.setMetaData();
        DataWindow data(uint32_t(kSectors), 512, 0, bytes.size());
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        if (data.Write(buffer) != StatusCode::Success ||
            journal->writeData(place.slot, data, place.lba, copy) != StatusCode::Success) {
            return 8;
        }
    }
    if (iot.commit() != StatusCode::Success) {
        return 9;
    }
    kovtest::say("zone " + std::to_string(zone));
    journal->forceFlush(false);
    kovtest::say("spilled");
    for (;;) {
        taskDelay(sysClkRateGet());
    }
}

// argv: box. Makes a metadata zone (two copies) and writes seed 1 into it through the zone cache,
// spilled; then the disk of the copy read first refuses writes of those sectors, and with the zone
// table held (the policy's mark of the refused copy waits for it) seed 2 is journalled to both
// copies, as the zone layer journals a metadata write, committed and spilled. Says "zone Z" and
// then "spilled", and waits to be killed.
KOV_TEST_HELPER(refusedMetadataWriteAndDie) {
    if (argc < 1 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    ZoneManager* const zm = ZoneManager::GetInstance();
    J2Manager* const journal = J2Manager::GetInstance();
    unsigned long zone = 0;
    {
        IOTracker iot(IOTracker::ReadWrite);
        if (zm->AllocateMetadataZone(zone, iot) != StatusCode::Success ||
            iot.commit() != StatusCode::Success) {
            return 3;
        }
    }
    Entry entry;
    Place places[2];
    if (zm->Table().LookupZone(zone, entry) != StatusCode::Success || !placeOf(entry, 0, places[0]) ||
        !placeOf(entry, 1, places[1])) {
        return 4;
    }
    if ((journal->criticalSlotMap() & (1u << places[0].slot)) != 0) {
        return 5;  // the pack must be able to do without the disk
    }
    if (!writeZone(zone, 1)) {
        return 6;
    }
    journal->forceFlush(false);

    SataFault refused;
    refused.status = kSataMediaError;
    refused.commands = {kSataCmdWriteSg};
    refused.hasRange = true;
    refused.firstLba = places[0].lba;
    refused.lastLba = places[0].lba + kSectors - 1;
    if (!sataFaultInject(places[0].slot, refused)) {
        return 7;
    }
    return journalWithTheTableHeld(zm, journal, zone, places);
}

// argv: box, zone. Starts the array and says "read N", N the seed the zone's first sectors hold
// (0 for neither write's), and "copy unusable" when the copy read first was marked.
KOV_TEST_HELPER(refusedMetadataCheck) {
    if (argc < 2 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    LayoutManager::GetInstance()->HoldRebuild();
    unsigned long const zone = std::stoul(argv[1]);
    std::vector<uint8_t> bytes(kSectors * 512);
    IOTracker iot(IOTracker::ReadOnly);
    if (SystemManager::GetInstance()->metaDataTracker()->ReadThroughCache(bytes.data(), kSectors, zone, 0,
                                                                          iot) != StatusCode::Success) {
        return 3;
    }
    (void)iot.commitIfDirty();  // a read: nothing to write
    uint32_t seed = 0;
    for (uint32_t candidate : {1u, 2u}) {
        seed = bytes == sectorsOf(candidate) ? candidate : seed;
    }
    kovtest::say("read " + std::to_string(seed));
    Entry entry;
    unsigned copy = 0;
    unsigned long looked = zone;
    if (ZoneManager::GetInstance()->Table().LookupZone(looked, entry) == StatusCode::Success &&
        entry.CalculateDataRegion(0, copy) == StatusCode::ZM_UnusableRegion) {
        kovtest::say("copy unusable");
    }
    SystemManager::GetInstance()->UnloadDiskPack();
    kovtest::exitChild(0);
}

namespace {

class CrashRefusedMetadata : public testing::Test {
  protected:
    void SetUp() override { mBox = kovtest::makeDemoBox(); }
    void TearDown() override { kovtest::removeBox(mBox); }

    std::string mBox;
};

TEST_F(CrashRefusedMetadata, ARestartBeforeTheRefusedCopyIsMarkedReadsTheRefusedWriteBack) {
    std::string const died = mBox + "/../died.out";
    // Bounds for a slow machine: each start loads a whole pack.
    ASSERT_TRUE(kovtest::killHelperOnceItSays("refusedMetadataWriteAndDie", mBox, "spilled", died, 900))
        << kovtest::readText(died);
    std::string const said = kovtest::readText(died);
    size_t const at = said.find("\nzone ");
    ASSERT_NE(at, std::string::npos) << said;
    std::string const zone = said.substr(at + 6, said.find('\n', at + 6) - at - 6);

    std::string const checked = mBox + "/../checked.out";
    kovtest::Child child;
    ASSERT_TRUE(
        child.start({kovtest::selfPath(), "--kov-helper", "refusedMetadataCheck", mBox, zone}, {}, checked));
    int const status = child.wait(900);
    std::string const read = kovtest::readText(checked);
    EXPECT_EQ(status, 0) << read;
    EXPECT_NE(read.find("\nread 2\n"), std::string::npos) << read;
}

}  // namespace
