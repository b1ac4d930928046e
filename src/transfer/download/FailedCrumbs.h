#pragma once
// FailedCrumbs: the crumbs of a download whose bytes failed a check (their
// own crumb hash, or their part's hash) and are not verified yet, each with
// its failed rounds and the time of its last failure, on a clock of
// download time (the milliseconds its ticks carry, so tests step it). What
// the range choice's rule (FailedCrumbRule.h) reads to hold a crumb's
// writers back.
//
// A failure that comes sooner than the writers' first wait after the last
// (a non-writer's bytes, or another block of the same fetch) is part of the
// same round: it only moves the round's time on. One that comes later is a
// new round; the wait grows with the rounds whose failed
// bytes came only from senders whose bytes had failed there before (a new
// sender's failure tells something new: the hash may be wrong).
//
// Thread-safe: the partial file reports failures and verifications from
// the hasher and completion threads too.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

class FailedCrumbs {
public:
    struct Round {
        uint32_t rounds = 0;
        int64_t lastFailureMs = 0;
        // The last failure was its part's (the failed bytes may be anywhere
        // in the part), not its own crumb hash's.
        bool wholePart = false;
        // Its part failed and the crumb went back alone because the crumb
        // hashes held disputed it (or only its own senders' set matched it):
        // nothing but the set's word is against its writers.
        bool setsWord = false;
    };

    // Download time goes on.
    void advance(int64_t elapsedMs);
    int64_t nowMs() const;
    // Crumbs [first, end) (one crumb, or the crumbs of a part: wholePart)
    // failed now; sameSenders: every sender of their failed bytes had
    // failed there before.
    void failed(uint32_t first, uint32_t end, bool sameSenders, bool wholePart, bool setsWord = false);
    // Crumbs [first, end) verified: forgotten.
    void verified(uint32_t first, uint32_t end);
    // A sender was proven bad: the failures its bytes were in are
    // explained, and the writers left start again without a wait. byIt
    // tells, for a crumb and its round, whether the failed bytes came from
    // it (a whole part's round: from anywhere in the part); the rounds of
    // the other crumbs stay, and so do the crumbs that began a new round.
    void explained(const std::function<bool(uint32_t crumb, const Round& round)>& byIt);
    // The crumb's rounds that lengthen the wait (zero when no failure is
    // recorded, at least one when one is) and the time since its last
    // failure.
    Round roundOf(uint32_t crumb) const;
    int64_t sinceFailureMs(const Round& round) const;
    // The crumbs that began a new round since the last call (their sources
    // that did not write them are to be asked).
    std::vector<uint32_t> takeNewRounds();

private:
    static constexpr uint32_t kMaxRounds = 64;
    mutable std::mutex mutex_;
    int64_t nowMs_ = 0;
    std::map<uint32_t, Round> crumbs_;
    std::vector<uint32_t> newRounds_;
};
