#pragma once
// SourceBlame: who sent the bytes that failed verification, and proof of
// it. A source is charged only for bytes shown to be wrong.
//
// While a crumb is not verified, the ledger keeps which source wrote which
// block of it (only the places: nothing is hashed as the bytes arrive).
// When a crumb or part fails its hash, its blocks become suspects of that
// failure, each with its sender and the digest of the bytes it wrote, read
// from the file then (before the bytes go back to missing); nothing is
// charged yet. A part whose every byte one sender wrote needs no digest: the
// part hash (which the file hash vouches for) already says those bytes are
// not the right ones. When the same bytes later verify against a part hash
// (the own digests of a whole file count once they make the file hash),
// each suspect block is compared with the verified bytes at its place: a
// sender whose block differs sent wrong bytes and is proven bad; one whose
// blocks match is cleared of them. An honest sender's blocks always match,
// so it is never proven bad.
//
// Judging reads the verified bytes; it goes in steps of a bounded number
// of bytes (judgeSome), and a judgement whose bytes changed since they
// verified is not made: its suspects wait for the next verification.
//
// The range choice asks the ledger which failed crumbs a source wrote, so
// that those are asked of another source first and proof can come.
//
// Bounded: at most kMaxBlocksPerCrumb blocks per crumb and kMaxSuspects
// suspect blocks waiting for a verification (the oldest go first,
// unjudged); a judgement reads at most kMaxJudgedBytes.
//
// Sources are told apart by their id, a number no later source has: a
// proof that comes after its source is gone names nobody listed. The
// ledger never reads the file itself: the caller's reader functions do.
// Thread-safe: the partial file reports failures and verifications from the
// hasher and completion threads too; no reader is called with the ledger's
// lock held.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids/Hash128.h"
#include "transfer/partial/GapList.h"

class SourceBlame {
public:
    // A source's id (FileSourceInterface::id()); kNone is no source.
    using Key = uint64_t;
    static constexpr Key kNone = 0;
    static constexpr size_t kMaxBlocksPerCrumb = 16;
    static constexpr size_t kMaxSuspects = 1u << 16;
    static constexpr uint64_t kMaxJudgedBytes = 2ull * 9'728'000;

    // A source proven to have sent wrong bytes, with the number of failed
    // checks its wrong bytes were in.
    struct Proven {
        Key source;
        uint32_t failures;
    };
    // The MD4 of the bytes [start, end) of the file as they stand; false
    // when they cannot be read.
    using DigestOf = std::function<bool(uint64_t start, uint64_t end, Hash128& out)>;
    // What a read of verified bytes came to: Changed when they are no
    // longer the bytes that verified (mark is what verified() was given).
    enum class Read { Ok, Unreadable, Changed };
    using VerifiedDigestOf = std::function<Read(uint64_t start, uint64_t end, uint64_t mark, Hash128& out)>;

    explicit SourceBlame(uint64_t crumbSize = 486'400) : crumbSize_(crumbSize) {}

    // source sent data for [start, end), bytes that were missing and are
    // written now.
    void wrote(Key source, uint64_t start, uint64_t end);
    // Crumbs [first, end) (one crumb, or the crumbs of a part) failed their
    // hash: their blocks become suspects of one failure, with the digests of
    // their bytes as the file holds them now. Answers whether the failure
    // may be the hash's fault rather than a sender's: some writer of the
    // bytes had not sent failed bytes of these crumbs before, or no writer
    // is known.
    // number, when given, receives the failure's number.
    bool failed(uint32_t first, uint32_t end, const DigestOf& digestOf, uint64_t* number = nullptr);
    // Crumb c's bytes were refused by the crumb hashes their own writers
    // sent: as failed (c, c + 1), noted as a failure the crumb hashes may
    // have caused.
    bool crumbRefused(uint32_t crumb, const DigestOf& digestOf);
    // The crumb hashes were shown wrong: the suspects of the refusals they
    // caused are let go, unjudged, and what they vouched for is void.
    void withdrawCrumbHashFailures();
    // A new failure with no crumb of its own (bytes replaced by others'
    // before any hash said which are wrong): its number, for suspect().
    uint64_t newFailure();
    // source sent the bytes [start, end) (within one crumb), whose digest
    // is digest, and they are being replaced: a suspect of failure f.
    void suspect(Key source, uint64_t start, uint64_t end, const Hash128& digest, uint64_t f);
    // A crumb of a failed part that goes back alone (the rest of the part
    // stays): accused when the crumb-hash set held disputed its bytes; not
    // accused when they matched it but no other sender's set vouched for
    // them (a writer of them sent it).
    struct SentBack {
        uint32_t crumb;
        bool accused;
    };
    // The part [start, end) failed its part hash. As failed() for its
    // crumbs, except that when one sender wrote every byte of it, nothing
    // is read: any bytes that verify there differ from its. A sender that
    // wrote every byte of a crumb sent back failed alone there (Rank),
    // unless the crumb is not accused and its own verified bytes vouch for
    // it (the set, not the part hash, picked that crumb). Answers as
    // failed().
    bool partFailed(uint64_t start, uint64_t end, const DigestOf& digestOf, const std::vector<SentBack>& sentBack = {});
    // Crumb c verified: its written blocks are forgotten (a sender that
    // wrote them all is vouched for); its suspects stay for the part's
    // verdict.
    void crumbVerified(uint32_t crumb);
    // Crumb c matched crumb hashes none of its writers sent: a sender that
    // wrote every block is vouched for, but the blocks stay, so that its
    // writers are suspects should its part fail (crumbVerified forgets them
    // once the part verifies).
    void crumbMatched(uint32_t crumb);
    // Crumb c's bytes went back to missing without a verdict: as
    // crumbVerified, but nobody is vouched for.
    void crumbReopened(uint32_t crumb);
    // The writers of the bytes of crumbs [first, end) (a part that verified):
    // those of crumbs not verified yet, and those of crumbs verified since
    // the part's bytes last went missing, which are forgotten now.
    std::vector<Key> takeWritersIn(uint32_t first, uint32_t end);
    // The writers of the bytes of crumb c kept (not verified yet), when their
    // blocks cover every byte of the crumb (its length bytes); else empty:
    // some byte's writer is not known.
    std::vector<Key> writersCovering(uint32_t crumb, uint64_t length) const;
    // The bytes [start, end) verified against a part hash; mark tells these
    // bytes from later ones at the same place (the reader answers Changed
    // once they differ). Every suspect block inside waits to be compared
    // with them (judgeSome).
    void verified(uint64_t start, uint64_t end, uint64_t mark);
    // Judges waiting suspects, reading at most about budget bytes (at least
    // one place). The senders of blocks that differ are proven bad (taken by
    // takeProven). Answers whether judgements still wait.
    bool judgeSome(uint64_t budget, const VerifiedDigestOf& digestOf);
    bool judging() const;
    // verified() and every judgement at once, the bytes read by digestOf.
    void judge(uint64_t start, uint64_t end, const DigestOf& digestOf);
    // The sources proven bad since the last call.
    std::vector<Proven> takeProven();
    // How far a source's own bytes speak for it, while they wait for a
    // verdict: FailedAlone when it alone wrote a crumb or part that failed
    // (not yet judged); else Vouched when it alone wrote a crumb that
    // verified; else Unknown. Only an order of preference: the part hashes
    // alone prove anything.
    enum class Rank { FailedAlone = 0, Unknown = 1, Vouched = 2 };
    // The ranks of every source known by some record, by id (a source not
    // in it is Unknown).
    std::map<Key, Rank> ranks() const;
    static Rank rankIn(const std::map<Key, Rank>& ranks, Key source);
    // One source's rank (as rankIn(ranks(), source), without the copy).
    Rank rankOf(Key source) const;
    // The senders of the failed, unjudged bytes of crumbs [first, end) (a
    // part), the one that sent most first, and the number of failed checks
    // those bytes were in. When only such senders can fetch the range
    // again, they are due one after another: due() is the one due now
    // (kNone when there are none), so that a round written by
    // one honest sender alone verifies.
    struct Suspects {
        std::vector<Key> senders;
        uint64_t failures = 0;
        // The first senders that are due in order (0: all of them).
        size_t dueInOrder = 0;
        Key due() const {
            if (senders.empty()) return kNone;
            const size_t n = dueInOrder == 0 ? senders.size() : dueInOrder;
            return senders[(failures - 1) % n];
        }
        bool has(Key source) const;
        // Puts the better ranked senders first (order kept among equals),
        // so that the first due is one whose own bytes speak for it; those
        // whose bytes alone failed are never due while another may be.
        void prefer(const std::map<Key, Rank>& ranks);
    };
    Suspects suspectsIn(uint32_t first, uint32_t end) const;
    // The crumbs where failed bytes of source wait for a verdict, in order.
    std::vector<uint32_t> crumbsSuspecting(Key source) const;
    // The ranges of the blocks source wrote that are kept (in crumbs not
    // verified), and of its failed bytes that wait for a verdict (they may
    // have been replaced since), in order; they may overlap.
    std::vector<Gap> writtenBy(Key source) const;
    // The source is gone from the download (or dropped): forgotten, but
    // for judgements under way.
    void forget(Key source);

    size_t blockCount() const;
    // Suspect blocks, waiting for a verification or being judged.
    size_t suspectCount() const;

private:
    struct Block {
        Key source;
        uint64_t start;
        uint64_t end;
    };
    struct Suspect {
        Key source;
        uint64_t start;
        uint64_t end;
        Hash128 digest;
        uint64_t failure;  // which failed check it was in
        // The sender wrote every byte of [start, end), which failed a hash
        // the file hash vouches for: no digest is needed.
        bool wrongWhole = false;
        // The sender wrote every known byte of the failed crumb or part.
        bool alone = false;
    };
    // The verified bytes of one verification, and its suspects.
    struct Judgement {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t mark = 0;
        uint64_t budget = kMaxJudgedBytes;
        std::vector<Suspect> suspects;
        size_t next = 0;  // suspects before it are judged
        std::map<std::pair<uint64_t, uint64_t>, std::pair<bool, Hash128>> read;  // place -> readable, digest
        std::map<Key, std::set<uint64_t>> wrong;
    };

    // Takes the written blocks of crumbs [first, last] (of one source, or
    // all) out of the ledger, in order.
    std::vector<Block> takeBlocks(uint32_t first, uint32_t last, Key only);
    // Makes suspects of failure f of the blocks, their digests read
    // through digestOf (each place once; a place that cannot be read makes
    // no suspect); alone when one sender wrote them all. Called without the
    // lock.
    void addSuspects(const std::vector<Block>& blocks, uint64_t f, const DigestOf& digestOf, bool alone = false,
                     const std::vector<SentBack>& sentBack = {});
    void trimSuspects();
    // Whether some writer of the blocks of crumbs [first, last] has no
    // suspect there yet, or none is known (the lock held).
    bool newToFailures(uint32_t first, uint32_t last) const;
    // A judgement is done (or stopped where its bytes changed): its
    // verdicts are recorded, its unjudged suspects wait again.
    void settle(Judgement& j, bool changed);
    // ranks(), the lock held.
    std::map<Key, Rank> ranksLocked() const;
    // Forgets crumb c's written blocks; vouches for their sender when one
    // wrote them all and vouch is set (the lock held).
    void forgetCrumb(uint32_t crumb, bool vouch);

    const uint64_t crumbSize_;
    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, std::vector<Block>> blocks_;      // by crumb
    std::unordered_map<uint32_t, std::vector<Suspect>> suspects_;  // by crumb
    size_t suspectTotal_ = 0;
    std::deque<Judgement> judgements_;
    size_t judgedTotal_ = 0;  // suspects in judgements, waiting or being read
    uint64_t nextFailure_ = 1;
    std::vector<Proven> proven_;
    std::vector<uint64_t> crumbHashFailures_;  // numbers of crumbRefused's failures
    std::set<Key> vouched_;                    // alone wrote a crumb that verified
    // The writers of crumbs verified while their part waits for its verdict.
    std::unordered_map<uint32_t, std::vector<Key>> verifiedWriters_;
    // ranks() as last read; reset by every change of the suspects or of
    // vouched_.
    mutable std::optional<std::map<Key, Rank>> ranks_;
};
