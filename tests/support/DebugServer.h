// The debug request server of a test process. DebugClass::Initialize runs once per process, as at
// start-up; a later test of the same process only starts "tDebug" again (on its fresh box, where
// tests bind one each). Each test deletes "tDebug" when it is done with it.
#pragma once

#include "platform/Tasks.h"
#include "services/Debug.h"
#include "services/DebugRecords.h"

inline void startDebugServer() {
    static bool initialized = false;
    if (!initialized) {
        initialized = true;
        DebugClass::GetInstance()->Initialize();
        return;
    }
    debugRequestQueueOpen();
    debugReplyQueueOpen();
    taskSpawn("tDebug", 90, VX_FP_TASK, 0x10000, debugMsgHandler);
}

inline void stopDebugServer() {
    taskDelete(taskNameToId("tDebug"));
}
