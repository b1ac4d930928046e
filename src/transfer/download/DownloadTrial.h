#pragma once
// DownloadTrial: a whole file of several parts whose part hashes never came
// and whose parts do not make its file hash. Nothing tells a bad part from
// a good one, so the download searches for a source that holds the whole
// file rightly: one full source at a time is the candidate; its own bytes
// stay, every byte another sender wrote (or whose sender is not recorded)
// is kept aside and fetched again from the candidate alone, and the file
// hash is checked again. When it matches, the file completes; when it does
// not, the candidate is not tried again and the bytes kept aside go back in
// place of what it sent.
//
// No candidate holds the search for long, whatever it does. Every
// millisecond of a round counts against the candidate's address, whether
// it is being connected to, keeps the client queued, reconnects, trickles
// or sends; the identities one address shows share that account. The next
// round goes to the full source whose address has been charged least so
// far (among equals the one with fewer rounds, then the identity charged
// least itself, then the one that wrote most), and a round's length doubles with each round its address already
// had (kFirstRoundMs first), so the number of rounds stays small however
// slow the honest source is. A round that runs out, or whose candidate is
// gone, gives back only the bytes the candidate did not fetch: what it
// fetched stays its own, and its next round fetches the rest (the file
// hash still judges every byte). A round whose candidate is gone is
// charged its whole length. So no address is charged much more than
// another: with k addresses holding their rounds in vain, an honest full
// source has the file once it has been charged its own time, and each of
// the others at most that and one round more.
// When the last full source's round has failed, a console line says so
// (once) and the download keeps asking its sources for a hash set; a full
// source that comes later is tried in its turn.
//
// The bytes kept aside are an AsideFile ("N.part.aside"), written whole
// before their ranges go missing and kept until they are put back or a
// matching set is found; after a restart they are put back first. Copying
// them out and back happens in steps of at most stepBytes() a tick, so the
// task thread is never held for long; neither does it wait for the copy's
// flush, which runs on a thread of its own that owns what it uses: a copy
// dropped (or a trial destroyed) while it is being flushed is removed by
// that thread once the flush ends, and no new copy begins before. When
// the copy cannot be written (a full disk, a folder that cannot be
// written), the search pauses and tries again later; no source is marked
// for it.
//
// While the bytes are being copied or put back no source is asked for a
// range or may write; during a round only the candidate is and may.
//
// Who wrote which bytes is the trial's own record (WrittenRanges), kept by
// source id while the part hashes are unknown; bytes written before a
// restart belong to no one.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/ids/Hash128.h"
#include "transfer/download/WrittenRanges.h"
#include "transfer/partial/GapList.h"

class AddressLedger;
class AsideFile;
class Download;
class FileSourceInterface;
class PartialFile;

class DownloadTrial {
public:
    // At most this many bytes are copied out or put back per tick.
    static constexpr uint64_t kStepBytes = 4 << 20;
    // The first round of an address is this long; each one after it twice
    // the one before (at most kMaxDoublings times).
    static constexpr int64_t kFirstRoundMs = 30'000;
    static constexpr int kMaxDoublings = 16;
    // A copy that could not be written is tried again after this long.
    static constexpr int64_t kAsideRetryMs = 30'000;

    enum class Phase {
        Idle,       // no bytes aside: the download goes on as usual
        Copying,    // the bytes not the candidate's are being copied out
        Round,      // they are missing; the candidate alone fetches them
        Restoring,  // the bytes kept aside are being put back
    };

    // The round time is charged to the addresses of ledger (the download's).
    explicit DownloadTrial(AddressLedger& ledger);
    ~DownloadTrial();
    DownloadTrial(const DownloadTrial&) = delete;
    DownloadTrial& operator=(const DownloadTrial&) = delete;

    // The source with this id wrote [start, end) of the file.
    void wrote(uint64_t writer, uint64_t start, uint64_t end);
    const WrittenRanges& written() const { return written_; }

    // Whether a source may be given a range now / have its bytes written.
    bool mayAsk(uint64_t source) const;
    Phase phase() const { return phase_; }
    bool inRound() const { return phase_ == Phase::Round; }
    // The id of the candidate whose round it is (Copying or Round); 0 when
    // none.
    uint64_t candidate() const { return candidate_; }
    // Every full source listed has been tried without a match (said once).
    bool exhausted() const { return exhaustedSaid_; }
    // The rounds the source's address had that ended without an answer,
    // and the round time charged to it so far.
    int roundsOf(uint64_t source) const;
    int64_t roundMsOf(uint64_t source) const;
    // The sources the search remembers (each listed source it met, and
    // the candidate): never more than are listed, and the candidate.
    size_t remembered() const { return std::max(sourceKeys_.size(), tried_.size()); }
    // The copy could not be written: the search waits to try again.
    bool pausedForDisk() const { return asideFailed_; }

    // When a round finds the file hash, the bytes it replaced are judged
    // against the file's: as they are copied aside, each sender's bytes
    // become suspects of the blame ledger (by crumb, with their digest), and
    // the parts that verify prove a sender whose bytes differ bad.

    // Bytes moved per tick (tests make it small).
    uint64_t stepBytes() const { return stepBytes_; }
    void setStepBytes(uint64_t bytes) { stepBytes_ = bytes > 0 ? bytes : 1; }
    // Bytes copied out or put back by the last tick.
    uint64_t lastTickBytes() const { return lastTickBytes_; }
    // Tests: gate runs on the commit's thread before each commit (so a
    // test can hold one).
    void setCommitGate(std::function<void()> gate) { commitGate_ = std::move(gate); }

    // Once per partial file, before anything else: bytes an earlier run
    // kept aside are to be put back (or, with the part hashes known now,
    // are removed).
    void prepare(PartialFile& partial);
    // One step of the search; called by the downloading state's tick with
    // the download locked.
    void tick(Download& download, int32_t elapsedMs);

private:
    // What the search knows of one listed source: the address its rounds
    // are charged to (the ledger's account; 0: none known, the source's
    // own account), and the round time and rounds charged to it alone.
    struct SourceKey {
        uint64_t source = 0;
        uint32_t address = 0;
        int64_t ownMs = 0;
        int ownRounds = 0;
    };
    SourceKey* findSourceKey(uint64_t source);
    const SourceKey* findSourceKey(uint64_t source) const;
    // The source's record, its address brought up to date: the download's
    // address of it (Download::addressOf: its connection's, else the one
    // it last connected from, else its peer record's).
    SourceKey& keyOf(const Download& download, const FileSourceInterface& source);
    // The round time and rounds of the account the source's rounds count
    // against.
    int64_t accountMs(const SourceKey& key) const;
    int accountRounds(const SourceKey& key) const;
    // Forgets the sources no longer listed (but the candidate).
    void forgetUnlisted(const Download& download);

    // The next full source to try: the one whose address had the least
    // round time (then the fewest rounds, then the identity charged least,
    // then the one that wrote most); 0 when none may be tried now.
    uint64_t nextCandidate(Download& download);
    // The candidate's round failed for good (its bytes do not make the
    // hash, or it was proven bad): it is not tried again; when no full
    // source listed is left untried, the console hears so once.
    void markTried(Download& download, PartialFile& partial);
    // ms of the round pass, charged to the candidate and its address.
    void charge(int64_t ms);
    // The candidate's round ended without an answer: what it fetched stays
    // its own, the rest goes back, and its address counts one more round.
    void endWithoutAnswer(Download& download, PartialFile& partial);
    // The copy could not be written or read: the search pauses.
    void asideFailed(PartialFile& partial);
    void startRound(Download& download, PartialFile& partial);
    void copyStep(Download& download, PartialFile& partial);
    void watchRound(Download& download, PartialFile& partial, int32_t elapsedMs);
    // keepFetched: the candidate's bytes stay where it fetched them; only
    // the ranges still missing are put back.
    void startRestoring(Download& download, PartialFile& partial, bool keepFetched = false);
    void restoreStep(Download& download, PartialFile& partial);
    // The bytes [start, end) being copied aside (data): the senders' pieces
    // among them are noted, with their digests, as suspects to be.
    void noteSuspects(uint64_t start, uint64_t end, const unsigned char* data);
    // The bytes aside are not needed (a matching set was found): removed.
    void drop();
    // Whether bytes of the ranges are left past the cursor.
    bool piecesLeft();
    // The next bytes [start, end) of the ranges, at most max of them; the
    // cursor moves past them. False when none are left or max is 0.
    bool nextPiece(uint64_t max, uint64_t& start, uint64_t& end);

    WrittenRanges written_;
    Phase phase_ = Phase::Idle;
    bool prepared_ = false;
    uint64_t candidate_ = 0;
    AddressLedger& ledger_;
    // The listed sources tried without a match, and what the search knows
    // of each listed source: both bounded by the source list.
    std::vector<uint64_t> tried_;
    std::vector<SourceKey> sourceKeys_;
    // The trial's clock: the ticks' time.
    int64_t nowMs_ = 0;
    // The current round: its candidate's address, its time and its length.
    uint32_t roundAddress_ = 0;
    int64_t roundMs_ = 0;
    int64_t roundLimitMs_ = 0;
    bool exhaustedSaid_ = false;
    bool asideFailed_ = false;
    int64_t asideRetryAtMs_ = 0;
    std::shared_ptr<AsideFile> aside_;
    // The copy's commit, running on a thread of its own (CommitJob in the
    // source); a dropped one is given up by the commit.
    struct CommitJob;
    std::shared_ptr<CommitJob> committing_;
    std::function<void()> commitGate_;
    // Restoring: the candidate's fetched bytes stay.
    bool keepFetched_ = false;
    std::vector<Gap> restored_;
    // The ranges aside and whose bytes they were (given back on restore).
    std::vector<Gap> ranges_;
    std::vector<WrittenRanges::Piece> owners_;
    // The senders' pieces of the bytes being copied aside, and the suspects
    // made of them so far (given to the ledger when the round begins).
    struct PendingSuspect {
        uint64_t writer;
        Gap range;
        Hash128 digest;
    };
    std::vector<WrittenRanges::Piece> copied_;
    size_t copiedAt_ = 0;
    std::vector<PendingSuspect> pending_;
    size_t rangeAt_ = 0;
    uint64_t offsetAt_ = 0;
    uint64_t stepBytes_ = kStepBytes;
    uint64_t lastTickBytes_ = 0;
    std::vector<unsigned char> buffer_;
};
