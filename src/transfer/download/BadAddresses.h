#pragma once
// BadAddresses: the IPv4 addresses of a download's sources proven bad (wrong
// bytes or a crumb-hash set proven wrong). One host can come back under a
// new user id as often as it likes; its address stays. So a marked address
// sends no crumb-hash set that is taken again, and its new sources (listed
// after its first proof) are asked for no range for a while (the hold):
// kFirstHoldMs after the first proof, doubling with every later one, up to
// kLongestHoldMs. Besides a drop, a proof is a part that failed its part
// hash with every failed byte sent from one marked address (the part hash,
// which the file hash vouches for, judges them; the new user id behind the
// bytes changes nothing): its senders are held too, though listed before.
// A source listed before the first proof and never in such a part (another
// user behind the same address, say) is not held.
//
// Bounded: at most kMaxAddresses are kept; a new one takes the place of the
// one whose hold ended first. Time is download time (advance), so tests
// step it. Thread-safe: part failures come from the hasher and completion
// threads too (partFailed keeps them for the next tick).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class BadAddresses {
public:
    static constexpr size_t kMaxAddresses = 32;
    static constexpr int64_t kFirstHoldMs = 30'000;
    static constexpr int64_t kLongestHoldMs = 1'800'000;

    // The hold after the proofs-th proof.
    static int64_t holdMs(uint32_t proofs);

    void advance(int64_t elapsedMs);
    // A source at address (0: none known) was proven bad; listedUpTo: the
    // highest source id listed now (the sources above it are new);
    // senders: sources to hold though listed before.
    void proven(uint32_t address, uint64_t listedUpTo, const std::vector<uint64_t>& senders = {});
    // The address was proven bad before: no crumb-hash set is taken from it.
    bool marked(uint32_t address) const;
    // The source (its id) at address is asked for no range now.
    bool holds(uint32_t address, uint64_t source) const;
    // The number of proofs against the address so far.
    uint32_t proofs(uint32_t address) const;
    size_t size() const;

    // A part failed its part hash; looked at on the next tick (takeFailedParts).
    void partFailed(uint32_t part);
    std::vector<uint32_t> takeFailedParts();

private:
    static constexpr size_t kMaxHeldSenders = 16;
    struct Mark {
        uint32_t address = 0;
        uint32_t proofs = 0;
        int64_t holdEndsMs = 0;
        uint64_t listedUpTo = 0;
        std::vector<uint64_t> senders;  // the newest last
    };
    const Mark* find(uint32_t address) const;

    mutable std::mutex mutex_;
    int64_t nowMs_ = 0;
    std::vector<Mark> marks_;
    std::vector<uint32_t> failedParts_;
};
