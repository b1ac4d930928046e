/*
 * Keeps one mark per address proven bad, with its proof count, the end of its hold and the source
 * ids the hold covers. proven() makes or strengthens a mark, and holds() tests it against nowMs_,
 * which only advance() moves. A mark outlives its hold: marked() and proofs() go on answering from
 * it until another address takes its place. Apart from the marks, partFailed() queues part numbers
 * until takeFailedParts() empties the queue.
 */
#include "transfer/download/BadAddresses.h"

#include <algorithm>
#include <utility>

#include "transfer/download/DoublingWait.h"

using Lock = std::lock_guard<std::mutex>;

int64_t BadAddresses::holdMs(uint32_t proofs) { return doublingWaitMs(proofs, kFirstHoldMs, kLongestHoldMs); }

void BadAddresses::advance(int64_t elapsedMs) {
    if (elapsedMs <= 0) return;
    Lock lock(mutex_);
    nowMs_ += elapsedMs;
}

const BadAddresses::Mark* BadAddresses::find(uint32_t address) const {
    const auto at = std::find_if(marks_.begin(), marks_.end(), [address](const Mark& m) { return m.address == address; });
    return at == marks_.end() ? nullptr : &*at;
}

void BadAddresses::proven(uint32_t address, uint64_t listedUpTo, const std::vector<uint64_t>& senders) {
    if (address == 0) return;
    Lock lock(mutex_);
    auto at = std::find_if(marks_.begin(), marks_.end(), [address](const Mark& m) { return m.address == address; });
    if (at == marks_.end()) {
        if (marks_.size() >= kMaxAddresses)
            marks_.erase(std::min_element(marks_.begin(), marks_.end(), [](const Mark& a, const Mark& b) {
                return a.holdEndsMs < b.holdEndsMs;
            }));
        // listedUpTo is set only here. If the first proof came with 7 and a later one with 12,
        // source 9 still counts as new.
        marks_.push_back({address, 0, 0, listedUpTo, {}});
        at = marks_.end() - 1;
    }
    for (const uint64_t source : senders) {
        if (std::find(at->senders.begin(), at->senders.end(), source) != at->senders.end()) continue;
        // The oldest held sender makes room, so it may be asked again unless its id is above
        // listedUpTo.
        if (at->senders.size() >= kMaxHeldSenders) at->senders.erase(at->senders.begin());
        at->senders.push_back(source);
    }
    if (at->proofs < UINT32_MAX) ++at->proofs;
    // The count is raised first, so the first proof asks holdMs() for 1. The maximum keeps a new
    // proof from shortening a hold that is still running.
    at->holdEndsMs = std::max(at->holdEndsMs, nowMs_ + holdMs(at->proofs));
}

bool BadAddresses::marked(uint32_t address) const {
    Lock lock(mutex_);
    return address != 0 && find(address) != nullptr;
}

bool BadAddresses::holds(uint32_t address, uint64_t source) const {
    Lock lock(mutex_);
    const Mark* mark = address != 0 ? find(address) : nullptr;
    if (mark == nullptr || nowMs_ >= mark->holdEndsMs) return false;
    // This relies on ids rising in the order sources are listed.
    return source > mark->listedUpTo ||
           std::find(mark->senders.begin(), mark->senders.end(), source) != mark->senders.end();
}

uint32_t BadAddresses::proofs(uint32_t address) const {
    Lock lock(mutex_);
    const Mark* mark = address != 0 ? find(address) : nullptr;
    return mark != nullptr ? mark->proofs : 0;
}

size_t BadAddresses::size() const {
    Lock lock(mutex_);
    return marks_.size();
}

void BadAddresses::partFailed(uint32_t part) {
    Lock lock(mutex_);
    // A part fails once a round; a burst of failures of many parts is bounded
    // by the file's parts.
    if (std::find(failedParts_.begin(), failedParts_.end(), part) == failedParts_.end()) failedParts_.push_back(part);
}

std::vector<uint32_t> BadAddresses::takeFailedParts() {
    Lock lock(mutex_);
    // The queue is left empty, so each entry is handed out once; a part that fails again later is
    // queued anew.
    return std::exchange(failedParts_, {});
}
