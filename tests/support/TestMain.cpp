#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "support/Helpers.h"

int main(int argc, char** argv) {
    // `test_x --kov-helper NAME ARGS...` runs a helper as a separate process of a test.
    if (argc >= 3 && std::strcmp(argv[1], "--kov-helper") == 0) {
        return kovtest::runHelper(argv[2], argc - 3, argv + 3);
    }
    testing::InitGoogleTest(&argc, argv);
    // Tasks are real threads: death tests must re-execute the binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every temporary box of this run, death tests' included, goes under one folder removed at the end.
    bool owner = kovtest::claimTempRoot();
    int result = RUN_ALL_TESTS();
    if (owner) {
        kovtest::releaseTempRoot();
    }
    // The platform's tasks (the LED blinker, the scheduler, ...) run until the process ends, as
    // they do in kovd: the process ends as kovd's does, without the static destructors that
    // would take their traces away under them.
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    ::_exit(result);
}
