// The host write monitor over a loaded scavenger store (support/ScavengerStoreFixture.h): LUN 0 with its
// alignment table, AST, DST, bitmaps' container, partition model and locator table as a pack load
// leaves them (the pack's highest LBA that of a 1 GiB LUN), an event log of the test's own that
// keeps its lines pending, and host writes made as the request handler makes them. Helpers build
// MBR sectors and read the model back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterScavengerTraces.h"
#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/PartitionManager.h"
#include "services/EventLog.h"
#include "snoop/AbubContainer.h"
#include "snoop/AlignmentManager.h"
#include "snoop/AllocatedSpaceTable.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "support/ScavengerStoreFixture.h"
#include "support/TraceText.h"
#include "util/DataStore.h"
#include "util/DrivePackInfo.h"

namespace monitortest {

// How many times `what` stands in `text` (the console lines a step printed).
inline size_t count(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

constexpr uint64_t kHighest = (uint64_t{1} << 21) - 1;  // a 1 GiB LUN's highest LBA

struct Entry {
    uint8_t sysId;
    uint32_t first;
    uint32_t count;
};

inline void putBe32(std::vector<uint8_t>& s, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        s[at + i] = uint8_t(value >> (24 - 8 * i));
    }
}

// An Apple map entry block: its type, the map's entry count, its first block and block count.
inline std::vector<uint8_t> apmMapEntry(char const* type, uint32_t mapEntries, uint32_t first,
                                        uint32_t count) {
    std::vector<uint8_t> block(512);
    block[0] = 'P';
    block[1] = 'M';
    putBe32(block, 4, mapEntries);
    putBe32(block, 8, first);
    putBe32(block, 12, count);
    std::memcpy(block.data() + 48, type, std::strlen(type));
    putBe32(block, 88, 0x7F);
    return block;
}

// A block 0 with an MBR signature and the entries in slots 0 to 3 (fewer leave the rest empty).
inline std::vector<uint8_t> mbrSector(std::vector<Entry> const& entries) {
    std::vector<uint8_t> sector(512);
    for (size_t s = 0; s < entries.size(); ++s) {
        size_t const at = 446 + 16 * s;
        sector[at + 4] = entries[s].sysId;
        storetest::put32(sector, at + 8, entries[s].first);
        storetest::put32(sector, at + 12, entries[s].count);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// One range of a DST or AST as "dst" and "ast" print them.
struct Range {
    uint64_t start;
    uint64_t numBlocks;
    bool operator==(Range const&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, Range const& r) {
    return out << "{" << r.start << ", " << r.numBlocks << "}";
}

// What body answers; what it printed dropped.
template <class Body>
auto quiet(Body&& body) {
    testing::internal::CaptureStdout();
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        (void)testing::internal::GetCapturedStdout();
    } else {
        auto answer = body();
        (void)testing::internal::GetCapturedStdout();
        return answer;
    }
}

class MonitorTest : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(load(), StatusCode::Success) << printed;
        quiet([] { SystemDrivePackInfo.SetMaxLBA(kHighest); });
        ASSERT_EQ(quiet([] { return AlignmentManager::GetInstance()->LoadDiskPack(); }), StatusCode::Success);
        ASSERT_EQ(quiet([this] { return ast->LoadDiskPack(); }), StatusCode::Success);
        {
            IOTracker iot(IOTracker::ReadWrite);
            dsts->LockAndAddDeallocatedSpaceTable(0, iot);
            (void)iot.commit();
        }
        // LUN 0 used by the host, its blocks 0 and 1 zeros: a load that finds nothing on it.
        ASSERT_EQ(CATManager::GetInstance()->GetCATLookupTable()->EnsureLUNsInit(0), StatusCode::Success);
        std::vector<uint8_t> zeros(1024);
        DataBuffer buffer{uint32_t(zeros.size()), zeros.data()};
        ASSERT_EQ(LuAccessor(0).Write(buffer, 0), StatusCode::Success);
        ASSERT_EQ(quiet([this] { return monitor->LoadDiskPack(); }), StatusCode::Success);
        flts.LockAndAddFlt(0);
        SystemManager::GetInstance()->setEventLogManager(&mLog);
    }
    void TearDown() override {
        SystemManager::GetInstance()->setEventLogManager(nullptr);
        flts.LockAndRemoveFlt(0);
        quiet([this] { monitor->UnloadDiskPack(); });
        quiet([] { SystemDrivePackInfo.UnsetMaxLBA(); });
        StoreTest::TearDown();
    }

    // A host write of `bytes` at lba through the monitor, as the request handler makes it; the
    // request's LBA afterwards. The verbose traces it printed are kept in `traces`.
    uint64_t write(uint64_t lba, std::vector<uint8_t> bytes, unsigned long lun = 0) {
        DataStore data(bytes.data(), bytes.size());
        ClientRequest request;
        request.mLun = uint32_t(lun);
        request.mLba = lba;
        request.mLength = uint32_t(bytes.size() / 512);
        request.mFlags = ClientRequest::kValid | ClientRequest::kWrite;
        request.mDataStore = &data;
        bool const verbose = csTraceVrblFlow.IsTracing();
        bool const medium = csTraceVrbmFlow.IsTracing();
        csTraceVrblFlow.SetTracing(true);
        csTraceVrbmFlow.SetTracing(true);
        testing::internal::CaptureStdout();
        monitor->PartitionsCheckAndAdjust(request);
        traces = unstamped(testing::internal::GetCapturedStdout());
        csTraceVrblFlow.SetTracing(verbose);
        csTraceVrbmFlow.SetTracing(medium);
        return request.mLba;
    }
    uint64_t writeMbr(std::vector<Entry> const& entries) { return write(0, mbrSector(entries)); }
    // A GPT header of no partitions written at block 1: how the host takes a LUN off the big-block
    // LUNs (the scavenger resumes with the last). A test that gives a LUN big blocks ends with it.
    void writeEmptyGpt(unsigned long lun = 0) {
        std::vector<uint8_t> entries(32 * 128);
        GptHeader const header(kHighest, entries.data(), entries.size());
        std::vector<uint8_t> block(512);
        std::memcpy(block.data(), &header, sizeof header);
        write(1, block, lun);
    }
    // A host write through the monitor whose blocks then land on the LUN (through the LUN accessor,
    // each at its internal LBA), as the host data path will place them.
    uint64_t land(uint64_t lba, std::vector<uint8_t> bytes, unsigned long lun = 0) {
        uint64_t const internal = write(lba, bytes, lun);
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        EXPECT_EQ(LuAccessor(lun).Write(buffer, lba), StatusCode::Success);
        return internal;
    }
    // The block as the LUN holds it at a host LBA (empty when it holds none).
    std::vector<uint8_t> landed(uint64_t lba, unsigned long lun = 0) {
        std::vector<uint8_t> block(512);
        DataBuffer buffer{512, block.data()};
        return LuAccessor(lun).Read(buffer, lba) == StatusCode::Success ? block : std::vector<uint8_t>();
    }

    // The LUN's DST ranges.
    std::vector<Range> dst(unsigned long lun = 0) {
        std::ostringstream out;
        out << *dsts->GetDeallocatedSpaceTable(lun);
        return rangesIn(out.str());
    }
    // Whether the LUN's AST holds a range starting at `start`, looked up as the monitor does, under
    // the table's lock for a transaction.
    bool astHolds(unsigned long long start, unsigned long lun = 0) {
        IOTracker iot(IOTracker::ReadOnly);
        ast->LockExtending(iot);
        bool const found = ast->FindRange(lun, start);
        ast->LockReleaseExtending();
        (void)iot.commit();  // journals nothing here: the commit only releases the lock
        return found;
    }
    // The FLT's records of partitions (the LUN-wide ones left out): {start, partition, role}.
    std::vector<std::vector<uint64_t>> watched(unsigned long lun = 0) {
        std::vector<std::vector<uint64_t>> found;
        flts.LockShared();
        Flt& flt = flts.GetFlt(lun);
        for (auto it = flt.Begin(); it != flt.End(); ++it) {
            if (it->partition != FltRecord::WholeLun) {
                found.push_back({it->lbaRange.start, it->partition, it->role});
            }
        }
        flts.LockRelease();
        return found;
    }
    uint64_t mapAreaBlocks(unsigned long lun = 0) {
        flts.LockShared();
        Flt& flt = flts.GetFlt(lun);
        uint64_t blocks = 0;
        for (auto it = flt.Begin(); it != flt.End(); ++it) {
            if (it->role == FltRecord::ApmOrGptRole) {
                blocks = it->lbaRange.numBlocks;
            }
        }
        flts.LockRelease();
        return blocks;
    }
    // The first DST range that overlaps a primary MBR partition the model holds (at its internal
    // address), as text; empty when there is none. Extended entries are left out: their chains are
    // not followed yet.
    std::string dstOverlappingAPartition(unsigned long lun = 0) {
        if (pm.GetPartitionScheme(lun) != PartitionScheme_Mpt) {
            return "";
        }
        for (Range const& r : dst(lun)) {
            for (unsigned s = 0; s < pm.GetNumMptPriPartitions(lun); ++s) {
                MptRecord const& record = pm.GetPriMptRecord(lun, s);
                if (!record.IsInUse() || record.IsExtended()) {
                    continue;
                }
                uint64_t const start = am->GetAdjustedLba(lun, record.GetFirstBlockOfPartition());
                if (LbaRange(start, record.GetNumBlocksInPartition())
                        .Overlaps(LbaRange(r.start, r.numBlocks))) {
                    std::ostringstream text;
                    text << "slot " << s << " at " << start << " and DST {" << r.start << ", " << r.numBlocks
                         << "}";
                    return text.str();
                }
            }
        }
        return "";
    }
    // What is wrong with LUN 0's model, or "": a DST range that is empty or past the LUN (and its
    // map area), a partition past the LUN, a DST range over a partition the model holds.
    std::string unsoundModel() {
        std::ostringstream fault;
        std::vector<Range> const space = dst();
        for (Range const& r : space) {
            if (r.numBlocks == 0 || r.start + r.numBlocks > kHighest + 1 + 64) {
                fault << "DST range " << r;
                return fault.str();
            }
        }
        for (unsigned n = 0; n < pm.GetNumPartitions(0); ++n) {
            if (!pm.IsPartitionPresent(0, n)) {
                continue;
            }
            if (pm.GetPartitionScheme(0) == PartitionScheme_Apm &&
                (pm.GetApmRecord(0, n).HasApmFormat() || pm.GetApmRecord(0, n).IsFreeSpace())) {
                continue;  // the map's own entry and free space are no partitions
            }
            uint64_t const first = pm.GetFirstBlockOfPartition(0, n);
            uint64_t const count = pm.GetNumBlocksInPartition(0, n);
            if (first + count > kHighest + 1) {
                fault << "partition " << n << " at " << first << " of " << count << " blocks";
                return fault.str();
            }
            LbaRange const live(am->GetAdjustedLba(0, first), count);
            for (Range const& r : space) {
                if (live.Overlaps(LbaRange(r.start, r.numBlocks))) {
                    fault << "partition " << n << " at " << live.start << " and DST " << r;
                    return fault.str();
                }
            }
        }
        return "";
    }
    // The event lines posted, one string.
    std::string events() {
        std::ostringstream out;
        mLog.DumpLog(out, false);
        return out.str();
    }

    // "{start, count}"-free parse of the "start numBlocks" pairs a table dump prints as hex or
    // decimal numbers; the DST prints "start 0x.. numBlocks 0x..".
    static std::vector<Range> rangesIn(std::string const& text) {
        std::vector<Range> ranges;
        std::istringstream in(text);
        std::string word;
        uint64_t start = 0;
        bool haveStart = false;
        while (in >> word) {
            if (word.rfind("0x", 0) == 0 ||
                (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0])))) {
                uint64_t const value = std::stoull(word, nullptr, 0);
                if (!haveStart) {
                    start = value;
                    haveStart = true;
                } else {
                    ranges.push_back({start, value});
                    haveStart = false;
                }
            }
        }
        return ranges;
    }

    BitmapBlockUpdatesMonitor* const monitor = BitmapBlockUpdatesMonitor::GetInstance();
    PartitionManager& pm = PartitionManager::GetInstance();
    AlignmentManager* const am = AlignmentManager::GetInstance();
    AllocatedSpaceTable* const ast = AllocatedSpaceTable::GetInstance();
    DeallocatedSpaceTableContainer* const dsts = DeallocatedSpaceTableContainer::GetInstance();
    FltContainer& flts = FltContainer::GetInstance();
    EventLogManager mLog;
    std::string traces;
};

}  // namespace monitortest
