// CRC-32 over the reflected polynomial 0xEDB88320: GetCRC checks the system's own persistent records,
// GetGPTCRC is the standard CRC-32 that GPT headers and entry arrays carry. The tables are constant,
// so every function may be called from any task at any time, before InitCRC too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The standard table of the reflected polynomial: entry i is i after 8 reflected shift-and-divide
// steps.
extern std::array<uint32_t, 256> const CRCTable;

// Kept for the owners that call it before their first checksum; the tables are built at compile
// time, so there is nothing left to fill. Idempotent and thread-safe.
void InitCRC();

// The system's checksum: initial value 0, no final inversion. 0 for an empty range.
uint32_t GetCRC(void const* data, unsigned long length);

// The standard CRC-32: initial value 0xFFFFFFFF, final inversion. 0 for an empty range.
uint32_t GetGPTCRC(unsigned char const* data, unsigned long length);

// The two engines behind both checksums, for the tests and the benchmark that compare them. Each
// continues a reflected CRC register `crc` over the bytes, with no inversion of its own.
namespace crc_engine {

// Table-driven, 16 bytes per step; runs everywhere.
uint32_t updateSliced(uint32_t crc, void const* data, std::size_t length);

// Carry-less multiplication folding, 64 bytes per step, where the processor has it; elsewhere the
// same as updateSliced.
uint32_t updateFolded(uint32_t crc, void const* data, std::size_t length);

// Whether updateFolded really folds on this processor.
bool hasFolding();

}  // namespace crc_engine
