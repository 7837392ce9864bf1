// Seeded random mutations of a LUN's locator table and its volume registry, as the host-write
// monitor will make them from what the host writes: partitions numbered out of disk order, volumes
// whose FATs, bitmap runs and ext2 extents overlap other partitions, views of random geometry.
// Whatever the host wrote, nothing asserts, every registered volume has a usable cluster size, the
// table stays in first-LBA order with its three highest-LBA fields equal to a recomputation, and
// every search and partition lookup equals a plain scan of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "HostTables.h"
#include "HostVolumes.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "support/Helpers.h"

using hosttables::PutLe;
using hosttables::ViewOf;
using hostvolumes::CaptureTraces;
using hostvolumes::MakeExt2SuperBlock;
using hostvolumes::MakeFat32Sector;
using hostvolumes::MakeHfsHeader;
using hostvolumes::MakeNtfsSector;
using R = FltRecord;
using Fs = FilesystemManager;

namespace {

// The registry is a singleton, so the volumes here share it with other tests in the process. The
// FilesystemManagerTest cases do not register keys on this LUN.
constexpr unsigned long kLun = 11;
constexpr uint64_t kHighestLba = 0x7FFFFF77;  // a 1 TiB LUN
constexpr int kRounds = 300;
// A full run makes up to 300 * 60 = 18000 mutations, with a full check after each one.
constexpr int kOpsPerRound = 60;

// One seeded run: it builds a host layout, changes it step by step and compares table and registry
// with plain models. The ASSERT macros return from the enclosing void function alone, so a failure
// in a helper does not stop its callers; the test's loop has to look for it.
class Round {
  public:
    Round(unsigned seed, Flt& table) : mRandom(seed), mTable(table) {}

    // Partitions and their volumes: the records the monitor would add, and views registered.
    void MakeHostStructures() {
        unsigned const count = Pick(1, 8);
        std::vector<unsigned> numbers(128);
        for (unsigned i = 0; i < numbers.size(); ++i) {
            numbers[i] = i;
        }
        // Shuffling 0 to 127 and taking the first few gives distinct partition numbers that do not
        // follow disk order.
        std::shuffle(numbers.begin(), numbers.end(), mRandom);
        // Starting at 64 or later leaves room for the header record that AddVolume may place up to
        // 63 sectors before the partition.
        uint64_t next = Pick(64, 4096);
        for (unsigned i = 0; i < count; ++i) {
            unsigned const number = numbers[i];
            mPartitions.push_back(number);
            uint64_t const first = next;
            // About one partition in six is tiny, 1 to 15 sectors, so that the records derived
            // from its volume run past its end.
            uint64_t const length = Pick(0, 5) != 0 ? Pick(16, 1 << 20) : Pick(1, 15);
            // One time in four the next partition follows without a gap.
            next = first + length + (Pick(0, 3) == 0 ? 0 : Pick(0, 100000));
            AddVolume(number, first, length);
        }
    }

    void Mutate() {
        switch (Pick(0, 9)) {
            case 0:
            case 1:
                if (!mPool.empty()) {
                    // The pool keeps what was offered before, so this either repeats a range the
                    // table still holds, which must change nothing, or brings back one that was
                    // removed.
                    AddChecked(mPool[Pick(0, mPool.size() - 1)]);
                }
                break;
            case 2:
                // Half the starts are arbitrary 64-bit numbers and half the lengths are within 10
                // of 2^64, which tests the cut at the LUN's end and sums that would overflow. A
                // length of 0 can occur as well.
                AddChecked(R(Pick(0, 1) ? Pick(0, 300000) : mRandom(),
                             Pick(0, 1) ? Pick(0, 5000) : ~0ull - Pick(0, 9), PickPartition(),
                             R::Role(Pick(3, 9))));
                break;
            case 3:
                RemoveOne();
                break;
            case 4:
                // RemoveWhere ignores the role when it removes by partition.
                RemoveWhere(PickPartition(), Pick(0, 1), false, R::Unassigned);
                break;
            case 5:
                RemoveWhere(PickPartition(), true, true, R::Role(Pick(3, 9)));
                break;
            case 6:
                Remap();
                break;
            case 7: {
                // The current length is read from the table because earlier rounds of this case
                // may have changed it. The record is there to be found, since RemoveOne skips
                // whole-LUN records.
                unsigned long const now =
                    mTable.FindFirstByRoleAndPartitionNum(R::ApmOrGptRole, R::WholeLun)->lbaRange.numBlocks;
                mTable.LockAndModifyApmOrGptRecord(now, Pick(0, 1) ? 33 : Pick(1, 200));
                break;
            }
            case 8:
                // The volume goes but its table records stay, so the searches must cope with an
                // ext2 record that has no volume behind it.
                Fs::GetInstance().Remove(kLun, PickPartition());
                break;
            default:
                // The new place has nothing to do with where the partition was, so its records can
                // overlap those of other partitions.
                AddVolume(PickPartition(), Pick(64, 1 << 22), Pick(1, 1 << 20));
                break;
        }
    }

    // Every invariant the table and the registry keep, over a few searches.
    void Check() {
        // A copy of the table that the checks below scan in simple loops, independent of the
        // table's own search code.
        std::vector<R> const records(mTable.Begin(), mTable.End());
        CheckOrderAndHighest(records);
        for (int i = 0; i < 6; ++i) {
            LbaRange const range = PickRange(records);
            ASSERT_EQ(mTable.FindAllMatchingMetaRecords(range), ScanMatches(records, range, false));
            ASSERT_EQ(mTable.FindAllMatchingAllocRecords(range), ScanMatches(records, range, true));
        }
        // A set, because Remap can append a number that is already on the list.
        std::set<uint32_t> partitions(mPartitions.begin(), mPartitions.end());
        partitions.insert(R::WholeLun);
        // Host records here get partition numbers from 0 to 127, so 500 tests the lookups for a
        // partition without records.
        partitions.insert(500);
        for (uint32_t p : partitions) {
            CheckPartitionLookups(records, p);
        }
        Fs const& fs = Fs::GetInstance();
        for (uint32_t p : mPartitions) {
            // Needed because a volume may have been refused, removed or renumbered, and
            // GetFirstCluster on a missing key is fatal.
            if (fs.HasVolume(kLun, p)) {
                ASSERT_NE(fs.GetNumBlocksInCluster(kLun, p), 0u) << "partition " << p;
                // The result does not matter. With the highest possible partition start, the call
                // shows that the address arithmetic does not assert when it wraps.
                fs.GetFirstCluster(kLun, p, ~0ull);
            }
        }
    }

    // The registry outlives the round, unlike the table, so leftovers would appear as held volumes
    // in the next seed's checks.
    void Forget() {
        for (unsigned p = 0; p < 501; ++p) {
            Fs::GetInstance().Remove(kLun, p);
        }
    }

  private:
    // Both ends are included and low must not exceed high. Pick(0, size() - 1) therefore needs a
    // container that is not empty: with size 0 the upper end would wrap to a huge index.
    uint64_t Pick(uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(mRandom);
    }

    uint32_t PickPartition() {
        // One time in ten this is an arbitrary number that may have no records or volume. The rest
        // come from mPartitions, which MakeHostStructures fills with at least one entry.
        return Pick(0, 9) == 0 ? uint32_t(Pick(0, 127)) : mPartitions[Pick(0, mPartitions.size() - 1)];
    }

    void Offer(R const& record) {
        // The record is pooled as offered, before the table cuts or refuses it, so a later retry
        // goes through the same decision again.
        mPool.push_back(record);
        AddChecked(record);
    }

    // A random volume of a random kind in the partition, registered (or refused), with the records
    // the monitor would derive from its view, however wrong they are.
    void AddVolume(unsigned p, uint64_t first, uint64_t length) {
        Fs& fs = Fs::GetInstance();
        // Registering another format over a held volume is fatal, so the old volume has to go
        // first.
        fs.Remove(kLun, p);
        if (Pick(0, 4) == 0) {
            // Callers pass a first LBA of at least 64, so subtracting up to 63 cannot wrap below
            // zero.
            Offer(R(first - Pick(1, 63), 1, p, R::LogPartitionHeaderRole));
        }
        Offer(R(first, 1, p, R::PartitionBootSectorRole));
        Offer(R(first + 2, 1, p, R::VolumeHeaderRole));
        switch (Pick(0, 3)) {
            case 0: {
                // Half the cluster sizes are powers of two from 1 to 128 and the others are
                // anything from 0 to 255, so both accepted and refused sectors occur. The other
                // kinds of volume mix plausible and random values in the same way.
                auto const sector = ViewOf<Fat32PartitionBootSector>(MakeFat32Sector(
                    unsigned(Pick(0, 1) ? 1u << Pick(0, 7) : Pick(0, 255)), unsigned(Pick(0, 64)),
                    unsigned(Pick(0, 3)), uint32_t(Pick(0, 1) ? Pick(1, 4096) : mRandom())));
                fs.AddFat32PartitionBootSector(kLun, p, length, sector);
                // Offered whether or not the registry accepted the sector, so the table also gets
                // records whose partition has no volume.
                Offer(
                    R(sector.GetFirstLbaOfFat(first, 0), sector.GetNumBlocksPerFat(), p, R::PrimaryFatRole));
                break;
            }
            case 1: {
                auto const sector = ViewOf<NtfsPartitionBootSector>(
                    MakeNtfsSector(unsigned(Pick(0, 1) ? 1u << Pick(0, 7) : Pick(0, 255)),
                                   Pick(0, 1) ? Pick(0, 1000) : mRandom()));
                fs.AddNtfsPartitionBootSector(kLun, p, sector);
                Offer(R(first + sector.GetStartingBlockForMFT() + 12, 1, p, R::BitmapRecordRole));
                // Each run starts at or after the end of the one before. About half follow
                // directly, and the others leave a gap of up to 4194304 sectors that can carry
                // them far outside the partition.
                for (uint64_t run = Pick(0, 20), at = first + Pick(0, length); run > 0; --run) {
                    uint64_t const blocks = Pick(1, 64);
                    Offer(R(at, blocks, p, R::BitmapBlock));
                    at += blocks + Pick(0, 1) * Pick(0, 1 << 22);
                }
                break;
            }
            case 2: {
                std::vector<std::pair<uint32_t, uint32_t>> extents;
                for (uint64_t e = Pick(0, 8); e > 0; --e) {
                    extents.push_back({uint32_t(Pick(0, 100000)), uint32_t(Pick(0, 64))});
                }
                auto const header = MakeHfsHeader(uint32_t(Pick(0, 1) ? 512u << Pick(0, 4) : Pick(0, 9000)),
                                                  uint32_t(Pick(0, 1u << 24)), extents);
                fs.AddHfsPlusVolumeHeader(kLun, p, header);
                // The ranges come from the header even if its volume was refused, so random
                // extents and block sizes reach the table too.
                for (LbaRange const& range : header.GetBlocksOfAllocationBitmap(first, length)) {
                    Offer(R(range, p, R::BitmapBlock));
                }
                break;
            }
            default: {
                auto const superBlock = MakeExt2SuperBlock(
                    {uint32_t(Pick(0, 1) ? Pick(1, 1 << 20) : mRandom()), uint32_t(Pick(0, 1)),
                     uint32_t(Pick(0, 7)), uint32_t(Pick(0, 1) ? 8 * Pick(1, 4096) : Pick(0, 70000)),
                     uint16_t(Pick(0, 64))});
                fs.AddExt2SuperBlock(kLun, p, first, length, superBlock);
                uint64_t const offset = superBlock.GetBlockOffsetOfGdt();
                // The subtraction is unsigned: a volume smaller than the offset gives a count near
                // 2^64, which the table must cut at the LUN's end.
                Offer(R(first + offset, superBlock.GetNumBlocksInVolume() - offset, p, R::Ext2VolRole));
                break;
            }
        }
    }

    // Add, checked against the rule: a range of no blocks or beginning past the LUN, or one
    // already held once cut at the LUN's end, changes nothing; any other goes in, cut, before the
    // first record that starts at or after it.
    void AddChecked(R const& record) {
        std::vector<R> expected(mTable.Begin(), mTable.End());
        R cut = record;
        LbaRange& range = cut.lbaRange;
        bool stored = range.numBlocks != 0 && range.start <= kHighestLba;
        if (stored) {
            // Comparing lengths instead of end addresses avoids overflow in start + numBlocks.
            // With a start of 0x7FFFFF70 and 100 blocks, min(99, 7) + 1 leaves 8 blocks. The test
            // for zero above keeps the - 1 from wrapping.
            range.numBlocks = std::min(range.numBlocks - 1, kHighestLba - range.start) + 1;
            // Only the range decides: a record with the same start and length is a duplicate even
            // if its role or partition differs.
            stored = std::none_of(expected.begin(), expected.end(),
                                  [&](R const& held) { return held.lbaRange == range; });
        }
        if (stored) {
            // Among records with equal starts the newest comes first. The comparison below covers
            // the whole sequence, so this order matters.
            auto at = std::find_if(expected.begin(), expected.end(),
                                   [&](R const& held) { return held.lbaRange.start >= range.start; });
            expected.insert(at, cut);
        }
        // The table gets the uncut record and has to do the cutting itself.
        mTable.Add(record);
        ASSERT_EQ(std::vector<R>(mTable.Begin(), mTable.End()), expected);
    }

    void RemoveOne() {
        std::vector<R> expected(mTable.Begin(), mTable.End());
        std::vector<size_t> hosts;
        for (size_t i = 0; i < expected.size(); ++i) {
            // Records of the whole LUN are not candidates, because other steps look them up and
            // rely on finding them.
            if (expected[i].partition != R::WholeLun) {
                hosts.push_back(i);
            }
        }
        if (hosts.empty()) {
            return;
        }
        size_t const index = hosts[Pick(0, hosts.size() - 1)];
        mTable.Remove(std::next(mTable.Begin(), long(index)));
        expected.erase(expected.begin() + long(index));
        ASSERT_EQ(std::vector<R>(mTable.Begin(), mTable.End()), expected);
    }

    // RemoveByPartition (byRole false) or RemoveByRoleAndPartition, checked against a filter.
    void RemoveWhere(uint32_t p, bool alsoEbr, bool byRole, R::Role role) {
        std::vector<R> expected;
        for (auto it = mTable.Begin(); it != mTable.End(); ++it) {
            // By role, both role and partition must match and alsoEbr has no effect. By partition,
            // everything of that partition goes, except that its logical partition headers stay
            // when alsoEbr is false.
            bool const gone = it->partition == p &&
                              (byRole ? it->role == role : alsoEbr || it->role != R::LogPartitionHeaderRole);
            if (!gone) {
                expected.push_back(*it);
            }
        }
        if (byRole) {
            mTable.RemoveByRoleAndPartition(role, p);
        } else {
            mTable.RemoveByPartition(p, alsoEbr);
        }
        ASSERT_EQ(std::vector<R>(mTable.Begin(), mTable.End()), expected);
    }

    // The monitor renumbers the table and the registry together, onto any number.
    void Remap() {
        uint32_t const from = PickPartition();
        // The target can be a number in use or even the source itself, so refused moves are
        // covered too.
        uint32_t const to = uint32_t(Pick(0, 127));
        bool const alsoEbr = Pick(0, 1);
        std::vector<R> expected(mTable.Begin(), mTable.End());
        // Renumbering leaves the records where they are, because the table is ordered by LBA and
        // not by partition.
        for (R& record : expected) {
            if (record.partition == from && (alsoEbr || record.role != R::LogPartitionHeaderRole)) {
                record.partition = to;
            }
        }
        mTable.RemapByPartition(from, to, alsoEbr);
        ASSERT_EQ(std::vector<R>(mTable.Begin(), mTable.End()), expected);
        Fs& fs = Fs::GetInstance();
        // Both answers are read before the registry changes, since a successful move alters them.
        bool const held = fs.HasVolume(kLun, to);
        Fs::FsFormat const moving = fs.GetVolumeFormat(kLun, from);
        bool const moved = fs.RemapPartition(kLun, from, to);
        // The table merges two partitions under one number without complaint, but the registry
        // refuses a target that is held. Afterwards a record may therefore belong to a number
        // whose volume has another format, or to one with no volume.
        ASSERT_EQ(moved, moving != Fs::FsFormat_None && !held && from != to);
        if (moved) {
            ASSERT_EQ(fs.GetVolumeFormat(kLun, to), moving);
            // The new number becomes available to later picks. The old one stays on the list,
            // where it stands for a partition that has lost its volume.
            mPartitions.push_back(to);
        }
    }

    void CheckOrderAndHighest(std::vector<R> const& records) {
        // Zero is also the expected value for a kind that has no records.
        uint64_t highest = 0, meta = 0, alloc = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            if (i > 0) {
                // Equal starts are allowed, as two records may begin at the same LBA with
                // different lengths.
                ASSERT_LE(records[i - 1].lbaRange.start, records[i].lbaRange.start) << i;
            }
            uint64_t const last = records[i].lbaRange.GetLastBlock();
            highest = std::max(highest, last);
            (records[i].IsAllocRecord() ? alloc : meta) =
                std::max(records[i].IsAllocRecord() ? alloc : meta, last);
        }
        ASSERT_EQ(mTable.GetHighestLbaInTable(), highest);
        ASSERT_EQ(mTable.GetHighestLbaOfMetaRecord(), meta);
        ASSERT_EQ(mTable.GetHighestLbaOfAllocRecord(), alloc);
    }

    // Near a record, inside one, or anywhere; now and then to the end of the LBA space.
    LbaRange PickRange(std::vector<R> const& records) {
        uint64_t start = Pick(0, 1 << 23);
        if (Pick(0, 2) != 0) {
            // Needs at least one record in the table, which the whole-LUN records that RemoveOne
            // spares provide.
            LbaRange const& near = records[Pick(0, records.size() - 1)].lbaRange;
            start = near.start + Pick(0, std::min<uint64_t>(near.numBlocks, 1 << 20)) - Pick(0, 8);
            // Subtracting up to 8 can wrap below zero when the record starts near LBA 0: 0 + 3 - 8
            // becomes 2^64 - 5. Such a value is far above the limit, so the record's own start is
            // used instead.
            start = start > near.start + (1 << 20) ? near.start : start;
        }
        // ~start + 1 is 2^64 - start, the number of blocks up to the last 64-bit address. For a
        // start of 0 it wraps to 0, which the next line turns into 1.
        uint64_t const count = Pick(0, 9) == 0 ? ~start + 1 : Pick(1, 2048);
        return {start, count == 0 ? 1 : count};
    }

    // The plain scan the searches must equal: every record of the kind that shares a block with
    // the range, cut to it; an ext2 volume's record replaced by what its locator answers.
    std::vector<R> ScanMatches(std::vector<R> const& records, LbaRange const& range, bool alloc) {
        Fs const& fs = Fs::GetInstance();
        // The last block is held at 2^64 - 1 when start + numBlocks - 1 would overflow, so the
        // comparisons below stay valid.
        uint64_t const last = range.numBlocks - 1 > ~range.start ? ~0ull : range.GetLastBlock();
        std::vector<R> found;
        for (R const& record : records) {
            if (record.IsAllocRecord() != alloc || record.lbaRange.numBlocks == 0 ||
                record.lbaRange.start > last || record.lbaRange.GetLastBlock() < range.start) {
                continue;
            }
            R cut = record;
            uint64_t const from = std::max(record.lbaRange.start, range.start);
            // A record of blocks 100 to 199 and a query of 100 blocks from 150 give 150 to 199:
            // 199 - 150 + 1 = 50 blocks.
            cut.lbaRange = LbaRange(from, std::min(record.lbaRange.GetLastBlock(), last) - from + 1);
            if (cut.role == R::Ext2VolRole) {
                LbaRange bitmap;
                // The format is checked first, so the locator is asked only when the partition
                // currently holds an ext2 volume. Removals and renumbering can leave the record
                // without one, and then it yields no match.
                if (fs.GetVolumeFormat(kLun, cut.partition) != Fs::FsFormat_Ext2 ||
                    !fs.GetExt2BitmapLocator(kLun, cut.partition).IsBitmap(cut.lbaRange, bitmap)) {
                    continue;
                }
                // The locator's answer replaces the cut range, and the result takes the role of an
                // ordinary bitmap record while keeping its partition.
                cut.lbaRange = bitmap;
                cut.role = R::BitmapBlock;
            }
            found.push_back(cut);
        }
        return found;
    }

    void CheckPartitionLookups(std::vector<R> const& records, uint32_t p) {
        // Positions in table order of the partition's own records. Records of other partitions may
        // lie between them.
        std::vector<size_t> own;
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].partition == p) {
                own.push_back(i);
            }
        }
        // Turns an iterator into a position, so the table's end compares equal to records.size(),
        // which stands for nothing found.
        auto const indexOf = [&](Flt::const_iterator it) {
            return size_t(std::distance(static_cast<Flt const&>(mTable).Begin(), it));
        };
        Flt const& table = mTable;
        ASSERT_EQ(indexOf(table.FindPartitionLowerBound(p)), own.empty() ? records.size() : own.front());
        // One past the partition's last record. The stretch between the two bounds can include
        // other partitions' records, so code that walks it still has to check the partition.
        ASSERT_EQ(indexOf(table.FindPartitionUpperBound(p)), own.empty() ? records.size() : own.back() + 1);
        for (uint32_t role = R::Block0Role; role <= R::BitmapBlock; ++role) {
            auto first =
                std::find_if(own.begin(), own.end(), [&](size_t i) { return records[i].role == role; });
            ASSERT_EQ(indexOf(table.FindFirstByRoleAndPartitionNum(R::Role(role), p)),
                      first == own.end() ? records.size() : *first);
            std::vector<LbaRange> expected;
            // The list stops at the partition's first record of another role. If its own records
            // are bitmap, bitmap, boot sector, bitmap, the expected answer is the first two
            // ranges. Records of other partitions in between do not end the run.
            for (auto i = first; i != own.end() && records[*i].role == role; ++i) {
                expected.push_back(records[*i].lbaRange);
            }
            LbaRangesList const found = table.FindLBAsByRoleAndPartitionNum(R::Role(role), p);
            ASSERT_EQ(std::vector<LbaRange>(found.begin(), found.end()), expected);
        }
    }

    std::mt19937_64 mRandom;
    Flt& mTable;
    // Grows only, and may hold a number more than once or one whose volume is gone.
    std::vector<uint32_t> mPartitions;
    std::vector<R> mPool;
};

}  // namespace

class FltFuzzTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        // Sets the LUN's end at which the table cuts records. It must equal the constant that
        // AddChecked uses, or the expected cuts would be wrong.
        hosttables::SetHighestLba(kHighestLba);
    }
    void TearDown() override {
        hosttables::ClearHighestLba();
        BoxTest::TearDown();
    }
};

TEST_F(FltFuzzTest, HostMadeRecordsNeverAssertAndTheSearchesEqualAScan) {
    for (int seed = 0; seed < kRounds; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // A new table per seed, declared before the round because the round keeps a reference to
        // it.
        Flt table(kLun);
        Round round(unsigned(seed), table);
        // The model's traces would fill the log; the monitor's own errors are tested elsewhere.
        CaptureTraces([&] {
            round.MakeHostStructures();
            round.Check();
            // The condition ends the mutations after the first failed assertion, so the report
            // shows the step that broke the table and not what followed from it.
            for (int op = 0; op < kOpsPerRound && !testing::Test::HasFatalFailure(); ++op) {
                round.Mutate();
                round.Check();
            }
        });
        // Comes before the failure check so that the shared registry is cleared even when the test
        // returns early.
        round.Forget();
        if (HasFatalFailure()) {
            return;
        }
    }
}
