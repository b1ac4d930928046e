#pragma once
// AddressLedger: what one download holds against each IPv4 address its
// sources came from, and the one bound that follows from it. One host can
// come back under new user ids as often as it likes; its address stays, so
// every charge is the address's:
//   - failed parts: each failed part its bytes were in (the parts that fail
//     between two looks count once; one that fails in its own turn is not
//     charged apart: the turn is), and each turn it had in which a range
//     was handed out (below);
//   - proofs: each source of it proven bad (wrong bytes, a crumb-hash set
//     shown wrong), and each failed part whose every failed byte came from
//     addresses proven bad before;
//   - round time: what the whole-file search spent on its candidates
//     (DownloadTrial), and their rounds.
// An address's standing is one verdict: Unknown (nothing against it),
// Failed (its bytes were in a failed part and none of its bytes verified
// since), Cleared (bytes of it were in a part that verified since its last
// failure) or Proven (a source of it was proven bad; it stays so).
//
// The bound (holds) reaches only sources nothing vouches for: the download
// asks it only for a source whose own bytes have not verified
// (Download::isAddressHeld). It holds such a source back from ranges
//   - for a while after a proof against its address, when the source was
//     listed after the first proof or sent the bytes of a part the proof was
//     made of: the first wait, doubling with each proof (waitMs);
//   - while parts fail and none verifies, when its address takes turns
//     (charged kFreeCharges times, two sources or more listed at it so far,
//     not cleared; a source counts at the address it connects from): such
//     addresses are asked one at a time (the turn), and in an address's turn
//     one source at a time (its go; at most kGoesPerTurn a turn, those whose
//     own bytes never failed alone first, then by id from where the last
//     turn stopped), each within one part (that of the first range handed
//     out in its go), so that a part one source wrote alone can verify and
//     vouch for it. A go ends when a part or crumb with its address's bytes
//     fails (the first time others' bytes were in it too, the part is
//     fetched again in the go), when kTurnMs pass, or when nothing was
//     handed out to it nor received from it for kIdleTurnMs; then the next
//     source has its go. A turn in which no range was handed out lengthens
//     no wait; one whose goes all idled so (its sources queued, resting or
//     connecting) is not charged either. The first turn after parts failed
//     comes at once (so that an honest source can show its bytes); each
//     later one waits after the last failed part for the turns that fetched
//     (a range was handed out in them) since a part last verified. A
//     verified part ends the waiting and clears the addresses of its
//     writers.
// One wait serves both: kFirstWaitMs after the first turn that fetched or
// the first proof, doubling with each later one, up to kLongestWaitMs.
//
// Bounded: at most kMaxAddresses addresses are kept. When a new one comes,
// the one with the least against it goes (no source listed now first, then
// no proof, then the fewest charges and whole-file rounds together, then
// the least round time, then the one seen longest ago); the address whose
// turn it is stays. A look-up costs one hash. Time is download time
// (advance), so tests step it. Thread-safe: failed and verified parts come
// from the hasher and completion threads too (noted, and looked at on the
// next tick).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

class AddressLedger {
public:
    static constexpr size_t kMaxAddresses = 1024;
    static constexpr int64_t kFirstWaitMs = 10'000;
    static constexpr int64_t kLongestWaitMs = 1'800'000;
    static constexpr int64_t kTurnMs = 15'000;
    static constexpr int64_t kIdleTurnMs = 5'000;
    static constexpr uint32_t kFreeCharges = 2;
    // The most sources of one address that have a go in one of its turns.
    static constexpr uint32_t kGoesPerTurn = 3;
    // The sources of one address remembered as senders of proven parts.
    static constexpr size_t kMaxHeldSenders = 16;
    // A part no turn keeps to.
    static constexpr uint32_t kAnyPart = UINT32_MAX;

    enum class Standing { Unknown, Failed, Cleared, Proven };

    // The wait after count failures (or proofs): 0 before the first.
    static int64_t waitMs(uint32_t count);

    void advance(int64_t elapsedMs);
    int64_t nowMs() const;

    // A source was listed from address (0: none known), or left the list.
    void listed(uint32_t address);
    void unlisted(uint32_t address);

    // --- failed and verified parts -----------------------------------------
    // Noted from any thread, looked at by the next tick (takeFailedParts,
    // takeVerifiedParts).
    void notePartFailed(uint32_t part);
    std::vector<uint32_t> takeFailedParts();
    void noteCrumbFailed(uint32_t crumb);
    std::vector<uint32_t> takeFailedCrumbs();
    void notePartVerified(uint32_t part);
    std::vector<uint32_t> takeVerifiedParts();
    // Parts with bytes from these addresses (0: not known), sent by these
    // sources, failed: one failure, each address charged once.
    void partsFailed(const std::vector<uint32_t>& addresses, const std::vector<uint64_t>& senders = {});
    // Crumbs with bytes from these addresses, sent by these sources, failed
    // their crumb hashes: only a go they end (goFailed) takes note.
    void crumbsFailed(const std::vector<uint32_t>& addresses, const std::vector<uint64_t>& senders);
    // A part with bytes from these addresses verified: the waits end, and
    // each of them is cleared.
    void partVerified(const std::vector<uint32_t>& writers);

    // --- proofs ----------------------------------------------------------------
    // A source at address was proven bad; listedUpTo: the highest source id
    // listed now (those above it are new); senders: sources held though
    // listed before.
    void proven(uint32_t address, uint64_t listedUpTo, const std::vector<uint64_t>& senders = {});
    uint32_t proofs(uint32_t address) const;

    // --- turns -------------------------------------------------------------------
    // Gives the turn, when one is due, to one of the sources that could
    // fetch now and whose own bytes do not vouch for them: (address, id).
    struct Waiting {
        uint32_t address = 0;
        uint64_t source = 0;
        bool failedAlone = false;  // it alone wrote a crumb or part that failed
    };
    void offer(const std::vector<Waiting>& sources);
    // A range in part was handed out to the source (its id) at address: in
    // its go, the first counts the turn for the wait.
    void handedOut(uint32_t address, uint64_t source, uint32_t part);
    // Bytes came from the source (its id) at address.
    void received(uint32_t address, uint64_t source);
    // The part the source at address is kept to in its turn (kAnyPart: none).
    uint32_t partOfTurn(uint32_t address, uint64_t source) const;
    // The parts a go ended on by failing, since a part last verified: a go
    // that may choose its part takes another while one is to be had, so
    // that one part failing at an address keeps none of its goes from the
    // rest of the file.
    std::vector<uint32_t> partsFailedInGoes() const;
    // The source (its id) at address has its go now.
    bool hasGo(uint32_t address, uint64_t source) const;
    // The address and source whose turn it is (0: none).
    uint32_t turn() const;
    uint64_t turnSource() const;
    // The parts failed since the last one verified.
    uint32_t failures() const;

    // --- the bound -----------------------------------------------------------------
    // Whether the source (its id) at address, nothing vouching for it, is
    // asked for no range now.
    bool holds(uint32_t address, uint64_t source) const;
    // The part of holds that follows a proof.
    bool heldAfterProof(uint32_t address, uint64_t source) const;
    Standing standing(uint32_t address) const;
    // The failed parts and turns charged to the address.
    uint32_t charges(uint32_t address) const;

    // --- the whole-file search's time ---------------------------------------------
    void chargeRoundMs(uint32_t address, int64_t ms);
    void roundEnded(uint32_t address);
    int64_t roundMs(uint32_t address) const;
    int rounds(uint32_t address) const;

    size_t size() const;

private:
    struct Entry {
        uint32_t address = 0;
        uint32_t listed = 0;       // its sources listed now
        uint32_t everListed = 0;   // its sources listed so far
        uint32_t charges = 0;
        uint32_t proofs = 0;
        bool failed = false;       // bytes in a failed part, not cleared since
        bool cleared = false;      // bytes in a verified part since the last failure
        int64_t lastTurnMs = -1;   // -1: none yet
        uint64_t lastTurnSource = 0;
        int64_t holdEndsMs = 0;
        uint64_t listedUpTo = 0;
        std::vector<uint64_t> heldSenders;  // the newest last
        int64_t roundMs = 0;
        int rounds = 0;
        int64_t seenMs = 0;
    };
    const Entry* find(uint32_t address) const;
    Entry& add(uint32_t address);
    void evictOne();
    // Whether its sources wait for its turn while parts fail.
    static bool takesTurns(const Entry& entry);
    bool waitsForTurn(const Entry& entry, uint64_t source) const;
    bool heldAfterProof(const Entry& entry, uint64_t source) const;
    // The turn's next source has its go: false when none is left (the lock
    // held); endTurn ends the turn.
    bool nextGo();
    void endTurn();
    // Bytes of these addresses and sources failed: the go of the source
    // whose turn it is ends (once more beside others' bytes first).
    void goFailed(const std::vector<uint32_t>& addresses, const std::vector<uint64_t>& senders);
    // The source at address has the turn (the lock held).
    bool hasTurn(uint32_t address, uint64_t source) const;

    mutable std::mutex mutex_;
    int64_t nowMs_ = 0;
    std::unordered_map<uint32_t, Entry> entries_;
    uint32_t failures_ = 0;
    uint32_t turnsSinceVerified_ = 0;  // the turns that fetched since a part verified
    int64_t waitEndsMs_ = 0;
    uint32_t turn_ = 0;
    uint64_t turnSource_ = 0;
    std::vector<uint64_t> turnQueue_;  // the turn's sources still to have a go
    uint32_t goes_ = 0;
    bool turnFetched_ = false;  // a range was handed out in the turn
    int64_t goActiveMs_ = 0;  // when the go last handed out or received
    int64_t goEndsMs_ = 0;
    uint32_t turnPart_ = kAnyPart;
    bool turnRetried_ = false;
    std::vector<uint32_t> partsFailedInGoes_;
    std::vector<uint32_t> failedParts_;
    std::vector<uint32_t> failedCrumbs_;
    std::vector<uint32_t> verifiedParts_;
};
