// The box's faults of the kernel side itself, set in its state: tasks whose spawn fails and a heap
// that refuses large blocks, as tests use them to reach the system's failure paths.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"
#include "platform/Memory.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"

namespace {

class BoxFaults : public kovtest::BoxTest {
  protected:
    // Changes the state file as kovbox would, and has the kernel side read it again.
    void set(const char* key, const char* value) {
        BoxState state;
        ASSERT_TRUE(state.load(box::statePath(mBox)));
        state.set(key, value);
        ASSERT_TRUE(state.save(box::statePath(mBox)));
        ASSERT_EQ(kernelStateReload(), OK);
    }
};

int idle() {
    return 0;
}

TEST_F(BoxFaults, TheTasksNamedInTaskFailCannotBeSpawned) {
    set("task.fail", "tIdleMon,tDebug");
    for (const char* name : {"tIdleMon", "tDebug"}) {
        errno = 0;
        EXPECT_EQ(taskSpawn(name, 100, 0, 0, idle), ERROR) << name;
        EXPECT_EQ(errno, ENOMEM);
    }
    EXPECT_NE(taskSpawn("tIdle", 100, 0, 0, idle), ERROR) << "a name is matched whole";
    set("task.fail", "");
    EXPECT_NE(taskSpawn("tIdleMon", 100, 0, 0, idle), ERROR);
}

TEST_F(BoxFaults, AHeapLimitRefusesTheSystemsLargerAllocationsOnly) {
    set("memory.fail-above", "4096");
    EXPECT_EQ(os::malloc(4097), nullptr);
    EXPECT_EQ(os::memalign(32, 1 << 20), nullptr);
    EXPECT_EQ(os::memalign32(32, 8192), nullptr);
    EXPECT_EQ(os::calloc(2, 4096), nullptr);
    void* small = os::malloc(4096);
    EXPECT_NE(small, nullptr);
    os::free(small);
    set("memory.fail-above", "0");
    void* large = os::memalign(32, 1 << 20);
    EXPECT_NE(large, nullptr);
    os::free(large);
}

}  // namespace
