// The least "tMgmt": every management request the receivers queue is answered FunctionNotImplemented
// with no data. It takes every request from 'mgmtDown', so it runs in a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "host/HRManager.h"
#include "platform/Kernel.h"
#include "platform/Process.h"
#include "platform/TransportDriver.h"
#include "support/Helpers.h"
#include "system/HAManager.h"
#include "system/SystemManager.h"

namespace {

// Two management commands go through the transport in a child process, the first without payload
// and the second with 64 bytes, and a line of numbers is printed for each answer. The test starts
// that child from its own executable with a fresh box, waits for it, then searches the captured
// output for the expected line twice. The printed format and the expected string are one contract
// and have to change together.
KOV_TEST_HELPER(managementDispatcher) {
    if (kernelBind(argv[0]) != OK) {
        return 2;
    }
    SystemManager::GetInstance()->AllocateObjectPools();
    if (HRManager::GetInstance()->Initialize() != StatusCode::Success ||
        HAManager::GetInstance()->Initialize() != StatusCode::Success) {
        // Exit codes 2 and 3 tell a failed bind from a failed manager start.
        return 3;
    }
    for (bool withPayload : {false, true}) {
        TransportCommand c;
        c.flags = kTdManagement | (withPayload ? 0 : kTdNoPayload);
        c.cdb = {0x5A, 0, 0, 0x04, 0, 0, 0, 0, 0x40, 0};
        c.data.assign(withPayload ? 64 : 0, 7);
        TransportAnswer const answer = transportExecute(c, 600);
        std::printf("answer %d %u %d %u %u %zu\n", int(answer.outcome), answer.response.dataPhase,
                    answer.response.status, answer.response.residual, answer.response.statusCode,
                    answer.data.size());
    }
    // Flushed by hand so that the answer lines reach the output file whatever os::exit does with
    // stdio's buffers.
    std::fflush(stdout);
    os::exit(0);
}

TEST(MgmtDispatcher, AnswersEveryManagementRequestFunctionNotImplemented) {
    std::string const box = kovtest::makeBox(0);
    std::string const output = box + "/../dispatcher.out";
    kovtest::Child child;
    ASSERT_TRUE(child.start({kovtest::selfPath(), "--kov-helper", "managementDispatcher", box}, {}, output));
    int const status = child.wait(120);
    std::string const printed = kovtest::readText(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed;
    std::string const answered =
        "answer 0 0 -1 0 " + std::to_string(unsigned(StatusCode::FunctionNotImplemented)) + " 0\n";
    // The second search below starts one character past this match, so a single printed line
    // cannot count for both commands.
    size_t const first = printed.find(answered);
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_NE(printed.find(answered, first + 1), std::string::npos) << "both, with and without payload";
    kovtest::removeBox(box);
}

}  // namespace
