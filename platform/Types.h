// Basic types, results and error numbers shared by every platform call.
// Plain definitions; no state.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int STATUS;
constexpr STATUS OK = 0;
constexpr STATUS ERROR = -1;

typedef int BOOL;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Time-outs, in ticks of the system clock (sysClkRateGet() per second).
constexpr int WAIT_FOREVER = -1;
constexpr int NO_WAIT = 0;

// Task ids are non-zero 32-bit values; ERROR (-1) is never an id.
typedef int TASK_ID;

// Task entry points take up to ten pointer-width arguments (on the 32-bit target they carried a pointer).
typedef int (*FUNCPTR)(...);
typedef void (*VOIDFUNCPTR)(...);
typedef intptr_t TASK_ARG;

// Opaque, validated handles: a deleted or made-up handle fails with S_objLib_OBJ_ID_ERROR.
typedef struct SemaphoreHandle* SEM_ID;
typedef struct MessageQueueHandle* MSG_Q_ID;
typedef struct SharedDataHandle* SD_ID;

// Object error numbers, set in errno by the failing call.
constexpr int S_objLib_OBJ_ID_ERROR = 0x3d0001;         // not a live object of that kind
constexpr int S_objLib_OBJ_UNAVAILABLE = 0x3d0002;      // NO_WAIT and not available now
constexpr int S_objLib_OBJ_DELETED = 0x3d0003;          // deleted while the caller waited
constexpr int S_objLib_OBJ_TIMEOUT = 0x3d0004;          // the time-out passed
constexpr int S_semLib_INVALID_OPERATION = 0x160068;    // give of a mutex by a task that does not own it
constexpr int S_msgQLib_INVALID_MSG_LENGTH = 0x410001;  // message longer than the queue's message size
constexpr int S_taskLib_ILLEGAL_PRIORITY = 0x30065;     // priority outside 0..255

// Open modes of the named-object calls (msgQOpen, semOpen, sdOpen).
constexpr int OM_CREATE = 0x10000000;
constexpr int OM_EXCL = 0x20000000;
