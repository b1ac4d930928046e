/*
 * Computes MD5 digests in the usual sequence of md5Init, any number of md5Update calls, then
 * md5Final. md5Update keeps the message length and the unfinished block in the context and passes
 * full blocks to md5Transform, which changes nothing but the state words. md5Final pads by calling
 * md5Update itself, so the context cannot go on with the same message afterwards. md5FileHex runs
 * the whole sequence over a file and formats the result through Hash128.
 */
#include "core/hash/MD5.h"

#include <cstdio>
#include <cstring>

#include "core/ids/Hash128.h"
#include "i4min/memory/i4_byte_order.h"

namespace {

// The shift s must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the
// rounds below use 4 to 23.
inline uint32_t rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// The four auxiliary functions, in forms that need fewer operations than the
// textbook ones but give the same values.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Picks the bit of x where z is set and the bit of y elsewhere. F does the same with x choosing
// between y and z.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Expands to two plain statements that end in their own semicolon, so uses carry none, and it must
// not stand as the body of an if without braces. Only the first letter passed is changed.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = rotl(a, s) + b;

}  // namespace

// Must run before the first md5Update, which takes its position in the buffer from bits. Clearing
// the buffer does not affect the digest, as a buffered block is hashed only once all its 64 bytes
// have been written.
void md5Init(MD5Context& ctx) {
    ctx.bits[0] = 0;
    ctx.bits[1] = 0;
    ctx.state[0] = 0x67452301u;
    ctx.state[1] = 0xefcdab89u;
    ctx.state[2] = 0x98badcfeu;
    ctx.state[3] = 0x10325476u;
    std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

// Does not update the message length; md5Update counts the bytes before it calls this.
void md5Transform(uint32_t state[4], const unsigned char* data, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = i4_load_le32(data + 4 * i);
        // Kept to be added back after the four rounds, so that each block's result builds on the
        // one before it.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Each round visits all 16 words in its own order. For step i from 0, modulo 16, the index
        // is i in the first round, 1 + 5i in the second, 5 + 3i in the third and 7i in the fourth:
        // the second round starts 1, 6, 11, 0.
        MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478u, 7)
        MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756u, 12)
        MD5_STEP(F, c, d, a, b, x[2], 0x242070dbu, 17)
        MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceeeu, 22)
        MD5_STEP(F, a, b, c, d, x[4], 0xf57c0fafu, 7)
        MD5_STEP(F, d, a, b, c, x[5], 0x4787c62au, 12)
        MD5_STEP(F, c, d, a, b, x[6], 0xa8304613u, 17)
        MD5_STEP(F, b, c, d, a, x[7], 0xfd469501u, 22)
        MD5_STEP(F, a, b, c, d, x[8], 0x698098d8u, 7)
        MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7afu, 12)
        MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1u, 17)
        MD5_STEP(F, b, c, d, a, x[11], 0x895cd7beu, 22)
        MD5_STEP(F, a, b, c, d, x[12], 0x6b901122u, 7)
        MD5_STEP(F, d, a, b, c, x[13], 0xfd987193u, 12)
        MD5_STEP(F, c, d, a, b, x[14], 0xa679438eu, 17)
        MD5_STEP(F, b, c, d, a, x[15], 0x49b40821u, 22)

        MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562u, 5)
        MD5_STEP(G, d, a, b, c, x[6], 0xc040b340u, 9)
        MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51u, 14)
        MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aau, 20)
        MD5_STEP(G, a, b, c, d, x[5], 0xd62f105du, 5)
        MD5_STEP(G, d, a, b, c, x[10], 0x02441453u, 9)
        MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681u, 14)
        MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8u, 20)
        MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6u, 5)
        MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6u, 9)
        MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87u, 14)
        MD5_STEP(G, b, c, d, a, x[8], 0x455a14edu, 20)
        MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905u, 5)
        MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8u, 9)
        MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9u, 14)
        MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8au, 20)

        MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942u, 4)
        MD5_STEP(H, d, a, b, c, x[8], 0x8771f681u, 11)
        MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122u, 16)
        MD5_STEP(H, b, c, d, a, x[14], 0xfde5380cu, 23)
        MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44u, 4)
        MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9u, 11)
        MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60u, 16)
        MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70u, 23)
        MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6u, 4)
        MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fau, 11)
        MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085u, 16)
        MD5_STEP(H, b, c, d, a, x[6], 0x04881d05u, 23)
        MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039u, 4)
        MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5u, 11)
        MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8u, 16)
        MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665u, 23)

        MD5_STEP(I, a, b, c, d, x[0], 0xf4292244u, 6)
        MD5_STEP(I, d, a, b, c, x[7], 0x432aff97u, 10)
        MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7u, 15)
        MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039u, 21)
        MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3u, 6)
        MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92u, 10)
        MD5_STEP(I, c, d, a, b, x[10], 0xffeff47du, 15)
        MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1u, 21)
        MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4fu, 6)
        MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0u, 10)
        MD5_STEP(I, c, d, a, b, x[6], 0xa3014314u, 15)
        MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1u, 21)
        MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82u, 6)
        MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235u, 10)
        MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bbu, 15)
        MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391u, 21)

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP

void md5Update(MD5Context& ctx, const void* data, int64_t length) {
    if (length <= 0 || data == nullptr) return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    uint64_t len = static_cast<uint64_t>(length);

    // Bytes already waiting in the buffer, from the bit count.
    size_t have = (ctx.bits[0] >> 3) & 0x3f;
    // The two halves are joined so that a carry reaches the high word: a low word of 0xFFFFFFF8
    // plus one byte becomes 0, and the high word grows by 1. The fill level has to be read before
    // this, while the count still describes the old message.
    uint64_t bitCount = (uint64_t(ctx.bits[1]) << 32) | ctx.bits[0];
    bitCount += len << 3;
    ctx.bits[0] = static_cast<uint32_t>(bitCount);
    ctx.bits[1] = static_cast<uint32_t>(bitCount >> 32);

    if (have > 0) {
        size_t take = 64 - have;
        // Not enough to complete the block, so the bytes just join those waiting. With 60 waiting
        // and 10 coming, take is 4 instead: the block is hashed and 6 bytes remain.
        if (len < take) {
            std::memcpy(ctx.buffer + have, in, len);
            return;
        }
        std::memcpy(ctx.buffer + have, in, take);
        md5Transform(ctx.state, ctx.buffer, 1);
        in += take;
        len -= take;
    }
    if (len >= 64) {
        // Whole blocks are hashed straight from the caller's memory without passing through the
        // buffer.
        size_t blocks = len / 64;
        md5Transform(ctx.state, in, blocks);
        in += blocks * 64;
        len -= uint64_t(blocks) * 64;
    }
    // The buffer is empty whenever this is reached, so the tail of at most 63 bytes starts at its
    // front.
    if (len > 0) std::memcpy(ctx.buffer, in, len);
}

void md5Final(MD5Context& ctx, unsigned char digest[kMD5DigestSize]) {
    unsigned char lengthBytes[8];
    // The length is saved before padding, because the md5Update calls below add the padding to
    // ctx.bits as well.
    i4_store_le32(lengthBytes, ctx.bits[0]);
    i4_store_le32(lengthBytes + 4, ctx.bits[1]);

    // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the length.
    size_t have = (ctx.bits[0] >> 3) & 0x3f;
    // Examples: 10 bytes waiting need 46, reaching 56; 60 waiting need 60, reaching 120, which is
    // 56 in the next block. At least one byte is added, and at most 64 when exactly 56 are
    // waiting, which is the size of the padding array.
    size_t padLen = (have < 56) ? (56 - have) : (120 - have);
    static const unsigned char padding[64] = {0x80};
    md5Update(ctx, padding, static_cast<int64_t>(padLen));
    // These 8 bytes complete the last block, so md5Update hashes it at once and the state is
    // final.
    md5Update(ctx, lengthBytes, 8);

    for (int i = 0; i < 4; ++i) i4_store_le32(digest + 4 * i, ctx.state[i]);
}

void md5FileHex(const char* path, char* out) {
    if (path == nullptr || out == nullptr) return;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return;

    MD5Context ctx;
    md5Init(ctx);
    unsigned char chunk[1024];
    size_t got;
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart, and it must be asked before the file is closed.
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        md5Update(ctx, chunk, static_cast<int64_t>(got));
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // A read error would give the digest of part of the file: leave the
    // output as it was instead.
    if (failed) return;

    Hash128 digest;
    md5Final(ctx, digest.data());
    // Copies 33 bytes: the 32 digits and the NUL that c_str() supplies.
    std::memcpy(out, digest.toHexString().c_str(), 2 * kMD5DigestSize + 1);
}
