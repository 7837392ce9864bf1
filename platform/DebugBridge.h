// The debug bridge: debug.sock in the box carries the debug request queues to other processes of
// the same user (kov, tests). SOCK_SEQPACKET, one request (308 bytes) or one reply record (20,492
// bytes) per packet. Each exchange runs whole under the debug-queue lock: the request goes to
// "/debugMsgQIn" and, only when its reply mode asks for a reply, replies are read from
// "/debugMsgQOut" until one has more-follows clear, each within a time-out; the rest of a reply
// whose client has gone, or has stopped reading for a send time-out, is drained and the client
// dropped. Until the system's start-up says it is ready (debugBridgeReady), the bridge answers a
// request that asks for a reply with one record of status kDebugReplyStartingUp instead. The queues belong to
// the process's debug request server; the bridge only opens them, and refuses (closes the connection) while
// they do not exist.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

constexpr size_t kDebugRequestBytes = 308;
constexpr size_t kDebugReplyBytes = 20492;
constexpr size_t kDebugReplyTextBytes = 20480;
constexpr size_t kDebugRequestModeOffset = 4;  // u32 reply mode: 1 asks for a reply
constexpr size_t kDebugReplyMoreOffset = 0;    // u32 more-follows
constexpr size_t kDebugReplyLengthOffset = 8;  // u32 valid text bytes
constexpr size_t kDebugReplyTextOffset = 12;
constexpr int kDebugReplyTimeoutTicks = 600 * 60;  // per reply record
constexpr int kDebugSendTimeoutTicks = 5 * 60;     // for a client to take each reply record
constexpr size_t kDebugReplyStatusOffset = 4;      // u32 status: 0 from the debug request server
// The status of the bridge's own answer while start-up is not done; its text says so.
constexpr uint32_t kDebugReplyStartingUp = 1;

// The lock every client of the debug queues holds for one whole exchange (send a request, read
// its replies), so replies of two clients never mix. The bridge takes it; in-process clients (the
// debug viewer, the host protocol's console pass-through) take it too.
void debugQueuesLock();
void debugQueuesUnlock();
class DebugQueuesGuard {
  public:
    DebugQueuesGuard() { debugQueuesLock(); }
    ~DebugQueuesGuard() { debugQueuesUnlock(); }
    DebugQueuesGuard(const DebugQueuesGuard&) = delete;
    DebugQueuesGuard& operator=(const DebugQueuesGuard&) = delete;
};

// Creates debug.sock in the box and serves it, answering "starting up" until debugBridgeReady.
// ERROR with errno set when it cannot be made.
STATUS debugBridgeStart(const char* boxDir);
void debugBridgeStop();
// Start-up has brought up what console requests need: from now on they reach the debug queues
// (and, once the host is let in too, kovd prints its ready line).
void debugBridgeReady();
