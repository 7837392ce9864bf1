// The journal's start: what it finds in PSRAM (blank, wiped, unknown), the repair of a set a crash
// left marked in some journalettes only (every prefix of one commit's stores), and what replay and
// the pack load do with journalettes whose disks moved, went or were replaced while it was off.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "JournalFixture.h"
#include "journal/NVRam.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"
#include "platform/NvramWriter.h"
#include "services/EventLog.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"

namespace {

class StartupTest : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        printEvents();
    }
    void TearDown() override {
        nvramFaultSet("");
        JournalTest::TearDown();
    }

    // The journal started again on what NVRAM holds (as after a crash); what it printed.
    std::string initializeAgain(StatusCode expected = StatusCode::Success) {
        j2->Shutdown();
        testing::internal::CaptureStdout();
        EXPECT_EQ(j2->Initialize(), expected);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(StartupTest, ABlankWipedOrUnknownImageIsRebuiltAndOnlyAnUnknownOneMakesPSRAMSuspect) {
    struct Case {
        char const* name;
        uint32_t magic;
        char const* read;  // the event that tells what was read
        bool suspect;
    };
    Case const cases[] = {
        {"blank", 0, "J2::initialize: signature Read from NVRAM: 0x0 signature expected: 0x4a323042\n",
         false},
        {"wiped", 0x55555555,
         "J2::initialize: signature Read from NVRAM: 0x55555555 signature expected: 0x4a323042 [CONTROLLED "
         "PSRAM "
         "WIPE]\n",
         false},
        {"unknown", 0x12345678,
         "J2::initialize: signature Read from NVRAM: 0x12345678 signature expected: 0x4a323042\n", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        commitWrites({{1, 4, 1}}, 1);
        LE32 const magic = c.magic;
        std::memcpy(j2->psramCopy(), &magic, 4);
        std::string const said = initializeAgain();
        EXPECT_NE(said.find(c.read), std::string::npos) << said;
        EXPECT_EQ(
            said.find("J2 Signature == 0, array probably started with ClearDisk option") != std::string::npos,
            c.magic == 0);
        EXPECT_EQ(said.find(" *** UNKNOWN SIGNATURE ***. j2soft at 0x") != std::string::npos, c.suspect);
        EXPECT_EQ(count(said, "J2::Init: NVRAM quick test PASSED on journal "), 4u);
        EXPECT_EQ(j2->psramSuspected(), c.suspect);
        EXPECT_EQ(j2->imageHeaders()->soft.magic, J2signature);
        for (unsigned j = 0; j < 4; ++j) {
            EXPECT_EQ(j2->diskHeader(j).clean, 1u);
            EXPECT_TRUE(setIds(j).empty());
        }
        ASSERT_EQ(j2->LoadDiskPack(), StatusCode::Success);
        EXPECT_TRUE(copiesEqual());
    }
    // A second start is refused and changes nothing.
    unsigned char* const dram = j2->dramCopy();
    EXPECT_EQ(j2->Initialize(), StatusCode::InitFailed);
    EXPECT_EQ(j2->dramCopy(), dram);
    EXPECT_TRUE(j2->isLoaded());
}

// A set touching slots 1 and 3 is recorded store by store; each prefix of its stores laid over the
// image from before it is a crash at that point. After the start's repair the set is in both
// journalettes or in neither, also just past the id wrap, with journalette 3 holding a set from
// before the wrap.
TEST_F(StartupTest, EveryPrefixOfACommitsStoresLeavesTheSetInEveryJournaletteItTouchedOrInNone) {
    for (bool const wrap : {false, true}) {
        SCOPED_TRACE(wrap ? "past the id wrap" : "ordinary ids");
        if (wrap) {
            IOTracker::iotGlobalId = 0xFFFFFFFE;
        }
        uint32_t const before = commitWrites({{3, 900, 1}}, 1);
        std::vector<unsigned char> const image(j2->psramCopy(), j2->psramCopy() + J2PARTITIONSZ);
        ASSERT_EQ(nvramFaultSet("record"), OK);
        uint32_t const set = commitWrites({{1, 100, 2}, {3, 200, 1}}, 2);
        std::vector<NvramStoreRecord> const stores = nvramRecordedStores();
        ASSERT_EQ(nvramFaultSet(""), OK);
        if (wrap) {
            ASSERT_EQ(before, 0xFFFFFFFFu);
            ASSERT_EQ(set, 1u);
        }
        ASSERT_GE(stores.size(), 8u);  // two payloads, two clean flags, two control blocks, two markers
        size_t const offset = size_t(j2->psramCopy() - static_cast<unsigned char*>(GetNVRAMRegionStart(1)));
        for (size_t k = 0; k <= stores.size(); ++k) {
            SCOPED_TRACE("a crash before store " + std::to_string(k + 1));
            std::memcpy(j2->psramCopy(), image.data(), image.size());
            for (size_t s = 0; s < k; ++s) {
                ASSERT_EQ(stores[s].region, "/nvramPSRAM");
                std::memcpy(j2->psramCopy() + (stores[s].offset - offset), stores[s].bytes.data(),
                            stores[s].bytes.size());
            }
            std::string const said = initializeAgain();
            bool const in1 = setIds(1) == std::vector<uint32_t>{set};
            bool const in3 = setIds(3) == (std::vector<uint32_t>{before, set});
            EXPECT_EQ(in1, in3);
            EXPECT_EQ(setIds(3).front(), before);
            EXPECT_EQ(in1, k >= stores.size() - 1) << "the first marker is the commit point";
            EXPECT_EQ(said.find("J2: Repaired 1 broken sub-tranasctions in the journal") != std::string::npos,
                      k == stores.size() - 1)
                << said;
        }
        // The start after the crash between the markers replays the repaired set to both disks.
        std::memcpy(j2->psramCopy(), image.data(), image.size());
        for (size_t s = 0; s + 1 < stores.size(); ++s) {
            std::memcpy(j2->psramCopy() + (stores[s].offset - offset), stores[s].bytes.data(),
                        stores[s].bytes.size());
        }
        restartWith([](std::string const&) {});
        EXPECT_EQ(disk(1, 100, 2), pattern(2, 2));
        EXPECT_EQ(disk(3, 200, 1), pattern(2, 1));
        EXPECT_TRUE(j2->journalsClean());
    }
}

// A DIRTY journalette follows its disk to the slot it is in now; one whose disk is missing, or
// was replaced by another, is discarded at the load, and the journalettes of empty slots forget
// their disks.
TEST_F(StartupTest, ReplayFollowsTheDiskAndWhatCannotBeReplayedIsDiscardedAtTheLoad) {
    commitWrites({{1, 10, 1}, {2, 20, 1}, {0, 30, 1}}, 5);
    DiskIdentifier const moved = *DiskManager::GetInstance()->GetDiskWWN(1);
    std::string const said = restartWith([](std::string const& box) {
        swapSlots(box, 1, 3);                   // disk 1 now in slot 3
        setSlotDisk(box, 2, false);             // disk 2 pulled
        newIdentity(box, 0, "KSREPLACEMENT0");  // disk 0 replaced by another
    });
    EXPECT_NE(said.find("J2::startSoft: journalette [1] DIRTY, replaying to disk 3 from journalette 1\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(disk(3, 10, 1), pattern(5, 1)) << "replayed to the disk's new slot";
    EXPECT_EQ(disk(0, 30, 1), std::vector<uint8_t>(512, 0)) << "nothing replayed to a new disk";
    EXPECT_NE(said.find("J2Manager::LDP: INFO:discarding DIRTY journalette for disk 0=>["),
              std::string::npos);
    EXPECT_NE(said.find("J2Manager::LDP: INFO:discarding DIRTY journalette for disk 2=>["),
              std::string::npos);
    EXPECT_EQ(count(said, "discarding DIRTY journalette"), 2u);

    EXPECT_TRUE(j2->journalsClean());
    EXPECT_EQ(j2->diskHeader(3).identity, moved);
    EXPECT_EQ(j2->diskHeader(2).valid, 0u);
    DiskIdentifier none;
    none.Reset();
    EXPECT_EQ(j2->diskHeader(2).identity, none) << "an empty slot's journalette names no disk";
    EXPECT_TRUE(copiesEqual());
}

}  // namespace
