#include <gtest/gtest.h>

#include "zone/ZoneDataPath.h"

namespace {

using zonepath::WriteOutcome;

struct Case {
    char const* name;
    unsigned copies;
    unsigned columns;
    bool piece;
    unsigned count;  // the figure "Too many write failures (%u)" shows
    bool beyondOne;  // a mirrored or single-parity zone loses the write
    bool beyondTwo;  // a three-copy zone loses the write
};

// A piece's outcome judged against its zone's tolerance: the weights of copies, lost columns and an
// abandoned piece decide, so a lost column alone still stands on a zone that survives two losses.
TEST(ZoneWriteOutcome, JudgedAgainstTolerance) {
    Case const cases[] = {
        {"clean", 0, 0, false, 0, false, false},
        {"one copy", 1, 0, false, 1, false, false},
        {"two copies", 2, 0, false, 2, true, false},
        {"three copies", 3, 0, false, 3, true, true},
        {"lost column", 0, 1, false, 2, true, false},
        {"parity copy then lost column", 1, 1, false, 3, true, true},
        {"abandoned piece", 0, 0, true, 100, true, true},
        {"abandoned piece with a copy", 1, 0, true, 101, true, true},
    };
    for (Case const& c : cases) {
        WriteOutcome outcome;
        for (unsigned i = 0; i < c.copies; ++i) {
            outcome.copyFailed();
        }
        for (unsigned i = 0; i < c.columns; ++i) {
            outcome.columnLost();
        }
        if (c.piece) {
            outcome.pieceFailed();
        }
        EXPECT_EQ(outcome.copiesFailed(), c.copies) << c.name;
        EXPECT_EQ(outcome.columnsLost(), c.columns) << c.name;
        EXPECT_EQ(outcome.failedWhole(), c.piece) << c.name;
        EXPECT_EQ(outcome.failureCount(), c.count) << c.name;
        EXPECT_EQ(outcome.exceeds(1), c.beyondOne) << c.name;
        EXPECT_EQ(outcome.exceeds(2), c.beyondTwo) << c.name;
    }
}

}  // namespace
