#pragma once
// Blowfish in 64-bit cipher feedback mode with an all-zero initial vector,
// starting at offset 0 of the first block, over the legacy provider of the
// crypto library (kept in a library context of its own, so the default
// context's providers stay as they are).

#include <cstddef>
#include <cstdint>

// Transforms `length` bytes of `in` into `out` (the same size; in == out is
// allowed) with a key of keyLength bytes (4 to 56). False when the cipher is
// unavailable or the key length is refused; out is then unspecified.
bool blowfishCFB64(bool encrypt, const uint8_t* key, size_t keyLength, const uint8_t* in,
                   size_t length, uint8_t* out);
