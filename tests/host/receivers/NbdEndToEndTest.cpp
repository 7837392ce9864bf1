// NBD clients against the whole host path: the NBD server, the transport driver, both receivers
// and the host request manager with a loaded pack, and the test serving 'down' as the request
// handler will (reads from the data written, else a pattern; writes kept). Real clients (nbdinfo,
// nbdcopy) where they are installed; the raw client of the tests otherwise.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "host/J1Tag.h"
#include "platform/NbdServer.h"
#include "platform/Tasks.h"
#include "support/HostPathFixture.h"
#include "support/NbdClient.h"
#include "support/RunCommand.h"

using namespace hostpath;
using kovtest::NbdClient;
namespace nbd = kovtest::nbd;

namespace {

// Commands from an NBD client pass through the server and the driver to 'down', where a task of
// the test takes them, holds them for a few ticks and answers through putResponse. The task logs
// an event for each request with the flush count at its arrival and at its answer, and the tests
// read that log to check cutting, order and overlap. The log is shared with the test's thread
// under a lock. The fixture starts the handler before the server and stops it after, so that
// clients' requests find a task to answer them.
constexpr uint64_t kLunBytes = (kPackMaxLba + 1) * 512;  // 2,199,023,185,920

bool installed(char const* path) {
    return ::access(path, X_OK) == 0;
}

// The request handler's stand-in. Reads are held for two ticks and writes gathered for up to three
// (or eight of them) before they are answered, so that what the driver lets overlap shows.
class Handler {
  public:
    // One entry per request, in order of arrival; drainsAtAnswer stays 0 until the answer is
    // given.
    struct Event {
        bool write;
        uint32_t length;
        uint32_t drainsAtReceipt;  // J1 drains (SYNC CACHEs) done when it arrived
        uint32_t drainsAtAnswer;
    };

    explicit Handler(HRManager* hrm) : mHrm(hrm) {}

    void start() {
        // Set before the task exists: a loop that found it false with nothing queued would end at
        // once.
        mRunning = true;
        kovtest::spawnTask("tTestHandler", [this] { loop(); });
    }
    // Clears the flag and waits for the loop to finish its work, since the task uses this object's
    // members until then. mDone is not reset, so an instance serves one start and one stop.
    void stop() {
        mRunning = false;
        EXPECT_TRUE(kovtest::eventually([&] { return mDone.load(); }));
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(mLock);
        return mEvents;
    }
    // Call it only while no request is held: a held one keeps an index into mEvents, which would
    // point past the end of the emptied log.
    void clearEvents() {
        std::lock_guard<std::mutex> g(mLock);
        mEvents.clear();
        mReadOverlaps = 0;
        mMostWritesHeld = 0;
    }

    std::atomic<int> mReadOverlaps{0};  // a read arrived while another was unanswered
    std::atomic<size_t> mMostWritesHeld{0};

  private:
    // The event is kept as an index because mEvents may move its elements when it grows.
    struct Held {
        ClientRequest* request;
        uint32_t since;
        size_t event;
    };

    void loop() {
        std::vector<Held> reads, writes;
        // Once stopped, the loop still runs until the queue is empty and nothing is held, so a
        // request already queued gets its answer.
        while (mRunning || !reads.empty() || !writes.empty() || msgQNumMsgs(mHrm->downQueue()) > 0) {
            HostRequest* r = nullptr;  // what 'down' carries
            // The wait is one tick at most, so held requests come due even when nothing new
            // arrives.
            if (msgQReceive(mHrm->downQueue(), reinterpret_cast<char*>(&r), sizeof r, 1) == int(sizeof r)) {
                take(r, reads, writes);
            }
            uint32_t const now = tickGet();
            // The unsigned difference stays right when the tick count wraps.
            answer(reads, [&](Held const& h) { return now - h.since >= 2; });
            // Decided once for the whole list, by its size or the age of its oldest write, before
            // answer() begins erasing. Writes taken at ticks 10, 11 and 12 are thus all answered
            // at tick 13, though the last has waited only one tick.
            bool const batch = writes.size() >= 8 || (!writes.empty() && now - writes.front().since >= 3);
            answer(writes, [&](Held const&) { return batch; });
        }
        mDone = true;
    }

    void take(ClientRequest* r, std::vector<Held>& reads, std::vector<Held>& writes) {
        std::lock_guard<std::mutex> g(mLock);
        mEvents.push_back(Event{r->isWrite(), r->mLength, j1FlushPerfAccumulator.mSamples, 0});
        Held const held{r, tickGet(), mEvents.size() - 1};
        if (r->isWrite()) {
            // Stored before the write joins the held list, so a read filled later finds the data
            // even while this write is unanswered.
            keep(*r);
            writes.push_back(held);
            mMostWritesHeld = std::max(mMostWritesHeld.load(), writes.size());
        } else {
            // Tested before the push, so a read does not count itself: the first of two
            // overlapping reads adds 0, the second 1.
            mReadOverlaps += !reads.empty();
            reads.push_back(held);
        }
    }

    // A write's data goes into the store at once: a later read sees it whatever the answers' order.
    void keep(ClientRequest& r) {
        DataWindow window(*r.mDataStore, 0, r.mLength * 512);
        std::vector<uint8_t> bytes(r.mLength * 512);
        DataBuffer flat{uint32_t(bytes.size()), bytes.data()};
        EXPECT_EQ(window.Read(flat), StatusCode::Success);
        for (uint32_t block = 0; block < r.mLength; ++block) {
            std::memcpy(mBlocks[key(r.mLun, r.mLba + block)].data(), bytes.data() + block * 512, 512);
        }
        // The bytes are copied by now, so the request gives up its reference and no longer names
        // the store.
        r.mDataStore->DecRef();
        r.mDataStore = nullptr;
    }
    // The LUN takes the top 8 bits and the LBA the 56 below: LUN 1, LBA 8 gives
    // 0x0100000000000008. A larger LBA would run into the LUN's bits.
    static uint64_t key(uint32_t lun, uint64_t lba) { return uint64_t(lun) << 56 | lba; }

    // Answers the held requests that due() accepts, in arrival order, and leaves the others in
    // place. erase() returns the next entry, so the iterator advances only when one is kept.
    template <class Due>
    void answer(std::vector<Held>& held, Due due) {
        for (auto it = held.begin(); it != held.end();) {
            if (!due(*it)) {
                ++it;
                continue;
            }
            ClientRequest& r = *it->request;
            if (r.isRead()) {
                fill(r);
            }
            {
                // Stamped before putResponse: a flush waiting for this answer may be counted as
                // soon as it is given, and the event would then show one drain too many.
                std::lock_guard<std::mutex> g(mLock);
                mEvents[it->event].drainsAtAnswer = j1FlushPerfAccumulator.mSamples;
            }
            r.mStatus = StatusCode::Success;
            mHrm->putResponse(r);
            it = held.erase(it);
        }
    }

    // Lays the pattern over the whole window, reads it back, replaces the blocks that were
    // written, and writes the result. After a write of LBAs 8 to 15, a read of 0 to 15 returns
    // pattern in its first half and the stored bytes in its second. A read of no blocks leaves the
    // window untouched.
    void fill(ClientRequest& r) {
        if (r.mLength == 0) {
            return;
        }
        fillWithPattern(r);
        std::vector<uint8_t> bytes(r.mLength * 512);
        DataBuffer flat{uint32_t(bytes.size()), bytes.data()};
        EXPECT_EQ(r.mDataWindow.Read(flat), StatusCode::Success);
        for (uint32_t block = 0; block < r.mLength; ++block) {
            auto it = mBlocks.find(key(r.mLun, r.mLba + block));
            if (it != mBlocks.end()) {
                std::memcpy(bytes.data() + block * 512, it->second.data(), 512);
            }
        }
        EXPECT_EQ(r.mDataWindow.Write(flat), StatusCode::Success);
    }

    HRManager* const mHrm;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mDone{false};
    std::mutex mLock;
    std::vector<Event> mEvents;
    std::map<uint64_t, std::array<uint8_t, 512>> mBlocks;  // the handler task's own
};

class NbdEndToEnd : public HostPathTest {
  protected:
    void SetUp() override {
        HostPathTest::SetUp();
        timeScaleSet(60);  // the media bounce of the load
        ASSERT_EQ(transport->transportEnable(true), StatusCode::Success);
        loadPack();
        // Back to normal before the handler starts, so that its holding times are not run at the
        // load's scale.
        timeScaleSet(1);
        // Cases begin with one-at-a-time mode off; the pipelining case turns it on for itself.
        clearOneAtATime();
        mHandler.start();
        ASSERT_EQ(nbdServerStart(mBox.c_str(), nullptr), OK);
        mUri = "nbd+unix:///%s?socket=" + mBox + "/nbd.sock";
    }
    // The server goes first so that clients bring no new commands, then the handler works off what
    // is left, and only then is the host path taken down.
    void TearDown() override {
        nbdServerStop();
        mHandler.stop();
        HostPathTest::TearDown();
    }

    // Puts the export name where mUri holds "%s". An empty name leaves the path empty, which is
    // the form used for listing.
    std::string uri(std::string const& name) const {
        std::string u = mUri;
        return u.replace(u.find("%s"), 2, name);
    }
    // Runs a command line; its exit status, its output in *output.
    int shell(std::string const& line, std::string* output = nullptr) {
        std::string const file = mBox + "/../shell.out";
        int const status = std::system((line + " > " + file + " 2>&1").c_str());
        if (output != nullptr) {
            *output = kovtest::readText(file);
        }
        // A shell that did not exit normally gives -1, so it cannot pass for a success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static uint64_t commandsSent() {
        TransportCounters const c = transportCounters();
        return c.commands[0] + c.commands[1];
    }

    Handler mHandler{HRManager::GetInstance()};
    std::string mUri;
};

TEST_F(NbdEndToEnd, NbdinfoListsTheLunsTheProcessPresents) {
    if (!installed("/usr/bin/nbdinfo")) {
        GTEST_SKIP() << "nbdinfo (libnbd-bin) is not installed: scripts/test.sh installs it";
    }
    std::string listed;
    ASSERT_EQ(shell("/usr/bin/nbdinfo --list --json '" + uri("") + "'", &listed), 0) << listed;
    EXPECT_NE(listed.find("\"export-name\": \"lun0\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"export-size\": 2199023185920"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"block_size_minimum\": 512"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"block_size_preferred\": 4096"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"block_size_maximum\": 33554432"), std::string::npos) << listed;
    // Checked before the LUN is created, so that its appearance in the second listing is due to
    // createLun.
    EXPECT_EQ(listed.find("lun1"), std::string::npos);

    auto const [result, created] = kovtest::runCommand("createLun");
    EXPECT_EQ(created, "Attempting to create LUN 1\nLUN creation returned StatusCode::Success\n");
    ASSERT_EQ(shell("/usr/bin/nbdinfo --list --json '" + uri("") + "'", &listed), 0) << listed;
    EXPECT_NE(listed.find("\"export-name\": \"lun1\""), std::string::npos) << listed;
    std::string unknown;
    EXPECT_NE(shell("/usr/bin/nbdinfo '" + uri("lun2") + "'", &unknown), 0) << unknown;
}

TEST_F(NbdEndToEnd, NbdcopyOf8MiBToLun0AndBackIsEqual) {
    if (!installed("/usr/bin/nbdcopy")) {
        GTEST_SKIP() << "nbdcopy (libnbd-bin) is not installed: scripts/test.sh installs it";
    }
    // setMaxLba takes the last address, not a count: 8 MiB is 16,384 blocks, so 16,383. Without it
    // nbdcopy would read back an export of about 2 TB.
    ASSERT_EQ(transport->setMaxLba(0, (8 << 20) / 512 - 1), StatusCode::Success);  // a LUN of 8 MiB
    std::string const in = mBox + "/../in.img";
    std::string const out = mBox + "/../out.img";
    {
        std::vector<char> bytes(8 << 20);
        std::mt19937 random(39);
        for (char& b : bytes) {
            b = char(random());
        }
        std::fill(bytes.begin() + (1 << 20), bytes.begin() + (2 << 20),
                  0);  // zeroes nbdcopy may send as such
        std::ofstream(in, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    std::string said;
    ASSERT_EQ(shell("/usr/bin/nbdcopy --flush " + in + " '" + uri("lun0") + "'", &said), 0) << said;
    ASSERT_EQ(shell("/usr/bin/nbdcopy '" + uri("lun0") + "' " + out, &said), 0) << said;
    EXPECT_EQ(kovtest::readText(in), kovtest::readText(out));
}

// A raw client: a 1 MiB read arrives as two commands of 1,024 blocks; what the process could not
// serve is refused before it gets there, and the connection goes on.
TEST_F(NbdEndToEnd, ARawClientsRequestsAreCutOrRefusedBeforeTheProcess) {
    NbdClient client;
    NbdClient::Export shown;
    ASSERT_TRUE(client.open(mBox, "lun0", &shown));
    EXPECT_EQ(shown.size, kLunBytes);
    std::vector<uint8_t> data;
    EXPECT_EQ(client.call(nbd::kCmdRead, 1 << 20, 1 << 20, &data), 0u);
    // Byte offset 1 MiB is LBA 2,048, and 1 MiB is 2,048 blocks, which the driver must cut into
    // the two events below.
    EXPECT_EQ(data, pattern(0, 2048, 2048));
    std::vector<Handler::Event> const events = mHandler.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].length, 1024u);
    EXPECT_EQ(events[1].length, 1024u);

    // Taken after the read above, so that an unchanged count shows the three refusals sent no
    // command.
    uint64_t const sent = commandsSent();
    std::vector<uint8_t> huge(33u << 20, 0x5A);
    EXPECT_EQ(client.call(nbd::kCmdWrite, 0, uint32_t(huge.size()), &huge), nbd::kEoverflow)
        << "above 32 MiB";
    // Starts at the last block and asks for two, so only its second half lies outside.
    EXPECT_EQ(client.call(nbd::kCmdRead, kLunBytes - 512, 1024, &data), nbd::kEinval) << "512 past the end";
    EXPECT_EQ(client.call(nbd::kCmdRead, 100, 1024, &data), nbd::kEinval) << "at byte 100";
    EXPECT_EQ(commandsSent(), sent) << "nothing reached the process";
    std::vector<uint8_t> written(8192, 0x77);
    // The last 16 blocks of the LUN, LBAs 4,294,967,144 to 4,294,967,159. Success on the same
    // connection also shows that the server took the refused write's 33 MiB off the stream.
    EXPECT_EQ(client.call(nbd::kCmdWrite, kLunBytes - 8192, 8192, &written), 0u) << "the connection goes on";
    EXPECT_EQ(client.call(nbd::kCmdRead, kLunBytes - 8192, 8192, &data), 0u);
    EXPECT_EQ(data, written);
    NbdClient other;
    EXPECT_FALSE(other.open(mBox, "lun2"));
}

// Pipelined requests with writes answered only when served (one-at-a-time mode): never two reads
// in flight, writes together; a FLUSH reaches the process after the earlier writes' answers, and
// no write follows it before its answer.
TEST_F(NbdEndToEnd, ReadsGoOneAtATimeWritesTogetherAndAFlushAfterTheWritesBeforeIt) {
    TopEnd::GetInstance()->setOneAtATime();
    mHandler.clearEvents();
    NbdClient client;
    ASSERT_TRUE(client.open(mBox, "lun0"));
    std::vector<uint8_t> const block(4096, 0x42);
    uint64_t handle = 1;
    std::set<uint64_t> reads;
    // The count may already be above zero, so later checks are relative to it.
    uint32_t const drains = j1FlushPerfAccumulator.mSamples;
    auto writes = [&](int n, uint64_t at) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(client.request(nbd::kCmdWrite, 0, handle++, at + i * 4096, 4096, &block));
            if (i % 4 == 3) {
                // Noted before the request uses up the handle; the reply loop needs it to know
                // which replies carry data.
                reads.insert(handle);
                ASSERT_TRUE(client.request(nbd::kCmdRead, 0, handle++, at + i * 65536, 65536));
            }
        }
    };
    // Everything is sent before the first reply is read, which is what lets requests overlap. Each
    // call sends 16 writes and 4 reads, so handles 1 to 20 precede the flush, 21 is the flush and
    // 22 to 41 follow it.
    writes(16, 0);
    ASSERT_TRUE(client.request(nbd::kCmdFlush, 0, handle++, 0, 0));
    writes(16, 1 << 20);
    for (uint64_t expected = 1; expected < handle; ++expected) {
        uint32_t error = 1;
        uint64_t which = 0;
        std::vector<uint8_t> data;
        bool const read = reads.count(expected) != 0;
        ASSERT_TRUE(client.reply(&error, &which, read ? &data : nullptr, read ? 65536 : 0)) << expected;
        // The handler answers reads and writes at different times, yet the replies must come back
        // in the order sent.
        EXPECT_EQ(which, expected) << "in request order";
        EXPECT_EQ(error, 0u) << which;
    }
    std::vector<Handler::Event> const events = mHandler.events();
    EXPECT_EQ(mHandler.mReadOverlaps, 0);
    // Four writes precede the first read, which gives the lower bound. The flush keeps the two
    // groups of 16 apart, which gives the upper one.
    EXPECT_GE(mHandler.mMostWritesHeld.load(), 4u) << "writes are in flight together";
    EXPECT_LE(mHandler.mMostWritesHeld.load(), 16u);
    int writesSeen = 0;
    for (Handler::Event const& e : events) {
        if (!e.write) {
            continue;
        }
        // Events are in arrival order, so the first 16 writes are those sent before the flush.
        // They must arrive and be answered at the old drain count, and the other 16 must arrive at
        // one more.
        bool const beforeFlush = writesSeen++ < 16;
        EXPECT_EQ(e.drainsAtReceipt, beforeFlush ? drains : drains + 1) << "write " << writesSeen;
        if (beforeFlush) {
            EXPECT_EQ(e.drainsAtAnswer, drains) << "answered before the flush: write " << writesSeen;
        }
    }
    EXPECT_EQ(writesSeen, 32);
    EXPECT_EQ(j1FlushPerfAccumulator.mSamples, drains + 1);
}

// Bounded random bytes in the handshake and after it: the server answers or lets the client go,
// and the array serves the next client.
TEST_F(NbdEndToEnd, RandomBytesAtTheSocketLeaveTheArrayServing) {
    // A fixed seed, so that a failing round comes again on the next run.
    std::mt19937 random(39);
    auto junk = [&](size_t most) {
        std::vector<uint8_t> bytes(1 + random() % most);
        for (uint8_t& b : bytes) {
            b = uint8_t(random());
        }
        return bytes;
    };
    for (int round = 0; round < 150; ++round) {
        NbdClient client;
        ASSERT_TRUE(client.connectUnix(mBox));
        // The handshake runs in odd rounds as a side effect of this condition. Rounds 0 and 2 send
        // junk in place of the handshake, round 3 right after it, and round 1 goes on to open the
        // export and sends a broken request first.
        bool const negotiated = round % 2 == 1 && client.handshake() && round % 4 == 1;
        if (negotiated) {
            uint32_t final = 0;
            ASSERT_TRUE(client.info(nbd::kOptGo, "lun0", nullptr, &final));
            std::vector<uint8_t> header = {0x25, 0x60, 0x95, 0x13};  // a request's magic, then anything
            std::vector<uint8_t> const rest = junk(64);
            header.insert(header.end(), rest.begin(), rest.end());
            client.sendRaw(header.data(), header.size());
        }
        std::vector<uint8_t> const bytes = junk(4096);
        // The result is ignored because the server may already have dropped the connection.
        client.sendRaw(bytes.data(), bytes.size());
        client.close();
    }
    NbdClient client;
    ASSERT_TRUE(kovtest::eventually([&] { return client.open(mBox, "lun0"); }));
    std::vector<uint8_t> data;
    EXPECT_EQ(client.call(nbd::kCmdRead, 0, 4096, &data), 0u);
    // A command submitted straight to the driver, past the NBD server, shows that the receivers
    // still answer too.
    uint32_t const id = transportSubmit(read(TransportPath::Normal, 8, 8));
    EXPECT_EQ(await(id).response.status, 0) << "the process answers";
}

}  // namespace
