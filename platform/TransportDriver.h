// The kernel side's host transport driver: the named objects the process's transport opens
// ("/tdToRtpQ", "/tdFromRtpQ", "/usbCmdResp", "/usbSgList", "/allocator"), the host path's system
// calls (0x6900 the LUN count, 0x6901 transport and media state, 0x6905 a write buffer's return,
// 0x6906, 0x6907 the forced and allowed states, 0x6909 a LUN's highest LBA), and the port through
// which a host front end (tests, the NBD server) hands it commands and takes the answers.
//
// The port keeps several commands in flight and matches answers to them by transaction id, on
// either path: the normal path's answers (20 bytes) and ready messages (4 bytes) on "/tdFromRtpQ",
// the fast path's in the response ring. It copies a read's data out of the scatter-gather list as
// soon as the list is complete (at once on the fast path, at the ready message on the normal
// path), or hands it to its awaiter's sink, and lets no command that would end the process's last
// read go (a further read on either path, any normal-path command but a SYNC CACHE) while a read
// or management command is unanswered or its data not yet copied or sent: there is one list and
// one last read. A fast-path read waiting for that alone is sent by whoever lets the last read go
// (the collector, as a rule), its submitter's wake-up no part of the wait. A SYNC CACHE goes
// only once every write sent before it is answered, and no write goes while it waits or is
// unanswered. Write data goes into buffers of the write partition (platform/WritePartition.h),
// allocated here as commands are sent.
// Two collector threads take the answers; they start with the first command of a bound box. The
// fast path's answers are taken by the process's task that gives "/responsesem" as it gives it,
// or by the collector while the collector is itself taking answers; whichever takes an answer
// calls the read's sink (transportSubmitRead, transportAwaitRead), so that the data leaves at the
// process's answer with no hand-over to a thread of the driver or to the awaiter.
// The process hears the host link as the host sees it, as link notices on the normal path: up once
// it enables the transport with the cable in and the transport allowed, down when the cable goes
// or the transport is not allowed; its own disabling of the transport changes nothing it is told.
// Once it was told the link went down, the host's commands wait in the port (a management command
// is refused) until the link-up notice has gone; a cable plugged in allows the transport again.
//
// Every call is thread-safe. transportDriverAdd and transportDriverRemove are the kernel's binding
// (platform/Kernel.h) and run on one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/TransportWire.h"

namespace platform {
struct IdleWait;
}

// Creates the named objects and registers the system calls; the state and the counters start anew.
void transportDriverAdd();
// Stops the collectors and wakes every caller waiting in the port (its commands answer Refused).
void transportDriverRemove();

// ---- What the system calls set ----

constexpr uint32_t kTransportLuns = 16;

struct TransportDriverState {
    bool lunCountSet = false;
    uint32_t maxLun = 0;                   // 0x6900: the highest LUN number the host sees
    uint64_t maxLba[kTransportLuns] = {};  // 0x6909: each LUN's highest LBA
    bool transportEnabled = false;         // 0x6901 state 0 / 1
    bool mediaAccessible = false;          // 0x6901 state 3 / 4
    uint32_t serialNumber = 0;             // 0x6901 state 2
    int forced = -1;                       // 0x6907: -1 never forced, 0 forced on, 1 forced off
    bool allowed = true;                   // 0x6907: 2 allowed, 3 not allowed
    uint64_t calls[0x20] = {};             // calls served, by number - 0x6900
    uint64_t buffersReturned = 0;          // 0x6905 calls whose buffer went back
    uint64_t bufferReturnErrors = 0;       // 0x6905 calls refused by FreeBuffer
};
TransportDriverState transportDriverState();

// ---- The port ----

enum class TransportPath : uint8_t { Fast = 0, Normal = 1 };

// One command as the host asks it.
struct TransportCommand {
    TransportPath path = TransportPath::Normal;
    uint32_t flags = 0;  // kTdRead, kTdWrite, kTdManagement, kTdSyncCache, kTdPassThrough, ...
    uint8_t lun = 0;
    uint32_t initiator = 0;  // the sender's id (below kTdInitiatorLimit), carried in the block
    uint64_t lba = 0;
    uint32_t length = 0;        // 512-byte blocks; management: the CDB length (cdb's size when 0)
    std::vector<uint8_t> cdb;   // management: the second message
    std::vector<uint8_t> data;  // a write's data (into a write buffer); a management payload
    // Malformed records: when set, the block carries these instead of the write buffer's byte
    // count and address.
    std::optional<uint32_t> byteCount;
    std::optional<uint32_t> writeBuffer;
};

struct TransportAnswer {
    enum Outcome { Answered, Abandoned, TimedOut, Refused };
    Outcome outcome = TimedOut;
    TransportPath answeredOn = TransportPath::Normal;
    tdCmdResp response{};
    uint32_t sgEntries = 0;
    std::vector<uint8_t> data;  // what the scatter-gather list described, copied out
    bool sunk = false;          // a read sink took the data instead (transportAwaitRead)
};

// Sends one command and answers its transaction id (never 0); 0 when it could not be sent: a write
// with no write partition laid out, a write larger than the partition, a management CDB or payload
// larger than a message, a management command while the host is held (above), or the driver
// removed meanwhile. A write without data goes without a buffer. Waits while the host is held,
// while an earlier read must finish first (above), while a SYNC CACHE waits for the writes before
// it (a write) or for those writes' answers (a SYNC CACHE), while the request ring is full, and
// while no write buffer fits. An abort notice goes as transportAbortRead sends it and
// answers 0 (it has no answer).
uint32_t transportSubmit(const TransportCommand& command);
// Writes a write's data into its write buffer, `bytes` long: false when the data could not be had.
using TransportWriteFill = bool (*)(void* context, uint8_t* into, size_t bytes);
// transportSubmit of a write whose `bytes` of data `fill` writes straight into the write buffer once
// it is allocated (command.data is not used): no copy of the data in between. 0 as transportSubmit
// answers it, or when `fill` failed (the buffer freed, the command not sent).
uint32_t transportSubmitWrite(const TransportCommand& command, uint32_t bytes, TransportWriteFill fill,
                              void* context);
// Waits up to `timeoutTicks` (WAIT_FOREVER) for the answer of `transId` and hands it over once;
// false on time-out (the command is then given up: a late answer counts as a stray) or for an id
// that is not in flight.
bool transportAwait(uint32_t transId, TransportAnswer* answer, int timeoutTicks);
// A piece of a read answer's data as the scatter-gather list describes it: valid only during the
// sink's call, while the process keeps the read as its last read.
struct TransportPiece {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};
// Takes a successful fast-path read's data straight from the process's buffers: called on the
// thread that takes the answer (possibly a process task) while the awaiter waits, before the next read may
// go, with every piece (their lengths checked); it must not wait for the host. True when it took the data
// (the answer then carries none); false to have it copied into the answer.
using TransportReadSink = bool (*)(void* context, const std::vector<TransportPiece>& pieces);
// Told once a read's answer is there to take, whatever it is (transportAwait then returns at once):
// called by whoever completes the read (the collector as a rule, an abort, the driver's removal)
// under the driver's lock, so it must not call the port. An awaiter that waits only once it was
// told wakes only for the answers it has work with.
using TransportReadAnswered = void (*)(void* context);
// transportSubmit of a fast-path read whose successful answer goes to `sink` as it comes, whether
// or not its awaiter waits yet: the data leaves at the process's answer however late the awaiter
// is. transportAwait then hands over the answer, `sunk` telling whether the sink took the data.
// `answered`, when given, is told with the same context once the answer is there.
uint32_t transportSubmitRead(const TransportCommand& command, TransportReadSink sink, void* context,
                             TransportReadAnswered answered = nullptr);
// transportSubmitRead of a fast-path read that goes at once or not at all: 0, nothing sent or
// kept and nothing told, when it would have to wait (the host held, an earlier read not finished,
// the request ring full or being filled) or for any other command.
uint32_t transportTrySubmitRead(const TransportCommand& command, TransportReadSink sink, void* context,
                                TransportReadAnswered answered = nullptr);
// A host front end's idle wait on "/commandsem" (platform/PlatformInternal.h, semIdleSet): run by
// the process's fast-path receiver while it waits for the next command with the request ring
// empty, so that it may take a host's request and submit it itself (transportTrySubmitRead)
// instead of being woken for it. nullptr removes it; so does transportDriverRemove.
void transportReceiverIdleSet(const platform::IdleWait* idle);
// transportAwait for a read that hands its data to `sink` instead of copying it, when the awaiting
// thread is there as its answer comes (otherwise the data is copied as usual). A sink given at the
// submission stays the read's when `sink` is null.
bool transportAwaitRead(uint32_t transId, TransportAnswer* answer, int timeoutTicks, TransportReadSink sink,
                        void* context);
// Gives a read answer's data back once it has been used: the next read's copy reuses the memory
// (a fresh buffer of a large read costs page faults on the path every next read waits for).
void transportRecycleData(std::vector<uint8_t>&& data);
// transportSubmit and transportAwait; Refused when it could not be sent.
TransportAnswer transportExecute(const TransportCommand& command, int timeoutTicks);

// A link notice on the normal path (0x48 or 0x88, transport kind in byte 28).
bool transportLinkNotice(bool up, uint8_t kind = 0);
// The abort notice (0x108) on the path of the read in flight, or on `path` when none is; that
// read answers Abandoned and the next read may go.
bool transportAbortRead(TransportPath path = TransportPath::Normal);
// Malformed records: one message of any size on "/tdToRtpQ", or one request-ring slot, as given
// (no buffer, no transaction id of the port's). Their answers count as strays.
bool transportSendRaw(const void* bytes, size_t size);
bool transportRingRaw(const TD_COMMAND_BLOCK& block);

struct TransportCounters {
    uint64_t commands[2] = {};  // by path (TransportPath), notices and raw records included
    uint64_t reads[2] = {};
    uint64_t writes[2] = {};
    uint64_t management = 0;
    uint64_t syncCache = 0;
    uint64_t notices = 0;  // link and abort notices
    uint64_t raw = 0;
    uint64_t answers[2] = {};  // by the path they came on
    uint64_t readyMessages = 0;
    uint64_t strays = 0;          // answers of no command in flight
    uint64_t protocolErrors = 0;  // a missing or unexpected ready message, a bad list
    uint64_t bytesCopied = 0;     // read data copied out of scatter-gather lists
    uint64_t bytesSunk = 0;       // read data a read sink took from the process's buffers
};
TransportCounters transportCounters();

struct ControlRequest;
// control.sock's "mgmt CDB [PAYLOAD]": one management command through the port, its answer in the
// reply (platform/TransportMgmtCommand.cpp). Registered by transportDriverAdd.
bool transportMgmtCommand(ControlRequest& request);
