#pragma once
// What the admin door knows of the addresses that try to log in: how many
// connections each holds that have not logged in yet, and how long each must
// wait before its next login is read after wrong ones. One address holds at
// most kPlacesPerAddress of the door's places, so a stranger cannot keep
// another address out; each wrong login doubles the wait of its address (from
// kFirstWaitMs up to kLongestWaitMs), a right one clears it, so guessing goes
// at a few tries a minute while every other address logs in at once.
//
// Time is the door's clock ticks (advance), so tests step it. The wrong-login
// records are bounded: one that has been quiet for kForgetAfterMs past its
// wait is forgotten, and when kMaxRecords are kept the quietest goes first.
// Task thread only.
#include <cstddef>
#include <cstdint>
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

    // The door's clock moves on.
    void advance(int32_t elapsedMs);
    int64_t now() const { return nowMs_; }

    // --- places of connections that have not logged in ---------------------
    // Whether a new connection from the address may take a place.
    bool hasPlaceFor(uint32_t ip) const;
    void placeTaken(uint32_t ip);
    void placeFreed(uint32_t ip);
    int placesTaken() const { return placesTaken_; }
    int placesOf(uint32_t ip) const;

    // --- wrong logins -------------------------------------------------------
    // Milliseconds until a login from the address may be read (0: now).
    int64_t waitBefore(uint32_t ip) const;
    void loginRefused(uint32_t ip);
    void loginAccepted(uint32_t ip);
    // Addresses with a wrong-login record.
    size_t records() const { return refusals_.size(); }

private:
    struct Refusals {
        int count = 0;
        int64_t readyAt = 0;  // no login read before
    };
    // Room for one more record: the forgotten go, then the quietest.
    void makeRoom();

    int64_t nowMs_ = 0;
    int placesTaken_ = 0;
    std::unordered_map<uint32_t, int> places_;
    std::unordered_map<uint32_t, Refusals> refusals_;
};
