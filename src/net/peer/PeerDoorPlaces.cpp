#include "net/peer/PeerDoorPlaces.h"

PeerDoorPlaces& PeerDoorPlaces::shared()
{
    static PeerDoorPlaces* places = new PeerDoorPlaces();
    return *places;
}

int32_t PeerDoorPlaces::shareOf(int32_t bound)
{
    const int32_t share = bound / 8;
    return share < 2 ? 2 : share;
}

bool PeerDoorPlaces::hasPlaceFor(uint32_t ip, int32_t bound) const
{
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
    if (found == holders_.end()) return;
    places_.remove(found->second.ip, true, 1);
    holders_.erase(found);
}

PeerDoorPlaces::Room PeerDoorPlaces::makeRoomFor(uint32_t ip)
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
        if (places_.of(ip) >= most) return room;
        // The oldest first; only an address that holds the most gives way.
        for (auto it = holders_.begin(); it != holders_.end(); ++it) {
            const Holder h = it->second;
            if (places_.of(h.ip) != most || !h.holder->mayGiveWay()) continue;
            room.made = true;
            room.fromIp = h.ip;
            room.held = static_cast<int32_t>(most);
            leaving = h.holder;
            places_.remove(h.ip, true, 1);
            holders_.erase(it);
            this->bar(h.ip);
            break;
        }
    }
    if (leaving) leaving->giveWay();
    return room;
}

void PeerDoorPlaces::bar(uint32_t ip)
{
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
