// The journal image in NVRAM: its sizes, signatures and records, packed and little-endian, with no
// alignment (several fields lie on 2-byte boundaries). The image holds a soft header, four disk
// headers and four journalettes, one per slot; a journalette is a control area (a chain of
// committed atomic sets, each a head and its transaction records) and a payload area (the records'
// sectors). J2Manager keeps two copies, a DRAM working copy and the battery-backed PSRAM copy;
// these types overlay either. Definitions only; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disk/DiskIdentifier.h"
#include "util/ByteOrder.h"

// Slots, journalettes and per-disk headers.
constexpr unsigned MAX_NUMBER_OF_DRIVES = 4;

// The image and each copy of it: the PSRAM partition 0x10011001 and the DRAM region "/J2DRAM".
constexpr uint32_t J2PARTITIONSZ = 0x1A9200;
// Room reserved for the headers at the start of the image.
constexpr uint32_t j2JournalHeaders = 0x400;
// Usable bytes of a control area, and the bytes from a control area's start to its payload area
// (the 6 behind the usable ones hold the terminator and slack).
constexpr uint32_t j2CtrlSize = 0x43FA;
constexpr uint32_t j2CtrlSlot = 0x4400;
constexpr uint32_t j2TotalCtrlSize = MAX_NUMBER_OF_DRIVES * j2CtrlSlot;
// Bytes of a payload area: 815 whole sectors and 384 bytes.
constexpr uint32_t j2PayloadSize = 0x65F80;
// From one journalette's control area to the next one's.
constexpr uint32_t j2JournaletteStride = j2CtrlSlot + j2PayloadSize;
constexpr uint32_t kJ2SectorSize = 512;

// Soft header signatures: the current one, the previous version's (offsets too) and the legacy
// one (absolute addresses in the location fields). Disk headers carry the current one.
constexpr uint32_t J2signature = 0x4A323042;
constexpr uint32_t J2previousSignature = 0x4A323041;
constexpr uint32_t J2upgradeSignature = 0x4A323039;
// A soft magic written by a controlled wipe of the NVRAM; 0 is a blank one.
constexpr uint32_t kJ2WipedMagic = 0x55555555;

// The first two bytes of a committed set, written last.
constexpr uint16_t kJ2CommitMarker = 0x4A32;
// Bytes a commit writes as the terminator behind a chain, and a reset at a control area's start:
// the marker and the set id behind it, both 0, so that a set id left there by an earlier chain never
// reads as the head of an interrupted commit. (Readers look at the marker alone.)
constexpr uint32_t kJ2TerminatorBytes = 6;
// Bit 15 of a record's sector count: an injected write error, spilled as a media error.
constexpr uint16_t kJ2InjectedError = 0x8000;

struct J2softHeader {
    LE32 magic;
    LE16 numDisks;  // always MAX_NUMBER_OF_DRIVES
};
// Layout, bytes:
//   offset  size  field     meaning
//        0     4  magic     J2signature (an older image: its signature); kJ2WipedMagic, 0 blank
//        4     2  numDisks  MAX_NUMBER_OF_DRIVES
static_assert(sizeof(J2softHeader) == 6);

struct J2diskHeader {
    LE32 magic;               // J2signature once built
    DiskIdentifier identity;  // of the disk whose metadata the journalette holds
    LE16 diskNum;             // the slot its contents are written to
    LE16 valid;               // 1: bound to the disk present in diskNum
    LE16 clean;               // 1: no committed set in the control area
    LE32 journalette;         // the control area: offset from the image start (LEGACY: an address)
    LE32 payload;             // the payload area, in the same form
};
// Layout, bytes:
//   offset  size  field        meaning
//        0     4  magic        J2signature once built
//        4    68  identity     DiskIdentifier of the disk the journalette holds metadata of
//       72     2  diskNum      slot its contents are written to
//       74     2  valid        1: bound to the disk in diskNum
//       76     2  clean        1: no committed set in the control area
//       78     4  journalette  control area, offset from the image start
//       82     4  payload      payload area, offset from the image start
static_assert(sizeof(J2diskHeader) == 86);
static_assert(offsetof(J2diskHeader, journalette) == 78);

// The headers at the start of the image.
struct J2imageHeaders {
    J2softHeader soft;
    J2diskHeader diskHeader[MAX_NUMBER_OF_DRIVES];
};
constexpr uint32_t headerSpace = sizeof(J2imageHeaders);
// Layout, bytes:
//   offset  size  field          meaning
//        0     6  soft           J2softHeader
//        6   344  diskHeader[4]  J2diskHeader of each journalette, 86 bytes apart
static_assert(headerSpace == 0x15E);
static_assert(headerSpace <= j2JournalHeaders);
static_assert(offsetof(J2imageHeaders, diskHeader[1]) == 92);

// One journalled write of a committed set.
struct J2Transaction {
    LE32 clid;           // run-time reference to the cache view the write came from; 0 for none
    LE32 lba;            // first sector on the disk
    LE16 payloadOffset;  // where its data lies, in sectors from the control area's start
    LE16 numSecs;        // bits 0-14: sectors; bit 15: kJ2InjectedError
};
// Layout, bytes:
//   offset  size  field          meaning
//        0     4  clid           cache view of the write (run-time only), 0 for none
//        4     4  lba            first sector on the disk
//        8     2  payloadOffset  sectors from the control area's start to its data
//       10     2  numSecs        bits 0-14 sectors, bit 15 kJ2InjectedError
static_assert(sizeof(J2Transaction) == 12);

// The head of a committed set, followed by its numTran records.
struct AtomicSet {
    LE16 marker;      // kJ2CommitMarker once committed in this journalette
    LE32 setID;       // the transaction id, the same in every journalette the set touches
    LE16 numTran;     // at least 1
    LE32 extraClids;  // run-time reference to the set's extra cache views, 0 for none
    J2Transaction tran[1];
};
// Layout, bytes (a set takes 12 + 12 * numTran of its control area):
//   offset  size  field       meaning
//        0     2  marker      kJ2CommitMarker once committed, written last
//        2     4  setID       transaction id, the same in every journalette
//        6     2  numTran     J2Transaction records that follow, at least 1
//        8     4  extraClids  extra cache views (run-time only), 0 for none
//       12    12  tran[1]     first J2Transaction; the others follow
static_assert(sizeof(AtomicSet) == 24);

// Bytes an AtomicSet head and each of its J2Transaction records take in a control area.
constexpr uint32_t kAtomicSetHeadSize = offsetof(AtomicSet, tran);
constexpr uint32_t kJ2TransactionSize = sizeof(J2Transaction);
static_assert(kAtomicSetHeadSize == 12);

// Where a freshly built image puts journalette i's control area; its payload area follows the
// control slot.
constexpr uint32_t j2JournaletteOffset(unsigned i) {
    return j2JournalHeaders + i * j2JournaletteStride;
}
static_assert(j2JournaletteOffset(MAX_NUMBER_OF_DRIVES) == J2PARTITIONSZ);
// The payload offset, in sectors, of the first record of an empty journalette.
constexpr uint32_t kJ2FirstPayloadOffset = j2CtrlSlot / kJ2SectorSize;
static_assert(kJ2FirstPayloadOffset == 34);
