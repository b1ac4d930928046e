#pragma once
// CrumbHashSets: what a download knows of the crumb-hash sets it was sent.
// Crumb hashes come from a peer and nothing vouches for them, so a set
// offered is first a claim: it judges no byte. Every claim is judged at
// once when a part verifies by its part hash (and a claim offered after
// that against the parts verified meanwhile): one that disagrees with a
// verified part is refused; the first that agrees with every part verified
// (the set agreed) becomes the set held (the partial file takes it), and
// the others are dropped unjudged. What a part shows of a set covers that
// part's crumbs alone, so the set held only helps the part hashes: bytes it
// does not match stay until their part is judged, and it vouches for no
// byte of its own senders (CrumbStandings). The download records who sent
// the set it holds (in its record too, so that a restart knows them), and
// the sets shown wrong (by their digest), so that none of those is taken
// again, from that peer or any other; nor is any set of a peer that sent
// one. A set is shown wrong in one of two ways:
//   - poisoned: a part failed its part hash although all its crumbs matched
//     the set. The set vouches for wrong bytes: whoever sends it is proven
//     bad (dropped as a bad source);
//   - disagreeing: a verified part does not match it (bytes it disputed
//     verified). The senders of a claim refused so may have passed on a
//     set they were given: they only send no more sets. The senders of the
//     set held, which disputed right bytes, are proven bad.
// The digests are kept in the download's record (refusedText), and so
// survive a restart.
//
// Senders are recorded by their source's id (never reused) and their peer
// record, never by the source object. Bounded: the claims, the refused sets
// and the peers whose sets are no longer taken (kMaxLiars, the oldest go
// first). Thread-safe: the verdict comes from the partial file on the
// thread that verified the part.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "net/peer/UserMeta.h"

class CrumbHashSets {
public:
    // The sets shown wrong that are remembered (the oldest go first).
    static constexpr size_t kMaxRefused = 16;
    // The record's tag (not published) that keeps the refused digests.
    static constexpr const char* kRefusedTag = "\xFE" "Refused Crumb Hashes";
    // The record's tag that keeps who sent the set held (sendersText).
    static constexpr const char* kSendersTag = "\xFE" "Crumb Hash Senders";
    // The claims kept (the oldest go first), the senders noted for one, and
    // the claims whose first sender is at one address.
    static constexpr size_t kMaxClaims = 32;
    static constexpr size_t kMaxClaimSenders = 4;
    static constexpr size_t kMaxClaimsPerAddress = 4;
    // The peers remembered as senders of sets shown wrong.
    static constexpr size_t kMaxLiars = 256;

    struct Sender {
        uint64_t sourceId = 0;
        UserMeta user;
        uint32_t address = 0;  // the IPv4 address it sent from (0: not known)
    };

    CrumbHashSets() = default;
    CrumbHashSets(const CrumbHashSets&) = delete;
    CrumbHashSets& operator=(const CrumbHashSets&) = delete;

    // An agreed set, with the senders of its claim.
    struct Agreed {
        std::vector<uint64_t> crumbs;
        std::vector<Sender> senders;
    };

    // The set crumbs was offered by sender (none: not known): kept as a
    // claim, judged at once when parts verified before. False when it is
    // not kept (a set is held, it was refused, or the sender or its address
    // has as many claims as it may).
    bool claim(const std::vector<uint64_t>& crumbs, const std::optional<Sender>& sender);
    size_t claimCount() const;
    // An agreed set is held.
    bool holdsSet() const;
    // The source (its id) is one that sent the set held.
    bool heldSetSentBy(uint64_t sourceId) const;
    // Whether the senders of the set held are known (not so for a set held
    // across a restart whose senders the record did not keep: every writer
    // may be one of them).
    bool heldSendersKnown() const;
    // A source (id, peer record) that is about to write: when it is the
    // peer of a sender of the set held read back from the record, its id
    // counts as that sender's from now on.
    void recognise(uint64_t sourceId, const UserMeta& user);
    // The set held and its senders as the record keeps them: the set's
    // digest (32 hex digits), then per sender " <32 hex user id>:<address>:
    // <port>"; and back, for the set the partial file holds after a restart
    // (crumbs): without a text naming it, its senders are not known. A
    // word that does not parse is passed over.
    std::string sendersText() const;
    void holdLoaded(const std::vector<uint64_t>& crumbs, const std::string& text);
    // A part verified: its crumbs, from firstCrumb on, have these digests
    // (the first 8 bytes, little-endian). Every claim is judged; the number
    // refused as disagreeing is returned.
    size_t partVerified(uint32_t firstCrumb, const std::vector<uint64_t>& digests);
    // A part failed its part hash with these crumb digests: a claim that
    // matches every one of them vouches for wrong bytes (poisoned). The
    // number of claims poisoned is returned.
    size_t partFailed(uint32_t firstCrumb, const std::vector<uint64_t>& digests);
    // The agreed set the partial file is to hold, once.
    std::optional<Agreed> takeAgreed();
    // The agreed set could not be held after all (the partial file took
    // none): it goes, and sets are claimed again.
    void agreedNotHeld();
    // Whether the set was shown wrong before.
    bool refused(const std::vector<uint64_t>& crumbs) const;
    // The set was shown wrong (poisoned or disagreeing, above): it is
    // refused from now on, its senders (when known) send no more sets and,
    // for a poisoned set or the set held, are proven bad
    // (takeWrongSenders).
    void shownWrong(const std::vector<uint64_t>& crumbs, bool poisoned);
    // A peer sent a set shown wrong before (refused): as its sender.
    void sentRefused(const Sender& sender, const std::vector<uint64_t>& crumbs);
    // Whether a set of the peer may be taken (it sent none shown wrong).
    bool mayTakeFrom(const UserMeta& user) const;
    // The number of sets held that were shown wrong so far (the claims
    // dropped unjudged when one was agreed may be asked for again).
    uint32_t wrongCount() const;
    // The senders proven bad since the last call.
    std::vector<Sender> takeWrongSenders();
    // Refused sets were added since the last call (the record is to keep
    // them).
    bool takeRefusedChanged();

    // The refused digests as the record keeps them (space-separated, each
    // "P" for poisoned or "W", then 32 hex digits), and back; a word that
    // does not parse adds nothing.
    std::string refusedText() const;
    void readRefusedText(const std::string& text);

private:
    struct Refused {
        Hash128 digest;
        bool poisoned;
    };
    static Hash128 digestOf(const std::vector<uint64_t>& crumbs);
    struct Claim {
        Hash128 digest;
        std::vector<uint64_t> crumbs;
        std::vector<Sender> senders;
    };
    void refuse(const Hash128& digest, bool poisoned);
    const Refused* findRefused(const Hash128& digest) const;
    void senderOfWrongSet(const Sender& sender, bool poisoned);
    // Whether the claim matches the crumb digests from firstCrumb on.
    static bool matches(const Claim& claim, uint32_t firstCrumb, const std::vector<uint64_t>& digests);
    // Judges the claims against the digests of the parts verified: the
    // first that agrees is held, those that disagree are refused (their
    // number is returned).
    size_t judgeClaims();
    bool hasClaimOf(const UserMeta& user) const;

    mutable std::mutex mutex_;
    std::optional<Hash128> held_;
    std::vector<Sender> setSenders_;  // the senders of the set held
    // The set held came back from the record without its senders.
    bool sendersUnknown_ = false;
    std::optional<Agreed> toHold_;
    std::vector<Claim> claims_;
    // The crumb digests of the parts verified while claims were kept.
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> verifiedParts_;
    // The crumb digests of the last parts that failed while no set was held
    // (the oldest go first): a claim that comes later is judged by them too.
    static constexpr size_t kMaxFailedParts = 8;
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> failedParts_;
    std::vector<Refused> refused_;
    std::vector<UserMeta> liars_;  // peers that sent a set shown wrong
    std::vector<Sender> wrong_;
    uint32_t wrongCount_ = 0;
    bool refusedChanged_ = false;
};
