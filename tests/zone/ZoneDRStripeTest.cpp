// The double-parity kinds on real images: every line's P and Q on the regions are those of the
// line's own bytes, whatever writes brought them there, and a write answers Success only when the
// rebuild (from the other columns and P) can give its data back.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/WindowFixtures.h"
#include "support/ZoneDataPathFixture.h"

namespace {

using namespace zonedata;
using kovtest::Bytes;

constexpr unsigned long kChunk = 4096;

Entry::RedundancyType const kKinds[] = {Entry::DRStripe4, Entry::DRStripe5, Entry::DRStripe6,
                                        Entry::DRStripe8, Entry::DRStripe10};

Bytes slice(Bytes const& bytes, size_t at, size_t length) {
    return {bytes.begin() + long(at), bytes.begin() + long(at + length)};
}

class DRStripeLines : public ZoneDataPathTest {
  protected:
    // The slots of the line that holds zone offset x: its data columns in order, then P, then Q.
    std::vector<unsigned> membersOf(unsigned long zone, unsigned long x) {
        Entry const entry = record(zone);
        unsigned long const line = entry.GetStripeDataWidth() * kChunk;
        unsigned long const start = x / line * line;
        std::vector<unsigned> slots;
        unsigned s = 0;
        for (unsigned j = 0; j < entry.GetStripeDataWidth(); ++j) {
            EXPECT_EQ(entry.CalculateDataRegion(start + j * kChunk, s), StatusCode::Success);
            slots.push_back(s);
        }
        EXPECT_EQ(entry.CalculatePrimaryRedundancyRegion(start, s), StatusCode::Success);
        slots.push_back(s);
        EXPECT_EQ(entry.CalculateSecondaryRedundancyRegion(start, s), StatusCode::Success);
        slots.push_back(s);
        return slots;
    }

    // The bytes the image of slot s's disk holds at a region offset.
    Bytes member(Entry const& entry, unsigned s, uint64_t offset) {
        return onDisk(uint16_t(entry.LogicalDisk[s]), uint32_t(entry.Region[s]), offset, kChunk);
    }

    void release(unsigned long zone) {
        for (int slot = 0; slot < 4; ++slot) {
            sataFaultClear(slot);
        }
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(zm->DeallocateZone(zone, iot), StatusCode::Success);
        EXPECT_EQ(iot.commit(), StatusCode::Success);
    }
};

// The same bytes written as one run and as pieces that start and end inside lines leave the same
// P and Q, each the XOR and the GF(2^8) sum of its own line's chunks.
TEST_F(DRStripeLines, EachLinesPAndQAreThoseOfItsOwnBytesWhateverTheWrites) {
    for (Entry::RedundancyType kind : kKinds) {
        unsigned long const whole = build(kind);
        unsigned long const pieces = build(kind);
        unsigned const dw = record(whole).GetStripeDataWidth();
        unsigned long const line = dw * kChunk;
        unsigned long const lines = 5;
        Bytes const bytes = pattern(lines * line, uint32_t(kind));

        Bytes copy = bytes;
        ASSERT_EQ(write(whole, 0, copy), StatusCode::Success) << kind;
        unsigned long const cuts[] = {3 * kChunk, line + kChunk, kChunk, 2 * line - kChunk};
        for (unsigned long at = 0, i = 0; at < bytes.size(); ++i) {
            unsigned long const n = std::min(cuts[i % 4], bytes.size() - at);
            Bytes piece = slice(bytes, at, n);
            ASSERT_EQ(write(pieces, at, piece), StatusCode::Success) << kind << " at " << at;
            at += n;
        }
        spill();

        for (unsigned long zone : {whole, pieces}) {
            Bytes back(bytes.size());
            ASSERT_EQ(read(zone, 0, back), StatusCode::Success) << kind;
            EXPECT_EQ(back, bytes) << kind;
            Entry const entry = record(zone);
            for (unsigned long l = 0; l < lines; ++l) {
                std::vector<unsigned> const slots = membersOf(zone, l * line);
                std::vector<Bytes> chunks;
                Bytes p(kChunk, 0);
                for (unsigned j = 0; j < dw; ++j) {
                    chunks.push_back(slice(bytes, l * line + j * kChunk, kChunk));
                    for (size_t b = 0; b < kChunk; ++b) {
                        p[b] ^= chunks.back()[b];
                    }
                }
                std::string const what = std::to_string(kind) + (zone == whole ? " whole" : " in pieces") +
                                         ", line " + std::to_string(l);
                EXPECT_EQ(member(entry, slots[dw], l * kChunk), p) << what;
                EXPECT_EQ(member(entry, slots[dw + 1], l * kChunk), kovtest::qOf(chunks, kChunk)) << what;
            }
        }
    }
}

// Only P is read to rebuild a line, so a write may lose one of its data columns and P, and Q on
// top; a write that loses two of those answers WriteError, and its data is not read back as if
// it were there.
TEST_F(DRStripeLines, AWriteStandsOneLostMemberOfThoseTheRebuildReadsAndNoMore) {
    constexpr int P = -1;
    constexpr int Q = -2;
    struct Case {
        char const* name;
        std::vector<int> lost;  // data column numbers, P, Q
        StatusCode expected;
    };
    Case const cases[] = {
        {"a data column", {1}, StatusCode::Success},
        {"P", {P}, StatusCode::Success},
        {"Q", {Q}, StatusCode::Success},
        {"a data column and Q", {0, Q}, StatusCode::Success},
        {"P and Q", {P, Q}, StatusCode::Success},
        {"two data columns", {0, 1}, StatusCode::WriteError},
        {"a data column and P", {1, P}, StatusCode::WriteError},
    };
    for (Entry::RedundancyType kind : kKinds) {
        for (Case const& c : cases) {
            std::string const what = std::to_string(kind) + ", " + c.name;
            unsigned long const zone = build(kind);
            unsigned long const line = record(zone).GetStripeDataWidth() * kChunk;
            std::vector<unsigned> const slots = membersOf(zone, line);
            for (int member : c.lost) {
                unsigned const s = member >= 0 ? slots[member] : slots[slots.size() - (member == P ? 2 : 1)];
                auto const [first, last] = sectorsOf(zone, s);
                unwritable(uint16_t(record(zone).LogicalDisk[s]), first, last);
            }
            Bytes data = pattern(2 * line, uint32_t(kind) * 10 + unsigned(c.lost.size()));
            testing::internal::CaptureStdout();
            EXPECT_EQ(write(zone, line, data), c.expected) << what;
            std::string const printed = testing::internal::GetCapturedStdout();
            for (int slot = 0; slot < 4; ++slot) {
                sataFaultClear(slot);
            }
            Bytes back(data.size());
            testing::internal::CaptureStdout();
            StatusCode const read = this->read(zone, line, back);
            std::string const reread = testing::internal::GetCapturedStdout();
            if (std::find(c.lost.begin(), c.lost.end(), Q) != c.lost.end()) {
                std::vector<std::string> const patches = patchesIn(printed);
                EXPECT_NE(std::find(patches.begin(), patches.end(),
                                    "InitiateBackgroundPatch " + std::to_string(zone) + " " +
                                        std::to_string(line) + " 2"),
                          patches.end())
                    << what << ": a Q not written is still repaired";
            }
            if (c.expected == StatusCode::Success) {
                EXPECT_EQ(read, StatusCode::Success) << what << "\n" << printed << reread;
                EXPECT_EQ(back, data) << what;
            } else {
                EXPECT_NE(printed.find("Too many write failures (2): Unrecoverable WriteError"),
                          std::string::npos)
                    << what << "\n"
                    << printed;
                EXPECT_NE(read, StatusCode::Success) << what << ": the lost data is not made up";
            }
            release(zone);
        }
    }
}

}  // namespace
