#pragma once
// MD4 message digest (RFC 1320).
//
// A context is a plain value: copying it forks a running digest.

#include <cstddef>
#include <cstdint>

class Hash128;

constexpr size_t kMD4DigestSize = 16;

struct MD4Context {
    uint32_t state[4];
    uint64_t bitCount;       // message length in bits so far
    unsigned char buffer[64];  // the unprocessed tail of the message
};

// Starts a digest.
void md4Init(MD4Context& ctx);
// The entry point callers use to start a context (runs md4Init).
void md4Begin(MD4Context& ctx);
// Feeds `length` bytes.
void md4Update(MD4Context& ctx, const void* data, size_t length);
// Completes the digest into `digest` (16 bytes), then zeroes the context.
void md4Final(MD4Context& ctx, unsigned char digest[kMD4DigestSize]);
void md4Final(MD4Context& ctx, Hash128& digest);
// The block function: runs `blocks` 64-byte blocks through the state.
void md4Transform(uint32_t state[4], const unsigned char* data, size_t blocks = 1);

// MD4 of a buffer.
void md4HashBuffer(unsigned char digest[kMD4DigestSize], const void* data, size_t length);
void md4HashBuffer(Hash128& digest, const void* data, size_t length);

// MD4 of a NUL-terminated text, without the terminator. A null text is taken
// as "".
void md4HashString(unsigned char digest[kMD4DigestSize], const char* text);
void md4HashString(Hash128& digest, const char* text);
Hash128 md4HashString(const char* text);
