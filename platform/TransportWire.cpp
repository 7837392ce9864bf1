/*
 * Moves commands and answers through two 64-slot rings in memory shared by a producer and a
 * consumer, and reads and writes the scatter-gather list beside them. Both rings run on the same
 * templates: a producer takes an insert point, fills the slot, then publishes it by moving the
 * producer index; a consumer gives back its previous slot by asking for the next. Each side stores
 * only its own index and loads the other's with acquire order. Bad indexes and counts go to one
 * process-wide reporter.
 */
#include "platform/TransportWire.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void reportToStandardError(const char* text) {
    std::fprintf(stderr, "kovd: %s\n", text);
}

std::atomic<UsbQueueErrorReport> gReport{reportToStandardError};

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut. The buffer lives on this stack, so a reporter must copy what
// it wants to keep.
void report(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    gReport.load(std::memory_order_relaxed)(text);
}

// The index words are plain integers because the ring layout is fixed; atomic_ref gives them
// ordering without changing it.
uint32_t loadAcquire(uint32_t& word) {
    return std::atomic_ref<uint32_t>(word).load(std::memory_order_acquire);
}
void storeRelease(uint32_t& word, uint32_t value) {
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}

uint32_t next(uint32_t index) {
    return (index + 1) % kUsbRingSlots;
}

bool indexesValid(const char* operation, uint32_t producer, uint32_t consumer) {
    if (producer < kUsbRingSlots && consumer < kUsbRingSlots) {
        return true;
    }
    report("%s: ring index out of range (producer %u, consumer %u)", operation, producer, consumer);
    return false;
}

// The consumer's step over either ring: release the slot held since the last call, then hand
// out the next one. `slots` holds kUsbRingSlots entries.
template <class Ring, class Slot>
int consume(Ring* ring, Slot* slots, Slot*& slot, uint32_t& index, const char* operation) {
    slot = nullptr;
    uint32_t const producer = loadAcquire(ring->producer);
    uint32_t consumer = ring->consumer;
    if (!indexesValid(operation, producer, consumer)) {
        // Both indexes stay as they were, so every further call reports again until they are back
        // in range.
        storeRelease(ring->inUse, 0);
        return 0;
    }
    // The held slot is released only once another is waiting. With producer 5, consumer 3 and
    // inUse 1, this call moves to slot 4 and hands it out; the next moves to 5, finds the ring
    // empty and clears inUse, so a later command in slot 5 is taken without a step.
    if (ring->inUse != 0 && producer != consumer) {
        consumer = next(consumer);
        // From this store on the producer may refill the old slot, so the caller must have
        // finished with it.
        storeRelease(ring->consumer, consumer);
    }
    if (producer == consumer) {
        storeRelease(ring->inUse, 0);
        return 0;
    }
    storeRelease(ring->inUse, 1);
    slot = &slots[consumer];
    index = consumer;
    return 1;
}

// The producer's insert point: the slot at the producer index unless the ring is full.
template <class Ring, class Slot>
int insertPoint(Ring* ring, Slot* slots, Slot*& slot, const char* operation) {
    slot = nullptr;
    uint32_t const producer = ring->producer;
    uint32_t const consumer = loadAcquire(ring->consumer);
    // One slot always stays empty, since equal indexes mean an empty ring: at producer 63 and
    // consumer 0 the ring is full with 63 entries.
    if (!indexesValid(operation, producer, consumer) || next(producer) == consumer) {
        return 0;
    }
    slot = &slots[producer];
    return 1;
}

// The producer index whose slot may be published; false when the ring is full (or an index is
// bad).
template <class Ring>
bool publishable(Ring* ring, const char* operation, uint32_t* producerOut) {
    // Taking an insert point reserves nothing, so fullness is checked again here; until
    // publication, repeated calls hand out the same slot.
    uint32_t const producer = ring->producer;
    uint32_t const consumer = loadAcquire(ring->consumer);
    if (!indexesValid(operation, producer, consumer) || next(producer) == consumer) {
        return false;
    }
    *producerOut = producer;
    return true;
}

}  // namespace

const char* tdTransportKindName(uint8_t kind) {
    static const char* const kNames[] = {"USB", "FireWire", "SATA/eSATA", "PICe"};
    return kind < 4 ? kNames[kind] : "Unknown";
}

// The index must be below kUsbSgMaxEntries. A length of 0x1200 is stored as bytes 00 12 00 00.
void usbSgListSetEntry(UsbSgList* list, uint32_t index, uint32_t length, uint32_t address) {
    auto* at =
        reinterpret_cast<volatile uint8_t*>(list) + offsetof(UsbSgList, entries) + index * sizeof(UsbSgEntry);
    for (int i = 0; i < 4; ++i) {
        at[i] = uint8_t(length >> (8 * i));
        at[4 + i] = uint8_t(address >> (8 * i));
    }
}

void usbSgListSetCount(UsbSgList* list, uint32_t count) {
    std::atomic_thread_fence(std::memory_order_release);
    auto* at = reinterpret_cast<volatile uint8_t*>(list);
    for (int i = 0; i < 4; ++i) {
        at[i] = uint8_t(count >> (8 * i));
    }
}

uint32_t usbSgListCount(const UsbSgList* list) {
    uint32_t count;
    std::memcpy(&count, list, sizeof count);
    // Pairs with the release fence in usbSgListSetCount, keeping the caller's entry reads after
    // the count.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (count > kUsbSgMaxEntries) {
        report("usbSgListCount: %u entries, more than the %u the list holds", count, kUsbSgMaxEntries);
        return 0;
    }
    return count;
}

UsbSgEntry usbSgListEntry(const UsbSgList* list, uint32_t index) {
    UsbSgEntry entry{};
    // An index past the end yields a zero entry, without a report.
    if (index < kUsbSgMaxEntries) {
        std::memcpy(&entry, &list->entries[index], sizeof entry);
    }
    return entry;
}

void UsbQueueInitRequestQueue(UsbRequestRing* ring) {
    std::memset(ring, 0, sizeof *ring);
    std::atomic_thread_fence(std::memory_order_release);
}

void UsbQueueInitResponseQueue(UsbResponseRing* ring) {
    std::memset(ring, 0, sizeof *ring);
    std::atomic_thread_fence(std::memory_order_release);
}

int UsbQueueGetNextRequest(UsbRequestRing* ring, TD_COMMAND_BLOCK*& slot) {
    uint32_t index;
    return consume(ring, ring->slots, slot, index, "UsbQueueGetNextRequest");
}

int UsbQueueGetNextResponseInsertPoint(UsbResponseRing* ring, tdCmdResp*& slot) {
    return insertPoint(ring, ring->slots, slot, "UsbQueueGetNextResponseInsertPoint");
}

int UsbQueueFinishResponseInsert(UsbResponseRing* ring, uint32_t length) {
    uint32_t producer;
    if (!publishable(ring, "UsbQueueFinishResponseInsert", &producer)) {
        return 0;
    }
    // Must precede the producer store, whose release order makes the length visible together with
    // the slot.
    ring->lengths[producer] = length;
    storeRelease(ring->producer, next(producer));
    return 1;
}

int UsbQueueGetNextRequestInsertPoint(UsbRequestRing* ring, TD_COMMAND_BLOCK*& slot) {
    return insertPoint(ring, ring->slots, slot, "UsbQueueGetNextRequestInsertPoint");
}

int UsbQueueFinishRequestInsert(UsbRequestRing* ring) {
    uint32_t producer;
    if (!publishable(ring, "UsbQueueFinishRequestInsert", &producer)) {
        return 0;
    }
    storeRelease(ring->producer, next(producer));
    return 1;
}

int UsbQueueGetNextResponse(UsbResponseRing* ring, tdCmdResp*& slot, uint32_t& length) {
    uint32_t index = 0;
    int const got = consume(ring, ring->slots, slot, index, "UsbQueueGetNextResponse");
    length = got ? ring->lengths[index] : 0;
    return got;
}

void UsbQueueFlushRequests(UsbRequestRing* ring) {
    uint32_t const producer = loadAcquire(ring->producer);
    if (producer >= kUsbRingSlots) {
        report("UsbQueueFlushRequests: ring index out of range (producer %u)", producer);
        return;
    }
    // The consumer index is overwritten unchecked, so a flush also repairs one that was out of
    // range.
    storeRelease(ring->consumer, producer);
    // Left at 1, the flag would make the next consume step over the first new command: with both
    // indexes at 7 and one command added, it would move to 8 and find the ring empty.
    storeRelease(ring->inUse, 0);
}

UsbQueueErrorReport usbQueueSetErrorReport(UsbQueueErrorReport reportFunction) {
    return gReport.exchange(reportFunction != nullptr ? reportFunction : reportToStandardError);
}
