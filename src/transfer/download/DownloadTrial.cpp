#include "transfer/download/DownloadTrial.h"

#include <algorithm>
#include <chrono>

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

const char* nameOf(const PartialFile& partial) { return const_cast<FileMeta&>(partial.meta()).getName(); }

// A source that keeps the client in its queue: time that is not the
// candidate's silence.
bool keepsClientWaiting(uint32_t code) {
    return code == fss::kWaitForChunksBQ || code == fss::kOnQueue || code == fss::kPaused;
}

// A source without a connection that is being connected to (again).
bool beingConnected(uint32_t code) { return code == fss::kUnasked || code == fss::kWaitForConnection; }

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

}  // namespace

DownloadTrial::DownloadTrial() = default;
DownloadTrial::~DownloadTrial() = default;

void DownloadTrial::wrote(uint64_t writer, uint64_t start, uint64_t end) {
    if (end <= start) return;
    written_.wrote(writer, start, end);
    const auto counted = std::find_if(windowBytes_.begin(), windowBytes_.end(),
                                      [writer](const auto& w) { return w.first == writer; });
    if (counted != windowBytes_.end())
        counted->second += end - start;
    else
        windowBytes_.emplace_back(writer, end - start);
    if (phase_ == Phase::Round && writer == candidate_) quietMs_ = 0;
}

DownloadTrial::Turn& DownloadTrial::turnOf(uint64_t source) {
    for (Turn& t : turns_)
        if (t.source == source) return t;
    Turn& made = turns_.emplace_back();
    made.source = source;
    return made;
}

const DownloadTrial::Turn* DownloadTrial::findTurn(uint64_t source) const {
    for (const Turn& t : turns_)
        if (t.source == source) return &t;
    return nullptr;
}

int DownloadTrial::stallsOf(uint64_t source) const {
    const Turn* turn = findTurn(source);
    return turn != nullptr ? turn->stalls : 0;
}

int64_t DownloadTrial::roundBudgetMs() const {
    uint64_t rate = (bestRate_ > 0 ? bestRate_ : kUnknownRate) / kSlowerThanBest;
    const int stalls = std::min(stallsOf(candidate_), 30);
    rate >>= stalls;
    rate = std::max(rate, kFloorRate);
    uint64_t bytes = 0;
    for (const Gap& r : ranges_) bytes += r.end - r.start;
    return kGraceMs + static_cast<int64_t>(bytes * 1000 / rate);
}

void DownloadTrial::measureRate(int32_t elapsedMs) {
    windowMs_ += std::max<int32_t>(elapsedMs, 0);
    if (windowMs_ < kRateWindowMs) return;
    for (const auto& [writer, bytes] : windowBytes_)
        bestRate_ = std::max(bestRate_, bytes * 1000 / static_cast<uint64_t>(windowMs_));
    windowBytes_.clear();
    windowMs_ = 0;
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
    measureRate(elapsedMs);
    if (!dropsFinished()) return;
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

uint64_t DownloadTrial::nextCandidate(Download& download) const {
    const uint32_t crumbs = download.numCrumbs();
    const FileSourceInterface* best = nullptr;
    int bestStalls = 0;
    uint64_t bestBytes = 0;
    for (const FileSourceInterface* source : download.sources()) {
        const uint64_t id = source->id();
        const uint32_t code = source->getStateCode();
        // A source that cannot be reached now waits for its turn.
        if (code == fss::kBadSource || code == fss::kGone || download.isDroppedSource(source) ||
            !offersWholeFile(*source, crumbs))
            continue;
        if (std::find(tried_.begin(), tried_.end(), id) != tried_.end()) continue;
        const Turn* turn = findTurn(id);
        if (turn != nullptr && nowMs_ < turn->retryAtMs) continue;
        const int stalls = turn != nullptr ? turn->stalls : 0;
        // The one that wrote most keeps most: the least is fetched again.
        const uint64_t bytes = written_.bytesOf(id);
        if (best == nullptr || stalls < bestStalls || (stalls == bestStalls && bytes > bestBytes)) {
            best = source;
            bestStalls = stalls;
            bestBytes = bytes;
        }
    }
    return best ? best->id() : 0;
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

void DownloadTrial::stall(Download& download, PartialFile& partial) {
    Turn& turn = turnOf(candidate_);
    ++turn.stalls;
    const int shift = std::min(turn.stalls - 1, 20);
    turn.retryAtMs = nowMs_ + std::min<int64_t>(kRetryBaseMs << shift, kRetryMaxMs);
    startRestoring(download, partial);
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
    if (ok && !committing_.valid()) {
        // Flushing the copy to the disk may take long: it is done on a
        // thread of its own, and the next ticks wait for it.
        AsideFile* aside = aside_.get();
        committing_ = std::async(std::launch::async, [aside] { return aside->commit(); });
    }
    if (ok && committing_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    if (committing_.valid() && !committing_.get()) ok = false;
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
    quietMs_ = 0;
    sendingMs_ = 0;
    waitingMs_ = 0;
    connectingMs_ = 0;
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
    connectingMs_ = beingConnected(code) ? connectingMs_ + elapsedMs : 0;
    if (code == fss::kGone || connectingMs_ >= kReconnectMs) {
        // Its connection is gone and it could not be reached again: the
        // round ends now. The first time costs it nothing (an honest peer's
        // connection may drop); leaving again is stalling.
        if (++turnOf(candidate_).leaves > 1)
            stall(download, partial);
        else
            startRestoring(download, partial);
        return;
    }
    if (beingConnected(code)) return;
    if (keepsClientWaiting(code)) {
        // Queued: not silence, but not for ever.
        waitingMs_ += elapsedMs;
        if (waitingMs_ >= kWaitingMs) stall(download, partial);
        return;
    }
    quietMs_ += elapsedMs;
    sendingMs_ += elapsedMs;
    if (quietMs_ >= kStallMs || sendingMs_ >= roundBudgetMs()) stall(download, partial);
}

void DownloadTrial::startRestoring(Download& download, PartialFile& partial) {
    candidate_ = 0;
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
        ok = aside_->read(buffer_.data(), end - start) && partial.putBack(buffer_.data(), start, end);
        if (ok) download.progress().refreshCrumbRange(start, end);
        lastTickBytes_ += end - start;
    }
    if (ok && piecesLeft()) return;  // the step is used up
    if (!ok)
        uiPrintLine("%s: bytes kept aside in %s could not be put back", nameOf(partial),
                    aside_->path().c_str());
    // The bytes back in place are their writers' again; saved before the
    // copy goes, so a crash now loses none of them.
    written_.take(ranges_);
    written_.put(owners_);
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

bool DownloadTrial::dropsFinished() {
    if (!dropCommit_.valid()) return true;
    if (dropCommit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    dropCommit_.get();
    dropping_->remove();
    dropping_.reset();
    return true;
}

void DownloadTrial::drop() {
    if (committing_.valid() && committing_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Its flush is still running: the file is removed once it ends
        // (dropsFinished), and no new copy begins before.
        dropCommit_ = std::move(committing_);
        dropping_ = std::move(aside_);
    }
    if (committing_.valid()) committing_.get();
    if (aside_) aside_->remove();
    aside_.reset();
    ranges_.clear();
    owners_.clear();
    copied_.clear();
    pending_.clear();
    candidate_ = 0;
    phase_ = Phase::Idle;
}
