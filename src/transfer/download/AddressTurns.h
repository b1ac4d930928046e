#pragma once
// AddressTurns: a bound on what failed parts cost a download as a whole,
// whatever the number of addresses its sources come from.
//
// An address is charged for each failed part its bytes were in and for
// each turn it has (below). While no part has failed since the last one
// verified, every source is asked for ranges as usual; so is, always, one
// from an address charged less than kFreeCharges times (a source newly
// listed, or one whose bytes were once beside bad ones in a part), and one
// from an address that never had another source listed (a host that comes
// back under new identities is what this bounds). Once a part failed, the
// sources of the other addresses are asked by address,
// one address at a time (the turn): all its sources may fetch, within one
// part (that of the first range it is handed), until a part with its bytes
// fails (the turn ends; the first time others' bytes were in it too, the
// part is fetched again in the turn, alone now), a part verifies (the
// address has proven itself: its sources are asked freely from then on,
// until bytes of it fail again) or kTurnMs pass. A turn in which nothing
// was handed out for kIdleTurnMs (its sources still connecting, say) ends
// without counting. The next turn comes only after a wait that doubles with
// every part failed since the last one verified (kFirstWaitMs up to
// kLongestWaitMs); the address charged least goes first, then the one whose
// last turn is longest past. So addresses whose bytes keep failing cost a
// bounded amount of fetching an hour together (a part or two a turn),
// however many they are, beyond the parts each costs before it waits; and
// a source newly listed is asked at once.
//
// A verified part ends the waiting (a download with an occasional bad
// part keeps all its sources), but an address whose bytes failed keeps
// its charges.
//
// Bounded: at most kMaxAddresses addresses are known (the one known longest
// goes first); a look-up costs one hash. Time is download time (advance),
// so tests step it. Thread-safe: verified parts come from the hasher and
// completion threads too.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

class AddressTurns {
public:
    static constexpr size_t kMaxAddresses = 1024;
    static constexpr int64_t kTurnMs = 15'000;
    static constexpr int64_t kIdleTurnMs = 5'000;
    static constexpr uint32_t kFreeCharges = 2;
    static constexpr int64_t kFirstWaitMs = 10'000;
    static constexpr int64_t kLongestWaitMs = 1'800'000;

    // The wait before a turn of an address known bad after failures parts
    // failed.
    static int64_t waitMs(uint32_t failures);

    void advance(int64_t elapsedMs);
    // A source at address was listed.
    void listed(uint32_t address);
    // A part failed with bytes from these addresses (0: not known).
    void partFailed(const std::vector<uint32_t>& addresses);
    // A part verified.
    void partVerified();
    // Gives the turn, when one is due, to one of the addresses that wait
    // for it (those of the sources that could fetch now).
    void offer(const std::vector<uint32_t>& addresses);
    // A range in part was handed out to a source at address.
    void handedOut(uint32_t address, uint32_t part);
    // The part a source at address is kept to in its address's turn
    // (kAnyPart: none).
    static constexpr uint32_t kAnyPart = UINT32_MAX;
    uint32_t partOfTurn(uint32_t address) const;
    // Whether a source at address waits for its address's turn now.
    bool waits(uint32_t address) const;
    // Whether the address is one whose bytes failed, not proven good since.
    bool suspect(uint32_t address) const;
    // The turns the address had and the failed parts its bytes were in.
    uint32_t charges(uint32_t address) const;

    // The address whose turn it is (0: none), and the parts failed since the
    // last one verified.
    uint32_t turn() const;
    uint32_t failures() const;
    size_t size() const;

private:
    struct Known {
        uint32_t address = 0;
        uint32_t charges = 0;
        int64_t lastTurnMs = -1;  // -1: none yet
        uint32_t sources = 0;     // listed from it so far
        bool failed = false;  // its bytes were in a failed part
        bool good = false;    // a part verified in its turn, none of its bytes failed since
    };
    const Known* find(uint32_t address) const;
    // Whether its sources wait for its turn while parts fail.
    static bool takesTurns(const Known& known);
    Known& add(uint32_t address);

    mutable std::mutex mutex_;
    int64_t nowMs_ = 0;
    uint32_t failures_ = 0;
    int64_t waitEndsMs_ = 0;
    uint32_t turn_ = 0;
    int64_t turnStartMs_ = 0;
    int64_t turnEndsMs_ = 0;
    uint32_t turnPart_ = kAnyPart;
    bool turnRetried_ = false;
    std::unordered_map<uint32_t, Known> known_;
    std::deque<uint32_t> order_;  // known_'s addresses, the longest known first
};
