#pragma once
// SourceRate: how fast a transferring source's data comes, in bytes per ms,
// over its last kWindowMs of source time during which ranges were asked of
// it. Time with nothing asked does not count: a source that ran out of
// ranges and waits keeps the rate it showed while it had some. The time is
// the source ticks' (the task thread's clock), so tests step it.

#include <cstdint>

class SourceRate {
public:
    static constexpr int64_t kSampleMs = 1'000;
    static constexpr int kSamples = 10;
    static constexpr int64_t kWindowMs = kSampleMs * kSamples;
    // A rate counts once ranges were asked this long.
    static constexpr int64_t kMeasuredAfterMs = 1'000;

    void received(uint64_t bytes) { current_.bytes += bytes; }
    // elapsedMs of source time passed; asked: ranges were asked meanwhile.
    void tick(int64_t elapsedMs, bool asked);
    // Ranges were asked for at least kMeasuredAfterMs.
    bool measured() const { return askedMs_ >= kMeasuredAfterMs; }
    // Bytes per ms over the window (the data that came before any asked
    // time counts over one sample).
    double bytesPerMs() const;

private:
    struct Sample {
        uint64_t bytes = 0;
        int64_t ms = 0;
    };
    Sample ring_[kSamples];
    int next_ = 0;
    Sample current_;
    int64_t askedMs_ = 0;
};
