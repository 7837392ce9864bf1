// Message queues of fixed message size and count, local or named, behind validated handles. Named
// queues are in-process objects shared by name; between processes there are only the box's
// sockets (platform/DebugBridge.h, platform/ControlSocket.h). Every call is thread-safe and usable
// before the platform is bound to a box.
//
// Messages are kept in order of arrival (MSG_PRI_URGENT puts one at the head); waiting tasks are
// queued first come, first served, or by priority with MSG_Q_PRIORITY. Time-outs are in ticks.
// Errors in errno as for semaphores (platform/Semaphores.h), plus S_msgQLib_INVALID_MSG_LENGTH for a
// message longer than the queue's message size.
#pragma once

#include <cstddef>

#include "platform/Types.h"

constexpr int MSG_Q_FIFO = 0x0;
constexpr int MSG_Q_PRIORITY = 0x1;
constexpr int MSG_Q_EVENTSEND_ERR_NOTIFY = 0x2;
constexpr int MSG_Q_INTERRUPTIBLE = 0x4;

constexpr int MSG_PRI_NORMAL = 0;
constexpr int MSG_PRI_URGENT = 1;

// A queue of up to `maxMsgs` messages of up to `maxMsgLength` bytes (zero-length messages are
// allowed). Null with errno set when an argument is bad, the queue would take more than 1 GiB
// (EINVAL; each message counts its length record too) or the table is full.
MSG_Q_ID msgQCreate(int maxMsgs, size_t maxMsgLength, int options);

// The existing queue of that name (its own sizes hold), or with OM_CREATE in `mode` a new one.
// OM_EXCL with an existing name fails (EEXIST); a missing name without OM_CREATE fails (ENOENT).
// `context` is not used.
MSG_Q_ID msgQOpen(const char* name, int maxMsgs, size_t maxMsgLength, int options, int mode, void* context);
STATUS msgQClose(MSG_Q_ID q);         // validates; the queue lives on until deleted
STATUS msgQUnlink(const char* name);  // removes the name; the queue lives on until deleted

// Sends one message, waiting up to `timeout` ticks for room. A NO_WAIT send to a full queue fails
// with S_objLib_OBJ_UNAVAILABLE and leaves the queue as it was.
STATUS msgQSend(MSG_Q_ID q, const char* buffer, size_t nBytes, int timeout, int priority);

// Receives the first message into `buffer` (cut to maxNBytes); answers the bytes copied, or ERROR.
int msgQReceive(MSG_Q_ID q, char* buffer, size_t maxNBytes, int timeout);

// Messages queued now, or ERROR.
int msgQNumMsgs(MSG_Q_ID q);

// Wakes every waiter with S_objLib_OBJ_DELETED and frees the messages; a named queue loses its
// name.
STATUS msgQDelete(MSG_Q_ID q);
