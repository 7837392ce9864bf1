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
constexpr uint64_t kTicksPerSecond = 60;
constexpr uint32_t kRecordTicks = 30 * kTicksPerSecond;

// The chart's rows, top (100) first, each the 120 cells between the bars.
std::vector<std::string> chartRows(IdleHistory const& history) {
    std::ostringstream chart;
    history.chart(chart);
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

// The busy percentage of a 30-second period in which the idle loop made `share` of a calibrated
// second's turns per second (1 idle, 0 busy; above 1 when the calibration ran slow).
uint8_t busy(double share) {
    return idlemath::busyPercent(uint64_t(share * 30 * kLoopsPerSecond), kLoopsPerSecond, kTicksPerSecond,
                                 kRecordTicks);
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

// The busy figures of a period, and the chart of the history, oldest record first.
TEST(IdleHistoryTest, HistoryChartShowsTheRecordsOldestFirst) {
    EXPECT_NEAR(busy(0.5), 50, 1);
    EXPECT_EQ(busy(0), 100);
    EXPECT_EQ(busy(2), 0) << "more idle than a calibrated second holds: counted fully idle";
    EXPECT_EQ(idlemath::busyPercent(1000, 0, kTicksPerSecond, kRecordTicks), 100) << "never calibrated";

    IdleHistory history;
    std::vector<std::string> rows = chartRows(history);
    for (int i = 0; i < 20; ++i) {
        int level = 100 - 5 * i;
        EXPECT_EQ(rows[i], std::string(120, level % 25 == 0 ? '-' : ' ')) << level;
    }

    history.record(busy(0.5));
    rows = chartRows(history);
    EXPECT_EQ(rows[10].back(), '#') << "50 % busy: the newest cell, up to the 50 row";
    EXPECT_EQ(rows[9].back(), ' ');
    EXPECT_EQ(rows[10].front(), '-');

    // 121 records: the second one, 100% busy, is now the oldest; every other one is idle.
    history.clear();
    history.record(busy(1.5));
    history.record(busy(0));
    for (int i = 2; i < 121; ++i) {
        history.record(busy(1.5));
    }
    rows = chartRows(history);
    for (int i = 0; i < 20; ++i) {
        int level = 100 - 5 * i;
        EXPECT_EQ(rows[i][0], '#') << level;
        EXPECT_EQ(rows[i].find('#', 1), std::string::npos) << level;
    }
}

TEST(IdleHistoryTest, ReadingsInTheTickOfTheirStartDoNotDivideByZero) {
    EXPECT_EQ(idlemath::idlePercent(kLoopsPerSecond / kTicksPerSecond, kLoopsPerSecond, kTicksPerSecond, 0),
              100);
    EXPECT_EQ(idlemath::idlePercent(kLoopsPerSecond, 0, kTicksPerSecond, 0), 0) << "never calibrated";
    EXPECT_EQ(idlemath::busyPercent(kLoopsPerSecond / kTicksPerSecond, kLoopsPerSecond, kTicksPerSecond, 0),
              40);
    EXPECT_EQ(idlemath::busyPercent(kLoopsPerSecond, 0, kTicksPerSecond, 0), 100);
    IdleMonitor& monitor = *IdleMonitor::GetInstance();
    monitor.Reset();
    EXPECT_GE(monitor.GetIdlePercentage(), 0);
    monitor.RecordIdleHistory();
    monitor.RecordIdleHistory();
}

TEST_F(IdleMonitorTest, IdleTimeCommand) {
    // 1000 seconds since the reset, a little over half of them idle.
    std::ostringstream report;
    idlemath::reportIdleTime(report, 5005 * kLoopsPerSecond / 10, kLoopsPerSecond, kTicksPerSecond,
                             1000 * kTicksPerSecond);
    EXPECT_EQ(report.str(), "IdleMonitor reports idle time of 500 over a period of 1000 (50%)\n");

    struct Case {
        std::vector<std::string> words;
        int result;
        const char* text;
    } cases[] = {
        {{"idleTime", "-r"}, 0, "idleTime : resetting accumulated idle time\n"},
        {{"idleTime"}, 0, "IdleMonitor reports idle time of "},
        {{"idleTime", "-x"}, 0, "IdleMonitor reports idle time of "},
        {{"idleTime", "-r", "x"}, -1, "idleTime called with invalid parameters ...\nusage: idleTime [-r]\n"},
    };
    for (Case& c : cases) {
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
    EXPECT_GT(monitor.loopsPerSecond(), 0u);
    TASK_ID task = taskNameToId("tIdleMon");
    ASSERT_NE(task, ERROR);
    EXPECT_EQ(monitor.taskId(), task);
    int priority = 0;
    taskPriorityGet(task, &priority);
    EXPECT_EQ(priority, 255);
    EXPECT_TRUE(kovtest::eventually([&] { return monitor.idleCount() > 1000; }, 60));
    taskDelete(task);
}
