// The system's part of a fatal assertion report: the debug server halts the tasks, the system
// manager supplies the version texts and the uptime, stops kernel event logging and keeps the
// reboot reason, and the disk manager makes the disks' caches safe. Registered with the core
// runtime's reporters from a static constructor, so every report of the process has it.
#include "disk/DiskManager.h"
#include "services/Debug.h"
#include "system/SystemManager.h"
#include "util/Assert.h"

namespace {

class SystemFatalReportHost final : public FatalReportHost {
  public:
    SystemFatalReportHost() { setFatalReportHost(this); }

    void HaltAllTasks() override { DebugClass::GetInstance()->HaltAllTasks(); }
    char const* Version() override { return SystemManager::GetInstance()->version().c_str(); }
    char const* BuildDate() override { return SystemManager::GetInstance()->buildDate().c_str(); }
    char const* Uptime() override { return SystemManager::GetInstance()->getUptimeString().c_str(); }
    void StopKernelEventLogging() override { SystemManager::GetInstance()->ControlWvLogging(0); }
    void StoreRebootReason(char const* record) override {
        SystemManager::GetInstance()->SetLastRebootReason(record);
    }
    void FlushDisks() override { DiskManager::GetInstance()->FlushAllDisksBypassQueue(); }
};

SystemFatalReportHost systemFatalReportHost;

}  // namespace
