// The zone metadata cache and the zone-0 directory: the cache over zones in memory, then both on a
// pack of images, zone 0 as the zone manager's first load creates it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SataDriver.h"
#include "platform/Tasks.h"
#include "region/RecoveryBlock.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/IOTracker.h"
#include "support/ClusterManagerFixture.h"
#include "support/ConsoleLine.h"
#include "support/Helpers.h"
#include "support/MemoryZoneCache.h"
#include "support/NvramFault.h"
#include "support/ZoneDataPathFixture.h"
#include "system/SystemManager.h"
#include "util/MemoryPool.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

// Signatures are eight raw bytes that need no terminator, so the literals passed here are filled
// up to eight characters; "SM-Z0IT\0" spells its eighth byte out.
unsigned char const* sig(char const* text) {
    return reinterpret_cast<unsigned char const*>(text);
}

TEST(ZoneMetaDataTracker, SectorsGoThroughToTheZoneAndMediaFaultsStopThem) {
    kovtest::MemoryZoneCache cache;
    IOTracker iot(IOTracker::ReadWrite);
    std::vector<uint8_t> written(3 * 512);
    std::iota(written.begin(), written.end(), uint8_t(1));
    // Count, zone and byte offset follow the buffer: three sectors at byte 1024 of zone 2 are its
    // sectors 2 to 4. The read below starts one sector earlier, at 512, so its first sector is one
    // nobody wrote, and the 0xEE fill shows that its zeros come from the read.
    ASSERT_EQ(cache.WriteThroughCache(written.data(), 3, 2, 1024, iot), StatusCode::Success);
    std::vector<uint8_t> read(4 * 512, 0xEE);
    ASSERT_EQ(cache.ReadThroughCache(read.data(), 4, 2, 512, iot), StatusCode::Success);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 512), std::vector<uint8_t>(512, 0))
        << "a sector never written reads as zero";
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + 512, read.end()), written);
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 1, 0, 1024, iot), StatusCode::Success);
    EXPECT_EQ(read[0], 0) << "zones are apart";
    std::vector<uint8_t> within(512);
    ASSERT_EQ(cache.ReadThroughCache(within.data(), 1, 2, 1024 + 100, iot), StatusCode::Success);
    EXPECT_EQ(within, std::vector<uint8_t>(written.begin(), written.begin() + 512))
        << "the offset is truncated to the sector holding it";

    // Zone 5 has not been touched yet, so the whole read needs new blocks: 9 * 512 = 4608 bytes,
    // 512 more than one block holds.
    uint32_t const free = cache.mMemPool->mAvailableEntries;
    std::vector<uint8_t> nine(9 * 512);
    ASSERT_EQ(cache.ReadThroughCache(nine.data(), 9, 5, 0, iot), StatusCode::Success);
    EXPECT_EQ(free - cache.mMemPool->mAvailableEntries, 2u) << "4608 bytes take two 4096-byte blocks";

    // Clearing goes piece by piece over more than one piece's worth of sectors.
    std::vector<uint8_t> big(300 * 512, 0x5A);
    ASSERT_EQ(cache.WriteThroughCache(big.data(), 300, 3, 0, iot), StatusCode::Success);
    // Sectors 1 to 298 are cleared, which leaves a border of one sector on either side. Byte 511
    // is the last of sector 0 and byte 299 * 512 the first of sector 299, so a clear that ran too
    // far at either end would show.
    ASSERT_EQ(cache.ClearZoneSection(3, 1, 298, iot), StatusCode::Success);
    ASSERT_EQ(cache.ReadThroughCache(big.data(), 300, 3, 0, iot), StatusCode::Success);
    EXPECT_EQ(big[511], 0x5A);
    EXPECT_EQ(std::count(big.begin() + 512, big.begin() + 299 * 512, 0), 298 * 512);
    EXPECT_EQ(big[299 * 512], 0x5A);

    // The fault sits on sector 3 of zone 2. A write of two sectors from 1024 touches sectors 2 and
    // 3 and fails; one of a single sector stays clear of it.
    cache.SetMediaFault(2, 3, 1, kovtest::MemoryZoneCache::WriteFault);
    EXPECT_EQ(cache.WriteThroughCache(written.data(), 2, 2, 1024, iot), StatusCode::MediaError);
    EXPECT_EQ(cache.WriteThroughCache(written.data(), 1, 2, 1024, iot), StatusCode::Success)
        << "sector 2 is fine";
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 4, 2, 0, iot), StatusCode::Success) << "reads still work";
    // Sector 0 came into the cache with the four-sector read just above, so a read fault on it
    // stays hidden until the range is invalidated and the next read has to go to the zone.
    cache.SetMediaFault(2, 0, 1, kovtest::MemoryZoneCache::ReadFault);
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 1, 2, 0, iot), StatusCode::Success) << "still cached";
    ASSERT_EQ(cache.InvalidateRange(2, 0, 1, iot), StatusCode::Success);
    EXPECT_EQ(cache.ReadThroughCache(read.data(), 1, 2, 0, iot), StatusCode::MediaError);
    EXPECT_EQ(cache.ClearZoneSection(2, 3, 1, iot), StatusCode::MediaError);
    cache.ClearMediaFaults();
    EXPECT_EQ(cache.ClearZoneSection(2, 0, 4, iot), StatusCode::Success);
}

// The "zmdt" row's check: what the cache holds is what a fresh read of the zone gives.
TEST(ZoneMetaDataTracker, TheConsistencyCheckReadsEachCachedRangeFromItsZone) {
    kovtest::MemoryZoneCache cache;
    IOTracker iot(IOTracker::ReadWrite);
    std::vector<uint8_t> written(3 * 512);
    std::iota(written.begin(), written.end(), uint8_t(1));
    ASSERT_EQ(cache.WriteThroughCache(written.data(), 3, 2, 1024, iot), StatusCode::Success);
    std::ostringstream out;
    EXPECT_EQ(cache.internalConsistencyCheck(out, true), StatusCode::Success);
    EXPECT_NE(out.str().find("Checking Set 2 \nRange 0x0000000000000002-0x0000000000000005 checked ok\n"),
              std::string::npos)
        << out.str();

    // The fault is on the second of the three cached sectors. The cache could still answer a
    // normal read, but the check goes to the zone, and it reports the whole range, not the bad
    // sector.
    cache.SetMediaFault(2, 3, 1, kovtest::MemoryZoneCache::ReadFault);
    std::ostringstream failed;
    EXPECT_EQ(cache.internalConsistencyCheck(failed, true), StatusCode::MediaError);
    EXPECT_NE(failed.str().find("ERROR: reading range 0x0000000000000002-0x0000000000000005 from disk"),
              std::string::npos)
        << failed.str();
    cache.ClearMediaFaults();
}

}  // namespace

// ---- The disk form: a pack on images, zone 0 created by the zone manager's first load ----

namespace zonedata {
namespace {

using Owner = RecoveryBlock::_ZISRecovery::_ZoneOwnership;

// Put together byte by byte, the value does not depend on the byte order of the machine running
// the test. Each byte is widened before its shift, so a top byte of 0x80 or more does not run into
// a sign bit. The block must reach at least to at + 3.
uint32_t le32(std::vector<uint8_t> const& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

void putLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = uint8_t(value >> (8 * i));
    }
}

size_t occurrences(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

// Registers its own tracker as the way to zone 0. Two views of the directory block follow from
// that: cachedBlock sees what the cache gives, zoneZeroOnDisk what has reached one copy's image,
// so a test calls spill before it looks at the second.
class ZoneZeroOnDisk : public ZoneDataPathTest {
  protected:
    void SetUp() override {
        ZoneDataPathTest::SetUp();
        SystemManager::GetInstance()->setMetaDataTracker(&zmdt);
    }
    // The order matters. The directory is a singleton that outlives the test, so it is unloaded
    // while its tracker is still registered; what is pending then goes out and the cache is
    // flushed. The tracker is taken out of the SystemManager after that, since it dies with the
    // fixture and the pointer would otherwise dangle.
    void TearDown() override {
        EXPECT_EQ(directory->UnloadDiskPack(), StatusCode::Success);
        spill();
        zmdt.Flush(false);
        SystemManager::GetInstance()->setMetaDataTracker(nullptr);
        ZoneDataPathTest::TearDown();
    }

    // Zone 0's first `bytes` on the image of zone 0's slot s (0: the data copy, 24: the mirror).
    std::vector<uint8_t> zoneZeroOnDisk(unsigned s, uint64_t bytes = 4096) {
        Entry const zero = record(0);
        return onDisk(uint16_t(zero.LogicalDisk[s]), uint32_t(zero.Region[s]), 0, bytes);
    }

    // Writes a directory block through the cache, committed, and forgets the loaded one.
    void storeBlock(std::vector<uint8_t> block) {
        // Unloading first makes the next LoadDiskPack read the block stored here and not keep the
        // directory already in memory. Eight sectors are the block's 4096 bytes.
        EXPECT_EQ(directory->UnloadDiskPack(), StatusCode::Success);
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(zmdt.WriteThroughCache(block.data(), 8, 0, 0, iot), StatusCode::Success);
        ASSERT_EQ(iot.commit(), StatusCode::Success);
    }
    std::vector<uint8_t> cachedBlock() {
        std::vector<uint8_t> block(4096);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(zmdt.ReadThroughCache(block.data(), 8, 0, 0, iot), StatusCode::Success);
        EXPECT_EQ(iot.commit(), StatusCode::Success);
        return block;
    }

    // A loaded fresh directory's block, with its entries 0 to 19 as given.
    std::vector<uint8_t> freshBlock() {
        EXPECT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
        return cachedBlock();
    }

    static std::string run(std::string line, int expected) {
        int answer = 0;
        std::string const printed = kovtest::runConsoleLine(line, answer);
        EXPECT_EQ(answer, expected) << line;
        return printed;
    }

    ZoneMetaDataTracker zmdt;
    Zone0InfoTable* directory = Zone0InfoTable::GetInstance();
};

TEST_F(ZoneZeroOnDisk, AFreshDirectoryReachesBothCopiesAndZoneZeroIsOwnedByIt) {
    ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
    spill();
    for (unsigned s : {0u, 24u}) {
        std::vector<uint8_t> const block = zoneZeroOnDisk(s);
        EXPECT_EQ(std::string(block.begin(), block.begin() + 8), "InfoTabl") << "copy " << s;
        // A 24-byte header and 20 entries of 24 bytes make 24 + 20 * 24 = 504 = 0x1F8. Behind the
        // size stand the CRC at 12, the version at 16 and the number of entries at 20, all
        // little-endian.
        EXPECT_EQ(le32(block, 8), 0x1F8u);
        EXPECT_EQ(le32(block, 12), 0xDF98DF56u);
        EXPECT_EQ(le32(block, 16), 3u);
        EXPECT_EQ(le32(block, 20), 20u);
        for (size_t id = 0; id < 20; ++id) {
            // Entry 19 starts at 24 + 24 * 19 = 480 and ends at 504, where the zero fill begins.
            // An entry opens with its start offset, followed by the length at 4 and the version at
            // 8; a version of 0xFFFFFFFF goes with a free entry.
            size_t const at = 24 + 24 * id;
            EXPECT_EQ(le32(block, at + 8), 0xFFFFFFFFu) << id;
            EXPECT_EQ(std::count(block.begin() + at, block.begin() + at + 8, 0), 8);
            EXPECT_EQ(std::count(block.begin() + at + 12, block.begin() + at + 24, 0), 12);
        }
        EXPECT_EQ(std::count(block.begin() + 504, block.end(), 0), 4096 - 504);
    }
    Entry const zero = record(0);
    EXPECT_TRUE(zero.HasState(Entry::MirrorOnly | Entry::Metadata));
    for (unsigned s = 0; s < zero.GetRegionCount(); ++s) {
        if (uint32_t(zero.Region[s]) == 0) {
            continue;
        }
        Owner owner{};
        IOTracker check(IOTracker::ReadOnly);
        ASSERT_EQ(rm->recoveryBlocks().GetZoneOwnership(uint16_t(zero.LogicalDisk[s]), zero.Region[s], owner,
                                                        check),
                  StatusCode::Success);
        EXPECT_EQ(uint32_t(owner.kind), uint32_t(Owner::Z0IT)) << "slot " << s;
        EXPECT_EQ(uint32_t(owner.index), 0u);
    }
}

TEST_F(ZoneZeroOnDisk, EntriesArePackedBehindTheDirectoryAndNeverOverAnAreaInUse) {
    ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
    IOTracker iot(IOTracker::ReadWrite);
    // The directory block takes the first 0x1000 bytes, so the first area starts right behind it.
    // Each further one starts where the last ends: 0x1000 + 0x1000 = 0x2000, then 0x3000, which
    // with a length of 0x2000 ends at 0x5000.
    EXPECT_EQ(directory->CreateEntry(9, 1, 0x1000, sig("CALENDAR"), iot)->startOffset, 0x1000u);
    EXPECT_EQ(directory->CreateEntry(11, 1, 0x1000, sig("SM-Z0IT\0"), iot)->startOffset, 0x2000u);
    Zone0UserInfo const* hrm = directory->CreateEntry(6, 1, 0x2000, sig("HRM-Z0IT"), iot);
    EXPECT_EQ(hrm->startOffset, 0x3000u);
    EXPECT_EQ(hrm->length, 0x2000u);
    ASSERT_EQ(iot.commit(), StatusCode::Success);
    spill();
    EXPECT_EQ(le32(zoneZeroOnDisk(24), 12), 0xBEEE0B0Au);

    IOTracker more(IOTracker::ReadWrite);
    EXPECT_EQ(directory->CreateEntry(12, 1, 1, sig("ONESECT."), more)->length, 512u);
    Zone0UserInfo const* empty = directory->CreateEntry(13, 1, 0, sig("NOTHING."), more);
    EXPECT_EQ(empty->length, 0u) << "size 0 stays free";
    // A create on a used id returns the entry as it stands and drops the new version, size and
    // signature, so a caller has to erase the entry before it can get another size.
    Zone0UserInfo const* same = directory->CreateEntry(9, 7, 50000, sig("OTHER..."), more);
    EXPECT_EQ(same->length, 0x1000u) << "in use: unchanged";
    EXPECT_EQ(same->version, 1u);
    EXPECT_EQ(std::string(same->userSignature, 8), "CALENDAR");
    // An erased entry in front of others is placed again behind every area in use.
    ASSERT_EQ(directory->EraseEntry(9, more), StatusCode::Success);
    EXPECT_EQ(directory->GetEntry(9)->version, 0xFFFFFFFFu);
    // The erased area 0x1000 to 0x1FFF would fit the same size again, but placement does not fill
    // the gap: the new area starts at 0x5200, behind the one sector that entry 12 took at 0x5000.
    EXPECT_EQ(directory->CreateEntry(9, 1, 0x1000, sig("CALENDAR"), more)->startOffset, 0x5200u);
    ASSERT_EQ(more.commit(), StatusCode::Success);
}

// Two owners creating entries at once get disjoint areas; one that erases and re-creates its entry
// in one transaction while the other's directory write waits for the directory finishes.
TEST_F(ZoneZeroOnDisk, ConcurrentOwnersGetDisjointAreasAndNeitherDeadlocks) {
    ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
    for (int round = 0; round < 4; ++round) {
        // This transaction stays open after its create and so holds the directory while the other
        // task starts. The flag is raised before the other's CreateEntry, so seeing it does not
        // prove that the task is waiting yet; the short delay gives it time to get there.
        IOTracker first(IOTracker::ReadWrite);
        directory->CreateEntry(14, 1, 0x1000, sig("FIRST..."), first);
        std::atomic<bool> started{false};
        std::thread other([&] {
            IOTracker second(IOTracker::ReadWrite);
            started = true;
            directory->CreateEntry(15, 1, 0x1000, sig("SECOND.."), second);
            EXPECT_EQ(second.commit(), StatusCode::Success);
        });
        ASSERT_TRUE(kovtest::eventually([&] { return started.load(); }));
        taskDelay(2);  // the other task now waits for the directory this transaction holds
        // Erasing and creating again under the same open transaction must not queue behind the
        // waiting task, or each would wait for the other.
        ASSERT_EQ(directory->EraseEntry(14, first), StatusCode::Success);
        directory->CreateEntry(14, 1, 0x1000, sig("FIRST..."), first);
        ASSERT_EQ(first.commit(), StatusCode::Success);
        other.join();
        // The entries are copied because both are erased again below. Areas are half-open, so one
        // may start exactly where the other ends.
        Zone0UserInfo const a = *directory->GetEntry(14);
        Zone0UserInfo const b = *directory->GetEntry(15);
        EXPECT_TRUE(a.startOffset + a.length <= b.startOffset || b.startOffset + b.length <= a.startOffset)
            << a.startOffset << " " << b.startOffset;
        IOTracker erase(IOTracker::ReadWrite);
        EXPECT_EQ(directory->EraseEntry(14, erase), StatusCode::Success);
        EXPECT_EQ(directory->EraseEntry(15, erase), StatusCode::Success);
        ASSERT_EQ(erase.commit(), StatusCode::Success);
    }
}

// Directory changes in one transaction whose commit NVRAM refuses: the caller hears WriteError and
// every entry reads as the disks hold it, so that the next change writes nothing of the refused one
// and a reload reads what memory held.
struct DirectoryChange {
    char const* name;
    std::function<StatusCode(Zone0InfoTable&, IOTracker&)> change;
};

// Each change meets a directory where entry 9 is in use with version 1 and length 0x1000 and entry
// 14 is free.
DirectoryChange const kDirectoryChanges[] = {
    {"Create",
     [](Zone0InfoTable& d, IOTracker& iot) {
         d.CreateEntry(14, 1, 0x1000, sig("FIRST..."), iot);
         return StatusCode::Success;
     }},
    {"Update", [](Zone0InfoTable& d, IOTracker& iot) { return d.UpdateVersionNumber(9, 5, iot); }},
    {"Erase", [](Zone0InfoTable& d, IOTracker& iot) { return d.EraseEntry(9, iot); }},
    {"EraseThenCreateAgain",
     [](Zone0InfoTable& d, IOTracker& iot) {
         // Entry 9 changes twice in one transaction, so going back must reach the state before the
         // erase, not the free entry between the two steps. CreateEntry returns a pointer, which
         // leaves the erase's status as the one to report.
         StatusCode const erased = d.EraseEntry(9, iot);
         d.CreateEntry(9, 2, 0x2000, sig("CALENDAR"), iot);
         d.CreateEntry(14, 1, 0x1000, sig("FIRST..."), iot);
         return erased;
     }},
};

// One line per id, in order, so that element 14 of the result is entry 14. The signature is taken
// by its size, as it need not end in a NUL.
std::vector<std::string> entries(Zone0InfoTable& directory) {
    std::vector<std::string> all;
    for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
        Zone0UserInfo const& e = *directory.GetEntry(id);
        std::ostringstream line;
        line << id << ": " << uint32_t(e.startOffset) << "+" << uint32_t(e.length) << " v"
             << uint32_t(e.version) << " " << std::string(e.userSignature, sizeof e.userSignature);
        all.push_back(line.str());
    }
    return all;
}

TEST_F(ZoneZeroOnDisk, ARefusedCommitLeavesTheDirectoryAsTheDisksHaveIt) {
    for (DirectoryChange const& change : kDirectoryChanges) {
        SCOPED_TRACE(change.name);
        ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
        {
            IOTracker iot(IOTracker::ReadWrite);
            directory->CreateEntry(9, 1, 0x1000, sig("CALENDAR"), iot);
            ASSERT_EQ(iot.commit(), StatusCode::Success);
        }
        std::vector<std::string> const before = entries(*directory);
        std::vector<uint8_t> const stored = cachedBlock();
        StatusCode status;
        StatusCode committed;
        {
            // The refusal is set up before the transaction and, by the reverse order of
            // destruction, outlasts it. The closing brace then ends it, so that the steps below
            // can commit.
            kovtest::RefusedNvram refused;
            IOTracker iot(IOTracker::ReadWrite);
            testing::internal::CaptureStdout();
            status = change.change(*directory, iot);
            committed = iot.commit();
            (void)testing::internal::GetCapturedStdout();
        }
        // The change itself answers Success and the refusal shows in the commit alone. A caller
        // that ignored the commit's status would take a lost change for a stored one.
        EXPECT_EQ(status, StatusCode::Success);
        EXPECT_EQ(committed, StatusCode::WriteError);
        EXPECT_EQ(entries(*directory), before) << "memory is what the disks have";
        EXPECT_EQ(cachedBlock(), stored);

        // A later change writes the directory whole: nothing of the refused one goes with it.
        {
            IOTracker iot(IOTracker::ReadWrite);
            directory->CreateEntry(15, 1, 0x1000, sig("SECOND.."), iot);
            ASSERT_EQ(iot.commit(), StatusCode::Success);
        }
        std::vector<std::string> const kept = entries(*directory);
        EXPECT_EQ(kept[14], before[14]);
        EXPECT_EQ(kept[9], before[9]);
        spill();
        EXPECT_EQ(directory->UnloadDiskPack(), StatusCode::Success);
        ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
        EXPECT_EQ(entries(*directory), kept) << "a reload reads what memory held";

        storeBlock(std::vector<uint8_t>(4096, 0));  // the next case starts from a fresh directory
    }
}

TEST_F(ZoneZeroOnDisk, StoredDirectoriesAreUpgradedRejectedOrReplaced) {
    std::vector<uint8_t> const fresh = freshBlock();
    ASSERT_EQ(le32(fresh, 12), 0xDF98DF56u);
    // Entry id starts at 0x1000 * (id + 1), so entry 8 is at 0x9000 and entry 19 at 0x14000. The
    // CRC field is set to 0, and the loads below accept such a block without a matching checksum.
    auto withEntries = [&] {
        std::vector<uint8_t> block = fresh;
        for (size_t id = 0; id < 20; ++id) {
            putLe32(block, 24 + 24 * id, uint32_t(0x1000 * (id + 1)));
            putLe32(block, 24 + 24 * id + 4, 0x1000);
            putLe32(block, 24 + 24 * id + 8, 1);
        }
        putLe32(block, 12, 0);
        return block;
    };

    // Version 2, no CRC yet: entries 9 to 19 free, written back at once with a CRC.
    std::vector<uint8_t> v2 = withEntries();
    putLe32(v2, 16, 2);
    storeBlock(v2);
    ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
    // The stored block had all 20 entries filled, so 8 is the last one kept and 9 the first one
    // freed by the load. The cached block shows the new version and CRC without any commit by the
    // test.
    EXPECT_EQ(directory->GetEntry(8)->startOffset, 0x9000u) << "kept";
    EXPECT_EQ(directory->GetEntry(9)->length, 0u);
    EXPECT_EQ(directory->GetEntry(19)->version, 0xFFFFFFFFu);
    std::vector<uint8_t> const upgraded = cachedBlock();
    EXPECT_EQ(le32(upgraded, 16), 3u);
    EXPECT_NE(le32(upgraded, 12), 0u);

    // A bad CRC, and a size the CRC cannot cover: refused, the image as read.
    struct Bad {
        char const* what;
        size_t at;
        uint32_t value;
    } const bads[] = {{"crc", 12, 0x12345678}, {"size", 8, 505}};
    for (Bad const& bad : bads) {
        std::vector<uint8_t> block = upgraded;
        putLe32(block, bad.at, bad.value);
        storeBlock(block);
        testing::internal::CaptureStdout();
        EXPECT_EQ(directory->LoadDiskPack(false), StatusCode::BadMetadataCRC) << bad.what;
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("..Zone0InfoTable: Z0IT: Bad checksum, actual 0x"), std::string::npos)
            << printed;
        // A refused directory is not an empty one: its entries can still be read from memory as
        // the disk had them.
        EXPECT_EQ(directory->GetEntry(8)->startOffset, 0x9000u) << bad.what;
        EXPECT_EQ(cachedBlock(), block) << "nothing written";
    }
    {
        std::vector<uint8_t> block = upgraded;
        putLe32(block, 12, 0x12345678);
        storeBlock(block);
        testing::internal::CaptureStdout();
        EXPECT_EQ(directory->LoadDiskPack(false), StatusCode::BadMetadataCRC);
        std::string const printed = testing::internal::GetCapturedStdout();
        char expected[100];
        // Just the stored CRC was changed, and the figure computed does not depend on it, so
        // "actual" has to be the CRC the upgraded block carried.
        std::snprintf(expected, sizeof expected, "Z0IT: Bad checksum, actual 0x%08x stored 0x12345678\n",
                      le32(upgraded, 12));
        EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    }

    // numEntries 21: the dump shows the 20 entries there are.
    std::vector<uint8_t> many = withEntries();
    putLe32(many, 20, 21);
    storeBlock(many);
    ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
    std::ostringstream dump;
    dump << *directory;
    EXPECT_EQ(occurrences(dump.str(), " 0x00001000 0x00000001 0x"), 20u) << dump.str();
    EXPECT_NE(dump.str().find("Z0IT: size = 504 CRC = 0x"), std::string::npos) << dump.str();
    EXPECT_NE(dump.str().find("   19 0x00014000 0x00001000 0x00000001 0x0000000000000000 ("),
              std::string::npos)
        << dump.str();

    // No directory: a read-only load writes nothing; a read-write load writes a fresh one.
    storeBlock(std::vector<uint8_t>(4096, 0));
    // The read-only load has to report that it could not create a directory. The unload then
    // clears the way for the second load, whose block has to equal the one made at the start byte
    // for byte.
    EXPECT_EQ(directory->LoadDiskPack(true), StatusCode::ReadOnlyMode);
    EXPECT_EQ(cachedBlock(), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(directory->UnloadDiskPack(), StatusCode::Success);
    ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
    EXPECT_EQ(cachedBlock(), fresh);
}

TEST_F(ZoneZeroOnDisk, ClearingWritesWholePiecesFromOneBufferThenFlushesEachDiskOnce) {
    std::vector<uint8_t> ones(300 * 512, 0x5A);
    IOTracker fill(IOTracker::ReadWrite);
    // The area starts at sector 16, behind the directory's 8 sectors, so the directory is not
    // overwritten. It is filled with other bytes first, as zeros read back would otherwise prove
    // nothing.
    ASSERT_EQ(zmdt.WriteThroughCache(ones.data(), 300, 0, 16 * 512, fill), StatusCode::Success);
    ASSERT_EQ(fill.commit(), StatusCode::Success);
    spill();
    clearTransfers();
    IOTracker iot(IOTracker::ReadOnly);  // the zeros go to the disks at once
    ASSERT_EQ(zmdt.ClearZoneSection(0, 16, 300, iot), StatusCode::Success);
    EXPECT_EQ(iot.commit(), StatusCode::Success);
    std::vector<uint64_t> written[2];
    Entry const zero = record(0);
    for (Transfer const& t : transfers(0)) {
        if (t.write) {
            // A write goes to list 0 if it hit the data copy's disk and to list 1 otherwise, so
            // each list shows one copy's pieces in order. 300 sectors come as 128 + 128 + 44, that
            // is 64 KiB, 64 KiB and 22 KiB.
            written[t.slot == uint16_t(zero.LogicalDisk[0]) ? 0 : 1].push_back(t.bytes / 512);
        }
    }
    for (auto const& copy : written) {
        EXPECT_EQ(copy, (std::vector<uint64_t>{128, 128, 44}));
    }
    for (unsigned s : {0u, 24u}) {
        unsigned flushes = 0;
        for (SataLogEntry const& logged : sataCommandLog(uint16_t(zero.LogicalDisk[s]))) {
            // One flush per disk covers all three pieces; a flush after each piece would count 3.
            flushes += logged.command == kSataCmdFlushCache ? 1 : 0;
        }
        EXPECT_EQ(flushes, 1u) << "slot " << s;
    }
    std::vector<uint8_t> back(300 * 512, 0xEE);
    IOTracker read(IOTracker::ReadOnly);
    ASSERT_EQ(zmdt.ReadThroughCache(back.data(), 300, 0, 16 * 512, read), StatusCode::Success);
    EXPECT_EQ(read.commit(), StatusCode::Success);
    EXPECT_EQ(back, std::vector<uint8_t>(300 * 512, 0));
}

TEST_F(ZoneZeroOnDisk, WritesReadTheirMissingSectorsFirstAndAFailedWriteBackLeavesNothingCached) {
    std::vector<uint8_t> before = pattern(16 * 512, 3);
    IOTracker fill(IOTracker::ReadWrite);
    ASSERT_EQ(zmdt.WriteThroughCache(before.data(), 16, 0, 64 * 512, fill), StatusCode::Success);
    ASSERT_EQ(fill.commit(), StatusCode::Success);
    spill();
    // Without this flush the 16 sectors would still be cached and the write to sector 70 would
    // need no read.
    zmdt.Flush(false);
    clearTransfers();
    std::vector<uint8_t> two = pattern(2 * 512, 4);
    IOTracker write(IOTracker::ReadWrite);
    ASSERT_EQ(zmdt.WriteThroughCache(two.data(), 2, 0, 70 * 512, write), StatusCode::Success);
    ASSERT_EQ(write.commit(), StatusCode::Success);
    bool readFirst = false;
    for (Transfer const& t : transfers(0)) {
        readFirst = readFirst || !t.write;
    }
    EXPECT_TRUE(readFirst) << "uncached sectors are read before they are written";

    // A read-only zone table refuses the write-back; nothing unwritten stays cached.
    spill();
    reloadTable(true);
    std::vector<uint8_t> refused = pattern(512, 5);
    IOTracker again(IOTracker::ReadWrite);
    EXPECT_EQ(zmdt.WriteThroughCache(refused.data(), 1, 0, 70 * 512, again), StatusCode::ReadOnlyMode);
    (void)again.commit();  // journals nothing here: the commit only releases the locks
    reloadTable(false);
    std::vector<uint8_t> back(512);
    IOTracker read(IOTracker::ReadOnly);
    ASSERT_EQ(zmdt.ReadThroughCache(back.data(), 1, 0, 70 * 512, read), StatusCode::Success);
    EXPECT_EQ(read.commit(), StatusCode::Success);
    // The sector must hold the first half of the last committed write. The refused pattern turning
    // up here would mean that it had stayed in the cache although no disk took it.
    EXPECT_EQ(back, std::vector<uint8_t>(two.begin(), two.begin() + 512));
}

// The zones are loaded, but the system has no pack loaded.
TEST_F(ZoneZeroOnDisk, ZmdumpWithNoPackIsRefused) {
    EXPECT_TRUE(run("zmdump 0 0", -1).ends_with("\nNo disk pack loaded.\n"));
}

// "zmdump" on a pack the cold start loaded, through a zone cache over the pack's zones.
using ZmdumpOnAPack = cmtest::ClusterManagerTest;

TEST_F(ZmdumpOnAPack, ReadsThroughTheCacheWithinBounds) {
    // The count defaults to 1 and the printed range includes its end, so sector 0 alone shows as
    // 0-0.
    EXPECT_NE(run("zmdump 0 0", 0)
                  .find("Reading Zone 0 Sector 0x0000000000000000-0x0000000000000000 (1 sectors) "
                        "via cache \n"),
              std::string::npos);
    EXPECT_NE(run("zmdump 0", -1).find("zmdump <Zone> <Sector> [<numSectors>=1] [fromdisk]"),
              std::string::npos);
    // A count beyond the zone, a count of zero and a start far past its end each give -1, and the
    // missing "Reading" line shows that the bounds are checked before a read is announced.
    for (char const* line : {"zmdump 0 0 100000", "zmdump 0 0 0", "zmdump 0 0xffffffffff 1"}) {
        EXPECT_EQ(run(line, -1).find("Reading"), std::string::npos) << line;
    }
    // A committed write the journal still holds, past every record zone 0 keeps: read afresh, it
    // shows the committed bytes.
    uint32_t end = 4096;
    for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
        Zone0UserInfo const* entry = Zone0InfoTable::GetInstance()->GetEntry(id);
        if (entry != nullptr && entry->length != 0) {
            end = std::max<uint32_t>(end, entry->startOffset + entry->length);
        }
    }
    std::vector<uint8_t> bytes(512, 0xC3);
    IOTracker iot(IOTracker::ReadWrite);
    ASSERT_EQ(mZones.WriteThroughCache(bytes.data(), 1, 0, end, iot), StatusCode::Success);
    ASSERT_EQ(iot.commit(), StatusCode::Success);
    // With fromdisk the cached copy is dropped before the read, so the 0xC3 bytes cannot come from
    // the blocks the write left in the cache.
    std::string const dumped = run("zmdump 0 " + std::to_string(end / 512) + " 1 fromdisk", 0);
    EXPECT_NE(dumped.find("via cache (and invalidate) "), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("c3 c3 c3 c3"), std::string::npos) << dumped;
}

}  // namespace
}  // namespace zonedata
