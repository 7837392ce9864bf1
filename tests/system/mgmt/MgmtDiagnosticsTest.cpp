// The diagnostics upload through the port: answers of as many whole blocks as the host allows, the
// crash file then the log then the start again, cancels and new transactions, the scrambling, and
// what the host gets when there is no crash file or it cannot be read.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/MgmtFixture.h"
#include "system/Diagnostics.h"

using mgmttest::Answer;
using mgmttest::code;

namespace {

constexpr uint8_t kCancel = 0x40;

std::string text(size_t n, char first) {
    std::string t(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        t[i] = char(first + i % 26);
    }
    return t;
}

std::string unscrambled(Answer const& a) {
    std::vector<uint8_t> bytes = a.data;
    scrambleDiagText(bytes.data(), bytes.size());
    return std::string(bytes.begin(), bytes.end());
}

class MgmtDiagnosticsTest : public mgmttest::MgmtTest {
  protected:
    void SetUp() override {
        MgmtTest::SetUp();
        encryptDiag(true);
        upload(0, 0, kCancel);  // idle, whatever an earlier test left
        writeCrash(text(700, 'a'));
        writeLog(text(100, 'A'));
    }
    void TearDown() override {
        upload(0, 0, kCancel);
        ::rmdir(crashPath().c_str());
        ::unlink(crashPath().c_str());
        encryptDiag(true);
        MgmtTest::TearDown();
    }

    static std::string crashPath() { return mBox + "/flash/TDCrashDiag"; }
    static void writeCrash(std::string const& t) {
        std::ofstream(crashPath(), std::ios::binary | std::ios::trunc) << t;
    }
    static void writeLog(std::string const& t) {
        std::ofstream(mBox + "/diaglog", std::ios::binary | std::ios::trunc) << t;
    }
    static Answer upload(uint8_t id, uint16_t allocation, uint8_t flags = 0) {
        return exchange(0x04, id, flags, allocation);
    }
};

TEST_F(MgmtDiagnosticsTest, EachAnswerCarriesAsManyWholeBlocksAsTheHostAllows) {
    std::string const crash = text(6000, 'a');
    writeCrash(crash);
    struct Case {
        uint16_t allocation;
        size_t bytes;
    } const cases[] = {{5120, 5120}, {5121, 5120}, {65535, 5120}, {1000, 512}, {512, 512}, {300, 0}, {0, 0}};
    uint8_t id = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.allocation);
        Answer const a = upload(id++, c.allocation);  // a new transaction starts at byte 0
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_EQ(a.residual, 0u);
        EXPECT_EQ(unscrambled(a), crash.substr(0, c.bytes));
    }
}

TEST_F(MgmtDiagnosticsTest, TheCrashFileThenTheLogThenTheStartAgain) {
    std::string const both = text(700, 'a') + text(100, 'A');
    for (int round = 0; round < 2; ++round) {
        Answer const a = upload(1, 1024);
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_EQ(a.residual, 224u) << "the short answer ends the text";
        EXPECT_EQ(unscrambled(a), both) << "round " << round;
    }
    EXPECT_EQ(ham->diagnostics()->crashFd, Diagnostics::kNotOpen) << "both files closed at the end";

    // Mid-way, a cancel or another transaction starts again from byte 0.
    EXPECT_EQ(unscrambled(upload(1, 512)), both.substr(0, 512));
    EXPECT_EQ(upload(1, 512, kCancel).code, code(StatusCode::BadCommand));
    EXPECT_EQ(ham->diagnostics()->transId, 0u);
    EXPECT_EQ(unscrambled(upload(2, 512)), both.substr(0, 512));
    EXPECT_EQ(unscrambled(upload(3, 512)), both.substr(0, 512));
    EXPECT_EQ(unscrambled(upload(3, 512)), both.substr(512, 288));

    encryptDiag(false);
    Answer const plain = upload(4, 1024);
    EXPECT_EQ(std::string(plain.data.begin(), plain.data.end()), both) << "as the files hold them";
}

TEST_F(MgmtDiagnosticsTest, WithoutACrashFileOrWhenItCannotBeReadTheHostIsTold) {
    ::unlink(crashPath().c_str());
    for (uint8_t id : {1, 1, 2}) {
        Answer const a = upload(id, 1024);
        EXPECT_EQ(a.code, code(StatusCode::BadCommand));
        EXPECT_TRUE(a.data.empty());
    }

    // A directory opens but cannot be read: the host gets a text, not an error, and the files
    // stay open for the next request.
    ASSERT_EQ(::mkdir(crashPath().c_str(), 0700), 0);
    std::string const first = "No diags available as yet or the TFFS device has problems!";
    std::string const again = "Still no diags yet!";
    for (std::string const& expected : {first, again, again}) {
        Answer const a = upload(5, 1024);
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_EQ(std::string(a.data.begin(), a.data.end()), expected) << "not scrambled";
        EXPECT_EQ(a.residual, 1024u - expected.size());
    }
    EXPECT_EQ(upload(5, 1024, kCancel).code, code(StatusCode::BadCommand));
    ::rmdir(crashPath().c_str());
    writeCrash("readable");
    EXPECT_EQ(unscrambled(upload(6, 512)), "readable" + text(100, 'A'));
    EXPECT_FALSE(ham->diagnostics()->noDiagsTold) << "a read clears it";
}

}  // namespace
