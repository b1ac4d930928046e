/*
 * Groups the failures of each crumb into rounds by the time between them. failed() opens or
 * extends a round, verified() and explained() drop entries, and takeNewRounds() empties the queue
 * of crumbs that began one. One mutex covers the map, the queue and the clock that advance()
 * moves.
 */
#include "transfer/download/FailedCrumbs.h"

#include <algorithm>

#include "transfer/download/FailedCrumbRule.h"

using Lock = std::lock_guard<std::mutex>;

void FailedCrumbs::advance(int64_t elapsedMs) {
    if (elapsedMs <= 0) return;
    Lock lock(mutex_);
    nowMs_ += elapsedMs;
}

int64_t FailedCrumbs::nowMs() const {
    Lock lock(mutex_);
    return nowMs_;
}

void FailedCrumbs::failed(uint32_t first, uint32_t end, bool sameSenders, bool wholePart, bool setsWord) {
    Lock lock(mutex_);
    for (uint32_t crumb = first; crumb < end; ++crumb) {
        Round& round = crumbs_[crumb];
        const bool sameRound = round.rounds > 0 && nowMs_ - round.lastFailureMs < failed_crumb::kFirstWaitMs;
        if (!sameRound) {
            // A late failure with a new sender still begins a round and is queued, but the count
            // stays: 2 remains 2, while sameSenders makes it 3.
            if (round.rounds == 0 || sameSenders) round.rounds = std::min(round.rounds + 1, kMaxRounds);
            if (std::find(newRounds_.begin(), newRounds_.end(), crumb) == newRounds_.end())
                newRounds_.push_back(crumb);
        }
        round.lastFailureMs = nowMs_;
        round.wholePart = wholePart;
        round.setsWord = setsWord;
    }
}

void FailedCrumbs::verified(uint32_t first, uint32_t end) {
    Lock lock(mutex_);
    for (uint32_t crumb = first; crumb < end; ++crumb) crumbs_.erase(crumb);
    std::erase_if(newRounds_, [first, end](uint32_t c) { return c >= first && c < end; });
}

void FailedCrumbs::explained(const std::function<bool(uint32_t crumb, const Round& round)>& byIt) {
    Lock lock(mutex_);
    // byIt runs with the mutex held, so it must not call back into this object: std::mutex is not
    // recursive.
    std::erase_if(crumbs_, [&byIt](const auto& entry) { return byIt(entry.first, entry.second); });
}

FailedCrumbs::Round FailedCrumbs::roundOf(uint32_t crumb) const {
    Lock lock(mutex_);
    const auto at = crumbs_.find(crumb);
    return at == crumbs_.end() ? Round{} : at->second;
}

int64_t FailedCrumbs::sinceFailureMs(const Round& round) const {
    Lock lock(mutex_);
    return nowMs_ - round.lastFailureMs;
}

std::vector<uint32_t> FailedCrumbs::takeNewRounds() {
    Lock lock(mutex_);
    return std::exchange(newRounds_, {});
}
