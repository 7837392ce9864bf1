#include "services/FlashConfigData.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Helpers.h"
#include "support/TraceText.h"

namespace {

// Runs `body` with standard output going to a pipe (so a file-size limit in force meanwhile cannot
// touch it) and answers what it printed.
std::string stdoutOf(const std::function<void()>& body) {
    std::cout.flush();
    std::fflush(stdout);
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    int saved = ::dup(1);
    ::dup2(pipeFds[1], 1);
    body();
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    return text;
}

// Runs a "flash" command line; answers its result and fills `out` with what it printed.
int flash(std::vector<std::string> words, std::string& out) {
    words.insert(words.begin(), "flash");
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    std::ostringstream os;
    int rc = 0;
    stdoutOf([&] { rc = FlashCommandHandler(static_cast<int>(argv.size()), argv.data(), os); });
    out = os.str();
    return rc;
}

class FlashConfigDataTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        store()->ResetConfigValues();
    }

    static FlashConfigData* store() { return FlashConfigData::GetInstance(); }
    std::string flashDir() const { return mBox + "/flash"; }
    std::string filePath() const { return flashDir() + "/FlashConfigData"; }

    void writeFile(const std::string& text) const {
        std::ofstream(filePath(), std::ios::binary) << text;
        store()->ResetConfigValues();
    }
    std::string fileText() const { return kovtest::readText(filePath()); }

    // The value of `key`, or `fallback` when the store answers anything but Success.
    uint32_t valueOr(char const* key, uint32_t fallback) {
        uint32_t v = fallback;
        // DiskNotPresent without the key: v keeps the fallback.
        stdoutOf([&] { (void)store()->GetValueUint32(key, v); });
        return v;
    }
};

TEST(FlashParseString, AppliesTheLineRules) {
    struct Case {
        const char* line;
        bool accepted;
        const char* name;
        const char* value;
    } cases[] = {
        {"", false, "", ""},
        {"# demomode 1", false, "", ""},
        {"    ", false, "", ""},
        {"demomode 1", true, "demomode", "1"},
        {"   demomode 1", true, "demomode", "1"},
        {"readonly", true, "readonly", ""},
        {"readonly  1", true, "readonly", " 1"},
        {"name value with blanks ", true, "name", "value with blanks "},
        {"  # not a comment", true, "#", "not a comment"},
        {"\tdemomode 1", true, "\tdemomode", "1"},
        {"nohost 1\r", true, "nohost", "1\r"},
        {"empty ", true, "empty", ""},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        std::string name = "stale";
        std::string value = "stale";
        EXPECT_EQ(ParseString(line.data(), name, value), c.accepted) << '"' << c.line << '"';
        if (c.accepted) {
            EXPECT_EQ(name, c.name) << '"' << c.line << '"';
            EXPECT_EQ(value, c.value) << '"' << c.line << '"';
        }
    }
    std::string name;
    std::string value;
    EXPECT_FALSE(ParseString(nullptr, name, value));
}

TEST(FlashParseUint32, ReadsAsThirtyTwoBitStrtoul) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"0", 0},
        {"17", 17},
        {" 1", 1},
        {"\t 42", 42},
        {"+5", 5},
        {"-1", 4294967295u},
        {"-5", 4294967291u},
        {"-4294967295", 1},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999", 4294967295u},
        {"-4294967296", 4294967295u},
        {"0x10", 0},
        {"12ab", 12},
        {"", 0},
        {"-", 0},
        {"abc", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseUint32(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST_F(FlashConfigDataTest, EveryKeyHasItsName) {
    std::vector<std::string> keys = {
        FlashConfigData::ScaleFactor,       FlashConfigData::DemoMode,         FlashConfigData::ClearDisk,
        FlashConfigData::RegionScaleFactor, FlashConfigData::AllowHostCommand, FlashConfigData::EncryptDiag,
        FlashConfigData::MaxLunSize,        FlashConfigData::NoBgThreads,      FlashConfigData::ReadOnly,
        FlashConfigData::HostReadOnly,      FlashConfigData::DisplayElm,       FlashConfigData::NoHost,
        FlashConfigData::NoZonePool,
    };
    EXPECT_EQ(keys,
              (std::vector<std::string>{"scalefactor", "demomode", "cleardisk", "regionscalefactor",
                                        "allowhostcommand", "encryptdiag", "maxlunsize", "nobgthreads",
                                        "readonly", "hreadonly", "displayelm", "nohost", "nozonepool"}));
}

TEST_F(FlashConfigDataTest, FirstEntryOfANameWinsAndASetRewritesPlainLines) {
    writeFile("# settings\n  demomode 1\n\n   \ndemomode 0\nreadonly\nhreadonly  1\nscalefactor 0x10");
    EXPECT_EQ(valueOr("demomode", 7), 1u);
    EXPECT_EQ(valueOr("readonly", 7), 0u);
    EXPECT_EQ(valueOr("hreadonly", 7), 1u);
    EXPECT_EQ(valueOr("scalefactor", 7), 0u);

    StatusCode status;
    std::string printed = stdoutOf([&] { status = store()->SetValueUint32("demomode", 0); });
    EXPECT_EQ(status, StatusCode::Success);
    EXPECT_EQ(printed, "WriteConfigData: FlashConfigData is updated.\n");
    EXPECT_EQ(fileText(), "demomode 0\ndemomode 0\nreadonly \nhreadonly  1\nscalefactor 0x10\n");
    EXPECT_FALSE(std::ifstream(filePath() + ".tmp").good());

    // The same text again writes nothing: the file is not even replaced.
    struct stat before;
    ASSERT_EQ(::stat(filePath().c_str(), &before), 0);
    printed = stdoutOf([&] { status = store()->SetValueUint32("demomode", 0); });
    EXPECT_EQ(status, StatusCode::Success);
    EXPECT_EQ(printed, "");
    struct stat after;
    ASSERT_EQ(::stat(filePath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(FlashConfigDataTest, MissingKeyLeavesTheDefault) {
    writeFile("demomode 1\n");
    uint32_t value = 1234;
    EXPECT_EQ(store()->GetValueUint32("nohost", value), StatusCode::DiskNotPresent);
    EXPECT_EQ(value, 1234u);
    EXPECT_EQ(store()->GetValueUint32("DemoMode", value), StatusCode::DiskNotPresent);
    EXPECT_EQ(value, 1234u);
}

TEST_F(FlashConfigDataTest, AllBitsSetIsStoredAsMinusOne) {
    writeFile("");
    stdoutOf([&] { EXPECT_EQ(store()->SetValueUint32("maxlunsize", 4294967295u), StatusCode::Success); });
    EXPECT_EQ(fileText(), "maxlunsize -1\n");
    store()->ResetConfigValues();
    EXPECT_EQ(valueOr("maxlunsize", 0), 4294967295u);
}

TEST_F(FlashConfigDataTest, MissingFileFailsTheFirstReadAndASetCreatesIt) {
    uint32_t value = 9;
    std::string printed =
        stdoutOf([&] { EXPECT_EQ(store()->GetValueUint32("demomode", value), StatusCode::InternalError); });
    EXPECT_EQ(printed, "Unable to open the FlashConfigFile: /VLT/FlashConfigData\n");
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(store()->GetValueUint32("demomode", value), StatusCode::DiskNotPresent);

    stdoutOf([&] { EXPECT_EQ(store()->SetValueUint32("cleardisk", 1), StatusCode::Success); });
    EXPECT_EQ(fileText(), "cleardisk 1\n");
}

TEST_F(FlashConfigDataTest, OnlyTheFirst4096BytesCount) {
    // A comment pads the file so that the limit cuts "cutvalue 123456" after "cutvalue 12".
    std::string text = "first 1\n#" + std::string(4096 - 8 - 1 - 1 - 11, 'x') + "\ncutvalue 123456\nlast 1\n";
    ASSERT_GT(text.size(), 4096u);
    writeFile(text);
    EXPECT_EQ(valueOr("first", 0), 1u);
    EXPECT_EQ(valueOr("cutvalue", 0), 12u);
    EXPECT_EQ(valueOr("last", 77), 77u);
}

TEST_F(FlashConfigDataTest, SetReadsTheFileAgainWhenItsSizeChanged) {
    writeFile("demomode 1\n");
    EXPECT_EQ(valueOr("demomode", 0), 1u);
    std::ofstream(filePath(), std::ios::binary) << "demomode 1\nnohost 1\n";  // changed behind its back
    stdoutOf([&] { EXPECT_EQ(store()->SetValueUint32("readonly", 1), StatusCode::Success); });
    EXPECT_EQ(fileText(), "demomode 1\nnohost 1\nreadonly 1\n");
}

TEST_F(FlashConfigDataTest, DisplayShowsWhatIsLoaded) {
    writeFile("demomode 1\nreadonly\n");
    valueOr("demomode", 0);
    std::ostringstream out;
    EXPECT_EQ(store()->DisplayConfigData(out), StatusCode::Success);
    EXPECT_EQ(out.str(), "Flash Configuration Values\n\ndemomode: 1\nreadonly: \n\n");
}

TEST_F(FlashConfigDataTest, DeleteRemovesTheFileAndResetsTheStore) {
    writeFile("demomode 1\n");
    EXPECT_EQ(valueOr("demomode", 0), 1u);
    EXPECT_EQ(store()->DeleteConfigFile(), StatusCode::Success);
    EXPECT_FALSE(std::ifstream(filePath()).good());
    EXPECT_EQ(valueOr("demomode", 5), 5u);
    EXPECT_EQ(store()->DeleteConfigFile(), StatusCode::Success);  // already gone

    ASSERT_EQ(::mkdir(filePath().c_str(), 0755), 0);  // something that unlink cannot remove
    std::string printed =
        stdoutOf([&] { EXPECT_EQ(store()->DeleteConfigFile(), StatusCode::InternalError); });
    EXPECT_TRUE(isTraceStamp(printed, 0)) << printed;  // on the console trace
    EXPECT_EQ(unstamped(printed), "Unexpected error code trying to unlink /VLT/FlashConfigData\n");
}

// A rewrite that fails must keep the old file, answer InternalError and leave the store as the
// flash holds it.
class FlashWriteFailureTest : public FlashConfigDataTest {
  protected:
    static constexpr const char* kOld = "demomode 1\nmaxlunsize 12\n";

    void SetUp() override {
        FlashConfigDataTest::SetUp();
        writeFile(kOld);
        EXPECT_EQ(valueOr("demomode", 0), 1u);
    }

    void expectUnchanged(StatusCode status) {
        EXPECT_EQ(status, StatusCode::InternalError);
        EXPECT_EQ(fileText(), kOld);
        EXPECT_EQ(valueOr("demomode", 7), 1u);
        EXPECT_EQ(valueOr("nohost", 7), 7u);
    }
};

TEST_F(FlashWriteFailureTest, TemporaryFileCannotBeCreated) {
    ASSERT_EQ(::mkdir((filePath() + ".tmp").c_str(), 0755), 0);
    StatusCode changed;
    StatusCode added;
    std::string printed = stdoutOf([&] {
        changed = store()->SetValueUint32("demomode", 0);
        added = store()->SetValueUint32("nohost", 1);
    });
    const std::string line = "Unable to open the FlashConfigFile for write: /VLT/FlashConfigData\n";
    EXPECT_EQ(printed, line + line);
    expectUnchanged(changed);
    expectUnchanged(added);
}

TEST_F(FlashWriteFailureTest, ReadOnlyFlashFolder) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into a read-only folder";
    }
    ASSERT_EQ(::chmod(flashDir().c_str(), 0555), 0);
    StatusCode status;
    std::string printed = stdoutOf([&] { status = store()->SetValueUint32("demomode", 0); });
    ::chmod(flashDir().c_str(), 0755);
    EXPECT_NE(printed.find("Unable to open the FlashConfigFile for write: /VLT/FlashConfigData\n"),
              std::string::npos);
    expectUnchanged(status);
}

TEST_F(FlashWriteFailureTest, FullFlashCutsTheWriteShort) {
    // A file-size limit makes the kernel accept only the first bytes of the new file, then refuse.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    StatusCode status;
    std::string printed = stdoutOf([&] {
        struct rlimit small = saved;
        small.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
        status = store()->SetValueUint32("demomode", 0);
        ::setrlimit(RLIMIT_FSIZE, &saved);
    });
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(printed, "Error writing data to FlashConfigFile: /VLT/FlashConfigData, File too large\n");
    EXPECT_FALSE(std::ifstream(filePath() + ".tmp").good());
    expectUnchanged(status);
}

TEST_F(FlashConfigDataTest, FlashCommand) {
    writeFile("demomode 1\n");
    std::string out;
    const std::string usage = "flash [dump | reset | set | get | list] <name> <val> \n\n";
    struct Case {
        std::vector<std::string> words;
        int rc;
        std::string out;
    } cases[] = {
        {{}, -1, usage},
        {{"get", "a", "b", "c"}, -1, usage},
        {{"get"}, -1, usage},
        {{"set", "demomode"}, -1, usage},
        {{"reset"}, -1, "\ncommand not understood\n"},
        {{"bogus", "x"}, -1, "\ncommand not understood\n"},
        {{"get", "demomode"}, 0, "Flash value demomode: 1\n"},
        {{"getter", "nohost"}, 0, "Flash value nohost not known\n"},
        {{"set", "nohost", "-1"}, 0, "Set Flash value nohost to -1\n"},
        {{"get", "nohost"}, 0, "Flash value nohost: 4294967295\n"},
        {{"set", "demomode", "1"}, 0, "Set Flash value demomode to 1\n"},
        {{"dump"}, 0, "Flash Configuration Values\n\ndemomode: 1\nnohost: -1\n\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flash(c.words, out), c.rc) << testing::PrintToString(c.words);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.words);
    }
    EXPECT_EQ(fileText(), "demomode 1\nnohost -1\n");

    EXPECT_EQ(flash({"list"}, out), 0);
    EXPECT_EQ(out,
              "scalefactor <val> - sets the total capacity scaling factor when used with demomode\n"
              "demomode <0|1>- system will go to demomode next boot if cleardisk button pressed\n"
              "cleardisk <0|1>- system will cleardisk on next boot\n"
              "regionscalefactor <val> - scale factor for size of regions - set in demomode\n"
              "allowhostcommand <0|1>- allow host to send debugging command over USB\n"
              "encryptdiag <0|1> - controls whether diags are encrypted or not\n"
              "maxlunsize <val> - max LUN size in TiB system will export to host\n"
              "nobgthreads <0|1> - Suspend all background threads at startup (CS, DS, LM)\n"
              "readonly <0|1> - prevent writes to disk\n"
              "hreadonly <0|1> - throw away writes from the host\n"
              "displayelm <0|1> - display ELM on diskpack load\n"
              "nohost <0|1> - don't bring up host connection\n"
              "\n");
}

TEST_F(FlashConfigDataTest, FlashSetReportsAFailedWrite) {
    writeFile("demomode 1\n");
    ASSERT_EQ(::mkdir((filePath() + ".tmp").c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(flash({"set", "demomode", "0"}, out), -1);
    EXPECT_EQ(out, "Unable to set Flash value demomode to 0: StatusCode::InternalError\n");
    EXPECT_EQ(flash({"get", "demomode"}, out), 0);
    EXPECT_EQ(out, "Flash value demomode: 1\n");
}

TEST_F(FlashConfigDataTest, FlashGetOfAnUnreadableStore) {
    std::string out;
    EXPECT_EQ(flash({"get", "demomode"}, out), 0);
    EXPECT_EQ(out, "Flash value demomode could not be read: StatusCode::InternalError\n");
}

}  // namespace
