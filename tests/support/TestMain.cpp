#include <gtest/gtest.h>

#include <cstring>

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
    return result;
}
