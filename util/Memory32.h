// Word-wise copy, fill and equality test of 4-byte-aligned buffers, for code that works on records
// a 32-bit word at a time. No state: safe from any task.
#pragma once

// Copies length / 4 whole words, then the last 0 to 3 bytes; answers dst. Both pointers must be
// 4-byte aligned.
void* memcpy32(void* dst, void const* src, unsigned int length);

// Stores the whole 32-bit value into length / 4 words, then the value's low byte into the last 0 to
// 3 bytes; answers dst. dst must be 4-byte aligned.
void* memset32(void* dst, int value, unsigned int length);

// 0 when the buffers are equal, non-zero otherwise (1 for a differing word; no ordering). Both
// pointers must be 4-byte aligned.
int memcmp32(void const* a, void const* b, unsigned int length);
