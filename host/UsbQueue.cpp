#include "host/UsbQueue.h"

#include "platform/Tasks.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

void traceRingError(char const* text) {
    if (Trace::IsEnabled() && hrmTraceErrorFlow.IsTracing()) {
        hrmTraceErrorFlow << text << std::endl;
    }
}

// The rings are used only once tasks run, long after static construction.
struct RingErrorReport {
    RingErrorReport() { usbQueueSetErrorReport(traceRingError); }
} gRingErrorReport;

}  // namespace

tdCmdResp* UsbQueueWaitResponseInsertPoint(UsbResponseRing* ring) {
    tdCmdResp* slot = nullptr;
    while (UsbQueueGetNextResponseInsertPoint(ring, slot) == 0) {
        taskDelay(1);
    }
    return slot;
}
