#pragma once
// CrumbStandings: where each crumb of a partial file stands between the
// arrival of its bytes and their judgement, one value per crumb, with every
// change of it made here and every consequence read from it.
//
// The part hashes (which the file hash vouches for) judge; a crumb-hash set
// held comes from peers and only helps them. So a crumb is
//   - Unchecked: not whole, or whole and not checked against a set (none is
//     held, or it was written before the set came and not checked since);
//   - Matched: its bytes match the set held, and none of their writers sent
//     that set: verified at once (shared, announced, its writer vouched
//     for), until its part is judged;
//   - OwnSet: its bytes match the set held, but some writer of them sent it
//     (or its writers are not all known): a set vouches for no byte of its
//     own senders, so these wait for their part like bytes with no set;
//   - Disputed: its bytes do not match the set held: they stay, unverified,
//     for their part to judge (a set may lie);
//   - Verified: its part verified against its part hash.
// When a part fails, the part hash has said only that something in it is
// wrong: every writer of it is a suspect, whatever the set said of its
// crumbs. The crumbs the set disputed or matched only on their own senders'
// word go back first; should the part fail again on the same set, the whole
// part goes back (PartialFile::verifyPart).
//
// The state file keeps the standings (record / read), so that a restart
// verifies nothing that was not verified before, however many crumbs are
// disputed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hash/FileHash.h"

enum class CrumbStanding : uint8_t {
    Unchecked = 0,
    Matched = 1,
    OwnSet = 2,
    Disputed = 3,
    Verified = 4,
};

// What a crumb's writers are to the crumb-hash set held.
enum class SetWord : uint8_t {
    Others,     // none of the writers sent it
    SomeSent,   // some writer sent it, not all
    AllSent,    // every writer sent it
    Unknown,    // the writers are not all known (bytes from before a restart)
};

class CrumbStandings {
public:
    void reset(uint32_t crumbs) { standing_.assign(crumbs, CrumbStanding::Unchecked); }
    uint32_t count() const { return static_cast<uint32_t>(standing_.size()); }
    CrumbStanding at(uint32_t crumb) const {
        return crumb < standing_.size() ? standing_[crumb] : CrumbStanding::Unchecked;
    }

    // --- consequences ------------------------------------------------------
    // Counted as had: shared, announced to peers, its sole writer vouched for.
    static bool verified(CrumbStanding s) { return s == CrumbStanding::Matched || s == CrumbStanding::Verified; }
    bool verified(uint32_t crumb) const { return verified(at(crumb)); }
    // A set judged it (matched or disputed): the set's own verdict, which the
    // part hash may overturn.
    static bool checkedBySet(CrumbStanding s) {
        return s == CrumbStanding::Matched || s == CrumbStanding::OwnSet || s == CrumbStanding::Disputed;
    }
    // Its bytes matched the set held (on anyone's word).
    static bool matchedSet(CrumbStanding s) { return s == CrumbStanding::Matched || s == CrumbStanding::OwnSet; }
    // The part p verified (its crumbs all are; the first tells).
    bool partVerified(uint32_t part) const { return at(part * kCrumbsPerPart) == CrumbStanding::Verified; }
    // Some crumb of crumbs [first, last) stands so.
    bool any(uint32_t first, uint32_t last, CrumbStanding s) const;
    // Every crumb of [first, last) (at least one) matched the set held.
    bool allMatchedSet(uint32_t first, uint32_t last) const;

    // --- changes -----------------------------------------------------------
    // An Unchecked whole crumb was checked against the set held: match, by
    // writers standing to the set as word. The new standing (Unchecked when
    // its bytes are refused: they did not match a set every writer sent).
    CrumbStanding checked(uint32_t crumb, bool match, SetWord word);
    // Its part verified against its part hash.
    void partVerifiedNow(uint32_t first, uint32_t last);
    // Its bytes (some of them) went back to missing, or the set that judged
    // it is no longer held and its bytes stay unjudged.
    void unchecked(uint32_t crumb);
    // The set held goes: every standing it gave becomes Unchecked.
    void forgetSet();

    // --- the state file ----------------------------------------------------
    // One byte per crumb, its standing's value.
    std::vector<uint8_t> record() const;
    // Standings read back from a record of count crumbs; an empty result
    // when it is not one (wrong length, an unknown value).
    static std::vector<CrumbStanding> read(const uint8_t* bytes, size_t length, uint32_t count);
    // Takes a standing read back (load): only where the caller found the
    // crumb's bytes as they were saved.
    void restore(uint32_t crumb, CrumbStanding s) {
        if (crumb < standing_.size()) standing_[crumb] = s;
    }

private:
    std::vector<CrumbStanding> standing_;
};
