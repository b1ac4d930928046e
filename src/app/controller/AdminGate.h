#pragma once
// What the admin door knows of the addresses that try to log in: how many
// connections each holds that have not logged in yet, how long each must
// wait before its next login is judged after wrong ones, and which addresses
// have logged in rightly.
//
// Places: one address holds at most kPlacesPerAddress of the door's
// kMaxPlaces, so a stranger cannot keep another address out; when every
// place is held, the door makes the oldest connection give way (the door
// keeps their order, this counts them).
//
// Wrong logins: each doubles the wait of its address (from kFirstWaitMs up
// to kLongestWaitMs), a right one clears it. Beside that, the door as a whole
// judges wrong logins at a pace (kDoorBurst at once, then one every
// kDoorPaceMs), so that many addresses together get no more than a few tries
// a second. The last turn of that pace is kept for addresses without a
// wrong-login record, so guessers that keep failing do not take a
// newcomer's turn; an address that has logged in rightly (one of the last
// kMaxTrusted) is not held by the pace at all. A login that must wait is not
// read: its connection is closed and the wait stays here.
//
// Time is the door's clock ticks (advance), so tests step it. The wrong-login
// records are bounded: one that has been quiet for kForgetAfterMs past its
// wait is forgotten, and when kMaxRecords are kept the quietest goes first.
// Task thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

class AdminGate
{
public:
    static constexpr int kPlacesPerAddress = 2;
    static constexpr int kMaxPlaces = 16;
    static constexpr int64_t kFirstWaitMs = 500;
    static constexpr int64_t kLongestWaitMs = 30'000;
    static constexpr int64_t kForgetAfterMs = 15 * 60'000;
    static constexpr size_t kMaxRecords = 1024;
    static constexpr int kDoorBurst = 4;
    static constexpr int64_t kDoorPaceMs = 250;
    static constexpr size_t kMaxTrusted = 32;

    // The door's clock moves on.
    void advance(int32_t elapsedMs);
    int64_t now() const { return nowMs_; }

    // --- places of connections that have not logged in ---------------------
    // Whether the address holds fewer than its share of the places.
    bool hasShareFor(uint32_t ip) const { return placesOf(ip) < kPlacesPerAddress; }
    // Whether every place of the door is held.
    bool full() const { return placesTaken_ >= kMaxPlaces; }
    void placeTaken(uint32_t ip);
    void placeFreed(uint32_t ip);
    int placesTaken() const { return placesTaken_; }
    int placesOf(uint32_t ip) const;

    // --- logins -------------------------------------------------------------
    enum class Turn { Now, AddressWaits, DoorWaits };
    // Whether a login from the address may be judged now, or why not.
    Turn turnOf(uint32_t ip) const;
    // Milliseconds until a login from the address may be judged (0: now):
    // its own wait, and the door's pace unless the address is trusted.
    int64_t waitBefore(uint32_t ip) const;
    int64_t addressWaitBefore(uint32_t ip) const;
    int64_t doorWaitBefore(uint32_t ip) const;
    // Whether a login closed unread for that turn is the first since the
    // wait began (of its address, or of the door's pace); one line tells of
    // each wait, not of every login it closes.
    bool firstClosedInWait(uint32_t ip, Turn turn);
    // A wrong login was judged.
    void loginRefused(uint32_t ip);
    // A right login was judged: the address's wait goes, and it is trusted.
    void loginAccepted(uint32_t ip);
    bool trusted(uint32_t ip) const;
    // Addresses with a wrong-login record.
    size_t records() const { return refusals_.size(); }

private:
    struct Refusals {
        int count = 0;
        int64_t readyAt = 0;  // no login judged before
        bool told = false;    // a login closed in this wait was told of
    };
    // Room for one more record: the forgotten go, then the quietest.
    void makeRoom();

    int64_t nowMs_ = 0;
    int placesTaken_ = 0;
    std::unordered_map<uint32_t, int> places_;
    std::unordered_map<uint32_t, Refusals> refusals_;
    // The door's pace: the time by which every wrong login judged so far
    // would have had its turn, one every kDoorPaceMs.
    int64_t doorPaidUntil_ = 0;
    bool doorTold_ = false;  // a login the pace closed was told of, since the last judged
    // Addresses that logged in rightly, the latest last.
    std::deque<uint32_t> trusted_;
};
