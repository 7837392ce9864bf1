// The error list in zone-0 entry 8: saved after every change once the pack is loaded, merged at the
// pack load, trimmed, and refused or rebuilt when what zone 0 holds is not what it should be.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "ErrorPolicyFixture.h"

using testing::HasSubstr;

namespace {

// Checks how the error policy's per-disk counters survive in a zone-0 record. Tests either plant a
// record through storeRecord or let the policy write one after report, then compare the stored
// bytes, the trackers in memory and the printed messages. Entry 8 of the zone-0 directory and the
// policy singleton are the shared state, so a test that loops over cases unloads the policy before
// each one. LoadDiskPack both loads and saves the list, while loadErrorList and saveErrorList run
// one half alone; which of them a test calls decides whether trimming can happen.
constexpr uint32_t kRecordBytes = 16384;
// An image is the struct's raw bytes, so a change to the layout of Metadata changes the record
// too. Storing 99 images behind the 4 header bytes needs at most 165 bytes each: 99 * 165 = 16335
// of the 16380 left.
constexpr uint32_t kImageBytes = sizeof(ErrorTracker::Metadata);

unsigned char const* sig(char const* text) {
    return reinterpret_cast<unsigned char const*>(text);
}

// The number goes into the serial, so each n gives a distinct identity and two such images don't
// fall together into one tracker.
DiskIdentifier absent(int n) {
    DiskIdentifier id;
    id.Initialise("GONE DISK", "0.1", "ABSENT-" + std::to_string(n));
    return id;
}

// The helpers go to the zone cache and the directory directly, not through the policy, so a record
// can be planted or inspected independently of the code being tested.
class ErrorListTest : public ErrorPolicyTest {
  protected:
    using Image = ErrorTracker::Metadata;

    static Image image(DiskIdentifier const& id, std::function<void(Image&)> const& fill = {}) {
        Image md;
        // Zeroes the padding as well as the fields, since images are compared byte for byte. It
        // must come before diskId is set.
        std::memset(static_cast<void*>(&md), 0, sizeof md);
        md.diskId = id;
        if (fill) {
            fill(md);
        }
        return md;
    }

    // Returns a copy, so a test can keep an entry's place and length after the directory has
    // erased or remade it. An entry not in use shows as length 0.
    Zone0UserInfo entry() { return *Zone0InfoTable::GetInstance()->GetEntry(8); }

    // Entry 8 as the policy makes it, holding a record of these images under `count`.
    void storeRecord(std::vector<Image> const& images, uint16_t count, uint16_t signature = 0xED03) {
        // Layout: signature in bytes 0 and 1, count in bytes 2 and 3, both low byte first, then
        // the images from byte 4. With the default signature the record starts 03 ED. The count is
        // a separate argument so that it can disagree with the images; the images must fit in the
        // 16380 bytes after the header.
        IOTracker iot(IOTracker::ReadWrite);
        Zone0InfoTable::GetInstance()->CreateEntry(8, 2, kRecordBytes, sig("EPM-Z0IT"), iot);
        // The vector starts as zeros, so everything after the last image is zero on disk.
        std::vector<uint8_t> bytes(kRecordBytes);
        bytes[0] = uint8_t(signature);
        bytes[1] = uint8_t(signature >> 8);
        bytes[2] = uint8_t(count);
        bytes[3] = uint8_t(count >> 8);
        std::memcpy(bytes.data() + 4, images.data(), images.size() * kImageBytes);
        writeZone0(entry(), 0, bytes);
    }
    void storeRecord(std::vector<Image> const& images) { storeRecord(images, uint16_t(images.size())); }

    // Offsets are in bytes but the transfer length is in 512-byte sectors, so bytes must be a
    // multiple of 512; a remainder would be dropped and left as zeros. EXPECT is used because
    // ASSERT can't return from a function that has a result.
    std::vector<uint8_t> readZone0(Zone0UserInfo const& at, uint32_t offset, uint32_t bytes) {
        std::vector<uint8_t> out(bytes);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(mZone->ReadThroughCache(out.data(), bytes / 512, at.zone, at.startOffset + offset, iot),
                  StatusCode::Success);
        return out;
    }
    void writeZone0(Zone0UserInfo const& at, uint32_t offset, std::vector<uint8_t> const& bytes) {
        IOTracker iot(IOTracker::ReadWrite);
        // The write call takes a mutable pointer, hence the copy of the const input. A failed
        // ASSERT below leaves only this helper, and the calling test goes on.
        std::vector<uint8_t> copy = bytes;
        ASSERT_EQ(
            mZone->WriteThroughCache(copy.data(), copy.size() / 512, at.zone, at.startOffset + offset, iot),
            StatusCode::Success);
    }
    // Reports a test failure when the entry has another length, so code that polls must check
    // entry().length before it calls this.
    std::vector<uint8_t> storedRecord() {
        EXPECT_EQ(entry().length, kRecordBytes);
        return readZone0(entry(), 0, kRecordBytes);
    }
    static uint16_t countOf(std::vector<uint8_t> const& record) {
        return uint16_t(record[2] | record[3] << 8);
    }
    static Image imageAt(std::vector<uint8_t> const& record, size_t i) {
        Image md;
        // Copied out rather than cast in place, as an image at 4 + i * kImageBytes need not be
        // aligned for the struct.
        std::memcpy(static_cast<void*>(&md), record.data() + 4 + i * kImageBytes, kImageBytes);
        return md;
    }
    // The stored images, sorted by their bytes.
    static std::vector<std::vector<uint8_t>> sortedImages(std::vector<uint8_t> const& record) {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < countOf(record); ++i) {
            auto const* at = record.data() + 4 + i * kImageBytes;
            out.emplace_back(at, at + kImageBytes);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Counts the slot lines of the policy's dump, one for each tracker. Asking getErrorTracker
    // instead could add the very tracker being looked for.
    size_t trackers() {
        std::ostringstream out;
        policy->Dump(out, false, true);
        return count(out.str(), "  => slot\t");
    }
};

TEST_F(ErrorListTest, TheFirstSaveCreatesTheEntryAndALoadRestoresTheSameCounters) {
    ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
    EXPECT_EQ(entry().length, 0u) << "nothing to save yet";

    // Two bad blocks on one disk: the image expected below has blockErrors 2 and blockDuplicates
    // 1.
    report(ErrorPolicy::HARD_READ, 0, 10);
    report(ErrorPolicy::HARD_READ, 0, 20);
    report(ErrorPolicy::RECOVERED_TIMEOUT, 1, 0, StatusCode::Success);
    report(ErrorPolicy::SLOT_POWER_CYCLED, 2, 0, StatusCode::DM_DeviceTimeout, false);
    // The save follows the reports in another task, so it is waited for. The length is tested
    // first because storedRecord fails the test while there is no entry. Three disks reported,
    // hence a count of 3.
    ASSERT_TRUE(kovtest::eventually([&] { return entry().length != 0 && countOf(storedRecord()) == 3; }));
    Zone0UserInfo const created = entry();
    EXPECT_EQ(std::memcmp(created.userSignature, "EPM-Z0IT", 8), 0);
    EXPECT_EQ(created.version, 2u);
    EXPECT_EQ(created.length, kRecordBytes);
    std::vector<uint8_t> const first = storedRecord();
    EXPECT_EQ(first[0], 0x03);
    EXPECT_EQ(first[1], 0xED);
    for (size_t i = 4 + 3 * kImageBytes; i < kRecordBytes; ++i) {
        ASSERT_EQ(first[i], 0) << i;
    }
    // Unloading first means the counters checked after the next load come from the record and not
    // from trackers still in memory.
    EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
    Image const zero = image(mId[0], [](Image& md) {
        md.blockErrors = 2;
        md.blockDuplicates = 1;
    });
    std::vector<uint8_t> const zeroBytes(reinterpret_cast<uint8_t const*>(&zero),
                                         reinterpret_cast<uint8_t const*>(&zero) + kImageBytes);
    std::vector<std::vector<uint8_t>> const images = sortedImages(first);
    EXPECT_NE(std::find(images.begin(), images.end(), zeroBytes), images.end()) << "its counters as stored";

    ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
    EXPECT_EQ(tracker(0).getBlockErrors(), 2u);
    EXPECT_EQ(tracker(0).getBlockDuplicates(), 1u);
    EXPECT_EQ(tracker(0).getSlot(), 0);
    EXPECT_TRUE(tracker(0).getRegionList().empty());
    EXPECT_EQ(tracker(1).getRecoveredTimeouts(), 1u);
    EXPECT_EQ(tracker(2).getFullTimeouts(), 1u);
    // The load's own save wrote the restored trackers back: the same images, byte for byte (the
    // load puts each one it restores at the front, so their order is reversed).
    std::vector<uint8_t> const second = storedRecord();
    EXPECT_EQ(countOf(second), 3u);
    EXPECT_EQ(sortedImages(second), images);
    // Image 0 of the second record is image 2 of the first, 1 is 1, and 2 is 0.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(second.data() + 4 + i * kImageBytes, first.data() + 4 + (2 - i) * kImageBytes,
                              kImageBytes),
                  0)
            << i;
    }
}

// What a load makes of records that are not what the policy wrote.
TEST_F(ErrorListTest, UnusableRecordsRestoreNothingAndStillSucceed) {
    Image const one = image(mId[0], [](Image& md) { md.blockErrors = 4; });
    // Each case but the last has one reason to be refused; the last stores the same image
    // unspoiled and must give one tracker, which shows that the zeros come from the defects.
    struct Case {
        char const* what;
        std::function<void()> store;
        size_t trackers;
    } const cases[] = {
        {"no entry", [] {}, 0},
        {"count 0", [&] { storeRecord({one}, 0); }, 0},
        {"signature", [&] { storeRecord({one}, 1, 0xED04); }, 0},
        {"version 1",
         [&] {
             storeRecord({one});
             IOTracker iot(IOTracker::ReadWrite);
             // Only the directory's version changes here; the record itself stays well formed.
             EXPECT_EQ(Zone0InfoTable::GetInstance()->UpdateVersionNumber(8, 1, iot), StatusCode::Success);
         },
         0},
        {"foreign entry",
         [&] {
             IOTracker iot(IOTracker::ReadWrite);
             Zone0InfoTable::GetInstance()->CreateEntry(8, 2, kRecordBytes, sig("SOMEBODY"), iot);
         },
         0},
        {"entry shorter than the record",
         [&] {
             IOTracker iot(IOTracker::ReadWrite);
             Zone0InfoTable::GetInstance()->CreateEntry(8, 2, 4096, sig("EPM-Z0IT"), iot);
             // One sector with the right signature and a count of 1, so the header gives no cause
             // for refusal and only the entry's length of 4096 does.
             std::vector<uint8_t> start(512);
             start[0] = 0x03;
             start[1] = 0xED;
             start[2] = 1;
             writeZone0(entry(), 0, start);
         },
         0},
        {"a valid record", [&] { storeRecord({one}); }, 1},
    };
    for (Case const& c : cases) {
        // Clears both the directory and the trackers, so that nothing from the case before is
        // counted. The case's store has to come after this, or its entry would be erased.
        emptyDirectory();
        EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
        c.store();
        EXPECT_EQ(policy->loadErrorList(), StatusCode::Success) << c.what;
        EXPECT_EQ(trackers(), c.trackers) << c.what;
    }
}

TEST_F(ErrorListTest, ACountBeyondWhatFitsReadsOnlyTheImagesThatFit) {
    std::vector<Image> images;
    for (int n = 0; n < 99; ++n) {
        images.push_back(image(absent(n), [n](Image& md) { md.blockErrors = uint32_t(n + 1); }));
    }
    // The header claims 65535 images while 99 are there. Trusting the count would read far past
    // the 16384 bytes.
    storeRecord(images, 0xFFFF);
    // Loads the list alone: LoadDiskPack would also save, and that save trims the trackers to ten.
    EXPECT_EQ(policy->loadErrorList(), StatusCode::Success);
    EXPECT_EQ(trackers(), 99u);
}

// Twelve trackers, three of disks present: the save drops the first two absent ones it meets,
// marks the other seven not present and writes ten images, the present disks' first.
TEST_F(ErrorListTest, TwelveTrackersWithThreeDisksPresentAreTrimmedToTen) {
    // The list in memory, newest first, as the load will leave it.
    std::vector<DiskIdentifier> const list = {absent(1), absent(2), mId[0], absent(3), mId[1],    absent(4),
                                              absent(5), absent(6), mId[2], absent(7), absent(8), absent(9)};
    std::vector<Image> stored;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {  // the load puts each at the front
        stored.push_back(image(*it, [](Image& md) { md.recoveredTimeouts = 1; }));
    }
    storeRecord(stored);
    // The trimming happens in the save inside LoadDiskPack, so the capture has to surround the
    // load.
    testing::internal::CaptureStdout();
    ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("EPM::saveErrorList: dropping 2 error trackers\n"));

    std::vector<uint8_t> const record = storedRecord();
    ASSERT_EQ(countOf(record), 10u);
    // absent(1) and absent(2) are dropped. Each present disk met moves to the front, so mId[0],
    // mId[1], mId[2] come out reversed, while the absent ones keep their order.
    std::vector<DiskIdentifier> const expected = {mId[2],    mId[1],    mId[0],    absent(3), absent(4),
                                                  absent(5), absent(6), absent(7), absent(8), absent(9)};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(imageAt(record, i).diskId, expected[i]) << i;
    }
    EXPECT_EQ(trackers(), 10u);
    std::ostringstream out;
    policy->Dump(out, false, true);
    // Nine absent disks less the two dropped leaves seven.
    EXPECT_EQ(count(out.str(), "  => slot\t\t\t: [NOT PHYSICALLY PRESENT]\n"), 7u) << out.str();
    for (unsigned short slot = 0; slot < kDisks; ++slot) {
        EXPECT_EQ(tracker(slot).getSlot(), slot);
    }
}

TEST_F(ErrorListTest, ADiskWithErrorsBeforeTheLoadEndsWithTheSumsAndTheLaterTimes) {
    storeRecord({image(mId[0], [](Image& md) {
        md.blockErrors = 5;
        md.blockDuplicates = 1;
        md.recoveredTimeouts = 3;
        md.fullTimeouts = 1;
        md.lastFullTimeout = 1;
        md.diskStartErrors = 2;
        // Later than any uptime the test reaches, so the stored time must win over the tracker's
        // own.
        md.lastDiskStartError = 0xFFFF0000;
    })});
    report(ErrorPolicy::HARD_READ, 0, 10);  // queued: no pack is loaded
    report(ErrorPolicy::SLOT_POWER_CYCLED, 0, 0, StatusCode::DM_DeviceTimeout, false);  // counted at once
    // Read before the load, because the merge may replace it.
    uint32_t const cycled = tracker(0).getLastFullTimeout();
    ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
    ErrorTracker& et = tracker(0);
    // 5 stored plus 1 reported. The full time-outs below add up the same way, 1 + 1 = 2, and the
    // fields with no new report keep their stored values.
    EXPECT_EQ(et.getBlockErrors(), 6u) << "the queued report counted before the merge";
    EXPECT_EQ(et.getBlockDuplicates(), 1u);
    EXPECT_EQ(et.getRecoveredTimeouts(), 3u);
    EXPECT_EQ(et.getFullTimeouts(), 2u);
    EXPECT_EQ(et.getLastFullTimeout(), std::max<uint32_t>(cycled, 1));
    EXPECT_EQ(et.getDiskStartErrors(), 2u);
    EXPECT_EQ(et.getLastDiskStartError(), 0xFFFF0000u);
    EXPECT_EQ(trackers(), 1u) << "one tracker for the disk";
    Image saved = imageAt(storedRecord(), 0);
    EXPECT_EQ(uint32_t(saved.blockErrors), 6u);
    EXPECT_EQ(uint32_t(saved.fullTimeouts), 2u);
}

TEST_F(ErrorListTest, AFailedWriteErasesTheEntryAndTheNextSaveCreatesItAgain) {
    ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
    report(ErrorPolicy::HARD_READ, 0, 10);
    ASSERT_TRUE(
        kovtest::eventually([&] { return entry().length == kRecordBytes && countOf(storedRecord()) == 1; }));
    // Kept because the failed save erases the entry, and with it the only other note of where the
    // record lay.
    Zone0UserInfo const written = entry();
    EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);  // so that this test drives the saves itself
    ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);

    // Faults the whole record, 16384 / 512 = 32 sectors, so the write fails whichever part goes
    // first.
    mZone->SetMediaFault(written.zone, written.startOffset / 512, kRecordBytes / 512,
                         kovtest::MemoryZoneCache::WriteFault);
    testing::internal::CaptureStdout();
    EXPECT_EQ(policy->saveErrorList(), StatusCode::MediaError);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed,
                HasSubstr("EPM::saveErrorList: FAILED TO WRITE TO ZONE 0, StatusCode::MediaError\n"));
    EXPECT_EQ(entry().length, 0u);
    EXPECT_EQ(entry().version, 0xFFFFFFFFu);
    EXPECT_EQ(tracker(0).getBlockErrors(), 1u) << "the trackers in memory stay";

    mZone->ClearMediaFaults();
    EXPECT_EQ(policy->saveErrorList(), StatusCode::Success);
    EXPECT_EQ(entry().length, kRecordBytes);
    EXPECT_EQ(uint32_t(imageAt(storedRecord(), 0).blockErrors), 1u);
}

// An entry 8 of another shape is made again where it fits; the record never reaches past it, here
// into the calendar's entry behind it.
TEST_F(ErrorListTest, AnEntryOfAnotherShapeIsMadeAgainAndNeverWrittenPast) {
    struct Case {
        char const* signature;
        unsigned long version;
        unsigned long length;
    } const cases[] = {
        {"EPM-Z0IT", 2, 4096},
        {"EPM-Z0IT", 1, kRecordBytes},
        {"SOMEBODY", 2, kRecordBytes},
    };
    // A non-zero pattern, so that stray zeros from a record's tail would show up as well as stray
    // images.
    std::vector<uint8_t> const calendar(4096, 0x5A);
    for (Case const& c : cases) {
        emptyDirectory();
        EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
        {
            IOTracker iot(IOTracker::ReadWrite);
            // Entry 8 is made before entry 9 so that the calendar lies behind it. In the 4096-byte
            // case a full record written in place would run 12288 bytes past the entry's end.
            Zone0InfoTable::GetInstance()->CreateEntry(8, c.version, c.length, sig(c.signature), iot);
            Zone0InfoTable::GetInstance()->CreateEntry(9, 1, 4096, sig("CALENDAR"), iot);
        }
        Zone0UserInfo const calendarEntry = *Zone0InfoTable::GetInstance()->GetEntry(9);
        writeZone0(calendarEntry, 0, calendar);

        ASSERT_EQ(policy->LoadDiskPack(), StatusCode::Success);
        report(ErrorPolicy::HARD_READ, 1, 10);
        // Waits for the entry to take the right shape before the count is polled, as storedRecord
        // fails the test on any other length.
        ASSERT_TRUE(kovtest::eventually([&] {
            return std::memcmp(entry().userSignature, "EPM-Z0IT", 8) == 0 && entry().version == 2 &&
                   entry().length == kRecordBytes;
        })) << c.signature
            << " " << c.version << " " << c.length;
        ASSERT_TRUE(kovtest::eventually([&] { return countOf(storedRecord()) == 1; })) << c.signature;
        Zone0UserInfo const made = entry();
        // The two ranges don't overlap: the new entry starts at or after the calendar's end, or
        // ends at or before its start.
        EXPECT_TRUE(made.startOffset >= calendarEntry.startOffset + calendarEntry.length ||
                    made.startOffset + made.length <= calendarEntry.startOffset)
            << c.signature << " " << c.version << " " << c.length;
        EXPECT_EQ(readZone0(calendarEntry, 0, 4096), calendar) << c.signature << " " << c.length;

        // Drops the trackers, so the count of 1 below can only come from the remade entry.
        EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
        ASSERT_EQ(policy->loadErrorList(), StatusCode::Success);
        EXPECT_EQ(tracker(1).getBlockErrors(), 1u) << "what was saved loads";
    }
}

TEST_F(ErrorListTest, AReadFailureFailsTheListsLoadButNotThePacks) {
    storeRecord({image(mId[0], [](Image& md) { md.blockErrors = 3; })});
    Zone0UserInfo const stored = entry();
    // One sector is enough: it holds the header, which the load can't do without.
    mZone->SetMediaFault(stored.zone, stored.startOffset / 512, 1, kovtest::MemoryZoneCache::ReadFault);
    IOTracker dropping(IOTracker::ReadOnly);
    // Planting the record went through the cache, which could otherwise answer the read without
    // touching the faulted sector.
    ASSERT_EQ(mZone->InvalidateRange(stored.zone, stored.startOffset / 512, 1, dropping), StatusCode::Success)
        << "so that the next read reaches the zone";
    EXPECT_EQ(policy->loadErrorList(), StatusCode::MediaError);
    testing::internal::CaptureStdout();
    // The same failure that loadErrorList returns is only printed here; the pack still loads, with
    // no trackers.
    EXPECT_EQ(policy->LoadDiskPack(), StatusCode::Success);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("EPM::loadErrorList: failed to read from Zone0 StatusCode::MediaError\n"));
    EXPECT_THAT(printed, HasSubstr("UNABLE TO LOAD EPM METADATA\n"));
    EXPECT_EQ(trackers(), 0u);
}

// Start errors, block errors, full and recovered time-outs, capped at 65535, also when their sum
// passes 32 bits.
TEST_F(ErrorListTest, ErrorCountsAreCappedAt65535) {
    // The sums: 1 + 65530 + 2 + 1 = 65534 stays below the cap, 65535 just meets it, and 10000 +
    // 40000 + 15000 + 5000 = 70000 is cut. In the last case 0x20 + 0xFFFFFFF0 would wrap to 16 in
    // 32 bits, and a cap applied after that would miss it.
    struct Case {
        uint32_t start, blocks, full, recovered;
        unsigned short count;
    } const cases[] = {
        {1, 65530, 2, 1, 65534},
        {0, 65535, 0, 0, 65535},
        {10000, 40000, 15000, 5000, 65535},
        {0x20, 0xFFFFFFF0, 0, 0, 65535},
    };
    for (Case const& c : cases) {
        // Without the unload the next image would be merged into the tracker of the case before,
        // and the counts would add up across cases.
        EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
        storeRecord({image(mId[1], [&](Image& md) {
            md.diskStartErrors = c.start;
            md.blockErrors = c.blocks;
            md.fullTimeouts = c.full;
            md.recoveredTimeouts = c.recovered;
        })});
        ASSERT_EQ(policy->loadErrorList(), StatusCode::Success);
        unsigned short errors = 0;
        EXPECT_EQ(policy->GetErrorCount(1, errors), StatusCode::Success);
        EXPECT_EQ(errors, c.count) << c.blocks;
    }
}

}  // namespace
