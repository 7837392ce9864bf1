#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include "hostfs/Guid.h"
#include "support/Helpers.h"

namespace {

std::string bytesOf(Guid const& guid) {
    uint8_t bytes[16];
    std::memcpy(bytes, &guid, sizeof bytes);
    std::ostringstream out;
    for (uint8_t byte : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", byte);
        out << hex;
    }
    std::string text = out.str();
    text.pop_back();
    return text;
}

std::string textOf(Guid const& guid) {
    std::ostringstream out;
    out << guid;
    return out.str();
}

}  // namespace

TEST(Guid, TextFormHoldsTheMixedByteOrderAndPrintsBackInLowerCase) {
    struct Case {
        char const* text;
        char const* bytes;
    } const cases[] = {
        {"48465300-0000-11AA-AA11-00306543ECAC", "00 53 46 48 00 00 AA 11 AA 11 00 30 65 43 EC AC"},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "28 73 2A C1 1F F8 D2 11 BA 4B 00 A0 C9 3E C9 3B"},
        {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "A2 A0 D0 EB E5 B9 33 44 87 C0 68 B6 B7 26 99 C7"},
    };
    for (Case const& c : cases) {
        Guid const guid(c.text);
        EXPECT_EQ(bytesOf(guid), c.bytes) << c.text;
        std::string lower = c.text;
        for (char& ch : lower) {
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(textOf(guid), lower);
        EXPECT_FALSE(guid.IsNull());
    }
}

TEST(Guid, PrintingFollowsTheStreamsCaseAndRestoresItsFormat) {
    Guid const guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    std::ostringstream out;
    out << std::uppercase << std::showbase << std::oct << std::setfill('*') << guid << " " << 8;
    EXPECT_EQ(out.str(), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B 010");
    EXPECT_EQ(out.fill(), '*');

    Guid const zero("00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(zero.IsNull());
    EXPECT_EQ(textOf(zero), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, TextOfAnyOtherShapeIsTheNullValueAndNoCharacterPastItIsRead) {
    for (char const* text :
         {"", "C12A7328", "C12A7328-F81F-11D2-BA4B-00A0C93EC93", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B0",
          "C12A7328F81F-11D2-BA4B-00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93G",
          "C12A732-8F81F-11D2-BA4B-00A0C93EC93B", "+12A7328-F81F-11D2-BA4B-00A0C93EC93B",
          "C12A7328-F81F-11D2-BA4B-00A0C93EC93B "}) {
        // An exact-size heap copy, so that a read past the zero is a sanitizer report.
        size_t const size = std::strlen(text) + 1;
        std::unique_ptr<char[]> copy(new char[size]);
        std::memcpy(copy.get(), text, size);
        EXPECT_TRUE(Guid(copy.get()).IsNull()) << '"' << text << '"';
    }
    EXPECT_TRUE(Guid(nullptr).IsNull());
}

TEST(Guid, EqualityLooksAtEveryByte) {
    Guid const a("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    Guid const b("C12A7328-F81F-11D2-BA4B-00A0C93EC93C");
    EXPECT_TRUE(a == Guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"));
    EXPECT_FALSE(a == b);
}

class GuidGenerate : public kovtest::BoxTest {};

TEST_F(GuidGenerate, NewValuesCarryNoVersionBitsAndDiffer) {
    Guid first;
    Guid second;
    first.Generate();
    second.Generate();
    for (Guid const* guid : {&first, &second}) {
        uint8_t bytes[16];
        std::memcpy(bytes, guid, sizeof bytes);
        EXPECT_LT(bytes[7], 0x10);
        EXPECT_EQ(bytes[9] & 0x70, 0);
        EXPECT_FALSE(guid->IsNull());
    }
    EXPECT_FALSE(first == second);
}
