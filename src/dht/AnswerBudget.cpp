/*
 * Decides whether an answer may be sent, by charging its size to a bucket of the receiver and to
 * one shared by all unverified receivers. Verified receivers skip both buckets but still take up
 * places in the same table. Time passes only when a call reads the clock: buckets are refilled on
 * use, not by a timer. The object holds no lock, so its calls must not overlap.
 */
#include "dht/AnswerBudget.h"

#include <algorithm>

#include "dht/FlockClock.h"

AnswerBudget::AnswerBudget(const FlockClock* clock) : AnswerBudget(clock, Limits()) {}

AnswerBudget::AnswerBudget(const FlockClock* clock, const Limits& limits)
    : clock_(clock), limits_(limits), totalTokens_(limits.totalBurst), totalLastMs_(nowMs())
{
}

int64_t AnswerBudget::nowMs() const
{
    if (clock_ != nullptr) return clock_->nowMs();
    return SystemFlockClock().nowMs();
}

void AnswerBudget::refill(Source& source, int64_t now) const
{
    // A clock that stands still or steps back adds nothing and never takes tokens away.
    if (now <= source.lastMs) return;
    // At 65536 bytes a second, 500 ms earn 32768 bytes; the sum is then capped at the burst.
    const int64_t gained = (now - source.lastMs) * limits_.perSourceBytesPerSecond / 1000;
    source.tokens = std::min(limits_.perSourceBurst, source.tokens + gained);
    source.lastMs = now;
}

bool AnswerBudget::makeRoom(int64_t now)
{
    if (sources_.size() < limits_.maxSources) return true;
    // One sweep a second at most, so a flood of new sources costs no more.
    if (sweptOnce_ && now - lastSweepMs_ < 1000) return false;
    sweptOnce_ = true;
    lastSweepMs_ = now;
    // Forget the unverified sources whose buckets have filled again: they
    // would start full anyway.
    for (auto it = sources_.begin(); it != sources_.end();) {
        Source& source = it->second;
        refill(source, now);
        if (!source.verified && source.tokens >= limits_.perSourceBurst) {
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
    if (sources_.size() < limits_.maxSources) return true;
    // Still full of busy or verified sources: forget the verified ones (they
    // are metered again until they next answer a request).
    for (auto it = sources_.begin(); it != sources_.end();) {
        it = it->second.verified ? sources_.erase(it) : std::next(it);
    }
    return sources_.size() < limits_.maxSources;
}

bool AnswerBudget::allow(uint32_t ip, uint16_t port, int64_t bytes)
{
    const int64_t now = nowMs();
    auto found = sources_.find(keyOf(ip, port));
    if (found != sources_.end() && found->second.verified) return true;

    if (now > totalLastMs_) {
        totalTokens_ = std::min(limits_.totalBurst,
                                totalTokens_ + (now - totalLastMs_) * limits_.totalBytesPerSecond / 1000);
        totalLastMs_ = now;
    }
    if (found == sources_.end()) {
        if (!makeRoom(now)) {
            ++refused_;
            return false;
        }
        Source fresh;
        fresh.tokens = limits_.perSourceBurst;
        fresh.lastMs = now;
        found = sources_.emplace(keyOf(ip, port), fresh).first;
    }
    Source& source = found->second;
    refill(source, now);
    // Both buckets are checked before either is charged, so a refusal costs no tokens. An answer
    // larger than a burst limit can never pass for an unverified receiver, however long it waits.
    if (source.tokens < bytes || totalTokens_ < bytes) {
        ++refused_;
        return false;
    }
    source.tokens -= bytes;
    totalTokens_ -= bytes;
    return true;
}

void AnswerBudget::markVerified(uint32_t ip, uint16_t port)
{
    const uint64_t key = keyOf(ip, port);
    auto found = sources_.find(key);
    if (found == sources_.end()) {
        // Without room the sender simply stays unverified and metered until a later call finds a
        // place.
        if (!makeRoom(nowMs())) return;
        found = sources_.emplace(key, Source()).first;
    }
    found->second.verified = true;
}

bool AnswerBudget::isVerified(uint32_t ip, uint16_t port) const
{
    auto found = sources_.find(keyOf(ip, port));
    return found != sources_.end() && found->second.verified;
}
