// The USB transport's request record, how the receivers fill it, and its answers to the driver. A
// receiver task takes a record from the pool for every command (records live in the 32-bit arena:
// the J1 tags keep their addresses in 32 bits), fills it from the command block
// (host/USBHostRequestReceive.cpp), and offers it for admission; the task that finishes the request
// answers it through protoResponse (normal path: "/tdFromRtpQ" with the scatter-gather list and
// the ready message; fast path: a slot of the response ring), and a holder releases it through
// protoRelease. After its answer a record is freed, kept as the transport's last read (a
// successful read, a management answer with data) or kept for its holder.
//
// Concurrency: as HostRequest; the answers serialise on the transport's I/O holdoff semaphore and
// its response ring lock (host/USBTransport.h). The early acknowledgement takes only the ring lock
// and does not touch the record. rxCmd runs only on "USBtxShim", rxDataCmd only on "USBtxData";
// each takes the holdoff semaphore around its handling of the last read, never while admitting.
#pragma once

#include <cstdint>

#include "host/HostRequest.h"
#include "platform/TransportWire.h"
#include "util/ObjectPool.h"

class USBHostRequest : public HostRequest, public ObjectPool<USBHostRequest> {
  public:
    static constexpr bool kArenaRecords = true;
    static constexpr uint32_t kPoolEntries = 4000;

    // A fresh record: nothing set, no write buffer, result LastStatusCode, the timers ready.
    USBHostRequest();
    // A write taken in is counted out of the J1 drain's writes in flight.
    ~USBHostRequest() override;
    USBHostRequest(USBHostRequest const&) = delete;
    USBHostRequest& operator=(USBHostRequest const&) = delete;

    // Answers this record: a record answered early is only freed (unless held), a fast-path one
    // goes to protoFastPathResponse, an abandoned one is answered with nothing. Frees the record,
    // keeps it as the last read, or leaves it to its holder (see above); the caller must not use
    // it afterwards unless it holds it.
    void protoResponse() override;
    // The holder is done: a write is freed; a read or management record is freed unless it is
    // still the transport's last read, which then only loses its hold.
    void protoRelease() override;
    // Answers through the response ring. With earlyAck, acknowledges a write at once {0, 0, 0,
    // Success, transaction id} without touching the record; otherwise as protoResponse, with the
    // scatter-gather list complete before the slot is published.
    void protoFastPathResponse(bool earlyAck);

    // Fill this fresh record from the next command of the normal path ("/tdToRtpQ") or of the fast
    // path (the request ring, once the host request manager's fast path is ready) and offer it for
    // admission, or serve the command at once (link and abort notices, SYNC CACHE). Every command
    // with a transaction id is answered once: a refused one here, an admitted one by its server.
    // The command block is host data: a LUN above the highest the host sees, a write whose byte
    // count is not its length in blocks or whose buffer is not an allocated buffer of that size in
    // the write partition, a management CDB or payload above 0x80000 bytes or of another size than
    // announced, and a command of no known kind are answered InternalError (a bad buffer is never
    // handed back). The record belongs to whoever it went to afterwards; the caller must not use it.
    void rxCmd();
    void rxDataCmd();

    uint8_t* mWriteBuffer;  // a write's data in the write partition, as the driver gave it
    uint32_t mWriteBytes;
    uint32_t mTransactionId;  // the driver's id, carried back by every answer
    bool mCountedWrite;       // counted in the J1 drain's writes in flight until freed

  private:
    // Receiving (host/USBHostRequestReceive.cpp).
    void traceStart(char const* operation);
    void fill(TD_COMMAND_BLOCK const& cmd);
    void linkNotice(TD_COMMAND_BLOCK const& cmd);
    void syncCache(TD_COMMAND_BLOCK const& cmd);
    void endLastRead(char const* cleanupTrace, USBHostRequest* next);
    bool validLun() const;
    bool acceptWriteBuffer(TD_COMMAND_BLOCK const& cmd, char const* operation);
    void countWrite();
    void createWriteStore();
    void stageManagement(TD_COMMAND_BLOCK const& cmd);
    void refuse(StatusCode status, char const* operation);
    void stage(char const* operation);

    tdCmdResp answer() const;
    void traceEntry(char const* operation);
    void takeSample();
    void dropReadLocks();
    void answerAbandoned();
    void answerSucceeded();
    void answerFailed();
    void fastPathFailed();
};
