// The leak check before an exit, in the sanitizer build with leak detection asked for: a pooled
// object left behind with nothing pointing to it is reported, as is a heap block; a heap block
// whose only pointer lies in an arena record is not; the arena's pool of host requests tells how
// many it holds. Each case runs in a process of its own, its pools set up as kovd's start sets
// them up, and ends through os::exit as kovd does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "host/USBHostRequest.h"
#include "platform/Kernel.h"
#include "platform/Memory.h"
#include "platform/Process.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"

using testing::HasSubstr;
using testing::Not;

namespace {

void* volatile gArenaRecord = nullptr;

}  // namespace

// argv: box, what to leave behind ("nothing", "pooled", "request", "heap" or "arena").
KOV_TEST_HELPER(leaveBeforeExit) {
    if (argc < 2 || kernelBind(argv[0]) != OK || !SystemManager::GetInstance()->AllocateObjectPools()) {
        return 2;
    }
    std::string const what = argv[1];
    // On a thread of its own, so that no stale copy of a pointer stays on the exiting thread's
    // stack for the check to find.
    std::thread([&] {
        delete new DataStore;
        if (what == "pooled") {
            new DataStore;
        }
        if (what == "request") {
            new USBHostRequest;
        }
        if (what == "heap") {
            // Through a volatile pointer, so that no compiler elides the allocation; the pointer
            // is then dropped.
            char* volatile lost = new char[4321];
            lost[0] = 1;
            lost = nullptr;
        }
        if (what == "arena") {
            auto** record = static_cast<char**>(os::memalign32(32, 64));
            record[1] = new char[1234];
            gArenaRecord = record;
        }
    }).join();
    os::exit(kExitOrderly);
}

namespace {

class ExitLeakCheck : public kovtest::BoxTest {
  protected:
    // The helper's output, its exit status expected to be the orderly one whatever it found.
    std::string leave(char const* what, char const* options = "detect_leaks=1") {
        std::string const output = mBox + "/../leaks.out";
        ::unlink(output.c_str());
        char const* inherited = std::getenv("ASAN_OPTIONS");
        std::string const asan = inherited != nullptr ? std::string(inherited) + ":" + options : options;
        kovtest::Child child;
        EXPECT_TRUE(child.start({kovtest::selfPath(), "--kov-helper", "leaveBeforeExit", mBox, what},
                                {{"ASAN_OPTIONS", asan}}, output));
        int const status = child.wait(120);
        std::string const text = kovtest::readText(output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitOrderly) << status << "\n" << text;
        return text;
    }
};

TEST_F(ExitLeakCheck, WhatIsLeftBehindBeforeAnExitIsReported) {
#if !defined(KOV_SANITIZE)
    GTEST_SKIP() << "the leak check is in the sanitizer build only";
#endif
    std::string const clean = leave("nothing");
    EXPECT_THAT(clean, HasSubstr("kovd leak check: 0 USBHostRequest objects held at exit")) << clean;
    EXPECT_THAT(clean, HasSubstr("kovd leak check: no leaks")) << clean;

    std::string const pooled = leave("pooled");
    EXPECT_THAT(pooled, HasSubstr("ERROR: LeakSanitizer: detected memory leaks")) << pooled;
    EXPECT_THAT(pooled, HasSubstr("ObjectPool<DataStore>::operator new")) << pooled;
    EXPECT_THAT(pooled, HasSubstr("kovd leak check: leaks found")) << pooled;

    std::string const request = leave("request");
    EXPECT_THAT(request, HasSubstr("kovd leak check: 1 USBHostRequest objects held at exit")) << request;

    std::string const heap = leave("heap");
    EXPECT_THAT(heap, HasSubstr("Direct leak of 4321 byte(s) in 1 object(s)")) << heap;
    EXPECT_THAT(heap, HasSubstr("kovd leak check: leaks found")) << heap;

    std::string const arena = leave("arena");
    EXPECT_THAT(arena, HasSubstr("kovd leak check: no leaks")) << "held by an arena record\n" << arena;
}

// Unless asked for, the check does not run: the sanitizer's tests run with leak detection off.
TEST_F(ExitLeakCheck, WithoutDetectLeaksTheCheckDoesNotRun) {
    for (char const* options : {"detect_leaks=0", "detect_leaks=1:detect_leaks=0"}) {
        std::string const pooled = leave("pooled", options);
        EXPECT_THAT(pooled, Not(HasSubstr("kovd leak check"))) << options << "\n" << pooled;
        EXPECT_THAT(pooled, Not(HasSubstr("LeakSanitizer"))) << options << "\n" << pooled;
    }
}

}  // namespace
