// Shared-data regions: named memory, each mapped at a fixed address of its own in one arena between
// 64 KiB and 2 GiB, so 32-bit address fields hold real addresses and the addresses kept across a
// restart stay valid. The NVRAM regions are backed by the box's files (nvram/dram.bin,
// nvram/psram.bin) and survive the process being killed; the others are private memory.
// Thread-safe; regions without a backing file work before the platform is bound to a box.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

typedef unsigned MMU_ATTR;

// Where a named region lives: fixed regions have a table entry; any other name gets an address in
// the arena's spare part (fixed for the run only).
constexpr uintptr_t kArenaBase = 0x20000000;
constexpr uintptr_t kArenaEnd = 0x40000000;
// The arena's last part is a heap of records, not regions (os::memalign32, platform/Memory.h).
constexpr uintptr_t kArenaHeapBase = 0x38000000;

// Maps the region `name` and stores its address through pVirtAddress. An existing region is
// answered as it is, unless `size` is more than it maps (EINVAL); a missing one needs OM_CREATE in
// `mode` (else ENOENT). A file-backed region
// maps its whole file (created zeroed at the table's size when missing), which may be larger than
// `size`. A region that cannot be mapped at its address ends the process (status 4). `options`,
// `physAddress` and `attr` are recorded only.
SD_ID sdOpen(const char* name, int options, int mode, size_t size, off_t physAddress, MMU_ATTR attr,
             void** pVirtAddress);

// Unmaps the region and forgets its name. A backing file is never deleted.
STATUS sdDelete(SD_ID id, int options);

// The region's address and mapped size; ERROR for an unknown id.
STATUS sdInfoGet(SD_ID id, void** address, size_t* size);
