// kovd's cold start on whole boxes: a new pack made over blank images and loaded again at the next
// start, two packs' disks in one box with and without clear-disk, a member missing at start, and
// starts killed at random points. What the disks hold is read from the image files themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diskpack/DIS.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "region/RegionMetaData.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "util/CRC.h"

using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

namespace {

// Not a multiple of anything the layout rounds to: the middle copy lies below the exact middle.
constexpr uint64_t kSectors = 300000;
// Half of 300,000 is 150,000, and the integer division rounds that down to a multiple of the
// alignment.
constexpr uint32_t kMiddle = ((kSectors / 2) / DIS::kMiddleRangeAlignment) * DIS::kMiddleRangeAlignment;
// Where the copies start on a disk: at its first sector, around its middle, and kRangeSectors
// before its end. TornDisWrite::range is an index into this array, so the order matters.
constexpr uint32_t kCopies[DIS::kRanges] = {0, kMiddle, uint32_t(kSectors) - DIS::kRangeSectors};

// `sector` holds whatever was read even when `valid` is false, so check `valid` before relying on
// its fields.
struct Copy {
    bool valid = false;
    DIS::Sector sector{};
};

// mBox is the box the helpers start kovd on, and a test may point it at another one. mBoxes
// remembers each box made, so TearDown can remove them whichever is current, after stopping a kovd
// that a failed test left running.
class ColdStartKovd : public ::testing::Test {
  protected:
    void SetUp() override { mBox = newBox(); }
    void TearDown() override {
        if (mKovd.running()) {
            stop();
        }
        for (std::string const& box : mBoxes) {
            kovtest::removeBox(box);
        }
    }

    // Makes a box of four blank disks and registers it for removal, but leaves mBox alone: the
    // caller decides whether it becomes the current one.
    std::string newBox() {
        std::string const box = kovtest::makeBox(4, kSectors * 512);
        std::ofstream(box::kernelFile(box, "timescale")) << "20\n";
        kovtest::useSmallRegions(box);
        mBoxes.push_back(box);
        return box;
    }
    std::string output() const { return mKovd.output(); }
    // Returns without waiting for the start to finish, which is what lets a test kill kovd
    // halfway. Call waitStarted() where a complete start is needed.
    void start(std::vector<std::string> const& options = {}) { mKovd.start(mBox, options, false); }
    void waitStarted() const { mKovd.waitStarted(); }
    void stop() { mKovd.stop(); }
    void kill() { mKovd.kill(); }
    // Takes the current box through one start and returns what kovd printed. Tests read or change
    // the box's images and state after it, between one start and the next.
    std::string oneStart(std::vector<std::string> const& options = {}) {
        return mKovd.oneStart(mBox, options);
    }

    // The DIS copy at `lba` of the slot's image, checked as discovery checks it.
    Copy copyAt(std::string const& box, int slot, uint64_t lba) const {
        Copy copy;
        std::ifstream image(box::slotImage(box, slot), std::ios::binary);
        image.seekg(std::streamoff(lba * 512));
        image.read(reinterpret_cast<char*>(&copy.sector), sizeof copy.sector);
        DIS::Sector const& s = copy.sector;
        // A failed open or a short read leaves the stream false, so it counts as an invalid copy.
        // The checksum is taken over the sector's first 0x60 bytes, and the extension's signature
        // is tested on its own.
        copy.valid = image && s.global.sig0 == DIS::kSig0 && s.global.version == DIS::kVersion &&
                     s.local.sig1 == DIS::kSig1 && s.local.checksum == GetCRC(&s, 0x60) &&
                     s.extension.sig3 == DIS::kSig3;
        return copy;
    }
    std::vector<uint8_t> sectors(std::string const& box, int slot, uint64_t lba, size_t count) const {
        // The buffer starts zeroed and the stream is not checked, so sectors that could not be
        // read come back as zeros.
        std::vector<uint8_t> bytes(count * 512);
        std::ifstream image(box::slotImage(box, slot), std::ios::binary);
        image.seekg(std::streamoff(lba * 512));
        image.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        return bytes;
    }
    // Every DIS copy of the box's disks, slot by slot, range by range.
    std::vector<std::vector<uint8_t>> allCopies(std::string const& box) const {
        // The raw sectors, valid or not, so that two snapshots compare byte for byte. A rewrite
        // with the same bytes would not show, which is why the reload test also looks for the
        // trace of a write.
        std::vector<std::vector<uint8_t>> copies;
        for (int slot = 0; slot < 4; ++slot) {
            for (uint32_t lba : kCopies) {
                copies.push_back(sectors(box, slot, lba, 1));
            }
        }
        return copies;
    }
    void setSlotDisk(int slot, bool present) const {
        // Loads the whole state before changing one key, so the box's other settings survive the
        // save. The image file is not touched: a disk taken out keeps its contents and can still
        // be read by copyAt. A failed ASSERT leaves this helper, not the test that called it.
        BoxState state;
        ASSERT_TRUE(state.load(box::statePath(mBox)));
        state.set("slot" + std::to_string(slot) + ".disk", present ? "1" : "0");
        ASSERT_TRUE(state.save(box::statePath(mBox)));
    }

    // The restart after a kill, then a second start that sees what the restart's repair left; every
    // DIS copy of the box is then valid and of one pack and one generation.
    void restartTwiceAndExpectOnePack(std::string const& what) {
        // A restart must get over whatever the kill left: no pack at all, some of its copies, or
        // the whole of it.
        std::string const restart = oneStart();
        ASSERT_THAT(restart, Not(HasSubstr("DISK PACK FAILED TO LOAD"))) << what;
        start();
        waitStarted();
        stop();
        std::string const second = output();
        // Slot 0's first copy is the reference for the rest. It is read before it is known to be
        // valid, but the loop's first pass checks that same copy and ends the helper if it is not.
        // No particular generation is expected, since a kill may fall before or after an update.
        DiskPackId const id = copyAt(mBox, 0, 0).sector.global.packId;
        uint32_t const generation = copyAt(mBox, 0, 0).sector.global.generation;
        for (int slot = 0; slot < 4; ++slot) {
            for (uint32_t lba : kCopies) {
                Copy const copy = copyAt(mBox, slot, lba);
                ASSERT_TRUE(copy.valid) << what << " slot " << slot << " LBA " << lba << "\n"
                                        << restart << second;
                EXPECT_EQ(copy.sector.global.packId, id) << what << " slot " << slot;
                EXPECT_EQ(uint32_t(copy.sector.global.generation), generation) << what << " slot " << slot;
            }
        }
    }

    std::string mBox;
    std::vector<std::string> mBoxes;
    kovtest::KovdRun mKovd;
};

TEST_F(ColdStartKovd, BlankImagesBecomeANewPackThatTheNextStartLoadsWithoutWritingItsDis) {
    std::string const first = oneStart();
    EXPECT_THAT(first, HasSubstr("CREATING A NEW DISK PACK, cleardisk is false"));
    EXPECT_THAT(first, Not(HasSubstr("DISK PACK FAILED TO LOAD")));

    DiskPackId id;
    uint32_t ldsSeen = 0;
    for (int slot = 0; slot < 4; ++slot) {
        for (uint32_t lba : kCopies) {
            Copy const copy = copyAt(mBox, slot, lba);
            ASSERT_TRUE(copy.valid) << "slot " << slot << " LBA " << lba << "\n" << first;
            DIS::Sector const& s = copy.sector;
            // The first copy visited sets the pack id that the other eleven must repeat.
            if (slot == 0 && lba == 0) {
                id = s.global.packId;
            }
            EXPECT_EQ(s.global.packId, id);
            EXPECT_EQ(uint32_t(s.global.generation), 1u);
            EXPECT_EQ(uint32_t(s.global.logicalDisks), 0xFu);
            EXPECT_EQ(uint32_t(s.global.layout), DIS::kCurrentLayout);
            // One bit for each LD number met, for example 1 << 2 = 0x4 for LD 2. The sum must be
            // 0xF, which leaves open which slot holds which LD.
            ldsSeen |= 1u << uint16_t(s.local.ldNumber);
            // Each DIS copy names two places of region metadata on its own disk, and a header must
            // really be there at both.
            for (uint32_t rmLba : {uint32_t(s.local.rmLBA[0]), uint32_t(s.local.rmLBA[1])}) {
                rmmd::HeaderSector header;
                std::vector<uint8_t> const bytes = sectors(mBox, slot, rmLba, 1);
                std::memcpy(&header, bytes.data(), sizeof header);
                EXPECT_EQ(uint32_t(header.signature), rmmd::kHeaderSignature)
                    << "slot " << slot << " RMMD at " << rmLba;
            }
        }
    }
    EXPECT_EQ(ldsSeen, 0xFu) << "the four disks are LDs 0 to 3";
    EXPECT_FALSE(id.isZero());

    // Taken between the two starts: loading a complete pack must leave the twelve copies as they
    // were, at the same generation.
    auto const before = allCopies(mBox);
    std::string const second = oneStart();
    EXPECT_THAT(second, HasSubstr("COMMITTING TO LOAD disk pack "));
    EXPECT_THAT(second, Not(HasSubstr("CREATING A NEW DISK PACK")));
    EXPECT_THAT(second, Not(HasSubstr("DISK PACK FAILED TO LOAD")));
    EXPECT_THAT(second, Not(HasSubstr("DPM::updateDis: writing")));
    EXPECT_EQ(allCopies(mBox), before) << "the restart wrote no DIS";
}

TEST_F(ColdStartKovd, TwoPacksConflictUntilClearDiskMakesOneNewPackOverAllFour) {
    oneStart();
    std::string const other = newBox();
    std::string const mine = mBox;
    // oneStart works on mBox, so the second box becomes the current one just long enough to get a
    // pack of its own.
    mBox = other;
    oneStart();
    mBox = mine;
    // Two disks of each pack now share the box. The other box keeps its own images, so its pack id
    // can still be read for the comparison further down.
    for (int slot : {2, 3}) {
        std::filesystem::copy_file(box::slotImage(other, slot), box::slotImage(mBox, slot),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    auto const before = allCopies(mBox);

    std::string const refused = oneStart();
    EXPECT_THAT(refused, HasSubstr("DPM::chooseCandidatePack: Conflicting packs prevent load 0x"));
    EXPECT_THAT(refused, HasSubstr("DPM::doColdStart: NO LOADABLE DISK PACK FOUND"));
    EXPECT_THAT(refused, HasSubstr("DISK PACK FAILED TO LOAD"));
    EXPECT_EQ(allCopies(mBox), before) << "nothing written";

    // The same four disks as in the refused start: the option alone turns the conflict into a new
    // pack, which begins again at generation 1 with four LDs.
    std::string const cleared = oneStart({"-c"});
    EXPECT_THAT(cleared, HasSubstr("CREATING A NEW DISK PACK, cleardisk is true"));
    EXPECT_THAT(cleared, Not(HasSubstr("DISK PACK FAILED TO LOAD")));
    DiskPackId const id = copyAt(mBox, 0, 0).sector.global.packId;
    EXPECT_NE(id, copyAt(other, 0, 0).sector.global.packId);
    for (int slot = 0; slot < 4; ++slot) {
        Copy const copy = copyAt(mBox, slot, 0);
        ASSERT_TRUE(copy.valid);
        EXPECT_EQ(copy.sector.global.packId, id);
        EXPECT_EQ(uint32_t(copy.sector.global.generation), 1u);
        EXPECT_EQ(uint32_t(copy.sector.global.logicalDisks), 0xFu);
    }
}

TEST_F(ColdStartKovd, AMissingMemberLoadsWithOneNewGenerationUnlessItIsCritical) {
    oneStart();
    // The image stays in place and only the box's state says that the slot is empty, so the copy
    // on it can be read below.
    setSlotDisk(2, false);
    std::string const loaded = oneStart();
    EXPECT_THAT(loaded,
                HasSubstr("DPM::packViable: numDisks = 4, missing = 1, critMissing = 0, update NEEDED"));
    EXPECT_THAT(loaded, Not(HasSubstr("DISK PACK FAILED TO LOAD")));
    for (int slot : {0, 1, 3}) {
        Copy const copy = copyAt(mBox, slot, kMiddle);
        ASSERT_TRUE(copy.valid);
        // The pack was made at generation 1. Loading it without one member writes 2 to the three
        // present, while the absent disk keeps 1, which marks its copies as the older ones.
        EXPECT_EQ(uint32_t(copy.sector.global.generation), 2u) << "slot " << slot;
        EXPECT_EQ(uint32_t(copy.sector.global.logicalDisks), 0xFu) << "the missing LD stays a member";
    }
    EXPECT_EQ(uint32_t(copyAt(mBox, 2, kMiddle).sector.global.generation), 1u) << "the absent disk untouched";
}

TEST_F(ColdStartKovd, StartsKilledAtRandomPointsLeaveOnePackWhoseCopiesAgree) {
    // Seeded afresh, so each execution of the test tries other moments.
    std::mt19937 random(std::random_device{}());
    for (int run = 0; run < 5; ++run) {
        // A new box for each run, so each kill hits the making of a pack on blank disks. The wait
        // is 0 to 1,500 milliseconds, given to usleep in microseconds, so the kill may come before
        // the first write or after the last.
        std::string const box = newBox();
        mBox = box;
        start();
        ::usleep(useconds_t(std::uniform_int_distribution<int>(0, 1500)(random)) * 1000);
        kill();
        restartTwiceAndExpectOnePack("run " + std::to_string(run));
        // A fatal failure in the helper returns from the helper only; without this check the next
        // run would go on over it.
        if (HasFatalFailure()) {
            return;
        }
    }
}

// A kill while one DIS copy is on its way to its disk: the box holds that write (a delay rule) and kovd
// is killed once the rule is spent, so the disks' copies disagree until the next start has replayed
// what the journal kept.
struct TornDisWrite {
    int slot;
    // An index into kCopies: 0 the first copy, 1 the middle one, 2 the last.
    int range;
    bool packExists;  // a pack's generation update is torn, not its creation
};

class ColdStartTornDis : public ColdStartKovd, public ::testing::WithParamInterface<TornDisWrite> {};

TEST_P(ColdStartTornDis, AKillInTheMiddleOfADisWriteLeavesOnePackWhoseCopiesAgree) {
    TornDisWrite const torn = GetParam();
    if (torn.packExists) {
        oneStart();
        setSlotDisk(3, false);  // the next start writes a new generation to the three present
    }
    uint32_t const lba = kCopies[torn.range];
    // The rule matches a single sector, the chosen copy, and count=1 spends it on the first such
    // write. It is set before the start so that it is there when that write comes.
    std::string const rule =
        "status=0,delay=600000,count=1,cmd=11,lba=" + std::to_string(lba) + "-" + std::to_string(lba);
    ASSERT_EQ(kovtest::runProgram("kovbox", {"fault", mBox, std::to_string(torn.slot), rule}), 0);
    start();
    std::string const key = "slot" + std::to_string(torn.slot) + ".fault";
    // The rule's key going empty is the sign that the write has reached the box and is being held.
    // A state file that fails to load counts as not yet and is read again, for up to 60 seconds.
    ASSERT_TRUE(kovtest::eventually(
        [&] {
            BoxState state;
            return state.load(box::statePath(mBox)) && state.get(key).empty();
        },
        60))
        << output();
    kill();
    if (torn.packExists) {
        // The disk returns only after the kill, with its copies still at the old generation. The
        // restarts must bring them level too, as the helper checks all four slots.
        setSlotDisk(3, true);
    }
    restartTwiceAndExpectOnePack("torn slot " + std::to_string(torn.slot));
}

// The first two cases tear the making of a pack, the last two a generation update. Those two must
// not name slot 3, whose disk is out during the killed start, so a write there would never spend
// the rule.
INSTANTIATE_TEST_SUITE_P(Cases, ColdStartTornDis,
                         ::testing::Values(TornDisWrite{1, 0, false}, TornDisWrite{3, 2, false},
                                           TornDisWrite{1, 0, true}, TornDisWrite{2, 1, true}));

}  // namespace
