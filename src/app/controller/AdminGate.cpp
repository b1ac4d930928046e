#include "app/controller/AdminGate.h"

#include <algorithm>

void AdminGate::advance(int32_t elapsedMs)
{
    if (elapsedMs > 0) nowMs_ += elapsedMs;
}

bool AdminGate::hasPlaceFor(uint32_t ip) const
{
    return placesTaken_ < kMaxPlaces && placesOf(ip) < kPlacesPerAddress;
}

void AdminGate::placeTaken(uint32_t ip)
{
    places_[ip]++;
    placesTaken_++;
}

void AdminGate::placeFreed(uint32_t ip)
{
    auto it = places_.find(ip);
    if (it == places_.end()) return;
    placesTaken_--;
    if (--it->second <= 0) places_.erase(it);
}

int AdminGate::placesOf(uint32_t ip) const
{
    auto it = places_.find(ip);
    return it == places_.end() ? 0 : it->second;
}

int64_t AdminGate::waitBefore(uint32_t ip) const
{
    auto it = refusals_.find(ip);
    if (it == refusals_.end()) return 0;
    return std::max<int64_t>(0, it->second.readyAt - nowMs_);
}

void AdminGate::loginRefused(uint32_t ip)
{
    auto it = refusals_.find(ip);
    if (it == refusals_.end()) {
        makeRoom();
        it = refusals_.emplace(ip, Refusals{}).first;
    }
    Refusals& r = it->second;
    if (r.readyAt + kForgetAfterMs <= nowMs_) r.count = 0;  // quiet long enough: forgotten
    r.count = std::min(r.count + 1, 32);
    int64_t wait = kFirstWaitMs;
    for (int i = 1; i < r.count && wait < kLongestWaitMs; ++i) wait *= 2;
    r.readyAt = nowMs_ + std::min(wait, kLongestWaitMs);
}

void AdminGate::loginAccepted(uint32_t ip)
{
    refusals_.erase(ip);
}

void AdminGate::makeRoom()
{
    std::erase_if(refusals_, [&](const auto& entry) { return entry.second.readyAt + kForgetAfterMs <= nowMs_; });
    if (refusals_.size() < kMaxRecords) return;
    auto quietest = std::min_element(refusals_.begin(), refusals_.end(), [](const auto& a, const auto& b) {
        return a.second.readyAt < b.second.readyAt;
    });
    refusals_.erase(quietest);
}
