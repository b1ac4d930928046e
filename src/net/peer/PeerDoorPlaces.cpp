/*
 * Keeps the table of who holds the peer door's places and picks who leaves when it is full. take
 * enters a holder under a growing ticket, and give or makeRoomFor removes it, each time lowering
 * the address's tally in step with the table. Roles set through keep are numbered in the order
 * they were given, and shelterFor turns those numbers into the set of links that stay. One mutex
 * guards all of this, and the private helpers expect the caller to hold it.
 */
#include "net/peer/PeerDoorPlaces.h"

#include <algorithm>
#include <utility>
#include <vector>

PeerDoorPlaces& PeerDoorPlaces::shared()
{
    static PeerDoorPlaces* places = new PeerDoorPlaces();
    return *places;
}

int32_t PeerDoorPlaces::shareOf(int32_t bound)
{
    // A bound of 40 gives 5 places; a bound of 8 would give 1 and is raised to 2.
    const int32_t share = bound / 8;
    return share < 2 ? 2 : share;
}

bool PeerDoorPlaces::hasPlaceFor(uint32_t ip, int32_t bound) const
{
    // takenBy locks the mutex itself, so this must not be called with it held.
    return takenBy(ip) < shareOf(bound);
}

uint64_t PeerDoorPlaces::take(uint32_t ip, DoorPlaceHolder* holder)
{
    std::lock_guard<std::mutex> hold(lock_);
    places_.add(ip, true, 1);
    const uint64_t ticket = nextTicket_++;
    holders_.emplace(ticket, Holder{ip, holder});
    return ticket;
}

void PeerDoorPlaces::give(uint64_t ticket)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = holders_.find(ticket);
    // A holder that gave way was already removed together with its count, so its later give must
    // not lower the tally again.
    if (found == holders_.end()) return;
    places_.remove(found->second.ip, true, 1);
    holders_.erase(found);
}

void PeerDoorPlaces::keep(uint64_t ticket, KeptRole role, bool kept)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = holders_.find(ticket);
    if (found == holders_.end()) return;
    uint64_t& since = found->second.keptSince[keptRoleIndex(role)];
    // A role granted again keeps its first number and thus its rank; one taken back and given anew
    // goes to the end of the order.
    if (!kept) since = 0;
    else if (since == 0) since = nextGrant_++;
}

bool PeerDoorPlaces::Shelter::covers(const Holder& h) const
{
    for (int r = 0; r < kKeptRoles; ++r)
        if (h.keptSince[r] != 0 && grants.count(h.keptSince[r]) != 0) return true;
    return false;
}

PeerDoorPlaces::Shelter PeerDoorPlaces::shelterFor(int32_t bound) const
{
    const size_t share = size_t(shareOf(bound));
    Shelter shelter;
    std::vector<std::pair<uint64_t, uint32_t>> given;  // {grant, address}
    std::unordered_set<uint32_t> addresses;
    for (int r = 0; r < kKeptRoles; ++r) {
        given.clear();
        for (const auto& [ticket, h] : holders_)
            if (h.keptSince[r] != 0) given.emplace_back(h.keptSince[r], h.ip);
        // The table is in ticket order, which need not be the order of the grants. With a share of
        // 5 and grants 1 and 2 from one address and 3 from another, 1 and 3 shelter; 2 repeats an
        // address.
        std::sort(given.begin(), given.end());
        addresses.clear();
        for (const auto& [grant, ip] : given) {
            if (addresses.size() >= share) break;
            if (addresses.insert(ip).second) shelter.grants.insert(grant);
        }
    }
    return shelter;
}

bool PeerDoorPlaces::sheltered(uint64_t ticket, int32_t bound) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = holders_.find(ticket);
    return found != holders_.end() && shelterFor(bound).covers(found->second);
}

PeerDoorPlaces::Room PeerDoorPlaces::makeRoomFor(uint32_t ip, int32_t bound)
{
    Room room;
    DoorPlaceHolder* leaving = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto bar = barredUntil_.find(ip);
        if (bar != barredUntil_.end() && bar->second > nowMs_) return room;
        int64_t most = 0;
        for (const auto& [ticket, h] : holders_) {
            const int64_t held = places_.of(h.ip);
            if (held > most) most = held;
        }
        // Equal counts do not suffice, or two addresses could displace each other in turn. With an
        // empty table both sides are 0, so no room is made.
        if (places_.of(ip) >= most) return room;
        const Shelter shelter = shelterFor(bound);
        // The oldest first; only an address that holds the most gives way.
        for (auto it = holders_.begin(); it != holders_.end(); ++it) {
            const Holder& h = it->second;
            // mayGiveWay runs under the lock, so an implementation must not call back into this
            // object.
            if (places_.of(h.ip) != most || shelter.covers(h) || !h.holder->mayGiveWay()) continue;
            room.made = true;
            // Copied because h refers into the entry that is erased below, and the bar still needs
            // the address.
            const uint32_t from = h.ip;
            room.fromIp = from;
            room.held = static_cast<int32_t>(most);
            leaving = h.holder;
            places_.remove(from, true, 1);
            holders_.erase(it);
            this->bar(from);
            break;
        }
    }
    // Called only after the lock is released: closing may lead to give, which locks the same mutex
    // and would deadlock.
    if (leaving) leaving->giveWay();
    return room;
}

void PeerDoorPlaces::bar(uint32_t ip)
{
    // A bar that is merely renewed adds no entry, so nothing is dropped for it even when the table
    // is full.
    if (barredUntil_.size() >= kMaxBarred && barredUntil_.find(ip) == barredUntil_.end()) {
        auto first = barredUntil_.begin();
        for (auto it = barredUntil_.begin(); it != barredUntil_.end(); ++it)
            if (it->second < first->second) first = it;
        barredUntil_.erase(first);
    }
    barredUntil_[ip] = nowMs_ + kBarAfterGivingWayMs;
}

void PeerDoorPlaces::advance(int32_t elapsedMs)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Negative steps are ignored, so the clock never runs backwards and lengthens a bar.
    if (elapsedMs > 0) nowMs_ += elapsedMs;
    for (auto it = barredUntil_.begin(); it != barredUntil_.end();) {
        if (it->second <= nowMs_) it = barredUntil_.erase(it);
        else ++it;
    }
}

bool PeerDoorPlaces::barred(uint32_t ip) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = barredUntil_.find(ip);
    return found != barredUntil_.end() && found->second > nowMs_;
}

int32_t PeerDoorPlaces::taken() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int32_t>(places_.total);
}

int32_t PeerDoorPlaces::takenBy(uint32_t ip) const
{
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int32_t>(places_.of(ip));
}
