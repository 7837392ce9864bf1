/*
 * Exercises message queues from one task and between tasks: time-outs, full queues, urgent and cut
 * messages, deletion and named queues. Tests that need a blocked partner spawn a task which
 * captures the test's locals by reference, and then wait for that task to finish with them before
 * returning. Errors are told by the return value together with errno, so errno is read right after
 * the failing call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"

using kovtest::eventually;
using kovtest::spawnTask;

namespace {
// Turns a failure into "<error>", which keeps it apart from a zero-length message, returned as "".
// Messages above 64 bytes would be cut.
std::string receive(MSG_Q_ID q, int timeout = NO_WAIT) {
    char buf[64];
    int n = msgQReceive(q, buf, sizeof buf, timeout);
    return n == ERROR ? std::string("<error>") : std::string(buf, size_t(n));
}
}  // namespace

TEST(MessageQueues, ReceiveTimesOutNoSoonerThanItsTicksWithTheTimeoutError) {
    MSG_Q_ID q = msgQCreate(4, 8, MSG_Q_PRIORITY);
    char buf[8];
    uint64_t before = tick64Get();
    errno = 0;
    EXPECT_EQ(msgQReceive(q, buf, sizeof buf, 50), ERROR);
    uint64_t waited = tick64Get() - before;
    EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
    EXPECT_GE(waited, 50u);
    // The upper limit of 650 ticks is generous, since a loaded machine may wake the task late.
    EXPECT_LT(waited, 50u + 10 * 60);
    msgQDelete(q);
}

TEST(MessageQueues, NoWaitSendToAFullQueueFailsAndKeepsItsMessages) {
    MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
    ASSERT_EQ(msgQSend(q, "one", 3, NO_WAIT, MSG_PRI_NORMAL), OK);
    ASSERT_EQ(msgQSend(q, "two", 3, NO_WAIT, MSG_PRI_NORMAL), OK);
    errno = 0;
    EXPECT_EQ(msgQSend(q, "three", 5, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(msgQNumMsgs(q), 2);
    EXPECT_EQ(receive(q), "one");
    EXPECT_EQ(receive(q), "two");
    EXPECT_EQ(msgQNumMsgs(q), 0);
    msgQDelete(q);
}

TEST(MessageQueues, UrgentZeroLengthCutAndOversizedMessages) {
    MSG_Q_ID q = msgQCreate(4, 8, MSG_Q_FIFO);
    msgQSend(q, "normal", 6, NO_WAIT, MSG_PRI_NORMAL);
    msgQSend(q, "urgent", 6, NO_WAIT, MSG_PRI_URGENT);
    msgQSend(q, nullptr, 0, NO_WAIT, MSG_PRI_NORMAL);
    // 9 bytes exceed the queue's limit of 8, so the message is refused and three remain queued,
    // the urgent one at the head.
    EXPECT_EQ(msgQSend(q, "123456789", 9, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errno, S_msgQLib_INVALID_MSG_LENGTH);
    EXPECT_EQ(receive(q), "urgent");
    char small[3];
    // The rest of a cut message is dropped: the next receive gives the zero-length message, not
    // "mal".
    EXPECT_EQ(msgQReceive(q, small, sizeof small, NO_WAIT), 3);  // cut to the buffer
    EXPECT_EQ(std::string(small, 3), "nor");
    EXPECT_EQ(receive(q), "");
    msgQDelete(q);
}

// A queue of zero-length messages still keeps a record per message: it is bounded like the others.
TEST(MessageQueues, EveryQueueIsBoundedWhateverItsMessageSize) {
    for (size_t length : {size_t(0), size_t(8), size_t(4096)}) {
        errno = 0;
        // A size of 0 must not let the count through, although INT_MAX times 0 bytes is nothing.
        EXPECT_EQ(msgQCreate(INT_MAX, length, MSG_Q_FIFO), nullptr) << length;
        EXPECT_EQ(errno, EINVAL) << length;
    }
    MSG_Q_ID q = msgQCreate(2, 0, MSG_Q_FIFO);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(msgQSend(q, nullptr, 0, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(msgQSend(q, nullptr, 0, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(msgQSend(q, nullptr, 0, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(msgQNumMsgs(q), 2);
    msgQDelete(q);
}

TEST(MessageQueues, WaitingSendersAndReceiversAreHandedTheirMessages) {
    MSG_Q_ID q = msgQCreate(1, 8, MSG_Q_FIFO);
    std::atomic<int> got{0};
    std::string received;
    spawnTask("tReceiver", [&] {
        received = receive(q, WAIT_FOREVER);
        // Set after received is written; the test reads the string only once it has seen this
        // flag, so the two tasks never touch it at once.
        got = 1;
    });
    // Gives the receiver time to block, so that the send meets a waiting task.
    taskDelay(2);
    ASSERT_EQ(msgQSend(q, "hand", 4, WAIT_FOREVER, MSG_PRI_NORMAL), OK);
    ASSERT_TRUE(eventually([&] { return got == 1; }));
    EXPECT_EQ(received, "hand");

    ASSERT_EQ(msgQSend(q, "first", 5, NO_WAIT, MSG_PRI_NORMAL), OK);
    std::atomic<bool> sent{false};
    spawnTask("tSender", [&] {
        msgQSend(q, "second", 6, WAIT_FOREVER, MSG_PRI_NORMAL);
        sent = true;
    });
    // The queue holds one message and "first" fills it, so the sender must still be blocked after
    // these ticks. Receiving "first" makes the room that lets "second" in.
    taskDelay(3);
    EXPECT_FALSE(sent);
    EXPECT_EQ(receive(q), "first");
    ASSERT_TRUE(eventually([&] { return sent.load(); }));
    EXPECT_EQ(receive(q), "second");
    msgQDelete(q);
}

TEST(MessageQueues, DeleteWakesWaitersWithTheDeletedError) {
    MSG_Q_ID q = msgQCreate(1, 4, MSG_Q_PRIORITY);
    std::atomic<int> error{0};
    TASK_ID receiver = spawnTask("tBlockedRecv", [&] {
        char buf[4];
        if (msgQReceive(q, buf, 4, WAIT_FOREVER) == ERROR) {
            // errno belongs to the task that failed, so it is carried out through the atomic.
            error = errno;
        }
    });
    // Deleting before the receiver is pended could give it an invalid queue instead of a wait that
    // is cut short, and thus another error.
    ASSERT_TRUE(eventually([&] { return taskIsPended(receiver) == TRUE; }));
    msgQDelete(q);
    ASSERT_TRUE(eventually([&] { return error != 0; }));
    EXPECT_EQ(error, S_objLib_OBJ_DELETED);
    EXPECT_EQ(msgQNumMsgs(q), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
}

TEST(MessageQueues, NamedQueuesAreSharedAndOpeningAMissingOneFails) {
    EXPECT_EQ(msgQOpen("/testq", 1, 16, MSG_Q_FIFO, 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    MSG_Q_ID a = msgQOpen("/testq", 1, 16, MSG_Q_FIFO, OM_CREATE, nullptr);
    ASSERT_NE(a, nullptr);
    // The name already exists, so this length, size and order are ignored and the same queue comes
    // back.
    MSG_Q_ID b = msgQOpen("/testq", 5, 99, MSG_Q_PRIORITY, OM_CREATE, nullptr);
    EXPECT_EQ(a, b);
    msgQSend(a, "x", 1, NO_WAIT, MSG_PRI_NORMAL);
    EXPECT_EQ(msgQSend(b, "y", 1, NO_WAIT, MSG_PRI_NORMAL), ERROR);  // the first opener's size of 1
    // Closing one opener's use leaves the queue to the other; the delete that follows takes the
    // name away too.
    EXPECT_EQ(msgQClose(b), OK);
    msgQDelete(a);
    EXPECT_EQ(msgQOpen("/testq", 1, 16, MSG_Q_FIFO, 0, nullptr), nullptr);
}

class KernelQueues : public kovtest::BoxTest {};

TEST_F(KernelQueues, TheKernelSideCreatesItsQueuesAndRegionsBeforeStartUp) {
    // Without OM_CREATE the open succeeds only if the queue is already there. Sending 128 messages
    // and having the next refused shows its real depth.
    MSG_Q_ID pnp = msgQOpen("/PNPMQ0", 128, 8, MSG_Q_PRIORITY, 0, nullptr);
    ASSERT_NE(pnp, nullptr);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(msgQSend(pnp, "12345678", 8, NO_WAIT, MSG_PRI_NORMAL), OK);
    }
    EXPECT_EQ(msgQSend(pnp, "12345678", 8, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_NE(msgQOpen("/tdToRtpQ", 2, 0x40000, 1, 0, nullptr), nullptr);
    EXPECT_NE(msgQOpen("/tdFromRtpQ", 2, 0x40000, 1, 0, nullptr), nullptr);
}
