/*
 * Checks how a console line is split into words, how commands are registered and listed, and what
 * the pass-through entry prints and logs when it runs one. A ConsoleCommand enters the shared
 * registry when it is constructed and leaves it when it is destroyed, so the objects at file scope
 * are there for the whole run and local ones for their block. Most tests go through passThrough(),
 * which covers parsing, lookup, announcement, execution and error text in one call.
 */
#include "util/ConsoleCommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "services/Debug.h"
#include "services/EventLog.h"
#include "system/SystemManager.h"

using testing::HasSubstr;
using testing::Not;

namespace {

struct Split {
    bool ok;
    std::vector<std::string> words;
};

// The parser writes into a mutable line, hence the copy by value. It allocates each word with
// new[] and leaves freeing to the caller, also for a refused line, so the loop runs whatever the
// result was.
Split split(std::string line) {
    char* argv[kMaxCommandWords];
    int argc = -1;
    Split result;
    result.ok = parseCommandLine(line.data(), argc, argv);
    for (int i = 0; i < argc; ++i) {
        result.words.emplace_back(argv[i]);
        delete[] argv[i];
    }
    return result;
}

// Each word is followed by a blank, the last one too: words(2) is "w0 w1 ". The number of blanks
// therefore equals the number of words, which the split test counts on.
std::string words(int n) {
    std::string line;
    for (int i = 0; i < n; ++i) {
        line += "w" + std::to_string(i) + " ";
    }
    return line;
}

// Handlers that show which command ran and with what.
int echoHandler(int argc, char** argv, std::ostream& out) {
    // The brackets show where each word begins and ends, so a quoted pair appears as one word. The
    // command's own name is word 0.
    out << "echo";
    for (int i = 0; i < argc; ++i) {
        out << " [" << argv[i] << "]";
    }
    out << "\n";
    return 0;
}
int firstHandler(int, char**, std::ostream& out) {
    out << "first\n";
    return 0;
}
int secondHandler(int, char**, std::ostream& out) {
    out << "second\n";
    return 0;
}
// The nonzero result is what makes the pass-through add its error line.
int failingHandler(int, char**, std::ostream& out) {
    out << "failing\n";
    return -1;
}

ConsoleCommand echoCommand("zzEcho", "Echoes its words", echoHandler);
// The name begins with "event", which is enough to keep the command out of the event log.
ConsoleCommand eventLikeCommand("eventzz", "Looks like an event-log command", echoHandler);
ConsoleCommand failingCommand("zzFail", "Always fails", failingHandler);

std::string listing() {
    std::ostringstream out;
    ConsoleCommand::ListCommands(out);
    return out.str();
}

// Searching with the newline in front matches only at the start of a line, so a name inside some
// help text is not found. The result is the position of that newline.
size_t positionOf(std::string const& text, std::string const& line) {
    size_t const at = text.find("\n" + line);
    EXPECT_NE(at, std::string::npos) << line;
    return at;
}

// Runs a line through the pass-through entry, as the debug request server does.
std::string passThrough(std::string line) {
    std::ostringstream out;
    DebugClass::GetInstance()->kovPassthroughCommand(out, line.data());
    return out.str();
}

// An event log of the test's own, reached as every poster reaches it.
class WithEventLog : public testing::Test {
  protected:
    void SetUp() override { SystemManager::GetInstance()->setEventLogManager(&mLog); }
    // Takes the pointer back before mLog is destroyed with the fixture; a later post would
    // otherwise reach a dead object.
    void TearDown() override { SystemManager::GetInstance()->setEventLogManager(nullptr); }
    std::string logged() {
        std::ostringstream out;
        mLog.DumpLog(out, false);
        return out.str();
    }
    EventLogManager mLog;
};

}  // namespace

TEST(ParseCommandLine, SplitsAtBlanksAndGroupsQuotedWords) {
    // Only blanks separate words, so a tab stays inside one. Text directly before an opening quote
    // is dropped (x"y z" gives y z), a closing quote ends its word ("ab"cd gives two), and an open
    // quote is refused although its word is still stored.
    struct Case {
        std::string line;
        bool ok;
        std::vector<std::string> words;
    } const cases[] = {
        {"", true, {}},
        {"    ", true, {}},
        {"  a   b  ", true, {"a", "b"}},
        {"a\tb", true, {"a\tb"}},
        {"a \"b c\" d", true, {"a", "b c", "d"}},
        {"x\"y z\"", true, {"y z"}},
        {"\"ab\"cd", true, {"ab", "cd"}},
        {"a \"\" b", true, {"a", "", "b"}},
        {"a \"open quote", false, {"a", "open quote"}},
        {words(99), true, {}},
        {words(100), false, {}},
        {words(120), false, {}},
    };
    for (Case const& c : cases) {
        Split const s = split(c.line);
        EXPECT_EQ(s.ok, c.ok) << c.line;
        // The lines made by words() are recognised by their start; their expected words are
        // computed here, which is why the table leaves them empty.
        if (c.line.rfind("w0 ", 0) == 0) {
            // For words(120) the count is 120, capped to 100, so the last stored word is w99. For
            // words(99) it stays 99, and that line is accepted.
            size_t const n = std::min<size_t>(size_t(std::count(c.line.begin(), c.line.end(), ' ')), 100);
            ASSERT_EQ(s.words.size(), n) << "100 words are stored before the line is refused";
            EXPECT_EQ(s.words.back(), "w" + std::to_string(n - 1));
        } else {
            EXPECT_EQ(s.words, c.words) << c.line;
        }
    }
}

TEST(ConsoleCommand, HelpListsCommandsByNameIgnoringCaseWithAlignedHelp) {
    // Registered out of order, so that the sorted listing cannot come from the order of
    // construction.
    ConsoleCommand zeta("zzzeta", "z help", firstHandler);
    ConsoleCommand alpha("zzAlpha", "a help", firstHandler);
    ConsoleCommand beta("zzbeta", "b help", firstHandler);
    ConsoleCommand fourteen("zz345678901234", "fourteen", firstHandler);
    ConsoleCommand fifteen("zz3456789012345", "fifteen", firstHandler);

    std::string const text = listing();
    EXPECT_EQ(text.rfind("Commands defined:\n", 0), 0u);
    EXPECT_THAT(text, testing::EndsWith("End of Command list\n"));
    size_t const a = positionOf(text, "zzAlpha : "), b = positionOf(text, "zzbeta : "),
                 z = positionOf(text, "zzzeta : ");
    EXPECT_LT(a, b);
    EXPECT_LT(b, z);
    // Help texts start in column 19 for names of up to 14 characters.
    EXPECT_THAT(text, HasSubstr("\nzzAlpha :         a help\n"));
    // 14 characters, " :" and two blanks make 18, so the help starts in column 19. With 15
    // characters one blank gives the same column.
    EXPECT_THAT(text, HasSubstr("\nzz345678901234 :  fourteen\n"));
    EXPECT_THAT(text, HasSubstr("\nzz3456789012345 : fifteen\n"));
    EXPECT_THAT(text,
                HasSubstr("\nhelp :            Displays all commands registered with the ConsoleCommand "
                          "class along with their description\n"));

    std::ostringstream out;
    // Arrays rather than literals, because argv takes mutable char pointers. The second word shows
    // that help ignores what follows it.
    char help[] = "help", extra[] = "whatever";
    char* argv[] = {help, extra};
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(2, argv, out), 0);
    EXPECT_THAT(out.str(), HasSubstr("\nzzAlpha :         a help\n"));
}

TEST(ConsoleCommand, DuplicatesAreKeptAndTheFirstOfAnExactNameRuns) {
    std::string const before = listing();
    {
        ConsoleCommand first("zzDup", "dup", firstHandler);
        ConsoleCommand second("zzDup", "dup", secondHandler);
        ConsoleCommand otherCase("zzdup", "dup", secondHandler);
        std::string const text = listing();
        // Each of the three entries takes one line of the listing, the two of the same name
        // included.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
                  std::count(before.begin(), before.end(), '\n') + 3);
        // The first registered entry wins over a later one of the same name.
        EXPECT_THAT(passThrough("zzDup"), testing::EndsWith("first\n"));
        { ConsoleCommand third("zzDup", "dup", secondHandler); }
        EXPECT_THAT(passThrough("zzDup"), testing::EndsWith("first\n")) << "only the destroyed entry left";
    }
    EXPECT_EQ(listing(), before);
}

TEST_F(WithEventLog, AnExecutedCommandIsAnnouncedAndLogged) {
    std::string const out = passThrough("zzEcho one \"two words\"");
    EXPECT_THAT(out,
                testing::MatchesRegex("Executing command 'zzEcho' @ [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n"
                                      "echo \\[zzEcho\\] \\[one\\] \\[two words\\]\n"));
    // The log joins the words with a blank after each, so the quotes are lost and a blank stands
    // before the closing apostrophe.
    EXPECT_THAT(logged(), HasSubstr(": KOV: executing command 'zzEcho one two words '\n"));
}

TEST_F(WithEventLog, HelpAndEventCommandsAreNotLogged) {
    // Three different reasons for silence: help itself, a name beginning with "event", and a name
    // that is not registered.
    passThrough("help");
    passThrough("eventzz x");
    passThrough("zzNoSuchCommand");
    EXPECT_THAT(logged(), Not(HasSubstr("KOV: executing command")));
}

TEST(ConsoleCommand, FailuresAreReportedOnThePassThrough) {
    EXPECT_EQ(passThrough("zzNoSuchCommand a"),
              "Command 'zzNoSuchCommand' not found\nAn error occurred executing the specified command\n");
    EXPECT_EQ(passThrough("zzEcho \"open"), "An error occurred parsing the command line\n");
    EXPECT_EQ(passThrough(words(100)), "An error occurred parsing the command line\n");
    EXPECT_THAT(passThrough("zzFail"),
                testing::EndsWith("failing\nAn error occurred executing the specified command\n"));

    // The message about an empty line goes to standard output and not to the request's stream, so
    // the two are checked separately.
    testing::internal::CaptureStdout();
    std::string const out = passThrough("   ");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ConsoleCommand: Command string empty\n");
    EXPECT_EQ(out, "An error occurred executing the specified command\n");
}

TEST(ConsoleCommand, NinetyNineWordsRun) {
    // The command name and 98 words make 99, the most the parser accepts.
    std::string const out = passThrough("zzEcho " + words(98));
    EXPECT_THAT(out, HasSubstr("[w97]\n"));
}
