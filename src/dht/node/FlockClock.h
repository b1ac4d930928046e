#pragma once
// The time seam of the DHT. Tasks are stepped with elapsed milliseconds by
// whoever runs them; what needs the wall time (store and publish times) asks
// the node's clock, so tests and simulations step both without waiting.
#include <cstdint>

class FlockClock {
public:
    virtual ~FlockClock() = default;
    // Seconds since the epoch.
    virtual int64_t epochSeconds() const = 0;
    // Milliseconds on a monotonic scale.
    virtual int64_t nowMs() const = 0;
};

// The real clock.
class SystemFlockClock : public FlockClock {
public:
    int64_t epochSeconds() const override;
    int64_t nowMs() const override;
};

// A clock that moves only when told.
class SteppedFlockClock : public FlockClock {
public:
    explicit SteppedFlockClock(int64_t startEpochSeconds = 1700000000) : startSeconds_(startEpochSeconds) {}
    int64_t epochSeconds() const override { return startSeconds_ + ms_ / 1000; }
    int64_t nowMs() const override { return ms_; }
    void advance(int64_t ms) { ms_ += ms; }

private:
    int64_t startSeconds_;
    int64_t ms_ = 0;
};
