#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/BoxLayout.h"
#include "platform/ControlSocket.h"
#include "support/Helpers.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;

namespace {

class Kovd : public ::testing::Test {
  protected:
    void SetUp() override { mBox = kovtest::makeBox(2, 64ull << 20); }
    void TearDown() override { kovtest::removeBox(mBox); }

    bool answers() const {
        std::string reply;
        return controlSend(mBox, "ping", &reply) && reply == "ok";
    }
    std::string out(const char* name) const { return mBox + "/../" + name; }
    std::string bootCount() const { return readText(box::kernelFile(mBox, "boot-count")); }
    // How many times kovd began its start under kovbox run (it prints its clear-disk decision
    // first thing, before its output goes to the log device).
    size_t starts() const {
        std::string const log = readText(out("run.out"));
        size_t n = 0;
        for (size_t at = log.find("ClearDisk(final) = "); at != std::string::npos;
             at = log.find("ClearDisk(final) = ", at + 1)) {
            ++n;
        }
        return n;
    }

    std::string mBox;
};

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace

TEST_F(Kovd, TakesItsBoxAloneAndStopsInOrderOnIntAndTerm) {
    for (int sig : {SIGINT, SIGTERM}) {
        Child kovd;
        ASSERT_TRUE(kovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, out("kovd.out")));
        ASSERT_TRUE(eventually([&] { return answers(); }, 30)) << readText(out("kovd.out"));

        Child second;
        ASSERT_TRUE(second.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, out("second.out")));
        EXPECT_TRUE(exitedWith(second.wait(30), 1));
        EXPECT_NE(readText(out("second.out"))
                      .find("in use by another kovd (process " + std::to_string(kovd.pid()) + ")\n"),
                  std::string::npos)
            << readText(out("second.out"));
        EXPECT_TRUE(answers());  // the first one is untouched

        ASSERT_EQ(::access((mBox + "/debug.sock").c_str(), F_OK), 0);
        kovd.signal(sig);
        EXPECT_TRUE(exitedWith(kovd.wait(30), 0));
        EXPECT_NE(readText(out("kovd.out")).find("System shutdown, it is now safe to power off"),
                  std::string::npos);
        for (const char* socket : {"control.sock", "debug.sock"}) {
            EXPECT_NE(::access((mBox + "/" + socket).c_str(), F_OK), 0) << socket << " left behind";
        }
    }
}

TEST_F(Kovd, TheCommandLineIsTheSystemsOwn) {
    struct Case {
        const char* option;
        int status;
        const char* text;
    } cases[] = {
        {"-w", 0, "USE STANDANLONE WIPEDISK PROGRAM"},
        {"-q", 1, "usage: "},
    };
    for (const Case& c : cases) {
        Child kovd;
        std::string file = out((std::string("opt") + c.option + ".out").c_str());
        ASSERT_TRUE(kovd.start({kovtest::programPath("kovd"), c.option}, {{"KOV_BOX", mBox}}, file));
        EXPECT_TRUE(exitedWith(kovd.wait(30), c.status)) << c.option;
        EXPECT_NE(readText(file).find(c.text), std::string::npos) << readText(file);
        // The start made the sockets before it read the options; ending, it leaves none behind.
        for (const char* socket : {"control.sock", "debug.sock", "nbd.sock"}) {
            EXPECT_NE(::access((mBox + "/" + socket).c_str(), F_OK), 0) << c.option << ": " << socket;
        }
    }
    Child noBox;
    ASSERT_TRUE(
        noBox.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox + "/nosuch"}}, out("nobox.out")));
    EXPECT_TRUE(exitedWith(noBox.wait(30), 1));
}

TEST_F(Kovd, KovboxRunRestartsItAfterARebootAndTheStoredReasonReadsBack) {
    Child run;
    ASSERT_TRUE(run.start({kovtest::programPath("kovbox"), "run", mBox}, {}, out("run.out")));
    ASSERT_TRUE(eventually([&] { return answers(); }, 30)) << readText(out("run.out"));
    EXPECT_TRUE(eventually([&] { return starts() == 1; }, 30));
    // The start-up tells the boot loader it started, and stores the reason a start that never
    // completes leaves behind.
    EXPECT_TRUE(eventually([&] { return bootCount() == "0\n"; }, 30));
    ASSERT_TRUE(eventually(
        [&] { return readText(box::kernelFile(mBox, "reboot-reason")).rfind("Unexpected reboot", 0) == 0; },
        30));
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, "reboot", &reply));
    ASSERT_TRUE(eventually([&] { return starts() == 2 && answers(); }, 30)) << readText(out("run.out"));
    // The new kovd answers on control.sock before its start-up posts the reason it read back.
    // The reason stored at the first start is the one read back at the second, posted to the event
    // log (whose echo ends with the text).
    EXPECT_TRUE(eventually(
        [&] {
            std::string log = readText(out("run.out"));
            return log.find("kovd rebooted") != std::string::npos &&
                   log.find(": Unexpected reboot - possible OS crash during bootup\n") != std::string::npos;
        },
        30))
        << readText(out("run.out"));
    run.signal(SIGINT);
    EXPECT_TRUE(exitedWith(run.wait(30), 0)) << readText(out("run.out"));
}

TEST_F(Kovd, KovboxRunStopsWhenKovdEndsInOrderOrFailsToStart) {
    struct Case {
        const char* option;
        int status;
    } cases[] = {{"-w", 0}, {"-q", 1}};
    for (const Case& c : cases) {
        Child run;
        ASSERT_TRUE(
            run.start({kovtest::programPath("kovbox"), "run", mBox, "--", c.option}, {}, out("run.out")));
        EXPECT_TRUE(exitedWith(run.wait(30), c.status)) << c.option << "\n" << readText(out("run.out"));
    }
    Child notABox;
    ASSERT_TRUE(notABox.start({kovtest::programPath("kovbox"), "run", mBox + "/flash"}, {}, out("run.out")));
    EXPECT_TRUE(exitedWith(notABox.wait(30), 1));
}

TEST_F(Kovd, KovboxRunStopsAfterTooManyCrashesInAMinute) {
    Child run;
    ASSERT_TRUE(run.start({kovtest::programPath("kovbox"), "run", mBox}, {}, out("run.out")));
    for (int crash = 1; crash <= 4; ++crash) {
        ASSERT_TRUE(eventually([&] { return starts() == size_t(crash) && answers(); }, 30))
            << readText(out("run.out"));
        pid_t const kovd = kovtest::firstChildOf(run.pid());
        ASSERT_GT(kovd, 0);
        ::kill(kovd, SIGKILL);
        ASSERT_TRUE(eventually([&] { return ::kill(kovd, 0) != 0 || !answers(); }, 30));
    }
    EXPECT_TRUE(exitedWith(run.wait(30), 1));
    EXPECT_NE(readText(out("run.out")).find("crashed 4 times"), std::string::npos)
        << readText(out("run.out"));
}

TEST_F(Kovd, RunShStartsTheArrayAndStopsItCleanlyOnInt) {
    std::string fresh = mBox + "/../runbox";
    Child script;
    ASSERT_TRUE(script.start({std::string(KOV_SOURCE_DIR) + "/scripts/run.sh"},
                             {{"KOV_BOX", fresh}, {"KOV_BUILD_DIR", KOV_BIN_DIR}}, out("runsh.out")));
    ASSERT_TRUE(eventually(
        [&] {
            std::string reply;
            return controlSend(fresh, "ping", &reply) && reply == "ok";
        },
        120))
        << readText(out("runsh.out"));
    EXPECT_NE(readText(fresh + "/slot3.ident").find("serial="), std::string::npos);
    script.signal(SIGINT);
    EXPECT_TRUE(exitedWith(script.wait(60), 0)) << readText(out("runsh.out"));
}

// --help and -h print the usage on standard output and exit 0; --version prints the version; a
// word a program cannot take is named on one line of standard error with the usage hint, exit 2.
// None of them touches the box.
TEST_F(Kovd, HelpVersionAndAMistypedWordFollowTheCommandLineConventions) {
    struct Case {
        const char* program;
        std::vector<std::string> words;
        int status;
        const char* stdoutHas;  // "" for nothing printed there
        const char* stderrIs;   // the whole of standard error after the test's own words
    } const cases[] = {
        {"kovbox", {"--help"}, 0, "usage: kovbox create DIR", ""},
        {"kovbox", {"-h"}, 0, "usage: kovbox create DIR", ""},
        {"kovbox", {"--version"}, 0, "kovbox 1.", ""},
        {"kovbox",
         {"inser", "box", "2"},
         2,
         "",
         "kovbox: unknown command 'inser' (kovbox --help shows the usage)\n"},
        {"kovbox",
         {"link", "box", "sideways"},
         2,
         "",
         "kovbox: usage: kovbox link DIR up|down (kovbox --help shows the usage)\n"},
        {"kov", {"--help"}, 0, "usage: kov COMMAND", ""},
        {"kov", {"-h"}, 0, "usage: kov COMMAND", ""},
        {"kov", {"--version"}, 0, "kov 1.", ""},
        {"kov", {"--wiat"}, 2, "", "kov: unknown option '--wiat' (kov --help shows the usage)\n"},
        {"kovd", {"--help"}, 0, "usage: kovd [-c]", nullptr},
        {"kovd", {"-h"}, 0, "usage: kovd [-c]", nullptr},
        {"kovd", {"--version"}, 0, "kovd 1.", nullptr},
    };
    for (const Case& c : cases) {
        std::string line = "'" + kovtest::programPath(c.program) + "'";
        for (const std::string& w : c.words) {
            line += " '" + w + "'";
        }
        std::string const said = out("said.out"), errors = out("errors.out");
        Child child;
        ASSERT_TRUE(child.start({"/bin/sh", "-c", line + " >'" + said + "' 2>'" + errors + "'"},
                                {{"KOV_BOX", mBox}}, out("sh.out")));
        std::string const what = std::string(c.program) + " " + c.words[0];
        EXPECT_TRUE(exitedWith(child.wait(30), c.status)) << what << "\n" << readText(errors);
        std::string const text = readText(said);
        if (*c.stdoutHas == '\0') {
            EXPECT_EQ(text, "") << what;
        } else {
            EXPECT_NE(text.find(c.stdoutHas), std::string::npos) << what << "\n" << text;
        }
        if (c.stderrIs != nullptr) {  // kovd's traces announce themselves before its main runs
            EXPECT_EQ(readText(errors), c.stderrIs) << what;
        }
    }
    EXPECT_NE(::access((mBox + "/control.sock").c_str(), F_OK), 0) << "kovd --help started nothing";
}

// A kovbox run that dies leaves no kovd behind holding the box: kovd stops in order.
TEST_F(Kovd, KovdStopsInOrderWhenItsKovboxRunIsKilled) {
    Child run;
    ASSERT_TRUE(run.start({kovtest::programPath("kovbox"), "run", mBox}, {}, out("run.out")));
    ASSERT_TRUE(eventually([&] { return answers(); }, 30)) << readText(out("run.out"));
    run.signal(SIGKILL);
    run.wait(30);
    EXPECT_TRUE(eventually(
        [&] {
            return readText(out("run.out")).find("System shutdown, it is now safe to power off") !=
                       std::string::npos &&
                   ::access((mBox + "/control.sock").c_str(), F_OK) != 0;
        },
        60))
        << readText(out("run.out"));
    Child next;
    ASSERT_TRUE(next.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, out("next.out")));
    ASSERT_TRUE(eventually([&] { return answers(); }, 30)) << readText(out("next.out"));
    next.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(next.wait(30), 0));
    EXPECT_EQ(readText(out("next.out")).find("in use by another kovd"), std::string::npos);
}
