// A whole file whose parts' own digests do not make its file hash, and no
// part hashes to tell the bad part: its senders are tried in turn (see
// Download::trySendersInTurn).
#include <algorithm>

#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"

void Download::trySendersInTurn() {
    Guard guard(mutex_);
    PartialFile* partial = partial_;
    if (partial == nullptr) return;
    if (partial->hashesKnown()) {
        // The file hash matched (or a hash set came): the bytes set aside
        // are not needed.
        partial->dropAside();
        trialRunning_ = false;
        trialSender_ = nullptr;
        trialQueue_.clear();
        return;
    }
    if (!partial->isComplete() || !partial->ownHashesRefused()) return;
    if (!trialBegun_) {
        trialBegun_ = true;
        for (const auto& [key, bytes] : blame_.writers()) {
            const auto at = std::find_if(sources_.begin(), sources_.end(),
                                         [key = key](const FileSourceInterface* s) { return s->id() == key; });
            if (at != sources_.end()) trialQueue_.push_back(*at);
        }
    }
    if (trialRunning_) {
        // Fetched again from the others, the bytes still do not make the
        // file hash: the sender's own go back in their place.
        partial->restoreAside();
        for (const Gap& r : trialRanges_) blame_.dropBlocksIn(r.start, r.end);
        trialRanges_.clear();
        trialRunning_ = false;
        trialSender_ = nullptr;
    }
    const auto listed = [this](const FileSourceInterface* source) {
        return std::find(sources_.begin(), sources_.end(), source) != sources_.end() && !isDroppedSource(source);
    };
    while (!trialQueue_.empty()) {
        const FileSourceInterface* next = trialQueue_.front();
        trialQueue_.erase(trialQueue_.begin());
        if (!listed(next)) continue;
        // Some other source must be there to fetch its bytes.
        const bool others = std::any_of(sources_.begin(), sources_.end(), [&](const FileSourceInterface* s) {
            const uint32_t code = s->getStateCode();
            return s != next && listed(s) && code != fss::kBadSource && code != fss::kGone;
        });
        if (!others) continue;
        const std::vector<Gap> ranges = blame_.setAside(next->id(), fileDigests());
        if (ranges.empty() || !partial->setAside(ranges)) continue;
        for (const Gap& r : ranges) progress_.refreshCrumbRange(r.start, r.end);
        trialRunning_ = true;
        trialSender_ = next;
        trialRanges_ = ranges;
        countChange();
        return;
    }
}
