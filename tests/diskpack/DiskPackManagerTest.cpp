// The pack manager's life, its queries in each load state, the pack name, the raw DIS facts of a
// slot, and the critical-disk map it hands to the journal.
#include <gmock/gmock.h>

#include <functional>
#include <optional>

#include "disk/DiskManager.h"
#include "diskpack/DiskPackFixture.h"
#include "diskpack/PackLists.h"
#include "support/RegionDisks.h"
#include "util/DataWindow.h"

using testing::HasSubstr;
using testing::Not;

namespace {

using Container = DIS::LogicalDiskContainer;

TEST_F(DiskPackTest, ASecondInitializeIsRefusedWithItsEvent) {
    (void)dpm->Initialize();  // whether or not an earlier test ran it
    EXPECT_EQ(dpm->Initialize(), StatusCode::InitFailed);
    EXPECT_THAT(eventLog(), HasSubstr("DPM::initialize: ERROR, called > 1 times!"));
}

// The slot and LD lookups answer while a pack is loaded or loading; the name needs a loaded pack.
TEST_F(DiskPackTest, TheLookupsAnswerWhileThePackLoadsAndTheNameOnlyOnceLoaded) {
    struct Case {
        bool loaded;
        bool loading;
        StatusCode lookups;
        StatusCode name;
    };
    // Each state as a load passes through it: none yet, loading (after the commit point), loaded.
    auto check = [&](Case const c) {
        SCOPED_TRACE(std::to_string(c.loaded) + " " + std::to_string(c.loading));
        ASSERT_EQ(dpm->IsLoaded(), c.loaded);
        ASSERT_EQ(dpm->IsLoading(), c.loading);
        unsigned short slot = 99, ld = 99;
        EXPECT_EQ(dpm->getSlotNum(0, slot), c.lookups);
        EXPECT_EQ(dpm->getLdNum(1, ld), c.lookups);
        if (c.lookups == StatusCode::Success) {
            EXPECT_EQ(slot, 1);
            EXPECT_EQ(ld, 0);
            EXPECT_EQ(dpm->getSlotNum(2, slot), StatusCode::DiskNotPresent);
            EXPECT_EQ(dpm->getSlotNum(16, slot), StatusCode::DiskNotPresent);
            EXPECT_EQ(dpm->getLdNum(2, ld), StatusCode::DiskNotPresent);
            EXPECT_EQ(ld, DiskPackManager::kNoLogicalDisk);
        }
        char name[32] = {};
        EXPECT_EQ(dpm->getDiskPackName(name, sizeof name), c.name);
        EXPECT_EQ(dpm->setDiskPackName("other"), c.name);
    };
    check(Case{false, false, StatusCode::DiskPackNotLoaded, StatusCode::DiskPackNotLoaded});
    kovtest::SmallRegionMembers pack;
    // LD 0 in slot 1.
    pack.start({1}, [&] { check(Case{false, true, StatusCode::Success, StatusCode::DiskPackNotLoaded}); });
    check(Case{true, false, StatusCode::Success, StatusCode::Success});
}

TEST_F(DiskPackTest, TheMemberListsAndTheMetadataAreasFollowTheMasterDIS) {
    kovtest::SmallRegionMembers pack;
    pack.start({0, 2, 3});  // LDs 0, 1 and 2
    kovtest::pullUnderThePack(3);
    dpm->hotPlug(3, DiskPackManager::REMOVE);  // LD 2 stays a member without its disk
    std::vector<unsigned short> present, missing, total;
    ASSERT_EQ(dpm->getAvailableDiskList(present), StatusCode::Success);
    ASSERT_EQ(dpm->getMissingDiskList(missing), StatusCode::Success);
    ASSERT_EQ(dpm->getTotalDiskList(total), StatusCode::Success);
    EXPECT_EQ(present, (std::vector<unsigned short>{0, 1}));
    EXPECT_EQ(missing, (std::vector<unsigned short>{2}));
    EXPECT_EQ(total, (std::vector<unsigned short>{0, 1, 2}));
    EXPECT_EQ(dpm->getNumberOfLogicalDisks(), 3);
    EXPECT_EQ(dpm->getNumberOfMissingDisks(), 1);

    unsigned long lba = 1, count = 1;
    EXPECT_EQ(dpm->getDPMMetaDataLBA(1, 0, lba, count), StatusCode::Success);
    EXPECT_EQ(lba, 0u);
    EXPECT_EQ(count, 128u);
    EXPECT_EQ(dpm->getDPMMetaDataLBA(1, 2, lba, count), StatusCode::Success);
    EXPECT_EQ(lba, kDiskSectors - 128);
    EXPECT_EQ(dpm->getDPMMetaDataLBA(1, 3, lba, count), StatusCode::InternalError);
    EXPECT_EQ(dpm->getDPMMetaDataLBA(2, 0, lba, count), StatusCode::DiskNotPresent);
    EXPECT_EQ(dpm->getDPMMetaDataCount(2), 3);

    unsigned short oldLD = 99, newLD = 99;
    unsigned long flushTime = 99;
    EXPECT_EQ(dpm->getResyncDisk(oldLD, newLD, flushTime), StatusCode::NoMoreLogicalDisks);
    EXPECT_EQ(oldLD + newLD + flushTime, 3u * 99) << "left as they were";

    EXPECT_EQ(dpm->UnloadDiskPack(), StatusCode::Success);
    EXPECT_EQ(dpm->getNumberOfLogicalDisks(), 0);
    EXPECT_EQ(dpm->packName(), "Tykel disk pack");
}

// Every API point returns its status at once and changes nothing; once it has fired the operation
// runs (on LD 0 in slot 0, where each one succeeds).
TEST_F(DiskPackTest, EachAPIPointReturnsItsStatusWithoutTouchingThePack) {
    kovtest::SmallRegionMembers pack;
    pack.start({0});
    IOTracker reader(IOTracker::ReadOnly);
    std::vector<uint8_t> sector(512);
    DataWindow window(1, 512, 0, 512);
    unsigned long lba = 0, other = 0;
    unsigned short number = 0;
    std::vector<unsigned short> list;
    KOVDiskPackInfoStruct info{};
    std::vector<_IORequest> one = {{0, 0, 0, 0, 0, DataWindow(1, 512, 0, 512), StatusCode::Success}};
    // Writes in a transaction of their own, committed: the DIS lock is not left extended.
    auto committed = [](std::function<StatusCode(IOTracker&)> const& write) {
        IOTracker t(IOTracker::ReadWrite);
        StatusCode const status = write(t);
        (void)t.commit();  // journals nothing here: the commit only releases the locks
        return status;
    };
    struct Case {
        char const* point;
        std::function<StatusCode()> call;
        StatusCode injected;
    };
    StatusCode const dnp = StatusCode::DiskNotPresent;
    Case const cases[] = {
        {"updateRMLBA.DNP",
         [&] { return committed([&](IOTracker& t) { return dpm->updateRMLBA(t, 0, 1, 2); }); }, dnp},
        {"getRMLBA.DNP", [&] { return dpm->getRMLBA(0, lba, other); }, dnp},
        {"writeData.DNP", [&] { return dpm->writeData(0, window, lba, reader); }, dnp},
        {"readData.DNP", [&] { return dpm->readData(0, window, lba, reader); }, dnp},
        {"getCapacity.DNP", [&] { return dpm->getCapacity(0, &lba); }, dnp},
        {"getTotalDiskList.DNP", [&] { return dpm->getTotalDiskList(list); }, dnp},
        {"getDPMMetaDataLBA.DNP", [&] { return dpm->getDPMMetaDataLBA(0, 0, lba, other); }, dnp},
        {"flush.DNP", [&] { return dpm->flush(0); }, dnp},
        {"getSlotNum.DNP", [&] { return dpm->getSlotNum(0, number); }, dnp},
        {"getSlotNum.DPNL", [&] { return dpm->getSlotNum(0, number); }, StatusCode::DiskPackNotLoaded},
        {"getLdNum.DNP", [&] { return dpm->getLdNum(0, number); }, dnp},
        {"getLdNum.DPNL", [&] { return dpm->getLdNum(0, number); }, StatusCode::DiskPackNotLoaded},
        {"readThroughCache.DNP", [&] { return dpm->readThroughCache(sector.data(), 1, 0, lba, reader); },
         dnp},
        {"writeThroughCache.DNP",
         [&] {
             return committed(
                 [&](IOTracker& t) { return dpm->writeThroughCache(sector.data(), 1, 0, lba, t); });
         },
         dnp},
        {"getRawDisInfo.DNP", [&] { return dpm->getRawDisInfo(0, info, lba, other); }, dnp},
        {"writeDataParallel.NE", [&] { return dpm->writeDataParallel(one.data(), 1, reader); },
         StatusCode::NotExecuted},
        {"readDataParallel.NE", [&] { return dpm->readDataParallel(one.data(), 1, reader); },
         StatusCode::NotExecuted},
        // Last: once its point has fired it takes the pack's only member away.
        {"deleteLogicalDisk.DNP", [&] { return dpm->deleteLogicalDisk(0); }, dnp},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.point);
        std::string name = c.point;
        char enable[] = "enable", until[] = "until", once[] = "1";  // fires at the first call only
        char* argv[] = {enable, name.data(), until, once, nullptr};
        std::ostringstream out;
        ASSERT_EQ(dpm->mErrorInjection.enableAPIInjectionPoint("dpm", 4, argv, out), StatusCode::Success)
            << out.str();
        uint32_t const iteration = member(0).iteration;
        EXPECT_EQ(c.call(), c.injected);
        ASSERT_TRUE(kovtest::ldPresent(0));
        EXPECT_EQ(member(0).iteration, iteration) << "no DIS written";
        if (name != "deleteLogicalDisk.DNP") {
            EXPECT_EQ(c.call(), StatusCode::Success) << "the point fired once";
        }
    }
    EXPECT_EQ(dpm->deleteLogicalDisk(0), StatusCode::DiskNotPresent)
        << "the only member: no DIS is left to write";
    EXPECT_EQ(dpm->getNumberOfLogicalDisks(), 0) << "the operation runs once its point has fired";
}

// Deleting a member clears its bits, drops its container and rewrites the others with a new
// generation; a non-member changes nothing.
TEST_F(DiskPackTest, DeletingALogicalDiskRewritesTheRemainingMembers) {
    kovtest::SmallRegionMembers pack;
    pack.start({0, 2, 3});  // LDs 0, 1 and 2
    kovtest::pullUnderThePack(3);
    dpm->hotPlug(3, DiskPackManager::REMOVE);  // LD 2 stays a member without its disk
    uint32_t const generation = dpm->packGeneration();
    uint32_t const iteration = member(0).iteration;
    EXPECT_EQ(dpm->deleteLogicalDisk(5), StatusCode::DiskNotPresent);
    EXPECT_THAT(eventLog(), HasSubstr("DiskPackManager::deleteLogicalDisk: UNKNOWN LOGICAL DISK"));
    EXPECT_EQ(dpm->packGeneration(), generation);

    EXPECT_EQ(dpm->deleteLogicalDisk(2), StatusCode::Success);
    EXPECT_EQ(dpm->deleteLogicalDisk(1), StatusCode::Success);
    EXPECT_EQ(kovtest::packMembers(), std::vector<unsigned short>{0});
    EXPECT_FALSE(kovtest::ldPresent(1));
    EXPECT_EQ(dpm->packGeneration(), generation + 2);
    EXPECT_EQ(member(0).iteration, iteration + 2);
    EXPECT_THAT(eventLog(), HasSubstr("DPM::deleteLogicalDisk: LD #1 REMOVED from disk pack"));
}

// ---- The pack name ----

class PackNameTest : public DiskPackTest {
  protected:
    void SetUp() override {
        DiskPackTest::SetUp();
        mPack.emplace().start({0, 3});  // LD 1 in slot 3
        mGeneration = generation();
        mIteration = member(0).iteration;
    }
    void TearDown() override {
        mPack.reset();
        DiskPackTest::TearDown();
    }
    std::string name() {
        char buffer[DIS::kNameChars + 1] = {};
        EXPECT_EQ(dpm->getDiskPackName(buffer, DIS::kNameChars), StatusCode::Success);
        return buffer;
    }
    uint32_t generation() const { return dpm->packGeneration(); }

    std::optional<kovtest::SmallRegionMembers> mPack;
    uint32_t mGeneration = 0;  // the new pack's, and member 0's write iteration
    uint32_t mIteration = 0;
};

// A long name keeps its first 31 characters; the event shows the old and the stored name, and every
// member's DIS is rewritten with a new generation.
TEST_F(PackNameTest, ALongNameIsCutTo31CharactersAndEveryMemberIsRewritten) {
    std::string const longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij";
    EXPECT_EQ(dpm->setDiskPackName(longName.c_str()), StatusCode::Success);
    EXPECT_EQ(name(), longName.substr(0, 31));
    EXPECT_EQ(generation(), mGeneration + 1);
    EXPECT_THAT(eventLog(), HasSubstr("DPM: Changing diskpack name from [Tykel disk pack] to [" +
                                      longName.substr(0, 31) + "]"));
    EXPECT_EQ(member(0).iteration, mIteration + 1);
    EXPECT_EQ(member(1).iteration, mIteration + 1);
    j2->forceFlush(false);
    std::vector<uint8_t> const sector = disk(3, 0, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&sector[0x24])), longName.substr(0, 31));
}

// The name reaches the event log and the console: one holding a control byte is refused.
TEST_F(PackNameTest, ANameHoldingAControlByteIsRefusedAndChangesNothing) {
    for (char const* bad : {"line\nbreak", "bell\a", "del\x7F", "\x1B[2J"}) {
        EXPECT_EQ(dpm->setDiskPackName(bad), StatusCode::BadCommand) << bad;
    }
    EXPECT_EQ(name(), "Tykel disk pack");
    EXPECT_EQ(generation(), mGeneration);
    EXPECT_EQ(member(0).iteration, mIteration);
    EXPECT_THAT(eventLog(), Not(HasSubstr("Changing diskpack name")));
}

// ---- The raw DIS facts of a slot ----

TEST_F(DiskPackTest, TheRawFactsOfASlotAreWhatItsDiskCarries) {
    // The disk in slot 2 carries LD 4 of another pack, expunged, its name filling the field.
    DIS other;
    other.globalDis.packId = DiskPackId(0xABC, 0xDEF);
    other.globalDis.generation = 9;
    other.globalDis.logicalDisks = 0x10;
    std::memset(other.globalDis.name, 'N', DIS::kNameChars);
    Container ld;
    ld.setLdNumber(4);
    ld.setFlags(DIS::DIS_EXPUNGED);
    ld.localDis.rmLBA[0] = 0x300;
    ld.localDis.rmLBA[1] = 0x400;
    other.buildSector(ld);
    putSector(2, 0, other.scratch);
    kovtest::SmallRegionMembers pack;
    pack.start({0});

    KOVDiskPackInfoStruct info{};
    unsigned long rm0 = 0, rm1 = 0;
    ASSERT_EQ(dpm->getRawDisInfo(2, info, rm0, rm1), StatusCode::Success);
    EXPECT_EQ(info.slotAndFlags, 2 | KOVDiskPackInfoStruct::kExpunged);
    EXPECT_EQ(info.packId, DiskPackId(0xABC, 0xDEF));
    EXPECT_EQ(info.generation, 9u);
    EXPECT_EQ(std::string(info.name, DIS::kNameChars), std::string(32, 'N'));
    EXPECT_EQ(info.capacity, kDiskSectors);
    EXPECT_EQ(rm0, 0x300u);
    EXPECT_EQ(rm1, 0x400u);

    KOVDiskPackInfoStruct blank{};
    ASSERT_EQ(dpm->getRawDisInfo(1, blank, rm0, rm1), StatusCode::Success);
    EXPECT_EQ(blank.slotAndFlags, 1 | KOVDiskPackInfoStruct::kNoValidDis);
    EXPECT_EQ(blank.generation, 0u);

    kovtest::pullUnderThePack(3);
    KOVDiskPackInfoStruct empty{};
    EXPECT_EQ(dpm->getRawDisInfo(3, empty, rm0, rm1), StatusCode::DiskNotPresent);
    EXPECT_EQ(empty.slotAndFlags, 3 | KOVDiskPackInfoStruct::kNoDisk);
}

// ---- Critical disks ----

TEST_F(DiskPackTest, TheRebootCheckWantsTheDISLock) {
    EXPECT_DEATH(dpm->rebootIfCritical(3), "");
    ExtendingLockObject::SharedLockInstance hold(&dpm->disLock());
    dpm->rebootIfCritical(3);  // not critical: returns
}

}  // namespace
