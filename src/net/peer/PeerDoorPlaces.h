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
// Places are counted from any thread; making room (which asks the holders
// and closes one) runs on the task thread, where the connections live.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "net/AddressTally.h"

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

    // What makeRoomFor did.
    struct Room {
        bool made = false;
        uint32_t fromIp = 0;  // the address that gave a place
        int32_t held = 0;     // the places it held before
    };
    // The door is full and a newcomer from ip wants in: closes the oldest
    // connection that may give way of an address holding the most places,
    // when ip holds fewer than that and has not given way lately.
    Room makeRoomFor(uint32_t ip);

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
    };
    void bar(uint32_t ip);

    mutable std::mutex lock_;
    AddressTally places_;  // every place is at the door
    // By ticket: the ticket grows with every place taken, so the oldest
    // holders come first.
    std::map<uint64_t, Holder> holders_;
    uint64_t nextTicket_ = 1;
    int64_t nowMs_ = 0;
    std::unordered_map<uint32_t, int64_t> barredUntil_;
};
