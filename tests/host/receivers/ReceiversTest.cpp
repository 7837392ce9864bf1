// The two receivers and admission, driven through the kernel side's port as the host drives them.
#include <gtest/gtest.h>

#include "host/J1Tag.h"
#include "platform/SataDriver.h"
#include "snoop/ScavengerTicker.h"
#include "support/HostPathFixture.h"
#include "system/SystemManager.h"

using namespace hostpath;

namespace {

using Flag = ClientRequest::Flag;

class ReceiversTest : public HostPathTest {};

// Before the pack is ready: a normal-path read is refused at once, a fast-path one waits in the
// ring until the fast path is ready, and management is served throughout.
TEST_F(ReceiversTest, BeforeThePackIsReadyReadsAreRefusedOrWaitAndManagementIsQueued) {
    uint32_t const normal = transportSubmit(read(TransportPath::Normal, 8, 8));
    TransportAnswer refused = await(normal);
    EXPECT_TRUE(same(refused.response, tdCmdResp{0, -1, 0, kDiskNotReady, normal}));
    EXPECT_EQ(refused.response.status, int32_t(0xFFFFFFFF));

    uint32_t const fast = transportSubmit(read(TransportPath::Fast, 16, 8));
    TransportAnswer waiting;
    EXPECT_FALSE(transportAwait(fast, &waiting, 30)) << "the fast path takes nothing before the load";
    uint32_t const mgmt = transportSubmit(management({0x5A, 0, 0, 4}, {}));
    ClientRequest* queued = takeMgmtRequest();
    ASSERT_NE(queued, nullptr);
    EXPECT_TRUE(queued->isMgmt() && queued->isValid() && queued->isHrmIo());
    queued->mDataStore->DecRef();
    queued->mDataStore = nullptr;
    serve(queued, StatusCode::FunctionNotImplemented);
    EXPECT_TRUE(same(await(mgmt).response, tdCmdResp{0, -1, 0, StatusCode::FunctionNotImplemented, mgmt}));

    loadPack();  // the read given up above is taken now; its answer comes as a stray
    ClientRequest* late = takeRequest();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->mLba, 16u);
    uint64_t const strays = transportCounters().strays;
    serve(late);
    EXPECT_TRUE(kovtest::eventually([&] { return transportCounters().strays == strays + 1; }));
}

// Answered early, a write's record is only freed when served; in one-at-a-time mode it is answered
// when served. Either way once: the answers come in ring order, so a second one would be a stray
// seen before the next command's answer.
TEST_F(ReceiversTest, AFastPathWriteIsAcknowledgedAtReceiptOnlyOutsideOneAtATimeMode) {
    loadPack();
    uint64_t const strays = transportCounters().strays;
    uint64_t const returned = transportDriverState().buffersReturned;
    for (uint8_t oneAtATime : {0, 1, 0}) {
        oneAtATime != 0 ? TopEnd::GetInstance()->setOneAtATime() : TopEnd::GetInstance()->clearOneAtATime();
        uint32_t const id = transportSubmit(write(TransportPath::Fast, 64, 8));
        ClientRequest* r = takeRequest();
        ASSERT_NE(r, nullptr);
        if (oneAtATime) {
            EXPECT_FALSE(r->mFlags & Flag::kAnsweredEarly);
            TransportAnswer none;
            EXPECT_FALSE(transportAwait(id, &none, 6)) << "not answered before it is served";
            serve(r);  // its answer now comes to the port as a stray
            continue;
        }
        EXPECT_TRUE(same(await(id).response, expected(0, id))) << "answered before it is served";
        EXPECT_TRUE(r->mFlags & Flag::kAnsweredEarly);
        EXPECT_EQ(r->mDataStore->GetLength(), 4096u);
        serve(r);
    }
    EXPECT_TRUE(kovtest::eventually([&] { return transportCounters().strays == strays + 1; }))
        << "the one given up above, and no other";
    EXPECT_EQ(transportDriverState().buffersReturned, returned + 3);
}

// Up to 1,024 blocks are admitted; one more is refused with InternalError at once, and a refused
// write's buffer goes back to the driver.
TEST_F(ReceiversTest, AdmissionTakesUpTo1024BlocksAndRefusesMore) {
    loadPack();
    clearOneAtATime();
    uint64_t const returned = transportDriverState().buffersReturned;
    struct Case {
        TransportCommand command;
        bool admitted;
    } const cases[] = {
        {read(TransportPath::Normal, 0, 1024), true},   {read(TransportPath::Fast, 0, 1024), true},
        {read(TransportPath::Normal, 0, 1025), false},  {read(TransportPath::Fast, 0, 1025), false},
        {write(TransportPath::Fast, 0, 1024), true},    {write(TransportPath::Fast, 0, 1025), false},
        {write(TransportPath::Normal, 0, 1025), false},
    };
    for (Case const& c : cases) {
        uint32_t const id = transportSubmit(c.command);
        if (c.admitted) {
            ClientRequest* r = takeRequest();
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->mLength, 1024u);
            serve(r);
            EXPECT_EQ(await(id).response.status, 0);
        } else {
            EXPECT_TRUE(same(await(id).response, expected(kInternalError, id))) << c.command.length;
        }
    }
    EXPECT_EQ(msgQNumMsgs(hrm->downQueue()), 0);
    EXPECT_EQ(transportDriverState().buffersReturned, returned + 3);
}

// Command blocks are host data: one the process cannot serve as it stands is answered with
// InternalError, and a buffer that is not the one the block names never goes back to the driver.
TEST_F(ReceiversTest, MalformedCommandBlocksAreAnsweredInternalError) {
    loadPack();
    clearOneAtATime();
    uint32_t const inconsistent = AllocateBuffer(4096, nullptr);  // 8 blocks said, 4,095 bytes given
    uint32_t const odd = AllocateBuffer(4095, nullptr);           // a buffer of 4,095 bytes for 8 blocks
    ASSERT_NE(inconsistent, 0u);
    ASSERT_NE(odd, 0u);
    auto withBuffer = [](TransportPath path, uint32_t buffer, uint32_t bytes) {
        TransportCommand c = write(path, 0, 8);
        c.writeBuffer = buffer;
        c.byteCount = bytes;
        return c;
    };
    TransportCommand bigCdb = management(std::vector<uint8_t>(16, 0x5A), {});
    bigCdb.length = 0x80001;
    TransportCommand shortCdb = management(std::vector<uint8_t>(16, 0x5A), {});
    shortCdb.length = 12;
    TransportCommand bigPayload = management({0x55, 0, 0, 0}, std::vector<uint8_t>(64, 1));
    bigPayload.byteCount = 0x80001;
    TransportCommand unknown = read(TransportPath::Normal, 0, 8);
    unknown.flags = kTdPassThrough;
    TransportCommand fastSync = read(TransportPath::Fast, 0, 8);
    fastSync.flags = kTdSyncCache;
    struct Case {
        char const* what;
        TransportCommand command;
        bool bufferReturned;
    } const cases[] = {
        {"normal read of LUN 1", read(TransportPath::Normal, 0, 8, 1), false},
        {"fast read of LUN 1", read(TransportPath::Fast, 0, 8, 1), false},
        {"fast write of LUN 1", write(TransportPath::Fast, 0, 8, 1), true},
        {"4,095 bytes for 8 blocks", withBuffer(TransportPath::Normal, inconsistent, 4095), false},
        {"a 4,095-byte buffer for 8 blocks", withBuffer(TransportPath::Fast, odd, 4095), true},
        {"a buffer inside no allocated run",
         withBuffer(TransportPath::Fast, SharedPartitionInfo->firstBlock + 3 * 512, 4096), false},
        {"a buffer outside the partition", withBuffer(TransportPath::Normal, 0x10000, 4096), false},
        {"a CDB above 0x80000 bytes", bigCdb, false},
        {"a CDB of another size than announced", shortCdb, false},
        {"a payload above 0x80000 bytes", bigPayload, false},
        {"no known kind", unknown, false},
        {"a SYNC CACHE on the fast path", fastSync, false},
    };
    for (Case const& c : cases) {
        TransportDriverState const before = transportDriverState();
        uint32_t const id = transportSubmit(c.command);
        EXPECT_TRUE(same(await(id).response, expected(kInternalError, id))) << c.what;
        TransportDriverState const after = transportDriverState();
        EXPECT_EQ(after.buffersReturned, before.buffersReturned + (c.bufferReturned ? 1 : 0)) << c.what;
        EXPECT_EQ(after.bufferReturnErrors, 0u) << c.what;
    }
    EXPECT_TRUE(FreeBufferAndWake(inconsistent, 4096)) << "still the driver's: the process never took it";

    // A message of no command block's size has no transaction id to answer: it is dropped, and
    // the normal path goes on.
    uint8_t const stray[20] = {1};
    ASSERT_TRUE(transportSendRaw(stray, sizeof stray));
    uint32_t const id = transportSubmit(read(TransportPath::Normal, 0, 8));
    ClientRequest* r = takeRequest();
    serve(r);
    EXPECT_EQ(await(id).response.status, 0);
    EXPECT_EQ(msgQNumMsgs(hrm->downQueue()), 0);
}

// A management command is staged with its CDB in the first block and its payload, unless it has
// none (flag 0x80000000), in a second.
TEST_F(ReceiversTest, AManagementCommandCarriesItsCdbAndPayloadInItsStore) {
    for (bool withPayload : {false, true}) {
        std::vector<uint8_t> const cdb = {0x55, 0x10, 0, 0x30, 0, 0, 0, 0, 0x40, 0};
        std::vector<uint8_t> const payload(withPayload ? 600 : 0, 0xA5);
        uint32_t const id = transportSubmit(management(cdb, payload));
        ClientRequest* r = takeMgmtRequest();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->mLength, cdb.size());
        EXPECT_TRUE(r->isMgmt() && r->isValid() && r->isHrmIo() && (r->mFlags & Flag::kProtocol));
        DataStore* store = r->mDataStore;
        ASSERT_EQ(store->mStore.size(), withPayload ? 2u : 1u);
        EXPECT_EQ(std::memcmp(store->mStore.front().GetData(), cdb.data(), cdb.size()), 0);
        EXPECT_EQ(store->mStore.front().GetLength(), 512u);
        if (withPayload) {
            EXPECT_EQ(store->mStore.back().GetLength(), 1024u);
            EXPECT_EQ(std::memcmp(store->mStore.back().GetData(), payload.data(), payload.size()), 0);
        }
        store->DecRef();
        r->mDataStore = nullptr;
        serve(r, StatusCode::UnknownScsiRequest);
        EXPECT_TRUE(same(await(id).response, expected(StatusCode::UnknownScsiRequest, id)));
    }
}

// An abort notice with no last read only frees its record; one for a held read that has been
// answered marks it abandoned, and its holder then frees it.
TEST_F(ReceiversTest, AnAbortEndsTheLastReadOnlyAsFarAsItsHolderAllows) {
    loadPack();
    TransportCounters const before = transportCounters();
    ASSERT_TRUE(transportAbortRead(TransportPath::Normal));
    ASSERT_TRUE(transportAbortRead(TransportPath::Fast));
    TransportCommand sync;  // answered only once the normal path's abort is behind it
    sync.flags = kTdSyncCache;
    EXPECT_EQ(await(transportSubmit(sync)).response.status, 0);
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, baseline);

    uint32_t const id = transportSubmit(read(TransportPath::Fast, 80, 8));
    ClientRequest* r = takeRequest();
    ASSERT_NE(r, nullptr);
    r->mFlags |= Flag::kHold;
    serve(r);
    TransportAnswer const answer = await(id);
    EXPECT_EQ(answer.data, pattern(0, 80, 8));
    ASSERT_TRUE(transportAbortRead(TransportPath::Fast));
    EXPECT_TRUE(kovtest::eventually([&] { return (r->mFlags & Flag::kAbandoned) != 0; }));
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, baseline + 1) << "its holder still has it";
    hrm->releaseRequest(*r);
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, baseline);
    TransportCounters const after = transportCounters();
    EXPECT_EQ(after.answers[0] + after.answers[1], before.answers[0] + before.answers[1] + 2)
        << "the SYNC CACHE and the read";
    EXPECT_EQ(after.strays, before.strays);
}

// A driver that moves on while the last read is still being served (a raw read behind the port's
// back) does not free it under its server: it is abandoned, and its answer only frees it.
TEST_F(ReceiversTest, ACommandThatFindsTheLastReadUnansweredAbandonsIt) {
    loadPack();
    uint32_t const id = transportSubmit(read(TransportPath::Fast, 8, 8));
    ClientRequest* first = takeRequest();
    ASSERT_NE(first, nullptr);
    TD_COMMAND_BLOCK next{};
    next.flags = kTdRead;
    next.length = 8;
    next.transId = 0xA0000001;
    ASSERT_TRUE(transportRingRaw(next));
    ClientRequest* second = takeRequest();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->mFlags & Flag::kAbandoned);
    uint64_t const published = transportCounters().answers[int(TransportPath::Fast)];
    serve(first);
    EXPECT_EQ(ObjectPool<USBHostRequest>::mAllocated, baseline + 1)
        << "freed by its answer; the second stays";
    serve(second);
    EXPECT_TRUE(kovtest::eventually([&] {
        return transportCounters().answers[int(TransportPath::Fast)] == published + 1;
    })) << "only the second read was answered";
    TransportAnswer none;
    EXPECT_FALSE(transportAwait(id, &none, 6));
}

// A link notice is no command: nothing is answered. It counts the links up (never below 0) and
// reaches the system manager, which tells the scavenger's ticker.
TEST_F(ReceiversTest, LinkNoticesCountTheLinksUpAndTellTheSystemManager) {
    // Halted, the system manager only follows the link: no standby, no resume (they are tested on
    // whole boxes).
    SystemManager* const system = SystemManager::GetInstance();
    uint32_t const running = system->powerState();
    system->setPowerState(SystemManager::kPowerOverTemperature);  // as the halt marks it
    TransportCounters const before = transportCounters();
    ScavengerTicker* const ticker = ScavengerTicker::GetInstance();
    ticker->HostLinkHasComeUp();
    ASSERT_TRUE(transportLinkNotice(false));
    EXPECT_TRUE(kovtest::eventually([&] { return !ticker->IsHostLinkUp(); })) << "transportStateChange(1)";
    EXPECT_EQ(hrm->transportsUp(), 0u);
    ASSERT_TRUE(transportLinkNotice(true, 1));
    EXPECT_TRUE(kovtest::eventually([&] { return ticker->IsHostLinkUp(); }));
    EXPECT_EQ(hrm->transportsUp(), 1u);
    ASSERT_TRUE(transportLinkNotice(false));
    EXPECT_TRUE(kovtest::eventually([&] { return !ticker->IsHostLinkUp(); }));
    EXPECT_EQ(hrm->transportsUp(), 0u);
    TransportCounters const after = transportCounters();
    EXPECT_EQ(after.answers[0] + after.answers[1], before.answers[0] + before.answers[1]);
    EXPECT_EQ(after.strays, before.strays);
    EXPECT_TRUE(kovtest::eventually([&] { return ObjectPool<USBHostRequest>::mAllocated == baseline; }));
    system->setPowerState(running);
}

// The write throttle delays each write's admission outside one-at-a-time mode, never inside it,
// and never a read.
TEST_F(ReceiversTest, TheWriteThrottleSpacesWritesOutsideOneAtATimeModeOnly) {
    loadPack();
    clearOneAtATime();
    auto admitAll = [&](std::vector<TransportCommand> const& commands) -> uint32_t {
        uint32_t const start = tickGet();
        for (TransportCommand const& c : commands) {
            uint32_t const id = transportSubmit(c);
            ClientRequest* r = takeRequest();
            if (r == nullptr) {
                return UINT32_MAX;
            }
            serve(r);
            EXPECT_EQ(await(id).response.status, 0);
        }
        return tickGet() - start;
    };
    std::vector<TransportCommand> const writes(3, write(TransportPath::Normal, 0, 8));
    std::vector<TransportCommand> const reads(3, read(TransportPath::Normal, 0, 8));
    hrm->setThrottleTicks(5);
    EXPECT_GE(admitAll(writes), 15u);
    hrm->setThrottleTicks(600);  // 10 seconds each: anything delayed would show
    EXPECT_LT(admitAll(reads), 300u);
    TopEnd::GetInstance()->forceOneAtATime(true);
    EXPECT_LT(admitAll(writes), 300u);
}

// A SYNC CACHE is answered once the staged writes (none yet) are written and the disks' write
// caches flushed. The wait does not hold the I/O holdoff semaphore: a read is answered meanwhile.
TEST_F(ReceiversTest, ASyncCacheIsAnsweredAfterTheDrivesFlushWithoutHoldingTheAnswersBack) {
    loadPack();
    uint8_t sector[512] = {1, 2, 3};
    ASSERT_EQ(DiskManager::GetInstance()->WriteData(0, sector, 100000, 1), StatusCode::Success);
    uint64_t const flushes = sataCounters(0).byCommand[kSataCmdFlushCache];
    uint32_t const drains = j1FlushPerfAccumulator.mSamples;
    SataFault slow;
    slow.delayMs = 3000;
    slow.commands = {kSataCmdFlushCache};
    slow.remaining = 1;
    ASSERT_TRUE(sataFaultInject(0, slow));
    uint64_t const normalAnswers = transportCounters().answers[int(TransportPath::Normal)];
    TransportCommand sync;
    sync.flags = kTdSyncCache;
    uint32_t const syncId = transportSubmit(sync);
    EXPECT_TRUE(kovtest::eventually([&] { return sataCounters(0).byCommand[kSataCmdFlushCache] > flushes; }));
    uint32_t const readId = transportSubmit(read(TransportPath::Fast, 24, 8));
    serve(takeRequest());
    EXPECT_EQ(await(readId).data, pattern(0, 24, 8));
    EXPECT_EQ(transportCounters().answers[int(TransportPath::Normal)], normalAnswers) << "the flush goes on";
    EXPECT_TRUE(same(await(syncId).response, expected(0, syncId)));
    EXPECT_EQ(sataCounters(0).byCommand[kSataCmdFlushCache], flushes + 1);
    EXPECT_EQ(j1FlushPerfAccumulator.mSamples, drains + 1);
    sataFaultClear(0);
}
}  // namespace

namespace {

// A write answered at receipt and lost afterwards (the handler fails it here) fails the next SYNC
// CACHE of the initiator that sent it (an I/O error to the host), and only that one: another
// initiator's SYNC CACHE neither fails nor takes the loss. A write answered with its own failure
// (one-at-a-time mode) fails none.
TEST_F(ReceiversTest, ALostWriteFailsOnlyTheNextSyncCacheOfItsInitiator) {
    loadPack();
    auto const sync = [&](uint32_t initiator) {
        TransportCommand c;
        c.flags = kTdSyncCache;
        c.initiator = initiator;
        TransportAnswer const answer = await(transportSubmit(c));
        return StatusCode(StatusCode::Code(answer.response.statusCode));
    };
    constexpr uint32_t kWriter = 0xABCDEF, kOther = 7;
    ASSERT_EQ(sync(kWriter), StatusCode::Success);
    for (uint8_t oneAtATime : {0, 1}) {
        oneAtATime != 0 ? TopEnd::GetInstance()->setOneAtATime() : TopEnd::GetInstance()->clearOneAtATime();
        TransportCommand c = write(TransportPath::Fast, 64, 8);
        c.initiator = kWriter;
        uint32_t const id = transportSubmit(c);
        ClientRequest* const r = takeRequest();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->mInitiator, kWriter);
        serve(r, StatusCode::WriteError);
        EXPECT_EQ(await(id).response.status, oneAtATime ? -1 : 0);
        EXPECT_EQ(sync(kOther), StatusCode::Success) << int(oneAtATime);
        EXPECT_EQ(sync(kWriter), oneAtATime ? StatusCode::Success : StatusCode::WriteError)
            << int(oneAtATime);
        EXPECT_EQ(sync(kWriter), StatusCode::Success) << "reported once";
    }
}

// A write answered at receipt is not yet a tag while it waits for the request handler: a SYNC CACHE
// that arrives meanwhile is answered only once that write is done with.
TEST_F(ReceiversTest, ASyncCacheWaitsForAWriteAnsweredEarlyThatTheHandlerHasNotTakenYet) {
    loadPack();
    clearOneAtATime();
    ASSERT_EQ(J1Tag::GetInstance()->writesInFlight(), 0u);
    uint32_t const writeId = transportSubmit(write(TransportPath::Fast, 40, 8));
    EXPECT_EQ(await(writeId).response.status, 0) << "answered at receipt";
    ASSERT_TRUE(kovtest::eventually([&] { return msgQNumMsgs(hrm->downQueue()) > 0; }));
    uint64_t const normalAnswers = transportCounters().answers[int(TransportPath::Normal)];
    TransportCommand sync;
    sync.flags = kTdSyncCache;
    uint32_t const syncId = transportSubmit(sync);
    taskDelay(30);
    EXPECT_EQ(transportCounters().answers[int(TransportPath::Normal)], normalAnswers)
        << "answered while the write waits for the handler";
    ClientRequest* const w = takeRequest();
    EXPECT_EQ(J1Tag::GetInstance()->writesInFlight(), 1u);
    serve(w);
    EXPECT_EQ(J1Tag::GetInstance()->writesInFlight(), 0u);
    EXPECT_TRUE(same(await(syncId).response, expected(0, syncId)));
}

}  // namespace
