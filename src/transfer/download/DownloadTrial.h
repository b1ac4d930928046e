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
// No candidate holds the search for long. A round is bounded by progress:
// the time the candidate spends sending may not exceed what its bytes would
// take at a rate well below the best one source sent at (roundBudgetMs), and
// five minutes without a byte end it too. Either is a stall: the bytes go
// back, the next candidate gets its round, and the one that stalled is
// tried again after the others, with a wait and a budget that grow with
// each stall; it is never given up for good while it is listed. Time in
// which the candidate keeps the client queued counts against a longer
// bound of its own (kWaitingMs). A candidate whose connection is gone and
// that could not be reached again within the connect time-out
// (kReconnectMs) ends its round without being tried; leaving mid-round
// again counts as a stall.
// When the last full source's round has failed, a console line says so
// (once) and the download keeps asking its sources for a hash set; a full
// source that comes later is tried in its turn.
//
// The bytes kept aside are an AsideFile ("N.part.aside"), written whole
// before their ranges go missing and kept until they are put back or a
// matching set is found; after a restart they are put back first. Copying
// them out and back happens in steps of at most stepBytes() a tick, so the
// task thread is never held for long; neither does it wait for the copy's
// flush: a copy dropped while it is being flushed is removed on a later
// tick. When the copy cannot be written (a full disk, a folder that cannot
// be written), the search pauses and tries again later; no source is
// marked for it.
//
// While the bytes are being copied or put back no source is asked for a
// range or may write; during a round only the candidate is and may.
//
// Who wrote which bytes is the trial's own record (WrittenRanges), kept by
// source id while the part hashes are unknown; bytes written before a
// restart belong to no one.

#include <cstdint>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "core/ids/Hash128.h"
#include "transfer/download/WrittenRanges.h"
#include "transfer/partial/GapList.h"

class AsideFile;
class Download;
class FileSourceInterface;
class PartialFile;

class DownloadTrial {
public:
    // At most this many bytes are copied out or put back per tick.
    static constexpr uint64_t kStepBytes = 4 << 20;
    // A candidate that sends nothing for this long (ticks' time) while it
    // is being sent to stalls.
    static constexpr int64_t kStallMs = 5 * 60'000;
    // A round's sending time: this much, plus the bytes to fetch at a rate
    // of the best rate one source sent at (or kUnknownRate when none was
    // measured) divided by kSlowerThanBest, halved for each stall the
    // candidate had, and never below kFloorRate.
    static constexpr int64_t kGraceMs = 15'000;
    static constexpr uint64_t kUnknownRate = 8u << 20;  // bytes a second
    static constexpr uint64_t kSlowerThanBest = 8;
    static constexpr uint64_t kFloorRate = 512;
    // The file's rate is measured over windows this long.
    static constexpr int64_t kRateWindowMs = 5'000;
    // Time queued by the candidate, in one round.
    static constexpr int64_t kWaitingMs = 30 * 60'000;
    // A candidate being connected to this long without a connection could
    // not be reached again: it has gone (the connect time-out).
    static constexpr int64_t kReconnectMs = 30'000;
    // A candidate that stalled waits this long times 2^(stalls - 1), at
    // most kRetryMaxMs, before it is tried again.
    static constexpr int64_t kRetryBaseMs = 60'000;
    static constexpr int64_t kRetryMaxMs = 60 * 60'000;
    // A copy that could not be written is tried again after this long.
    static constexpr int64_t kAsideRetryMs = 30'000;

    enum class Phase {
        Idle,       // no bytes aside: the download goes on as usual
        Copying,    // the bytes not the candidate's are being copied out
        Round,      // they are missing; the candidate alone fetches them
        Restoring,  // the bytes kept aside are being put back
    };

    DownloadTrial();
    ~DownloadTrial();
    DownloadTrial(const DownloadTrial&) = delete;
    DownloadTrial& operator=(const DownloadTrial&) = delete;

    // The source with this id wrote [start, end) of the file.
    void wrote(uint64_t writer, uint64_t start, uint64_t end);
    const WrittenRanges& written() const { return written_; }

    // Whether a source may be given a range now / have its bytes written.
    bool mayAsk(uint64_t source) const;
    bool mayWrite(uint64_t source) const { return mayAsk(source); }
    Phase phase() const { return phase_; }
    bool inRound() const { return phase_ == Phase::Round; }
    // The id of the candidate whose round it is (Copying or Round); 0 when
    // none.
    uint64_t candidate() const { return candidate_; }
    // Every full source listed has been tried without a match (said once).
    bool exhausted() const { return exhaustedSaid_; }
    // The times the source's rounds stalled.
    int stallsOf(uint64_t source) const;
    // The sending time the candidate's round may take (see kGraceMs).
    int64_t roundBudgetMs() const;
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

    // Once per partial file, before anything else: bytes an earlier run
    // kept aside are to be put back (or, with the part hashes known now,
    // are removed).
    void prepare(PartialFile& partial);
    // One step of the search; called by the downloading state's tick with
    // the download locked.
    void tick(Download& download, int32_t elapsedMs);

private:
    // What the search keeps of a source it tried.
    struct Turn {
        uint64_t source = 0;
        int stalls = 0;
        int leaves = 0;
        int64_t retryAtMs = 0;
    };
    Turn& turnOf(uint64_t source);
    const Turn* findTurn(uint64_t source) const;

    // The next full source to try (those that stalled fewer times first,
    // then the one that wrote most); 0 when none may be tried now.
    uint64_t nextCandidate(Download& download) const;
    // The candidate's round failed for good (its bytes do not make the
    // hash, or it was proven bad): it is not tried again; when no full
    // source listed is left untried, the console hears so once.
    void markTried(Download& download, PartialFile& partial);
    // The candidate's round ended without an answer: it is tried again
    // after the others.
    void stall(Download& download, PartialFile& partial);
    // The copy could not be written or read: the search pauses.
    void asideFailed(PartialFile& partial);
    void measureRate(int32_t elapsedMs);
    // A drop whose copy was still being flushed ends once the flush has;
    // true when none is pending.
    bool dropsFinished();
    void startRound(Download& download, PartialFile& partial);
    void copyStep(Download& download, PartialFile& partial);
    void watchRound(Download& download, PartialFile& partial, int32_t elapsedMs);
    void startRestoring(Download& download, PartialFile& partial);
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
    std::vector<uint64_t> tried_;
    std::vector<Turn> turns_;
    // The trial's clock: the ticks' time.
    int64_t nowMs_ = 0;
    // In the current round: time without a byte from the candidate, time
    // it was sent to, and time it kept the client waiting.
    int64_t quietMs_ = 0;
    int64_t sendingMs_ = 0;
    int64_t waitingMs_ = 0;
    int64_t connectingMs_ = 0;
    // The best rate one source sent at (bytes a second; 0: none measured),
    // and the window being measured: each writer's bytes in it.
    uint64_t bestRate_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> windowBytes_;
    int64_t windowMs_ = 0;
    bool exhaustedSaid_ = false;
    bool asideFailed_ = false;
    int64_t asideRetryAtMs_ = 0;
    std::unique_ptr<AsideFile> aside_;
    // The copy's commit, running on a thread of its own.
    std::future<bool> committing_;
    // A dropped copy whose commit was still running: removed once it ends.
    std::unique_ptr<AsideFile> dropping_;
    std::future<bool> dropCommit_;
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
