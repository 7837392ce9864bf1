// The host application manager: the management side of the host link. This is its least form: the
// platform's name from the kernel side for the event log's boot line, and the task "tMgmt", which
// takes every management request from the host request manager and answers it with
// FunctionNotImplemented and no data. The host-management subsystem completes it. One instance
// (GetInstance); GetPlatformName may be called from any task, the requests are served on "tMgmt"
// one after another.
#pragma once

#include "platform/Types.h"
#include "util/ManagerBase.h"

class ClientRequest;

class HAManager : public ManagerBase {
  public:
    static HAManager* GetInstance();

    HAManager(HAManager const&) = delete;
    HAManager& operator=(HAManager const&) = delete;

    // Starts "tMgmt" (once; a later call does nothing): Success, or InitFailed when the task cannot
    // be made.
    StatusCode Initialize() override;
    // This form keeps no state: Success.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Points `name` at the model name of the platform the kernel side reports. InternalError when
    // the platform index cannot be read, BadCommand for an index without a name; `name` is left as
    // it was then.
    StatusCode GetPlatformName(char const** name) const;

    // Serves one management request on "tMgmt": this form knows no operation, so the request's
    // result is FunctionNotImplemented with no residual.
    StatusCode ProcessMgmtReq(ClientRequest& request);

  private:
    HAManager() = default;

    static int HostDispatcher();

    TASK_ID mTaskId = 0;  // "tMgmt"
};
