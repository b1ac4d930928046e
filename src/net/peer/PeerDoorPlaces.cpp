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
    places_.add(ip, true, 1);
}

void PeerDoorPlaces::give(uint32_t ip)
{
    std::lock_guard<std::mutex> hold(lock_);
    places_.remove(ip, true, 1);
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
