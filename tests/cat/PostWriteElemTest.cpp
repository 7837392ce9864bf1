/*
 * Streams a PostWriteElem twice, once as constructed and once with two entries filled in by hand,
 * and compares the text with what its stream operator should print.
 */
#include "cat/PostWriteElem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "services/IOTracker.h"

namespace {

TEST(PostWriteElemTest, PrintsItsHeaderThenOneLinePerEntryTaken) {
    PostWriteElem unit;
    std::ostringstream empty;
    empty << unit;
    EXPECT_THAT(empty.str(), testing::MatchesRegex("PWE 0x[0-9a-f]+ numTags = 0 totalLength = 0 "
                                                   "IOT for this set = 0\n"));

    IOTracker first(IOTracker::ReadWrite);
    IOTracker newest(IOTracker::ReadWrite);
    unit.numEntries = 2;
    // Kept in sectors but printed in bytes: the entries' 8 + 16 = 24 sectors come out as 24 * 512
    // = 12288.
    unit.totalLength = 24;
    unit.setIot = &newest;
    unit.entries[0] = {3, 4096, 8, nullptr, nullptr, &first};
    unit.entries[1] = {3, 4104, 16, nullptr, nullptr, &newest};
    std::ostringstream two;
    two << unit;
    std::ostringstream expected;
    // The set's tracker ID is expected in hex and the entries' IDs in decimal.
    expected << " numTags = 2 totalLength = 12288 IOT for this set = " << std::hex << newest.getID()
             << std::dec << "\nTAG# 0 LUN = 3 LBA = 4096 length = 8 iot = " << first.getID()
             << "\nTAG# 1 LUN = 3 LBA = 4104 length = 16 iot = " << newest.getID() << "\n";
    EXPECT_NE(two.str().find(expected.str()), std::string::npos) << two.str();
}

}  // namespace
