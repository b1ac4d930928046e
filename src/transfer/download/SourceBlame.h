#pragma once
// SourceBlame: who sent the bytes that failed verification, and proof of
// it. A source is charged only for bytes shown to be wrong.
//
// While a crumb is not verified, every block a source writes into it is
// kept with the MD4 of the bytes the source sent (taken from the data as it
// is written, so nothing is read back). When a crumb or part fails its
// hash, its blocks become suspects of that failure, each with its sender;
// nothing is charged yet. When the same bytes later verify against a part
// hash (which the file hash vouches for; the own digests of a whole file
// count once they make the file hash), each suspect block is compared with
// the verified bytes at its place: a sender whose block differs sent wrong
// bytes and is proven bad; one whose blocks match is cleared of them. An
// honest sender's blocks always match, so it is never proven bad.
//
// The range choice asks the ledger which failed crumbs a source wrote, so
// that those are asked of another source first and proof can come.
//
// Bounded: at most kMaxBlocksPerCrumb blocks per crumb and kMaxSuspects
// suspect blocks (the oldest go first, unjudged); a judgement reads at most
// kMaxJudgedBytes.
//
// Sources are told apart by an opaque key (the download's source object);
// the ledger never reaches through it. Thread-safe: the partial file reports
// failures and verifications from the hasher and completion threads too.

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "transfer/partial/GapList.h"

class SourceBlame {
public:
    using Key = const void*;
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

    explicit SourceBlame(uint64_t crumbSize = 486'400) : crumbSize_(crumbSize) {}

    // source sent data for [start, end), bytes that were missing and are
    // written now.
    void wrote(Key source, const uint8_t* data, uint64_t start, uint64_t end);
    // Crumbs [first, end) (one crumb, or the crumbs of a part) failed their
    // hash: their blocks become suspects of one failure. Answers whether
    // the failure may be the hash's fault rather than a sender's: some
    // writer of the bytes had not sent failed bytes of these crumbs before,
    // or no writer is known.
    bool failed(uint32_t first, uint32_t end, uint64_t* number = nullptr);
    // Crumb c failed its crumb hash: as failed (c, c + 1), noted as a
    // failure the crumb hashes may have caused.
    bool crumbFailed(uint32_t crumb);
    // The crumb hashes were proven wrong: the suspects of the failures they
    // caused are let go, unjudged.
    void withdrawCrumbHashFailures();
    // Crumb c verified (or its bytes went back to missing without a
    // verdict): its written blocks are forgotten; its suspects stay for the
    // part's verdict.
    void crumbVerified(uint32_t crumb);
    void crumbReopened(uint32_t crumb) { crumbVerified(crumb); }
    // The bytes [start, end) verified against a part hash: every suspect
    // block inside is compared with them. The senders of blocks that
    // differ are proven bad (taken by takeProven).
    void judge(uint64_t start, uint64_t end, const DigestOf& digestOf);
    // The sources proven bad since the last call.
    std::vector<Proven> takeProven();
    // The senders of the failed, unjudged bytes of crumbs [first, end) (a
    // part), the one that sent most first, and the number of failed checks
    // those bytes were in. When only such senders can fetch the range
    // again, they take it in turn, one at a time: turn() is the one whose
    // turn it is (null when there are none), so that a round written by one
    // honest sender alone verifies.
    struct Suspects {
        std::vector<Key> senders;
        uint64_t failures = 0;
        Key turn() const { return senders.empty() ? nullptr : senders[(failures - 1) % senders.size()]; }
        bool has(Key source) const;
    };
    Suspects suspectsIn(uint32_t first, uint32_t end) const;
    // The ranges of the blocks source wrote that are kept (in crumbs not
    // verified), in order.
    std::vector<Gap> writtenBy(Key source) const;
    // The sources with written blocks kept, and their bytes, fewest first.
    std::vector<std::pair<Key, uint64_t>> writers() const;
    // The blocks source wrote that are kept become suspects of one failure
    // (their bytes are to be fetched again from others); their ranges,
    // joined and in order.
    std::vector<Gap> setAside(Key source);
    // The bytes of [start, end) were replaced by others (bytes set aside
    // were put back): the blocks written there are forgotten.
    void dropBlocksIn(uint64_t start, uint64_t end);
    // The source is gone from the download (or dropped): forgotten.
    void forget(Key source);

    size_t blockCount() const;
    size_t suspectCount() const;

private:
    struct Block {
        Key source;
        uint64_t start;
        uint64_t end;
        MD4Context digest;  // running over [start, end)
        bool sealed = false;  // taken no further (bytes were set aside)
    };
    struct Suspect {
        Key source;
        uint64_t start;
        uint64_t end;
        Hash128 digest;
        uint64_t failure;  // which failed check it was in
    };

    // Moves the written blocks of crumb c (of source, or all) into the
    // suspects of failure f.
    void suspect(uint32_t crumb, uint64_t f, Key only);
    void trimSuspects();

    const uint64_t crumbSize_;
    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, std::vector<Block>> blocks_;      // by crumb
    std::unordered_map<uint32_t, std::vector<Suspect>> suspects_;  // by crumb
    size_t suspectTotal_ = 0;
    uint64_t nextFailure_ = 1;
    std::vector<Proven> proven_;
    std::vector<uint64_t> crumbHashFailures_;  // numbers of crumbFailed's failures
};
