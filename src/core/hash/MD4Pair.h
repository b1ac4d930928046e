#pragma once
// Two MD4 digests fed the same bytes: a crumb digest and the digest of the
// part that holds the crumb. Crumb and part boundaries both fall on multiples
// of 64 bytes from the start of a file, so the two digests always stand at
// the same offset inside their 64-byte block; their blocks then run through
// both states in one interleaved pass, which costs little more than one
// digest since MD4's steps form a single dependency chain per state.

#include <cstddef>
#include <cstdint>

#include "core/hash/MD4.h"

// Runs `blocks` 64-byte blocks through both states, interleaved.
void md4TransformPair(uint32_t first[4], uint32_t second[4], const unsigned char* data,
                      size_t blocks);

// md4Update(first, ...) and md4Update(second, ...) on the same bytes. When
// the two have taken different byte counts modulo 64, they are fed one after
// the other.
void md4UpdatePair(MD4Context& first, MD4Context& second, const void* data, size_t length);
