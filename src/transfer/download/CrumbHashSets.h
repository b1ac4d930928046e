#pragma once
// CrumbHashSets: what a download knows of the crumb-hash sets it was sent.
// Crumb hashes come from a peer and nothing vouches for them until a part
// verifies, so the download records who sent the set it holds, and the
// sets proven wrong (by their digest), so that none of those is taken
// again, from that peer or any other; nor is any set of a peer that sent
// one. A set is proven wrong in one of two ways:
//   - poisoned: a part failed its part hash although all its crumbs matched
//     the set. The set vouches for wrong bytes: whoever sends it is proven
//     bad (dropped as a bad source);
//   - disagreeing: a verified part does not match it. Its senders' bytes
//     may be right: they are only no longer asked for sets.
// The digests are kept in the download's record (refusedText), and so
// survive a restart.
//
// Senders are recorded by their source's id (never reused) and their peer
// record, never by the source object. Thread-safe: the proof comes from the
// partial file on the thread that verified the part.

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
    // The sets proven wrong that are remembered (the oldest go first).
    static constexpr size_t kMaxRefused = 16;
    // The record's tag (not published) that keeps the refused digests.
    static constexpr const char* kRefusedTag = "\xFE" "Refused Crumb Hashes";

    struct Sender {
        uint64_t sourceId = 0;
        UserMeta user;
        uint32_t address = 0;  // the IPv4 address it sent from (0: not known)
    };

    CrumbHashSets() = default;
    CrumbHashSets(const CrumbHashSets&) = delete;
    CrumbHashSets& operator=(const CrumbHashSets&) = delete;

    // The set crumbs was taken, sent by sender (none: not known, e.g. read
    // from the state file).
    void taken(const std::vector<uint64_t>& crumbs, const std::optional<Sender>& sender);
    // Whether the set was proven wrong before.
    bool refused(const std::vector<uint64_t>& crumbs) const;
    // The set was proven wrong (poisoned or disagreeing, above): it is
    // refused from now on, its sender (when known) sends no more sets and,
    // for a poisoned set, is proven bad (takeWrongSenders).
    void provenWrong(const std::vector<uint64_t>& crumbs, bool poisoned);
    // A peer sent a set proven wrong before (refused): as its sender.
    void sentRefused(const Sender& sender, const std::vector<uint64_t>& crumbs);
    // Whether a set of the peer may be taken (it sent none proven wrong).
    bool mayTakeFrom(const UserMeta& user) const;
    // The number of sets proven wrong so far.
    uint32_t provenCount() const;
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
    void refuse(const Hash128& digest, bool poisoned);
    const Refused* findRefused(const Hash128& digest) const;
    void senderOfWrongSet(const Sender& sender, bool poisoned);

    mutable std::mutex mutex_;
    std::optional<Hash128> held_;
    std::optional<Sender> heldSender_;
    std::vector<Refused> refused_;
    std::vector<UserMeta> liars_;  // peers that sent a set proven wrong
    std::vector<Sender> wrong_;
    uint32_t proven_ = 0;
    bool refusedChanged_ = false;
};
