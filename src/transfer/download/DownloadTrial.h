#pragma once
// DownloadTrial: a whole file of several parts whose part hashes never came
// and whose parts do not make its file hash. Nothing tells a bad part from
// a good one, so the download searches for a source that holds the whole
// file rightly: one full source at a time is the candidate; its own bytes
// stay, every byte another sender wrote (or whose sender is not recorded)
// is kept aside and fetched again from the candidate alone, and the file
// hash is checked again. When it matches, the file completes; when it does
// not, the candidate is not tried again and the bytes kept aside go back in
// place of what it sent. Each full source is tried once, so the search
// fetches the file again at most once per full source. When every full
// source has been tried, a console line says so (once) and the download
// keeps asking its sources for a hash set; a full source that comes later
// is tried in its turn.
//
// The bytes kept aside are an AsideFile ("N.part.aside"), written whole
// before their ranges go missing and kept until they are put back or a
// matching set is found; after a restart they are put back first. Copying
// them out and back happens in steps of at most stepBytes() a tick, so the
// task thread is never held for long.
//
// While the bytes are being copied or put back no source is asked for a
// range or may write; during a round only the candidate is and may.
//
// Who wrote which bytes is the trial's own record (WrittenRanges), kept by
// source id; bytes written before a restart belong to no one.

#include <cstdint>
#include <future>
#include <memory>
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
    // A candidate that sends nothing for this long (ticks' time) gives up
    // its round; one that stalled this often is not tried again.
    static constexpr int64_t kStallMs = 5 * 60'000;
    static constexpr int kStallsAllowed = 2;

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
    // Every full source listed has been tried without a match.
    bool exhausted() const { return exhaustedSaid_; }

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
    // The next full source not yet tried (most bytes written first); 0 when
    // none.
    uint64_t nextCandidate(Download& download) const;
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
    std::vector<std::pair<uint64_t, int>> stalls_;
    int64_t quietMs_ = 0;
    bool exhaustedSaid_ = false;
    std::unique_ptr<AsideFile> aside_;
    // The copy's commit, running on a thread of its own.
    std::future<bool> committing_;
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
