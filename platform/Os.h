// The platform layer: the operating system and the simulated kernel side, as the system's code
// sees them. Include this, or the one header a unit needs:
//   platform/Types.h          STATUS, OK, ERROR, WAIT_FOREVER, NO_WAIT, ids, object error numbers
//   platform/Tasks.h          taskSpawn, cooperative suspend/resume/delete, hooks, taskRtpLock
//   platform/Semaphores.h     semBCreate/semCCreate/semMCreate/semOpen, semTake, semGive,
//                             semDelete, semInfoGet, semTakeReleasing, semTakeRtpUnlocked
//   platform/MessageQueues.h  msgQCreate/msgQOpen, msgQSend, msgQReceive, msgQNumMsgs, msgQDelete
//   platform/SharedData.h     sdOpen, sdDelete: regions at fixed addresses, NVRAM file-backed
//   platform/Clock.h          tickGet, tick64Get, sysClkRateGet, time scale, time base,
//                             os::time, os::clock_gettime/settime (virtual wall clock),
//                             os::localtime_r, os::ctime
//   platform/Timers.h         os::timer_create/settime/delete, timer_connect (platform thread)
//   platform/Io.h             os::open/read/write/ioctl/close/dup2/stat/fopen/unlink; devices
//   platform/Syscalls.h       os::syscall and the kernel-side call numbers; syscallRegister
//   platform/Memory.h         memInfoGet, os::malloc/memalign/free (counted heap)
//   platform/Signals.h        os::signal (original numbering), the orderly-shutdown hook
//   platform/Process.h        os::exit, exit statuses, flush hooks before _exit
//   platform/Fatal.h          saveRegs, edrErrorInject, wvEvent
//   platform/Kernel.h         binding to a box, kernelBoot, sysModel, the box's physical state
//   platform/RegisterDevice.h "/KOV_REGISTER" requests and records
//   platform/DebugBridge.h    debug.sock, the debug-queue lock
//   platform/ControlSocket.h  control.sock and its command table
//   platform/BoxState.h       the box's state file (read and written by kovd and kovbox)
//   platform/BoxLayout.h      making a box (kovbox create, tests)
//   platform/UnixSocket.h     sockets in the box (clients)
#pragma once

#include "platform/Clock.h"
#include "platform/Fatal.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/Memory.h"
#include "platform/MessageQueues.h"
#include "platform/Process.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"
#include "platform/Signals.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "platform/Timers.h"
#include "platform/Types.h"
