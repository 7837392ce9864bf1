// Pieces the platform's modules share with each other. Internal to the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Types.h"

namespace platform {

// The box the platform is bound to (platform/Kernel.h).
bool boxBound();
std::string boxDir();
// The absolute path of a file in the box ("kernel/clock"); empty while unbound.
std::string boxPath(const std::string& relative);

// A number kept in one of the kernel side's files ("kernel/boot-count"), decimal; false when the
// file cannot be read or written (or no box is bound).
bool kernelFileRead(const char* name, uint32_t* value);
bool kernelFileWrite(const char* name, uint32_t value);

// The box's heap fault: the state key "memory.fail-above" (bytes; 0 or absent for none) makes
// every os:: allocation larger than that fail (operator new is not affected). heapFaultsRead
// takes it from the state: at every bind and reload.
bool heapRefuses(size_t size);
void heapFaultsRead();

// Ends the process with status 4 after printing the message on standard error and flushing.
[[noreturn]] void platformFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes the whole arena (its regions and its heap) a root of the sanitizer's leak check: the
// arena's records hold the only pointers to some heap blocks. Once; nothing outside the sanitizer
// build.
void arenaLeakRoots();

// Runs the flush hooks the system registered, then flushes the standard streams and the log device.
void runExitFlush();

// Copies what the log device's pipe still holds to its file and the console, and syncs the file.
void logDeviceDrain();

// The signal (INT or TERM, host numbering) that began the orderly stop under way, or 0.
int orderlyStopSignal();
// The reason an orderly stop leaves with the kernel side, over the one the system's tasks keep
// rewriting for a crash ("possible OS crash around ..."): stored when this run's system has read
// the last reason (an earlier run's reason is never lost unread), and kept against later stores
// from tasks that still run until kernelReasonReopen (a fatal error under way reports itself).
void kernelOrderlyStop();
void kernelReasonReopen();

// Stops serving the box's sockets that kernelBoot made and removes them from the box (an orderly
// stop leaves none behind). Nothing when none were made.
void boxSocketsRemove();

// Whether [address, address + length) lies inside one mapped shared-data region.
bool sharedDataContains(uintptr_t address, size_t length);
// The shared-data region that holds `address` and the offset in it; false when none does.
bool sharedDataFind(const void* address, std::string* name, size_t* offset);

// A doorbell on one semaphore (at most one at a time; nullptr `ring` removes it): each give of
// `sem` first calls `ring(context)` on the giver's thread, no platform lock held, and when that
// answers true the giver has done the work the give stood for and nothing is given. A device
// stand-in uses it to act on the giver's thread instead of waking a thread of its own.
void semDoorbellSet(SEM_ID sem, bool (*ring)(void*), void* context);

struct IdleWait;
// An idle wait on one semaphore (at most one at a time; nullptr `idle` removes it): a task that
// must wait for `sem` with no time-out runs `idle` instead of sleeping (platform/TaskInternal.h),
// one such task at a time. A give wakes it through `idle->wakeFd` as well. A device stand-in uses
// it to do the work a give would stand for on the waiting task's thread instead of a thread of
// its own. Removing it wakes the task in it, which then waits as usual.
void semIdleSet(SEM_ID sem, const IdleWait* idle);

// Teardown for unbinding: every named object deleted, every region unmapped.
void semaphoresDeleteNamed();
void messageQueuesDeleteNamed();
void sharedDataUnmapAll();

// Takes the NVRAM writer's fault from the bound box's state, now and at each reload.
void nvramWriterBind();

}  // namespace platform
