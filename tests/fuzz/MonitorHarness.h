// The host-write monitor on a small pack (support/MonitorFixture.h: LUN 0 of 1 GiB with its
// alignment table, AST, DST, bitmaps and locator table), brought up once per fuzzing process, and
// a fuzz input played on it: blocks the LUN holds at a pack load, the load, then host writes made
// through the monitor as the request handler makes them, each landing on the LUN.
//
// Input: records of a flags byte (bit 0: found on the LUN at the load rather than written by the
// host), a host LBA (4 bytes), a block count less one (1 byte, at most the harness's limit) and the
// blocks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "support/MonitorFixture.h"

namespace kovfuzz {

class MonitorHarness : public monitortest::MonitorTest {
  public:
    static constexpr unsigned kMaxRecords = 64;

    // Records of at most `maxBlocks` blocks.
    explicit MonitorHarness(unsigned maxBlocks) : mMaxBlocks(maxBlocks) {}

    void TestBody() override {}

    // The box, the store and the monitor; aborts when they cannot be brought up.
    void Start() {
        kovtest::claimTempRoot();
        SetUp();
        if (testing::Test::HasFailure()) {
            std::fprintf(stderr, "the monitor's fixture did not come up\n");
            std::abort();
        }
        csTraceAllError.SetTracing(false);  // the refusals' lines; the traced paths have their own tests
    }

    // Plays one input: the blocks found at the load put on the LUN, the load run, then the host
    // writes.
    void Play(Input& in) {
        struct Record {
            bool offline;
            uint64_t lba;
            std::vector<uint8_t> bytes;
        };
        std::vector<Record> records;
        while (!in.Empty() && records.size() < kMaxRecords) {
            bool const offline = (in.U8() & 1) != 0;
            uint64_t lba = in.U32();
            unsigned const blocks = 1 + in.U8() % mMaxBlocks;
            lba %= monitortest::kHighest + 2 - blocks;
            records.push_back({offline, lba, in.Bytes(blocks * 512)});
        }
        // The LUN given back whole (its model, alignment, AST and DST forgotten) and the blocks the
        // LUN accessor kept dropped, so that an input plays alone as it does after any other.
        monitor->ResetLunModel(0);
        monitor->UnloadDiskPack();
        for (Record& r : records) {
            if (r.offline) {
                put(r.lba, r.bytes);
            }
        }
        (void)monitor->LoadDiskPack();
        FUZZ_CHECK(!monitor->packLoadInProgress());
        Check("after the load");
        for (Record& r : records) {
            if (!r.offline) {
                hostWrite(r.lba, r.bytes);
                put(r.lba, r.bytes);
                Check("after a host write");
            }
        }
    }

    // The model is sound: aborts with what is wrong.
    void Check(char const* when) {
        std::string const fault = unsoundModel() + partitionOutsideTheLun();
        if (!fault.empty()) {
            std::fprintf(stderr, "%s: %s\n", when, fault.c_str());
            std::abort();
        }
    }

  private:
    // Where the partition manager's neutral queries answer a range past the LUN (or a non-empty one
    // for an absent partition outside an Apple map), or "".
    std::string partitionOutsideTheLun() {
        unsigned const count = pm.GetNumPartitions(0);
        PartitionScheme const scheme = pm.GetPartitionScheme(0);
        for (unsigned p = 0; p < count; ++p) {
            uint64_t const first = pm.GetFirstBlockOfPartition(0, p);
            uint64_t const blocks = pm.GetNumBlocksInPartition(0, p);
            bool const present = pm.IsPartitionPresent(0, p);
            if (first > monitortest::kHighest || blocks > monitortest::kHighest - first + 1 ||
                (!present && scheme != PartitionScheme_Apm && first + blocks != 0)) {
                return "partition " + std::to_string(p) + " answered at " + std::to_string(first) + " of " +
                       std::to_string(blocks) + " blocks";
            }
        }
        return "";
    }

    // Blocks on the LUN at a host LBA, past the monitor.
    static void put(uint64_t lba, std::vector<uint8_t>& bytes) {
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        (void)LuAccessor(0).Write(buffer, lba);
    }
    // A host write through the monitor, as the request handler makes it.
    void hostWrite(uint64_t lba, std::vector<uint8_t>& bytes) {
        DataStore data(bytes.data(), bytes.size());
        ClientRequest request;
        request.mLun = 0;
        request.mLba = lba;
        request.mLength = uint32_t(bytes.size() / 512);
        request.mFlags = ClientRequest::kValid | ClientRequest::kWrite;
        request.mDataStore = &data;
        monitor->PartitionsCheckAndAdjust(request);
    }

    unsigned mMaxBlocks;
};

}  // namespace kovfuzz
