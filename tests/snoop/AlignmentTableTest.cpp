// The alignment table: the ranges the host's partitions get, the host-to-internal mapping both
// ways, the runs a request is cut into, and the ranges it refuses.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "AlignmentFixture.h"
#include "cat/CATManager.h"
#include "util/ConsoleCommand.h"

using testing::HasSubstr;

namespace alignment {
namespace {

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// Runs as {host offset, count, internal LBA}.
using Pieces = std::vector<std::array<uint64_t, 3>>;
Pieces pieces(AlignmentManager::AdjustedRuns const& runs) {
    Pieces out;
    for (AlignmentManager::AdjustedRun const& run : runs) {
        out.push_back({run.hostOffset, run.count, run.internalLba});
    }
    return out;
}

class AlignmentTableTest : public AlignmentTest {
  protected:
    void SetUp() override {
        AlignmentTest::SetUp();
        load();
    }

    bool add(unsigned long lun, uint64_t lba, uint64_t numBlocks = 1) {
        return am->LockAndAddLbaRange(lun, lba, numBlocks);
    }

    // Asserts the table's invariants: it tiles 0 to the highest LBA, starts with adjustment 0 and
    // its adjustments never decrease, so the internal ranges are ordered and never overlap.
    void expectWellFormed(unsigned long lun) {
        std::vector<Rec> const records = table(lun);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().start, 0u);
        EXPECT_EQ(records.front().adjustment, 0u);
        for (size_t i = 1; i < records.size(); ++i) {
            Rec const& prev = records[i - 1];
            ASSERT_EQ(prev.start + prev.numBlocks, records[i].start) << i;
            ASSERT_LE(prev.adjustment, records[i].adjustment) << i;
        }
        EXPECT_EQ(records.back().start + records.back().numBlocks, AlignmentManager::MaxAddressableLba + 1);
    }
};

TEST_F(AlignmentTableTest, APartitionAt63MovesByOneBlockAndEverythingElseStays) {
    for (uint64_t lba : {uint64_t{0}, uint64_t{63}, uint64_t{12345}, kOneTiB}) {
        EXPECT_EQ(am->GetAdjustedLba(0, lba), lba) << "a fresh table maps every LBA to itself";
    }
    EXPECT_EQ(table(0), (std::vector<Rec>{{0, kOneTiB + 1, 0}}));

    ASSERT_TRUE(add(0, 63, 2000));
    EXPECT_EQ(table(0), (std::vector<Rec>{{0, 63, 0}, {63, kOneTiB - 62, 1}}));
    for (uint64_t lba = 0; lba < 63; ++lba) {
        ASSERT_EQ(am->GetAdjustedLba(0, lba), lba);
    }
    EXPECT_EQ(am->GetAdjustedLba(0, 63), 64u);
    EXPECT_EQ(am->GetAdjustedLba(0, kOneTiB), kOneTiB + 1) << "the LUN's last host LBA";
    EXPECT_EQ(am->GetAdjustedLba(0, kOneTiB + 1), kAllOnes);
    EXPECT_EQ(am->GetAdjustedLba(1, 63), 63u) << "LUNs are apart";

    EXPECT_EQ(am->GetUnadjustedLba(0, 64), 63u);
    EXPECT_EQ(am->GetUnadjustedLba(0, 62), 62u);
    EXPECT_EQ(am->GetUnadjustedLba(0, 63), 63u) << "the gap is taken back with the previous adjustment";
    EXPECT_EQ(am->GetUnadjustedLba(0, kOneTiB + 1), kOneTiB + 1) << "above the highest LBA: unchanged";
}

TEST_F(AlignmentTableTest, LaterPartitionsAlignWithoutPassingTheirNeighbours) {
    ASSERT_TRUE(add(0, 63));
    ASSERT_TRUE(add(0, 2048));
    EXPECT_EQ(am->GetAdjustedLba(0, 2048), 2056u) << "adjustment 8, not 1";
    ASSERT_TRUE(add(0, 1000));
    EXPECT_EQ(am->GetAdjustedLba(0, 1000), 1008u);
    EXPECT_EQ(table(0),
              (std::vector<Rec>{{0, 63, 0}, {63, 937, 1}, {1000, 1048, 8}, {2048, kOneTiB - 2047, 8}}));

    // On LUN 1 an aligned partition comes first; one just before it cannot be moved past it.
    ASSERT_TRUE(add(1, 64));
    ASSERT_TRUE(add(1, 63));
    EXPECT_EQ(am->GetAdjustedLba(1, 63), 63u) << "keeps its predecessor's adjustment";
    EXPECT_EQ(am->GetAdjustedLba(1, 64), 64u);

    // Removing the partition at 1000 gives its blocks the adjustment before it; 2048 stays.
    ASSERT_TRUE(am->LockAndRemoveLbaRange(0, 1000));
    EXPECT_EQ(table(0), (std::vector<Rec>{{0, 63, 0}, {63, 1985, 1}, {2048, kOneTiB - 2047, 8}}));
    EXPECT_EQ(am->GetAdjustedLba(0, 1000), 1001u);
    EXPECT_EQ(am->GetAdjustedLba(0, 2048), 2056u);

    // Internal 2049 to 2055 lie before 2048's internal start: they go back with adjustment 1.
    EXPECT_EQ(am->GetUnadjustedLba(0, 2049), 2048u);
    EXPECT_EQ(am->GetUnadjustedLba(0, 2055), 2054u);
    EXPECT_EQ(am->GetUnadjustedLba(0, 2056), 2048u);
    EXPECT_EQ(am->GetUnadjustedLba(0, 2048), 2047u);
}

// Ranges a malformed host table can ask for: each is refused with an error line, nothing changes.
TEST_F(AlignmentTableTest, RangesThatCannotBePlacedAreRefusedAndChangeNothing) {
    ASSERT_TRUE(add(0, 63));
    ASSERT_TRUE(add(0, 2048));
    std::vector<Rec> const before = table(0);
    struct Case {
        char const* what;
        std::function<bool()> ask;
        char const* why;
    } const cases[] = {
        {"at LBA 0", [&] { return add(0, 0); }, "a record starts there already"},
        {"at an existing start", [&] { return add(0, 63, 1); }, "a record starts there already"},
        {"past the next record's start", [&] { return add(0, 100, 1949); },
         "reaches past the next record's start"},
        {"far past it", [&] { return add(0, 100, kAllOnes); }, "reaches past the next record's start"},
        {"above the highest LBA", [&] { return add(0, kOneTiB + 1); }, "beyond the highest addressable LBA"},
        {"loaded at an existing start", [&] { return am->LoadLbaRange(0, 2048, 5); },
         "a record starts there"},
        {"removal where no record starts", [&] { return am->LockAndRemoveLbaRange(0, 64); },
         "no record starts"},
        {"removal of the first record", [&] { return am->LockAndRemoveLbaRange(0, 0); }, "the first record"},
        {"removal above every record", [&] { return am->LockAndRemoveLbaRange(0, kAllOnes); },
         "no record starts"},
    };
    for (Case const& c : cases) {
        bool answer = true;
        std::string const text = printed([&] { answer = c.ask(); });
        EXPECT_FALSE(answer) << c.what;
        EXPECT_THAT(text, HasSubstr(" lun 0 lba ")) << c.what;
        EXPECT_THAT(text, HasSubstr(c.why)) << c.what;
        EXPECT_EQ(table(0), before) << c.what;
    }
    EXPECT_TRUE(add(0, 100, 1948)) << "ending just before the next start fits";

    // A full table takes no 129th record.
    for (uint64_t lba = 3000; table(1).size() < AlignmentManager::MaxRecordsPerLun; lba += 10) {
        ASSERT_TRUE(add(1, lba));
    }
    std::vector<Rec> const full = table(1);
    std::string const text = printed([&] { EXPECT_FALSE(add(1, 100)); });
    EXPECT_THAT(text, HasSubstr("AddLbaRange lun 1 lba 100 num blocks 1 refused: the table is full"));
    EXPECT_EQ(table(1), full);
    ASSERT_TRUE(am->LockAndRemoveLbaRange(1, 3000));
    EXPECT_TRUE(add(1, 100)) << "room again";
}

// A host request that crosses a partition's start: each piece takes its own record's adjustment,
// so what was written whole reads back block for block. The "disk" here is a map of internal LBAs.
TEST_F(AlignmentTableTest, ARunThatCrossesRecordsIsCutWhereTheyStart) {
    ASSERT_TRUE(add(0, 63));
    AlignmentManager::AdjustedRuns const runs = am->GetAdjustedRuns(0, 0, 2048);
    EXPECT_EQ(pieces(runs), (Pieces{{0, 63, 0}, {63, 1985, 64}}));
    EXPECT_TRUE(runs.CrossesRecords());

    std::map<uint64_t, uint64_t> disk;  // internal LBA -> the host LBA whose pattern it holds
    for (AlignmentManager::AdjustedRun const& run : runs) {
        for (uint32_t i = 0; i < run.count; ++i) {
            ASSERT_TRUE(disk.emplace(run.internalLba + i, run.hostOffset + i).second) << "written twice";
        }
    }
    for (uint64_t lba = 0; lba < 2048; ++lba) {
        ASSERT_EQ(disk[am->GetAdjustedLba(0, lba)], lba) << "read LBA by LBA";
    }

    EXPECT_EQ(pieces(am->GetAdjustedRuns(0, 100, 0)), Pieces{});
    EXPECT_EQ(pieces(am->GetAdjustedRuns(0, 100, 8)), (Pieces{{0, 8, 101}}));
    // Blocks above the highest LBA form one last piece that no block can be written to.
    EXPECT_EQ(pieces(am->GetAdjustedRuns(0, kOneTiB - 1, 4)), (Pieces{{0, 2, kOneTiB}, {2, 2, kAllOnes}}));
    EXPECT_FALSE(am->GetAdjustedRuns(0, kOneTiB - 1, 4).CrossesRecords()) << "served whole, as before";
    EXPECT_FALSE(am->GetAdjustedRuns(0, 100, 8).CrossesRecords());
    EXPECT_TRUE(am->GetAdjustedRuns(0, 60, kOneTiB - 59).CrossesRecords()) << "a record and the beyond";
    EXPECT_EQ(pieces(am->GetAdjustedRuns(0, kAllOnes - 1, 16)), (Pieces{{0, 16, kAllOnes}}));
}

// Random partition sets on a small LUN, added in random order and partly removed: every host block
// round-trips, internal blocks are never shared, and the runs of random requests cover each
// request exactly with every piece inside one record.
TEST_F(AlignmentTableTest, RandomPartitionSetsKeepTheMappingOneToOne) {
    constexpr uint64_t kHighest = 20000;
    setHighestLba(kHighest);
    std::mt19937_64 random(20240531);
    for (int round = 0; round < 12; ++round) {
        load();
        std::vector<uint64_t> starts;
        std::uniform_int_distribution<uint64_t> anywhere(1, kHighest);
        for (int n = int(random() % 40) + 1; n > 0; --n) {
            starts.push_back(random() % 3 == 0 ? anywhere(random) & ~uint64_t{7} : anywhere(random));
        }
        for (uint64_t lba : starts) {
            printed([&] { add(0, lba, random() % 64); });  // overlapping asks are refused
        }
        for (uint64_t lba : starts) {
            if (random() % 4 == 0) {
                printed([&] { am->LockAndRemoveLbaRange(0, lba); });
            }
        }
        expectWellFormed(0);
        std::vector<Rec> const records = table(0);

        std::set<uint64_t> used;
        for (uint64_t lba = 0; lba <= kHighest; ++lba) {
            uint64_t const internal = am->GetAdjustedLba(0, lba);
            ASSERT_TRUE(used.insert(internal).second) << "round " << round << " lba " << lba;
            if (internal <= kHighest) {
                ASSERT_EQ(am->GetUnadjustedLba(0, internal), lba) << "round " << round;
            }
        }

        std::set<uint64_t> recordStarts;
        for (Rec const& rec : records) {
            recordStarts.insert(rec.start);
        }
        for (int request = 0; request < 200; ++request) {
            uint64_t const lba = random() % (kHighest + 100);
            uint32_t const count = uint32_t(random() % 3000);
            uint32_t covered = 0;
            for (AlignmentManager::AdjustedRun const& run : am->GetAdjustedRuns(0, lba, count)) {
                ASSERT_EQ(run.hostOffset, covered);
                ASSERT_GT(run.count, 0u);
                uint64_t const first = lba + run.hostOffset;
                ASSERT_EQ(run.internalLba, am->GetAdjustedLba(0, first));
                // No record starts after the piece's first block and inside it.
                auto next = recordStarts.upper_bound(first);
                ASSERT_TRUE(first > kHighest || next == recordStarts.end() || *next >= first + run.count);
                covered += run.count;
            }
            ASSERT_EQ(covered, count);
        }
    }
}

TEST_F(AlignmentTableTest, LoadingReusesAStoredAdjustmentOnlyWhereItKeepsTheOrder) {
    // As stored by a former load: 63 at adjustment 1, 2048 at 8.
    ASSERT_TRUE(add(0, 63));
    ASSERT_TRUE(add(0, 2048));
    std::vector<Rec> const stored = table(0);

    // Reloaded in reverse order, each finds its stored record: the same table.
    load();
    std::string text = printed([&] {
        ASSERT_TRUE(am->LoadLbaRange(0, 2048, 100));
        ASSERT_TRUE(am->LoadLbaRange(0, 63, 100));
    });
    EXPECT_EQ(table(0), stored);
    EXPECT_EQ(text, "") << "quiet unless tracing";

    // A partition at 1000 has no stored record and is aligned afresh; loaded first, it takes
    // adjustment 0, so 63's stored 1 would make host 999 and 1000 share internal 1000.
    load();
    text = printed([&] {
        ASSERT_TRUE(am->LoadLbaRange(0, 1000, 10));
        ASSERT_TRUE(am->LoadLbaRange(0, 63, 10));
        ASSERT_TRUE(am->LoadLbaRange(0, 2048, 10));
    });
    EXPECT_THAT(text, HasSubstr("LoadLbaRange lun 0 lba 63 stored adjustment 1 out of order"));
    EXPECT_EQ(table(0),
              (std::vector<Rec>{{0, 63, 0}, {63, 937, 0}, {1000, 1048, 0}, {2048, kOneTiB - 2047, 8}}));
    expectWellFormed(0);
}

TEST_F(AlignmentTableTest, TheAlignmentCommandShowsEveryLunWithCatZones) {
    CATLookupTable* const cat = CATManager::GetInstance()->GetCATLookupTable();
    auto run = [] {
        std::string line = "alignment";
        int argc = 0;
        char* argv[kMaxCommandWords] = {};
        parseCommandLine(line.data(), argc, argv);
        std::ostringstream out;
        EXPECT_EQ(ConsoleCommand::ExecuteCommand(argc, argv, out), 0);
        for (int i = 0; i < argc; ++i) {
            delete[] argv[i];
        }
        return out.str();
    };
    bool anyUsed = false;
    for (unsigned long lun = 0; lun < 16; ++lun) {
        anyUsed = anyUsed || cat->HasLunBeenUsed(lun);
    }
    if (!anyUsed) {
        EXPECT_THAT(run(), testing::Not(HasSubstr("contents of adjustment table"))) << "no LUN used yet";
    }

    ASSERT_TRUE(add(1, 63));
    ASSERT_EQ(cat->EnsureLUNsInit(1), StatusCode::Success);
    EXPECT_FALSE(cat->HasLunBeenUsed(2));
    EXPECT_EQ(cat->EnsureLUNsInit(16), StatusCode::NoMoreLuns);
    std::string const shown = run();
    EXPECT_THAT(shown, HasSubstr("contents of adjustment table for LUN 0\n"
                                 "            LBA      Num Blocks         Adjust\n"
                                 "--------------- --------------- --------------- \n"
                                 "              0     2147483648              0\n"
                                 "contents of adjustment table for LUN 1\n"));
    EXPECT_THAT(shown, HasSubstr("              0             63              0\n"
                                 "             63     2147483585              1\n"));
    EXPECT_THAT(shown, testing::Not(HasSubstr("for LUN 2")));
}

}  // namespace
}  // namespace alignment
