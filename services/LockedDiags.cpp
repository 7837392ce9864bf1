/*
 * Prints the event log and then the output of the registered diagnostics handlers, each part
 * between banner lines, on the caller's stream.
 */
#include "services/LockedDiags.h"

#include <ostream>

#include "services/EventLog.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"

int DiagsCommandHandler(int /*argc*/, char** /*argv*/, std::ostream& out) {
    out << "\n----------------------- EVENT LOG -----------------------\n\n";
    SystemContext* const system = SystemContext::GetInstance();
    // The pointer is null until a log is installed; the banners then enclose nothing and the
    // handlers still run.
    if (EventLogManager* const eventLog = system->eventLogManager(); eventLog != nullptr) {
        // Standby lasts from the locking of the disks until the resume, and the log is printed
        // through DumpCachedLog for that time.
        if (system->inStandby()) {
            eventLog->DumpCachedLog(out);
        } else {
            eventLog->DumpLog(out, false);
        }
    }
    out << "\n------------------- EVENT LOG END -----------------------\n";
    out << "\n-------------------- LOCKED DIAGS -----------------------\n\n";
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(out);
    out << "\n------------------- LOCKED DIAGS END --------------------\n";
    return 0;
}

static ConsoleCommand lockedDiagsCommand("lockeddiags",
                                         "Invokes all registered diagnostic handlers, with locks active",
                                         DiagsCommandHandler);
