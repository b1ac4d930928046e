#pragma once

#include <cstddef>

// Heap blocks of the base library. A block from i4_realloc is released with
// i4_free, never with delete.

// Grows, shrinks or (with a null block) allocates a block of `size` bytes and
// returns it; the old block is no longer valid afterwards. A size of 0 still
// yields a usable (1-byte) block, so the result is never null. Raises i4_err
// "out of memory" when the allocation fails; the old block then stays valid.
void* i4_realloc(void* block, size_t size);

// Releases a block from i4_realloc; a null block is ignored.
void i4_free(void* block);

// Compares n bytes as signed 8-bit values: -1, 0 or 1. n 0 gives 0.
// A null pointer raises i4_err "i4memcmp null pointers passed".
int i4memcmp(const void* a, const void* b, size_t n);

// The same after mapping ASCII a-z to A-Z.
// A null pointer raises i4_err "i4memicmp null pointers passed".
int i4memicmp(const void* a, const void* b, size_t n);
