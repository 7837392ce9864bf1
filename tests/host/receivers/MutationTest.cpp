// A bounded, seeded mutation test of what the driver hands the receivers: command blocks, CDB and
// payload messages on both paths, through the port and raw. Nothing may crash or write outside the
// records, every command with a transaction id is answered exactly once, and no buffer the driver
// did not hand over goes back to it.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "platform/SharedData.h"
#include "platform/Tasks.h"
#include "support/HostPathFixture.h"

using namespace hostpath;

namespace {

constexpr int kRounds = 1500;
constexpr uint32_t kRawIds = 0x80000000;  // the port's ids stay far below
constexpr size_t kCanaryBytes = 64 << 10;

class MutationTest : public HostPathTest {
  protected:
    // Serves every admitted request as the request handler and "tMgmt" will, until told to stop.
    void startServers() {
        mServers = 2;
        auto loop = [this](bool management) {
            for (;;) {
                ClientRequest* r = management ? hrm->getMgmtRequest() : hrm->getRequest();
                if (r == nullptr) {
                    --mServers;
                    return;
                }
                if (r->mDataStore != nullptr) {
                    r->mDataStore->DecRef();
                    r->mDataStore = nullptr;
                }
                if (r->isRead() && !management && r->mLength > 0) {
                    fillWithPattern(*r);
                }
                r->mStatus = management ? StatusCode::FunctionNotImplemented : StatusCode::Success;
                hrm->putResponse(*r);
            }
        };
        kovtest::spawnTask("tTestServe", [loop] { loop(false); });
        kovtest::spawnTask("tTestMgmt", [loop] { loop(true); });
    }
    void stopServers() {
        ClientRequest* const stop = nullptr;
        for (MSG_Q_ID q : {hrm->downQueue(), hrm->mgmtDownQueue()}) {
            msgQSend(q, reinterpret_cast<char const*>(&stop), sizeof stop, WAIT_FOREVER, MSG_PRI_NORMAL);
        }
        EXPECT_TRUE(kovtest::eventually([&] { return mServers == 0; }));
    }

    uint32_t pick(uint32_t below) { return uint32_t(mRandom() % below); }
    bool chance(uint32_t percent) { return pick(100) < percent; }

    // A buffer of the driver's for a raw or overridden write: a real one of some size (kept, so
    // that one the process must not hand back can be given back at the end; small, so that those
    // do not fill the partition), or an address that names none.
    std::pair<uint32_t, uint32_t> someBuffer(uint32_t blocks) {
        uint32_t const bytes = chance(70) ? blocks * 512 : pick(blocks * 512 + 1024);
        switch (pick(4)) {
            case 0: {
                if (blocks > 16) {
                    return {SharedPartitionInfo->firstBlock, bytes};
                }
                uint32_t const real = AllocateBuffer(std::max(bytes, 1u), nullptr);
                mBuffers.push_back({real, std::max(bytes, 1u)});
                return {real, bytes};
            }
            case 1:
                return {SharedPartitionInfo->firstBlock + 512 * pick(64), bytes};
            case 2:
                return {uint32_t(reinterpret_cast<uintptr_t>(mCanary)) + 512 * pick(64), bytes};
            default:
                return {uint32_t(mRandom()), bytes};
        }
    }

    TransportCommand portCommand() {
        TransportCommand c;
        c.path = chance(50) ? TransportPath::Fast : TransportPath::Normal;
        c.lun = uint8_t(chance(80) ? 0 : pick(256));
        c.lba = chance(80) ? pick(1 << 20) : (uint64_t(mRandom()) << 32 | mRandom());
        c.length = chance(90) ? pick(1100) : uint32_t(mRandom());
        switch (pick(c.path == TransportPath::Normal ? 3 : 2)) {
            case 0:
                c.flags = kTdRead;
                c.length = std::min(c.length, 1100u);
                break;
            case 1:
                c.flags = kTdWrite;
                c.length = std::max(1u, std::min(c.length, 1100u));
                c.data.assign(size_t(c.length) * 512, uint8_t(c.length));
                if (chance(30)) {
                    c.length = chance(50) ? 1 + pick(16) : c.length;
                    auto const [buffer, bytes] = someBuffer(c.length);
                    c.writeBuffer = buffer;
                    c.byteCount = bytes;
                    c.data.clear();
                }
                break;
            default:
                c.flags = kTdManagement | (chance(50) ? kTdNoPayload : 0);
                c.cdb.assign(1 + pick(64), uint8_t(pick(256)));
                c.length = chance(70) ? 0 : pick(chance(50) ? 128 : 0x90000);
                if ((c.flags & kTdNoPayload) == 0) {
                    c.data.assign(pick(700), 0xEE);
                    if (chance(20)) {
                        c.byteCount = pick(0x90000);
                    }
                }
        }
        if (chance(5)) {
            c.flags ^= 1u << pick(32);
        }
        return c;
    }

    // A raw block, mutated from a well-formed one; its answers as the receivers' rules give them.
    TD_COMMAND_BLOCK rawBlock(uint32_t transId) {
        TD_COMMAND_BLOCK b{};
        static constexpr uint32_t kKinds[] = {
            kTdRead,        kTdWrite,        kTdManagement,     kTdSyncCache,
            kTdAbortNotice, kTdLinkUpNotice, kTdLinkDownNotice, 0};
        b.flags = kKinds[pick(8)];
        for (int flips = pick(3); flips > 0; --flips) {
            b.flags ^= 1u << pick(32);
        }
        b.length = chance(80) ? pick(1100) : uint32_t(mRandom());
        b.setLba(chance(80) ? pick(1 << 20) : (uint64_t(mRandom()) << 32 | mRandom()));
        b.lun = uint8_t(chance(80) ? 0 : pick(256));
        b.transId = transId;
        bool const write = (b.flags & kTdWrite) != 0;
        auto const [buffer, bytes] =
            write ? someBuffer(std::min(b.length, 1100u))
                  : std::pair<uint32_t, uint32_t>{uint32_t(mRandom()), uint32_t(mRandom())};
        b.writeBuffer = buffer;
        b.byteCount = (b.flags & kTdManagement) != 0 && chance(70) ? pick(700) : bytes;
        return b;
    }
    // An abort notice ends whatever read is the last one when it is taken, on either path: the next
    // command waits until it has been.
    void normalPathSettled() {
        TransportCommand sync;
        sync.flags = kTdSyncCache;
        EXPECT_EQ(await(transportSubmit(sync)).response.status, 0);
    }
    void fastPathSettled() {
        UsbRequestRing* const ring = transport->RequestRing();
        EXPECT_TRUE(kovtest::eventually([&] {
            return std::atomic_ref<uint32_t>(ring->consumer).load() ==
                       std::atomic_ref<uint32_t>(ring->producer).load() &&
                   std::atomic_ref<uint32_t>(ring->inUse).load() == 0;
        }));
    }
    // The partition's allocated buffers, walked run by run from its first block: {data, bytes}.
    static std::vector<std::pair<uint32_t, uint32_t>> leftOver() {
        std::vector<std::pair<uint32_t, uint32_t>> allocated;
        uint32_t const end = SharedPartitionInfo->firstBlock + SharedPartitionInfo->bufferBytes;
        for (uint32_t at = SharedPartitionInfo->firstBlock; at < end;) {
            auto const* run = reinterpret_cast<WriteBufferHeader const*>(uintptr_t(at));
            if (run->allocated == 1) {
                allocated.push_back({at + 512, run->bytes});
            }
            at += std::max(1u, run->blocks) * 512;
        }
        return allocated;
    }
    static uint32_t normalAnswers(uint32_t flags) {
        return tdIsLinkNotice(flags) ? 0 : (flags & kTdSyncCache) != 0 ? 1 : tdIsAbortNotice(flags) ? 0 : 1;
    }
    static bool isManagement(uint32_t flags) {
        return normalAnswers(flags) == 1 && (flags & kTdSyncCache) == 0 &&
               (flags & (kTdWrite | kTdRead)) == 0 && (flags & kTdManagement) != 0;
    }
    // A raw block on the normal path with the messages it announces, in sizes near those it says.
    uint32_t sendRawNormal(TD_COMMAND_BLOCK const& b) {
        EXPECT_TRUE(transportSendRaw(&b, sizeof b));
        if (isManagement(b.flags)) {
            auto near = [&](uint32_t announced) {
                return std::vector<uint8_t>(chance(70) ? std::min(announced, 4096u) : pick(600), 0x3C);
            };
            std::vector<uint8_t> const cdb = near(b.length);
            EXPECT_TRUE(transportSendRaw(cdb.data(), cdb.size()));
            if ((b.flags & kTdNoPayload) == 0) {
                std::vector<uint8_t> const payload = near(b.byteCount);
                EXPECT_TRUE(transportSendRaw(payload.data(), payload.size()));
            }
        }
        return normalAnswers(b.flags);
    }

    std::mt19937 mRandom{39};
    std::atomic<int> mServers{0};
    std::vector<std::pair<uint32_t, uint32_t>> mBuffers;  // real buffers the test made, and their sizes
    uint8_t* mCanary = nullptr;
};

TEST_F(MutationTest, MutatedCommandsAreAnsweredOnceAndNeverFollowedOutsideTheRecords) {
    void* at = nullptr;
    sdOpen("/testCanary", 0, OM_CREATE, kCanaryBytes, 0, 0, &at);
    mCanary = static_cast<uint8_t*>(at);
    std::memset(mCanary, 0x5A, kCanaryBytes);
    loadPack();
    startServers();
    TransportCounters const before = transportCounters();
    uint64_t expectedStrays = before.strays;
    int unanswered = 0;
    for (int round = 0; round < kRounds; ++round) {
        chance(30) ? TopEnd::GetInstance()->setOneAtATime() : TopEnd::GetInstance()->clearOneAtATime();
        switch (pick(4)) {
            case 0:
            case 1: {
                TransportCommand const c = portCommand();
                uint32_t const id = transportSubmit(c);
                bool const notice = c.path == TransportPath::Normal && tdIsLinkNotice(c.flags);
                TransportAnswer answer;
                if (id != 0 && !notice &&
                    (!transportAwait(id, &answer, kWait) || answer.outcome != TransportAnswer::Answered)) {
                    ++unanswered;
                }
                break;
            }
            case 2: {
                TD_COMMAND_BLOCK const b = rawBlock(kRawIds + round);
                expectedStrays += sendRawNormal(b);
                if (tdIsAbortNotice(b.flags) && !tdIsLinkNotice(b.flags) && (b.flags & kTdSyncCache) == 0) {
                    normalPathSettled();
                }
                break;
            }
            default: {
                TD_COMMAND_BLOCK const b = rawBlock(kRawIds + round);
                EXPECT_TRUE(transportRingRaw(b));
                expectedStrays += tdIsAbortNotice(b.flags) ? 0 : 1;
                if (tdIsAbortNotice(b.flags)) {
                    fastPathSettled();
                }
            }
        }
        // One command at a time: a raw read is never abandoned by the next command.
        ASSERT_TRUE(kovtest::eventually([&] { return transportCounters().strays >= expectedStrays; }))
            << "round " << round << ": " << transportCounters().strays << " answers for " << expectedStrays;
        if (round % 7 == 0) {
            std::vector<uint8_t> junk(pick(100));
            if (junk.size() != sizeof(TD_COMMAND_BLOCK)) {
                transportSendRaw(junk.data(), junk.size());  // no command: dropped
            }
        }
    }
    // Behind everything on each path: once these are answered, all before them has been served.
    TransportCommand sync;
    sync.flags = kTdSyncCache;
    EXPECT_EQ(await(transportSubmit(sync)).response.status, 0);
    EXPECT_EQ(await(transportSubmit(read(TransportPath::Fast, 0, 8))).response.status, 0);
    EXPECT_EQ(await(transportSubmit(read(TransportPath::Normal, 0, 8))).response.status, 0);
    stopServers();
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(transportCounters().strays, expectedStrays) << "each raw command answered once";
    EXPECT_EQ(transportDriverState().bufferReturnErrors, 0u) << "no buffer handed back that was not one";
    for (size_t i = 0; i < kCanaryBytes; ++i) {
        ASSERT_EQ(mCanary[i], 0x5A) << "written at " << i;
    }
    // What is still allocated must be buffers the test made and the process refused as named; the
    // port's own (well-formed) buffers all came back.
    for (auto const& [buffer, bytes] : leftOver()) {
        EXPECT_TRUE(std::any_of(mBuffers.begin(), mBuffers.end(),
                                [&, buffer = buffer](auto const& made) { return made.first == buffer; }))
            << std::hex << buffer;
        EXPECT_TRUE(FreeBufferAndWake(buffer, bytes));
    }
    EXPECT_EQ(TotalFreeBufferBytes(), SharedPartitionInfo->bufferBytes);
    // The links the random notices left up go down as the kernel side reports it.
    for (uint32_t up = hrm->transportsUp(); up != 0; up = hrm->transportsUp()) {
        ASSERT_TRUE(transportLinkNotice(false));
        ASSERT_TRUE(kovtest::eventually([&] { return hrm->transportsUp() < up; }));
    }
}

}  // namespace
