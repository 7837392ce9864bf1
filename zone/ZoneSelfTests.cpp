// The zone manager's engineering aids (ZoneSelfTests): a test zone built in the live table and
// exercised through the normal read and write paths (the throughput measurement per kind, the
// write/read/verify test on a mirrored zone, the partial-line test on a degraded HStripe3 zone), the
// record dump, and the console commands that reach them ("ZMPerf", "writeReadTest",
// "partialReadTest", "dumpZoneTableEntry", "findZIS", "alloczones"). They run on the console's task.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "services/IdleMonitor.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/TimeBase.h"
#include "util/Traces.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneSelfTests.h"

using namespace zonepath;

namespace {

using ExclusiveHold = ExtendingLockObject::ExtendingExclusiveLockInstance;

constexpr unsigned long kMeasureBytes = 104857600;  // 100 MiB
// 0x40000 is 262144 bytes, or 256 KiB.
constexpr unsigned long kPieceBytes = 0x40000;      // the write/read test's pieces
constexpr unsigned long kPartialBytes = 0x200;
constexpr unsigned long kPartialOffset = 4096;
constexpr unsigned kVerifyPasses = 10;
constexpr int kAllocPriority = 123;

// The words with an index that is a multiple of 4 hold base + index.
void fillPattern(uint8_t* bytes, unsigned long length, uint32_t base) {
    // `i` counts 32-bit words and moves four at a time, so one word in every 16 bytes is written
    // and the 12 bytes after it keep what they held. With base 0x40000, i = 4 puts 0x40004 at byte
    // 16. A length of 512 gives 32 words, the last at i = 124. The verify loop in WriteReadTest
    // uses the same stride and must change with this one.
    for (unsigned long i = 0; i * 4 + 4 <= length; i += 4) {
        uint32_t const word = base + uint32_t(i);
        std::memcpy(bytes + i * 4, &word, sizeof word);
    }
}

// MiB per second for `bytes` moved in `ticks` of the time base.
unsigned long rateOf(uint64_t bytes, uint64_t ticks) {
    // No measurable time gives a rate of 0 rather than a division by zero.
    if (ticks == 0) {
        return 0;
    }
    // Multiplying before dividing keeps the precision, and for 100 MiB the 64-bit product has room
    // up to about 175000 ticks per microsecond. At 25 ticks per microsecond, 104857600 bytes in
    // 12500000 ticks (half a second) give 209715200 bytes per second, which the shift turns into
    // 200. The shift drops any fraction.
    return static_cast<unsigned long>((bytes * timebase_us() * 1000000ull / ticks) >> 20);
}

// The fatal check of a test buffer's length.
void assertLength(char const* function, unsigned long blockLength, unsigned long bufferSize) {
    if (blockLength != bufferSize) {
        reportBinaryAssertion(__FILE__, __LINE__, function, "blockLength", blockLength, "asserted to be ",
                              "==", "bufferSize", bufferSize);
    }
}

}  // namespace

// Steps 1 to 8 of every test: the kind's regions chosen from the available disks' free regions, the
// record inserted as Initializing, initialised and marked complete, all in T. A failure before the
// record exists commits T; after, the record stays in the state reached unless its
// initialisation failed (then it is deallocated). Success leaves the lock extended to T.
StatusCode ZoneSelfTests::buildTestZone(RedundancyType kind, bool partial, unsigned long& zone, Entry& record,
                                        IOTracker& tracker) {
    // `partial` changes only what is traced, not how the zone is built. The caller owns `tracker`
    // and must commit it after a success; until then the table lock stays held and the new record
    // is not committed.
    std::vector<ZoneManager::FreeRegions> disks;
    std::vector<unsigned short> available;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(available);  // the list is all the answer
    for (unsigned short disk : available) {
        uint32_t count = 0;
        // A disk gone since the list counts 0 free, so the test zone is not placed on it.
        (void)RegionManager::GetInstance()->GetFreeRegionCount(disk, count, tracker);
        disks.push_back({disk, count});
    }
    // The sort is stable, so disks the comparer ranks as equal keep the order of the available
    // list.
    std::stable_sort(disks.begin(), disks.end(), ZoneManager::FreeRegionsComparer());
    StatusCode status;
    {
        // The hold is tied to the tracker, so the end of this block does not give the table lock
        // up: it lasts until the transaction is committed.
        ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
        ZoneManager::Region regions[Entry::kSlots] = {};
        unsigned short count = 0;
        // Passed as a variable of its own, and the record below is built from it rather than from
        // `kind`, so record and selected regions agree on the redundancy type.
        RedundancyType type = kind;
        status = mLife.SelectRegionsWithArray(type, disks, regions, count, tracker, false, false);
        if (status != StatusCode::Success) {
            if (partial) {
                ZONE_ERROR_TRACE("SelectRegionsWithArray failed\n");
            }
            (void)tracker.commit();  // the failure is the answer
            return status;
        }
        record = Entry();
        record.Redundancy = type;
        record.StateFlags = Entry::InUse | Entry::Initializing;
        // Only the first `count` slots are filled; the others keep what a fresh Entry holds.
        for (unsigned short s = 0; s < count; ++s) {
            record.LogicalDisk[s] = regions[s].disk;
            record.Region[s] = regions[s].region;
        }
        if (partial) {
            coutTrace << "Inserting ZoneTableEntry" << std::endl;
        }
        status = mZoneTable.InsertEntry(record, tracker);
        // The caller does not choose the number: it is read back from the record after the
        // insertion, and every later step addresses the zone by it.
        zone = record.ZoneNumber;
        if (status == StatusCode::Success) {
            status = mZoneTable.UpdateZoneTableEntry(zone, record, tracker);
        }
    }
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZoneTableEntry write back failed\n");
        (void)tracker.commit();  // the failure is the answer
        return status;
    }
    if (partial) {
        coutTrace << "Starting Zone init" << std::endl;
    }
    // Zeroing has to succeed before the record may say InitializationComplete, since that flag
    // vouches for contents and redundancy that match.
    status = mLife.ZeroInit(zone, tracker, false, false);
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    // The free joins the transaction that inserted the record, so the commit below covers both and
    // the caller has nothing to release.
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Parity initialization failed\n");
        // The failure is the answer; a failed free is traced there.
        (void)mLife.DeallocateZone(zone, tracker);
        (void)tracker.commit();  // the failure is the answer
        return status;
    }
    // Swaps Initializing for InitializationComplete and leaves the other bits, InUse among them,
    // alone. `record` is the caller's object, so after a success it shows the finished state
    // without another lookup.
    record.StateFlags =
        (uint32_t(record.StateFlags) & ~uint32_t(Entry::Initializing)) | Entry::InitializationComplete;
    status = mZoneTable.UpdateZoneTableEntry(zone, record, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZoneTableEntry write back failed\n");
        (void)tracker.commit();  // the failure is the answer
    }
    return status;
}

// A test zone given back after a failure, in a transaction of its own.
void ZoneSelfTests::releaseTestZone(unsigned long zone) {
    // The callers' I/O trackers are ReadOnly and cannot carry the change to the table. The build's
    // transaction must be committed before this runs, as it holds the table lock exclusively until
    // then.
    IOTracker tracker(IOTracker::ReadWrite);
    // A failed free is traced there; the test's status is its answer.
    (void)mLife.DeallocateZone(zone, tracker);
    // The function returns nothing, so a failed commit shows up only in the trace and the caller's
    // own status is not disturbed.
    if (StatusCode const committed = tracker.commitIfDirty(); committed != StatusCode::Success) {
        ZONE_ERROR_TRACE("Release of test zone %lu not committed, status=%s\n", zone,
                         committed.Dump().c_str());
    }
}

// Builds a zone, times a write pass and then a read pass over the same bytes, and frees the zone.
// A step runs only if the one before it succeeded. The four results are set only by a pass that
// finishes, so after a failure they may still hold the caller's values.
StatusCode ZoneSelfTests::MeasurePerformance(RedundancyType type, unsigned long& readRate,
                                             unsigned long& writeRate, unsigned char& readIdle,
                                             unsigned char& writeIdle) {
    IOTracker tracker(IOTracker::ReadWrite);
    unsigned long zone = 0;
    Entry record;
    StatusCode status = buildTestZone(type, false, zone, record, tracker);
    // Nothing to release here: buildTestZone has already committed and dealt with its own failure.
    if (status != StatusCode::Success) {
        return status;
    }
    // The measurement runs beside host traffic: the table lock goes with the build's transaction.
    if (StatusCode const committed = tracker.commitIfDirty(); committed != StatusCode::Success) {
        return committed;
    }
    IOTracker io(IOTracker::ReadOnly);
    // The floor of 1 keeps the division in the next line defined if the record reports a data
    // width of 0.
    unsigned const dw = std::max(1u, record.GetStripeDataWidth());
    // The largest multiple of dw x 4096 bytes that fits in 256 KiB, so that full chunks cover
    // whole stripe rows. For dw = 3 a row is 12288 bytes, 21 rows fit and the chunk is 258048; for
    // dw = 4 it is 16 rows, exactly 262144.
    unsigned long const chunk = dw * (0x40000 / (dw * 4096ul)) * 4096;
    // A zone smaller than the volume is measured whole.
    unsigned long const volume = std::min(kMeasureBytes, zoneBytes());
    coutTrace << "Measuring performance of ";
    Entry::DecodeRedundancyType(coutTrace, record.GetRedundancy());
    coutTrace << " Zone with ";
    SizeDumper(chunk).dump(coutTrace, 2);
    coutTrace << " IOs:" << std::endl << record << std::endl;
    // One buffer serves both passes. Its contents are neither set nor compared, since only the
    // speed matters here.
    DataStore store(1, chunk);
    coutTrace << "Init complete, starting write measurement" << std::endl;

    // The pass shared by both directions. The idle monitor is reset just before the first time
    // stamp and read just after the last, so the rate and the idle share describe the same span.
    // An I/O failure returns early and leaves `rate` and `idle` unset.
    auto pass = [&](bool writing, unsigned long& rate, unsigned char& idle) -> StatusCode {
        IdleMonitor::GetInstance()->Reset();
        uint64_t const t0 = getTimebase();
        for (unsigned long offset = 0; offset < volume; offset += chunk) {
            // The last chunk may be shorter. With a 104857600-byte volume and chunks of 258048,
            // 406 full chunks leave a final one of 90112 bytes.
            unsigned long const length = std::min(chunk, volume - offset);
            DataWindow window(store, 0, length);
            StatusCode const moved = writing ? mData.WriteData(zone, offset, window, io)
                                             : mData.ReadData(zone, offset, window, io);
            if (moved != StatusCode::Success) {
                ZONE_ERROR_TRACE(writing ? "ZM write: zone=%lu, offset=%lu, length=%lu\n"
                                         : "ZM read: zone=%lu, offset=%lu, length=%lu\n",
                                 zone, offset, length);
                ZONE_ERROR_TRACE("%s%s\n",
                                 writing ? "Zone write performance measurement failed, status="
                                         : "Zone read performance measurement failed, status=",
                                 moved.Dump().c_str());
                return moved;
            }
        }
        uint64_t const t1 = getTimebase();
        idle = uint8_t(IdleMonitor::GetInstance()->GetIdlePercentage());
        rate = rateOf(volume, t1 - t0);
        return StatusCode::Success;
    };
    status = pass(true, writeRate, writeIdle);
    if (status == StatusCode::Success) {
        // Runs between the two timed passes, so its time counts in neither rate, and a failed
        // flush cancels the read pass.
        status = mLife.FlushZone(zone, io);
    }
    if (status == StatusCode::Success) {
        coutTrace << "Starting read measurement" << std::endl;
        status = pass(false, readRate, readIdle);
    }
    if (status == StatusCode::Success) {
        status = mLife.FlushZone(zone, io);
    }
    // Reached after a success and after any failed pass or flush, so this one call frees the zone
    // in every case. The status returned stays that of the measurement.
    releaseTestZone(zone);
    if (status == StatusCode::Success) {
        coutTrace << "Measurement complete" << std::endl;
    }
    return status;
}

// Fills the zone with a pattern that depends on the offset, asks for a disk to be removed, then
// reads the zone back in repeated passes. Only build, commit and I/O failures come back as a
// status; a miscompare is reported in the trace, and the test still returns Success.
StatusCode ZoneSelfTests::WriteReadTest() {
    unsigned long zone = 0;
    Entry record;
    {
        // The block limits the build's tracker to the build. The commit inside it gives up the
        // exclusive table lock before the pattern is written through the normal data path.
        IOTracker tracker(IOTracker::ReadWrite);
        StatusCode const built = buildTestZone(Entry::Mirrored, false, zone, record, tracker);
        if (built != StatusCode::Success) {
            return built;
        }
        if (StatusCode const committed = tracker.commitIfDirty(); committed != StatusCode::Success) {
            return committed;
        }
    }
    coutTrace << record << std::endl;
    DataStore store(1, kPieceBytes);
    // Starts zeroed, and fillPattern sets one word in four, so the words in between are written as
    // zeros. The verify loop does not look at them.
    std::vector<uint8_t> bytes(kPieceBytes);
    coutTrace << "Init complete, writing pattern" << std::endl;
    unsigned long const size = zoneBytes();
    for (unsigned long offset = 0; offset < size; offset += kPieceBytes) {
        unsigned long const length = std::min(kPieceBytes, size - offset);
        assertLength("WriteReadTest", store.GetLength(), kPieceBytes);
        // Using the offset as the base gives each piece values of its own: indexes stay below
        // 0x10000 while bases lie 0x40000 apart. Data returned from another piece's place
        // therefore fails the comparison.
        fillPattern(bytes.data(), length, uint32_t(offset));
        DataWindow window(store, 0, length);
        DataBuffer buffer{uint32_t(length), bytes.data()};
        (void)window.Write(buffer);  // the window is the buffer's length
        IOTracker tracker(IOTracker::ReadOnly);
        StatusCode const written = mData.WriteData(zone, offset, window, tracker);
        if (written != StatusCode::Success) {
            ZONE_ERROR_TRACE("ZM write: zone=%lu, offset=%lu, length=%lu\n", zone, offset, length);
            ZONE_ERROR_TRACE("Zone write performance measurement failed, status=%s\n",
                             written.Dump().c_str());
            releaseTestZone(zone);
            return written;
        }
    }
    coutTrace << "Starting read verify" << std::endl;
    unsigned short const disk = record.LogicalDisk[zone % 2 == 0 ? 0 : 25];
    unsigned short slot = 0;
    if (DiskPackManager::GetInstance()->getSlotNum(disk, slot) != StatusCode::Success) {
        ZONE_ERROR_TRACE("WriteReadTest: no slot for LogicalDisk %u\n", unsigned(disk));
    }
    // Nothing waits for an answer to this prompt; the verify passes start straight away, and the
    // disk may go while they run.
    coutTrace << "You need to remove the disk in slot " << slot << std::endl;
    // The passes end at the first with a mismatch, or after a bound: the console task is not kept.
    bool mismatched = false;
    // `mismatched` is tested only between passes, so a pass that finds a mismatch still runs to
    // the end of the zone and traces every other one it meets.
    for (unsigned passes = 0; passes < kVerifyPasses && !mismatched; ++passes) {
        for (unsigned long offset = 0; offset < size; offset += kPieceBytes) {
            unsigned long const length = std::min(kPieceBytes, size - offset);
            assertLength("WriteReadTest", store.GetLength(), kPieceBytes);
            DataWindow window(store, 0, length);
            // The store still holds data from the previous transfer. Overwriting its first word
            // makes a read that reports success but delivers nothing show up as a miscompare: the
            // value expected there is the piece's offset, a multiple of 0x40000, which is never
            // 0xFFFFFFFF.
            uint32_t const marker = 0xFFFFFFFF;
            std::memcpy(bytes.data(), &marker, sizeof marker);
            DataBuffer first{sizeof marker, bytes.data()};
            (void)window.Write(first, 0, sizeof marker);  // the window is longer than the marker
            IOTracker tracker(IOTracker::ReadOnly);
            StatusCode const read = mData.ReadData(zone, offset, window, tracker);
            if (read != StatusCode::Success) {
                ZONE_ERROR_TRACE("ZM read: zone=%lu, offset=%lu, length=%lu\n", zone, offset, length);
                ZONE_ERROR_TRACE("Zone read performance measurement failed, status=%s\n",
                                 read.Dump().c_str());
                releaseTestZone(zone);
                return read;
            }
            DataBuffer back{uint32_t(length), bytes.data()};
            (void)window.Read(back);  // the buffer is the window's length
            // The mirror image of fillPattern: for offset 0x40000 and i = 8, the word at byte 32
            // must be 0x40008.
            for (unsigned long i = 0; i * 4 + 4 <= length; i += 4) {
                uint32_t word = 0;
                std::memcpy(&word, bytes.data() + i * 4, sizeof word);
                uint32_t const expected = uint32_t(offset) + uint32_t(i);
                if (word != expected) {
                    coutTrace << "Miscompare - Expected: " << HexPrint(expected)
                              << " Read: " << HexPrint(word) << std::endl;
                    mismatched = true;
                }
            }
        }
    }
    releaseTestZone(zone);
    coutTrace << "Test complete" << std::endl;
    return StatusCode::Success;
}

// Builds an HStripe3 zone, makes its first region unusable and sends one 512-byte write to it. The
// test passes if that write returns Success; it issues no read of its own and does not compare the
// data.
StatusCode ZoneSelfTests::PartialReadTest() {
    unsigned long zone = 0;
    Entry record;
    {
        IOTracker tracker(IOTracker::ReadWrite);
        StatusCode const built = buildTestZone(Entry::HStripe3, true, zone, record, tracker);
        if (built != StatusCode::Success) {
            return built;
        }
        coutTrace << "Created Zone " << zone << std::endl << "Marking first Region in Zone bad" << std::endl;
        // Marked inside the build's transaction, before the table lock is given up, so other tasks
        // do not get to use the zone in its undamaged state.
        StatusCode const marked = mLife.MarkRegionUnusable(zone, 0, 1, tracker);
        // The commit comes before the check of `marked` because releaseTestZone works in a
        // transaction of its own and needs this one finished, even when the marking failed.
        if (StatusCode const committed = tracker.commitIfDirty(); committed != StatusCode::Success) {
            return committed;
        }
        if (marked != StatusCode::Success) {
            ZONE_ERROR_TRACE("PartialReadTest: marking the first Region failed, status=%s\n",
                             marked.Dump().c_str());
            releaseTestZone(zone);
            return marked;
        }
    }
    StatusCode looked;
    {
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
        // The local record dates from before the marking, so it is read again for the dump to show
        // the degraded state. The shared hold covers just the lookup and is gone before the write.
        looked = mZoneTable.LookupZone(zone, record);
    }
    if (looked != StatusCode::Success) {
        ZONE_ERROR_TRACE("PartialReadTest: lookup of Zone %lu failed, status=%s\n", zone,
                         looked.Dump().c_str());
        releaseTestZone(zone);
        return looked;
    }
    coutTrace << record << std::endl;
    DataStore store(1, kPartialBytes);
    coutTrace << "Writing to end of stripe line" << std::endl;
    assertLength("PartialReadTest", store.GetLength(), kPartialBytes);
    // Zeroed first because the pattern covers only 32 of the 128 words.
    std::vector<uint8_t> bytes(kPartialBytes, 0);
    fillPattern(bytes.data(), kPartialBytes, 0);
    DataWindow window(store, 0, kPartialBytes);
    DataBuffer buffer{uint32_t(kPartialBytes), bytes.data()};
    (void)window.Write(buffer);  // the window is the buffer's length
    IOTracker tracker(IOTracker::ReadOnly);
    StatusCode const written = mData.WriteData(zone, kPartialOffset, window, tracker);
    // Released before the status is examined, so the success and failure paths share one call.
    releaseTestZone(zone);
    if (written != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZM write: zone=%lu, offset=%lu, length=%lu\n", zone, kPartialOffset, kPartialBytes);
        ZONE_ERROR_TRACE("Zone write failed, status=%s\n", written.Dump().c_str());
        return written;
    }
    coutTrace << "Test complete" << std::endl;
    return StatusCode::Success;
}

// A failed lookup becomes a line of output instead of a status, which lets the range command carry
// on with the next zone.
void ZoneSelfTests::DumpZoneTableEntry(unsigned long zone, std::ostream& os) {
    Entry entry;
    if (mZoneTable.RawLookupZone(zone, entry) != StatusCode::Success) {
        os << "Lookup of zone failed" << std::endl;
        return;
    }
    os << entry << std::endl;
}

// ---- Console commands ----

namespace {

// An unsigned number with its base taken from its prefix.
unsigned long number(char const* text) {
    // Base 0 accepts "31", "0x1f" and the octal "037" as the same number. Text without leading
    // digits gives 0.
    return std::strtoul(text, nullptr, 0);
}

int zmPerfCommandHandler(int, char**, std::ostream& out) {
    using Entry = ZoneTable::ZoneTableEntry;
    out << "Measuring read/write throughput to all available Zone types:" << std::endl;
    for (Entry::RedundancyType type : {Entry::HStripe4, Entry::HStripe3, Entry::Mirrored3, Entry::Mirrored,
                                       Entry::SelfMirrored, Entry::None}) {
        // Declared inside the loop so that each type starts from zero and a failed measurement
        // cannot show the figures of the one before.
        unsigned long readRate = 0;
        unsigned long writeRate = 0;
        unsigned char readIdle = 0;
        unsigned char writeIdle = 0;
        StatusCode const status = ZoneManager::GetInstance()->selfTests().MeasurePerformance(
            type, readRate, writeRate, readIdle, writeIdle);
        out << "Throughput for RedundancyType ";
        Entry::DecodeRedundancyType(out, type);
        if (status != StatusCode::Success) {
            out << " unavailable, insufficient free space or too few disks" << std::endl;
        } else {
            // The idle values are unsigned char; without the cast the stream would print them as
            // characters instead of numbers.
            out << ":" << std::endl
                << "  Write = " << writeRate << "MiB/s (CPU idle time = " << unsigned(writeIdle) << "%)"
                << std::endl
                << "   Read = " << readRate << "MiB/s (CPU idle time = " << unsigned(readIdle) << "%)"
                << std::endl;
        }
        out << std::endl;
    }
    return 0;
}

// A failed test is reported as text and the handler still returns 0. In this file, -1 is kept for
// bad arguments and for an allocation that fails.
int writeReadTestCommandHandler(int, char**, std::ostream& out) {
    if (StatusCode const status = ZoneManager::GetInstance()->selfTests().WriteReadTest();
        status != StatusCode::Success) {
        out << "WriteReadTest failed, status=" << status << std::endl;
    }
    return 0;
}

int partialReadTestCommandHandler(int, char**, std::ostream& out) {
    if (StatusCode const status = ZoneManager::GetInstance()->selfTests().PartialReadTest();
        status != StatusCode::Success) {
        out << "PartialReadTest failed, status=" << status << std::endl;
    }
    return 0;
}

int findZISCommandHandler(int, char**, std::ostream& out) {
    if (StatusCode const status = ZoneManager::GetInstance()->selfTests().FindZIS();
        status != StatusCode::Success) {
        out << "FindZIS failed, status=" << status << std::endl;
    }
    return 0;
}

int dumpZoneTableEntryCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 2 || argc > 3) {
        out << "dumpZoneTableEntry <first [last]>" << std::endl;
        return -1;
    }
    unsigned long const first = number(argv[1]);
    // With one argument the range is that single zone. Both ends are included, and a first number
    // above the last prints nothing and still returns 0.
    unsigned long const last = argc == 3 ? number(argv[2]) : first;
    for (unsigned long zone = first; zone <= last; ++zone) {
        ZoneManager::GetInstance()->selfTests().DumpZoneTableEntry(zone, out);
        // If `last` is the largest unsigned long, the loop condition can never turn false and
        // ++zone would wrap to 0, so the loop has to end here.
        if (zone == ~0ul) {
            break;
        }
    }
    return 0;
}

// The zones allocated here are meant to stay: nothing in the handler frees them, neither at the
// end nor after a failure part way.
int allocZonesCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc != 2) {
        out << "alloczones <amount>" << std::endl;
        return -1;
    }
    unsigned long const wanted = number(argv[1]);
    // Also catches an argument that is not a number, since number() turns it into 0.
    if (wanted == 0) {
        out << "You must specify more than zero Zones to allocate" << std::endl;
        return -1;
    }
    out << "Request to allocate " << wanted << " Zones" << std::endl;
    int priority = 0;
    // Task 0 is the calling task, here the console's. Its priority is saved first and must be put
    // back on both ways out below; otherwise the console would go on running at kAllocPriority.
    taskPriorityGet(0, &priority);
    taskPrioritySet(0, kAllocPriority);
    uint32_t const started = getTimeSecond();
    for (unsigned long done = 0; done < wanted; ++done) {
        // A new transaction for each zone, so each allocation is committed before the next begins.
        // If the sixth one fails, `done` is 5 and those five zones remain allocated.
        IOTracker tracker(IOTracker::ReadWrite);
        unsigned long zone = 0;
        StatusCode const allocated = ZoneManager::GetInstance()->AllocateZone(zone, tracker);
        // Both arguments are evaluated before the call, so the commit takes place even when the
        // allocation failed. The allocation's status comes first and is the one reported if both
        // fail.
        StatusCode const status = firstFailure(allocated, tracker.commitIfDirty());
        if (status != StatusCode::Success) {
            out << "Error allocating Zones: " << status << std::endl
                << "Prior to this error we had already allocated " << done << std::endl;
            taskPrioritySet(0, priority);
            return -1;
        }
    }
    out << "Allocation completed in " << getTimeSecond() - started << " seconds" << std::endl;
    taskPrioritySet(0, priority);
    out << "Allocated " << wanted << " Zones successfully" << std::endl;
    return 0;
}

// These objects have static storage, so they are constructed at program start without any call
// from elsewhere. The name given here is what the operator types, and the handlers rely on argv[0]
// being that name, with the parameters from argv[1] on.
ConsoleCommand const zmPerfCommand("ZMPerf",
                                   "Measures the read/write performance to each supported Zone type.",
                                   zmPerfCommandHandler);
ConsoleCommand const writeReadTestCommand("writeReadTest",
                                          "Performs a write/read/verify test on a mirrored Zone",
                                          writeReadTestCommandHandler);
ConsoleCommand const partialReadTestCommand("partialReadTest", "Performs a partial stripe line read test",
                                            partialReadTestCommandHandler);
ConsoleCommand const findZISCommand("findZIS", "Scans all available disks looking for copies of the ZIS",
                                    findZISCommandHandler);
ConsoleCommand const dumpZoneTableEntryCommand("dumpZoneTableEntry",
                                               "Dumps the ZoneTableEntry for just the specified Zone range",
                                               dumpZoneTableEntryCommandHandler);
ConsoleCommand const allocZonesCommand("alloczones",
                                       "Allocate the specified number of Zones to pad out the system.",
                                       allocZonesCommandHandler);

}  // namespace
