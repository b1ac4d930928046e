/*
 * Runs a seeded rolling check over a hello and, in one pass, compares and rewrites its trailer.
 */
#include "net/peer/HelloFormat.h"

bool helloCheck(uint8_t* b, int64_t length, uint32_t seed)
{
    if (!b || length < 1) return false;
    if (length == 1) return true;
    uint32_t a = b[0];
    uint32_t p = 0;
    uint32_t s = seed;
    bool ok = true;
    for (int64_t i = 0; i <= length - 2; ++i) {
        s = (s * 4637 + 2803) % 255;
        a = ((a + p) % 256) ^ ((b[i] + 7741u) % 255);
        a = (a - s) & 0xFF;
        p = a;
        if (i >= length - 5) {
            // Compared before it is overwritten; the next round then reads the computed byte, not
            // the received one.
            if (b[i + 1] != a) ok = false;
            b[i + 1] = static_cast<uint8_t>(a);
        }
    }
    return ok;
}
