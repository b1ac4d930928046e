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

void PeerDoorPlaces::take(uint32_t ip)
{
    std::lock_guard<std::mutex> hold(lock_);
    taken_++;
    byAddress_[ip]++;
}

void PeerDoorPlaces::give(uint32_t ip)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = byAddress_.find(ip);
    if (found == byAddress_.end()) return;
    taken_--;
    if (--found->second <= 0) byAddress_.erase(found);
}

int32_t PeerDoorPlaces::taken() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return taken_;
}

int32_t PeerDoorPlaces::takenBy(uint32_t ip) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = byAddress_.find(ip);
    return found == byAddress_.end() ? 0 : found->second;
}
