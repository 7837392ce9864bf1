// The sizes and signatures of the journal image in NVRAM that the journal's in-memory records are
// measured against. Constants only; no state.
#pragma once

#include <cstdint>

// Slots, journalettes and per-disk headers.
constexpr unsigned MAX_NUMBER_OF_DRIVES = 4;
// The soft header's signature of a current image.
constexpr uint32_t J2signature = 0x4A323042;
// Usable bytes of a journalette's control area and of its payload area.
constexpr uint32_t j2CtrlSize = 0x43FA;
constexpr uint32_t j2PayloadSize = 0x65F80;
// Bytes an AtomicSet head and each of its J2Transaction records take in a control area.
constexpr uint32_t kAtomicSetHeadSize = 12;
constexpr uint32_t kJ2TransactionSize = 12;
