#pragma once
// FailedParts: the parts of a download whose bytes failed a check and are
// not verified yet, each with its failed rounds and the time of its last
// failure, on a clock of download time (the milliseconds its ticks carry,
// so tests step it). What the range choice's rule (FailedCrumbRule.h)
// reads to hold a part's writers back.
//
// A failure that comes before the part's writers were let at it again
// (crumbs of one fetch failing one after another) belongs to the same
// round: it only moves the round's time on. One that comes after is a new
// round.
//
// Thread-safe: the partial file reports failures from the hasher and
// completion threads too.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

class FailedParts {
public:
    struct Round {
        uint32_t rounds = 0;
        int64_t lastFailureMs = 0;
    };

    // Download time goes on.
    void advance(int64_t elapsedMs);
    int64_t nowMs() const;
    // A crumb of part, or the part, failed its check now.
    void failed(uint32_t part);
    // The part verified: forgotten.
    void verified(uint32_t part);
    // The part's rounds (zero when none is recorded) and the time since
    // its last failure.
    Round roundOf(uint32_t part) const;
    int64_t sinceFailureMs(const Round& round) const;
    // The parts that began a new round since the last call (their sources
    // that did not write them are to be asked).
    std::vector<uint32_t> takeNewRounds();

private:
    static constexpr uint32_t kMaxRounds = 64;
    mutable std::mutex mutex_;
    int64_t nowMs_ = 0;
    std::map<uint32_t, Round> parts_;
    std::vector<uint32_t> newRounds_;
};
