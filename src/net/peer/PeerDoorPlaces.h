#pragma once
// The peer door's places, counted by the peer's address: every connection a
// peer opened to the door holds one from its accept until it is deleted,
// hello or not. One address holds at most shareOf(bound) of the door's
// bound, so that connections from one address (or a few) that only keep
// alive cannot fill the door against everyone else. The connections the
// client opens itself hold none: they are counted against the connection
// limit apart (ConnectionService::ownConnectionCount), so strangers at the
// door never keep the client from reaching its own sources.
//
// Safe from any thread.
#include <cstdint>
#include <mutex>

#include "net/AddressTally.h"

class PeerDoorPlaces {
public:
    PeerDoorPlaces() = default;
    PeerDoorPlaces(const PeerDoorPlaces&) = delete;
    PeerDoorPlaces& operator=(const PeerDoorPlaces&) = delete;

    // The places of the client's peer door; never destroyed, so connections
    // deleted at exit may still give theirs back.
    static PeerDoorPlaces& shared();

    // The places one address may hold of a door that admits `bound` peers:
    // an eighth, at least 2.
    static int32_t shareOf(int32_t bound);

    // Whether the address holds fewer than its share of the bound.
    bool hasPlaceFor(uint32_t ip, int32_t bound) const;
    void take(uint32_t ip);
    void give(uint32_t ip);

    // Places held in all, and by one address.
    int32_t taken() const;
    int32_t takenBy(uint32_t ip) const;

private:
    mutable std::mutex lock_;
    AddressTally places_;  // every place is at the door
};
