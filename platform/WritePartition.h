// The host write partition: the area of NVRAM where the transport driver receives host write data
// and from which the process wraps it without copying. Its format (an information block, a
// 512-byte header in front of every run of blocks, an address-ordered free list), the small region
// "/allocator" through which the driver finds it, and the operations of both sides live here, so
// that the driver (platform/TransportDriver.h) and the process (host/WriteBuffer.h) share one
// definition. All words are u32 little-endian and every address is a process address.
//
// Concurrency: the process lays the partition out (SetupBuffer) only while the driver is not using
// it and never takes SharedPartitionSemaphore; every driver-side operation below runs under that
// semaphore, from any task. Addresses read from the partition are checked against its bounds
// before they are followed: a damaged free list ends a walk with an error line, never with a
// stray access.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

constexpr uint32_t kWpBlockBytes = 512;

// The information block: the first 512 bytes of the partition, of which these words are used.
struct WritePartitionInfo {
    uint32_t firstBlock;    // address of the first buffer block (P + 512)
    uint32_t freeHead;      // the first free run; 0 = none
    uint32_t size;          // S, the partition's bytes
    uint32_t bufferBytes;   // S - 512
    uint32_t bufferBlocks;  // (S - 512) / 512
    uint32_t blocksInUse;
    uint32_t failedAllocations;  // counted by the driver's allocator
};
// Layout, bytes (u32 little-endian words; the rest of the block unused):
//   offset  size  field              meaning
//        0     4  firstBlock         address of the first buffer block (P + 512)
//        4     4  freeHead           address of the first free run, 0 for none
//        8     4  size               S, the partition's bytes
//       12     4  bufferBytes        S - 512
//       16     4  bufferBlocks       (S - 512) / 512
//       20     4  blocksInUse        blocks of the allocated runs, headers included
//       24     4  failedAllocations  allocation attempts that found no free run to take
static_assert(sizeof(WritePartitionInfo) == 28);
static_assert(offsetof(WritePartitionInfo, size) == 8 && offsetof(WritePartitionInfo, bufferBytes) == 12 &&
              offsetof(WritePartitionInfo, bufferBlocks) == 16 &&
              offsetof(WritePartitionInfo, blocksInUse) == 20 &&
              offsetof(WritePartitionInfo, failedAllocations) == 24);

// The first words of the 512-byte header block that starts every run, free or allocated; a
// buffer's data starts 512 bytes after its header.
struct WriteBufferHeader {
    uint32_t bytes;      // the buffer's data bytes; 0 in a free run
    uint32_t blocks;     // of the run, the header block included
    uint32_t nextFree;   // the next free run; 0 at the end of the list and in an allocated run
    uint32_t allocated;  // 1 allocated, 0 free
};
// Layout, bytes (u32 little-endian words; the rest of the header block unused):
//   offset  size  field      meaning
//        0     4  bytes      the buffer's data bytes, 0 in a free run
//        4     4  blocks     blocks of the run, the header block included
//        8     4  nextFree   address of the next free run; 0 at the list's end and when allocated
//       12     4  allocated  1 allocated, 0 free
static_assert(sizeof(WriteBufferHeader) == 16);

// "/allocator" (4096 bytes, made by the driver).
struct AllocatorRegion {
    uint32_t partition;   // P
    uint32_t size;        // S
    uint32_t driverBase;  // the driver's base of the partition, 0 when both sides share addresses
};
constexpr size_t kAllocatorRegionBytes = 4096;

// The unit's globals, under their system names.
extern WritePartitionInfo* SharedPartitionInfo;  // P
extern uint32_t SharedOtherPartitionPtr;         // the driver's base, 0 here
extern SEM_ID SharedPartitionSemaphore;          // mutual exclusion over the structures
extern SEM_ID SharedPartitionSpaceWaitSem;       // given when space is freed
extern std::atomic<uint32_t> forceWakeup;        // 1 makes a waiting allocation give up
extern uint32_t numWaitTimes[2];                 // delayed replies: [0] none fitted, [1] one
extern SEM_ID SharedCommandSem;                  // "/commandsem"
extern SEM_ID SharedResponseSem;                 // "/responsesem"
extern SEM_ID writeBufferMutex;                  // "mWriteBufferMutex"

// ---- The process's side ----

// Opens "/allocator" as the process does (existing only); null when it does not exist.
AllocatorRegion* allocatorRegionOpen();
// Writes {P, S, B} into the region, sets SharedOtherPartitionPtr = B, word 8 of the information
// block = S and SharedPartitionInfo = P. P must lie below 4 GiB.
void writePartitionRecord(AllocatorRegion* region, void* partition, unsigned long size,
                          unsigned long driverBase);
// Lays the recorded partition out empty: one free run over every buffer block, nothing in use,
// no failures counted. Whatever the driver had allocated is forgotten.
void SetupBuffer();
// Whether `address` (a process address) is the data of an allocated buffer of exactly `bytes`
// inside the laid-out partition: the check the receivers make on a command block's buffer before
// wrapping it. It reads the buffer's header without the driver's semaphore: a buffer the driver
// handed over with a command stays allocated until the process returns it.
bool writeBufferAllocated(unsigned long address, unsigned long bytes);
// Opens (creating when missing) "/commandsem" and "/responsesem": binary, initially full,
// priority-queued. 1, or 0 after printing which one failed.
int CreateDataFastPathSemaphores();

// ---- The driver's side ----

// SharedPartitionSemaphore (a priority-queued, inversion-safe mutex) and the space-wait semaphore
// (binary, full): 1, or 0 after printing which one failed.
int CreateSharedPartitionSemaphores();
// Deletes what CreateSharedPartitionSemaphores and SetWPartitionStartLocal made and forgets the
// partition (the driver's removal).
void DeleteSharedPartitionSemaphores();
// As the process's SetWPartitionStart with B = 0 (the region must exist), and makes
// writeBufferMutex.
void SetWPartitionStartLocal(void* partition, unsigned long size);
// Whether the recorded partition is laid out: its information block agrees with its size.
bool writePartitionLaidOut();

// A buffer of `bytes` (at least 1) from the end of the first free run that fits, with its header
// filled: the data address in the driver's form, and the process's form in *processAddress when
// the bases differ (0 otherwise). While nothing fits it counts a failed allocation and waits for
// freed space (60 ticks at a time); 0 when woken by forceWakeup, and at once when the request is
// larger than the whole partition or no partition is laid out.
uint32_t AllocateBuffer(unsigned long bytes, uint32_t* processAddress);
uint32_t AllocateWriteBuffer(unsigned long bytes);
// Puts the buffer at `address` (the driver's form) back, merged with the free runs it touches.
// False, after printing "WriteBuffer::FreeBuffer() - Error Freeing buffer" and the buffer's
// details, when its header does not name an allocated buffer of `bytes` inside the partition;
// nothing changes then.
bool FreeBuffer(unsigned long address, unsigned long bytes);
// FreeBuffer, then gives the space-wait semaphore.
bool FreeBufferAndWake(unsigned long address, unsigned long bytes);
// Whether `count` buffers of `bytes` fit: each free run of more than the blocks one needs counts
// once, and twice when it has more than twice as many.
bool canAllocate(unsigned long count, unsigned long bytes);
// Waits until two 64 KiB buffers fit (one, when not even one fitted on entry), for at most 7
// seconds (9 when none fitted), counting the delay; true, or false when woken by forceWakeup.
bool WaitForWriteBufferSpace();
// Data bytes of the largest free run (its header left out); 0 without free runs.
uint32_t LargestFreeBuffer();
// sizes[0 .. count - 1]: data bytes of the largest free runs, largest first, 0 where there are
// fewer runs.
void Largest2Buffers(uint32_t* sizes, unsigned long count);
// Bytes of every free run together, headers included.
uint32_t TotalFreeBufferBytes();
// Free bytes, free runs, and the largest run's bytes with its header; all 0 when the semaphore
// cannot be taken.
void WriteJournalFreeBufferInfo(uint32_t* totalBytes, uint32_t* runs, uint32_t* largestBytes);
// Prints the partition's statistics: free runs, the largest, the total, failed allocations and
// the delayed replies.
void WriteJournalBufferStats();
