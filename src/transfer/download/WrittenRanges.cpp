#include "transfer/download/WrittenRanges.h"

#include <algorithm>

void WrittenRanges::erase(Ranges& ranges, uint64_t start, uint64_t end, std::vector<Gap>* removed) {
    auto it = ranges.upper_bound(start);
    if (it != ranges.begin()) --it;
    while (it != ranges.end() && it->first < end) {
        const uint64_t s = it->first;
        const uint64_t e = it->second;
        if (e <= start) {
            ++it;
            continue;
        }
        if (removed != nullptr) removed->push_back({std::max(s, start), std::min(e, end)});
        it = ranges.erase(it);
        if (s < start) ranges.emplace(s, start);
        if (e > end) it = ranges.emplace(end, e).first;
    }
}

void WrittenRanges::insert(Ranges& ranges, uint64_t start, uint64_t end) {
    // Joins the ranges it touches or overlaps.
    auto it = ranges.upper_bound(start);
    if (it != ranges.begin()) {
        auto before = std::prev(it);
        if (before->second >= start) {
            start = before->first;
            end = std::max(end, before->second);
            it = ranges.erase(before);
        }
    }
    while (it != ranges.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges.erase(it);
    }
    ranges.emplace(start, end);
}

void WrittenRanges::wrote(uint64_t writer, uint64_t start, uint64_t end) {
    if (end <= start) return;
    for (auto it = byWriter_.begin(); it != byWriter_.end();) {
        if (it->first != writer) erase(it->second, start, end, nullptr);
        it = it->second.empty() && it->first != writer ? byWriter_.erase(it) : std::next(it);
    }
    if (writer != kUnknown) insert(byWriter_[writer], start, end);
}

std::vector<Gap> WrittenRanges::notWrittenBy(uint64_t writer, uint64_t size) const {
    std::vector<Gap> out;
    uint64_t at = 0;
    const auto found = byWriter_.find(writer);
    if (found != byWriter_.end()) {
        for (const auto& [s, e] : found->second) {
            if (s >= size) break;
            if (s > at) out.push_back({at, s});
            at = std::max(at, e);
        }
    }
    if (at < size) out.push_back({at, size});
    return out;
}

uint64_t WrittenRanges::bytesOf(uint64_t writer) const {
    const auto found = byWriter_.find(writer);
    uint64_t n = 0;
    if (found != byWriter_.end())
        for (const auto& [s, e] : found->second) n += e - s;
    return n;
}

std::vector<uint64_t> WrittenRanges::writers() const {
    std::vector<uint64_t> out;
    for (const auto& [writer, ranges] : byWriter_)
        if (writer != kUnknown && !ranges.empty()) out.push_back(writer);
    return out;
}

std::vector<WrittenRanges::Piece> WrittenRanges::piecesIn(const std::vector<Gap>& ranges) const {
    std::vector<Piece> out;
    for (const auto& [writer, mine] : byWriter_) {
        for (const Gap& r : ranges) {
            auto it = mine.upper_bound(r.start);
            if (it != mine.begin()) --it;
            for (; it != mine.end() && it->first < r.end; ++it)
                if (it->second > r.start) out.push_back({writer, {std::max(it->first, r.start), std::min(it->second, r.end)}});
        }
    }
    std::sort(out.begin(), out.end(), [](const Piece& a, const Piece& b) { return a.range.start < b.range.start; });
    return out;
}

std::vector<WrittenRanges::Piece> WrittenRanges::take(const std::vector<Gap>& ranges) {
    std::vector<Piece> out;
    for (auto it = byWriter_.begin(); it != byWriter_.end();) {
        std::vector<Gap> removed;
        for (const Gap& r : ranges) erase(it->second, r.start, r.end, &removed);
        for (const Gap& g : removed) out.push_back({it->first, g});
        it = it->second.empty() ? byWriter_.erase(it) : std::next(it);
    }
    std::sort(out.begin(), out.end(), [](const Piece& a, const Piece& b) { return a.range.start < b.range.start; });
    return out;
}

void WrittenRanges::put(const std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces) wrote(piece.writer, piece.range.start, piece.range.end);
}

size_t WrittenRanges::rangeCount() const {
    size_t n = 0;
    for (const auto& [writer, ranges] : byWriter_) n += ranges.size();
    return n;
}
