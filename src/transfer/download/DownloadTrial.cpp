#include "transfer/download/DownloadTrial.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ui/AppUI.h"
#include "share/records/FileMeta.h"
#include "transfer/download/Download.h"
#include "transfer/partial/AsideFile.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"

namespace {

// Bytes read or written at once within a step.
constexpr uint64_t kPieceBytes = 1 << 20;

// An address with no account of its own yet (a source with no address is
// counted apart from every other).

const char* nameOf(const PartialFile& partial) { return const_cast<FileMeta&>(partial.meta()).getName(); }

bool offersWholeFile(const FileSourceInterface& source, uint32_t crumbs) {
    const boolarray* map = source.getCrumbMap();
    if (map == nullptr || crumbs == 0 || map->count() != crumbs) return false;
    for (uint32_t c = 0; c < crumbs; ++c)
        if (!map->get(c)) return false;
    return true;
}

// ranges without the crumbs that verified (their bytes are right, whoever
// sent them).
std::vector<Gap> withoutVerifiedCrumbs(const std::vector<Gap>& ranges, const PartialFile& partial) {
    std::vector<Gap> out;
    for (const Gap& r : ranges) {
        uint64_t at = r.start;
        while (at < r.end) {
            const auto crumb = static_cast<uint32_t>(at / kCrumbSize);
            const uint64_t crumbEnd = std::min<uint64_t>(r.end, (crumb + 1) * kCrumbSize);
            if (!partial.crumbVerified(crumb)) {
                if (!out.empty() && out.back().end == at)
                    out.back().end = crumbEnd;
                else
                    out.push_back({at, crumbEnd});
            }
            at = crumbEnd;
        }
    }
    return out;
}

// The pieces clipped to ranges (both in order).
std::vector<WrittenRanges::Piece> clipped(const std::vector<WrittenRanges::Piece>& pieces,
                                          const std::vector<Gap>& ranges) {
    std::vector<WrittenRanges::Piece> out;
    size_t r = 0;
    for (const WrittenRanges::Piece& piece : pieces) {
        while (r < ranges.size() && ranges[r].end <= piece.range.start) ++r;
        for (size_t i = r; i < ranges.size() && ranges[i].start < piece.range.end; ++i) {
            const Gap part{std::max(piece.range.start, ranges[i].start), std::min(piece.range.end, ranges[i].end)};
            if (part.start < part.end) out.push_back({piece.writer, part});
        }
    }
    return out;
}

}  // namespace

// A copy being committed: the thread that commits it owns it (and this),
// so the trial never waits for the commit and may be gone when it ends.
struct DownloadTrial::CommitJob {
    std::shared_ptr<AsideFile> file;
    std::mutex mutex;
    bool done = false;
    bool ok = false;

    static std::shared_ptr<CommitJob> start(std::shared_ptr<AsideFile> file, std::function<void()> gate) {
        auto job = std::make_shared<CommitJob>();
        job->file = std::move(file);
        std::thread([job, gate = std::move(gate)] {
            if (gate) gate();
            const bool ok = job->file->commit();
            std::lock_guard<std::mutex> lock(job->mutex);
            job->done = true;
            job->ok = ok;
        }).detach();
        return job;
    }
    // Whether the commit has ended (and with ok its result).
    bool finished(bool* ok = nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ok != nullptr) *ok = this->ok;
        return done;
    }
    // The copy is not wanted: removed now, or given up by the commit.
    void drop() { file->drop(); }
};

DownloadTrial::DownloadTrial(AddressLedger& ledger) : ledger_(ledger) {}

DownloadTrial::~DownloadTrial() {
    // Never waits for a commit: the commit gives the copy up. (The download
    // has ended, or its state was saved without the copy: nobody needs it.)
    if (committing_) committing_->drop();
}

void DownloadTrial::wrote(uint64_t writer, uint64_t start, uint64_t end) {
    if (end <= start) return;
    written_.wrote(writer, start, end);
}

DownloadTrial::SourceKey* DownloadTrial::findSourceKey(uint64_t source) {
    for (SourceKey& k : sourceKeys_)
        if (k.source == source) return &k;
    return nullptr;
}

const DownloadTrial::SourceKey* DownloadTrial::findSourceKey(uint64_t source) const {
    return const_cast<DownloadTrial*>(this)->findSourceKey(source);
}

DownloadTrial::SourceKey& DownloadTrial::keyOf(const Download& download, const FileSourceInterface& source) {
    const uint64_t id = source.id();
    SourceKey* known = findSourceKey(id);
    if (known == nullptr) known = &sourceKeys_.emplace_back(SourceKey{id, 0, 0, 0});
    // The download's rule, as for its listing and its address's turns.
    known->address = download.addressOf(source);
    return *known;
}

int64_t DownloadTrial::accountMs(const SourceKey& key) const {
    return key.address != 0 ? ledger_.roundMs(key.address) : key.ownMs;
}

int DownloadTrial::accountRounds(const SourceKey& key) const {
    return key.address != 0 ? ledger_.rounds(key.address) : key.ownRounds;
}

int DownloadTrial::roundsOf(uint64_t source) const {
    const SourceKey* key = findSourceKey(source);
    return key != nullptr ? accountRounds(*key) : 0;
}

int64_t DownloadTrial::roundMsOf(uint64_t source) const {
    const SourceKey* key = findSourceKey(source);
    return key != nullptr ? accountMs(*key) : 0;
}

void DownloadTrial::forgetUnlisted(const Download& download) {
    // The search remembers only the sources listed now: one that comes back
    // is a new source, tried as any other, and its address's account (the
    // ledger's) is what bounds it.
    const auto& sources = download.sources();
    const auto listed = [&sources](uint64_t id) {
        return std::any_of(sources.begin(), sources.end(), [id](const FileSourceInterface* s) { return s->id() == id; });
    };
    std::erase_if(sourceKeys_, [&](const SourceKey& k) { return k.source != candidate_ && !listed(k.source); });
    std::erase_if(tried_, [&](uint64_t id) { return !listed(id); });
}

bool DownloadTrial::mayAsk(uint64_t source) const {
    switch (phase_) {
    case Phase::Idle:
        return true;
    case Phase::Round:
        return source == candidate_;
    case Phase::Copying:
    case Phase::Restoring:
        break;
    }
    return false;
}

void DownloadTrial::prepare(PartialFile& partial) {
    if (prepared_) return;
    prepared_ = true;
    std::unique_ptr<AsideFile> kept = partial.makeAsideFile();
    const AsideFile::Found found = kept->open();
    if (found == AsideFile::Found::Whole && !partial.hashesKnown() && partial.state() == PartialFile::Active) {
        // An earlier run was killed or stopped with bytes aside: they go
        // back first, and the search starts again.
        ranges_ = kept->ranges();
        aside_ = std::move(kept);
        owners_.clear();
        rangeAt_ = 0;
        offsetAt_ = 0;
        phase_ = Phase::Restoring;
        return;
    }
    if (found == AsideFile::Found::Damaged)
        uiPrintLine("%s: bytes kept aside by an earlier run are damaged and were removed", nameOf(partial));
    if (found == AsideFile::Found::Foreign)
        uiPrintLine("%s: bytes kept aside in %s are not this file's and were removed unread", nameOf(partial),
                    kept->path().c_str());
    kept->remove();
}

void DownloadTrial::tick(Download& download, int32_t elapsedMs) {
    lastTickBytes_ = 0;
    nowMs_ += std::max<int32_t>(elapsedMs, 0);
    forgetUnlisted(download);
    PartialFile* partial = download.partialFile();
    if (partial == nullptr || partial->state() != PartialFile::Active) return;
    prepare(*partial);
    if (partial->hashesKnown()) {
        // The file hash matched (or a hash set came): the bytes aside are
        // not needed; what is missing is fetched as usual, and who wrote
        // what is no longer asked.
        if (phase_ != Phase::Idle) {
            drop();
            download.countChange();
        }
        written_.clear();
        return;
    }
    switch (phase_) {
    case Phase::Idle:
        if (!partial->isComplete() || !partial->ownHashesRefused()) return;
        if (asideFailed_ && nowMs_ < asideRetryAtMs_) return;
        // A copy dropped by this download as it was before (let go and
        // loaded again) may still be committed at the same path: the new
        // copy waits for it to end.
        if (AsideFile::beingWritten(partial->asidePath())) return;
        candidate_ = nextCandidate(download);
        if (candidate_ != 0) startRound(download, *partial);
        return;
    case Phase::Copying:
        copyStep(download, *partial);
        return;
    case Phase::Round:
        watchRound(download, *partial, elapsedMs);
        return;
    case Phase::Restoring:
        restoreStep(download, *partial);
        return;
    }
}

uint64_t DownloadTrial::nextCandidate(Download& download) {
    const uint32_t crumbs = download.numCrumbs();
    struct Eligible {
        uint64_t id;
        const SourceKey* key;
        uint64_t bytes;
    };
    std::vector<Eligible> eligible;
    // The records eligible points into stay where they are.
    sourceKeys_.reserve(sourceKeys_.size() + download.sources().size());
    for (const FileSourceInterface* source : download.sources()) {
        const uint64_t id = source->id();
        const uint32_t code = source->getStateCode();
        // A source that cannot be reached now waits until it can.
        if (code == fss::kBadSource || code == fss::kGone || download.isDroppedSource(source) ||
            !offersWholeFile(*source, crumbs))
            continue;
        if (std::find(tried_.begin(), tried_.end(), id) != tried_.end()) continue;
        eligible.push_back({id, &keyOf(download, *source), written_.bytesOf(id)});
    }
    // The address charged least (then the one with fewer rounds, then the
    // one whose identity wrote most: the least is fetched again)...
    const Eligible* best = nullptr;
    int64_t bestMs = 0;
    int bestRounds = 0;
    for (const Eligible& e : eligible) {
        const int64_t ms = accountMs(*e.key);
        const int rounds = accountRounds(*e.key);
        if (best == nullptr || ms < bestMs || (ms == bestMs && rounds < bestRounds) ||
            (ms == bestMs && rounds == bestRounds && e.bytes > best->bytes)) {
            best = &e;
            bestMs = ms;
            bestRounds = rounds;
        }
    }
    if (best == nullptr) return 0;
    // ... and of its identities, the one charged least itself (they take
    // its rounds one after another), then the one that wrote most.
    const Eligible* chosen = nullptr;
    int64_t chosenMs = 0;
    const auto sameAccount = [](const SourceKey& a, const SourceKey& b) {
        return a.address != 0 ? a.address == b.address : a.source == b.source;
    };
    for (const Eligible& e : eligible) {
        if (!sameAccount(*e.key, *best->key)) continue;
        const int64_t ownMs = e.key->ownMs;
        if (chosen == nullptr || ownMs < chosenMs || (ownMs == chosenMs && e.bytes > chosen->bytes)) {
            chosen = &e;
            chosenMs = ownMs;
        }
    }
    return chosen->id;
}

void DownloadTrial::markTried(Download& download, PartialFile& partial) {
    tried_.push_back(candidate_);
    candidate_ = 0;
    if (exhaustedSaid_) return;
    const uint32_t crumbs = download.numCrumbs();
    for (const FileSourceInterface* source : download.sources()) {
        if (source->getStateCode() == fss::kBadSource || download.isDroppedSource(source) ||
            !offersWholeFile(*source, crumbs))
            continue;
        if (std::find(tried_.begin(), tried_.end(), source->id()) == tried_.end()) return;
    }
    uiPrintLine("%s: every full source was tried and none made its file hash; its part hashes are asked for",
                nameOf(partial));
    exhaustedSaid_ = true;
}

void DownloadTrial::charge(int64_t ms) {
    roundMs_ += ms;
    ledger_.chargeRoundMs(roundAddress_, ms);
    if (SourceKey* own = findSourceKey(candidate_)) own->ownMs += ms;
}

void DownloadTrial::endWithoutAnswer(Download& download, PartialFile& partial) {
    ledger_.roundEnded(roundAddress_);
    if (SourceKey* own = findSourceKey(candidate_)) ++own->ownRounds;
    startRestoring(download, partial, true);
}

void DownloadTrial::asideFailed(PartialFile& partial) {
    // Like a full disk for a download: nothing is wrong with the sources,
    // so none is marked; the search waits and tries again.
    if (!asideFailed_)
        uiPrintLine("%s: bytes could not be kept aside in %s; the search for a full source waits until they can",
                    nameOf(partial), partial.asidePath().c_str());
    asideFailed_ = true;
    asideRetryAtMs_ = nowMs_ + kAsideRetryMs;
    candidate_ = 0;
    phase_ = Phase::Idle;
}

void DownloadTrial::startRound(Download& download, PartialFile& partial) {
    const std::vector<Gap> ranges = withoutVerifiedCrumbs(written_.notWrittenBy(candidate_, partial.size()), partial);
    if (ranges.empty()) {
        // It wrote every byte that can be wrong and they do not make the
        // file hash.
        markTried(download, partial);
        return;
    }
    const SourceKey* key = findSourceKey(candidate_);
    roundAddress_ = key != nullptr ? key->address : 0;
    aside_ = partial.makeAsideFile();
    if (!aside_->begin(ranges)) {
        aside_->remove();
        aside_.reset();
        asideFailed(partial);
        return;
    }
    ranges_ = ranges;
    rangeAt_ = 0;
    offsetAt_ = 0;
    copied_ = written_.piecesIn(ranges);
    copiedAt_ = 0;
    pending_.clear();
    phase_ = Phase::Copying;
    download.countChange();
    copyStep(download, partial);
}

bool DownloadTrial::piecesLeft() {
    while (rangeAt_ < ranges_.size() && ranges_[rangeAt_].start + offsetAt_ >= ranges_[rangeAt_].end) {
        ++rangeAt_;
        offsetAt_ = 0;
    }
    return rangeAt_ < ranges_.size();
}

bool DownloadTrial::nextPiece(uint64_t max, uint64_t& start, uint64_t& end) {
    if (!piecesLeft() || max == 0) return false;
    const Gap& r = ranges_[rangeAt_];
    start = r.start + offsetAt_;
    end = std::min({r.end, start + max, start + kPieceBytes});
    offsetAt_ += end - start;
    return true;
}

void DownloadTrial::copyStep(Download& download, PartialFile& partial) {
    uint64_t start = 0, end = 0;
    bool ok = true;
    while (ok && nextPiece(stepBytes_ - lastTickBytes_, start, end)) {
        buffer_.resize(static_cast<size_t>(end - start));
        ok = partial.readPresent(start, end, buffer_.data()) && aside_->append(buffer_.data(), end - start);
        if (ok) noteSuspects(start, end, buffer_.data());
        lastTickBytes_ += end - start;
    }
    if (ok && piecesLeft()) return;  // the step is used up
    if (ok && !committing_) {
        // Flushing the copy to the disk may take long: it is done on a
        // thread of its own, and the next ticks look whether it ended.
        committing_ = CommitJob::start(aside_, commitGate_);
    }
    bool committed = false;
    if (ok && !committing_->finished(&committed)) return;
    if (committing_ && !committed) ok = false;
    committing_.reset();
    if (!ok) {
        aside_->remove();
        aside_.reset();
        pending_.clear();
        copied_.clear();
        asideFailed(partial);
        return;
    }
    asideFailed_ = false;
    // Kept whole on the disk: now they may go missing, and what their
    // senders sent is suspect until the file hash says whose were right.
    SourceBlame& blame = download.blame();
    const uint64_t failure = blame.newFailure();
    for (const PendingSuspect& p : pending_) blame.suspect(p.writer, p.range.start, p.range.end, p.digest, failure);
    pending_.clear();
    copied_.clear();
    owners_ = written_.take(ranges_);
    partial.setAside(ranges_);
    DLProgress& progress = download.progress();
    for (const Gap& r : ranges_) {
        // A crumb the table counted whole (restored present after a
        // restart) is one to fetch again.
        const auto first = static_cast<uint32_t>(r.start / kCrumbSize);
        const auto last = static_cast<uint32_t>((r.end - 1) / kCrumbSize);
        for (uint32_t c = first; c <= last && c < progress.numCrumbs(); ++c)
            if (progress.getWeight(c) == DLProgress::kComplete) progress.resetCrumb(c);
        progress.refreshCrumbRange(std::min<uint64_t>(r.start, first * kCrumbSize),
                                   std::max<uint64_t>(r.end, (last + 1) * kCrumbSize));
    }
    phase_ = Phase::Round;
    roundMs_ = 0;
    const SourceKey* key = findSourceKey(candidate_);
    const int doublings = std::min(key != nullptr ? accountRounds(*key) : 0, kMaxDoublings);
    roundLimitMs_ = kFirstRoundMs << doublings;
    download.countChange();
}

void DownloadTrial::watchRound(Download& download, PartialFile& partial, int32_t elapsedMs) {
    const auto& sources = download.sources();
    const auto at = std::find_if(sources.begin(), sources.end(),
                                 [this](const FileSourceInterface* s) { return s->id() == candidate_; });
    if (at == sources.end()) {
        // No longer listed: nothing to try again.
        startRestoring(download, partial);
        return;
    }
    const uint32_t code = (*at)->getStateCode();
    if (code == fss::kBadSource || download.isDroppedSource(*at)) {
        markTried(download, partial);
        startRestoring(download, partial);
        return;
    }
    if (partial.isComplete()) {
        // Its bytes in every place: the file hash is checked in the
        // background; a match makes the part hashes known (see tick).
        if (partial.ownHashesRefused()) {
            markTried(download, partial);
            startRestoring(download, partial);
        }
        return;
    }
    // Every moment of the round is the candidate's, whatever it does with
    // it: its address is charged, and the round ends when its length is
    // used up.
    const int64_t step = std::max<int32_t>(elapsedMs, 0);
    charge(step);
    if (code == fss::kGone) {
        // Its connection is gone and it could not be reached again: the
        // round ends now, charged as if it had held it to the end (leaving
        // and coming back buys no round sooner).
        charge(std::max<int64_t>(roundLimitMs_ - roundMs_, 0));
        endWithoutAnswer(download, partial);
        return;
    }
    if (roundMs_ >= roundLimitMs_) endWithoutAnswer(download, partial);
}

void DownloadTrial::startRestoring(Download& download, PartialFile& partial, bool keepFetched) {
    candidate_ = 0;
    keepFetched_ = keepFetched;
    restored_.clear();
    if (aside_->open() != AsideFile::Found::Whole || aside_->ranges() != ranges_) {
        // The copy cannot be read back: what the candidate sent stays, and
        // what is missing is fetched as usual.
        uiPrintLine("%s: bytes kept aside in %s could not be read back", nameOf(partial),
                    aside_->path().c_str());
        drop();
        download.countChange();
        return;
    }
    rangeAt_ = 0;
    offsetAt_ = 0;
    phase_ = Phase::Restoring;
    download.countChange();
    restoreStep(download, partial);
}

void DownloadTrial::restoreStep(Download& download, PartialFile& partial) {
    uint64_t start = 0, end = 0;
    bool ok = true;
    while (ok && nextPiece(stepBytes_ - lastTickBytes_, start, end)) {
        buffer_.resize(static_cast<size_t>(end - start));
        ok = aside_->read(buffer_.data(), end - start);
        // Kept: only what is still missing goes back.
        std::vector<Gap> back{{start, end}};
        if (keepFetched_) {
            GapList missing;
            partial.gapList().collectGapsInRange(start, end, missing);
            back = missing.gaps();
            std::sort(back.begin(), back.end(), [](const Gap& x, const Gap& y) { return x.start < y.start; });
        }
        for (const Gap& g : back) {
            if (!ok) break;
            ok = partial.putBack(buffer_.data() + (g.start - start), g.start, g.end);
            if (!restored_.empty() && restored_.back().end == g.start)
                restored_.back().end = g.end;
            else
                restored_.push_back(g);
        }
        if (ok) download.progress().refreshCrumbRange(start, end);
        lastTickBytes_ += end - start;
    }
    if (ok && piecesLeft()) return;  // the step is used up
    if (!ok)
        uiPrintLine("%s: bytes kept aside in %s could not be put back", nameOf(partial),
                    aside_->path().c_str());
    // The bytes back in place are their writers' again (what the candidate
    // fetched and kept is its own); saved before the copy goes, so a crash
    // now loses none of them.
    written_.take(restored_);
    written_.put(clipped(owners_, restored_));
    restored_.clear();
    owners_.clear();
    partial.save();
    drop();
    download.countChange();
}

void DownloadTrial::noteSuspects(uint64_t start, uint64_t end, const unsigned char* data) {
    while (copiedAt_ < copied_.size() && copied_[copiedAt_].range.end <= start) ++copiedAt_;
    for (size_t i = copiedAt_; i < copied_.size() && copied_[i].range.start < end; ++i) {
        const WrittenRanges::Piece& piece = copied_[i];
        if (piece.writer == WrittenRanges::kUnknown) continue;
        // One suspect per crumb: the ledger keeps and judges them by crumb.
        uint64_t at = std::max(start, piece.range.start);
        const uint64_t stop = std::min(end, piece.range.end);
        while (at < stop) {
            const uint64_t next = std::min(stop, (at / kCrumbSize + 1) * kCrumbSize);
            PendingSuspect made{piece.writer, {at, next}, {}};
            MD4Context digest;
            md4Begin(digest);
            md4Update(digest, data + (at - start), static_cast<size_t>(next - at));
            md4Final(digest, made.digest);
            pending_.push_back(made);
            at = next;
        }
    }
}

void DownloadTrial::drop() {
    if (committing_) {
        // Its flush may still be running: the commit gives the copy up.
        committing_->drop();
        committing_.reset();
    } else if (aside_) {
        aside_->remove();
    }
    aside_.reset();
    ranges_.clear();
    owners_.clear();
    copied_.clear();
    pending_.clear();
    candidate_ = 0;
    phase_ = Phase::Idle;
}
