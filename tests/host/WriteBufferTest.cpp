// The host write partition in NVRAM region 0: laid out by the process, allocated and freed by the
// driver's side of the unit, and given back through system call 0x6905 when a write's store goes.
#include "host/WriteBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "host/WJMemoryPool.h"
#include "journal/NVRam.h"
#include "platform/Clock.h"
#include "platform/SharedData.h"
#include "platform/Tasks.h"
#include "platform/TransportDriver.h"
#include "support/Helpers.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"

namespace {

// Checks the write buffer allocator by reading its bookkeeping straight out of partition memory as
// well as through its own calls. The fixture lays out a fresh partition before each test, and the
// helpers turn offsets and data addresses into the headers stored there. Tests allocate, free and
// then compare the free list with an exact list of runs, so a lost block, a missed merge or a
// wrong split shows up. Two tests put a second task to sleep on a full partition and wake it with
// a free. The last one frees through reference-counted stores and counts the driver's calls.
constexpr unsigned long kPartitionBytes = 0x900200;
// The partition is one block longer than the buffers: 0x900200 bytes is 18433 blocks of 512, of
// which the first holds the partition's own record and 18432 are left to allocate.
constexpr uint32_t kBufferBlocks = 18432;

// The address is that of the run's header, and the count includes the header's block, so a run of
// 400 blocks can hold 399 blocks of data. The defaulted comparison lets whole lists be checked
// with one EXPECT_EQ.
struct FreeRun {
    uint32_t address, blocks;
    bool operator==(FreeRun const&) const = default;
};

class WriteBufferTest : public kovtest::ProcessBoxTest {
  protected:
    void SetUp() override {
        ProcessBoxTest::SetUp();
        ASSERT_EQ(nvram::GetInstance()->Initialize(false), StatusCode::Success);  // the "NVRAM" step
        P = static_cast<uint8_t*>(nvram::GetInstance()->GetBuffer(kNvramWritePartition));
        ASSERT_NE(P, nullptr);
        // Must come before SetupBuffer, which takes no arguments and lays out the partition named
        // here.
        SetWPartitionStart(P, kPartitionBytes, 0);
        SetupBuffer();
    }

    // The allocator's addresses are 32 bits wide, so the cast keeps the whole address only while
    // the region is mapped below 4 GiB; the first test pins it at 0x20000040.
    uint32_t addressAt(size_t offset) const { return uint32_t(reinterpret_cast<uintptr_t>(P) + offset); }
    WritePartitionInfo& info() const { return *reinterpret_cast<WritePartitionInfo*>(P); }
    // Takes the address a caller gets for its data, not the header's: the header fills the block
    // just before it.
    WriteBufferHeader& headerOf(uint32_t data) const {
        return *reinterpret_cast<WriteBufferHeader*>(uintptr_t(data - kWpBlockBytes));
    }

    // The free list in order; every run's header says free with no bytes, and no two runs touch.
    std::vector<FreeRun> freeRuns() const {
        std::vector<FreeRun> runs;
        // A link of 0 ends the list, so a full partition gives an empty vector.
        for (uint32_t at = info().freeHead; at != 0;) {
            auto* h = reinterpret_cast<WriteBufferHeader*>(uintptr_t(at));
            EXPECT_EQ(h->allocated, 0u);
            EXPECT_EQ(h->bytes, 0u);
            if (!runs.empty()) {
                // Strictly greater, because a run that starts exactly where the previous one ends
                // should have been merged with it.
                EXPECT_GT(at, runs.back().address + runs.back().blocks * kWpBlockBytes) << "ordered, apart";
            }
            runs.push_back({at, h->blocks});
            at = h->nextFree;
        }
        return runs;
    }

    uint8_t* P = nullptr;
};

TEST_F(WriteBufferTest, SetupLaysOutOneFreeRunAndTellsTheDriverWhereItIs) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(P), 0x20000040u) << "offset 0x40 of region 0";
    EXPECT_EQ(info().firstBlock, addressAt(512));
    EXPECT_EQ(info().size, kPartitionBytes);
    EXPECT_EQ(info().bufferBytes, 9437184u);
    EXPECT_EQ(info().bufferBlocks, kBufferBlocks);
    EXPECT_EQ(info().blocksInUse, 0u);
    EXPECT_EQ(info().failedAllocations, 0u);
    EXPECT_EQ(freeRuns(), (std::vector<FreeRun>{{addressAt(512), kBufferBlocks}}));

    void* region = nullptr;
    // The driver's side finds the partition through this shared region, so its address and size
    // must match what the fixture set up.
    ASSERT_NE(sdOpen("/allocator", 0, 0, kAllocatorRegionBytes, 0, 0, &region), nullptr);
    auto* allocator = static_cast<AllocatorRegion*>(region);
    EXPECT_EQ(allocator->partition, addressAt(0));
    EXPECT_EQ(allocator->size, kPartitionBytes);
    EXPECT_EQ(allocator->driverBase, 0u);
}

TEST_F(WriteBufferTest, ABufferComesFromTheEndOfTheFirstFittingRun) {
    uint32_t const data = AllocateWriteBuffer(513);
    // 513 bytes round up to two data blocks, and the header makes three. Three blocks back from
    // the end at 0x900200 is 0x8FFC00 for the header, and the data starts one block later at
    // 0x8FFE00.
    EXPECT_EQ(data, addressAt(0x8FFE00));
    WriteBufferHeader const& h = headerOf(data);
    EXPECT_EQ(h.bytes, 513u);
    EXPECT_EQ(h.blocks, 3u) << "two data blocks and the header";
    EXPECT_EQ(h.allocated, 1u);
    EXPECT_EQ(h.nextFree, 0u);
    EXPECT_EQ(info().blocksInUse, 3u);
    // Taking blocks from the end leaves the run's header where it was; only its block count
    // shrinks.
    EXPECT_EQ(freeRuns(), (std::vector<FreeRun>{{addressAt(512), kBufferBlocks - 3}}));
    EXPECT_TRUE(FreeBuffer(data, 513));
}

// Each buffer takes 1024 data blocks and a header, 1025 in all. Seventeen use 17425 of the 18432
// blocks and leave 1007, too few for another.
TEST_F(WriteBufferTest, SeventeenHalfMegabyteBuffersFitAndAnEighteenthWaitsForSpace) {
    constexpr unsigned long kBytes = 512 * 1024;
    std::vector<uint32_t> buffers;
    for (int i = 0; i < 17; ++i) {
        buffers.push_back(AllocateWriteBuffer(kBytes));
        ASSERT_NE(buffers.back(), 0u) << i;
    }
    std::atomic<uint32_t> eighteenth{0};
    std::atomic<bool> returned{false};
    kovtest::spawnTask("tAlloc18", [&] {
        eighteenth = AllocateWriteBuffer(kBytes);
        returned = true;
    });
    // Waits for the recorded failure first; without it, the check below could pass merely because
    // the task had not yet run.
    ASSERT_TRUE(kovtest::eventually([&] { return info().failedAllocations >= 1; }));
    taskDelay(5);
    EXPECT_FALSE(returned) << "still waiting";
    // Both neighbours of this buffer are still allocated, so the freed run stays at exactly 1025
    // blocks. The 1007-block run ahead of it in the list is too small and is passed over.
    EXPECT_TRUE(FreeBufferAndWake(buffers[8], kBytes));
    ASSERT_TRUE(kovtest::eventually([&] { return returned.load(); }, 5));
    EXPECT_EQ(eighteenth, buffers[8]) << "the freed run is the first that fits";
    // The slot now stands for the second task's buffer, so the loop frees each of the 17 live
    // buffers once.
    buffers[8] = eighteenth;
    for (uint32_t b : buffers) {
        EXPECT_TRUE(FreeBuffer(b, kBytes));
    }
    EXPECT_EQ(freeRuns(), (std::vector<FreeRun>{{addressAt(512), kBufferBlocks}}));
    EXPECT_EQ(info().blocksInUse, 0u);
}

// Three neighbours [head][C][B][A] freed in every order come back as the one run they started as;
// each free lowers the blocks in use by that buffer's own blocks.
TEST_F(WriteBufferTest, FreeingMergesWithEveryFreeNeighbour) {
    // Starts sorted, which next_permutation needs in order to go through all six orders before it
    // returns false.
    std::vector<int> order{0, 1, 2};
    do {
        // Lays the partition out afresh, so a failure in one order does not carry over into the
        // next.
        SetupBuffer();
        // With headers these take 9, 3 and 138 blocks. A is allocated first and so lies at the
        // very end, with B and then C below it.
        unsigned long const bytes[3] = {4096, 1000, 70000};  // A, B, C
        uint32_t data[3];
        for (int i = 0; i < 3; ++i) {
            data[i] = AllocateWriteBuffer(bytes[i]);
        }
        uint32_t inUse = info().blocksInUse;
        for (int i : order) {
            // Read before the free, since the header describes this buffer only while it is
            // allocated.
            uint32_t const own = headerOf(data[i]).blocks;
            ASSERT_TRUE(FreeBuffer(data[i], bytes[i]));
            EXPECT_EQ(info().blocksInUse, inUse - own);
            inUse -= own;
            // Called for the checks inside it: the list must be ordered and fully merged after
            // each step, not just at the end.
            freeRuns();
        }
        EXPECT_EQ(freeRuns(), (std::vector<FreeRun>{{addressAt(512), kBufferBlocks}}))
            << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(WriteBufferTest, AFreeThatNamesNoAllocatedBufferPrintsTheErrorAndChangesNothing) {
    uint32_t const data = AllocateWriteBuffer(4096);
    uint32_t const freed = AllocateWriteBuffer(512);
    ASSERT_TRUE(FreeBuffer(freed, 512));
    // Covers the partition's record and the header of the first free run, so a changed counter,
    // list head or run length would show.
    std::vector<uint8_t> before(P, P + 2 * kWpBlockBytes);
    WriteBufferHeader const header = headerOf(data);
    struct Case {
        unsigned long address, bytes;
    };
    // In turn: a wrong byte count, though 4095 rounds up to the same 8 blocks as 4096; a buffer
    // already freed; an address off the block grid; the partition's own record; a header just past
    // the partition's end; and an address far outside it.
    for (Case c : {Case{data, 4095}, Case{freed, 512}, Case{data + 8, 4096}, Case{addressAt(0), 4096},
                   Case{addressAt(kPartitionBytes + 512), 4096}, Case{0x7FFFF000, 4096}}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(FreeBuffer(c.address, c.bytes)) << std::hex << c.address;
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("WriteBuffer::FreeBuffer() - Error Freeing buffer\n----Ptr: 0x"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("SharedStart 0x"), std::string::npos) << out;
    }
    EXPECT_EQ(std::vector<uint8_t>(P, P + 2 * kWpBlockBytes), before);
    EXPECT_EQ(std::memcmp(&headerOf(data), &header, sizeof header), 0);
    // The refused calls must leave the real buffer usable, so the correct address and size still
    // free it.
    EXPECT_TRUE(FreeBuffer(data, 4096));
    EXPECT_EQ(freeRuns().size(), 1u);
}

TEST_F(WriteBufferTest, CapacityQueriesCountRunsByTheBlocksABufferNeeds) {
    // Free runs of 130, 200 and 400 blocks, the last of them the head's remainder; a 64 KiB buffer
    // needs 129.
    uint32_t const tail = AllocateWriteBuffer(512 * 199);  // 200 blocks at the end
    // Never freed here: it keeps the runs on either side of it apart, which would otherwise merge
    // into one.
    uint32_t const middle = AllocateWriteBuffer(512 * 99);
    uint32_t const low = AllocateWriteBuffer(512 * 129);  // 130 blocks
    // Sized to leave 400 blocks at the head: 17601 data blocks and a header make 17602, and with
    // 200, 100 and 130 that is 18032 of 18432.
    uint32_t const rest = AllocateWriteBuffer(512 * (kBufferBlocks - 200 - 100 - 130 - 400 - 1));
    ASSERT_TRUE(tail && middle && low && rest);
    ASSERT_TRUE(FreeBuffer(tail, 512 * 199));
    ASSERT_TRUE(FreeBuffer(low, 512 * 129));
    ASSERT_EQ(freeRuns(), (std::vector<FreeRun>{{addressAt(512), 400}, {low - 512, 130}, {tail - 512, 200}}));

    EXPECT_TRUE(canAllocate(3, 0x10000)) << "400 counts twice, 130 once, 200 once";
    EXPECT_TRUE(canAllocate(4, 0x10000));
    EXPECT_FALSE(canAllocate(5, 0x10000));
    EXPECT_FALSE(canAllocate(1, 512 * 399)) << "a run of exactly the blocks needed does not count";
    EXPECT_EQ(LargestFreeBuffer(), 399u * 512);
    // The total counts whole runs, headers included (400 + 130 + 200), whereas the largest buffer
    // above leaves out its header block.
    EXPECT_EQ(TotalFreeBufferBytes(), 730u * 512);
    uint32_t sizes[4];
    // Fills as many entries as asked for, largest first and without header blocks, and puts 0
    // where there are no more runs.
    Largest2Buffers(sizes, 4);
    EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + 4),
              (std::vector<uint32_t>{399 * 512, 199 * 512, 129 * 512, 0}));
    uint32_t total, runs, largest;
    WriteJournalFreeBufferInfo(&total, &runs, &largest);
    EXPECT_EQ(total, 730u * 512);
    EXPECT_EQ(runs, 3u);
    // Here the largest run is reported with its header block, so it is one block more than
    // LargestFreeBuffer gives.
    EXPECT_EQ(largest, 400u * 512);
    EXPECT_TRUE(WaitForWriteBufferSpace()) << "two 64 KiB buffers fit: no wait";
}

TEST_F(WriteBufferTest, AWaitForSpaceEndsWhenTheSecondBufferFits) {
    timeScaleSet(20);
    // The 200 blocks left hold one 64 KiB buffer of 129 blocks but not two, so the wait has a
    // reason to start.
    uint32_t const big = AllocateWriteBuffer(512 * (kBufferBlocks - 200 - 1));  // 200 blocks left
    ASSERT_NE(big, 0u);
    // The counter may already hold earlier waits, so the test looks for one more rather than for a
    // fixed value.
    uint32_t const delayedOnce = numWaitTimes[1];
    std::atomic<bool> done{false};
    kovtest::spawnTask("tWaitSpace", [&] {
        WaitForWriteBufferSpace();
        done = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return numWaitTimes[1] == delayedOnce + 1; }));
    taskDelay(2);
    EXPECT_FALSE(done);
    uint64_t const start = tick64Get();
    EXPECT_TRUE(FreeBufferAndWake(big, 512 * (kBufferBlocks - 200 - 1)));
    ASSERT_TRUE(kovtest::eventually([&] { return done.load(); }));
    EXPECT_LT(tick64Get() - start, uint64_t(7 * sysClkRateGet())) << "before the 7-second deadline";
}

// Every store over a write buffer gives its buffer back once, when its last reference goes, however
// its references were shared.
TEST_F(WriteBufferTest, StoresGiveTheirBuffersBackOnceThroughTheSystemCall) {
    WJMemoryPool pool(P, kPartitionBytes, 0);
    // Lays the partition out again after the pool is made over it, so the buffers below come from
    // one full run.
    SetupBuffer();
    constexpr int kStores = 6;
    std::vector<DataStore*> stores;
    for (int i = 0; i < kStores; ++i) {
        unsigned long const bytes = 512ul * (i + 1);
        uint32_t const data = AllocateWriteBuffer(bytes);
        ASSERT_NE(data, 0u);
        stores.push_back(pool.CreateStore(reinterpret_cast<unsigned char*>(uintptr_t(data)), bytes));
    }
    // The driver's counters run on across tests, so the checks below compare differences.
    TransportDriverState const before = transportDriverState();
    {
        // Keeps the first store's buffer in use after the store's own reference is dropped, until
        // the window goes at the end of this scope.
        DataWindow window(*stores[0], 0, 512);  // a pane's reference
        stores[1]->IncRef();                    // a second holder
        stores[1]->DecRef();
        DataStore shared;
        // Shares the block rather than the store, so the third buffer must outlive the store that
        // brought it in.
        shared.add(stores[2]->mStore.front());  // a second handle on the block
        for (DataStore* store : stores) {
            // Drops the reference the test got from CreateStore. Four of the six buffers go back
            // here, among them that of the second store, whose extra reference was already
            // dropped.
            store->DecRef();
        }
        EXPECT_EQ(transportDriverState().calls[5] - before.calls[5], uint64_t(kStores - 2))
            << "the window's and the shared block's buffers are still held";
    }
    TransportDriverState const after = transportDriverState();
    // The end of the scope released the window and the shared handle, which brings the count from
    // four to six. A higher count would mean a buffer given back twice.
    EXPECT_EQ(after.calls[5] - before.calls[5], uint64_t(kStores));
    EXPECT_EQ(after.buffersReturned - before.buffersReturned, uint64_t(kStores));
    EXPECT_EQ(after.bufferReturnErrors, before.bufferReturnErrors);
    EXPECT_EQ(freeRuns(), (std::vector<FreeRun>{{addressAt(512), kBufferBlocks}}));
    EXPECT_EQ(info().blocksInUse, 0u);
}

}  // namespace
