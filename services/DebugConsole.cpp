// DebugClass's inspection operations shared by the debug requests and the maintenance console: the
// state report and the consistency checks, each printing the rows the managers registered.
#include <ostream>
#include <string>

#include "util/DrivePackInfo.h"

#include "services/CalServ.h"
#include "services/ConsistencyCheck.h"
#include "services/Debug.h"
#include "services/DebugRows.h"
#include "services/SystemContext.h"

namespace {

constexpr char kNoPack[] = "No disk pack loaded.";
constexpr size_t kBannerWidth = 36;

void writeBanner(std::ostream& out) {
    out << std::string(kBannerWidth, '*') << "\n";
}

// This layer's own rows of the state report.
StateReportRow const drivePackState(kStateSystemDrivePack, "SYSTEM DRIVE PACK INFORMATION",
                                    [](std::ostream& out) { SystemDrivePackInfo.Dump(out); });
StateReportRow const calendarServerState(kStateCalendarServer, "CALENDAR SERVER INFORMATION",
                                         [](std::ostream& out) { out << *CalServ::GetInstance(); });

}  // namespace

// The registered rows in their order; the internal checks take every step row, whatever the rows
// selected.
bool DebugClass::runChecks(std::ostream& out, bool external, bool verbose, bool skipCat, char const* module) {
    bool allPassed = true;
    for (ConsistencyCheck const* row : ConsistencyCheck::Rows()) {
        if (row->isStep()) {
            if (!external) {
                row->RunStep();
            }
            continue;
        }
        std::string const selector = row->selector();
        bool const eligible = !external || (row->hasExternal() && !(skipCat && selector == "catm"));
        if (!eligible || (module != nullptr && selector != module)) {
            continue;
        }
        allPassed = row->Run(out, external, verbose) && allPassed;
    }
    return allPassed;
}

bool DebugClass::intConsistencyCheck(std::ostream& out, bool verbose, char const* module) {
    if (!SystemContext::GetInstance()->diskPackLoaded()) {
        out << kNoPack << "\n";
        return true;
    }
    ConsistencyCheckHold::PauseAll();
    writeBanner(out);
    out << "Running internal consistency checks:\n";
    bool const passed = runChecks(out, false, verbose, false, module);
    ConsistencyCheckHold::ResumeAll();
    out << "Internal consistency checks complete\n";
    writeBanner(out);
    return passed;
}

bool DebugClass::extConsistencyCheck(std::ostream& out, bool skipCat, char const* module) {
    if (!SystemContext::GetInstance()->diskPackLoaded()) {
        out << kNoPack << "\n";
        return true;
    }
    writeBanner(out);
    out << "Running external consistency checks:\n";
    ConsistencyCheckHold::PauseAll();
    bool const passed = runChecks(out, true, false, skipCat, module);
    ConsistencyCheckHold::ResumeAll();
    out << "External consistency checks complete\n";
    writeBanner(out);
    return passed;
}

void DebugClass::kovStateShow(std::ostream& out) {
    if (!mSystemManager->diskPackLoaded()) {
        out << kNoPack << "\n";
        return;
    }
    for (StateReportRow const* row : StateReportRow::Rows()) {
        row->Run(out);
    }
    out << "\n"
        << "State output complete\n";
}
