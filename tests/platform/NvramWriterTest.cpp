// The NVRAM writer: a recorded store names its region and offset; a killing one ends the process
// in place of the store; a refused one is not made and says so.
#include "platform/NvramWriter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <vector>

#include "platform/Kernel.h"
#include "platform/SharedData.h"
#include "support/Helpers.h"

namespace {

// Makes the two shared regions a store is looked up in, "/nvramPSRAM" of 2 MiB and "/nvramDRAMSim"
// of 10 MiB. The tests address them through at(), so the offset a record should carry is the one
// the test wrote down.
class NvramWriterTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        ASSERT_NE(sdOpen("/nvramPSRAM", 1, OM_CREATE, 0x200000, 0, 0x1DB, &psram), nullptr);
        ASSERT_NE(sdOpen("/nvramDRAMSim", 1, OM_CREATE, 0xA00000, 0, 0x1DB, &dram), nullptr);
    }
    void TearDown() override {
        // Leaves no fault armed for a later test in the same process.
        nvramFaultSet("");
        BoxTest::TearDown();
    }

    unsigned char* at(void* region, size_t offset) { return static_cast<unsigned char*>(region) + offset; }

    void* psram = nullptr;
    void* dram = nullptr;
};

// The box's fault, as kovbox or a test puts it into the state file.
TEST_F(NvramWriterTest, RecordedStoresNameTheirRegionOffsetAndBytes) {
    ASSERT_EQ(kernelStateSet("nvram.fault", "record"), OK);
    ASSERT_EQ(kernelStateReload(), OK);
    uint32_t const word = 0xFEEDF00D;
    nvramStore(at(psram, 0x100), &word, sizeof word);
    nvramFill(at(dram, 0x200), 0x11, 8);
    std::vector<NvramStoreRecord> const stores = nvramRecordedStores();
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[0].region, "/nvramPSRAM");
    EXPECT_EQ(stores[0].offset, 0x100u);
    // The word is laid down lowest byte first, as on a little-endian host: 0xFEEDF00D becomes 0D
    // F0 ED FE.
    EXPECT_EQ(stores[0].bytes, (std::vector<uint8_t>{0x0D, 0xF0, 0xED, 0xFE}));
    EXPECT_EQ(stores[1].region, "/nvramDRAMSim");
    EXPECT_EQ(stores[1].offset, 0x200u);
    EXPECT_EQ(stores[1].bytes, std::vector<uint8_t>(8, 0x11));
    // The last of the eight filled bytes, 0x200 to 0x207: a recorded store is still made.
    EXPECT_EQ(*at(dram, 0x207), 0x11);

    ASSERT_EQ(kernelStateSet("nvram.fault", ""), OK);
    ASSERT_EQ(kernelStateReload(), OK);
    nvramStore(at(psram, 0x100), &word, sizeof word);
    // Neither the store just made nor the two recorded earlier are left once the fault is empty.
    EXPECT_TRUE(nvramRecordedStores().empty());
    for (char const* bad : {"kill", "kill 0", "kill 3x", "maybe", "fail", "fail 0", "fail -1"}) {
        EXPECT_EQ(nvramFaultSet(bad), ERROR) << bad;
    }
}

TEST_F(NvramWriterTest, FromTheNthStoreOnEveryStoreIsRefusedUntilTheFaultChanges) {
    uint32_t const word = 0xFEEDF00D;
    ASSERT_EQ(kernelStateSet("nvram.fault", "fail 2"), OK);
    ASSERT_EQ(kernelStateReload(), OK);
    EXPECT_EQ(nvramStore(at(psram, 0x100), &word, sizeof word), OK);
    // The fill counts as the second store, so fills and stores share one count.
    EXPECT_EQ(nvramFill(at(psram, 0x104), 0x22, 4), ERROR);
    EXPECT_EQ(nvramStore(at(psram, 0x108), &word, sizeof word), ERROR);
    EXPECT_EQ(*at(psram, 0x103), 0xFE);
    EXPECT_EQ(*at(psram, 0x104), 0) << "not made";
    EXPECT_EQ(*at(psram, 0x108), 0) << "not made";

    ASSERT_EQ(nvramFaultSet(""), OK);
    EXPECT_EQ(nvramStore(at(psram, 0x108), &word, sizeof word), OK);
    EXPECT_EQ(*at(psram, 0x10B), 0xFE);
}

TEST_F(NvramWriterTest, TheNthStoreFromTheFaultOnKillsTheProcessInsteadOfBeingMade) {
    uint32_t const word = 0xFEEDF00D;
    nvramStore(at(psram, 0x100), &word, sizeof word);  // before the fault: not counted
    // The statement runs in a child process, so the fault and the SIGKILL do not touch the test
    // itself. Had the store above been counted, the child would die before its first message; the
    // anchored pattern also fails if the second message appears.
    EXPECT_EXIT(
        {
            nvramFaultSet("kill 2");
            nvramStore(at(psram, 0x100), &word, sizeof word);
            std::fprintf(stderr, "first store made\n");
            nvramStore(at(psram, 0x104), &word, sizeof word);
            std::fprintf(stderr, "second store made\n");
        },
        testing::KilledBySignal(SIGKILL), "^first store made\n$");
}

}  // namespace
