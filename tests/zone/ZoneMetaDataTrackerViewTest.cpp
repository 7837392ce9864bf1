/*
 * Checks that a looked-up range stays locked until UnlockRange, with two tasks sharing one cache.
 * The first task writes its range and keeps it while the second asks for part of it. The second
 * lookup should finish once the first view is unlocked.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "support/MemoryZoneCache.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

TEST(ZoneMetaDataTrackerView, AViewIsLockedFromItsLookupToItsUnlock) {
    kovtest::MemoryZoneCache cache;
    IOTracker iot(IOTracker::ReadWrite);
    CacheTrackerObject* view = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(1, 10, 3, view, iot, 0), StatusCode::Success);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->mRangeBase, 10u);
    EXPECT_EQ(view->mLen, 3u);
    EXPECT_EQ(view->mWindow.GetLength(), 3u * 512);
    EXPECT_EQ(cache.WriteRange(*view, iot), StatusCode::Success);

    std::atomic<bool> looked{false};
    TASK_ID second = kovtest::spawnTask("tSecondView", [&] {
        IOTracker other(IOTracker::ReadOnly);
        CacheTrackerObject* secondView = nullptr;
        // Entry 11 lies inside the held range 10 to 12, so this call has to block.
        EXPECT_EQ(cache.LockAndLookupRange(1, 11, 1, secondView, other, 0), StatusCode::Success);
        looked = true;
        cache.UnlockRange(*secondView);
    });
    // Without this wait, looked could be false merely because the task had not run yet.
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(second) == TRUE; }));
    EXPECT_FALSE(looked) << "the second view waits for the first";
    cache.UnlockRange(*view);
    EXPECT_TRUE(kovtest::eventually([&] { return looked.load(); }));

    CacheTrackerObject* none = nullptr;
    EXPECT_EQ(cache.LockAndLookupRange(1, 0, 0, none, iot, 0), StatusCode::CACHE_InvalidLength);
    // In 64 bits, ~0ull + 2 wraps round to 1.
    EXPECT_EQ(cache.LockAndLookupRange(1, ~0ull, 2, none, iot, 0), StatusCode::CACHE_InvalidRange);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
