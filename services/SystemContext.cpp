/*
 * Posts event text when a log is installed, dropping it otherwise, and passes reboots to the
 * derived class's rebootSystem, asserting if that returns.
 */
#include "services/SystemContext.h"

#include "services/EventLog.h"
#include "util/Assert.h"

void SystemContext::postEvent(std::string const& text) {
    if (EventLogManager* const log = GetInstance()->eventLogManager()) {
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

void SystemContext::Reboot(char const* reason) {
    rebootSystem(reason);
    reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");  // the reboot returned
}
