#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "platform/BoxLayout.h"
#include "platform/ControlSocket.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"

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
    // kovd's whole output under kovbox run, and kovbox's own lines among it.
    std::string runLog() const { return readText(mBox + "/kovd.log"); }
    // How many times kovd began its start under kovbox run (it prints its clear-disk decision
    // first thing, before its output goes to the log device).
    size_t starts() const {
        std::string const log = runLog();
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

// A stop sent the moment the box's control socket is there, before the start can stop in order,
// waits for it: kovd stops in order instead of exiting beside a start that goes on.
TEST_F(Kovd, AStopSignalAsSoonAsTheBoxAnswersStillStopsInOrder) {
    for (int round = 0; round < 5; ++round) {
        Child kovd;
        ASSERT_TRUE(kovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, out("kovd.out")));
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::access((mBox + "/control.sock").c_str(), F_OK) != 0 &&
               std::chrono::steady_clock::now() < until) {
        }
        kovd.signal(SIGTERM);
        EXPECT_TRUE(exitedWith(kovd.wait(60), 0)) << round;
        EXPECT_NE(readText(out("kovd.out")).find("System shutdown, it is now safe to power off"),
                  std::string::npos)
            << round << "\n"
            << readText(out("kovd.out"));
        EXPECT_NE(::access((mBox + "/control.sock").c_str(), F_OK), 0) << round;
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
    ASSERT_TRUE(eventually([&] { return answers(); }, 30)) << runLog();
    EXPECT_TRUE(eventually([&] { return starts() == 1; }, 30));
    // The start-up tells the boot loader it started, and stores the reason a start that never
    // completes leaves behind.
    EXPECT_TRUE(eventually([&] { return bootCount() == "0\n"; }, 30));
    ASSERT_TRUE(eventually(
        [&] { return readText(box::kernelFile(mBox, "reboot-reason")).rfind("Unexpected reboot", 0) == 0; },
        30));
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, "reboot", &reply));
    ASSERT_TRUE(eventually([&] { return starts() == 2 && answers(); }, 30)) << runLog();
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
    // The terminal shows the reason alone; the traces that came before it are in the log.
    struct Case {
        const char* option;
        int status;
        std::vector<std::string> terminal;  // how each line begins
    } const cases[] = {{"-w", 0, {"USE STANDANLONE WIPEDISK PROGRAM"}},
                       {"-q", 1, {"usage: ", "kovbox: kovd stopped with status 1"}}};
    for (const Case& c : cases) {
        ::unlink(out("run.out").c_str());
        ::unlink((mBox + "/kovd.log").c_str());
        Child run;
        ASSERT_TRUE(
            run.start({kovtest::programPath("kovbox"), "run", mBox, "--", c.option}, {}, out("run.out")));
        EXPECT_TRUE(exitedWith(run.wait(30), c.status)) << c.option << "\n" << readText(out("run.out"));
        std::string const shown = readText(out("run.out"));
        std::string const log = runLog();
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), ptrdiff_t(c.terminal.size())) << shown;
        size_t at = 0;
        for (std::string const& line : c.terminal) {
            EXPECT_EQ(shown.rfind(line, at), at) << c.option << ": " << shown;
            std::string const whole = shown.substr(at, shown.find('\n', at) + 1 - at);
            EXPECT_NE(log.find(whole), std::string::npos) << whole << log;
            at += whole.size();
        }
        EXPECT_NE(log.find("Trace created enabled"), std::string::npos) << c.option;
    }
    Child notABox;
    ASSERT_TRUE(notABox.start({kovtest::programPath("kovbox"), "run", mBox + "/flash"}, {}, out("run.out")));
    EXPECT_TRUE(exitedWith(notABox.wait(30), 1));
}

TEST_F(Kovd, KovboxRunStopsAfterTooManyCrashesInAMinute) {
    Child run;
    ASSERT_TRUE(run.start({kovtest::programPath("kovbox"), "run", mBox}, {}, out("run.out")));
    for (int crash = 1; crash <= 4; ++crash) {
        ASSERT_TRUE(eventually([&] { return starts() == size_t(crash) && answers(); }, 30)) << runLog();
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
// word a program cannot take is named on one line of standard error with the usage hint, exit 2
// (words missing: the usage alone).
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
         "kovbox: unexpected 'sideways'; usage: kovbox link DIR up|down (kovbox --help shows the usage)\n"},
        {"kovbox",
         {"status", mBox, "--jsn"},
         2,
         "",
         "kovbox: unexpected '--jsn'; usage: kovbox status DIR [--json] (kovbox --help shows the usage)\n"},
        {"kovbox",
         {"remove", mBox, "1", "2"},
         2,
         "",
         "kovbox: unexpected '2'; usage: kovbox remove DIR SLOT (kovbox --help shows the usage)\n"},
        {"kovbox",
         {"temp", mBox, "1", "400"},
         2,
         "",
         "kovbox: unexpected '400'; usage: kovbox temp DIR SLOT CELSIUS (a slot is 0 to 3, 0 to 255 degrees) "
         "| "
         "kovbox temp DIR alarm (kovbox --help shows the usage)\n"},
        {"kovbox",
         {"link", "box"},
         2,
         "",
         "kovbox: usage: kovbox link DIR up|down (kovbox --help shows the usage)\n"},
        {"kov", {"--help"}, 0, "usage: kov COMMAND", ""},
        {"kov", {"-h"}, 0, "usage: kov COMMAND", ""},
        {"kov", {"--version"}, 0, "kov 1.", ""},
        {"kov", {"--wiat"}, 2, "", "kov: unknown option '--wiat' (kov --help shows the usage)\n"},
        {"kov",
         {"--wait", "5", "6"},
         2,
         "",
         "kov: --wait takes one number of seconds, not also '6' (kov --help shows the usage)\n"},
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
        std::string const& what = line;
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
    ASSERT_TRUE(eventually([&] { return answers(); }, 30)) << runLog();
    run.signal(SIGKILL);
    run.wait(30);
    // Its output still reaches the box's log, to the end.
    EXPECT_TRUE(eventually(
        [&] {
            return runLog().find("System shutdown, it is now safe to power off") != std::string::npos &&
                   ::access((mBox + "/control.sock").c_str(), F_OK) != 0;
        },
        60))
        << runLog();
    Child next;
    ASSERT_TRUE(next.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, out("next.out")));
    ASSERT_TRUE(eventually([&] { return answers(); }, 30)) << readText(out("next.out"));
    next.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(next.wait(30), 0));
    EXPECT_EQ(readText(out("next.out")).find("in use by another kovd"), std::string::npos);
}

namespace {

// kovbox run on a box whose four disks hold a pack, so that the host is let in.
class KovboxRun : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, 16ull << 30);
        kovtest::useSmallRegions(mBox);   // a disk's zones relaid out copy little
        kovtest::useTimeScale(mBox, 20);  // the start and the stop wait out intervals of their own
    }
    void TearDown() override { kovtest::removeBox(mBox); }

    std::string terminal() const { return readText(mBox + "/../run.out"); }
    std::string runLog() const { return readText(mBox + "/kovd.log"); }
    void startRun(Child& run, std::vector<std::string> const& options,
                  std::map<std::string, std::string> const& env = {}) {
        ::unlink((mBox + "/../run.out").c_str());
        std::vector<std::string> argv{kovtest::programPath("kovbox"), "run", mBox};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(run.start(argv, env, mBox + "/../run.out"));
    }

    std::string mBox;
};

size_t count(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

// "kovd: ready" comes once per start, once the console answers too, and not again while the host
// gate closes and opens in the stop; "kovd: stopping" once, as the stop begins, before anything
// the stop prints. The terminal shows everything only when asked to; the log always holds it.
TEST_F(KovboxRun, ReadyOnceWhenTheConsoleAnswersAndStoppingFirstAtTheStop) {
    struct Case {
        const char* how;
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
        bool verbose;
        const char* firstStopLine;  // the first line the stop itself prints after "kovd: stopping"
    } const cases[] = {
        {"INT", {}, {}, false, "CRO ObjectPool"},
        {"TERM", {"--verbose"}, {}, true, "CRO ObjectPool"},
        {"exit confirm", {}, {{"KOV_VERBOSE", "1"}}, true, "Calling shutdown"},
    };
    std::string const ready = "kovd: ready, lun0 on " + mBox + "/nbd.sock\n";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.how);
        ::unlink((mBox + "/kovd.log").c_str());
        Child run;
        ASSERT_NO_FATAL_FAILURE(startRun(run, c.options, c.env));
        ASSERT_TRUE(eventually([&] { return terminal().find(ready) != std::string::npos; }, 120)) << runLog();
        EXPECT_EQ(kovtest::runProgram("kov", {"help"}, {{"KOV_BOX", mBox}}), 0)
            << "the console answers at once";
        if (std::string(c.how) == "exit confirm") {
            kovtest::runProgram("kov", {"exit", "confirm"},
                                {{"KOV_BOX", mBox}});  // the stop may cut its answer
        } else {
            run.signal(std::string(c.how) == "INT" ? SIGINT : SIGTERM);
        }
        EXPECT_TRUE(exitedWith(run.wait(120), 0)) << runLog();
        std::string const log = runLog();
        std::string const shown = terminal();
        for (std::string const& text : {log, shown}) {
            EXPECT_EQ(count(text, "kovd: ready"), 1u) << text;
            EXPECT_EQ(count(text, "kovd: stopping\n"), 1u) << text;
        }
        size_t const stopping = log.find("kovd: stopping\n");
        EXPECT_LT(log.find(ready), stopping);
        EXPECT_LT(stopping, log.find(c.firstStopLine)) << log;
        EXPECT_LT(stopping, log.find("System shutdown, it is now safe to power off")) << log;
        EXPECT_EQ(shown.find("Trace created enabled") != std::string::npos, c.verbose) << shown;
        if (!c.verbose) {
            EXPECT_EQ(shown, ready + "kovd: stopping\n");
        }
    }
}

// Without --verbose the terminal shows the events of a disk's pull and return (and the reason the
// last run ended, at the next start), one line each as the console printed it; the log has them
// among everything else.
TEST_F(KovboxRun, TheTerminalShowsTheArraysEventsAndTheLogEverything) {
    Child run;
    ASSERT_NO_FATAL_FAILURE(startRun(run, {}));
    ASSERT_TRUE(eventually([&] { return terminal().find("kovd: ready") != std::string::npos; }, 120))
        << runLog();
    // A host's connections are the log's only: a busy host would fill the terminal.
    {
        kovtest::NbdClient client;
        ASSERT_TRUE(client.open(mBox, "lun0"));
        std::vector<uint8_t> back;
        EXPECT_EQ(client.call(kovtest::nbd::kCmdRead, 0, 4096, &back), 0u);
    }
    ASSERT_TRUE(eventually([&] { return runLog().find("kovd: NBD client 1 closed: ") != std::string::npos; }))
        << runLog();
    ASSERT_EQ(kovtest::runProgram("kovbox", {"remove", mBox, "3"}), 0);
    // Each rebuild's end, and the capacity posted after it.
    ASSERT_TRUE(eventually([&] { return count(terminal(), "Capacity: Free=") == 2; }, 120)) << runLog();
    ASSERT_EQ(kovtest::runProgram("kovbox", {"insert", mBox, "3"}), 0);
    ASSERT_TRUE(eventually([&] { return count(terminal(), "Capacity: Free=") == 4; }, 120)) << runLog();
    pid_t const kovd = kovtest::firstChildOf(run.pid());
    ASSERT_GT(kovd, 0);
    ::kill(kovd, SIGKILL);
    ASSERT_TRUE(eventually([&] { return count(terminal(), "kovd: ready") == 2; }, 120)) << runLog();
    run.signal(SIGINT);
    EXPECT_TRUE(exitedWith(run.wait(120), 0)) << runLog();

    std::string const shown = terminal();
    std::string const log = runLog();
    // In this order, each line on the terminal as it stands in the log.
    std::vector<std::string> const expected = {
        "kovd: ready, lun0 on " + mBox + "/nbd.sock",
        ": SM: remove physical disk 3 (logical disk 0)",
        ": Capacity: Free=",
        ": LM: rebuild initiated as logical disk 0 removed",
        ": LM: rebuild completed in ",
        ": Capacity: Free=",
        ": SM: add physical disk 3 (logical disk ",
        ": Capacity: Free=",
        ": LM: rebuild initiated as logical disk ",
        ": LM: rebuild completed in ",
        ": Capacity: Free=",
        "kovbox: kovd was killed by signal 9",
        "kovbox: starting kovd again",
        ": Unexpected reboot - possible OS crash ",
        "kovd: ready, lun0 on " + mBox + "/nbd.sock",
        "kovd: stopping",
    };
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = shown.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(shown.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), expected.size()) << shown;
    size_t inLog = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << i << ": " << lines[i];
        inLog = log.find(lines[i] + "\n", inLog);
        EXPECT_NE(inLog, std::string::npos) << "not in the log in its order: " << lines[i];
    }
    for (char const* console :
         {"Trace created enabled", "kovd: NBD client 1 uses lun0",
          "DPM::hotPlug: SlotNumber = 3, op = REMOVE", "System shutdown, it is now safe to power off"}) {
        EXPECT_NE(log.find(console), std::string::npos) << console;
        EXPECT_EQ(shown.find(console), std::string::npos) << console;
    }
}
