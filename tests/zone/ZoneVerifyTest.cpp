// Zone checks on real images: the range verification with its retries and the repair of stale
// redundancy, out-of-band errors and region decoding, the scrub and its host back-off, the
// zone-table consistency checks after "corruptZIS", the dump, the threshold command and the
// protection mode.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "host/HRManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "support/RunCommand.h"
#include "support/TraceText.h"
#include "support/ZoneDataPathFixture.h"
#include "zone/ZoneDataPath.h"

namespace {

using namespace zonedata;

// The first operand comes in by value, so the caller's column stays as it was and the copy carries
// the result. The loop runs over its length, so b must hold at least as many bytes.
std::vector<uint8_t> xorOf(std::vector<uint8_t> a, std::vector<uint8_t> const& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] ^= b[i];
    }
    return a;
}

class ZoneVerify : public ZoneDataPathTest {
  protected:
    // The slot (image) and region of the copy at the zone offset.
    struct Place {
        int slot;
        uint64_t region;
        uint64_t offset;  // in the region
    };
    // The zone's record is fetched on each call, so a place goes stale once its region is
    // replaced. The zone offset picks only the slot; the offset in the region is the caller's to
    // supply. Chunk 2 of an HStripe4 line has zone offset 8192 but region offset 0, whereas offset
    // 8192 of a mirrored zone is also 8192 in its first region.
    Place placeOf(unsigned long zone, unsigned long offset, bool redundancy, uint64_t regionOffset) {
        Entry const entry = record(zone);
        unsigned s = 0;
        if (redundancy) {
            EXPECT_EQ(entry.CalculatePrimaryRedundancyRegion(offset, s), StatusCode::Success);
        } else {
            EXPECT_EQ(entry.CalculateDataRegion(offset, s), StatusCode::Success);
        }
        return {uint16_t(entry.LogicalDisk[s]), uint32_t(entry.Region[s]), regionOffset};
    }
    std::vector<uint8_t> bytesAt(Place const& p, uint64_t bytes) {
        return onDisk(p.slot, p.region, p.offset, bytes);
    }
    // The address counts in 512-byte sectors: kStride for each region before this one, then the
    // offset within, so 8192 lands 16 sectors into the region. The division drops a remainder,
    // hence the offset has to be a multiple of 512. The other copy or the parity is left as it
    // was, which is what the check has to notice.
    void overwrite(Place const& p, std::vector<uint8_t> const& bytes) {
        damage(uint16_t(p.slot), kStride * p.region + p.offset / 512, bytes);
    }

    // LockAndVerifyRedundancy over [start, end) and what it printed.
    StatusCode verify(unsigned long zone, unsigned long start, unsigned long end, std::string& printed) {
        // A read-only tracker serves even the calls that rewrite a stale copy: the repairs seen in
        // the tests do not wait for a commit by the caller.
        IOTracker iot(IOTracker::ReadOnly);
        testing::internal::CaptureStdout();
        StatusCode const status = zm->LockAndVerifyRedundancy(zone, start, end, nullptr, iot);
        printed = unstamped(testing::internal::GetCapturedStdout());
        return status;
    }
};

TEST_F(ZoneVerify, AByteFlippedInOneMirrorCopyIsReportedAndRewrittenFromTheDataCopy) {
    unsigned long const zone = build(Entry::Mirrored);
    std::vector<uint8_t> bytes = pattern(4096, 1);
    ASSERT_EQ(write(zone, 8192, bytes), StatusCode::Success);
    Place const mirror = placeOf(zone, 8192, true, 8192);
    std::vector<uint8_t> flipped = bytesAt(mirror, 512);
    flipped[7] ^= 0x10;
    overwrite(mirror, flipped);

    std::string printed;
    // The call answers VerifyFailure even though it mends the copy. The status tells that a
    // mismatch was found, and it takes a second call to get Success.
    EXPECT_EQ(verify(zone, 8192, 12288, printed), StatusCode::VerifyFailure);
    // The mismatch lies on the disk, so reading again does not cure it and the countdown reaches 0
    // before the repair. Offset 0x00002000 in the repair message is the zone offset 8192.
    EXPECT_EQ(countOf(printed, " Retries left = 2"), 1u) << printed;
    EXPECT_EQ(countOf(printed, " Retries left = 0"), 1u) << printed;
    EXPECT_EQ(
        countOf(printed, "ZM: Repaired redundancy of Zone " + std::to_string(zone) + " offset 0x00002000"),
        1u)
        << printed;
    // Both copies are compared with the bytes first written, not with each other, since copying
    // the flipped mirror over the data would make them equal as well.
    EXPECT_EQ(bytesAt(mirror, 4096), bytes);
    EXPECT_EQ(bytesAt(placeOf(zone, 8192, false, 8192), 4096), bytes);
    EXPECT_EQ(verify(zone, 8192, 12288, printed), StatusCode::Success) << printed;
    EXPECT_EQ(countOf(printed, "Retries left"), 0u);
}

TEST_F(ZoneVerify, NoReadableCopyFailsAndAnUnusableRegionPasses) {
    unsigned long const zone = build(Entry::Mirrored);
    std::vector<uint8_t> bytes = pattern(4096, 2);
    ASSERT_EQ(write(zone, 0, bytes), StatusCode::Success);
    std::string printed;
    // The sector bounds are inclusive: 0 to 7 are eight sectors, exactly the 4096 bytes checked,
    // so neither copy can give anything of the range.
    for (bool redundancy : {false, true}) {
        Place const p = placeOf(zone, 0, redundancy, 0);
        unreadable(p.slot, kStride * p.region, kStride * p.region + 7);
    }
    EXPECT_EQ(verify(zone, 0, 4096, printed), StatusCode::VerifyFailure) << printed;
    EXPECT_EQ(countOf(printed, "Repaired redundancy"), 0u) << "nothing good to repair from";

    makeUnusable(zone, 0);
    EXPECT_EQ(verify(zone, 0, 4096, printed), StatusCode::Success) << printed;
}

// A line whose P missed its columns' last write (a kill between the two): the check rebuilds P.
TEST_F(ZoneVerify, AStaleLineParityIsRewrittenFromItsColumns) {
    unsigned long const zone = build(Entry::HStripe4);
    std::vector<uint8_t> bytes = pattern(2 * 12288, 3);
    ASSERT_EQ(write(zone, 0, bytes), StatusCode::Success);
    Place const parity = placeOf(zone, 0, true, 0);
    overwrite(parity, pattern(4096, 4));

    std::string printed;
    // The range names just the middle chunk of the line, yet P covers all three, so the check has
    // to work on the whole line to judge and rebuild it.
    EXPECT_EQ(verify(zone, 4096, 8192, printed), StatusCode::VerifyFailure);
    EXPECT_EQ(countOf(printed, "ZM: Repaired redundancy of Zone "), 1u) << printed;
    // Each of the three chunks starts at offset 0 of its own column's region. The XOR over them,
    // begun from zeros, is the P expected, computed from what the disks hold and not from the
    // written pattern.
    std::vector<uint8_t> columns(4096, 0);
    for (unsigned long chunk = 0; chunk < 3; ++chunk) {
        columns = xorOf(columns, bytesAt(placeOf(zone, chunk * 4096, false, 0), 4096));
    }
    EXPECT_EQ(bytesAt(parity, 4096), columns);
    std::vector<uint8_t> back(bytes.size());
    EXPECT_EQ(read(zone, 0, back), StatusCode::Success);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(verify(zone, 0, 12288, printed), StatusCode::Success) << printed;
}

TEST_F(ZoneVerify, OutOfBandErrorsRepairTheTableCopyOrTheFirstChunkTheRegionHolds) {
    unsigned long const zone = build(Entry::HStripe4);
    Entry const entry = record(zone);

    // The primary table copy's region: only that copy is re-placed, no zone is asked for.
    unsigned short const disks[3] = {zm->Table().CopyDisk(0), zm->Table().CopyDisk(1),
                                     zm->Table().CopyDisk(2)};
    unsigned long const regions[3] = {zm->Table().CopyRegion(0), zm->Table().CopyRegion(1),
                                      zm->Table().CopyRegion(2)};
    testing::internal::CaptureStdout();
    zm->outOfBandError(disks[0], regions[0], ErrorPolicy::HARD_READ, StatusCode::DM_MediaError);
    EXPECT_TRUE(patchesIn(testing::internal::GetCapturedStdout()).empty());
    EXPECT_NE(std::make_pair(zm->Table().CopyDisk(0), zm->Table().CopyRegion(0)),
              std::make_pair(disks[0], regions[0]));
    for (unsigned copy = 1; copy < 3; ++copy) {
        EXPECT_EQ(zm->Table().CopyDisk(copy), disks[copy]);
        EXPECT_EQ(zm->Table().CopyRegion(copy), regions[copy]);
    }

    // The P region of the zone's second line set: copy 1 at that set's first chunk.
    unsigned long const set = entry.GetRegionBoundary();
    Place const parity = placeOf(zone, set, true, 0);
    testing::internal::CaptureStdout();
    zm->outOfBandError(uint16_t(parity.slot), parity.region, ErrorPolicy::HARD_READ,
                       StatusCode::DM_MediaError);
    EXPECT_EQ(patchesIn(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"InitiateBackgroundPatch " + std::to_string(zone) + " " +
                                       std::to_string(set) + " 1"});

    // Zone 1's regions belong to no zone. Its region is one that no other zone nor a table copy
    // holds: the re-placed copy above takes a region of its own choosing.
    auto const held = [&](unsigned long region) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            if (zm->Table().CopyDisk(copy) == 2 && zm->Table().CopyRegion(copy) == region) {
                return true;
            }
        }
        for (unsigned long other = 0; other < zm->Table().EntriesCreated(); ++other) {
            Entry const entryHeld = other == 1 ? Entry{} : record(other);
            for (unsigned s = 0; s < Entry::kSlots; ++s) {
                if (uint16_t(entryHeld.LogicalDisk[s]) == 2 && uint32_t(entryHeld.Region[s]) == region) {
                    return true;
                }
            }
        }
        return false;
    };
    // The search climbs from 77 until nothing on disk 2 claims the region. With one in use, the
    // error would find its real owner and ask for a patch.
    unsigned long region = 77;
    while (held(region)) {
        ++region;
    }
    unsigned long one = 1;
    Entry scratch = record(one);
    scratch.Redundancy = Entry::Mirrored;
    scratch.LogicalDisk[0] = 2;
    scratch.Region[0] = uint32_t(region);
    // With this record installed, a plain search of the table would hit zone 1. The message "not
    // found in use by any Zone" and the absence of a patch show that the lookup leaves zone 1 out.
    // HARD_WRITE is what the message prints as type 1.
    ASSERT_EQ(zm->UpdateZoneInMemoryHeld(one, scratch), StatusCode::Success);
    testing::internal::CaptureStdout();
    zm->outOfBandError(2, region, ErrorPolicy::HARD_WRITE, StatusCode::DM_MediaError);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("ZM:outOfBandError: disk=2, Region=" + std::to_string(region) +
                           ", type=1, status=StatusCode::DM_MediaError : not found in use by any Zone\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(patchesIn(printed).empty());
}

TEST_F(ZoneVerify, DecodeRegionNamesTheCopyAndTheRecoveryBlockPastTheData) {
    unsigned long const zone = build(Entry::Mirrored);
    // Zone offset R is the start of the zone's second region, so the answer has to add the
    // region's own base: sector 2 there is zone offset R + 2 * 512 = R + 1024. In the first region
    // a missing base would go unnoticed.
    Place const mirror = placeOf(zone, R, true, 0);
    // Sector R / 512 is the first one past a region's R data bytes. It belongs to the recovery
    // block, and the line then gives the region's start as the zone offset. Sector 8 of a table
    // copy comes out as RegionOffset 8 * 512 = 4096.
    struct Case {
        unsigned short disk;
        unsigned long region;
        unsigned long sector;
        std::string line;
    } const cases[] = {
        {uint16_t(mirror.slot), mirror.region, 2,
         "ZM:DecodeRegion: Secondary copy, ZoneNumber=" + std::to_string(zone) +
             " ZoneOffset=" + std::to_string(R + 1024) + "\n"},
        {uint16_t(mirror.slot), mirror.region, R / 512,
         "ZM:DecodeRegion: Secondary copy, ZoneNumber=" + std::to_string(zone) +
             " ZoneOffset=" + std::to_string(R) + " RecoveryBlock\n"},
        {zm->Table().CopyDisk(0), zm->Table().CopyRegion(0), R / 512,
         "ZM:DecodeRegion: Primary ZIS, RecoveryBlock\n"},
        {zm->Table().CopyDisk(1), zm->Table().CopyRegion(1), 8,
         "ZM:DecodeRegion: Secondary ZIS, RegionOffset=4096\n"},
        {3, 999, 1, "ZM:DecodeRegion: disk=3, Region=999, RegionOffset=512 : not found in use by any Zone\n"},
    };
    for (Case const& c : cases) {
        testing::internal::CaptureStdout();
        zm->DecodeRegion(c.disk, c.region, c.sector);
        EXPECT_EQ(unstamped(testing::internal::GetCapturedStdout()), c.line);
    }
}

// The scrub reads every region; a metadata zone does not wait for the host, a user zone waits
// until the host has been quiet for a back-off step.
TEST_F(ZoneVerify, ScrubCountsUnreadableRegionsAndGivesWayToTheHost) {
    unsigned long zone = build(Entry::Mirrored);
    // The starting 7 shows that a scrub sets the count afresh and does not add to it.
    unsigned long errors = 7;
    zm->ScrubZone(zone, nullptr, errors);
    EXPECT_EQ(errors, 0u);

    makeUnusable(zone, 3);
    Place const p = placeOf(zone, 5 * R, false, 0);
    // A single bad sector, number 100 of the zone's sixth region, is enough for the region to
    // count.
    unreadable(p.slot, kStride * p.region + 100, kStride * p.region + 100);
    zm->ScrubZone(zone, nullptr, errors);
    EXPECT_EQ(errors, 1u) << "the unusable slot is passed over, the unreadable one counted";
    unsigned long unused = 99;
    // The 5 survives because the scrub leaves the count alone when the zone is not in use, so a
    // caller has to initialise the variable itself.
    errors = 5;
    zm->ScrubZone(unused, nullptr, errors);
    EXPECT_EQ(errors, 5u) << "a zone not in use is not scrubbed";

    int const scale = timeScaleGet();
    timeScaleSet(200);  // the 5-second back-off steps pass in 25 ms
    // The tasks reach these flags by reference on the test's stack, so the test must not return
    // before running is 0 and scrubbed is true.
    std::atomic<bool> busy{true};
    std::atomic<int> running{1};
    kovtest::spawnTask("tHost", [&] {
        while (busy) {
            HRManager::GetInstance()->countHostIo();
            taskDelay(1);
        }
        --running;
    });
    unsigned long zero = 0;
    zm->ScrubZone(zero, nullptr, errors);  // zone 0 holds metadata: the host's traffic does not matter
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(busy);

    std::atomic<bool> scrubbed{false};
    kovtest::spawnTask("tScrub", [&] {
        unsigned long user = zone;
        unsigned long found = 0;
        zm->ScrubZone(user, nullptr, found);
        scrubbed = true;
    });
    // 20 seconds of scaled time are four steps of 5 seconds, about 100 ms of real time at scale
    // 200.
    taskDelay(20 * sysClkRateGet());  // four back-off steps
    EXPECT_FALSE(scrubbed) << "the user zone waits while the host sends requests";
    busy = false;
    EXPECT_TRUE(kovtest::eventually([&] { return scrubbed.load() && running == 0; }));
    timeScaleSet(scale);
}

TEST_F(ZoneVerify, ACorruptedPrimaryTableIsFoundAndReplacedByTheNextCheck) {
    unsigned short const disk = zm->Table().CopyDisk(0);
    uint64_t const region = zm->Table().CopyRegion(0);
    ASSERT_EQ(zm->Table().TableOffset(), 4096u);
    auto [result, text] = kovtest::runCommand("corruptZIS");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, "Primary ZoneTable corruption complete\n");
    spill();
    EXPECT_EQ(onDisk(disk, region, 4096, 1024), std::vector<uint8_t>(1024, 0xA5));
    EXPECT_NE(onDisk(disk, region, 5120, 512), std::vector<uint8_t>(512, 0xA5));

    unsigned short const others[2] = {zm->Table().CopyDisk(1), zm->Table().CopyDisk(2)};
    std::ostringstream first;
    testing::internal::CaptureStdout();
    // The check answers an error and mends the table in one go: copy 0 moves to another place
    // while copies 1 and 2 keep their disks. Success comes with the next check.
    EXPECT_NE(zm->externalConsistencyCheck(first), StatusCode::Success);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(
        first.str().find("ZoneTableEntry read from disk not at correct offset for Zone 0 (Zone number)"),
        std::string::npos)
        << first.str();
    EXPECT_NE(std::make_pair(zm->Table().CopyDisk(0), uint64_t(zm->Table().CopyRegion(0))),
              std::make_pair(disk, region));
    EXPECT_EQ(zm->Table().CopyDisk(1), others[0]);
    EXPECT_EQ(zm->Table().CopyDisk(2), others[1]);

    std::ostringstream second;
    EXPECT_EQ(zm->externalConsistencyCheck(second), StatusCode::Success) << second.str();
    for (int copy = 0; copy < 3; ++copy) {
        EXPECT_NE(second.str().find("All checks passed OK for copy #" + std::to_string(copy)),
                  std::string::npos)
            << second.str();
    }
}

TEST_F(ZoneVerify, TheFlagsReadBackAndProtectionModeSurvivesARestart) {
    unsigned long zone = build(Entry::Mirrored);
    IOTracker iot(IOTracker::ReadWrite);
    zm->SetMetadata(zone, iot, true);
    EXPECT_EQ(iot.commit(), StatusCode::Success);
    IOTracker reader(IOTracker::ReadOnly);
    EXPECT_TRUE(zm->IsMetadata(zone, reader));
    EXPECT_FALSE(zm->IsMirrorOnly(zone, reader));
    unsigned long unused = 99;
    EXPECT_FALSE(zm->IsMetadata(unused, reader));

    testing::internal::CaptureStdout();
    // The order carries the proof. Unloading happens with the mode on; turning it off afterwards
    // changes memory alone, so the true seen after loading comes from the stored header and not
    // from a value left in the manager.
    zm->SetProtectionMode(true);
    EXPECT_EQ(zm->UnloadDiskPack(), StatusCode::Success);
    zm->SetProtectionMode(false);
    EXPECT_FALSE(zm->GetProtectionMode());
    ASSERT_EQ(zm->LoadDiskPack(), StatusCode::Success);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(zm->GetProtectionMode()) << "the table's header records it";
}

TEST_F(ZoneVerify, TheConsoleCommandsVerifyAndScrubZones) {
    unsigned long const zone = build(Entry::Mirrored);
    std::string const z = std::to_string(zone);
    struct Case {
        std::string line;
        int result;
        std::string out;
        std::string traced;  // a line the traces hold
    } const cases[] = {
        {"verifyRedundancy " + z, 0, "Zone redundancy check passed\n",
         "Verify Data for Zone " + z +
             " skipped since the data is not always initialized for that Zone type\n"},
        {"verifyRedundancy 99", 0, "Zone redundancy check passed\n", ""},
        {"verifyRedundancy", 0, "Zone redundancy check passed\n",
         "Data verification results: good = 2, bad = 0\n"},
        {"verifyRedundancy 1 2", -1, "Unknown parameter 2\n", ""},
        {"scrubZone", -1, "Missing parameter Usage: scrubZone <ZoneNumber>\n", ""},
        {"scrubZone 1 2", -1, "Unknown parameter 2 Usage: scrubZone <ZoneNumber>\n", ""},
        {"scrubZone " + z, 0, "", "Zone Scrub complete for Zone " + z + " with 0 errors\n"},
        {"scrubZone 99", 0, "", "Zone Scrub complete for Zone 99 with 0 errors\n"},
    };
    for (Case const& c : cases) {
        testing::internal::CaptureStdout();
        auto [result, text] = kovtest::runCommand(c.line);
        std::string const traced = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_EQ(result, c.result) << c.line;
        EXPECT_EQ(text, c.out) << c.line;
        EXPECT_NE(traced.find(c.traced), std::string::npos) << c.line << "\n" << traced;
    }
}

TEST(ZoneManagerReports, TheDumpWithoutAPackAndTheThresholdCommand) {
    ZoneManager* const zm = ZoneManager::GetInstance();
    std::ostringstream out;
    zm->Dump(out, true);
    EXPECT_EQ(out.str(), "ZoneLowThreshold  = " + std::to_string(ZoneManager::LowThreshold()) +
                             "\nStripingThreshold = 50%\nZM: No DiskPack loaded, so can't dump diags\n");

    // The threshold column is the value in force after the line has run, and the rows build on
    // each other: 101 is refused and leaves 50, though the command still answers 0; 100 is
    // accepted; the call without a value fails and leaves that 100.
    struct Case {
        char const* line;
        int result;
        std::string printed;
        unsigned threshold;
    } const cases[] = {
        {"setStripeThreshold 101", 0, "Invalid threshold value ignored: 101\n", 50},
        {"setStripeThreshold 100", 0, "", 100},
        {"setStripeThreshold", -1,
         "setStripeThresholdCommand called with invalid parameters ...\n"
         "valid syntax: kov setStripeThreshold threshold -- in percent\n",
         100},
    };
    for (Case const& c : cases) {
        auto [result, text] = kovtest::runCommand(c.line);
        EXPECT_EQ(result, c.result) << c.line;
        EXPECT_EQ(text, c.printed) << c.line;
        EXPECT_EQ(zm->stripingThreshold(), c.threshold) << c.line;
    }
    // The manager is a singleton that keeps the threshold for whatever runs next, so the 50 found
    // at the start is put back.
    EXPECT_EQ(kovtest::runCommand("setStripeThreshold 50").first, 0);
}

}  // namespace
