// The rows of the debug console's state report (DebugClass::kovStateShow) and of the debug requests
// that a manager above this layer answers. Each row is registered from a static constructor, with
// its place or its request type, as the consistency checks' rows are; rows join before main and
// never leave, and the report and the request server read the tables from any task.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

// The places of the report's rows, in the order it prints them.
enum StateReportPlace : unsigned {
    kStateSystemDrivePack = 1,
    kStateDiskManager,
    kStateDiskPackManager,
    kStateRegionManager,
    kStateZoneManager,
    kStateZone0InfoTable,
    kStateClusterManager,
    kStateCATManager,
    kStateCalendarServer,
    kStateDataScrubber,
    // The CAT manager's tables, the longest part, close the report under the heading its place
    // printed.
    kStateCATManagerTables,
};

class StateReportRow {
  public:
    using Show = void (*)(std::ostream& out);

    // Writes `heading` and its underline of hyphens, then what `show` writes; a null heading
    // writes none, a null show nothing more.
    StateReportRow(StateReportPlace place, char const* heading, Show show);
    StateReportRow(StateReportRow const&) = delete;
    StateReportRow& operator=(StateReportRow const&) = delete;

    // Every row, in place order.
    static std::vector<StateReportRow const*> Rows();

    void Run(std::ostream& out) const;

  private:
    StateReportPlace mPlace;
    char const* mHeading;
    Show mShow;
};

class DebugRequestRow {
  public:
    using Answer = void (*)(std::ostream& out);

    // The answer to the requests of type `type` (a DebugRequestType), written to their output. The
    // types the server answers itself (the masks, the state report, the shutdown, the checks and
    // the command lines) never reach a row.
    DebugRequestRow(uint32_t type, Answer answer);
    DebugRequestRow(DebugRequestRow const&) = delete;
    DebugRequestRow& operator=(DebugRequestRow const&) = delete;

    // The row of `type` (the first registered), or null when none answers it.
    static DebugRequestRow const* Find(uint32_t type);

    void Run(std::ostream& out) const { mAnswer(out); }

  private:
    uint32_t mType;
    Answer mAnswer;
};
