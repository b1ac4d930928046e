#pragma once
// The waits that grow with each repeat of a bad event: none before the first,
// firstMs after it, doubling with every later one, never past longestMs.

#include <algorithm>
#include <cstdint>

inline int64_t doublingWaitMs(uint32_t count, int64_t firstMs, int64_t longestMs) {
    if (count == 0) return 0;
    int64_t wait = firstMs;
    for (uint32_t n = 1; n < count && wait < longestMs; ++n) wait *= 2;
    return std::min(wait, longestMs);
}
