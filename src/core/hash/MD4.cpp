/*
 * Computes MD4 digests, either in steps or in one call. A digest goes through md4Begin, any number
 * of md4Update calls and one md4Final. Updates pass whole 64-byte blocks to md4Transform and keep
 * the remainder in the context's buffer, so how the message is divided among calls does not affect
 * the result. Final padding takes the same path through md4Update.
 */
#include "core/hash/MD4.h"

#include <bit>
#include <cstring>

#include "core/ids/Hash128.h"
#include "i4min/memory/i4_byte_order.h"

namespace {

// The steps of RFC 1320's three rounds. Each is arranged so that as little
// as possible waits for the word computed by the step before (b): the message
// word, the constant and the terms of c and d are added first.
//   F(b, c, d) = (b & c) | (~b & d)          = d ^ (b & (c ^ d))
//   G(b, c, d) = majority of b, c and d      = (c & d) + (b & (c ^ d)), the
//                                              two terms never share a bit
//   H(b, c, d) = b ^ c ^ d
constexpr uint32_t kRound2 = 0x5A827999;
constexpr uint32_t kRound3 = 0x6ED9EBA1;

// The three step macros take the message words from an array x in the scope where they are used.
// Each changes only a; arguments are parenthesised where they enter an expression.
#define MD4_STEP1(a, b, c, d, k, s) \
    a = std::rotl(a + x[k] + ((d) ^ ((b) & ((c) ^ (d)))), s)
#define MD4_STEP2(a, b, c, d, k, s) \
    a = std::rotl(a + x[k] + kRound2 + ((c) & (d)) + ((b) & ((c) ^ (d))), s)
#define MD4_STEP3(a, b, c, d, k, s) \
    a = std::rotl(a + x[k] + kRound3 + ((b) ^ ((c) ^ (d))), s)

}  // namespace

void md4Transform(uint32_t state[4], const unsigned char* data, size_t blocks) {
    // The state stays in locals across all blocks and is written back once after the loop.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t x[16];
    for (; blocks > 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i) x[i] = i4_load_le32(data + 4 * i);
        // The values from before the block are added back after the three rounds.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round 1 uses the words in order, with shifts 3, 7, 11 and 19. The register names rotate
        // from step to step, so the register just computed is the next step's b; the steps
        // therefore cannot be reordered.
        MD4_STEP1(a, b, c, d, 0, 3);   MD4_STEP1(d, a, b, c, 1, 7);
        MD4_STEP1(c, d, a, b, 2, 11);  MD4_STEP1(b, c, d, a, 3, 19);
        MD4_STEP1(a, b, c, d, 4, 3);   MD4_STEP1(d, a, b, c, 5, 7);
        MD4_STEP1(c, d, a, b, 6, 11);  MD4_STEP1(b, c, d, a, 7, 19);
        MD4_STEP1(a, b, c, d, 8, 3);   MD4_STEP1(d, a, b, c, 9, 7);
        MD4_STEP1(c, d, a, b, 10, 11); MD4_STEP1(b, c, d, a, 11, 19);
        MD4_STEP1(a, b, c, d, 12, 3);  MD4_STEP1(d, a, b, c, 13, 7);
        MD4_STEP1(c, d, a, b, 14, 11); MD4_STEP1(b, c, d, a, 15, 19);

        // Round 2 takes every fourth word, 0, 4, 8, 12, then 1, 5, 9, 13 and so on, with shifts 3,
        // 5, 9 and 13.
        MD4_STEP2(a, b, c, d, 0, 3);   MD4_STEP2(d, a, b, c, 4, 5);
        MD4_STEP2(c, d, a, b, 8, 9);   MD4_STEP2(b, c, d, a, 12, 13);
        MD4_STEP2(a, b, c, d, 1, 3);   MD4_STEP2(d, a, b, c, 5, 5);
        MD4_STEP2(c, d, a, b, 9, 9);   MD4_STEP2(b, c, d, a, 13, 13);
        MD4_STEP2(a, b, c, d, 2, 3);   MD4_STEP2(d, a, b, c, 6, 5);
        MD4_STEP2(c, d, a, b, 10, 9);  MD4_STEP2(b, c, d, a, 14, 13);
        MD4_STEP2(a, b, c, d, 3, 3);   MD4_STEP2(d, a, b, c, 7, 5);
        MD4_STEP2(c, d, a, b, 11, 9);  MD4_STEP2(b, c, d, a, 15, 13);

        // Round 3 takes the words in bit-reversed order: position 1 (0001) uses word 8 (1000),
        // position 3 (0011) uses word 12 (1100). Its shifts are 3, 9, 11 and 15.
        MD4_STEP3(a, b, c, d, 0, 3);   MD4_STEP3(d, a, b, c, 8, 9);
        MD4_STEP3(c, d, a, b, 4, 11);  MD4_STEP3(b, c, d, a, 12, 15);
        MD4_STEP3(a, b, c, d, 2, 3);   MD4_STEP3(d, a, b, c, 10, 9);
        MD4_STEP3(c, d, a, b, 6, 11);  MD4_STEP3(b, c, d, a, 14, 15);
        MD4_STEP3(a, b, c, d, 1, 3);   MD4_STEP3(d, a, b, c, 9, 9);
        MD4_STEP3(c, d, a, b, 5, 11);  MD4_STEP3(b, c, d, a, 13, 15);
        MD4_STEP3(a, b, c, d, 3, 3);   MD4_STEP3(d, a, b, c, 11, 9);
        MD4_STEP3(c, d, a, b, 7, 11);  MD4_STEP3(b, c, d, a, 15, 15);

        // These unsigned additions wrap modulo 2^32, as MD4 requires.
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

#undef MD4_STEP1
#undef MD4_STEP2
#undef MD4_STEP3

void md4Init(MD4Context& ctx) {
    // The starting state is fixed by RFC 1320; other values would give digests that match no other
    // MD4 implementation.
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xefcdab89;
    ctx.state[2] = 0x98badcfe;
    ctx.state[3] = 0x10325476;
    ctx.bitCount = 0;
    std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

void md4Begin(MD4Context& ctx) { md4Init(ctx); }

void md4Update(MD4Context& ctx, const void* data, size_t length) {
    // Returning here also makes a null data pointer acceptable when the length is 0.
    if (length == 0) return;
    const auto* in = static_cast<const unsigned char*>(data);
    // Bytes waiting in the buffer, derived from the length so far; this must be read before
    // bitCount grows.
    size_t used = static_cast<size_t>((ctx.bitCount >> 3) & 63);
    ctx.bitCount += static_cast<uint64_t>(length) << 3;

    if (used != 0) {
        // With 10 bytes waiting and 60 new ones, room is 54: one block is completed and run, and
        // the last 6 bytes go to the front of the buffer.
        const size_t room = 64 - used;
        if (length < room) {
            std::memcpy(ctx.buffer + used, in, length);
            return;
        }
        std::memcpy(ctx.buffer + used, in, room);
        md4Transform(ctx.state, ctx.buffer, 1);
        in += room;
        length -= room;
    }
    if (length >= 64) {
        const size_t blocks = length / 64;
        // Whole blocks are hashed straight from the caller's memory, without a copy through the
        // buffer.
        md4Transform(ctx.state, in, blocks);
        in += blocks * 64;
        length -= blocks * 64;
    }
    // The buffer holds nothing unprocessed at this point, so the tail starts at index 0.
    if (length > 0) std::memcpy(ctx.buffer, in, length);
}

void md4Final(MD4Context& ctx, unsigned char digest[kMD4DigestSize]) {
    unsigned char lengthBytes[8];
    // Saved before padding, because the md4Update calls below also advance bitCount.
    const uint64_t bits = ctx.bitCount;
    i4_store_le32(lengthBytes, static_cast<uint32_t>(bits));
    i4_store_le32(lengthBytes + 4, static_cast<uint32_t>(bits >> 32));

    // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the length.
    static const unsigned char padding[64] = {0x80};
    const size_t used = static_cast<size_t>((bits >> 3) & 63);
    // Padding is 1 to 64 bytes, so it fits the array. 3 bytes used need 53; 56 used need 64, which
    // carries the length into an extra block.
    const size_t padLength = used < 56 ? 56 - used : 120 - used;
    md4Update(ctx, padding, padLength);
    // Brings the total to a multiple of 64, so the last block is run and state is final.
    md4Update(ctx, lengthBytes, 8);

    for (int i = 0; i < 4; ++i) i4_store_le32(digest + 4 * i, ctx.state[i]);
    // The zeroed state is not a valid start; reusing the context requires md4Begin.
    std::memset(&ctx, 0, sizeof ctx);
}

void md4Final(MD4Context& ctx, Hash128& digest) { md4Final(ctx, digest.data()); }

void md4HashBuffer(unsigned char digest[kMD4DigestSize], const void* data, size_t length) {
    MD4Context ctx;
    md4Begin(ctx);
    md4Update(ctx, data, length);
    md4Final(ctx, digest);
}

void md4HashBuffer(Hash128& digest, const void* data, size_t length) {
    md4HashBuffer(digest.data(), data, length);
}

void md4HashString(unsigned char digest[kMD4DigestSize], const char* text) {
    // A null text gets length 0, so it yields the digest of the empty message without being read.
    md4HashBuffer(digest, text, text ? std::strlen(text) : 0);
}

void md4HashString(Hash128& digest, const char* text) { md4HashString(digest.data(), text); }

Hash128 md4HashString(const char* text) {
    Hash128 digest;
    md4HashString(digest.data(), text);
    return digest;
}
