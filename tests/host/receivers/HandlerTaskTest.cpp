// The request handler's task: it waits for the pack, and the pack load's own step wakes it, so
// the first requests after a start are taken at once rather than at its next look two seconds on.
// Each case runs in a child process of its own (the task, once started, serves 'down' for good).
#include <gtest/gtest.h>

#include <chrono>

#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "support/HostPathFixture.h"
#include "support/J1Table.h"
#include "support/ModeKey.h"
#include "system/SystemManager.h"

namespace {

using HandlerTask = hostpath::HostPathTest;

TEST_F(HandlerTask, ThePackLoadWakesTheWaitingHandlerAtOnce) {
    EXPECT_EXIT(
        {
            TopEnd* const top = TopEnd::GetInstance();
            kovtest::ModeKey hostReadOnly(
                FlashConfigData::HostReadOnly);  // the handler alone answers a write
            if (top->Initialize() != StatusCode::Success) {
                kovtest::exitChild(2);
            }
            TASK_ID const handler = taskNameToId("tHRHThread");
            // Waiting for the pack: from here its next look would be two seconds away.
            if (!kovtest::eventually([&] { return taskIsPended(handler) != FALSE; })) {
                kovtest::exitChild(3);
            }
            auto* const write = new kovtest::ArenaWrite(0, 0, 8);
            HostRequest* queued = write;
            if (msgQSend(hrm->downQueue(), reinterpret_cast<char*>(&queued), sizeof queued, NO_WAIT,
                         MSG_PRI_NORMAL) != OK) {
                kovtest::exitChild(4);
            }
            auto const loaded = std::chrono::steady_clock::now();
            if (top->LoadDiskPack() != StatusCode::Success) {
                kovtest::exitChild(7);
            }
            bool const answered = kovtest::eventually([&] { return write->mAnswers.load() == 1; }, 10);
            double const seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count();
            kovtest::exitChild(!answered ? 5 : seconds < 1.0 ? 0 : 6);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
