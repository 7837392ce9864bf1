// The console's parser for 64-bit operands (LBAs, sizes) of command handlers. It keeps the
// standard function's name inside namespace kov, so it never stands in for the C library's.
// A pure function; safe from any task.
#pragma once

namespace kov {

// "0x" or "0X" and up to 16 hexadecimal digits (a 17th is not read), or decimal digits modulo 2^64
// from the first character; no blanks are skipped and no sign is taken, so any other text gives 0.
// `base` is not used. When `end` is not null it receives the first character not read.
unsigned long long strtoull(char const* text, char** end, int base);

}  // namespace kov
