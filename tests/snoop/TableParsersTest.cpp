// The MBR parser and the map-area parser called directly, over the model a pack load leaves, with
// no monitor in between: each block as the monitor hands it over, in a transaction of the test's.
#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <vector>

#include "hostfs/FilesystemManager.h"
#include "snoop/GptApmUpdateParser.h"
#include "snoop/MbrUpdateParser.h"
#include "snoop/PartitionLifeCycle.h"
#include "support/MonitorFixture.h"
#include "util/PerfAccumulator.h"

using namespace monitortest;

namespace {

class TableParsersTest : public MonitorTest {
  protected:
    void block0(std::vector<uint8_t> const& sector) {
        IOTracker iot(IOTracker::ReadOnly);
        quiet([&] { mbr.ParseBlock0Update(0, 0, sector.data(), sector.size(), iot); });
        // a refused commit leaves the store's copies stale, which the model under test does not read
        (void)iot.commit();
    }
    void mapBlock(uint64_t lba, std::vector<uint8_t> const& block) {
        IOTracker iot(IOTracker::ReadOnly);
        quiet([&] {
            mapArea.ParseApmOrGptUpdate(0, lba, block.size() / 512, block.data(), block.size(), iot);
        });
        // as above
        (void)iot.commit();
    }
    // The partitions' boot sectors the locator table watches.
    std::vector<uint64_t> bootSectors() {
        std::vector<uint64_t> found;
        for (auto const& r : watched()) {
            if (r[2] == FltRecord::PartitionBootSectorRole) {
                found.push_back(r[0]);
            }
        }
        return found;
    }

    PerfAccumulator wait;
    std::atomic<bool> loading{false};
    std::set<unsigned long> bigBlocks;
    AbubContainer* const abubs = AbubContainer::GetInstance();
    PartitionLifeCycle life{&flts, abubs, &FilesystemManager::GetInstance(), am, ast};
    MbrUpdateParser mbr{&flts, &pm, am, life, mapArea, loading, bigBlocks, {dsts, ast, abubs, wait}};
    GptApmUpdateParser mapArea{&pm, life, mbr, loading, bigBlocks, {dsts, ast, abubs, wait}};
};

TEST_F(TableParsersTest, TheMbrParserTakesATableAndDropsItWhenBlockZeroStopsBeingOne) {
    block0(mbrSector({{0x07, 2048, 4096}, {0x0B, 10000, 2000}}));
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Mpt);
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 1), 10000u);
    EXPECT_EQ(bootSectors(), (std::vector<uint64_t>{2048, 10000}));
    EXPECT_EQ(mapAreaBlocks(), 62u);
    EXPECT_EQ(unsoundModel(), "");

    block0(std::vector<uint8_t>(512));
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_TRUE(bootSectors().empty());
    EXPECT_EQ(mapAreaBlocks(), 63u);
    EXPECT_EQ(unsoundModel(), "");
}

TEST_F(TableParsersTest, TheMapAreaParserTakesAnAppleMapAndTheMbrParserHasItRemoveIt) {
    mapBlock(1, apmMapEntry("Apple_partition_map", 2, 1, 62));
    mapBlock(2, apmMapEntry("Apple_HFS", 2, 2048, 30000));
    ASSERT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Apm);
    EXPECT_EQ(bootSectors(), (std::vector<uint64_t>{2048}));
    EXPECT_EQ(unsoundModel(), "");

    // An MBR over an Apple map changes the scheme: the MBR parser asks the map-area parser to drop
    // the map's partitions first.
    block0(mbrSector({{0x07, 40000, 4096}}));
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Mpt);
    EXPECT_EQ(bootSectors(), (std::vector<uint64_t>{40000}));
    EXPECT_EQ(unsoundModel(), "");
}

}  // namespace
