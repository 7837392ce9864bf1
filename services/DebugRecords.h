// The records of the debug request queues "/debugMsgQIn" and "/debugMsgQOut": an external format,
// read and written by the debug request server, its in-process clients and kov (through the box's
// debug.sock). Plain layouts with little-endian fields; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/DebugBridge.h"
#include "platform/MessageQueues.h"
#include "util/ByteOrder.h"

// Request types; 13 carries a console command line. Any other value is answered with
// "Unknown debug message request ".
enum DebugRequestType : uint32_t {
    kDebugSetLevelMask = 0,
    kDebugSetModuleMask = 1,
    kDebugStateShow = 2,
    kDebugCatmStatsShow = 3,
    kDebugUsbProfileShow = 4,
    kDebugCatmStatsClear = 5,
    kDebugShutdown = 6,
    kDebugHrmStateShow = 7,
    kDebugHrmStatsShow = 8,
    kDebugHrmStatsClear = 9,
    kDebugVerifyRedundancy = 10,
    kDebugInternalCheck = 11,
    kDebugExternalCheck = 12,
    kDebugCommandLine = 13,
};

// Reply modes: 1 sends the output back; 0 prints it on the server's standard output; any other
// value discards it.
constexpr uint32_t kDebugReplyToClient = 1;
constexpr uint32_t kDebugReplyToConsole = 0;

struct DebugMsgRequest {
    static constexpr size_t kTextBytes = 258;
    static constexpr size_t kTextUsed = 257;  // the server zeroes the text's last byte

    LE32 type;
    LE32 replyMode;
    LE32 argument;  // a mask (types 0, 1) or a slot (14, 15) from the viewer; the server ignores it
    uint8_t reserved[36];
    char text[kTextBytes];  // type 13: the command line, zero-terminated
    uint8_t reserved2[2];
};
static_assert(sizeof(DebugMsgRequest) == kDebugRequestBytes);
static_assert(offsetof(DebugMsgRequest, replyMode) == kDebugRequestModeOffset);
static_assert(offsetof(DebugMsgRequest, text) == 48);

struct DebugMsgReply {
    static constexpr size_t kTextBytes = kDebugReplyTextBytes;
    static constexpr size_t kHeaderBytes = 12;

    LE32 more;    // 1 while another reply of the same request follows
    LE32 status;  // 0; clients stop reading at any other value
    LE32 length;  // valid bytes of text, 0 to kTextBytes
    char text[kTextBytes];
};
static_assert(sizeof(DebugMsgReply) == kDebugReplyBytes);
static_assert(offsetof(DebugMsgReply, more) == kDebugReplyMoreOffset);
static_assert(offsetof(DebugMsgReply, length) == kDebugReplyLengthOffset);
static_assert(offsetof(DebugMsgReply, text) == DebugMsgReply::kHeaderBytes);

// Queue names and shapes, the same for the server and every client: whichever side comes first
// creates them.
constexpr char kDebugRequestQueueName[] = "/debugMsgQIn";
constexpr char kDebugReplyQueueName[] = "/debugMsgQOut";

// Opens a debug queue (one message, first-in first-out), creating it when absent; null with errno
// set on failure.
inline MSG_Q_ID debugRequestQueueOpen() {
    return msgQOpen(kDebugRequestQueueName, 1, sizeof(DebugMsgRequest), MSG_Q_FIFO, OM_CREATE, nullptr);
}
inline MSG_Q_ID debugReplyQueueOpen() {
    return msgQOpen(kDebugReplyQueueName, 1, sizeof(DebugMsgReply), MSG_Q_FIFO, OM_CREATE, nullptr);
}

// Whether a console command's output ends with the word that it failed: the debug request server's
// own last lines, or the verdict of a consistency check, which answers 0 whatever it found. A
// reader keeps at least the output's last kDebugFailureTail bytes for it.
constexpr size_t kDebugFailureTail = 128;
inline bool debugOutputFailed(std::string_view tail) {
    constexpr std::string_view kFailures[] = {
        "An error occurred executing the specified command\n",
        "An error occurred parsing the command line\n",
        "One or more checks failed.\n",
    };
    for (std::string_view const failure : kFailures) {
        if (tail.ends_with(failure)) {
            return true;
        }
    }
    return false;
}
