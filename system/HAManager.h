// The host application manager: the management side of the host link. This is its least form,
// for the event log's boot line: the platform's name from the kernel side. The host-management
// task completes it. One instance (GetInstance); GetPlatformName may be called from any task.
#pragma once

#include "util/ManagerBase.h"

class HAManager : public ManagerBase {
  public:
    static HAManager* GetInstance();

    HAManager(HAManager const&) = delete;
    HAManager& operator=(HAManager const&) = delete;

    // This form keeps no state: Success.
    StatusCode Initialize() override;
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Points `name` at the model name of the platform the kernel side reports. InternalError when
    // the platform index cannot be read, BadCommand for an index without a name; `name` is left as
    // it was then.
    StatusCode GetPlatformName(char const** name) const;

  private:
    HAManager() = default;
};
