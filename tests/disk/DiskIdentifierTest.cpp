/*
 * Pins down how a drive's model, revision and serial text is stored, compared and printed.
 * Initialise cuts the three strings to fields of 40, 8 and 20 bytes, and comparison covers all 68
 * of them, fill included. The accessors return terminated text from buffers that objects share, so
 * a result lasts only until the same accessor is called again.
 */
#include "disk/DiskIdentifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

DiskIdentifier make(const std::string& model, const std::string& revision, const std::string& serial) {
    DiskIdentifier id;
    id.Initialise(model, revision, serial);
    return id;
}

TEST(DiskIdentifier, KeepsTheDrivesTextCutToEachField) {
    DiskIdentifier id = make(std::string(45, 'M'), "REV", "SERIAL");
    EXPECT_EQ(std::string(id.GetModelString()), std::string(40, 'M'));
    EXPECT_EQ(std::string(id.GetRevisionString()), "REV");
    EXPECT_EQ(std::string(id.GetSerialNumString()), "SERIAL");
    // Fields that fill their width have no terminator of their own.
    DiskIdentifier full = make(std::string(40, 'a'), std::string(8, 'b'), std::string(20, 'c'));
    EXPECT_EQ(std::string(full.GetRevisionString()), std::string(8, 'b'));
    EXPECT_EQ(std::string(full.GetSerialNumString()), std::string(20, 'c'));
    // Blanks the drive reports stay; the text ends at an embedded NUL.
    DiskIdentifier blanks = make("  X  ", std::string("A\0B", 3), "");
    EXPECT_EQ(std::string(blanks.GetModelString()), "  X  ");
    // The length 3 given to std::string keeps the NUL and the B in the input, so the cut happens
    // in DiskIdentifier and not in the test's literal.
    EXPECT_EQ(std::string(blanks.GetRevisionString()), "A");
}

TEST(DiskIdentifier, ComparesAllSixtyEightBytes) {
    DiskIdentifier a, b;
    a.Reset();
    b.Reset();
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a.GetModelString(), "");
    EXPECT_STREQ(a.GetSerialNumString(), "");

    EXPECT_EQ(make("M", "R", "S1"), make("M", "R", "S1"));
    EXPECT_NE(make("M", "R", "S1"), make("M", "R", "S2"));
    // Only the fill differs: a blank against a NUL.
    EXPECT_NE(make("Model", "R", "S"), make("Model ", "R", "S"));
    DiskIdentifier copy = make("M", "R", "S");
    DiskIdentifier assigned;
    assigned = copy;
    EXPECT_EQ(std::memcmp(&assigned, &copy, sizeof copy), 0);
}

TEST(DiskIdentifier, AccessorBuffersBelongToTheType) {
    DiskIdentifier a = make("first", "", ""), b = make("second", "", "");
    const char* pa = a.GetModelString();
    const char* pb = b.GetModelString();
    // Reading b overwrote the text pa points to, so pa now reads "second"; a caller that needs
    // both must copy the first before asking for the other.
    EXPECT_EQ(pa, pb);
    EXPECT_STREQ(pa, "second");
}

TEST(DiskIdentifier, PrintsSerialModelRevisionWithoutWhiteSpace) {
    struct Case {
        DiskIdentifier id;
        std::string text;
    } cases[] = {
        {make("Disk Model X", "1.0", "  WD-123 "), "WD-123 DiskModelX 1.0"},
        {make("  ", "\t", " \r\n\v\f"), "  "},
        {make(std::string(40, 'm'), std::string(8, 'r'), std::string(20, 's')),
         std::string(20, 's') + " " + std::string(40, 'm') + " " + std::string(8, 'r')},
    };
    // White space goes from inside a field as well as from its ends, but the two separating blanks
    // stay, so three blank fields print as two spaces.
    for (const Case& c : cases) {
        std::ostringstream os;
        os << c.id;
        EXPECT_EQ(os.str(), c.text);
    }
}

}  // namespace
