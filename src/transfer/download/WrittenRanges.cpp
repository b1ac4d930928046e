/*
 * Keeps two records in step: the map of runs and the byte total of each writer. Changes other than
 * clear go through wrote, which cuts the runs at both ends of the range, drops what lies between
 * and inserts the new run; take and put are built on it.
 */
#include "transfer/download/WrittenRanges.h"

#include <algorithm>
#include <iterator>

void WrittenRanges::cutAt(uint64_t at) {
    auto it = runs_.upper_bound(at);
    if (it == runs_.begin()) return;
    --it;
    // A run that starts or ends at the cut needs none. Cutting [0, 100) at 40 gives [0, 40) and
    // [40, 100) of the same writer, so the totals in bytes_ stay right.
    if (it->first >= at || it->second.end <= at) return;
    const Run tail{it->second.end, it->second.writer};
    it->second.end = at;
    runs_.emplace_hint(std::next(it), at, tail);
}

void WrittenRanges::joinBefore(Runs::iterator at) {
    if (at == runs_.end() || at == runs_.begin()) return;
    const auto before = std::prev(at);
    if (before->second.end != at->first || before->second.writer != at->second.writer) return;
    before->second.end = at->second.end;
    runs_.erase(at);
}

void WrittenRanges::wrote(uint64_t writer, uint64_t start, uint64_t end) {
    if (end <= start) return;
    cutAt(start);
    cutAt(end);
    // After the two cuts no run crosses start or end, so each run starting in [start, end) lies
    // wholly inside and can be erased whole.
    auto it = runs_.lower_bound(start);
    while (it != runs_.end() && it->first < end) {
        const auto held = bytes_.find(it->second.writer);
        if (held != bytes_.end()) {
            held->second -= it->second.end - it->first;
            if (held->second == 0) bytes_.erase(held);
        }
        it = runs_.erase(it);
    }
    // Bytes of kUnknown are stored as a hole, not as a run.
    if (writer == kUnknown) return;
    bytes_[writer] += end - start;
    const auto made = runs_.emplace_hint(it, start, Run{end, writer});
    // The later neighbour comes first: joinBefore(made) may erase made, and std::next(made) would
    // then be invalid.
    joinBefore(std::next(made));
    joinBefore(made);
}

std::vector<Gap> WrittenRanges::notWrittenBy(uint64_t writer, uint64_t size) const {
    std::vector<Gap> out;
    uint64_t at = 0;
    for (const auto& [start, run] : runs_) {
        if (start >= size) break;
        if (run.writer != writer) continue;
        if (start > at) out.push_back({at, start});
        at = std::max(at, run.end);
    }
    if (at < size) out.push_back({at, size});
    return out;
}

uint64_t WrittenRanges::bytesOf(uint64_t writer) const {
    const auto found = bytes_.find(writer);
    return found == bytes_.end() ? 0 : found->second;
}

std::vector<uint64_t> WrittenRanges::writers() const {
    std::vector<uint64_t> out;
    for (const auto& [writer, bytes] : bytes_)
        if (writer != kUnknown && bytes > 0) out.push_back(writer);
    return out;
}

std::vector<WrittenRanges::Piece> WrittenRanges::piecesIn(const std::vector<Gap>& ranges) const {
    std::vector<Piece> out;
    for (const Gap& r : ranges) {
        auto it = runs_.upper_bound(r.start);
        // The run before may begin ahead of r.start and still reach into the range.
        if (it != runs_.begin() && std::prev(it)->second.end > r.start) --it;
        for (; it != runs_.end() && it->first < r.end; ++it)
            out.push_back({it->second.writer, {std::max(it->first, r.start), std::min(it->second.end, r.end)}});
    }
    std::sort(out.begin(), out.end(), [](const Piece& a, const Piece& b) { return a.range.start < b.range.start; });
    return out;
}

std::vector<WrittenRanges::Piece> WrittenRanges::take(const std::vector<Gap>& ranges) {
    // The pieces must be read before wrote erases them.
    std::vector<Piece> out = piecesIn(ranges);
    for (const Gap& r : ranges) wrote(kUnknown, r.start, r.end);
    return out;
}

void WrittenRanges::put(const std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces) wrote(piece.writer, piece.range.start, piece.range.end);
}

void WrittenRanges::clear() {
    runs_.clear();
    bytes_.clear();
}
