// The one writer of the NVRAM regions ("/nvramDRAMSim", "/nvramPSRAM"): every store the system
// makes into them goes through nvramStore or nvramFill, one call per store, in the order in which
// the stores must survive a crash. Each store is fenced on both sides, so neither the compiler nor
// the processor lets one store's bytes pass another's. A region is a shared mapping of the box's
// file, so a store made is a store kept: after the process is killed, a region holds a prefix of
// the stores made (and of the bytes of the one in progress).
//
// Faults, for crash tests: the box's state key "nvram.fault" (read at bind and at each reload of
// the state) or nvramFaultSet takes "kill N": the N-th store from then on is not made, the process
// is killed (SIGKILL) instead; "fail N": from the N-th store from then on, no store is made and
// each call answers ERROR, until the fault changes (the device refuses writes); "record": every
// store from then on is kept for nvramRecordedStores; an empty text: no fault.
// Thread-safe: stores from several tasks are counted exactly once each; records are kept under a
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Types.h"

// Copies `bytes` bytes from `source` to `destination`, as one store: OK, or ERROR when the store
// was refused (nothing of it reached the region).
STATUS nvramStore(void* destination, void const* source, size_t bytes);
// Sets `bytes` bytes at `destination` to `value`, as one store; answered as nvramStore.
STATUS nvramFill(void* destination, int value, size_t bytes);

// Sets the fault: OK, or ERROR (the fault unchanged) for a text that is none of the forms above.
// The store count of "kill N" and "fail N" starts at this call.
STATUS nvramFaultSet(const std::string& text);

// One recorded store: where it went (the region's name and the offset in it; an empty name for a
// store outside every shared-data region) and its bytes.
struct NvramStoreRecord {
    std::string region;
    size_t offset;
    std::vector<uint8_t> bytes;
};
// The stores recorded since "record" was set, oldest first; recording goes on. At most 64 MiB of
// bytes are kept: later stores are not recorded.
std::vector<NvramStoreRecord> nvramRecordedStores();
