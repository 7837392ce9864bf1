// The kernel side's host transport driver: its system calls and its port. The test stands in for
// the process: it takes the commands from "/tdToRtpQ" and the request ring and answers them on
// "/tdFromRtpQ" and the response ring, with read data described in the scatter-gather list.
#include "platform/TransportDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/ControlSocket.h"
#include "platform/Kernel.h"
#include "platform/MessageQueues.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "platform/WritePartition.h"
#include "support/Helpers.h"
#include "support/ProcessPort.h"

namespace {

constexpr int kWait = 120;  // ticks: a generous bound for anything the test waits for
constexpr size_t kPartitionBytes = 1 << 20;

// A read of `blocks` 512-byte blocks on the fast path.
TransportCommand fastRead(uint32_t blocks) {
    TransportCommand read;
    read.path = TransportPath::Fast;
    read.flags = kTdRead;
    read.length = blocks;
    return read;
}

// What a read's sink is handed, appended to `to`.
void appendPieces(std::vector<uint8_t>& to, const std::vector<TransportPiece>& pieces) {
    for (const TransportPiece& piece : pieces) {
        to.insert(to.end(), piece.data, piece.data + piece.length);
    }
}

class TransportDriverTest : public kovtest::BoxTest, protected kovtest::ProcessPort {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        openPort();
    }

    void layOutPartition() {
        void* at = nullptr;
        sdOpen("/testPartition", 0, OM_CREATE, kPartitionBytes, 0, 0, &at);
        SetWPartitionStartLocal(at, kPartitionBytes);
        SetupBuffer();
    }

    std::vector<uint8_t> takeMessage() {
        std::vector<uint8_t> message(0x40000);
        int const n = msgQReceive(toProcess, reinterpret_cast<char*>(message.data()), message.size(), kWait);
        EXPECT_GE(n, 0) << "no message";
        message.resize(n < 0 ? 0 : size_t(n));
        return message;
    }
    TD_COMMAND_BLOCK takeNormal() {
        std::vector<uint8_t> m = takeMessage();
        TD_COMMAND_BLOCK block{};
        EXPECT_EQ(m.size(), sizeof block);
        std::memcpy(&block, m.data(), std::min(m.size(), sizeof block));
        return block;
    }
    TD_COMMAND_BLOCK takeFast() {
        TD_COMMAND_BLOCK* slot = nullptr;
        EXPECT_TRUE(kovtest::eventually([&] { return UsbQueueGetNextRequest(&rings->request, slot) == 1; }));
        return slot != nullptr ? *slot : TD_COMMAND_BLOCK{};
    }

    // The list of `data` in pieces of `piece` bytes, laid into the test's read region.
    void describe(const std::vector<uint8_t>& data, size_t piece) {
        std::memcpy(readData, data.data(), data.size());
        uint32_t entries = 0;
        for (size_t offset = 0; offset < data.size(); offset += piece, ++entries) {
            usbSgListSetEntry(sgList, entries, uint32_t(std::min(piece, data.size() - offset)),
                              uint32_t(reinterpret_cast<uintptr_t>(readData + offset)));
        }
        usbSgListSetCount(sgList, entries);
    }
    void answerNormal(tdCmdResp response, bool ready = false) {
        ASSERT_EQ(msgQSend(fromProcess, reinterpret_cast<char*>(&response), sizeof response, kWait, 0), OK);
        if (ready) {
            uint32_t const one = kTdSgListReady;
            ASSERT_EQ(msgQSend(fromProcess, reinterpret_cast<const char*>(&one), sizeof one, kWait, 0), OK);
        }
    }
    void answerFast(tdCmdResp response) {
        tdCmdResp* slot = nullptr;
        ASSERT_EQ(UsbQueueGetNextResponseInsertPoint(&rings->response, slot), 1);
        *slot = response;
        ASSERT_EQ(UsbQueueFinishResponseInsert(&rings->response, sizeof response), 1);
        semGive(responseSem);
    }

    static std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
        std::vector<uint8_t> v(bytes);
        std::iota(v.begin(), v.end(), seed);
        return v;
    }
};

TEST_F(TransportDriverTest, TheSystemCallsSetWhatTheHostSees) {
    struct Call {
        int number;
        uintptr_t a1, a2, a3;
        int result;
    };
    for (Call c : {Call{sysno::kSetLunCount, 3, 0, 0, 0}, Call{sysno::kSetLunCount, 16, 0, 0, -1},
                   Call{sysno::kTransportState, 0, 0, 0, 0}, Call{sysno::kTransportState, 3, 0, 0, 0},
                   Call{sysno::kTransportState, 2, 0x12345, 0, 0}, Call{sysno::kTransportState, 5, 0, 0, -1},
                   Call{sysno::kTransportDump, 0, 0, 0, 0}, Call{sysno::kSetLunSize, 1, 0x1, 0xFFFFFF77, 0},
                   Call{sysno::kSetLunSize, 16, 0, 1, -1}, Call{sysno::kTransportCommand, 1, 0, 0, 0},
                   Call{sysno::kTransportCommand, 4, 0, 0, -1}}) {
        EXPECT_EQ(os::syscall(c.number, c.a1, c.a2, c.a3), c.result) << std::hex << c.number << " " << c.a1;
    }
    TransportDriverState s = transportDriverState();
    EXPECT_TRUE(s.lunCountSet);
    EXPECT_EQ(s.maxLun, 3u);
    EXPECT_TRUE(s.transportEnabled);
    EXPECT_TRUE(s.mediaAccessible);
    EXPECT_EQ(s.serialNumber, 0x12345u);
    EXPECT_EQ(s.maxLba[1], 0x1FFFFFF77u);
    EXPECT_EQ(s.forced, 1);
    EXPECT_EQ(s.calls[0], 2u);
    EXPECT_EQ(s.calls[1], 4u);
    EXPECT_EQ(s.calls[6], 1u);
    EXPECT_EQ(os::syscall(sysno::kTransportState, 1), 0);
    EXPECT_EQ(os::syscall(sysno::kTransportState, 4), 0);
    s = transportDriverState();
    EXPECT_FALSE(s.transportEnabled);
    EXPECT_FALSE(s.mediaAccessible);
    EXPECT_EQ(takeNormal().flags, kTdLinkUpNotice) << "the enabling, with the cable in";
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "forcing off and disabling post no notice";
}

// The host sees the link once the process enables the transport with the cable in: at every start,
// without a change of the cable. The process's own disabling tells it nothing; a link taken down
// by the cable comes back at the next enabling.
TEST_F(TransportDriverTest, EnablingTheTransportWithTheCableInPostsALinkUp) {
    ASSERT_EQ(kernelStateGet("link", "up"), "up");
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "nothing before the transport is enabled";
    EXPECT_EQ(os::syscall(sysno::kTransportState, 0), 0);
    TD_COMMAND_BLOCK const up = takeNormal();
    EXPECT_EQ(up.flags, kTdLinkUpNotice);
    EXPECT_EQ(up.lun, 0) << "USB";
    EXPECT_EQ(os::syscall(sysno::kTransportState, 0), 0);
    EXPECT_EQ(os::syscall(sysno::kTransportState, 1), 0);
    EXPECT_EQ(os::syscall(sysno::kTransportState, 0), 0);
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "told once; a media bounce changes nothing";

    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    std::string reply;
    EXPECT_EQ(os::syscall(sysno::kTransportState, 1), 0);
    ASSERT_TRUE(controlSend(mBox, "link down", &reply));
    EXPECT_EQ(takeNormal().flags, kTdLinkDownNotice);
    ASSERT_TRUE(controlSend(mBox, "link up", &reply));
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "a disabled transport shows the host no link";
    EXPECT_EQ(os::syscall(sysno::kTransportState, 0), 0);
    EXPECT_EQ(takeNormal().flags, kTdLinkUpNotice);
    controlSocketStop();

    // A new start of the driver (a new process) tells it again.
    transportDriverRemove();
    transportDriverAdd();
    EXPECT_EQ(os::syscall(sysno::kTransportState, 0), 0);
    EXPECT_EQ(takeNormal().flags, kTdLinkUpNotice);
}

TEST_F(TransportDriverTest, DisallowingTheTransportPostsLinkNoticesWhileTheLinkIsUp) {
    EXPECT_EQ(os::syscall(sysno::kTransportState, 0), 0);
    EXPECT_EQ(takeNormal().flags, kTdLinkUpNotice);
    EXPECT_EQ(os::syscall(sysno::kTransportCommand, 3), 0);
    TD_COMMAND_BLOCK down = takeNormal();
    EXPECT_EQ(down.flags, kTdLinkDownNotice);
    EXPECT_EQ(down.lun, 0) << "USB";
    EXPECT_EQ(os::syscall(sysno::kTransportCommand, 3), 0);
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "already not allowed";
    EXPECT_EQ(os::syscall(sysno::kTransportCommand, 2), 0);
    EXPECT_EQ(takeNormal().flags, kTdLinkUpNotice);

    ASSERT_EQ(kernelStateSet("link", "down"), OK);  // behind the driver's back
    EXPECT_EQ(os::syscall(sysno::kTransportCommand, 3), 0);
    EXPECT_EQ(takeNormal().flags, kTdLinkDownNotice) << "seen at the driver's next look";
    EXPECT_EQ(os::syscall(sysno::kTransportCommand, 2), 0);
    EXPECT_EQ(os::syscall(sysno::kTransportCommand, 3), 0);
    EXPECT_EQ(os::syscall(sysno::kTransportCommand, 2), 0);
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "no host to tell";
    EXPECT_TRUE(transportDriverState().allowed);
}

// kovbox link: the cable goes into the state file, and while the transport is allowed the process
// hears each change as a link notice.
TEST_F(TransportDriverTest, TheLinkCommandPostsANoticeForEachChangeWhileAllowed) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    EXPECT_EQ(os::syscall(sysno::kTransportState, 0), 0);
    EXPECT_EQ(takeNormal().flags, kTdLinkUpNotice);
    struct Step {
        const char* line;
        const char* reply;
        uint32_t notice;  // 0: none
    } const steps[] = {
        {"link down", "ok", kTdLinkDownNotice},
        {"link down", "ok", 0},
        {"link up", "ok", kTdLinkUpNotice},
        {"link sideways", "error usage: link up|down", 0},
    };
    for (const Step& step : steps) {
        std::string reply;
        ASSERT_TRUE(controlSend(mBox, step.line, &reply));
        EXPECT_EQ(reply, step.reply) << step.line;
        if (step.notice != 0) {
            EXPECT_EQ(takeNormal().flags, step.notice) << step.line;
        }
        EXPECT_EQ(msgQNumMsgs(toProcess), 0) << step.line;
    }
    EXPECT_EQ(kernelStateGet("link"), "up");
    EXPECT_EQ(os::syscall(sysno::kTransportCommand, 3), 0);
    EXPECT_EQ(takeNormal().flags, kTdLinkDownNotice);
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, "link down", &reply));
    EXPECT_EQ(kernelStateGet("link"), "down");
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "not allowed: the process already sees the link down";
    controlSocketStop();
}

// Once the process was told the link went down, the host's commands wait in the port (a
// management command is refused) and go only after the link-up notice: a command the process
// holds up cannot keep that notice from it. A cable plugged in allows again a transport the
// process disallowed (the host's standby request).
TEST_F(TransportDriverTest, AfterALinkDownTheHostsCommandsWaitForTheLinkUpNotice) {
    layOutPartition();
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    EXPECT_EQ(os::syscall(sysno::kTransportState, 0), 0);
    EXPECT_EQ(takeNormal().flags, kTdLinkUpNotice);
    TransportCommand write;
    write.path = TransportPath::Fast;
    write.flags = kTdWrite;
    write.length = 1;
    write.data.assign(512, 7);
    TransportCommand mgmt;
    mgmt.flags = kTdManagement | kTdNoPayload;
    mgmt.cdb = {0xEA, 0x10, 0x00, 0x05};
    struct Drop {
        const char* what;
        const char* line;  // on control.sock, else the process disallows the transport
    } const drops[] = {{"the cable", "link down"}, {"the host's standby", nullptr}};
    for (const Drop& drop : drops) {
        std::string reply;
        if (drop.line != nullptr) {
            ASSERT_TRUE(controlSend(mBox, drop.line, &reply));
        } else {
            ASSERT_EQ(os::syscall(sysno::kTransportCommand, 3), 0);
        }
        EXPECT_EQ(takeNormal().flags, kTdLinkDownNotice) << drop.what;
        std::atomic<uint32_t> held{0};
        kovtest::spawnTask("tTestHeld", [&] { held = transportSubmit(write); });
        EXPECT_EQ(transportSubmit(mgmt), 0u) << drop.what;
        taskDelay(10);
        TD_COMMAND_BLOCK* slot = nullptr;
        EXPECT_EQ(UsbQueueGetNextRequest(&rings->request, slot), 0) << drop.what << ": the write waits";
        EXPECT_EQ(held.load(), 0u) << drop.what;
        EXPECT_EQ(msgQNumMsgs(toProcess), 0) << drop.what;

        ASSERT_TRUE(controlSend(mBox, "link up", &reply));
        EXPECT_EQ(takeNormal().flags, kTdLinkUpNotice) << drop.what;
        TD_COMMAND_BLOCK const block = takeFast();
        EXPECT_EQ(block.flags, kTdWrite) << drop.what;
        ASSERT_TRUE(kovtest::eventually([&] { return held != 0; })) << drop.what;
        EXPECT_EQ(block.transId, held.load());
        answerFast(tdCmdResp{0, 0, 0, 0, block.transId});
        TransportAnswer answer;
        EXPECT_TRUE(transportAwait(held, &answer, kWait));
        EXPECT_EQ(answer.outcome, TransportAnswer::Answered);
        EXPECT_TRUE(transportDriverState().allowed);
    }
    controlSocketStop();
}

// A SYNC CACHE goes once the writes before it are answered; a write after it waits for its answer.
TEST_F(TransportDriverTest, ASyncCacheGoesAfterTheEarlierWritesAnswersAndHoldsLaterWrites) {
    layOutPartition();
    TransportCommand write;
    write.path = TransportPath::Fast;
    write.flags = kTdWrite;
    write.length = 1;
    write.data.assign(512, 1);
    uint32_t const first = transportSubmit(write);
    TD_COMMAND_BLOCK const firstBlock = takeFast();
    std::atomic<uint32_t> sync{0};
    std::atomic<bool> syncing{false};
    kovtest::spawnTask("tTestSync", [&] {
        TransportCommand c;
        c.flags = kTdSyncCache;
        syncing = true;
        sync = transportSubmit(c);
    });
    ASSERT_TRUE(kovtest::eventually([&] { return syncing.load(); }));
    taskDelay(10);  // it waits in the port by now
    std::atomic<uint32_t> later{0};
    kovtest::spawnTask("tTestLater", [&] { later = transportSubmit(write); });
    taskDelay(10);
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "the write before it is not answered";
    answerFast(tdCmdResp{0, 0, 0, 0, firstBlock.transId});
    TD_COMMAND_BLOCK const syncBlock = takeNormal();
    EXPECT_EQ(syncBlock.flags, kTdSyncCache);
    TD_COMMAND_BLOCK* slot = nullptr;
    taskDelay(10);
    EXPECT_EQ(UsbQueueGetNextRequest(&rings->request, slot), 0) << "the later write waits";
    EXPECT_TRUE(kovtest::eventually([&] { return sync != 0; }));
    answerNormal(tdCmdResp{0, 0, 0, 0, syncBlock.transId});
    EXPECT_EQ(takeFast().flags, kTdWrite);
    TransportAnswer answer;
    EXPECT_TRUE(transportAwait(first, &answer, kWait));
    EXPECT_TRUE(transportAwait(sync, &answer, kWait));
    EXPECT_TRUE(kovtest::eventually([&] { return later != 0; }));
}

// Writes go into fresh write buffers on either path; answers find their commands by transaction
// id in whatever order they come.
TEST_F(TransportDriverTest, WritesPipelineOnBothPathsAndAnswersMatchByTransactionId) {
    layOutPartition();
    std::vector<uint32_t> ids;
    std::vector<TD_COMMAND_BLOCK> blocks;
    for (int i = 0; i < 4; ++i) {
        TransportCommand write;
        write.path = i % 2 ? TransportPath::Normal : TransportPath::Fast;
        write.flags = kTdWrite;
        write.lun = uint8_t(i);
        write.lba = 0x100000000ull + i;
        write.length = 2 * (i + 1);
        write.data = pattern(1024 * (i + 1), uint8_t(i));
        ids.push_back(transportSubmit(write));
        ASSERT_NE(ids.back(), 0u);
        blocks.push_back(write.path == TransportPath::Fast ? takeFast() : takeNormal());
        TD_COMMAND_BLOCK const& b = blocks.back();
        EXPECT_EQ(b.flags, kTdWrite);
        EXPECT_EQ(b.transId, ids.back());
        EXPECT_EQ(b.lba(), write.lba);
        EXPECT_EQ(b.lun, i);
        EXPECT_EQ(b.length, write.length);
        EXPECT_EQ(b.byteCount, write.data.size());
        EXPECT_EQ(
            std::memcmp(reinterpret_cast<void*>(uintptr_t(b.writeBuffer)), write.data.data(), b.byteCount),
            0);
    }
    EXPECT_EQ(SharedPartitionInfo->blocksInUse, 3u + 5 + 7 + 9);
    for (int i = 3; i >= 0; --i) {
        tdCmdResp const r{0, 0, 0, 0, blocks[i].transId};
        i % 2 ? answerNormal(r) : answerFast(r);
    }
    for (int i = 0; i < 4; ++i) {
        TransportAnswer a;
        ASSERT_TRUE(transportAwait(ids[i], &a, kWait)) << i;
        EXPECT_EQ(a.outcome, TransportAnswer::Answered);
        EXPECT_EQ(a.answeredOn, i % 2 ? TransportPath::Normal : TransportPath::Fast);
        EXPECT_EQ(a.response.transId, ids[i]);
    }
    // The process gives the buffers back.
    for (TD_COMMAND_BLOCK const& b : blocks) {
        EXPECT_EQ(os::syscall(sysno::kWriteBufferRelease, b.writeBuffer, b.byteCount), 0);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(os::syscall(sysno::kWriteBufferRelease, blocks[0].writeBuffer, blocks[0].byteCount), -1)
        << "twice";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error Freeing buffer"), std::string::npos);
    EXPECT_EQ(SharedPartitionInfo->blocksInUse, 0u);
    TransportDriverState const s = transportDriverState();
    EXPECT_EQ(s.buffersReturned, 4u);
    EXPECT_EQ(s.bufferReturnErrors, 1u);
    TransportCounters const c = transportCounters();
    EXPECT_EQ(c.writes[0], 2u);
    EXPECT_EQ(c.writes[1], 2u);
    EXPECT_EQ(c.answers[0], 2u);
    EXPECT_EQ(c.answers[1], 2u);
}

TEST_F(TransportDriverTest, AWriteWithoutAPartitionIsNotSent) {
    TransportCommand write;
    write.path = TransportPath::Fast;
    write.flags = kTdWrite;
    write.length = 1;
    write.data.resize(512);
    EXPECT_EQ(transportExecute(write, kWait).outcome, TransportAnswer::Refused);
    EXPECT_EQ(transportCounters().commands[0], 0u);
}

// A write's submitter may write its data straight into the write buffer; a fill that fails sends
// nothing and gives its buffer back, and a write that cannot be sent never asks for its data.
TEST_F(TransportDriverTest, AWritesDataIsFilledIntoItsBufferBeforeItGoes) {
    struct Fill {
        std::vector<uint8_t> data;
        bool succeed = true;
        int calls = 0;
    };
    auto const fill = [](void* context, uint8_t* into, size_t bytes) {
        auto* f = static_cast<Fill*>(context);
        ++f->calls;
        EXPECT_EQ(bytes, f->data.size());
        EXPECT_EQ(SharedPartitionInfo->blocksInUse, 3u) << "the buffer is taken before the fill";
        std::memcpy(into, f->data.data(), std::min(bytes, f->data.size()));
        return f->succeed;
    };
    TransportCommand write;
    write.path = TransportPath::Fast;
    write.flags = kTdWrite;
    write.length = 2;
    Fill none{pattern(1024, 7)};
    EXPECT_EQ(transportSubmitWrite(write, 1024, fill, &none), 0u) << "no partition";
    EXPECT_EQ(none.calls, 0);

    layOutPartition();
    Fill failing{pattern(1024, 8), false};
    EXPECT_EQ(transportSubmitWrite(write, 1024, fill, &failing), 0u);
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(SharedPartitionInfo->blocksInUse, 0u) << "the buffer went back";
    EXPECT_EQ(transportCounters().commands[0], 0u);

    Fill good{pattern(1024, 9)};
    uint32_t const id = transportSubmitWrite(write, 1024, fill, &good);
    ASSERT_NE(id, 0u);
    TD_COMMAND_BLOCK const b = takeFast();
    EXPECT_EQ(b.transId, id);
    EXPECT_EQ(b.byteCount, 1024u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(b.writeBuffer)), good.data.data(), 1024), 0);
    answerFast(tdCmdResp{0, 0, 0, 0, id});
    TransportAnswer a;
    ASSERT_TRUE(transportAwait(id, &a, kWait));
    EXPECT_EQ(a.outcome, TransportAnswer::Answered);
    EXPECT_EQ(os::syscall(sysno::kWriteBufferRelease, b.writeBuffer, b.byteCount), 0);
}

// A write whose block cannot go (the driver stops while the request ring is full) gives its
// buffer back to the partition: the process never sees it, so nothing else would.
TEST_F(TransportDriverTest, AWriteThatCannotBeSentGivesItsBufferBack) {
    layOutPartition();
    TransportCommand write;
    write.path = TransportPath::Fast;
    write.flags = kTdWrite;
    write.length = 1;
    write.data = pattern(512, 5);
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> refused{false};
    kovtest::spawnTask("tFill", [&] {
        while (transportSubmit(write) != 0) {
            ++sent;
        }
        refused = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return sent >= kUsbRingSlots - 1; }));
    uint32_t const queued = sent;
    ASSERT_EQ(queued, kUsbRingSlots - 1) << "the ring is full";
    WritePartitionInfo const* const partition = SharedPartitionInfo;  // forgotten at the removal
    // The next write takes its buffer, then waits for a slot: the partition holds one write's
    // blocks more than the ring, a multiple of the ring's slots while a write takes fewer blocks.
    ASSERT_TRUE(kovtest::eventually([&] {
        uint32_t const used = partition->blocksInUse;
        return used > 0 && used % (queued + 1) == 0;
    }));
    uint32_t const perWrite = partition->blocksInUse / (queued + 1);
    ASSERT_EQ(partition->blocksInUse, perWrite * (queued + 1)) << queued << " in the ring";
    transportDriverRemove();
    ASSERT_TRUE(kovtest::eventually([&] { return refused.load(); }));
    EXPECT_EQ(sent, queued);
    EXPECT_EQ(partition->blocksInUse, perWrite * queued) << "the refused write's buffer went back";
    transportDriverAdd();  // for the fixture's unbinding
}

// A read's data is copied out as the list is complete: on the fast path with the answer, on the
// normal path at the ready message. A failed read carries none.
TEST_F(TransportDriverTest, ReadDataIsCopiedOutOfTheListOnEitherPath) {
    for (TransportPath path : {TransportPath::Fast, TransportPath::Normal}) {
        std::vector<uint8_t> const data = pattern(8 * 512, path == TransportPath::Fast ? 3 : 9);
        TransportCommand read;
        read.path = path;
        read.flags = kTdRead;
        read.length = 8;
        uint32_t const id = transportSubmit(read);
        TD_COMMAND_BLOCK const b = path == TransportPath::Fast ? takeFast() : takeNormal();
        EXPECT_EQ(b.flags, kTdRead);
        EXPECT_EQ(b.writeBuffer, 0u);
        describe(data, 1000);
        tdCmdResp const r{0, 0, 0, 0, b.transId};
        path == TransportPath::Fast ? answerFast(r) : answerNormal(r, true);
        TransportAnswer a;
        ASSERT_TRUE(transportAwait(id, &a, kWait));
        EXPECT_EQ(a.sgEntries, 5u);
        EXPECT_EQ(a.data, data);

        uint32_t const failing = transportSubmit(read);
        TD_COMMAND_BLOCK const f = path == TransportPath::Fast ? takeFast() : takeNormal();
        tdCmdResp const bad{0, -1, 0, 4, f.transId};
        path == TransportPath::Fast ? answerFast(bad) : answerNormal(bad);
        ASSERT_TRUE(transportAwait(failing, &a, kWait));
        EXPECT_EQ(a.response.statusCode, 4u);
        EXPECT_TRUE(a.data.empty());
    }
    TransportCounters const c = transportCounters();
    EXPECT_EQ(c.readyMessages, 1u);
    EXPECT_EQ(c.protocolErrors, 0u);
    EXPECT_EQ(c.bytesCopied, 2u * 8 * 512);
}

// One list, one last read: a command that would end the last read waits until the read in flight
// has its data copied out; a write on the fast path does not wait.
TEST_F(TransportDriverTest, NoCommandEndsTheLastReadBeforeItsDataIsCopied) {
    layOutPartition();
    TransportCommand read = fastRead(1);
    uint32_t const first = transportSubmit(read);
    TD_COMMAND_BLOCK const b = takeFast();

    std::atomic<uint32_t> second{0};
    TransportCommand normalWrite;
    normalWrite.flags = kTdWrite;
    normalWrite.length = 1;
    normalWrite.data.resize(512);
    kovtest::spawnTask("tSecond", [&] { second = transportSubmit(normalWrite); });
    TransportCommand fastWrite = normalWrite;
    fastWrite.path = TransportPath::Fast;
    uint32_t const fast = transportSubmit(fastWrite);
    EXPECT_NE(fast, 0u) << "a fast-path write goes while the read is in flight";
    EXPECT_EQ(takeFast().transId, fast);
    taskDelay(6);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(msgQNumMsgs(toProcess), 0) << "the normal-path write waits";

    describe(pattern(512, 1), 512);
    answerNormal(tdCmdResp{0, 0, 0, 0, b.transId}, true);  // answered on the other path: still its own
    TransportAnswer a;
    ASSERT_TRUE(transportAwait(first, &a, kWait));
    EXPECT_EQ(a.data, pattern(512, 1));
    TD_COMMAND_BLOCK const w = takeNormal();
    EXPECT_EQ(w.flags, kTdWrite);
    ASSERT_TRUE(kovtest::eventually([&] { return second != 0; }));
    EXPECT_EQ(w.transId, second);
}

// A read that must go at once goes only when nothing holds it back; otherwise nothing of it is
// sent, kept or told: not while another read is unanswered, not on the normal path, not while the
// request ring is full.
TEST_F(TransportDriverTest, AReadThatMustGoAtOnceGoesOnlyWhenNothingHoldsItBack) {
    int told = 0;
    auto const answered = [](void* context) { ++*static_cast<int*>(context); };
    TransportCommand normal = fastRead(3);
    normal.path = TransportPath::Normal;
    EXPECT_EQ(transportTrySubmitRead(normal, nullptr, &told, answered), 0u);
    uint32_t const first = transportSubmit(fastRead(1));
    TD_COMMAND_BLOCK const b = takeFast();
    TransportCounters const before = transportCounters();
    EXPECT_EQ(transportTrySubmitRead(fastRead(2), nullptr, &told, answered), 0u) << "the gate is shut";
    EXPECT_EQ(transportCounters().commands[0], before.commands[0]);
    EXPECT_EQ(told, 0);
    describe(pattern(512, 4), 512);
    answerFast(tdCmdResp{0, 0, 0, 0, b.transId});
    TransportAnswer a;
    ASSERT_TRUE(transportAwait(first, &a, kWait));

    // The ring full of writes: a read that would wait for room is not sent, and the gate stays open.
    layOutPartition();
    TransportCommand write = fastRead(1);
    write.flags = kTdWrite;
    write.data.resize(512);
    std::vector<uint32_t> writes;
    TD_COMMAND_BLOCK* slot = nullptr;
    while (UsbQueueGetNextRequestInsertPoint(&rings->request, slot) != 0) {
        writes.push_back(transportSubmit(write));
        ASSERT_NE(writes.back(), 0u);
    }
    EXPECT_EQ(transportTrySubmitRead(fastRead(2), nullptr, &told, answered), 0u) << "the ring is full";
    for (uint32_t const id : writes) {
        TD_COMMAND_BLOCK const w = takeFast();
        EXPECT_EQ(w.transId, id);
        FreeBufferAndWake(w.writeBuffer, w.byteCount);
        answerFast(tdCmdResp{0, 0, 0, 0, w.transId});
        ASSERT_TRUE(transportAwait(id, &a, kWait));
    }
    uint32_t const id = transportTrySubmitRead(fastRead(2), nullptr, &told, answered);
    ASSERT_NE(id, 0u) << "nothing holds it back now";
    EXPECT_EQ(takeFast().transId, id);
    describe(pattern(512, 9), 512);
    answerFast(tdCmdResp{0, 0, 0, 0, id});
    ASSERT_TRUE(transportAwait(id, &a, kWait));
    EXPECT_EQ(a.data, pattern(512, 9));
    EXPECT_EQ(told, 1);
}

// A fast-path read whose awaiter is there as its answer comes hands its data to the awaiter's sink
// straight from the list, with no copy, and the next read goes only once the sink is done. Whether
// the awaiter is there first is up to the scheduler, so the read is tried until it was.
TEST_F(TransportDriverTest, AReadSinkTakesTheDataFromTheListBeforeTheNextReadGoes) {
    struct Seen {
        std::vector<uint8_t> data;
        uint32_t ringFilled = 0;  // commands in the request ring while the sink ran
        UsbRequestRing* ring = nullptr;
        bool take = true;
    };
    auto const sink = [](void* context, const std::vector<TransportPiece>& pieces) {
        auto* seen = static_cast<Seen*>(context);
        taskDelay(2);  // time for a read waiting at the gate to go, were the gate open
        seen->ringFilled = (seen->ring->producer - seen->ring->consumer) % kUsbRingSlots;
        appendPieces(seen->data, pieces);
        return seen->take;
    };
    TransportCommand read = fastRead(8);
    std::vector<uint8_t> const data = pattern(8 * 512, 5);
    Seen seen;
    seen.ring = &rings->request;
    uint32_t id = transportSubmit(read);
    for (int attempt = 0; attempt < 20 && seen.data.empty(); ++attempt) {
        TD_COMMAND_BLOCK const b = takeFast();
        std::atomic<uint32_t> next{0};
        kovtest::spawnTask("tAnswer", [&] {
            taskDelay(2);  // the awaiter is meant to wait by then
            describe(data, 1000);
            answerFast(tdCmdResp{0, 0, 0, 0, b.transId});
            next = transportSubmit(read);  // waits at the gate while the sink runs
        });
        TransportAnswer a;
        ASSERT_TRUE(transportAwaitRead(id, &a, kWait, sink, &seen));
        EXPECT_EQ(a.sunk, !seen.data.empty());
        EXPECT_EQ(a.sunk ? seen.data : a.data, data);
        ASSERT_TRUE(kovtest::eventually([&] { return next != 0; }));
        id = next;
    }
    ASSERT_EQ(seen.data, data) << "the awaiter was never there first";
    EXPECT_EQ(seen.ringFilled, 1u) << "only the read being answered is in the ring";
    TransportCounters const c = transportCounters();
    EXPECT_GE(c.bytesSunk, data.size());

    // A sink that declines has the data copied into the answer as usual.
    TD_COMMAND_BLOCK const b = takeFast();
    seen = Seen{};
    seen.ring = &rings->request;
    seen.take = false;
    kovtest::spawnTask("tAnswer", [&] {
        taskDelay(2);
        describe(data, 512);
        answerFast(tdCmdResp{0, 0, 0, 0, b.transId});
    });
    TransportAnswer a;
    ASSERT_TRUE(transportAwaitRead(id, &a, kWait, sink, &seen));
    EXPECT_FALSE(a.sunk);
    EXPECT_EQ(a.data, data);
}

// A sink given with the read takes its data as the answer comes, though no one awaits it yet: the
// next read may go before the first is awaited, and the awaiter later takes the sunk answer.
TEST_F(TransportDriverTest, ASinkGivenWithTheReadTakesItsDataBeforeAnyoneAwaitsIt) {
    struct Seen {
        std::mutex lock;
        std::vector<uint8_t> data;
        int calls = 0;
    };
    auto const sink = [](void* context, const std::vector<TransportPiece>& pieces) {
        auto* seen = static_cast<Seen*>(context);
        std::lock_guard<std::mutex> g(seen->lock);
        ++seen->calls;
        appendPieces(seen->data, pieces);
        return true;
    };
    TransportCommand read = fastRead(8);
    std::vector<uint8_t> const data = pattern(8 * 512, 3);
    Seen seen;
    uint32_t const first = transportSubmitRead(read, sink, &seen);
    ASSERT_NE(first, 0u);
    TD_COMMAND_BLOCK const b = takeFast();
    EXPECT_EQ(b.transId, first);
    describe(data, 1000);
    answerFast(tdCmdResp{0, 0, 0, 0, b.transId});
    ASSERT_TRUE(kovtest::eventually([&] {
        std::lock_guard<std::mutex> g(seen.lock);
        return seen.calls == 1;
    })) << "the sink was not called while no one awaited the read";
    {
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(seen.data, data);
    }
    // The gate is open again: the next read goes with the first still unawaited.
    std::atomic<uint32_t> second{0};
    kovtest::spawnTask("tSecond", [&] { second = transportSubmit(read); });
    TD_COMMAND_BLOCK const next = takeFast();
    ASSERT_TRUE(kovtest::eventually([&] { return second != 0; }));
    EXPECT_EQ(next.transId, second);

    TransportAnswer a;
    ASSERT_TRUE(transportAwait(first, &a, kWait));
    EXPECT_EQ(a.outcome, TransportAnswer::Answered);
    EXPECT_TRUE(a.sunk);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(transportCounters().bytesSunk, data.size());
    EXPECT_EQ(transportCounters().bytesCopied, 0u);

    // The second read, given no sink, is copied as ever.
    describe(data, 512);
    answerFast(tdCmdResp{0, 0, 0, 0, next.transId});
    ASSERT_TRUE(transportAwait(second, &a, kWait));
    EXPECT_FALSE(a.sunk);
    EXPECT_EQ(a.data, data);
}

// The process's task that gives "/responsesem" takes the answer itself: the read's data leaves on its
// thread, with no collector woken for it (the collector takes it only while it is taking answers
// itself, a window a few tries get past).
TEST_F(TransportDriverTest, AReadsDataLeavesOnTheThreadThatGivesTheResponseSemaphore) {
    struct Seen {
        std::mutex lock;
        std::thread::id thread;
        int calls = 0;
    };
    auto const sink = [](void* context, const std::vector<TransportPiece>&) {
        auto* seen = static_cast<Seen*>(context);
        std::lock_guard<std::mutex> g(seen->lock);
        ++seen->calls;
        seen->thread = std::this_thread::get_id();
        return true;
    };
    TransportCommand const read = fastRead(8);
    std::vector<uint8_t> const data = pattern(8 * 512, 5);
    bool onGiver = false;
    for (int attempt = 0; attempt < 5 && !onGiver; ++attempt) {
        Seen seen;
        uint32_t const id = transportSubmitRead(read, sink, &seen);
        ASSERT_NE(id, 0u);
        TD_COMMAND_BLOCK const b = takeFast();
        describe(data, 1000);
        answerFast(tdCmdResp{0, 0, 0, 0, b.transId});
        TransportAnswer a;
        ASSERT_TRUE(transportAwait(id, &a, kWait));
        EXPECT_TRUE(a.sunk);
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(seen.calls, 1);
        onGiver = seen.thread == std::this_thread::get_id();
    }
    EXPECT_TRUE(onGiver) << "every read's data left on another thread than its answer's giver";
}

// A read's answered callback is told once, as its answer comes, whatever it is: data its sink took,
// a failure, an abort, the driver's removal; the answer is then there to take.
TEST_F(TransportDriverTest, AReadsAnsweredCallbackIsToldOnceForEveryOutcome) {
    struct Told {
        std::atomic<int> answered{0};
        std::atomic<int> sunk{0};
    };
    auto const sink = [](void* context, const std::vector<TransportPiece>&) {
        ++static_cast<Told*>(context)->sunk;
        return true;
    };
    auto const answered = [](void* context) { ++static_cast<Told*>(context)->answered; };
    enum class End { Data, Failure, Abort, Removal };
    struct Case {
        End end;
        TransportAnswer::Outcome outcome;
        bool sunk;
    } const cases[] = {
        {End::Data, TransportAnswer::Answered, true},
        {End::Failure, TransportAnswer::Answered, false},
        {End::Abort, TransportAnswer::Abandoned, false},
        {End::Removal, TransportAnswer::Refused, false},
    };
    TransportCommand const read = fastRead(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.end));
        Told told;
        uint32_t const id = transportSubmitRead(read, sink, &told, answered);
        ASSERT_NE(id, 0u);
        TD_COMMAND_BLOCK const b = takeFast();
        ASSERT_EQ(b.transId, id);
        taskDelay(2);
        EXPECT_EQ(told.answered, 0) << "told before the answer came";
        switch (c.end) {
            case End::Data:
                describe(pattern(1024, 1), 1024);
                answerFast(tdCmdResp{0, 0, 0, 0, id});
                break;
            case End::Failure:
                answerFast(tdCmdResp{0, -1, 0, 0x20, id});
                break;
            case End::Abort:
                ASSERT_TRUE(transportAbortRead());
                EXPECT_EQ(takeFast().flags, kTdAbortNotice);
                break;
            case End::Removal:
                transportDriverRemove();
                break;
        }
        ASSERT_TRUE(kovtest::eventually([&] { return told.answered == 1; }));
        TransportAnswer a;
        ASSERT_TRUE(transportAwait(id, &a, 0)) << "the answer is there once told";
        EXPECT_EQ(a.outcome, c.outcome);
        EXPECT_EQ(a.sunk, c.sunk);
        EXPECT_EQ(told.sunk, c.sunk ? 1 : 0);
        taskDelay(2);
        EXPECT_EQ(told.answered, 1) << "told more than once";
    }
    transportDriverAdd();  // for the fixture's unbinding
}

// Reads of several submitters waiting at the gate go one at a time as it opens, each once the one
// before is answered, each under its own submitter's transaction id.
TEST_F(TransportDriverTest, ReadsWaitingAtTheGateGoOneAtATimeUnderTheirOwnIds) {
    TransportCommand read = fastRead(2);
    std::vector<uint8_t> const data = pattern(2 * 512, 11);
    uint32_t const first = transportSubmit(read);
    TD_COMMAND_BLOCK block = takeFast();
    EXPECT_EQ(block.transId, first);
    constexpr int kWaiting = 4;
    std::atomic<uint32_t> ids[kWaiting] = {};
    for (auto& id : ids) {
        kovtest::spawnTask("tGated", [&id, &read] { id = transportSubmit(read); });
    }
    std::vector<uint32_t> answered{first};
    for (int i = 0; i < kWaiting; ++i) {
        TD_COMMAND_BLOCK* slot = nullptr;
        EXPECT_EQ(UsbQueueGetNextRequest(&rings->request, slot), 0) << "a read went past the gate";
        describe(data, 512);
        answerFast(tdCmdResp{0, 0, 0, 0, block.transId});
        TransportAnswer a;
        ASSERT_TRUE(transportAwait(block.transId, &a, kWait));
        EXPECT_EQ(a.data, data);
        block = takeFast();
        EXPECT_EQ(block.flags, kTdRead);
        answered.push_back(block.transId);
    }
    describe(data, 512);
    answerFast(tdCmdResp{0, 0, 0, 0, block.transId});
    TransportAnswer a;
    ASSERT_TRUE(transportAwait(block.transId, &a, kWait));
    ASSERT_TRUE(kovtest::eventually([&] {
        return std::all_of(std::begin(ids), std::end(ids),
                           [](const std::atomic<uint32_t>& id) { return id != 0; });
    }));
    std::vector<uint32_t> submitted{first};
    for (auto& id : ids) {
        submitted.push_back(id);
    }
    std::sort(submitted.begin(), submitted.end());
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, submitted) << "each read went under the id its submitter was given";
    EXPECT_EQ(transportCounters().reads[0], uint64_t(kWaiting + 1));
}

// The collector runs a waiting read's sink: an awaiter whose time runs out while the sink still
// reads the process's buffers waits for it and takes the answer it made, rather than tearing the
// command down under it.
TEST_F(TransportDriverTest, AnAwaiterWhoseTimeEndsWhileItsSinkRunsTakesTheSunkAnswer) {
    struct Seen {
        std::vector<uint8_t> data;
    };
    auto const sink = [](void* context, const std::vector<TransportPiece>& pieces) {
        taskDelay(12);  // well past the awaiter's time
        auto* seen = static_cast<Seen*>(context);
        appendPieces(seen->data, pieces);
        return true;
    };
    TransportCommand read = fastRead(8);
    std::vector<uint8_t> const data = pattern(8 * 512, 9);
    Seen seen;
    uint32_t id = transportSubmit(read);
    for (int attempt = 0; attempt < 20 && seen.data.empty(); ++attempt) {
        TD_COMMAND_BLOCK const b = takeFast();
        kovtest::spawnTask("tAnswer", [&] {
            taskDelay(2);  // the awaiter is meant to wait by then
            describe(data, 1000);
            answerFast(tdCmdResp{0, 0, 0, 0, b.transId});
        });
        TransportAnswer a;
        bool const answered = transportAwaitRead(id, &a, 6, sink, &seen);
        if (!seen.data.empty()) {
            EXPECT_TRUE(answered) << "the sink's answer was thrown away at the time-out";
            EXPECT_TRUE(a.sunk);
            EXPECT_EQ(a.outcome, TransportAnswer::Answered);
        }
        id = transportSubmit(read);  // the gate is open again either way
        ASSERT_NE(id, 0u);
    }
    ASSERT_EQ(seen.data, data) << "the awaiter was never there first";
}

TEST_F(TransportDriverTest, ManagementCommandsCarryTheirCdbAndPayloadAsMessages) {
    for (bool payload : {true, false}) {
        TransportCommand mgmt;
        mgmt.flags = kTdManagement | (payload ? 0 : kTdNoPayload);
        mgmt.lun = 2;
        mgmt.cdb = pattern(10, 0x5A);
        mgmt.data = pattern(payload ? 600 : 0, 7);
        uint32_t const id = transportSubmit(mgmt);
        TD_COMMAND_BLOCK const b = takeNormal();
        EXPECT_EQ(b.length, 10u) << "the CDB's length";
        EXPECT_EQ(b.byteCount, mgmt.data.size());
        EXPECT_EQ(takeMessage(), mgmt.cdb);
        if (payload) {
            EXPECT_EQ(takeMessage(), mgmt.data);
        }
        EXPECT_EQ(msgQNumMsgs(toProcess), 0);
        // An answer with data phase 1 describes its record; one without carries nothing.
        describe(pattern(64, 0x7A), 64);
        answerNormal(tdCmdResp{payload ? 1u : 0u, 0, 448, 0, b.transId}, payload);
        TransportAnswer a;
        ASSERT_TRUE(transportAwait(id, &a, kWait));
        EXPECT_EQ(a.response.residual, 448u);
        EXPECT_EQ(a.data, payload ? pattern(64, 0x7A) : std::vector<uint8_t>{});
    }
    EXPECT_EQ(transportCounters().management, 2u);
}

TEST_F(TransportDriverTest, AnAbortAbandonsTheReadInFlightOnItsPath) {
    TransportCommand read = fastRead(4);
    uint32_t const id = transportSubmit(read);
    takeFast();
    ASSERT_TRUE(transportAbortRead());
    EXPECT_EQ(takeFast().flags, kTdAbortNotice) << "on the read's path";
    TransportAnswer a;
    ASSERT_TRUE(transportAwait(id, &a, kWait));
    EXPECT_EQ(a.outcome, TransportAnswer::Abandoned);
    answerFast(tdCmdResp{0, 0, 0, 0, id});  // a late answer finds no command
    ASSERT_TRUE(kovtest::eventually([] { return transportCounters().strays == 1; }));

    uint32_t const next = transportSubmit(read);
    EXPECT_EQ(takeFast().transId, next) << "the next read goes at once";
    ASSERT_TRUE(transportAbortRead());
    takeFast();
    ASSERT_TRUE(transportAbortRead(TransportPath::Normal));
    EXPECT_EQ(takeNormal().flags, kTdAbortNotice) << "nothing in flight: on the path asked";
    EXPECT_EQ(transportCounters().notices, 3u);
}

// What the process may get wrong: answers to nothing, a list that points outside every region, a
// ready message without an answer; and answers that never come.
TEST_F(TransportDriverTest, MalformedTrafficIsCountedNotFollowed) {
    uint8_t const odd[7] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(transportSendRaw(odd, sizeof odd));
    EXPECT_EQ(takeMessage(), std::vector<uint8_t>(odd, odd + 7));
    TD_COMMAND_BLOCK raw{};
    raw.flags = kTdRead;
    raw.transId = 999;
    ASSERT_TRUE(transportRingRaw(raw));
    EXPECT_EQ(takeFast().transId, 999u);

    TransportCommand read;
    read.flags = kTdRead;
    read.length = 1;
    uint32_t const id = transportSubmit(read);
    takeNormal();
    usbSgListSetEntry(sgList, 0, 512, 0x7FFF0000);
    usbSgListSetCount(sgList, 1);
    answerNormal(tdCmdResp{0, 0, 0, 0, 12345});  // nobody's
    answerNormal(tdCmdResp{0, 0, 0, 0, id}, true);
    TransportAnswer a;
    ASSERT_TRUE(transportAwait(id, &a, kWait));
    EXPECT_TRUE(a.data.empty()) << "an address outside every region is not read";
    uint32_t const stray = 1;
    msgQSend(fromProcess, reinterpret_cast<const char*>(&stray), sizeof stray, kWait, 0);
    ASSERT_TRUE(kovtest::eventually([] { return transportCounters().protocolErrors == 2; }));
    EXPECT_EQ(transportCounters().strays, 1u);
    EXPECT_EQ(transportCounters().raw, 2u);

    uint32_t const unanswered = transportSubmit(read);
    takeNormal();
    EXPECT_FALSE(transportAwait(unanswered, &a, 3));
    EXPECT_FALSE(transportAwait(unanswered, &a, 3)) << "given up";
}

TEST_F(TransportDriverTest, RemovingTheDriverReleasesItsWaiters) {
    TransportCommand read = fastRead(1);
    uint32_t const inFlight = transportSubmit(read);
    std::atomic<int> waiting{0};
    std::atomic<int> results{0};
    kovtest::spawnTask("tAwait", [&] {
        TransportAnswer a;
        ++waiting;
        bool const got = transportAwait(inFlight, &a, WAIT_FOREVER);
        results += got && a.outcome == TransportAnswer::Refused;
    });
    kovtest::spawnTask("tGated", [&] {
        ++waiting;
        results += transportSubmit(read) == 0;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return waiting == 2; }));
    taskDelay(3);
    transportDriverRemove();
    EXPECT_TRUE(kovtest::eventually([&] { return results == 2; }));
    transportDriverAdd();  // for the fixture's unbinding
}

}  // namespace
