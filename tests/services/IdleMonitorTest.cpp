#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/IdleMonitor.h"
#include "support/Helpers.h"
#include "util/ConsoleCommand.h"

namespace {

constexpr uint64_t kLoopsPerSecond = 6000;
constexpr uint32_t kRecordTicks = 30 * 60;

// The chart's rows, top (100) first, each the 120 cells between the bars.
std::vector<std::string> chartRows(IdleMonitor& monitor) {
    std::ostringstream chart;
    monitor.DumpIdleHistory(chart);
    std::istringstream lines(chart.str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Dumping CPU utilization history:");
    std::getline(lines, line);
    std::vector<std::string> rows;
    for (int level = 100; level >= 5; level -= 5) {
        std::getline(lines, line);
        std::string head = std::string(10 - std::to_string(level).size(), ' ') + std::to_string(level) + "|";
        EXPECT_EQ(line.substr(0, 11), head);
        EXPECT_EQ(line.substr(131), "|" + std::to_string(level));
        rows.push_back(line.substr(11, 120));
    }
    std::getline(lines, line);
    EXPECT_EQ(line, std::string(10, ' ') + "+" + std::string(120, '-') + "+");
    return rows;
}

// A record over the last 30 seconds in which the idle loop made `share` of a calibrated second's
// turns per second (1 idle, 0 busy; above 1 when the calibration ran slow).
void record(IdleMonitor& monitor, double share) {
    monitor.mLastRecordTick = tickGet() - kRecordTicks;
    monitor.mIdleCount = monitor.mIdleCountAtLastRecord + uint64_t(share * 30 * kLoopsPerSecond);
    monitor.RecordIdleHistory();
}

int run(std::vector<std::string> words, std::ostream& out) {
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    return ConsoleCommand::ExecuteCommand(int(argv.size()), argv.data(), out);
}

}  // namespace

class IdleMonitorTest : public kovtest::BoxTest {};

// The chart and the history, with the monitor's counters driven by hand (no idle task runs here).
TEST_F(IdleMonitorTest, HistoryChartShowsTheRecordsOldestFirst) {
    IdleMonitor& monitor = *IdleMonitor::GetInstance();
    std::vector<std::string> rows = chartRows(monitor);
    for (int i = 0; i < 20; ++i) {
        int level = 100 - 5 * i;
        EXPECT_EQ(rows[i], std::string(120, level % 25 == 0 ? '-' : ' ')) << level;
    }

    monitor.mLoopsPerSecond = kLoopsPerSecond;
    record(monitor, 0.5);
    EXPECT_NEAR(monitor.mHistory[0], 50, 1);
    record(monitor, 0);
    EXPECT_EQ(monitor.mHistory[1], 100);
    record(monitor, 2);  // more idle than a calibrated second holds: counted fully idle
    EXPECT_EQ(monitor.mHistory[2], 0);

    // 121 records: the second one, 100% busy, is now the oldest; every other one is idle.
    monitor.mHistoryIndex = 0;
    record(monitor, 1.5);
    record(monitor, 0);
    for (int i = 2; i < 121; ++i) {
        record(monitor, 1.5);
    }
    rows = chartRows(monitor);
    for (int i = 0; i < 20; ++i) {
        int level = 100 - 5 * i;
        EXPECT_EQ(rows[i][0], '#') << level;
        EXPECT_EQ(rows[i].find('#', 1), std::string::npos) << level;
    }
}

TEST_F(IdleMonitorTest, ReadingsInTheTickOfTheirStartDoNotDivideByZero) {
    IdleMonitor& monitor = *IdleMonitor::GetInstance();
    monitor.mLoopsPerSecond = kLoopsPerSecond;
    monitor.Reset();
    EXPECT_GE(monitor.GetIdlePercentage(), 0);
    monitor.RecordIdleHistory();
    monitor.RecordIdleHistory();
    monitor.mLoopsPerSecond = 0;  // never calibrated
    EXPECT_EQ(monitor.GetIdlePercentage(), 0);
    monitor.RecordIdleHistory();
}

TEST_F(IdleMonitorTest, IdleTimeCommand) {
    IdleMonitor& monitor = *IdleMonitor::GetInstance();
    monitor.mLoopsPerSecond = kLoopsPerSecond;
    struct Case {
        std::vector<std::string> words;
        int result;
        const char* text;
    } cases[] = {
        {{"idleTime", "-r"}, 0, "idleTime : resetting accumulated idle time\n"},
        {{"idleTime"}, 0, "IdleMonitor reports idle time of 500 over a period of 1000 (50%)\n"},
        {{"idleTime", "-x"}, 0, "IdleMonitor reports idle time of 500 over a period of 1000 (50%)\n"},
        {{"idleTime", "-r", "x"}, -1, "idleTime called with invalid parameters ...\nusage: idleTime [-r]\n"},
    };
    for (Case& c : cases) {
        // 1000 seconds since the reset, a little over half of them idle.
        monitor.mResetTick = tickGet() - 1000 * 60;
        monitor.mWindowBase = 1000;
        monitor.mIdleCount = 1000 + 5005 * kLoopsPerSecond / 10;
        std::ostringstream out;
        EXPECT_EQ(run(c.words, out), c.result) << c.words.size();
        EXPECT_NE(out.str().find(c.text), std::string::npos) << out.str();
    }
    std::ostringstream chart;
    EXPECT_EQ(run({"cpuHistory"}, chart), 0);
    EXPECT_NE(chart.str().find("Dumping CPU utilization history:"), std::string::npos);
}

TEST_F(IdleMonitorTest, InitializeCalibratesAndStartsTheIdleTaskAtTheLowestPriority) {
    timeScaleSet(4);  // a shorter calibration second
    IdleMonitor& monitor = *IdleMonitor::GetInstance();
    ASSERT_EQ(monitor.Initialize(), StatusCode::Success);
    EXPECT_GT(monitor.mLoopsPerSecond, 0u);
    TASK_ID task = taskNameToId("tIdleMon");
    ASSERT_NE(task, ERROR);
    EXPECT_EQ(monitor.mTaskId, task);
    int priority = 0;
    taskPriorityGet(task, &priority);
    EXPECT_EQ(priority, 255);
    EXPECT_TRUE(kovtest::eventually([&] { return monitor.mIdleCount > 1000; }, 60));
    taskDelete(task);
}
