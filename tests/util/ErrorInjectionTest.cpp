/*
 * Exercises named error points that a console command switches on and that code consults by
 * number, to learn whether it should fail now. The fixture's owner declares its points first; the
 * helpers then feed it console lines and record which of a run of consultations fire. A point's
 * mode, calls counter and firing limit persist in the owner between helper calls, so the order of
 * the steps within a test matters. API points answer with a status code, while I/O points mark the
 * transaction passed to them. The later tests cover the registry that finds an owner by module
 * name, and the fatal checks on point numbers and names.
 */
#include "util/ErrorInjection/ErrorInjection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "services/IOTracker.h"
#include "support/RunCommand.h"

using testing::HasSubstr;

namespace {

// A console line's words as argc/argv.
class Words {
  public:
    explicit Words(std::string const& line) {
        std::istringstream in(line);
        for (std::string w; in >> w;) {
            mText.push_back(w);
        }
        // Pointers are taken in a second loop, once mText has stopped growing. A later push_back
        // could move the strings and leave the pointers dangling.
        for (std::string& w : mText) {
            mArgv.push_back(w.data());
        }
        // The closing null follows the argv convention and is not counted by argc().
        mArgv.push_back(nullptr);
    }
    int argc() const { return int(mText.size()); }
    char** argv() { return mArgv.data(); }

  private:
    std::vector<std::string> mText;
    // Points into mText, so the arguments live only as long as this object.
    std::vector<char*> mArgv;
};

// An owner with two API points and one I/O point.
class Owner : public testing::Test {
  protected:
    // API and I/O points are numbered separately, each from 0 in the order of declaration, which
    // is why op.DNP and write.PH are both number 0.
    Owner() {
        mInjection.declareAPIInjectionPoint("op.DNP", 0, "operation fails");
        mInjection.declareAPIInjectionPoint("op.Region", 1, "region operation fails");
        mInjection.declareIOInjectionPoint("write.PH", 0, "primary header write fails");
    }
    // Runs an "apiError" (or "ioError") sub-command on this owner; answers what it printed.
    std::string control(bool apiPoints, std::string const& line, StatusCode* result) {
        Words words(line);
        std::ostringstream out;
        StatusCode const code =
            apiPoints ? mInjection.enableAPIInjectionPoint("rm", words.argc(), words.argv(), out)
                      : mInjection.enableIOInjectionPoint("rm", words.argc(), words.argv(), out);
        // A null result means the caller cares only about the printed text.
        if (result != nullptr) {
            *result = code;
        }
        return out.str();
    }
    std::string api(std::string const& line, StatusCode* result = nullptr) {
        return control(true, line, result);
    }
    std::string io(std::string const& line, StatusCode* result = nullptr) {
        return control(false, line, result);
    }
    // The consultations (1-based) of `n` at which API point `num` fired.
    std::vector<int> apiFirings(unsigned long num, int n) {
        std::vector<int> fired;
        for (int i = 1; i <= n; ++i) {
            // Starts as true so that a consultation that does not fire must clear it. Otherwise it
            // would be recorded as a firing.
            bool fire = true;
            StatusCode const code = mInjection.apiErrorInject(num, StatusCode::DiskNotPresent, fire);
            if (fire) {
                EXPECT_EQ(code, StatusCode::DiskNotPresent);
                // The number recorded counts from the start of this helper call. The point's own
                // counter may already stand higher from earlier calls.
                fired.push_back(i);
            }
        }
        return fired;
    }
    std::vector<int> ioFirings(int n) {
        std::vector<int> fired;
        for (int i = 1; i <= n; ++i) {
            // A new transaction for each consultation, so an error marked in one round cannot be
            // seen again in the next.
            IOTracker transaction(IOTracker::ReadWrite);
            mInjection.ioErrorInject(0, transaction);
            if (transaction.hasIoError()) {
                fired.push_back(i);
            }
        }
        return fired;
    }

    ErrorInjection mInjection;
};

using Fired = std::vector<int>;

}  // namespace

// Nine consultations tell the modes apart: each 3 fires on every third, until 2 on the first two,
// and after 2 on every second one. A count of 0 acts like no count, so each 0 fires on all nine.
TEST_F(Owner, ApiPointsFireByTheirMode) {
    struct Case {
        char const* enable;
        Fired fired;
    } const cases[] = {
        {"enable op.DNP", {1, 2, 3, 4, 5, 6, 7, 8, 9}},  // no mode: every consultation
        {"enable op.DNP each", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"enable op.DNP each 3", {3, 6, 9}},
        {"enable op.DNP each 0", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"enable op.DNP until 2", {1, 2}},
        {"enable op.DNP after 2", {2, 4, 6, 8}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(api(c.enable), "Enabling rm API injection point op.DNP!\n") << c.enable;
        EXPECT_EQ(apiFirings(0, 9), c.fired) << c.enable;
        api("disable op.DNP");
        apiFirings(0, 3);  // the calls counter only moves while the point is enabled
    }
}

TEST_F(Owner, ADisabledApiPointAnswersSuccessWhateverTheCode) {
    // Starts as true to prove that a disabled point clears the flag.
    bool fire = true;
    EXPECT_EQ(mInjection.apiErrorInject(0, StatusCode::MediaError, fire), StatusCode::Success);
    EXPECT_FALSE(fire);
    StatusCode result = StatusCode::Success;
    // A false answer means carry on, and result keeps the value it had.
    EXPECT_FALSE(mInjection.injectReturn(0, StatusCode::MediaError, result));
    EXPECT_EQ(result, StatusCode::Success);
}

TEST_F(Owner, TheCallsCounterSurvivesADisableAndFiringsCanBeLimited) {
    api("enable op.DNP each 3");
    // Two calls are counted without a firing, so one more after the point is enabled again
    // completes the three.
    EXPECT_EQ(apiFirings(0, 2), Fired{});
    api("disable op.DNP");
    api("enable op.DNP each 3");
    EXPECT_EQ(apiFirings(0, 1), Fired{1}) << "two calls were counted before the disable";

    // With a count, disable does not switch the point off at once but lets it fire that many times
    // more. Twelve consultations would fire at 3, 6, 9 and 12; the limit of 2 stops them after 6.
    EXPECT_EQ(api("disable op.DNP after 2"), "Disabling rm injection point op.DNP after 2 firings!\n");
    EXPECT_EQ(apiFirings(0, 12), (Fired{3, 6}));
    // The word before the count is not checked, and a count of 0 is taken as 1.
    EXPECT_EQ(api("disable op.DNP x 0"), "Disabling rm injection point op.DNP after 1 firings!\n");
}

TEST_F(Owner, IoPointsMarkTheTransactionAndAfterFiresOnce) {
    // After 2 fires a single time for an I/O point, at consultation 2 of 8, while an API point in
    // the same mode repeats.
    EXPECT_EQ(io("enable write.PH after 2"), "Enabling rm IO injection point write.PH!\n");
    EXPECT_EQ(ioFirings(8), Fired{2});
    // Enabling again replaces the mode without a disable in between, and the firings below are
    // those of the new mode counted from its start.
    io("enable write.PH each 3");
    EXPECT_EQ(ioFirings(6), (Fired{3, 6}));
    io("enable write.PH until 2");
    EXPECT_EQ(ioFirings(5), (Fired{1, 2}));
    io("enable write.PH");
    EXPECT_EQ(ioFirings(3), (Fired{1, 2, 3}));
}

TEST_F(Owner, ConsultationFormsTraceTheirLine) {
    api("enable op.DNP");
    // The trace lines go to standard output and not to a stream the caller passes, so they have to
    // be captured.
    testing::internal::CaptureStdout();
    StatusCode result = StatusCode::Success;
    EXPECT_TRUE(mInjection.injectReturn(0, StatusCode::DiskNotPresent, result));
    EXPECT_EQ(result, StatusCode::DiskNotPresent);
    // The skip form takes no result to fill in: its answer alone tells the caller to skip the
    // code, and the status serves for the trace.
    EXPECT_TRUE(mInjection.injectSkip(0, StatusCode::InternalError));
    EXPECT_TRUE(mInjection.injectInline(0, StatusCode::MediaError, result));
    EXPECT_EQ(result, StatusCode::MediaError);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(
        out, HasSubstr(
                 "Injecting API Error: op.DNP operation fails with StatusCode StatusCode::DiskNotPresent\n"));
    EXPECT_THAT(out, HasSubstr("Injecting API Error (SKIP CODE): op.DNP operation fails with StatusCode "
                               "StatusCode::InternalError\n"));
    EXPECT_THAT(out, HasSubstr("Injecting API Error (INLINE): op.DNP operation fails with StatusCode "
                               "StatusCode::MediaError\n"));

    // The equality form fires only for the operation whose value is the point's extra value.
    api("enable op.Region each 1 5");
    testing::internal::CaptureStdout();
    // The last word of the enable command, 5, is the extra value. An operation on 4 does not
    // match, so it goes ahead although the point is enabled for every call.
    EXPECT_FALSE(mInjection.injectEqual(1, StatusCode::BadRegion, 4, result));
    EXPECT_TRUE(mInjection.injectEqual(1, StatusCode::BadRegion, 5, result));
    EXPECT_EQ(result, StatusCode::BadRegion);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Injecting API Error (EQ): op.Region "));

    IOTracker transaction(IOTracker::ReadWrite);
    io("enable write.PH");
    testing::internal::CaptureStdout();
    mInjection.ioErrorInject(0, transaction);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Injecting IO Error: write.PH primary header write fails\n"));
}

TEST_F(Owner, ListShowsEveryPointWithItsState) {
    // The words after the name are mode, count and extra value, and the listing shows all three.
    // No firing limit was given, so the firings print as 4294967295, the largest 32-bit unsigned
    // number.
    api("enable op.Region until 4 17");
    EXPECT_EQ(
        api("list"),
        "rm API Injection Points:\n"
        "===============================\n"
        "0 op.DNP operation fails\n"
        "1 op.Region region operation fails enabled; fires until 4; for 4294967295 firings. Extra info: 17\n"
        "===============================\n\n");
    // A disabled point lists just its number, name and description.
    EXPECT_EQ(io("list"),
              "rm IO Injection Points:\n"
              "===============================\n"
              "0 write.PH primary header write fails\n"
              "===============================\n\n");
}

// The status alone does not reveal every mistake: disabling an unknown point succeeds silently,
// and an unknown sub-command succeeds too but prints a usage line. Enabling an unknown point or
// using an unknown mode word returns InternalError.
TEST_F(Owner, ConsoleErrorsSayWhatIsWrong) {
    struct Case {
        bool api;
        char const* line;
        StatusCode code;
        char const* printed;
    } const cases[] = {
        {true, "", StatusCode::InternalError, "Invalid API Injection Point command for module: rm\n"},
        {false, "", StatusCode::InternalError, "Invalid IO Injection Point command for module: rm\n"},
        {true, "enable", StatusCode::InternalError,
         "Invalid API Injection Point enable command for module: rm\n"
         "Syntax is: kov apiError rm enable [[each | after | until] <count>\n"},
        {false, "disable", StatusCode::InternalError,
         "Invalid IO Injection Point disable command for module: rm\n"
         "Syntax is: kov ioError rm disable [[each | after | until] <count>\n"},
        {true, "enable no.such", StatusCode::InternalError,
         "Error, rm API injection point no.such not found!\n"},
        {false, "enable no.such", StatusCode::InternalError,
         "Error, rm IO injection point no.such not found!\n"},
        {true, "enable op.DNP sometimes 3", StatusCode::InternalError,
         "Unknown injection point control, use [each|after|until]\n"},
        {false, "enable write.PH sometimes", StatusCode::InternalError,
         "Unknown injection point control, use [each|after|until] <count>\n"},
        {true, "disable no.such", StatusCode::Success, ""},
        {true, "frobnicate", StatusCode::Success,
         "Invalid API Injection command. Use {list | enable <point-name> | disable <point-name> }.\n"},
    };
    for (Case const& c : cases) {
        StatusCode code;
        // The command has to run before the next line reads code, which holds no value until
        // control() stores the result in it.
        EXPECT_EQ(c.api ? api(c.line, &code) : io(c.line, &code), c.printed) << c.line;
        EXPECT_EQ(code, c.code) << c.line;
    }
    EXPECT_EQ(apiFirings(0, 3), Fired{}) << "an unknown mode word leaves the point disabled";
}

// An unknown module still gives exit status 0, so only the text shows that nothing was done; -1 is
// kept for calls with too few words.
TEST(ErrorInjectionCommands, ModulesAnswerOnceTheirOwnerRegisters) {
    auto const run = kovtest::runCommand;
    using Answer = std::pair<int, std::string>;
    EXPECT_EQ(run("apiError"), (Answer{-1, "apiErrorInjectCommand called with invalid parameters ...\n"}));
    EXPECT_EQ(run("ioError zm"), (Answer{-1, "ioErrorInjectCommand called with invalid parameters ...\n"}));
    EXPECT_EQ(run("apiError list"),
              (Answer{0, "apiError injection modules are: rm zm dpm dis dm cm clt catm\n"}));
    EXPECT_EQ(run("ioError list"), (Answer{0, "ioError injection modules are: rm zm dpm dis dm cm\n"}));
    EXPECT_EQ(run("apiError zt list"), (Answer{0, "Error: Unknown manager: zt\n"})) << "no zone table yet";

    {
        // The inner scope limits the owner's life: while it lasts the console reaches its points
        // by module name, and after it the name must be unknown again, or a command would reach a
        // destroyed object.
        ErrorInjection table;
        table.declareAPIInjectionPoint("ZoneTable0.WriteFail", 0, "zone table copy 0 write fails");
        table.RegisterModule("zt");
        ErrorInjection lookup;
        // This owner registers without any I/O point, so the ioError command does not know it
        // although its name is registered.
        lookup.RegisterModule("clt");
        EXPECT_EQ(run("apiError zt enable ZoneTable0.WriteFail"),
                  (Answer{0, "Enabling zt API injection point ZoneTable0.WriteFail!\n"}));
        EXPECT_EQ(run("ioError clt list"), (Answer{0, "Error: Unknown manager: clt\n"})) << "no I/O points";
        EXPECT_EQ(run("ioError zt list"), (Answer{0, "Error: Unknown manager: zt\n"}));
    }
    EXPECT_EQ(run("apiError zt list"), (Answer{0, "Error: Unknown manager: zt\n"})) << "gone with its owner";
}

// Each lambda runs in a child process, where dup2 sends standard output to standard error. The
// fatal report goes to the former, but the death test matches only the latter. The process must
// end by exiting with kExitFatal, not by a signal.
TEST(ErrorInjectionDeathTest, PointsAreDeclaredInOrderWithNewNames) {
    auto const declareOutOfOrder = [] {
        ::dup2(2, 1);
        ErrorInjection injection;
        // A new point's number must equal the count of points declared so far. With none declared,
        // 1 is refused because 0 is due.
        injection.declareAPIInjectionPoint("a", 1, "skips id 0");
    };
    EXPECT_EXIT(declareOutOfOrder(), testing::ExitedWithCode(kExitFatal),
                "Assertion failed: num \\(1\\) asserted to be  == apiInjectionPoints.size\\(\\) \\(0\\)");
    auto const declareTwice = [] {
        ::dup2(2, 1);
        ErrorInjection injection;
        injection.declareIOInjectionPoint("a", 0, "first");
        // The number 1 is the right one here, so it is the repeated name alone that is fatal.
        // Console commands find points by name and need it to be unique.
        injection.declareIOInjectionPoint("a", 1, "again");
    };
    EXPECT_EXIT(declareTwice(), testing::ExitedWithCode(kExitFatal),
                "Assertion failed: ioInjectionPoints\\[i\\]->name != name");
    auto const consultUndeclared = [] {
        ::dup2(2, 1);
        ErrorInjection injection;
        // Without any declared point even number 0 is out of range, since 0 < 0 is false.
        bool fire = false;
        (void)injection.apiErrorInject(0, StatusCode::InternalError, fire);  // fatal: it never returns
    };
    EXPECT_EXIT(consultUndeclared(), testing::ExitedWithCode(kExitFatal),
                "Assertion failed: num \\(0\\) asserted to be  < apiInjectionPoints.size\\(\\) \\(0\\)");
}
