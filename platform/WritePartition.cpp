/*
 * Hands out and takes back buffers in a partition of 512-byte blocks whose bookkeeping lies inside
 * the partition itself. writePartitionRecord must note the place and size before SetupBuffer can
 * lay it out, and allocation refuses to work until writePartitionLaidOut agrees. AllocateBuffer
 * cuts a run from the free list with takeRun and FreeBuffer links it back with insertFreeRun, both
 * under a PartitionHold. A task that finds no room waits on SharedPartitionSpaceWaitSem without
 * holding the partition, and FreeBufferAndWake gives that semaphore. The queries walk the same
 * list through forEachFreeRun.
 */
#include "platform/WritePartition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/PlatformInternal.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"

WritePartitionInfo* SharedPartitionInfo = nullptr;
uint32_t SharedOtherPartitionPtr = 0;
SEM_ID SharedPartitionSemaphore = nullptr;
SEM_ID SharedPartitionSpaceWaitSem = nullptr;
std::atomic<uint32_t> forceWakeup{0};
uint32_t numWaitTimes[2] = {};
SEM_ID SharedCommandSem = nullptr;
SEM_ID SharedResponseSem = nullptr;
SEM_ID writeBufferMutex = nullptr;

namespace {

constexpr int kSpaceWaitTicks = 60;
// 64 KiB of data, which blocksFor turns into 128 data blocks and a header, 129 blocks.
constexpr unsigned long kWaitBufferBytes = 0x10000;

template <class T = uint8_t>
T* at(uint32_t address) {
    return reinterpret_cast<T*>(uintptr_t(address));
}

// Keeps the low 32 bits only, so at() leads back to the same place just for memory below 4 GiB.
uint32_t addressOf(const void* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// Rounds the data up to whole blocks and adds one for the header: 512 bytes need 2 blocks, 513
// need 3, and 0 would need the header alone.
uint32_t blocksFor(unsigned long bytes) {
    return uint32_t((bytes + kWpBlockBytes - 1) / kWpBlockBytes + 1);
}

// Holds SharedPartitionSemaphore for a scope; each operation names its own failure messages.
class PartitionHold {
  public:
    PartitionHold(const char* takeError, const char* giveError) : mGiveError(giveError) {
        mHeld = semTake(SharedPartitionSemaphore, WAIT_FOREVER) == OK;
        if (!mHeld) {
            std::puts(takeError);
        }
    }
    // Gives the semaphore back only if the constructor got it. This holds even when held() is
    // false because no partition is recorded.
    ~PartitionHold() {
        if (mHeld && semGive(SharedPartitionSemaphore) != OK) {
            std::puts(mGiveError);
        }
    }
    PartitionHold(const PartitionHold&) = delete;
    PartitionHold& operator=(const PartitionHold&) = delete;
    bool held() const { return mHeld && SharedPartitionInfo != nullptr; }

  private:
    const char* mGiveError;
    bool mHeld;
};

// The returned object is built directly in the caller's variable, which is why this compiles with
// copying deleted and why the semaphore is taken and given once.
PartitionHold allocateHold() {
    return PartitionHold("!!!!! ERROR AllocateBuffer: Taking shared partition semaphore",
                         "!!!!!! ERROR AllocateBuffer: Posting shared partition semaphore failed");
}

uint32_t partitionEnd(const WritePartitionInfo& info) {
    return info.firstBlock + info.bufferBytes;
}

// The run whose header is at `address`, or null (with an error line) when the address or the
// run's extent does not lie on the partition's blocks.
WriteBufferHeader* runAt(const WritePartitionInfo& info, uint32_t address) {
    uint64_t const end = partitionEnd(info);
    if (address >= info.firstBlock && address < end && (address - info.firstBlock) % kWpBlockBytes == 0) {
        auto* run = at<WriteBufferHeader>(address);
        // The sum is done in 64 bits so that a damaged count cannot wrap past the check: 0x800000
        // blocks of 512 bytes are exactly 2^32, which 32 bits would turn into 0.
        if (run->blocks >= 1 && address + uint64_t(run->blocks) * kWpBlockBytes <= end) {
            return run;
        }
    }
    std::printf("WriteBuffer: free list damaged at 0x%X\n", address);
    return nullptr;
}

// The product is 32 bits wide, so the run's count must have passed runAt or allocatedRun first.
uint32_t runEnd(const WriteBufferHeader* run) {
    return addressOf(run) + run->blocks * kWpBlockBytes;
}

// Calls visit(run) for each free run in list order until it answers false or the list ends.
// False when the walk met a damaged link.
template <class Visit>
bool forEachFreeRun(const WritePartitionInfo& info, Visit visit) {
    for (uint32_t address = info.freeHead; address != 0;) {
        WriteBufferHeader* run = runAt(info, address);
        if (run == nullptr) {
            return false;
        }
        if (!visit(run)) {
            return true;
        }
        // Read after the visit, so a visitor that unlinks, cuts or clears a run has to answer
        // false to end the walk there.
        address = run->nextFree;
    }
    return true;
}

// Takes `need` blocks from the first free run that has them: a run of exactly that size whole,
// else the last `need` blocks of a larger one. Null when none fits.
WriteBufferHeader* takeRun(WritePartitionInfo& info, uint32_t need) {
    // Points at the word that leads to the visited run: freeHead at first, later the nextFree of
    // the run before it. Unlinking is then a single store in either case.
    uint32_t* link = &info.freeHead;
    WriteBufferHeader* taken = nullptr;
    forEachFreeRun(info, [&](WriteBufferHeader* run) {
        if (run->blocks == need) {
            *link = run->nextFree;
            taken = run;
        } else if (run->blocks > need) {
            // Cutting from the tail leaves the free run's header and its links in place. Asked for
            // 3 blocks, a run of 10 keeps 7, and the new header lies 7 * 512 = 3584 bytes after
            // the run's start. The count has to shrink first, because runEnd then yields that
            // address.
            run->blocks -= need;
            taken = at<WriteBufferHeader>(runEnd(run));
        } else {
            link = &run->nextFree;
        }
        return taken == nullptr;
    });
    return taken;
}

void printFreeError(unsigned long address, unsigned long bytes, uint32_t header, const WriteBufferHeader* run,
                    const WritePartitionInfo* info) {
    std::printf("WriteBuffer::FreeBuffer() - Error Freeing buffer\n----");
    std::printf(
        "Ptr: 0x%lX, Bytes: 0x%lX, HeaderPtr: 0x%lX, HeaderBlocks: 0x%lX, HeaderDataSize: 0x%lX, "
        "HeaderAllocated: 0x%lX SharedStart 0x%lx SharedEnd 0x%lx\n",
        address, bytes, (unsigned long)header, (unsigned long)(run ? run->blocks : 0),
        (unsigned long)(run ? run->bytes : 0), (unsigned long)(run ? run->allocated : 0),
        (unsigned long)(info ? info->firstBlock : 0), (unsigned long)(info ? partitionEnd(*info) : 0));
    std::fflush(stdout);
}

// The allocated run whose header is at `header`, or null when it is not one of `bytes` whose blocks
// hold them.
WriteBufferHeader* allocatedRun(const WritePartitionInfo& info, uint32_t header, unsigned long bytes) {
    // Bounds and block alignment are tested before the header is read, since the address comes
    // from the caller and may point anywhere.
    if (header < info.firstBlock || header >= partitionEnd(info) ||
        (header - info.firstBlock) % kWpBlockBytes) {
        return nullptr;
    }
    auto* run = at<WriteBufferHeader>(header);
    bool const fits = run->blocks >= blocksFor(bytes) &&
                      header + uint64_t(run->blocks) * kWpBlockBytes <= partitionEnd(info);
    // The byte count must equal the one stored at allocation, not just fit the run. A buffer freed
    // once has allocated 0, so freeing it again fails here.
    return run->bytes == bytes && run->allocated == 1 && fits ? run : nullptr;
}

// Links the freed run into the address-ordered list, merging it with the free runs it touches.
// False when it overlaps a free run (a damaged list); nothing changes then.
bool insertFreeRun(WritePartitionInfo& info, WriteBufferHeader* freed) {
    uint32_t const start = addressOf(freed);
    uint32_t const end = runEnd(freed);
    uint32_t* link = &info.freeHead;
    WriteBufferHeader* before = nullptr;
    WriteBufferHeader* after = nullptr;
    // Stops at the first free run at or above the freed one. Then `before` and `after` are its
    // neighbours in address order, either of them null at an end of the list, and `link` is the
    // word that has to lead to it.
    bool const walked = forEachFreeRun(info, [&](WriteBufferHeader* run) {
        if (addressOf(run) >= start) {
            after = run;
            return false;
        }
        before = run;
        link = &run->nextFree;
        return true;
    });
    // All checks come before the first write, so a refused run keeps its allocated header and the
    // list stays as it was.
    if (!walked || (before != nullptr && runEnd(before) > start) ||
        (after != nullptr && addressOf(after) < end)) {
        return false;
    }
    freed->bytes = 0;
    freed->allocated = 0;
    // The run above is absorbed first, so that the merge below passes on the combined size and the
    // right link. With 4 free blocks before, 3 freed and 5 free after, the freed run grows to 8
    // and the one before it to 12.
    if (after != nullptr && addressOf(after) == end) {
        freed->blocks += after->blocks;
        freed->nextFree = after->nextFree;
        std::memset(after, 0, sizeof *after);
    } else {
        freed->nextFree = after != nullptr ? addressOf(after) : 0;
    }
    if (before != nullptr && runEnd(before) == start) {
        before->blocks += freed->blocks;
        before->nextFree = freed->nextFree;
        // The absorbed header now lies inside a larger free run; clearing it leaves no old size or
        // link behind. The run before already leads onward, so `link` needs no change.
        std::memset(freed, 0, sizeof *freed);
    } else {
        *link = start;
    }
    return true;
}

// The free runs' sizes in blocks.
template <class Visit>
void visitFreeBlocks(const WritePartitionInfo& info, Visit visit) {
    forEachFreeRun(info, [&](WriteBufferHeader* run) {
        visit(run->blocks);
        return true;
    });
}

}  // namespace

AllocatorRegion* allocatorRegionOpen() {
    void* address = nullptr;
    // OM_CREATE is not passed, so a region that does not exist is reported as null and not made
    // here.
    if (sdOpen("/allocator", 0, 0, kAllocatorRegionBytes, 0, 0, &address) == nullptr) {
        return nullptr;
    }
    return static_cast<AllocatorRegion*>(address);
}

void writePartitionRecord(AllocatorRegion* region, void* partition, unsigned long size,
                          unsigned long driverBase) {
    region->partition = addressOf(partition);
    region->size = uint32_t(size);
    region->driverBase = uint32_t(driverBase);
    SharedOtherPartitionPtr = uint32_t(driverBase);
    auto* info = static_cast<WritePartitionInfo*>(partition);
    // Only the size word is written. The other words keep what the memory held until SetupBuffer
    // fills them in.
    info->size = uint32_t(size);
    SharedPartitionInfo = info;
}

void SetupBuffer() {
    WritePartitionInfo* info = SharedPartitionInfo;
    // The size comes from the information block, so writePartitionRecord must have run before.
    // With 65536 bytes, 65024 are left for buffers, which makes 127 blocks.
    uint32_t const size = info->size;
    info->bufferBytes = size - kWpBlockBytes;
    info->firstBlock = addressOf(info) + kWpBlockBytes;
    // Clears the headers of earlier runs as well, so no old buffer address passes allocatedRun
    // afterwards.
    std::memset(at(info->firstBlock), 0, info->bufferBytes);
    info->bufferBlocks = info->bufferBytes / kWpBlockBytes;
    info->blocksInUse = 0;
    auto* run = at<WriteBufferHeader>(info->firstBlock);
    *run = WriteBufferHeader{0, info->bufferBlocks, 0, 0};
    info->freeHead = info->firstBlock;
    info->failedAllocations = 0;
}

bool writeBufferAllocated(unsigned long address, unsigned long bytes) {
    const WritePartitionInfo* info = SharedPartitionInfo;
    // The lowest possible data address is one block after firstBlock, because a header precedes
    // it. This bound keeps the subtraction below inside the partition, and the upper one keeps the
    // cast from cutting off high bits.
    if (!writePartitionLaidOut() || address < uint64_t(info->firstBlock) + kWpBlockBytes ||
        address > UINT32_MAX || bytes == 0) {
        return false;
    }
    return allocatedRun(*info, uint32_t(address - kWpBlockBytes), bytes) != nullptr;
}

int CreateDataFastPathSemaphores() {
    constexpr int kOpenMode = OM_CREATE;
    SharedCommandSem = semOpen("/commandsem", SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, kOpenMode, nullptr);
    if (SharedCommandSem == nullptr) {
        std::puts("!!!!!! ERROR opening COMMAND semaphore");
        return 0;
    }
    SharedResponseSem =
        semOpen("/responsesem", SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, kOpenMode, nullptr);
    if (SharedResponseSem == nullptr) {
        std::puts("!!!!!! ERROR RESPONSE semaphore");
        return 0;
    }
    return 1;
}

int CreateSharedPartitionSemaphores() {
    SharedPartitionSemaphore = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (SharedPartitionSemaphore == nullptr) {
        std::puts("!!!!!! ERROR opening SHARED PARTITION semaphore");
        return 0;
    }
    // Starts full, so the first wait can return at once without any freed space; the waiters look
    // at the free list again after each wake-up.
    SharedPartitionSpaceWaitSem = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    if (SharedPartitionSpaceWaitSem == nullptr) {
        std::puts("!!!!!! ERROR Creating semaphore for Write Journal Space Wait");
        return 0;
    }
    return 1;
}

void DeleteSharedPartitionSemaphores() {
    // The command and response semaphores are not in this list and stay open.
    for (SEM_ID* sem : {&SharedPartitionSemaphore, &SharedPartitionSpaceWaitSem, &writeBufferMutex}) {
        if (*sem != nullptr) {
            semDelete(*sem);
            *sem = nullptr;
        }
    }
    // With no partition recorded, held() is false and writePartitionLaidOut answers false, so
    // later operations decline instead of following an old address.
    SharedPartitionInfo = nullptr;
    SharedOtherPartitionPtr = 0;
    forceWakeup = 0;
    numWaitTimes[0] = numWaitTimes[1] = 0;
}

void SetWPartitionStartLocal(void* partition, unsigned long size) {
    AllocatorRegion* region = allocatorRegionOpen();
    if (region == nullptr) {
        platform::platformFatal("the transport driver has no region /allocator");
    }
    writePartitionRecord(region, partition, size, 0);
    // Made once; a repeated call records the new partition and keeps the existing mutex.
    if (writeBufferMutex == nullptr) {
        writeBufferMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
}

bool writePartitionLaidOut() {
    const WritePartitionInfo* info = SharedPartitionInfo;
    // The size is tested before 512 is subtracted from it, as a smaller value would wrap round to
    // a huge one.
    return info != nullptr && info->size > kWpBlockBytes &&
           info->firstBlock == addressOf(info) + kWpBlockBytes &&
           info->bufferBytes == info->size - kWpBlockBytes &&
           info->bufferBlocks == info->bufferBytes / kWpBlockBytes;
}

uint32_t AllocateBuffer(unsigned long bytes, uint32_t* processAddress) {
    // A request for 0 bytes is sized as 1, so that the run has a data block behind its header.
    uint32_t const need = blocksFor(std::max(bytes, 1ul));
    if (processAddress != nullptr) {
        *processAddress = 0;
    }
    for (;;) {
        {
            // The hold ends with this inner block, before the wait below. Keeping it while waiting
            // would stop FreeBuffer from ever making room.
            PartitionHold hold = allocateHold();
            if (!hold.held() || !writePartitionLaidOut() || need > SharedPartitionInfo->bufferBlocks) {
                return 0;
            }
            WritePartitionInfo& info = *SharedPartitionInfo;
            if (WriteBufferHeader* run = takeRun(info, need)) {
                *run = WriteBufferHeader{uint32_t(bytes), need, 0, 1};
                info.blocksInUse += need;
                uint32_t const data = addressOf(run) + kWpBlockBytes;
                if (SharedOtherPartitionPtr == 0) {
                    return data;
                }
                if (processAddress != nullptr) {
                    *processAddress = data;
                }
                // The offset within the partition is the same on both sides, so data 4096 bytes
                // after the information block is returned as the driver's base plus 4096.
                return SharedOtherPartitionPtr + (data - addressOf(&info));
            }
            ++info.failedAllocations;
        }
        // The result is ignored: after a give or a time-out alike, the loop tries the list again.
        // The time-out also covers space returned by plain FreeBuffer, which gives no wake-up.
        semTake(SharedPartitionSpaceWaitSem, kSpaceWaitTicks);
        // The exchange uses the flag up, so one setting makes one waiter give up. It is looked at
        // only after a failed attempt and a wait.
        if (forceWakeup.exchange(0) == 1) {
            return 0;
        }
    }
}

uint32_t AllocateWriteBuffer(unsigned long bytes) {
    return AllocateBuffer(bytes, nullptr);
}

bool FreeBuffer(unsigned long address, unsigned long bytes) {
    PartitionHold hold("!!!!! ERROR FreeBuffer: Taking shared partition semaphore",
                       "!!!!!! ERROR FreeBuffer: Posting shared partition semaphore failed");
    if (!hold.held()) {
        return false;
    }
    WritePartitionInfo& info = *SharedPartitionInfo;
    // Reverses the translation done by AllocateBuffer; with a base of 0 both forms are equal.
    uint32_t const processAddress = SharedOtherPartitionPtr != 0
                                        ? uint32_t(address - SharedOtherPartitionPtr + addressOf(&info))
                                        : uint32_t(address);
    uint32_t const header = processAddress - kWpBlockBytes;
    WriteBufferHeader* run = allocatedRun(info, header, bytes);
    // Saved before the insertion, which may enlarge the run's count by a merge or clear the
    // header.
    uint32_t const freedBlocks = run != nullptr ? run->blocks : 0;
    if (run == nullptr || !insertFreeRun(info, run)) {
        // The header's words are printed only when it lies within the partition; otherwise the
        // address is not read and zeros are shown.
        bool const readable = header >= info.firstBlock && header < partitionEnd(info);
        printFreeError(address, bytes, header, readable ? at<WriteBufferHeader>(header) : nullptr, &info);
        return false;
    }
    // Limited to the current count so that a damaged counter stops at 0 and does not wrap.
    info.blocksInUse -= std::min(info.blocksInUse, freedBlocks);
    return true;
}

bool FreeBufferAndWake(unsigned long address, unsigned long bytes) {
    bool const freed = FreeBuffer(address, bytes);
    // Given after FreeBuffer has released the partition, and also when freeing failed; a waiter
    // woken for nothing finds no room and waits again.
    semGive(SharedPartitionSpaceWaitSem);
    return freed;
}

bool canAllocate(unsigned long count, unsigned long bytes) {
    PartitionHold hold = allocateHold();
    if (!hold.held()) {
        return false;
    }
    uint64_t const need = blocksFor(bytes);
    unsigned long fits = 0;
    forEachFreeRun(*SharedPartitionInfo, [&](WriteBufferHeader* run) {
        // With 129 blocks needed, a run of 129 counts 0, one of 130 to 258 counts 1 and one of 259
        // or more counts 2. The walk ends once enough are found.
        fits += (run->blocks > need) + (run->blocks > 2 * need);
        return fits < count;
    });
    return fits >= count;
}

bool WaitForWriteBufferSpace() {
    if (canAllocate(2, kWaitBufferBytes)) {
        return true;
    }
    bool const one = canAllocate(1, kWaitBufferBytes);
    // Waits for one buffer more than fits now: the second if one fits, otherwise the first.
    unsigned long const want = one ? 2 : 1;
    ++numWaitTimes[one ? 1 : 0];
    uint32_t const deadline = tickGet() + uint32_t((one ? 7 : 9) * sysClkRateGet());
    // The signed difference stays right when the tick counter wraps between the two readings, as
    // the wait is far shorter than half its range.
    for (int32_t left; (left = int32_t(deadline - tickGet())) > 0;) {
        semTake(SharedPartitionSpaceWaitSem, left);
        if (forceWakeup.exchange(0) == 1) {
            return false;
        }
        if (canAllocate(want, kWaitBufferBytes)) {
            return true;
        }
    }
    // Running out of time also answers true, so true does not promise that a buffer fits.
    return true;
}

uint32_t LargestFreeBuffer() {
    PartitionHold hold = allocateHold();
    uint32_t largest = 0;
    if (hold.held()) {
        visitFreeBlocks(*SharedPartitionInfo, [&](uint32_t blocks) { largest = std::max(largest, blocks); });
    }
    // The header block is taken off, so 129 blocks give 65536 bytes. The test for 0 keeps an empty
    // list from wrapping in the subtraction.
    return largest == 0 ? 0 : (largest - 1) * kWpBlockBytes;
}

void Largest2Buffers(uint32_t* sizes, unsigned long count) {
    std::fill(sizes, sizes + count, 0u);
    PartitionHold hold("!!!!! ERROR Largest2Buffers: Taking shared partition semaphore",
                       "!!!!!! ERROR Largest2Buffers: Posting shared partition semaphore failed");
    if (!hold.held() || count == 0) {
        return;
    }
    visitFreeBlocks(*SharedPartitionInfo, [&](uint32_t blocks) {
        uint32_t const bytes = (blocks - 1) * kWpBlockBytes;
        // Keeps the array sorted from largest to smallest by insertion: with 4096 and 1024 stored,
        // 2048 takes the second place and 1024 drops out. A run of a lone header block has 0 data
        // bytes and is never entered.
        uint32_t* place = std::find_if(sizes, sizes + count, [&](uint32_t size) { return size < bytes; });
        if (place != sizes + count) {
            std::copy_backward(place, sizes + count - 1, sizes + count);
            *place = bytes;
        }
    });
}

uint32_t TotalFreeBufferBytes() {
    PartitionHold hold = allocateHold();
    uint32_t total = 0;
    if (hold.held()) {
        visitFreeBlocks(*SharedPartitionInfo, [&](uint32_t blocks) { total += blocks * kWpBlockBytes; });
    }
    return total;
}

void WriteJournalFreeBufferInfo(uint32_t* totalBytes, uint32_t* runs, uint32_t* largestBytes) {
    *totalBytes = *runs = *largestBytes = 0;
    PartitionHold hold(
        "!!!!! WriteJournalLargestAndTotalFreeBuffers: ERROR: Taking shared partition semaphore",
        "!!!!!! WriteJournalLargestAndTotalFreeBuffers: ERROR: Posting shared partition semaphore failed");
    if (!hold.held()) {
        return;
    }
    visitFreeBlocks(*SharedPartitionInfo, [&](uint32_t blocks) {
        *totalBytes += blocks * kWpBlockBytes;
        *runs += 1;
        *largestBytes = std::max(*largestBytes, blocks * kWpBlockBytes);
    });
}

void WriteJournalBufferStats() {
    // Needs no starting values, because WriteJournalFreeBufferInfo zeroes all three before it
    // tries the semaphore.
    uint32_t total, runs, largest;
    WriteJournalFreeBufferInfo(&total, &runs, &largest);
    uint32_t const failed = SharedPartitionInfo != nullptr ? SharedPartitionInfo->failedAllocations : 0;
    std::printf("Write Journal: Current Number of Free Buffers in J1 = %d:\n", int(runs));
    std::printf(
        "Write Journal: Current Largest Buffer in Bytes including Header space (512 Bytes) available in J1 = "
        "%d\n",
        int(largest));
    std::printf("Write Journal: Current Sum of all Buffers in Bytes available in J1 = %d\n", int(total));
    std::printf("Write Journal: Number of failed allocations (kernel)= %d\n", int(failed));
    // The 1x line counts waits that began with no buffer fitting, the 2x line those that began
    // with one fitting and wanted a second.
    std::printf("Write Journal: Number of delayed USB replies 1x = %d\n", int(numWaitTimes[0]));
    std::printf("Write Journal: Number of delayed USB replies 2x = %d\n", int(numWaitTimes[1]));
}
