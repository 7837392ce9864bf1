// The write journal's pack load, load after load: the write buffers' pool is made once.
#include <gtest/gtest.h>

#include "host/WJMemoryPool.h"
#include "host/WriteJournal.h"
#include "platform/Memory.h"
#include "support/J1Table.h"

namespace {

class WriteJournalLoads : public kovtest::J1TableTest {};

// Every load after the first keeps the pool a store of an earlier load may refer to, and leaves
// the heap as it found it.
TEST_F(WriteJournalLoads, LaterLoadsKeepTheOnePoolAndTakeNoHeap) {
    WriteJournal* const journal = WriteJournal::GetInstance();
    ASSERT_EQ(journal->LoadDiskPack(), StatusCode::Success);
    WJMemoryPool* const pool = journal->CurrentPool();
    ASSERT_NE(pool, nullptr);
    MEM_PART_STATS before{};
    ASSERT_EQ(memInfoGet(&before), OK);
    for (int load = 0; load < 10; ++load) {
        ASSERT_EQ(journal->LoadDiskPack(), StatusCode::Success);
    }
    MEM_PART_STATS after{};
    ASSERT_EQ(memInfoGet(&after), OK);
    EXPECT_EQ(journal->CurrentPool(), pool);
    EXPECT_EQ(after.numBlocksAlloc, before.numBlocksAlloc);
    EXPECT_EQ(after.numBytesAlloc, before.numBytesAlloc);
}

}  // namespace
