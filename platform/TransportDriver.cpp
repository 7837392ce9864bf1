#include "platform/TransportDriver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/ControlSocket.h"
#include "platform/Kernel.h"
#include "platform/MessageQueues.h"
#include "platform/NbdServer.h"
#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"
#include "platform/Syscalls.h"
#include "platform/TaskInternal.h"
#include "platform/Tasks.h"
#include "platform/WritePartition.h"

namespace platform {
namespace {

constexpr int kQueueMessages = 8;
constexpr size_t kQueueMessageBytes = 0x40000;
constexpr size_t kMaxCopyBytes = 4 << 20;  // read data one answer may describe
constexpr int kResponseWaitTicks = 60;
constexpr size_t kSpareBuffers = 4;
constexpr size_t kSpareNodes = 64;

// What kind of command a block is, as the process's receivers tell them apart.
enum class Kind { LinkNotice, Abort, SyncCache, Write, Read, Management, Unknown };

Kind kindOf(TransportPath path, uint32_t flags) {
    if (path == TransportPath::Fast) {
        return tdIsAbortNotice(flags) ? Kind::Abort : (flags & kTdWrite) != 0 ? Kind::Write : Kind::Read;
    }
    if (tdIsLinkNotice(flags)) {
        return Kind::LinkNotice;
    }
    if ((flags & kTdSyncCache) != 0) {
        return Kind::SyncCache;
    }
    if (tdIsAbortNotice(flags)) {
        return Kind::Abort;
    }
    if ((flags & kTdWrite) != 0) {
        return Kind::Write;
    }
    if ((flags & kTdRead) != 0) {
        return Kind::Read;
    }
    return (flags & kTdManagement) != 0 ? Kind::Management : Kind::Unknown;
}

// Whether the process ends its last read when it receives this command.
bool endsLastRead(TransportPath path, Kind kind) {
    if (path == TransportPath::Fast) {
        return kind == Kind::Read || kind == Kind::Abort;
    }
    return kind != Kind::LinkNotice && kind != Kind::SyncCache;
}

struct Pending {
    TransportPath path = TransportPath::Normal;
    Kind kind = Kind::Unknown;
    bool isRead = false;         // its successful answer carries data
    bool dataReturning = false;  // a read or a management command: it holds the read gate
    bool done = false;
    TransportAnswer answer;
    // Set from the submission (transportSubmitRead) or while its awaiter waits (transportAwaitRead):
    // the collector hands the data to the sink while the process still holds it, before the gate
    // opens.
    TransportReadSink sink = nullptr;
    void* sinkContext = nullptr;
    bool sinking = false;                      // the sink reads the process's buffers now: no abort may go
    TransportReadAnswered answered = nullptr;  // told once it is done (transportSubmitRead)
    void* answeredContext = nullptr;
};

// A fast-path read that waits for the gate alone, its block built and its command registered:
// whoever opens the gate sends it there and then, so that the process's next read does not wait
// for its submitter to wake.
struct ParkedRead {
    TD_COMMAND_BLOCK block{};
    bool sent = false;
};

struct Driver {
    PlainMutex lock;
    std::condition_variable changed;
    TransportDriverState state GUARDED_BY(lock);
    TransportCounters counters GUARDED_BY(lock);
    std::map<uint32_t, Pending> pending GUARDED_BY(lock);
    std::vector<TransportPiece> fastPieces
        GUARDED_BY(lock);  // the fast collector's list of each read answer, reused
    // Map nodes of commands taken by their awaiters, for the next commands: none is allocated for
    // a command while the traffic stays as deep as it was.
    std::vector<std::map<uint32_t, Pending>::node_type> spareNodes GUARDED_BY(lock);
    std::vector<std::vector<uint8_t>> spareData
        GUARDED_BY(lock);  // read answers' buffers given back, for reuse
    uint32_t nextTransId GUARDED_BY(lock) = 1;
    bool readOutstanding GUARDED_BY(lock) = false;  // a data-returning command holds the read gate
    uint32_t readTransId GUARDED_BY(lock) = 0;
    TransportPath readPath GUARDED_BY(lock) = TransportPath::Normal;
    bool abortSending GUARDED_BY(lock) = false;     // the gate stays shut until an abort has gone
    ParkedRead* parked GUARDED_BY(lock) = nullptr;  // at most one, its submitter waiting
    uint32_t writesInFlight GUARDED_BY(lock) = 0;   // writes sent (or about to be) and not answered
    uint32_t syncsPending GUARDED_BY(lock) =
        0;  // SYNC CACHEs waiting for the writes before them, or unanswered
    uint32_t awaitingReady GUARDED_BY(lock) = 0;  // the normal path's answer whose ready message is due
    bool linkAnnounced GUARDED_BY(lock) =
        false;  // the host link as the process last heard it from the driver
    bool hostHeld GUARDED_BY(lock) =
        false;  // told the link went down: the host's commands wait for its return
    bool fastReceiverSeen GUARDED_BY(lock) = false;
    std::atomic<bool> collecting{false};  // set under `lock`; looked at first without it
    std::atomic<bool> stopping{false};
    std::atomic<int> submitting{0};  // submitters between their admission and their answer
    std::thread normalCollector;
    std::thread fastCollector;

    PlainMutex linkLock;        // one link notice decided and sent at a time (before `lock`)
    PlainMutex normalSendLock;  // a command block goes with its CDB and payload
    PlainMutex ringSendLock;    // the request ring's producer
    PlainMutex drainLock;       // the response ring's consumer: the collector, or a giver of its doorbell
    MSG_Q_ID toProcess = nullptr;
    MSG_Q_ID fromProcess = nullptr;
    UsbCmdRespRegion* cmdResp = nullptr;
    UsbSgList* sgList = nullptr;
    SEM_ID commandSem = nullptr;
    SEM_ID responseSem = nullptr;
};

Driver& driver() {
    static auto* d = new Driver;
    return *d;
}

// ---- System calls ----

void countCall(int number) {
    Driver& d = driver();
    PlainMutexHold g(d.lock);
    ++d.state.calls[(number - sysno::kSetLunCount) & 0x1F];
}

int refuse(int error) {
    errno = error;
    return -1;
}

int sysSetLunCount(const SyscallArgs& a) {
    countCall(sysno::kSetLunCount);
    if (a.a[0].value >= kTransportLuns) {
        return refuse(EINVAL);
    }
    Driver& d = driver();
    PlainMutexHold g(d.lock);
    d.state.maxLun = uint32_t(a.a[0].value);
    d.state.lunCountSet = true;
    return 0;
}

bool sendNotice(uint32_t flags, uint8_t kind);

// Under the driver's lock: whether the host sees the link now. The cable must be in and the
// transport allowed; a link comes up only on an enabled (or forced-on) transport, and the process's
// own disabling does not take down a link it was told is up: it knows, and a link-down would start
// a standby in the middle of what it disabled the transport for (a media change, a LUN resize).
bool hostSeesLink(const Driver& d) REQUIRES(d.lock) {
    bool const enabled = d.state.forced == -1 ? d.state.transportEnabled : d.state.forced == 0;
    return d.state.allowed && (enabled || d.linkAnnounced) && kernelStateGet("link", "up") == "up";
}

// Tells the process when the link as the host sees it differs from what it last heard: a link-up
// or link-down notice on the normal path, as the driver of a real port does when the cable comes or
// goes, when the transport is allowed or not, and when the process enables the transport with the
// cable in (at every start, with nothing for kovbox to change).
void announceLink() {
    Driver& d = driver();
    PlainMutexHold one(d.linkLock);
    bool up;
    {
        PlainMutexHold g(d.lock);
        up = hostSeesLink(d);
        if (up == d.linkAnnounced) {
            return;
        }
        d.linkAnnounced = up;
        // A host without a link sends nothing: what it asks meanwhile waits, and goes only after
        // the notice that the link is back, which nothing the process holds up can then overtake.
        d.hostHeld = d.hostHeld || !up;
    }
    sendNotice(up ? kTdLinkUpNotice : kTdLinkDownNotice, 0);
    if (up) {
        PlainMutexHold g(d.lock);
        d.hostHeld = false;
        d.changed.notify_all();
    }
}

int sysTransportState(const SyscallArgs& a) {
    countCall(sysno::kTransportState);
    Driver& d = driver();
    PlainMutexLock g(d.lock);
    switch (a.a[0].value) {
        case 0:
        case 1:
            d.state.transportEnabled = a.a[0].value == 0;
            g.unlock();
            announceLink();
            nbdServerHostGateChanged();
            return 0;
        case 2:
            d.state.serialNumber = uint32_t(a.a[1].value);
            return 0;
        case 3:
        case 4:
            d.state.mediaAccessible = a.a[0].value == 3;
            g.unlock();
            nbdServerHostGateChanged();
            return 0;
        default:
            return refuse(EINVAL);
    }
}

int sysWriteBufferRelease(const SyscallArgs& a) {
    countCall(sysno::kWriteBufferRelease);
    bool const freed = a.a[0].value <= UINT32_MAX && FreeBufferAndWake(a.a[0].value, a.a[1].value);
    Driver& d = driver();
    PlainMutexHold g(d.lock);
    ++(freed ? d.state.buffersReturned : d.state.bufferReturnErrors);
    return freed ? 0 : refuse(EINVAL);
}

int sysTransportDump(const SyscallArgs&) {
    countCall(sysno::kTransportDump);
    return 0;
}

int sysTransportCommand(const SyscallArgs& a) {
    countCall(sysno::kTransportCommand);
    Driver& d = driver();
    {
        PlainMutexHold g(d.lock);
        switch (a.a[0].value) {
            case 0:
            case 1:
                d.state.forced = int(a.a[0].value);
                break;
            case 2:
            case 3:
                d.state.allowed = a.a[0].value == 2;
                break;
            default:
                return refuse(EINVAL);
        }
    }
    announceLink();
    nbdServerHostGateChanged();
    return 0;
}

// control.sock's "link up|down" (kovbox link): the host's cable. The state file keeps it; the
// process hears what changes for the host as a link notice.
bool linkCommand(ControlRequest& r) {
    if (r.words.size() != 2 || (r.words[1] != "up" && r.words[1] != "down")) {
        r.reply = "usage: link up|down";
        return false;
    }
    if (kernelStateSet("link", r.words[1]) != OK) {
        r.reply = "cannot write the state file";
        return false;
    }
    if (r.words[1] == "up") {
        // A cable plugged in is a new attachment: it ends a disconnect the process made itself
        // (the host's standby request), which nothing else would end.
        Driver& d = driver();
        PlainMutexHold g(d.lock);
        d.state.allowed = true;
    }
    announceLink();
    nbdServerHostGateChanged();
    return true;
}

int sysSetLunSize(const SyscallArgs& a) {
    countCall(sysno::kSetLunSize);
    if (a.a[0].value >= kTransportLuns) {
        return refuse(EINVAL);
    }
    Driver& d = driver();
    PlainMutexHold g(d.lock);
    d.state.maxLba[a.a[0].value] = uint64_t(uint32_t(a.a[1].value)) << 32 | uint32_t(a.a[2].value);
    return 0;
}

// ---- Sending ----

bool sendOnNormalPath(Driver& d, const TD_COMMAND_BLOCK& block, const std::vector<uint8_t>* cdb,
                      const std::vector<uint8_t>* payload) {
    PlainMutexHold g(d.normalSendLock);
    auto send = [&](const void* bytes, size_t size) {
        return msgQSend(d.toProcess, static_cast<const char*>(bytes), size, WAIT_FOREVER, MSG_PRI_NORMAL) ==
               OK;
    };
    return send(&block, sizeof block) && (cdb == nullptr || send(cdb->data(), cdb->size())) &&
           (payload == nullptr || send(payload->data(), payload->size()));
}

// Into the request ring only when that goes at once: the ring free to fill and not full.
bool sendOnFastPathNow(Driver& d, const TD_COMMAND_BLOCK& block) {
    std::unique_lock<PlainMutex> ring(d.ringSendLock, std::try_to_lock);
    TD_COMMAND_BLOCK* slot = nullptr;
    if (!ring.owns_lock() || d.stopping ||
        UsbQueueGetNextRequestInsertPoint(&d.cmdResp->request, slot) == 0) {
        return false;
    }
    *slot = block;
    UsbQueueFinishRequestInsert(&d.cmdResp->request);
    semGive(d.commandSem);
    return true;
}

bool sendOnFastPath(Driver& d, const TD_COMMAND_BLOCK& block) {
    PlainMutexHold g(d.ringSendLock);
    TD_COMMAND_BLOCK* slot = nullptr;
    while (UsbQueueGetNextRequestInsertPoint(&d.cmdResp->request, slot) == 0) {
        if (d.stopping) {
            return false;
        }
        taskDelay(1);
    }
    *slot = block;
    UsbQueueFinishRequestInsert(&d.cmdResp->request);
    semGive(d.commandSem);
    return true;
}

bool sendBlock(Driver& d, TransportPath path, const TD_COMMAND_BLOCK& block) {
    return path == TransportPath::Fast ? sendOnFastPath(d, block)
                                       : sendOnNormalPath(d, block, nullptr, nullptr);
}

void countCommand(Driver& d, TransportPath path, Kind kind) {
    PlainMutexHold g(d.lock);
    int const p = int(path);
    ++d.counters.commands[p];
    d.counters.reads[p] += kind == Kind::Read;
    d.counters.writes[p] += kind == Kind::Write;
    d.counters.management += kind == Kind::Management;
    d.counters.syncCache += kind == Kind::SyncCache;
    d.counters.notices += kind == Kind::LinkNotice || kind == Kind::Abort;
}

bool sendNotice(uint32_t flags, uint8_t kind) {
    Driver& d = driver();
    TD_COMMAND_BLOCK block{};
    block.flags = flags;
    block.lun = kind;
    if (!sendOnNormalPath(d, block, nullptr, nullptr)) {
        return false;
    }
    countCommand(d, TransportPath::Normal, Kind::LinkNotice);
    return true;
}

// ---- Answers ----

// The gate is open: the parked read goes now, unless the ring is full or busy (its submitter
// then sends it as it wakes). Under the driver's lock; the ring's lock is only tried.
void sendParked(Driver& d) REQUIRES(d.lock) {
    ParkedRead* const parked = d.parked;
    if (parked == nullptr || d.readOutstanding || d.abortSending || d.hostHeld || d.stopping) {
        return;
    }
    if (!sendOnFastPathNow(d, parked->block)) {
        return;
    }
    d.readOutstanding = true;
    d.readTransId = parked->block.transId;
    d.readPath = TransportPath::Fast;
    parked->sent = true;
    d.parked = nullptr;
}

// Under the driver's lock.
void complete(Driver& d, std::map<uint32_t, Pending>::iterator it) REQUIRES(d.lock) {
    if (it->second.done) {
        return;
    }
    it->second.done = true;
    d.writesInFlight -= it->second.kind == Kind::Write;
    d.syncsPending -= it->second.kind == Kind::SyncCache;
    if (d.readOutstanding && d.readTransId == it->first) {
        d.readOutstanding = false;
        sendParked(d);
    }
    if (it->second.answered != nullptr) {
        it->second.answered(it->second.answeredContext);
    }
    d.changed.notify_all();
}

// The pieces the scatter-gather list describes, each entry read once and checked; false (counted)
// when an entry lies outside the shared memory or the whole is too large. Under the driver's lock.
bool listedPieces(Driver& d, TransportAnswer& answer, std::vector<TransportPiece>* pieces) REQUIRES(d.lock) {
    uint32_t const count = usbSgListCount(d.sgList);
    answer.sgEntries = count;
    pieces->clear();
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        UsbSgEntry const entry = usbSgListEntry(d.sgList, i);
        if (entry.length > kMaxCopyBytes - total || !sharedDataContains(entry.address, entry.length)) {
            ++d.counters.protocolErrors;
            return false;
        }
        total += entry.length;
        pieces->push_back(
            TransportPiece{reinterpret_cast<const uint8_t*>(uintptr_t(entry.address)), entry.length});
    }
    return true;
}

// Copies the pieces into the answer: one allocation (a buffer given back when one is spare, no
// growing, no zero fill) and one copy a piece. Under the driver's lock.
void copyPieces(Driver& d, TransportAnswer& answer, const std::vector<TransportPiece>& pieces)
    REQUIRES(d.lock) {
    size_t total = 0;
    for (const TransportPiece& piece : pieces) {
        total += piece.length;
    }
    answer.data.clear();
    if (answer.data.capacity() < total && !d.spareData.empty()) {
        answer.data.swap(d.spareData.back());
        d.spareData.pop_back();
        answer.data.clear();
    }
    answer.data.reserve(total);
    for (const TransportPiece& piece : pieces) {
        answer.data.insert(answer.data.end(), piece.data, piece.data + piece.length);
    }
    d.counters.bytesCopied += total;
}

// Copies what the scatter-gather list describes into the answer. Under the driver's lock.
void copyReadData(Driver& d, TransportAnswer& answer) REQUIRES(d.lock) {
    std::vector<TransportPiece> pieces;
    answer.data.clear();
    if (listedPieces(d, answer, &pieces)) {
        copyPieces(d, answer, pieces);
    }
}

// The command an answer belongs to, the answer recorded in it; end() for a stray (counted), an
// answer of no command in flight. Under the driver's lock.
std::map<uint32_t, Pending>::iterator recordAnswer(Driver& d, const tdCmdResp& response, TransportPath path)
    REQUIRES(d.lock) {
    ++d.counters.answers[int(path)];
    auto it = d.pending.find(response.transId);
    if (it == d.pending.end() || it->second.done) {
        ++d.counters.strays;
        return d.pending.end();
    }
    TransportAnswer& answer = it->second.answer;
    answer.outcome = TransportAnswer::Answered;
    answer.answeredOn = path;
    answer.response = response;
    return it;
}

void onNormalAnswer(Driver& d, const tdCmdResp& response) {
    PlainMutexHold g(d.lock);
    if (d.awaitingReady != 0) {
        ++d.counters.protocolErrors;
        auto late = d.pending.find(d.awaitingReady);
        d.awaitingReady = 0;
        if (late != d.pending.end()) {
            complete(d, late);
        }
    }
    auto it = recordAnswer(d, response, TransportPath::Normal);
    if (it == d.pending.end()) {
        return;
    }
    bool const carriesData = it->second.isRead || (it->second.dataReturning && response.dataPhase == 1);
    if (response.status == 0 && carriesData) {
        d.awaitingReady = it->first;
        return;
    }
    complete(d, it);
}

void onReadyMessage(Driver& d, uint32_t value) {
    PlainMutexHold g(d.lock);
    auto it = d.pending.find(d.awaitingReady);
    d.awaitingReady = 0;
    if (value != kTdSgListReady || it == d.pending.end()) {
        ++d.counters.protocolErrors;
        return;
    }
    ++d.counters.readyMessages;
    copyReadData(d, it->second.answer);
    complete(d, it);
}

void normalCollectorLoop() {
    taskAdoptAs("tTdFromRtp", 100);
    Driver& d = driver();
    for (;;) {
        char message[64];
        int const n = msgQReceive(d.fromProcess, message, sizeof message, WAIT_FOREVER);
        if (d.stopping) {
            return;
        }
        if (n == int(sizeof(tdCmdResp))) {
            tdCmdResp response;
            std::memcpy(&response, message, sizeof response);
            onNormalAnswer(d, response);
        } else if (n == int(sizeof(uint32_t))) {
            uint32_t value;
            std::memcpy(&value, message, sizeof value);
            onReadyMessage(d, value);
        } else if (n == ERROR && (errno == S_objLib_OBJ_DELETED || errno == S_objLib_OBJ_ID_ERROR)) {
            return;
        } else {
            PlainMutexHold g(d.lock);
            ++d.counters.protocolErrors;
        }
    }
}

// A successful read's data while it is still the process's last read: given to the awaiter's
// sink, or copied when there is none or the sink does not take it. The gate opens after (complete).
// Under the driver's lock, which is let go while the sink runs.
void takeReadData(Driver& d, std::map<uint32_t, Pending>::iterator it) REQUIRES(d.lock) {
    Pending& p = it->second;
    std::vector<TransportPiece>& pieces = d.fastPieces;
    p.answer.data.clear();
    if (!listedPieces(d, p.answer, &pieces)) {
        return;
    }
    bool taken = false;
    if (p.sink != nullptr) {
        // The collector sends the data itself: the awaiter is woken only once it is gone.
        p.sinking = true;
        TransportReadSink const sink = p.sink;
        void* const context = p.sinkContext;
        d.lock.unlock();
        taken = sink(context, pieces);
        d.lock.lock();
        p.sinking = false;
        d.changed.notify_all();  // an abort, or an awaiter the removal ended, waits for it
    }
    if (taken) {
        for (const TransportPiece& piece : pieces) {
            d.counters.bytesSunk += piece.length;
        }
    } else {
        copyPieces(d, p.answer, pieces);
    }
    p.answer.sunk = taken;
}

void onFastAnswer(Driver& d, const tdCmdResp& response, uint32_t length) {
    PlainMutexLock g(d.lock);
    d.counters.protocolErrors += length != sizeof(tdCmdResp);
    auto it = recordAnswer(d, response, TransportPath::Fast);
    if (it == d.pending.end()) {
        return;
    }
    if (response.status == 0 && it->second.isRead) {
        takeReadData(d, it);
    }
    complete(d, it);
}

// Whether the process's fast-path receiver runs: it has taken a command from the request ring.
// Until then the collector must not take "/responsesem", whose first (full) state the receiver
// takes when it starts. Under the driver's lock.
bool fastReceiverRuns(Driver& d) REQUIRES(d.lock) {
    if (!d.fastReceiverSeen) {
        UsbRequestRing& ring = d.cmdResp->request;
        d.fastReceiverSeen = std::atomic_ref<uint32_t>(ring.inUse).load() != 0 ||
                             std::atomic_ref<uint32_t>(ring.consumer).load() != 0;
    }
    return d.fastReceiverSeen;
}

// Takes every answer in the response ring, in order.
void drainResponses(Driver& d) REQUIRES(d.drainLock) {
    tdCmdResp* slot = nullptr;
    uint32_t length = 0;
    while (UsbQueueGetNextResponse(&d.cmdResp->response, slot, length) != 0) {
        tdCmdResp const response = *slot;
        onFastAnswer(d, response, length);
    }
}

// The collector takes every answer from the ring as the process gives "/responsesem", and sends
// a read's data through its awaiter's sink itself: the host's data leaves with one wake-up after
// the process answers, and the awaiter, woken after, only finishes the reply.
void fastCollectorLoop() {
    taskAdoptAs("tTdResponse", 100);
    Driver& d = driver();
    for (;;) {
        bool runs;
        {
            PlainMutexHold g(d.lock);
            if (d.stopping) {
                return;
            }
            runs = fastReceiverRuns(d);
        }
        {
            PlainMutexHold g(d.drainLock);
            drainResponses(d);
        }
        if (runs) {
            semTake(d.responseSem, kResponseWaitTicks);
        } else {
            taskDelay(1);
        }
    }
}

// "/responsesem"'s doorbell: the process's task that gives it, having just answered, takes the
// answers itself (a read's data leaves on its thread) instead of waking the collector. Left to
// the collector, with the give made, while the collector is taking answers or the driver stops.
bool collectOnGive(void*) {
    Driver& d = driver();
    if (d.stopping.load()) {
        return false;
    }
    if (!d.drainLock.try_lock()) {
        return false;
    }
    drainResponses(d);
    d.drainLock.unlock();
    return true;
}

void ensureCollectors(Driver& d) {
    if (d.collecting.load()) {
        return;  // they run, or ran until the removal: every command after the first comes here
    }
    PlainMutexHold g(d.lock);
    if (d.collecting || d.stopping) {
        return;
    }
    d.collecting = true;
    d.normalCollector = std::thread(normalCollectorLoop);
    d.fastCollector = std::thread(fastCollectorLoop);
    semDoorbellSet(d.responseSem, collectOnGive, nullptr);
}

// ---- Submitting ----

// A write's data as its submitter writes it into the buffer (transportSubmitWrite).
struct WriteFill {
    uint32_t bytes;
    TransportWriteFill fill;
    void* context;
};

// The block of a command, its write data placed in a fresh buffer (copied from the command, or
// written there by `fill`). False when no buffer can hold the data or the fill failed (its buffer
// freed again).
bool buildBlock(const TransportCommand& c, Kind kind, uint32_t transId, const WriteFill* fill,
                TD_COMMAND_BLOCK* block) {
    *block = TD_COMMAND_BLOCK{};
    block->flags = c.flags;
    block->setLba(c.lba);
    block->length = kind == Kind::Management && c.length == 0 ? uint32_t(c.cdb.size()) : c.length;
    block->transId = transId;
    block->lun = c.lun;
    block->setInitiatorId(c.initiator);
    size_t const bytes = fill != nullptr ? fill->bytes : c.data.size();
    block->byteCount = uint32_t(bytes);
    if (kind == Kind::Write && !c.writeBuffer && bytes != 0) {
        uint32_t processAddress = 0;
        uint32_t const buffer = writePartitionLaidOut() ? AllocateBuffer(bytes, &processAddress) : 0;
        if (buffer == 0) {
            return false;
        }
        auto* const into =
            reinterpret_cast<uint8_t*>(uintptr_t(processAddress != 0 ? processAddress : buffer));
        if (fill == nullptr) {
            std::memcpy(into, c.data.data(), bytes);
        } else if (!fill->fill(fill->context, into, bytes)) {
            (void)FreeBufferAndWake(buffer, bytes);  // just allocated: it cannot be refused
            return false;
        }
        block->writeBuffer = buffer;
    }
    block->byteCount = c.byteCount.value_or(block->byteCount);
    block->writeBuffer = c.writeBuffer.value_or(block->writeBuffer);
    return true;
}

// A new transaction id and its command in flight, the gate not taken. Under the driver's lock.
// The callbacks a read gives at its submission (transportSubmitRead).
struct ReadCallbacks {
    TransportReadSink sink = nullptr;
    void* context = nullptr;
    TransportReadAnswered answered = nullptr;
};

uint32_t registerCommand(Driver& d, TransportPath path, Kind kind, const ReadCallbacks& read)
    REQUIRES(d.lock) {
    uint32_t const transId = d.nextTransId++;
    if (d.nextTransId == 0) {
        d.nextTransId = 1;
    }
    bool const isRead = kind == Kind::Read;
    Pending entry;
    entry.path = path;
    entry.kind = kind;
    entry.isRead = isRead;
    entry.dataReturning = isRead || kind == Kind::Management;
    entry.sink = isRead ? read.sink : nullptr;
    entry.sinkContext = isRead ? read.context : nullptr;
    entry.answered = isRead ? read.answered : nullptr;
    entry.answeredContext = isRead ? read.context : nullptr;
    if (d.spareNodes.empty()) {
        d.pending.emplace(transId, std::move(entry));
        return transId;
    }
    auto node = std::move(d.spareNodes.back());
    d.spareNodes.pop_back();
    node.key() = transId;
    node.mapped() = std::move(entry);
    d.pending.insert(std::move(node));
    return transId;
}

// Takes the read gate for the command (waiting as the rules say) and registers it. 0 when the
// driver is stopping, or for a management command while the host is held. The host's commands wait
// while it is held. A SYNC CACHE goes once every write before it is answered, and no write goes
// while one waits or is unanswered: in one-at-a-time mode the process answers a write only when
// its data is on the disks, which a flush waiting ahead of it would hold up. A fast-path read
// (`parkable`, its block built) that waits for the gate alone is parked, so that the gate's opener
// sends it: parkable->sent then says it went.
uint32_t admit(Driver& d, TransportPath path, Kind kind, const ReadCallbacks& read, ParkedRead* parkable,
               bool atOnce = false) {
    PlainMutexLock g(d.lock);
    // A management command's sender waits for an answer, not for a cable: refused while held.
    auto const refused = [&]() REQUIRES(d.lock) {
        return d.stopping || (kind == Kind::Management && d.hostHeld);
    };
    auto const lets = [&]() REQUIRES(d.lock) {
        bool const linkLets = kind == Kind::LinkNotice || !d.hostHeld;
        bool const orderLets = kind == Kind::Write       ? d.syncsPending == 0
                               : kind == Kind::SyncCache ? d.writesInFlight == 0
                                                         : true;
        bool const gateLets = !endsLastRead(path, kind) || (!d.readOutstanding && !d.abortSending);
        return linkLets && orderLets && gateLets;
    };
    if (atOnce && (!lets() || refused())) {
        return 0;
    }
    d.syncsPending += kind == Kind::SyncCache;
    uint32_t transId = 0;  // given at once to a parked read
    while (!(parkable != nullptr && parkable->sent) && !lets() && !refused()) {
        if (parkable != nullptr && transId == 0 && d.parked == nullptr && !d.hostHeld) {
            transId = registerCommand(d, path, kind, read);
            parkable->block.transId = transId;
            d.parked = parkable;
        }
        d.lock.wait(d.changed);
    }
    if (parkable != nullptr && d.parked == parkable) {
        d.parked = nullptr;
    }
    if (parkable != nullptr && parkable->sent) {
        return transId;  // its opener took the gate for it
    }
    if (refused()) {
        d.syncsPending -= kind == Kind::SyncCache;
        if (transId != 0) {
            d.pending.erase(transId);
        }
        return 0;
    }
    if (transId == 0) {
        transId = registerCommand(d, path, kind, read);
    }
    if (kind == Kind::Read || kind == Kind::Management) {
        d.readOutstanding = true;
        d.readTransId = transId;
        d.readPath = path;
    }
    d.writesInFlight += kind == Kind::Write;
    return transId;
}

void withdraw(Driver& d, uint32_t transId) {
    PlainMutexHold g(d.lock);
    auto it = d.pending.find(transId);
    if (it != d.pending.end()) {
        complete(d, it);
        d.pending.erase(it);
    }
}

std::chrono::steady_clock::time_point deadlineAfter(int ticks) {
    double const seconds = double(ticks) / sysClkRateGet() / std::max(1, timeScaleGet());
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(seconds));
}

// Waits until `p` is done or `until` has passed; answers whether it is done.
bool waitDone(Driver& d, const Pending& p, std::chrono::steady_clock::time_point until) REQUIRES(d.lock) {
    while (!p.done) {
        if (d.lock.waitUntil(d.changed, until) == std::cv_status::timeout) {
            return p.done;
        }
    }
    return true;
}

// Waits until no sink reads `p`'s data.
void waitSunk(Driver& d, const Pending& p) REQUIRES(d.lock) {
    while (p.sinking) {
        d.lock.wait(d.changed);
    }
}

}  // namespace
}  // namespace platform

using namespace platform;

void transportDriverAdd() {
    Driver& d = driver();
    {
        PlainMutexHold g(d.lock);
        d.state = TransportDriverState{};
        d.counters = TransportCounters{};
        d.pending.clear();
        d.nextTransId = 1;
        d.readOutstanding = d.abortSending = d.fastReceiverSeen = d.collecting = false;
        d.parked = nullptr;
        d.awaitingReady = 0;
        d.writesInFlight = d.syncsPending = 0;
        d.linkAnnounced = d.hostHeld = false;
        d.stopping = false;
    }
    d.toProcess = msgQOpen("/tdToRtpQ", kQueueMessages, kQueueMessageBytes, MSG_Q_FIFO, OM_CREATE, nullptr);
    d.fromProcess =
        msgQOpen("/tdFromRtpQ", kQueueMessages, kQueueMessageBytes, MSG_Q_FIFO, OM_CREATE, nullptr);
    void* address = nullptr;
    sdOpen("/usbCmdResp", 0, OM_CREATE, kUsbCmdRespBytes, 0, 0, &address);
    d.cmdResp = static_cast<UsbCmdRespRegion*>(address);
    sdOpen("/usbSgList", 0, OM_CREATE, kUsbSgListBytes, 0, 0, &address);
    d.sgList = static_cast<UsbSgList*>(address);
    sdOpen("/allocator", 0, OM_CREATE, kAllocatorRegionBytes, 0, 0, &address);
    d.commandSem = semOpen("/commandsem", SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, OM_CREATE, nullptr);
    d.responseSem = semOpen("/responsesem", SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, OM_CREATE, nullptr);
    CreateSharedPartitionSemaphores();
    syscallRegister(sysno::kSetLunCount, sysSetLunCount);
    syscallRegister(sysno::kTransportState, sysTransportState);
    syscallRegister(sysno::kWriteBufferRelease, sysWriteBufferRelease);
    syscallRegister(sysno::kTransportDump, sysTransportDump);
    syscallRegister(sysno::kTransportCommand, sysTransportCommand);
    syscallRegister(sysno::kSetLunSize, sysSetLunSize);
    controlCommandAdd("link", linkCommand);
    controlCommandAdd("mgmt", transportMgmtCommand);
}

void transportDriverRemove() {
    Driver& d = driver();
    {
        PlainMutexHold g(d.lock);
        d.stopping = true;
        for (auto& [id, p] : d.pending) {
            bool const told = p.done;
            p.answer.outcome = TransportAnswer::Refused;
            p.done = true;
            if (!told && p.answered != nullptr) {
                p.answered(p.answeredContext);
            }
        }
        d.changed.notify_all();
    }
    semDoorbellSet(nullptr, nullptr, nullptr);
    semIdleSet(nullptr, nullptr);
    forceWakeup = 1;
    semGive(SharedPartitionSpaceWaitSem);
    if (d.normalCollector.joinable()) {
        msgQSend(d.fromProcess, "", 0, NO_WAIT, MSG_PRI_URGENT);
        d.normalCollector.join();
    }
    if (d.fastCollector.joinable()) {
        semGive(d.responseSem);
        d.fastCollector.join();
    }
    semGive(d.responseSem);  // a read's awaiter that waits for the ring sees that it is done
    // Every submitter sees the stop within a tick; one stuck in a full message queue is not
    // waited for long.
    for (int waited = 0; d.submitting.load() > 0 && waited < 100; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    DeleteSharedPartitionSemaphores();
}

TransportDriverState transportDriverState() {
    Driver& d = driver();
    PlainMutexHold g(d.lock);
    return d.state;
}

TransportCounters transportCounters() {
    Driver& d = driver();
    PlainMutexHold g(d.lock);
    return d.counters;
}

namespace platform {
namespace {

// `atOnce`: a fast-path read that goes now or not at all (transportTrySubmitRead).
uint32_t submit(const TransportCommand& command, const WriteFill* fill, const ReadCallbacks& read = {},
                bool atOnce = false) {
    Driver& d = driver();
    Kind const kind = kindOf(command.path, command.flags);
    if (kind == Kind::Abort) {
        transportAbortRead(command.path);
        return 0;
    }
    bool const management = command.path == TransportPath::Normal && kind == Kind::Management;
    bool const noPayload = (command.flags & kTdNoPayload) != 0;
    if (management && (command.cdb.size() > kQueueMessageBytes || command.data.size() > kQueueMessageBytes)) {
        return 0;  // a write's data goes into a buffer, a management command's as a message
    }
    ensureCollectors(d);
    // The driver's removal waits for this submitter: a write refused there still gives its
    // buffer back to the partition before the removal forgets it.
    struct Submitting {
        std::atomic<int>& count;
        explicit Submitting(std::atomic<int>& c) : count(c) { ++count; }
        ~Submitting() { --count; }
    } const submitting(d.submitting);
    // A fast-path read's block needs no buffer: it is built before the wait, to be sent by
    // whoever opens the gate.
    bool const parkable = kind == Kind::Read && command.path == TransportPath::Fast;
    if (atOnce && !parkable) {
        return 0;
    }
    ParkedRead parked;
    if (parkable) {
        (void)buildBlock(command, kind, 0, nullptr, &parked.block);  // a read's always builds
    }
    uint32_t const transId =
        admit(d, command.path, kind, read, parkable && !atOnce ? &parked : nullptr, atOnce);
    if (transId == 0) {
        return 0;
    }
    if (atOnce) {
        TD_COMMAND_BLOCK block = parked.block;
        block.transId = transId;
        if (!sendOnFastPathNow(d, block)) {
            PlainMutexHold g(d.lock);
            auto it = d.pending.find(transId);
            it->second.answered = nullptr;  // never sent: nothing to tell
            complete(d, it);
            d.pending.erase(it);
            return 0;
        }
        countCommand(d, command.path, kind);
        return transId;
    }
    if (parked.sent) {
        countCommand(d, command.path, kind);
        return transId;
    }
    TD_COMMAND_BLOCK block;
    bool sent = true;
    if (parkable) {
        block = parked.block;
        block.transId = transId;
    } else {
        sent = buildBlock(command, kind, transId, kind == Kind::Write ? fill : nullptr, &block);
    }
    if (sent && management) {
        sent = sendOnNormalPath(d, block, &command.cdb, noPayload ? nullptr : &command.data);
    } else if (sent) {
        sent = sendBlock(d, command.path, block);
    }
    if (!sent) {
        // A buffer made for the command and never handed over goes back, or the partition loses it.
        if (kind == Kind::Write && !command.writeBuffer && block.writeBuffer != 0) {
            FreeBufferAndWake(block.writeBuffer, fill != nullptr ? fill->bytes : command.data.size());
        }
        withdraw(d, transId);
        return 0;
    }
    if (kind == Kind::LinkNotice) {
        withdraw(d, transId);
    }
    countCommand(d, command.path, kind);
    return transId;
}

}  // namespace
}  // namespace platform

uint32_t transportSubmit(const TransportCommand& command) {
    return submit(command, nullptr);
}

uint32_t transportSubmitWrite(const TransportCommand& command, uint32_t bytes, TransportWriteFill fill,
                              void* context) {
    WriteFill const how{bytes, fill, context};
    return submit(command, &how);
}

uint32_t transportSubmitRead(const TransportCommand& command, TransportReadSink sink, void* context,
                             TransportReadAnswered answered) {
    bool const fast = command.path == TransportPath::Fast;
    return submit(command, nullptr, ReadCallbacks{fast ? sink : nullptr, context, answered});
}

uint32_t transportTrySubmitRead(const TransportCommand& command, TransportReadSink sink, void* context,
                                TransportReadAnswered answered) {
    return submit(command, nullptr, ReadCallbacks{sink, context, answered}, true);
}

void transportReceiverIdleSet(const platform::IdleWait* idle) {
    Driver& d = driver();
    semIdleSet(d.commandSem, idle);
}

bool transportAwait(uint32_t transId, TransportAnswer* answer, int timeoutTicks) {
    return transportAwaitRead(transId, answer, timeoutTicks, nullptr, nullptr);
}

bool transportAwaitRead(uint32_t transId, TransportAnswer* answer, int timeoutTicks, TransportReadSink sink,
                        void* context) {
    Driver& d = driver();
    PlainMutexLock g(d.lock);
    auto it = d.pending.find(transId);
    if (it == d.pending.end()) {
        return false;
    }
    Pending& p = it->second;
    if (sink != nullptr) {
        p.sink = sink;
        p.sinkContext = context;
    }
    if (timeoutTicks == WAIT_FOREVER) {
        while (!p.done) {
            d.lock.wait(d.changed);
        }
    } else if (!waitDone(d, p, deadlineAfter(timeoutTicks))) {
        // No sink starts now; one that runs is let finish, its answer then taken as it is.
        p.sink = nullptr;
        waitSunk(d, p);
        if (!p.done) {
            complete(d, it);
            d.pending.erase(it);
            return false;
        }
    }
    // The driver's removal marks every command done, a sink perhaps still running.
    waitSunk(d, p);
    p.sink = nullptr;
    *answer = std::move(p.answer);
    auto node = d.pending.extract(it);
    if (d.spareNodes.size() < kSpareNodes) {
        node.mapped() = Pending{};
        d.spareNodes.push_back(std::move(node));
    }
    return true;
}

void transportRecycleData(std::vector<uint8_t>&& data) {
    Driver& d = driver();
    PlainMutexHold g(d.lock);
    if (d.spareData.size() < kSpareBuffers && data.capacity() != 0) {
        d.spareData.push_back(std::move(data));
    }
}

TransportAnswer transportExecute(const TransportCommand& command, int timeoutTicks) {
    TransportAnswer answer;
    uint32_t const transId = transportSubmit(command);
    if (transId == 0) {
        answer.outcome = TransportAnswer::Refused;
    } else if (!transportAwait(transId, &answer, timeoutTicks)) {
        answer.outcome = TransportAnswer::TimedOut;
    }
    return answer;
}

bool transportLinkNotice(bool up, uint8_t kind) {
    ensureCollectors(driver());
    return sendNotice(up ? kTdLinkUpNotice : kTdLinkDownNotice, kind);
}

bool transportAbortRead(TransportPath path) {
    Driver& d = driver();
    ensureCollectors(d);
    uint32_t readTransId = 0;
    {
        PlainMutexLock g(d.lock);
        // Not while a sink reads the read's data: the abort ends it.
        auto const sinking = [&]() REQUIRES(d.lock) {
            auto r = d.pending.find(d.readTransId);
            return d.readOutstanding && r != d.pending.end() && r->second.sinking;
        };
        while (!((!d.abortSending && !sinking()) || d.stopping)) {
            d.lock.wait(d.changed);
        }
        if (d.readOutstanding) {
            readTransId = d.readTransId;
            path = d.readPath;
        }
        d.abortSending = true;
    }
    TD_COMMAND_BLOCK block{};
    block.flags = kTdAbortNotice;
    bool const sent = sendBlock(d, path, block);
    PlainMutexHold g(d.lock);
    d.abortSending = false;
    auto it = d.pending.find(readTransId);
    if (sent && it != d.pending.end() && !it->second.done) {
        it->second.answer.outcome = TransportAnswer::Abandoned;
        if (d.awaitingReady == readTransId) {
            d.awaitingReady = 0;
        }
        complete(d, it);
    }
    d.changed.notify_all();
    if (sent) {
        ++d.counters.commands[int(path)];
        ++d.counters.notices;
    }
    return sent;
}

bool transportSendRaw(const void* bytes, size_t size) {
    Driver& d = driver();
    ensureCollectors(d);
    bool sent;
    {
        PlainMutexHold g(d.normalSendLock);
        sent =
            msgQSend(d.toProcess, static_cast<const char*>(bytes), size, WAIT_FOREVER, MSG_PRI_NORMAL) == OK;
    }
    PlainMutexHold g(d.lock);
    d.counters.raw += sent;
    d.counters.commands[int(TransportPath::Normal)] += sent;
    return sent;
}

bool transportRingRaw(const TD_COMMAND_BLOCK& block) {
    Driver& d = driver();
    ensureCollectors(d);
    bool const sent = sendOnFastPath(d, block);
    PlainMutexHold g(d.lock);
    d.counters.raw += sent;
    d.counters.commands[int(TransportPath::Fast)] += sent;
    return sent;
}
