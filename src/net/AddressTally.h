#pragma once
// An amount held in all, by connections accepted at a door, and by each peer
// address: the counting under the frame budget, the send budget and the peer
// door's places. An address appears only while it holds something. Not
// locked: its owner's lock guards it.
#include <cstdint>
#include <unordered_map>

struct AddressTally {
    int64_t total = 0;
    int64_t atDoors = 0;

    int64_t of(uint32_t ip) const
    {
        const auto found = byAddress_.find(ip);
        return found == byAddress_.end() ? 0 : found->second;
    }

    void add(uint32_t ip, bool atDoor, int64_t n)
    {
        total += n;
        if (atDoor) atDoors += n;
        byAddress_[ip] += n;
    }

    // Gives back n, but never more than the address holds: the totals lose
    // what the address gave back, no more; nothing of an address that holds
    // nothing.
    void remove(uint32_t ip, bool atDoor, int64_t n)
    {
        const auto found = byAddress_.find(ip);
        if (found == byAddress_.end() || n <= 0) return;
        const int64_t given = n < found->second ? n : found->second;
        total -= given;
        if (atDoor) atDoors -= given < atDoors ? given : atDoors;
        found->second -= given;
        if (found->second <= 0) byAddress_.erase(found);
    }

private:
    std::unordered_map<uint32_t, int64_t> byAddress_;
};
