/*
 * Keeps the admin door's books on a clock that moves only through advance. A caller asks turnOf
 * before judging a login and then reports the outcome through loginRefused or loginAccepted, which
 * set the waits that later calls to turnOf see. Two waits are kept side by side, one per address
 * and one for the whole door, and both must have run out unless the address is trusted, which
 * lifts the door's wait alone.
 */
#include "app/controller/AdminGate.h"

#include <algorithm>

void AdminGate::advance(int32_t elapsedMs)
{
    if (elapsedMs > 0) nowMs_ += elapsedMs;
}

void AdminGate::placeTaken(uint32_t ip)
{
    places_[ip]++;
    placesTaken_++;
}

void AdminGate::placeFreed(uint32_t ip)
{
    auto it = places_.find(ip);
    // An address without places is ignored, so an extra call cannot push placesTaken_ below the
    // real count.
    if (it == places_.end()) return;
    placesTaken_--;
    if (--it->second <= 0) places_.erase(it);
}

int AdminGate::placesOf(uint32_t ip) const
{
    auto it = places_.find(ip);
    return it == places_.end() ? 0 : it->second;
}

AdminGate::Turn AdminGate::turnOf(uint32_t ip) const
{
    if (addressWaitBefore(ip) > 0) return Turn::AddressWaits;
    if (doorWaitBefore(ip) > 0) return Turn::DoorWaits;
    return Turn::Now;
}

int64_t AdminGate::waitBefore(uint32_t ip) const
{
    return std::max(addressWaitBefore(ip), doorWaitBefore(ip));
}

int64_t AdminGate::addressWaitBefore(uint32_t ip) const
{
    auto it = refusals_.find(ip);
    if (it == refusals_.end()) return 0;
    return std::max<int64_t>(0, it->second.readyAt - nowMs_);
}

int64_t AdminGate::doorWaitBefore(uint32_t ip) const
{
    if (trusted(ip)) return 0;
    // Turns the pace has left: an address that failed before leaves the
    // last one to newcomers.
    const int64_t turns = refusals_.count(ip) ? kDoorBurst - 2 : kDoorBurst - 1;
    // Four refusals at time 0 put doorPaidUntil_ at 1000. A newcomer has 3 turns of 250 ms, so it
    // waits 1000 - 750 = 250 ms; after three refusals it would wait 0, while an address with a
    // record has 2 turns and waits 750 - 500 = 250 ms.
    return std::max<int64_t>(0, doorPaidUntil_ - turns * kDoorPaceMs - nowMs_);
}

bool AdminGate::firstClosedInWait(uint32_t ip, Turn turn)
{
    bool* told = &doorTold_;
    if (turn == Turn::AddressWaits) {
        auto it = refusals_.find(ip);
        if (it == refusals_.end()) return true;
        told = &it->second.told;
    }
    const bool first = !*told;
    *told = true;
    return first;
}

void AdminGate::loginRefused(uint32_t ip)
{
    doorPaidUntil_ = std::max(doorPaidUntil_, nowMs_) + kDoorPaceMs;
    doorTold_ = false;

    auto it = refusals_.find(ip);
    if (it == refusals_.end()) {
        makeRoom();
        it = refusals_.emplace(ip, Refusals{}).first;
    }
    Refusals& r = it->second;
    if (r.readyAt + kForgetAfterMs <= nowMs_) r.count = 0;  // quiet long enough: forgotten
    r.count = std::min(r.count + 1, 32);
    int64_t wait = kFirstWaitMs;
    // Counts 1, 2, 3 give 500, 1000, 2000 ms; count 7 reaches 32000, which the next line holds at
    // 30000.
    for (int i = 1; i < r.count && wait < kLongestWaitMs; ++i) wait *= 2;
    r.readyAt = nowMs_ + std::min(wait, kLongestWaitMs);
    r.told = false;
}

void AdminGate::loginAccepted(uint32_t ip)
{
    refusals_.erase(ip);
    std::erase(trusted_, ip);
    trusted_.push_back(ip);
    if (trusted_.size() > kMaxTrusted) trusted_.pop_front();
}

bool AdminGate::trusted(uint32_t ip) const
{
    return std::find(trusted_.begin(), trusted_.end(), ip) != trusted_.end();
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
