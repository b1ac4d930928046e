/*
 * Meters answers in bytes and refuses those that would overrun a budget. Requests feed a shared
 * credit through received(), answers ask allow() before they go out, and markVerified() takes a
 * sender out of the metering until the verified set is emptied. The token buckets have no timer:
 * they are topped up from the elapsed time when they are next looked at.
 */
#include "dht/rpc/AnswerBudget.h"

#include <algorithm>

#include "dht/node/FlockClock.h"

AnswerBudget::AnswerBudget(const FlockClock* clock) : AnswerBudget(clock, Limits()) {}

// clock_ is declared before totalLastMs_, so it is already set when nowMs() reads it here.
AnswerBudget::AnswerBudget(const FlockClock* clock, const Limits& limits)
    : clock_(clock), limits_(limits), totalTokens_(limits.totalBurst), totalLastMs_(nowMs()),
      credit_(limits.creditBurst)
{
}

int64_t AnswerBudget::nowMs() const
{
    if (clock_ != nullptr) return clock_->nowMs();
    return SystemFlockClock().nowMs();
}

void AnswerBudget::refill(Host& host, int64_t now) const
{
    if (now <= host.lastMs) return;
    // At 65536 bytes per second, 500 ms gain 32768 tokens; the cap below keeps a long idle time
    // from adding up beyond one burst.
    const int64_t gained = (now - host.lastMs) * limits_.perHostBytesPerSecond / 1000;
    host.tokens = std::min(limits_.perHostBurst, host.tokens + gained);
    host.lastMs = now;
}

bool AnswerBudget::makeRoom(int64_t now)
{
    if (hosts_.size() < limits_.maxSources) return true;
    // One sweep a second at most, so a flood of new hosts costs no more.
    if (sweptOnce_ && now - lastSweepMs_ < 1000) return false;
    // Without this flag the first sweep would be held back when the clock starts near zero.
    sweptOnce_ = true;
    lastSweepMs_ = now;
    // Forget the hosts whose buckets have filled again: they would start
    // full anyway.
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        refill(it->second, now);
        it = it->second.tokens >= limits_.perHostBurst ? hosts_.erase(it) : std::next(it);
    }
    return hosts_.size() < limits_.maxSources;
}

void AnswerBudget::received(uint32_t ip, uint16_t port, int64_t bytes)
{
    if (bytes <= 0 || isVerified(ip, port)) return;
    // At the default factor of 8, a request of 100 bytes earns 800 bytes of credit.
    credit_ = std::min(limits_.creditBurst, credit_ + bytes * limits_.answerFactor);
}

bool AnswerBudget::allow(uint32_t ip, uint16_t port, int64_t bytes)
{
    if (isVerified(ip, port)) return true;
    const int64_t now = nowMs();
    if (now > totalLastMs_) {
        totalTokens_ = std::min(limits_.totalBurst,
                                totalTokens_ + (now - totalLastMs_) * limits_.totalBytesPerSecond / 1000);
        totalLastMs_ = now;
    }
    auto found = hosts_.find(ip);
    if (found == hosts_.end()) {
        if (!makeRoom(now)) {
            ++refused_;
            return false;
        }
        Host fresh;
        fresh.tokens = limits_.perHostBurst;
        fresh.lastMs = now;
        found = hosts_.emplace(ip, fresh).first;
    }
    Host& host = found->second;
    refill(host, now);
    // All three are checked before any is charged, so a refused answer spends nothing.
    if (host.tokens < bytes || totalTokens_ < bytes || credit_ < bytes) {
        ++refused_;
        return false;
    }
    host.tokens -= bytes;
    totalTokens_ -= bytes;
    credit_ -= bytes;
    return true;
}

void AnswerBudget::markVerified(uint32_t ip, uint16_t port)
{
    // Full: the verified senders are forgotten (they are metered again
    // until they next answer a request).
    if (verified_.size() >= limits_.maxSources && !isVerified(ip, port)) verified_.clear();
    verified_.insert(keyOf(ip, port));
}

bool AnswerBudget::isVerified(uint32_t ip, uint16_t port) const
{
    return verified_.count(keyOf(ip, port)) != 0;
}
