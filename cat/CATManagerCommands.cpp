// The CAT manager's console scans and commands: the runs of written CAT space, the LBAs mapping to a
// cluster, the LBA ranges contiguous on disk, the redundancy check of every allocated cluster and
// the setting of one entry by hand.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ChangeTick.h"
#include "services/IOTracker.h"
#include "util/CommandArgs.h"
#include "util/ConsoleCommand.h"
#include "util/HexPrint.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

namespace {

// One batch spans 128 * 8 = 1024 LBAs, and one entry maps one cluster of 8 LBAs, or 4096 bytes.
// The three constants must change together, since the scans step by LBA, by entry and by byte
// offset over the same clusters.
constexpr unsigned long kBatchEntries = 128;
constexpr uint64_t kLbasPerEntry = 8;
constexpr uint64_t kClusterBytes = 4096;

// Entries of the CAT run from lba in batches of up to 128, each fetched and completed without
// writing in a read-only transaction before visit(entries, n, batchLba) sees it; the batches stop
// at the run's end, or when visit answers false. A failing lookup is printed and answered false.
template <typename Visit>
bool forEachBatch(CATLookupTable& table, std::ostream& out, ActiveCATEntries const& run, uint64_t lba,
                  Visit&& visit) {
    // One buffer serves all batches, so visit must not keep the entries pointer past its own call.
    auto const entries = std::make_unique<CATEntries>();
    // run.count is in LBAs, not entries. A start at or past end fetches nothing and answers true.
    uint64_t const end = run.lba + run.count;
    for (; lba < end; lba += kBatchEntries * kLbasPerEntry) {
        // The last batch is rounded up to whole entries. A run of 1030 LBAs gives 128 entries
        // first; then 6 LBAs are left and (6 + 7) / 8 = 1 entry is fetched.
        unsigned long const n = static_cast<unsigned long>(
            std::min<uint64_t>(kBatchEntries, (end - lba + kLbasPerEntry - 1) / kLbasPerEntry));
        IOTracker tracker(IOTracker::ReadOnly);
        StatusCode const status = table.GetCATEntry(*entries, run.lun, lba, n, tracker);
        if (status != StatusCode::Success) {
            out << "Error getting CATEntries: " << status << std::endl;
            return false;
        }
        mustSucceed(table.Complete(*entries, tracker, false));  // writes nothing
        // A stop asked for by visit answers true, just as the run's end does, because false is
        // kept for a failed lookup. A caller that must tell the two apart keeps its own flag, as
        // ContigScan::Run does.
        if (!visit(entries->entries, n, lba)) {
            return true;
        }
    }
    return true;
}

// One "Initialized run" line, the numbers in hexadecimal.
void printRun(std::ostream& out, ActiveCATEntries const& run) {
    StreamFormatGuard const guard(out);
    // The LUN goes out before std::hex is set, so it is printed in whatever base the stream
    // already has. Only the start and the length are forced to hexadecimal, and the length counts
    // LBAs.
    out << "Initialized run: LUN: " << run.lun << ", startLba: 0x" << std::hex << run.lba << ", length: 0x"
        << run.count << std::endl;
}

// "listContigLBAs": the scan's position, what is left of the requested clusters and the run being
// followed. Every entry examined uses up one requested cluster (an entry ending one run and
// starting the next, one more); once they are used up the run in progress is followed to the end
// of its batch or its first unallocated entry.
class ContigScan {
  public:
    // The start is rounded down to its cluster and the sector count up to whole clusters: LBA 13
    // with 10 sectors gives mPos 8, mEnd 23 and (10 + 7) / 8 = 2 clusters. The int64_t term widens
    // the sum where unsigned long has 32 bits, so adding 7 cannot wrap. A count of 0 leaves
    // nothing to examine, and Run goes straight to its "No clusters" line.
    ContigScan(std::ostream& out, CATLookupTable& table, unsigned long lun, uint64_t lba,
               unsigned long sectors)
        : mOut(out),
          mTable(table),
          mLun(uint32_t(lun)),
          mEnd(lba + sectors),
          mPos(lba & ~(kLbasPerEntry - 1)),
          mRemaining((int64_t{0} + sectors + 7) / 8),
          mCatRun{uint32_t(lun), lba & ~(kLbasPerEntry - 1), 0} {}
    ContigScan(ContigScan const&) = delete;
    ContigScan& operator=(ContigScan const&) = delete;

    // Walks the CAT runs in turn and feeds their batches to examine. The run being followed lives
    // in members, so it carries over from one batch to the next within a CAT run.
    void Run() {
        while (nextCatRun()) {
            bool done = false;
            // The batches start at mPos rather than at the CAT run's own start, because the
            // requested LBA may lie in the middle of that run.
            bool const looked = forEachBatch(mTable, mOut, mCatRun, mPos,
                                             [&](CATEntry const* e, unsigned long n, uint64_t lba) {
                                                 done = examine(e, n, lba);
                                                 // Moved on after each batch, so that nextCatRun can
                                                 // measure the unwritten gap up to the next CAT run
                                                 // from here.
                                                 mPos = lba + n * kLbasPerEntry;
                                                 return !done;
                                             });
            if (!looked) {
                return;  // the run in progress is not shown
            }
            if (done) {
                break;
            }
            endRun();  // the CAT run ended: what follows it was never written
        }
        endRun();
        // Also where no CAT run was written in the range.
        if (!mFound) {
            mOut << "No clusters allocated in requested range" << std::endl;
        }
    }

  private:
    // The next CAT run of the LUN inside the range, the requested clusters before it used up.
    bool nextCatRun() {
        IOTracker tracker(IOTracker::ReadOnly);
        // mCatRun is both the point the search starts from and its answer, so it has to stay as
        // the last search left it between calls.
        if (mDraining || mRemaining <= 0 || !mTable.FindCATEntryRuns(mCatRun, ~0ull, tracker)) {
            return false;
        }
        // Printed before the range check below, so the last such line may name a run of another
        // LUN or one past the requested range.
        mOut << "findCatEntryRuns " << mCatRun.lun << " " << HexPrint(mCatRun.lba) << " " << mCatRun.count
             << std::endl;
        if (mCatRun.lun != mLun || mCatRun.lba >= mEnd) {
            return false;
        }
        if (mCatRun.lba > mPos) {
            // Unwritten space counts as examined. With 160 sectors requested from LBA 0 there are
            // 20 clusters to go; a first CAT run at LBA 80 takes off 80 / 8 = 10, and the scan
            // goes on from there with 10 left.
            mRemaining -= int64_t((mCatRun.lba - mPos) / kLbasPerEntry);
            mPos = mCatRun.lba;
        }
        return mRemaining > 0;
    }

    // One batch: true when the scan is over.
    bool examine(CATEntry const* entries, unsigned long n, uint64_t lba) {
        // Each entry meets one of three cases: no run is being followed, it continues the run, or
        // it breaks the run. Draining lets a run go on past the requested count, so the count
        // alone does not stop the loop while a run is followed.
        for (unsigned long i = 0; i < n; ++i) {
            CATEntry const& e = entries[i];
            uint64_t const at = lba + i * kLbasPerEntry;
            if (!mFollowing) {
                // Reached when the last requested cluster was unallocated: there is no run to
                // follow to its end, so the scan stops here.
                if (mRemaining <= 0) {
                    return true;
                }
                use();
                if (e.IsAllocated()) {
                    startRun(e, at);
                }
                continue;
            }
            // Contiguous means the same zone and the next cluster number. A run that began at
            // cluster 100 and has length 3 is continued only by cluster 103.
            if (e.IsAllocated() && e.GetZoneNumber() == mZone &&
                e.GetClusterNumber() == mFirstCluster + mLength) {
                ++mLength;
                use();
                continue;
            }
            // The finished run must be printed before startRun overwrites its start, zone and
            // length. An allocated entry then opens a new run even while draining; an unallocated
            // one ends a draining scan.
            endRun();
            if (e.IsAllocated()) {
                startRun(e, at);
                use();
                continue;
            }
            if (mDraining) {
                return true;
            }
            use();
            if (mRemaining <= 0) {
                return true;
            }
        }
        // A draining scan does not go on to another batch, so the length shown can stop at a batch
        // boundary. One sector requested at LBA 0, in a written run of 2048 contiguous LBAs, is
        // shown as 1024 sectors.
        if (mDraining) {
            endRun();
            return true;
        }
        return false;
    }
    // One requested cluster examined; the last one starts the draining.
    void use() {
        // The count stands still once draining has begun, so the entries followed after that cost
        // nothing.
        if (!mDraining && --mRemaining <= 0) {
            mDraining = true;
        }
    }
    void startRun(CATEntry const& e, uint64_t lba) {
        mFollowing = mFound = true;
        mRunLba = lba;
        mZone = e.GetZoneNumber();
        mFirstCluster = e.GetClusterNumber();
        mLength = 1;
    }
    // Does nothing when no run is being followed, so callers may call it at every possible end
    // without printing a run twice. The end LBA printed is exclusive: 2 clusters from LBA 16 end
    // at 32.
    void endRun() {
        if (!mFollowing) {
            return;
        }
        mFollowing = false;
        mOut << "Found LBA run : LBA " << HexPrint(mRunLba) << " - "
             << HexPrint(mRunLba + kLbasPerEntry * mLength) << " (" << kLbasPerEntry * mLength << " sectors)"
             << std::endl;
    }

    std::ostream& mOut;
    CATLookupTable& mTable;
    uint32_t const mLun;
    uint64_t const mEnd;
    // Start of the first cluster not yet examined or passed over, always a multiple of 8 at the
    // outset.
    uint64_t mPos;
    int64_t mRemaining;
    ActiveCATEntries mCatRun;
    bool mFollowing = false;
    bool mDraining = false;  // the requested clusters are used up: the run in progress ends the scan
    // Set by the first run started and never cleared: it decides whether the "No clusters" line is
    // printed.
    bool mFound = false;
    // This and the three fields below describe the run being followed and mean something only
    // while mFollowing is set. mLength counts clusters, not sectors.
    uint64_t mRunLba = 0;
    uint32_t mZone = 0;
    uint32_t mFirstCluster = 0;
    uint32_t mLength = 0;
};

}  // namespace

// ---- Scans ----

void CATManager::ScanCLT(unsigned long lun, std::ostream& out, unsigned long zone, unsigned long cluster) {
    CATLookupTable& table = mCATLookupTable;
    // A scan of all LUNs starts from LUN 0. The same object is passed to each search and tells it
    // where to go on, so the loop body must not alter it.
    ActiveCATEntries run{uint32_t(lun == kAllLuns ? 0 : lun), 0, 0};
    IOTracker tracker(IOTracker::ReadOnly);
    while (table.FindCATEntryRuns(run, ~0ull, tracker)) {
        if (lun != kAllLuns && run.lun != lun) {
            return;  // runs come in LUN order: the LUN's are behind
        }
        // Zone 0 selects plain listing of the runs, and cluster is then ignored. Any other zone
        // turns the scan into a search for that one cluster.
        if (zone == 0) {
            printRun(out, run);
            continue;
        }
        bool const looked =
            forEachBatch(table, out, run, run.lba, [&](CATEntry const* e, unsigned long n, uint64_t lba) {
                for (unsigned long i = 0; i < n; ++i) {
                    if (e[i].IsAllocated() && e[i].GetZoneNumber() == zone &&
                        e[i].GetClusterNumber() == cluster) {
                        out << "LBA " << HexPrint(lba + kLbasPerEntry * i) << " maps to Zone: " << zone
                            << " and Cluster: " << cluster << std::endl;
                    }
                }
                // The search goes on after a match, so every LBA that maps to the cluster is
                // listed.
                return true;
            });
        if (!looked) {
            return;
        }
    }
}

void CATManager::ScanContigLBAs(std::ostream& out, unsigned long lun, unsigned long long lba,
                                unsigned long numSectors) {
    // A ContigScan holds the counters of a single request and Run does not reset them, so each
    // request needs a new one.
    ContigScan(out, mCATLookupTable, lun, lba, numSectors).Run();
}

void CATManager::ScanCLTVerifyRedundancy(std::ostream& out) {
    CATLookupTable& table = mCATLookupTable;
    ZoneManager* const zones = ZoneManager::GetInstance();
    ActiveCATEntries run{0, 0, 0};
    IOTracker tracker(IOTracker::ReadOnly);
    while (table.FindCATEntryRuns(run, ~0ull, tracker)) {
        printRun(out, run);
        out.flush();
        bool const looked =
            forEachBatch(table, out, run, run.lba, [&](CATEntry const* e, unsigned long n, uint64_t) {
                for (unsigned long i = 0; i < n; ++i) {
                    if (!e[i].IsAllocated()) {
                        continue;
                    }
                    // The check takes byte offsets within the zone, with an exclusive end: cluster
                    // 3 is checked from 12288 to 16384.
                    unsigned long const start = e[i].GetClusterNumber() * kClusterBytes;
                    IOTracker check(IOTracker::ReadOnly);
                    // Any status but Success is reported the same way, without its value, and the
                    // scan goes on with the next entry. Only a failing entry lookup ends it early.
                    if (zones->LockAndVerifyRedundancy(e[i].GetZoneNumber(), start, start + kClusterBytes,
                                                       nullptr, check) != StatusCode::Success) {
                        out << "Verify Redundancy failed for Zone " << e[i].GetZoneNumber() << " cluster "
                            << HexPrint(e[i].GetClusterNumber()) << std::endl;
                    }
                }
                return true;
            });
        if (!looked) {
            return;
        }
    }
}

// Overwrites the one entry that maps lba. ClusterManager is not involved: no cluster is allocated
// for the new mapping and none is freed for the old one.
StatusCode CATManager::WriteCLT(unsigned long lun, unsigned long long lba, unsigned long zoneNumber,
                                unsigned long clusterNumber, unsigned char timestamp,
                                unsigned short hashKey) {
    auto const entries = std::make_unique<CATEntries>();
    unsigned long n = 0;
    IOTracker transaction(IOTracker::ReadWrite);
    // One sector always yields one entry, even when lba is not at a cluster's start. On success
    // ClusterRangeGet returns with mCATMLock held, and on failure it has already released it, so
    // the early return below must not release it again.
    if (StatusCode const status = ClusterRangeGet(lun, lba, 1, *entries, n, transaction);
        status != StatusCode::Success) {
        // The failure above is the answer; a refused commit is taken back by the commit hooks.
        (void)transaction.commitIfDirty();
        return status;
    }
    mCATMLock.assertHeld();
    CATEntry& e = entries->entries[0];
    e.SetZoneNumber(uint32_t(zoneNumber));
    e.SetClusterNumber(uint32_t(clusterNumber));
    e.SetTimestamp(timestamp);
    // Only the low byte of hashKey is stored, as the state. The change tick is the current one
    // whatever the high byte says: 0x0504 stores state 4.
    e.SetState(uint8_t(hashKey));
    e.SetChangeTick(CurrentChangeTick());
    StatusCode const status = mCATLookupTable.Complete(*entries, transaction, true);
    // The commit is tried even if Complete failed, and it comes before the lock is released, so a
    // task waiting for mCATMLock gets in only once the commit has been answered.
    StatusCode const committed = transaction.commitIfDirty();
    mCATMLock.LockRelease();
    return firstFailure(status, committed);
}

// ---- Commands ----

int CATManager::csvStatsCommandHandler(int, char**, std::ostream&) {
    return 0;
}

namespace {

// A LUN (base 10) below the CAT's LUN count, or any other number (0x and leading-0 prefixes).
bool parseLun(char const* text, unsigned long& lun) {
    char* end = nullptr;
    lun = std::strtoul(text, &end, 10);
    // An empty argument leaves end at text, and leftover characters leave it short of the
    // terminator. Base 10 makes "010" LUN 10, while "0x10" stops at the x and is refused.
    return end != text && *end == '\0' && lun < CATManager::MaxLunSupported;
}
using debugcmd::parseNumber;
// Adds an exclusive upper limit to the two-argument parseNumber. The comparison is made at full
// width before narrowing, so with a limit of 2^32 the value 4294967296 is refused instead of
// becoming 0. On failure value keeps what it held.
template <typename Unsigned>
bool parseNumber(char const* text, Unsigned& value, unsigned long long limit) {
    unsigned long long parsed = 0;
    if (!parseNumber(text, parsed) || parsed >= limit) {
        return false;
    }
    value = Unsigned(parsed);
    return true;
}

int listCLTRangesCommandHandler(int argc, char** argv, std::ostream& out) {
    unsigned long lun = CATManager::kAllLuns;
    unsigned long zone = 0;
    unsigned long cluster = 0;
    // The argument count is tested first, so argv is read only where an argument exists. Two
    // arguments are refused because a zone needs its cluster, and a cluster search needs a LUN
    // before it.
    bool const good =
        (argc == 1 || argc == 2 || argc == 4) && (argc == 1 || parseLun(argv[1], lun)) &&
        (argc != 4 || (parseNumber(argv[2], zone, 1ull << 32) && parseNumber(argv[3], cluster, 1ull << 32)));
    if (!good) {
        out << "listCLTRanges called with invalid parameters ..." << std::endl
            << "valid syntax: kov listCLTRanges [<LUN> [<Zone> <Cluster>]]" << std::endl;
        return -1;
    }
    // The scan returns nothing: a failing lookup shows only in its printed text, so 0 means that
    // the arguments were accepted.
    CATManager::GetInstance()->ScanCLT(lun, out, zone, cluster);
    return 0;
}

int listContigLBAsCommandHandler(int argc, char** argv, std::ostream& out) {
    unsigned long lun = 0;
    unsigned long long lba = 0;
    // The default of one sector asks for one cluster, and draining then follows the run that
    // starts there.
    unsigned long sectors = 1;
    bool const good = (argc == 3 || argc == 4) && parseLun(argv[1], lun) && parseNumber(argv[2], lba) &&
                      (argc == 3 || parseNumber(argv[3], sectors, 1ull << 32));
    if (!good) {
        out << "listContigLBAs called with invalid parameters ..." << std::endl
            << "valid syntax: kov listContigLBAs <LUN> <LBA> [<Num Sectors>]" << std::endl
            << "If <Num Sectors> is not specified, the length of the run from <LBA> will be shown"
            << std::endl;
        return -1;
    }
    CATManager::GetInstance()->ScanContigLBAs(out, lun, lba, sectors);
    out << "listContigLBAs complete" << std::endl;
    return 0;
}

int cltVerifyRedundancyCommandHandler(int argc, char**, std::ostream& out) {
    if (argc != 1) {
        out << "cltVerifyRedundancyCommand called with invalid parameters ..." << std::endl
            << "valid syntax: kov cltVerifyRedundancy" << std::endl;
        return -1;
    }
    // The results go to coutTrace; the command's own stream carries only the usage text.
    CATManager::GetInstance()->ScanCLTVerifyRedundancy(coutTrace);
    return 0;
}

int writecltCommandHandler(int argc, char** argv, std::ostream& out) {
    unsigned long lun = 0;
    unsigned long long lba = 0;
    unsigned long zone = 0;
    unsigned long cluster = 0;
    unsigned long long hash = 0;
    unsigned long long timestamp = 0;
    // Zone and cluster are limited here, the cluster to below 2^18 = 262144, while the LBA is left
    // for ClusterRangeGet to check against the array's size.
    bool const good = argc == 7 && parseLun(argv[1], lun) && parseNumber(argv[2], lba) &&
                      parseNumber(argv[3], zone, CATEntry::kZoneLimit) &&
                      parseNumber(argv[4], cluster, 1ull << 18) && parseNumber(argv[5], hash) &&
                      parseNumber(argv[6], timestamp);
    if (!good) {
        out << "writeclt called with invalid parameters ..." << std::endl
            << "valid syntax: kov writeclt <LUN> <LBA> <ZoneNumber> <ZoneOffset> <Hash> <Timestamp>"
            << std::endl;
        return -1;
    }
    // The command line gives the hash before the timestamp, but WriteCLT takes them the other way
    // round. The casts keep the low 8 bits of the timestamp and the low 16 of the hash.
    if (StatusCode const status = CATManager::GetInstance()->WriteCLT(lun, lba, zone, cluster,
                                                                      static_cast<unsigned char>(timestamp),
                                                                      static_cast<unsigned short>(hash));
        status != StatusCode::Success) {
        out << "writeclt failed: " << status << std::endl;
        return -1;
    }
    out << "writeclt complete" << std::endl;
    return 0;
}

// These objects are built during static initialization and are handed only the handlers'
// addresses. The handlers fetch the CATManager instance when they run, so registering them does
// not need it.
ConsoleCommand const csvStatsCommand("catmcsvstats", "Print CATM stats in csv format ",
                                     CATManager::csvStatsCommandHandler);
ConsoleCommand const listCLTRanges("listCLTRanges", "Command to list the CLT Ranges for each LUN",
                                   listCLTRangesCommandHandler);
ConsoleCommand const listContigLBAs("listContigLBAs",
                                    "Command to list host LBA ranges that are contiguous on disk",
                                    listContigLBAsCommandHandler);
ConsoleCommand const newVerifyRedundancy("cltVerifyRedundancy",
                                         "Command to scan the CLT and verify redundancy",
                                         cltVerifyRedundancyCommandHandler);
ConsoleCommand const writeclt("writeclt", "Command to write the CLT entry of a host LBA cluster",
                              writecltCommandHandler);

}  // namespace
