// The disk-sector metadata cache on a loaded journal over four real disk images: reads through it
// come from the disk once and then from the cache; writes through it are journalled in the
// caller's transaction and reach the disk only with the spill; its range check, its failed reads
// and its write-backs for a slot the journal has no disk for; its consistency check, state dump
// and the console's "dmdump".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "disk/DiskManager.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "journal/MemoryPoolLRU.h"
#include "platform/BoxLayout.h"
#include "platform/SataDriver.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/ColdStartFixture.h"
#include "support/Helpers.h"
#include "support/RunCommand.h"
#include "support/WindowFixtures.h"
#include "system/SystemManager.h"
#include "tests/journal/JournalFixture.h"
#include "util/HexPrint.h"
#include "util/MemoryPool.h"

namespace {

constexpr uint64_t kDiskSectors = (64ull << 20) / 512;

// Sectors written straight into the slot's image, behind the cache.
void imageWrite(std::string const& box, int slot, unsigned long long lba, std::vector<uint8_t> const& bytes) {
    int const fd = ::open(box::slotImage(box, slot).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(lba * 512)), ssize_t(bytes.size()));
    ::close(fd);
}

std::vector<uint8_t> imageRead(std::string const& box, int slot, unsigned long long lba,
                               unsigned long sectors) {
    std::vector<uint8_t> bytes(sectors * 512);
    int const fd = ::open(box::slotImage(box, slot).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), off_t(lba * 512)), ssize_t(bytes.size()));
    ::close(fd);
    return bytes;
}

std::string dumped(std::vector<uint8_t> const& bytes) {
    std::ostringstream out;
    byteDump(bytes.data(), static_cast<unsigned long>(bytes.size()), out);
    return out.str();
}

class DiskSectorCacheTest : public JournalTest {
  protected:
    static uint64_t reads(int slot) { return sataCounters(slot).byCommand[kSataCmdReadSg]; }
    static uint64_t writes(int slot) { return sataCounters(slot).byCommand[kSataCmdWriteSg]; }

    // The ranges of the slot's set that hold data.
    size_t cachedRanges(uint32_t slot) {
        size_t n = 0;
        dlbat.mLock.LockExclusive();
        for (CacheRangeTracker::CacheRangeObject& cro : *dlbat.FindSet(slot)) {
            n += cro.mStore != nullptr ? 1 : 0;
        }
        dlbat.mLock.LockRelease();
        return n;
    }

    // Each set's ranges as (stored base, stored length, has data), in list order.
    std::vector<std::vector<std::tuple<uint64_t, uint32_t, bool>>> everyRange() {
        std::vector<std::vector<std::tuple<uint64_t, uint32_t, bool>>> sets;
        dlbat.mLock.LockExclusive();
        for (auto& set : dlbat.mSets) {
            sets.emplace_back();
            for (CacheRangeTracker::CacheRangeObject& cro : set) {
                sets.back().emplace_back(cro.mStoredBase, cro.mStoredLen, cro.mStore != nullptr);
            }
        }
        dlbat.mLock.LockRelease();
        return sets;
    }

    void writeImage(int slot, unsigned long long lba, std::vector<uint8_t> const& bytes) const {
        imageWrite(mBox, slot, lba, bytes);
    }

    DiskLBAMetaDataTracker dlbat;
};

// The console and a disk's removal reach the cache through the system manager, as at start-up;
// no pack is loaded.
class DmdumpTest : public DiskSectorCacheTest {
  protected:
    void SetUp() override {
        DiskSectorCacheTest::SetUp();
        mSaved = system->diskLBAMetaDataTracker();
        system->setDiskLBAMetaDataTracker(&dlbat);
    }
    void TearDown() override {
        system->setDiskLBAMetaDataTracker(mSaved);
        DiskSectorCacheTest::TearDown();
    }

    SystemManager* const system = SystemManager::GetInstance();
    DiskLBAMetaDataTracker* mSaved = nullptr;
};

// A write through the cache is the transaction's: the image is not written, a second transaction
// waits for the commit and then reads the new sectors from the cache, and only the spill puts them
// on the disk.
TEST_F(DiskSectorCacheTest, AWriteThroughIsJournalledAndReachesTheDiskOnlyWithTheSpill) {
    std::vector<uint8_t> const zeros(2 * 512, 0);
    std::vector<uint8_t> data = pattern(1, 2);
    sataCountersClear(1);
    IOTracker writer(IOTracker::ReadWrite);
    ASSERT_EQ(dlbat.WriteThroughCache(data.data(), 2, 1, 0x100, false, writer), StatusCode::Success);
    EXPECT_EQ(reads(1), 1u) << "the sectors were read before they changed";
    EXPECT_TRUE(j2->hasOpenSet(writer.getID()));
    EXPECT_EQ(writes(1), 0u);
    EXPECT_EQ(disk(1, 0x100, 2), zeros);

    std::atomic<bool> done{false};
    std::vector<uint8_t> seen(2 * 512);
    TASK_ID const reader = kovtest::spawnTask("tReader", [&] {
        IOTracker t(IOTracker::ReadOnly);
        EXPECT_EQ(dlbat.ReadThroughCache(seen.data(), 2, 1, 0x100, t), StatusCode::Success);
        done = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(reader) == TRUE; }));
    EXPECT_FALSE(done.load()) << "the range is the writer's until it commits";
    ASSERT_EQ(writer.commit(), StatusCode::Success);
    ASSERT_TRUE(kovtest::eventually([&] { return done.load(); }));
    EXPECT_EQ(seen, data);
    EXPECT_EQ(reads(1), 1u) << "the reader was served from the cache";
    EXPECT_EQ(disk(1, 0x100, 2), zeros) << "committed, not spilled";

    j2->forceFlush(false);
    EXPECT_EQ(disk(1, 0x100, 2), data);
}

// A disk leaves while a transaction holds sectors of it in the cache: the removal drops the
// slot's sectors once that transaction lets them go, and the transaction's commit, which takes
// the journal's lock, is not held up by the removal waiting for those sectors.
TEST_F(DmdumpTest, ADiskRemovedUnderAHeldSectorWaitsForItsCommitWithoutBlockingIt) {
    IOTracker writer(IOTracker::ReadWrite);
    std::vector<uint8_t> data = pattern(2, 1);
    ASSERT_EQ(dlbat.WriteThroughCache(data.data(), 1, 1, 0x200, false, writer), StatusCode::Success);

    std::atomic<bool> removed{false};
    TASK_ID const remover = kovtest::spawnTask("tRemove", [&] {
        EXPECT_TRUE(sataRemove(1));
        EXPECT_EQ(DiskManager::GetInstance()->RemoveDisk(1), StatusCode::Success);
        removed = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(remover) == TRUE; }));
    EXPECT_FALSE(removed.load()) << "the slot's sectors are dropped once the writer lets them go";

    std::atomic<bool> committed{false};
    kovtest::spawnTask("tCommit", [&] {
        EXPECT_EQ(writer.commit(), StatusCode::Success);
        committed = true;
    });
    kovtest::exitIfLockedUp(kovtest::eventually([&] { return committed.load() && removed.load(); }, 30),
                            "the commit and the disk's removal wait for each other");
    EXPECT_EQ(cachedRanges(1), 0u);
}

// Without the no-read flag the sectors are read before the copy; with it, never.
TEST_F(DiskSectorCacheTest, TheNoReadFlagSkipsTheDiskRead) {
    for (bool const noRead : {false, true}) {
        SCOPED_TRACE(noRead ? "no read" : "read");
        sataCountersClear(2);
        std::vector<uint8_t> data = pattern(2, 4);
        IOTracker t(IOTracker::ReadWrite);
        ASSERT_EQ(dlbat.WriteThroughCache(data.data(), 4, 2, noRead ? 0x400 : 0x500, noRead, t),
                  StatusCode::Success);
        EXPECT_EQ(reads(2), noRead ? 0u : 1u);
        ASSERT_EQ(t.commit(), StatusCode::Success);
    }
}

TEST_F(DiskSectorCacheTest, AFailedReadAnswersTheDisksStatusAndCachesNothing) {
    SataFault unreadable;
    unreadable.status = kSataMediaError;
    unreadable.hasRange = true;
    unreadable.firstLba = unreadable.lastLba = 0x202;
    unreadable.commands = {kSataCmdReadSg};
    ASSERT_TRUE(sataFaultInject(0, unreadable));
    std::vector<uint8_t> buffer(8 * 512, 0xEE);
    IOTracker t(IOTracker::ReadOnly);
    StatusCode const status = dlbat.ReadThroughCache(buffer.data(), 8, 0, 0x200, t);
    EXPECT_NE(status, StatusCode::Success);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8 * 512, 0xEE)) << "nothing copied";
    EXPECT_EQ(cachedRanges(0), 0u);
    EXPECT_EQ(dlbat.mMemPool->mAvailableEntries, DiskLBAMetaDataTracker::kPoolBlocks)
        << "the blocks went back";

    sataFaultClear(0);
    EXPECT_EQ(dlbat.ReadThroughCache(buffer.data(), 8, 0, 0x200, t), StatusCode::Success);
    EXPECT_EQ(buffer, disk(0, 0x200, 8));
    EXPECT_EQ(cachedRanges(0), 1u);
}

// Slots outside 0-3 and ranges past the end of a disk are refused before anything is locked or
// read; the last sector of a disk is not.
TEST_F(DiskSectorCacheTest, TheRangeCheckRefusesOtherSlotsAndRangesPastTheDisksEnd) {
    struct Case {
        unsigned short slot;
        unsigned long long lba;
        unsigned long count;
        StatusCode status;
    } const cases[] = {
        {4, 0, 1, StatusCode::CACHE_InvalidSet},
        {7, 0, 1, StatusCode::CACHE_InvalidSet},
        {0, kDiskSectors, 1, StatusCode::CACHE_InvalidRange},
        {0, kDiskSectors - 1, 2, StatusCode::CACHE_InvalidRange},
        {0, ~0ull, 1, StatusCode::CACHE_InvalidRange},
        {0, 0, 0, StatusCode::CACHE_InvalidLength},
        {3, kDiskSectors - 1, 1, StatusCode::Success},
    };
    std::vector<uint8_t> buffer(2 * 512);
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " lba " << c.lba << " count " << c.count);
        IOTracker t(IOTracker::ReadWrite);
        EXPECT_EQ(dlbat.ReadThroughCache(buffer.data(), c.count, c.slot, c.lba, t), c.status);
        EXPECT_EQ(dlbat.WriteThroughCache(buffer.data(), c.count, c.slot, c.lba, true, t), c.status);
        EXPECT_EQ(t.commit(),
                  c.status == StatusCode::Success ? StatusCode::Success : StatusCode::UnknownTransaction);
    }
}

// Once the disk has left, its slot's journalette has no disk: the write-back is refused and the
// cache drops what the write had put in it; a read goes on to the disk layer, which has no disk.
TEST_F(DiskSectorCacheTest, AfterTheDiskLeavesWritesAreRefusedAndReadsFindNoDisk) {
    ASSERT_TRUE(sataRemove(2));
    ASSERT_EQ(DiskManager::GetInstance()->RemoveDisk(2), StatusCode::Success);
    std::vector<uint8_t> data = pattern(3, 1);
    IOTracker t(IOTracker::ReadWrite);
    EXPECT_EQ(dlbat.WriteThroughCache(data.data(), 1, 2, 0x10, true, t), StatusCode::DiskNotPresent);
    EXPECT_EQ(cachedRanges(2), 0u);
    EXPECT_EQ(dlbat.ReadThroughCache(data.data(), 1, 2, 0x10, t), StatusCode::DiskNotPresent);
    EXPECT_EQ(t.commit(), StatusCode::UnknownTransaction);
}

// An expunge drops the slot's set while the journal may still hold a committed write of it: the
// set empties at once, the written range lives on for the journal until its spill lets it go, and
// then nothing of the set is left; the disk has the write and a new read finds it there.
TEST_F(DiskSectorCacheTest, DroppingASetTheJournalStillHoldsAWriteOfLeavesThatRangeToTheSpill) {
    uint32_t const rangesBefore = ObjectPool<CacheRangeTracker::CacheRangeObject>::mAllocated;
    unsigned long const blocksBefore = dlbat.mMemPool->mAvailableEntries;
    std::vector<uint8_t> data = pattern(4, 2);
    std::vector<uint8_t> seen(512);
    IOTracker writer(IOTracker::ReadWrite);
    ASSERT_EQ(dlbat.ReadThroughCache(seen.data(), 1, 1, 0x40, writer), StatusCode::Success);
    ASSERT_EQ(dlbat.WriteThroughCache(data.data(), 2, 1, 0x100, true, writer), StatusCode::Success);
    ASSERT_EQ(writer.commit(), StatusCode::Success);
    ASSERT_EQ(cachedRanges(1), 2u);

    dlbat.ClearSet(1);
    EXPECT_EQ(cachedRanges(1), 0u);
    EXPECT_EQ(ObjectPool<CacheRangeTracker::CacheRangeObject>::mAllocated, rangesBefore + 1)
        << "the journal's range outlives the set";

    j2->forceFlush(false);
    EXPECT_EQ(ObjectPool<CacheRangeTracker::CacheRangeObject>::mAllocated, rangesBefore);
    EXPECT_EQ(dlbat.mMemPool->mAvailableEntries, blocksBefore) << "every block is back";
    EXPECT_EQ(disk(1, 0x100, 2), data);
    std::vector<uint8_t> again(2 * 512);
    IOTracker reader(IOTracker::ReadOnly);
    ASSERT_EQ(dlbat.ReadThroughCache(again.data(), 2, 1, 0x100, reader), StatusCode::Success);
    EXPECT_EQ(again, data);
}
// Ranges the journal still holds differ from the disk by design and are skipped; once spilled,
// every range matches, and the check leaves the pool, the LRU list and every set as it found them.
TEST_F(DiskSectorCacheTest, AfterASpillTheCheckFindsEveryRangeConsistentAndLeavesNoScratchRange) {
    std::vector<uint8_t> buffer(4 * 512);
    IOTracker reader(IOTracker::ReadOnly);
    ASSERT_EQ(dlbat.ReadThroughCache(buffer.data(), 4, 0, 0x10, reader), StatusCode::Success);
    ASSERT_EQ(reader.commit(), StatusCode::Success);
    std::vector<uint8_t> data = pattern(5, 2);
    IOTracker writer(IOTracker::ReadWrite);
    ASSERT_EQ(dlbat.WriteThroughCache(data.data(), 2, 1, 0x20, true, writer), StatusCode::Success);
    ASSERT_EQ(dlbat.WriteThroughCache(data.data(), 2, 3, 0x30, false, writer), StatusCode::Success);
    ASSERT_EQ(writer.commit(), StatusCode::Success);

    std::ostringstream held;
    EXPECT_EQ(dlbat.internalConsistencyCheck(held, false), StatusCode::Success);
    EXPECT_NE(held.str().find("Checking Set 1 \nRange 0x0000000000000020-0x0000000000000022 is dirty"),
              std::string::npos)
        << held.str();

    j2->forceFlush(false);
    auto const before = everyRange();
    uint32_t const free = dlbat.mMemPool->mAvailableEntries;
    uint32_t const listed = MemoryPool::LRU::Of(*dlbat.mMemPool).mList.size();
    std::ostringstream out;
    EXPECT_EQ(dlbat.internalConsistencyCheck(out, false), StatusCode::Success);
    EXPECT_EQ(out.str(),
              "Checking Set 0 \nRange 0x0000000000000010-0x0000000000000014.\n"
              "Checking Set 1 \nRange 0x0000000000000020-0x0000000000000022.\n"
              "Checking Set 3 \nRange 0x0000000000000030-0x0000000000000032.\n");
    EXPECT_EQ(everyRange(), before);
    EXPECT_EQ(dlbat.mMemPool->mAvailableEntries, free);
    EXPECT_EQ(MemoryPool::LRU::Of(*dlbat.mMemPool).mList.size(), listed);

    // A sector changed behind the cache is found.
    writeImage(3, 0x31, pattern(6, 1));
    std::ostringstream changed;
    EXPECT_EQ(dlbat.internalConsistencyCheck(changed, false), StatusCode::CLT_CachedDataNotConsistent);
    EXPECT_NE(changed.str().find(" INCONSISTENT ERROR entries on disk != cache (set, rangestart, length)=(3, "
                                 "0x0000000000000030, 2) ERROR: cache != disk"),
              std::string::npos)
        << changed.str();
    EXPECT_EQ(dlbat.mMemPool->mAvailableEntries, free);
}

TEST_F(DiskSectorCacheTest, TheDumpShowsThePoolTheSetsAndWithFullEveryRange) {
    std::vector<uint8_t> buffer(3 * 512);
    IOTracker reader(IOTracker::ReadOnly);
    ASSERT_EQ(dlbat.ReadThroughCache(buffer.data(), 3, 2, 0x40, reader), StatusCode::Success);
    ASSERT_EQ(reader.commit(), StatusCode::Success);

    std::ostringstream brief;
    dlbat.Dump(brief, false);
    std::string const text = brief.str();
    EXPECT_EQ(text.rfind("DLBAT CACHE RANGE TRACKER'S STATE\ncurrent IOTracker = 0x", 0), 0u) << text;
    EXPECT_NE(text.find("MEMORY POOL'S STATE\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" entries on LRU: 1\nNumber of sets = 3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Set# "), std::string::npos);

    std::ostringstream full;
    dlbat.Dump(full, true);
    EXPECT_NE(full.str().find("\nSet# 2\nCRO "), std::string::npos) << full.str();
    EXPECT_NE(full.str().find("stored: 0x0000000000000040 - 0x0000000000000042 (3 entries)"),
              std::string::npos);
    EXPECT_NE(full.str().find("LRU entries found: 1\n"), std::string::npos);
}

TEST_F(DmdumpTest, IsRefusedWithNoPackLoaded) {
    auto const [answer, out] = kovtest::runCommand("dmdump 0 0");
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(out, "No disk pack loaded.\n");
}

// "dmdump" on a pack the cold start loaded (of the disks not pulled), through the start-up's
// disk-sector cache. What it reads and writes lies in a region of logical disk 0 the pack has not
// allocated.
class DmdumpOnAPack : public coldstart::ColdStartTest {
  protected:
    explicit DmdumpOnAPack(std::vector<unsigned short> pulled = {}) : mPulled(std::move(pulled)) {}
    void SetUp() override {
        ColdStartTest::SetUp();
        std::string const text = start(false, mPulled);
        ASSERT_TRUE(sm->diskPackLoaded()) << text;
        lba = unusedLba(slot);
    }
    std::string hex(uint64_t value) const {
        std::ostringstream out;
        out << "0x" << std::hex << value;
        return out.str();
    }

    std::vector<unsigned short> const mPulled;
    uint64_t lba = 0;
    unsigned short slot = 0;
};

// It prints the cached sectors; with fromdisk it drops them and reads the disk again.
TEST_F(DmdumpOnAPack, DumpsTheCachedSectorsAndFromDiskReadsThemAgain) {
    std::string const pd = std::to_string(slot);
    std::vector<uint8_t> const before = imageRead(mBox, slot, lba, 4);
    auto [answer, out] = kovtest::runCommand("dmdump " + pd + " " + hex(lba));
    EXPECT_EQ(answer, 0);
    std::vector<uint8_t> const first(before.begin(), before.begin() + 512);
    EXPECT_EQ(out, "Reading Physical Disk " + pd + " LBA " + hex(lba) + "-" + hex(lba) +
                       " (1 sectors) via cache \n" + dumped(first));

    std::vector<uint8_t> const changed = kovtest::patternBytes(4 * 512, 9);
    imageWrite(mBox, slot, lba, changed);
    sataCountersClear(slot);
    std::tie(answer, out) = kovtest::runCommand("dmdump " + pd + " " + hex(lba));
    EXPECT_EQ(out.substr(out.find('\n') + 1), dumped(first)) << "served from the cache";
    EXPECT_EQ(sataCounters(slot).byCommand[kSataCmdReadSg], 0u);

    std::tie(answer, out) = kovtest::runCommand("dmdump " + pd + " " + hex(lba) + " 4 fromdisk");
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(out, "Reading Physical Disk " + pd + " LBA " + hex(lba) + "-" + hex(lba + 3) +
                       " (4 sectors) via cache (and invalidate) \n" + dumped(changed));
    EXPECT_EQ(sataCounters(slot).byCommand[kSataCmdReadSg], 1u);

    // Sectors the journal still holds are spilled before they are dropped: the disk has them.
    std::vector<uint8_t> written = kovtest::patternBytes(512, 10);
    IOTracker t(IOTracker::ReadWrite);
    ASSERT_EQ(mCache.WriteThroughCache(written.data(), 1, slot, lba + 0x20, true, t), StatusCode::Success);
    ASSERT_EQ(t.commit(), StatusCode::Success);
    std::tie(answer, out) = kovtest::runCommand("dmdump " + pd + " " + hex(lba + 0x20) + " fromdisk");
    EXPECT_EQ(out, "Reading Physical Disk " + pd + " LBA " + hex(lba + 0x20) + "-" + hex(lba + 0x20) +
                       " (1 sectors) via cache (and invalidate) \n" + dumped(written));
    EXPECT_EQ(imageRead(mBox, slot, lba + 0x20, 1), written);
}

// Slot 3's disk is pulled before the load.
class DmdumpOnThreeDisks : public DmdumpOnAPack {
  protected:
    DmdumpOnThreeDisks() : DmdumpOnAPack({3}) {}
};

// Slots outside 0-3 and ranges past a present disk's end are refused by the range check, an empty
// slot by the disk layer; oversized counts and bad usage at the console; the process goes on.
TEST_F(DmdumpOnThreeDisks, BadSlotsRangesAndCountsAreRefused) {
    uint64_t const sectors = mBoxDiskBytes / 512;
    std::string const end = std::to_string(sectors);
    std::string const pd = std::to_string(slot);
    struct Case {
        std::string line;
        int answer;
        std::string printed;
    } const cases[] = {
        {"dmdump 7 0", 0, "read failed : status code StatusCode::CACHE_InvalidSet\n"},
        {"dmdump 0x100000000 0", 0, "read failed : status code StatusCode::CACHE_InvalidSet\n"},
        {"dmdump " + pd + " " + end, 0, "read failed : status code StatusCode::CACHE_InvalidRange\n"},
        {"dmdump " + pd + " " + std::to_string(sectors - 2) + " 4", 0,
         "read failed : status code StatusCode::CACHE_InvalidRange\n"},
        {"dmdump " + pd + " 0xFFFFFFFFFFFFFFFF", 0,
         "read failed : status code StatusCode::CACHE_InvalidRange\n"},
        {"dmdump 3 " + hex(lba), 0, "read failed : status code StatusCode::DiskNotPresent\n"},
        {"dmdump " + pd + " 0 0", 0, "read failed : status code StatusCode::CACHE_InvalidLength\n"},
        {"dmdump " + pd + " 0 129", -1, "numSectors must be at most 128.\n"},
        {"dmdump " + pd + " 0 4294967297", -1, "numSectors must be at most 128.\n"},
        {"dmdump 0", -1,
         "You must specify the physical disk, LBA & number of sectors.\nSpecify 'fromdisk' to skip the "
         "cache.\ndmdump <PD> LBA [<numSectors>=1] [fromdisk]\n"},
    };
    uint32_t const free = mCache.mMemPool->mAvailableEntries;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const [answer, out] = kovtest::runCommand(c.line);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.printed.size())), c.printed) << out;
    }
    EXPECT_EQ(mCache.mMemPool->mAvailableEntries, free);
}

}  // namespace
