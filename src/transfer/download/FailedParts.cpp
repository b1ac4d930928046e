/*
 * Counts failed rounds per part against a clock that moves only through advance(). failed() opens
 * or extends a round and queues the part once, verified() removes it from both map and queue, and
 * takeNewRounds() empties the queue.
 */
#include "transfer/download/FailedParts.h"

#include <algorithm>

#include "transfer/download/FailedCrumbRule.h"

using Lock = std::lock_guard<std::mutex>;

void FailedParts::advance(int64_t elapsedMs) {
    if (elapsedMs <= 0) return;
    Lock lock(mutex_);
    nowMs_ += elapsedMs;
}

int64_t FailedParts::nowMs() const {
    Lock lock(mutex_);
    return nowMs_;
}

void FailedParts::failed(uint32_t part) {
    Lock lock(mutex_);
    Round& round = parts_[part];
    // The limit is looked up from the rounds counted so far, before this failure is added. A fresh
    // entry has zero rounds, so its first failure opens round 1.
    const bool sameRound =
        round.rounds > 0 && nowMs_ - round.lastFailureMs < failed_crumb::writersWaitMs(round.rounds);
    if (!sameRound) {
        round.rounds = std::min(round.rounds + 1, kMaxRounds);
        if (std::find(newRounds_.begin(), newRounds_.end(), part) == newRounds_.end()) newRounds_.push_back(part);
    }
    round.lastFailureMs = nowMs_;
}

void FailedParts::verified(uint32_t part) {
    Lock lock(mutex_);
    parts_.erase(part);
    std::erase(newRounds_, part);
}

FailedParts::Round FailedParts::roundOf(uint32_t part) const {
    Lock lock(mutex_);
    const auto at = parts_.find(part);
    return at == parts_.end() ? Round{} : at->second;
}

int64_t FailedParts::sinceFailureMs(const Round& round) const {
    Lock lock(mutex_);
    return nowMs_ - round.lastFailureMs;
}

std::vector<uint32_t> FailedParts::takeNewRounds() {
    Lock lock(mutex_);
    return std::exchange(newRounds_, {});
}
