// The NBD server over the transport driver's port. The test stands in for the process: it answers
// the commands the driver hands over (reads from a pattern, writes acknowledged, SYNC CACHE) and
// records what arrived, so that what a client's requests become is visible.
#include "platform/NbdServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/Clock.h"
#include "platform/Memory.h"
#include "platform/MessageQueues.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"
#include "platform/Syscalls.h"
#include "platform/TaskInternal.h"
#include "platform/Tasks.h"
#include "platform/TransportDriver.h"
#include "platform/UnixSocket.h"
#include "platform/WritePartition.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"
#include "support/NbdStandIn.h"

namespace {

using kovtest::NbdClient;
using kovtest::patternByte;
using kovtest::StandInProcess;
constexpr uint32_t kDiskNotReady = kovtest::StandInProcess::kDiskNotReady;
namespace nbd = kovtest::nbd;

constexpr uint64_t kLun0MaxLba = (64ull << 20) / 512 - 1;  // 64 MiB
constexpr uint64_t kLun1MaxLba = 0xFFFFFF77;
constexpr size_t kPartitionBytes = 8 << 20;
constexpr uint32_t kOutOfSpace = 0xF;
constexpr uint32_t kLbaOutOfRange = 0x600;

// Each test runs with the stand-in's receiver waiting with a time-out (the connections' readers
// submit every request) and waiting forever (a connection's reads may go from the receiver's
// idle wait).
class NbdServerTest : public kovtest::BoxTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        void* at = nullptr;
        sdOpen("/testPartition", 0, OM_CREATE, kPartitionBytes, 0, 0, &at);
        SetWPartitionStartLocal(at, kPartitionBytes);
        SetupBuffer();
        present({kLun0MaxLba, kLun1MaxLba});
        ASSERT_EQ(os::syscall(sysno::kTransportState, 0), 0);  // enabled
        ASSERT_EQ(os::syscall(sysno::kTransportState, 3), 0);  // media accessible
        process.start(GetParam());
        ASSERT_EQ(nbdServerStart(mBox.c_str(), nullptr), OK);
    }
    void TearDown() override {
        nbdServerStop();
        process.stop();
        BoxTest::TearDown();
    }

    // The LUNs the process presents, by their highest LBAs.
    static void present(std::vector<uint64_t> const& maxLbas) {
        ASSERT_EQ(os::syscall(sysno::kSetLunCount, maxLbas.size() - 1), 0);
        for (size_t lun = 0; lun < maxLbas.size(); ++lun) {
            ASSERT_EQ(os::syscall(sysno::kSetLunSize, lun, maxLbas[lun] >> 32, maxLbas[lun] & 0xFFFFFFFF), 0);
        }
    }
    static std::vector<uint8_t> pattern(uint64_t offset, uint32_t bytes) {
        std::vector<uint8_t> v(bytes);
        for (uint32_t i = 0; i < bytes; ++i) {
            v[i] = patternByte((offset + i) / 512, uint32_t((offset + i) % 512));
        }
        return v;
    }
    static uint64_t sent() {
        TransportCounters const c = transportCounters();
        return c.commands[0] + c.commands[1];
    }

    StandInProcess process;
};

INSTANTIATE_TEST_SUITE_P(Receivers, NbdServerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "WaitingForever" : "WaitingWithATimeOut";
                         });

TEST_P(NbdServerTest, OptionsListTheLunsAndTellTheirSizesAndBlockSizes) {
    NbdClient client;
    ASSERT_TRUE(client.connectUnix(mBox));
    uint16_t serverFlags = 0;
    ASSERT_TRUE(client.handshake(3, &serverFlags));
    EXPECT_EQ(serverFlags, 3) << "fixed newstyle, no zeroes";
    std::vector<std::string> names;
    ASSERT_TRUE(client.list(&names));
    EXPECT_EQ(names, (std::vector<std::string>{"lun0", "lun1"}));

    NbdClient::Export shown;
    uint32_t final = 0;
    ASSERT_TRUE(client.info(nbd::kOptInfo, "lun1", &shown, &final));
    EXPECT_EQ(final, nbd::kRepAck);
    EXPECT_EQ(shown.size, (kLun1MaxLba + 1) * 512);
    EXPECT_EQ(shown.flags, 1 | 4 | 8 | 64) << "flags, FLUSH, FUA, WRITE_ZEROES: no TRIM, no cache";
    EXPECT_EQ(shown.minimum, 512u);
    EXPECT_EQ(shown.preferred, 4096u);
    EXPECT_EQ(shown.maximum, 32u << 20) << "the largest request served, in pieces";
    for (char const* unknown : {"lun2", "lun01", "", "LUN0"}) {
        ASSERT_TRUE(client.info(nbd::kOptGo, unknown, &shown, &final));
        EXPECT_EQ(final, nbd::kRepErrUnknown) << unknown;
        EXPECT_EQ(shown.refusal, "no such LUN") << unknown;
    }
    NbdClient::OptionReply reply;
    for (uint32_t option : {nbd::kOptStartTls, nbd::kOptStructuredReply, 99u}) {
        ASSERT_TRUE(client.sendOption(option, {}));
        ASSERT_TRUE(client.readOptionReply(&reply));
        EXPECT_EQ(reply.type, nbd::kRepErrUnsup) << option;
    }
    ASSERT_TRUE(client.sendOption(nbd::kOptList, {1, 2, 3}));
    ASSERT_TRUE(client.readOptionReply(&reply));
    EXPECT_EQ(reply.type, nbd::kRepErrInvalid);
    ASSERT_TRUE(client.sendOption(nbd::kOptInfo, {0, 0, 0, 9, 'l', 'u', 'n', '0', 0, 0}));
    ASSERT_TRUE(client.readOptionReply(&reply));
    EXPECT_EQ(reply.type, nbd::kRepErrInvalid) << "a name longer than its option";

    ASSERT_TRUE(client.info(nbd::kOptGo, "lun0", &shown, &final));
    EXPECT_EQ(final, nbd::kRepAck);
    EXPECT_EQ(shown.size, (kLun0MaxLba + 1) * 512);
    std::vector<uint8_t> data;
    EXPECT_EQ(client.call(nbd::kCmdRead, 4096, 8192, &data), 0u);
    EXPECT_EQ(data, pattern(4096, 8192));
}

// What ends a negotiation: a client that does not speak fixed newstyle, an unknown flag, option
// data above 4 KiB, a bad magic, NBD_OPT_EXPORT_NAME (which has no error reply), an abort.
TEST_P(NbdServerTest, ANegotiationEndsOnWhatTheServerDoesNotSpeak) {
    struct Case {
        char const* what;
        uint32_t clientFlags;
        std::vector<uint8_t> after;  // sent once the flags are
    } const cases[] = {
        {"no fixed newstyle", 0, {}},
        {"an unknown client flag", 3 | 8, {}},
        {"option data above 4 KiB",
         3,
         {0x49, 0x48, 0x41, 0x56, 0x45, 0x4F, 0x50, 0x54, 0, 0, 0, 3, 0, 0, 0x10, 0x01}},
        {"a bad option magic", 3, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 3, 0, 0, 0, 0}},
        {"the export name option", 3, {0x49, 0x48, 0x41, 0x56, 0x45, 0x4F, 0x50, 0x54, 0,   0,
                                       0,    1,    0,    0,    0,    4,    'l',  'u',  'n', '0'}},
    };
    for (Case const& c : cases) {
        NbdClient client;
        ASSERT_TRUE(client.connectUnix(mBox));
        ASSERT_TRUE(client.handshake(c.clientFlags)) << c.what;
        ASSERT_TRUE(c.after.empty() || client.sendRaw(c.after.data(), c.after.size()));
        EXPECT_TRUE(client.closedByServer(10)) << c.what;
    }
    NbdClient client;
    ASSERT_TRUE(client.connectUnix(mBox));
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.sendOption(nbd::kOptAbort, {}));
    NbdClient::OptionReply reply;
    ASSERT_TRUE(client.readOptionReply(&reply));
    EXPECT_EQ(reply.type, nbd::kRepAck);
    EXPECT_TRUE(client.closedByServer(10));
}

// Requests the process could not serve are refused before anything reaches it: malformed ones
// with EINVAL, a READ or WRITE above 32 MiB with EOVERFLOW. A refused write's payload is read
// off, and the connection goes on.
TEST_P(NbdServerTest, UnservableRequestsAreRefusedBeforeReachingTheProcess) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    uint64_t const size = (kLun0MaxLba + 1) * 512;
    struct Case {
        char const* what;
        uint16_t type;
        uint64_t offset;
        uint32_t length;
        uint16_t flags;
        uint32_t error;
    } const cases[] = {
        {"a read ending 512 past the end", nbd::kCmdRead, size - 512, 1024, 0, nbd::kEinval},
        {"a read at byte 100", nbd::kCmdRead, 100, 1024, 0, nbd::kEinval},
        {"a read of 1,000 bytes", nbd::kCmdRead, 0, 1000, 0, nbd::kEinval},
        {"an empty read", nbd::kCmdRead, 0, 0, 0, nbd::kEinval},
        {"a read beyond 2^64", nbd::kCmdRead, ~0ull - 511, 1024, 0, nbd::kEinval},
        {"a 33 MiB read", nbd::kCmdRead, 0, 33u << 20, 0, nbd::kEoverflow},
        {"a 33 MiB write", nbd::kCmdWrite, 0, 33u << 20, 0, nbd::kEoverflow},
        {"an unaligned write", nbd::kCmdWrite, 512, 700, 0, nbd::kEinval},
        {"a write past the end", nbd::kCmdWrite, size, 512, 0, nbd::kEinval},
        {"zeroes past the end", nbd::kCmdWriteZeroes, size - 512, 4096, 0, nbd::kEinval},
        {"TRIM", nbd::kCmdTrim, 0, 4096, 0, nbd::kEinval},
        {"CACHE", nbd::kCmdCache, 0, 4096, 0, nbd::kEinval},
        {"BLOCK_STATUS", nbd::kCmdBlockStatus, 0, 4096, 0, nbd::kEinval},
        {"an unknown command", 77, 0, 4096, 0, nbd::kEinval},
        {"a read with FUA", nbd::kCmdRead, 0, 4096, nbd::kCmdFlagFua, nbd::kEinval},
    };
    for (Case const& c : cases) {
        uint64_t const before = sent();
        std::vector<uint8_t> payload(c.type == nbd::kCmdWrite ? c.length : 0, 0xAB);
        EXPECT_EQ(client.call(c.type, c.offset, c.length, &payload, c.flags), c.error) << c.what;
        EXPECT_EQ(sent(), before) << c.what;
    }
    std::vector<uint8_t> data;
    EXPECT_EQ(client.call(nbd::kCmdRead, size - 4096, 4096, &data), 0u) << "the connection goes on";
    EXPECT_EQ(data, pattern(size - 4096, 4096));
}

// Above 524,288 bytes a request is cut into commands of 1,024 blocks; FLUSH is a SYNC CACHE on
// the normal path, a FUA write is followed by one, zeroes are written as zeros. Every command,
// each piece of a read or write among them, names the connection.
TEST_P(NbdServerTest, RequestsBecomeTransportCommandsOfAtMost1024Blocks) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun1"));
    std::vector<uint8_t> data;
    EXPECT_EQ(client.call(nbd::kCmdRead, 1 << 20, 1 << 20, &data), 0u);
    EXPECT_EQ(data, pattern(1 << 20, 1 << 20));
    std::vector<uint8_t> big(32u << 20, 0x11);
    EXPECT_EQ(client.call(nbd::kCmdWrite, 0, uint32_t(big.size()), &big), 0u);
    EXPECT_EQ(client.call(nbd::kCmdWriteZeroes, 4096, 600 << 10), 0u);
    std::vector<uint8_t> small(4096, 0x22);
    EXPECT_EQ(client.call(nbd::kCmdWrite, 8192, 4096, &small, nbd::kCmdFlagFua), 0u);
    EXPECT_EQ(client.call(nbd::kCmdFlush, 0, 0), 0u);

    std::vector<StandInProcess::Seen> const seen = process.seen();
    ASSERT_EQ(seen.size(), 2u + 64 + 2 + 2 + 1);
    EXPECT_EQ(seen[0].flags, kTdRead);
    EXPECT_EQ(seen[0].lba, 2048u);
    EXPECT_EQ(seen[0].length, 1024u);
    EXPECT_EQ(seen[1].lba, 3072u);
    for (int i = 2; i < 66; ++i) {
        EXPECT_EQ(seen[i].flags, kTdWrite);
        EXPECT_EQ(seen[i].length, 1024u);
        EXPECT_FALSE(seen[i].zeros);
    }
    EXPECT_EQ(seen[66].length, 1024u);
    EXPECT_EQ(seen[67].length, 176u) << "600 KiB = 1,024 + 176 blocks";
    EXPECT_TRUE(seen[66].zeros && seen[67].zeros);
    EXPECT_EQ(seen[68].flags, kTdWrite);
    EXPECT_EQ(seen[69].flags, kTdSyncCache) << "FUA";
    EXPECT_EQ(seen[70].flags, kTdSyncCache) << "FLUSH";
    EXPECT_NE(seen[0].initiator, 0u);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].initiator, seen[0].initiator) << i;
    }
    TransportCounters const counters = transportCounters();
    EXPECT_EQ(counters.commands[int(TransportPath::Normal)] - counters.notices, 2u);
}

// WRITE_ZEROES carries no payload: any range inside the export is served, in commands of 1,024
// blocks, however far beyond what a WRITE may carry.
TEST_P(NbdServerTest, ZeroesOfAnyLengthInsideTheExportAreWrittenInPieces) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    uint64_t const size = (kLun0MaxLba + 1) * 512;
    EXPECT_EQ(client.call(nbd::kCmdWriteZeroes, 0, uint32_t(size)), 0u) << "the whole 64 MiB export";
    EXPECT_EQ(client.call(nbd::kCmdWriteZeroes, 512, uint32_t(size) - 512, nullptr, nbd::kCmdFlagFua), 0u);
    EXPECT_EQ(client.call(nbd::kCmdWriteZeroes, 512, uint32_t(size)), nbd::kEinval) << "one block past";

    std::vector<StandInProcess::Seen> const seen = process.seen();
    ASSERT_EQ(seen.size(), 128u + 128 + 1);
    uint64_t next = 0;
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(seen[i].flags, kTdWrite);
        EXPECT_EQ(seen[i].lba, next);
        EXPECT_EQ(seen[i].length, 1024u);
        EXPECT_TRUE(seen[i].zeros);
        next += seen[i].length;
    }
    EXPECT_EQ(next, kLun0MaxLba + 1);
    EXPECT_EQ(seen[128].lba, 1u);
    EXPECT_EQ(seen[255].lba + seen[255].length, kLun0MaxLba + 1);
    EXPECT_EQ(seen[255].length, 1023u) << "the last piece ends at the export's end";
    EXPECT_TRUE(seen[255].zeros);
    EXPECT_EQ(seen[256].flags, kTdSyncCache) << "FUA";
}

TEST_P(NbdServerTest, TheProcesssFailuresBecomeTheHostsErrors) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    std::vector<uint8_t> data(4096, 1);
    for (auto [code, error] : {std::pair<uint32_t, uint32_t>{kOutOfSpace, nbd::kEnospc},
                               {kLbaOutOfRange, nbd::kEinval},
                               {kDiskNotReady, nbd::kEio},
                               {0x10, nbd::kEio}}) {
        process.failWith = code;
        EXPECT_EQ(client.call(nbd::kCmdWrite, 0, 4096, &data), error) << code;
        EXPECT_EQ(client.call(nbd::kCmdRead, 0, 4096, &data), error) << code;
    }
    process.failWith = kDiskNotReady;
    EXPECT_EQ(client.call(nbd::kCmdRead, 0, 4u << 20, &data), nbd::kEio) << "a read of several pieces";
    process.failWith = 0;
    EXPECT_EQ(client.call(nbd::kCmdRead, 0, 4096, &data), 0u);
}

// A read of several pieces whose second piece fails once the first one went: its reply's header
// already said success, so the connection ends after the first piece's data, and nothing more
// is sent; the next client is served.
TEST_P(NbdServerTest, APieceThatFailsAfterTheReplyBeganEndsTheConnection) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    process.failFromLba = 1024;
    ASSERT_TRUE(client.request(nbd::kCmdRead, 0, 5, 0, 1 << 20));
    uint32_t error = 1;
    uint64_t handle = 0;
    std::vector<uint8_t> first;
    ASSERT_TRUE(client.reply(&error, &handle, &first, 512 << 10));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(first, pattern(0, 512 << 10));
    EXPECT_TRUE(client.closedByServer(10));
    process.failFromLba = ~0ull;
    NbdClient next;
    ASSERT_TRUE(next.open(mBox, "lun0"));
    std::vector<uint8_t> data;
    EXPECT_EQ(next.call(nbd::kCmdRead, 0, 1 << 20, &data), 0u);
    EXPECT_EQ(data, pattern(0, 1 << 20));
}

// Each connection names itself in its commands, and the process reports a lost write to a SYNC
// CACHE of the connection that wrote it. A failed SYNC CACHE fails the write or FLUSH it belongs
// to; after an FUA write's (which tells of its own write only), FLUSHes of that connection that
// wrote before fail until one sent after the next FLUSH's reply. No other connection's fails.
TEST_P(NbdServerTest, ALostWriteFailsFlushesOfTheConnectionThatWroteItOnly) {
    NbdClient first;
    NbdClient second;
    ASSERT_TRUE(first.open(mBox, "lun0"));
    ASSERT_TRUE(second.open(mBox, "lun0"));
    std::vector<uint8_t> data(4096, 3);
    EXPECT_EQ(second.call(nbd::kCmdWrite, 8192, 4096, &data), 0u);
    process.clear();
    EXPECT_EQ(first.call(nbd::kCmdWrite, 0, 4096, &data), 0u);
    process.failSyncs = 1;
    EXPECT_EQ(first.call(nbd::kCmdWrite, 4096, 4096, &data, nbd::kCmdFlagFua), nbd::kEio)
        << "its own SYNC CACHE";
    EXPECT_EQ(second.call(nbd::kCmdFlush, 0, 0), 0u) << "another connection's FLUSH";
    EXPECT_EQ(first.call(nbd::kCmdFlush, 0, 0), nbd::kEio) << "the write before the FUA write";
    EXPECT_EQ(first.callAfterAPause(nbd::kCmdFlush, 0, 0), nbd::kEio) << "sent after the last one's reply";
    EXPECT_EQ(first.call(nbd::kCmdFlush, 0, 0), 0u);
    std::vector<StandInProcess::Seen> const seen = process.seen();
    ASSERT_EQ(seen.size(), 7u) << "two writes, the FUA write's SYNC CACHE, four SYNC CACHEs";
    uint32_t const one = seen[0].initiator, other = seen[3].initiator;
    EXPECT_NE(one, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(one, other);
    for (size_t i : {1, 2, 4, 5, 6}) {
        EXPECT_EQ(seen[i].initiator, one) << i;
    }

    NbdClient later;
    ASSERT_TRUE(later.open(mBox, "lun0"));
    EXPECT_EQ(later.call(nbd::kCmdFlush, 0, 0), 0u) << "a connection made after the loss";
    process.failSyncs = 1;
    EXPECT_EQ(later.call(nbd::kCmdWrite, 0, 4096, &data, nbd::kCmdFlagFua), nbd::kEio);
    EXPECT_EQ(later.call(nbd::kCmdFlush, 0, 0), 0u) << "an FUA write that was the only one";

    NbdClient inPieces;
    ASSERT_TRUE(inPieces.open(mBox, "lun0"));
    std::vector<uint8_t> big(1 << 20, 4);
    process.failSyncs = 1;
    EXPECT_EQ(inPieces.call(nbd::kCmdWrite, 0, uint32_t(big.size()), &big, nbd::kCmdFlagFua), nbd::kEio);
    EXPECT_EQ(inPieces.call(nbd::kCmdFlush, 0, 0), 0u) << "an FUA write of two pieces is one write";
}

// A FLUSH the client sent before it had a write's reply does not cover that write for it, even
// when the server reads it after that reply went: when a FLUSH's SYNC CACHE reports a loss,
// FLUSHes fail until one the client sent after that FLUSH's reply. Here the client sends a write
// (answered late), a FLUSH (its SYNC CACHE fails), a write and a FLUSH at once; the second FLUSH
// is read only after the first write's reply went.
TEST_P(NbdServerTest, AFlushSentBeforeAWritesReplyDoesNotTakeItsLoss) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    std::vector<uint8_t> data(4096, 5);
    process.writeDelayTicks = 30;
    process.syncDelayTicks = 30;
    process.failSyncs = 1;
    ASSERT_TRUE(client.request(nbd::kCmdWrite, 0, 1, 0, 4096, &data));
    ASSERT_TRUE(client.request(nbd::kCmdFlush, 0, 2, 0, 0));
    ASSERT_TRUE(client.request(nbd::kCmdWrite, 0, 3, 8192, 4096, &data));
    ASSERT_TRUE(client.request(nbd::kCmdFlush, 0, 4, 0, 0));
    for (uint32_t expected : {0u, nbd::kEio, 0u, nbd::kEio}) {
        uint32_t error = 0;
        uint64_t handle = 0;
        ASSERT_TRUE(client.reply(&error, &handle));
        EXPECT_EQ(error, expected) << "request " << handle;
    }
    process.writeDelayTicks = 0;
    process.syncDelayTicks = 0;
    EXPECT_EQ(client.callAfterAPause(nbd::kCmdFlush, 0, 0), nbd::kEio)
        << "the first FLUSH sent after the replies";
    EXPECT_EQ(client.call(nbd::kCmdFlush, 0, 0), 0u);

    // A read's reply, sent piece by piece, counts among the replies the client had.
    std::vector<uint8_t> read;
    EXPECT_EQ(client.call(nbd::kCmdRead, 0, 1 << 20, &read), 0u);
    EXPECT_EQ(client.call(nbd::kCmdWrite, 0, 4096, &data), 0u);
    process.failSyncs = 1;
    EXPECT_EQ(client.call(nbd::kCmdFlush, 0, 0), nbd::kEio);
    EXPECT_EQ(client.callAfterAPause(nbd::kCmdFlush, 0, 0), nbd::kEio) << "sent after the last one's reply";
    EXPECT_EQ(client.call(nbd::kCmdFlush, 0, 0), 0u);
}

// Reads sent back to back fill the socket faster than the client drains it: each reply still
// arrives whole and in order, the part the socket did not take at once sent after it.
TEST_P(NbdServerTest, PipelinedReadsLargerThanTheSocketsBufferArriveWhole) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    constexpr uint32_t kBytes = 512 << 10;
    constexpr int kReads = 12;
    for (int i = 0; i < kReads; ++i) {
        ASSERT_TRUE(client.request(nbd::kCmdRead, 0, uint64_t(100 + i), uint64_t(i) * kBytes, kBytes));
    }
    for (int i = 0; i < kReads; ++i) {
        uint32_t error = 1;
        uint64_t handle = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(client.reply(&error, &handle, &data, kBytes)) << i;
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(handle, uint64_t(100 + i));
        EXPECT_TRUE(data == pattern(uint64_t(i) * kBytes, kBytes)) << "reply " << i;
    }
}

// A read whose replies before it are all sent leaves from the process's buffers as the process
// answers it, however late the reply thread comes to it: pipelined reads, together far less than
// any socket's buffer holds, are never copied, and arrive whole and in order.
TEST_P(NbdServerTest, PipelinedReadsLeaveFromTheProcesssBuffersInOrder) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    struct Read {
        uint64_t offset;
        uint32_t bytes;
    };
    std::vector<Read> reads;
    for (uint32_t i = 0; i < 24; ++i) {
        reads.push_back(Read{uint64_t(i) * 65536, 4096u << (i % 3)});
    }
    TransportCounters const before = transportCounters();
    for (size_t i = 0; i < reads.size(); ++i) {
        ASSERT_TRUE(client.request(nbd::kCmdRead, 0, 500 + i, reads[i].offset, reads[i].bytes));
    }
    uint64_t bytes = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        uint32_t error = 1;
        uint64_t handle = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(client.reply(&error, &handle, &data, reads[i].bytes)) << i;
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(handle, 500 + i);
        EXPECT_TRUE(data == pattern(reads[i].offset, reads[i].bytes)) << "reply " << i;
        bytes += reads[i].bytes;
    }
    // The last sink's bytes are counted once it returns, just after its data went.
    EXPECT_TRUE(kovtest::eventually([&] {
        return transportCounters().bytesSunk - before.bytesSunk == bytes;
    })) << transportCounters().bytesSunk - before.bytesSunk
        << " of " << bytes;
    EXPECT_EQ(transportCounters().bytesCopied - before.bytesCopied, 0u);
}

// The voluntary context switches of one of the process's threads so far.
uint64_t switchesOf(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stoull(line.substr(line.find(':') + 1));
        }
    }
    ADD_FAILURE() << "no switches of thread " << thread;
    return 0;
}

// Reads one at a time, mixed with the other requests, go from the receiver's idle wait while it
// waits forever: the connection's reader is not woken for them, and every reply is as the reader
// would have made it.
TEST_P(NbdServerTest, ReadsOneAtATimeDoNotWakeTheConnectionsReader) {
    if (!GetParam()) {
        GTEST_SKIP() << "a receiver that waits with a time-out runs no idle wait";
    }
    // The connections of earlier tests have ended: the one reader left is this test's.
    ASSERT_TRUE(kovtest::eventually([] { return taskNameToId("tNbdServerC") == ERROR; }));
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    std::vector<uint8_t> data;
    ASSERT_EQ(client.call(nbd::kCmdRead, 0, 4096, &data), 0u);
    pid_t const reader = platform::taskKernelTidGet(taskNameToId("tNbdServerC"));
    ASSERT_NE(reader, 0);
    constexpr int kReads = 200;
    uint64_t const before = switchesOf(reader);
    for (int i = 0; i < kReads; ++i) {
        uint64_t const offset = uint64_t(i * 37 % 1000) * 4096;
        uint32_t const bytes = 4096u << (i % 4);
        ASSERT_EQ(client.call(nbd::kCmdRead, offset, bytes, &data), 0u) << i;
        ASSERT_TRUE(data == pattern(offset, bytes)) << "read " << i;
    }
    EXPECT_LT(switchesOf(reader) - before, uint64_t(kReads / 10));
    // Whatever else comes is read by the reader, in its place among the reads.
    std::vector<uint8_t> const payload(8192, 0x3D);
    ASSERT_TRUE(client.request(nbd::kCmdWrite, 0, 1, 65536, 8192, &payload));
    ASSERT_TRUE(client.request(nbd::kCmdRead, 0, 2, 131072, 4096));
    ASSERT_TRUE(client.request(nbd::kCmdFlush, 0, 3, 0, 0));
    ASSERT_TRUE(client.request(nbd::kCmdRead, 0, 4, 0, 1 << 20));
    for (uint64_t const expected : {1, 2, 3, 4}) {
        uint32_t error = 1;
        uint64_t handle = 0;
        uint32_t const bytes = expected == 2 ? 4096 : expected == 4 ? 1 << 20 : 0;
        ASSERT_TRUE(client.reply(&error, &handle, &data, bytes));
        EXPECT_EQ(handle, expected);
        EXPECT_EQ(error, 0u);
        if (bytes != 0) {
            EXPECT_TRUE(data == pattern(expected == 2 ? 131072 : 0, bytes)) << expected;
        }
    }
    EXPECT_EQ(client.call(nbd::kCmdRead, 4096, 4096, &data), 0u);
    EXPECT_TRUE(data == pattern(4096, 4096));
    // A request that comes in pieces, the receiver looking between them: what it took of the
    // socket goes back to the reader, and the request is served whole and in its place.
    for (uint16_t const type : {nbd::kCmdRead, nbd::kCmdWrite, nbd::kCmdRead}) {
        uint64_t const offset = 3 * 4096;
        std::vector<uint8_t> header;
        for (auto [value, bytes] : std::initializer_list<std::pair<uint64_t, int>>{
                 {0x25609513, 4}, {0, 2}, {type, 2}, {9, 8}, {offset, 8}, {4096, 4}}) {
            for (int i = bytes - 1; i >= 0; --i) {
                header.push_back(uint8_t(value >> (8 * i)));
            }
        }
        std::vector<uint8_t> const written(4096, 0x5A);
        for (auto [from, to] : {std::pair<size_t, size_t>{0, 5}, {5, 27}, {27, 28}}) {
            ASSERT_TRUE(client.sendRaw(header.data() + from, to - from));
            taskDelay(2);
        }
        if (type == nbd::kCmdWrite) {
            ASSERT_TRUE(client.sendRaw(written.data(), written.size()));
        }
        uint32_t error = 1;
        uint64_t handle = 0;
        ASSERT_TRUE(client.reply(&error, &handle, &data, type == nbd::kCmdRead ? 4096 : 0));
        EXPECT_EQ(handle, 9u);
        EXPECT_EQ(error, 0u);
        if (type == nbd::kCmdRead) {
            EXPECT_TRUE(data == pattern(offset, 4096));
        }
    }
}

// While the receiver waits for anything but its next command, the sockets it watched are their
// readers' again: a quiet connection's FLUSH is answered while another's read is held.
TEST_P(NbdServerTest, AConnectionsRequestIsReadWhileTheReceiverWaitsForSomethingElse) {
    NbdClient held, other;
    ASSERT_TRUE(held.open(mBox, "lun0"));
    ASSERT_TRUE(other.open(mBox, "lun0"));
    std::vector<uint8_t> data;
    // Each client quiet after reads, the receiver watching since the first: each socket is the
    // receiver's to watch.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(other.call(nbd::kCmdRead, 0, 4096, &data), 0u);
        ASSERT_EQ(held.call(nbd::kCmdRead, 0, 4096, &data), 0u);
    }
    process.holdReads = true;
    ASSERT_TRUE(held.request(nbd::kCmdRead, 0, 7, 8192, 4096));
    ASSERT_TRUE(kovtest::eventually([&] { return process.readsHeld.load(); }));
    other.setWaitSeconds(10);
    EXPECT_EQ(other.call(nbd::kCmdFlush, 0, 0), 0u);
    process.holdReads = false;
    EXPECT_EQ(semGive(process.readGate), OK);
    uint32_t error = 1;
    uint64_t handle = 0;
    ASSERT_TRUE(held.reply(&error, &handle, &data, 4096));
    EXPECT_EQ(handle, 7u);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(data == pattern(8192, 4096));
}

// A read answered while the reply of a write before it is still owed waits for that reply: the
// client gets its replies in the order it asked.
TEST_P(NbdServerTest, AReadsReplyWaitsForTheRepliesBeforeIt) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    process.writeDelayTicks = 20;
    std::vector<uint8_t> const payload(4096, 0x5C);
    ASSERT_TRUE(client.request(nbd::kCmdWrite, 0, 1, 0, 4096, &payload));
    ASSERT_TRUE(client.request(nbd::kCmdRead, 0, 2, 65536, 8192));
    uint32_t error = 1;
    uint64_t handle = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(client.reply(&error, &handle));
    EXPECT_EQ(handle, 1u) << "the read's reply overtook the write's";
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(client.reply(&error, &handle, &data, 8192));
    EXPECT_EQ(handle, 2u);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(data == pattern(65536, 8192));
    process.writeDelayTicks = 0;
}

// A READ whose reply the collector sends once a later request is already queued behind it: the
// later reply comes as well, though the client sends nothing more until it has it.
TEST_P(NbdServerTest, ARequestQueuedBehindAReadTheCollectorSendsIsRepliedTo) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    client.setWaitSeconds(10);
    process.readDelayTicks = 10;  // the later request is queued before the read's answer comes
    std::vector<uint8_t> const payload(4096, 0x3A);
    struct Later {
        const char* what;
        uint16_t type;
        uint64_t offset;
        uint32_t length;
        uint32_t error;
    } const laters[] = {
        {"a FLUSH", nbd::kCmdFlush, 0, 0, 0},
        {"a WRITE", nbd::kCmdWrite, 1 << 20, 4096, 0},
        {"a refused READ", nbd::kCmdRead, 100, 512, nbd::kEinval},
        {"a READ", nbd::kCmdRead, 2 << 20, 4096, 0},
    };
    uint64_t handle = 10;
    for (const Later& later : laters) {
        ASSERT_TRUE(client.request(nbd::kCmdRead, 0, handle, 65536, 4096)) << later.what;
        ASSERT_TRUE(client.request(later.type, 0, handle + 1, later.offset, later.length,
                                   later.type == nbd::kCmdWrite ? &payload : nullptr))
            << later.what;
        uint32_t error = 1;
        uint64_t got = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(client.reply(&error, &got, &data, 4096)) << later.what;
        EXPECT_EQ(got, handle) << later.what;
        EXPECT_TRUE(data == pattern(65536, 4096)) << later.what;
        bool const withData = later.type == nbd::kCmdRead && later.error == 0;
        ASSERT_TRUE(client.reply(&error, &got, &data, withData ? later.length : 0))
            << later.what << ": its reply did not come";
        EXPECT_EQ(got, handle + 1) << later.what;
        EXPECT_EQ(error, later.error) << later.what;
        if (withData) {
            EXPECT_TRUE(data == pattern(later.offset, later.length)) << later.what;
        }
        handle += 2;
    }
    process.readDelayTicks = 0;
}

// While the host may not reach the media a client goes no further than the negotiation, and is
// told why there; one taken before stays.
TEST_P(NbdServerTest, WhileTheHostMayNotReachTheMediaAClientIsToldWhy) {
    NbdClient open;
    ASSERT_TRUE(open.open(mBox, "lun0"));
    struct Case {
        char const* what;
        int call;
        uintptr_t off, on;
        char const* told;
    } const cases[] = {
        {"transport disabled", sysno::kTransportState, 1, 0, "the host transport is disabled"},
        {"media inaccessible", sysno::kTransportState, 4, 3, "no disk pack loaded"},
        {"forced off", sysno::kTransportCommand, 1, 0, "the host transport is disabled"},
        {"not allowed", sysno::kTransportCommand, 3, 2, "the host transport is disabled"},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(os::syscall(c.call, c.off), 0);
        NbdClient refused;
        ASSERT_TRUE(refused.connectUnix(mBox));
        ASSERT_TRUE(refused.handshake()) << c.what;
        NbdClient::Export shown;
        uint32_t final = 0;
        for (uint32_t option : {nbd::kOptInfo, nbd::kOptGo}) {
            ASSERT_TRUE(refused.info(option, "lun0", &shown, &final)) << c.what;
            EXPECT_EQ(final, nbd::kRepErrUnknown) << c.what;
            EXPECT_EQ(shown.refusal, c.told) << c.what;
        }
        ASSERT_TRUE(refused.sendOption(nbd::kOptList, {}));
        NbdClient::OptionReply reply;
        ASSERT_TRUE(refused.readOptionReply(&reply));
        EXPECT_EQ(reply.type, nbd::kRepErrPolicy) << c.what;
        EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), c.told) << c.what;
        ASSERT_EQ(os::syscall(c.call, c.on), 0);
    }
    std::vector<uint8_t> data;
    EXPECT_EQ(open.call(nbd::kCmdRead, 0, 512, &data), 0u) << "the one taken before goes on";
    NbdClient again;
    EXPECT_TRUE(again.open(mBox, "lun0"));
}

// A transport the process disables (or that is forced off) under an open connection: the
// connection's requests are refused, a write's payload read and dropped, and none reaches the
// process; once the transport is enabled again they are served.
TEST_P(NbdServerTest, AnOpenConnectionsRequestsAreRefusedWhileTheTransportIsDisabled) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    auto const dataCommands = [] {
        TransportCounters const c = transportCounters();
        return c.reads[0] + c.reads[1] + c.writes[0] + c.writes[1] + c.syncCache;
    };
    std::vector<uint8_t> data(8192, 7);
    std::vector<uint8_t> half(4096, 8);
    std::vector<uint8_t> back;
    for (auto [call, off, on] : {std::tuple<int, uintptr_t, uintptr_t>{sysno::kTransportState, 1, 0},
                                 {sysno::kTransportCommand, 1, 0}}) {
        ASSERT_EQ(os::syscall(call, off), 0);
        uint64_t const before = dataCommands();
        EXPECT_EQ(client.call(nbd::kCmdWrite, 0, 8192, &data), nbd::kEshutdown) << call;
        EXPECT_EQ(client.call(nbd::kCmdWrite, 4096, 4096, &half, nbd::kCmdFlagFua), nbd::kEshutdown) << call;
        EXPECT_EQ(client.call(nbd::kCmdRead, 0, 4096, &back), nbd::kEshutdown) << call;
        EXPECT_EQ(client.call(nbd::kCmdFlush, 0, 0), nbd::kEshutdown) << call;
        EXPECT_EQ(dataCommands(), before) << call;
        ASSERT_EQ(os::syscall(call, on), 0);
        EXPECT_EQ(client.call(nbd::kCmdWrite, 0, 4096, &half), 0u) << call;
        EXPECT_EQ(client.call(nbd::kCmdRead, 0, 4096, &back), 0u) << call;
        EXPECT_EQ(back, pattern(0, 4096)) << call;
        EXPECT_GT(dataCommands(), before) << call;
    }
}

TEST_P(NbdServerTest, KovNbdTakesOnlyALoopbackAddress) {
    for (char const* bad : {"0.0.0.0:10809", "192.168.1.1:10809", "localhost:10809", "127.0.0.1",
                            "127.0.0.1:", "127.0.0.1:70000", "[::1]:10809", "127.0.0.1:12x"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(nbdServerStart(mBox.c_str(), bad), ERROR) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a loopback address"),
                  std::string::npos);
    }
    ASSERT_EQ(nbdServerStart(mBox.c_str(), "127.0.0.1:0"), OK);
    ASSERT_NE(nbdServerTcpPort(), 0);
    NbdClient client;
    ASSERT_TRUE(client.connectTcp(nbdServerTcpPort()));
    ASSERT_TRUE(client.handshake());
    std::vector<std::string> names;
    EXPECT_TRUE(client.list(&names));
    EXPECT_EQ(names.size(), 2u);
}

// Eight clients are served at once, each for as long as it keeps its connection, however quiet
// (the box's time scale makes an hour of the box's clock six seconds). A ninth waits a few seconds
// for a place: it is told to try again when none frees, and goes on when one does. A negotiation
// that does not end still has 30 seconds.
TEST_P(NbdServerTest, EightClientsAreServedAtOnceAndAQuietOneIsKept) {
    std::vector<std::unique_ptr<NbdClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<NbdClient>());
        ASSERT_TRUE(clients.back()->open(mBox, "lun0")) << i;
    }
    timeScaleSet(600);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::vector<uint8_t> data(4096, 7);
    for (auto& quiet : clients) {
        EXPECT_EQ(quiet->call(nbd::kCmdWrite, 0, 4096, &data), 0u) << "an hour quiet, still served";
        EXPECT_EQ(quiet->call(nbd::kCmdFlush, 0, 0), 0u);
    }

    NbdClient ninth;
    ASSERT_TRUE(ninth.connectUnix(mBox));
    ASSERT_TRUE(ninth.handshake());
    NbdClient::Export shown;
    uint32_t final = 0;
    auto const asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(ninth.info(nbd::kOptGo, "lun0", &shown, &final));
    double const waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(final, nbd::kRepErrPolicy);
    EXPECT_EQ(shown.refusal, "too many clients: try again");
    EXPECT_GE(waited, 4.5) << "it waited for a place first";
    ASSERT_TRUE(ninth.info(nbd::kOptInfo, "lun0", &shown, &final));
    EXPECT_EQ(final, nbd::kRepAck) << "NBD_OPT_INFO takes no place";

    std::thread leaves([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        clients.pop_back();
    });
    ASSERT_TRUE(ninth.info(nbd::kOptGo, "lun0", &shown, &final));
    leaves.join();
    EXPECT_EQ(final, nbd::kRepAck) << "a place freed during its wait";
    EXPECT_EQ(ninth.call(nbd::kCmdRead, 0, 4096, &data), 0u);

    NbdClient negotiating;
    ASSERT_TRUE(negotiating.connectUnix(mBox));
    ASSERT_TRUE(negotiating.handshake());
    EXPECT_TRUE(negotiating.closedByServer(20)) << "a negotiation has 30 seconds";
}

// A client that sends reads and does not take their replies has at most about a megabyte of read
// data held for it in the heap: the rest of its reads wait to be submitted. So does one 16 MiB
// read: its reply is sent piece by piece.
TEST_P(NbdServerTest, AClientThatDoesNotTakeItsRepliesHoldsLittleOfTheHeap) {
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    MEM_PART_STATS before{};
    ASSERT_EQ(memInfoGet(&before), OK);
    constexpr uint32_t kBytes = 512 << 10;
    constexpr int kReads = 48;  // 24 MiB, far beyond what the sockets' buffers hold
    uint64_t const sentBefore = sent();
    for (int i = 0; i < kReads; ++i) {
        ASSERT_TRUE(client.request(nbd::kCmdRead, 0, uint64_t(i), uint64_t(i) * kBytes, kBytes));
    }
    // Until the server stops submitting (what it holds is then all it holds).
    uint64_t last = 0;
    EXPECT_TRUE(kovtest::eventually([&] {
        uint64_t const now = sent();
        bool const still = now == last && now > sentBefore;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return still;
    }));
    EXPECT_LT(sent() - sentBefore, uint64_t(kReads)) << "reads wait to be submitted";
    MEM_PART_STATS during{};
    ASSERT_EQ(memInfoGet(&during), OK);
    EXPECT_LT(long(during.numBytesAlloc) - long(before.numBytesAlloc), 4l << 20);
    for (int i = 0; i < kReads; ++i) {
        uint32_t error = 1;
        uint64_t handle = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(client.reply(&error, &handle, &data, kBytes)) << i;
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(handle, uint64_t(i));
        EXPECT_TRUE(data == pattern(uint64_t(i) * kBytes, kBytes)) << "reply " << i;
    }

    constexpr uint32_t kLarge = 16u << 20;
    ASSERT_TRUE(client.request(nbd::kCmdRead, 0, 99, 0, kLarge));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // left unread meanwhile
    MEM_PART_STATS large{};
    ASSERT_EQ(memInfoGet(&large), OK);
    EXPECT_LT(long(large.numBytesAlloc) - long(before.numBytesAlloc), 4l << 20);
    uint32_t error = 1;
    uint64_t handle = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(client.reply(&error, &handle, &data, kLarge));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(handle, 99u);
    EXPECT_TRUE(data == pattern(0, kLarge));
}

// A burst of clients within what the queue of pending connections holds waits there for the accept
// loop: every non-blocking connect succeeds, none meets EAGAIN.
TEST_P(NbdServerTest, ABurstOfConnectsWaitsInsteadOfFailing) {
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        int const fd = unixsock::connectIn(mBox, "nbd.sock", SOCK_STREAM | SOCK_NONBLOCK);
        if (fd < 0) {
            ++refused;
        } else {
            fds.push_back(fd);
        }
    }
    for (int fd : fds) {
        ::close(fd);
    }
    EXPECT_EQ(refused, 0);
    NbdClient client;
    EXPECT_TRUE(kovtest::eventually([&] { return client.open(mBox, "lun0"); })) << "served after the burst";
}

// Connects to the box's nbd.sock as the user "nobody": 0 when let go before the greeting.
KOV_TEST_HELPER(nbdPeerOfAnotherUid) {
    if (argc != 1 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return 2;
    }
    NbdClient client;
    if (!client.connectUnix(argv[0])) {
        return 3;
    }
    return client.handshake() ? 1 : 0;
}

// The socket is the owner's alone: a peer of another uid is let go before the greeting, even
// through a socket others may open.
TEST_P(NbdServerTest, APeerOfAnotherUidIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch users";
    }
    struct stat st;
    ASSERT_EQ(::stat((mBox + "/nbd.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::chmod((mBox + "/nbd.sock").c_str(), 0666), 0);
    // Others may pass through the test's own folders to the socket.
    char const* root = std::getenv("KOV_TEST_TMP");
    std::string const top = root != nullptr && *root != '\0' ? root : mBox.substr(0, mBox.rfind('/'));
    for (std::string dir = mBox; dir.size() >= top.size(); dir = dir.substr(0, dir.rfind('/'))) {
        struct stat d;
        ASSERT_EQ(::stat(dir.c_str(), &d), 0);
        ASSERT_EQ(::chmod(dir.c_str(), d.st_mode | 0111), 0);
    }
    kovtest::Child peer;
    ASSERT_TRUE(peer.start({kovtest::selfPath(), "--kov-helper", "nbdPeerOfAnotherUid", mBox}));
    int const status = peer.wait(60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
