#include "host/WriteJournal.h"

#include <ostream>

#include "host/WJMemoryPool.h"
#include "host/WriteBuffer.h"
#include "journal/NVRam.h"
#include "util/Trace.h"
#include "util/Traces.h"

PerfAccumulator j1FlushPerfAccumulator;

namespace {
bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}
}  // namespace

// Never destroyed: its pools' stores may be released until the process ends.
WriteJournal* WriteJournal::GetInstance() {
    static WriteJournal* const instance = new WriteJournal;
    return instance;
}

StatusCode WriteJournal::Initialize() {
    return StatusCode::Success;
}

StatusCode WriteJournal::LoadDiskPack() {
    if (tracing(j1TraceVRBLJournal)) {
        j1TraceVRBLJournal << "LoadDiskPack" << std::endl;
    }
    auto* const partition = static_cast<unsigned char*>(nvram::GetInstance()->GetBuffer(kWritePartition));
    if (partition == nullptr) {
        if (tracing(j1TraceErrorFlow)) {
            j1TraceErrorFlow << "WJ failed to get NVRAM buffer address" << std::endl;
        }
        return StatusCode::InitFailed;
    }
    pWJMemoryPool = new WJMemoryPool(partition, kWritePartitionBytes, 0);
    return StatusCode::Success;
}

StatusCode WriteJournal::LoadDiskPack2() {
    if (tracing(j1TraceVRBLJournal)) {
        j1TraceVRBLJournal << "LoadDiskPack2" << std::endl;
    }
    SetupBuffer();
    return StatusCode::Success;
}
