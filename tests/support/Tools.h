// The host-side tools the tests run to make disk images (partitioning tools, mkfs): whether one is
// installed, and running a command line with the system folders on the PATH. CI installs them
// (scripts/test.sh); a test that needs a missing one skips.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kovtest {

// Whether a command is on the PATH (the system folders included).
bool HaveTool(char const* name);
// Runs a shell command line with the system folders on the PATH; its standard output and error.
// `status` receives its exit status.
std::string RunTool(std::string const& command, int* status = nullptr);

}  // namespace kovtest

// Skips the test when a tool is missing.
#define KOV_REQUIRE_TOOL(tool, package)                                                         \
    do {                                                                                        \
        if (!::kovtest::HaveTool(tool)) {                                                       \
            GTEST_SKIP() << tool << " is not installed (Debian package " package "); skipping"; \
        }                                                                                       \
    } while (0)
