/*
 * Advances two MD4 digests over the same input while reading and decoding each shared block only
 * once. md4UpdatePair tops up the partly filled buffers through md4Update, hands the whole blocks
 * to md4TransformPair, and returns to md4Update for the tail. The block function knows only the
 * two four-word states, so the caller has to keep the bit counts in step. The shared path needs
 * both contexts at the same offset in their block; otherwise each is fed separately.
 */
#include "core/hash/MD4Pair.h"

#include "i4min/memory/i4_byte_order.h"

#include <bit>
#include <cstring>

namespace {

// Added in each step of the second round; kRound3 does the same for the third, and the first round
// adds no constant.
constexpr uint32_t kRound2 = 0x5A827999;
constexpr uint32_t kRound3 = 0x6ED9EBA1;

// One step of each round, done for both states: the two chains do not depend
// on each other, so the processor runs them side by side.
#define PAIR_STEP1(a, b, c, d, k, s)                                     \
    do {                                                                 \
        a##1 = std::rotl(a##1 + x[k] + (d##1 ^ (b##1 & (c##1 ^ d##1))), s); \
        a##2 = std::rotl(a##2 + x[k] + (d##2 ^ (b##2 & (c##2 ^ d##2))), s); \
    } while (0)
// The sum (c & d) + (b & (c ^ d)) gives the bitwise majority of b, c and d. The two terms can
// never have the same bit set, so the addition carries nothing and equals an OR.
#define PAIR_STEP2(a, b, c, d, k, s)                                                        \
    do {                                                                                    \
        a##1 = std::rotl(a##1 + x[k] + kRound2 + (c##1 & d##1) + (b##1 & (c##1 ^ d##1)), s); \
        a##2 = std::rotl(a##2 + x[k] + kRound2 + (c##2 & d##2) + (b##2 & (c##2 ^ d##2)), s); \
    } while (0)
// Like the other two step macros, this pastes 1 and 2 onto the letters it is given and reads x
// from the enclosing scope, so the caller's variables must be named a1 to d2 and x.
#define PAIR_STEP3(a, b, c, d, k, s)                                     \
    do {                                                                 \
        a##1 = std::rotl(a##1 + x[k] + kRound3 + (b##1 ^ c##1 ^ d##1), s); \
        a##2 = std::rotl(a##2 + x[k] + kRound3 + (b##2 ^ c##2 ^ d##2), s); \
    } while (0)

}  // namespace

// Works on local copies and writes both states back after the last block; with blocks at 0 the
// states come out unchanged. The bit counts are not touched here.
void md4TransformPair(uint32_t first[4], uint32_t second[4], const unsigned char* data,
                      size_t blocks) {
    uint32_t a1 = first[0], b1 = first[1], c1 = first[2], d1 = first[3];
    uint32_t a2 = second[0], b2 = second[1], c2 = second[2], d2 = second[3];
    uint32_t x[16];
    for (; blocks > 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i) x[i] = i4_load_le32(data + 4 * i);
        // The values before the block are kept because they are added back after the three rounds,
        // which chains one block to the next.
        const uint32_t aa1 = a1, bb1 = b1, cc1 = c1, dd1 = d1;
        const uint32_t aa2 = a2, bb2 = b2, cc2 = c2, dd2 = d2;

        // The letters shift one place per step, so each step overwrites a different state word
        // without moving any values. After four steps the roles are back where they started.
        PAIR_STEP1(a, b, c, d, 0, 3);   PAIR_STEP1(d, a, b, c, 1, 7);
        PAIR_STEP1(c, d, a, b, 2, 11);  PAIR_STEP1(b, c, d, a, 3, 19);
        PAIR_STEP1(a, b, c, d, 4, 3);   PAIR_STEP1(d, a, b, c, 5, 7);
        PAIR_STEP1(c, d, a, b, 6, 11);  PAIR_STEP1(b, c, d, a, 7, 19);
        PAIR_STEP1(a, b, c, d, 8, 3);   PAIR_STEP1(d, a, b, c, 9, 7);
        PAIR_STEP1(c, d, a, b, 10, 11); PAIR_STEP1(b, c, d, a, 11, 19);
        PAIR_STEP1(a, b, c, d, 12, 3);  PAIR_STEP1(d, a, b, c, 13, 7);
        PAIR_STEP1(c, d, a, b, 14, 11); PAIR_STEP1(b, c, d, a, 15, 19);

        // The second round takes the words in steps of four: 0, 4, 8, 12, then 1, 5, 9, 13, and so
        // on.
        PAIR_STEP2(a, b, c, d, 0, 3);   PAIR_STEP2(d, a, b, c, 4, 5);
        PAIR_STEP2(c, d, a, b, 8, 9);   PAIR_STEP2(b, c, d, a, 12, 13);
        PAIR_STEP2(a, b, c, d, 1, 3);   PAIR_STEP2(d, a, b, c, 5, 5);
        PAIR_STEP2(c, d, a, b, 9, 9);   PAIR_STEP2(b, c, d, a, 13, 13);
        PAIR_STEP2(a, b, c, d, 2, 3);   PAIR_STEP2(d, a, b, c, 6, 5);
        PAIR_STEP2(c, d, a, b, 10, 9);  PAIR_STEP2(b, c, d, a, 14, 13);
        PAIR_STEP2(a, b, c, d, 3, 3);   PAIR_STEP2(d, a, b, c, 7, 5);
        PAIR_STEP2(c, d, a, b, 11, 9);  PAIR_STEP2(b, c, d, a, 15, 13);

        // The third round takes the words in bit-reversed order of their four-bit index: 1 becomes
        // 8, 2 becomes 4, 3 becomes 12.
        PAIR_STEP3(a, b, c, d, 0, 3);   PAIR_STEP3(d, a, b, c, 8, 9);
        PAIR_STEP3(c, d, a, b, 4, 11);  PAIR_STEP3(b, c, d, a, 12, 15);
        PAIR_STEP3(a, b, c, d, 2, 3);   PAIR_STEP3(d, a, b, c, 10, 9);
        PAIR_STEP3(c, d, a, b, 6, 11);  PAIR_STEP3(b, c, d, a, 14, 15);
        PAIR_STEP3(a, b, c, d, 1, 3);   PAIR_STEP3(d, a, b, c, 9, 9);
        PAIR_STEP3(c, d, a, b, 5, 11);  PAIR_STEP3(b, c, d, a, 13, 15);
        PAIR_STEP3(a, b, c, d, 3, 3);   PAIR_STEP3(d, a, b, c, 11, 9);
        PAIR_STEP3(c, d, a, b, 7, 11);  PAIR_STEP3(b, c, d, a, 15, 15);

        a1 += aa1; b1 += bb1; c1 += cc1; d1 += dd1;
        a2 += aa2; b2 += bb2; c2 += cc2; d2 += dd2;
    }
    first[0] = a1; first[1] = b1; first[2] = c1; first[3] = d1;
    second[0] = a2; second[1] = b2; second[2] = c2; second[3] = d2;
}

#undef PAIR_STEP1
#undef PAIR_STEP2
#undef PAIR_STEP3

void md4UpdatePair(MD4Context& first, MD4Context& second, const void* data, size_t length) {
    if (length == 0) return;
    // Bytes waiting in the buffer: a bitCount of 1600 is 200 bytes, and 200 & 63 leaves 8.
    const size_t usedFirst = static_cast<size_t>((first.bitCount >> 3) & 63);
    const size_t usedSecond = static_cast<size_t>((second.bitCount >> 3) & 63);
    // With different fill levels, say 10 and 20, the block boundaries fall at different input
    // bytes, so no block could be shared.
    if (usedFirst != usedSecond) {
        md4Update(first, data, length);
        md4Update(second, data, length);
        return;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    // Fill both half-full blocks the ordinary way, then run the whole blocks
    // through both states at once, then keep the tail in both buffers.
    if (usedFirst != 0) {
        const size_t room = 64 - usedFirst;
        // With 48 bytes waiting and 200 coming, room and head are 16, which leaves 184: two whole
        // blocks and a tail of 56. Input shorter than room is used up here, and both steps below
        // are skipped.
        const size_t head = length < room ? length : room;
        md4Update(first, in, head);
        md4Update(second, in, head);
        in += head;
        length -= head;
    }
    const size_t blocks = length / 64;
    if (blocks > 0) {
        md4TransformPair(first.state, second.state, in, blocks);
        // md4TransformPair bypasses md4Update, so the 512 bits of each block must be counted here.
        // Otherwise the next fill level would still be right, but the total message length would
        // not.
        const uint64_t bits = static_cast<uint64_t>(blocks) * 512;
        first.bitCount += bits;
        second.bitCount += bits;
        in += blocks * 64;
        length -= blocks * 64;
    }
    if (length > 0) {
        md4Update(first, in, length);
        md4Update(second, in, length);
    }
}
