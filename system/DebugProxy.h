// The console pass-through of the host management application: system operation 0x07 runs the
// console command "lockeddiags" and returns its output to the host block by block; 0x0A runs a
// console command line the host sends (when the flash key "allowhostcommand" permits it) and
// writes its output to the vrbl trace only. Either goes to the debug request server "tDebug" as
// one line of the console's own command table, never to a shell.
//
// At most one proxy exists (HAManager's mDebugProxy), used on "tMgmt" only; an exchange with the
// host may span several requests. The exchange with the server does not: the request that sends
// the command takes every reply of it under the debug-queue lock (platform/DebugBridge.h) that
// every client of the queues holds for one exchange, each reply received once into a record of its
// own, so no other client's replies mix with the proxy's and a host that never comes back holds
// no lock. The records are then handed out as the host asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Types.h"
#include "util/StatusCode.h"

class ClientRequest;
class HAManager;
struct DebugMsgReply;
struct DebugMsgRequest;

class DebugProxy {
  public:
    static constexpr int kModeToHost = 0;
    static constexpr int kModeToTrace = 1;
    // The longest console line a host may send.
    static constexpr size_t kMaxCommandLine = 256;

    explicit DebugProxy(HAManager& owner);
    DebugProxy(DebugProxy const&) = delete;
    DebugProxy& operator=(DebugProxy const&) = delete;
    // Closes the queues and lets the debug-queue lock go.
    ~DebugProxy();

    // Opens the debug request server's two queues (they must exist). Success, or InitFailed.
    StatusCode Init(int mode);
    // Sends the console line (at most 256 characters) as a debug request of type 13 under the
    // debug-queue lock, then takes its replies, waiting at most 5 seconds for each (at most
    // kMaxReplies are kept; the rest are taken and dropped). The send waits at most 5 seconds; its
    // result is not looked at.
    void sendRequest(std::string_view text);
    // One step of the exchange: to the host, up to N whole blocks of output (N: CDB bytes 7-8 /
    // 512, at most 10) with a residual for the rest; to the trace, all of the output. Success, or
    // InternalError when a reply did not come within 5 seconds, came with an error status, or the
    // queues were never opened, and to the trace also when the output ends with the console's word
    // that the command failed. bDoneFlag tells when the exchange is over.
    static constexpr size_t kMaxReplies = 128;
    StatusCode passData(ClientRequest& request, uint8_t* cdb);

    // The host's console line from a payload: the bytes up to the first zero, which must lie within
    // the first 257 bytes sent, each a printable character. False (and `line` untouched) otherwise.
    static bool CommandLine(uint8_t const* payload, uint32_t bytes, std::string& line);

    bool bDoneFlag = false;
    MSG_Q_ID inQueue = nullptr;   // "/debugMsgQIn"
    MSG_Q_ID outQueue = nullptr;  // "/debugMsgQOut"
    std::unique_ptr<DebugMsgRequest> request;
    std::unique_ptr<DebugMsgReply> reply;
    char const* readPtr = nullptr;
    uint32_t remainingDataSize = 0;
    bool outputCompleted = false;
    bool sendEmptyBuffer = false;
    uint32_t totalSent = 0;
    int mode = kModeToHost;

  private:
    // Takes the command's replies from the server; a time-out or an error status ends it, traced.
    void collectReplies();
    // The next reply taken becomes `reply`, read from `readPtr`.
    void nextReply();
    StatusCode passToHost(ClientRequest& request, uint8_t* cdb);
    StatusCode passToTrace(ClientRequest& request);

    HAManager& mOwner;
    std::deque<std::unique_ptr<DebugMsgReply>> mReplies;  // taken, not yet handed out
    bool mRepliesFailed = false;
    std::string mTail;  // the end of the output handed to the trace
};
