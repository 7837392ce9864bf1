#include "services/scheduler/sched.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "util/ThreadSafety.h"
#include "util/TimeBase.h"

namespace {

using Pri = JobControlBlock::Priority;

Sched& sched() {
    return *Sched::GetInstance();
}

// A resume with no pause in force: what the analysis refuses, for the test of the run-time check.
void resumeUnpaused() NO_THREAD_SAFETY_ANALYSIS {
    sched().resumeAllScheduling();
}

std::string dump() {
    std::ostringstream os;
    sched().Dump(os, false, false);
    return os.str();
}

// The dump's line for the job `name`, or empty.
std::string dumpLine(std::string const& name) {
    std::istringstream lines(dump());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " \t", 0) == 0) {
            return line;
        }
    }
    return {};
}

bool queued(std::string const& name) {
    return !dumpLine(name).empty();
}

// Waits, on a job's task, until `flag` is set (the job keeps the processor meanwhile).
void waitFor(std::atomic<bool> const& flag) {
    while (!flag) {
        taskDelay(1);
    }
}

// A worker task: constructs its job, runs `body` with it, destroys it; `done` is set at the end.
struct Worker {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    TASK_ID task = 0;

    void start(char const* name, Pri pri, std::function<void(JobControlBlock&)> body) {
        task = kovtest::spawnTask(name, [this, name, pri, body = std::move(body)] {
            {
                JobControlBlock job(pri, name);
                started = true;
                body(job);
            }
            done = true;
        });
        ASSERT_NE(task, ERROR);
    }
    bool finish() {
        return kovtest::eventually([this] { return done.load(); }, 30);
    }
};

class SchedTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        getTimebase();
    }
    void TearDown() override {
        EXPECT_EQ(sched().whoOnProc(), nullptr);
        BoxTest::TearDown();
    }
};

TEST(SchedNames, PrioritiesWeightsAndLabels) {
    struct Case {
        Pri pri;
        uint32_t weight;
        char const* label;
        char const* full;
        char const* shortForm;
    } cases[] = {
        {JobControlBlock::MINIMAL, 1, "MINIMAL ", "MINIMAL", "min"},
        {JobControlBlock::REDUCED, 511, "REDUCED ", "REDUCED", "red"},
        {JobControlBlock::NORMAL, 1011, "NORMAL  ", "NORMAL", "nor"},
        {JobControlBlock::RELAYOUT, 511, "RELAYOUT", "RELAYOUT", "rel"},
        {JobControlBlock::ELEVATED, 1511, "ELEVATED", "ELEVATED", "ele"},
        {JobControlBlock::CRITICAL, 2011, "CRITICAL", "CRITICAL", "cri"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Sched::mapExternalPri(c.pri), c.weight);
        EXPECT_EQ(JobControlBlock::stringFromPri(c.pri), c.label);
        EXPECT_EQ(JobControlBlock::priFromString(c.full), c.pri);
        EXPECT_EQ(JobControlBlock::priFromString(c.shortForm), c.pri);
    }
    for (char const* text : {"Critical", "CRI", "critical", "", "crit", "MINIMAL "}) {
        EXPECT_EQ(JobControlBlock::priFromString(text), 6) << text;
    }
    EXPECT_EQ(JobControlBlock::stringFromPri(static_cast<Pri>(6)), "UNKNOWN EXTERNAL PRIORITY ON THREAD!");
}

TEST_F(SchedTest, DumpsWithoutJobs) {
    std::string rule = std::string(72, '-') + " \n";
    EXPECT_EQ(dump(), "Thread name\t base pri\tcurrent pri\texternal pri\trun time\n" + rule +
                          "NO BACKGROUND THREADS\n");
    std::ostringstream perf;
    sched().PerfInfo(perf, false, false);
    EXPECT_EQ(perf.str(), "NO BACKGROUND THREADS\n");
    std::ostringstream diags;
    SchedDiags(diags);
    EXPECT_EQ(diags.str(), "These are the diags for the background scheduler\n\n" + dump());
}

TEST_F(SchedTest, OnlyOneJobWorksAtATime) {
    std::atomic<int> working{0};
    std::atomic<int> mostWorking{0};
    auto body = [&](JobControlBlock& job) {
        for (int i = 0; i < 100; ++i) {
            int now = ++working;
            int seen = mostWorking;
            while (now > seen && !mostWorking.compare_exchange_weak(seen, now)) {
            }
            taskDelay(0);  // a chance for any other task that wrongly thinks it may work
            --working;
            if (i % 25 == 24) {
                job.pause();
                taskDelay(1);
                job.resume();
            } else {
                job.schedule();
            }
        }
    };
    Worker workers[4];
    Pri pris[] = {JobControlBlock::MINIMAL, JobControlBlock::NORMAL, JobControlBlock::ELEVATED,
                  JobControlBlock::CRITICAL};
    char const* names[] = {"jobMin", "jobNor", "jobEle", "jobCri"};
    for (int i = 0; i < 4; ++i) {
        workers[i].start(names[i], pris[i], body);
    }
    for (Worker& w : workers) {
        EXPECT_TRUE(w.finish());
    }
    EXPECT_EQ(mostWorking.load(), 1);
}

// Job A runs; job B arrives and waits in its constructor; A yields once. The order in which the two
// then do their work shows which one the selection chose.
TEST_F(SchedTest, HighestCreditIsChosenAndTiesGoToTheNewestJob) {
    struct Case {
        Pri a;
        Pri b;
        char const* order;
    } cases[] = {
        {JobControlBlock::MINIMAL, JobControlBlock::NORMAL, "BA"},
        {JobControlBlock::NORMAL, JobControlBlock::MINIMAL, "AB"},
        {JobControlBlock::NORMAL, JobControlBlock::NORMAL, "BA"},
        {JobControlBlock::REDUCED, JobControlBlock::RELAYOUT, "BA"},
        {JobControlBlock::CRITICAL, JobControlBlock::ELEVATED, "AB"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " then " + std::to_string(c.b));
        std::mutex lock;
        std::string order;
        auto log = [&](char const* who) {
            std::lock_guard<std::mutex> g(lock);
            order += who;
        };
        std::atomic<bool> bQueued{false};
        Worker a;
        Worker b;
        a.start("jobA", c.a, [&](JobControlBlock& job) {
            waitFor(bQueued);
            job.schedule();
            log("A");
        });
        ASSERT_TRUE(kovtest::eventually([&] { return a.started.load(); }));
        b.start("jobB", c.b, [&](JobControlBlock&) { log("B"); });
        ASSERT_TRUE(kovtest::eventually([] { return queued("jobB"); }));
        taskDelay(3);
        EXPECT_FALSE(b.started) << "B left its constructor while A held the processor";
        bQueued = true;
        EXPECT_TRUE(a.finish());
        EXPECT_TRUE(b.finish());
        EXPECT_EQ(order, c.order);
    }
}

TEST_F(SchedTest, WaitingJobsGainTheirWeightAtEverySelection) {
    std::atomic<bool> bQueued{false};
    std::atomic<bool> yielded{false};
    std::atomic<bool> finish{false};
    Worker a;
    Worker b;
    a.start("jobA", JobControlBlock::NORMAL, [&](JobControlBlock& job) {
        waitFor(bQueued);
        for (int i = 0; i < 3; ++i) {
            job.schedule();  // stays the choice: 1 + 1011 against B's small credit
        }
        yielded = true;
        waitFor(finish);
    });
    ASSERT_TRUE(kovtest::eventually([&] { return a.started.load(); }));
    b.start("jobB", JobControlBlock::MINIMAL, [](JobControlBlock&) {});
    ASSERT_TRUE(kovtest::eventually([] { return queued("jobB"); }));
    bQueued = true;
    ASSERT_TRUE(kovtest::eventually([&] { return yielded.load(); }));
    EXPECT_EQ(dumpLine("jobB"), "jobB \t1 \t\t4 \t\tMINIMAL  (123) (no samples)");
    EXPECT_EQ(dumpLine("jobA").rfind("jobA \t1011 \t\t1012 \t\tNORMAL   (123) ", 0), 0u) << dumpLine("jobA");
    EXPECT_NE(dumpLine("jobA").find(" \t<== ON PROC"), std::string::npos);
    finish = true;
    EXPECT_TRUE(a.finish());
    EXPECT_TRUE(b.finish());
}

TEST_F(SchedTest, CriticalJobBoostsTheOthersUntilItPauses) {
    std::atomic<bool> yield{false};
    std::atomic<bool> cPaused{false};
    std::atomic<bool> nFinish{false};
    std::atomic<bool> cResume{false};
    std::atomic<bool> cResumed{false};
    Worker n;
    Worker c;
    n.start("jobN", JobControlBlock::NORMAL, [&](JobControlBlock& job) {
        waitFor(yield);
        job.schedule();  // CRITICAL's 2012 beats 1012
        waitFor(nFinish);
    });
    ASSERT_TRUE(kovtest::eventually([&] { return n.started.load(); }));
    c.start("jobC", JobControlBlock::CRITICAL, [&](JobControlBlock& job) {
        job.pause();
        cPaused = true;
        waitFor(cResume);
        job.resume();
        cResumed = true;
    });

    std::string boosted = "jobN \t1011 \t\t1 (BOOSTED) \tNORMAL   (120) (no samples) \t<== ON PROC";
    std::string waiting = "jobC \t2011 \t\t1 \t\tCRITICAL (117) (no samples)";
    EXPECT_TRUE(kovtest::eventually([&] {
        return dumpLine("jobN") == boosted && dumpLine("jobC") == waiting;
    })) << dump();
    int pri = 0;
    taskPriorityGet(n.task, &pri);
    EXPECT_EQ(pri, 120);
    taskPriorityGet(c.task, &pri);
    EXPECT_EQ(pri, 117);

    yield = true;
    ASSERT_TRUE(kovtest::eventually([&] { return cPaused.load(); }));
    EXPECT_TRUE(kovtest::eventually([&] {
        return dumpLine("jobN").find(" \t\tNORMAL   (123) ") != std::string::npos;
    })) << dump();
    EXPECT_EQ(dumpLine("jobC").rfind("jobC \t2011 \t\t0 (PAUSED) \tCRITICAL (120) ", 0), 0u) << dump();

    nFinish = true;
    ASSERT_TRUE(n.finish());
    EXPECT_EQ(sched().whoOnProc(), nullptr);  // the only other job is paused
    cResume = true;
    EXPECT_TRUE(c.finish());
    EXPECT_TRUE(cResumed);
}

TEST_F(SchedTest, CriticalJobSleepsATickAtEachYieldOnceItHasRunTooLong) {
    constexpr int kYields = 6;
    std::atomic<uint32_t> ticks{0};
    Worker w;
    w.start("jobCri", JobControlBlock::CRITICAL, [&](JobControlBlock& job) {
        uint32_t begin = tickGet();
        for (int i = 0; i < kYields; ++i) {
            job.schedule();
        }
        ticks = tickGet() - begin;
    });
    ASSERT_TRUE(w.finish());
    EXPECT_GE(ticks.load(), static_cast<uint32_t>(kYields));
}

TEST_F(SchedTest, SetPriChangesWeightAndOsPriority) {
    std::atomic<bool> finish{false};
    Worker w;
    w.start("jobSet", JobControlBlock::NORMAL, [&](JobControlBlock&) { waitFor(finish); });
    ASSERT_TRUE(kovtest::eventually([&] { return w.started.load(); }));
    JobControlBlock* job = sched().whoOnProc();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->setPri(JobControlBlock::NORMAL), JobControlBlock::NORMAL);
    EXPECT_EQ(dumpLine("jobSet").rfind("jobSet \t1011 \t\t1 \t\tNORMAL   (123) ", 0), 0u) << dump();
    EXPECT_EQ(job->setPri(JobControlBlock::ELEVATED), JobControlBlock::NORMAL);
    EXPECT_EQ(dumpLine("jobSet").rfind("jobSet \t1511 \t\t1 \t\tELEVATED (120) ", 0), 0u) << dump();
    finish = true;
    EXPECT_TRUE(w.finish());
}

TEST_F(SchedTest, EachTurnsProcessorTimeIsOneSample) {
    std::atomic<bool> burned{false};
    std::atomic<bool> finish{false};
    Worker w;
    w.start("jobBurn", JobControlBlock::NORMAL, [&](JobControlBlock& job) {
        unsigned long long until = getOnProcTime(0) + 30000 * timebase_us();  // 30 ms of processor time
        while (getOnProcTime(0) < until) {
        }
        job.schedule();
        burned = true;
        waitFor(finish);
    });
    ASSERT_TRUE(kovtest::eventually([&] { return burned.load(); }, 60));
    std::string line = dumpLine("jobBurn");
    size_t ms = line.find("ms \t<== ON PROC");
    ASSERT_NE(ms, std::string::npos) << line;
    size_t digits = line.find_last_not_of("0123456789", ms - 1) + 1;
    int total = std::stoi(line.substr(digits, ms - digits));
    EXPECT_GE(total, 30);
    EXPECT_LT(total, 1000);

    std::ostringstream perf;
    sched().PerfInfo(perf, true, false);
    EXPECT_EQ(perf.str().rfind(
                  "\nThread name\t performance counter info \n" + std::string(60, '-') + " \njobBurn\t", 0),
              0u)
        << perf.str();
    std::ostringstream reset;
    sched().PerfInfo(reset, false, true);
    EXPECT_EQ(reset.str(), "\nThread name\t performance counter info \n" + std::string(60, '-') + " \n");
    EXPECT_NE(dumpLine("jobBurn").find("(no samples) \t<== ON PROC"), std::string::npos) << dump();
    finish = true;
    EXPECT_TRUE(w.finish());
}

TEST_F(SchedTest, HoldingTheSchedulerBlocksEveryYield) {
    std::atomic<bool> go{false};
    std::atomic<bool> returned{false};
    Worker w;
    w.start("jobHeld", JobControlBlock::NORMAL, [&](JobControlBlock& job) {
        waitFor(go);
        job.schedule();
        returned = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return w.started.load(); }));
    sched().pauseAllScheduling();
    EXPECT_FALSE(dumpLine("jobHeld").empty());  // the dumps still read while nobody is queued
    go = true;
    taskDelay(sysClkRateGet() / 5);
    EXPECT_FALSE(returned);
    sched().resumeAllScheduling();
    EXPECT_TRUE(w.finish());
    EXPECT_TRUE(returned);
}

class SchedDeathTest : public SchedTest {};

TEST_F(SchedDeathTest, BrokenInvariantsAreFatal) {
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            resumeUnpaused();
        },
        testing::ExitedWithCode(kExitFatal), "Assertion failed: chainLock.OwnsLock \\(\\)");
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            Sched::mapExternalPri(static_cast<Pri>(6));
        },
        testing::ExitedWithCode(kExitFatal),
        "Sched::mapExternalPri: UNKNOWN PRIORITY\n(.|\n)*Assertion failed: false");
}

}  // namespace
