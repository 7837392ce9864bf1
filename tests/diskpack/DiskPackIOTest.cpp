// I/O by logical disk over the real disk layer and journal: single, parallel and through-cache
// transfers find their slot, LDs without an addressable disk answer DiskNotPresent, and updateRMLBA
// holds the DIS lock until its transaction commits.
#include <gmock/gmock.h>

#include <atomic>
#include <optional>
#include <vector>

#include "disk/DiskManager.h"
#include "diskpack/DiskPackExpunge.h"
#include "diskpack/DiskPackFixture.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "support/RegionDisks.h"
#include "util/DataWindow.h"
#include "util/LockObject.h"

namespace {

std::vector<uint8_t> pattern(uint8_t seed, size_t sectors) {
    std::vector<uint8_t> bytes(sectors * 512);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = uint8_t(seed + i * 7);
    }
    return bytes;
}

DataWindow windowOf(std::vector<uint8_t>& bytes) {
    DataWindow window(uint32_t(bytes.size() / 512), 512, 0, bytes.size());
    DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
    EXPECT_EQ(window.Write(buffer), StatusCode::Success);
    return window;
}

std::vector<uint8_t> bytesOf(DataWindow& window) {
    std::vector<uint8_t> out(window.GetLength());
    DataBuffer buffer{uint32_t(out.size()), out.data()};
    EXPECT_EQ(window.Read(buffer), StatusCode::Success);
    return out;
}

class DiskPackIOTest : public DiskPackTest {
  protected:
    void SetUp() override {
        DiskPackTest::SetUp();
        mPack.emplace().start({0, 1, 3});  // LDs 0, 1 and 2
    }
    void TearDown() override {
        mPack.reset();
        DiskPackTest::TearDown();
    }

    std::optional<kovtest::SmallRegionMembers> mPack;
};

TEST_F(DiskPackIOTest, ATransferGoesToTheSlotOfItsLogicalDisk) {
    std::vector<uint8_t> data = pattern(3, 4);
    DataWindow out = windowOf(data);
    unsigned long lba = 0x2000;
    IOTracker t(IOTracker::ReadWrite);
    ASSERT_EQ(dpm->writeData(2, out, lba, t), StatusCode::Success);
    EXPECT_EQ(disk(3, 0x2000, 4), data);
    DataWindow in(4, 512, 0, 4 * 512);
    ASSERT_EQ(dpm->readData(2, in, lba, t), StatusCode::Success);
    EXPECT_EQ(bytesOf(in), data);

    // Through the cache: journalled in the transaction, on the disk after the spill.
    std::vector<uint8_t> sectors = pattern(9, 2);
    unsigned long const cacheLba = 0x3000;
    ASSERT_EQ(dpm->writeThroughCache(sectors.data(), 2, 1, cacheLba, t), StatusCode::Success);
    std::vector<uint8_t> back(2 * 512);
    ASSERT_EQ(dpm->readThroughCache(back.data(), 2, 1, cacheLba, t), StatusCode::Success);
    EXPECT_EQ(back, sectors);
    EXPECT_NE(disk(1, cacheLba, 2), sectors);
    ASSERT_EQ(t.commit(), StatusCode::Success);
    j2->forceFlush(false);
    EXPECT_EQ(disk(1, cacheLba, 2), sectors);

    unsigned long capacity = 0;
    ASSERT_EQ(dpm->getCapacity(2, &capacity), StatusCode::Success);
    EXPECT_EQ(capacity, kDiskSectors);
}

// No disk, an expunged one, or a number above 15: DiskNotPresent without touching a disk; the
// region-manager LBAs of an expunged LD still answer. LD 1 is looked at while its expunge waits to
// write the mark past the journal: a task holding the journal's flush lock keeps it there.
TEST_F(DiskPackIOTest, AnLDWithoutAnAddressableDiskAnswersDiskNotPresent) {
    unsigned long kept0 = 0, kept1 = 0;
    ASSERT_EQ(dpm->getRMLBA(1, kept0, kept1), StatusCode::Success);
    unsigned short slot = 99;
    ASSERT_EQ(dpm->getSlotNum(1, slot), StatusCode::Success);
    std::atomic<bool> holding{false}, release{false}, released{false}, expunged{false};
    kovtest::spawnTask("tFlushHolder", [&] {
        {
            LockObject::SharedLockInstance spillsOut(&j2->flushLockRef());
            holding = true;
            while (!release) {
                taskDelay(1);
            }
        }
        released = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return holding.load(); }));
    kovtest::spawnTask("tExpunger", [&] {
        DiskPackManager::ExpungeParams params(1, slot, "NOT ADDRESSED");
        EXPECT_EQ(dpm->expunger().expungeLogicalDisk(&params), StatusCode::Success);
        expunged = true;
    });
    bool const marked = kovtest::eventually([&] {
        std::optional<DiskPackManager::MemberFacts> const ld1 = dpm->memberFacts(1);
        return ld1.has_value() && ld1->hasFlags(DIS::DIS_EXPUNGED);
    });
    EXPECT_TRUE(marked);
    EXPECT_FALSE(expunged) << "the expunge waits for the journal's spill";
    IOTracker t(IOTracker::ReadWrite);
    for (unsigned short ld : {1, 3, 16, 300}) {
        SCOPED_TRACE(ld);
        DataWindow window(1, 512, 0, 512);
        unsigned long lba = 0;
        std::vector<uint8_t> buffer(512);
        unsigned long capacity = 7;
        EXPECT_EQ(dpm->writeData(ld, window, lba, t), StatusCode::DiskNotPresent);
        EXPECT_EQ(dpm->readData(ld, window, lba, t), StatusCode::DiskNotPresent);
        EXPECT_EQ(dpm->writeThroughCache(buffer.data(), 1, ld, lba, t), StatusCode::DiskNotPresent);
        EXPECT_EQ(dpm->readThroughCache(buffer.data(), 1, ld, lba, t), StatusCode::DiskNotPresent);
        EXPECT_EQ(dpm->getCapacity(ld, &capacity), StatusCode::DiskNotPresent);
        EXPECT_EQ(capacity, 7u);
    }
    unsigned long lba0 = 0, lba1 = 0;
    EXPECT_EQ(dpm->getRMLBA(1, lba0, lba1), StatusCode::Success);
    EXPECT_EQ(lba0, kept0);
    EXPECT_EQ(lba1, kept1);
    lba0 = lba1 = 5;
    EXPECT_EQ(dpm->getRMLBA(3, lba0, lba1), StatusCode::DiskNotPresent);
    EXPECT_EQ(lba0 + lba1, 10u);
    release = true;
    kovtest::exitIfLockedUp(kovtest::eventually([&] { return released && expunged; }, 60),
                            "the expunge did not end once the flush lock was free");
    EXPECT_FALSE(kovtest::ldPresent(1));
    EXPECT_DEATH((void)dpm->getRMLBA(16, lba0, lba1), "");  // an unknown LD is fatal
    (void)t.commit();                                       // nothing journalled
}

TEST_F(DiskPackIOTest, AParallelBatchMarksLDsWithoutADiskAndIssuesTheRest) {
    IOTracker t(IOTracker::ReadOnly);
    auto request = [](unsigned short ld, uint32_t lba) {
        return _IORequest{ld, 99, 0, 0, lba, DataWindow(1, 512, 0, 512), StatusCode::Success};
    };
    std::vector<_IORequest> batch = {request(0, 10), request(4, 10), request(2, 20)};
    EXPECT_EQ(dpm->readDataParallel(batch.data(), batch.size(), t), StatusCode::Success);
    EXPECT_EQ(batch[0].slot, 0);
    EXPECT_EQ(batch[2].slot, 3);
    EXPECT_EQ(batch[0].status, StatusCode::Success);
    EXPECT_EQ(batch[1].status, StatusCode::DiskNotPresent);
    EXPECT_EQ(batch[2].status, StatusCode::Success);

    std::vector<_IORequest> five(5, request(1, 0));
    EXPECT_EQ(dpm->writeDataParallel(five.data(), five.size(), t), StatusCode::InternalError);
    EXPECT_EQ(five[4].slot, 1) << "slots filled in before the disk layer refused";
    EXPECT_EQ(dpm->writeDataParallel(five.data(), 0, t), StatusCode::InternalError);
    std::vector<_IORequest> none = {request(3, 0), request(9, 0)};
    EXPECT_EQ(dpm->readDataParallel(none.data(), none.size(), t), StatusCode::NotExecuted);
}

// After updateRMLBA the transaction holds the DIS lock: its own transfers and reboot checks pass, another
// task's getRMLBA waits for the commit and then sees the new LBAs, which the LD's DIS carries on disk.
TEST_F(DiskPackIOTest, UpdateRMLBAHoldsTheDISLockUntilItsTransactionCommits) {
    IOTracker t(IOTracker::ReadWrite);
    ASSERT_EQ(dpm->updateRMLBA(t, 2, 0x5000, 0x6000), StatusCode::Success);
    std::vector<uint8_t> buffer = pattern(4, 1);
    unsigned long lba = 0x700;
    EXPECT_EQ(dpm->writeThroughCache(buffer.data(), 1, 2, lba, t), StatusCode::Success) << "its own hold";
    EXPECT_EQ(dpm->updateRMLBA(t, 1, 0x7000, 0x8000), StatusCode::Success) << "a second LD";
    // The reboot check after a vanished disk holds the lock through the transaction too.
    kovtest::pullUnderThePack(0);
    DataWindow window = windowOf(buffer);
    EXPECT_EQ(dpm->writeData(0, window, lba, t), StatusCode::DiskNotPresent);

    std::atomic<bool> done{false};
    unsigned long seen0 = 0, seen1 = 0;
    TASK_ID const reader = kovtest::spawnTask("tGetRMLBA", [&] {
        EXPECT_EQ(dpm->getRMLBA(2, seen0, seen1), StatusCode::Success);
        done = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(reader) == TRUE; }));
    EXPECT_FALSE(done.load());
    ASSERT_EQ(t.commit(), StatusCode::Success);
    ASSERT_TRUE(kovtest::eventually([&] { return done.load(); }));
    EXPECT_EQ(seen0, 0x5000u);
    EXPECT_EQ(seen1, 0x6000u);

    j2->forceFlush(false);
    std::vector<uint8_t> const sector = disk(3, kDiskSectors - 128, 1);
    uint32_t onDisk[2];
    std::memcpy(onDisk, &sector[0x54], sizeof onDisk);
    EXPECT_EQ(onDisk[0], 0x5000u);
    EXPECT_EQ(onDisk[1], 0x6000u);
}

}  // namespace
