// The data scrubber's reports: a per-zone timing without samples, silent on reset, and an empty state.

#include <gtest/gtest.h>

#include <sstream>

#include "layout/DataScrubber.h"

// Takes the shared scrubber through one load and unload of the disk pack and checks the text it
// writes to string streams in between.
TEST(DataScrubber, ReportsAnEmptyTimingAndNoState) {
    DataScrubber* const scrubber = DataScrubber::GetInstance();
    EXPECT_EQ(scrubber->Initialize(), StatusCode::Success);
    EXPECT_EQ(scrubber->LoadDiskPack(), StatusCode::Success);
    for (bool summary : {false, true}) {
        std::ostringstream out;
        scrubber->PerfInfo(out, summary, false);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(out.str().rfind("SCRUB: per Zone timings:\n", 0), 0u) << out.str();
        EXPECT_NE(out.str().find("(no samples)"), std::string::npos) << out.str();
    }
    // One stream per call, so the reset call's silence shows and the reports on either side
    // compare whole.
    std::ostringstream before, reset, after, state;
    scrubber->PerfInfo(before, false, false);
    scrubber->PerfInfo(reset, false, true);
    scrubber->PerfInfo(after, false, false);
    EXPECT_EQ(reset.str(), "");
    EXPECT_EQ(after.str(), before.str());
    state << *scrubber;
    EXPECT_EQ(state.str(), "");
    // Reached even when a check above fails, since EXPECT carries on where ASSERT would return
    // with the shared instance still loaded.
    EXPECT_EQ(scrubber->UnloadDiskPack(), StatusCode::Success);
}
