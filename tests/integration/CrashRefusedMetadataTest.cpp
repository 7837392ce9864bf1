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

// argv: box. Makes a metadata zone, writes seed 1 into it and spills it; then the disk of the
// copy read first refuses writes of those sectors, seed 2 is written and committed, and with the
// zone table held (the policy's mark of the refused copy waits for it) the journal is spilled.
// Says "zone Z slot S" and then "spilled", and waits to be killed.
KOV_TEST_HELPER(refusedMetadataWriteAndDie) {
    if (argc < 1 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    ZoneManager* const zm = ZoneManager::GetInstance();
    J2Manager* const journal = J2Manager::GetInstance();
    unsigned long zone = 0;
    {
        IOTracker iot(IOTracker::ReadWrite);
        if (zm->AllocateMetadataZone(zone, iot) != StatusCode::Success || iot.commit() != StatusCode::Success) {
            return 3;
        }
    }
    Entry entry;
    unsigned copy = 0;
    if (zm->Table().LookupZone(zone, entry) != StatusCode::Success ||
        entry.CalculateDataRegion(0, copy) != StatusCode::Success) {
        return 4;
    }
    auto const ld = uint16_t(entry.LogicalDisk[copy]);
    unsigned short slot = 0;
    uint64_t lba = 0;
    if (DiskPackManager::GetInstance()->getSlotNum(ld, slot) != StatusCode::Success ||
        RegionManager::GetInstance()->GetLBA(lba, ld, uint32_t(entry.Region[copy]), 0) != StatusCode::Success) {
        return 5;
    }
    if ((journal->criticalSlotMap() & (1u << slot)) != 0) {
        return 6;  // the pack must be able to do without the disk
    }
    if (!writeZone(zone, 1)) {
        return 7;
    }
    journal->forceFlush(false);

    SataFault refused;
    refused.status = kSataMediaError;
    refused.commands = {kSataCmdWriteSg};
    refused.hasRange = true;
    refused.firstLba = lba;
    refused.lastLba = lba + kSectors - 1;
    if (!sataFaultInject(slot, refused)) {
        return 8;
    }
    // The idle flusher stays out until the table is held.
    journal->flushLockRef().LockShared();
    if (!writeZone(zone, 2)) {
        return 9;
    }
    zm->TableLock().LockShared();
    journal->flushLockRef().LockRelease();
    kovtest::say("zone " + std::to_string(zone) + " slot " + std::to_string(slot));
    journal->forceFlush(false);
    kovtest::say("spilled");
    for (;;) {
        taskDelay(sysClkRateGet());
    }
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
    std::string const zone = said.substr(at + 6, said.find(' ', at + 6) - at - 6);

    std::string const checked = mBox + "/../checked.out";
    kovtest::Child child;
    ASSERT_TRUE(child.start({kovtest::selfPath(), "--kov-helper", "refusedMetadataCheck", mBox, zone}, {}, checked));
    int const status = child.wait(900);
    std::string const read = kovtest::readText(checked);
    EXPECT_EQ(status, 0) << read;
    EXPECT_NE(read.find("\nread 2\n"), std::string::npos) << read;
}

}  // namespace
