#pragma once
// MD5 message digest (RFC 1321), and the digest of a whole file as text.

#include <cstddef>
#include <cstdint>

constexpr size_t kMD5DigestSize = 16;

struct MD5Context {
    uint32_t bits[2];          // message length in bits: low word, high word
    uint32_t state[4];
    unsigned char buffer[64];  // the unprocessed tail of the message
};

// Starts a digest.
void md5Init(MD5Context& ctx);
// Feeds `length` bytes; a length of 0 or below does nothing.
void md5Update(MD5Context& ctx, const void* data, int64_t length);
// Completes the digest into `digest` (16 bytes). The context is not wiped.
void md5Final(MD5Context& ctx, unsigned char digest[kMD5DigestSize]);
// The block function: runs `blocks` 64-byte blocks through the state.
void md5Transform(uint32_t state[4], const unsigned char* data, size_t blocks = 1);

// Writes the MD5 of the file at `path` as 32 lower-case hex digits and a
// terminating NUL into `out` (33 bytes at least). A null path, or a file that
// cannot be opened or read, writes nothing: `out` keeps what it held.
void md5FileHex(const char* path, char* out);
