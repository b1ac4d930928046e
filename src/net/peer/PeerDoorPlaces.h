#pragma once
// The peer door's places, counted by the peer's address: every connection a
// peer opened to the door holds one from its accept until it is deleted or
// gives way, hello or not. One address holds at most shareOf(bound) of the
// door's bound, so that connections from one address (or a few) that only
// keep alive cannot fill the door against everyone else. The connections the
// client opens itself hold none: they are counted against the connection
// limit apart (ConnectionService::ownConnectionCount), so strangers at the
// door never keep the client from reaching its own sources.
//
// A full door still lets in a newcomer from an address that holds fewer
// places than the address that holds the most (makeRoomFor): the oldest
// connection of an address holding the most that may give way (no transfer
// runs on it) is closed for it. Many addresses at the same count are no
// exception: a newcomer whose address holds none takes the place of the
// oldest of them. So a handful of addresses that fill the door and keep
// talking hold it only until others come; a connection whose address holds
// fewer places than another never gives way, nor does one that is served or
// sends data. An address made to give way may not make another give way for
// kBarAfterGivingWayMs (it still enters a door with room), so strangers that
// reconnect at once do not take turns closing each other.
//
// A connection the client keeps for a role (its buddy, a node it serves as
// buddy, a friend's chat; see KeptRole) never gives way either, though such
// links are idle by nature. Per role, only the first shareOf(bound)
// connections given it keep it at the door, in the order the role was given,
// and one address counts once (its first): a peer that gets a role granted
// again and again (any node may ask to be served as buddy, under ever new
// IDs) shelters one link of its address, never pushes out a link kept before
// it, and past the bound its connections give way like any other.
//
// Places are counted from any thread; making room (which asks the holders
// and closes one) runs on the task thread, where the connections live.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "net/AddressTally.h"
#include "net/peer/KeptRole.h"

// A connection that holds a place at the peer door.
class DoorPlaceHolder {
public:
    virtual ~DoorPlaceHolder() = default;
    // Whether it may give its place to a newcomer: it is not closing and no
    // transfer runs on it.
    virtual bool mayGiveWay() = 0;
    // Closes it at once; its place was given back already.
    virtual void giveWay() = 0;
};

class PeerDoorPlaces {
public:
    static constexpr int64_t kBarAfterGivingWayMs = 60'000;
    // Addresses remembered as having given way; past it the one whose bar
    // ends first is forgotten.
    static constexpr size_t kMaxBarred = 1024;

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
    // A place for the holder, under its address; the ticket gives it back.
    uint64_t take(uint32_t ip, DoorPlaceHolder* holder);
    // Gives the ticket's place back; nothing when it gave way already.
    void give(uint64_t ticket);
    // The client gives the ticket's connection a role (kept) or takes it
    // back; nothing for a place given back already.
    void keep(uint64_t ticket, KeptRole role, bool kept);
    // Whether the ticket's connection keeps its place for a role, at a door
    // that admits `bound` peers.
    bool sheltered(uint64_t ticket, int32_t bound) const;

    // What makeRoomFor did.
    struct Room {
        bool made = false;
        uint32_t fromIp = 0;  // the address that gave a place
        int32_t held = 0;     // the places it held before
    };
    // The door, which admits `bound` peers, is full and a newcomer from ip
    // wants in: closes the oldest connection that may give way and is not
    // kept for a role, of an address holding the most places, when ip holds
    // fewer than that and has not given way lately.
    Room makeRoomFor(uint32_t ip, int32_t bound);

    // The clock of the bars moves on.
    void advance(int32_t elapsedMs);
    bool barred(uint32_t ip) const;

    // Places held in all, and by one address.
    int32_t taken() const;
    int32_t takenBy(uint32_t ip) const;

private:
    struct Holder {
        uint32_t ip;
        DoorPlaceHolder* holder;
        // When each role was given (a number from nextGrant_), 0: not given.
        uint64_t keptSince[kKeptRoles] = {};
    };
    // The grants that shelter at a door of `bound`: per role, the earliest
    // of each address, the share of the bound earliest of those.
    struct Shelter {
        std::unordered_set<uint64_t> grants;
        bool covers(const Holder& h) const;
    };
    Shelter shelterFor(int32_t bound) const;
    void bar(uint32_t ip);

    mutable std::mutex lock_;
    AddressTally places_;  // every place is at the door
    // By ticket: the ticket grows with every place taken, so the oldest
    // holders come first.
    std::map<uint64_t, Holder> holders_;
    uint64_t nextTicket_ = 1;
    uint64_t nextGrant_ = 1;
    int64_t nowMs_ = 0;
    std::unordered_map<uint32_t, int64_t> barredUntil_;
};
