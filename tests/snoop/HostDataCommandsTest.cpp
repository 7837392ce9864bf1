// "dumplba" and "dumpclt" with no pack loaded. What they read on a loaded pack, as the host wrote
// it over NBD, is HostDataDumpsOnKovd's.
#include <gtest/gtest.h>

#include <string>

#include "support/ConsoleLine.h"
#include "support/Helpers.h"

namespace {

using HostDataCommandsWithNoPack = kovtest::BoxTest;

TEST_F(HostDataCommandsWithNoPack, AreRefused) {
    for (char const* line : {"dumplba 0 0", "dumpclt 0 0"}) {
        int answer = 99;
        std::string const written = kovtest::runConsoleLine(line, answer);
        EXPECT_EQ(answer, -1) << line;
        EXPECT_TRUE(written.ends_with("\nNo disk pack loaded.\n")) << line << "\n" << written;
    }
}

}  // namespace
