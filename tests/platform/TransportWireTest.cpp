// The fast path's rings and the scatter-gather list, on rings of their own in exactly sized heap
// blocks, so that an access past the 64 slots is out of bounds (the sanitizer build reports it).
#include "platform/TransportWire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns one zeroed heap block of exactly sizeof(Ring) bytes. No constructor runs, so a test starts
// with indexes, in-use flag and length words all zero and sets only the fields it needs.
template <class Ring>
struct HeapRing {
    HeapRing() : ring(static_cast<Ring*>(std::calloc(1, sizeof(Ring)))) {}
    ~HeapRing() { std::free(ring); }
    Ring* ring;
};

// The report callback receives nothing but the text, so the captured reports have to live at
// namespace scope. Each text is copied into a string and does not depend on the caller's buffer.
std::vector<std::string> gReports;
void captureReport(const char* text) {
    gReports.emplace_back(text);
}

// Captures what the ring operations report for the test's scope.
struct CapturedReports {
    // Setting a handler returns the one it replaces, which the destructor puts back so that later
    // tests do not report into this list. Opening a scope also empties the list.
    CapturedReports() : previous(usbQueueSetErrorReport(captureReport)) { gReports.clear(); }
    ~CapturedReports() { usbQueueSetErrorReport(previous); }
    UsbQueueErrorReport previous;
};

}  // namespace

TEST(TransportWireTest, AFullRingGivesNoInsertPointAndRefusesTheFinish) {
    HeapRing<UsbRequestRing> request;
    HeapRing<UsbResponseRing> response;
    // The ring is full when advancing the producer would make it equal the consumer: (63 + 1) mod
    // 64 = 0. One slot therefore stays unused and at most 63 are filled, since equal indexes
    // already mean empty.
    request.ring->producer = response.ring->producer = 63;
    request.ring->consumer = response.ring->consumer = 0;

    // Non-null dummies, never dereferenced: they show that a refused call sets the pointer to null
    // and does not merely leave it alone.
    TD_COMMAND_BLOCK* block = reinterpret_cast<TD_COMMAND_BLOCK*>(1);
    tdCmdResp* answer = reinterpret_cast<tdCmdResp*>(1);
    EXPECT_EQ(UsbQueueGetNextRequestInsertPoint(request.ring, block), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(UsbQueueFinishRequestInsert(request.ring), 0);
    EXPECT_EQ(UsbQueueGetNextResponseInsertPoint(response.ring, answer), 0);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(UsbQueueFinishResponseInsert(response.ring, 20), 0);
    EXPECT_EQ(request.ring->producer, 63u);
    EXPECT_EQ(response.ring->producer, 63u);
    // The refused finish must not write the length word either; it still has the zero from calloc.
    EXPECT_EQ(response.ring->lengths[63], 0u);
}

TEST(TransportWireTest, AnswersTakeConsecutiveSlotsAcrossTheWrap) {
    HeapRing<UsbResponseRing> response;
    // Starting at 62, three inserts fill slots 62, 63 and 0 and leave the producer at 1.
    response.ring->producer = response.ring->consumer = 62;
    for (uint32_t id = 1; id <= 3; ++id) {
        tdCmdResp* slot = nullptr;
        ASSERT_EQ(UsbQueueGetNextResponseInsertPoint(response.ring, slot), 1);
        *slot = tdCmdResp{0, 0, 0, 0, id};
        ASSERT_EQ(UsbQueueFinishResponseInsert(response.ring, 20), 1);
    }
    EXPECT_EQ(response.ring->producer, 1u);
    for (uint32_t slot : {62u, 63u, 0u}) {
        EXPECT_EQ(response.ring->lengths[slot], 20u) << slot;
    }
    // The driver consumes them in order, each with its length word.
    tdCmdResp* got = nullptr;
    uint32_t length = 0;
    for (uint32_t id = 1; id <= 3; ++id) {
        ASSERT_EQ(UsbQueueGetNextResponse(response.ring, got, length), 1);
        EXPECT_EQ(got->transId, id);
        EXPECT_EQ(length, 20u);
    }
    EXPECT_EQ(UsbQueueGetNextResponse(response.ring, got, length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(response.ring->consumer, 1u);
}

TEST(TransportWireTest, TheConsumerHoldsItsSlotUntilItAsksAgain) {
    HeapRing<UsbRequestRing> request;
    UsbRequestRing* ring = request.ring;
    ring->producer = ring->consumer = 5;
    // In-use set on an empty ring must not release a slot: moving the consumer to 6 with the
    // producer at 5 would make the ring look full, with 63 stale requests.
    ring->inUse = 1;
    TD_COMMAND_BLOCK* slot = reinterpret_cast<TD_COMMAND_BLOCK*>(1);
    EXPECT_EQ(UsbQueueGetNextRequest(ring, slot), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(ring->inUse, 0u) << "an empty ring clears in-use";
    EXPECT_EQ(ring->consumer, 5u);

    TD_COMMAND_BLOCK* insert = nullptr;
    ASSERT_EQ(UsbQueueGetNextRequestInsertPoint(ring, insert), 1);
    insert->transId = 77;
    ASSERT_EQ(UsbQueueFinishRequestInsert(ring), 1);
    ASSERT_EQ(UsbQueueGetNextRequest(ring, slot), 1);
    EXPECT_EQ(slot, &ring->slots[5]) << "handed out at the unchanged consumer";
    EXPECT_EQ(slot->transId, 77u);
    EXPECT_EQ(ring->inUse, 1u);

    // While held, the slot counts as filled: 62 more fill the ring.
    for (int i = 0; i < 62; ++i) {
        // The producer stands at 6 after the first insert, and 62 more take it round to 4. The
        // next step would reach the consumer, still 5, so the ring is full.
        ASSERT_EQ(UsbQueueGetNextRequestInsertPoint(ring, insert), 1) << i;
        ASSERT_EQ(UsbQueueFinishRequestInsert(ring), 1);
    }
    EXPECT_EQ(UsbQueueGetNextRequestInsertPoint(ring, insert), 0);
    // This call first releases slot 5 by moving the consumer to 6, then hands out slot 6. That
    // leaves room for exactly one insert, at slot 4.
    ASSERT_EQ(UsbQueueGetNextRequest(ring, slot), 1);
    EXPECT_EQ(slot, &ring->slots[6]);
    EXPECT_EQ(UsbQueueGetNextRequestInsertPoint(ring, insert), 1) << "the released slot is free again";

    // The flush drops the held slot together with the waiting ones. In-use has to be cleared with
    // them, as no slot is held any more.
    UsbQueueFlushRequests(ring);
    EXPECT_EQ(ring->consumer, ring->producer);
    EXPECT_EQ(ring->inUse, 0u);
    EXPECT_EQ(UsbQueueGetNextRequest(ring, slot), 0);
}

TEST(TransportWireTest, AnIndexOutOfRangeIsAnEmptyRingAndAReport) {
    CapturedReports reports;
    struct Case {
        uint32_t producer, consumer;
    };
    // 64 is the first invalid index. Each side is tried out of range with the other valid, so
    // checking only one of them would not pass.
    for (Case c : {Case{64, 0}, Case{0, 64}, Case{0xFFFFFFFF, 3}}) {
        HeapRing<UsbRequestRing> request;
        HeapRing<UsbResponseRing> response;
        request.ring->producer = response.ring->producer = c.producer;
        request.ring->consumer = response.ring->consumer = c.consumer;
        request.ring->inUse = 1;
        gReports.clear();

        TD_COMMAND_BLOCK* block = nullptr;
        tdCmdResp* answer = nullptr;
        // A non-zero start makes the reset to 0 visible.
        uint32_t length = 7;
        EXPECT_EQ(UsbQueueGetNextRequest(request.ring, block), 0);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(request.ring->inUse, 0u);
        EXPECT_EQ(UsbQueueGetNextResponse(response.ring, answer, length), 0);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(UsbQueueGetNextRequestInsertPoint(request.ring, block), 0);
        EXPECT_EQ(UsbQueueFinishResponseInsert(response.ring, 20), 0);
        EXPECT_EQ(request.ring->consumer, c.consumer) << "nothing moved";
        EXPECT_EQ(response.ring->producer, c.producer);
        // One report from each of the four ring calls above, in call order. The assertion also
        // guards the access to the first element below.
        ASSERT_EQ(gReports.size(), 4u);
        EXPECT_NE(gReports[0].find("UsbQueueGetNextRequest: ring index out of range"), std::string::npos)
            << gReports[0];
    }
}

TEST(TransportWireTest, TheScatterGatherListIsReadAsWrittenAndBoundedByItsSize) {
    CapturedReports reports;
    HeapRing<UsbSgList> list;
    usbSgListSetEntry(list.ring, 0, 0x1000, 0x21800000);
    usbSgListSetEntry(list.ring, 519, 512, 0x23000200);
    usbSgListSetCount(list.ring, 520);
    EXPECT_EQ(usbSgListCount(list.ring), 520u);
    // Raw bytes pin the layout independently of the accessors: entry 0 starts at byte 4, so 0x1000
    // is stored as 00 10 00 00 and 0x21800000 as 00 00 80 21 in bytes 8 to 11.
    const auto* bytes = reinterpret_cast<const uint8_t*>(list.ring);
    EXPECT_EQ(bytes[4], 0x00);
    EXPECT_EQ(bytes[5], 0x10) << "length little-endian at 4";
    EXPECT_EQ(bytes[11], 0x21) << "address at 8";
    UsbSgEntry last = usbSgListEntry(list.ring, 519);
    EXPECT_EQ(last.length, 512u);
    EXPECT_EQ(last.address, 0x23000200u);

    // One more than the 520 entries: the count reads as 0, not as a clamped 520, and setting and
    // reading it give a single report together.
    usbSgListSetCount(list.ring, 521);
    EXPECT_EQ(usbSgListCount(list.ring), 0u);
    EXPECT_EQ(gReports.size(), 1u);
    EXPECT_EQ(usbSgListEntry(list.ring, 520).length, 0u) << "no entry past the list";
}

TEST(TransportWireTest, LinkAndAbortNoticesAreRecognisedByTheirBitPairs) {
    struct Case {
        uint32_t flags;
        bool link, abort;
    };
    // A notice needs bit 0x8 together with its own bit: 0x40 or 0x80 for link, 0x100 for abort.
    // Either half alone is no notice, and 0x1C8 carries all four bits, so it is both.
    for (Case c : {Case{0x48, true, false}, Case{0x88, true, false}, Case{0x108, false, true},
                   Case{0x40, false, false}, Case{0x8, false, false}, Case{0x1C8, true, true},
                   Case{0x2, false, false}}) {
        EXPECT_EQ(tdIsLinkNotice(c.flags), c.link) << std::hex << c.flags;
        EXPECT_EQ(tdIsAbortNotice(c.flags), c.abort) << std::hex << c.flags;
    }
    EXPECT_STREQ(tdTransportKindName(2), "SATA/eSATA");
    // A kind without a name still yields a printable string, not a null pointer.
    EXPECT_STREQ(tdTransportKindName(4), "Unknown");
}
