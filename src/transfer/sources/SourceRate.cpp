/*
 * Sums a ring of closed samples and the open one, so old data drops out as its slot is
 * overwritten.
 */
#include "transfer/sources/SourceRate.h"

#include <algorithm>

void SourceRate::tick(int64_t elapsedMs, bool asked) {
    if (!asked || elapsedMs <= 0) return;
    askedMs_ += elapsedMs;
    current_.ms += elapsedMs;
    if (current_.ms < kSampleMs) return;
    ring_[next_] = current_;
    next_ = (next_ + 1) % kSamples;
    current_ = {};
}

double SourceRate::bytesPerMs() const {
    uint64_t bytes = current_.bytes;
    int64_t ms = current_.ms;
    for (const Sample& s : ring_) {
        bytes += s.bytes;
        ms += s.ms;
    }
    // 500 bytes after 200 asked ms give 500 / 1000 = 0.5; zero ms can't divide by zero.
    return static_cast<double>(bytes) / static_cast<double>(std::max(ms, kSampleMs));
}
