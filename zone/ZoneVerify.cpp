// Redundancy verification (ZoneChecks): every zone, one zone cluster by cluster, and one range with
// its retries and the repair of redundancy left stale by a write cut short; the console's
// "verifyRedundancy".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Fatal.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/DataAssert.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/Traces.h"
#include "zone/ZoneChecks.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneStripeLocks.h"

using namespace zonepath;

namespace {

// The one-zone check gives up once its count of failed reads and differing bytes goes past this,
// and it looks only at the end of a cluster that itself differed. Three clusters with 400
// differing bytes each end the check on the third, when the count reaches 1200.
constexpr unsigned long kErrorLimit = 1100;
// Counts the repeats after the first reading, so a range that keeps differing is read three times:
// retries runs 2, 1, 0, and the round at 0 gives the verdict.
constexpr int kRetries = 2;
constexpr int kReportPauseTicks = 120;
// A multiple of four, so a dump that starts this far before a differing word still starts on a
// word of the buffer.
constexpr unsigned long kDumpLead = 1020;
constexpr unsigned long kDumpMax = 4608;

using SharedHold = ExtendingLockObject::SharedLockInstance;

// Whether the kind ranks among the VStripe kinds, the only ones the one-zone check compares.
bool ranksAsVStripe(Entry const& entry) {
    uint32_t const type = entry.GetRedundancy();
    // The type indexes RedundancyOrder below, so a value at or past NotChosen is turned away
    // before it is used.
    if (type >= Entry::NotChosen) {
        return false;
    }
    // Either of the two kinds may hold the lower rank; min and max below put the ends in order,
    // and both ends count as inside.
    uint8_t const a = ZoneTable::RedundancyOrder[Entry::VStripe3];
    uint8_t const b = ZoneTable::RedundancyOrder[Entry::VStripe7];
    uint8_t const rank = ZoneTable::RedundancyOrder[type];
    return rank >= std::min(a, b) && rank <= std::max(a, b);
}

// Never returns 0. The result is a divisor in the size assertion and the step of the cluster loop,
// which would not move forward with a step of 0.
unsigned long clusterBytes() {
    return SystemDrivePackInfo.mClusterSize != 0 ? SystemDrivePackInfo.mClusterSize : 4096;
}

// A buffer of its own with a window over it.
struct Buffer {
    // The order of the members matters: store is built on the vector's bytes and window on store,
    // and C++ initialises members in the order they are declared. The vector must keep its size
    // afterwards, since store was given its data pointer.
    explicit Buffer(unsigned long n) : bytes(n), store(bytes.data(), n), window(store, 0, n) {}
    std::vector<uint8_t> bytes;
    DataStore store;
    DataWindow window;
};

uint32_t wordAt(std::vector<uint8_t> const& bytes, unsigned long at) {
    uint32_t word = 0;
    // memcpy reads the word without any demand on the alignment of its address. The value comes in
    // the machine's own byte order, so its hex form need not follow the order of the bytes in
    // memory.
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

// The byte position of the first differing 32-bit word, or n when the two agree.
unsigned long firstDifference(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b) {
    // The length comes from a alone, so both vectors must have the same size.
    unsigned long const n = a.size();
    for (unsigned long at = 0; at + 4 <= n; at += 4) {
        if (wordAt(a, at) != wordAt(b, at)) {
            return at;
        }
    }
    // Compares the bytes left over after the last whole word, and does nothing when n is a
    // multiple of four. With n = 10 the words at 0 and 4 are done above and bytes 8 and 9 here; a
    // difference in byte 9 gives 8, which still cannot be mistaken for n.
    for (unsigned long at = n - n % 4; at < n; ++at) {
        if (a[at] != b[at]) {
            return at - at % 4;
        }
    }
    return n;
}

// "Original" or "Redundant" LogicalDisk, RegionNumber and LBA of the copy at the zone offset.
void printCopyPlace(char const* label, Entry const& entry, StatusCode slotStatus, unsigned slot,
                    unsigned long zoneOffset) {
    // With any other status the slot is not used as an index into the entry, and the copy gets no
    // line at all.
    if (slotStatus != StatusCode::Success && slotStatus != StatusCode::ZM_UnusableRegion) {
        return;
    }
    unsigned short const disk = entry.LogicalDisk[slot];
    uint32_t const region = entry.Region[slot];
    uint64_t lba = 0;
    // GetLBA is given an offset within the region, hence the remainder. If a region held 1000
    // bytes, zone offset 2300 would ask for the address at 300.
    StatusCode const placed =
        RegionManager::GetInstance()->GetLBA(lba, disk, region, uint32_t(zoneOffset % regionBytes()));
    coutTrace << label << " LogicalDisk = " << disk << ", RegionNumber = " << region << ", LBA = ";
    if (placed == StatusCode::Success) {
        coutTrace << lba << std::endl;
    } else {
        // The disk and region are already printed by now, so a failed address lookup costs only
        // the LBA.
        coutTrace << "unknown (" << placed << ")" << std::endl;
    }
}

void dumpAround(std::vector<uint8_t>& bytes, unsigned long position) {
    // Starting at 0 for an early position keeps the unsigned subtraction from wrapping. In a
    // buffer of 8192 bytes, position 400 dumps from 0 for 4608 bytes, while position 5000 dumps
    // from 3980 for the 4212 bytes that remain.
    unsigned long const from = position > kDumpLead ? position - kDumpLead : 0;
    unsigned long const length = std::min(kDumpMax, bytes.size() - from);
    hexDump(bytes.data() + from, length, coutTrace);
}

}  // namespace

// ---- The manager's own ----

StatusCode ZoneManager::VerifyRedundancy(IOTracker& transaction) {
    return mZoneChecks->VerifyRedundancy(transaction);
}

StatusCode ZoneManager::LockAndVerifyRedundancy(unsigned long zone, unsigned long start, unsigned long end,
                                                CacheTrackerObject** locks, IOTracker& tracker) {
    return mZoneChecks->LockAndVerifyRedundancy(zone, start, end, locks, tracker);
}

// ---- Every zone ----

StatusCode ZoneChecks::VerifyRedundancy(IOTracker& transaction) {
    // Zones that the one-zone check skips for their kind come back as Success and so count as
    // good. Zones passed over in this loop enter neither count.
    unsigned good = 0;
    unsigned bad = 0;
    StatusCode result = StatusCode::Success;
    coutTrace << "Initiated Data verification" << std::endl;
    // The limit is asked for again on each pass, so the scan follows the table if the number of
    // entries changes while it runs.
    for (unsigned long zone = 0; zone < mZoneTable.EntriesCreated(); ++zone) {
        taskDelay(0);
        coutTrace << "Scanning Zone " << zone << " during Verify" << std::endl;
        {
            // Held only for the validity test and dropped at the closing brace. The one-zone check
            // takes the lock itself and repeats the test, because the zone may change between the
            // two holds.
            SharedHold hold(&mZoneTable.eZoneTableLock, transaction);
            unsigned long checked = zone;
            // Zone 1 is left out of the full scan only; the one-zone check has no such exception
            // when it is called for that zone directly.
            if (zone == 1 || mZoneTable.CheckZoneValid(checked) != StatusCode::Success) {
                continue;
            }
        }
        // The callee takes the zone by non-const reference, so it is given a copy and the loop
        // counter stays out of its reach.
        unsigned long verified = zone;
        StatusCode const status = VerifyRedundancy(verified, transaction);
        if (status != StatusCode::Success) {
            ++bad;
            // A later failure replaces an earlier one, so the caller gets the status of the last
            // bad zone. One bad zone does not stop the scan.
            result = status;
        } else {
            ++good;
        }
    }
    coutTrace << "Data verification results: good = " << good << ", bad = " << bad << std::endl;
    return result;
}

// ---- One zone, cluster by cluster ----

StatusCode ZoneChecks::VerifyRedundancy(unsigned long& zone, IOTracker& tracker) {
    // Kept until the method returns, so the entry looked up below stays in force for the whole
    // scan. The stripe locks are taken inside it, one cluster at a time.
    SharedHold hold(&mZoneTable.eZoneTableLock, tracker);
    unsigned long checked = zone;
    if (mZoneTable.CheckZoneValid(checked) != StatusCode::Success) {
        // A zone that is not valid has nothing to compare and passes, as does one of a kind that
        // is not compared.
        return StatusCode::Success;
    }
    Entry entry;
    StatusCode status = mZoneTable.LookupZone(zone, entry);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Verify Data for Zone %u failed due to Lookup failure\n", unsigned(zone));
        return status;
    }
    if (!ranksAsVStripe(entry)) {
        coutTrace << "Verify Data for Zone " << zone
                  << " skipped since the data is not always initialized for that Zone type" << std::endl;
        return StatusCode::Success;
    }
    unsigned long const unit = clusterBytes();
    // The loop below moves by whole clusters, so a zone size with a remainder would send its last
    // step past the end.
    DATA_ASSERT_BINARY((SystemDrivePackInfo.mZoneSize) % unit, ==, 0);
    Buffer original(unit);
    Buffer redundant(unit);
    unsigned long errors = 0;
    for (unsigned long offset = 0; offset < zoneBytes(); offset += unit) {
        // LockStripe fills this in; the same pointer then goes to both reads and to UnlockStripe.
        CacheTrackerObject** stripe = nullptr;
        // One hold covers both reads. WriteDataNoLock takes the stripe lock around each piece it
        // writes, so such a write cannot land between the two reads and show up as a difference.
        status = mStripeLocks.LockStripe(zone, offset, unit, stripe, tracker);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("LockStripe failed error = %s\n", status.Dump().c_str());
            return status;
        }
        unsigned long z = zone;
        unsigned long o = offset;
        StatusCode const first = mData.ReadOriginalData(z, o, original.window, stripe, tracker);
        if (first != StatusCode::Success) {
            ZONE_ERROR_TRACE("Error reading original data, Zone=%u Offset=%u, initiating repair\n",
                             unsigned(zone), unsigned(offset));
            // A failed read is counted and the scan goes on, so even without a differing byte it
            // makes the zone's result VerifyFailure at the end.
            ++errors;
        }
        StatusCode const second = mData.ReadReconstructedData(z, o, redundant.window, stripe, tracker);
        if (second != StatusCode::Success) {
            ZONE_ERROR_TRACE("Error reading reconstructed data, Zone=%u Offset=%u, initiating repair\n",
                             unsigned(zone), unsigned(offset));
            ++errors;
        }
        bool differed = false;
        if (first != StatusCode::Success && second != StatusCode::Success) {
            ZONE_ERROR_TRACE("Double failure - Failed Region (Data comparison impossible)\n");
        } else {
            // Each differing byte is counted and printed by itself, and the limit is tested only
            // after the loop. A 4096-byte cluster that differs throughout prints 4096 lines before
            // the check gives up.
            for (unsigned long at = 0; at < unit; ++at) {
                if (original.bytes[at] != redundant.bytes[at]) {
                    ++errors;
                    differed = true;
                    coutTrace << "Zone = " << zone << ", Buffer ZoneOffset = " << offset
                              << " Position = " << at << ", original = " << unsigned(original.bytes[at])
                              << ", redundant = " << unsigned(redundant.bytes[at]) << std::endl;
                }
            }
        }
        if (differed && errors > kErrorLimit) {
            coutTrace << "Too many errors - aborting testing of this Zone" << std::endl;
            // The verify's failure is the answer.
            if (StatusCode const unlocked = mStripeLocks.UnlockStripe(zone, stripe, tracker);
                unlocked != StatusCode::Success) {
                ZONE_ERROR_TRACE("UnlockStripe failed error = %s\n", unlocked.Dump().c_str());
            }
            return StatusCode::VerifyFailure;
        }
        // A failure to unlock ends the check with the unlock's own status, even if differences
        // were found before it.
        status = mStripeLocks.UnlockStripe(zone, stripe, tracker);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("UnlockStripe failed error = %s\n", status.Dump().c_str());
            return status;
        }
    }
    return errors != 0 ? StatusCode::VerifyFailure : StatusCode::Success;
}

// ---- One range ----

StatusCode ZoneChecks::VerifyRedundancy(unsigned long& zone, unsigned long start, unsigned long end,
                                        CacheTrackerObject** locks, IOTracker& tracker) {
    // The findings are dropped on return, so this form reports a difference but never leads to a
    // repair. It takes no table lock of its own.
    RangeCheck check;
    return verifyRange(zone, start, end, locks, tracker, true, check);
}

// Reads [start, end) both ways, piece by piece at the region boundary, each piece under its stripe
// lock unless the caller holds it (locks).
StatusCode ZoneChecks::readBothWays(unsigned long zone, unsigned long start, std::vector<uint8_t>& original,
                                    std::vector<uint8_t>& redundant, CacheTrackerObject** locks,
                                    unsigned long boundary, IOTracker& tracker, StatusCode& first,
                                    StatusCode& second) {
    // These two carry the results of the reads, while the return value speaks only of the stripe
    // locks. A caller must look at all three.
    first = StatusCode::Success;
    second = StatusCode::Success;
    unsigned long const n = original.size();
    DataStore originalStore(original.data(), n);
    DataStore redundantStore(redundant.data(), n);
    return forEachPiece(
        start, n, boundary, [&](unsigned long cur, unsigned long len, unsigned) -> StatusCode {
            // The windows are placed relative to the range, not the zone. For a range starting at
            // 3000, a piece at zone offset 4096 fills both buffers from byte 1096.
            DataWindow a(originalStore, cur - start, len);
            DataWindow b(redundantStore, cur - start, len);
            CacheTrackerObject** stripe = locks;
            if (locks == nullptr) {
                StatusCode const locked = mStripeLocks.LockStripe(zone, cur, len, stripe, tracker);
                if (locked != StatusCode::Success) {
                    ZONE_ERROR_TRACE("LockStripe failed error = %s\n", locked.Dump().c_str());
                    return locked;
                }
            }
            unsigned long z = zone;
            unsigned long o = cur;
            StatusCode const readA = mData.ReadOriginalData(z, o, a, stripe, tracker);
            StatusCode const readB = mData.ReadReconstructedData(z, o, b, stripe, tracker);
            // The stripe is given back before the read results are looked at, so a failed read
            // cannot leave it locked.
            if (locks == nullptr) {
                StatusCode const unlocked = mStripeLocks.UnlockStripe(zone, stripe, tracker);
                if (unlocked != StatusCode::Success) {
                    ZONE_ERROR_TRACE("UnlockStripe failed error = %s\n", unlocked.Dump().c_str());
                    return unlocked;
                }
            }
            // The first failure is kept; a later piece that reads well does not clear it.
            if (first == StatusCode::Success) {
                first = readA;
            }
            if (second == StatusCode::Success) {
                second = readB;
            }
            return StatusCode::Success;
        });
}

StatusCode ZoneChecks::verifyRange(unsigned long& zone, unsigned long start, unsigned long end,
                                   CacheTrackerObject** locks, IOTracker& tracker, bool report,
                                   RangeCheck& check) {
    unsigned long checked = zone;
    // Success also covers ranges that are not checked at all: those of an invalid zone, of a
    // metadata transaction, or with no length. The last test also keeps end - start from wrapping
    // below.
    if (mZoneTable.CheckZoneValid(checked) != StatusCode::Success || tracker.isMetaData() || end <= start) {
        return StatusCode::Success;
    }
    Entry entry;
    StatusCode status = mZoneTable.LookupZone(zone, entry);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Verify Data for Zone %u failed due to Lookup failure\n", unsigned(zone));
        return status;
    }
    unsigned long const boundary = entry.GetRegionBoundary();
    // A boundary of 0 gives no way to cut the range into pieces. As start is below end here,
    // testing end alone keeps the whole range inside the zone.
    if (boundary == 0 || end > zoneBytes()) {
        return StatusCode::BadMetadata;
    }
    // Set before the first read, so it holds for every VerifyFailure that leaves the loop below.
    check.metadata = entry.HasState(Entry::Metadata);
    std::vector<uint8_t> original(end - start);
    std::vector<uint8_t> redundant(end - start);
    // A difference has to last through all the rounds to count. Any round in which the two buffers
    // agree returns Success at once.
    for (int retries = kRetries;; --retries) {
        StatusCode first;
        StatusCode second;
        status = readBothWays(zone, start, original, redundant, locks, boundary, tracker, first, second);
        if (status != StatusCode::Success) {
            return status;
        }
        if (first != StatusCode::Success) {
            tracef(zoneTraceVRBLFlow, "Error reading original data, Zone=%u Offset=%u, initiating repair\n",
                   unsigned(zone), unsigned(start));
            // An unusable region leaves nothing to hold against the other copy, so the range is
            // passed and not retried.
            if (first == StatusCode::ZM_UnusableRegion) {
                tracef(zoneTraceVRBLFlow, "Region unusable reading original data - returning success ...\n");
                return StatusCode::Success;
            }
        }
        if (second != StatusCode::Success) {
            tracef(zoneTraceVRBLFlow,
                   "Error reading reconstructed data, Zone=%u Offset=%u, initiating repair\n", unsigned(zone),
                   unsigned(start));
            if (second == StatusCode::ZM_UnusableRegion) {
                ZONE_ERROR_TRACE("Region unusable reconstructing data - returning success ...\n");
                return StatusCode::Success;
            }
        }
        if (first != StatusCode::Success && second != StatusCode::Success) {
            // No copy gives the range: it fails (the repair requests went out with the reads).
            ZONE_ERROR_TRACE("Double failure - Failed Region (Data comparison impossible)\n");
            // Returns with check.stale not set here, so two failed reads do not lead to a repair.
            return StatusCode::VerifyFailure;
        }
        unsigned long const at = firstDifference(original, redundant);
        if (at == original.size()) {
            return StatusCode::Success;
        }
        // The repair's own second look passes false, which keeps a difference already reported
        // from being printed again.
        if (report) {
            coutTrace << "**VerifyRedundancy Data comparison failed** original = "
                      << HexPrint(wordAt(original, at)) << ", redundant = " << HexPrint(wordAt(redundant, at))
                      << " Retries left = " << retries << std::endl
                      << "**Zone = " << zone << ", Buffer ZoneOffset = " << start << std::endl;
        }
        if (retries == 0) {
            // Only a difference between two good reads is stale redundancy.
            check.stale = first == StatusCode::Success && second == StatusCode::Success;
            if (report) {
                reportDifference(entry, zone, start, at, original, redundant);
            }
            return StatusCode::VerifyFailure;
        }
    }
}

void ZoneChecks::reportDifference(Entry const& entry, unsigned long zone, unsigned long start,
                                  unsigned long at, std::vector<uint8_t>& original,
                                  std::vector<uint8_t>& redundant) const {
    std::string const rule(32, '=');
    coutTrace << rule << std::endl
              << "**VerifyRedundancy Data comparison failed**\n"
              << "Zone = " << zone << ", Buffer ZoneOffset = " << start << "Position = " << at
              << ", original = " << HexPrint(wordAt(original, at))
              << ", redundant = " << HexPrint(wordAt(redundant, at)) << std::endl;
    // The position found is relative to the range, while the region calculations want a zone
    // offset: start 8192 and position 40 give 8232.
    unsigned long const offset = start + at;
    unsigned slot = 0;
    printCopyPlace("Original ", entry, entry.CalculateDataRegion(offset, slot), slot, offset);
    printCopyPlace("Redundant", entry, entry.CalculatePrimaryRedundancyRegion(offset, slot), slot, offset);
    coutTrace << rule << std::endl;
    dumpAround(original, at);
    dumpAround(redundant, at);
    // The pause runs in the caller's task. When the call came through LockAndVerifyRedundancy, the
    // shared table lock is still held during it.
    taskDelay(kReportPauseTicks);
}

StatusCode ZoneChecks::LockAndVerifyRedundancy(unsigned long zone, unsigned long start, unsigned long end,
                                               CacheTrackerObject** locks, IOTracker& tracker) {
    // A caller that already holds the table lock (or stripe locks) could not let it go for the
    // repair: it gets the report only.
    bool const mayRepair = locks == nullptr && !mZoneTable.eZoneTableLock.OwnsLock();
    RangeCheck check;
    StatusCode status;
    {
        // The inner block ends the shared hold before the repair asks for the same lock
        // exclusively; kept any longer, it would stand in the way of its own caller.
        SharedHold hold(&mZoneTable.eZoneTableLock, tracker);
        status = verifyRange(zone, start, end, locks, tracker, true, check);
    }
    // A repair needs a lasting difference between two good reads. Zones in the Metadata state are
    // reported but not rewritten.
    if (status == StatusCode::VerifyFailure && check.stale && !check.metadata && mayRepair) {
        repairRedundancy(zone, start, end);
    }
    // Still VerifyFailure after a repair that worked: the status tells what was found, and the
    // repair's outcome goes to the event log or the error trace.
    return status;
}

// Rewrites the redundancy of a range whose two good copies still differ: a write cut short between
// a line's P and its columns, or between two mirror copies. Under the exclusive table lock the range
// is read again; still different, the data copy of the range (widened to whole lines) is written
// back, which rewrites every mirror copy with its bytes and P from the lines' data columns.
void ZoneChecks::repairRedundancy(unsigned long zone, unsigned long start, unsigned long end) {
    // The repair writes, so it runs in a ReadWrite transaction of its own and not in the caller's,
    // which may be read-only like the one the console command opens.
    IOTracker repair(IOTracker::ReadWrite);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, repair);
    RangeCheck check;
    // The shared hold was dropped before this lock was taken, so another task may have rewritten
    // the range in between; the first finding alone is not enough to act on.
    StatusCode status = verifyRange(zone, start, end, nullptr, repair, false, check);
    Entry entry;
    // The lookup stands last, so it runs only when a repair is due, and it fills the entry used
    // below.
    if (status != StatusCode::VerifyFailure || !check.stale || check.metadata ||
        mZoneTable.LookupZone(zone, entry) != StatusCode::Success) {
        (void)repair.commit();  // nothing to repair: the verify only read
        return;
    }
    Layout const layout = layoutOf(entry);
    if (layout != Layout::Mirror && layout != Layout::Lines) {
        (void)repair.commit();  // nothing to repair: the verify only read
        return;
    }
    unsigned long from = start;
    unsigned long to = end;
    if (layout == Layout::Lines) {
        // The widening in numbers: with 4 data columns and chunks of 1000 bytes a line is 4000, so
        // a range from 5000 to 9000 becomes 4000 to 12000. The upper end is then held to the
        // zone's size.
        unsigned long const line = dataColumns(entry) * kChunk;
        from = start - start % line;
        to = std::min(zoneBytes(), (end + line - 1) / line * line);
    }
    std::vector<uint8_t> bytes(to - from);
    DataStore store(bytes.data(), bytes.size());
    DataWindow window(store, 0, bytes.size());
    status = mData.ReadDataNoLock(zone, from, window, repair, nullptr);
    // The buffer may go back to the zone only if all of it was read; after a failed read its
    // contents are not the zone's data.
    if (status == StatusCode::Success) {
        status = mData.WriteDataNoLock(zone, from, window, repair, nullptr);
    }
    // The repair is made only once its commit is.
    status = firstFailure(status, repair.commitIfDirty());
    if (status == StatusCode::Success) {
        std::ostringstream line;
        line << "ZM: Repaired redundancy of Zone " << zone << " offset " << HexPrint(uint32_t(start));
        SystemContext::postEvent(line.str());
    } else {
        ZONE_ERROR_TRACE("Repair of redundancy of Zone %lu offset %lu failed, status=%s\n", zone, start,
                         status.Dump().c_str());
    }
}

// ---- The console command ----

namespace {

// The return value tells only whether the command line was accepted. A failed check still returns
// 0 and shows in the printed text alone.
int verifyRedundancyCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc > 2) {
        out << "Unknown parameter " << argv[2] << std::endl;
        return -1;
    }
    IOTracker tracker(IOTracker::ReadOnly);
    StatusCode status;
    if (argc == 2) {
        // A named variable is needed because the check takes the zone by non-const reference.
        unsigned long zone = std::strtoul(argv[1], nullptr, 10);
        status = ZoneManager::GetInstance()->zoneChecks().VerifyRedundancy(zone, tracker);
    } else {
        status = ZoneManager::GetInstance()->zoneChecks().VerifyRedundancy(tracker);
    }
    out << (status == StatusCode::Success ? "Zone redundancy check passed" : "Zone redundancy check failed")
        << std::endl;
    return 0;
}

ConsoleCommand const verifyRedundancyCommand(
    "verifyRedundancy",
    "Verifies the Zone data redundacy copies match. Optionally takes a single ZoneNumber to check.",
    verifyRedundancyCommandHandler);

}  // namespace
